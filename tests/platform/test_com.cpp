// The COM runtime: an in-process server found through the registry alone (by class id and by
// ProgID), loaded once and unloaded when it says it can be, aggregation, run-time registered
// classes, the class-creation failure hook and the component category manager.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/platform/testserver/TestServer.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::CLSID_TestWidget;
using kest::test::ITestWidget;

namespace {

// Not put into the registry by any test here, so lookups of it have to fail.
constexpr GUID kUnknownClass{0x0BADC0DE, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
constexpr GUID kRuntimeClass{0x71C2B0A5, 0x0E5C, 0x4C4B, {0x8A, 0x77, 0x21, 0x0E, 0x9F, 0x31, 0x5D, 0x10}};
// Differs from kRuntimeClass in the last byte alone, 0x11 against 0x10.
constexpr GUID kOtherCategory{0x71C2B0A5, 0x0E5C, 0x4C4B, {0x8A, 0x77, 0x21, 0x0E, 0x9F, 0x31, 0x5D, 0x11}};

fs::path ServerPath() { return kest::test::BuildLibDir() / KEST_TEST_COMSERVER_FILE; }

std::u16string Text(REFGUID g) {
  char16_t buffer[40];
  // The text form has 38 characters with its braces, and the returned count includes the
  // terminator, which makes 39.
  EXPECT_EQ(StringFromGUID2(g, buffer, 40), 39);
  return buffer;
}

// Writes the key's default value when name is null, otherwise the named one. A failed ASSERT
// leaves just this helper, and the calling test goes on.
void SetDefault(const std::u16string& path, const std::u16string& text, const char16_t* name = nullptr) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // The size is in bytes and counts the terminator: "Apartment" has 9 characters, so 20 bytes are
  // stored.
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            0);
  RegCloseKey(key);
}

// Registers a class of an in-process server the way a server registers itself.
void RegisterServerClass(REFCLSID clsid, const std::u16string& library, const std::u16string& progId) {
  std::u16string key = u"CLSID\\" + Text(clsid);
  SetDefault(key, progId);
  SetDefault(key + u"\\InprocServer32", library);
  SetDefault(key + u"\\InprocServer32", u"Apartment", u"ThreadingModel");
  // The class names the versioned ProgID while the plain one leads back to the class id. Lookup by
  // ProgID therefore uses u"Kest.TestWidget", and the reverse lookup returns u"Kest.TestWidget.1".
  SetDefault(key + u"\\ProgID", progId + u".1");
  SetDefault(progId + u"\\CLSID", Text(clsid));
}

bool Loaded(const fs::path& library) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does not
  // load it. A handle that is returned counts as one more reference and must be closed, or the
  // question itself would keep the library loaded.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  // Any failure to open counts as absent, not just a missing key.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != 0) return false;
  RegCloseKey(key);
  return true;
}

void KeyCounts(const std::u16string& path, DWORD* subKeys, DWORD* values) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), 0) << kest::test::U8(path);
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, subKeys, nullptr, nullptr, values, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  RegCloseKey(key);
}

LONG ServerLocks(ITestWidget* w) {
  // Starts at -1 so that a failed call cannot pass for a server without locks.
  LONG locks = -1;
  EXPECT_EQ(w->GetServerLocks(&locks), S_OK);
  return locks;
}

// A plain object with a visible reference count, for class objects and outer objects.
class Counted : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  // Counts without deleting at zero, so a test can read refs after the last release. The count
  // starts at 1 for the test's own reference.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  std::atomic<ULONG> refs{1};
};

// A class object registered at run time; its objects are Counted instances that remember
// which factory made them.
class Factory : public IClassFactory {
 public:
  explicit Factory(int tag) : tag(tag) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Ignores the outer object and the requested interface and hands out the same product each time,
  // with one more reference. Callers should ask for IID_IUnknown, the one interface product
  // answers. The created counter shows which factory was used.
  HRESULT CreateInstance(IUnknown*, REFIID, void** out) override {
    ++created;
    *out = &product;
    product.AddRef();
    return S_OK;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  int tag;
  std::atomic<ULONG> refs{1};
  int created = 0;
  Counted product;
};

class Com : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets an empty registry and registers the widget again, so keys written by one test
    // do not reach the next.
    kest::test::UseFreshRegistry();
    ASSERT_TRUE(fs::exists(ServerPath())) << ServerPath();
    RegisterServerClass(CLSID_TestWidget, kest::test::U16(ServerPath()), u"Kest.TestWidget");
  }
  void TearDown() override {
    // Hooks are cleared first so that an armed failure cannot disturb the clean-up. The test's
    // local pointers are gone by now, so the server can be unloaded and the next test starts
    // without it.
    hooks::ResetAll();
    CoFreeUnusedLibraries();
  }
};

}  // namespace

TEST_F(Com, CreatesAServerClassFoundThroughTheRegistry) {
  // Without this check, a library left over from before would make the later Loaded test
  // meaningless.
  ASSERT_FALSE(Loaded(ServerPath()));
  ComPtr<ITestWidget> byClassId;
  ASSERT_EQ(CoCreate(CLSID_TestWidget, &byClassId), S_OK);
  ASSERT_TRUE(Loaded(ServerPath()));
  // Marks the first widget so that the 0 read from the second proves they are separate objects.
  EXPECT_EQ(byClassId->SetValue(42), S_OK);

  CLSID fromProgId{};
  ASSERT_EQ(CLSIDFromProgID(u"Kest.TestWidget", &fromProgId), S_OK);
  EXPECT_EQ(fromProgId, CLSID_TestWidget);
  ComPtr<ITestWidget> byProgId;
  ASSERT_EQ(CoCreateInstance(fromProgId, nullptr, CLSCTX_INPROC_SERVER, uuidof<ITestWidget>(), byProgId.put_void()),
            S_OK);
  LONG value = -1;
  ASSERT_EQ(byProgId->GetValue(&value), S_OK);
  EXPECT_EQ(value, 0) << "a second object of its own";
  // Each living widget counts as one server lock, and there are two.
  EXPECT_EQ(ServerLocks(byProgId.get()), 2);

  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"Kest.TestWidget.1");
  // The runtime allocated the string, and the caller has to free it with the task allocator.
  CoTaskMemFree(progId);

  // The class object itself, asked for any interface it answers.
  ComPtr<IUnknown> classObject;
  EXPECT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_ALL, nullptr, IID_IUnknown, classObject.put_void()), S_OK);
  ComPtr<ITestWidget> notAFactory;
  // The class object exists, but it is not a widget: the interface is refused on the class object
  // itself, not on an instance.
  EXPECT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_ALL, nullptr, uuidof<ITestWidget>(), notAFactory.put_void()),
            E_NOINTERFACE);
  // Two creations and two class object requests went through the same loaded library. Loaded does
  // not add to this count because it calls dlopen directly.
  EXPECT_EQ(hooks::CallCount("LoadLibraryW"), 1) << "the library is loaded once";
}

TEST_F(Com, LookupFailures) {
  // A library that exists and loads but has no DllGetClassObject, so the lookup gets past the
  // loader and fails at the entry point.
  fs::path platformLibrary = kest::test::BuildLibDir() / "libkestplatform.so";
  ASSERT_TRUE(fs::exists(platformLibrary));
  constexpr GUID kMissingFile{0x0BADC0DE, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};
  constexpr GUID kNoEntryPoint{0x0BADC0DE, 0x1111, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
  constexpr GUID kNotInServer{0x0BADC0DE, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
  constexpr GUID kNoServerKey{0x0BADC0DE, 0x1111, 0x2222, {4, 4, 4, 4, 4, 4, 4, 4}};
  RegisterServerClass(kMissingFile, kest::test::U16(kest::test::ScratchRoot() / "absent.so"), u"Kest.Missing");
  RegisterServerClass(kNoEntryPoint, kest::test::U16(platformLibrary), u"Kest.NoEntry");
  RegisterServerClass(kNotInServer, kest::test::U16(ServerPath()), u"Kest.NotInServer");
  // Writes the class key with no InprocServer32 below it, so the class is known but has no library
  // to load.
  SetDefault(u"CLSID\\" + Text(kNoServerKey), u"Kest.NoServer");
  SetDefault(u"Kest.BadClassId\\CLSID", u"not a class id");

  struct Case {
    const char* what;
    GUID clsid;
    HRESULT expected;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown class", kUnknownClass, REGDB_E_CLASSNOTREG},
           {"class without InprocServer32", kNoServerKey, REGDB_E_CLASSNOTREG},
           {"library file missing", kMissingFile, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
           {"library without DllGetClassObject", kNoEntryPoint, CO_E_ERRORINDLL},
           {"class the server does not know", kNotInServer, CLASS_E_CLASSNOTAVAILABLE},
       }) {
    SCOPED_TRACE(c.what);
    // A junk value shows that a failed creation writes null, so callers do not go on to release
    // garbage.
    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    HRESULT hr = CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&out));
    if (c.expected == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND))
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;  // the loader's code, whatever it says exactly
    else
      EXPECT_EQ(hr, c.expected) << std::hex << hr;
    EXPECT_EQ(out, nullptr);
  }
  // Out-of-process contexts are not served.
  ComPtr<IUnknown> remote;
  // The widget is registered and would be created in-process, so the refusal comes from the
  // requested context alone.
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, remote.put_void()),
            REGDB_E_CLASSNOTREG);

  struct ProgIdCase {
    const char* what;
    const char16_t* progId;
    HRESULT expected;
  };
  for (const auto& c : std::vector<ProgIdCase>{
           {"unknown ProgID", u"Kest.Nothing", REGDB_E_CLASSNOTREG},
           {"class id text that is not one", u"Kest.BadClassId", CO_E_CLASSSTRING},
           {"empty ProgID", u"", CO_E_CLASSSTRING},
           // A separator would make the lookup read some other key: HKCR\CLSID\{...}\CLSID.
           {"ProgID with a separator", u"Kest.TestWidget\\..", CO_E_CLASSSTRING},
       }) {
    SCOPED_TRACE(c.what);
    // Starts as a valid class id, so CLSID_NULL afterwards proves that a failed lookup clears the
    // result.
    CLSID clsid = CLSID_TestWidget;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.expected);
    EXPECT_EQ(clsid, CLSID_NULL);
  }
  LPOLESTR progId = reinterpret_cast<LPOLESTR>(0x1);
  EXPECT_EQ(ProgIDFromCLSID(kUnknownClass, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(CLSIDFromProgID(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(Com, FreeUnusedLibrariesAsksEachServer) {
  {
    ComPtr<ITestWidget> widget;
    ASSERT_EQ(CoCreate(CLSID_TestWidget, &widget), S_OK);
    // The widget is the only thing holding the server here, so this call must leave the library in
    // memory. Calling into the widget afterwards would crash if its code had been unloaded.
    CoFreeUnusedLibraries();
    ASSERT_TRUE(Loaded(ServerPath())) << "an object still lives";
    EXPECT_EQ(widget->SetValue(1), S_OK);

    // A server lock keeps it loaded without any object or class object.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_ALL, nullptr, IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    // Both pointers are dropped before the next attempt, which leaves the server lock as the sole
    // reason to stay loaded.
    factory = nullptr;
    widget = nullptr;
    CoFreeUnusedLibraries();
    ASSERT_TRUE(Loaded(ServerPath())) << "the server is locked";

    // The lock belongs to the server and not to one factory pointer, so a newly fetched class
    // object can release it.
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_ALL, nullptr, IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  }
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(ServerPath())) << "nothing holds the server";

  // And it comes back on the next request.
  ComPtr<ITestWidget> again;
  ASSERT_EQ(CoCreate(CLSID_TestWidget, &again), S_OK);
  // The 1 is the new widget alone; no count is carried over from the earlier load.
  EXPECT_EQ(ServerLocks(again.get()), 1);
  again = nullptr;
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(ServerPath()));
}

TEST_F(Com, AggregationPassesTheOuterObject) {
  // Declared before inner, so it is destroyed after it and is still there while the inner object
  // is released.
  Counted outer;
  ComPtr<IUnknown> inner;
  // Aggregation has to ask for IUnknown. The pointer returned is the inner object's own one, which
  // the outer object would use to control its life.
  ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_ALL, IID_IUnknown, inner.put_void()), S_OK);
  // Taken after the creation, so the comparison below measures just the effect of the query.
  ULONG before = outer.refs;
  ITestWidget* widget = nullptr;
  ASSERT_EQ(inner->QueryInterface(uuidof<ITestWidget>(), reinterpret_cast<void**>(&widget)), S_OK);
  EXPECT_EQ(outer.refs, before + 1) << "the inner object's interfaces count on the outer one";
  // This release goes to the outer object as well, which brings its count back to before.
  widget->Release();
  EXPECT_EQ(outer.refs, before);

  ComPtr<ITestWidget> direct;
  // With an outer object any interface but IUnknown is refused, even one that the class supports.
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_ALL, uuidof<ITestWidget>(), direct.put_void()),
            CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(direct);
}

TEST_F(Com, RunTimeClassesComeFirstAndTheLatestWins) {
  Factory first(1), second(2);
  DWORD cookie1 = 0, cookie2 = 0;
  ASSERT_EQ(CoRegisterClassObject(kRuntimeClass, &first, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie1), S_OK);
  // One reference is the test's own starting count and the other belongs to the registration.
  EXPECT_EQ(first.refs, 2u) << "the runtime keeps one reference";
  ComPtr<IUnknown> obj;
  ASSERT_EQ(CoCreateInstance(kRuntimeClass, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), S_OK);
  EXPECT_EQ(first.created, 1);

  ASSERT_EQ(CoRegisterClassObject(kRuntimeClass, &second, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie2), S_OK);
  EXPECT_NE(cookie1, cookie2);
  ASSERT_EQ(CoCreateInstance(kRuntimeClass, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), S_OK);
  // Both factories are registered for the same class id at this point, and the newer one answers.
  EXPECT_EQ(second.created, 1);

  ASSERT_EQ(CoRevokeClassObject(cookie2), S_OK);
  EXPECT_EQ(second.refs, 1u);
  ASSERT_EQ(CoCreateInstance(kRuntimeClass, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), S_OK);
  // Revoking the newer registration brings the older one back: its counter goes from 1 to 2.
  EXPECT_EQ(first.created, 2);
  // A cookie works once. Using it again is an error and must not touch the remaining registration.
  EXPECT_EQ(CoRevokeClassObject(cookie2), E_INVALIDARG);
  ASSERT_EQ(CoRevokeClassObject(cookie1), S_OK);
  EXPECT_EQ(first.refs, 1u);
  // With both registrations gone the lookup falls through to the registry, which has no entry for
  // this class.
  EXPECT_EQ(CoCreateInstance(kRuntimeClass, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), REGDB_E_CLASSNOTREG);
  obj = nullptr;

  // A run-time class shadows a registered server of the same class id.
  Factory shadow(3);
  DWORD cookie3 = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestWidget, &shadow, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie3), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), S_OK);
  EXPECT_EQ(shadow.created, 1);
  // The library was not loaded at all, so the run-time class was found before the registered
  // server was tried.
  EXPECT_FALSE(Loaded(ServerPath()));
  // obj was declared before shadow and so outlives it at the end of the test. It has to let go of
  // shadow's product here, or its destructor would release an object that no longer exists.
  obj = nullptr;
  ASSERT_EQ(CoRevokeClassObject(cookie3), S_OK);

  // Starts at 7 so that the 0 below must have been written by the failing call.
  DWORD cookie = 7;
  EXPECT_EQ(CoRegisterClassObject(kRuntimeClass, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
}

TEST_F(Com, ClassCreationFailureHookComesFirst) {
  Factory runtimeFactory(1);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kRuntimeClass, &runtimeFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // One failure for each way a class can be found: a server in the registry, a class registered at
  // run time and the runtime's own category manager.
  hooks::FailClassCreation(CLSID_TestWidget, E_ACCESSDENIED);
  hooks::FailClassCreation(kRuntimeClass, E_OUTOFMEMORY);
  hooks::FailClassCreation(CLSID_StdComponentCategoriesMgr, E_FAIL);

  ComPtr<IUnknown> obj;
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), E_ACCESSDENIED);
  EXPECT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_ALL, nullptr, IID_IClassFactory, obj.put_void()), E_ACCESSDENIED);
  EXPECT_FALSE(Loaded(ServerPath())) << "the library is not even loaded";
  EXPECT_EQ(CoCreateInstance(kRuntimeClass, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), E_OUTOFMEMORY);
  // The hook answers before the factory is asked, so nothing was created.
  EXPECT_EQ(runtimeFactory.created, 0);
  ComPtr<ICatRegister> categories;
  EXPECT_EQ(CoCreate(CLSID_StdComponentCategoriesMgr, &categories), E_FAIL);

  hooks::ClearClassCreationFailures();
  // Clearing the failures is enough; the registrations themselves were not affected and work at
  // once.
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), S_OK);
  EXPECT_EQ(CoCreateInstance(kRuntimeClass, nullptr, CLSCTX_ALL, IID_IUnknown, obj.put_void()), S_OK);
  obj = nullptr;
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(Com, CategoryManagerWritesAndRemovesCategoryKeys) {
  ComPtr<ICatRegister> categories;
  ASSERT_EQ(CoCreate(CLSID_StdComponentCategoriesMgr, &categories), S_OK);
  const std::u16string classKey = u"CLSID\\" + Text(CLSID_TestWidget);
  const std::u16string implemented = classKey + u"\\Implemented Categories";
  // The order matters below: a count of 1 with both means the programmable category alone, and
  // both + 1 means the other one.
  CATID both[] = {CATID_Programmable, kOtherCategory};

  ASSERT_EQ(categories->RegisterClassImplCategories(CLSID_TestWidget, 2, both), S_OK);
  DWORD subKeys = 0, values = 0;
  // The category's text is written out instead of built with Text, which also fixes the exact form
  // of the key name.
  KeyCounts(implemented + u"\\{40FC6ED5-2438-11CF-A3DB-080036F12502}", &subKeys, &values);
  // Both counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(subKeys + values, 0u) << "a category is a key with no values";
  EXPECT_TRUE(KeyExists(implemented + u"\\" + Text(kOtherCategory)));

  ASSERT_EQ(categories->UnRegisterClassImplCategories(CLSID_TestWidget, 1, both), S_OK);
  EXPECT_FALSE(KeyExists(implemented + u"\\" + Text(CATID_Programmable)));
  EXPECT_TRUE(KeyExists(implemented)) << "another category remains";
  // The first category was removed above. Removing it again still succeeds, so a repeated
  // unregistration does no harm.
  ASSERT_EQ(categories->UnRegisterClassImplCategories(CLSID_TestWidget, 2, both), S_OK);  // one is gone already
  EXPECT_FALSE(KeyExists(implemented)) << "the empty list goes too";
  // Clean-up stops at the category list; the class must keep its server registration.
  EXPECT_TRUE(KeyExists(classKey + u"\\InprocServer32")) << "nothing else of the class";

  ASSERT_EQ(categories->RegisterClassReqCategories(CLSID_TestWidget, 1, both), S_OK);
  EXPECT_TRUE(KeyExists(classKey + u"\\Required Categories\\" + Text(CATID_Programmable)));
  ASSERT_EQ(categories->UnRegisterClassReqCategories(CLSID_TestWidget, 1, both), S_OK);
  EXPECT_FALSE(KeyExists(classKey + u"\\Required Categories"));

  CATEGORYINFO info{};
  info.catid = kOtherCategory;
  // The language id becomes the name of the value in hexadecimal without a prefix, so 0x409 is
  // read back as u"409".
  info.lcid = 0x409;
  std::u16string description = u"Test category";
  // No terminator is copied. The zero-initialised struct supplies it after the 13 characters.
  std::copy(description.begin(), description.end(), info.szDescription);
  ASSERT_EQ(categories->RegisterCategories(1, &info), S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"Component Categories\\" + Text(kOtherCategory)).c_str(), 0, KEY_READ, &key),
      0);
  char16_t text[64];
  // Holds the buffer's size in bytes on the way in and the size of the data on the way out.
  DWORD bytes = sizeof text, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"409", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), description);
  RegCloseKey(key);
  ASSERT_EQ(categories->UnRegisterCategories(1, both + 1), S_OK);
  EXPECT_FALSE(KeyExists(u"Component Categories\\" + Text(kOtherCategory)));

  EXPECT_EQ(categories->RegisterClassImplCategories(CLSID_TestWidget, 1, nullptr), E_INVALIDARG);
  Counted outer;
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, &outer, CLSCTX_ALL, IID_IUnknown, aggregated.put_void()),
            CLASS_E_NOAGGREGATION);
  // Asking for IUnknown gives back the same pointer, as COM identity requires.
  EXPECT_EQ(categories.As<IUnknown>().get(), static_cast<IUnknown*>(categories.get()));
}

TEST_F(Com, RegistryHooksReachTheCallerNotTheRuntime) {
  // The runtime's own registry lookups are not the calls a test arms failures for.
  hooks::ResetAll();  // also the counts of the set-up's registration
  // Opening, reading, creating and closing keys would all fail for a direct caller from here on.
  // The calls below succeed because the runtime reaches the registry without passing through these
  // hooks.
  for (const char* op : {"RegOpenKeyExW", "RegQueryValueExW", "RegCreateKeyExW", "RegCloseKey"})
    hooks::FailEveryCall(op, ERROR_ACCESS_DENIED);
  ComPtr<ITestWidget> widget;
  EXPECT_EQ(CoCreate(CLSID_TestWidget, &widget), S_OK);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Kest.TestWidget", &clsid), S_OK);
  LPOLESTR progId = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), S_OK);
  CoTaskMemFree(progId);
  ComPtr<ICatRegister> categories;
  ASSERT_EQ(CoCreate(CLSID_StdComponentCategoriesMgr, &categories), S_OK);
  CATID programmable = CATID_Programmable;
  // Writing goes the same way: the category manager creates keys even though RegCreateKeyExW is
  // set to fail.
  EXPECT_EQ(categories->RegisterClassImplCategories(CLSID_TestWidget, 1, &programmable), S_OK);
  // The runtime's accesses are not counted either, so a test can count its own calls without them.
  EXPECT_EQ(hooks::CallCount("RegOpenKeyExW") + hooks::CallCount("RegCreateKeyExW"), 0);
}

TEST_F(Com, ThreadsCreatingAtOnceShareOneLoadedServer) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share failures by reference, which is sound because all of them are joined
    // before it goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kObjects; ++i) {
        ComPtr<ITestWidget> w;
        // SetValue is skipped when the creation failed, so a null pointer is not used. Each widget
        // is released at the end of its round, which makes 800 creations and releases that compete
        // for one server.
        if (CoCreate(CLSID_TestWidget, &w) != S_OK || w->SetValue(i) != S_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Every load but one was given back, so one unload takes the server away.
  CoFreeUnusedLibraries();
  // A load counted too often in a race would keep the library in memory here.
  EXPECT_FALSE(Loaded(ServerPath()));
}

// Does not use the Com fixture because it reads the library file and needs neither registry nor
// runtime.
TEST(ComServer, ExportsOnlyItsTwoEntryPoints) {
  std::string out;
  // Lists the dynamic symbols that the library itself defines. The path is quoted so that spaces
  // in it do not split the command.
  ASSERT_EQ(kest::test::Run("nm -D --defined-only '" + ServerPath().string() + "'", &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line must have an address, a type and a name to count, so blank or shorter lines are
    // skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  // Comparing the whole set catches an extra export as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject"}));
}
