/*
 * Guards one path at a time and deletes it on destruction, on replacement or on request, choosing
 * the call by what the path is.
 */
#include "host/baldrin/GeneralUtilities.h"

#include "host/baldrin/File.h"
#include "platform/fileapi.h"

namespace host::GeneralUtilities {

CFileDeleter::~CFileDeleter() { DeleteNow(); }

void CFileDeleter::SetPath(const String& path) {
  DeleteNow();
  path_ = path;
}

bool CFileDeleter::DeleteNow() {
  if (path_.IsEmpty()) return true;
  String path = path_;
  // Cleared before the attempt, so a failed deletion is not tried again by the destructor.
  path_.Empty();
  win::DWORD a = win::GetFileAttributesW(path.c_str());
  if (a == win::INVALID_FILE_ATTRIBUTES) return true;
  if ((a & win::FILE_ATTRIBUTE_DIRECTORY) && !(a & win::FILE_ATTRIBUTE_REPARSE_POINT))
    return File::DeleteDirectory(path.c_str());
  return win::DeleteFileW(path.c_str()) != 0;
}

}  // namespace host::GeneralUtilities
