#pragma once

// Helpers shared by the file, path and listing calls of the platform. Internal: nothing here is
// exported.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/fileapi.h"
#include "platform/hresult.h"
#include "platform/system.h"
#include "platform/types.h"

namespace win::detail {

// What a HANDLE of the file calls points at. Handles live in a process-wide table so that a
// stale or foreign value is refused (ERROR_INVALID_HANDLE) instead of being dereferenced, and
// so that a handle closed on one thread stays valid for a call still running on another.
struct HandleObject {
  enum class Kind { File, Find };
  explicit HandleObject(Kind k) : kind(k) {}
  virtual ~HandleObject() = default;
  const Kind kind;
};
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);
// The live object of that kind behind the handle, or null.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleObject::Kind kind);
// Removes the handle from the table; the object goes when its last user lets go. Null when the
// handle is not a live one of that kind.
std::shared_ptr<HandleObject> UnregisterHandle(HANDLE handle, HandleObject::Kind kind);

// Sets the last error and gives FALSE, for the common failure return.
inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The Win32 code of a failed POSIX call on `path`. ENOENT becomes ERROR_PATH_NOT_FOUND when the
// parent folder is missing too, as Windows tells the two apart.
DWORD ErrorForPath(int error, const std::string& path);

// `path` without trailing separators ("/" stays "/"), so that lstat does not follow a link
// named with a trailing separator.
std::string StripTrailingSeparators(std::string path);
// The last component of a native path (after trailing separators are removed).
std::string_view LastComponent(std::string_view path);
// The folder part of a native path: "." when it has none, "/" for a top-level name.
std::string ParentFolder(const std::string& path);

bool IsSeparator(char16_t c);
inline bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }
// Windows attributes of an entry as lstat gave it, `name` being its last path component.
DWORD AttributesFromStat(const struct stat& st, std::string_view name);

FILETIME FileTimeFromTimespec(const timespec& ts);
timespec TimespecFromFileTime(const FILETIME& ft);
// The creation time Windows would report: the birth time when the file system keeps one, else
// the modification time. `dirFd`/`path` as for statx.
FILETIME CreationTime(int dirFd, const char* path, int flags, const struct stat& st);

// The attributes, times and size that a WIN32_FILE_ATTRIBUTE_DATA and a WIN32_FIND_DATAW both
// carry, from an entry as lstat gave it (`name` its last component, `creation` its CreationTime).
template <class Record>
void SetStatFields(Record* out, const struct stat& st, std::string_view name, const FILETIME& creation) {
  out->dwFileAttributes = AttributesFromStat(st, name);
  out->ftCreationTime = creation;
  out->ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
  out->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
}

// Writes `text` and its NUL into a caller's buffer of `chars` characters the Windows way:
// the length without the NUL when it fits, else the size needed with the NUL (buffer untouched).
DWORD CopyOutText(const std::u16string& text, LPWSTR buffer, DWORD chars);

// Copies one regular file (already opened as `sourceFd`, status `st`) to `target`, through a
// temporary name in the target's folder and a rename, keeping the modification time and the
// permission bits. With noReplace an existing target is kept (ERROR_FILE_EXISTS). Sets the last
// error and gives FALSE on failure; no partial target is left behind.
BOOL CopyRegularFile(int sourceFd, const struct stat& st, const std::string& target, bool noReplace);

}  // namespace win::detail
