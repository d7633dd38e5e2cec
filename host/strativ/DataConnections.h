#pragma once

// The data connection of a dataset, as the CIM layer maker takes it (ICIMLayerMaker).

#include "host/export.h"
#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

class KEST_HOST_API DataConnections {
 public:
  // The data connection of a dataset (a tile cache opened as a raster dataset): a new property
  // set with "Path" (the dataset's folder), "WorkspacePath" (the folder holding it), "Dataset"
  // (its name), "DatasetType" ("TileCache"), and, when the dataset has them, "SpatialReference"
  // (VT_I4 factory code) and "XMin", "YMin", "XMax", "YMax" (VT_R8). E_POINTER for NULL
  // arguments; E_INVALIDARG for an object that is no raster dataset.
  static win::HRESULT GetDataConnectionFromDataset(win::IUnknown* dataset, IPropertySet** connection);
};

}  // namespace host
