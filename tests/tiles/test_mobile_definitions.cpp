// The mobile map and scene definitions: one beside every staged map document, service ids
// unique across the package, the geodatabase references of the layers, the warnings of all
// maps, and the failures that end the call.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "host/objects/Hooks.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/MobileMap.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"
#include "tests/tiles/TilesTestSupport.h"
#include "tiles/MobileDefinitions.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::tiles_test;
using host::BString;
using kest::test::TempDir;
using kest::test::U16;
using win::ComPtr;
using win::HRESULT;

// stage/maps/One.mapx and stage/maps/sub/deeper/Two.MAPX over the stage's two geodatabases;
// both documents carry ids that clash.
struct Stage {
  // Declared first because the paths below are initialised from it; it is also destroyed last and
  // takes the whole stage with it.
  TempDir dir;
  fs::path stage = dir / "stage";
  fs::path one = stage / "maps" / "One.mapx";
  // Two folders further down and with an upper-case extension, so the search has to descend and to
  // ignore case.
  fs::path two = stage / "maps" / "sub" / "deeper" / "Two.MAPX";
  fs::path a = stage / "data" / "a.geodatabase";
  fs::path b = stage / "data" / "b.geodatabase";

  Stage() {
    MakeGeodatabase(a, "CREATE TABLE parcels (OBJECTID INTEGER PRIMARY KEY); CREATE TABLE owners (OBJECTID INTEGER PRIMARY KEY);");
    MakeGeodatabase(b, "CREATE TABLE roads (OBJECTID INTEGER PRIMARY KEY);");
    // Parcels and Owners both carry 0, a clash between a layer and a table of one map, and Roads
    // carries no id.
    WriteJson(one, MapDocument("One", {"kest:layer/parcels", "kest:layer/roads"}, {"kest:table/owners"},
                               Json::array({LayerDefinition("kest:layer/parcels", "Parcels", "../data/a.geodatabase", "parcels", 0),
                                            LayerDefinition("kest:layer/roads", "Roads", "../data/b.geodatabase", "roads"),
                                            TableDefinition("kest:table/owners", "Owners", "../data/a.geodatabase", "owners", 0)})));
    // Two.MAPX lies three folders below the stage, hence the three steps up. The ids 2 and 1 look
    // free within this document, but the first map will have used both by the time this one is
    // numbered.
    Json utility = LayerDefinition("kest:layer/utility", "Utility", "../../../data/a.geodatabase", "parcels", 2);
    utility["members"] = Json::array({Json{{"name", "Pipes"}, {"serviceLayerId", 1}}, Json{{"name", "Valves"}}});
    // Streets repeats the 0 of Parcels across documents. Elevation is a raster layer, the kind
    // that gets an id but no entry in the definition; its e.png is never created.
    WriteJson(two, MapDocument("Two", {"kest:layer/streets", "kest:layer/utility", "kest:layer/elevation"}, {},
                               Json::array({LayerDefinition("kest:layer/streets", "Streets", "../../../data/b.geodatabase", "roads", 0),
                                            utility,
                                            LayerDefinition("kest:layer/elevation", "Elevation", "../../../data/e.png", "", kNoId, "raster")})));
  }

  HRESULT Run(bool scene, BString* warnings) {
    return kest::CreateMobileMapDefinitions(U16(stage).c_str(), scene ? win::VARIANT_TRUE : win::VARIANT_FALSE,
                                            warnings->put());
  }
};

// name -> the entry of that name among the definition's layers (at any depth) and tables.
std::map<std::string, Json> Entries(const Json& definition) {
  std::map<std::string, Json> out;
  // A std::function, because the lambda calls itself for nested layers.
  std::function<void(const Json&)> walk = [&](const Json& list) {
    for (const Json& e : list) {
      // A later entry of the same name replaces an earlier one, so names must be unique within a
      // definition for the checks to mean anything.
      out[e["name"]] = e;
      // Only "layers" is followed. The "members" of a layer such as Utility stay inside its entry
      // and are checked there.
      if (e.contains("layers")) walk(e["layers"]);
    }
  };
  walk(definition["map"]["layers"]);
  walk(definition["map"]["tables"]);
  return out;
}

// Every service id in a staged map document, members of layers included.
std::map<std::string, int> DocumentIds(const Json& doc) {
  std::map<std::string, int> out;
  for (const Json& d : doc["definitions"]) {
    const char* member = d["type"] == "table" ? "serviceTableId" : "serviceLayerId";
    // -100 marks a missing id. No expected map contains it, so a definition left without an id
    // fails the comparison.
    out[d["name"]] = d.value(member, -100);
    // Members share the map with the layers, so Pipes and Valves are checked for uniqueness
    // alongside Utility.
    for (const Json& m : d.value("members", Json::array())) out[m["name"]] = m.value("serviceLayerId", -100);
  }
  return out;
}

// Ids are settled in document order, layers before tables. In One, Parcels keeps 0, Roads has none
// and gets 1, and Owners finds 0 taken and gets 2. In Two, 0, 2 and 1 are all taken by then, so
// Streets, Utility and Pipes get 3, 4 and 5, and Valves and Elevation follow with 6 and 7.
TEST(MobileDefinitions, NestedMapsGetDefinitionsWithIdsUniqueInThePackage) {
  Stage s;
  BString warnings;
  ASSERT_EQ(s.Run(false, &warnings), win::S_OK);

  // The documents carry the ids: kept where free, the lowest free counter value otherwise.
  EXPECT_EQ(DocumentIds(ReadJson(s.one)), (std::map<std::string, int>{{"Parcels", 0}, {"Roads", 1}, {"Owners", 2}}));
  EXPECT_EQ(DocumentIds(ReadJson(s.two)),
            (std::map<std::string, int>{{"Streets", 3}, {"Utility", 4}, {"Pipes", 5}, {"Valves", 6}, {"Elevation", 7}}));
  for (const fs::path& mapx : {s.one, s.two}) {
    SCOPED_TRACE(mapx.string());
    const Json doc = ReadJson(mapx);
    EXPECT_EQ(doc["version"], "V3.7.0");
    EXPECT_EQ(doc["build"], 37000);
    EXPECT_EQ(doc["maps"][0]["useServiceLayerIds"], true);
    // Searches the whole text, so the member may not turn up at any depth of the staged document.
    EXPECT_EQ(doc.dump().find("serviceItemWorkspace"), std::string::npos) << "references go to the definition only";
  }

  // Beside each map its definition, whose layers and tables reach their geodatabases.
  ASSERT_TRUE(fs::exists(s.stage / "maps" / "One.mmap"));
  ASSERT_TRUE(fs::exists(s.stage / "maps" / "sub" / "deeper" / "Two.mmap"));
  const Json one = ReadJson(s.stage / "maps" / "One.mmap");
  EXPECT_EQ(one["type"], "KestMobileMap");
  EXPECT_EQ(one["name"], "One");
  auto e1 = Entries(one);
  EXPECT_EQ(e1["Parcels"]["serviceLayerId"], 0);
  // The reference is relative to the folder of the definition, which is that of its map document;
  // Two therefore needs three steps up where One needs one.
  EXPECT_EQ(e1["Parcels"]["serviceItemWorkspace"], "../data/a.geodatabase");
  EXPECT_EQ(e1["Roads"]["serviceItemWorkspace"], "../data/b.geodatabase");
  EXPECT_EQ(e1["Owners"]["serviceTableId"], 2);
  EXPECT_EQ(e1["Owners"]["serviceItemWorkspace"], "../data/a.geodatabase");
  auto e2 = Entries(ReadJson(s.stage / "maps" / "sub" / "deeper" / "Two.mmap"));
  EXPECT_EQ(e2["Streets"]["serviceItemWorkspace"], "../../../data/b.geodatabase");
  // The members carry the newly assigned ids, not the 1 that Pipes came with, so the definition is
  // made from the renumbered document.
  EXPECT_EQ(e2["Utility"]["members"], Json::parse(R"([{"name": "Pipes", "serviceLayerId": 5}, {"name": "Valves", "serviceLayerId": 6}])"));
  // Left out although the document gives it id 7: numbering covers all layers, the export only
  // those it supports.
  EXPECT_FALSE(e2.count("Elevation"));
  // Compares the full text, so a further warning from either map would fail here.
  EXPECT_EQ(std::u16string(warnings.view()),
            u"Layer \"Elevation\": raster layers are not supported in mobile maps; it was left out.\n");

  // The service items of both maps, with their map indexes.
  EXPECT_EQ(SqlQuery(s.a, "SELECT ItemId, MapName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID"),
            Json::parse(R"([[0, "One", 0], [2, "One", 0], [4, "Two", 1]])"));
  // Rows go to the geodatabase a layer draws from, so the ids are split: 0, 2 and 4 in a, 1 and 3
  // in b. Pipes, Valves and Elevation have no row. MapId counts the maps from 0.
  EXPECT_EQ(SqlQuery(s.b, "SELECT ItemId, MapName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID"),
            Json::parse(R"([[1, "One", 0], [3, "Two", 1]])"));
}

TEST(MobileDefinitions, ScenesGetTheirExtensionAndTheWarningsOfEveryMapInOrder) {
  Stage s;
  BString warnings;
  // The same stage as before, with only the scene flag changed; the stage's maps are plain maps,
  // which is what brings the extra warning for each.
  ASSERT_EQ(s.Run(true, &warnings), win::S_OK);
  EXPECT_EQ(ReadJson(s.stage / "maps" / "One.mscene")["type"], "KestMobileScene");
  EXPECT_TRUE(fs::exists(s.stage / "maps" / "sub" / "deeper" / "Two.mscene"));
  EXPECT_FALSE(fs::exists(s.stage / "maps" / "One.mmap"));
  EXPECT_TRUE(fs::exists(s.one)) << "the map document keeps its name";
  // Both scene warnings come before the layer warning because Elevation belongs to the second map,
  // and a map's own warning precedes those of its layers.
  EXPECT_EQ(std::u16string(warnings.view()),
            u"Map \"One\" is not a scene; it is exported as a local scene.\n"
            u"Map \"Two\" is not a scene; it is exported as a local scene.\n"
            u"Layer \"Elevation\": raster layers are not supported in mobile maps; it was left out.\n");
}

// ---- the id rules, map by map -----------------------------------------------------------------

ComPtr<host::ICIMMapDocument> Loaded(const std::vector<int>& ids) {
  // Builds the document in memory, with layer i named L<i> and carrying ids[i]. An id of -1 is
  // written out, not omitted, so it reaches the numbering as a value.
  Json defs = Json::array();
  std::vector<std::string> uris;
  for (size_t i = 0; i < ids.size(); ++i) {
    uris.push_back("kest:layer/" + std::to_string(i));
    // The empty path leaves out the data source, so these cases need no geodatabase.
    defs.push_back(LayerDefinition(uris.back(), "L" + std::to_string(i), "", "", ids[i]));
  }
  ComPtr<host::IJSONObject> json;
  win::CoCreate(host::CLSID_JSONObject, &json);
  json->Parse(U16(MapDocument("M", uris, {}, defs).dump()).c_str());
  ComPtr<host::ICIMMapDocument> doc;
  // EXPECT rather than ASSERT, since ASSERT works only in functions that return void.
  EXPECT_EQ(win::CoCreate(host::CLSID_CIMMapDocument, &doc), win::S_OK);
  EXPECT_EQ(doc->LoadFromJSON(json.get(), nullptr), win::S_OK);
  return doc;
}

// Reads the ids back through the layer collection in layer order, so the result lines up with the
// list given to Loaded.
std::vector<int> Ids(host::ICIMMapDocument* doc) {
  ComPtr<host::IMapMemberCollection> layers;
  doc->get_Layers(layers.put());
  std::vector<int> out;
  win::LONG n = 0;
  layers->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<win::IUnknown> m;
    layers->get_Member(i, m.put());
    win::LONG id = 0;
    m.As<host::IServiceLayerMember>()->get_ServiceLayerID(&id);
    out.push_back(id);
  }
  return out;
}

// Traces "the counter skips ids in use": the first map keeps 1, then the counter gives 0, skips 1
// and gives 2. In the second map 2 is taken, so it gets 3, and the last layer gets 4. An id of -1
// counts as none, while -7 is kept the first time it appears.
TEST(MobileDefinitions, IdsTheDocumentsCarryWinInOrder) {
  // The first two lists are the ids of two maps before numbering, the last two those expected
  // afterwards. An empty list is a map without layers.
  struct {
    const char* what;
    std::vector<int> first, second, firstAfter, secondAfter;
  } cases[] = {
      {"both use 0", {0}, {0}, {0}, {1}},
      {"-1 first, then 0", {-1}, {0}, {0}, {1}},
      {"a repeat within a map", {5, -1, 5}, {}, {5, 0, 1}, {}},
      {"the counter skips ids in use", {1, -1, -1}, {2, -1}, {1, 0, 2}, {3, 4}},
      {"the counter only grows", {-1, -1}, {0, 1}, {0, 1}, {2, 3}},
      {"other negative ids are kept while free", {-7, -7}, {}, {-7, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counter and set live outside the loop over the documents. Shared by both calls, they make
    // ids unique across maps; fresh ones per map would let both keep 0.
    int32_t next = 0;
    std::set<int32_t> used;
    auto first = Loaded(c.first), second = Loaded(c.second);
    // The order decides who keeps a contested id: the map handled first. The raw pointers are
    // borrowed from first and second, which outlive the loop.
    for (auto* doc : {first.get(), second.get()}) {
      ComPtr<host::IMapMemberCollection> layers;
      doc->get_Layers(layers.put());
      kest::AssignUniqueIds(layers.get(), &next, &used);
    }
    // Checked after both maps were numbered, so a second pass that changed the first map would
    // show.
    EXPECT_EQ(Ids(first.get()), c.firstAfter);
    EXPECT_EQ(Ids(second.get()), c.secondAfter);
  }
  // A NULL collection does nothing.
  int32_t next = 3;
  // Starts from 3 rather than 0, so that a reset of the counter would be noticed as well as an
  // advance.
  std::set<int32_t> used;
  kest::AssignUniqueIds(nullptr, &next, &used);
  EXPECT_EQ(next, 3);
}

// ---- failures ---------------------------------------------------------------------------------

TEST(MobileDefinitions, AStageWithoutMapsFailsAndLeavesTheWarnings) {
  TempDir dir;
  // The stage exists and holds a file, but no map document, and that alone makes the call fail.
  kest::test::WriteFile(dir / "data" / "x.txt", "");
  BString warnings(u"untouched");
  EXPECT_EQ(kest::CreateMobileMapDefinitions(dir.u16().c_str(), win::VARIANT_FALSE, warnings.put()), win::E_FAIL);
  // The same stage now gives E_POINTER instead of E_FAIL, so the missing output pointer is
  // reported ahead of the missing maps.
  EXPECT_EQ(kest::CreateMobileMapDefinitions(dir.u16().c_str(), win::VARIANT_FALSE, nullptr), win::E_POINTER);
  // Detach hands over the raw string, so the test can compare the pointer itself: equal means the
  // call neither replaced nor cleared it. The string must then be freed by hand.
  win::BSTR kept = warnings.Detach();
  win::BSTR out = kept;
  EXPECT_EQ(kest::CreateMobileMapDefinitions(dir.u16().c_str(), win::VARIANT_FALSE, &out), win::E_FAIL);
  EXPECT_EQ(out, kept);
  win::SysFreeString(kept);
}

TEST(MobileDefinitions, AMapThatIsNoJsonEndsTheCallAfterTheEarlierOnes) {
  Stage s;
  // Pending.mapx comes after One.mapx and before the sub folder, so the call fails with one map
  // finished and one not begun.
  kest::test::WriteFile(s.stage / "maps" / "Pending.mapx", "{ not json");
  BString warnings;
  EXPECT_EQ(s.Run(false, &warnings), win::E_FAIL);
  EXPECT_TRUE(fs::exists(s.stage / "maps" / "One.mmap"));
  EXPECT_FALSE(fs::exists(s.stage / "maps" / "sub" / "deeper" / "Two.mmap"));
  // The unreadable document stays as it was, byte for byte.
  EXPECT_EQ(kest::test::ReadFile(s.stage / "maps" / "Pending.mapx"), "{ not json");
}

TEST(MobileDefinitions, FailingServiceItemsStillLeaveTheDefinition) {
  Stage s;
  // Makes the service item step fail for every map, to show that this is reported as a warning and
  // not as a failed call.
  host::hooks::FailEveryCall("FeatureServiceGenerator.Initialize", win::E_ACCESSDENIED);
  BString warnings;
  ASSERT_EQ(s.Run(false, &warnings), win::S_OK);
  auto e1 = Entries(ReadJson(s.stage / "maps" / "One.mmap"));
  EXPECT_EQ(e1["Parcels"]["serviceLayerId"], 0);
  // The layer keeps its id and its entry; only the reference is missing, since it depends on the
  // service item.
  EXPECT_FALSE(e1["Parcels"].contains("serviceItemWorkspace"));
  EXPECT_NE(std::u16string(warnings.view()).find(u"Layer \"Parcels\" does not draw from a mobile geodatabase"),
            std::u16string::npos);
  // SqlQuery gives an empty array for a missing table too, so this holds whether the table was
  // never made or has no rows.
  EXPECT_TRUE(SqlQuery(s.a, "SELECT * FROM GDB_ServiceItems").empty());
}

TEST(MobileDefinitions, FailuresThatEndTheCall) {
  // The call number decides how far the call gets. Each map is loaded, saved and exported once, so
  // failing call 2 hits the second map and leaves One.mmap written. WriteJSONToFile runs twice per
  // map, first for the document and then for the definition, so calls 1 and 2 both belong to the
  // first map and One.mmap is missing.
  struct {
    const char* what;
    std::function<void()> arm;
    HRESULT hr;
    bool oneWritten;  // the first map's definition
  } cases[] = {
      // An export that gives nothing: the write that follows fails, as the Part has it.
      {"export gives nothing", [] { host::hooks::FailNthCall("MobileExporter.ExportMobileMap", 2, win::E_FAIL); },
       win::E_POINTER, true},
      {"no repository", [] { win::hooks::FailClassCreation(host::CLSID_CIMRepository, win::REGDB_E_CLASSNOTREG); },
       win::E_FAIL, false},
      {"load", [] { host::hooks::FailNthCall("CIMMapDocument.LoadFromJSON", 1, win::E_OUTOFMEMORY); }, win::E_OUTOFMEMORY,
       false},
      {"save", [] { host::hooks::FailNthCall("CIMMapDocument.SaveToJSON", 2, win::E_ACCESSDENIED); }, win::E_ACCESSDENIED,
       true},
      {"rewrite of the map", [] { host::hooks::FailNthCall("ServiceUtilities.WriteJSONToFile", 1, win::E_ACCESSDENIED); },
       win::E_ACCESSDENIED, false},
      {"write of the definition",
       [] { host::hooks::FailNthCall("ServiceUtilities.WriteJSONToFile", 2, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)); },
       win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stage for each case, because an earlier run may have renumbered the documents and left
    // a definition behind.
    Stage s;
    c.arm();
    BString warnings(u"untouched");
    win::BSTR before = warnings.get();
    // A plain copy of the pointer; warnings still owns the string and frees it.
    win::BSTR out = before;
    EXPECT_EQ(kest::CreateMobileMapDefinitions(U16(s.stage).c_str(), win::VARIANT_FALSE, &out), c.hr);
    EXPECT_EQ(out, before) << "warnings are not written on failure";
    // Clears the hooks before the next case, so that a failure armed here cannot strike there.
    win::hooks::ResetAll();
    EXPECT_EQ(fs::exists(s.stage / "maps" / "One.mmap"), c.oneWritten);
    // Holds for every case, including those where the first map was completed: no failure is
    // skipped to go on with the next map.
    EXPECT_FALSE(fs::exists(s.stage / "maps" / "sub" / "deeper" / "Two.mmap"));
  }
}

TEST(MobileDefinitions, ADocumentNewerThanTheHostIsNotRead) {
  Stage s;
  Json doc = ReadJson(s.one);
  // The other documents say V3.7.0; only the version changes, so nothing else can be the reason
  // for the refusal.
  doc["version"] = "V9.0.0";
  WriteJson(s.one, doc);
  // Keeps the raw text instead of parsed JSON, so that even a rewrite with equal content but other
  // formatting would be seen.
  const std::string before = kest::test::ReadFile(s.one);
  BString warnings;
  EXPECT_EQ(s.Run(false, &warnings), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA));
  EXPECT_EQ(kest::test::ReadFile(s.one), before);
  // One is the first map of the stage, so its refusal ends the call before any definition is
  // written.
  EXPECT_FALSE(fs::exists(s.stage / "maps" / "One.mmap"));
}

}  // namespace

// ---- with the host's mobile layout ----------------------------------------------------------------

TEST(MobileDefinitions, TheSampleMapInTheMobileLayout) {
  TempDir dir;
  // Works on a copy, so the sample itself is not changed; the map document lies in the same folder
  // as the returned project.
  const fs::path project = kest::builders_test::CopySample(dir / "input");
  const fs::path stage = dir / "stage";
  fs::create_directories(stage);
  host::ConsolidateProjectClass consolidation;
  const win::VARIANT_BOOL T = win::VARIANT_TRUE, F = win::VARIANT_FALSE;
  // Has to come before the definitions: it fills the stage with the map document and geodatabase
  // that the next call works on. ASSERT stops the test here, as the later checks would have
  // nothing to read.
  ASSERT_EQ(consolidation.ConsolidateMap(U16(project.parent_path() / "Downtown.mapx").c_str(), T, T, U16(stage).c_str(),
                                         nullptr, F, F, F, F, F, F, F, F, F, u"OLM:VECTORONLY:BASEMAP:DELETEFIELDS:READONLY",
                                         nullptr, nullptr, nullptr),
            win::S_OK);
  BString warnings;
  ASSERT_EQ(kest::CreateMobileMapDefinitions(U16(stage).c_str(), win::VARIANT_FALSE, warnings.put()), win::S_OK);
  const fs::path geodatabase = stage / "Downtown.geodatabase";
  ASSERT_TRUE(fs::exists(stage / "Downtown.mmap"));
  // Every layer and table the layout loaded into the geodatabase has its row, and its entry in
  // the definition reaches that geodatabase.
  const Json rows = PyQuery(geodatabase, "SELECT DatasetName, MapName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID");
  // Rows carry dataset names while the definition is keyed by layer names, so the row "owners"
  // belongs to the entry "Parcel owners". The stage has a single map, hence MapId 0 throughout.
  EXPECT_EQ(rows, Json::parse(R"([["roads", "Downtown", 0], ["parks", "Downtown", 0], ["parcels", "Downtown", 0],
                                  ["owners", "Downtown", 0]])"));
  auto entries = Entries(ReadJson(stage / "Downtown.mmap"));
  for (const char* name : {"Roads", "Parks", "Parcels", "Parcel owners"}) {
    SCOPED_TRACE(name);
    // Definition and geodatabase lie in the same folder here, so the relative reference is the
    // bare file name.
    EXPECT_EQ(entries[name]["serviceItemWorkspace"], "Downtown.geodatabase");
  }
  // Looks only for the mention of Elevation, so other warnings from the sample do not matter.
  EXPECT_NE(std::u16string(warnings.view()).find(u"Layer \"Elevation\""), std::u16string::npos);

  // Compressed, the geodatabase keeps its rows.
  kest::builders_test::Object bundle;
  // The stage location is given with a trailing slash, while the argument of the call below has
  // none.
  bundle->stageLocation = host::String(U16(stage) + u"/");
  EXPECT_EQ(kest::RunCompressFileGeodatabaseData(*bundle, U16(stage).c_str()), win::S_OK);
  // Compares with the rows read before compression, so order and values must both survive it.
  EXPECT_EQ(PyQuery(geodatabase, "SELECT DatasetName, MapName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID"), rows);
}
