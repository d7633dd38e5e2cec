// The staged map documents, the mobile geodatabases their layers draw from, and the compression
// of those that lie inside the stage.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"
#include "tests/tiles/TilesTestSupport.h"
#include "tiles/ServiceItems.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::tiles_test;
using kest::test::TempDir;
using kest::test::U16;
using win::ComPtr;

// Accepts a null list and returns an empty vector for it, since CollectMapxFiles may leave its out
// pointer unset.
std::vector<std::string> Texts(host::IStringArray* list) {
  std::vector<std::string> out;
  win::LONG n = 0;
  if (list) list->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    host::BString t;
    list->get_Element(i, t.put());
    out.push_back(kest::test::U8(std::u16string(t.view())));
  }
  return out;
}

// The smallest useful document: one map with one layer over the given path and dataset, and no
// number for the layer.
Json OneLayerMap(const std::string& name, const std::string& path, const std::string& dataset) {
  return MapDocument(name, {"kest:layer/1"}, {}, Json::array({LayerDefinition("kest:layer/1", "L", path, dataset)}));
}

TEST(CollectMapxFiles, EveryDepthInListingOrderAnyLetterCase) {
  TempDir dir;
  // The extension counts in any letter case, but it must be the last one: c.mapx.bak is left out
  // although ".mapx" occurs in its name.
  for (const char* f : {"b.mapx", "a/One.MAPX", "a/deep/er/Two.mapx", "c.mapx.bak", "notes.txt", "z/Three.Mapx"})
    kest::test::WriteFile(dir / f, "{}");
  fs::create_directories(dir / "empty");
  fs::create_symlink(dir / "a", dir / "link");  // a link to a folder is not walked
  ComPtr<host::IStringArray> paths;
  ASSERT_EQ(kest::CollectMapxFiles(dir.u16().c_str(), paths.put()), win::S_OK);
  const std::string root = dir.path().string();
  // The order ignores letter case: a/deep comes before a/One.MAPX, whereas by character code the
  // capital O (0x4F) would sort before d (0x64).
  EXPECT_EQ(Texts(paths.get()), (std::vector<std::string>{root + "/a/deep/er/Two.mapx", root + "/a/One.MAPX",
                                                          root + "/b.mapx", root + "/z/Three.Mapx"}));
}

TEST(CollectMapxFiles, NoneFoundLeavesTheArrayAndArgumentsAreChecked) {
  TempDir dir;
  kest::test::WriteFile(dir / "sub" / "map.lyrx", "{}");
  ComPtr<host::IStringArray> paths;
  EXPECT_EQ(kest::CollectMapxFiles(dir.u16().c_str(), paths.put()), win::S_OK);
  // Finding nothing is a success without an array, so a caller has to test the pointer before
  // using it.
  EXPECT_FALSE(paths);
  EXPECT_EQ(kest::CollectMapxFiles(dir.u16().c_str(), nullptr), win::E_POINTER);
  EXPECT_EQ(kest::CollectMapxFiles(u"", paths.put()), win::E_INVALIDARG);
  EXPECT_EQ(kest::CollectMapxFiles(U16(dir / "missing").c_str(), paths.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
}

// A geodatabase enters the list by way of a layer whose data can be opened; files merely lying in
// the stage do not count. One named by several layers or maps appears once.
TEST(CollectMapGeodatabases, EachMobileGeodatabaseOnceThatALayerReaches) {
  TempDir dir;
  const fs::path stage = dir / "stage";
  MakeGeodatabase(stage / "data" / "a.geodatabase", "CREATE TABLE parcels (x); CREATE TABLE roads (x);");
  MakeGeodatabase(stage / "data" / "b.geodatabase", "CREATE TABLE stops (x);");
  kest::test::WriteFile(stage / "data" / "parks.csv", "name\n");
  // The group has no data itself. The geodatabase b is reached through its sublayer Stops, which
  // the map does not list directly.
  Json group = LayerDefinition("kest:layer/g", "Group", "", "", kNoId, "group");
  group["sublayers"] = {"kest:layer/stops"};
  Json defs = Json::array({LayerDefinition("kest:layer/parcels", "Parcels", "../data/a.geodatabase", "parcels"),
                           group,
                           LayerDefinition("kest:layer/stops", "Stops", "../data/b.geodatabase", "stops"),
                           LayerDefinition("kest:layer/parks", "Parks", "../data/parks.csv"),
                           // The dataset is not there: the layer's data cannot be reached.
                           LayerDefinition("kest:layer/gone", "Gone", "../data/b.geodatabase", "gone")});
  WriteJson(stage / "one" / "One.mapx",
            MapDocument("One", {"kest:layer/parcels", "kest:layer/g", "kest:layer/parks", "kest:layer/gone"}, {}, defs));
  // The second map names a's geodatabase in another letter case.
  WriteJson(stage / "one" / "Two.mapx", OneLayerMap("Two", "../data/a.geodatabase", "roads"));
  ComPtr<host::IStringArray> list;
  // Unlike CollectMapxFiles, this function adds to an array that the caller has to create first.
  ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &list), win::S_OK);
  ASSERT_EQ(kest::CollectMapGeodatabases(U16(stage).c_str(), list.get()), win::S_OK);
  // Two entries from two maps: a is named by both documents and listed once, b comes from the
  // group, and the CSV file is left out.
  EXPECT_EQ(Texts(list.get()), (std::vector<std::string>{(stage / "data" / "a.geodatabase").string(),
                                                         (stage / "data" / "b.geodatabase").string()}));

  // A map document that lists no map ends the call.
  Json empty = OneLayerMap("X", "", "");
  // The document is otherwise well formed, so the empty list of maps is the reason for the
  // failure.
  empty["maps"] = Json::array();
  WriteJson(stage / "one" / "Zero.mapx", empty);
  EXPECT_EQ(kest::CollectMapGeodatabases(U16(stage).c_str(), list.get()), win::E_FAIL);
}

// Size of the file in bytes.
uintmax_t Size(const fs::path& p) { return fs::file_size(p); }

// A geodatabase with room to give back: many rows written, then deleted.
void MakeLooseGeodatabase(const fs::path& path) {
  // Writes 2000 rows of 500 characters, about 1 MB, and deletes all but 10. SQLite keeps the freed
  // pages in the file, so it stays large until it is compacted, and that drop in size is what the
  // tests measure. The DELETE journal mode keeps the data in one file, with no write-ahead log
  // beside it.
  MakeGeodatabase(path,
                  "PRAGMA journal_mode = DELETE; CREATE TABLE parcels (id INTEGER PRIMARY KEY, pad TEXT);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                  "INSERT INTO parcels (pad) SELECT printf('%0500d', i) FROM n;"
                  "DELETE FROM parcels WHERE id > 10;");
}

// Three loose geodatabases of the same content, two in the stage and one beside it, all used by
// one map. Any difference between them after a run therefore comes from where they lie.
struct CompressStage {
  TempDir dir;
  fs::path stage = dir / "stage";
  fs::path a = stage / "data" / "a.geodatabase";
  fs::path b = stage / "data" / "b.geodatabase";
  fs::path outside = dir / "user" / "own.geodatabase";
  kest::builders_test::Object bundle;

  CompressStage() {
    MakeLooseGeodatabase(a);
    MakeLooseGeodatabase(b);
    MakeLooseGeodatabase(outside);
    Json defs = Json::array({LayerDefinition("kest:layer/a", "A", "../data/a.geodatabase", "parcels"),
                             LayerDefinition("kest:layer/b", "B", "../data/b.geodatabase", "parcels"),
                             LayerDefinition("kest:layer/o", "O", outside.string(), "parcels")});
    WriteJson(stage / "maps" / "M.mapx", MapDocument("M", {"kest:layer/a", "kest:layer/b", "kest:layer/o"}, {}, defs));
    // The object holds the stage folder with a closing slash, while Run passes the same folder
    // without one.
    bundle->stageLocation = host::String(U16(stage) + u"/");
  }
  win::HRESULT Run() { return kest::RunCompressFileGeodatabaseData(*bundle, U16(stage).c_str()); }
};

TEST(CompressGeodatabases, OnlyTheStagesGeodatabasesAreCompressed) {
  CompressStage s;
  const uintmax_t before = Size(s.a);
  const std::string outsideBefore = kest::test::ReadFile(s.outside);
  // Cleared after the stage is built, so that the releases counted below belong to the run alone.
  host::ClearRecordedGeodatabaseCalls();
  ASSERT_EQ(s.Run(), win::S_OK);
  // Only 10 of 2000 rows are left, so a quarter of the old size is a generous bound that does not
  // depend on page sizes.
  EXPECT_LT(Size(s.a), before / 4);
  EXPECT_LT(Size(s.b), before / 4);
  // The rows that were not deleted must survive the compression with their ids.
  EXPECT_EQ(SqlQuery(s.a, "SELECT count(*), min(id), max(id) FROM parcels"), Json::parse("[[10, 1, 10]]"));
  EXPECT_EQ(kest::test::ReadFile(s.outside), outsideBefore);
  EXPECT_FALSE(fs::exists(s.a.string() + "-journal"));
  // The stage's geodatabases were released before and after.
  int released = 0;
  for (const auto& call : host::RecordedGeodatabaseCalls())
    if (call.operation == u"ReleaseGeodatabases") ++released;
  // Two geodatabases, each released once before and once after, make 4. More is accepted, as other
  // steps may release them too.
  EXPECT_GE(released, 2 * 2);
}

TEST(CompressGeodatabases, AFailedRunIsReportedAfterTheOthers) {
  CompressStage s;
  const uintmax_t before = Size(s.b);
  // The first execution is the one that fails, and the size of b below shows that the loop went
  // on. The remembered code is returned at the end.
  host::hooks::FailNthCall("CompressFileGeodatabaseData.Execute", 1, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  EXPECT_EQ(s.Run(), win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  win::hooks::ResetAll();
  EXPECT_LT(Size(s.b), before / 4) << "the second geodatabase is still compressed";

}

TEST(CompressGeodatabases, NothingToCompress) {
  TempDir dir;
  kest::builders_test::Object bundle;
  kest::test::WriteFile(dir / "readme.txt", "no maps");
  // There is no map document at all here, and that counts as success.
  EXPECT_EQ(kest::RunCompressFileGeodatabaseData(*bundle, dir.u16().c_str()), win::S_OK);
  // From here on a request for a tool would fail, so S_OK from the next run proves that none was
  // made.
  host::hooks::FailEveryCall("GPToolLibrary.GetTool", win::E_FAIL);
  // Maps whose data are all elsewhere: the tool is not even asked for.
  MakeGeodatabase(dir / "elsewhere" / "x.geodatabase", "CREATE TABLE t (x);");
  // The map lies directly in dir/stage, so "../elsewhere" leads out of the stage and its
  // geodatabase is no candidate.
  WriteJson(dir / "stage" / "M.mapx", OneLayerMap("M", "../elsewhere/x.geodatabase", "t"));
  EXPECT_EQ(kest::RunCompressFileGeodatabaseData(*bundle, U16(dir / "stage").c_str()), win::S_OK);
}

}  // namespace
