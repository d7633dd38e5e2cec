#pragma once

// Layer files (".lyrx") turned into live host layers through the host's document model. A group
// layer of a layer file may hold its sublayers by reference (URIs of definitions elsewhere in
// the same file): those are built first, so that the group is made from stored definitions.

#include "host/baldrin/String.h"
#include "host/documents/Documents.h"
#include "host/layers/MELayer.h"
#include "host/objects/Arrays.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/picture/Picture.h"
#include "host/plotvane/CIM.h"
#include "platform/oleauto.h"

namespace kest {

// Reads the layer file at path and builds its top-level layers, in file order, into *layers;
// *allLayers receives the same layers flattened (every by-reference sublayer before its group).
// With maker, envelope and picture all given and at least one layer, the maker draws the flat
// layers within envelope into *picture (an empty out, written only when a picture is drawn).
// With extraObjects and extraNames, every dependency of the file that extraNames does not hold
// yet (exact comparison) is appended: its definition to extraObjects, its name to extraNames.
// flag is not used.
// S_OK; S_FALSE (both outs NULL) when no layer array could be made; E_INVALIDARG for an empty
// path; E_POINTER for a NULL layers; E_FAIL when the document-model objects cannot be made or
// by-reference sublayers refer to each other in a circle; the failure of reading the file or of
// building a layer (every object made so far is released then, and both outs stay NULL).
win::HRESULT LoadLayerFileDefinitions(const host::String& path, host::IArray** layers, host::IArray** allLayers,
                                      host::IArray* extraObjects, host::IStringArray* extraNames, bool flag,
                                      host::IThumbnailMaker* maker, host::IEnvelope* envelope,
                                      host::IHostPicture** picture);

// Builds the layer of definition: first, in order, each by-reference sublayer the enumerator
// holds (by recursion), whose URIs then become the group's sublayer list; then the definition is
// registered and stored in the repository (a display cache mode other than 3 is reset to 0) and
// the repository makes the layer. E_FAIL when repository, enumerator or definition is missing
// or when the sublayers refer back to a layer being built; E_POINTER for a NULL out; the
// repository's failure otherwise. map is the map definition the caller binds the layer to.
win::HRESULT FindLayerDefinitionRecursive(host::ICIMRepository* repository, host::ICIMDefinition* map,
                                          host::IEnumCIMDefinition* definitions, host::ICIMDefinition* definition,
                                          host::IMELayer** layer);

// Appends layer to list after, for a group layer whose definition holds sublayers by reference,
// each of its children in order (recursively): children come before their group.
// E_INVALIDARG when either is missing; the failure of reading the tree or of an append.
win::HRESULT CollectByReferenceSublayers(host::IMELayer* layer, host::IArray* list);

}  // namespace kest
