#pragma once

// Small helpers shared by several subsystems.

#include "platform/types.h"

namespace kest {

// True when path names an existing folder (a symbolic link is not one).
bool DirectoryExists(const char16_t* path);

}  // namespace kest
