#pragma once

// Fixtures of the builder tests: a packaging object made as the class factory makes it, the
// host's scriptable tracker with a recording step progressor, option sets, per-user settings,
// the sample project, small host documents written at run time, and the independent checkers
// (7z).

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "engine/Bundlewright.h"
#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/atl.h"
#include "platform/unknown.h"

namespace kest::builders_test {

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

// A per-user REG_DWORD (the key path as the system redirects it).
void SetUserDword(const char16_t* key, const char16_t* name, win::DWORD value);
// The per-user key (as the system redirects it), made when missing, with no value added.
void MakeUserKey(const char16_t* key);

// Option sets.
win::ComPtr<host::IPropertySet> NewOptions();
void SetBool(host::IPropertySet* options, const char16_t* name, win::VARIANT_BOOL value);
void SetText(host::IPropertySet* options, const char16_t* name, const std::u16string& value);
void SetInt(host::IPropertySet* options, const char16_t* name, int32_t value);
void SetObject(host::IPropertySet* options, const char16_t* name, win::IUnknown* value);
win::ComPtr<host::IIntegerArray> Releases(std::initializer_list<win::LONG> codes);

// The sample: samples/ and a private copy of it (City/ and data/) below folder.
fs::path SamplesDir();
fs::path CopySample(const fs::path& folder);  // the copy's City/City.tprx

// Small host documents (formats: host/README.md).
void WriteText(const fs::path& path, const std::string& text);
// A layer file of the given JSON definitions (an array text) with these top-level URIs.
void WriteLayerFile(const fs::path& path, const std::vector<std::string>& layers, const std::string& definitions,
                    const std::vector<std::string>& dependencies = {});
// A feature layer definition with a data source and an extent in WGS 1984.
std::string FeatureDefinition(const std::string& uri, const std::string& name, const std::string& data = "",
                              double x = 8.5, double y = 47.4);
std::string GroupDefinition(const std::string& uri, const std::string& name, const std::vector<std::string>& sublayers);

// Every path below root, relative, folders with a trailing "/".
std::set<std::string> TreeOf(const fs::path& root);
// The entries of folder (names only).
std::set<std::string> EntriesOf(const fs::path& folder);

// The independent checker.
std::string Quote(const fs::path& path);
bool SevenZipAccepts(const fs::path& archive);
std::set<std::string> ArchiveFileNames(const fs::path& archive);  // files only, "/" between parts
bool ExtractArchive(const fs::path& archive, const fs::path& folder);

// The system library registered, as a host would have it, so that its classes (the package
// reader, the schema package manager) are made by class id.
void RegisterSystemLibrary();

// What the package reader makes of a package: the main files of its unpacked copy below root.
std::vector<std::u16string> UnpackedMainFiles(const fs::path& package, const fs::path& root);

// Names of the layers in an array, in order.
std::vector<std::string> LayerNames(host::IArray* layers);

std::u16string U16(const fs::path& path);
host::BString B(const fs::path& path);

}  // namespace kest::builders_test

namespace host {
void PrintTo(const String& text, std::ostream* out);
}  // namespace host
