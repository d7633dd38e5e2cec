#pragma once

// The host's service description generators: the map service description ("MapServer" JSON) of
// a map service document, and the image service description of a raster dataset (an elevation
// tile cache). Formats: host/README.md, "Tile caches".
//
// Hookable operations: "ServiceDescriptionGenerator.SetupFromDocument",
// "ServiceDescriptionGenerator.Generate", "ImageServiceDescriptionGenerator.Generate".

#include "host/chartel/Ids.h"
#include "host/chartel/MapCooker.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IServiceDescriptionGenerator : win::IUnknown {
  KEST_TILE_IID(0x0030)
  // From a map service document (its failure to open is returned).
  virtual win::HRESULT SetupFromDocument(win::LPCOLESTR msdPath) = 0;
  // From a map server that loaded a document (its cache description, when it has one, gives
  // "tileInfo"). E_POINTER for NULL; E_UNEXPECTED for a server without a document.
  virtual win::HRESULT SetupFromMapServer(IMapServer* server) = 0;
  // The description as UTF-8 JSON bytes (a new VT_UI1 array). Only the kind "MapServer" is
  // known (E_INVALIDARG else); E_UNEXPECTED before a set-up.
  virtual win::HRESULT Generate(win::LPCOLESTR kind, win::SAFEARRAY** bytes) = 0;
};

struct IImageServiceDescriptionGenerator : win::IUnknown {
  KEST_TILE_IID(0x0031)
  virtual win::HRESULT put_DatasetPath(win::LPCOLESTR path) = 0;
  // The raster dataset (IRasterDataset) described; E_INVALIDARG for another object.
  virtual win::HRESULT putref_Dataset(win::IUnknown* dataset) = 0;
  // A new JSON object; E_UNEXPECTED without a dataset; S_FALSE with NULL for a dataset without
  // a cache description.
  virtual win::HRESULT Generate(IJSONObject** json) = 0;
};

inline constexpr win::CLSID CLSID_ServiceDescriptionGenerator = detail::TileClassId(0x0030);
inline constexpr win::CLSID CLSID_ImageServiceDescriptionGenerator = detail::TileClassId(0x0031);

}  // namespace host
