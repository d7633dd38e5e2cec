#include "reader/ReaderFiles.h"

#include <sys/stat.h>

#include <random>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kest {
namespace {

host::String Join(std::u16string_view parent, std::u16string_view name) {
  return host::FileSystemPath(parent).Joined(name).GetPathString();
}

}  // namespace

std::u16string RandomHex(size_t digits) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::random_device source;
  std::u16string text;
  text.reserve(digits);
  while (text.size() < digits) {
    uint32_t bits = source();
    for (int i = 0; i < 8 && text.size() < digits; ++i, bits >>= 4) text.push_back(kDigits[bits & 15]);
  }
  return text;
}

host::String CreateUniqueFolder(std::u16string_view parent, std::u16string_view prefix) {
  if (parent.empty()) return host::String();
  for (int attempt = 0; attempt < 16; ++attempt) {
    host::String path = Join(parent, std::u16string(prefix) + RandomHex(16));
    // CreateDirectoryW fails when anything of that name exists, so the folder is ours alone.
    if (win::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) return host::String();
  }
  return host::String();
}

host::String UniqueSiblingName(std::u16string_view parent, std::u16string_view prefix, std::u16string_view suffix) {
  for (;;) {
    host::String path = Join(parent, std::u16string(prefix) + RandomHex(16) + std::u16string(suffix));
    if (win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) return path;
  }
}

bool IsFolder(const char16_t* path) {
  win::DWORD attributes = win::GetFileAttributesW(path);
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsRegularFile(const char16_t* path) {
  win::DWORD attributes = win::GetFileAttributesW(path);
  return attributes != win::INVALID_FILE_ATTRIBUTES &&
         !(attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT));
}

bool GetFileIdentity(const char16_t* path, FileIdentity* identity) {
  if (!path || !*path) return false;
  struct stat st {};
  if (::lstat(win::NativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  identity->size = static_cast<int64_t>(st.st_size);
  identity->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  identity->changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

bool RemovePath(const char16_t* path) {
  if (!path || !*path) return true;
  win::DWORD attributes = win::GetFileAttributesW(path);
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return true;
  if (IsFolder(path)) return host::File::DeleteDirectory(path);
  if ((attributes & win::FILE_ATTRIBUTE_READONLY) && !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT))
    win::SetFileAttributesW(path, win::FILE_ATTRIBUTE_NORMAL);
  return win::DeleteFileW(path) != 0;
}

win::HRESULT MoveFolderIntoPlace(const host::String& source, const host::String& target) {
  host::FileSystemPath place(target);
  place.RemoveTrailingSeparator();
  const host::String targetPath = place.GetPathString();
  if (win::GetFileAttributesW(targetPath.c_str()) == win::INVALID_FILE_ATTRIBUTES)
    return win::MoveFileExW(source.c_str(), targetPath.c_str(), 0) ? win::S_OK : win::E_FAIL;

  // Something is in the way: it goes only once the new folder stands in its place.
  const host::String aside =
      UniqueSiblingName(place.GetPath(false), u"." + place.GetFileName().u16() + u".old-", u"");
  if (!win::MoveFileExW(targetPath.c_str(), aside.c_str(), 0)) return win::E_FAIL;
  if (!win::MoveFileExW(source.c_str(), targetPath.c_str(), 0)) {
    win::MoveFileExW(aside.c_str(), targetPath.c_str(), 0);
    return win::E_FAIL;
  }
  RemovePath(aside.c_str());
  return win::S_OK;
}

}  // namespace kest
