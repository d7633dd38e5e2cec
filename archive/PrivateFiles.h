#pragma once

// Files a process writes under private names while it works, beside what they will replace. Each
// name carries its owner (platform/owner.h), so that a later run can tell what a killed process
// left behind from what a living one is still writing, and remove only the former.

#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kest {

// Private file names: "<prefix><owner tag>-<8 random hex digits>". The prefix begins with a
// point, so the files are hidden, and the names stay short whatever the file they stand in for.
inline constexpr const char16_t* kPackageTempPrefix = u".kest-package-";
inline constexpr const char16_t* kFileTempPrefix = u".kest-file-";

// A new empty file of this process in folder, made exclusively. Its path, or "" with the last
// error set.
std::u16string CreatePrivateFile(const std::u16string& folder, std::u16string_view prefix);
// Deletes the plain files of folder made with prefix whose owner is certainly gone; never a
// folder, a link or a file of an owner that may live. Failures are ignored.
void RemoveAbandonedPrivateFiles(const std::u16string& folder, std::u16string_view prefix);

// Writes a file under a private name beside path and renames it over path when write succeeded,
// so that path holds either what it held before or the whole new content. write gets the
// private path and returns S_OK or a failure. The failure of write or of the rename; nothing of
// the private file is left either way.
win::HRESULT ReplaceFileWhole(const std::u16string& path,
                              const std::function<win::HRESULT(const std::u16string&)>& write);

}  // namespace kest
