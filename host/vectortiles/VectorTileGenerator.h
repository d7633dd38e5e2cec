#pragma once

// The host's vector tile generator: writes the vector tiles of a map for a tiling scheme into a
// content folder, with the cache's default style and, for an indexed cache, its tile map. The
// layout and the file formats are in host/README.md, "Vector tiles".
//
// Options it reads (each only with the type given):
//   "InputMapPath" (VT_BSTR)   the map document (".mapx"); its first map is drawn
//   "StagingLocation" (VT_BSTR) the content folder the files go into
//   "CacheInfo" (VT_UNKNOWN)   the cache description; its tiling scheme gives the origin, the
//                              levels and their resolutions (tiles are 512 pixels wide)
//   "TrackCancel" (VT_UNKNOWN) asked before every tile; a stop gives E_ABORT
//   "Indexed" (VT_BOOL)        indexed cache (default true): writes the tile map
//   "MinimumCachedScale", "MaximumCachedScale" (VT_R8) the scale range cooked (default 0: open)
// Registry: HKEY_CURRENT_USER "SOFTWARE\KEST\Settings" of the installation, "VT_CacheUsesFiles"
// (indexed) or "VT_FullCacheUsesFiles" (not indexed): the REG_DWORD 1 writes one file per tile,
// anything else bundles per level.
//
// Every run is recorded (RecordedVectorTileRuns). Hookable operation: "VectorTileGenerator.Generate".

#include <string>
#include <vector>

#include "host/export.h"
#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

namespace detail {
constexpr win::GUID VectorTileId(uint32_t n) {
  return win::GUID{0x6B720000u + n, 0x7D31, 0x4A0E, {0x9C, 0x52, 0x3B, 0xE1, 0x60, 0x2F, 0xA4, 0x17}};
}
}  // namespace detail

// Tile size of the cache, in pixels, and the extent of a tile's coordinates.
inline constexpr win::LONG kVectorTilePixels = 512;
inline constexpr uint32_t kVectorTileExtent = 4096;
// Bundles hold packetSize x packetSize tiles.
inline constexpr win::LONG kVectorTilePacketSize = 128;

struct IVectorTileGenerator : win::IUnknown {
  static constexpr win::GUID kIID = detail::VectorTileId(0x8001);
  // Writes the tiles of every level the scale range keeps, then the style and the tile map.
  // E_INVALIDARG for a missing map path, content folder or cache description (or one without a
  // tiling scheme), or for a level that would hold more than 2^20 tiles; the map's failure to
  // open; E_ABORT when the tracker says stop; the first failure of a write.
  virtual win::HRESULT Generate(IPropertySet* options) = 0;
};

inline constexpr win::CLSID CLSID_VectorTileGenerator = detail::VectorTileId(0x0001);

// What one run was given and wrote.
struct VectorTileRun {
  std::u16string mapPath;
  std::u16string contentFolder;
  bool cacheInfo = false;  // a cache description was given
  bool tracker = false;    // a tracker was given
  bool indexed = true;
  bool exploded = false;   // one file per tile (else bundles)
  std::vector<win::LONG> levels;  // the level ids cooked, in the scheme's order
  size_t tiles = 0;               // tiles written
};
KEST_HOST_API std::vector<VectorTileRun> RecordedVectorTileRuns();
KEST_HOST_API void ClearRecordedVectorTileRuns();

}  // namespace host
