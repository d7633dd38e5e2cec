// The service items table of the stage's mobile geodatabases: rows per layer and table, the
// references handed back, what is never written (geodatabases outside the stage, staged files
// beside the map), and the failures that end the call or skip a row.

#include <gtest/gtest.h>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/FeatureService.h"
#include "host/objects/Hooks.h"
#include "host/baldrin/Variant.h"
#include "host/objects/PropertySet.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"
#include "tests/tiles/TilesTestSupport.h"
#include "tiles/ServiceItems.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::tiles_test;
using host::String;
using kest::LayerGdbServiceItemWorkspace;
using kest::test::TempDir;
using kest::test::U16;
using win::ComPtr;
using win::HRESULT;

// The symbology given to the Parcels layer alone. The first test expects it back in that layer's
// AdvancedDrawingInfo column, wrapped in an object under the key "drawingInfo".
const Json kDrawing = Json{{"renderer", Json{{"type", "simple"}, {"symbol", "circle"}}}};

// stage/maps/City.mapx over stage/data/a.geodatabase (stops, parcels, owners) and
// stage/data/b.geodatabase (roads); a layer over a CSV file, a raster, and one over a
// geodatabase outside the stage (the user's own, as a package by reference keeps it).
struct Stage {
  // Members are initialised in the order they are declared, and the paths below are built from
  // this folder, so it has to stay first.
  TempDir dir;
  fs::path stage = dir / "stage";
  fs::path maps = stage / "maps";
  fs::path mapx = maps / "City.mapx";
  fs::path a = stage / "data" / "a.geodatabase";
  fs::path b = stage / "data" / "b.geodatabase";
  // A sibling of the stage folder, not a child of it. Seen from stage/maps it is two levels up,
  // which is why its expected reference begins with "../../user".
  fs::path outside = dir / "user" / "own.geodatabase";

  // The map name goes into the document only; the file is still called City.mapx, so a name that
  // could not be a file name can be tested. Without drawingInfo the Parcels layer simply lacks
  // that member, and nothing else in the stage changes.
  explicit Stage(const std::string& mapName = "City", bool drawingInfo = true) {
    // The quotes make "owner.stops" one table name with a dot in it. Unquoted, SQLite would read
    // owner as the name of an attached database and refuse the statement.
    MakeGeodatabase(a,
                    "CREATE TABLE \"owner.stops\" (OBJECTID INTEGER PRIMARY KEY);"
                    "CREATE TABLE parcels (OBJECTID INTEGER PRIMARY KEY);"
                    "CREATE TABLE owners (OBJECTID INTEGER PRIMARY KEY);");
    MakeGeodatabase(b, "CREATE TABLE roads (OBJECTID INTEGER PRIMARY KEY);");
    MakeGeodatabase(outside, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    kest::test::WriteFile(stage / "data" / "parks.csv", "name,x,y\n");
    Json parcels = LayerDefinition("kest:layer/parcels", "Parcels", "../data/a.geodatabase", "parcels", 12);
    if (drawingInfo) parcels["drawingInfo"] = kDrawing;
    // A group has no data path or dataset of its own. Its number 10 can only get a reference
    // through the layer in its sublayers, Stops.
    Json transit = LayerDefinition("kest:layer/transit", "Transit", "", "", 10, "group");
    transit["sublayers"] = {"kest:layer/stops"};
    // The numbers given here, 10 to 16 and 20, come back as ItemId in the rows and as keys of the
    // references, so an expected value can be traced to its layer. Changing one means changing the
    // expectations of several tests.
    Json defs = Json::array({
        transit,
        LayerDefinition("kest:layer/stops", "Stops", "../data/a.geodatabase", "owner.stops", 11),
        parcels,
        LayerDefinition("kest:layer/roads", "Roads", "../data/b.geodatabase", "roads", 13),
        LayerDefinition("kest:layer/parks", "Parks", "../data/parks.csv", "", 14),
        LayerDefinition("kest:layer/elevation", "Elevation", "../data/elevation.png", "", 15, "raster"),
        LayerDefinition("kest:layer/outside", "Outside", outside.string(), "t", 16),
        TableDefinition("kest:table/owners", "Owners", "../data/a.geodatabase", "owners", 20),
    });
    // Stops is not listed here, because it is reached through the Transit group. The order of this
    // list sets the order of the rows: Transit comes first, so Stops is row 1 and Parcels row 2 in
    // a.geodatabase, and the table Owners follows the layers as row 3.
    WriteJson(mapx, MapDocument(mapName,
                                {"kest:layer/transit", "kest:layer/parcels", "kest:layer/roads", "kest:layer/parks",
                                 "kest:layer/elevation", "kest:layer/outside"},
                                {"kest:table/owners"}, defs));
  }

  // The map index ends up in the MapId column. The result is handed back unchecked, so that a test
  // can compare the exact failure code.
  HRESULT Run(int mapIndex, LayerGdbServiceItemWorkspace* references) {
    return kest::CreateServiceItems(U16(stage).c_str(), U16(mapx).c_str(), mapIndex, *references);
  }
};

// ItemInfo and AdvancedDrawingInfo are left out because they hold JSON text, which the tests parse
// before comparing. Sorting by OBJECTID shows the rows in the order they were written.
const char* const kRowsQuery =
    "SELECT OBJECTID, DatasetName, ItemType, ItemId, MapName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID";
Json Rows(const fs::path& db) { return SqlQuery(db, kRowsQuery); }

// Copies the references into an ordered map of UTF-8 text, so that one comparison covers the whole
// set: a missing number, an extra one and a wrong path all make it fail.
std::map<int32_t, std::string> Texts(const LayerGdbServiceItemWorkspace& m) {
  std::map<int32_t, std::string> out;
  for (const auto& [id, text] : m) out[id] = text.ToUtf8();
  return out;
}

// One plain run over the whole stage, checked from five sides: the columns, the rows, the JSON in
// them, the references handed back, and what must be untouched afterwards.
TEST(ServiceItems, OneRowPerLayerAndTableInTheGeodatabaseThatHoldsItsData) {
  Stage s;
  // Both snapshots are taken after the stage is built and before the run, so any difference found
  // later comes from the run itself.
  const std::string outsideBefore = kest::test::ReadFile(s.outside);
  const auto mapsBefore = kest::builders_test::EntriesOf(s.maps);
  // Keyed by the layer's number in the service. Numbers 14 (the CSV file) and 15 (the raster) are
  // expected to be absent, as their data lie in no geodatabase, whereas 16 is present although its
  // geodatabase gets no row.
  LayerGdbServiceItemWorkspace references;
  ASSERT_EQ(s.Run(0, &references), win::S_OK);

  // The eight fields, in order, as python3's sqlite3 reads them.
  const Json columns = Json::array({Json::array({"OBJECTID", "INTEGER"}), Json::array({"DatasetName", "TEXT(1024)"}),
                                    Json::array({"ItemType", "INTEGER"}), Json::array({"ItemId", "INTEGER"}),
                                    Json::array({"ItemInfo", "TEXT(100000000)"}),
                                    Json::array({"AdvancedDrawingInfo", "TEXT(100000000)"}),
                                    Json::array({"MapName", "TEXT(1024)"}), Json::array({"MapId", "INTEGER"})});
  EXPECT_EQ(PyColumns(s.a, "GDB_ServiceItems"), columns);
  EXPECT_EQ(PyColumns(s.b, "GDB_ServiceItems"), columns);

  // Layers in the order of the service, then the table; the dataset name without its owner.
  EXPECT_EQ(PyQuery(s.a, kRowsQuery), Json::parse(R"([[1, "stops", 1, 11, "City", 0], [2, "parcels", 1, 12, "City", 0],
                                       [3, "owners", 1, 20, "City", 0]])"));
  // Row numbers start again at 1 in each geodatabase, while ItemId stays the number from the
  // service, here 13.
  EXPECT_EQ(PyQuery(s.b, kRowsQuery), Json::parse(R"([[1, "roads", 1, 13, "City", 0]])"));

  // The item info is the layer's contents with the capabilities cut to "Query" and the current
  // CIM version; only the layer with a drawing of its own has an advanced drawing info.
  Json info = PyQuery(s.a, "SELECT ItemInfo, AdvancedDrawingInfo FROM GDB_ServiceItems ORDER BY OBJECTID");
  // An ASSERT, because the lines below index into these three rows and must not run on a shorter
  // result.
  ASSERT_EQ(info.size(), 3u);
  Json stops = Json::parse(info[0][0].get<std::string>());
  EXPECT_EQ(stops["id"], 11);
  EXPECT_EQ(stops["name"], "Stops");
  EXPECT_EQ(stops["capabilities"], "Query");
  EXPECT_EQ(stops["cimVersion"], "V3.7.0");
  // The column has to be a real null for a layer without a drawing, not an empty text or an empty
  // object.
  EXPECT_TRUE(info[0][1].is_null());
  // Row index 1 is Parcels. The text is parsed before it is compared, so spacing in the stored
  // JSON does not matter.
  EXPECT_EQ(Json::parse(info[1][1].get<std::string>()), (Json{{"drawingInfo", kDrawing}}));
  EXPECT_TRUE(info[2][1].is_null());

  // References from the map's folder; a group gets the reference of the layer it holds. The
  // layer over the user's own geodatabase gets its reference, but that file is not written.
  EXPECT_EQ(Texts(references), (std::map<int32_t, std::string>{{10, "../data/a.geodatabase"},
                                                                {11, "../data/a.geodatabase"},
                                                                {12, "../data/a.geodatabase"},
                                                                {13, "../data/b.geodatabase"},
                                                                {16, "../../user/own.geodatabase"},
                                                                {20, "../data/a.geodatabase"}}));
  EXPECT_EQ(kest::test::ReadFile(s.outside), outsideBefore);
  // SQLite keeps its rollback journal beside the database under this suffix, so one left here
  // would mean that a write had been started on the user's file.
  EXPECT_FALSE(fs::exists(s.outside.string() + "-journal"));
  // Neither the map service document nor the feature service file stays.
  EXPECT_EQ(kest::builders_test::EntriesOf(s.maps), mapsBefore);
}

// Text from the document must reach the columns as data, whatever quotes it holds. The table count
// at the end is 4: the three tables the stage makes in a.geodatabase and GDB_ServiceItems.
TEST(ServiceItems, QuotesAndHostileNamesArriveAsTheyAre) {
  // Pasted into an INSERT statement, this text would close the string and the value list, run a
  // second statement and turn the rest into a comment.
  const std::string hostile = "x'); DROP TABLE t;--";
  Stage s(hostile);
  Json doc = ReadJson(s.mapx);
  // The loop takes each definition by reference, since the edits must land in doc, which is
  // written back before the run reads it.
  for (Json& d : doc["definitions"])
    if (d["name"] == "Parcels") {
      d["name"] = "Parcels \"old\" 'town'";
      d["description"] = "It's \"quoted\"; -- and ');";
    }
  WriteJson(s.mapx, doc);
  LayerGdbServiceItemWorkspace references;
  // Index 3 instead of the usual 0, so that a MapId that was merely left at zero would be noticed.
  ASSERT_EQ(s.Run(3, &references), win::S_OK);

  // The row is looked up by number, as the layer's name has just been changed.
  Json rows = PyQuery(s.a, "SELECT MapName, MapId, ItemInfo FROM GDB_ServiceItems WHERE ItemId = 12");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], hostile);
  EXPECT_EQ(rows[0][1], 3);
  Json info = Json::parse(rows[0][2].get<std::string>());
  EXPECT_EQ(info["name"], "Parcels \"old\" 'town'");
  EXPECT_EQ(info["description"], "It's \"quoted\"; -- and ');");
  // Every table is still there.
  EXPECT_EQ(PyQuery(s.a, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), Json::parse("[[4]]"));
}

// The run needs a map service document and a feature service file for a while. When the user's own
// files already sit beside the map under such names, they must be neither overwritten nor deleted.
TEST(ServiceItems, StagedFilesWithTheTemporaryNamesAreLeftAlone) {
  Stage s;
  kest::test::WriteFile(s.maps / "City.msd", "a runtime document of the user's");
  kest::test::WriteFile(s.maps / "featureserver.json", "{\"mine\": true}");
  // Taken after the two files are written, so they belong to the expected state. Reading them back
  // checks their contents, and the comparison of the tree catches anything added or removed.
  const auto before = kest::builders_test::TreeOf(s.maps);
  LayerGdbServiceItemWorkspace references;
  ASSERT_EQ(s.Run(0, &references), win::S_OK);
  EXPECT_EQ(kest::test::ReadFile(s.maps / "City.msd"), "a runtime document of the user's");
  EXPECT_EQ(kest::test::ReadFile(s.maps / "featureserver.json"), "{\"mine\": true}");
  EXPECT_EQ(kest::builders_test::TreeOf(s.maps), before);
  // Stops, Parcels and Owners: the run still did its whole work and did not give up on finding the
  // names taken.
  EXPECT_EQ(Rows(s.a).size(), 3u);
}

TEST(ServiceItems, RowsOfTheNextMapAreAppendedWithItsIndex) {
  Stage s;
  // Each run gets a map of its own, as the calls of two different maps would.
  LayerGdbServiceItemWorkspace first, second;
  ASSERT_EQ(s.Run(0, &first), win::S_OK);
  ASSERT_EQ(s.Run(1, &second), win::S_OK);
  // The same layer appears twice, told apart by MapId alone. The second run neither replaces the
  // first row nor skips the dataset as already known.
  EXPECT_EQ(SqlQuery(s.b, "SELECT DatasetName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID"),
            Json::parse(R"([["roads", 0], ["roads", 1]])"));
  // The second run has to find the table the first one made; a count of 1 shows that there is
  // still just one of that name.
  EXPECT_EQ(SqlQuery(s.a, "SELECT count(*) FROM sqlite_master WHERE name = 'GDB_ServiceItems'"), Json::parse("[[1]]"));
}

TEST(ServiceItems, WithoutAnyAdvancedDrawingEveryRowIsStillWritten) {
  // The description then has no "advancedDrawingInfos" at all.
  Stage s("City", /*drawingInfo=*/false);
  LayerGdbServiceItemWorkspace references;
  ASSERT_EQ(s.Run(0, &references), win::S_OK);
  // IS NULL yields 1 for a null and 0 for an empty text, so the two cannot be confused. Parcels,
  // number 12, had a drawing in the first test and is null here like its neighbours.
  EXPECT_EQ(SqlQuery(s.a, "SELECT ItemId, AdvancedDrawingInfo IS NULL FROM GDB_ServiceItems ORDER BY OBJECTID"),
            Json::parse("[[11, 1], [12, 1], [20, 1]]"));
}

TEST(ServiceItems, UpdateCapabilitiesStayWhenTheSettingAllowsThem) {
  // The setting is read once per process, at the first service item: every TEST is a process of
  // its own under CTest, so this one sees it from the start.
  kest::builders_test::SetUserDword(u"SOFTWARE\\KEST\\Settings", u"AllowUpdateCapabilities", 1);
  Stage s;
  LayerGdbServiceItemWorkspace references;
  ASSERT_EQ(s.Run(0, &references), win::S_OK);
  // The geodatabase b is used because it holds the single row of Roads, so no ordering or filter
  // is needed.
  Json info = SqlQuery(s.b, "SELECT ItemInfo FROM GDB_ServiceItems");
  ASSERT_EQ(info.size(), 1u);
  // The counterpart of the first test, where the same member is cut to "Query" because the setting
  // is absent.
  EXPECT_EQ(Json::parse(info[0][0].get<std::string>())["capabilities"], "Query,Create,Update,Delete,Editing");
}

// Two kinds of failure are told apart. A failure to set up or export the service, or to store a
// row, ends the call at once; a geodatabase that cannot be opened or given its table costs only
// the row at hand. In both kinds the caller gets the error code.
TEST(ServiceItems, FailuresEndTheCallOrSkipTheirRow) {
  struct {
    const char* hook;
    // Which call of the hooked operation fails, counted from 1. For Row.Store, 2 means that Stops
    // is stored and Parcels fails, leaving one row in a and none in b.
    int n;
    // Serves both as the code the hook injects and as the one Run must return. The skipping cases
    // thus also prove that the error is remembered while the later rows are written.
    HRESULT result;
    // When only the first row is skipped, Stops is the one missing: Parcels and Owners make 2
    // here, and Roads makes 1 in b.
    size_t rowsInA;
    size_t rowsInB;
  } cases[] = {
      {"FeatureServiceGenerator.Initialize", 1, win::E_ACCESSDENIED, 0, 0},
      {"ServiceDescriptionExporter.Export", 1, win::E_OUTOFMEMORY, 0, 0},
      {"ServiceDescriptionExporter.Initialize", 1, win::E_FAIL, 0, 0},
      // The second row fails to store: the first stays, nothing after it is written.
      {"Row.Store", 2, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL), 1, 0},
      // The first row's workspace does not open: that row is skipped, the others are written.
      {"FeatureWorkspaceName.Open", 1, win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION), 2, 1},
      {"FeatureWorkspace.CreateTable", 1, win::E_ACCESSDENIED, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    // Each case gets a new stage, so rows written in one case cannot be counted in the next.
    Stage s;
    const auto before = kest::builders_test::TreeOf(s.maps);
    // Armed only once the stage is complete; calls made while building it would otherwise use up
    // the count.
    host::hooks::FailNthCall(c.hook, c.n, c.result);
    LayerGdbServiceItemWorkspace references;
    EXPECT_EQ(s.Run(0, &references), c.result);
    // Must come before the databases are read back and before the next stage is built, so that no
    // injected failure stays armed for them.
    win::hooks::ResetAll();
    EXPECT_EQ(Rows(s.a).size(), c.rowsInA);
    EXPECT_EQ(Rows(s.b).size(), c.rowsInB);
    EXPECT_EQ(kest::builders_test::TreeOf(s.maps), before) << "no temporary file stays";
  }
}

// ---- the walk of the feature service description --------------------------------------------

struct Generator {
  // Holds a generator initialised over a tiny map document, so that the tests below can feed
  // CollectServiceItemRows hand-written descriptions instead of exported ones.
  TempDir dir;
  ComPtr<host::IFeatureServiceGenerator> generator;
  String folder;

  Generator() {
    MakeGeodatabase(dir / "a.geodatabase", "CREATE TABLE parcels (OBJECTID INTEGER PRIMARY KEY);");
    // Parcels is numbered 0, which is a valid number and not a sign of absence. The second layer
    // gives no number, for the test that needs a layer whose own id stays -1.
    Json defs = Json::array({LayerDefinition("kest:layer/p", "Parcels", "a.geodatabase", "parcels", 0),
                             LayerDefinition("kest:layer/q", "Unnumbered", "a.geodatabase", "parcels")});
    Json doc = MapDocument("M", {"kest:layer/p", "kest:layer/q"}, {}, defs);
    // The generator is initialised from a map service document, so the type that MapDocument wrote
    // is replaced before the file is saved.
    doc["type"] = "KestMapService";
    WriteJson(dir / "m.msd", doc);
    // The fatal ASSERT macros return from the function they stand in and do not compile in a
    // constructor, hence EXPECT.
    EXPECT_EQ(win::CoCreate(host::CLSID_FeatureServiceGenerator, &generator), win::S_OK);
    ComPtr<host::IPropertySet> props;
    win::CoCreate(host::CLSID_PropertySet, &props);
    host::Variant path(U16(dir / "m.msd").c_str());
    props->SetProperty(u"FilePath", *path.get());
    EXPECT_EQ(generator->Initialize(props.get()), win::S_OK);
    folder = String(U16(dir.path()) + u"/");
  }

  // Parses the description and collects its rows with the generator's map behind it. Rows and
  // references belong to the caller, so a case can look at what is left in them after a failure
  // too.
  HRESULT Collect(const std::string& json, std::vector<kest::ServiceItemRow>* rows, LayerGdbServiceItemWorkspace* refs) {
    ComPtr<host::IJSONObject> root;
    win::CoCreate(host::CLSID_JSONObject, &root);
    EXPECT_EQ(root->Parse(U16(json).c_str()), win::S_OK);
    return kest::CollectServiceItemRows(root.get(), generator.get(), String(u"M"), folder, *refs, rows);
  }
};

TEST(ServiceItemRows, TheDescriptionMustHoldWhatTheRowsAreMadeOf) {
  // The smallest resource that yields a row: it has contents with an id, and 0 is the number of
  // Parcels in the generator's map. The cases wrap it in descriptions that lack one thing each.
  const std::string good = R"({"name": "Parcels", "contents": {"id": 0}})";
  struct {
    const char* what;
    std::string json;
    // E_FAIL is for a description without resourceInfo, without a layers resource, or with a layer
    // that has no contents. Missing drawings, an entry that is no object and an unknown id leave
    // the call at S_OK.
    HRESULT hr;
    // Zero whenever the call fails, even if a good layer came before the bad one: the caller never
    // sees half a list.
    size_t rows;
  } cases[] = {
      {"complete", R"({"resourceInfo": {"advancedDrawingInfos": []}, "resources": [{"name": "layers", "resources": [)" + good + "]}]}",
       win::S_OK, 1},
      {"no resourceInfo", R"({"resources": [{"name": "layers", "resources": [)" + good + "]}]}", win::E_FAIL, 0},
      {"no advancedDrawingInfos", R"({"resourceInfo": {}, "resources": [{"name": "layers", "resources": [)" + good + "]}]}",
       win::S_OK, 1},
      {"no resources", R"({"resourceInfo": {}})", win::E_FAIL, 0},
      {"empty resources", R"({"resourceInfo": {}, "resources": []})", win::E_FAIL, 0},
      {"no layers resource", R"({"resourceInfo": {}, "resources": [{"name": "tables", "resources": []}]})", win::E_FAIL, 0},
      {"LAYERS in capitals", R"({"resourceInfo": {}, "resources": [{"name": "other"}, {"name": "LAYERS", "resources": [)" + good + "]}]}",
       win::S_OK, 1},
      {"layers without resources", R"({"resourceInfo": {}, "resources": [{"name": "layers"}]})", win::S_OK, 0},
      {"a resource that is no object", R"({"resourceInfo": {}, "resources": [{"name": "layers", "resources": [7, )" + good + "]}]}",
       win::S_OK, 1},
      {"a layer without contents after a good one",
       R"({"resourceInfo": {}, "resources": [{"name": "layers", "resources": [)" + good + R"(, {"name": "x"}]}]})", win::E_FAIL, 0},
      {"an id the map does not know", R"({"resourceInfo": {}, "resources": [{"name": "layers", "resources": [{"contents": {"id": 99}}]}]})",
       win::S_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Generator, rows and references are all new for each case, as the row count is compared with
    // an absolute number.
    Generator g;
    std::vector<kest::ServiceItemRow> rows;
    LayerGdbServiceItemWorkspace refs;
    EXPECT_EQ(g.Collect(c.json, &rows, &refs), c.hr);
    EXPECT_EQ(rows.size(), c.rows);
  }
}

TEST(ServiceItemRows, ALayerWithoutServiceIdIsLoggedAndStillGetsItsRow) {
  // The log is read at the end of this test, so logging has to be switched on before anything is
  // collected.
  kest::builders_test::SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  Generator g;
  // The generator numbers the unnumbered layer 1 in the service; its own id stays -1.
  std::vector<kest::ServiceItemRow> rows;
  LayerGdbServiceItemWorkspace refs;
  // The drawing is matched to the layer by its id, 1 in both places. That id is then taken out of
  // the stored text, so {"id": 1, "x": 2} becomes {"x":2}.
  ASSERT_EQ(g.Collect(R"({"resourceInfo": {"advancedDrawingInfos": [{"id": 1, "x": 2}]},
                          "resources": [{"name": "layers", "resources": [{"contents": {"id": 1}}]}]})",
                      &rows, &refs),
            win::S_OK);
  ASSERT_EQ(rows.size(), 1u);
  // The row carries the number from the description, not the -1 the layer has in the map.
  EXPECT_EQ(rows[0].idText, u"1");
  EXPECT_EQ(rows[0].advancedDrawingInfo, u"{\"x\":2}");
  // The reference would be filed under the layer's own id, and -1 is out of range for that, so the
  // layer gets a row but no reference.
  EXPECT_TRUE(refs.empty());
  const std::string log = kest::test::ReadFile(kest::test::U8(kest::PackagerLogPath().u16()));
  // Searched for within the log instead of compared with it, because the log may hold other text
  // around the message.
  EXPECT_NE(log.find("Out of range condition in Bundlewright::CreateServiceItems(...) serviceLayerID = -1 size of "
                     "layerGdbServiceItemWorkspace = 0"),
            std::string::npos)
      << log;
}

// ---- the table --------------------------------------------------------------------------------

TEST(ServiceItemsTable, OpensTheTableThatIsThereAndRefusesOtherWorkspaces) {
  TempDir dir;
  // The columns are declared as plain TEXT on purpose. A table made by the code under test has
  // TEXT(1024) instead, so the declared type tells later whether this one was kept.
  MakeGeodatabase(dir / "a.geodatabase",
                  "CREATE TABLE GDB_ServiceItems (OBJECTID INTEGER PRIMARY KEY, DatasetName TEXT, ItemType INTEGER, "
                  "ItemId INTEGER, ItemInfo TEXT, AdvancedDrawingInfo TEXT, MapName TEXT, MapId INTEGER)");
  ComPtr<host::IFeatureWorkspace> ws;
  ASSERT_EQ(host::OpenFeatureWorkspace(U16(dir / "a.geodatabase").c_str(), ws.put()), win::S_OK);
  // The missing out pointer is reported with its own code, although the workspace is valid.
  EXPECT_EQ(kest::OpenOrCreateServiceItemsTable(ws.get(), nullptr), win::E_POINTER);
  ComPtr<host::ITable> table;
  ASSERT_EQ(kest::OpenOrCreateServiceItemsTable(ws.get(), table.put()), win::S_OK);
  host::BString name;
  table->get_Name(name.put());
  EXPECT_EQ(name.view(), u"GDB_ServiceItems");
  // The table was opened, not made again: its declared types are the old ones.
  EXPECT_EQ(PyColumns(dir / "a.geodatabase", "GDB_ServiceItems")[1], Json::array({"DatasetName", "TEXT"}));

  // A workspace that is no feature workspace (the dataset workspace of the schema tools).
  ComPtr<host::IDatasetWorkspace> datasets;
  ASSERT_EQ(host::OpenGeodatabase(U16(dir / "a.geodatabase").c_str(), datasets.put()), win::S_OK);
  EXPECT_EQ(kest::OpenOrCreateServiceItemsTable(datasets.get(), table.put()), win::E_INVALIDARG);
  // A null workspace gets the same answer as one of the wrong kind.
  EXPECT_EQ(kest::OpenOrCreateServiceItemsTable(nullptr, table.put()), win::E_INVALIDARG);
}

TEST(ServiceItemsTable, CreateFieldSetsALengthOnlyAboveZero) {
  ComPtr<host::IField> field;
  EXPECT_EQ(kest::CreateField(u"a", u"a", host::kFieldTypeString, 0, nullptr), win::E_POINTER);
  ASSERT_EQ(kest::CreateField(u"Name", u"Alias", host::kFieldTypeString, 0, field.put()), win::S_OK);
  // Both start at -1, a value neither getter should give back, so a getter that wrote nothing
  // would be noticed.
  win::LONG length = -1, type = -1;
  field->get_Length(&length);
  field->get_Type(&type);
  // A length of 0 asks for no length to be set, and the field then reports 0. The 1024 below is
  // the size the name columns of the service items table use.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(type, host::kFieldTypeString);
  host::BString alias;
  field->get_AliasName(alias.put());
  EXPECT_EQ(alias.view(), u"Alias");
  ASSERT_EQ(kest::CreateField(u"Name", u"Name", host::kFieldTypeString, 1024, field.put()), win::S_OK);
  field->get_Length(&length);
  EXPECT_EQ(length, 1024);
}

// The question is where the file really lies, not how its path is spelled, so the cases mix plain
// paths with "..", links to a file and links to a folder.
TEST(StageGeodatabase, OnlyGeodatabaseFilesReallyInsideTheStage) {
  TempDir dir;
  const fs::path stage = dir / "stage";
  MakeGeodatabase(stage / "data" / "in.geodatabase", "CREATE TABLE t (x)");
  MakeGeodatabase(dir / "out.geodatabase", "CREATE TABLE t (x)");
  // A folder with the right extension, to show that the name alone does not make a geodatabase.
  fs::create_directories(stage / "folder.geodatabase");
  fs::create_symlink(dir / "out.geodatabase", stage / "link.geodatabase");
  // With this link, stage/up/out.geodatabase begins with the stage's path, yet it leads to the
  // file beside the stage. A comparison of path texts alone would accept it.
  fs::create_directory_symlink(dir.path(), stage / "up");
  kest::test::WriteFile(stage / "data" / "in.sqlite", "");
  struct {
    fs::path path;
    // True for the ".." path that leaves data and comes straight back, false for the one that
    // climbs out of the stage. A missing file is refused as well, even though its path lies
    // inside.
    bool inside;
  } cases[] = {
      {stage / "data" / "in.geodatabase", true},
      {stage / "data" / ".." / "data" / "in.geodatabase", true},
      {stage / ".." / "out.geodatabase", false},
      {dir / "out.geodatabase", false},
      {stage / "link.geodatabase", false},
      {stage / "up" / "out.geodatabase", false},
      {stage / "folder.geodatabase", false},
      {stage / "data" / "in.sqlite", false},
      {stage / "data" / "missing.geodatabase", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(kest::IsStageGeodatabase(String(U16(c.path)), String(U16(stage))), c.inside);
  }
}

}  // namespace
