// File handles, single files and folders, and attributes: Windows semantics over POSIX.

#include "platform/fileapi.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/src/file_internal.h"
#include "platform/src/hooks_internal.h"

namespace win {
namespace {

using detail::ErrorForPath;
using detail::Fail;
using detail::HandleObject;

// Specific access rights that some callers pass instead of the generic ones.
constexpr DWORD kFileReadData = 0x1;
constexpr DWORD kFileWriteData = 0x2;
constexpr DWORD kFileAppendData = 0x4;

// The state behind a file HANDLE. It is shared: the table holds one reference and each running
// call another, so the destructor runs only after CloseHandle and the last of those calls are
// done.
struct FileHandle : HandleObject {
  FileHandle() : HandleObject(Kind::File) {}
  ~FileHandle() override {
    if (fd >= 0) ::close(fd);
    if (deleteOnClose) ::unlink(path.c_str());
  }
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  bool deleteOnClose = false;
  // Filled only when deleteOnClose is set, as nothing else needs the name once the file is open.
  std::string path;
};

// The kind passed to the lookup is what makes the unchecked cast valid: only a FileHandle is built
// with Kind::File here. A null lookup stays null, and callers turn it into ERROR_INVALID_HANDLE.
std::shared_ptr<FileHandle> FileOf(HANDLE h) {
  return std::static_pointer_cast<FileHandle>(detail::LookupHandle(h, HandleObject::Kind::File));
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

bool Lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

}  // namespace

// ---- handles ---------------------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD /*share*/, const SECURITY_ATTRIBUTES* /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*templateFile*/) {
  KEST_HOOK_FAIL("CreateFileW", INVALID_HANDLE_VALUE);
  if (!path || !*path) return FailHandle(ERROR_PATH_NOT_FOUND);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
  if (hooks::IsPathLocked(path)) return FailHandle(ERROR_SHARING_VIOLATION);

  const bool wantRead = (access & (GENERIC_READ | GENERIC_ALL | kFileReadData)) != 0;
  const bool wantWrite = (access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData)) != 0;
  if (disposition == TRUNCATE_EXISTING && !wantWrite) return FailHandle(ERROR_INVALID_PARAMETER);
  const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  const bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  // CREATE_ALWAYS destroys content even with read access alone, so it must pass the same link and
  // read-only checks as a write.
  const bool modifies = wantWrite || truncates;

  const std::string native = NativePath(path);
  const std::string p = detail::StripTrailingSeparators(native);
  struct stat st;
  // st is filled only when this is true, so later uses of it test existed first. lstat is given
  // the stripped path so that it sees a link itself, not its target.
  const bool existed = Lstat(p, &st);
  bool followLink = false;
  if (existed) {
    if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
    if (S_ISDIR(st.st_mode)) {
      // A folder opens only for its times and attributes, and never as a file to replace.
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || truncates) return FailHandle(ERROR_ACCESS_DENIED);
    } else if (S_ISLNK(st.st_mode)) {
      if (modifies) return FailHandle(ERROR_ACCESS_DENIED);  // never written through
      followLink = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      return FailHandle(ERROR_ACCESS_DENIED);  // opening would block or fail oddly
    } else if (modifies && detail::IsReadOnlyMode(st.st_mode)) {
      return FailHandle(ERROR_ACCESS_DENIED);  // honoured for root as well
    }
  }

  int oflags = O_CLOEXEC;
  // Truncating needs a writable descriptor even when the caller asked only to read: CREATE_ALWAYS
  // with GENERIC_READ opens O_RDWR, yet canWrite stays false and WriteFile refuses the handle.
  if (wantWrite || truncates)
    oflags |= wantRead || !wantWrite ? O_RDWR : O_WRONLY;
  else
    oflags |= O_RDONLY;
  // With no link seen above, one that turns up before the open makes it fail with ELOOP instead of
  // being followed.
  if (!followLink) oflags |= O_NOFOLLOW;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    // Through a link O_CREAT is left out, so a dangling link fails instead of creating its target.
    case OPEN_ALWAYS: oflags |= followLink ? 0 : O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: break;
  }
  // Replaces all the flags built above: POSIX refuses to open a folder for writing, and
  // O_DIRECTORY makes the open fail if something else has taken the name since.
  if (existed && S_ISDIR(st.st_mode)) oflags = O_CLOEXEC | O_RDONLY | O_DIRECTORY;

  int fd;
  do fd = ::open(native.c_str(), oflags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EACCES && !wantRead && !modifies && !creates) {
    fd = ::open(native.c_str(), O_CLOEXEC | O_PATH);  // a query-only open needs no read right
  }
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && !followLink) return FailHandle(ERROR_ACCESS_DENIED);  // a link appeared meanwhile
    if (e == EEXIST) return FailHandle(ERROR_FILE_EXISTS);
    if (e == EISDIR) return FailHandle(ERROR_ACCESS_DENIED);
    return FailHandle(ErrorForPath(e, p));
  }
  // Needed besides the lstat result, which describes the link when one was followed and nothing at
  // all when the file is new.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    int e = errno;
    ::close(fd);
    return FailHandle(Win32ErrorFromErrno(e));
  }
  if (S_ISDIR(opened.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    ::close(fd);  // reached through a link
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  // An existing file that is merely opened keeps its mode. A new one with mode 0644 becomes 0444;
  // the change comes after the open because access is checked only then.
  if ((flags & FILE_ATTRIBUTE_READONLY) && S_ISREG(opened.st_mode) && (!existed || truncates)) {
    // Created read-only; this handle stays writable, as on Windows.
    ::fchmod(fd, opened.st_mode & 0777 & ~static_cast<mode_t>(0222));
  }

  auto h = std::make_shared<FileHandle>();
  h->fd = fd;
  h->canRead = wantRead;
  h->canWrite = wantWrite;
  h->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (h->deleteOnClose) {
    // Absolute, so that a change of the current folder before the close removes the right file.
    char* cwd = p[0] == '/' ? nullptr : ::getcwd(nullptr, 0);
    // With the current folder /tmp, a/b is kept as /tmp/a/b. If getcwd fails the relative path is
    // kept, and free accepts the null.
    h->path = cwd ? std::string(cwd) + "/" + p : p;
    std::free(cwd);
  }
  HANDLE result = detail::RegisterHandle(std::move(h));
  // Set last, so that earlier calls cannot overwrite it. Callers read it after success to learn
  // whether CREATE_ALWAYS or OPEN_ALWAYS found an existing file.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return result;
}

// Reads until the buffer is full, the file ends or an error comes, since one POSIX read may return
// less than asked. With 4 bytes left and 10 asked, the first pass gets 4, the second gets 0, and
// the call succeeds with a count of 4.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* read, void* overlapped) {
  if (read) *read = 0;
  KEST_HOOK_FAIL("ReadFile", FALSE);
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!h->canRead) return Fail(ERROR_ACCESS_DENIED);
  if (bytes && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  while (done < bytes) {
    ssize_t n = ::read(h->fd, static_cast<char*>(buffer) + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes that arrived before the error are still reported, although the call fails.
      if (read) *read = done;
      return Fail(Win32ErrorFromErrno(errno));
    }
    if (n == 0) break;  // end of file: success with what was there
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

// Repeats after a partial write: if 60 of 100 bytes are taken, the next pass sends 40 from offset
// 60. The count is zeroed first, so early failures report nothing written.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* written, void* overlapped) {
  if (written) *written = 0;
  KEST_HOOK_FAIL("WriteFile", FALSE);
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!h->canWrite) return Fail(ERROR_ACCESS_DENIED);
  if (bytes && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  while (done < bytes) {
    ssize_t n = ::write(h->fd, static_cast<const char*>(buffer) + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (written) *written = done;
      return Fail(Win32ErrorFromErrno(errno));
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  // The reference returned here is dropped at once, so with no other user the descriptor closes
  // before this call returns. A Find handle is refused.
  if (!detail::UnregisterHandle(handle, HandleObject::Kind::File)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;  // the descriptor closes when no call on another thread still uses it
}

BOOL GetFileSizeEx(HANDLE file, LONGLONG* size) {
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(h->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  *size = S_ISREG(st.st_mode) ? static_cast<LONGLONG>(st.st_size) : 0;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LONGLONG move, LONGLONG* newPosition, DWORD method) {
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  // -1 marks an unknown method, as none of the SEEK constants is negative.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  // A move of -10 from FILE_END in a 100-byte file gives position 90. Going past the end is
  // allowed and does not change the size; a result below zero fails with EINVAL.
  off_t pos = ::lseek(h->fd, static_cast<off_t>(move), whence);
  if (pos < 0) return Fail(errno == EINVAL ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
  if (newPosition) *newPosition = static_cast<LONGLONG>(pos);
  return TRUE;
}

// Cuts or extends the file at the current position: with 100 bytes, position 10 leaves 10 and
// position 200 adds 100 zero bytes. The position itself does not move.
BOOL SetEndOfFile(HANDLE file) {
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!h->canWrite) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(h->fd, pos) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!h->canWrite) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(h->fd) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (::fstat(h->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename since the open
  // does not matter.
  if (creation) *creation = detail::CreationTime(h->fd, "", AT_EMPTY_PATH, st);
  if (lastAccess) *lastAccess = detail::FileTimeFromTimespec(st.st_atim);
  if (lastWrite) *lastWrite = detail::FileTimeFromTimespec(st.st_mtim);
  return TRUE;
}

// The creation time is accepted but ignored, as POSIX has no call to set it.
BOOL SetFileTime(HANDLE file, const FILETIME* /*creation*/, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto h = FileOf(file);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  // A missing time, zero, or all ones (Windows' "stop updating") leaves that time as it is.
  auto toTimespec = [](const FILETIME* ft) {
    timespec ts{};
    uint64_t v = ft ? FileTimeToUInt64(*ft) : 0;
    if (v == 0 || v == ~uint64_t{0}) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    return detail::TimespecFromFileTime(*ft);
  };
  // The order is fixed by futimens: access time first, then modification time.
  timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
  if (::futimens(h->fd, times) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

// ---- files and folders ---------------------------------------------------------------------

BOOL DeleteFileW(LPCWSTR path) {
  KEST_HOOK_FAIL("DeleteFileW", FALSE);
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  struct stat st;
  if (!Lstat(p, &st)) return Fail(ErrorForPath(errno, p));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // unlink looks at the folder's permissions, not the file's, so without this test a read-only
  // file would be deleted. A link is exempt, since only the link goes and its target stays.
  if (!S_ISLNK(st.st_mode) && detail::IsReadOnlyMode(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // EISDIR can still come if a folder takes the name after the lstat above.
  if (::unlink(p.c_str()) != 0) return Fail(errno == EISDIR ? ERROR_ACCESS_DENIED : ErrorForPath(errno, p));
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  KEST_HOOK_FAIL("RemoveDirectoryW", FALSE);
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  struct stat st;
  if (!Lstat(p, &st)) return Fail(ErrorForPath(errno, p));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);  // a file, or a link even to a folder
  if (::rmdir(p.c_str()) != 0) {
    int e = errno;
    if (e == ENOTEMPTY || e == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    if (e == EBUSY) return Fail(ERROR_SHARING_VIOLATION);
    return Fail(ErrorForPath(e, p));
  }
  return TRUE;
}

// Makes the last level only. A missing parent is therefore ERROR_PATH_NOT_FOUND, and any existing
// entry of that name, even a file, is ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryW(LPCWSTR path, const SECURITY_ATTRIBUTES* /*security*/) {
  KEST_HOOK_FAIL("CreateDirectoryW", FALSE);
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  if (::mkdir(p.c_str(), 0777) != 0) {
    int e = errno;
    if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (e == ENOENT || e == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(Win32ErrorFromErrno(e));
  }
  return TRUE;
}

// Creates the folder and its missing parents. The error code is the return value as well as the
// last error, so every exit goes through result. Levels already made stay when a later one fails.
int SHCreateDirectoryExW(HWND /*window*/, LPCWSTR path, const SECURITY_ATTRIBUTES* /*security*/) {
  auto result = [](DWORD code) {
    SetLastError(code);
    return static_cast<int>(code);
  };
  DWORD hookError = 0;
  if (hooks::ShouldFail("SHCreateDirectoryExW", &hookError)) return result(hookError);
  if (!path || !*path) return result(ERROR_BAD_PATHNAME);
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  if (p[0] != '/') return result(ERROR_BAD_PATHNAME);

  auto mapError = [](int e) {
    if (e == ENOENT || e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return Win32ErrorFromErrno(e);
  };
  // Every level above the last must be a folder (a file there is not "in the way" of the last
  // name: a caller that retries with another last name would never succeed).
  for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    // In /a//b the second slash would only name /a again.
    if (p[slash - 1] == '/') continue;
    const std::string level = p.substr(0, slash);
    struct stat st;
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return result(ERROR_PATH_NOT_FOUND);
      continue;
    }
    if (errno != ENOENT) return result(mapError(errno));
    // EEXIST is accepted because another process may have made the level since the stat; the next
    // line then confirms that it is a folder, which a dangling link is not.
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return result(mapError(errno));
    if (::stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return result(ERROR_PATH_NOT_FOUND);
  }
  if (::mkdir(p.c_str(), 0777) == 0) return result(ERROR_SUCCESS);
  int e = errno;
  if (e == EEXIST) {
    struct stat st;
    // stat follows links, so a link to a folder counts as an existing folder; anything else is a
    // file in the way.
    return result(::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  }
  return result(mapError(e));
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  struct stat st;
  // lstat describes a link itself, so a dangling link still has attributes instead of being
  // reported as missing.
  if (!Lstat(p, &st)) {
    SetLastError(ErrorForPath(errno, p));
    return INVALID_FILE_ATTRIBUTES;
  }
  return detail::AttributesFromStat(st, detail::LastComponent(p));
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, void* info) {
  if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  struct stat st;
  if (!Lstat(p, &st)) return Fail(ErrorForPath(errno, p));
  detail::SetStatFields(static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info), st, detail::LastComponent(p),
                        detail::CreationTime(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, st));
  return TRUE;
}

// Only the read-only attribute has an effect, through the write bits; other attributes are ignored
// and the call still succeeds.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  KEST_HOOK_FAIL("SetFileAttributesW", FALSE);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(ERROR_INVALID_PARAMETER);
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  struct stat st;
  if (!Lstat(p, &st)) return Fail(ErrorForPath(errno, p));
  if (S_ISLNK(st.st_mode)) return TRUE;  // a link has no attributes of its own to change here
  // Drops the file type but keeps the set-id and sticky bits, which chmod would otherwise clear.
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // A folder keeps its write bits: Windows' read-only flag on a folder does not stop files
    // from being created in it, and taking the bits away would.
    if (!S_ISDIR(st.st_mode)) mode &= ~static_cast<mode_t>(0222);
  } else if (detail::IsReadOnlyMode(mode)) {
    // Only the owner regains write access: 0444 becomes 0644. A mode with any write bit is not
    // read-only and stays unchanged.
    mode |= S_IWUSR;
  }
  // Skipping chmod when nothing changes lets a caller who does not own the file succeed.
  if (mode != (st.st_mode & 07777) && ::chmod(p.c_str(), mode) != 0) return Fail(ErrorForPath(errno, p));
  return TRUE;
}

}  // namespace win
