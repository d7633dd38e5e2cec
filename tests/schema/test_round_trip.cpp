// Layers over a file geodatabase written as a schema package and rebuilt from it: the index as
// written, new databases under the documents folder, and a given database whose names clash.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::schema_test;
using kest::test::TempDir;
using Lines = std::vector<std::string>;

// Writes the three city layers as a package and rebuilds them, following the data from the package
// files through the new database to the sources of the layers. The fixture writes the package
// before each test, so the tests differ in what they do with it: compare its files, rebuild
// without a target, or rebuild into a database that already has a "Roads". Both rebuilding tests
// pass their result to ExpectLayersOn, which takes the expected database and the name "Roads"
// should have there.
class RoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    MakeCityGeodatabase(source.path());
    layers = CityLayers(source.path());
    ASSERT_EQ(layers.size(), 3u);
    fs::create_directories(package);
    ASSERT_EQ(WritePackage(manager, package, layers), win::S_OK);
  }

  static fs::path DataFolder() { return fs::path(std::getenv("KEST_DOCUMENTS")) / "Dovlin" / "Data"; }

  // The rebuilt top-level layers: their names, and where the group's leaves and "Stops" point.
  static void ExpectLayersOn(const Rebuilt& r, const fs::path& gdb, const std::string& roads) {
    // Guards the indexing below. It leaves only this helper, so the calling test still runs its
    // remaining checks.
    ASSERT_EQ(r.layers.size(), 3u);
    EXPECT_EQ(NameOf(r.layers[0].get()), "Transport");
    EXPECT_EQ(NameOf(r.layers[1].get()), "Stops");
    EXPECT_EQ(NameOf(r.layers[2].get()), "Gone");
    // The group's children come first, "Roads" and then "Rail", and "Stops" is added after them to
    // match the order of the expected names. "Gone" is checked by name only.
    Layers leaves = ChildrenOf(r.layers[0].get());
    leaves.push_back(r.layers[1]);
    ASSERT_EQ(leaves.size(), 3u);
    const std::string expected[] = {roads, "Rail", "Stops"};
    for (size_t i = 0; i < leaves.size(); ++i) {
      const Source s = SourceOf(leaves[i].get());
      EXPECT_EQ(fs::path(s.workspace), gdb) << NameOf(leaves[i].get());
      EXPECT_EQ(s.dataset, expected[i]);
    }
  }

  TempDir source, out;
  // Uses out and so must be declared after it. The folder does not exist until SetUp makes it.
  fs::path package = out / "pkg";
  Manager manager;
  Layers layers;
};

// The feature dataset "Transport" is missing here because it has no table of its own; it shows up
// only among the rows of KEST_Items.
const Lines kCityTables = {
    "Owners 0 OBJECTID:INTEGER,Owner:TEXT",
    "Rail 0 OBJECTID:INTEGER,Shape:BLOB",
    "Roads 0 OBJECTID:INTEGER,Shape:BLOB,Name:TEXT",
    "Stops 0 OBJECTID:INTEGER,Shape:BLOB,Code:INTEGER",
};

TEST_F(RoundTrip, TheIndexIsTheGoldenOneOnceItsSchemaPathIsReplaced) {
  // "Stops.lyrx" appears twice because it is both a valid leaf and a top-level layer. "Gone" has a
  // file in GSLayers only.
  EXPECT_EQ(TreeOf(package), (std::set<std::string>{"Connection.lut", "dbschema.xml", "GSLayers/", "GSLayers/Gone.lyrx",
                                                    "GSLayers/Stops.lyrx", "GSLayers/Transport.lyrx", "Rail.lyrx",
                                                    "Roads.lyrx", "Stops.lyrx"}));
  std::string index = ReadText(package / "Connection.lut");
  const std::string schemaPath = (package / "dbschema.xml").string();
  // The path lies in a temporary folder and changes from run to run, so it has to go before the
  // comparison.
  const size_t at = index.find("<DBSchema>" + schemaPath + "</DBSchema>");
  ASSERT_NE(at, std::string::npos) << index;
  // Skips the ten characters of "<DBSchema>" and replaces the path alone.
  index.replace(at + 10, schemaPath.size(), "{DBSchema}");
  EXPECT_EQ(index, ReadText(GoldenDir() / "Connection.lut"));
}

TEST_F(RoundTrip, WithoutATargetEachRebuildMakesTheNextFreeDatabaseUnderTheDocumentsFolder) {
  const Rebuilt first = Rebuild(manager, package / "Connection.lut");
  ASSERT_EQ(first.hr, win::S_OK);
  // Connection.gdb is taken by now, so this rebuild has to move on to Connection_1.gdb and leave
  // the first one as it was.
  const Rebuilt second = Rebuild(manager, package / "Connection.lut");
  ASSERT_EQ(second.hr, win::S_OK);
  // Any file of the package folder names it, and the new database after it.
  ASSERT_EQ(Rebuild(manager, package / "dbschema.xml").hr, win::S_OK);

  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(DataFolder())) made.insert(entry.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"Connection.gdb", "Connection_1.gdb", "dbschema.gdb"}));
  ExpectLayersOn(first, DataFolder() / "Connection.gdb", "Roads");
  ExpectLayersOn(second, DataFolder() / "Connection_1.gdb", "Roads");
  for (const char* name : {"Connection.gdb", "Connection_1.gdb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SqliteTables(DataFolder() / name), kCityTables);
    // WGS 1984 where the schema gives no spatial reference; only the datasets a layer uses are on.
    EXPECT_EQ(SqliteRows(DataFolder() / name,
                         "SELECT name, parent, spatialReference, enabled FROM KEST_Items ORDER BY name"),
              (Lines{"Owners||4326|0", "Rail|Transport|4326|1", "Roads|Transport|4326|1", "Stops||3857|1",
                     "Transport||4326|0"}));
  }
  // Starts at a value that no list can have, so a call that sets nothing cannot pass for an empty
  // list.
  win::LONG count = -1;
  ASSERT_TRUE(first.references && first.referencePaths);
  first.references->get_Count(&count);
  EXPECT_EQ(count, 0);
}

TEST_F(RoundTrip, IntoAGivenDatabaseAClashingNameIsRenamedAndTheLayersFollowIt) {
  TempDir targetDir;
  const fs::path gdb = targetDir / "Target.gdb";
  // A point class without the "Name" field, so the table columns below tell it from the imported
  // "Roads".
  MakeGeodatabase(gdb, {{u"Roads", host::kDatasetFeatureClass, u"", host::kShapePoint}});
  auto workspace = OpenWorkspace(gdb);
  const Rebuilt r = Rebuild(manager, package / "Connection.lut", workspace.get());
  ASSERT_EQ(r.hr, win::S_OK);

  // The layers must use the imported class under its new name and not the "Roads" that was there
  // before.
  ExpectLayersOn(r, gdb, "Roads_1");
  EXPECT_EQ(SqliteTables(gdb), (Lines{"Owners 0 OBJECTID:INTEGER,Owner:TEXT", "Rail 0 OBJECTID:INTEGER,Shape:BLOB",
                                      "Roads 0 OBJECTID:INTEGER,Shape:BLOB",
                                      "Roads_1 0 OBJECTID:INTEGER,Shape:BLOB,Name:TEXT",
                                      "Stops 0 OBJECTID:INTEGER,Shape:BLOB,Code:INTEGER"}));
  // A given target with no spatial reference keeps what the schema says.
  EXPECT_EQ(SqliteRows(gdb, "SELECT name, parent, spatialReference FROM KEST_Items ORDER BY name"),
            (Lines{"Owners||0", "Rail|Transport|0", "Roads||0", "Roads_1|Transport|0", "Stops||3857", "Transport||0"}));
  // With a target given, not even the default folder is made.
  EXPECT_FALSE(fs::exists(DataFolder()));
}

}  // namespace
