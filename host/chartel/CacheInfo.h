#pragma once

// Chartel's description of a tile cache: the tiling scheme (spatial reference, origin, tile size,
// levels of detail), the tile image information (format, quality, antialiasing) and the storage
// information (exploded files or bundles), gathered in one cache description (ICacheInfo).
//
// Every class here is creatable by class id, persists through IPersistStream (so that it can be
// copied through a memory stream) and reads and writes its XML form, the cache's scheme file
// "conf.xml" (host/README.md, "Tile caches"). A new cache description holds the default scheme:
// Pseudo-Mercator (3857), origin (-20037508.342787, 20037508.342787), 256 x 256 tiles at 96 dpi,
// levels 0 to 23 halving the scale from 591657527.591555; PNG tiles of quality 75 without
// antialiasing; "compact v2" bundles of 128 x 128 tiles.
//
// Hookable operations: "CacheInfo.Load", "CacheInfo.Save", "CacheInfoXml.Read", "CacheInfoXml.Write".

#include <string>

#include "host/chartel/Ids.h"
#include "host/export.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Storage format codes of ICacheStorageInfo.
inline constexpr win::LONG kCacheStorageExploded = 0;   // one image file per tile
inline constexpr win::LONG kCacheStorageCompact = 1;    // bundles of tiles in the level folders
inline constexpr win::LONG kCacheStorageCompactV2 = 2;  // bundles; the layout of compact tile packages

// The tiling scheme.
struct ITileCacheInfo : win::IUnknown {
  KEST_TILE_IID(0x0001)
  // S_FALSE with NULL when the scheme has none.
  virtual win::HRESULT get_SpatialReference(ISpatialReference** reference) = 0;
  virtual win::HRESULT putref_SpatialReference(ISpatialReference* reference) = 0;  // NULL: none
  // The factory code of the spatial reference; 0 for none.
  virtual win::HRESULT get_FactoryCode(win::LONG* code) = 0;
  // The top-left corner of the tile grid, in the scheme's spatial reference.
  virtual win::HRESULT GetOrigin(double* x, double* y) = 0;
  virtual win::HRESULT PutOrigin(double x, double y) = 0;  // E_INVALIDARG for a value that is not finite
  // Tile size in pixels (1 to 4096, else E_INVALIDARG) and resolution of the images.
  virtual win::HRESULT get_TileCols(win::LONG* cols) = 0;
  virtual win::HRESULT put_TileCols(win::LONG cols) = 0;
  virtual win::HRESULT get_TileRows(win::LONG* rows) = 0;
  virtual win::HRESULT put_TileRows(win::LONG rows) = 0;
  virtual win::HRESULT get_DPI(win::LONG* dpi) = 0;
  virtual win::HRESULT put_DPI(win::LONG dpi) = 0;
  // The levels of detail, in the scheme's order. DISP_E_BADINDEX outside the list.
  virtual win::HRESULT get_LODCount(win::LONG* count) = 0;
  virtual win::HRESULT GetLOD(win::LONG index, win::LONG* levelId, double* scale, double* resolution) = 0;
  // Appends one; E_INVALIDARG for a negative level id or a scale or resolution that is not a
  // positive finite number.
  virtual win::HRESULT AddLOD(win::LONG levelId, double scale, double resolution) = 0;
  virtual win::HRESULT RemoveLOD(win::LONG index) = 0;
  virtual win::HRESULT RemoveAllLODs() = 0;
};

// How the tiles are encoded: "PNG", "JPEG", "MIXED" or, for elevation caches, "LERC".
struct ITileImageInfo : win::IUnknown {
  KEST_TILE_IID(0x0002)
  virtual win::HRESULT get_Format(win::BSTR* format) = 0;
  virtual win::HRESULT put_Format(win::LPCOLESTR format) = 0;  // E_INVALIDARG for an empty text
  virtual win::HRESULT get_CompressionQuality(win::LONG* quality) = 0;
  virtual win::HRESULT put_CompressionQuality(win::LONG quality) = 0;  // 0 to 100
  virtual win::HRESULT get_Antialiasing(win::VARIANT_BOOL* on) = 0;
  virtual win::HRESULT put_Antialiasing(win::VARIANT_BOOL on) = 0;
};

// How the tiles are stored.
struct ICacheStorageInfo : win::IUnknown {
  KEST_TILE_IID(0x0003)
  virtual win::HRESULT get_StorageFormat(win::LONG* code) = 0;
  virtual win::HRESULT put_StorageFormat(win::LONG code) = 0;  // kCacheStorage...; E_INVALIDARG else
  // Tiles per bundle side (a power of two from 16 to 256).
  virtual win::HRESULT get_PacketSize(win::LONG* size) = 0;
  virtual win::HRESULT put_PacketSize(win::LONG size) = 0;
};

// The whole description. The parts are held by reference: a part fetched and changed shows in
// the description.
struct ICacheInfo : win::IUnknown {
  KEST_TILE_IID(0x0004)
  virtual win::HRESULT get_TileCacheInfo(ITileCacheInfo** scheme) = 0;  // S_FALSE with NULL when none
  virtual win::HRESULT putref_TileCacheInfo(ITileCacheInfo* scheme) = 0;
  virtual win::HRESULT get_TileImageInfo(ITileImageInfo** image) = 0;
  virtual win::HRESULT putref_TileImageInfo(ITileImageInfo* image) = 0;
  virtual win::HRESULT get_StorageInfo(ICacheStorageInfo** storage) = 0;
  virtual win::HRESULT putref_StorageInfo(ICacheStorageInfo* storage) = 0;
};

inline constexpr win::CLSID CLSID_TileCacheInfo = detail::TileClassId(0x0001);
inline constexpr win::CLSID CLSID_TileImageInfo = detail::TileClassId(0x0002);
inline constexpr win::CLSID CLSID_CacheStorageInfo = detail::TileClassId(0x0003);
inline constexpr win::CLSID CLSID_CacheInfo = detail::TileClassId(0x0004);

// The storage format's name in the scheme file and in JSON ("kestMapCacheStorageModeExploded",
// "kestMapCacheStorageModeCompact", "kestMapCacheStorageModeCompactV2"), and back (ignoring
// case; -1 for an unknown name).
KEST_HOST_API std::u16string StorageFormatName(win::LONG code);
KEST_HOST_API win::LONG StorageFormatFromName(std::u16string_view name);

// The XML form of any of the four objects (its root element names the class: "CacheInfo",
// "TileCacheInfo", "TileImageInfo", "CacheStorageInfo"). E_INVALIDARG for an object that is none
// of them.
KEST_HOST_API win::HRESULT CacheObjectToXml(win::IUnknown* object, std::string* xml);
// A new object of the class the root element names; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for
// text that is no such document.
KEST_HOST_API win::HRESULT CacheObjectFromXml(const std::string& xml, win::IUnknown** object);
// The scheme file of a cache: written (replacing) and read.
KEST_HOST_API win::HRESULT WriteCacheInfoFile(const char16_t* path, ICacheInfo* cacheInfo);
KEST_HOST_API win::HRESULT ReadCacheInfoFile(const char16_t* path, ICacheInfo** cacheInfo);

}  // namespace host
