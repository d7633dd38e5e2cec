// Path texts, the temporary folder, the current folder, drive types and free space.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fileapi.h"
#include "platform/src/file_internal.h"
#include "platform/src/hooks_internal.h"
#include "platform/text.h"

namespace win {
namespace {

using detail::ErrorForPath;
using detail::Fail;
using detail::IsSeparator;

// statfs magic numbers of network file systems.
constexpr uint64_t kNetworkMagics[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x564C,      // NCP
    0x00C36400,  // Ceph
    0x0BD00BD0,  // Lustre
};
// Kept apart from the network list because a FUSE mount may be local or remote. The magic number
// alone can't tell, so GetDriveTypeW then asks for the mount type.
constexpr uint64_t kFuseMagic = 0x65735546;

// FUSE file systems that reach another machine, by their mountinfo type after "fuse.".
constexpr const char* kNetworkFuseTypes[] = {
    "sshfs", "rclone", "s3fs", "gcsfuse", "goofys", "glusterfs", "ceph", "ceph-fuse", "davfs", "davfs2",
    "smbnetfs", "curlftpfs", "httpfs", "httpdirfs", "afpfs", "blobfuse", "blobfuse2", "juicefs", "mfs", "cvmfs",
};

// Plain types are compared whole; FUSE types lose their prefix first. "fuse.sshfs" becomes "sshfs"
// and matches, "fuseblk.ntfs" becomes "ntfs" and does not, and a bare "fuse" or an empty type is
// not network.
bool IsNetworkMountType(const std::string& type) {
  static const char* const kPlain[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "afs", "lustre", "coda"};
  for (const char* t : kPlain)
    if (type == t) return true;
  std::string sub;
  if (type.rfind("fuse.", 0) == 0)
    sub = type.substr(5);
  else if (type.rfind("fuseblk.", 0) == 0)
    sub = type.substr(8);
  else
    return false;
  for (const char* t : kNetworkFuseTypes)
    if (sub == t) return true;
  return false;
}

// The type mountinfo gives for the mount that holds device `dev`; empty when unknown.
std::string MountTypeOf(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  // mountinfo writes the device as major:minor in decimal, such as 8:1, so the number is put in
  // the same form and compared as text.
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line, type;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, field;
    if (!(fields >> id >> parent >> device) || device != wanted) continue;
    // The number of optional fields before the lone "-" varies, so they are skipped up to it; the
    // type is the field right after. In "... rw shared:1 - ext4 ..." that is ext4.
    while (fields >> field && field != "-") {
    }
    if (fields >> field) type = field;  // the last mount of the device wins, as it hides earlier ones
  }
  return type;
}

// The size test keeps a lone "/" as it is: "/tmp//" gives "/tmp" and "//" gives "/".
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// There is no padding: 0x1A gives "1A". A 32-bit value needs at most 8 digits and the NUL, well
// within the buffer.
std::u16string HexUpper(UINT v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return FromUtf8(text);
}

}  // namespace

// ---- text helpers --------------------------------------------------------------------------

std::string NativePath(LPCWSTR path) {
  std::string s = ToUtf8(path);
  for (char& c : s)
    if (c == '\\') c = '/';  // never part of a multi-byte UTF-8 sequence
  return s;
}

std::u16string FromNativePath(const std::string& path) { return FromUtf8(path); }

// ---- paths ---------------------------------------------------------------------------------

BOOL PathFileExistsW(LPCWSTR path) {
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  // With a trailing slash lstat would follow a link to its target. Stripped, the link itself is
  // looked at, so a dangling link counts as existing.
  const std::string p = detail::StripTrailingSeparators(NativePath(path));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(ErrorForPath(errno, p));
  return TRUE;
}

// The joined path is built aside and copied back at the end, so the caller's buffer must hold
// MAX_PATH characters. Exactly one separator joins the parts: "a/" and "/b" give "a/b". When
// `more` is empty or separators alone, the path stays as it was.
BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (!path || !more) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string result(path);
  std::u16string_view rest(more);
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) {
    size_t end = result.size();
    while (end > 0 && IsSeparator(result[end - 1])) --end;
    if (end > 0) result.resize(end);  // a path of separators only (a root) keeps them
    if (!result.empty() && !IsSeparator(result.back())) result += u'/';
    result += rest;
  }
  // The size leaves out the NUL, so a result of MAX_PATH - 1 characters is the longest that fits.
  if (result.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);  // the buffer is left as it was
  std::memcpy(path, result.c_str(), (result.size() + 1) * sizeof(char16_t));
  return TRUE;
}

// The second character is read only when the first is a separator, so an empty string is never
// read past its NUL.
BOOL PathIsUNCW(LPCWSTR path) { return path && IsSeparator(path[0]) && IsSeparator(path[1]) ? TRUE : FALSE; }

// A UNC root is answered from its text, without touching the file system. A null or empty root
// means the current folder.
UINT GetDriveTypeW(LPCWSTR root) {
  if (root && PathIsUNCW(root)) return DRIVE_REMOTE;
  const std::string p = root && *root ? NativePath(root) : std::string(".");
  struct statfs fs;
  if (::statfs(p.c_str(), &fs) != 0) return DRIVE_NO_ROOT_DIR;
  // The type of f_type differs between platforms and may be signed; the mask drops a sign
  // extension, so that values such as 0xFF534D42 still compare equal.
  const uint64_t magic = static_cast<uint64_t>(fs.f_type) & 0xFFFFFFFFu;
  for (uint64_t m : kNetworkMagics)
    if (magic == m) return DRIVE_REMOTE;
  if (magic == kFuseMagic) {
    struct stat st;
    // When stat fails or the mount is not found, the answer falls through to DRIVE_FIXED.
    if (::stat(p.c_str(), &st) == 0 && IsNetworkMountType(MountTypeOf(st.st_dev))) return DRIVE_REMOTE;
  }
  return DRIVE_FIXED;
}

std::u16string TempFolder() {
  const char* env = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, as its meaning would change with the current folder.
  std::string base = env && env[0] == '/' ? StripTrailingSlashes(env) : std::string("/tmp");
  const uid_t uid = ::geteuid();
  // A base of "/" is dropped to an empty text, which gives "/kest-1000" for user 1000 and not
  // "//kest-1000".
  const std::string folder = (base == "/" ? std::string() : base) + "/kest-" + std::to_string(uid);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);  // whatever the umask
  } else if (errno != EEXIST) {
    SetLastError(ErrorForPath(errno, folder));
    return {};
  }
  // Someone else's folder, a link or a file in its place, or one others can enter is refused:
  // files written there could be read or swapped by another user.
  struct stat st;
  // lstat and not stat: a link must show up as a link, so that the directory test below turns it
  // down even if its target is a proper folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    SetLastError(ErrorForPath(errno, folder));
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  // The closing slash lets a file name be appended directly. An empty text is the failure result,
  // with the last error set.
  return FromNativePath(folder + "/");
}

DWORD GetTempPathW(DWORD chars, LPWSTR buffer) {
  std::u16string folder = TempFolder();
  // TempFolder has already set the last error.
  if (folder.empty()) return 0;
  return detail::CopyOutText(folder, buffer, chars);
}

// `out` must hold MAX_PATH characters. A nonzero `unique` just forms the name; zero searches for a
// free name and creates the file.
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (!folder || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base(folder);
  if (!base.empty() && !IsSeparator(base.back())) base += u'/';
  std::u16string pre = prefix ? std::u16string(prefix).substr(0, 3) : std::u16string();  // as Windows: 3 at most
  auto nameFor = [&](UINT u) { return base + pre + HexUpper(u) + u".tmp"; };
  auto copyOut = [&](const std::u16string& name) {
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  };
  // Just the low 16 bits count: 0x12345 is used as 0x2345, while 0x10000 becomes 0 and starts the
  // search.
  unique &= 0xFFFF;
  if (unique != 0) {
    std::u16string name = nameFor(unique);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    copyOut(name);
    // No file is created here and none is looked for; the name may already be taken.
    return unique;
  }
  static std::atomic<UINT> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Time, process id and a per-call counter spread the starting points, so that concurrent callers
  // rarely try the same names. Uniqueness does not rest on this but on O_EXCL below.
  const UINT start = static_cast<UINT>(now.tv_nsec / 1000) ^ static_cast<UINT>(::getpid()) ^ (counter++ * 7919u);
  for (UINT i = 0; i < 0x10000; ++i) {
    UINT u = (start + i) & 0xFFFF;
    // Zero is the failure result, so it can't be a name's number; 65535 candidates remain.
    if (u == 0) continue;
    std::u16string name = nameFor(u);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    const std::string native = NativePath(name.c_str());
    // O_EXCL makes the check and the creation one step, so two callers can't get the same name.
    // The empty file stays behind to hold the name for the caller.
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      copyOut(name);
      return u;
    }
    // A taken name moves on to the next number; other errors, such as a missing folder, would
    // repeat for each name and end the search.
    if (errno != EEXIST) {
      SetLastError(ErrorForPath(errno, native));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD chars, LPWSTR buffer, LPWSTR* filePart) {
  if (filePart) *filePart = nullptr;
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string p(path);
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  // Noted before the split, which drops empty parts and with them the double slash. It is put back
  // when the text is rebuilt.
  const bool network = p.size() >= 2 && p[0] == u'/' && p[1] == u'/';
  if (p[0] != u'/') {
    // With a null buffer getcwd allocates the text itself, so it must be freed.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) {
      SetLastError(Win32ErrorFromErrno(errno));
      return 0;
    }
    p = FromNativePath(cwd) + u"/" + p;
    std::free(cwd);
  }
  const bool trailing = p.back() == u'/';
  // "." and ".." are resolved on the text, as Windows does, never above the root.
  std::vector<std::u16string> parts;
  size_t pos = 0;
  // The bound includes size() so that the last part is taken too: without a further slash, `end`
  // is size() and `pos` then steps past it. With the current folder /a/b, "../x" becomes /a/b/../x
  // and ends as /a/x.
  while (pos <= p.size()) {
    size_t end = p.find(u'/', pos);
    if (end == std::u16string::npos) end = p.size();
    std::u16string part = p.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::u16string full = network ? u"/" : u"";
  for (const auto& part : parts) full += u"/" + part;
  if (parts.empty())
    full += u"/";
  else if (trailing)
    full += u"/";
  DWORD n = detail::CopyOutText(full, buffer, chars);
  // A file part is given when the text fitted and does not end in a slash; otherwise it stays
  // null, as set at the start.
  if (n < chars && buffer && filePart && full.back() != u'/') {
    *filePart = buffer + full.rfind(u'/') + 1;
  }
  return n;
}

DWORD GetCurrentDirectoryW(DWORD chars, LPWSTR buffer) {
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) {
    SetLastError(Win32ErrorFromErrno(errno));
    return 0;
  }
  std::u16string text = FromNativePath(cwd);
  std::free(cwd);
  return detail::CopyOutText(text, buffer, chars);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (!path || !*path) return Fail(ERROR_INVALID_PARAMETER);
  const std::string p = NativePath(path);
  // A path that names a file gets its own error code, apart from the general mapping. The current
  // folder belongs to the whole process, so relative paths in other threads change too.
  if (::chdir(p.c_str()) != 0) return Fail(errno == ENOTDIR ? ERROR_DIRECTORY : ErrorForPath(errno, p));
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULONGLONG* freeToCaller, ULONGLONG* total, ULONGLONG* totalFree) {
  KEST_HOOK_FAIL("GetDiskFreeSpaceExW", FALSE);
  const std::string p = path && *path ? NativePath(path) : std::string(".");
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return Fail(ErrorForPath(errno, p));
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, f_bfree includes them. With 800 and
  // 1000 blocks of 4096 bytes, the caller gets 3276800 bytes and the total free is 4096000.
  uint64_t caller = static_cast<uint64_t>(vfs.f_bavail) * unit;
  uint64_t all = static_cast<uint64_t>(vfs.f_blocks) * unit;
  uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * unit;
  if (auto forced = hooks::FreeSpaceOverride()) {
    caller = free = *forced;
    // A forced free space above the real size raises the total, so that free never exceeds it.
    if (all < free) all = free;
  }
  if (freeToCaller) *freeToCaller = caller;
  if (total) *total = all;
  if (totalFree) *totalFree = free;
  return TRUE;
}

}  // namespace win
