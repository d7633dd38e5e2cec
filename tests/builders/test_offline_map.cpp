// Offline maps from the sample map: the consolidation's keyword and arguments, the result folder
// that replaces an earlier one, the locators (an object, a package by value and by reference),
// and that a failure leaves neither a staging folder nor a result.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "builders/MapCommon.h"
#include "builders/OfflineMap.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "engine/Settings.h"
#include "host/documents/Documents.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/gptools/OfflineSession.h"
#include "host/locators/Locators.h"
#include "host/objects/Hooks.h"
#include "host/objects/geometry/Geometry.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The result expected when free space is low. The literal lies above the range of a signed 32-bit
// value, so the conversion to HRESULT is written out.
constexpr win::HRESULT kMediumFull = static_cast<win::HRESULT>(0x80030070);

// Keeps the order of the entries, which matters because the first map names the result. An empty
// vector gives an array that exists but holds nothing; the tests use that to tell "no maps" from a
// null list. The checks are EXPECT, since ASSERT cannot be used in a function that returns a
// value.
win::ComPtr<host::IStringArray> List(const std::vector<std::u16string>& entries) {
  win::ComPtr<host::IStringArray> list;
  EXPECT_EQ(win::CoCreate(host::CLSID_StringArray, &list), win::S_OK);
  for (const auto& e : entries) list->Add(e.c_str());
  return list;
}

// Opens the folder as a locator workspace, asks it for the single locators of the "Address" kind
// and hands back the first one, so a sample folder with several would yield whichever is listed
// first.
win::ComPtr<host::ILocator> LocatorIn(const fs::path& folder) {
  win::ComPtr<host::ILocatorWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory), win::S_OK);
  win::ComPtr<host::ILocatorWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(folder).c_str(), workspace.put()), win::S_OK);
  win::ComPtr<host::IArray> locators;
  EXPECT_EQ(workspace->GetLocators(host::kLocatorKindSingle, u"Address", locators.put()), win::S_OK);
  win::ComPtr<win::IUnknown> first;
  EXPECT_EQ(locators->get_Element(0, first.put()), win::S_OK);
  return first.As<host::ILocator>();
}


// Keeps the output, the input files and the staging area apart, so that a leftover in one of them
// can be noticed. The members are initialised in the order they are declared: the result path is
// built from the output path, and that from the temporary folder, so moving a line can break the
// ones after it.
class OfflineMap : public testing::Test {
 protected:
  // Settings written by a test go to the registry, hence the fresh one. The clock starts at a set
  // time, so that waits can be measured exactly.
  void SetUp() override {
    kest::test::UseFreshRegistry();
    win::hooks::UseTestClock(1700000000000);
  }
  // Armed failures and a faked amount of free space are global, so they must not outlive the test
  // that set them.
  void TearDown() override { win::hooks::ResetAll(); }

  // A null list of maps means the fixture's single map here. A test that wants to hand a real null
  // list, or another output folder, has to call the interface itself.
  win::HRESULT Create(Object& o, host::IPropertySet* options, host::IStringArray* maps = nullptr,
                      host::ITrackCancel* tracker = nullptr) {
    return o.Interface()->CreateOfflineMap(maps ? maps : mapPaths.get(), B(output).get(), options, tracker);
  }

  // What the last call gave the maps' consolidation ("" when none ran).
  static std::u16string LastMapsKeyword() {
    // The search stops at the first recorded map consolidation, so a caller clears the recordings
    // before the call it wants to look at.
    for (const auto& c : host::RecordedConsolidations())
      if (c.method == u"ConsolidateMaps") return c.keyword;
    // The dash stands for "none recorded" and is what the keyword cases compare with.
    return u"-";
  }

  // The output parent must be completely empty, so even a newly made "Offline" folder counts as a
  // leftover. The system's temporary folder may hold other things, so it is compared with the
  // snapshot taken before the test.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  }

  // Input files made by a test belong in the second folder; in the first they would count as
  // leftovers.
  TempDir out, fixtures;
  fs::path output = out / "Offline";
  fs::path result = output / "Downtown";
  fs::path map = SamplesDir() / "City" / "Downtown.mapx";
  win::ComPtr<host::IStringArray> mapPaths = List({U16(map)});
  Object b;
  Tracker t;
  // Taken while the fixture is constructed, before SetUp and the test body, so whatever a call
  // adds afterwards shows up as a difference.
  std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
};

// Runs with default options and then looks at the call from three sides: the folders on disk, the
// arguments recorded by the host, and the first progress message.
TEST_F(OfflineMap, TheMapsDataGoesIntoAFolderNamedAfterTheFirstMap) {
  // The workflow may change the process-wide current folder, so it is noted here and must be the
  // same after the call.
  const std::u16string cwd = host::CurrentDirectory::Get().u16();
  host::ClearRecordedConsolidations();
  ASSERT_EQ(Create(b, NewOptions().get(), nullptr, t.tracker.get()), win::S_OK);
  EXPECT_EQ(host::CurrentDirectory::Get().u16(), cwd);
  // The staging folder was moved into place: nothing else is left beside the output folder.
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"Offline"}));
  EXPECT_EQ(EntriesOf(output), (std::set<std::string>{"Downtown"}));
  std::set<std::string> tree = TreeOf(result);
  // Paths in the tree are relative to the result, and folders end in a slash, which is how
  // "commondata/" can be told from a file.
  EXPECT_TRUE(tree.count("p30/Downtown.mapx")) << testing::PrintToString(tree);
  EXPECT_TRUE(tree.count("commondata/")) << testing::PrintToString(tree);
  // Searching backwards from position 0 can match only at the very start, so this says that no
  // path begins with "kestinfo". The same word further down a path would be accepted.
  for (const std::string& path : tree) EXPECT_NE(path.rfind("kestinfo", 0), 0u) << path;

  auto calls = host::RecordedConsolidations();
  // An ASSERT, because the lines below index the first entry.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, u"ConsolidateMaps");
  EXPECT_EQ(calls[0].inputs, std::vector<std::u16string>{U16(map)});
  EXPECT_EQ(calls[0].keyword, u"OLM:VECTORONLY");
  EXPECT_EQ(calls[0].text, u"ALL");
  EXPECT_TRUE(calls[0].spatialReference);
  EXPECT_FALSE(calls[0].extent);
  EXPECT_TRUE(calls[0].userData.empty());
  // The whole list is compared, so a switch added, dropped or moved fails as surely as one with a
  // changed value.
  EXPECT_EQ(calls[0].flags, (std::vector<bool>{true, true, false, false, false, false, false, false, true, true, false,
                                              false}));
  EXPECT_EQ(t.progressor->Messages().front(), u"Preparing to package");
}

// Each case sets its options on a fresh property set, runs a fresh object and compares the keyword
// handed to the host. All cases share one output folder, so each result replaces the one of the
// case before.
TEST_F(OfflineMap, TheOptionsMakeTheConfigurationKeyword) {
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    std::u16string keyword;  // "-": no consolidation
  };
  // The parts of the keyword appear in the order network, vector, deleted fields, read-only,
  // basemap, whatever the order in which the options were set.
  const Case cases[] = {
      {"defaults", [](host::IPropertySet*) {}, u"OLM:VECTORONLY"},
      {"read-only data", [](host::IPropertySet* o) { SetInt(o, u"VectorData", 0); }, u"-"},
      {"read-only network",
       [](host::IPropertySet* o) {
         // With vector data at 0 alone nothing is consolidated. Turning the network on brings the
         // consolidation back, without the vector part and marked read-only.
         SetInt(o, u"VectorData", 0);
         SetInt(o, u"Network", 1);
       },
       u"OLM:NETWORKONLY:READONLY"},
      {"everything",
       [](host::IPropertySet* o) {
         SetInt(o, u"VectorData", 2);
         SetInt(o, u"Network", 1);
         SetBool(o, u"BasemapOutput", win::VARIANT_TRUE);
       },
       u"OLM:NETWORKONLY:VECTORONLY:DELETEFIELDS:READONLY:BASEMAP"},
      {"another vector mode", [](host::IPropertySet* o) { SetInt(o, u"VectorData", 5); }, u"OLM:VECTORONLY:READONLY"},
      {"options of other types",
       [](host::IPropertySet* o) {
         // Each value has a type the option does not accept, and the keyword is that of the
         // defaults. Had the text "0" been read as the number 0, VECTORONLY would be missing; had
         // the other two been converted, NETWORKONLY and BASEMAP would appear.
         SetText(o, u"VectorData", u"0");
         SetBool(o, u"Network", win::VARIANT_TRUE);
         SetInt(o, u"BasemapOutput", 1);
       },
       u"OLM:VECTORONLY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.set(options.get());
    host::ClearRecordedConsolidations();
    Object fresh;
    ASSERT_EQ(Create(fresh, options.get()), win::S_OK);
    EXPECT_EQ(LastMapsKeyword(), c.keyword);
    // Without a consolidation the result holds nothing (no locator was asked for).
    if (c.keyword == u"-") {
      // The defaults case ran just before and filled this folder, so an empty tree also shows that
      // the older content was replaced and not merged.
      EXPECT_TRUE(TreeOf(result).empty()) << testing::PrintToString(TreeOf(result));
    }
  }
}

// An envelope without coordinates is passed as an option but must be treated as if no extent had
// been given.
TEST_F(OfflineMap, OnlyAnExtentThatIsNotEmptyReachesTheConsolidation) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    win::ComPtr<host::IEnvelope> envelope;
    ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &envelope), win::S_OK);
    // A newly created envelope is empty until it gets coordinates, so the other case simply leaves
    // it alone.
    if (!empty) envelope->PutCoords(8.4, 47.3, 8.7, 47.5);
    auto options = NewOptions();
    SetObject(options.get(), u"Extent", envelope.get());
    host::ClearRecordedConsolidations();
    Object fresh;
    ASSERT_EQ(Create(fresh, options.get()), win::S_OK);
    auto calls = host::RecordedConsolidations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].extent, !empty);
  }
}

// Covers the final swap: the earlier result survives until the new one is complete, and comes back
// if either of the two moves fails.
TEST_F(OfflineMap, AnEarlierResultIsReplacedOnlyByAFinishedOne) {
  WriteText(result / "old" / "stale.txt", "from before");
  // Read right before the call, so the difference afterwards is the time the call itself waited:
  // 3000 milliseconds on the test clock, none of them real.
  const int64_t before = win::hooks::TestClockNowMs();
  ASSERT_EQ(Create(b, NewOptions().get()), win::S_OK);
  EXPECT_FALSE(fs::exists(result / "old"));
  EXPECT_TRUE(fs::exists(result / "p30" / "Downtown.mapx"));
  // The result's waits go through the platform's clock.
  EXPECT_EQ(win::hooks::TestClockNowMs() - before, 3000);
  EXPECT_EQ(EntriesOf(output), std::set<std::string>{"Downtown"});

  // The earlier result is moved aside first, the new one moved in; either move failing keeps the
  // earlier result as it was and leaves no staging folder.
  // The last two moves of a call are those of the result.
  const int moves = win::hooks::CallCount("MoveFileExW");
  // This run finds an earlier result in place, just as the failing runs below do, so it makes the
  // same moves and its count can be used to aim at the last two.
  Object counting;
  ASSERT_EQ(Create(counting, NewOptions().get()), win::S_OK);
  const int perCall = win::hooks::CallCount("MoveFileExW") - moves;
  // With fewer than two moves the loop would aim at move 0 or below, which is no call at all.
  ASSERT_GE(perCall, 2);
  // No call writes this file, so finding it later proves that the earlier folder itself was kept
  // and not made again.
  WriteText(result / "mine.txt", "added by the user");
  const std::string replaced = ReadFile(result / "p30" / "Downtown.mapx");
  // With 5 moves in a call, for example, the loop fails the 4th and then the 5th, each in a run of
  // its own.
  for (int n : {perCall - 1, perCall}) {
    SCOPED_TRACE(n == perCall - 1 ? "moving the earlier result aside" : "moving the new one in");
    // The number counts moves within one call, so the hooks start afresh before each failure is
    // armed. The test clock is then set again.
    win::hooks::ResetAll();
    win::hooks::UseTestClock(1700000000000);
    win::hooks::FailNthCall("MoveFileExW", n, win::ERROR_ACCESS_DENIED);
    Object failing;
    EXPECT_EQ(Create(failing, NewOptions().get()), win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED));
    win::hooks::ResetAll();
    win::hooks::UseTestClock(1700000000000);
    EXPECT_EQ(ReadFile(result / "mine.txt"), "added by the user");
    EXPECT_EQ(ReadFile(result / "p30" / "Downtown.mapx"), replaced);
    // Neither the staging folder next to the output folder nor, one level down, the folder holding
    // the earlier result while it was aside may remain.
    EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Offline"});
    EXPECT_EQ(EntriesOf(output), std::set<std::string>{"Downtown"});
  }
}

// Tells apart a folder the running call made from one an earlier call left on the same object; a
// failure may delete the first but not the second.
TEST_F(OfflineMap, AFailedCallRemovesOnlyWhatItMade) {
  // A failure with "KeepStageFolderOnError" keeps its staging folder...
  SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolderOnError", 1);
  // The failure comes in the consolidation, by which time the staging folder exists.
  host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateMaps", 1, host::E_CONSOLIDATE_COPY_FAILED);
  EXPECT_EQ(Create(b, NewOptions().get()), host::E_CONSOLIDATE_COPY_FAILED);
  win::hooks::ResetAll();
  // After the failure the object still names its staging folder, which is how the test finds it.
  const fs::path kept = kest::test::U8(b->stageLocation.u16());
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(fs::is_directory(kept));
  // ...which a later call on the same object that fails early never deletes.
  SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolderOnError", 0);
  // Null options and an empty list of maps are both refused before the call has a staging folder
  // of its own. The setting is 0 by now, so it no longer protects the kept folder.
  EXPECT_EQ(Create(b, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(Create(b, NewOptions().get(), List({}).get()), win::E_INVALIDARG);
  EXPECT_TRUE(fs::is_directory(kept));
  // The refused call forgets the old location, so the object does not go on naming a folder that
  // is not its own.
  EXPECT_TRUE(b->stageLocation.IsEmpty());
}

// Since the first map names the result folder, a bad name could lead out of the output folder, and
// an input inside the result would be moved away with it. The refused cases must leave the output
// tree unchanged.
TEST_F(OfflineMap, TheResultsNameAndPlaceAreCheckedBeforeAnythingIsMade) {
  const fs::path copy = CopySample(fixtures / "copy").parent_path();
  // The colon cannot be part of a Windows folder name, which makes this the map whose name needs
  // repair.
  WriteText(copy / "Old:Town.mapx", ReadFile(map));
  // An input lying exactly where the result for "Downtown" goes.
  WriteText(output / "Downtown" / "Downtown.mapx", ReadFile(map));
  struct Case {
    const char* name;
    std::vector<std::u16string> maps;
    win::HRESULT expected;
    const char* folder;  // the result's name in the output folder
  };
  // A trailing slash leaves no name, and ".." would make the result the parent of the output
  // folder. In the fourth case the first map is fine and the second is not, so checking just the
  // map that names the result would miss it.
  const Case cases[] = {
      {"a first map without a name", {U16(fixtures.path()) + u"/"}, win::E_INVALIDARG, nullptr},
      {"a first map named \"..\"", {U16(fixtures / "sub") + u"/.."}, win::E_INVALIDARG, nullptr},
      {"an input map inside the result", {U16(output / "Downtown" / "Downtown.mapx")}, win::E_INVALIDARG, nullptr},
      {"a later input map inside the result", {U16(map), U16(output / "Downtown" / "Downtown.mapx")}, win::E_INVALIDARG,
       nullptr},
      {"a name a folder cannot have is repaired", {U16(copy / "Old:Town.mapx")}, win::S_OK, "Old_Town"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that what an earlier case wrote does not count against a later
    // one.
    const std::set<std::string> before = TreeOf(out.path());
    Object fresh;
    EXPECT_EQ(Create(fresh, NewOptions().get(), List(c.maps).get()), c.expected);
    if (c.folder) {
      // The colon becomes an underscore both in the folder's name and in that of the map inside
      // it.
      EXPECT_TRUE(fs::exists(output / c.folder / "p30" / "Old_Town.mapx")) << testing::PrintToString(TreeOf(output));
    } else {
      EXPECT_EQ(TreeOf(out.path()), before);
    }
  }
  // A missing output folder is made, beside its staging folder.
  const fs::path fresh = out / "new" / "deeper";
  Object object;
  ASSERT_EQ(object.Interface()->CreateOfflineMap(mapPaths.get(), B(fresh).get(), NewOptions().get(), nullptr), win::S_OK);
  EXPECT_EQ(EntriesOf(out / "new"), std::set<std::string>{"deeper"});
  EXPECT_TRUE(fs::exists(fresh / "Downtown" / "p30" / "Downtown.mapx"));
}

// Compares what the host's recorders noted about the session: which operations were called, with
// which values and in which order.
TEST_F(OfflineMap, TheHostObjectsOfTheWorkflowAreToldTheirValues) {
  host::ClearRecordedOfflineSessionCalls();
  host::ClearRecordedGeodatabaseCalls();
  ASSERT_EQ(Create(b, NewOptions().get()), win::S_OK);
  std::vector<std::pair<std::u16string, win::LONG>> calls;
  for (const auto& c : host::RecordedOfflineSessionCalls()) calls.emplace_back(c.operation, c.value);
  // Order and repetition count: one depth, three parents, then the closing value last.
  EXPECT_EQ(calls, (std::vector<std::pair<std::u16string, win::LONG>>{
                       {u"Depth", 4}, {u"Parent", 1}, {u"Parent", 1}, {u"Parent", 1}, {u"Close", win::VARIANT_TRUE}}));
  bool released = false;
  // Looks for one state change to 1 anywhere in the record; other geodatabase calls, before or
  // after it, do not matter.
  for (const auto& c : host::RecordedGeodatabaseCalls()) released = released || (c.operation == u"SetState" && c.value == 1);
  EXPECT_TRUE(released);

  // Without a consolidation there is no chain; the closing object is told in any case.
  host::ClearRecordedOfflineSessionCalls();
  // Null options end the call before any consolidation, yet the closing value is still recorded.
  Object failing;
  EXPECT_EQ(Create(failing, nullptr), win::E_INVALIDARG);
  calls.clear();
  for (const auto& c : host::RecordedOfflineSessionCalls()) calls.emplace_back(c.operation, c.value);
  EXPECT_EQ(calls, (std::vector<std::pair<std::u16string, win::LONG>>{{u"Close", win::VARIANT_TRUE}}));
}

// The option holds a locator object, so a second consolidation follows the one for the maps, and
// the locator's files land below a folder with its own name, "Streets".
TEST_F(OfflineMap, ALocatorObjectIsConsolidatedClippedAndPrepared) {
  auto options = NewOptions();
  SetObject(options.get(), u"Locator", LocatorIn(SamplesDir() / "City" / "locators").get());
  host::ClearRecordedConsolidations();
  host::ClearRecordedLocatorPreparations();
  ASSERT_EQ(Create(b, options.get()), win::S_OK);
  std::set<std::string> tree = TreeOf(result);
  EXPECT_TRUE(tree.count("p30/Downtown.mapx"));
  for (const char* path : {"locator/Streets/v101/Streets.loc", "locator/Streets/v101/Streets.locr",
                           "locator/Streets/v101/roads.geojson"})
    EXPECT_TRUE(tree.count(path)) << path << " " << testing::PrintToString(tree);
  EXPECT_EQ(host::RecordedLocatorPreparations().size(), 1u);
  auto calls = host::RecordedConsolidations();
  // The maps come first, so the locator's call is the second entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, u"ConsolidateLocator");
  EXPECT_EQ(calls[1].flags, std::vector<bool>{true});
  // Without an extent option, the first map's extent clips the locator.
  EXPECT_TRUE(calls[1].extent);

  // Something that is no locator is no locator, and no error.
  auto other = NewOptions();
  // A property set serves as an object that exists but is not a locator.
  SetObject(other.get(), u"Locator", NewOptions().get());
  host::ClearRecordedConsolidations();
  Object fresh;
  ASSERT_EQ(Create(fresh, other.get()), win::S_OK);
  EXPECT_EQ(host::RecordedConsolidations().size(), 1u);
  // The call before left a locator folder in this same result, so its absence also shows that the
  // result was replaced as a whole.
  EXPECT_FALSE(fs::exists(result / "locator"));
}

// The option holds the path of a package file. By value the package is unpacked into the result;
// by reference just its id is written.
TEST_F(OfflineMap, ALocatorPackageIsUnpackedOrReferredToByItsId) {
  // A real locator package of the sample's locator.
  win::ComPtr<host::ILocatorName> name;
  ASSERT_EQ(win::CoCreate(host::CLSID_LocatorName, &name), win::S_OK);
  ASSERT_EQ(name->put_Path(U16(SamplesDir() / "City" / "locators" / "Streets" / "Streets.loc").c_str()), win::S_OK);
  const fs::path gcpk = fixtures / "Streets.gcpk";
  // Kept to the end of the test, because its package id is what the reference must contain.
  Object packager;
  ASSERT_EQ(packager.Interface()->PackageLocator(name.get(), B(gcpk).get(), NewOptions().get(), nullptr), win::S_OK);

  auto byValue = NewOptions();
  SetText(byValue.get(), u"Locator", U16(gcpk));
  ASSERT_EQ(Create(b, byValue.get()), win::S_OK);
  // A package is unpacked directly below "locator", without the "Streets" level that a locator
  // object gets. Equal contents show that the file came through unchanged.
  EXPECT_EQ(ReadFile(result / "locator" / "v101" / "Streets.lox"),
            ReadFile(SamplesDir() / "City" / "locators" / "Streets" / "Streets.lox"));
  EXPECT_TRUE(fs::exists(result / "locator" / "kestinfo" / "item.pkinfo"));

  RegisterSystemLibrary();
  auto byReference = NewOptions();
  SetText(byReference.get(), u"Locator", U16(gcpk));
  SetBool(byReference.get(), u"LocatorByRef", win::VARIANT_TRUE);
  Object second;
  ASSERT_EQ(Create(second, byReference.get()), win::S_OK);
  // The files unpacked by the first call are gone and nothing was unpacked this time.
  EXPECT_EQ(EntriesOf(result / "locator"), (std::set<std::string>{"locator.json"}));
  // Parsed before comparing, so spacing does not matter, while any key besides the id would fail.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(result / "locator" / "locator.json")),
            (nlohmann::json{{"id", packager->packageId.ToUtf8()}}));
}

// First come the arguments refused at once, then failures part way through. After each the output,
// the temporary folder and the current folder must be as before.
TEST_F(OfflineMap, FailuresLeaveNeitherAStagingFolderNorAResult) {
  const std::u16string cwd = host::CurrentDirectory::Get().u16();
  // Called directly, because the helper would replace a null list with the fixture's map.
  EXPECT_EQ(b.Interface()->CreateOfflineMap(nullptr, B(output).get(), NewOptions().get(), nullptr), win::E_INVALIDARG);
  EXPECT_EQ(Create(b, NewOptions().get(), List({}).get()), win::E_INVALIDARG);
  EXPECT_EQ(Create(b, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->CreateOfflineMap(mapPaths.get(), B("").get(), NewOptions().get(), nullptr),
            win::E_INVALIDARG);
  ExpectNothingLeft();

  // One function prepares the options and the other arms the failure, so a case can use either or
  // both.
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    std::function<void()> arm;
    win::HRESULT expected;
  };
  // The two locator cases give different codes: a package that is missing is an invalid argument,
  // while an existing file that is no package is a plain failure.
  const Case cases[] = {
      {"a locator package that does not exist",
       [&](host::IPropertySet* o) { SetText(o, u"Locator", U16(fixtures / "none.gcpk")); }, [] {}, win::E_INVALIDARG},
      {"a file that is no package", [&](host::IPropertySet* o) { SetText(o, u"Locator", U16(map)); }, [] {},
       win::E_FAIL},
      {"the consolidation", [](host::IPropertySet*) {},
       [] { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateMaps", 1, host::E_CONSOLIDATE_COPY_FAILED); },
       host::E_CONSOLIDATE_COPY_FAILED},
      {"low free space", [](host::IPropertySet*) {}, [] { win::hooks::SetFreeSpace(4999999); }, kMediumFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.set(options.get());
    // Armed last, just before the call under test.
    c.arm();
    Object fresh;
    Tracker tracker;
    EXPECT_EQ(Create(fresh, options.get(), nullptr, tracker.tracker.get()), c.expected);
    // The hooks go back to normal before the folders are looked at, so the check itself does not
    // run under the armed failure.
    win::hooks::ResetAll();
    win::hooks::UseTestClock(1700000000000);
    ExpectNothingLeft();
    EXPECT_EQ(host::CurrentDirectory::Get().u16(), cwd);
  }
}

// Stops at the first question, then at the second, and so on, until a run is no longer interrupted
// and succeeds. That covers each point at which the workflow asks, without the test having to know
// how many there are.
TEST_F(OfflineMap, EveryStopOfTheTrackerLeavesNothing) {
  int stops = 0;
  // The limit ends the loop even if no run ever succeeds.
  for (int k = 1; k < 300; ++k) {
    Object fresh;
    Tracker stopping;
    stopping.tracker->StopAtQuestion(k);
    win::HRESULT hr = Create(fresh, NewOptions().get(), nullptr, stopping.tracker.get());
    // A finished run leaves a result, so the loop has to end here before the check for leftovers.
    if (hr == win::S_OK) break;
    SCOPED_TRACE(k);
    ASSERT_EQ(hr, win::E_ABORT);
    ExpectNothingLeft();
    ++stops;
  }
  // At least three stops show that the tracker is really asked along the way. Reaching 299 would
  // mean that each run was stopped and none finished.
  EXPECT_GE(stops, 3);
  EXPECT_LT(stops, 299);
}

TEST(OfflineMapResolution, TheSpatialReferenceGetsATenthOfAUnit) {
  win::ComPtr<host::ISpatialReferenceFactory> factory;
  ASSERT_EQ(win::CoCreate(host::CLSID_SpatialReferenceFactory, &factory), win::S_OK);
  win::ComPtr<host::IUnitConverter> converter;
  ASSERT_EQ(win::CoCreate(host::CLSID_UnitConverter, &converter), win::S_OK);
  win::ComPtr<host::ISpatialReference> utm, wgs;
  ASSERT_EQ(factory->CreateSpatialReference(32632, utm.put()), win::S_OK);
  ASSERT_EQ(factory->CreateSpatialReference(4326, wgs.put()), win::S_OK);
  // One tenth as a single-precision number widened to double. It differs from 0.1 in the ninth
  // decimal place, far more than the comparison allows, so the two are not interchangeable below.
  const double tenth = 0.10000000149011612;
  // Without a spatial reference the plain double 0.1 comes back.
  EXPECT_DOUBLE_EQ(kest::ConsolidationXYResolution(nullptr, converter.get()), 0.1);
  // The UTM reference is in metres, so the tenth needs no conversion.
  EXPECT_DOUBLE_EQ(kest::ConsolidationXYResolution(utm.get(), converter.get()), tenth);
  const double radians = std::numbers::pi / 180;
  // In numbers: 0.1 divided by 111319.49 is about 8.98e-7, times 0.0174533 about 1.57e-8, and
  // times pi/180 about 2.74e-10.
  EXPECT_DOUBLE_EQ(kest::ConsolidationXYResolution(wgs.get(), converter.get()),
                   tenth / 111319.49079327357 * 0.017453292519944444 * radians);
  // A reference in degrees cannot be converted without the converter, and the result falls back to
  // 0.1.
  EXPECT_DOUBLE_EQ(kest::ConsolidationXYResolution(wgs.get(), nullptr), 0.1);
}

}  // namespace
