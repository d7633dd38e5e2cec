#pragma once

// Internal to the host library: the cache description's parts as plain values, read from and
// written into any object of the cache interfaces, with their JSON form (used by persistence).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/chartel/CacheInfo.h"

namespace host::tiles {

using Json = nlohmann::ordered_json;

struct Lod {
  win::LONG level = 0;
  double scale = 0;
  double resolution = 0;
};

struct Scheme {
  win::LONG code = 0;  // factory code, 0 for none
  double originX = 0;
  double originY = 0;
  win::LONG cols = 256;
  win::LONG rows = 256;
  win::LONG dpi = 96;
  std::vector<Lod> lods;
};

struct ImageFormat {
  std::u16string format = u"PNG";
  win::LONG quality = 75;
  bool antialiasing = false;
};

struct Storage {
  win::LONG format = kCacheStorageCompactV2;
  win::LONG packetSize = 128;
};

// The default scheme of a new description (Pseudo-Mercator, levels 0 to 23).
Scheme DefaultScheme();

win::HRESULT ReadScheme(ITileCacheInfo* object, Scheme* out);
win::HRESULT WriteScheme(const Scheme& scheme, ITileCacheInfo* object);
win::HRESULT ReadImageFormat(ITileImageInfo* object, ImageFormat* out);
win::HRESULT ReadStorage(ICacheStorageInfo* object, Storage* out);

// A whole description: the parts it has (a part it lacks stays at its default and is marked).
struct CacheParts {
  bool hasScheme = false;
  Scheme scheme;
  ImageFormat image;
  Storage storage;
};
win::HRESULT ReadCacheParts(ICacheInfo* object, CacheParts* out);
// A new cache description made of parts.
win::HRESULT MakeCacheInfo(const CacheParts& parts, ICacheInfo** out);

Json SchemeToJson(const Scheme& scheme);
bool SchemeFromJson(const Json& json, Scheme* scheme);

// An object's state in a stream: a 32-bit little-endian length and the JSON text.
win::HRESULT SaveJsonToStream(win::IStream* stream, const Json& json);
win::HRESULT LoadJsonFromStream(win::IStream* stream, Json* json);

// The resolution of the level id in the scheme; false when the scheme has no such level.
bool LevelResolution(const Scheme& scheme, win::LONG level, double* resolution);

}  // namespace host::tiles
