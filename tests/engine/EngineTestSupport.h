#pragma once

// Fixtures of the engine tests: a packaging object made the way the class factory makes it, the
// host's scriptable tracker with a recording step progressor, per-user settings, and the
// independent checkers (7z, unzip).

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/Bundlewright.h"
#include "host/objects/TrackCancel.h"
#include "platform/atl.h"
#include "platform/unknown.h"
#include "tests/support/Archives.h"

namespace kest::engine_test {

namespace fs = std::filesystem;

// A packaging object with one reference held by the caller's pointer.
class Object {
 public:
  Object();
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Bundlewright* operator->() const { return p_; }
  Bundlewright& operator*() const { return *p_; }
  Bundlewright* get() const { return p_; }
  IBundlewright* Interface() const { return p_; }

 private:
  win::atl::ComObject<Bundlewright>* p_;
};

// A tracker with a recording step progressor.
struct Tracker {
  Tracker();
  win::ComPtr<host::CancelTracker> tracker;
  win::ComPtr<host::StepProgressor> progressor;
};

// Per-user settings (HKEY_CURRENT_USER, the path as the engine redirects it).
void SetUserDword(const char16_t* key, const char16_t* name, win::DWORD value);
void SetUserValue(const char16_t* key, const char16_t* name, win::DWORD type, const void* data, win::DWORD bytes);
void SetUserText(const char16_t* key, const char16_t* name, win::DWORD type, const std::u16string& text);

// The independent checker (tests/support/Archives.h).
using test::ArchiveFileNames;
using test::ArchiveType;
using test::SevenZipAccepts;
using test::TreeOf;

std::u16string U16(const fs::path& path);

}  // namespace kest::engine_test

namespace host {
// Readable texts in test failures.
void PrintTo(const String& text, std::ostream* out);
}  // namespace host
