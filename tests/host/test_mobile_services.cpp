// The feature service generator and its description exporter, and the geoprocessing tool that
// compresses geodatabases.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/FeatureService.h"
#include "host/gptools/GPTool.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using host::BString;
using kest::test::TempDir;
using kest::test::U16;
using win::ComPtr;
using win::HRESULT;

// Builds SQLite geodatabases and a map service document on disk, then checks the feature service
// made from them and the tool that compresses geodatabases. The generator reads the document once,
// at Initialize, and from then on finds layers and tables by map name and service id; the
// description exporter works on that initialized generator. The compression tool is separate: its
// parameters are filled from text, each through its own data type, and the same parameter array is
// then used for several runs.
void MakeDatabase(const fs::path& path, const std::string& sql) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Stores each value as text, which is enough for the file path and the version passed here.
ComPtr<host::IPropertySet> Properties(std::initializer_list<std::pair<const char16_t*, std::u16string>> entries) {
  ComPtr<host::IPropertySet> set;
  win::CoCreate(host::CLSID_PropertySet, &set);
  for (const auto& [name, value] : entries) {
    host::Variant v(value.c_str());
    set->SetProperty(name, *v.get());
  }
  return set;
}

// A map service document: the group "G" holds "A" (id 3) and "B" (id 3 again); "C" has no
// id; a raster; the tables "T" (id 0) and "U" (none). The service numbers them A 3, B 1, C 2,
// T 0, U 4.
struct Service {
  // Members are destroyed in reverse order, so the generator is released before the folder it
  // reads from.
  TempDir dir;
  ComPtr<host::IFeatureServiceGenerator> generator;

  // Uses EXPECT_ where it checks directly, because ASSERT_ returns from the function and cannot be
  // used in a constructor.
  Service() {
    // "a" has a row in KEST_Items with the parent "Transport", while "t" is a plain table without
    // a row. That is why a has a container in the tests and t has none.
    MakeDatabase(dir / "x.geodatabase",
                 "CREATE TABLE KEST_Items (name TEXT PRIMARY KEY COLLATE NOCASE, type INTEGER NOT NULL, parent TEXT NOT NULL "
                 "DEFAULT '' COLLATE NOCASE, featureType INTEGER NOT NULL DEFAULT 1, shapeType INTEGER NOT NULL DEFAULT 0, "
                 "shapeField TEXT NOT NULL DEFAULT '', spatialReference INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL "
                 "DEFAULT 1);"
                 "INSERT INTO KEST_Items (name, type) VALUES ('Transport', 4);"
                 "INSERT INTO KEST_Items (name, type, parent) VALUES ('a', 5, 'Transport');"
                 "CREATE TABLE a (OBJECTID INTEGER PRIMARY KEY); CREATE TABLE t (OBJECTID INTEGER PRIMARY KEY);");
    // The data sources are chosen to give different answers: A's dataset exists, B's geodatabase
    // is missing, C draws from a CSV file, and T names a dataset that its geodatabase lacks.
    Json doc = Json::parse(R"({"type": "KestMapService", "maps": [{"uri": "kest:map/m", "name": "M",
        "layers": ["kest:layer/g", "kest:layer/c", "kest:layer/e"], "tables": ["kest:table/t", "kest:table/u"]}],
      "definitions": [
        {"uri": "kest:layer/g", "type": "layer", "kind": "group", "name": "G", "serviceLayerId": 8,
         "sublayers": ["kest:layer/a", "kest:layer/b"]},
        {"uri": "kest:layer/a", "type": "layer", "kind": "feature", "name": "A", "serviceLayerId": 3,
         "dataSource": {"path": "x.geodatabase", "dataset": "a"}, "drawingInfo": {"r": 1}},
        {"uri": "kest:layer/b", "type": "layer", "kind": "feature", "name": "B", "serviceLayerId": 3,
         "dataSource": {"path": "gone.geodatabase", "dataset": "b"}},
        {"uri": "kest:layer/c", "type": "layer", "kind": "feature", "name": "C", "dataSource": {"path": "c.csv"}},
        {"uri": "kest:layer/e", "type": "layer", "kind": "raster", "name": "E", "dataSource": {"path": "e.png"}},
        {"uri": "kest:table/t", "type": "table", "name": "T", "serviceTableId": 0,
         "dataSource": {"path": "x.geodatabase", "dataset": "nothing"}},
        {"uri": "kest:table/u", "type": "table", "name": "U", "dataSource": {"path": "x.geodatabase", "dataset": "t"}}]})");
    // The document must be on disk before Initialize, which is given only its path.
    kest::test::WriteFile(dir / "m.msd", doc.dump());
    EXPECT_EQ(win::CoCreate(host::CLSID_FeatureServiceGenerator, &generator), win::S_OK);
    EXPECT_EQ(generator->Initialize(Properties({{u"FilePath", U16(dir / "m.msd")}}).get()), win::S_OK);
  }

  std::string Name(host::IFeatureServiceLayer* layer) {
    BString n;
    layer->get_Name(n.put());
    return kest::test::U8(std::u16string(n.view()));
  }
};

TEST(FeatureServiceGenerator, LayersAndTablesByTheirServiceIds) {
  Service s;
  BString map;
  s.generator->get_MapName(map.put());
  EXPECT_EQ(map.view(), u"M");
  // Ids the document gives win in order; a repeated or missing one gets the lowest free id,
  // layers first, then tables.
  struct {
    win::LONG id;
    bool table;
    const char* name;  // nullptr: none
  } cases[] = {
      {3, false, "A"}, {1, false, "B"}, {2, false, "C"},
      {0, false, nullptr},  // layers and tables share one set of ids: 0 is T's
      {5, false, nullptr},  // the raster is no layer of the service
      {8, false, nullptr},  // nor is the group
      {0, true, "T"},       {4, true, "U"}, {2, true, nullptr},
  };
  // The numbers come about like this: A takes its 3 and T its 0; B repeats 3 and gets the lowest
  // free id, 1; C gets 2; U, after the layers, finds 0 to 3 taken and gets 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ComPtr<host::IFeatureServiceLayer> layer;
    HRESULT hr = c.table ? s.generator->GetStandaloneTable(u"M", c.id, layer.put()) : s.generator->GetLayer(u"M", c.id, layer.put());
    // S_FALSE is a success code, so a caller that tests only for failure would go on with an empty
    // layer.
    EXPECT_EQ(hr, c.name ? win::S_OK : win::S_FALSE);
    if (c.name) {
      EXPECT_EQ(s.Name(layer.get()), c.name);
    }
  }
  ComPtr<host::IFeatureServiceLayer> layer;
  // M has a layer 3, so it is the map name that makes this lookup find nothing.
  EXPECT_EQ(s.generator->GetLayer(u"Other map", 3, layer.put()), win::S_FALSE);
}

TEST(FeatureServiceGenerator, ParentsDatasetsAndTheirWorkspace) {
  Service s;
  ComPtr<host::IFeatureServiceLayer> a, b, c, t, u, group, none;
  // These are the numbers the service gives out, not the ids in the document: B is found under 1
  // although its definition says 3.
  s.generator->GetLayer(u"M", 3, a.put());
  s.generator->GetLayer(u"M", 1, b.put());
  s.generator->GetLayer(u"M", 2, c.put());
  s.generator->GetStandaloneTable(u"M", 0, t.put());
  s.generator->GetStandaloneTable(u"M", 4, u.put());
  ASSERT_EQ(a->get_ParentGroup(group.put()), win::S_OK);
  EXPECT_EQ(s.Name(group.get()), "G");
  win::LONG id = 0;
  group->get_ServiceLayerID(&id);
  // The group is reached only through its child. Its 8 is the definition's id, and GetLayer finds
  // nothing under that number.
  EXPECT_EQ(id, 8);
  EXPECT_EQ(group->get_ParentGroup(none.put()), win::S_FALSE);
  EXPECT_EQ(c->get_ParentGroup(none.put()), win::S_FALSE);
  b->get_ServiceLayerID(&id);
  EXPECT_EQ(id, 3) << "the definition's own id, repeated or not";
  u->get_ServiceLayerID(&id);
  // The service lists U under 4, but its definition has no id, and -1 is how the layer says so.
  EXPECT_EQ(id, -1);

  // The dataset behind each, with its feature dataset and geodatabase.
  ComPtr<host::IServiceDataset> dataset, container, top;
  ASSERT_EQ(a.As<host::IFeatureServiceDataLayer>()->get_Dataset(dataset.put()), win::S_OK);
  ASSERT_EQ(dataset->get_Container(container.put()), win::S_OK);
  BString name;
  container->get_Name(name.put());
  EXPECT_EQ(name.view(), u"Transport");
  // A feature dataset is the top of the chain: above it there is only the workspace, which has its
  // own call.
  EXPECT_EQ(container->get_Container(top.put()), win::S_FALSE);
  ComPtr<host::IWorkspace> workspace;
  ASSERT_EQ(container->get_Workspace(workspace.put()), win::S_OK);
  BString path;
  workspace->get_PathName(path.put());
  EXPECT_EQ(path.view(), U16(s.dir / "x.geodatabase"));

  EXPECT_EQ(b.As<host::IFeatureServiceDataLayer>()->get_Dataset(dataset.put()), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  // A plain sqlite3_open may create a file that is missing, so this checks that asking for the
  // dataset left none behind.
  EXPECT_FALSE(fs::exists(s.dir / "gone.geodatabase"));
  // A CSV source is no failure, just no dataset, so the answer is S_FALSE. T below does point into
  // a geodatabase, and there the missing dataset is an error.
  EXPECT_EQ(c.As<host::IFeatureServiceDataLayer>()->get_Dataset(dataset.put()), win::S_FALSE);
  EXPECT_EQ(t.As<host::IFeatureServiceDataLayer>()->get_Dataset(dataset.put()), host::E_DATASET_NOT_FOUND);
  ASSERT_EQ(u.As<host::IFeatureServiceDataLayer>()->get_Dataset(dataset.put()), win::S_OK);
  EXPECT_EQ(dataset->get_Container(container.put()), win::S_FALSE);
  EXPECT_FALSE(group.As<host::IFeatureServiceDataLayer>()) << "a group has no data source";
}

TEST(ServiceDescriptionExporter, TheFeatureServiceDescription) {
  Service s;
  ComPtr<host::IServiceDescriptionExporter> exporter;
  ASSERT_EQ(win::CoCreate(host::CLSID_ServiceDescriptionExporter, &exporter), win::S_OK);
  win::SAFEARRAY* bytes = nullptr;
  // Export has no generator to describe until Initialize has succeeded.
  EXPECT_EQ(exporter->Export(u"FeatureServer", &bytes), win::E_UNEXPECTED);
  ComPtr<host::IFeatureServiceGenerator> fresh;
  win::CoCreate(host::CLSID_FeatureServiceGenerator, &fresh);
  EXPECT_EQ(exporter->Initialize(fresh.get(), nullptr), win::E_INVALIDARG) << "a generator not initialised";
  ASSERT_EQ(exporter->Initialize(s.generator.get(), Properties({{u"cimVersion", u"V3.7.0"}}).get()), win::S_OK);
  // The exporter is ready by now, so it is the service type that is refused.
  EXPECT_EQ(exporter->Export(u"MapServer", &bytes), win::E_INVALIDARG);
  ASSERT_EQ(exporter->Export(u"FeatureServer", &bytes), win::S_OK);
  void* data = nullptr;
  ASSERT_EQ(win::SafeArrayAccessData(bytes, &data), win::S_OK);
  // The length comes from the array's bound, since the bytes need not end in a zero. The string
  // takes its copy before the array is released and destroyed.
  const std::string text(static_cast<const char*>(data), bytes->rgsabound[0].cElements);
  win::SafeArrayUnaccessData(bytes);
  win::SafeArrayDestroy(bytes);
  Json j = Json::parse(text);
  EXPECT_EQ(j["type"], "FeatureServer");
  // A is the only definition with "drawingInfo", so there is one entry, under A's service id 3.
  EXPECT_EQ(j["resourceInfo"]["advancedDrawingInfos"], Json::parse(R"([{"id": 3, "drawingInfo": {"r": 1}}])"));
  ASSERT_EQ(j["resources"][0]["name"], "layers");
  std::vector<std::pair<int, std::string>> listed;
  for (const Json& r : j["resources"][0]["resources"]) {
    listed.emplace_back(r["contents"]["id"], r["contents"]["type"]);
    EXPECT_EQ(r["contents"]["cimVersion"], "V3.7.0");
  }
  // The list keeps the document's order, layers before tables, and is not sorted by id: 3, 1, 2,
  // then 0, 4. The group and the raster do not appear.
  EXPECT_EQ(listed, (std::vector<std::pair<int, std::string>>{
                        {3, "Feature Layer"}, {1, "Feature Layer"}, {2, "Feature Layer"}, {0, "Table"}, {4, "Table"}}));
}

// ---- the compression tool ---------------------------------------------------------------------

ComPtr<host::IGPTool> Tool() {
  ComPtr<host::IGPToolLibrary> library;
  EXPECT_EQ(win::CoCreate(host::CLSID_GPToolLibrary, &library), win::S_OK);
  ComPtr<host::IGPTool> tool;
  EXPECT_EQ(library->GetTool(u"CompressFileGeodatabaseData", tool.put()), win::S_OK);
  return tool;
}

// The tests use index 0 for the workspace to compress and index 1 for the true or false option.
ComPtr<host::IGPParameter> Parameter(host::IArray* parameters, win::LONG index) {
  ComPtr<win::IUnknown> p;
  parameters->get_Element(index, p.put());
  return p.As<host::IGPParameter>();
}

// The parameter's own type turns the text into a value. Text it cannot read fails there, before
// put_Value, so the parameter is not touched.
HRESULT SetText(host::IGPParameter* p, const std::u16string& text) {
  ComPtr<host::IGPDataType> type;
  ComPtr<host::IGPValue> value;
  p->get_DataType(type.put());
  HRESULT hr = type->CreateValue(text.c_str(), value.put());
  return win::FAILED(hr) ? hr : p->put_Value(value.get());
}

TEST(CompressTool, ParametersTakeValuesOfTheirOwnType) {
  ComPtr<host::IGPToolLibrary> library;
  ASSERT_EQ(win::CoCreate(host::CLSID_GPToolLibrary, &library), win::S_OK);
  ComPtr<host::IGPTool> none;
  EXPECT_EQ(library->GetTool(u"NoSuchTool", none.put()), win::HRESULT_FROM_WIN32(1168));
  auto tool = Tool();
  ComPtr<host::IArray> parameters;
  ASSERT_EQ(tool->get_ParameterInfo(parameters.put()), win::S_OK);
  auto in = Parameter(parameters.get(), 0), analyze = Parameter(parameters.get(), 1);
  EXPECT_EQ(SetText(analyze.get(), u"maybe"), win::E_INVALIDARG);
  // Boolean text is read without regard to case; the loop in the next test uses "false".
  EXPECT_EQ(SetText(analyze.get(), u"FALSE"), win::S_OK);
  EXPECT_EQ(SetText(in.get(), u""), win::E_INVALIDARG);
  // A boolean value does not go into the workspace parameter.
  ComPtr<host::IGPValue> flag;
  // This is the value set from "FALSE" above, a good one in itself, so only its type can be the
  // reason for the refusal below.
  analyze->get_Value(flag.put());
  EXPECT_EQ(in->put_Value(flag.get()), win::E_INVALIDARG);
  // Without its workspace the tool does not run.
  EXPECT_EQ(tool->Execute(parameters.get(), nullptr, nullptr), win::E_INVALIDARG);
}

TEST(CompressTool, CompressesWhatOpensAndLeavesEverythingElse) {
  TempDir dir;
  // Writes 1000 rows of 400 characters, about 400 KB, and deletes them. SQLite by default keeps
  // the freed pages in the file, so it stays large until it is compacted.
  MakeDatabase(dir / "a.geodatabase",
               "CREATE TABLE t (pad TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "INSERT INTO t SELECT printf('%0400d', i) FROM n; DELETE FROM t;");
  // This geodatabase is a folder with the SQLite file inside; the table below passes the folder's
  // path, not the file's.
  MakeDatabase(dir / "b.gdb" / "geodatabase.sqlite", "CREATE TABLE t (x); INSERT INTO t VALUES (1); DELETE FROM t;");
  kest::test::WriteFile(dir / "c.geodatabase", "not a database");
  const auto before = fs::file_size(dir / "a.geodatabase");
  auto tool = Tool();
  ComPtr<host::IArray> parameters;
  tool->get_ParameterInfo(parameters.put());
  // Set once before the loop: the runs share one parameter array, and only parameter 0 is replaced
  // each time.
  ASSERT_EQ(SetText(Parameter(parameters.get(), 1).get(), u"false"), win::S_OK);
  struct {
    fs::path path;
    HRESULT hr;
  } cases[] = {
      {dir / "a.geodatabase", win::S_OK},
      {dir / "b.gdb", win::S_OK},
      {dir / "c.geodatabase", win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)},
      {dir / "missing.geodatabase", win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    ASSERT_EQ(SetText(Parameter(parameters.get(), 0).get(), U16(c.path)), win::S_OK);
    ComPtr<host::IGPMessages> messages;
    // A new message list for each run, so that the count of 1 below belongs to that run alone,
    // whether it succeeded or failed.
    win::CoCreate(host::CLSID_GPMessages, &messages);
    EXPECT_EQ(tool->Execute(parameters.get(), nullptr, messages.get()), c.hr);
    win::LONG count = 0;
    messages->get_Count(&count);
    ASSERT_EQ(count, 1);
    ComPtr<host::IGPMessage> message;
    messages->GetMessage(0, message.put());
    win::LONG type = -1;
    message->get_Type(&type);
    EXPECT_EQ(type, c.hr == win::S_OK ? host::kGPMessageInformative : host::kGPMessageError);
  }
  // The deleted rows alone filled about 400,000 bytes, so a quarter is over 100,000, far more than
  // an empty table needs. Without a real compaction the size would not fall this low.
  EXPECT_LT(fs::file_size(dir / "a.geodatabase"), before / 4);
  EXPECT_EQ(kest::test::ReadFile(dir / "c.geodatabase"), "not a database");
  // A missing path must be reported as an error and not turned into a new, empty database.
  EXPECT_FALSE(fs::exists(dir / "missing.geodatabase"));

  // A tracker that says stop: nothing runs.
  auto tracker = host::MakeObject<host::CancelTracker>();
  tracker->Cancel();
  ASSERT_EQ(SetText(Parameter(parameters.get(), 0).get(), U16(dir / "a.geodatabase")), win::S_OK);
  // The same file was compressed without error in the loop, so the abort can only come from the
  // tracker. The message list is null here, and the result is still E_ABORT.
  EXPECT_EQ(tool->Execute(parameters.get(), tracker.get(), nullptr), win::E_ABORT);
}

}  // namespace
