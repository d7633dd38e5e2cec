#pragma once

// The feature service generator and its description exporter: the generator reads a map
// service document (".msd") and answers for its map (the map name; a layer or a standalone
// table by map name and feature service id); the exporter writes the map's feature service
// description ("FeatureServer" JSON) from it. Format: host/README.md, "Feature services".
//
// The generator's layers and tables answer IFeatureServiceLayer; those with a data source also
// IFeatureServiceDataLayer, which gives the dataset behind it (IServiceDataset) with its
// containing dataset and its workspace (a feature workspace, host/geodatabase/FeatureWorkspace.h).
//
// Hookable operations: "FeatureServiceGenerator.Initialize", "ServiceDescriptionExporter.Initialize",
// "ServiceDescriptionExporter.Export".

#include "host/geodatabase/Geodatabase.h"
#include "host/geodatabase/MobileGuids.h"
#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// A dataset of a geodatabase, as a layer's data source names it.
struct IServiceDataset : win::IUnknown {
  KEST_MOBILE_IID(0x0040)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;  // as the data source names it ("owner.parcels")
  // The dataset that holds it (its feature dataset); S_FALSE with NULL when none does.
  virtual win::HRESULT get_Container(IServiceDataset** container) = 0;
  // The geodatabase that holds it, opened (a feature workspace answering IWorkspace).
  virtual win::HRESULT get_Workspace(IWorkspace** workspace) = 0;
};

// Layers and standalone tables of the generator's map.
struct IFeatureServiceLayer : win::IUnknown {
  KEST_MOBILE_IID(0x0041)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  // The definition's "serviceLayerId" (a table's "serviceTableId"); -1 when it has none.
  virtual win::HRESULT get_ServiceLayerID(win::LONG* id) = 0;
  // The group layer that lists it among its sublayers; S_FALSE with NULL at the top of the map
  // (and for tables).
  virtual win::HRESULT get_ParentGroup(IFeatureServiceLayer** group) = 0;
};

// Layers and tables with a data source.
struct IFeatureServiceDataLayer : win::IUnknown {
  KEST_MOBILE_IID(0x0042)
  // The dataset behind the data source. S_FALSE with NULL when the data is no geodatabase's
  // (a file); HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a geodatabase that is not there;
  // E_DATASET_NOT_FOUND when it holds no such dataset.
  virtual win::HRESULT get_Dataset(IServiceDataset** dataset) = 0;
};

// CLSID_FeatureServiceGenerator.
struct IFeatureServiceGenerator : win::IUnknown {
  KEST_MOBILE_IID(0x0043)
  // properties: "FilePath" (VT_BSTR, the map service document), "ensureUniqueRelationshipIds"
  // (accepted). E_INVALIDARG without a path; the failure of opening the document;
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a document without a map.
  virtual win::HRESULT Initialize(IPropertySet* properties) = 0;
  virtual win::HRESULT get_MapName(win::BSTR* name) = 0;  // E_UNEXPECTED before Initialize
  // The layer (a feature layer of the service) or standalone table with that feature service
  // id; S_FALSE with NULL when the map of that name has none.
  virtual win::HRESULT GetLayer(win::LPCOLESTR mapName, win::LONG id, IFeatureServiceLayer** layer) = 0;
  virtual win::HRESULT GetStandaloneTable(win::LPCOLESTR mapName, win::LONG id, IFeatureServiceLayer** table) = 0;
};

// CLSID_ServiceDescriptionExporter.
struct IServiceDescriptionExporter : win::IUnknown {
  KEST_MOBILE_IID(0x0044)
  // generator: an initialised generator of this library (E_INVALIDARG else). properties:
  // "cimVersion" (VT_BSTR, written into every layer's contents), "allowMultiColumnRenderer" and
  // "isUsedForPackaging" (accepted).
  virtual win::HRESULT Initialize(win::IUnknown* generator, IPropertySet* properties) = 0;
  // The description as UTF-8 JSON bytes (a new VT_UI1 array). Only "FeatureServer" is known
  // (E_INVALIDARG else); E_UNEXPECTED before Initialize.
  virtual win::HRESULT Export(win::LPCOLESTR kind, win::SAFEARRAY** bytes) = 0;
};

inline constexpr win::CLSID CLSID_FeatureServiceGenerator = detail::MobileClassId(0x0043);
inline constexpr win::CLSID CLSID_ServiceDescriptionExporter = detail::MobileClassId(0x0044);

}  // namespace host
