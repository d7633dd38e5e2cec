// kestpack's maps, layers, vtiles and cache verbs as a person runs them, from a working folder
// with relative paths: what each package holds as 7z and kestpack's reader see it, the bad
// inputs each verb refuses before any work, and a failure after the work began, which keeps an
// earlier package as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;
using kest::tools_test::ArchiveFile;
using kest::tools_test::ArchiveNames;
using kest::tools_test::Below;
using kest::tools_test::Element;
using kest::tools_test::Entries;
using kest::tools_test::InfoField;
using kest::tools_test::Kestpack;
using kest::tools_test::Levels;
using kest::tools_test::Outcome;
using kest::tools_test::RunOptions;
using kest::tools_test::ScratchTree;
using kest::tools_test::WriteSchemeFile;

fs::path Samples() { return fs::path(KEST_SAMPLES_DIR); }

// Every file below a folder with its bytes, to show that a call left it as it was.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  // Folders get a marker instead of bytes, so an empty folder that appears or vanishes also makes
  // two snapshots differ.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<folder>";
  return out;
}

// The switch -y answers 7z's questions, which would otherwise wait for input; the folder must
// follow -o without a space, and the shell joins the quoted path to it.
bool Extract(const fs::path& archive, const fs::path& folder) {
  return kest::test::Run("7z x -y -o" + kest::tools_test::ShellQuoted(folder.string()) + " " +
                         kest::tools_test::ShellQuoted(archive.string()) + " > /dev/null") == 0;
}

// The sample in a working folder of the test's own (the maps name their data "../data/..."),
// with a second map "Uptown" beside "Downtown"; every verb runs there with relative paths.
class KestpackBuilderVerbs : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Kestpack({"register"}).status, 0);
    // Tests add broken maps to "City", so they work on a copy. "data" has to lie beside it, or the
    // "../data/..." paths in the maps would lead nowhere.
    fs::copy(Samples() / "City", w / "City", fs::copy_options::recursive);
    fs::copy(Samples() / "data", w / "data", fs::copy_options::recursive);
    // Each "Downtown" inside the document is replaced too, not just the file name, so the two maps
    // differ in name wherever a package uses it.
    WriteFile(w / "City" / "Uptown.mapx",
              std::regex_replace(ReadFile(w / "City" / "Downtown.mapx"), std::regex("Downtown"), "Uptown"));
    // The verbs do not make a missing output folder: the refusals below include one for exactly
    // that.
    fs::create_directories(w / "out");
    inWork.workingDirectory = w.path();
  }

  Outcome Run(const std::vector<std::string>& args) { return Kestpack(args, inWork); }

  // Runs a verb that is to succeed, printing "packaged <absolute path>" and nothing else.
  void ExpectPackaged(const std::vector<std::string>& args, const std::string& made) {
    // The arguments are relative, but the printed path is absolute, so the expected line is built
    // from the working folder. Comparing the whole vector of lines also rules out extra output. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    Outcome r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.lines, std::vector<std::string>{"packaged " + (w / made).string()});
  }

  // A traditional cache of the sample map (conf.xml, _alllayers with single tiles) and one in the
  // compact layout ("tile" with bundles and its root.json), as the tiles verb makes them.
  fs::path ClassicCache() {
    // Caches are made in "cooked" rather than "out", so tests that list "out" see only their own
    // packages. Creating the folder twice does no harm, which lets a test ask for both caches in
    // either order.
    fs::create_directories(w / "cooked");
    ExpectPackaged({"tiles", "City/Downtown.mapx", "cooked/T.tpk", "--levels", "10-12"}, "cooked/T.tpk");
    EXPECT_TRUE(Extract(w / "cooked" / "T.tpk", w / "cooked" / "classic"));
    // The cache proper lies two folders down in the unpacked package, in a folder named after the
    // map.
    return w / "cooked" / "classic" / "v101" / "Downtown";
  }
  fs::path CompactCache() {
    fs::create_directories(w / "cooked");
    ExpectPackaged({"tiles", "City/Downtown.mapx", "cooked/T.tpkx", "--levels", "10-12", "--compact"},
                   "cooked/T.tpkx");
    EXPECT_TRUE(Extract(w / "cooked" / "T.tpkx", w / "cooked" / "Roads"));
    // Here the root of the unpacked package is the cache folder itself, with "tile" directly in
    // it.
    return w / "cooked" / "Roads";
  }

  TempDir w;
  // Holds the path of w from SetUp on; a direct call of Kestpack() needs it passed along for
  // relative arguments to resolve there.
  RunOptions inWork;
};

// Runs one pair of maps through four package kinds and checks container, item type, entries and
// locators of each, then unpacks one of them to see that both maps come back as main files.
TEST_F(KestpackBuilderVerbs, SeveralMapsMakeEachKindOfPackageThatTheReaderReadsBack) {
  struct Case {
    const char* file;
    std::vector<std::string> flags;
    const char* itemType;
    bool zip;                          // else 7z
    // Only a sample: further entries in the package do not fail the test.
    std::set<std::string> content;     // some entries it holds
    // Compared as a whole set, so an empty one demands that the package hold no locator at all.
    std::set<std::string> locators;    // its entries below "locator/", folder by folder
  };
  // The second locator of the mobile map package names a file inside the folder the first one
  // gives, so both are called "Streets" and the later one has to get a number.
  const Case cases[] = {
      {"Two.mpkx", {}, "Map Package", false, {"p30/Downtown.mapx", "p30/Uptown.mapx", "commondata/city.geodatabase"}, {}},
      // A basemap package is read from its root, as a mobile one is.
      {"Base.mpkx", {"--basemap"}, "Basemap Package", false, {"Downtown.mapx", "Uptown.mapx"}, {}},
      // Two locators of one name both arrive, side by side.
      {"Two.mmpk",
       {"--option", "VectorData=3", "--locator", "City/locators", "--locator", "City/locators/Streets/Streets.loc"},
       "Mobile Map Package",
       true,
       {"Downtown.mmap", "Uptown.mmap", "Downtown.mapx", "Uptown.mapx", "Two.info", "kestinfo/item.pkinfo"},
       {"locator/Streets", "locator/Streets1"}},
      // Without the mobile definitions a mobile package is a 7z archive.
      {"Scene.mspk", {"--locator", "City/locators"}, "Mobile Scene Package", false, {"Scene.info"}, {"locator/Streets"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string package = std::string("out/") + c.file;
    std::vector<std::string> args = {"maps", "City/Downtown.mapx", "City/Uptown.mapx", package};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ExpectPackaged(args, package);
    // A zip file starts with the bytes "PK" and a 7z archive with "7z", so the container is told
    // from the file itself and not from its extension.
    EXPECT_EQ(ReadFile(w / package).substr(0, 2), c.zip ? "PK" : "7z");
    EXPECT_EQ(InfoField(w / package, "type"), c.itemType);
    const std::set<std::string> names = ArchiveNames(w / package);
    for (const std::string& entry : c.content) EXPECT_EQ(names.count(entry), 1u) << entry;
    std::set<std::string> folders;
    // "locator/" is 8 characters long, so the search starts behind it and finds the slash after
    // the folder's name: "locator/Streets/v101/Streets.locr" is cut to "locator/Streets". An entry
    // without a second slash is kept whole.
    for (const std::string& n : Below(names, "locator/")) folders.insert(n.substr(0, n.find('/', 8)));
    EXPECT_EQ(folders, c.locators);
    for (const std::string& folder : c.locators)
      EXPECT_EQ(names.count(folder + "/v101/Streets.locr"), 1u) << "prepared for the runtime: " << folder;
  }
  // The reader unpacks it with both maps as its main files.
  Outcome unpacked = Run({"unpack", "out/Two.mpkx", "x"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  std::set<std::string> mains;
  // The first line is not a main file and is skipped; each later one is taken as a path, of which
  // only the file name is compared.
  for (size_t i = 1; i < unpacked.lines.size(); ++i) mains.insert(fs::path(unpacked.lines[i]).filename().string());
  EXPECT_EQ(mains, (std::set<std::string>{"Downtown.mapx", "Uptown.mapx"})) << unpacked.out;
  // The unpacked files went to "x", so "out" must hold the four packages and no leftover of the
  // work.
  EXPECT_EQ(Entries(w / "out"), (std::vector<std::string>{"Base.mpkx", "Scene.mspk", "Two.mmpk", "Two.mpkx"}));
}

// Covers a folder the verb has to make, an empty one already there, and failed runs into both
// kinds. The listings of "out" build on one another, so the order of the steps counts.
TEST_F(KestpackBuilderVerbs, ConsolidateOnlyFillsAnEmptyOrMissingFolderAndNothingElse) {
  ExpectPackaged({"maps", "City/Downtown.mapx", "City/Uptown.mapx", "out/data", "--consolidate-only"}, "out/data");
  const std::map<std::string, std::string> made = Contents(w / "out" / "data");
  for (const char* file : {"p30/Downtown.mapx", "p30/Uptown.mapx", "commondata/city.geodatabase"})
    EXPECT_EQ(made.count(file), 1u) << file;
  // The item description belongs to a package, and a plain consolidation makes none, so no path
  // may contain its folder's name.
  for (const auto& [path, bytes] : made) EXPECT_EQ(path.find("kestinfo"), std::string::npos) << path;
  EXPECT_EQ(Entries(w / "out"), std::vector<std::string>{"data"}) << "no staging folder, no package";

  // An empty folder that is there, and through the option itself.
  fs::create_directories(w / "out" / "empty");
  // No --consolidate-only here: the option alone must switch the verb over, and the output is then
  // a folder although nothing in its name says so.
  ExpectPackaged({"maps", "City/Downtown.mapx", "out/empty", "--option", "ConsolidateOnly=true"}, "out/empty");
  EXPECT_TRUE(fs::is_regular_file(w / "out" / "empty" / "p30" / "Downtown.mapx"));

  // A consolidation that fails takes away what it wrote: an empty folder stays empty, one it made goes.
  WriteFile(w / "City" / "Broken.mapx",
            std::regex_replace(ReadFile(w / "City" / "Downtown.mapx"), std::regex("roads\\.geojson"), "gone.geojson"));
  // "again" exists before the run and "made" does not, which gives the two outcomes checked after
  // the loop.
  fs::create_directories(w / "out" / "again");
  for (const char* folder : {"out/again", "out/made"}) {
    SCOPED_TRACE(folder);
    // The sound map stands before the broken one, so the failure comes from a later input and not
    // from the first.
    Outcome r = Run({"maps", "City/Uptown.mapx", "City/Broken.mapx", folder, "--consolidate-only"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The broken map still reads as a document and only its data file is missing, so the run gets
    // as far as a builder error with its code.
    EXPECT_NE(r.err.find("(0x8004A101)"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(w / "out" / "again"));
  // "again" is still listed while "made" is absent, so the clean-up removes only a folder that the
  // run itself created.
  EXPECT_EQ(Entries(w / "out"), (std::vector<std::string>{"again", "data", "empty"}));
}

// Packages one layer file twice, first with its data and then as schema only, and compares where
// the layer lands and whether any data file comes along.
TEST_F(KestpackBuilderVerbs, LayerPackagesWithTheirDataOrSchemaOnly) {
  ExpectPackaged({"layers", "City/Transit.lyrx", "out/Transit.lpkx"}, "out/Transit.lpkx");
  EXPECT_EQ(InfoField(w / "out" / "Transit.lpkx", "type"), "Layer Package");
  std::set<std::string> names = ArchiveNames(w / "out" / "Transit.lpkx");
  EXPECT_EQ(names.count("p30/Transit stops.lyrx"), 1u);
  std::set<std::string> data;
  // Only .csv files count, so other files stored beside the data do not disturb the number.
  for (const std::string& n : Below(names, "commondata/"))
    if (fs::path(n).extension() == ".csv") data.insert(n);
  EXPECT_EQ(data.size(), 2u) << "the bus and the tram stops";

  // Schema-only for release 101: the schema package in "p11", no data and no "p30".
  ExpectPackaged({"layers", "City/Transit.lyrx", "out/Schema.lpkx", "--schema-only", "--option", "Versions=[101]"},
                 "out/Schema.lpkx");
  EXPECT_EQ(InfoField(w / "out" / "Schema.lpkx", "type"), "Layer Package");
  // The same set is filled anew from the second package; the checks from here on no longer concern
  // the first.
  names = ArchiveNames(w / "out" / "Schema.lpkx");
  EXPECT_EQ(names.count("p11/Connection.lut"), 1u);
  EXPECT_EQ(names.count("p11/GSLayers/Transit stops.lyrx"), 1u);
  EXPECT_EQ(Below(names, "p30/"), std::set<std::string>{});
  // Looks at the whole archive and not just "commondata/", since schema-only must keep the data
  // out wherever it might be put.
  for (const std::string& n : names) EXPECT_NE(fs::path(n).extension(), ".csv") << n;
}

// Builds once with the built-in scheme and a level range, once with a scheme file and a name, and
// holds the root description against the tile folders really in the package.
TEST_F(KestpackBuilderVerbs, VectorTilePackagesOfTheBuiltInSchemeAndOfASchemeFile) {
  ExpectPackaged({"vtiles", "City/Downtown.mapx", "out/Town.vtpk", "--levels", "10-12"}, "out/Town.vtpk");
  EXPECT_EQ(ReadFile(w / "out" / "Town.vtpk").substr(0, 2), "PK");
  EXPECT_EQ(InfoField(w / "out" / "Town.vtpk", "type"), "Vector Tile Package");
  const std::set<std::string> names = ArchiveNames(w / "out" / "Town.vtpk");
  // Parsing throws on text that is not JSON, which fails the test at this line before any field is
  // compared.
  Json root = Json::parse(ArchiveFile(w / "out" / "Town.vtpk", "p12/root.json"));
  EXPECT_EQ(root["name"], "Downtown") << "named after the map";
  EXPECT_EQ(root["tiles"], Json::array({"tile/{z}/{y}/{x}.pbf"}));
  EXPECT_EQ(root["minzoom"], 10);
  EXPECT_EQ(root["maxzoom"], 12);
  // The range 10-12 sets minzoom and maxzoom, but the list of levels still starts at 0, which
  // makes 13 entries. It is an ASSERT because the next line reads the last entry, which an empty
  // list does not have.
  ASSERT_EQ(root["tileInfo"]["lods"].size(), 13u);
  EXPECT_EQ(root["tileInfo"]["lods"].back()["level"], 12);
  // Every level up to the last is cut, in the storage root.json says.
  const std::string storage = root["resourceInfo"]["cacheInfo"]["storageInfo"]["storageFormat"];
  EXPECT_EQ(storage, "compactV2");
  std::set<std::string> expected;
  // Level folders have two digits: 9 gives "L09" and 10 gives "L10". The set runs from "L00" to
  // "L12", 13 names, matching the 13 levels of the root description.
  for (int level = 0; level <= 12; ++level) expected.insert((level < 10 ? "L0" : "L") + std::to_string(level));
  EXPECT_EQ(Levels(names, "p12/tile/"), expected);
  EXPECT_EQ(names.count("p12/resources/styles/root.json"), 1u);

  // A scheme file's levels, a name of the user's.
  WriteSchemeFile(w / "conf.xml");
  ExpectPackaged({"vtiles", "City/Downtown.mapx", "out/Scheme.vtpk", "--scheme", "conf.xml", "--name", "Old town"},
                 "out/Scheme.vtpk");
  root = Json::parse(ArchiveFile(w / "out" / "Scheme.vtpk", "p12/root.json"));
  EXPECT_EQ(root["name"], "Old town");
  std::vector<int> lods;
  // In contrast to the built-in scheme, nothing below the file's first level is added: three
  // levels in the description and the same three tile folders.
  for (const Json& lod : root["tileInfo"]["lods"]) lods.push_back(lod["level"]);
  EXPECT_EQ(lods, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(Levels(ArchiveNames(w / "out" / "Scheme.vtpk"), "p12/tile/"), (std::set<std::string>{"L10", "L11", "L12"}));
}

// Packages both cache layouts from disk and compares the caches and the neighbouring files with
// their state before. The user's files carry the names most likely to be hit: the package's own,
// "Roads", and that of the cache folder, "Downtown".
TEST_F(KestpackBuilderVerbs, TilePackagesOfCachesOnDiskLeaveTheCacheAndTheFilesBesideThePackage) {
  const fs::path classic = ClassicCache();
  const fs::path compact = CompactCache();
  // Taken once both caches are complete and before the first cache verb runs, so any difference
  // later comes from the packaging.
  const auto classicBefore = Contents(classic), compactBefore = Contents(compact);
  WriteFile(w / "out" / "Roads.lyr", "a layer file of the user's");
  WriteFile(w / "out" / "Downtown.lyr", "another of the user's");

  // Gives "cooked/classic/v101/Downtown", since the verb is to be tried with a path relative to
  // the working folder.
  const std::string classicArg = fs::relative(classic, w.path()).string();
  ExpectPackaged({"cache", classicArg, "out/Roads.tpk"}, "out/Roads.tpk");
  EXPECT_EQ(InfoField(w / "out" / "Roads.tpk", "type"), "Tile Package");
  std::set<std::string> names = ArchiveNames(w / "out" / "Roads.tpk");
  for (const char* entry : {"v101/Downtown/conf.xml", "v101/Downtown.lyr", "kestinfo/iteminfo.xml"})
    EXPECT_EQ(names.count(entry), 1u) << entry;
  // The single-tile layout keeps its tiles under "_alllayers", so the levels are looked for there;
  // the compact package below has them directly under "tile/".
  EXPECT_EQ(Levels(names, "v101/Downtown/_alllayers/"), (std::set<std::string>{"L10", "L11", "L12"}));

  // The compact layout: the level folders lifted into "tile", no conf.xml.
  Json root = Json::parse(ReadFile(compact / "tile" / "root.json"));
  // The changed copy is written outside the cache. Its name differs from the one in the cache,
  // which lets the check below tell which of the two went into the package.
  root["name"] = "Old town";
  WriteFile(w / "root.json", root.dump());
  ExpectPackaged({"cache", "cooked/Roads", "out/Roads.tpkx", "--compact", "--root-json", "root.json"}, "out/Roads.tpkx");
  names = ArchiveNames(w / "out" / "Roads.tpkx");
  EXPECT_EQ(Levels(names, "tile/"), (std::set<std::string>{"L10", "L11", "L12"}));
  // The prefix "tile/L" picks what lies in the level folders and passes over root.json and
  // iteminfo.json, which stand beside them and are no bundles.
  for (const std::string& n : Below(names, "tile/L")) EXPECT_EQ(fs::path(n).extension(), ".bundle") << n;
  for (const std::string& n : names) EXPECT_NE(fs::path(n).filename(), "conf.xml") << n;
  EXPECT_EQ(names.count("tile/root.json"), 1u);
  EXPECT_EQ(Json::parse(ArchiveFile(w / "out" / "Roads.tpkx", "tile/root.json"))["name"], "Old town")
      << "the root description given, not the cache's";
  EXPECT_EQ(Json::parse(ArchiveFile(w / "out" / "Roads.tpkx", "tile/iteminfo.json"))["type"], "Compact Tile Package");

  EXPECT_EQ(Contents(classic), classicBefore);
  EXPECT_EQ(Contents(compact), compactBefore);
  // The first package itself contains a "Downtown.lyr", so one written beside the package on the
  // way would have replaced the user's file.
  EXPECT_EQ(ReadFile(w / "out" / "Roads.lyr"), "a layer file of the user's");
  EXPECT_EQ(ReadFile(w / "out" / "Downtown.lyr"), "another of the user's");
  // The full listing also catches new files beside the packages, which comparing the two layer
  // files alone would miss.
  EXPECT_EQ(Entries(w / "out"), (std::vector<std::string>{"Downtown.lyr", "Roads.lyr", "Roads.tpk", "Roads.tpkx"}));
}

// Sets up the inputs first, the two caches included, as their making is a successful run of its
// own; then a table of calls is handed over, each of which must be refused.
TEST_F(KestpackBuilderVerbs, BadInputsFailBeforeAnyWorkNamingTheFileAndLeaveNothingBehind) {
  // Most arguments are absolute, so the paths in the expected messages can be put together from
  // the same strings.
  const std::string o = (w / "out").string();
  const std::string map = (w / "City" / "Downtown.mapx").string();
  const std::string layers = (w / "City" / "Transit.lyrx").string();
  // The closing brace is left out, so the name passes as a layer file and the failure comes from
  // reading the content.
  WriteFile(w / "bad.lyrx", "{\"type\": \"KestLayerFile\"");
  WriteFile(w / "notes.txt", "just some notes\n");
  WriteFile(w / "full" / "mine.txt", "of the user's");
  // The links have the right package extension but lead to an input. Comparing the paths as text
  // would not notice it; the verb has to follow the link, and the message then names the file it
  // leads to.
  fs::create_symlink(layers, w / "out" / "over.lpkx");
  fs::create_symlink(map, w / "out" / "over.vtpk");
  // The classic cache has single tiles and no bundle, the compact one has bundles; the rows need
  // both, as a compact package of the first must be refused for its content.
  const std::string cache = ClassicCache().string();
  const std::string compact = CompactCache().string();
  const std::string tprx = (w / "City" / "City.tprx").string();

  // Each row has a label, the arguments, the expected status and text of the message. Calls that
  // are wrong in form expect 2, inputs that are refused expect 1. Relative arguments such as
  // "nowhere" or "gone.xml" are looked up in the working folder, and the message must give them as
  // absolute paths. For levels, 24-30 lies wholly outside the scheme's 0 to 23.
  kest::tools_test::ExpectRefused({
      // usage
      {"maps: one argument", {"maps", map}, 2, ""},
      {"layers: one argument", {"layers", layers}, 2, ""},
      {"vtiles: one argument", {"vtiles", map}, 2, ""},
      {"cache: one argument", {"cache", cache}, 2, ""},
      {"vtiles: levels of another form", {"vtiles", map, o + "/x.vtpk", "--levels", "five"}, 2, ""},
      {"maps: consolidate only and upload", {"maps", map, o + "/d", "--consolidate-only", "--upload"}, 2, ""},
      // maps
      {"maps: a missing map",
       {"maps", map, (w / "gone.mapx").string(), o + "/x.mpkx"},
       1,
       "map not found: " + (w / "gone.mapx").string()},
      {"maps: a project as a map", {"maps", map, tprx, o + "/x.mpkx"}, 1, "not a map document (.mapx): " + tprx},
      {"maps: a package the reader would not read", {"maps", map, o + "/x.zip"}, 1, "a map package must end in .mpkx"},
      {"maps: locators into a map package",
       {"maps", map, o + "/x.mpkx", "--locator", "City/locators"},
       1,
       "locators go only into mobile map, mobile scene and basemap packages: " + o + "/x.mpkx"},
      {"maps: a missing locator",
       {"maps", map, o + "/x.mmpk", "--locator", "nowhere"},
       1,
       "locator not found: " + (w / "nowhere").string()},
      {"maps: consolidate into a folder that holds files",
       {"maps", map, (w / "full").string(), "--consolidate-only"},
       1,
       "the folder to consolidate into is not empty: " + (w / "full").string()},
      {"maps: consolidate into a file",
       {"maps", map, (w / "notes.txt").string(), "--consolidate-only"},
       1,
       "the output folder is a file: " + (w / "notes.txt").string()},
      // layers
      {"layers: a missing layer file",
       {"layers", (w / "gone.lyrx").string(), o + "/x.lpkx"},
       1,
       "layer file not found: " + (w / "gone.lyrx").string()},
      {"layers: a map as the layer file", {"layers", map, o + "/x.lpkx"}, 1, "not a layer file (.lyrx): " + map},
      {"layers: a layer file that does not read",
       {"layers", (w / "bad.lyrx").string(), o + "/x.lpkx"},
       1,
       (w / "bad.lyrx").string()},
      {"layers: a package the reader would not read",
       {"layers", layers, o + "/x.mpkx"},
       1,
       "a layer package must end in .lpkx, or the package cannot be read back: " + o + "/x.mpkx"},
      {"layers: the package over the layer file",
       {"layers", layers, o + "/over.lpkx"},
       1,
       "the package would replace one of the inputs: " + layers},
      // vtiles
      {"vtiles: a missing map",
       {"vtiles", (w / "gone.mapx").string(), o + "/x.vtpk"},
       1,
       "map not found: " + (w / "gone.mapx").string()},
      {"vtiles: a tile package", {"vtiles", map, o + "/x.tpk"}, 1, "a vector tile package must end in .vtpk"},
      {"vtiles: levels the scheme lacks",
       {"vtiles", map, o + "/x.vtpk", "--levels", "24-30"},
       1,
       "the tiling scheme has no level in 24-30 (its levels: 0 to 23)"},
      {"vtiles: a missing scheme",
       {"vtiles", map, o + "/x.vtpk", "--scheme", "gone.xml"},
       1,
       "tiling scheme not found: " + (w / "gone.xml").string()},
      {"vtiles: the package over the map",
       {"vtiles", map, o + "/over.vtpk"},
       1,
       "the package would replace one of the inputs: " + map},
      // cache
      {"cache: a missing folder",
       {"cache", (w / "nowhere").string(), o + "/x.tpk"},
       1,
       "cache folder not found: " + (w / "nowhere").string()},
      {"cache: a file as the cache", {"cache", map, o + "/x.tpk"}, 1, "the cache is not a folder: " + map},
      {"cache: a compact package without --compact",
       {"cache", cache, o + "/x.tpkx"},
       1,
       "a tile package must end in .tpk (--compact makes a compact tile package, .tpkx)"},
      {"cache: the package in the cache",
       {"cache", cache, cache + "/x.tpk"},
       1,
       "the package would be made in the cache folder, which goes into it: " + cache + "/x.tpk"},
      {"cache: a compact package of single tiles",
       {"cache", cache, o + "/x.tpkx", "--compact"},
       1,
       "the cache holds no .bundle file, which is all a compact tile package takes: " + cache},
      {"cache: a root description that is no JSON",
       {"cache", compact, o + "/x.tpkx", "--compact", "--root-json", "notes.txt"},
       1,
       "not a JSON object: " + (w / "notes.txt").string()},
      // without the hint of UseProvidedStagingFolder, which this builder does not read
      {"cache: a missing output folder",
       {"cache", cache, (w / "no" / "x.tpk").string()},
       1,
       "the output folder does not exist: " + (w / "no").string(),
       true},
  }, inWork);
}

TEST_F(KestpackBuilderVerbs, AFailureAfterTheWorkBeganKeepsTheEarlierPackageAndNothingElse) {
  // Inputs that pass the checks and fail in the builder: a map and a layer file whose data is
  // gone, a scheme whose one level would need far too many tiles, a cache with a tile that is a
  // dangling link.
  WriteFile(w / "City" / "Broken.mapx",
            std::regex_replace(ReadFile(w / "City" / "Downtown.mapx"), std::regex("roads\\.geojson"), "gone.geojson"));
  // One of the two stop files is renamed in the layer file only, so the document still reads and
  // the missing data shows when it is fetched.
  WriteFile(w / "City" / "Broken.lyrx",
            std::regex_replace(ReadFile(w / "City" / "Transit.lyrx"), std::regex("bus/stops\\.csv"), "bus/gone.csv"));
  // At resolution 0.001 a tile of 256 pixels covers 0.256 units, so a stretch of 1000 units takes
  // 3907 tiles and a square of that side over 15 million. The scheme itself is well formed and
  // gets through the checks.
  WriteFile(w / "fine.xml",
            "<CacheInfo><TileCacheInfo><SpatialReference><FactoryCode>3857</FactoryCode></SpatialReference>"
            "<TileOrigin><X>-20037508.342787</X><Y>20037508.342787</Y></TileOrigin><TileCols>256</TileCols>"
            "<TileRows>256</TileRows><DPI>96</DPI><LODInfos><LODInfo><LevelID>0</LevelID><Scale>3.7795</Scale>"
            "<Resolution>0.001</Resolution></LODInfo></LODInfos></TileCacheInfo><TileImageInfo><CacheTileFormat>PNG"
            "</CacheTileFormat></TileImageInfo><CacheStorageInfo><StorageFormat>kestMapCacheStorageModeExploded"
            "</StorageFormat></CacheStorageInfo></CacheInfo>");
  const fs::path cache = ClassicCache();
  const std::string cacheArg = fs::relative(cache, w.path()).string();
  // The link goes into a copy, because the sound cache is still needed for the run that is to
  // succeed.
  fs::copy(cache, w / "broken-cache", fs::copy_options::recursive);
  // A link can be made to a target that does not exist. The tile appears when the folder is listed
  // and fails only when it is opened.
  fs::create_symlink(w / "nowhere.png", w / "broken-cache" / "_alllayers" / "L10" / "dangling.png");

  struct Case {
    const char* name;
    // Both lists run the same verb to the same output path, first with inputs that work, then with
    // the ones that fail.
    std::vector<std::string> good, bad;  // "PACKAGE" stands for the package path
    const char* package;
    // Checked at the end of the message, so a run that fails for another reason than the intended
    // one does not pass.
    const char* code;
  };
  const Case cases[] = {
      {"maps",
       {"maps", "City/Downtown.mapx", "PACKAGE"},
       {"maps", "City/Uptown.mapx", "City/Broken.mapx", "PACKAGE"},
       "out/M.mpkx",
       "0x8004A101"},
      {"layers", {"layers", "City/Transit.lyrx", "PACKAGE"}, {"layers", "City/Broken.lyrx", "PACKAGE"}, "out/L.lpkx",
       "0x8004A101"},
      {"vtiles",
       {"vtiles", "City/Downtown.mapx", "PACKAGE", "--levels", "10"},
       {"vtiles", "City/Downtown.mapx", "PACKAGE", "--scheme", "fine.xml"},
       "out/V.vtpk",
       "0x80070057"},
      {"cache", {"cache", cacheArg, "PACKAGE"}, {"cache", "broken-cache", "PACKAGE"}, "out/C.tpk", "0x80070032"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> good = c.good, bad = c.bad;
    // Works on the copies, as the table is const. Only an argument equal to the whole word is
    // replaced, not a part of a longer one.
    for (std::vector<std::string>* args : {&good, &bad})
      std::replace(args->begin(), args->end(), std::string("PACKAGE"), std::string(c.package));
    // The sound run comes first, so there is an earlier package that the failing run could damage.
    ExpectPackaged(good, c.package);
    const std::string earlier = ReadFile(w / c.package);
    // Taken anew for each case after its sound run: "out" gains a package every time, and only
    // what the failing run adds or removes may show.
    const std::vector<std::string> outBefore = Entries(w / "out");
    const std::set<std::string> tempBefore = Below(ScratchTree(kest::test::ScratchRoot()), "tmp/");
    Outcome r = Run(bad);
    EXPECT_EQ(r.status, 1) << r.err;
    // The "packaged" line must not appear for a run that failed.
    EXPECT_EQ(r.out, "");
    // regex_match takes the whole text and "." does not match a line break, so standard error must
    // be exactly one line, such as "kestpack: maps failed: ... (0x8004A101)".
    EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string("kestpack: ") + c.name + " failed: .+ \\(" + c.code + "\\)\n")))
        << r.err;
    // Compares the bytes, so a package rewritten in place with other content fails even though the
    // listing of the folder stays the same.
    EXPECT_EQ(ReadFile(w / c.package), earlier);
    EXPECT_EQ(Entries(w / "out"), outBefore) << "no staging folder, no partial package";
    EXPECT_EQ(Below(ScratchTree(kest::test::ScratchRoot()), "tmp/"), tempBefore) << "nothing in the temporary folder";
  }
}

}  // namespace
