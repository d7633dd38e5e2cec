#pragma once

// Owners of partial files. A file or folder that a run writes under a private name and puts in
// place only when complete (a download's partial file, an unpack's staging folder) carries its
// owner in its name, so that a later run can remove what a killed process left and never touch
// what a living one still writes.
//
// An owner is a process id, the process's start time (clock ticks after boot, from
// /proc/<pid>/stat) and a tag of the process space it lives in (the boot and the pid namespace):
// a pid means nothing on another machine sharing the file system, or in another pid namespace.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace win {

struct ProcessOwner {
  uint32_t pid = 0;
  uint64_t startTicks = 0;
  uint32_t space = 0;
  bool operator==(const ProcessOwner&) const = default;
};

// The calling process.
KEST_PLATFORM_API ProcessOwner CurrentProcessOwner();
// The process pid of this process space while it exists (a zombie included); false otherwise.
KEST_PLATFORM_API bool ProcessOwnerOf(uint32_t pid, ProcessOwner* owner);

// "<pid>-<start ticks>-<space as 8 hex digits>": decimal digits, '-' and hex digits only.
KEST_PLATFORM_API std::u16string OwnerTag(const ProcessOwner& owner);
// The tag at the start of text; *length (when given) receives its length. False when text does
// not begin with a tag.
KEST_PLATFORM_API bool ParseOwnerTag(std::u16string_view text, ProcessOwner* owner, size_t* length = nullptr);

// False only when the owner is certainly gone: it lived in this process space and no process of
// that id and start time runs any more (a zombie counts as gone). An owner of another space may
// live for all this process can tell.
KEST_PLATFORM_API bool OwnerMayLive(const ProcessOwner& owner);

// The entries of folder named prefix + an owner tag + anything, whose owner is certainly gone, as
// full paths (folder + "/" + name). The caller removes them.
KEST_PLATFORM_API std::vector<std::u16string> OrphanedEntries(std::u16string_view folder, std::u16string_view prefix);

}  // namespace win
