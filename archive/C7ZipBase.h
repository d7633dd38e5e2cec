#pragma once

// What the archive writer and reader share: the archive's path, the loaded 7-Zip library and the
// caller's progress sink.

#include <string>

#include "archive/C7ZipCallback.h"
#include "archive/SevenZipLibrary.h"
#include "platform/oleauto.h"
#include "platform/registry.h"

namespace kestSevenZip {

// The library's file name; the search looks for it in each candidate folder.
inline constexpr const char16_t* kLibraryFileName = u"7z.so";

class C7ZipBase {
 public:
  C7ZipBase() = default;
  virtual ~C7ZipBase();
  C7ZipBase(const C7ZipBase&) = delete;
  C7ZipBase& operator=(const C7ZipBase&) = delete;

  // Loads the library once per object and records the sink (which may be null). When the library
  // is already loaded, only the sink is replaced. S_OK, or E_FAIL when no usable library is found
  // (the sink is then left as it was).
  win::HRESULT Initialize(kest::C7ZipCallback* sink);

  // The library file by the search order: beside the executable, two product folders above it,
  // the products' registry install folders, and last the configured path. Returns the first
  // candidate that exists, else the last one built.
  static std::u16string LocateLibrary();
  // InstallDir of one product (read from the registry as written, not redirected), then the
  // subfolder ("bin" when null) and the library's file name, into *path. False when the key or a
  // usable value is missing: not a text, malformed, empty or relative (a relative folder would
  // load code from the current folder).
  static bool FindLibraryInInstallDir(win::HKEY root, const char16_t* subKey, std::u16string* path,
                                      const char16_t* subfolder);

  // The configured library path (the search's last candidate): the build setting unless replaced.
  static std::u16string ConfiguredLibraryPath();
  static void SetConfiguredLibraryPath(const std::u16string& path);

 protected:
  // Replaces the remembered archive path with a copy of path.
  void SetArchivePath(const char16_t* path);
  bool HasArchivePath() const { return archivePath_ && win::SysStringLen(archivePath_) > 0; }

  win::BSTR archivePath_ = nullptr;
  CreateObjectFunc createObject_ = nullptr;  // the factory entry, set once by Initialize
  const Library* library_ = nullptr;         // set together with the factory entry
  kest::C7ZipCallback* sink_ = nullptr;      // not owned
};

}  // namespace kestSevenZip
