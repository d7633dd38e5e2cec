#pragma once

// Plotvane's relative paths.

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host {

class KEST_HOST_API GISProjectUtil {
 public:
  // path as seen from folder ("../data/roads.csv"), separators "/". Both are taken as absolute;
  // "." and ".." are resolved first. When they share nothing below the root, path itself.
  static String GetRelativePath(const char16_t* folder, const char16_t* path);
  // reference resolved against folder (an absolute reference is only normalised).
  static String GetAbsolutePath(const char16_t* folder, const char16_t* reference);
};

}  // namespace host
