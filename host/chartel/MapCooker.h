#pragma once

// The host's tile cooking components: the map server (a map service document loaded for
// drawing), the map cooker (draws the tiles of a map for a tiling scheme into a cache folder),
// the cooker's cache writing interface (the cache's definition files), and the multithreaded
// cooker that CacheUtils::PrepareMultithreadedMapCooker sets up (several workers, and for the
// compact layout the package file itself, split into parts of a bounded size).
//
// Drawing: every layer of the map with a data source this host can read (GeoJSON, CSV points,
// mobile geodatabase tables, PNG or JPEG images with the layer's extent) is projected into the
// scheme's spatial reference and drawn over a transparent background (white for JPEG tiles):
// polygons filled and outlined, lines two pixels wide, points as dots, images stretched over
// their extent. Antialiasing draws at twice the size and averages. The cache layout and the
// file formats are in host/README.md, "Tile caches".
//
// Every call of the cooking objects is recorded (RecordedCookerCalls). Hookable operations:
// "MapServer.LoadDocument", "MapServer.GetDefaultMapName", "MapCooker.Setup", "MapCooker.Cook",
// "CacheWriter.WriteCacheDefinition", "CacheWriter.UpdateCacheStatus",
// "CacheUtils.PrepareMultithreadedMapCooker", "MultithreadedMapCooker.Run".

#include <string>
#include <vector>

#include "host/chartel/CacheInfo.h"
#include "host/chartel/Ids.h"
#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// The package part limit above which the multithreaded cooker fails (a single bundle larger
// than a part, or a package without parts over the archive's 4 GiB limit).
inline constexpr win::HRESULT E_TILE_PACKAGE_TOO_LARGE = static_cast<win::HRESULT>(0x80048043);

// Cache update modes: 1 recreates every tile of the levels cooked (the only mode offered).
inline constexpr win::LONG kCacheUpdateRecreateAll = 1;

// The cooker's storage setting: -1 (the default) stores the tiles as the cache description's
// storage information says, in a cache folder named after the map inside the content folder;
// 2 writes the compact tile layout: bundles in level folders directly in the content folder, and
// the cache's definition files with its first root description "root.json" in the folder that
// holds the content folder.
inline constexpr win::LONG kCookerStorageDefault = -1;

struct IMapServer : win::IUnknown {
  KEST_TILE_IID(0x0010)
  // Loads a map service document (".msd"). E_INVALIDARG for an empty path; the document's
  // failure to open; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a document without maps.
  virtual win::HRESULT LoadDocument(win::LPCOLESTR msdPath) = 0;
  virtual win::HRESULT get_DocumentPath(win::BSTR* path) = 0;  // "" before a document is loaded
  // The first map's name; E_UNEXPECTED before a document is loaded.
  virtual win::HRESULT get_DefaultMapName(win::BSTR* name) = 0;
  // The names of the document's maps, in order.
  virtual win::HRESULT GetMapNames(IStringArray** names) = 0;
  // The cache description the service is described with (NULL: none).
  virtual win::HRESULT putref_CacheInfo(ICacheInfo* cacheInfo) = 0;
  virtual win::HRESULT get_CacheInfo(ICacheInfo** cacheInfo) = 0;  // S_FALSE with NULL when none
  // The antialiasing modes used for drawing (CacheUtils::String2VrkAA, String2VrkTextAA).
  virtual win::HRESULT put_AntialiasingModes(win::LONG mode, win::LONG textMode) = 0;
  virtual win::HRESULT GetAntialiasingModes(win::LONG* mode, win::LONG* textMode) = 0;
  // The server's data of a map (an object the cooker's cache writer takes): its name, layers and
  // extent. E_INVALIDARG for a map the document lacks; E_UNEXPECTED before a document is loaded.
  virtual win::HRESULT GetMapData(win::LPCOLESTR mapName, win::IUnknown** data) = 0;
};

struct IMapCooker : win::IUnknown {
  KEST_TILE_IID(0x0011)
  // The caller's option set (kept, not read by the cooking itself).
  virtual win::HRESULT putref_Options(IPropertySet* options) = 0;
  virtual win::HRESULT put_StorageFormat(win::LONG code) = 0;  // kCookerStorageDefault or 2
  virtual win::HRESULT get_StorageFormat(win::LONG* code) = 0;
  // Where and what to cook. E_INVALIDARG for an empty folder or map name, E_POINTER for no server.
  virtual win::HRESULT Setup(win::LPCOLESTR contentFolder, win::LPCOLESTR mapName, IMapServer* server) = 0;
  virtual win::HRESULT putref_Extent(IEnvelope* extent) = 0;
  virtual win::HRESULT put_Antialiasing(win::SHORT on) = 0;  // non-zero draws antialiased
  // Draws every tile of the levels (level ids of the scheme) that touches the area's envelope
  // and writes it into the cache. Needs Setup and the cache definition first (E_UNEXPECTED).
  // The tracker is asked before every tile: E_ABORT when it says stop. E_INVALIDARG for a
  // missing area, an empty one, a level the scheme lacks or an update mode other than 1.
  virtual win::HRESULT Cook(IMapServer* server, win::LPCOLESTR mapName, IGeometry* area, IIntegerArray* levels,
                            win::LONG updateMode, ITrackCancel* tracker) = 0;
};

// The cooker's cache writing interface.
struct ICacheWriter : win::IUnknown {
  KEST_TILE_IID(0x0012)
  // Takes the cache's scheme and writes its definition: "conf.xml" (the scheme file) in the cache
  // folder, or, in the compact tile layout, the first root description "root.json" instead.
  // folder is the content folder (as given to Setup); text is accepted. E_POINTER for a missing
  // scheme; E_UNEXPECTED before Setup; the write's failure.
  virtual win::HRESULT WriteCacheDefinition(ITileCacheInfo* scheme, ITileImageInfo* image, ICacheStorageInfo* storage,
                                            IGeometry* area, win::LPCOLESTR folder, win::LPCOLESTR text) = 0;
  // Records what the cache holds after cooking: "conf.cdi" (the cooked extent and levels) in the
  // cache folder (the compact tile layout's root description says it already: nothing is written).
  virtual win::HRESULT UpdateCacheStatus(win::IUnknown* mapData, IGeometry* area, IIntegerArray* levels,
                                         ITrackCancel* tracker) = 0;
};

struct IMultithreadedMapCooker : win::IUnknown {
  KEST_TILE_IID(0x0013)
  // Cooks with the workers it was prepared with; with a package path it writes the package
  // (and its further parts) instead of a cache folder. E_ABORT when the tracker says stop
  // (asked between batches of tiles); E_TILE_PACKAGE_TOO_LARGE; the first failure of a write.
  virtual win::HRESULT Run(ITrackCancel* tracker) = 0;
};

inline constexpr win::CLSID CLSID_MapServer = detail::TileClassId(0x0010);
inline constexpr win::CLSID CLSID_MapCooker = detail::TileClassId(0x0011);

// What the cooking objects were asked, in order.
struct CookerCall {
  std::string operation;  // "Setup", "WriteCacheDefinition", "Cook", "UpdateCacheStatus", "Prepare", "Run"
  std::u16string contentFolder;
  std::u16string mapName;
  std::u16string packagePath;
  std::vector<win::LONG> levels;
  win::LONG storageFormat = kCookerStorageDefault;
  win::SHORT antialiasing = 0;
  win::LONG antialiasingMode = 0;
  win::LONG textAntialiasingMode = 0;
  win::LONG instances = 0;
  win::LONG updateMode = 0;
  bool multiPart = false;
  double partSizeLimit = 0;
  bool hasJson = false;
  win::LONG layerCount = -1;  // -1: no layer list
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // the area's envelope
  win::LONG areaCode = 0;                          // its spatial reference
  std::vector<std::u16string> filesWritten;        // tiles, bundles and package parts, in order
};
KEST_HOST_API std::vector<CookerCall> RecordedCookerCalls();
KEST_HOST_API void ClearRecordedCookerCalls();

}  // namespace host
