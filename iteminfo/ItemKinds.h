#pragma once

// The item files of each package kind: item type, type keywords, document types, spatial
// reference text and item-information version, filled from the packaging object's members and
// written through WriteItemPkinfo and WriteItemInfo into <stage>kestinfo/.
//
// Each routine makes the item folder, writes item.pkinfo (unless said otherwise), then
// iteminfo.xml with its thumbnail; a failure after item.pkinfo leaves it without iteminfo.xml
// (the caller's cleanup removes the stage). On success the packager log gets "Done making
// pkinfo, kestinfo.xml and thumbnail".

#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/types.h"

namespace kest {

class Bundlewright;

// Map, mobile map, mobile scene, basemap and service-definition items (item type from
// bundle.itemType, "Map Package" stored there when it is empty). The mobile flags choose the
// item-information kind; locators (name = locator name, value = its path in the package) and
// extraKeywords may be null. Mobile items also get the ".info" mirror.
win::HRESULT MakeItemInfo(Bundlewright& bundle, bool servable, bool referenceOnly, bool transportationNetwork,
                          bool locator, bool published, bool mobileMapKind3, bool mobileMapKind5,
                          bool versionPointOne, bool mobileSceneKind2, bool versionStep, bool versionStepTwo,
                          bool mobileMapKind4, bool mobileMapKind6, host::IPropertySet* locators,
                          host::IStringArray* extraKeywords);

// Tile packages: "Tile Package", or "Compact Tile Package" with createTpk2 (which writes no
// item.pkinfo and, with json, fills the caller's object instead of iteminfo.xml). The spatial
// reference argument is not used: the text comes from the first input document.
win::HRESULT MakeTileItemInfo(Bundlewright& bundle, host::ISpatialReference* spatialReference,
                              host::IEnvelope* extent, host::IJSONObject* json);

// Vector tile packages, with the item texts and the thumbnail taken from the map at mapPath.
win::HRESULT MakeVectorTileItemInfo(Bundlewright& bundle, const char16_t* mapPath,
                                    host::ISpatialReference* spatialReference, host::IEnvelope* extent);

// Layer packages ("Schema Package" keyword when schemaOnly).
win::HRESULT MakeLayerItemInfo(Bundlewright& bundle, bool schemaOnly, host::IEnvelope* extent);

// The item files of a vector tile package staged by the caller, from its options
// ("PackageStageBase" required, "PackagePvnTitle" names the item). E_INVALIDARG without options
// or without a stage base (missing, empty or not a text), before anything is written; E_PENDING
// from the item file without a title.
win::HRESULT CreateVectorTileItemInfo(Bundlewright& bundle, host::IPropertySet* options);

// Adds the data category of each content item that is no group layer to keywords, once each
// without regard to case. The failure to count or read the content items.
win::HRESULT AddItemKeywords(Bundlewright& bundle, host::IStringArray* keywords);

// Adds "msd" and "lyrx", each once and in the order first met, for input documents whose path
// contains ".msd" or ".lyrx" (any case). E_FAIL for an input that is no document name; the
// failure to read a path or to add.
win::HRESULT CollectDocumentTypes(Bundlewright& bundle, host::IStringArray* documentTypes);

// <stage>kestinfo/thumbnail/thumbnail.png.
host::BString GetThumbnailPath(const Bundlewright& bundle);

}  // namespace kest
