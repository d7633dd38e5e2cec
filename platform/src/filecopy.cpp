// Copying and moving files and folders. Neither ever follows a symbolic link, and neither
// leaves a partial target behind when it fails.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/fileapi.h"
#include "platform/src/file_internal.h"
#include "platform/src/hooks_internal.h"

namespace win {
namespace {

using detail::ErrorForPath;
using detail::Fail;

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The entry names of a folder, without "." and ".."; the folder itself is not followed when it
// is a link.
bool ListNames(const std::string& folder, std::vector<std::string>* names, int* error) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    *error = errno;
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  ::closedir(dir);
  return true;
}

// Removes a tree without following links; false (errno kept in *error) at the first failure.
bool RemoveTree(const std::string& path, int* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *error = errno;
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) == 0) return true;
    *error = errno;
    return false;
  }
  std::vector<std::string> names;
  if (!ListNames(path, &names, error)) return false;
  for (const auto& name : names)
    if (!RemoveTree(Join(path, name), error)) return false;
  if (::rmdir(path.c_str()) == 0) return true;
  *error = errno;
  return false;
}

// Recreates the link `source` at `target` (replacing what is there when replace is set).
BOOL CopyLink(const std::string& source, const struct stat& st, const std::string& target, bool replace) {
  std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
  if (n < 0) return Fail(ErrorForPath(errno, source));
  text.resize(static_cast<size_t>(n));
  if (!replace) {
    if (::symlink(text.c_str(), target.c_str()) == 0) return TRUE;
    return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorForPath(errno, target));
  }
  static std::atomic<uint64_t> counter{0};
  std::string temp = Join(detail::ParentFolder(target),
                          ".kest-link-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  if (::symlink(text.c_str(), temp.c_str()) != 0) return Fail(ErrorForPath(errno, target));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(ErrorForPath(e, target));
  }
  return TRUE;
}

BOOL CopyFileAt(const std::string& source, const std::string& target, bool noReplace) {
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ELOOP ? ERROR_NOT_SUPPORTED : ErrorForPath(errno, source));
  struct stat st;
  BOOL ok;
  if (::fstat(fd, &st) != 0)
    ok = Fail(Win32ErrorFromErrno(errno));
  else if (!S_ISREG(st.st_mode))
    ok = Fail(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
  else
    ok = detail::CopyRegularFile(fd, st, target, noReplace);
  ::close(fd);
  return ok;
}

// Copies a folder tree to a target that does not exist yet; links are copied as links.
BOOL CopyTree(const std::string& source, const struct stat& st, const std::string& target) {
  if (::mkdir(target.c_str(), 0700) != 0)
    return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorForPath(errno, target));
  std::vector<std::string> names;
  int error = 0;
  if (!ListNames(source, &names, &error)) return Fail(ErrorForPath(error, source));
  for (const auto& name : names) {
    const std::string from = Join(source, name);
    const std::string to = Join(target, name);
    struct stat est;
    if (::lstat(from.c_str(), &est) != 0) return Fail(ErrorForPath(errno, from));
    BOOL ok;
    if (S_ISDIR(est.st_mode))
      ok = CopyTree(from, est, to);
    else if (S_ISLNK(est.st_mode))
      ok = CopyLink(from, est, to, false);
    else if (S_ISREG(est.st_mode))
      ok = CopyFileAt(from, to, true);
    else
      ok = Fail(ERROR_NOT_SUPPORTED);
    if (!ok) return FALSE;
  }
  // Mode and times last: adding the entries changed the folder's time, and a folder without
  // write bits could not have been filled.
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
    return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

// A move between file systems: copy, then remove the source. A failed copy is removed again,
// so that the source is left as it was.
BOOL MoveAcrossDevices(const std::string& s, const struct stat& st, const std::string& t, bool replace) {
  BOOL ok;
  if (S_ISDIR(st.st_mode)) {
    ok = CopyTree(s, st, t);
    if (!ok) {
      DWORD e = GetLastError();
      int ignored = 0;
      RemoveTree(t, &ignored);
      return Fail(e);
    }
  } else if (S_ISLNK(st.st_mode)) {
    ok = CopyLink(s, st, t, replace);
  } else {
    ok = CopyFileAt(s, t, !replace);
  }
  if (!ok) return FALSE;
  int error = 0;
  if (!RemoveTree(s, &error)) {
    // The copy is complete; keep it rather than lose data, and report why the source stays.
    return Fail(Win32ErrorFromErrno(error));
  }
  return TRUE;
}

}  // namespace

BOOL CopyFileW(LPCWSTR source, LPCWSTR target, BOOL failIfExists) {
  KEST_HOOK_FAIL("CopyFileW", FALSE);
  if (!source || !*source || !target || !*target) return Fail(ERROR_PATH_NOT_FOUND);
  if (hooks::IsPathLocked(source) || hooks::IsPathLocked(target)) return Fail(ERROR_SHARING_VIOLATION);
  const std::string s = detail::StripTrailingSeparators(NativePath(source));
  const std::string t = detail::StripTrailingSeparators(NativePath(target));
  struct stat st;
  if (::lstat(s.c_str(), &st) != 0) return Fail(ErrorForPath(errno, s));
  if (S_ISLNK(st.st_mode)) return Fail(ERROR_NOT_SUPPORTED);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_NOT_SUPPORTED);
  struct stat tst;
  if (::lstat(t.c_str(), &tst) == 0) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(tst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (S_ISREG(tst.st_mode) && detail::IsReadOnlyMode(tst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // A link at the target is replaced by the copy; what it points at is not written.
  }
  return CopyFileAt(s, t, failIfExists != FALSE);
}

BOOL MoveFileExW(LPCWSTR source, LPCWSTR target, DWORD flags) {
  KEST_HOOK_FAIL("MoveFileExW", FALSE);
  if (!source || !*source || !target || !*target) return Fail(ERROR_INVALID_PARAMETER);
  if (hooks::IsPathLocked(source) || hooks::IsPathLocked(target)) return Fail(ERROR_SHARING_VIOLATION);
  const std::string s = detail::StripTrailingSeparators(NativePath(source));
  const std::string t = detail::StripTrailingSeparators(NativePath(target));
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat st;
  if (::lstat(s.c_str(), &st) != 0) return Fail(ErrorForPath(errno, s));
  struct stat tst;
  bool sameEntry = false;
  if (::lstat(t.c_str(), &tst) == 0) {
    sameEntry = tst.st_dev == st.st_dev && tst.st_ino == st.st_ino;  // same name, or another case of it
    if (!sameEntry) {
      if (!replace) return Fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(tst.st_mode) || S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
      if (S_ISREG(tst.st_mode) && detail::IsReadOnlyMode(tst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    }
  }
  int rc;
  if (replace || sameEntry) {
    rc = ::rename(s.c_str(), t.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No RENAME_NOREPLACE here (or a folder moved into itself, which rename reports alike).
      rc = ::rename(s.c_str(), t.c_str());
    }
  }
  if (rc == 0) return TRUE;
  const int e = errno;
  if (e == EXDEV) {
    if (!(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    return MoveAcrossDevices(s, st, t, replace);
  }
  if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (e == ENOTEMPTY || e == EISDIR) return Fail(ERROR_ACCESS_DENIED);
  if (e == EINVAL) return Fail(ERROR_SHARING_VIOLATION);  // a folder into its own subfolder
  return Fail(ErrorForPath(e, t));
}

BOOL MoveFileW(LPCWSTR source, LPCWSTR target) { return MoveFileExW(source, target, MOVEFILE_COPY_ALLOWED); }

}  // namespace win
