#pragma once

// The host's geoprocessing inputs that the task and deep-learning packages take: a toolbox
// object opened on a toolbox file, and the file list of a deep-learning model definition.
// Formats: host/README.md, "Toolboxes and deep-learning models".
//
// Hookable operations: "GPToolbox.put_PathName", "ModelDefinition.ListModelFiles".

#include "host/export.h"
#include "host/objects/Arrays.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

namespace detail {
constexpr win::GUID GPToolInterfaceId(uint32_t n) {
  return win::GUID{0x6B570000u + n, 0x2E94, 0x4B61, {0x93, 0x0D, 0x4A, 0x1F, 0x66, 0xB8, 0x20, 0xE5}};
}
constexpr win::GUID GPToolClassId(uint32_t n) {
  return win::GUID{0x6B560000u + n, 0x2E94, 0x4B61, {0x93, 0x0D, 0x4A, 0x1F, 0x66, 0xB8, 0x20, 0xE5}};
}
}  // namespace detail

// A toolbox: a ".ttbx" (or ".tbx") document and its tools. The object also answers the
// document name interface (IDocumentName) with the toolbox file's path, so that it stands
// wherever a toolbox's name is asked for (the consolidation of a task takes it so).
struct IGPToolbox : win::IUnknown {
  static constexpr win::GUID kIID = detail::GPToolInterfaceId(0x0001);
  // Opens the toolbox file. E_INVALIDARG for an empty path or a file that is no toolbox
  // document (the object then keeps what it held); HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
  // when there is no such file.
  virtual win::HRESULT put_PathName(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_PathName(win::BSTR* path) = 0;  // "" before one is opened
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;      // its "name", else the file's base name
  virtual win::HRESULT get_ToolCount(win::LONG* count) = 0;
  virtual win::HRESULT GetToolName(win::LONG index, win::BSTR* name) = 0;  // DISP_E_BADINDEX outside
};

inline constexpr win::CLSID CLSID_GPToolbox = detail::GPToolClassId(0x0001);

class KEST_HOST_API ModelDefinition {
 public:
  // The files of the deep-learning model defined at emdPath (a ".emd" document), in the form
  // the deep-learning package takes them: first the definition's own full path, then every
  // file its "files" name, as written (relative to the definition's folder, "/" or "\" between
  // parts). E_POINTER for a NULL out; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no
  // such file; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a file that is no model definition,
  // or one that names a file by an absolute path or by a path that leaves its folder.
  static win::HRESULT ListModelFiles(const char16_t* emdPath, IStringArray** files);
};

}  // namespace host
