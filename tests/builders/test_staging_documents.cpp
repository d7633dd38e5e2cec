// Staging by reference: where the documents and the user files land, what is passed over, and
// which failures are reported.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builders/DocumentStaging.h"
#include "host/documents/Documents.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Keeps order and duplicates and doesn't look at the disk, so a test can pass missing files,
// folders and repeated names on purpose.
win::ComPtr<host::IStringArray> Paths(const std::vector<fs::path>& paths) {
  win::ComPtr<host::IStringArray> list;
  EXPECT_EQ(win::CoCreate(host::CLSID_StringArray, &list), win::S_OK);
  for (const fs::path& p : paths) list->Add(U16(p).c_str());
  return list;
}

// Calls the two staging functions directly, without a builder around them. The state a builder
// would have prepared, the stage location and the tile flag, is therefore set on the object by
// hand.
class Staging : public testing::Test {
 protected:
  void SetUp() override {
    // The location ends with its separator, the form in which the builders keep it.
    b->stageLocation = host::String(stage.u16() + u"/");
    WriteText(data / "roads.csv", "road data");
    // Two files of one name in different folders, for the tests of what happens when both go into
    // a single user-data folder.
    WriteText(data / "bus" / "stops.csv", "bus stops");
    WriteText(data / "tram" / "stops.csv", "tram stops");
    // The data reference is relative to the map's own folder. A plain file copy into the stage
    // would break it, so staging has to rewrite it.
    WriteMap(maps / "Harbour.mapx", "Harbour", {"kest:layer/quays"},
             "[" + FeatureDefinition("kest:layer/quays", "Quays", "../data/roads.csv") + "]");
  }
  void TearDown() override { win::hooks::ResetAll(); }

  win::HRESULT StageOne(const fs::path& document, host::IStringArray* userData = nullptr) {
    return kest::StageSingleDocument(*b, B(document).get(), userData, nullptr);
  }
  win::HRESULT StageMaps(const std::vector<fs::path>& paths, win::VARIANT_BOOL alsoMsd = 0,
                         host::IStringArray* userData = nullptr) {
    return kest::StageMapDocuments(*b, Paths(paths).get(), userData, nullptr, alsoMsd);
  }

  // data and maps are built from source, so source has to be declared before them: members are
  // initialised in the order of their declaration.
  TempDir stage, source;
  fs::path data = source / "data", maps = source / "maps";
  Object b;
};

TEST_F(Staging, TheDocumentGoesToTheCurrentReleaseFolderStillReachingItsData) {
  // Of six entries three are copied. The second stops.csv becomes stops_1.csv, the repeated
  // roads.csv is skipped, and the folder and the missing file are passed over without failing the
  // call.
  auto userData = Paths({data / "roads.csv", data / "bus" / "stops.csv", data / "tram" / "stops.csv",
                         data / "roads.csv", data / "bus", data / "missing.csv"});
  ASSERT_EQ(StageOne(maps / "Harbour.mapx", userData.get()), win::S_OK);
  EXPECT_EQ(TreeOf(stage.path()),
            (std::set<std::string>{"p30/", "p30/Harbour.mapx", "commondata/", "commondata/userdata/",
                                   "commondata/userdata/roads.csv", "commondata/userdata/stops.csv",
                                   "commondata/userdata/stops_1.csv"}));
  // Two files of one name both arrive; the same file named twice once.
  EXPECT_EQ(ReadFile(stage / "commondata" / "userdata" / "stops.csv"), "bus stops");
  EXPECT_EQ(ReadFile(stage / "commondata" / "userdata" / "stops_1.csv"), "tram stops");

  // The copy refers to the data where it is: nothing of it was staged.
  const auto copy = nlohmann::json::parse(ReadFile(stage / "p30" / "Harbour.mapx"));
  // The path is relative to the folder of the copy.
  const std::string reference = copy["definitions"][0]["dataSource"]["path"];
  // Joins the reference to the folder of the copy and resolves the ".." parts on both sides, so
  // the test asks where the path leads and not how it is spelled.
  EXPECT_EQ(fs::weakly_canonical(stage / "p30" / reference), fs::weakly_canonical(data / "roads.csv")) << reference;
}

TEST_F(Staging, TheCompactTileLayoutStagesIntoTile) {
  // The flag alone moves the document from "p30" to "tile"; the second call shows that map staging
  // follows the same flag.
  b->createTpk2 = true;
  ASSERT_EQ(StageOne(maps / "Harbour.mapx"), win::S_OK);
  EXPECT_EQ(TreeOf(stage.path()), (std::set<std::string>{"tile/", "tile/Harbour.mapx"}));
  // Stages into the same folder again, where the first call has already put Harbour.mapx; that is
  // no error.
  ASSERT_EQ(StageMaps({maps / "Harbour.mapx"}), win::S_OK);
  EXPECT_TRUE(fs::exists(stage / "tile" / "Harbour.mapx"));
}

TEST_F(Staging, AnExistingUserDataFolderIsAcceptedAndAnOldCopyReplaced) {
  // A copy left from before is overwritten under its own name. Numbers such as _1 are for two
  // different files within one list.
  WriteText(stage / "commondata" / "userdata" / "roads.csv", "old");
  ASSERT_EQ(StageOne(maps / "Harbour.mapx", Paths({data / "roads.csv"}).get()), win::S_OK);
  EXPECT_EQ(ReadFile(stage / "commondata" / "userdata" / "roads.csv"), "road data");
  // An empty list makes no folder.
  TempDir other;
  b->stageLocation = host::String(other.u16() + u"/");
  ASSERT_EQ(StageOne(maps / "Harbour.mapx", Paths({}).get()), win::S_OK);
  // Not even "commondata" is made when there is nothing to put in it.
  EXPECT_EQ(EntriesOf(other.path()), std::set<std::string>{"p30"});
}

TEST_F(Staging, TheSingleDocumentsFailures) {
  WriteText(maps / "notes.mapx", "no map at all");
  struct Case {
    const char* name;
    std::function<void()> arm;
    fs::path document;
    win::HRESULT expected;
  };
  // The directory failures depend on the order of the work: the first folder made is the release
  // folder, the second the one for user data. Both give E_FAIL, and a path that is no file gives
  // E_INVALIDARG. Failures in opening, saving and copying keep their own codes.
  const Case cases[] = {
      {"no document there", [] {}, maps / "Gone.mapx", win::E_INVALIDARG},
      {"a folder, not a document", [] {}, maps, win::E_INVALIDARG},
      {"the release folder cannot be made",
       [] { win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED); }, maps / "Harbour.mapx",
       win::E_FAIL},
      {"the user-data folder cannot be made",
       [] { win::hooks::FailNthCall("SHCreateDirectoryExW", 2, win::ERROR_ACCESS_DENIED); }, maps / "Harbour.mapx",
       win::E_FAIL},
      {"no document object",
       [] { win::hooks::FailClassCreation(host::CLSID_HostDocument, win::REGDB_E_CLASSNOTREG); },
       maps / "Harbour.mapx", win::E_FAIL},
      {"a file that is no document", [] {}, maps / "notes.mapx", win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)},
      {"the copy cannot be saved",
       [] { host::hooks::FailNthCall("HostDocument.SaveCopyAs", 1, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)); },
       maps / "Harbour.mapx", win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)},
      {"a user file cannot be copied", [] { win::hooks::FailNthCall("CopyFileW", 1, win::ERROR_DISK_FULL); },
       maps / "Harbour.mapx", win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stage for each case, since a folder left by an earlier case could hide a failure to
    // make it.
    TempDir fresh;
    b->stageLocation = host::String(fresh.u16() + u"/");
    c.arm();
    // The user file is passed in all cases, as the user-data folder and the copy are reached only
    // when there is something to copy.
    EXPECT_EQ(StageOne(c.document, Paths({data / "roads.csv"}).get()), c.expected);
    win::hooks::ResetAll();
  }
}

// The staged file takes its name from the map inside the document and not from the document's file
// name: a.mapx holds "Old.Town" and arrives as Old.mapx, the part from the dot on giving way to
// the extension.
TEST_F(Staging, MapsAreWrittenUnderTheirMapNames) {
  WriteMap(maps / "a.mapx", "Old.Town", {}, "[]");
  WriteMap(maps / "b.mapx", "Twin", {"kest:layer/x"}, "[" + FeatureDefinition("kest:layer/x", "First") + "]");
  WriteMap(maps / "c.mapx", "Twin", {"kest:layer/y"}, "[" + FeatureDefinition("kest:layer/y", "Second") + "]");
  WriteLayerFile(maps / "Transit.lyrx", {"kest:layer/bus"}, "[" + FeatureDefinition("kest:layer/bus", "Bus") + "]");
  WriteText(maps / "notes.txt", "no map");
  // Three of the six paths are maps. The text file, the missing file and the layer file are passed
  // over, and the call still succeeds.
  ASSERT_EQ(StageMaps({maps / "a.mapx", maps / "notes.txt", maps / "b.mapx", maps / "Missing.mapx",
                       maps / "Transit.lyrx", maps / "c.mapx"},
                      0, Paths({data / "roads.csv"}).get()),
            win::S_OK);
  EXPECT_EQ(TreeOf(stage.path()),
            (std::set<std::string>{"p30/", "p30/Old.mapx", "p30/Twin.mapx", "p30/Twin_1.mapx", "commondata/",
                                   "commondata/userdata/", "commondata/userdata/roads.csv"}));
  // Two maps of one name both arrive, in list order.
  const auto twin = nlohmann::json::parse(ReadFile(stage / "p30" / "Twin.mapx"));
  // b.mapx stands before c.mapx in the list, so its map gets the plain name and the later one the
  // number.
  EXPECT_EQ(twin["definitions"][0]["name"], "First");
  // The copy is saved for release 370 and says so in the document itself.
  EXPECT_EQ(twin["release"], 370);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(stage / "p30" / "Twin_1.mapx"))["definitions"][0]["name"], "Second");

  // With their map service documents beside them, each under its map's name.
  TempDir other;
  b->stageLocation = host::String(other.u16() + u"/");
  ASSERT_EQ(StageMaps({maps / "b.mapx", maps / "c.mapx"}, win::VARIANT_TRUE), win::S_OK);
  // Map and service document share the numbered name, so Twin_1.msd belongs to Twin_1.mapx and the
  // pairs stay recognisable.
  EXPECT_EQ(TreeOf(other.path()),
            (std::set<std::string>{"p30/", "p30/Twin.mapx", "p30/Twin.msd", "p30/Twin_1.mapx", "p30/Twin_1.msd"}));
}

TEST_F(Staging, WithAlsoMsdEachMapIsAlsoAMapServiceDocument) {
  ASSERT_EQ(StageMaps({maps / "Harbour.mapx"}, win::VARIANT_TRUE), win::S_OK);
  EXPECT_EQ(TreeOf(stage.path()), (std::set<std::string>{"p30/", "p30/Harbour.mapx", "p30/Harbour.msd"}));
  // The second file is a document of another type, not the map under a different extension.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(stage / "p30" / "Harbour.msd"))["type"], "KestMapService");
}

TEST_F(Staging, AMapNameNeverLeadsOutOfTheReleaseFolder) {
  // Joined to the release folder as it stands, this name would climb two levels and end beside the
  // stage folder, which is where the last check looks.
  WriteMap(maps / "evil.mapx", "../../escaped", {}, "[]");
  WriteMap(maps / "slash.mapx", "a/b", {}, "[]");
  ASSERT_EQ(StageMaps({maps / "evil.mapx", maps / "slash.mapx"}), win::S_OK);
  std::set<std::string> tree = TreeOf(stage.path());
  // Three entries: the folder "p30/" and one file for each map. The exact name of the first file
  // is left open; that it lies inside is what counts.
  EXPECT_EQ(tree.size(), 3u) << testing::PrintToString(tree);
  // rfind with position 0 tests for the prefix, and the entry "p30/" itself meets it too.
  for (const std::string& entry : tree) EXPECT_EQ(entry.rfind("p30/", 0), 0u) << entry;
  EXPECT_TRUE(tree.count("p30/a_b.mapx"));
  EXPECT_EQ(EntriesOf(stage.path().parent_path()).count("escaped.mapx"), 0u);
}

TEST_F(Staging, TheMapDocumentsFailures) {
  // A null list is a wrong argument, unlike a list whose entries are no maps, which are passed
  // over.
  EXPECT_EQ(kest::StageMapDocuments(*b, nullptr, nullptr, nullptr, 0), win::E_INVALIDARG);
  win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(StageMaps({maps / "Harbour.mapx"}), win::E_FAIL);
  win::hooks::ResetAll();
  // Hits the writing of the map document; the code reaches the caller unchanged, whereas the
  // folder failure above became E_FAIL.
  host::hooks::FailNthCall("LayerMapHelperClass.SaveMapAsJSON", 1, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  EXPECT_EQ(StageMaps({maps / "Harbour.mapx"}), win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  win::hooks::ResetAll();
  // Hits the writing of the map service document, a separate call made when alsoMsd is set, which
  // is why the next line passes VARIANT_TRUE.
  host::hooks::FailNthCall("LayerMapHelperClass.SaveMapAs", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(StageMaps({maps / "Harbour.mapx"}, win::VARIANT_TRUE), win::E_ACCESSDENIED);
}

}  // namespace
