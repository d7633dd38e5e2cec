#pragma once

// Small scope helpers.

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host::GeneralUtilities {

// Deletes a temporary file (or a folder with all it holds) when the scope ends, unless
// dismissed. Nothing happens when the path names nothing by then; failures are ignored.
class KEST_HOST_API CFileDeleter {
 public:
  CFileDeleter() = default;
  explicit CFileDeleter(const String& path) : path_(path) {}
  ~CFileDeleter();
  CFileDeleter(const CFileDeleter&) = delete;
  CFileDeleter& operator=(const CFileDeleter&) = delete;

  // Deletes what was set before (unless dismissed) and guards path from now.
  void SetPath(const String& path);
  const String& GetPath() const { return path_; }
  // Keeps the file.
  void Dismiss() { path_.Empty(); }
  // Deletes now; true when nothing of that name remains.
  bool DeleteNow();

 private:
  String path_;
};

}  // namespace host::GeneralUtilities
