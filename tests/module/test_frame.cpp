// The module frame linked into the test program: class objects, the lock count behind
// DllCanUnloadNow, the identity of the three classes (their interface, IClassID, aggregation),
// and the message texts with and without a language library.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/com/IClassID.h"
#include "kestGeoprocessing.h"
#include "module/Frame.h"
#include "module/Module.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using win::HRESULT;

// The name serves only to label failures; the tests work with the two ids.
struct ClassInfo {
  const char* name;
  const win::CLSID* clsid;
  const win::IID* iid;
};

// The first entry must stay Bundlewright: EveryBuilderSlotRefusesMissingArguments takes
// kClasses[0] and asks it for IBundlewright.
const ClassInfo kClasses[] = {
    {"Bundlewright", &kest::CLSID_Bundlewright, &kest::IID_IBundlewright},
    {"FeatureDefinitionPackageManagerX", &kest::CLSID_FeatureDefinitionPackageManagerX,
     &kest::IID_IFeatureDefinitionPackageManagerX},
    {"PackageHelperX", &kest::CLSID_PackageHelperX, &kest::IID_IPackageHelperX},
};

const char g_anchor = 0;
// The frame is linked into this program, so the module that contains g_anchor is the one to hand
// to DllMain as the library's own.
win::HINSTANCE TestProgram() { return win::ModuleFromAddress(&g_anchor); }

// Uses EXPECT because gtest's ASSERT macros return without a value and fit only void functions.
// After a failure the caller gets an empty pointer and has to test it.
win::ComPtr<win::IClassFactory> ClassObject(const win::CLSID& clsid) {
  win::ComPtr<win::IClassFactory> factory;
  EXPECT_EQ(DllGetClassObject(clsid, win::IID_IClassFactory, factory.put_void()), win::S_OK);
  return factory;
}

// Goes the way a client does, class object first and then CreateInstance. The factory is released
// on return, so afterwards only the object itself holds the library.
win::ComPtr<win::IUnknown> NewObject(const ClassInfo& c) {
  win::ComPtr<win::IUnknown> object;
  auto factory = ClassObject(*c.clsid);
  if (factory) {
    EXPECT_EQ(factory->CreateInstance(nullptr, win::IID_IUnknown, object.put_void()), win::S_OK);
  }
  return object;
}

// An outer object that aggregates one of the classes.
class Outer final : public win::IUnknown {
 public:
  // Answers only IUnknown itself, which makes this object the identity of the aggregate, and sends
  // other ids to the inner object. Before inner is set, such ids are refused.
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    if (iid == win::IID_IUnknown) {
      *out = static_cast<win::IUnknown*>(this);
      AddRef();
      return win::S_OK;
    }
    return inner ? inner->QueryInterface(iid, out) : win::E_NOINTERFACE;
  }
  win::ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, since the tests keep this object on the stack.
  win::ULONG Release() override { return --refs; }
  win::IUnknown* inner = nullptr;
  win::ULONG refs = 1;
};

// Attaches before each test and detaches after it, so class objects cached by one test are not
// carried into the next.
class FrameTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DllMain(TestProgram(), win::DLL_PROCESS_ATTACH, nullptr), win::TRUE); }
  void TearDown() override { EXPECT_EQ(DllMain(TestProgram(), win::DLL_PROCESS_DETACH, nullptr), win::TRUE); }
};

TEST_F(FrameTest, ClassObjectRequests) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(kest::CLSID_Bundlewright, win::IID_IClassFactory, nullptr), win::E_POINTER);
  // A type library id is a well-formed GUID that names no class, so the lookup itself has to fail.
  EXPECT_EQ(DllGetClassObject(kest::LIBID_kestGeoprocessing, win::IID_IClassFactory, &out),
            win::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(1);
  // A class object is a class factory, not an object of its class.
  EXPECT_EQ(DllGetClassObject(kest::CLSID_Bundlewright, kest::IID_IBundlewright, &out), win::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // None of the refused requests above may leave a reference or a lock behind.
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
}

TEST_F(FrameTest, OneClassObjectPerClass) {
  std::vector<win::IClassFactory*> seen;
  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    auto first = ClassObject(*c.clsid);
    auto second = ClassObject(*c.clsid);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    // The ComPtrs of earlier rounds are gone, but their addresses can still be compared: the
    // module keeps its class objects until detach, so no address is used again meanwhile.
    for (win::IClassFactory* other : seen) EXPECT_NE(other, first.get());
    seen.push_back(first.get());
  }
}

// The threads spin on one flag and then ask together, which makes it likely that several find no
// class object yet. All must end up with the same pointer, and releasing their references must
// leave the library free to unload.
TEST_F(FrameTest, ThreadsAskingAtOnceGetTheSameClassObject) {
  constexpr int kThreads = 8;
  std::vector<win::IUnknown*> got(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      DllGetClassObject(kest::CLSID_PackageHelperX, win::IID_IUnknown, reinterpret_cast<void**>(&got[i]));
    });
  go = true;
  for (std::thread& t : threads) t.join();
  for (win::IUnknown* p : got) {
    EXPECT_EQ(p, got[0]);
    if (p) p->Release();
  }
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
}

// Takes the holders away one at a time: the client's factory reference, the object, its tear-off
// and last the server lock. The answer must stay S_FALSE until the last is gone.
TEST_F(FrameTest, CanUnloadOnlyWhenNothingHoldsTheLibrary) {
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    auto factory = ClassObject(*c.clsid);
    EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);  // a client holds the class object
    win::ComPtr<win::IUnknown> object;
    // Asks for the class's own interface but keeps it as IUnknown, which each COM interface begins
    // with.
    ASSERT_EQ(factory->CreateInstance(nullptr, *c.iid, object.put_void()), win::S_OK);
    factory->LockServer(win::TRUE);
    factory = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);  // the object and the server lock
    win::ComPtr<host::IClassID> classId;
    ASSERT_EQ(object->QueryInterface(host::IClassID::kIID, classId.put_void()), win::S_OK);
    object = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);  // the tear-off keeps the object
    classId = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);  // the server lock
    // The lock belongs to the module and not to the pointer it was set through, so a newly fetched
    // class object can undo it. That temporary is released at the end of the statement, before the
    // next check.
    ClassObject(*c.clsid)->LockServer(win::FALSE);
    EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
  }
}

// Checks both directions: the class's interface and IClassID are given, while common COM
// interfaces and those of the other two classes are refused with a null pointer.
TEST_F(FrameTest, EachClassAnswersItsInterfaceAndClassIdOnly) {
  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    auto object = NewObject(c);
    ASSERT_TRUE(object);
    win::ComPtr<win::IUnknown> own;
    ASSERT_EQ(object->QueryInterface(*c.iid, own.put_void()), win::S_OK);
    win::ComPtr<win::IUnknown> identity;
    ASSERT_EQ(own->QueryInterface(win::IID_IUnknown, identity.put_void()), win::S_OK);
    // COM requires one IUnknown pointer per object, whichever interface is asked, so these two
    // must be equal.
    EXPECT_EQ(identity.get(), object.get());

    std::vector<const win::IID*> refused{&win::IID_ISupportErrorInfo, &win::IDispatch::kIID, &win::IID_IPersist,
                                         &win::IID_IClassFactory};
    // Ids are compared by address, which works because both sides point into the same kClasses
    // rows. Each class thus gets four common ids plus two from the others, six refusals in all.
    for (const ClassInfo& other : kClasses)
      if (other.iid != c.iid) refused.push_back(other.iid);
    for (const win::IID* iid : refused) {
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(object->QueryInterface(*iid, &out), win::E_NOINTERFACE);
      EXPECT_EQ(out, nullptr);
    }

    // IClassID: a new tear-off each time, which reports the class and forwards to its owner.
    win::ComPtr<host::IClassID> first, second;
    ASSERT_EQ(object->QueryInterface(host::IClassID::kIID, first.put_void()), win::S_OK);
    ASSERT_EQ(own->QueryInterface(host::IClassID::kIID, second.put_void()), win::S_OK);
    EXPECT_NE(first.get(), second.get());
    win::CLSID clsid = win::GUID_NULL;
    EXPECT_EQ(first->GetCLSID(&clsid), win::S_OK);
    // clsid started as GUID_NULL, so a match shows that GetCLSID wrote it.
    EXPECT_EQ(clsid, *c.clsid);
    EXPECT_EQ(first->GetCLSID(nullptr), win::E_INVALIDARG);
    EXPECT_EQ(first->GetProgID(nullptr), win::E_INVALIDARG);
    win::BSTR progId = nullptr;
    EXPECT_EQ(first->GetProgID(&progId), win::REGDB_E_CLASSNOTREG);  // nothing registered here
    EXPECT_EQ(progId, nullptr);
    win::ComPtr<win::IUnknown> viaTearOff;
    ASSERT_EQ(first->QueryInterface(*c.iid, viaTearOff.put_void()), win::S_OK);
    // The tear-off passes the request to its owner, which answers with the same interface pointer
    // as a direct request, not with a wrapper.
    EXPECT_EQ(viaTearOff.get(), own.get());
  }
}

// Repeats the aggregation rules for each real class through its class object: only IUnknown may be
// asked for at creation, and the interfaces obtained later count on the outer object.
TEST_F(FrameTest, EachClassCanBeAggregated) {
  for (const ClassInfo& c : kClasses) {
    SCOPED_TRACE(c.name);
    auto factory = ClassObject(*c.clsid);
    Outer outer;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, *c.iid, &out), win::CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, win::IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), win::S_OK);
    factory = nullptr;

    win::IUnknown* own = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(*c.iid, reinterpret_cast<void**>(&own)), win::S_OK);
    // Traced on: identity takes the count to 3 and back to 2, classId takes it to 3, and the
    // releases of classId and own bring it down to 1.
    EXPECT_EQ(outer.refs, 2u);
    win::IUnknown* identity = nullptr;
    ASSERT_EQ(own->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&identity)), win::S_OK);
    EXPECT_EQ(identity, static_cast<win::IUnknown*>(&outer));
    identity->Release();
    host::IClassID* classId = nullptr;
    ASSERT_EQ(own->QueryInterface(host::IClassID::kIID, reinterpret_cast<void**>(&classId)), win::S_OK);
    EXPECT_EQ(outer.refs, 3u);  // the tear-off holds the controlling (outer) object
    classId->Release();
    own->Release();
    EXPECT_EQ(outer.refs, 1u);
    // The outer object's count is back at 1, but the inner object still lives through outer.inner
    // and keeps the library loaded.
    EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);
    // This is the inner object's own count, so reaching 0 destroys it whatever the outer count
    // says.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
  }
}

// Every slot is built: called without its arguments, each refuses them, and none answers that it
// is not implemented (a slot left unwired would).
TEST_F(FrameTest, EveryBuilderSlotRefusesMissingArguments) {
  auto b = NewObject(kClasses[0]).As<kest::IBundlewright>();
  ASSERT_TRUE(b);
  // The slots take different numbers of arguments, so each call is wrapped to one signature. The
  // lambdas refer to b by reference and must not outlive it.
  std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"PackageProject", [&] { return b->PackageProject(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageMap", [&] { return b->PackageMap(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageMaps", [&] { return b->PackageMaps(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageLayers", [&] { return b->PackageLayers(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageLocator", [&] { return b->PackageLocator(nullptr, nullptr, nullptr, nullptr); }},
      {"CreateOfflineMap", [&] { return b->CreateOfflineMap(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageMapTiles", [&] { return b->PackageMapTiles(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageTask", [&] { return b->PackageTask(nullptr, nullptr, nullptr, nullptr); }},
      {"CreateServiceDefinitionItemInfo", [&] { return b->CreateServiceDefinitionItemInfo(nullptr, nullptr, nullptr); }},
      {"ComputeExtentWGS84", [&] { return b->ComputeExtentWGS84(nullptr, nullptr, nullptr); }},
      {"PackageVectorTiles", [&] { return b->PackageVectorTiles(nullptr, nullptr, nullptr, nullptr); }},
      {"PackageTileCache", [&] { return b->PackageTileCache(nullptr, nullptr, nullptr, nullptr); }},
      {"CreateVectorTileItemInfo", [&] { return b->CreateVectorTileItemInfo(nullptr); }},
      {"AddLocatorsToMobilePackage", [&] { return b->AddLocatorsToMobilePackage(nullptr, nullptr, 0); }},
      {"PackageDeepLearning", [&] { return b->PackageDeepLearning(nullptr, nullptr, nullptr, nullptr); }},
  };
  for (auto& [name, call] : calls) {
    const HRESULT hr = call();
    EXPECT_TRUE(win::FAILED(hr)) << name;
    // E_NOTIMPL is a failure code too, so the check above would let an unwired slot pass.
    EXPECT_NE(hr, win::E_NOTIMPL) << name;
  }
}

TEST_F(FrameTest, PlainRegistrationEntriesLeaveTheRegistryAlone) {
  EXPECT_EQ(DllRegisterServer(), win::S_OK);
  EXPECT_EQ(DllUnregisterServer(), win::S_OK);
  // Asks each root for its subkey number 0. The answer that there are no more items means that the
  // root has no subkey at all.
  for (win::HKEY root : {win::HKEY_CLASSES_ROOT, win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) {
    char16_t name[256];
    // Serves as both input and output of the call, so it is set to the buffer's size anew for each
    // root.
    win::DWORD chars = 256;
    EXPECT_EQ(win::RegEnumKeyExW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS));
  }
}

// Stands outside the FrameTest fixture because it attaches and detaches twice itself and looks at
// the class object in between.
TEST(FrameLifetime, DetachReleasesTheClassObjects) {
  ASSERT_EQ(DllMain(TestProgram(), win::DLL_PROCESS_ATTACH, nullptr), win::TRUE);
  win::IClassFactory* held = nullptr;
  ASSERT_EQ(DllGetClassObject(kest::CLSID_Bundlewright, win::IID_IClassFactory, reinterpret_cast<void**>(&held)),
            win::S_OK);
  EXPECT_EQ(held->AddRef(), 3u);  // the module's, ours, this one
  held->Release();
  DllMain(TestProgram(), win::DLL_PROCESS_DETACH, nullptr);
  // Before detach the count was back at 2, the module's and held. Detach leaves 1, and this AddRef
  // makes it 2; the two releases below then end the object.
  EXPECT_EQ(held->AddRef(), 2u);  // the module's reference is gone
  held->Release();
  held->Release();

  // Attached again, the class objects are made afresh.
  ASSERT_EQ(DllMain(TestProgram(), win::DLL_PROCESS_ATTACH, nullptr), win::TRUE);
  win::ComPtr<win::IClassFactory> again;
  EXPECT_EQ(DllGetClassObject(kest::CLSID_Bundlewright, win::IID_IClassFactory, again.put_void()), win::S_OK);
  // Given back before detach, so that no client reference outlives the module's.
  again = nullptr;
  DllMain(TestProgram(), win::DLL_PROCESS_DETACH, nullptr);
}

// ---- message texts -------------------------------------------------------------------------

struct Text {
  win::UINT id;
  const char16_t* text;
};

// The library's own table.
const Text kOwnTexts[] = {
    {109, u"Preparing to package"},
    {110, u"Preparing data"},
    {111, u"Compressing package"},
    {112, u"Finishing package"},
    {113, u"Making package info files"},
    {114, u"Other"},
    {115, u"Annotation"},
    {116, u"Dimension"},
    {117, u"Raster Catalog"},
    {118, u"Point"},
    {119, u"Line"},
    {120, u"Polygon"},
    {121, u"MultiPatch"},
    {126, u"Generating map tiles"},
    {128, u"%1!s! of %2!s!, estimating time remaining"},
    {129, u"%1!s! of %2!s!, %3!d! hours at %4!d! kbps"},
    {130, u"%1!s! of %2!s!, %3!d! minutes at %4!d! kbps"},
    {131, u"%1!s! of %2!s!, %3!d! seconds at %4!d! kbps"},
    {132, u"Uploading package"},
    {133, u"%dB"},
    {134, u"%dKB"},
    {135, u"%dMB"},
    {136, u"%dGB"},
};

TEST(Messages, WithoutALanguageLibraryEveryTextComesFromTheLibrarysOwnTable) {
  ::setenv("KEST_LANGUAGE", "de-DE", 1);  // a language, but no library for it
  ASSERT_EQ(DllMain(TestProgram(), win::DLL_PROCESS_ATTACH, nullptr), win::TRUE);
  // With no language library found, the lookup falls back to the library's own module.
  EXPECT_EQ(kest::LocalizedResourceModule(), TestProgram());
  // Each text is read twice: through LoadMessage, and directly from the string table registered
  // for the module. This shows that the table was really registered, not just that LoadMessage
  // knows the words.
  for (const Text& t : kOwnTexts) {
    EXPECT_EQ(kest::LoadMessage(t.id), t.text) << t.id;
    std::u16string registered;
    EXPECT_TRUE(win::LoadStringText(TestProgram(), t.id, &registered)) << t.id;
    EXPECT_EQ(registered, t.text) << t.id;
  }
  // An id without a text gives an empty string, not an error.
  EXPECT_EQ(kest::LoadMessage(9999), u"");
  DllMain(TestProgram(), win::DLL_PROCESS_DETACH, nullptr);
  std::u16string gone;
  EXPECT_FALSE(win::LoadStringText(TestProgram(), 109, &gone));  // withdrawn at detach
}

TEST(Messages, ALanguageLibraryBesideTheLibraryGivesTheTexts) {
  // A copy of the system library with a language library where it looks for one.
  kest::test::TempDir dir;
  // The translation is looked for below the library's own directory, in resources and then a
  // folder named after the language, here de-DE.
  fs::create_directories(dir / "lib/resources/de-DE");
  fs::copy_file(kest::test::BuildLibDir() / "libkestGeoprocessing.so", dir / "lib/libkestGeoprocessing.so");
  // The file is renamed on copying: the expected name is the library's, with .res.so in place of
  // .so.
  fs::copy_file(kest::test::BuildLibDir() / "libmodule_test_language.so",
                dir / "lib/resources/de-DE/libkestGeoprocessing.res.so");
  ::setenv("KEST_LANGUAGE", "de-DE", 1);
  win::HMODULE library = win::LoadLibraryW(kest::test::U16(dir / "lib/libkestGeoprocessing.so").c_str());
  ASSERT_NE(library, nullptr);

  // DllMain and LoadMessage are the ones linked into this program; passing the copy's handle makes
  // them treat the copy as their library and search beside it.
  ASSERT_EQ(DllMain(library, win::DLL_PROCESS_ATTACH, nullptr), win::TRUE);
  // A different module than the library shows that the language library was found; the texts below
  // show that it is also used.
  EXPECT_NE(kest::LocalizedResourceModule(), library);
  EXPECT_EQ(kest::LoadMessage(109), u"Paket wird vorbereitet");
  EXPECT_EQ(kest::LoadMessage(112), u"Paket wird abgeschlossen");
  EXPECT_EQ(kest::LoadMessage(118), u"Punkt");
  // The placeholder comes back unfilled: LoadMessage only fetches the text and leaves the
  // formatting to its caller.
  EXPECT_EQ(kest::LoadMessage(133), u"%d Byte");
  // A text the translation lacks comes from the library's own table.
  EXPECT_EQ(kest::LoadMessage(110), u"Preparing data");
  EXPECT_EQ(kest::LoadMessage(121), u"MultiPatch");
  DllMain(library, win::DLL_PROCESS_DETACH, nullptr);
  // Detach also drops the language module, so no handle to it is left behind.
  EXPECT_EQ(kest::LocalizedResourceModule(), nullptr);
  // Unloaded only after detach, which was still given this handle. dir was declared first and so
  // is destroyed last, after the library has been let go.
  win::FreeLibrary(library);
}

}  // namespace
