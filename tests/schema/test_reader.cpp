// Reading a schema package: indexes that cannot be used, entries that would leave the package,
// the two forms of the index, the schema document it names, the objects a caller gives, the
// default target that cannot be made, and the target searches of the flat form.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/PropertySet.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::schema_test;
using kest::test::TempDir;
using Names = std::vector<std::string>;

// Tests the rebuilding of layers from a schema package. The fixture writes a good package from the
// city layers before each test and keeps the text of its index. Tests then edit a copy of that
// text, or swap files in the package folder, put the result back with SetIndex and rebuild into a
// new geodatabase or into the default one. The checks compare the result code, the layer names and
// the sources the layers point at with what the database on disk holds. NewTarget must run before
// lastTarget is read, because it sets that path.
Names NamesOf(const Layers& layers) {
  Names out;
  for (const auto& l : layers) out.push_back(NameOf(l.get()));
  return out;
}

// Changes the first match only. A missing text fails the test, so an edit cannot silently do
// nothing; the assertion leaves just this helper, though, and the caller goes on with the text
// unchanged.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Where a rebuild without a target makes its geodatabase. KEST_DOCUMENTS must be set, since a path
// cannot be built from a null pointer.
fs::path DataFolder() { return fs::path(std::getenv("KEST_DOCUMENTS")) / "Dovlin" / "Data"; }

class Reader : public testing::Test {
 protected:
  void SetUp() override {
    MakeCityGeodatabase(source.path());
    ASSERT_EQ(WritePackage(manager, package, CityLayers(source.path())), win::S_OK);
    // The untouched index. Tests with several cases start each one from this text, so the edits of
    // one case do not pile up in the next.
    written = ReadText(package / "Connection.lut");
  }
  // A new empty geodatabase, opened.
  ComPtr<host::IDatasetWorkspace> NewTarget(std::vector<Dataset> datasets = {}) {
    // The counter goes up first, so the names run T1.gdb, T2.gdb and so on. A path of its own for
    // each target keeps the datasets of one rebuild from clashing with those of the next.
    const fs::path gdb = targets / ("T" + std::to_string(++made) + ".gdb");
    fs::create_directories(targets.path());
    MakeGeodatabase(gdb, datasets);
    // Kept so that a test can open the database file itself. A later call moves it on to the newer
    // target.
    lastTarget = gdb;
    return OpenWorkspace(gdb);
  }
  Rebuilt RebuildInto(host::IDatasetWorkspace* target) { return Rebuild(manager, package / "Connection.lut", target); }
  void SetIndex(const std::string& text) { WriteText(package / "Connection.lut", text); }

  TempDir source, out, targets;
  // Built from out, so it must stay declared after it: members are initialized in the order of
  // their declaration. The package lies directly in the temporary folder.
  fs::path package = out.path();
  fs::path lastTarget;
  Manager manager;
  std::string written;
  int made = 0;
};

TEST_F(Reader, AnIndexThatCannotBeUsedEndsTheRebuild) {
  const win::HRESULT notFound = win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  struct Case {
    const char* what;
    const char* index;  // NULL: no index at all
    // An index that cannot be used gives the general E_FAIL, while a bad layer file behind a
    // usable index gives a code that tells what is wrong with it.
    win::HRESULT expected;
  } cases[] = {
      {"no index", nullptr, win::E_FAIL},
      {"not well-formed", "<Connection><Layers>", win::E_FAIL},
      {"no Connection element", "<Package><SupportGroupLayers>true</SupportGroupLayers></Package>", win::E_FAIL},
      {"group form without LayerFile", "<Connection><SupportGroupLayers>true</SupportGroupLayers></Connection>",
       win::E_FAIL},
      {"flat form without Layer", "<Connection><SupportGroupLayers>no</SupportGroupLayers><Layers/></Connection>",
       win::E_FAIL},
      {"a layer file that is missing",
       "<Connection><SupportGroupLayers>true</SupportGroupLayers><LayerFile><FileName>Nothing.lyrx</FileName>"
       "</LayerFile></Connection>",
       notFound},
      {"a layer file that is no layer file",
       "<Connection><SupportGroupLayers>true</SupportGroupLayers><LayerFile><FileName>Bad.lyrx</FileName>"
       "</LayerFile></Connection>",
       win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)},
  };
  // Well-formed JSON of another type, placed where the group form looks for its files. The last
  // case therefore fails on the content of the file and not on its absence.
  WriteText(package / "GSLayers" / "Bad.lyrx", "{\"type\": \"KestMap\"}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first case has no index. It deletes the file, and the cases after it write it anew.
    if (c.index)
      SetIndex(c.index);
    else
      fs::remove(package / "Connection.lut");
    auto target = NewTarget();
    const Rebuilt r = RebuildInto(target.get());
    EXPECT_EQ(r.hr, c.expected);
    EXPECT_TRUE(r.layers.empty());
    EXPECT_FALSE(r.references);
  }
}

TEST_F(Reader, AGroupEntryThatIsNoPlainFileNameIsRefused) {
  // A layer file that such an entry would reach.
  WriteText(out.path().parent_path() / "x.lyrx", ReadText(package / "GSLayers" / "Stops.lyrx"));
  // The subfolder and its file exist, so the two "sub" entries are refused for their form and not
  // because nothing is there.
  fs::create_directories(package / "GSLayers" / "sub");
  WriteText(package / "GSLayers" / "sub" / "x.lyrx", ReadText(package / "GSLayers" / "Stops.lyrx"));
  // Both kinds of separator, a drive prefix, the two dot names and the empty name.
  for (const char* entry : {"../x.lyrx", "..\\x.lyrx", "sub/x.lyrx", "sub\\x.lyrx", "C:x.lyrx", "..", ".", ""}) {
    SCOPED_TRACE(entry);
    std::string index = written;
    // Touches the group form's entry only; the flat list names its files in "LayerFile" elements.
    Replace(index, "<FileName>Stops.lyrx</FileName>", std::string("<FileName>") + entry + "</FileName>");
    SetIndex(index);
    auto target = NewTarget();
    // One bad entry refuses the whole call although the other entries are good. The flat form
    // would skip such an entry instead.
    EXPECT_EQ(RebuildInto(target.get()).hr, win::E_INVALIDARG);
  }
}

TEST_F(Reader, TheFormFollowsSupportGroupLayersIgnoringCase) {
  struct Case {
    const char* element;  // replaces the writer's "SupportGroupLayers" element
    // The group form gives the top-level layers, among them the group "Transport" and the layer
    // "Gone". The flat form gives the leaves "Roads" and "Rail" without their group, and has no
    // "Gone".
    Names layers;
  } cases[] = {
      {"<SupportGroupLayers>true</SupportGroupLayers>", {"Transport", "Stops", "Gone"}},
      {"<SupportGroupLayers>TRUE</SupportGroupLayers>", {"Transport", "Stops", "Gone"}},
      {"<SupportGroupLayers>yes</SupportGroupLayers>", {"Roads", "Rail", "Stops"}},
      {"", {"Roads", "Rail", "Stops"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    std::string index = written;
    // An empty replacement takes the element out altogether, which must read as the flat form.
    Replace(index, "<SupportGroupLayers>true</SupportGroupLayers>", c.element);
    SetIndex(index);
    auto target = NewTarget();
    const Rebuilt r = RebuildInto(target.get());
    ASSERT_EQ(r.hr, win::S_OK);
    EXPECT_EQ(NamesOf(r.layers), c.layers);
    // The flat form's layers point at the target too.
    if (c.layers[0] == "Roads") {
      for (const auto& l : r.layers) EXPECT_EQ(fs::path(SourceOf(l.get()).workspace), lastTarget);
    }
  }
}

TEST_F(Reader, TheFlatFormSkipsWhatItCannotRebuildAndKeepsTheRest) {
  std::string index = written;
  Replace(index, "<SupportGroupLayers>true", "<SupportGroupLayers>false");
  // The flat form looks for its files in the package folder itself, so this entry leads to the
  // folder above it. A real layer file is put there below, and "Rail" is dropped for its name
  // alone.
  Replace(index, "<LayerFile>Rail.lyrx</LayerFile>", "<LayerFile>../x.lyrx</LayerFile>");
  // No dataset of this name is in the schema or the target, so "Stops" has a good layer file but
  // nothing to point at.
  Replace(index, "<FeatureClass>Stops</FeatureClass>", "<FeatureClass>Nowhere</FeatureClass>");
  WriteText(out.path().parent_path() / "x.lyrx", ReadText(package / "Rail.lyrx"));
  SetIndex(index);
  auto target = NewTarget();
  const Rebuilt r = RebuildInto(target.get());
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(NamesOf(r.layers), (Names{"Roads"}));

  // Nothing to rebuild at all: still a success, with no enumerator and both lists.
  Replace(index, "<FeatureClass>Roads</FeatureClass>", "<FeatureClass>Nowhere</FeatureClass>");
  SetIndex(index);
  // A second target, because the first one already holds the schema's datasets and importing them
  // again would meet clashing names.
  auto another = NewTarget();
  host::BString file(U16(package / "Connection.lut"));
  ComPtr<host::IEnumMELayer> layers;
  ComPtr<host::IArray> references;
  ComPtr<host::IStringArray> paths;
  // Calls the interface directly to see the pointers as the method leaves them.
  ASSERT_EQ(manager.Interface()->ExtractFeatureDefinitionPackage(file.get(), another.get(), nullptr, references.put(),
                                                                 paths.put(), layers.put()),
            win::S_OK);
  EXPECT_FALSE(layers);
  EXPECT_TRUE(references && paths);
}

TEST_F(Reader, RenamesMatchTheIndexExactlyWhileTheTargetIsSearchedIgnoringCase) {
  // The target holds a "Roads" of its own, so the schema's becomes "Roads_1". The flat entry
  // "roads" (no feature dataset) is not renamed and finds the target's own "Roads".
  std::string index = written;
  Replace(index, "<SupportGroupLayers>true", "<SupportGroupLayers>false");
  // Lower case and an empty dataset, so the entry differs from the renamed "Roads" of "Transport"
  // both in spelling and in place.
  Replace(index, "<FeatureClass>Roads</FeatureClass><Dataset>Transport</Dataset>",
          "<FeatureClass>roads</FeatureClass><Dataset></Dataset>");
  SetIndex(index);
  auto target = NewTarget({{u"Roads", host::kDatasetFeatureClass, u"", host::kShapePolyline}});
  const Rebuilt r = RebuildInto(target.get());
  ASSERT_EQ(r.hr, win::S_OK);
  ASSERT_EQ(NamesOf(r.layers), (Names{"Roads", "Rail", "Stops"}));
  // Had the rename matched without regard to case, this would be "Roads_1".
  EXPECT_EQ(SourceOf(r.layers[0].get()).dataset, "Roads");
  EXPECT_EQ(SourceOf(r.layers[1].get()).dataset, "Rail");
  // The imported class keeps its place in "Transport" under its new name; the target's own "Roads"
  // has no parent and is not listed.
  EXPECT_EQ(SqliteRows(lastTarget, "SELECT name FROM KEST_Items WHERE parent = 'Transport' ORDER BY name"),
            (Names{"Rail", "Roads_1"}));
}

TEST_F(Reader, TheSchemaDocumentIsTheOneDBSchemaNamesWhenThePackageHoldsItElseDBSchemaXml) {
  // A second schema document with one table only.
  const std::string small =
      "<GeodatabaseSchema version=\"1\"><Dataset name=\"Extra\" type=\"10\">"
      "<Field name=\"OBJECTID\" type=\"INTEGER\" primaryKey=\"true\"/></Dataset></GeodatabaseSchema>";
  const std::string full = ReadText(package / "dbschema.xml");
  struct Case {
    const char* dbSchema;
    // The two documents hold different tables, so the tables found in the target tell which one
    // was read.
    std::vector<std::pair<const char*, const std::string*>> files;  // the package's schema documents
    Names tables;
  } cases[] = {
      {"D:\\pkg\\Named.xml", {{"named.XML", &small}, {"DBSchema.xml", &full}}, {"Extra"}},
      {"/elsewhere/Named.xml", {{"Named.xml", &small}, {"DBSchema.xml", &full}}, {"Extra"}},
      {"D:\\pkg\\Missing.xml", {{"dbschema.XML", &full}, {"Named.xml", &small}}, {"Owners", "Rail", "Roads", "Stops"}},
      {"", {{"DBSCHEMA.xml", &small}}, {"Extra"}},
      {"D:\\pkg\\..", {{"DBSchema.xml", &small}}, {"Extra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbSchema);
    // Clears the schema documents of the package and of the case before, in both spellings of the
    // extension that the cases use.
    for (const auto& entry : fs::directory_iterator(package))
      if (entry.path().extension() == ".xml" || entry.path().extension() == ".XML") fs::remove(entry.path());
    for (const auto& [name, text] : c.files) WriteText(package / name, *text);
    std::string index = written;
    // Ten is the length of "<DBSchema>", so begin is where the path starts. The path lies in a
    // temporary folder and is cut out by position.
    const size_t begin = index.find("<DBSchema>") + 10, end = index.find("</DBSchema>");
    index.replace(begin, end - begin, c.dbSchema);
    SetIndex(index);
    auto target = NewTarget();
    ASSERT_EQ(RebuildInto(target.get()).hr, win::S_OK);
    Names tables;
    // A line starts with the table name and a space: "Owners 0 OBJECTID:INTEGER" gives "Owners".
    for (const std::string& line : SqliteTables(lastTarget)) tables.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(tables, c.tables);
  }
  // Without any schema document the import fails and no layer is read.
  for (const auto& entry : fs::directory_iterator(package))
    if (entry.path().extension() == ".xml" || entry.path().extension() == ".XML") fs::remove(entry.path());
  auto target = NewTarget();
  EXPECT_EQ(RebuildInto(target.get()).hr, win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
}

TEST_F(Reader, WhatTheCallerGivesMustAnswerItsInterfaceAndADefaultTargetMustBeMade) {
  // A working object that is neither a workspace nor a spatial reference, so it can stand in for
  // both wrong arguments.
  ComPtr<host::IPropertySet> notAWorkspace;
  ASSERT_EQ(win::CoCreate(host::CLSID_PropertySet, &notAWorkspace), win::S_OK);
  auto workspace = NewTarget();
  struct Case {
    const char* what;
    // Borrowed pointers: the two smart pointers above own the objects and must outlive the loop.
    win::IUnknown* target;
    win::IUnknown* spatialReference;
    // A plain function pointer, so the lambdas can capture nothing and have to find the folder
    // through the environment.
    void (*arrange)();
    win::HRESULT expected;
  } cases[] = {
      {"a target that is no workspace", notAWorkspace.get(), nullptr, [] {}, win::E_INVALIDARG},
      {"a spatial reference that is none", workspace.get(), notAWorkspace.get(), [] {}, win::E_INVALIDARG},
      {"the same without a target", nullptr, notAWorkspace.get(), [] {}, win::E_INVALIDARG},
      {"the default folders cannot be made", nullptr, nullptr,
       [] { WriteText(fs::path(std::getenv("KEST_DOCUMENTS")) / "Dovlin", "a file in the way"); }, win::E_FAIL},
      {"the default geodatabase cannot be made", nullptr, nullptr,
       [] { host::hooks::FailEveryCall("GeodatabaseFactory.Create", win::E_ACCESSDENIED); }, win::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win::hooks::ResetAll();
    // Also removes the plain file that one case puts in the folder's place.
    fs::remove_all(fs::path(std::getenv("KEST_DOCUMENTS")) / "Dovlin");
    c.arrange();
    // Taken after the case is arranged and compared with the count after the call, so earlier
    // imports do not matter.
    const int imports = host::hooks::CallCount("XMLWorkspaceImporter.ImportWorkspace");
    const Rebuilt r = Rebuild(manager, package / "Connection.lut", c.target, c.spatialReference);
    EXPECT_EQ(r.hr, c.expected);
    EXPECT_TRUE(r.layers.empty());
    // Nothing was imported anywhere, and no geodatabase was made.
    EXPECT_EQ(host::hooks::CallCount("XMLWorkspaceImporter.ImportWorkspace"), imports);
    EXPECT_TRUE(TreeOf(DataFolder()).empty());
  }
  win::hooks::ResetAll();
  // The one real target, which the second case passed in, is still empty.
  EXPECT_TRUE(SqliteTables(lastTarget).empty());
}

TEST_F(Reader, AGivenSpatialReferenceGoesToTheDatasetsTheSchemaGivesNone) {
  ComPtr<host::ISpatialReferenceFactory> environment;
  ASSERT_EQ(win::CoCreate(host::CLSID_SpatialReferenceEnvironment, &environment), win::S_OK);
  ComPtr<host::IProjectedCoordinateSystem> reference;
  // A code that differs from the 4326 which datasets get by default and from the 3857 of "Stops",
  // so the result shows where each value came from.
  ASSERT_EQ(environment->CreateProjectedCoordinateSystem(32632, reference.put()), win::S_OK);
  ASSERT_EQ(Rebuild(manager, package / "Connection.lut", nullptr, reference.get()).hr, win::S_OK);
  // The default geodatabase takes its name from the index file: Connection.lut gives
  // Connection.gdb.
  EXPECT_EQ(SqliteRows(DataFolder() / "Connection.gdb",
                       "SELECT name, spatialReference FROM KEST_Items WHERE name IN ('Roads', 'Stops') ORDER BY name"),
            (Names{"Roads|32632", "Stops|3857"}));
}

}  // namespace
