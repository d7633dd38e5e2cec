// The folders for older releases, on a small stage made at run time: what each release folder
// receives, the current folder moved aside and rebuilt when a release shares it, and the guard.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builders/OlderReleases.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/objects/Hooks.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;
using Json = nlohmann::json;

// Parsing throws on text that is not JSON, so a damaged document fails the test here and not in a
// later comparison.
Json ReadJson(const fs::path& path) { return Json::parse(ReadFile(path)); }

// A stage whose current-release folder holds one of each kind of entry.
class OlderReleases : public testing::Test {
 protected:
  // Builds the stage on disk anew for each test, since most of them rewrite it.
  void SetUp() override {
    stage = dir.path() / "stage";
    p30 = stage / "p30";
    // Must come first: copying a file does not create the folder it goes into.
    fs::create_directories(p30);
    fs::copy_file(SamplesDir() / "City" / "City.tprx", p30 / "City.tprx");
    fs::copy_file(SamplesDir() / "City" / "Downtown.mapx", p30 / "Downtown.mapx");
    fs::copy_file(SamplesDir() / "City" / "toolboxes" / "CityTools.ttbx", p30 / "CityTools.ttbx");
    WriteText(p30 / "notes.txt", "notes");
    // Hidden entries at the top are carried into a release folder and those further down are not,
    // so the stage has one of each.
    WriteText(p30 / ".settings", "hidden at the top");
    WriteText(p30 / "model.sdcx", R"({"kind": "analysis"})");
    WriteText(p30 / "data" / "roads.geojson", "roads");
    WriteText(p30 / "data" / ".index", "hidden below");
    WriteText(p30 / "base.gdb" / "a0000001.gdbtable", "table");
    // The location ends in a slash because folder names are appended to it directly.
    b->stageLocation = host::String(U16(stage)) + u"/";
  }

  TempDir dir;
  fs::path stage, p30;
  Object b;
};

// Pins the whole mapping from release code to folder name, including codes between and beyond the
// known ranges, which fall back to the current folder "p30".
TEST(ReleaseFolders, EveryCodeHasItsFolder) {
  struct Case {
    kest::kestTerrixVersion code;
    const char* plain;
    const char* mobile;
  };
  // Release 104 is the one entry where the mobile flag matters: "p12" without it, "p14" with it.
  // The edges are listed on purpose: 199 gives "p30", 200 and 209 give "p20", and 210 gives "p30"
  // again.
  const Case cases[] = {
      {0, "p30", "p30"},    {2, "p30", "p30"},      {3, "v93", "v93"},   {4, "v10", "v10"},   {5, "v101", "v101"},
      {6, "v103", "v103"},  {7, "v104", "v104"},    {8, "v105", "v105"}, {9, "v106", "v106"}, {10, "v107", "v107"},
      {11, "v108", "v108"}, {12, "p30", "p30"},     {99, "p30", "p30"},  {100, "p1", "p1"},   {101, "p11", "p11"},
      {102, "p12", "p12"},  {103, "p12", "p12"},    {104, "p12", "p14"}, {105, "p30", "p30"}, {199, "p30", "p30"},
      {200, "p20", "p20"},  {209, "p20", "p20"},    {210, "p30", "p30"}, {300, "p30", "p30"}, {370, "p30", "p30"},
      {371, "p30", "p30"},
  };
  Object b;
  b->stageLocation = u"/stage/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kest::test::U8(kest::ReleaseFolderName(c.code, false, false)), c.plain);
    EXPECT_EQ(kest::test::U8(kest::ReleaseFolderName(c.code, true, false)), c.mobile);
    // The tile switch wins over the code. The mobile flag follows whether the code is even, so
    // both of its values are tried along the way.
    EXPECT_EQ(kest::test::U8(kest::ReleaseFolderName(c.code, c.code % 2 == 0, true)), "tile");
    EXPECT_EQ(kest::VersionFolderPath(*b, c.code, win::VARIANT_TRUE).u16(),
              u"/stage/" + kest::test::U16(std::string(c.mobile)) + u"/");
  }
  // With this set on the object, the older and the current release share the folder "tile".
  b->createTpk2 = true;
  EXPECT_EQ(kest::VersionFolderPath(*b, 4, win::VARIANT_FALSE).u16(), u"/stage/tile/");
  EXPECT_EQ(kest::CurrentReleaseFolderPath(*b).u16(), u"/stage/tile/");
}

TEST_F(OlderReleases, ReleaseTenGetsTopLevelFilesAndResavedDocumentsOnly) {
  auto before = TreeOf(p30);
  // 370 is the current release, so it needs no folder of its own and 4 is the one that gets
  // written.
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({4, 370}).get(), win::VARIANT_FALSE, false), win::S_OK);
  EXPECT_EQ(TreeOf(p30), before);  // the current release stays as it was
  // No sub-folder, toolbox file or geodatabase; the project's toolbox is a new one of release 4.
  EXPECT_EQ(TreeOf(stage / "v10"), (std::set<std::string>{".settings", "City.tprx", "CityTools.tbx", "Downtown.mapx",
                                                           "model.sdcx", "notes.txt"}));
  EXPECT_EQ(ReadFile(stage / "v10" / "notes.txt"), "notes");
  // Asked of the host, so the test does not repeat the version text of release 4.
  const std::string version = host::XmlNamespaceUtil::GetJSONDocumentVersion(4).ToUtf8();
  for (const char* document : {"City.tprx", "Downtown.mapx", "model.sdcx"}) {
    SCOPED_TRACE(document);
    Json saved = ReadJson(stage / "v10" / document);
    EXPECT_EQ(saved["release"], 4);
  }
  Json project = ReadJson(stage / "v10" / "City.tprx");
  EXPECT_EQ(project["version"], version);
  // Its toolboxes and history are replaced by the new toolbox, referenced beside the project.
  int toolboxItems = 0;
  // The loop checks just the toolbox items; the count after it is needed because a project without
  // any would otherwise pass.
  for (const Json& item : project["items"]) {
    if (item["type"] != "GP") continue;
    ++toolboxItems;
    EXPECT_EQ(item["path"], "CityTools.tbx");
    EXPECT_EQ(item["name"], "CityTools");
    EXPECT_EQ(item["default"], true);
  }
  EXPECT_EQ(toolboxItems, 1);
  EXPECT_EQ(project["defaultToolbox"]["path"], "CityTools.tbx");
  EXPECT_EQ(project["items"].size(), 4u);  // two maps, the folder connection, the toolbox
}

// Release 300 uses the same folder as the current one, so the content is first moved aside and
// then built again from there in the older form.
TEST_F(OlderReleases, ACodeSharingTheCurrentFolderRebuildsItForThatRelease) {
  fs::create_directories(stage / "p30_c0");  // taken: the aside folder is the next free name
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({300}).get(), win::VARIANT_FALSE, false), win::S_OK);
  // The folder used for the move is gone after success, and the one that was already there
  // remains.
  EXPECT_EQ(EntriesOf(stage), (std::set<std::string>{"p30", "p30_c0"}));
  // Still empty, so the move did not use the folder whose name was taken.
  EXPECT_TRUE(fs::is_empty(stage / "p30_c0"));
  // Rebuilt: every file again (the move aside kept the hidden one at the top), documents saved
  // for release 300; below the top, hidden entries are not carried, as for every release.
  EXPECT_EQ(TreeOf(p30), (std::set<std::string>{".settings", "City.tprx", "CityTools.ttbx", "Downtown.mapx",
                                                 "base.gdb/", "base.gdb/a0000001.gdbtable", "data/",
                                                 "data/roads.geojson", "model.sdcx", "notes.txt"}));
  // The toolbox is saved again for release 300 but keeps its extension; the older format starts
  // below that release.
  for (const char* document : {"City.tprx", "Downtown.mapx", "CityTools.ttbx", "model.sdcx"}) {
    SCOPED_TRACE(document);
    EXPECT_EQ(ReadJson(p30 / document)["release"], 300);
  }
  EXPECT_EQ(ReadFile(p30 / "data" / "roads.geojson"), "roads");
  EXPECT_EQ(ReadFile(p30 / ".settings"), "hidden at the top");
}

// The move aside is made by copying, so an interruption must leave the original folder complete
// and take away the partial copy.
TEST_F(OlderReleases, AFailedMoveAsideLosesNothingAndFailsTheCall) {
  auto before = TreeOf(p30);
  // The fourth file copy into the aside folder fails.
  win::hooks::FailNthCall("CopyFileW", 4, win::ERROR_DISK_FULL);
  EXPECT_EQ(kest::CreateOlderVersionFolders(*b, Releases({300}).get(), win::VARIANT_FALSE, false),
            win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  win::hooks::ResetAll();
  EXPECT_EQ(TreeOf(p30), before);
  // A rebuild would have dropped this file, so its presence proves that the folder is the original
  // one.
  EXPECT_EQ(ReadFile(p30 / "data" / ".index"), "hidden below");
  EXPECT_EQ(EntriesOf(stage), (std::set<std::string>{"p30"}));
}

// Releases 300 and 370 want the same folder. The current release wins, and nothing is rebuilt.
TEST_F(OlderReleases, TheCurrentReleaseInTheListKeepsTheSharedFolderAsItIs) {
  auto before = TreeOf(stage);
  // The last argument says that the current release is in the list too. S_FALSE reports that there
  // was nothing to do, which is not an error.
  EXPECT_EQ(kest::CreateVersionFolder(*b, 300, win::VARIANT_FALSE, false, true), win::S_FALSE);
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({300, 370}).get(), win::VARIANT_FALSE, false), win::S_OK);
  EXPECT_EQ(TreeOf(stage), before);
  // The documents were not saved again in place either.
  EXPECT_EQ(ReadJson(p30 / "City.tprx")["release"], 370);
}

// When several codes lead to one folder, the first in the list decides the release and the later
// ones are passed over: {102, 103} gives release 102 and {103, 102} gives 103.
TEST_F(OlderReleases, CodesSharingAFolderWriteItOnceTheFirstWinning) {
  struct Case {
    std::initializer_list<win::LONG> codes;
    const char* folder;
    int release;
  };
  const Case cases[] = {{{102, 103}, "p12", 102}, {{103, 102}, "p12", 103}, {{4, 4}, "v10", 4},
                        {{300, 301}, "p30", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + std::string(" ") + std::to_string(c.release));
    TempDir fresh;
    const fs::path other = fresh / "stage";
    // Each case works on its own copy, because the one for "p30" rewrites the folder the others
    // start from.
    fs::copy(stage, other, fs::copy_options::recursive);
    Object o;
    o->stageLocation = host::String(U16(other)) + u"/";
    ASSERT_EQ(kest::CreateOlderVersionFolders(*o, Releases(c.codes).get(), win::VARIANT_FALSE, false), win::S_OK);
    // A second write into the same folder would leave a variant such as "City_1.tprx" next to the
    // first project, so exactly one project means one write.
    std::set<std::string> projects;
    for (const std::string& name : EntriesOf(other / c.folder))
      if (fs::path(name).extension() == ".tprx") projects.insert(name);
    EXPECT_EQ(projects, std::set<std::string>{"City.tprx"});
    EXPECT_EQ(ReadJson(other / c.folder / "City.tprx")["release"], c.release);
  }
}

// Without a current-release folder there is nothing to build from, both for 104 with its own
// folder and for 300, which shares the missing one.
TEST_F(OlderReleases, ContentStagedOutsideTheReleaseFoldersMakesNoEmptyReleaseFolder) {
  fs::remove_all(p30);
  WriteText(stage / "Downtown.mapx", "{}");
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({104, 300}).get(), win::VARIANT_TRUE, false), win::S_OK);
  EXPECT_EQ(EntriesOf(stage), std::set<std::string>{"Downtown.mapx"});
}

// A null list means no older releases and succeeds. Code 3 has a folder name, "v93", yet it is
// skipped like the current release and the unknown codes.
TEST_F(OlderReleases, CodesOutsideTheOlderReleasesAreSkipped) {
  auto before = TreeOf(stage);
  EXPECT_EQ(kest::CreateOlderVersionFolders(*b, nullptr, win::VARIANT_FALSE, false), win::S_OK);
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({3, 370, 0, 1000}).get(), win::VARIANT_FALSE, false),
            win::S_OK);
  EXPECT_EQ(TreeOf(stage), before);
  EXPECT_FALSE(kest::OlderVersionFolderWritten(*b, Releases({3, 370}).get(), win::VARIANT_FALSE));
}

// The flag must be the same when writing and when asking: a folder written with it is not found
// without it.
TEST_F(OlderReleases, TheMobileFlagChoosesTheFolderOfRelease104) {
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({104}).get(), win::VARIANT_TRUE, false), win::S_OK);
  EXPECT_TRUE(fs::is_directory(stage / "p14"));
  EXPECT_FALSE(fs::exists(stage / "p12"));
  EXPECT_TRUE(kest::OlderVersionFolderWritten(*b, Releases({104}).get(), win::VARIANT_TRUE));
  // Asked before the second call, which creates the "p12" folder this looks for.
  EXPECT_FALSE(kest::OlderVersionFolderWritten(*b, Releases({104}).get(), win::VARIANT_FALSE));
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({104}).get(), win::VARIANT_FALSE, false), win::S_OK);
  EXPECT_TRUE(fs::is_directory(stage / "p12"));
  // From release 102 on, sub-folders, toolboxes and geodatabases go along; hidden ones do not.
  // Below release 300 the toolbox is re-saved in the older format.
  EXPECT_EQ(TreeOf(stage / "p12" / "data"), (std::set<std::string>{"roads.geojson"}));
  EXPECT_TRUE(fs::exists(stage / "p12" / "CityTools.tbx"));
  EXPECT_FALSE(fs::exists(stage / "p12" / "CityTools.ttbx"));
  EXPECT_TRUE(fs::exists(stage / "p12" / "base.gdb" / "a0000001.gdbtable"));
}

// Covers a folder that holds just a hidden file and one that holds nothing. Both count as empty,
// since hidden entries below the top are not carried.
TEST_F(OlderReleases, AFolderWithNothingVisibleGetsAPlaceHolder) {
  WriteText(p30 / "empty" / ".only", "hidden");
  fs::create_directories(p30 / "bare");
  ASSERT_EQ(kest::CreateOlderVersionFolders(*b, Releases({200}).get(), win::VARIANT_FALSE, false), win::S_OK);
  for (const char* folder : {"empty", "bare"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(TreeOf(stage / "p20" / folder), (std::set<std::string>{"emptyPlaceHolder.txt"}));
    // The placeholder is there to keep the folder and has no content.
    EXPECT_EQ(fs::file_size(stage / "p20" / folder / "emptyPlaceHolder.txt"), 0u);
  }
}

// The limit lies between 99 and 100. Below it the call reports S_FALSE and leaves the target
// alone; from 100 on the geodatabase is copied under its own name.
TEST_F(OlderReleases, GeodatabasesAreCopiedFromRelease100) {
  TempDir target;
  const host::String gdb(U16(p30 / "base.gdb"));
  EXPECT_EQ(kest::CopyGeodatabaseForVersion(gdb, 99, host::String(target.u16())), win::S_FALSE);
  EXPECT_TRUE(fs::is_empty(target.path()));
  EXPECT_EQ(kest::CopyGeodatabaseForVersion(gdb, 100, host::String(target.u16())), win::S_OK);
  EXPECT_EQ(ReadFile(target / "base.gdb/a0000001.gdbtable"), "table");
}

// Maps and projects settle a name clash differently: a map whose first variant is also taken
// overwrites the file with its own name, while a project moves to a free variant.
TEST_F(OlderReleases, AMapSavedWhereItsNameAndFirstVariantExistKeepsItsOwnName) {
  const fs::path target = stage / "v10";
  WriteText(target / "Downtown.mapx", "an old copy");
  WriteText(target / "Downtown_1.mapx", "another file");
  ASSERT_EQ(kest::SaveDocumentForVersion(*b, host::String(U16(p30 / "Downtown.mapx")), 4, host::String(U16(target)),
                                         false),
            win::S_OK);
  // No third file appears, so the search for a free name does not go on to "_2".
  EXPECT_EQ(EntriesOf(target), (std::set<std::string>{"Downtown.mapx", "Downtown_1.mapx"}));
  EXPECT_EQ(ReadJson(target / "Downtown.mapx")["release"], 4);
  EXPECT_EQ(ReadFile(target / "Downtown_1.mapx"), "another file");

  // Projects take the free variant instead.
  WriteText(target / "City.tprx", "taken");
  ASSERT_EQ(kest::SaveDocumentForVersion(*b, host::String(U16(p30 / "City.tprx")), 200, host::String(U16(target)),
                                         false),
            win::S_OK);
  // The file in the way is left untouched, and the project goes to "City_1.tprx".
  EXPECT_EQ(ReadFile(target / "City.tprx"), "taken");
  EXPECT_EQ(ReadJson(target / "City_1.tprx")["release"], 200);
}

// The walk over the entries can be ended both by the user and by a lack of disk space, and each
// has its own result code.
TEST_F(OlderReleases, EveryEntryIsGuarded) {
  Tracker t;
  // These functions take no tracker argument; they use the one held by the object.
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  t.tracker->StopAtQuestion(3);
  EXPECT_EQ(kest::CreateOlderVersionFolders(*b, Releases({4}).get(), win::VARIANT_FALSE, false), win::E_ABORT);
  // Exactly three questions show that the work ended at the stop and did not go on asking.
  EXPECT_EQ(t.tracker->QuestionCount(), 3);

  // A tracker that never stops, so the low free space is the one thing left that can end the call.
  Tracker fresh;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(fresh.tracker.get());
  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(kest::CreateOlderVersionFolders(*b, Releases({5}).get(), win::VARIANT_FALSE, false),
            win::STG_E_MEDIUMFULL);
  // This fixture has no TearDown to reset the hooks, so the faked free space is taken back here.
  win::hooks::ResetAll();
}

// References are rewritten in the project files themselves, found both at the top of the folder
// and in a sub-folder.
TEST(ToolboxReferences, LocalTtbxReferencesBecomeTbxBeforeRelease300) {
  TempDir dir;
  // One reference of each kind: a local toolbox, one on a server share, an item that is no toolbox
  // but has the same extension, and a default toolbox with its extension in capitals.
  const std::string project = R"({"type": "KestProject", "maps": [], "definitions": [],
    "items": [{"type": "GP", "name": "Local", "path": "tools/Local.ttbx"},
              {"type": "GP", "name": "Share", "path": "//server/share/Remote.ttbx"},
              {"type": "Folder", "name": "Other", "path": "tools/Other.ttbx"}],
    "defaultToolbox": {"path": "tools/Local.TTBX"}})";
  WriteText(dir / "sub" / "P.tprx", project);
  WriteText(dir / "Q.tprx", project);
  Object b;
  kest::FixToolboxReferencesForVersion(*b, 300, host::FileSystemPath(dir.u16()));
  // Compared as text, so even a new layout of the same JSON would count as a change.
  EXPECT_EQ(ReadFile(dir / "Q.tprx"), project);  // nothing for the current generation

  kest::FixToolboxReferencesForVersion(*b, 200, host::FileSystemPath(dir.u16()));
  for (const fs::path& path : {dir / "Q.tprx", dir / "sub" / "P.tprx"}) {
    SCOPED_TRACE(path.string());
    Json fixed = ReadJson(path);
    EXPECT_EQ(fixed["release"], 200);
    EXPECT_EQ(fixed["items"][0]["path"], "tools/Local.tbx");
    // A toolbox on a share lies outside the folder being fixed, so its reference stays as it was.
    EXPECT_EQ(fixed["items"][1]["path"], "//server/share/Remote.ttbx");
    // The item's type decides, not the extension alone.
    EXPECT_EQ(fixed["items"][2]["path"], "tools/Other.ttbx");
    // The capitals are recognised, and the new extension is written in small letters.
    EXPECT_EQ(fixed["defaultToolbox"]["path"], "tools/Local.tbx");
  }
}

TEST(FileKinds, ByExtensionIgnoringCase) {
  for (const char16_t* p : {u"a.msd", u"b.TPRX", u"c/d.mapx", u"e.Lyrx"}) EXPECT_TRUE(kest::IsDocumentExtension(p));
  // A name that merely reads "tprx" has no extension, and with "a.mapx.bak" the last extension is
  // the one that counts.
  for (const char16_t* p : {u"a.lyr", u"tprx", u"a.mapx.bak"}) EXPECT_FALSE(kest::IsDocumentExtension(p));
  for (const char16_t* p : {u"a.huffmodel", u"b.SDCX", u"c.variablelist", u"d.sgprofile", u"e.sgtargetgroup"})
    EXPECT_TRUE(kest::IsZelvoraDocumentExtension(p));
  for (const char16_t* p : {u"a.tbx", u"b.pyt", u"c.PY", u"d.r", u"e.rltx", u"f.ttbx"})
    EXPECT_TRUE(kest::IsToolboxExtension(p));
  EXPECT_FALSE(kest::IsToolboxExtension(u"a.rb"));
  // The dot belongs to a folder name, and the file itself has no extension.
  EXPECT_FALSE(kest::IsToolboxExtension(u"dir.py/file"));
}

}  // namespace
