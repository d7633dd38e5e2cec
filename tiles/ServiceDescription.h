#pragma once

// The service description a tile package carries beside its tiles: in the classic layout the map
// service JSON "servicedescriptions/mapserver/mapserver.json" of the stage, in the compact layout
// the cache's root description "tile/root.json", rebuilt from the map service JSON.

#include "host/baldrin/String.h"
#include "host/chartel/CacheInfo.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Writes the service description of the map service document msdPath. With the text option
// "confPath" the description is made through the host's map server with the cache description
// that scheme file holds; the options "MinScale" and "MaxScale" (doubles) then go into the
// "contents" of "mapserver.json". S_OK; S_FALSE when "mapserver.json" has no "contents" or
// cannot be deleted for rewriting; E_FAIL when a folder cannot be made, the generator cannot be
// made, the scheme file holds no cache description or "mapserver.json" cannot be written; the
// failure of any other host call (in the compact layout, with a scale option, that of opening
// the "mapserver.json" it does not write).
win::HRESULT AddServiceDescription(Bundlewright& bundle, win::BSTR msdPath, host::IPropertySet* options,
                                   host::ICacheInfo* cacheInfo);

// Rebuilds the cache's root description from the service JSON: reads and deletes
// "<stage>root.json" and writes the rebuilt one as "root.json" into the content folder. S_OK;
// S_FALSE (nothing written) when the service JSON has no "contents" or the old file cannot be
// deleted; otherwise the failing HRESULT.
win::HRESULT RebuildTileCacheRootJson(Bundlewright& bundle, host::IJSONObject* serviceJson, host::ICacheInfo* cacheInfo,
                                      host::IPropertySet* options);

// Replaces "initialExtent" and "fullExtent" of json (moved to its end) by the geometry in JSON.
// E_POINTER for a NULL argument; S_FALSE for an empty geometry (nothing changed); the
// converter's failure (nothing changed); S_OK.
win::HRESULT SetServiceExtents(Bundlewright& bundle, host::IJSONObject* json, host::IGeometry* geometry);

// The content folder of the stage: "tile" in the compact layout, else "v101", with a separator.
host::String TileContentFolder(const Bundlewright& bundle);

}  // namespace kest
