// A locator in a map package: a locator object consolidated beside the map, a locator package
// unpacked into it or referred to by its item id, what is no locator, and the failures of each.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builders/MapPackage.h"
#include "host/locators/Locators.h"
#include "host/objects/Hooks.h"
#include "host/objects/PropertySet.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

constexpr const char* kLocatorItemId = "6f1d2c3b-4a5e-4f60-8b7c-9d0e1f2a3b4c";

fs::path SampleMap() { return SamplesDir() / "City" / "Downtown.mapx"; }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// The address locators the host offers in folder.
win::ComPtr<host::ILocator> AddressLocator(const fs::path& folder) {
  win::ComPtr<host::ILocatorWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory), win::S_OK);
  win::ComPtr<host::ILocatorWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(folder).c_str(), workspace.put()), win::S_OK);
  win::ComPtr<host::IArray> all;
  EXPECT_EQ(workspace->GetLocators(host::kLocatorKindSingle, u"Address", all.put()), win::S_OK);
  win::ComPtr<win::IUnknown> first;
  if (all) all->get_Element(0, first.put());
  return first ? first.As<host::ILocator>() : win::ComPtr<host::ILocator>();
}

void WriteLocator(const fs::path& path, const std::string& name) {
  WriteText(path, R"({"type": "KestLocator", "name": ")" + name + R"(", "role": "Address", "files": [{"path": ")" +
                      path.stem().string() + R"(.lox"}]})");
  WriteText(path.parent_path() / (path.stem().string() + ".lox"), "b\t1\t2\na\t3\t4\n");
}

// A locator package: its item file and a locator.
fs::path MakeLocatorPackage(const fs::path& folder) {
  const fs::path content = folder / "content";
  WriteText(content / "kestinfo" / "item.pkinfo",
            std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkinfo Culture=\"en-US\">\n<ID>") + kLocatorItemId +
                "</ID>\n<name>Streets</name>\n<version>3.7</version>\n<size>-1</size>\n<created></created>\n"
                "<type>Locator Package</type>\n<servable>false</servable>\n<packagelocation></packagelocation>\n"
                "<pkinfolocation></pkinfolocation>\n</pkinfo>\n");
  WriteLocator(content / "p30" / "Streets" / "Streets.loc", "Streets");
  const fs::path archive = folder / "Streets.gcpk";
  std::string output;
  EXPECT_EQ(kest::test::Run("cd " + Quote(content) + " && 7z a -t7z " + Quote(archive) + " kestinfo p30", &output), 0)
      << output;
  return archive;
}

// The system library registered, as a host would have it, so that its package helper can be
// created by class id.
void RegisterSystemLibrary() {
  const fs::path library = kest::test::BuildLibDir() / "libkestGeoprocessing.so";
  win::HMODULE module = win::LoadLibraryW(U16(library).c_str());
  ASSERT_TRUE(module) << "the system library must be built: " << library;
  auto entry = reinterpret_cast<kest::DllRegisterServerFn>(win::GetProcAddress(module, kest::kRegisterServerEntry));
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry(), win::S_OK);
}

class MapLocator : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    host::ClearRecordedConsolidations();
    host::ClearRecordedLocatorPreparations();
  }
  void TearDown() override { win::hooks::ResetAll(); }

  win::ComPtr<host::IPropertySet> MobileOptions() {
    auto o = NewOptions();
    SetBool(o.get(), u"PackageForMobile", win::VARIANT_TRUE);
    return o;
  }

  win::HRESULT Package(Object& object, host::IPropertySet* options, const fs::path& map = SampleMap()) {
    return object.Interface()->PackageMap(B(map).get(), B(package).get(), options, nullptr);
  }

  std::vector<host::ConsolidationCall> LocatorConsolidations() {
    std::vector<host::ConsolidationCall> out;
    for (const auto& c : host::RecordedConsolidations())
      if (c.method == u"ConsolidateLocator") out.push_back(c);
    return out;
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  TempDir out, x, fixtures;
  fs::path package = out / "Old Town.mmpk";
  Object b;
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

TEST_F(MapLocator, ALocatorObjectIsConsolidatedIntoItsOwnFolderWithinTheMapsExtent) {
  auto locator = AddressLocator(SamplesDir() / "City" / "locators");
  ASSERT_TRUE(locator);
  auto options = MobileOptions();
  SetObject(options.get(), u"Locator", locator.get());
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));

  // The locator's folder holds it, with the data file it names from outside its own folder.
  EXPECT_EQ(ReadFile(x / "locator" / "Streets" / "p30" / "Streets" / "Streets.lox"),
            ReadFile(SamplesDir() / "City" / "locators" / "Streets" / "Streets.lox"));
  EXPECT_TRUE(fs::exists(x / "locator" / "Streets" / "p30" / "Streets" / "roads.geojson"));
  const auto calls = LocatorConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs, std::vector<std::u16string>{U16(SamplesDir() / "City" / "locators" / "Streets" / "Streets.loc")});
  EXPECT_EQ(calls[0].stage, U16(out / "0" / "locator" / "Streets"));
  EXPECT_EQ(calls[0].flags, std::vector<bool>{true});
  EXPECT_TRUE(calls[0].extent);  // the map's own
  // The consolidation wrote no runtime copy ("p11"): there is nothing to prepare.
  EXPECT_TRUE(host::RecordedLocatorPreparations().empty());

  const std::vector<std::string> keywords = TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml"));
  ASSERT_FALSE(keywords.empty());
  EXPECT_EQ(keywords.back(), "Locator");
}

TEST_F(MapLocator, AMapWithoutAnExtentClipsNothing) {
  WriteMap(fixtures / "Bare.mapx", "Bare", {"kest:layer/a"}, "[" + FeatureDefinition("kest:layer/a", "A") + "]");
  auto options = MobileOptions();
  SetObject(options.get(), u"Locator", AddressLocator(SamplesDir() / "City" / "locators").get());
  ASSERT_EQ(Package(b, options.get(), fixtures / "Bare.mapx"), win::S_OK);
  const auto calls = LocatorConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].extent);
}

TEST_F(MapLocator, ALocatorsNameNamesOneFolderBelowLocatorAndNoOther) {
  WriteLocator(fixtures / "locators" / "Evil" / "Evil.loc", "../../escaped");
  auto options = MobileOptions();
  SetObject(options.get(), u"Locator", AddressLocator(fixtures / "locators").get());
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  const auto calls = LocatorConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stage, U16(out / "0" / "locator" / ".._.._escaped"));
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Old Town.mmpk"});
  for (const std::string& name : ArchiveFileNames(package))
    // The map and its data lie at the package root in a mobile package.
    EXPECT_TRUE(name.rfind("locator/.._.._escaped/", 0) == 0 || name == "Downtown.mapx" ||
                name == "Downtown.geodatabase" || name.rfind("commondata/", 0) == 0 ||
                name.rfind("kestinfo/", 0) == 0 || name == "Old Town.info")
        << name;
}

TEST_F(MapLocator, WhatIsNoLocatorIsPassedOver) {
  win::ComPtr<host::IPropertySet> notALocator = NewOptions();
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
  };
  const Case cases[] = {
      {"a number", [](host::IPropertySet* o) { SetInt(o, u"Locator", 7); }},
      {"an object that is no locator", [&](host::IPropertySet* o) { SetObject(o, u"Locator", notALocator.get()); }},
      {"an empty object", [](host::IPropertySet* o) { SetObject(o, u"Locator", nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = MobileOptions();
    c.set(options.get());
    host::ClearRecordedConsolidations();
    Object fresh;
    TempDir unpacked;
    ASSERT_EQ(Package(fresh, options.get()), win::S_OK);
    EXPECT_TRUE(LocatorConsolidations().empty());
    ASSERT_TRUE(ExtractArchive(package, unpacked.path()));
    EXPECT_FALSE(fs::exists(unpacked / "locator"));
    const std::vector<std::string> keywords = TypeKeywords(ReadFile(unpacked / "kestinfo" / "iteminfo.xml"));
    EXPECT_EQ(std::count(keywords.begin(), keywords.end(), "Locator"), 0);
    fs::remove(package);
  }
}

TEST_F(MapLocator, ALocatorPackageIsUnpackedIntoLocator) {
  const fs::path locatorPackage = MakeLocatorPackage(fixtures.path());
  auto options = MobileOptions();
  SetText(options.get(), u"Locator", U16(locatorPackage));
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "locator" / "kestinfo" / "item.pkinfo"), ReadFile(fixtures / "content" / "kestinfo" / "item.pkinfo"));
  EXPECT_TRUE(fs::exists(x / "locator" / "p30" / "Streets" / "Streets.loc"));
  // A locator package is no locator object: no keyword for it.
  const std::vector<std::string> keywords = TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml"));
  EXPECT_EQ(std::count(keywords.begin(), keywords.end(), "Locator"), 0);
}

TEST_F(MapLocator, ByReferenceTheLocatorPackageIsNamedByItsItemIdAlone) {
  RegisterSystemLibrary();
  const fs::path locatorPackage = MakeLocatorPackage(fixtures.path());
  auto options = MobileOptions();
  SetText(options.get(), u"Locator", U16(locatorPackage));
  SetBool(options.get(), u"LocatorByRef", win::VARIANT_TRUE);
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(EntriesOf(x / "locator"), std::set<std::string>{"locator.json"});
  EXPECT_EQ(nlohmann::json::parse(ReadFile(x / "locator" / "locator.json")), nlohmann::json({{"id", kLocatorItemId}}));

  // "LocatorByRef" counts only as VARIANT_TRUE.
  fs::remove(package);
  SetBool(options.get(), u"LocatorByRef", 1);
  Object fresh;
  TempDir unpacked;
  ASSERT_EQ(Package(fresh, options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, unpacked.path()));
  EXPECT_TRUE(fs::exists(unpacked / "locator" / "kestinfo" / "item.pkinfo"));
  EXPECT_FALSE(fs::exists(unpacked / "locator" / "locator.json"));
}

TEST_F(MapLocator, ALocatorThatFailsEndsTheBuild) {
  RegisterSystemLibrary();
  const fs::path locatorPackage = MakeLocatorPackage(fixtures.path());
  WriteText(fixtures / "damaged.gcpk", "PK not really an archive");
  auto objectOptions = [&] {
    auto o = MobileOptions();
    SetObject(o.get(), u"Locator", AddressLocator(SamplesDir() / "City" / "locators").get());
    return o;
  };
  auto packageOptions = [&](const fs::path& path, bool byReference) {
    auto o = MobileOptions();
    SetText(o.get(), u"Locator", U16(path));
    if (byReference) SetBool(o.get(), u"LocatorByRef", win::VARIANT_TRUE);
    return o;
  };
  struct Case {
    const char* name;
    std::function<win::ComPtr<host::IPropertySet>()> options;
    std::function<void()> arm;
    win::HRESULT expected;
    bool stageStays;
  };
  const Case cases[] = {
      {"the locator's consolidation", objectOptions,
       [] { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateLocator", 1, host::E_CONSOLIDATE_COPY_FAILED); },
       host::E_CONSOLIDATE_COPY_FAILED, false},
      {"no locator workspace factory", objectOptions,
       [] { win::hooks::FailClassCreation(host::CLSID_LocatorWorkspaceFactory, win::REGDB_E_CLASSNOTREG); }, win::E_FAIL,
       false},
      {"no file at the locator package's path", [&] { return packageOptions(fixtures / "none.gcpk", false); }, [] {},
       win::E_INVALIDARG, false},
      {"a damaged locator package", [&] { return packageOptions(fixtures / "damaged.gcpk", false); }, [] {}, win::E_FAIL,
       false},
      {"no package helper", [&] { return packageOptions(locatorPackage, true); },
       [] { win::hooks::FailClassCreation(kest::CLSID_PackageHelperX, win::REGDB_E_CLASSNOTREG); }, win::E_FAIL, false},
      {"locator.json cannot be written", [&] { return packageOptions(locatorPackage, true); },
       [] { host::hooks::FailNthCall("FileStream.Open", 1, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)); },
       win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = c.options();
    c.arm();
    Object fresh;
    EXPECT_EQ(Package(fresh, options.get()), c.expected);
    if (c.stageStays) {
      EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"0"});
      EXPECT_FALSE(fs::exists(out / "0" / "locator" / "locator.json"));
      fs::remove_all(out / "0");
    }
    ExpectNothingLeft();
    win::hooks::ResetAll();
  }
}

TEST_F(MapLocator, RuntimeLocatorsArePreparedInOrderUntilOneFails) {
  const fs::path runtime = fixtures / "p11";
  WriteLocator(runtime / "A" / "A.loc", "A");
  WriteLocator(runtime / "B" / "B.loc", "B");
  WriteText(runtime / "C" / "C.loc", R"({"type": "KestLocator", "name": "C", "role": "POI", "files": []})");
  b->trackCancel = nullptr;
  ASSERT_EQ(kest::PrepareRuntimeLocators(*b, host::String(U16(runtime))), win::S_OK);
  EXPECT_EQ(host::RecordedLocatorPreparations(),
            (std::vector<std::u16string>{U16(runtime / "A" / "A.loc"), U16(runtime / "B" / "B.loc")}));
  EXPECT_EQ(ReadFile(runtime / "A" / "A.locr"), "a\t3\t4\nb\t1\t2\n");

  host::ClearRecordedLocatorPreparations();
  host::hooks::FailNthCall("LocatorWorkspaceFactory.PrepareLocator", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(kest::PrepareRuntimeLocators(*b, host::String(U16(runtime))), win::E_ACCESSDENIED);
  EXPECT_EQ(host::RecordedLocatorPreparations().size(), 1u);
  win::hooks::ResetAll();

  // The tracker is the object's.
  Tracker t;
  t.tracker->StopAtQuestion(1);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  EXPECT_EQ(kest::PrepareRuntimeLocators(*b, host::String(U16(runtime))), win::E_ABORT);

  EXPECT_EQ(kest::PrepareRuntimeLocators(*b, host::String(U16(fixtures / "missing"))), win::S_OK);
  host::hooks::FailNthCall("LocatorWorkspaceFactory.OpenFromFile", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(kest::PrepareRuntimeLocators(*b, host::String(U16(runtime))), win::E_ACCESSDENIED);
}

}  // namespace
