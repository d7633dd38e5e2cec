// Folder listings with Windows patterns, and the case-insensitive path lookup.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fileapi.h"
#include "platform/src/file_internal.h"
#include "platform/src/hooks_internal.h"
#include "platform/text.h"

namespace win {
namespace {

using detail::Fail;
using detail::HandleObject;

constexpr DWORD kReparseTagSymlink = 0xA000000Cu;

struct FindHandle : HandleObject {
  FindHandle() : HandleObject(Kind::Find) {}
  // Guards next, since several threads may step through one handle.
  std::mutex mutex;
  std::vector<WIN32_FIND_DATAW> entries;  // the whole listing, taken at FindFirstFileW
  // Index of the entry to hand out next; equal to entries.size() once the listing is used up.
  size_t next = 0;
};

// "*" any run of characters, "?" exactly one; letters compared ignoring case.
bool MatchPattern(std::u16string_view name, std::u16string_view pattern) {
  // On a mismatch, the latest star swallows one more character and matching resumes behind it. For
  // "abcb" against "a*b", the star first takes nothing and "b" matches too early; it then grows to
  // "b" and to "bc", after which the last "b" fits.
  size_t n = 0, p = 0;
  size_t starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, because a Linux name may itself contain "*", and the
    // star would then be used up as an ordinary character.
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || ToUpperChar(pattern[p]) == ToUpperChar(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Stars left over match nothing at all; any other rest of the pattern means the name was too
  // short.
  return p == pattern.size();
}

int DotRank(std::u16string_view name) { return name == u"." ? 0 : name == u".." ? 1 : 2; }

// Listing order: "." and ".." first, then by name ignoring case; names that differ only in
// case (possible on Linux) in ordinal order, so the order is always the same.
bool ListedBefore(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
  std::u16string_view na(a.cFileName), nb(b.cFileName);
  int ra = DotRank(na), rb = DotRank(nb);
  if (ra != rb) return ra < rb;
  int c = CompareIgnoreCase(na, nb);
  if (c != 0) return c < 0;
  return na < nb;
}

void FillEntry(const std::u16string& name, const std::string& utf8Name, const struct stat& st, int dirFd,
               WIN32_FIND_DATAW* out) {
  // The zeroes also terminate cFileName, as only the characters are copied below. The name must
  // therefore be shorter than the array, which FindFirstFileW checks beforehand.
  std::memset(out, 0, sizeof *out);
  detail::SetStatFields(out, st, utf8Name, detail::CreationTime(dirFd, utf8Name.c_str(), AT_SYMLINK_NOFOLLOW, st));
  if (S_ISLNK(st.st_mode)) out->dwReserved0 = kReparseTagSymlink;
  std::memcpy(out->cFileName, name.data(), name.size() * sizeof(char16_t));
}

std::string JoinNative(const std::string& folder, const std::string& name) {
  // An empty folder stands for the current one; putting a slash in front would turn the name into
  // an absolute path.
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The name in `folder` that equals `name` ignoring case; the ordinal first when several do.
bool FindNameIgnoringCase(const std::string& folder, const std::string& name, std::string* found) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  const std::u16string wanted = FromUtf8(name);
  bool any = false;
  while (dirent* e = ::readdir(dir)) {
    std::string candidate = e->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (!EqualsIgnoreCase(FromUtf8(candidate), wanted)) continue;
    // readdir promises no order, so the smallest name is kept: if "Readme" and "README" both
    // exist, "readme" finds "README" whichever is read first.
    if (!any || candidate < *found) *found = candidate;
    any = true;
  }
  ::closedir(dir);
  return any;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  KEST_HOOK_FAIL("FindFirstFileW", INVALID_HANDLE_VALUE);
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!pattern || !*pattern) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string text(pattern);
  size_t sep = text.find_last_of(u"/\\");
  // "a\*.txt" splits into "a" and "*.txt", a pattern without a separator searches ".", and a
  // separator found only at the start means the root.
  std::u16string folder = sep == std::u16string::npos ? u"." : sep == 0 ? u"/" : text.substr(0, sep);
  std::u16string namePattern = sep == std::u16string::npos ? text : text.substr(sep + 1);
  if (namePattern == u"*.*") namePattern.assign(1, u'*');  // Windows gives every name, with a point or not

  std::string native = NativePath(folder.c_str());
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The folder may be written in another case than on disk, as Windows would accept.
    std::u16string actual = FindPathIgnoringCase(folder.c_str());
    if (!actual.empty()) {
      native = NativePath(actual.c_str());
      fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      // The lookup made system calls of its own, so errno is put back for the error mapping below.
      errno = ENOENT;
    }
  }
  if (fd < 0) {
    int e = errno;
    SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over fd only when it succeeds; from then on closedir closes it.
  if (!dir) {
    int e = errno;
    ::close(fd);
    SetLastError(Win32ErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindHandle>();
  // A pattern ending in a separator names no entry, so the listing stays empty and the call ends
  // in ERROR_FILE_NOT_FOUND.
  if (!namePattern.empty()) {
    while (dirent* e = ::readdir(dir)) {
      std::string utf8Name = e->d_name;
      std::u16string name = FromUtf8(utf8Name);
      // A name that does not fit cFileName with its terminator is left out rather than cut, since
      // a cut name could not be opened.
      if (name.size() > MAX_PATH - 1 || !MatchPattern(name, namePattern)) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      find->entries.emplace_back();
      FillEntry(name, utf8Name, st, ::dirfd(dir), &find->entries.back());
    }
  }
  ::closedir(dir);
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::sort(find->entries.begin(), find->entries.end(), ListedBefore);
  *data = find->entries[0];
  // Entry 0 is returned by this call, so FindNextFileW goes on with entry 1.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  // Registered last, so the failing paths above leave no handle to close.
  return detail::RegisterHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  // The downcast relies on LookupHandle having checked the kind. The reference held here keeps the
  // listing alive even if another thread calls FindClose meanwhile.
  auto find = std::static_pointer_cast<FindHandle>(detail::LookupHandle(handle, HandleObject::Kind::Find));
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(find->mutex);
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  // Dropping the returned reference frees the listing, unless a FindNextFileW still running holds
  // one.
  if (!detail::UnregisterHandle(handle, HandleObject::Kind::Find)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// Rebuilds the path one component at a time from names found on disk. With "/data/README.txt"
// present, "/Data/readme.TXT" first becomes "/data" and then the full name. An empty result means
// some component has no match.
std::u16string FindPathIgnoringCase(LPCWSTR path) {
  if (!path || !*path) return {};
  const std::string native = NativePath(path);
  struct stat st;
  // The exact spelling wins without listing folders. lstat also accepts a link whose target is
  // missing.
  if (::lstat(native.c_str(), &st) == 0) return FromNativePath(native);

  const bool absolute = native[0] == '/';
  const bool trailing = native.size() > 1 && native.back() == '/';
  std::string current = absolute ? "/" : "";
  size_t pos = 0;
  while (pos < native.size()) {
    size_t end = native.find('/', pos);
    if (end == std::string::npos) end = native.size();
    std::string component = native.substr(pos, end - pos);
    pos = end + 1;
    // Doubled slashes yield empty components, which are dropped.
    if (component.empty()) continue;
    std::string candidate = JoinNative(current, component);
    // The folder is searched only when the component does not exist as written, so an exact name
    // is preferred over one in another case.
    if (component != "." && component != ".." && ::lstat(candidate.c_str(), &st) != 0) {
      std::string actual;
      if (!FindNameIgnoringCase(current, component, &actual)) return {};
      candidate = JoinNative(current, actual);
    }
    current = std::move(candidate);
  }
  if (trailing && !current.empty() && current.back() != '/') current += '/';
  return FromNativePath(current);
}

}  // namespace win
