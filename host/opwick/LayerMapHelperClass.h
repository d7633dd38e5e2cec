#pragma once

// Opwick's map and layer helper: opens one document (a project ".tprx", map ".mapx", map service
// document ".msd" or layer file ".lyrx"), answers questions on it and writes it, or parts of it,
// as other documents.
//
// Layer paths name a layer inside a map by the names from the map down, joined with "\"
// ("Transit\Bus stops"). The first map of a document is its current map. Writers stamp the file
// with the release code and its document version text, and rebase relative references so that
// they resolve from the new file's folder as they did from the open document's.
//
// Hookable operations: "LayerMapHelperClass.OpenMap", "LayerMapHelperClass.SaveMapAs",
// "LayerMapHelperClass.SaveMapAsJSON", "LayerMapHelperClass.SaveLayersAsJSON".

#include <memory>

#include "host/documents/Documents.h"
#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/plotvane/CIM.h"
#include "platform/oleauto.h"

namespace host {

// Viewing modes of a map (the item files call a scene of mode 1 local).
inline constexpr win::LONG kMapViewingModeMap = 0;
inline constexpr win::LONG kMapViewingModeLocalScene = 1;
inline constexpr win::LONG kMapViewingModeGlobalScene = 2;

class KEST_HOST_API LayerMapHelperClass {
 public:
  LayerMapHelperClass();
  ~LayerMapHelperClass();
  LayerMapHelperClass(const LayerMapHelperClass&) = delete;
  LayerMapHelperClass& operator=(const LayerMapHelperClass&) = delete;

  // E_INVALIDARG for an empty path; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing file,
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for one that is none of the four documents.
  win::HRESULT OpenMap(const char16_t* path);
  win::HRESULT CloseMap(win::LONG release);  // the release is accepted; nothing is written
  bool IsOpen() const;

  // Every question below gives E_UNEXPECTED when no document is open.
  win::HRESULT GetMaps(IStringArray** names);
  // The layer paths of the named map (the current map for NULL or ""; a layer file's layers),
  // depth first, each group before its sublayers. E_INVALIDARG for a map the document lacks.
  win::HRESULT GetLayers(const char16_t* mapName, IStringArray** layerPaths);
  // The top-level layer objects of every map, in order (of a layer file: its layers).
  win::HRESULT GetLayers(IArray** layers);
  win::HRESULT GetMapName(win::BSTR* name);        // S_FALSE with "" when the document has no map
  win::HRESULT GetMapDocPath(win::BSTR* path);
  win::HRESULT GetExtent(IEnvelope** extent);      // S_FALSE with NULL when the map has none
  // The current map's spatial reference (of a layer file: the first layer's that has one).
  // The flags are accepted. S_FALSE with NULL when there is none.
  win::HRESULT GetSpatialRef(win::VARIANT_BOOL a, win::VARIANT_BOOL b, win::VARIANT_BOOL c,
                             ISpatialReference** reference);
  win::HRESULT SetSpatialRef(ISpatialReference* reference);  // the current map's; NULL removes it
  win::HRESULT GetMapViewingMode(win::LONG* mode);
  // The dataset name of a layer's data source (its "dataset", else the file's base name).
  // E_INVALIDARG for an unknown layer path; S_FALSE with "" for a layer without a data source.
  win::HRESULT GetLayerDatasetName(const char16_t* layerPath, win::BSTR* name);
  win::HRESULT GetCIMDefinitionFromLayerPath(const char16_t* layerPath, ICIMDefinition** definition);
  win::HRESULT GetCIMDefinitionFromMapPath(const char16_t* mapName, ICIMDefinition** definition);
  // The full path of the data behind a layer or table definition; S_FALSE with "" for none.
  win::HRESULT GetDatasetFromCIMDefinition(ICIMDefinition* definition, win::BSTR* dataPath);
  // The document's metadata texts as a property set (name = metadata path, VT_BSTR value): the
  // document's own, else its current map's. S_FALSE with NULL when it has none.
  win::HRESULT GetDocumentInfo(IPropertySet** info);
  // A metadata value as text: a BSTR as it is, numbers and booleans converted, empty for
  // VT_EMPTY and VT_NULL; DISP_E_TYPEMISMATCH for anything else.
  static win::HRESULT RetrieveStringData(const win::VARIANT& value, win::BSTR* text);
  // A host document object opened on the same file.
  win::HRESULT OpenMapDoc(IMapDocument** document);

  // The whole document's maps as a map service document (".msd").
  win::HRESULT SaveMapAs(const char16_t* path, win::LONG release, win::VARIANT_BOOL flag, win::LONG saveFlags);
  // The current map as a map document (".mapx"); with an extent, the map's extent becomes it.
  win::HRESULT SaveMapAsJSON(const char16_t* path, win::VARIANT_BOOL flag, IEnvelope* extent, win::LONG release,
                             win::VARIANT_BOOL byReference);
  // The current map's layers (of a layer file: its layers) as a layer file (".lyrx").
  win::HRESULT SaveLayersAsJSON(const char16_t* path, win::LONG release, win::VARIANT_BOOL flag);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace host
