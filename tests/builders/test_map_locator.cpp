// A locator in a map package: a locator object consolidated beside the map, a locator package
// unpacked into it or referred to by its item id, what is no locator, and the failures of each.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "archive/C7ZipWriter.h"
#include "builders/MapCommon.h"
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
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Builds mobile map packages whose "Locator" option holds a locator object, the path of a locator
// package, or something else, and checks what arrives under "locator" in the package. The host
// records consolidations and locator preparations, so the tests can also see which folder a
// locator was staged in, what extent clipped it and which copies were prepared. Helpers write
// small locators and a locator package with a known item id. The last test leaves the map build
// aside and calls PrepareRuntimeLocators directly. Records and hooks are shared state, cleared
// before a count is taken and after a failure was armed.
constexpr const char* kLocatorItemId = "6f1d2c3b-4a5e-4f60-8b7c-9d0e1f2a3b4c";

fs::path SampleMap() { return SamplesDir() / "City" / "Downtown.mapx"; }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// The address locators the host offers in folder.
win::ComPtr<host::ILocator> AddressLocator(const fs::path& folder) {
  // Goes through the same factory class that the failure tests disable, so it has to run before
  // such a failure is armed.
  win::ComPtr<host::ILocatorWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory), win::S_OK);
  win::ComPtr<host::ILocatorWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(folder).c_str(), workspace.put()), win::S_OK);
  win::ComPtr<host::IArray> all;
  EXPECT_EQ(workspace->GetLocators(host::kLocatorKindSingle, u"Address", all.put()), win::S_OK);
  win::ComPtr<win::IUnknown> first;
  // Takes only the first locator of role "Address". With no array or no element, first stays null
  // and the result is an empty pointer, which the caller has to check.
  if (all) all->get_Element(0, first.put());
  return first ? first.As<host::ILocator>() : win::ComPtr<host::ILocator>();
}

// The locator's name and its file name are separate: the file and its index follow the path's
// stem, while name goes into the JSON as it is. That lets a test give an ordinary file a name such
// as "../../escaped".
void WriteLocator(const fs::path& path, const std::string& name) {
  WriteText(path, R"({"type": "KestLocator", "name": ")" + name + R"(", "role": "Address", "files": [{"path": ")" +
                      path.stem().string() + R"(.lox"}]})");
  // Written with b before a, so that the sorted runtime index can be told from a plain copy.
  WriteText(path.parent_path() / (path.stem().string() + ".lox"), "b\t1\t2\na\t3\t4\n");
}

// The ID is the value that must reappear in locator.json when the package is only referred to.
std::string LocatorPkinfo() {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkinfo Culture=\"en-US\">\n<ID>") + kLocatorItemId +
         "</ID>\n<name>Streets</name>\n<version>3.7</version>\n<size>-1</size>\n<created></created>\n"
         "<type>Locator Package</type>\n<servable>false</servable>\n<packagelocation></packagelocation>\n"
         "<pkinfolocation></pkinfolocation>\n</pkinfo>\n";
}

// A locator package written by the archive writer: a hand-written item file and a locator.
fs::path MakeLocatorPackage(const fs::path& folder) {
  // The content folder stays beside the archive, so a test can compare unpacked files with their
  // source.
  const fs::path content = folder / "content";
  WriteText(content / "kestinfo" / "item.pkinfo", LocatorPkinfo());
  WriteLocator(content / "p30" / "Streets" / "Streets.loc", "Streets");
  const fs::path archive = folder / "Streets.gcpk";
  std::vector<std::u16string> files;
  // TreeOf marks folders with a trailing '/'; only files are passed to the writer.
  for (const std::string& name : TreeOf(content))
    if (name.back() != '/') files.push_back(U16(content / name));
  kestSevenZip::C7ZipWriter writer;
  EXPECT_EQ(writer.Initialize(nullptr), win::S_OK);
  EXPECT_EQ(writer.Create(B(archive).get()), win::S_OK);
  // The content folder is given as the base, so entries are stored relative to it, such as
  // "kestinfo/item.pkinfo", and not under the temp folder's path.
  EXPECT_EQ(writer.Compress(files, U16(content).c_str(), true, false, nullptr), win::S_OK);
  return archive;
}


class MapLocator : public testing::Test {
 protected:
  // The records are kept by the host and not by the fixture, so they would otherwise still hold
  // the calls of earlier tests.
  void SetUp() override {
    kest::test::UseFreshRegistry();
    host::ClearRecordedConsolidations();
    host::ClearRecordedLocatorPreparations();
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // Makes a new option set on each call, so cases do not see one another's options.
  win::ComPtr<host::IPropertySet> MobileOptions() {
    auto o = NewOptions();
    SetBool(o.get(), u"PackageForMobile", win::VARIANT_TRUE);
    return o;
  }

  // The output path is the same for all builds of a test, which is why loops delete the package
  // after each successful one.
  win::HRESULT Package(Object& object, host::IPropertySet* options, const fs::path& map = SampleMap()) {
    return object.Interface()->PackageMap(B(map).get(), B(package).get(), options, nullptr);
  }

  // A map build consolidates its map as well, so only calls of the locator's method are kept, in
  // the order they were made.
  std::vector<host::ConsolidationCall> LocatorConsolidations() {
    std::vector<host::ConsolidationCall> out;
    for (const auto& c : host::RecordedConsolidations())
      if (c.method == u"ConsolidateLocator") out.push_back(c);
    return out;
  }

  // Requires an empty output folder, so it suits failed builds only; a finished package would
  // count as a leftover. The temp folder is compared with its entries from before the test.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  TempDir out, x, fixtures;
  fs::path package = out / "Old Town.mmpk";
  Object b;
  // Initialized after the TempDir members, so entries they add to the temp folder belong to the
  // snapshot.
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

// Follows one locator object through consolidation, preparation and the item file, then repeats
// the build with a runtime folder that cannot be opened.
TEST_F(MapLocator, ALocatorObjectIsConsolidatedIntoItsOwnFolderAndPrepared) {
  auto locator = AddressLocator(SamplesDir() / "City" / "locators");
  ASSERT_TRUE(locator);
  auto options = MobileOptions();
  SetObject(options.get(), u"Locator", locator.get());
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  ASSERT_TRUE(SevenZipAccepts(package));
  ASSERT_TRUE(ExtractArchive(package, x.path()));

  // The locator's folder holds its runtime copy ("p11", the form a map package's readers take),
  // with the data file it names from outside its own folder and the runtime index.
  const fs::path copy = x / "locator" / "Streets" / "p11";
  EXPECT_EQ(ReadFile(copy / "Streets.lox"), ReadFile(SamplesDir() / "City" / "locators" / "Streets" / "Streets.lox"));
  EXPECT_TRUE(fs::exists(copy / "roads.geojson"));
  EXPECT_FALSE(ReadFile(copy / "Streets.locr").empty());
  // Only the runtime copy may be left; a second form of the locator beside "p11" would fail here.
  EXPECT_EQ(EntriesOf(x / "locator" / "Streets"), std::set<std::string>{"p11"});
  const auto calls = LocatorConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs, std::vector<std::u16string>{U16(SamplesDir() / "City" / "locators" / "Streets" / "Streets.loc")});
  // The stage is the folder "0" in the output folder, and the locator gets a folder of its own
  // name below it.
  EXPECT_EQ(calls[0].stage, U16(out / "0" / "locator" / "Streets"));
  EXPECT_EQ(calls[0].flags, std::vector<bool>{true});
  EXPECT_EQ(calls[0].release, 101);
  // The path lies in the stage, so it is the copy that is prepared, before compression, and not
  // the caller's locator.
  EXPECT_EQ(host::RecordedLocatorPreparations(), std::vector<std::u16string>{U16(out / "0" / "locator" / "Streets" / "p11" / "Streets.loc")});

  const std::vector<std::string> keywords = TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml"));
  ASSERT_FALSE(keywords.empty());
  // The keyword has to be the last one, not merely present.
  EXPECT_EQ(keywords.back(), "Locator");

  // When its runtime copy does not open, nothing is prepared and the package is made.
  fs::remove(package);
  host::ClearRecordedLocatorPreparations();
  // Armed after the options were filled, because finding the locator opens a folder through the
  // same call. From here on it fails each time, until TearDown resets the hooks.
  host::hooks::FailEveryCall("LocatorWorkspaceFactory.OpenFromFile", win::E_ACCESSDENIED);
  Object fresh;
  EXPECT_EQ(Package(fresh, options.get()), win::S_OK);
  EXPECT_TRUE(host::RecordedLocatorPreparations().empty());
}

TEST_F(MapLocator, TheLocatorIsClippedToTheCallersExtentElseTheMapsElseNothing) {
  // This map states no extent, so there is nothing to fall back on in the last case.
  WriteMap(fixtures / "Bare.mapx", "Bare", {"kest:layer/a"}, "[" + FeatureDefinition("kest:layer/a", "A") + "]");
  auto envelope = [](double xmin, double ymin, double xmax, double ymax) {
    win::ComPtr<host::IEnvelope> e;
    EXPECT_EQ(win::CoCreate(host::CLSID_Envelope, &e), win::S_OK);
    // NaN is not equal to itself, so a NaN xmin skips PutCoords and the envelope stays as it was
    // created, without coordinates.
    if (xmin == xmin) e->PutCoords(xmin, ymin, xmax, ymax);
    return e;
  };
  const double none = std::nan("");
  struct Case {
    const char* name;
    fs::path map;
    win::ComPtr<host::IEnvelope> extent;  // the "Extent" option (none when NULL)
    std::vector<double> clip;             // what the locator is clipped to (none when empty)
  };
  // The caller's extent wins if it has coordinates. An envelope made with NaN counts as no extent,
  // so the second case ends with the map's 8.525, 47.355, 8.565, 47.385, just like the third.
  const Case cases[] = {
      {"the caller's extent", SampleMap(), envelope(8.54, 47.36, 8.55, 47.37), {8.54, 47.36, 8.55, 47.37}},
      {"an empty extent gives the map's", SampleMap(), envelope(none, 0, 0, 0), {8.525, 47.355, 8.565, 47.385}},
      {"no extent gives the map's", SampleMap(), nullptr, {8.525, 47.355, 8.565, 47.385}},
      {"a map without an extent clips nothing", fixtures / "Bare.mapx", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = MobileOptions();
    SetObject(options.get(), u"Locator", AddressLocator(SamplesDir() / "City" / "locators").get());
    // A null extent leaves the option out altogether, which is a different input from an empty
    // envelope.
    if (c.extent) SetObject(options.get(), u"Extent", c.extent.get());
    host::ClearRecordedConsolidations();
    Object fresh;
    ASSERT_EQ(Package(fresh, options.get(), c.map), win::S_OK);
    const auto calls = LocatorConsolidations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].extent, !c.clip.empty());
    // ASSERT on the size keeps the loop below within the recorded box. With nothing to clip to,
    // both sizes are 0 and the loop does not run.
    ASSERT_EQ(calls[0].extentBox.size(), c.clip.size());
    for (size_t i = 0; i < c.clip.size(); ++i) EXPECT_NEAR(calls[0].extentBox[i], c.clip[i], 1e-9);
    fs::remove(package);
  }
}

TEST_F(MapLocator, ALocatorsNameNamesOneFolderBelowLocatorAndNoOther) {
  // Taken as a path, this name would lead from out/0/locator up two levels to out/escaped, outside
  // the stage.
  WriteLocator(fixtures / "locators" / "Evil" / "Evil.loc", "../../escaped");
  auto options = MobileOptions();
  SetObject(options.get(), u"Locator", AddressLocator(fixtures / "locators").get());
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  const auto calls = LocatorConsolidations();
  ASSERT_EQ(calls.size(), 1u);
  // Each '/' of the name becomes '_', so "../../escaped" turns into the single folder name
  // ".._.._escaped" and the dots no longer climb.
  EXPECT_EQ(calls[0].stage, U16(out / "0" / "locator" / ".._.._escaped"));
  // Shows that no "escaped" folder appeared beside the package and that the stage is gone.
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Old Town.mmpk"});
  for (const std::string& name : ArchiveFileNames(package))
    // The map and its data lie at the package root in a mobile package.
    EXPECT_TRUE(name.rfind("locator/.._.._escaped/", 0) == 0 || name == "Downtown.mapx" ||
                name == "Downtown.geodatabase" || name.rfind("commondata/", 0) == 0 ||
                name.rfind("kestinfo/", 0) == 0 || name == "Old Town.info")
        << name;
}

// A "Locator" value of the wrong kind is not an error: the build succeeds as if the option were
// not set, with no consolidation, no folder and no keyword.
TEST_F(MapLocator, WhatIsNoLocatorIsPassedOver) {
  // A property set is a real object that simply does not offer the locator interface, unlike the
  // null object in the last case.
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
    // A new folder for each case; files unpacked by an earlier one could otherwise hide or fake a
    // "locator" folder.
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

// With a text instead of an object, the option names a package file. Its content is taken over
// with its own layout, item file included, directly below "locator" and not below a folder with
// the locator's name.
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
  // Building by reference relies on the package helper class, as the failure case "no package
  // helper" shows, and the registry starts fresh in each test.
  RegisterSystemLibrary();
  const fs::path locatorPackage = MakeLocatorPackage(fixtures.path());
  auto options = MobileOptions();
  SetText(options.get(), u"Locator", U16(locatorPackage));
  SetBool(options.get(), u"LocatorByRef", win::VARIANT_TRUE);
  ASSERT_EQ(Package(b, options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // The reference replaces the content: nothing of the package is unpacked beside locator.json.
  EXPECT_EQ(EntriesOf(x / "locator"), std::set<std::string>{"locator.json"});
  // Parsed before comparing, so spacing does not matter, but any key besides "id" would fail.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(x / "locator" / "locator.json")), nlohmann::json({{"id", kLocatorItemId}}));

  // "LocatorByRef" counts only as VARIANT_TRUE.
  fs::remove(package);
  // VARIANT_TRUE is -1, so 1 is non-zero yet not true in this sense, and the package is unpacked
  // as if the option were missing.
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
  // Starts with the letters of a zip signature but has no archive behind them, so it is opening
  // the archive that must fail, not finding the file.
  WriteText(fixtures / "damaged.gcpk", "PK not really an archive");
  // A package with an entry that would leave the folder it is unpacked into.
  ASSERT_EQ(kest::archive_test::MakeArchive(fixtures / "hostile.gcpk", true,
                                            {{u"kestinfo/item.pkinfo", LocatorPkinfo()}, {u"..\\x", "escaped"}}),
            win::S_OK);
  // Options are made by functions, not stored ready in the table, so each case gets its own set at
  // the moment it runs.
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
    // Whether the stage folder is still there after the failure. That is expected of the
    // locator.json case alone.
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
      {"an entry out of the locator folder", [&] { return packageOptions(fixtures / "hostile.gcpk", false); }, [] {},
       win::E_FAIL, false},
      {"no package helper", [&] { return packageOptions(locatorPackage, true); },
       [] { win::hooks::FailClassCreation(kest::CLSID_PackageHelperX, win::REGDB_E_CLASSNOTREG); }, win::E_FAIL, false},
      {"locator.json cannot be written", [&] { return packageOptions(locatorPackage, true); },
       [] { host::hooks::FailNthCall("FileStream.Open", 1, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)); },
       win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: making the options may itself create the locator workspace factory, so a
    // failure armed earlier would hit the helper and not the build.
    auto options = c.options();
    c.arm();
    Object fresh;
    EXPECT_EQ(Package(fresh, options.get()), c.expected);
    if (c.stageStays) {
      EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"0"});
      EXPECT_FALSE(fs::exists(out / "0" / "locator" / "locator.json"));
      // The test removes the remaining stage itself, so that the check below holds for this case
      // too.
      fs::remove_all(out / "0");
    }
    ExpectNothingLeft();
    win::hooks::ResetAll();
  }
}

// Calls the preparation step on its own, which makes it possible to try its settings and a folder
// that is missing without a whole map build.
TEST_F(MapLocator, RuntimeLocatorsArePreparedInOrder) {
  const fs::path runtime = fixtures / "p11";
  WriteLocator(runtime / "A" / "A.loc", "A");
  WriteLocator(runtime / "B" / "B.loc", "B");
  // Has the role "POI" and is absent from the expected list: only address locators are prepared.
  WriteText(runtime / "C" / "C.loc", R"({"type": "KestLocator", "name": "C", "role": "POI", "files": []})");
  const host::String folder(U16(runtime));
  b->trackCancel = nullptr;
  ASSERT_EQ(kest::PrepareRuntimeLocators(*b, folder, {}), win::S_OK);
  EXPECT_EQ(host::RecordedLocatorPreparations(),
            (std::vector<std::u16string>{U16(runtime / "A" / "A.loc"), U16(runtime / "B" / "B.loc")}));
  // The index was written with b before a; the runtime index holds the same entries sorted.
  EXPECT_EQ(ReadFile(runtime / "A" / "A.locr"), "a\t3\t4\nb\t1\t2\n");

  // The map package and the offline map stop at the first failure; the locator package prepares
  // every locator and reports the first failure. A folder that does not open holds nothing to
  // prepare, except for the locator package.
  struct Case {
    const char* name;
    // Left empty, the first failure ends the work and a folder that does not open counts as
    // success. With the second flag set, all locators are tried and the folder's error is
    // returned.
    kest::RuntimePreparation how;
    std::function<void()> arm;
    fs::path folder;
    win::HRESULT expected;
    // A failed preparation is recorded too, so with two address locators a first failure gives 1
    // when the work stops there and 2 when it goes on.
    size_t prepared;
  };
  const Case cases[] = {
      {"first failure stops", {}, [] { host::hooks::FailNthCall("LocatorWorkspaceFactory.PrepareLocator", 1, win::E_ACCESSDENIED); },
       runtime, win::E_ACCESSDENIED, 1},
      {"every one is tried", {false, true},
       [] { host::hooks::FailNthCall("LocatorWorkspaceFactory.PrepareLocator", 1, win::E_ACCESSDENIED); }, runtime,
       win::E_ACCESSDENIED, 2},
      {"no such folder", {}, [] {}, fixtures / "missing", win::S_OK, 0},
      {"no such folder for the locator package", {false, true}, [] {}, fixtures / "missing",
       win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND), 0},
      {"the folder does not open", {},
       [] { host::hooks::FailNthCall("LocatorWorkspaceFactory.OpenFromFile", 1, win::E_ACCESSDENIED); }, runtime,
       win::S_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::ClearRecordedLocatorPreparations();
    c.arm();
    EXPECT_EQ(kest::PrepareRuntimeLocators(*b, host::String(U16(c.folder)), c.how), c.expected);
    EXPECT_EQ(host::RecordedLocatorPreparations().size(), c.prepared);
    // In the cases that expect no preparation or stop early, an armed failure must not carry over
    // to the next call.
    win::hooks::ResetAll();
  }

  // The tracker is the object's.
  Tracker t;
  // Set up only after the table, since a tracker that stops at the first question would end those
  // calls as well. The function takes no tracker argument, so E_ABORT can come only through the
  // object's trackCancel.
  t.tracker->StopAtQuestion(1);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  EXPECT_EQ(kest::PrepareRuntimeLocators(*b, folder, {}), win::E_ABORT);
}

}  // namespace
