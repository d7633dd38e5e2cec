#pragma once

// A tile cache opened as a raster dataset: its scheme, extent and spatial reference, and the
// compression of its tiles. A cache is a folder that holds "conf.xml" (a traditional cache), or
// one in the compact tile layout (level folders in "tile", with "tile/root.json" or "root.json"
// describing it, or no description at all). Its extent is the one "conf.cdi" records, else the
// "fullExtent" of its root description; its spatial reference the scheme's.
//
// Hookable operations: "RasterDatasetName.Open", "RasterWorkspaceFactory.OpenFromFile",
// "RasterWorkspace.OpenRasterDataset", "CrfRasterOpener.Open".

#include "host/chartel/CacheInfo.h"
#include "host/chartel/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Also answers IGeoDataset (host/plotvane/CIM.h).
struct IRasterDataset : win::IUnknown {
  KEST_TILE_IID(0x0020)
  // The cache folder (native form).
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
  // The folder's own name.
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  // The tiles' compression: the format of the tile image information ("PNG", "JPEG", "LERC",
  // ...), "" when the cache has no description.
  virtual win::HRESULT get_CompressionType(win::BSTR* compression) = 0;
  // The cache description; S_FALSE with NULL when the cache has none.
  virtual win::HRESULT get_CacheInfo(ICacheInfo** cacheInfo) = 0;
  // A new raster-dataset name object for the cache (IRasterDatasetName).
  virtual win::HRESULT get_FullName(win::IUnknown** name) = 0;
  // Lets go of the cache; later questions give E_UNEXPECTED.
  virtual win::HRESULT Close() = 0;
};

struct IRasterDatasetName : win::IUnknown {
  KEST_TILE_IID(0x0021)
  virtual win::HRESULT put_Path(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when no cache folder is there (a file, or a folder
  // that is no cache); HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a scheme file that does not read.
  virtual win::HRESULT Open(IRasterDataset** dataset) = 0;
};

// Opens folders of caches as workspaces.
struct IRasterWorkspaceFactory : win::IUnknown {
  KEST_TILE_IID(0x0022)
  // A workspace (IRasterWorkspace) over an existing folder; HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
  // for anything else.
  virtual win::HRESULT OpenFromFile(win::LPCOLESTR folder, win::IUnknown** workspace) = 0;
};

struct IRasterWorkspace : win::IUnknown {
  KEST_TILE_IID(0x0023)
  // The cache of that name in the workspace's folder (as IRasterDatasetName::Open).
  virtual win::HRESULT OpenRasterDataset(win::LPCOLESTR name, IRasterDataset** dataset) = 0;
};

// Opens a cache given as a ".crf" folder.
struct ICrfRasterOpener : win::IUnknown {
  KEST_TILE_IID(0x0024)
  virtual win::HRESULT Open(win::LPCOLESTR path, IRasterDataset** dataset) = 0;
};

inline constexpr win::CLSID CLSID_RasterDatasetName = detail::TileClassId(0x0021);
inline constexpr win::CLSID CLSID_RasterWorkspaceFactory = detail::TileClassId(0x0022);
inline constexpr win::CLSID CLSID_CrfRasterOpener = detail::TileClassId(0x0024);

}  // namespace host
