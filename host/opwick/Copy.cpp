#include "host/opwick/detail/Copy.h"

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace host::opwick {

win::HRESULT CopyEntry(const std::u16string& source, const std::u16string& target, bool replace,
                       const std::function<win::HRESULT()>* poll) {
  win::DWORD a = win::GetFileAttributesW(source.c_str());
  if (a == win::INVALID_FILE_ATTRIBUTES) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  if (a & win::FILE_ATTRIBUTE_REPARSE_POINT) return win::HRESULT_FROM_WIN32(win::ERROR_NOT_SUPPORTED);
  if (!(a & win::FILE_ATTRIBUTE_DIRECTORY)) {
    if (poll && *poll) {
      win::HRESULT hr = (*poll)();
      if (win::FAILED(hr)) return hr;
    }
    if (!win::CopyFileW(source.c_str(), target.c_str(), replace ? win::FALSE : win::TRUE))
      return win::HResultFromLastError();
    return win::S_OK;
  }
  if (!File::CreateDirectoryW(target.c_str())) return win::HResultFromLastError();
  DirectoryCursor cursor(source.c_str());
  while (cursor.Next()) {
    FileSystemPath to(target);
    to.Append(cursor.GetName().u16());
    win::HRESULT hr = CopyEntry(cursor.GetFullPath().u16(), to.GetPathString().u16(), replace, poll);
    if (win::FAILED(hr)) return hr;
  }
  if (cursor.Failed()) return win::HRESULT_FROM_WIN32(cursor.Error());
  return win::S_OK;
}

}  // namespace host::opwick
