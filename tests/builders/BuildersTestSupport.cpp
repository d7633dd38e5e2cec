/*
 * Makes the inputs of the builder tests and reads back what the builders wrote. A test fills an
 * option set, writes small JSON documents or copies the sample, runs a packaging call through
 * Object, then lists folders or inspects the archive with 7z or the package reader. Where a void
 * helper checks a call it uses ASSERT, which ends the helper but not the calling test; helpers
 * that return a value use EXPECT, since ASSERT does not compile there. RegisterSystemLibrary has
 * to run before UnpackedMainFiles, which creates its reader by class id.
 */
#include "tests/builders/BuildersTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "host/baldrin/Variant.h"
#include "host/com/Object.h"
#include "host/plotvane/CIM.h"
#include "kestGeoprocessing.h"
#include "module/Registry.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/support/TestEnv.h"

namespace kest::builders_test {

// This AddRef pairs with the Release in the destructor, so the wrapper owns exactly one reference;
// copying is deleted because a second wrapper would release it twice.
Object::Object() : p_(new win::atl::ComObject<Bundlewright>()) { p_->AddRef(); }
Object::~Object() { p_->Release(); }

Tracker::Tracker() {
  tracker = host::MakeObject<host::CancelTracker>();
  progressor = host::MakeObject<host::StepProgressor>();
  // The tracker and the test hold the same progressor, so steps reported through the tracker can
  // be read from the progressor member afterwards.
  tracker->putref_Progressor(progressor.get());
}

void SetUserDword(const char16_t* key, const char16_t* name, win::DWORD value) {
  win::HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyRedirected(win::HKEY_CURRENT_USER, key, 0, nullptr, 0, win::KEY_WRITE, nullptr, &k, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExW(k, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), sizeof value),
            win::ERROR_SUCCESS);
  win::RegCloseKey(k);
}

void MakeUserKey(const char16_t* key) {
  win::HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyRedirected(win::HKEY_CURRENT_USER, key, 0, nullptr, 0, win::KEY_WRITE, nullptr, &k, nullptr),
            win::ERROR_SUCCESS);
  win::RegCloseKey(k);
}

win::ComPtr<host::IPropertySet> NewOptions() {
  win::ComPtr<host::IPropertySet> options;
  EXPECT_EQ(win::CoCreate(host::CLSID_PropertySet, &options), win::S_OK);
  return options;
}

void SetBool(host::IPropertySet* options, const char16_t* name, win::VARIANT_BOOL value) {
  host::Variant v;
  // Tag and member are set by hand so that the option is stored as VT_BOOL; a VARIANT_BOOL is a
  // plain short in COM and could otherwise pass for an integer.
  v.get()->vt = win::VT_BOOL;
  v.get()->boolVal = value;
  ASSERT_EQ(options->SetProperty(name, *v.get()), win::S_OK);
}

void SetText(host::IPropertySet* options, const char16_t* name, const std::u16string& value) {
  host::Variant v(value.c_str());
  ASSERT_EQ(options->SetProperty(name, *v.get()), win::S_OK);
}

void SetInt(host::IPropertySet* options, const char16_t* name, int32_t value) {
  host::Variant v(value);
  ASSERT_EQ(options->SetProperty(name, *v.get()), win::S_OK);
}

void SetObject(host::IPropertySet* options, const char16_t* name, win::IUnknown* value) {
  host::Variant v;
  v.get()->vt = win::VT_UNKNOWN;
  v.get()->punkVal = value;
  // A VT_UNKNOWN variant owns one reference and gives it up when cleared, so the caller's pointer
  // needs an extra one here. A null value is stored as VT_UNKNOWN with a null pointer.
  if (value) value->AddRef();
  ASSERT_EQ(options->SetProperty(name, *v.get()), win::S_OK);
}

win::ComPtr<host::IIntegerArray> Releases(std::initializer_list<win::LONG> codes) {
  win::ComPtr<host::IIntegerArray> list;
  EXPECT_EQ(win::CoCreate(host::CLSID_IntegerArray, &list), win::S_OK);
  for (win::LONG c : codes) list->Add(c);
  return list;
}

fs::path SamplesDir() { return fs::path(KEST_SAMPLES_DIR); }

// The folder must not hold an earlier copy: fs::copy throws on a file that already exists, as no
// overwrite option is given. City and data stay side by side, so relative paths between them still
// resolve.
fs::path CopySample(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy(SamplesDir() / "City", folder / "City", fs::copy_options::recursive);
  fs::copy(SamplesDir() / "data", folder / "data", fs::copy_options::recursive);
  return folder / "City" / "City.tprx";
}

void WriteText(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  test::WriteFile(path, text);
}

namespace {

// Gives ["a", "b"] for the items a and b, and [] for none. Items go in unescaped, so they must
// already be valid inside a JSON string.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

}  // namespace

// The layers and dependencies are quoted here, but definitions is pasted in as it stands and must
// be a complete JSON array, brackets included.
void WriteLayerFile(const fs::path& path, const std::vector<std::string>& layers, const std::string& definitions,
                    const std::vector<std::string>& dependencies) {
  WriteText(path, "{\"type\": \"KestLayerFile\", \"layers\": " + JsonList(layers) + ", \"definitions\": " +
                      definitions + ", \"dependencies\": " + JsonList(dependencies) + "}");
}

std::string FeatureDefinition(const std::string& uri, const std::string& name, const std::string& data, double x,
                              double y) {
  std::ostringstream out;
  out << "{\"uri\": \"" << uri << "\", \"type\": \"layer\", \"kind\": \"feature\", \"name\": \"" << name << "\"";
  if (!data.empty()) out << ", \"dataSource\": {\"path\": \"" << data << "\"}";
  out << ", \"spatialReference\": 4326, \"extent\": {\"xmin\": " << x << ", \"ymin\": " << y << ", \"xmax\": " << x + 0.1
      << ", \"ymax\": " << y + 0.1 << "}}";
  return out.str();
}

std::string GroupDefinition(const std::string& uri, const std::string& name, const std::vector<std::string>& sublayers) {
  return "{\"uri\": \"" + uri + "\", \"type\": \"layer\", \"kind\": \"group\", \"name\": \"" + name +
         "\", \"sublayers\": " + JsonList(sublayers) + "}";
}

std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // is_directory follows links, so the second test keeps a link to a folder from being marked as
    // a folder.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// Looks one level deep. A missing folder gives the same empty set as an empty one, so a caller who
// cares must check that it exists.
std::set<std::string> EntriesOf(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::string Quote(const fs::path& p) {
  std::string s = p.string(), out = "'";
  // Nothing can be escaped inside single quotes, so an apostrophe closes the quotes, adds an
  // escaped one and opens them again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void RegisterSystemLibrary() {
  // Loaded once per process and never freed, so the code behind registered classes stays mapped.
  // The registration below runs on every call and can therefore be repeated after a test has
  // replaced the registry.
  static win::HMODULE module = win::LoadLibraryW(U16(test::BuildLibDir() / "libkestGeoprocessing.so").c_str());
  ASSERT_TRUE(module) << "the system library is built with the tests";
  auto registerServer = reinterpret_cast<DllRegisterServerFn>(win::GetProcAddress(module, kRegisterServerEntry));
  ASSERT_TRUE(registerServer);
  ASSERT_EQ(registerServer(), win::S_OK);
}

std::vector<std::u16string> UnpackedMainFiles(const fs::path& package, const fs::path& root) {
  std::vector<std::u16string> out;
  win::ComPtr<IPackageHelperX> helper;
  EXPECT_EQ(win::CoCreate(CLSID_PackageHelperX, &helper), win::S_OK);
  if (!helper) return out;
  host::BString path = B(package), none(u"");
  // Passed by address, so the callee may replace the string; whatever it points to after the call
  // is freed here.
  win::BSTR folder = win::SysAllocString(U16(root).c_str());
  win::LONG reserved = 0, count = 0;
  EXPECT_EQ(helper->UnpackPackage(path.get(), none.get(), nullptr, &reserved, &folder, &count), win::S_OK);
  win::SysFreeString(folder);
  for (win::LONG i = 0; i < count; ++i) {
    win::BSTR main = nullptr;
    // The length comes from the BSTR itself, not from a terminator. A failed or null entry is
    // skipped, and SysFreeString accepts null.
    if (win::SUCCEEDED(helper->GetMainFile(i, &main)) && main) out.emplace_back(main, win::SysStringLen(main));
    win::SysFreeString(main);
  }
  return out;
}

bool SevenZipAccepts(const fs::path& archive) { return test::Run("7z t " + Quote(archive) + " > /dev/null") == 0; }

// Each entry in the 7z listing is a block that begins with its Path line, and the marks of a
// folder follow later. A path is therefore held back until the next Path line or the end of the
// output. A failed listing gives an empty set, like an archive without files.
std::set<std::string> ArchiveFileNames(const fs::path& archive) {
  std::string out;
  std::set<std::string> names;
  if (test::Run("7z l -slt -ba " + Quote(archive), &out) != 0) return names;
  std::istringstream lines(out);
  std::string line, path;
  bool folder = false;
  auto flush = [&] {
    if (!path.empty() && !folder) names.insert(path);
    path.clear();
    folder = false;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Path = ", 0) == 0) {
      // Settles the entry before this one: "Path = sub" followed by "Folder = +" is dropped here,
      // while "Path = sub/weights.bin" without a folder mark is kept.
      flush();
      path = line.substr(7);
    } else if (line.rfind("Folder = +", 0) == 0 || line.rfind("Attributes = D", 0) == 0) {
      folder = true;
    }
  }
  // No further Path line follows the last entry, so without this call it would be lost.
  flush();
  return names;
}

bool ExtractArchive(const fs::path& archive, const fs::path& folder) {
  // 7z wants the folder directly after -o with no space, and -y answers its prompts so that a test
  // cannot hang on one.
  return test::Run("7z x -y -o" + Quote(folder) + " " + Quote(archive) + " > /dev/null") == 0;
}

std::vector<std::string> LayerNames(host::IArray* layers) {
  std::vector<std::string> out;
  win::LONG n = 0;
  if (!layers || win::FAILED(layers->get_Count(&n))) return out;
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<win::IUnknown> e;
    layers->get_Element(i, e.put());
    auto props = e.As<host::ILayerProperties>();
    host::BString name;
    if (props) props->get_Name(name.put());
    // An element without layer properties adds an empty name instead of being skipped, so
    // positions in the result match those in the array.
    out.push_back(test::U8(std::u16string(name.view())));
  }
  return out;
}

std::u16string U16(const fs::path& path) { return test::U16(path); }
// The result owns its string, so a pointer taken from a temporary B(path) is good until the end of
// the full expression, which covers the call it is passed to.
host::BString B(const fs::path& path) { return host::BString(test::U16(path)); }

}  // namespace kest::builders_test

// Defined in the namespace of String because gtest finds PrintTo through the argument's type;
// failed comparisons then show readable text.
void host::PrintTo(const String& text, std::ostream* out) { *out << '"' << text.ToUtf8() << '"'; }
