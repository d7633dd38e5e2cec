#pragma once

// Chartel's JSON forms of a cache description's parts (host/README.md, "Tile caches"):
//   tiling scheme  {"rows", "cols", "dpi", "origin": {"x", "y"}, "spatialReference": {"code"},
//                   "lods": [{"level", "resolution", "scale"}]}
//   tile images    {"format", "compressionQuality", "antialiasing"} (and "transparent" with flag)
//   storage        {"storageFormat": "kestMapCacheStorageMode...", "packetSize"}
// Members of those names that the target already has are replaced. A NULL part gives S_FALSE and
// leaves the target alone; a NULL target gives E_POINTER.

#include "host/chartel/CacheInfo.h"
#include "host/export.h"
#include "host/objects/json/JSON.h"

namespace host {

class KEST_HOST_API JSONSerializerCarto {
 public:
  static win::HRESULT QueryJSONTileCacheInfo(ITileCacheInfo* scheme, IJSONObject* target);
  // withTransparency adds "transparent": true for formats that keep an alpha channel (PNG, MIXED).
  static win::HRESULT QueryJSONTileImageCacheInfo(ITileImageInfo* image, IJSONObject* target,
                                                  bool withTransparency);
  static win::HRESULT QueryJSONCacheStorageInfo(ICacheStorageInfo* storage, IJSONObject* target);
};

}  // namespace host
