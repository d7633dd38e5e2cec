#pragma once

// Operations the builders share: extents in geographic WGS 1984, the layer files of a folder,
// the first map document of a folder, the copy of a project item, and the option keys handed to
// option property sets as ready-made BSTRs.

#include "host/documents/Documents.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

class Bundlewright;

// The union, in WGS 1984, of the extent the document hands out (when it answers the host's
// document interface) and the extents of the items. An item whose extent cannot be had, or
// whose union fails, is left out; the call fails with the first such failure only when items
// were tried and every one of them failed. Null items are skipped. S_OK with a new envelope
// (empty when nothing had an extent, also for an empty array). E_INVALIDARG for NULL items or
// document, E_POINTER for a NULL out; E_FAIL when no envelope or spatial reference factory can
// be made; the failure of making WGS 1984, of reading the array, or of copying, projecting or
// adding the document's extent.
win::HRESULT ComputeExtentWGS84(Bundlewright& bundle, host::IArray* items, win::IUnknown* document,
                                host::IEnvelope** extent);

// The extent in WGS 1984 of the maps and layers of the map document at mapPath. S_OK with a new
// envelope (empty for a map without extents); E_POINTER for a NULL out; E_FAIL when a host
// object cannot be made; the failure of opening the document, of making WGS 1984, or of
// copying or projecting an extent (no envelope then).
win::HRESULT ComputeMapExtentWGS84(Bundlewright& bundle, win::BSTR mapPath, host::IEnvelope** extent);

// The layer files (".lyrx", any case) directly in folder, each loaded: the top-level layers of
// every file that loads go to *layers, their flattened layers to *allLayers, both host sets.
// The cancel and disk guard runs before every entry (its failure is returned and nothing is
// handed out); a file that does not load is skipped. S_OK, with two empty sets when there is
// no layer file. E_POINTER for a NULL out; E_FAIL when a set cannot be made.
win::HRESULT CollectLayerFileDefinitions(Bundlewright& bundle, win::BSTR folder, win::IUnknown** layers,
                                         win::IUnknown** allLayers);

// Searches folder depth first, in listing order, for a ".mapx" file (any case). Found: its full
// path goes to *mapxPath as a new BSTR and the result is E_ABORT, which callers take as
// "found". None: S_OK and *mapxPath unchanged. E_INVALIDARG for an empty folder name,
// E_POINTER for a NULL out.
win::HRESULT FindFirstMapx(win::BSTR folder, win::BSTR* mapxPath);

// A copy of a project item through the host's clone interface. S_OK with NULL for a NULL item;
// E_NOINTERFACE when the item cannot be cloned; the clone's failure; E_FAIL for a null clone;
// else the result of asking the clone for the project item interface. E_POINTER for a NULL out.
win::HRESULT CloneProjectItem(win::IUnknown* item, win::IUnknown** copy);

// "PackageThumbnail" given as an object becomes thumbnailPicture: the caller's picture (NULL for
// NULL, or for an object that is no host picture). A missing key or another type leaves it.
void ReadThumbnailPictureOption(Bundlewright& bundle, host::IPropertySet* options);

// Option keys, each a constant in BSTR layout (length prefix, terminating zero): the callers
// hand them to any call that takes a BSTR and never free them.
const char16_t* IdKeyName();                // "id"
const char16_t* PreserveSQLiteKeyName();    // "PreserveSQLite"
const char16_t* PackageThumbnailKeyName();  // "PackageThumbnail"
const char16_t* PackageItemIDKeyName();     // "PackageItemID"
const char16_t* ReferenceAllDataKeyName();  // "ReferenceAllData"
const char16_t* PublishedMapKeyName();      // "PublishedMap"

}  // namespace kest
