#pragma once

// Plotvane's relative paths.

#include <vector>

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
  // Appends every file or folder the document refers to outside itself, resolved: data sources,
  // project items, toolboxes and their scripts, locator files, and in turn those of the map
  // documents, layer files, toolboxes and locators it refers to, each once. URLs are left out. A
  // document that does not open adds nothing.
  static void GetReferencedFiles(const char16_t* documentPath, std::vector<String>* files);
};

}  // namespace host
