#pragma once

// Plotvane's layer-file reader.

#include "host/export.h"
#include "host/objects/PropertySet.h"
#include "host/plotvane/CIM.h"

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
};

}  // namespace host
