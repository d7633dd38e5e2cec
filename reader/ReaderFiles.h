#pragma once

// File helpers of the package reader: private names that record their owner, the removal of
// what killed runs left, whole-tree removal, and names that fit the file system.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/baldrin/String.h"
#include "platform/types.h"

namespace kest {

// digits random lower-case hexadecimal digits from the system's random source.
std::u16string RandomHex(size_t digits);

// Creates a new folder parent/<prefix><owner tag>-<8 hex digits> that did not exist before, the
// owner being this process (platform/owner.h). Its path, or "" with the last error set when
// parent is not usable.
host::String CreateOwnedFolder(std::u16string_view parent, std::u16string_view prefix);

// A path parent/<prefix><owner tag>-<8 hex digits><suffix> that names nothing yet (not created).
host::String OwnedName(std::u16string_view parent, std::u16string_view prefix, std::u16string_view suffix);

// Removes the entries parent/<prefix><owner tag>... that a process now gone left (files, or
// folders with all they hold). Entries of living owners, and of owners this process cannot
// judge, stay.
void RemoveOrphans(std::u16string_view parent, std::u16string_view prefix);

// Removes whatever path names: a folder with everything below it (links removed as links), a
// file or a link. When something stays, clears the read-only attributes below path and tries
// once more. True when nothing is left.
bool RemovePath(const char16_t* path);

// The longest start of base (whole characters) that, followed by suffix, makes a file name the
// file system takes (255 bytes of UTF-8); base itself when it fits.
host::String FitFileName(std::u16string_view base, std::u16string_view suffix);

// True when path names a folder (a link is not one).
bool IsFolder(const char16_t* path);
// True when path names a regular file (not a folder, not a link).
bool IsRegularFile(const char16_t* path);

// What tells one file from another, and a file from itself after a change: a rewrite, a
// replacement or a touch changes at least the change time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;   // nanoseconds
  bool operator==(const FileIdentity&) const = default;
};
// The identity of a regular file (links not followed); false for anything else.
bool GetFileIdentity(const char16_t* path, FileIdentity* identity);
// Device and inode of a folder (links not followed); false for anything else.
bool GetFolderIdentity(const char16_t* path, uint64_t* device, uint64_t* inode);

// Removes a path when the scope ends, unless released.
class ScopedRemoval {
 public:
  ScopedRemoval() = default;
  explicit ScopedRemoval(host::String path) : path_(std::move(path)) {}
  ~ScopedRemoval() {
    if (!path_.IsEmpty()) RemovePath(path_.c_str());
  }
  ScopedRemoval(const ScopedRemoval&) = delete;
  ScopedRemoval& operator=(const ScopedRemoval&) = delete;

  void Reset(host::String path) {
    if (!path_.IsEmpty()) RemovePath(path_.c_str());
    path_ = std::move(path);
  }
  void Release() { path_.Empty(); }
  const host::String& Path() const { return path_; }

 private:
  host::String path_;
};

}  // namespace kest
