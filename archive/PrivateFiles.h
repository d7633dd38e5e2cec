#pragma once

// Files and folders a process writes under private names while it works, beside what they will
// replace. Each carries its owner: the host, the process id and the process's start time, so that
// a later run can tell what a killed process left behind from what a living one is still writing,
// and remove only the former.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kest {

struct FileOwner {
  uint32_t host = 0;   // a hash of the host name
  int64_t pid = 0;
  uint64_t start = 0;  // the process's start time, in clock ticks since the host booted
};

// This process.
FileOwner CurrentFileOwner();
// "<host as 8 hex digits>-<pid>-<start>", and back; false for any other text.
std::string FormatFileOwner(const FileOwner& owner);
bool ParseFileOwner(std::string_view text, FileOwner* owner);
// True only for an owner of this host whose process is gone: no process of that id, or one that
// started at another time. An owner of another host, or one that cannot be checked, lives.
bool FileOwnerIsGone(const FileOwner& owner);

// Private file names: "<prefix><owner>-<8 random hex digits>". The prefix begins with a point,
// so the files are hidden, and the names stay short whatever the file they stand in for.
inline constexpr const char16_t* kPackageTempPrefix = u".kest-package-";
inline constexpr const char16_t* kFileTempPrefix = u".kest-file-";

// A new empty file of this process in folder, made exclusively. Its path, or "" with the last
// error set.
std::u16string CreatePrivateFile(const std::u16string& folder, std::u16string_view prefix);
// The owner of a private name made with prefix; false for a name of another form.
bool OwnerOfPrivateName(std::u16string_view name, std::u16string_view prefix, FileOwner* owner);
// Deletes the plain files of folder made with prefix whose owner is gone; never a folder, a link
// or a file of a living owner. Failures are ignored.
void RemoveAbandonedPrivateFiles(const std::u16string& folder, std::u16string_view prefix);

// Writes a file under a private name beside path and renames it over path when write succeeded,
// so that path holds either what it held before or the whole new content. write gets the
// private path and returns S_OK or a failure. The failure of write or of the rename; nothing of
// the private file is left either way.
win::HRESULT ReplaceFileWhole(const std::u16string& path,
                              const std::function<win::HRESULT(const std::u16string&)>& write);

}  // namespace kest
