#pragma once

// Strativ, the host's layer library, as the tile packages see it: the tile cache layer, the
// layer factory that makes it from a cache, the layer file (".lyr") that stores one layer, a
// writer of new map documents holding given layers, and the CIM layer maker that turns a data
// connection into layer definitions. Formats: host/README.md, "Tile caches".
//
// Hookable operations: "LayerFactory.CreateLayersFromName", "LayerFile.New", "LayerFile.Save",
// "MapDocumentWriter.New", "MapDocumentWriter.Save", "MapEditor.AddLayer",
// "CIMLayerMaker.MakeLayerDefinitions".

#include "host/chartel/Ids.h"
#include "host/export.h"
#include "host/layers/MELayer.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/plotvane/CIM.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// A layer drawing a tile cache. It also answers IMELayer (its definition: a raster layer whose
// data source is the cache folder), ILayerProperties, IGeoDataset, IDataLayer (the cache folder;
// the data folder set on it is kept with it), ILayerEdit, ILayerCopyright and IPersistStream.
struct ITileCacheLayer : win::IUnknown {
  KEST_TILE_IID(0x0040)
  virtual win::HRESULT get_CachePath(win::BSTR* path) = 0;
};

// Names and descriptions that a layer can be given.
struct ILayerEdit : win::IUnknown {
  KEST_TILE_IID(0x0041)
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT put_Description(win::LPCOLESTR text) = 0;
};

struct ILayerCopyright : win::IUnknown {
  KEST_TILE_IID(0x0042)
  virtual win::HRESULT get_CopyrightText(win::BSTR* text) = 0;
  virtual win::HRESULT put_CopyrightText(win::LPCOLESTR text) = 0;
};

struct ILayerFactory : win::IUnknown {
  KEST_TILE_IID(0x0043)
  // The layers of a dataset, from its name object (IRasterDatasetName) or the dataset itself
  // (IRasterDataset): one tile cache layer, in a new array. E_POINTER for NULL; E_INVALIDARG for
  // another object; the failure of opening the dataset.
  virtual win::HRESULT CreateLayersFromName(win::IUnknown* name, IArray** layers) = 0;
};

// A layer file holding one layer.
struct ILayerFile : win::IUnknown {
  KEST_TILE_IID(0x0044)
  // Starts a new file at path (written at once, without a layer, replacing a file there).
  // E_INVALIDARG for an empty path; the write's failure.
  virtual win::HRESULT New(win::LPCOLESTR path) = 0;
  virtual win::HRESULT Open(win::LPCOLESTR path) = 0;  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for no layer file
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
  // The file's layer (a tile cache layer); E_INVALIDARG for another layer, E_POINTER for NULL.
  virtual win::HRESULT ReplaceContents(IMELayer* layer) = 0;
  virtual win::HRESULT get_Layer(IMELayer** layer) = 0;  // S_FALSE with NULL when it has none
  // Writes the file for the release. E_UNEXPECTED before New or Open.
  virtual win::HRESULT Save(win::LONG release) = 0;
};

// A new map document (".mapx") with one map.
struct IMapEditor : win::IUnknown {
  KEST_TILE_IID(0x0045)
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  // Appends the layer (its definition, with a data source made absolute). E_POINTER for NULL;
  // the layer's failure to give its definition.
  virtual win::HRESULT AddLayer(IMELayer* layer) = 0;
  virtual win::HRESULT get_LayerCount(win::LONG* count) = 0;
};

struct IMapDocumentWriter : win::IUnknown {
  KEST_TILE_IID(0x0046)
  // E_INVALIDARG for an empty path; HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when its folder
  // does not exist. Nothing is written before Save.
  virtual win::HRESULT New(win::LPCOLESTR path) = 0;
  // The document's map ("Map" until named). E_UNEXPECTED before New.
  virtual win::HRESULT get_Map(IMapEditor** map) = 0;
  // Writes the document for the current release; E_UNEXPECTED before New.
  virtual win::HRESULT Save() = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
};

struct ICIMLayerMaker : win::IUnknown {
  KEST_TILE_IID(0x0047)
  // Layer definitions for the data a connection names (MapX::GetDataConnectionFromDataset),
  // registered in the repository, in a new array. E_POINTER for a NULL argument; E_INVALIDARG
  // for a connection without "Path".
  virtual win::HRESULT MakeLayerDefinitions(IPropertySet* connection, ICIMRepository* repository,
                                            IArray** definitions) = 0;
};

inline constexpr win::CLSID CLSID_TileCacheLayer = detail::TileClassId(0x0040);
inline constexpr win::CLSID CLSID_LayerFactory = detail::TileClassId(0x0043);
inline constexpr win::CLSID CLSID_LayerFile = detail::TileClassId(0x0044);
inline constexpr win::CLSID CLSID_MapDocumentWriter = detail::TileClassId(0x0046);
inline constexpr win::CLSID CLSID_CIMLayerMaker = detail::TileClassId(0x0047);

}  // namespace host
