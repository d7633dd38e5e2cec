// The mobile layout of a consolidation: with the mobile or basemap keyword, the maps land at the
// stage root with their data loaded into one mobile geodatabase there, and no release folder.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "host/geodatabase/Datasets.h"
#include "host/objects/TrackCancel.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "tests/host/test_documents_support.h"
#include "tests/support/PackageReferences.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::Json;
using kest::test::ReadFile;
using kest::test::ReadJson;
using kest::test::SamplesDir;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteJson;

namespace {

// Consolidates maps under different keywords and reads back what lands in the stage: the folder
// entries, the rewritten data sources of the staged map and the tables of the mobile geodatabase.
// ConsolidateMap fixes the flags these tests do not vary. The geodatabase is read in two ways:
// DatasetNames goes through the host's own objects, while Rows queries the file directly with
// SQLite, so stored names, types and values are checked without the host's reader. Output goes to
// temporary folders, and the samples are read in place or copied first.
constexpr VARIANT_BOOL T = VARIANT_TRUE;
constexpr VARIANT_BOOL F = VARIANT_FALSE;
constexpr const char16_t* kMobile = u"OLM:VECTORONLY:DELETEFIELDS:READONLY";

// Most arguments share the type VARIANT_BOOL, so one shifted by a place would still compile.
// Schema-only is the eighth argument of this call.
HRESULT ConsolidateMap(const fs::path& map, const fs::path& stage, const char16_t* keyword = kMobile,
                       VARIANT_BOOL schemaOnly = F, host::ITrackCancel* tracker = nullptr,
                       host::IStringArray* userData = nullptr) {
  host::ConsolidateProjectClass c;
  return c.ConsolidateMap(U16(map).c_str(), T, T, U16(stage).c_str(), nullptr, F, F, schemaOnly, F, F, F, F, F, F,
                          keyword, userData, tracker, nullptr);
}

// Lists one level only, as a set because directory order is not fixed. A folder that does not
// exist makes the iterator throw, so a successful call also proves that the folder is there.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Rows of a query as text, columns joined by "|" (NULL as "-").
std::vector<std::string> Rows(const fs::path& database, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Without the create flag a missing database fails to open instead of turning up as an empty
  // one.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << database;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  // When the statement does not compile, st stays null: the loop is skipped, finalizing null does
  // nothing, and the caller gets no rows beside the failure already reported.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // SQLite converts numbers to text here, which lets tests compare a row as one string. The
      // pointer is valid only until the next step, so the text is copied into the row at once.
      const unsigned char* t = sqlite3_column_text(st, i);
      row += (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("-"));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The dataset names of one type, as the host's geodatabase objects list them.
std::vector<std::string> DatasetNames(const fs::path& geodatabase, LONG type) {
  ComPtr<host::IDatasetWorkspace> ws;
  EXPECT_EQ(host::OpenGeodatabase(U16(geodatabase).c_str(), ws.put()), S_OK);
  std::vector<std::string> names;
  // The fatal assertions of the test library cannot be used in a function that returns a value, so
  // a failed open is reported above and the null pointer is handled by hand.
  if (!ws) return names;
  ComPtr<host::IEnumDatasetName> list;
  EXPECT_EQ(ws->get_DatasetNames(type, list.put()), S_OK);
  ComPtr<host::IDatasetName> name;
  while (list && list->Next(name.put()) == S_OK) {
    host::BString text;
    name->get_Name(text.put());
    names.push_back(kest::test::U8(std::u16string(text.view())));
  }
  return names;
}

std::map<std::string, Json> SourcesByUri(const fs::path& map) {
  std::map<std::string, Json> out;
  // The loop runs over a part of this document, so it needs a name; a temporary could be destroyed
  // before the first pass.
  const Json doc = ReadJson(map);
  for (const auto& d : doc["definitions"])
    if (d.contains("dataSource")) out[d["uri"]] = d["dataSource"];
  return out;
}

TEST(ConsolidationMobile, TheSampleMapLandsAtTheRootWithItsDataInOneGeodatabase) {
  TempDir dir;
  const fs::path stage = dir / "stage";
  // This file goes to commondata/userdata unchanged, although the geodatabase gets a table named
  // parks as well.
  auto userData = kest::test::StringArray({U16(SamplesDir() / "data" / "parks.csv")});
  ASSERT_EQ(ConsolidateMap(SamplesDir() / "City" / "Downtown.mapx", stage, kMobile, F, nullptr, userData.get()), S_OK);

  // Nothing in a release folder: the map, its geodatabase, and what is no table as it is.
  EXPECT_EQ(Entries(stage), (std::set<std::string>{"Downtown.geodatabase", "Downtown.mapx", "commondata"}));
  EXPECT_EQ(Entries(stage / "commondata"), (std::set<std::string>{"elevation.png", "userdata"}));
  EXPECT_EQ(ReadFile(stage / "commondata" / "elevation.png"), ReadFile(SamplesDir() / "data" / "elevation.png"));
  EXPECT_EQ(Entries(stage / "commondata" / "userdata"), std::set<std::string>{"parks.csv"});

  auto sources = SourcesByUri(stage / "Downtown.mapx");
  // Path and dataset name expected for each definition. Paths are relative to the staged map; the
  // raster has no dataset because it is copied, not loaded.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"kest:layer/roads", {"Downtown.geodatabase", "roads"}},
      {"kest:layer/parks", {"Downtown.geodatabase", "parks"}},
      {"kest:layer/parcels", {"Downtown.geodatabase", "parcels"}},
      {"kest:table/owners", {"Downtown.geodatabase", "owners"}},
      {"kest:layer/elevation", {"commondata/elevation.png", ""}},
  };
  // The sizes are compared first because a lookup with [] below would quietly add a uri that is
  // missing, and a surplus source would go unnoticed.
  ASSERT_EQ(sources.size(), expected.size());
  for (const auto& [uri, want] : expected) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(sources[uri]["path"], want.first);
    EXPECT_EQ(sources[uri].value("dataset", std::string()), want.second);
  }
  // The host opens the staged map, and every data source it names is in the stage.
  std::vector<kest::test::DocumentReference> refs;
  ASSERT_TRUE(kest::test::ReadDocumentReferences(stage / "Downtown.mapx", &refs));
  EXPECT_EQ(refs.size(), 5u);
  for (const auto& r : refs) EXPECT_TRUE(kest::test::LiesInside(r.path, stage)) << r.what;

  // The geodatabase as the host lists it: GeoJSON lines as a feature class, the rest as tables.
  const fs::path gdb = stage / "Downtown.geodatabase";
  EXPECT_EQ(DatasetNames(gdb, host::kDatasetFeatureClass), std::vector<std::string>{"roads"});
  EXPECT_EQ(DatasetNames(gdb, host::kDatasetTable), (std::vector<std::string>{"parks", "parcels", "owners"}));
  EXPECT_EQ(Rows(gdb, "SELECT shapeType, shapeField, spatialReference FROM KEST_Items WHERE name = 'roads'"),
            std::vector<std::string>{"3|Shape|4326"});
  // Rows of the source geodatabase, value for value; the files' rows with their own types.
  const fs::path source = SamplesDir() / "data" / "city.geodatabase";
  for (const char* table : {"parcels", "owners"}) {
    SCOPED_TRACE(table);
    // SQLite promises no row order without ORDER BY, and the two files are compared row by row.
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY id";
    EXPECT_EQ(Rows(gdb, sql), Rows(source, sql));
  }
  // typeof shows how SQLite stores the value: real, not text that merely looks like a number.
  EXPECT_EQ(Rows(gdb, "SELECT OBJECTID, name, typeof(x), y FROM parks ORDER BY OBJECTID"),
            (std::vector<std::string>{"1|Lindenhof|real|47.373", "2|Rieter|real|47.361", "3|Platzspitz|real|47.379"}));
  auto roads = Rows(gdb, "SELECT name, Shape FROM roads ORDER BY OBJECTID");
  ASSERT_EQ(roads.size(), 3u);
  EXPECT_EQ(roads[0].substr(0, roads[0].find('|')), "Main Street");
  // The shape is stored as GeoJSON text, so everything after the first bar is parsed. The street
  // name before it contains no bar.
  Json shape = Json::parse(roads[0].substr(roads[0].find('|') + 1));
  EXPECT_EQ(shape["type"], "LineString");
  EXPECT_EQ(shape["coordinates"].size(), 3u);
}

// READONLY must be a whole part between colons, in upper or lower case. "olm:readonly" and
// "READONLY" alone choose the mobile layout, while "OLM:READONLYX" and "NOTREADONLY" do not, so a
// plain substring search would be wrong.
TEST(ConsolidationMobile, OnlyTheReadOnlyPartOfTheKeywordChoosesTheLayout) {
  struct Case {
    const char16_t* keyword;
    bool mobile;
  } cases[] = {
      {kMobile, true},
      {u"DEFAULTS:OLM:BASEMAP:VECTORONLY:DELETEFIELDS:READONLY", true},
      {u"olm:readonly", true},
      {u"READONLY", true},
      {u"OLM", false},
      {u"OLM:VECTORONLY", false},
      {u"", false},
      {u"OLM:READONLYX", false},
      {u"NOTREADONLY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.keyword));
    // A new folder for each keyword keeps the output of one layout from satisfying the checks for
    // the other.
    TempDir dir;
    ASSERT_EQ(ConsolidateMap(SamplesDir() / "City" / "Downtown.mapx", dir / "stage", c.keyword), S_OK);
    EXPECT_EQ(fs::exists(dir / "stage" / "Downtown.geodatabase"), c.mobile);
    EXPECT_EQ(fs::exists(dir / "stage" / "p30"), !c.mobile);
    EXPECT_TRUE(fs::exists(dir / "stage" / (c.mobile ? "Downtown.mapx" : "p30/Downtown.mapx")));
  }
}

// Names and values from the data reach SQLite as quoted identifiers and bound values only.
TEST(ConsolidationMobile, HostileNamesAndValuesStayData) {
  TempDir dir;
  // Pasted into a statement unescaped, the quote would end the identifier and the rest would drop
  // the catalog table. The property value below tries the same with the end of a string literal.
  const std::string evil = "x\"); DROP TABLE \"KEST_Items\"; --";
  Json features = Json::array();
  // "Shape" and "objectid" clash, ignoring case, with the two columns the loader adds, so they
  // come out as Shape_1 and objectid_1.
  features.push_back(Json{{"type", "Feature"},
                          {"properties", {{evil, "'); DELETE FROM roads; --"}, {"Shape", 1}, {"objectid", 2.5}}},
                          {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}}});
  WriteJson(dir / "src" / "sqlite_master.geojson", Json{{"type", "FeatureCollection"}, {"features", features}});
  // The header holds a doubled quote, a comma inside quotes and an empty name, which end up as
  // a_b, "c,d" and field. The first row has a line break inside quotes, so the text cannot be
  // split into lines before the quotes are read.
  kest::test::WriteFile(dir / "src" / "bad.csv", "\"a\"\"b\",\"c,d\",,code\n\"1,2\",\"line\nbreak\",7,007\n3,,8,010\n");
  WriteJson(dir / "src" / "m.mapx", Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M",
      "layers": ["g", "c"]}], "definitions": [
      {"uri": "g", "type": "layer", "kind": "feature", "name": "G", "dataSource": {"path": "sqlite_master.geojson"}},
      {"uri": "c", "type": "layer", "kind": "feature", "name": "C", "dataSource": {"path": "bad.csv"}}]})"));
  const fs::path stage = dir / "stage";
  ASSERT_EQ(ConsolidateMap(dir / "src" / "m.mapx", stage), S_OK);

  const fs::path gdb = stage / "m.geodatabase";
  auto sources = SourcesByUri(stage / "m.mapx");
  EXPECT_EQ(sources["g"]["dataset"], "_sqlite_master");  // a reserved prefix is moved aside
  EXPECT_EQ(sources["c"]["dataset"], "bad");
  EXPECT_EQ(DatasetNames(gdb, host::kDatasetFeatureClass), std::vector<std::string>{"_sqlite_master"});
  // The quote in the name is refused by the catalog and repaired; the others are made unique.
  EXPECT_EQ(Rows(gdb, "SELECT name FROM pragma_table_info('_sqlite_master') ORDER BY cid"),
            (std::vector<std::string>{"OBJECTID", "x_); DROP TABLE _KEST_Items_; --", "Shape_1", "objectid_1", "Shape"}));
  EXPECT_EQ(Rows(gdb, "SELECT \"x_); DROP TABLE _KEST_Items_; --\", Shape_1, objectid_1 FROM _sqlite_master"),
            std::vector<std::string>{"'); DELETE FROM roads; --|1|2.5"});
  EXPECT_EQ(Rows(gdb, "SELECT name FROM pragma_table_info('bad') ORDER BY cid"),
            (std::vector<std::string>{"OBJECTID", "a_b", "c,d", "field", "code"}));
  // Cells keep their text where a number would lose it ("007"); empty cells are NULL.
  EXPECT_EQ(Rows(gdb, "SELECT a_b, \"c,d\", field, code, typeof(field), typeof(code) FROM bad ORDER BY OBJECTID"),
            (std::vector<std::string>{"1,2|line\nbreak|7|007|integer|text", "3|-|8|010|integer|text"}));
  // One entry for each of the two datasets: the catalog table is still there, so the DROP TABLE in
  // the property name did not run.
  EXPECT_EQ(Rows(gdb, "SELECT count(*) FROM KEST_Items"), std::vector<std::string>{"2"});
}

// Each source fails to load for its own reason: a row of three cells under two column names, a
// JSON array in place of features, a quote that is never closed, and a geodatabase with no dataset
// named. None of these fails the consolidation; the file is copied byte for byte and the map
// points to the copy.
TEST(ConsolidationMobile, WhatLoadsAsNoTableIsCopiedAsItIs) {
  TempDir dir;
  const std::string ragged = "a,b\n1,2,3\n";
  kest::test::WriteFile(dir / "src" / "ragged.csv", ragged);
  kest::test::WriteFile(dir / "src" / "list.geojson", "[1, 2]");
  kest::test::WriteFile(dir / "src" / "open.csv", "a\n\"never closed\n");
  fs::copy_file(SamplesDir() / "data" / "city.geodatabase", dir / "src" / "whole.geodatabase");
  WriteJson(dir / "src" / "m.mapx", Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M",
      "layers": ["r", "l", "o", "w"]}], "definitions": [
      {"uri": "r", "type": "layer", "kind": "feature", "name": "R", "dataSource": {"path": "ragged.csv"}},
      {"uri": "l", "type": "layer", "kind": "feature", "name": "L", "dataSource": {"path": "list.geojson"}},
      {"uri": "o", "type": "layer", "kind": "feature", "name": "O", "dataSource": {"path": "open.csv"}},
      {"uri": "w", "type": "layer", "kind": "feature", "name": "W", "dataSource": {"path": "whole.geodatabase"}}]})"));
  const fs::path stage = dir / "stage";
  ASSERT_EQ(ConsolidateMap(dir / "src" / "m.mapx", stage), S_OK);
  // No table at all: no geodatabase either.
  EXPECT_EQ(Entries(stage), (std::set<std::string>{"commondata", "m.mapx"}));
  for (const char* name : {"ragged.csv", "list.geojson", "open.csv", "whole.geodatabase"})
    EXPECT_EQ(ReadFile(stage / "commondata" / name), ReadFile(dir / "src" / name)) << name;
  auto sources = SourcesByUri(stage / "m.mapx");
  EXPECT_EQ(sources["r"]["path"], "commondata/ragged.csv");
  // The source named no dataset and stands for the whole file, so none is added when its path is
  // rewritten.
  EXPECT_FALSE(sources["w"].contains("dataset"));

  // A dataset the geodatabase does not have is missing data.
  WriteJson(dir / "src" / "n.mapx", Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M",
      "layers": ["x"]}], "definitions": [{"uri": "x", "type": "layer", "kind": "feature", "name": "X",
      "dataSource": {"path": "whole.geodatabase", "dataset": "KEST_Items"}}]})"));
  // The name asked for is that of the catalog table, which is not a dataset, so a table of that
  // name in the file would not be enough.
  EXPECT_EQ(ConsolidateMap(dir / "src" / "n.mapx", dir / "other"), host::E_CONSOLIDATE_DATA_NOT_FOUND);
}

// A data source that is a symbolic link is refused, never read, whatever it would load as.
TEST(ConsolidationMobile, LinkedDataSourcesAreRefused) {
  TempDir dir;
  fs::copy_file(SamplesDir() / "data" / "roads.geojson", dir / "roads.geojson");
  fs::copy_file(SamplesDir() / "data" / "city.geodatabase", dir / "city.geodatabase");
  fs::create_directories(dir / "real.gdb");
  fs::copy_file(SamplesDir() / "data" / "city.geodatabase", dir / "real.gdb" / "geodatabase.sqlite");
  fs::create_directories(dir / "src");
  fs::create_symlink(dir / "roads.geojson", dir / "src" / "linked.geojson");
  fs::create_symlink(dir / "city.geodatabase", dir / "src" / "linked.geodatabase");
  // A .gdb source is a folder with the database inside. Here the folder is the link and the file
  // in it is an ordinary one, so checking only the file would miss it.
  fs::create_directory_symlink(dir / "real.gdb", dir / "src" / "linked.gdb");
  for (const char* path : {"linked.geojson", "linked.geodatabase", "linked.gdb"}) {
    SCOPED_TRACE(path);
    // Both geodatabases contain parcels, so a followed link would find its data; the refusal has
    // to come from the link itself.
    Json map = Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M", "layers": ["l"]}],
        "definitions": [{"uri": "l", "type": "layer", "kind": "feature", "name": "L",
        "dataSource": {"dataset": "parcels"}}]})");
    map["definitions"][0]["dataSource"]["path"] = path;
    WriteJson(dir / "src" / "m.mapx", map);
    const fs::path stage = dir / (std::string("stage-") + path);
    EXPECT_EQ(ConsolidateMap(dir / "src" / "m.mapx", stage), host::E_CONSOLIDATE_COPY_FAILED);
    // A refused source leaves neither a map nor a geodatabase in the stage.
    EXPECT_FALSE(fs::exists(stage / "m.mapx"));
    EXPECT_FALSE(fs::exists(stage / "m.geodatabase"));
  }
}

TEST(ConsolidationMobile, SeveralMapsShareOneGeodatabaseAndSchemaOnlyLoadsNoRows) {
  TempDir dir;
  kest::test::CopySample(dir.path());
  // The second map differs only in its name and lies in the same folder, so its relative paths
  // lead to the same files and the data can be shared.
  Json other = ReadJson(dir / "City" / "Downtown.mapx");
  other["maps"][0]["name"] = "Other";
  WriteJson(dir / "City" / "Other.mapx", other);
  auto maps = kest::test::StringArray({U16(dir / "City" / "Downtown.mapx"), U16(dir / "City" / "Other.mapx")});
  for (VARIANT_BOOL schemaOnly : {F, T}) {
    SCOPED_TRACE(schemaOnly ? "schema only" : "with data");
    const fs::path stage = dir / (schemaOnly ? "stage-schema" : "stage-data");
    host::ConsolidateProjectClass c;
    // ConsolidateMaps has one more flag ahead of schema-only than ConsolidateMap, which makes it
    // the ninth argument here.
    ASSERT_EQ(c.ConsolidateMaps(maps.get(), T, T, U16(stage).c_str(), nullptr, F, F, F, schemaOnly, F, F, F, F, F, F,
                                kMobile, nullptr, nullptr, nullptr, u"ALL", nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
              S_OK);
    EXPECT_EQ(Entries(stage), (std::set<std::string>{"Downtown.geodatabase", "Downtown.mapx", "Other.mapx", "commondata"}));
    // The raster, copied as it is; schema only copies no data.
    EXPECT_EQ(Entries(stage / "commondata"), schemaOnly ? std::set<std::string>{} : std::set<std::string>{"elevation.png"});
    // Shared data is loaded once, for both maps.
    EXPECT_EQ(Rows(stage / "Downtown.geodatabase", "SELECT count(*) FROM KEST_Items"), std::vector<std::string>{"4"});
    EXPECT_EQ(SourcesByUri(stage / "Other.mapx")["kest:layer/roads"], SourcesByUri(stage / "Downtown.mapx")["kest:layer/roads"]);
    // Schema only still creates the table, with no rows in place of the three.
    EXPECT_EQ(Rows(stage / "Downtown.geodatabase", "SELECT count(*) FROM parcels"),
              std::vector<std::string>{schemaOnly ? "0" : "3"});
    // VARIANT_TRUE is -1 and would not equal a C++ true, so the flag is turned into a bool before
    // the comparison.
    EXPECT_EQ(SourcesByUri(stage / "Other.mapx")["kest:layer/parcels"].value("schemaOnly", false), schemaOnly != 0);
  }
}

// Every question of the tracker can stop the consolidation; nothing outside the stage changes.
TEST(ConsolidationMobile, CancelAtEachQuestionAborts) {
  TempDir dir;
  kest::test::CopySample(dir.path());
  // This tracker is never told to stop. It counts the questions of one complete run, and the loop
  // then stops a run at each of them in turn.
  ComPtr<host::CancelTracker> counter = host::MakeObject<host::CancelTracker>();
  ASSERT_EQ(ConsolidateMap(dir / "City" / "Downtown.mapx", dir / "full", kMobile, F, counter.get()), S_OK);
  const int questions = counter->QuestionCount();
  // One question at the start, five for the data sources and one for the document make seven;
  // fewer would mean that some step cannot be cancelled.
  ASSERT_GE(questions, 7);  // start, five data sources, the document
  for (int k = 1; k <= questions; ++k) {
    SCOPED_TRACE(k);
    const fs::path stage = dir / ("stage" + std::to_string(k));
    // Taken anew in each round because the stages of earlier rounds lie in the same folder. Only
    // the current stage is left out.
    auto outside = kest::test::Snapshot(dir.path(), stage);
    ComPtr<host::CancelTracker> tracker = host::MakeObject<host::CancelTracker>();
    tracker->StopAtQuestion(k);
    EXPECT_EQ(ConsolidateMap(dir / "City" / "Downtown.mapx", stage, kMobile, F, tracker.get()), E_ABORT);
    // The count equals k only if the run asks nothing more once it has been told to stop.
    EXPECT_EQ(tracker->QuestionCount(), k);
    EXPECT_EQ(kest::test::Snapshot(dir.path(), stage), outside);
    // This holds for a stop at the last question too, so a map document in the stage marks a run
    // that was not cancelled.
    EXPECT_FALSE(fs::exists(stage / "Downtown.mapx"));
  }
}

}  // namespace
