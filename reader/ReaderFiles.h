#pragma once

// File helpers of the package reader: private unique names, whole-tree removal, and putting a
// finished folder into place.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/baldrin/String.h"
#include "platform/types.h"

namespace kest {

// digits random lower-case hexadecimal digits from the system's random source.
std::u16string RandomHex(size_t digits);

// Creates a new folder parent/<prefix><16 random hex digits> that did not exist before. Its path,
// or "" when parent is not usable.
host::String CreateUniqueFolder(std::u16string_view parent, std::u16string_view prefix);

// A path parent/<prefix><16 random hex digits><suffix> that names nothing yet (not created).
host::String UniqueSiblingName(std::u16string_view parent, std::u16string_view prefix, std::u16string_view suffix);

// Removes whatever path names: a folder with everything below it (links removed as links), a
// file or a link. True when nothing is left.
bool RemovePath(const char16_t* path);

// Moves the folder source to target. Whatever stands at target is moved aside first and deleted
// only once source is in place; when source cannot be moved, it is put back. S_OK or E_FAIL.
win::HRESULT MoveFolderIntoPlace(const host::String& source, const host::String& target);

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
