/*
 * Makes private names, removes files and trees, fits names to the byte limit and reads file
 * identities. Private names are built by OwnedLeaf from a prefix, the owner tag of this process
 * and random digits; RemoveOrphans later finds leftovers by the same prefix. Removal goes through
 * RemovePath, which tries, clears read-only attributes and tries again. The functions share no
 * state beyond the file system.
 */
#include "reader/ReaderFiles.h"

#include <sys/stat.h>

#include <random>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "platform/fileapi.h"
#include "platform/owner.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {
namespace {

// The longest file name the file system takes, in bytes.
constexpr size_t kNameMaxBytes = 255;

host::String Join(std::u16string_view parent, std::u16string_view name) {
  return host::FileSystemPath(parent).Joined(name).GetPathString();
}

// The tag follows the prefix directly, and RemoveOrphans looks entries up by that prefix, so both
// sides must use the same one. With the 8 random digits, one process can hold several names under
// one prefix.
std::u16string OwnedLeaf(std::u16string_view prefix, std::u16string_view suffix) {
  return std::u16string(prefix) + win::OwnerTag(win::CurrentProcessOwner()) + u"-" + RandomHex(8) +
         std::u16string(suffix);
}

// Clears the read-only attribute of every file below folder (links left alone).
void ClearReadOnlyBelow(const char16_t* folder) {
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    const host::String path = cursor.GetFullPath();
    if (cursor.IsDirectory())
      ClearReadOnlyBelow(path.c_str());
    else if (cursor.IsFile() && (cursor.GetAttributes() & win::FILE_ATTRIBUTE_READONLY))
      win::SetFileAttributesW(path.c_str(), win::FILE_ATTRIBUTE_NORMAL);
  }
}

bool RemoveOnce(const char16_t* path) {
  win::DWORD attributes = win::GetFileAttributesW(path);
  // Nothing there counts as removed, so RemovePath also succeeds on a path that is already gone.
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return true;
  // IsFolder is false for a link, so a link to a folder goes to DeleteFileW below and the tree it
  // points to is not entered.
  if (IsFolder(path)) return host::File::DeleteDirectory(path);
  return win::DeleteFileW(path) != 0;
}

}  // namespace

std::u16string RandomHex(size_t digits) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::random_device source;
  std::u16string text;
  text.reserve(digits);
  while (text.size() < digits) {
    // One draw gives 32 bits, used four at a time from the low end, so eight digits. Asking for 10
    // digits takes two draws, and the second gives only two digits.
    uint32_t bits = source();
    for (int i = 0; i < 8 && text.size() < digits; ++i, bits >>= 4) text.push_back(kDigits[bits & 15]);
  }
  return text;
}

host::String CreateOwnedFolder(std::u16string_view parent, std::u16string_view prefix) {
  if (parent.empty()) {
    // No system call has run yet, so the last error is set here for the caller to read.
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return host::String();
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    host::String path = Join(parent, OwnedLeaf(prefix, u""));
    // CreateDirectoryW fails when anything of that name exists, so the folder is ours alone.
    if (win::CreateDirectoryW(path.c_str(), nullptr)) return path;
    // Only a name already taken is worth another draw. Another error, such as a missing parent,
    // would come back on each try, so it ends the loop with that error left for the caller.
    if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) return host::String();
  }
  return host::String();
}

host::String OwnedName(std::u16string_view parent, std::u16string_view prefix, std::u16string_view suffix) {
  for (;;) {
    host::String path = Join(parent, OwnedLeaf(prefix, suffix));
    // Failing to read attributes is taken as a free name, so a parent that does not exist also
    // ends the loop at the first try. The caller has to make sure the parent is there.
    if (win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) return path;
  }
}

void RemoveOrphans(std::u16string_view parent, std::u16string_view prefix) {
  // The result of each removal is ignored: an entry that cannot be removed stays, and the caller
  // is not told.
  for (const std::u16string& orphan : win::OrphanedEntries(parent, prefix)) RemovePath(orphan.c_str());
}

bool RemovePath(const char16_t* path) {
  if (!path || !*path) return true;
  if (RemoveOnce(path)) return true;
  // A read-only file stops a delete: clear the attributes and try once more.
  if (IsFolder(path))
    ClearReadOnlyBelow(path);
  else if (IsRegularFile(path))
    win::SetFileAttributesW(path, win::FILE_ATTRIBUTE_NORMAL);
  // The first try may have removed part of a tree already; this one takes what is left, and its
  // result is the answer.
  return RemoveOnce(path);
}

host::String FitFileName(std::u16string_view base, std::u16string_view suffix) {
  const size_t suffixBytes = win::ToUtf8(suffix).size();
  if (suffixBytes >= kNameMaxBytes) return host::String();
  // The limit counts UTF-8 bytes, not UTF-16 units. The suffix ".package" takes 8, leaving 247: a
  // base of 300 ASCII letters is cut to 247 units, one of two-byte letters to 123. Only the cut
  // base is returned; the caller appends the suffix.
  const size_t room = kNameMaxBytes - suffixBytes;
  size_t bytes = 0;
  size_t units = 0;
  while (units < base.size()) {
    // One character: a surrogate pair when it is one, else one unit (a lone surrogate becomes
    // U+FFFD, three bytes, at the file system).
    size_t take = 1;
    if (base[units] >= 0xD800 && base[units] <= 0xDBFF && units + 1 < base.size() && base[units + 1] >= 0xDC00 &&
        base[units + 1] <= 0xDFFF)
      take = 2;
    const size_t charBytes = win::ToUtf8(base.substr(units, take)).size();
    // Stops at the first character that does not fit, even if a shorter one follows, so the result
    // is an unbroken start of base.
    if (bytes + charBytes > room) break;
    bytes += charBytes;
    units += take;
  }
  return host::String(std::u16string(base.substr(0, units)));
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
  // lstat looks at the link itself, so a link fails the S_ISREG test. On false, *identity keeps
  // what it held.
  if (::lstat(win::NativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  identity->size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. The cast
  // comes first so that the product is computed in 64 bits.
  identity->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  identity->changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

bool GetFolderIdentity(const char16_t* path, uint64_t* device, uint64_t* inode) {
  if (!path || !*path) return false;
  struct stat st {};
  if (::lstat(win::NativePath(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace kest
