// Consolidation into a staging folder: the sample project and fixtures that show where copies
// land, what a cancel leaves, and what a failure reports.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "host/documents/Documents.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Names.h"
#include "host/objects/TrackCancel.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/MapX.h"
#include "platform/testhooks.h"
#include "tests/host/test_documents_support.h"

namespace fs = std::filesystem;
using namespace win;
using host::BString;
using kest::test::Json;
using kest::test::ReadFile;
using kest::test::ReadJson;
using kest::test::SamplesDir;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteJson;

namespace {

// Stages projects, maps, layers, a locator and a toolbox into temporary folders through
// ConsolidateProjectClass, then reads the written files back and compares them with their sources.
// Documents land in a release folder such as p30 and the data they share in commondata beside it,
// so staged references climb out of the release folder with "../". ConsolidateProject and
// ConsolidateMap fill in the long argument lists, while ExpectNoAbsolutePath and
// ExpectDataLikeSource inspect a staged document. Snapshots taken before and after a call show
// that nothing outside the stage changed. The record of consolidations and the failure hooks are
// shared beyond one call, so checks on them depend on what ran before.
constexpr VARIANT_BOOL T = VARIANT_TRUE;
constexpr VARIANT_BOOL F = VARIANT_FALSE;

// Holds only the arguments that the tests vary; the wrapper below fixes the rest. The two
// interface pointers are borrowed, so the caller's ComPtr must live until the call returns.
struct ProjectOptions {
  VARIANT_BOOL schemaOnly = F;
  VARIANT_BOOL includeToolboxes = T;
  const char16_t* history = u"NO_HISTORY_ITEMS";
  host::IStringArray* userData = nullptr;
  host::ITrackCancel* tracker = nullptr;
};

// Makes a new ConsolidateProjectClass for each call, so no state of that object carries over from
// one staging to the next.
HRESULT ConsolidateProject(const fs::path& project, const fs::path& stage, const ProjectOptions& o = {}) {
  host::ConsolidateProjectClass c;
  // The release is passed as 370, and the tests find the staged documents under p30; the two have
  // to be changed together.
  return c.ConsolidateProject(U16(project).c_str(), T, T, U16(stage).c_str(), nullptr, F, F, o.schemaOnly,
                              o.includeToolboxes, o.history, F, F, F, F, F, T, u"", o.userData, 370, o.tracker);
}

// Takes no release argument, yet the staged map is expected under p30 as well.
HRESULT ConsolidateMap(const fs::path& map, const fs::path& stage, host::ITrackCancel* tracker = nullptr,
                       host::IStringArray* userData = nullptr) {
  host::ConsolidateProjectClass c;
  return c.ConsolidateMap(U16(map).c_str(), T, T, U16(stage).c_str(), nullptr, F, F, F, F, F, F, F, F, F, u"",
                          userData, tracker, nullptr);
}

// No text of a staged document names an absolute path.
void ExpectNoAbsolutePath(const fs::path& doc) {
  std::vector<std::string> texts;
  kest::test::CollectStrings(ReadJson(doc), &texts);
  for (const auto& t : texts) {
    bool absolute = (!t.empty() && (t[0] == '/' || t[0] == '\\')) || (t.size() > 1 && t[1] == ':');
    EXPECT_FALSE(absolute) << doc << ": " << t;
  }
}

// Every data source of a staged document resolves inside the stage to a file byte-identical
// with the one the source document referenced.
int ExpectDataLikeSource(const fs::path& staged, const fs::path& source, const fs::path& stage) {
  Json s = ReadJson(staged), o = ReadJson(source);
  // Staging rewrites the paths, so the URI is what ties a staged definition to its source.
  std::map<std::string, std::string> sourceByUri;
  for (const auto& d : o["definitions"])
    if (d.contains("dataSource")) sourceByUri[d["uri"]] = d["dataSource"]["path"];
  int checked = 0;
  for (const auto& d : s["definitions"]) {
    if (!d.contains("dataSource")) continue;
    // References are relative to the document's folder. Normalizing turns
    // stage/p30/../commondata/x.csv into stage/commondata/x.csv; without it a path that climbs out
    // of the stage would still begin with the stage's name and pass the prefix check.
    fs::path copy = (staged.parent_path() / std::string(d["dataSource"]["path"])).lexically_normal();
    // at() throws for a URI that the source document does not have with a data source, so an
    // invented definition cannot slip through.
    fs::path original = (source.parent_path() / sourceByUri.at(d["uri"])).lexically_normal();
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(copy.string().rfind(stage.string(), 0), 0u) << copy;
    EXPECT_EQ(ReadFile(copy), ReadFile(original)) << copy;
    ++checked;
  }
  // Callers compare this count with a known number, because a document that lost all its data
  // sources would otherwise pass without a single check.
  return checked;
}

TEST(ConsolidationProject, SampleProjectStagesCompleteAndPackageRelative) {
  TempDir dir;
  fs::path stage = dir / "Stage";
  auto before = kest::test::Snapshot(SamplesDir());
  // Four entries, chosen for their differences: a plain file, a folder, and two files from
  // different folders that are both called stops.csv.
  auto userData = kest::test::StringArray({U16(SamplesDir() / "data" / "parks.csv"), U16(SamplesDir() / "data" / "bus"),
                                           U16(SamplesDir() / "data" / "tram" / "stops.csv"),
                                           U16(SamplesDir() / "data" / "bus" / "stops.csv")});
  ProjectOptions o;
  o.userData = userData.get();
  // The trailing slash is deliberate: the layout has to be the same as for a stage path without
  // one.
  ASSERT_EQ(ConsolidateProject(SamplesDir() / "City" / "City.tprx", stage.string() + "/", o), S_OK);

  fs::path staged = stage / "p30" / "City.tprx";
  ASSERT_TRUE(fs::exists(staged));
  ExpectNoAbsolutePath(staged);
  EXPECT_EQ(ExpectDataLikeSource(staged, SamplesDir() / "City" / "City.tprx", stage), 7);

  // The data lies beside the release folder, where every release folder reaches it. Both
  // stops.csv arrive, under names made from the file name alone.
  const fs::path common = stage / "commondata";
  EXPECT_TRUE(fs::exists(common / "stops.csv"));
  EXPECT_TRUE(fs::exists(common / "stops_1.csv"));
  // Which of the two gets the plain name is left open; the test asks only that both contents
  // survive.
  EXPECT_NE(ReadFile(common / "stops.csv"), ReadFile(common / "stops_1.csv"));
  // One copy of the geodatabase serves both its layer and its table.
  EXPECT_TRUE(fs::exists(common / "city.geodatabase"));
  EXPECT_FALSE(fs::exists(common / "city_1.geodatabase"));
  EXPECT_FALSE(fs::exists(stage / "p30" / "data"));

  // The toolbox came along with its script; the folder connection did not.
  Json project = ReadJson(staged);
  std::vector<std::string> types;
  for (const auto& i : project["items"]) types.push_back(i["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"Map", "Map", "GP"}));
  // Written relative to the staged project's own folder, p30.
  EXPECT_EQ(project["defaultToolbox"]["path"], "toolboxes/CityTools.ttbx");
  Json toolbox = ReadJson(stage / "p30" / "toolboxes" / "CityTools.ttbx");
  // The toolbox lies one folder deeper than the project, in p30/toolboxes, so it takes two steps
  // up to reach commondata.
  EXPECT_EQ(toolbox["tools"][0]["script"]["path"], "../../commondata/buffer.py");
  EXPECT_EQ(ReadFile(common / "buffer.py"), ReadFile(SamplesDir() / "City" / "toolboxes" / "scripts" / "buffer.py"));
  ExpectNoAbsolutePath(stage / "p30" / "toolboxes" / "CityTools.ttbx");

  // User data: files only (the folder is skipped), same names made unique.
  auto userFiles = kest::test::Snapshot(stage / "commondata" / "userdata");
  EXPECT_EQ(userFiles.size(), 3u);
  EXPECT_TRUE(userFiles.count("parks.csv") && userFiles.count("stops.csv") && userFiles.count("stops_1.csv"));

  // The staged documents open again and their layers find their data in the stage.
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(U16(staged).c_str()), S_OK);
  ComPtr<host::IArray> layers;
  ASSERT_EQ(helper.GetLayers(layers.put()), S_OK);
  LONG n = 0;
  layers->get_Count(&n);
  // The same six layers as in the source project: four of Downtown and two of Transit.
  EXPECT_EQ(n, 6);

  // The staged geodatabase is the SQLite file it was, still in rollback-journal mode.
  sqlite3* db = nullptr;
  // Opened read-only, so that looking at the staged geodatabase cannot alter it.
  ASSERT_EQ(sqlite3_open_v2((common / "city.geodatabase").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM parcels", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 3);
  sqlite3_finalize(st);
  sqlite3_close(db);

  // Nothing was written beside the sources.
  EXPECT_EQ(kest::test::Snapshot(SamplesDir()), before);
  auto calls = host::RecordedConsolidations();
  // Nothing here clears the record, so this holds only if no other consolidation was recorded
  // before the test began.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, u"ConsolidateProject");
  EXPECT_EQ(calls[0].release, 370);
  // The record keeps the list as it was passed, folder included, so it shows 4 although only 3
  // files were staged.
  EXPECT_EQ(calls[0].userData.size(), 4u);
}

TEST(ConsolidationProject, OptionsShapeTheStagedProject) {
  TempDir dir;
  fs::path source = dir / "City" / "City.tprx";
  // The project is edited below, so the test works on a copy of the samples.
  kest::test::CopySample(dir.path());
  Json project = ReadJson(source);
  project["items"].push_back(Json{{"type", "GPHistory"}, {"name", "Buffer run"}});
  // A map document the project names by path comes along as a document with its data.
  project["items"].push_back(Json{{"type", "Map"}, {"name", "Downtown file"}, {"path", "Downtown.mapx"}});
  WriteJson(source, project);

  // The item counts start from the 3 items the plain sample keeps, two maps and a toolbox. Adding
  // the named map and the history item gives 5; without toolbox and history 3 remain; leaving out
  // only the history gives 4.
  struct Case {
    const char* name;
    VARIANT_BOOL schemaOnly;
    VARIANT_BOOL toolboxes;
    const char16_t* history;
    size_t items;
    bool data;
  } cases[] = {
      {"everything", F, T, u"HISTORY_ITEMS", 5, true},
      {"no toolboxes, no history", F, F, u"NO_HISTORY_ITEMS", 3, true},
      {"schema only", T, T, u"NO_HISTORY_ITEMS", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own stage, or files left by the first would upset the checks that
    // something is absent.
    fs::path stage = dir / (std::string("Stage ") + c.name);
    ProjectOptions o;
    o.schemaOnly = c.schemaOnly;
    o.includeToolboxes = c.toolboxes;
    o.history = c.history;
    ASSERT_EQ(ConsolidateProject(source, stage, o), S_OK);
    Json staged = ReadJson(stage / "p30" / "City.tprx");
    EXPECT_EQ(staged["items"].size(), c.items);
    // VARIANT_TRUE is -1, so the flag is compared with zero and not with true.
    EXPECT_EQ(staged.contains("defaultToolbox"), c.toolboxes != 0);
    EXPECT_EQ(fs::exists(stage / "p30" / "toolboxes"), c.toolboxes != 0);
    EXPECT_EQ(fs::exists(stage / "commondata" / "roads.geojson"), c.data);
    for (const auto& d : staged["definitions"]) {
      if (!d.contains("dataSource")) continue;
      // The reference points into commondata even in the schema-only case, where no data file was
      // copied.
      EXPECT_EQ(std::string(d["dataSource"]["path"]).rfind("../commondata/", 0), 0u);
      // The key may be missing when data was copied, so its absence is read as false.
      EXPECT_EQ(d["dataSource"].value("schemaOnly", false), !c.data);
    }
    ExpectNoAbsolutePath(stage / "p30" / "City.tprx");
    // The map document was appended last to the source project, so this also relies on staging
    // keeping the order of the items.
    EXPECT_EQ(staged["items"].back()["path"], "Downtown.mapx");
    ExpectNoAbsolutePath(stage / "p30" / "Downtown.mapx");
    if (c.data) {
      EXPECT_EQ(ExpectDataLikeSource(stage / "p30" / "Downtown.mapx", dir / "City" / "Downtown.mapx", stage), 5);
    }
  }
}

// Where a copy lands is decided by the source's file name, never by the reference's path.
TEST(ConsolidationProject, ReferencePathsNeverDecideWhereCopiesLand) {
  TempDir dir;
  // The document lies three folders down so that the references can climb: "../../x.csv" means
  // work/x.csv, and three steps up reach the folder that holds elsewhere.
  fs::path docFolder = dir / "work" / "maps" / "deep";
  fs::create_directories(docFolder);
  kest::test::WriteFile(dir / "work" / "x.csv", "name,x,y\nup,1,2\n");
  kest::test::WriteFile(dir / "elsewhere" / "x.csv", "name,x,y\nabsolute,3,4\n");
  // The name contains two dots at both ends without being a step to the parent folder, so it has
  // to survive unchanged.
  kest::test::WriteFile(dir / "elsewhere" / "..hidden..", "dots\n");
  fs::create_directories(dir / "elsewhere" / "tiles" / "0");
  kest::test::WriteFile(dir / "elsewhere" / "tiles" / "0" / "0.png", "tile");
  kest::test::WriteFile(dir / "elsewhere" / "userdata", "not user data\n");
  kest::test::WriteFile(dir / "mine" / "notes.txt", "mine\n");
  Json map = Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M",
      "layers": ["up", "abs", "dots", "tiles", "userdata", "web"]}], "definitions": []})");
  // One string serves as URI and as name, and it is also the key under which the staged path is
  // looked up later.
  auto add = [&](const char* uri, const std::string& path) {
    map["definitions"].push_back(Json{{"uri", uri}, {"type", "layer"}, {"kind", "feature"}, {"name", uri},
                                      {"dataSource", {{"path", path}}}});
  };
  add("up", "../../x.csv");
  add("abs", (dir / "elsewhere" / "x.csv").string());
  // Mixes backslashes with a "." segment; both must be understood before the file name can be
  // taken from the end.
  add("dots", "..\\..\\..\\elsewhere\\.\\..hidden..");
  // The trailing slash leaves an empty last component, yet the folder must still arrive as
  // "tiles".
  add("tiles", "../../../elsewhere/tiles/");
  add("userdata", "../../../elsewhere/userdata");
  add("web", "https://tiles.example.invalid/{z}/{x}/{y}.png");
  WriteJson(docFolder / "m.mapx", map);

  fs::path stage = dir / "stage";
  // The stage is left out of the snapshot, so any difference afterwards is a change among the
  // sources or a stray file beside the stage.
  auto outside = kest::test::Snapshot(dir.path(), stage);
  auto userData = kest::test::StringArray({U16(dir / "mine" / "notes.txt")});
  ASSERT_EQ(ConsolidateMap(docFolder / "m.mapx", stage, nullptr, userData.get()), S_OK);
  EXPECT_EQ(kest::test::Snapshot(dir.path(), stage), outside);

  Json staged = ReadJson(stage / "p30" / "m.mapx");
  std::map<std::string, std::string> paths;
  for (const auto& d : staged["definitions"]) paths[d["uri"]] = d["dataSource"]["path"];
  EXPECT_EQ(paths["up"], "../commondata/x.csv");
  // Names are given out in the order of the definitions: "up" comes first and takes x.csv, so
  // "abs" gets x_1.csv.
  EXPECT_EQ(paths["abs"], "../commondata/x_1.csv");
  EXPECT_EQ(paths["dots"], "../commondata/..hidden..");
  EXPECT_EQ(paths["tiles"], "../commondata/tiles");
  // A data file named as the user-data folder gets a name of its own.
  EXPECT_EQ(paths["userdata"], "../commondata/userdata_1");
  EXPECT_EQ(paths["web"], "https://tiles.example.invalid/{z}/{x}/{y}.png");  // not a file: left alone
  const fs::path common = stage / "commondata";
  EXPECT_EQ(ReadFile(common / "x.csv"), "name,x,y\nup,1,2\n");
  EXPECT_EQ(ReadFile(common / "x_1.csv"), "name,x,y\nabsolute,3,4\n");
  EXPECT_EQ(ReadFile(common / "tiles" / "0" / "0.png"), "tile");
  EXPECT_EQ(ReadFile(common / "userdata_1"), "not user data\n");
  EXPECT_EQ(ReadFile(common / "userdata" / "notes.txt"), "mine\n");
  // Nothing but the document in the release folder; beside it only the shared data folder.
  std::set<std::string> top, release;
  for (auto& e : fs::directory_iterator(stage)) top.insert(e.path().filename());
  for (auto& e : fs::directory_iterator(stage / "p30")) release.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"commondata", "p30"}));
  EXPECT_EQ(release, (std::set<std::string>{"m.mapx"}));
}

// A data source that is a symbolic link is refused, never followed.
TEST(ConsolidationProject, LinkedDataSourceIsRefused) {
  TempDir dir;
  kest::test::WriteFile(dir / "secret.txt", "not for packages");
  fs::create_symlink(dir / "secret.txt", dir / "data.csv");
  Json map = Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M", "layers": ["l"]}],
      "definitions": [{"uri": "l", "type": "layer", "kind": "feature", "name": "L", "dataSource": {"path": "data.csv"}}]})");
  WriteJson(dir / "m.mapx", map);
  // The link's target exists and is readable, so the failure comes from the link itself and not
  // from missing data.
  EXPECT_EQ(ConsolidateMap(dir / "m.mapx", dir / "stage"), host::E_CONSOLIDATE_COPY_FAILED);
  EXPECT_FALSE(fs::exists(dir / "stage" / "commondata" / "data.csv"));
  // The document is not written once its data has failed, so no staged map points at a file that
  // never arrived.
  EXPECT_FALSE(fs::exists(dir / "stage" / "p30" / "m.mapx"));
}

// A folder that holds the stage cannot be copied into it.
TEST(ConsolidationProject, DataFolderHoldingTheStageIsRefused) {
  TempDir dir;
  kest::test::WriteFile(dir / "data" / "a.csv", "a\n");
  Json map = Json::parse(R"({"type": "KestMap", "maps": [{"uri": "m", "name": "M", "layers": ["all"]}],
      "definitions": [{"uri": "all", "type": "layer", "kind": "raster", "name": "All", "dataSource": {"path": "."}}]})");
  // The path "." means the document's own folder, data, which also contains data/stage. A copy
  // would have to take in its own output.
  WriteJson(dir / "data" / "m.mapx", map);
  HRESULT hr = ConsolidateMap(dir / "data" / "m.mapx", dir / "data" / "stage");
  EXPECT_EQ(hr, host::E_CONSOLIDATE_COPY_FAILED);
  EXPECT_FALSE(host::LookUpErrorText(hr).empty());
}

// A tracker that stops at its k-th question ends the call with E_ABORT, for every k up to the
// last question of a full run, and nothing outside the stage changes.
TEST(ConsolidationProject, CancelAtEachQuestionAborts) {
  TempDir dir;
  kest::test::CopySample(dir.path());
  auto userData = kest::test::StringArray({U16(dir / "data" / "parks.csv")});
  // This tracker is never told to stop; the full run uses it only to count how many questions are
  // asked.
  ComPtr<host::CancelTracker> counter = host::MakeObject<host::CancelTracker>();
  ProjectOptions full;
  full.userData = userData.get();
  full.tracker = counter.get();
  ASSERT_EQ(ConsolidateProject(dir / "City" / "City.tprx", dir / "full", full), S_OK);
  int questions = counter->QuestionCount();
  // Guards the loop below, which would prove little with few questions. It is a lower bound, so
  // further questions do not break the test.
  ASSERT_GE(questions, 10);  // start, 8 data sources, 1 user file, the toolbox and its script, 2 writes

  for (int k = 1; k <= questions; ++k) {
    SCOPED_TRACE(k);
    fs::path stage = dir / ("stage" + std::to_string(k));
    // Taken anew in each round, because the stages of earlier rounds now count as outside.
    auto outside = kest::test::Snapshot(dir.path(), stage);
    ComPtr<host::CancelTracker> tracker = host::MakeObject<host::CancelTracker>();
    tracker->StopAtQuestion(k);
    // Everything but the tracker stays as in the counted run; other options could change the
    // number of questions, and k might then never be reached.
    ProjectOptions o = full;
    o.tracker = tracker.get();
    EXPECT_EQ(ConsolidateProject(dir / "City" / "City.tprx", stage, o), E_ABORT);
    EXPECT_EQ(tracker->QuestionCount(), k);  // no question after the stop
    EXPECT_EQ(kest::test::Snapshot(dir.path(), stage), outside);
    // This holds even when the last question is the one that stops, so the project document may
    // appear under its final name only after the last chance to cancel.
    EXPECT_FALSE(fs::exists(stage / "p30" / "City.tprx"));
  }
  // A tracker failing its question passes its code on.
  ComPtr<host::CancelTracker> failing = host::MakeObject<host::CancelTracker>();
  // E_UNEXPECTED must come back as it is; turning it into E_ABORT would make a broken tracker look
  // like a cancel by the user.
  failing->FailFrom(2, E_UNEXPECTED);
  ProjectOptions o;
  o.tracker = failing.get();
  EXPECT_EQ(ConsolidateProject(dir / "City" / "City.tprx", dir / "failing", o), E_UNEXPECTED);
}

TEST(ConsolidationProject, FailuresReportCodesTheErrorLookupKnows) {
  TempDir dir;
  kest::test::WriteFile(dir / "bad.tprx", "{");
  Json missing = Json::parse(R"({"type": "KestProject", "maps": [], "definitions": [
      {"uri": "l", "type": "layer", "kind": "feature", "name": "L", "dataSource": {"path": "nowhere.csv"}}]})");
  WriteJson(dir / "missing.tprx", missing);
  // Valid JSON with the wrong type inside: the content decides what the document is, not the .tprx
  // extension.
  WriteJson(dir / "map.tprx", Json{{"type", "KestMap"}});
  struct Case {
    const char* name;
    fs::path project;
    HRESULT hr;
  } cases[] = {
      {"no such file", dir / "none.tprx", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"no JSON", dir / "bad.tprx", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"a map named as a project", dir / "map.tprx", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"missing data", dir / "missing.tprx", host::E_CONSOLIDATE_DATA_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT hr = ConsolidateProject(c.project, dir / "stage");
    EXPECT_EQ(hr, c.hr);
    EXPECT_FALSE(host::LookUpErrorText(hr).empty());
  }
  host::ConsolidateProjectClass c;
  // The project does not exist either, so getting E_INVALIDARG and not the file-not-found code
  // shows that the arguments are checked before the project is read.
  EXPECT_EQ(c.ConsolidateProject(U16(dir / "none.tprx").c_str(), T, T, u"", nullptr, F, F, F, F, u"", F, F, F, F, F, T,
                                 u"", nullptr, 370, nullptr),
            E_INVALIDARG);
  // A consolidation made to fail by the test hooks.
  hooks::ResetAll();
  // Arming follows a reset, so that the count of calls starts afresh and the very next one fails.
  hooks::FailNthCall("ConsolidateProjectClass.ConsolidateProject", 1, static_cast<DWORD>(host::E_CONSOLIDATE_COPY_FAILED));
  EXPECT_EQ(ConsolidateProject(SamplesDir() / "City" / "City.tprx", dir / "hooked"), host::E_CONSOLIDATE_COPY_FAILED);
  // The hook acts before anything is created, so not even the stage folder appears.
  EXPECT_FALSE(fs::exists(dir / "hooked"));
  hooks::ResetAll();
  auto calls = host::RecordedConsolidations();
  ASSERT_FALSE(calls.empty());
  // Failed calls are recorded too, together with the code they returned.
  EXPECT_EQ(calls.back().result, host::E_CONSOLIDATE_COPY_FAILED);
}

TEST(ConsolidationProject, SeveralMapsShareOneStage) {
  TempDir dir;
  kest::test::CopySample(dir.path());
  fs::create_directories(dir / "copy");
  // The same map under the same file name from another folder.
  Json other = ReadJson(dir / "City" / "Downtown.mapx");
  // Each path is rebuilt from its file name alone, so both maps refer to the same files in data,
  // which the check for a single copy below depends on.
  for (auto& d : other["definitions"])
    if (d.contains("dataSource")) d["dataSource"]["path"] = "../data/" + fs::path(std::string(d["dataSource"]["path"])).filename().string();
  // Makes the second map differ from the first and gives the run the scene that the fifth
  // capability reports.
  other["maps"][0]["viewingMode"] = "local";
  WriteJson(dir / "copy" / "Downtown.mapx", other);
  auto maps = kest::test::StringArray({U16(dir / "City" / "Downtown.mapx"), U16(dir / "copy" / "Downtown.mapx")});
  host::ConsolidateProjectClass c;
  // All start as false, so each true found afterwards was set by the call. The fourth is expected
  // false and would read the same if left untouched.
  VARIANT_BOOL caps[6] = {F, F, F, F, F, F};
  ASSERT_EQ(c.ConsolidateMaps(maps.get(), T, T, U16(dir / "stage").c_str(), nullptr, F, F, F, F, F, F, F, F, F, F, u"",
                              nullptr, nullptr, nullptr, u"ALL", &caps[0], &caps[1], &caps[2], &caps[3], &caps[4],
                              &caps[5]),
            S_OK);
  EXPECT_TRUE(fs::exists(dir / "stage" / "p30" / "Downtown.mapx"));
  EXPECT_TRUE(fs::exists(dir / "stage" / "p30" / "Downtown_1.mapx"));
  // Shared data is copied once.
  EXPECT_EQ(kest::test::Snapshot(dir / "stage" / "commondata").size(), 4u);
  VARIANT_BOOL expected[6] = {T, T, T, F, T, T};  // vector, raster, table, no group, a scene, a geodatabase
  // The failure message counts capabilities from 1, while the array starts at 0.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(caps[i], expected[i]) << "capability " << i + 1;
  EXPECT_EQ(host::RecordedConsolidations().back().text, u"ALL");
}

// Layers consolidate into layer files that load again, by-reference sublayers and all.
TEST(ConsolidationProject, LayersBecomeLayerFilesOfTheStage) {
  TempDir dir;
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(U16(SamplesDir() / "City" / "City.tprx").c_str()), S_OK);
  ComPtr<host::IArray> layers;
  ASSERT_EQ(helper.GetLayers(layers.put()), S_OK);  // 4 of Downtown, 2 of Transit (Roads twice)
  host::ConsolidateProjectClass c;
  ASSERT_EQ(c.ConsolidateLayers(layers.get(), T, T, U16(dir / "stage").c_str(), nullptr, F, F, F, F, F, F, u"", F,
                                nullptr, nullptr, nullptr, nullptr),
            S_OK);
  std::set<std::string> files;
  for (auto& e : fs::directory_iterator(dir / "stage" / "p30"))
    if (e.is_regular_file()) files.insert(e.path().filename());
  // A set, because the order in which a folder is listed is unspecified. The second Roads layer,
  // from the other map, gets the suffix _1.
  EXPECT_EQ(files, (std::set<std::string>{"Roads.lyrx", "Roads_1.lyrx", "Parks.lyrx", "Parcels.lyrx", "Elevation.lyrx",
                                          "Transit stops.lyrx"}));
  fs::path stops = dir / "stage" / "p30" / "Transit stops.lyrx";
  ExpectNoAbsolutePath(stops);
  ComPtr<host::ICIMRepository> repo;
  ASSERT_EQ(CoCreate(host::CLSID_CIMRepository, &repo), S_OK);
  ComPtr<host::ILayerDocument> doc;
  // The layer file has to be read into the repository first; the group is then created from it by
  // URI.
  ASSERT_EQ(host::MapX::ReadLayerFile(repo.get(), U16(stops).c_str(), nullptr, doc.put()), S_OK);
  ComPtr<host::IMELayer> group;
  ASSERT_EQ(repo->CreateLayer(u"kest:layer/stops", group.put()), S_OK);
  auto composite = group.As<host::ICompositeLayer>();
  LONG n = 0;
  composite->get_Count(&n);
  ASSERT_EQ(n, 2);
  for (LONG i = 0; i < n; ++i) {
    ComPtr<host::IMELayer> child;
    composite->get_Layer(i, child.put());
    BString path;
    child.As<host::IDataLayer>()->get_DataSourcePath(path.put());
    fs::path p = path.ToString().ToUtf8();
    // The file itself holds a relative path, but the loaded layer reports a full one, resolved to
    // the stage's commondata.
    EXPECT_EQ(p.parent_path(), dir / "stage" / "commondata");
    EXPECT_TRUE(fs::exists(p));
  }
}

TEST(ConsolidationProject, LocatorFolderIsCopiedWhole) {
  TempDir dir;
  ComPtr<host::ILocatorName> locator;
  ASSERT_EQ(CoCreate(host::CLSID_LocatorName, &locator), S_OK);
  ASSERT_EQ(locator->put_Path(U16(SamplesDir() / "City" / "locators" / "Streets" / "Streets.loc").c_str()), S_OK);
  BString name;
  locator->get_Name(name.put());
  // The name is derived from the path: Streets.loc becomes "Streets", without folder or extension.
  EXPECT_EQ(name.view(), u"Streets");
  // An existing file is not enough; one that is not a locator is refused as soon as the path is
  // set.
  EXPECT_EQ(locator->put_Path(U16(SamplesDir() / "City" / "City.tprx").c_str()), E_INVALIDARG);

  auto extra = kest::test::StringArray({U16(SamplesDir() / "data" / "parks.csv")});
  host::ConsolidateProjectClass c;
  ASSERT_EQ(c.ConsolidateLocator(locator.get(), T, U16(dir / "stage").c_str(), extra.get(), nullptr, nullptr), S_OK);
  // In the form the runtime platform reads unless the caller names another release.
  fs::path copy = dir / "stage" / "v101";
  EXPECT_EQ(ReadFile(copy / "Streets.lox"), ReadFile(SamplesDir() / "City" / "locators" / "Streets" / "Streets.lox"));
  // The file it named outside its folder now lies in the copy.
  EXPECT_EQ(ReadFile(copy / "roads.geojson"), ReadFile(SamplesDir() / "data" / "roads.geojson"));
  Json loc = ReadJson(copy / "Streets.loc");
  // The second entry pointed outside the locator's folder; now that the file lies beside
  // Streets.loc, the bare name is enough.
  EXPECT_EQ(loc["files"][1]["path"], "roads.geojson");
  EXPECT_TRUE(fs::exists(dir / "stage" / "commondata" / "userdata" / "parks.csv"));
}

TEST(ConsolidationProject, TaskStagesTheToolboxWithItsScripts) {
  TempDir dir;
  ComPtr<host::IFileName> name;
  ASSERT_EQ(CoCreate(host::CLSID_FileName, &name), S_OK);
  name->put_Path(U16(SamplesDir() / "City" / "toolboxes" / "CityTools.ttbx").c_str());
  host::ConsolidateProjectClass c;
  ASSERT_EQ(c.ConsolidateTask(name.get(), F, T, T, U16(dir / "stage").c_str(), nullptr, F, F, F, F, F, T, u"", nullptr,
                              nullptr, nullptr),
            S_OK);
  Json tb = ReadJson(dir / "stage" / "p30" / "CityTools.ttbx");
  // Here the toolbox lies directly in p30, so one step up reaches commondata; inside a staged
  // project it takes two.
  EXPECT_EQ(tb["tools"][0]["script"]["path"], "../commondata/buffer.py");
  EXPECT_TRUE(fs::exists(dir / "stage" / "commondata" / "buffer.py"));
  // A missing toolbox name is reported as a bad argument, even though the stage folder is valid
  // and already filled.
  EXPECT_EQ(c.ConsolidateTask(nullptr, F, T, T, U16(dir / "stage").c_str(), nullptr, F, F, F, F, F, T, u"", nullptr,
                              nullptr, nullptr),
            E_INVALIDARG);
}

}  // namespace
