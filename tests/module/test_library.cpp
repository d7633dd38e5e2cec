// The built system library, loaded the way a host loads it: its exports, process attach and
// detach, self-registration through its own entry points, and creation of its classes through
// the registry.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/com/IClassID.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using kest::test::U16;
using kest::test::U8;

constexpr win::LSTATUS kOk = 0;

fs::path SystemLibrary() { return kest::test::BuildLibDir() / "libkestGeoprocessing.so"; }

bool IsLoaded(const fs::path& path) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, but that handle
  // counts as a reference. Without the dlclose below, asking would itself keep the library loaded
  // and the unload checks would fail.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

// The library loaded with its registration entry points.
class Library {
 public:
  // A failed load leaves module_ null and the destructor then frees nothing, so tests that could
  // meet this check get() first.
  explicit Library(const fs::path& path = SystemLibrary()) : module_(win::LoadLibraryW(U16(path).c_str())) {}
  ~Library() {
    if (module_) win::FreeLibrary(module_);
  }
  win::HMODULE get() const { return module_; }
  win::HRESULT Register() const { return Call(kest::kRegisterServerEntry); }
  win::HRESULT Unregister() const { return Call(kest::kUnregisterServerEntry); }

 private:
  // Both entry points share one signature, so one cast serves them. A missing export gives
  // E_UNEXPECTED, which stays distinct from the E_FAIL the tests expect of a registration that ran
  // and failed.
  win::HRESULT Call(const char* entry) const {
    auto f = reinterpret_cast<kest::DllRegisterServerFn>(win::GetProcAddress(module_, entry));
    return f ? f() : win::E_UNEXPECTED;
  }
  win::HMODULE module_;
};

// Every key below HKEY_CLASSES_ROOT as "path", every value as "path | name | data".
void Collect(win::HKEY key, const std::string& path, std::set<std::string>* out) {
  out->insert(path);
  for (win::DWORD i = 0;; ++i) {
    char16_t name[512];
    // Reset on every pass: the call takes the capacity in here and overwrites it with the length
    // of the name found.
    win::DWORD nameChars = 512;
    win::BYTE data[4096];
    win::DWORD bytes = sizeof data;
    win::DWORD type = 0;
    // Any result but success ends the loop, the normal end of the values included.
    if (win::RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data, &bytes) != kOk) break;
    // The data is read as UTF-16 whatever its type, which suits the texts that registration
    // writes. The stored NUL is still in here; c_str() on the next line cuts it off.
    std::u16string text(reinterpret_cast<const char16_t*>(data), bytes / 2);
    // The default value has an empty name, so its entry reads "path |  | data" with two spaces
    // between the bars.
    out->insert(path + " | " + U8(std::u16string(name, nameChars)) + " | " + U8(text.c_str()));
  }
  for (win::DWORD i = 0;; ++i) {
    char16_t name[512];
    win::DWORD chars = 512;
    if (win::RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != kOk) break;
    win::HKEY child = nullptr;
    // A failure here leaves only this level of the recursion; the callers go on with their other
    // keys.
    ASSERT_EQ(win::RegOpenKeyExW(key, name, 0, win::KEY_READ, &child), kOk);
    Collect(child, path + "\\" + U8(std::u16string(name, chars)), out);
    win::RegCloseKey(child);
  }
}

std::set<std::string> ClassesRoot() {
  std::set<std::string> all;
  Collect(win::HKEY_CLASSES_ROOT, "HKCR", &all);
  // The root itself is no finding: without it, an empty registry gives an empty set.
  all.erase("HKCR");
  return all;
}

// Whether anything of a class is left: its class id or its ProgIDs anywhere in a path.
bool AnyKeyOf(const std::set<std::string>& entries, const std::string& clsid, const std::string& className) {
  // An entry counts if it holds the class id anywhere, the ProgID followed by a space, or a path
  // starting with the ProgID. The last also covers the versioned form:
  // HKCR\kestGeoprocessing.PackageHelperX.1 starts with the unversioned path.
  for (const std::string& e : entries)
    if (e.find(clsid) != std::string::npos || e.find("kestGeoprocessing." + className + " ") != std::string::npos ||
        e.find("HKCR\\kestGeoprocessing." + className) == 0)
      return true;
  return false;
}

const std::string kBundlewright = "{82C2D28B-C0EE-493B-834A-5778AC0DA67A}";
// The class id of FeatureDefinitionPackageManagerX; kReader below is that of PackageHelperX.
const std::string kSchema = "{C47C43CF-98A7-4CF4-B29F-A6EB7AA0227D}";
const std::string kReader = "{3E03B99B-1577-42FE-BCF7-930FFCA4045C}";

TEST(SystemLibrary, ExportsOnlyTheEntryPoints) {
  std::string out;
  ASSERT_EQ(kest::test::Run("nm -D --defined-only '" + SystemLibrary().string() + "'", &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // A symbol version after '@' is cut off; without one, npos keeps the whole name. Lines that
    // lack the three fields are skipped.
    if (fields >> address >> kind >> name) names.insert(name.substr(0, name.find('@')));
  }
  std::set<std::string> expected{"DllMain",          "DllGetClassObject",  "DllCanUnloadNow",
                                 "kestDllRegisterServer", "kestDllUnregisterServer", "DllRegisterServer",
                                 "DllUnregisterServer", "DllGetVersion"};
  // Equality works both ways: a missing entry point fails, and so does any further symbol that
  // becomes visible.
  EXPECT_EQ(names, expected);
}

TEST(SystemLibrary, LoadingRegistersItsTextsAndUnloadingWithdrawsThem) {
  // Declared outside the block because the handle's value is used again after the unload, to show
  // that it no longer finds any text.
  win::HMODULE module;
  {
    Library library;
    module = library.get();
    ASSERT_NE(module, nullptr);
    std::u16string text;
    ASSERT_TRUE(win::LoadStringText(module, 109, &text));
    EXPECT_EQ(text, u"Preparing to package");
    ASSERT_TRUE(win::LoadStringText(module, 121, &text));
    EXPECT_EQ(text, u"MultiPatch");
    ASSERT_TRUE(win::LoadStringText(module, 136, &text));
    EXPECT_EQ(text, u"%dGB");
  }
  // Checked first, since a library still held elsewhere would not have run its detach.
  EXPECT_FALSE(IsLoaded(SystemLibrary()));
  std::u16string text;
  EXPECT_FALSE(win::LoadStringText(module, 109, &text));
}

TEST(SystemLibrary, LanguageLibraryLivesFromAttachToDetach) {
  kest::test::TempDir dir;
  // The language library is looked for beside the main one, in resources/<language>/ and under the
  // same base name. Working on copies gives a folder in which de is the only language.
  fs::create_directories(dir / "lib/resources/de");
  fs::copy_file(SystemLibrary(), dir / "lib/libkestGeoprocessing.so");
  const fs::path language = dir / "lib/resources/de/libkestGeoprocessing.res.so";
  fs::copy_file(kest::test::BuildLibDir() / "libmodule_test_language.so", language);
  ::setenv("KEST_LANGUAGE", "de-AT", 1);  // no library for de-AT: the one for de is taken
  {
    Library library(dir / "lib/libkestGeoprocessing.so");
    ASSERT_NE(library.get(), nullptr);
    EXPECT_TRUE(IsLoaded(language));
  }
  EXPECT_FALSE(IsLoaded(language));
  EXPECT_FALSE(IsLoaded(dir / "lib/libkestGeoprocessing.so"));
}

// Each test starts from an empty registry and leaves nothing for the next, also in one process.
class Registration : public testing::Test {
 protected:
  void SetUp() override { kest::test::UseFreshRegistry(); }
  void TearDown() override {
    // Injected failures are cleared before the registry is replaced, so one left armed by a test
    // that stopped early cannot strike here or in the next test.
    win::hooks::ResetAll();
    kest::test::UseFreshRegistry();
  }
};

class Creation : public Registration {};

// A key (and, with a name, a text value in it) below HKEY_CLASSES_ROOT.
void WriteClassesKey(const std::u16string& path, const std::u16string& name = u"", const std::u16string& text = u"") {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr),
            kOk);
  if (!name.empty()) {
    // The size is in bytes and includes the NUL: "an older library" has 16 characters, so 34
    // bytes.
    EXPECT_EQ(win::RegSetValueExW(key, name.c_str(), 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                                  static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t))),
              kOk);
  }
  win::RegCloseKey(key);
}

TEST_F(Registration, RegisteringTwiceLeavesOneSetAndUnregisteringRemovesIt) {
  Library library;
  ASSERT_EQ(library.Register(), win::S_OK);
  // The state after one clean registration is the measure for the second one.
  std::set<std::string> once = ClassesRoot();
  EXPECT_TRUE(once.count("HKCR\\CLSID\\" + kBundlewright + "\\InprocServer32 | ThreadingModel | Apartment"));
  EXPECT_TRUE(once.count("HKCR\\kestGeoprocessing.PackageHelperX.1\\CLSID |  | " + kReader));
  // What an older registration left under the same keys goes with the new one.
  const std::u16string clsid = U16("CLSID\\" + kBundlewright);
  // Three kinds of leftovers: an extra value in a key that is written again, an extra subkey below
  // the class id, and one below the ProgID. Overwriting values alone would leave all three, so the
  // comparison with the first state shows that the old keys are cleared.
  WriteClassesKey(clsid + u"\\InprocServer32", u"Stale", u"an older library");
  WriteClassesKey(clsid + u"\\Obsolete");
  WriteClassesKey(u"kestGeoprocessing.PackageHelperX\\Obsolete");
  ASSERT_EQ(library.Register(), win::S_OK);
  EXPECT_EQ(ClassesRoot(), once);

  ASSERT_EQ(library.Unregister(), win::S_OK);
  EXPECT_EQ(ClassesRoot(), std::set<std::string>{"HKCR\\CLSID"});
  EXPECT_EQ(library.Unregister(), win::S_OK);  // already gone: still a success
}

TEST_F(Registration, UnregisteringWhatWasNeverRegisteredTouchesNothing) {
  Library library;
  EXPECT_EQ(library.Unregister(), win::S_OK);
  // Not even the CLSID key may appear, whereas after a real registration it stays behind.
  EXPECT_TRUE(ClassesRoot().empty());
}

TEST_F(Registration, AnInterruptedRegistrationIsRemovedCompletely) {
  Library library;
  for (const char* operation : {"RegCreateKeyExW", "RegSetValueExW"}) {
    int failures = 0;
    // Each pass fails one later call. If registration makes k such calls, passes 1 to k fail and
    // pass k + 1 succeeds and ends the loop; 300 is only a bound that must stay above k.
    for (int n = 1; n < 300; ++n) {
      SCOPED_TRACE(std::string(operation) + " call " + std::to_string(n));
      // Each pass needs an empty registry, or keys from the pass before would blur what this one
      // left.
      kest::test::UseFreshRegistry();
      win::hooks::FailNthCall(operation, n, win::ERROR_ACCESS_DENIED);
      win::HRESULT hr = library.Register();
      // Disarmed before unregistering, so that the cleanup is tested without failures of its own.
      win::hooks::ResetAll();
      if (hr == win::S_OK) break;  // past the last call
      ++failures;
      // The injected error code is not passed on; callers see plain E_FAIL.
      EXPECT_EQ(hr, win::E_FAIL);
      EXPECT_EQ(library.Unregister(), win::S_OK);
      std::set<std::string> left = ClassesRoot();
      // The shared parent may or may not exist yet, depending on where the failure struck, so it
      // is left out of the check.
      left.erase("HKCR\\CLSID");
      // The message is evaluated only when the expectation fails, and then the set has a first
      // element.
      EXPECT_TRUE(left.empty()) << *left.begin();
    }
    EXPECT_GT(failures, 30) << operation;  // every class's keys were interrupted somewhere
  }
}

TEST_F(Registration, FailedUnregistrationStillTriesEveryClass) {
  Library library;
  ASSERT_EQ(library.Register(), win::S_OK);
  win::hooks::FailNthCall("RegDeleteKeyW", 1, win::ERROR_ACCESS_DENIED);  // the first class's first key
  // One failure decides the result, although the other two classes are removed, as the checks
  // below show.
  EXPECT_EQ(library.Unregister(), win::E_FAIL);
  win::hooks::ResetAll();
  std::set<std::string> left = ClassesRoot();
  EXPECT_TRUE(AnyKeyOf(left, kBundlewright, "Bundlewright"));
  EXPECT_FALSE(AnyKeyOf(left, kSchema, "FeatureDefinitionPackageManagerX"));
  EXPECT_FALSE(AnyKeyOf(left, kReader, "PackageHelperX"));
  // With the failure gone, a second call finishes what the first left, so unregistering can be
  // repeated after an error.
  EXPECT_EQ(library.Unregister(), win::S_OK);
  EXPECT_EQ(ClassesRoot(), std::set<std::string>{"HKCR\\CLSID"});
}

TEST_F(Registration, TheFirstClassThatFailsStopsRegistration) {
  Library library;
  // The category entries are written through this component, so its failure strikes in the middle
  // of the first class: TypeLib is already there, Implemented Categories is not, and the later
  // classes are never begun.
  win::hooks::FailClassCreation(win::CLSID_StdComponentCategoriesMgr, win::E_ACCESSDENIED);
  EXPECT_EQ(library.Register(), win::E_FAIL);
  win::hooks::ResetAll();
  std::set<std::string> written = ClassesRoot();
  EXPECT_TRUE(written.count("HKCR\\CLSID\\" + kBundlewright + "\\TypeLib"));  // what was written stays
  EXPECT_FALSE(written.count("HKCR\\CLSID\\" + kBundlewright + "\\Implemented Categories"));
  EXPECT_FALSE(AnyKeyOf(written, kSchema, "FeatureDefinitionPackageManagerX"));
  EXPECT_FALSE(AnyKeyOf(written, kReader, "PackageHelperX"));
}

TEST_F(Registration, TheLibraryPathIsWrittenWholeAtAnyLength) {
  kest::test::TempDir dir;
  fs::path folder = dir.path();
  while (folder.string().size() < 400) folder /= std::string(60, 'd');
  // The loop above adds 61 characters a step, a slash and 60 letters, until the folder has at
  // least 400. That is well past the 260 of MAX_PATH, while each component stays short enough for
  // the file system.
  fs::create_directories(folder);
  const fs::path copy = folder / "libkestGeoprocessing.so";
  fs::copy_file(SystemLibrary(), copy);
  Library library(copy);
  ASSERT_NE(library.get(), nullptr);
  ASSERT_EQ(library.Register(), win::S_OK);
  EXPECT_TRUE(ClassesRoot().count("HKCR\\CLSID\\" + kReader + "\\InprocServer32 |  | " + copy.string()));
  EXPECT_EQ(library.Unregister(), win::S_OK);
}

TEST_F(Creation, EachClassIsMadeThroughTheRegistryAndTheLibraryUnloadsAfterwards) {
  {
    // The block ends before anything is created, which drops this reference to the library.
    // Creation then has to find and load it through the registered path.
    Library library;
    ASSERT_EQ(library.Register(), win::S_OK);
  }
  struct Case {
    const char16_t* progId;
    const win::CLSID* clsid;
    const win::IID* iid;
  } cases[] = {
      {u"kestGeoprocessing.Bundlewright", &kest::CLSID_Bundlewright, &kest::IID_IBundlewright},
      {u"kestGeoprocessing.FeatureDefinitionPackageManagerX", &kest::CLSID_FeatureDefinitionPackageManagerX,
       &kest::IID_IFeatureDefinitionPackageManagerX},
      {u"kestGeoprocessing.PackageHelperX", &kest::CLSID_PackageHelperX, &kest::IID_IPackageHelperX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.progId));
    // Both ProgIDs must lead to the same class id.
    for (const std::u16string& progId : {std::u16string(c.progId), std::u16string(c.progId) + u".1"}) {
      win::CLSID clsid;
      ASSERT_EQ(win::CLSIDFromProgID(progId.c_str(), &clsid), win::S_OK);
      EXPECT_EQ(clsid, *c.clsid);
    }
    win::ComPtr<win::IUnknown> object;
    ASSERT_EQ(win::CoCreateInstance(*c.clsid, nullptr, win::CLSCTX_ALL, *c.iid, object.put_void()), win::S_OK);
    EXPECT_TRUE(IsLoaded(SystemLibrary()));
    // This is a second reference to the same object, so both pointers have to be released before
    // the library can go.
    auto identity = object.As<host::IClassID>();
    ASSERT_TRUE(identity);
    win::BSTR progId = nullptr;
    ASSERT_EQ(identity->GetProgID(&progId), win::S_OK);
    EXPECT_EQ(std::u16string(progId), std::u16string(c.progId) + u".1");
    // GetProgID hands the string over to the caller, who frees it.
    win::SysFreeString(progId);

    win::CoFreeUnusedLibraries();  // the object holds the library
    EXPECT_TRUE(IsLoaded(SystemLibrary()));
    // With both references gone the library reports itself unused and is unloaded, so the next
    // class starts again from the registry alone.
    identity = nullptr;
    object = nullptr;
    win::CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(SystemLibrary()));
  }
}

}  // namespace
