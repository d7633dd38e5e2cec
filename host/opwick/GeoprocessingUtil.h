#pragma once

// Opwick's geoprocessing file utilities.
//
// Hookable operations: "GeoprocessingUtil.CreateDirectoryW", "GeoprocessingUtil.CopyFiles" (the
// platform's file hooks reach the calls underneath as well).

#include "host/export.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

class KEST_HOST_API GeoprocessingUtil {
 public:
  // Creates the folder with every missing level. S_OK when it exists as a folder afterwards
  // (also when it did before); E_INVALIDARG for an empty path; otherwise the failure as
  // HRESULT_FROM_WIN32 (ERROR_FILE_EXISTS when a file is in the way).
  static win::HRESULT CreateDirectoryW(const char16_t* folder);
  // Copies every entry of the list into target under its own name, replacing what is there:
  // files, and folders with everything below them (symbolic links are refused, never followed).
  // The list is a host string array of paths, or a host array of file-name or document-name
  // objects. target is created when missing. flags are the shell's copy flags and are accepted.
  // S_OK when everything was copied; otherwise the first failure (E_INVALIDARG for an empty or
  // unreadable list, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing entry), after the
  // other entries were still tried.
  static win::HRESULT CopyFiles(win::IUnknown* names, const char16_t* target, win::DWORD flags);
  // S_OK when the path holds no character that a file name cannot hold on Windows
  // (< > : " | ? * and U+0000 to U+001F; separators are part of a path and allowed);
  // HRESULT_FROM_WIN32(ERROR_INVALID_NAME) otherwise.
  static win::HRESULT TestFileSystemInvalidCharacters(const char16_t* path);
  // A deep copy of a document-model object through its persistence (IPersistStream): written
  // into a memory stream and read back as a new object of its class. E_POINTER for NULL
  // arguments; E_NOINTERFACE for an object that does not persist; the stream's failures.
  static win::HRESULT CIMClone(win::IUnknown* object, win::IUnknown** copy);
};

}  // namespace host
