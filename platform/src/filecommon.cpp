/*
 * Keeps the table of live handles and supplies the path, error, time and copy helpers that other
 * file code builds on. A handle is the address of its object; the table owns one shared reference,
 * and a lookup hands out another, so an object in use outlives its removal from the table. One
 * reader-writer lock guards the table. CopyRegularFile fills a temporary file beside the target
 * and gives it the target's name last, and its error paths go through AbandonCopy once that file
 * exists.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/src/file_internal.h"

namespace win::detail {
namespace {

struct HandleTable {
  // Lookups take this shared, while registering and unregistering take it exclusively.
  std::shared_mutex mutex;
  std::unordered_map<HANDLE, std::shared_ptr<HandleObject>> live;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may close at exit
  return *table;
}

// Closes fd and removes the temporary file after a failed copy, keeping the first error.
BOOL AbandonCopy(int fd, const std::string& temp, DWORD error) {
  // A negative fd means there is nothing left to close. Closing a number twice could hit a file
  // another thread has just opened under it.
  if (fd >= 0) ::close(fd);
  ::unlink(temp.c_str());
  return Fail(error);
}

// Lets the kernel copy first and turns to pread and write for good once that is refused. Both ways
// advance inOffset and the file position of out, so the fallback resumes where the kernel copy
// stopped.
bool CopyBytes(int in, int out, int* error) {
  off_t inOffset = 0;
  bool plain = false;
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(in, &inOffset, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        plain = true;  // this file system pair cannot do it in the kernel
        continue;
      }
      *error = errno;
      return false;
    }
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
      // Reads at inOffset because copy_file_range, given an offset pointer, leaves the file
      // position of in alone; a plain read would ignore what is already copied.
      ssize_t n = ::pread(in, buffer.data(), buffer.size(), inOffset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = errno;
        return false;
      }
      if (n == 0) return true;
      inOffset += n;
      // write may take less than it was given: of 1048576 bytes it may accept 1000000, and the
      // next round then sends the remaining 48576.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          *error = errno;
          return false;
        }
        done += w;
      }
    }
  }
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  // Taken before the move below, which leaves object empty.
  HANDLE h = object.get();
  auto& t = Handles();
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  t.live.emplace(h, std::move(object));
  return h;
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleObject::Kind kind) {
  auto& t = Handles();
  std::shared_lock<std::shared_mutex> lock(t.mutex);
  auto it = t.live.find(handle);
  // A live handle of another kind is refused just like an unknown one, so callers may downcast the
  // result by kind.
  if (it == t.live.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

// Moves the table's reference to the caller. If it is the last one, the object is destroyed after
// the lock is released, so its destructor cannot hold up or deadlock the table.
std::shared_ptr<HandleObject> UnregisterHandle(HANDLE handle, HandleObject::Kind kind) {
  auto& t = Handles();
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  auto it = t.live.find(handle);
  if (it == t.live.end() || it->second->kind != kind) return nullptr;
  auto object = std::move(it->second);
  t.live.erase(it);
  return object;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b/" gives "b" and "/" gives an empty view. The result points into the caller's text and must
// not outlive it.
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {};
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a//b/" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result is never empty.
std::string ParentFolder(const std::string& path) {
  std::string p = StripTrailingSeparators(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string parent = StripTrailingSeparators(p.substr(0, slash));
  return parent.empty() ? "/" : parent;
}

// ENOENT does not tell which part of the path is missing, so the parent is probed: for "/a/b/c"
// the answer is ERROR_FILE_NOT_FOUND if "/a/b" is a folder, otherwise ERROR_PATH_NOT_FOUND.
DWORD ErrorForPath(int error, const std::string& path) {
  if (error == ENOENT) {
    struct stat st;
    std::string parent = ParentFolder(path);
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
  }
  if (error == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(error);
}

DWORD AttributesFromStat(const struct stat& st, std::string_view name) {
  DWORD a = 0;
  if (S_ISLNK(st.st_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;  // never a folder, whatever it points at
  } else {
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (IsReadOnlyMode(st.st_mode)) a |= FILE_ATTRIBUTE_READONLY;
  }
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it stands in when no other bit is set.
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

FILETIME FileTimeFromTimespec(const timespec& ts) {
  // Seconds outside what a FILETIME holds are clamped before they are scaled.
  constexpr int64_t kTicks = 10000000LL;
  // One second is held back so that adding the fraction of the last second cannot overflow.
  constexpr int64_t kLastSecond = (INT64_MAX - kFileTimeUnixEpoch) / kTicks - 1;
  constexpr int64_t kFirstSecond = -kFileTimeUnixEpoch / kTicks;
  int64_t sec = std::clamp<int64_t>(static_cast<int64_t>(ts.tv_sec), kFirstSecond, kLastSecond);
  int64_t v = sec * kTicks + ts.tv_nsec / 100 + kFileTimeUnixEpoch;
  return UInt64ToFileTime(v < 0 ? 0 : static_cast<uint64_t>(v));
}

timespec TimespecFromFileTime(const FILETIME& ft) {
  // Windows keeps file times below 2^63; a larger one (from an archive entry, say) is clamped
  // there, before any signed arithmetic.
  const uint64_t raw = std::min<uint64_t>(FileTimeToUInt64(ft), static_cast<uint64_t>(INT64_MAX));
  int64_t t = static_cast<int64_t>(raw) - kFileTimeUnixEpoch;
  int64_t sec = t / 10000000LL;
  int64_t rest = t % 10000000LL;
  // Division truncates toward zero, but tv_nsec must not be negative. One tick before 1970, t = -1
  // gives sec 0 and rest -1, which becomes sec -1 and 999999900 ns.
  if (rest < 0) {
    rest += 10000000LL;
    --sec;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

FILETIME CreationTime(int dirFd, const char* path, int flags, const struct stat& st) {
  struct statx sx;
  // statx can succeed without a birth time, hence the mask check; the modification time then takes
  // its place.
  if (::statx(dirFd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
    ts.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
    return FileTimeFromTimespec(ts);
  }
  return FileTimeFromTimespec(st.st_mtim);
}

// The result has two meanings. For "abc", 3 chars of room return 4, the size needed with the
// terminator, and write nothing; 4 chars of room return 3, the length written.
DWORD CopyOutText(const std::u16string& text, LPWSTR buffer, DWORD chars) {
  if (!buffer || text.size() + 1 > chars) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

BOOL CopyRegularFile(int sourceFd, const struct stat& st, const std::string& target, bool noReplace) {
  std::string folder = ParentFolder(target);
  // The same folder as the target, so that the final rename stays within one file system.
  std::string temp = (folder == "/" ? std::string() : folder) + "/.kest-copy-XXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return Fail(ErrorForPath(errno, target));

  int error = 0;
  if (!CopyBytes(sourceFd, out, &error)) return AbandonCopy(out, temp, Win32ErrorFromErrno(error));
  // Permission bits (read-only among them) and times come from the source.
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Done after the data, since writing would change the modification time again. The mask drops
  // the set-id and sticky bits.
  if (::fchmod(out, st.st_mode & 0777) != 0 || ::futimens(out, times) != 0)
    return AbandonCopy(out, temp, Win32ErrorFromErrno(errno));
  // close can still report a failed write, so it is checked before the target name is touched. The
  // descriptor is gone either way, hence the -1.
  if (::close(out) != 0) return AbandonCopy(-1, temp, Win32ErrorFromErrno(errno));

  if (noReplace) {
    // Check and rename are one step here, so a target created in the meantime is not overwritten.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
    if (errno != EINVAL && errno != ENOSYS)
      return AbandonCopy(-1, temp, errno == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(errno, target));
    // No RENAME_NOREPLACE on this file system: a hard link refuses an existing name as well.
    if (::link(temp.c_str(), target.c_str()) != 0)
      return AbandonCopy(-1, temp, errno == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(errno, target));
    ::unlink(temp.c_str());
    return TRUE;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    DWORD e = errno == EISDIR ? ERROR_ACCESS_DENIED : ErrorForPath(errno, target);
    return AbandonCopy(-1, temp, e);
  }
  return TRUE;
}

}  // namespace win::detail
