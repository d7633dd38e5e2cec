#pragma once

// More of the host's layer and layer-definition interfaces: what a layer is (group, feature
// layer, a layer that is never saved), the texts of a layer definition, and the data connection
// that ties a layer definition to a dataset of a geodatabase (host/geodatabase/Datasets.h).
//
// A definition's data source is {"path", "dataset", "featureDataset"} (host/README.md): the
// workspace (a geodatabase, or for file data the file itself), the dataset in it and, when the
// definition names one, the feature dataset that holds it.

#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/SchemaGuids.h"
#include "host/objects/geometry/Geometry.h"
#include "host/plotvane/CIM.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Answered by layer and table definitions (with ICIMDefinition).
struct ICIMLayerDefinition : win::IUnknown {
  KEST_SCHEMA_IID(0x0040)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_Description(win::BSTR* text) = 0;
  // 0 removes it.
  virtual win::HRESULT put_SpatialReferenceCode(win::LONG code) = 0;
  // The envelope's coordinates (NULL or an empty one removes the extent).
  virtual win::HRESULT put_Extent(IEnvelope* extent) = 0;
};

// Answered by group layers, besides ICompositeLayer.
struct IGroupLayer : win::IUnknown {
  KEST_SCHEMA_IID(0x0041)
  // Whether the group shows its sublayers (the definition's "expanded"; false when absent).
  virtual win::HRESULT get_Expanded(win::VARIANT_BOOL* expanded) = 0;
};

// Answered by feature layers (definitions of kind "feature").
struct IFeatureLayer : win::IUnknown {
  KEST_SCHEMA_IID(0x0042)
  // The feature class its data source names in a geodatabase; S_FALSE with NULL when the data
  // is not a feature class of a geodatabase that opens.
  virtual win::HRESULT get_FeatureClass(IFeatureClass** featureClass) = 0;
};

// Answered by layers that live in their map only and are never written into layer files: a
// definition with "transient": true.
struct ITransientLayer : win::IUnknown {
  KEST_SCHEMA_IID(0x0043)
};

// Where a layer's data is.
struct IDataConnection : win::IUnknown {
  KEST_SCHEMA_IID(0x0044)
  // The workspace: a geodatabase path, or the data file itself (native form, absolute when the
  // definition's reference resolves).
  virtual win::HRESULT get_WorkspacePath(win::BSTR* path) = 0;
  virtual win::HRESULT put_WorkspacePath(win::LPCOLESTR path) = 0;
  // The dataset in the workspace ("" for file data).
  virtual win::HRESULT get_Dataset(win::BSTR* name) = 0;
  virtual win::HRESULT put_Dataset(win::LPCOLESTR name) = 0;
  // The feature dataset that holds it, when known ("").
  virtual win::HRESULT get_FeatureDataset(win::BSTR* name) = 0;
  virtual win::HRESULT put_FeatureDataset(win::LPCOLESTR name) = 0;
};

// Writes a data connection into a layer definition held by a definition repository
// (host/plotvane/DefinitionRepository.h).
struct IDataConnectionUpdater : win::IUnknown {
  KEST_SCHEMA_IID(0x0045)
  // The definition's data source becomes the connection's workspace (absolute), dataset and
  // feature dataset; what marked it as a schema-only reference goes. E_POINTER for NULLs;
  // E_INVALIDARG when the repository does not hold that definition under its URI or it is no
  // definition of this host.
  virtual win::HRESULT UpdateDataConnection(win::IUnknown* repository, ICIMLayerDefinition* definition,
                                            IDataConnection* connection) = 0;
};

inline constexpr win::CLSID CLSID_DataConnection = detail::SchemaClassId(0x0044);
inline constexpr win::CLSID CLSID_DataConnectionUpdater = detail::SchemaClassId(0x0045);

}  // namespace host
