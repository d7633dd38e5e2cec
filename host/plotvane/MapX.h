#pragma once

// Plotvane's layer-file reader and writer, and the data connections of layer definitions.

#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/LayerInterfaces.h"

namespace host {

class KEST_HOST_API MapX {
 public:
  // Reads the layer file at path: every definition of the file is registered in the repository
  // (with the file's folder as base folder) and the layer document is handed out.
  // E_POINTER for a NULL repository or out-argument, E_INVALIDARG for an empty path; a file that
  // is missing gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), one that is no layer file
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA). properties is accepted and not used.
  static win::HRESULT ReadLayerFile(ICIMRepository* repository, const char16_t* path, IPropertySet* properties,
                                    ILayerDocument** document);

  // ---- data connections (host/plotvane/MapXData.cpp) ------------------------------------------
  // *valid := 1 when the definition's data can be reached: a dataset of a geodatabase that
  // opens, or an existing file or folder (a URL counts as reachable); else 0 (also for a
  // definition without data source). E_POINTER for NULLs.
  static win::HRESULT IsLayerValid(ICIMDefinition* definition, short* valid);
  // A new data connection of the definition's data source (its path resolved against the
  // definition's base folder). S_FALSE with NULL when it has none; E_POINTER for NULLs.
  static win::HRESULT GetDataConnectionFromDataElement(ICIMDefinition* definition, IDataConnection** connection);
  // The geodatabase the connection names, opened (an IDatasetWorkspace). S_FALSE with NULL when
  // its workspace is no geodatabase; the failure of opening one.
  static win::HRESULT GetWorkspaceFromDataConn(IDataConnection* connection, win::IUnknown** workspace);
  // The connection's dataset name ("" for none).
  static win::HRESULT GetDatasetNameFromDataConnection(IDataConnection* connection, win::BSTR* name);
  // The feature dataset holding the connection's dataset: the connection's own when it names
  // one, else the one the geodatabase's catalog gives; "" when none.
  static win::HRESULT GetParentDatasetNameFromDataConnection(IDataConnection* connection, win::BSTR* name);
  // A data connection of a dataset name of a geodatabase (its workspace path, name and, for a
  // feature class name listed from a feature dataset, that dataset). list is accepted and not
  // used. E_INVALIDARG for a name without workspace.
  static win::HRESULT GetDataConnectionFromDatasetName(IDatasetName* name, IArray* list, IDataConnection** connection);
  // The data connection of a tile cache opened as a raster dataset, as the CIM layer maker takes
  // it (host/strativ/DataConnections.h has its members). E_POINTER for NULL arguments;
  // E_INVALIDARG for an object that is no raster dataset.
  static win::HRESULT GetDataConnectionFromDataset(win::IUnknown* dataset, IPropertySet** connection);
  // The dataset the connection names, opened (an IDataset). E_FAIL for a connection that names
  // no dataset of a geodatabase; the failure of opening it.
  static win::HRESULT GetDatasetFromDataConnection(IDataConnection* connection, win::IUnknown** dataset);
  // Writes a layer file at path from a definition repository (host/plotvane/DefinitionRepository.h):
  // its top-level layers are the definitions of the array (by URI), its definitions every layer
  // and table definition the repository holds and each object added to it (under its name, which
  // is also listed in "dependencies"); the repository's layer document gives "name", "title",
  // "readOnly" and "position". Relative data-source references are rebased onto the file's
  // folder, except schema-only ones, which name a place in a package and are kept. properties:
  // "version" (VT_BSTR) is the document version written, with the newest release of that version
  // as "release" (default: the current release). E_POINTER for NULLs; E_INVALIDARG for an empty
  // path, a repository of another kind or a definition it does not hold; the write's failure.
  static win::HRESULT CreateLayersJSONFile(ICIMRepository2* repository, IArray* definitions, const char16_t* path,
                                           IPropertySet* properties);
};

}  // namespace host
