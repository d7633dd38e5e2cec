// kestpack's builder verbs as a person runs them, each run a process of its own over the built
// system library: map, locator, task, model, tiles, offline, add-locators, sd-info, schema and
// rebuild on the samples, what each package holds as 7z and kestpack's own reader see it, and the
// bad inputs each verb refuses before any work, leaving nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;
using kest::tools_test::ArchiveNames;
using kest::tools_test::Element;
using kest::tools_test::Kestpack;
using kest::tools_test::Outcome;
using kest::tools_test::RunOptions;
using kest::tools_test::ScratchTree;

fs::path Samples() { return fs::path(KEST_SAMPLES_DIR); }
std::string SampleMap() { return (Samples() / "City" / "Downtown.mapx").string(); }
// The locator itself lies one folder down, in Streets; the tests pass this folder, Streets or the
// .loc in it, and each is accepted as the locator.
std::string SampleLocators() { return (Samples() / "City" / "locators").string(); }
std::string Quote(const std::string& s) { return kest::tools_test::ShellQuoted(s); }

// 7z t reads through the entries and checks them against their stored checksums, and its status is
// 0 when it met neither an error nor a warning.
bool SevenZipAccepts(const fs::path& archive) {
  return kest::test::Run("7z t " + Quote(archive.string()) + " > /dev/null") == 0;
}

// One entry of an archive, as 7z extracts it.
std::string ArchiveFile(const fs::path& archive, const std::string& entry) {
  // -so sends the content to standard output. The status is left unread: an entry that is not
  // there gives no content, and the caller's comparison fails on that.
  std::string out;
  kest::test::Run("7z x -so " + Quote(archive.string()) + " " + Quote(entry) + " 2> /dev/null", &out);
  return out;
}

std::vector<std::string> TypeKeywords(const std::string& xml) {
  std::vector<std::string> out;
  const std::regex keyword("<typekeyword>([^<]*)</typekeyword>");
  // Kept in document order, and group 1 is the text between the tags; a test below relies on the
  // order of the last four.
  for (std::sregex_iterator it(xml.begin(), xml.end(), keyword), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// A field of "kestpack info" ("type: Map Package" gives "Map Package").
std::string InfoField(const fs::path& package, const std::string& field) {
  // Starts a kestpack process for each question and takes the first line that begins with the
  // field's name and a colon. A run that prints no such line gives "".
  Outcome r = Kestpack({"info", package.string()});
  for (const std::string& line : r.lines)
    if (line.rfind(field + ": ", 0) == 0) return line.substr(field.size() + 2);
  return "";
}

// The entries below a folder of an archive ("locator/" gives "locator/Streets/p11/Streets.loc", ...).
std::set<std::string> Below(const std::set<std::string>& names, const std::string& folder) {
  // rfind with position 0 looks at the start of the name alone, so "locator/" further on in a path
  // does not count.
  std::set<std::string> out;
  for (const std::string& n : names)
    if (n.rfind(folder, 0) == 0) out.insert(n);
  return out;
}

class KestpackVerbs : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Kestpack({"register"}).status, 0); }

  // Runs a verb that is to succeed, printing "packaged <path>" (and nothing else on standard
  // output when more is not given).
  void ExpectPackaged(const std::vector<std::string>& args, const fs::path& made) {
    // An ASSERT returns from this helper, not from the test, so a test goes on after a failed run
    // and its own checks on the package follow.
    Outcome r = Kestpack(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.lines, std::vector<std::string>{"packaged " + made.string()});
  }

  TempDir out;
};

TEST_F(KestpackVerbs, TheSampleMapMakesEachKindOfMapPackageThatTheReaderReadsBack) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> flags;
    const char* itemType;
    bool mirror;  // "<name>.info" beside the item files
  };
  // The extension picks the kind unless an option does: the same map gives a map, mobile map or
  // mobile scene package by .mpkx, .mmpk or .mspk, and --basemap and PackageBasemap=true lead to
  // the same type. An option that agrees with the extension is accepted, in lower case too.
  const Case cases[] = {
      {"map", "Town.mpkx", {}, "Map Package", false},
      {"basemap", "Base.mpkx", {"--basemap"}, "Basemap Package", false},
      {"basemap by its option", "Base2.mpkx", {"--option", "PackageBasemap=true"}, "Basemap Package", false},
      {"mobile map", "Mobile.mmpk", {}, "Mobile Map Package", true},
      {"mobile map, its option agreeing",
       "Mobile2.mmpk",
       {"--option", "packageformobile=true"},
       "Mobile Map Package",
       true},
      {"mobile scene", "Scene.mspk", {}, "Mobile Scene Package", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = out / c.file;
    std::vector<std::string> args = {"map", SampleMap(), package.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ExpectPackaged(args, package);
    ASSERT_TRUE(SevenZipAccepts(package));
    EXPECT_EQ(InfoField(package, "type"), c.itemType);
    const std::set<std::string> names = ArchiveNames(package);
    // The mirror entry is named after the package file, so Mobile.mmpk must hold Mobile.info and
    // Town.mpkx must hold no Town.info.
    EXPECT_EQ(names.count(package.stem().string() + ".info"), c.mirror ? 1u : 0u);
    EXPECT_EQ(names.count("kestinfo/thumbnail/thumbnail.png"), 1u);
    // The cases share x as their target, so all but the first unpack into a folder that is there
    // already.
    Outcome unpacked = Kestpack({"unpack", package.string(), (out / "x").string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    ASSERT_EQ(unpacked.lines.size(), 2u) << unpacked.out;
    // filename() takes what follows the last slash, so a label before the path in this line does
    // not matter.
    EXPECT_EQ(fs::path(unpacked.lines[1]).filename(), "Downtown.mapx") << unpacked.lines[1];
  }
}

TEST_F(KestpackVerbs, AMapCarriesALocatorAsAnObjectAsAPackageOrByReference) {
  // Made first because two cases need the finished package and the last one needs its id.
  const fs::path locatorPackage = out / "Streets.gcpk";
  ExpectPackaged({"locator", SampleLocators(), locatorPackage.string()}, locatorPackage);
  const std::string id = InfoField(locatorPackage, "id");
  ASSERT_FALSE(id.empty());

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::set<std::string> locator;  // the package's entries below "locator/"
  };
  // A locator given as an object is written below locator/Streets/p11, with its .locr; the folder
  // and the .loc lead to the same four entries. A locator package is put in with its own layout,
  // item files and v101 included. By reference, one small JSON file stands for it.
  const Case cases[] = {
      {"a locator folder",
       {"--locator", SampleLocators()},
       {"locator/Streets/p11/Streets.loc", "locator/Streets/p11/Streets.locr", "locator/Streets/p11/Streets.lox",
        "locator/Streets/p11/roads.geojson"}},
      {"its .loc",
       {"--locator", SampleLocators() + "/Streets/Streets.loc"},
       {"locator/Streets/p11/Streets.loc", "locator/Streets/p11/Streets.locr", "locator/Streets/p11/Streets.lox",
        "locator/Streets/p11/roads.geojson"}},
      {"a locator package, copied in",
       {"--locator-package", locatorPackage.string()},
       {"locator/kestinfo/item.pkinfo", "locator/kestinfo/iteminfo.xml", "locator/kestinfo/thumbnail/thumbnail.png",
        "locator/v101/Streets.loc", "locator/v101/Streets.lox", "locator/v101/roads.geojson"}},
      {"a locator package by reference",
       {"--locator-package", locatorPackage.string(), "--option", "LocatorByRef=true"},
       {"locator/locator.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path serves the four cases, so each later run has to replace the package of the one
    // before.
    const fs::path package = out / "Mobile.mmpk";
    std::vector<std::string> args = {"map", SampleMap(), package.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ExpectPackaged(args, package);
    ASSERT_TRUE(SevenZipAccepts(package));
    EXPECT_EQ(Below(ArchiveNames(package), "locator/"), c.locator);
    // Chosen by the expected entries, so the check runs for the case by reference alone.
    if (c.locator.count("locator/locator.json")) {
      const std::string json = ArchiveFile(package, "locator/locator.json");
      // regex_match has to cover the whole text, so the object may hold the id and no other
      // member; white space is free.
      EXPECT_TRUE(std::regex_match(json, std::regex("\\{\\s*\"id\"\\s*:\\s*\"" + id + "\"\\s*\\}\\s*"))) << json;
    }
  }
}

TEST_F(KestpackVerbs, LocatorTaskAndModelPackagesOfTheSamples) {
  const std::string toolboxes = (Samples() / "City" / "toolboxes").string();
  struct Case {
    std::vector<std::string> args;  // the package path follows
    const char* file;
    const char* itemType;
    std::set<std::string> content;  // entries besides "kestinfo/..."
    bool readBack;                  // kestpack info reads it
  };
  // The sets are exact, so an extra file fails as well. The locator package has no .locr unless
  // asked. The toolbox brings buffer.py along, and TreeCanopy.emd brings TreeCanopy.weights,
  // though neither is named in the arguments; in the last case the two files named go in side by
  // side, without a folder.
  const Case cases[] = {
      {{"locator", SampleLocators() + "/Streets"},
       "Streets.gcpk",
       "Locator Package",
       {"v101/Streets.loc", "v101/Streets.lox", "v101/roads.geojson"},
       true},
      {{"task", toolboxes + "/CityTools.ttbx"},
       "CityTools.gpkx",
       "Geoprocessing Package",
       {"p30/CityTools.ttbx", "commondata/buffer.py"},
       true},
      // A model definition brings the files it names.
      {{"model", toolboxes + "/TreeCanopy.emd"},
       "Tree.dlpk",
       "Deep Learning Package",
       {"TreeCanopy.emd", "TreeCanopy.weights"},
       false},
      {{"model", toolboxes + "/TreeCanopy.weights", toolboxes + "/scripts/buffer.py"},
       "Loose.dlpk",
       "Deep Learning Package",
       {"TreeCanopy.weights", "buffer.py"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path package = out / c.file;
    std::vector<std::string> args = c.args;
    args.push_back(package.string());
    ExpectPackaged(args, package);
    ASSERT_TRUE(SevenZipAccepts(package));
    std::set<std::string> content;
    // The prefix has no slash, so a folder entry "kestinfo" is left out together with the files
    // below it.
    for (const std::string& n : ArchiveNames(package))
      if (n.rfind("kestinfo", 0) != 0) content.insert(n);
    EXPECT_EQ(content, c.content);
    // The type is read straight from the archive, which works for the deep learning packages too;
    // their cases do not ask info to read them.
    EXPECT_EQ(Element(ArchiveFile(package, "kestinfo/item.pkinfo"), "type"), c.itemType);
    if (c.readBack) {
      EXPECT_EQ(InfoField(package, "type"), c.itemType);
    }
  }
  // Prepared for the runtime when asked: its runtime index beside it.
  const fs::path runtime = out / "Runtime.gcpk";
  ExpectPackaged({"locator", SampleLocators(), runtime.string(), "--option", "SupportTerrixRuntime=true"}, runtime);
  EXPECT_EQ(ArchiveNames(runtime).count("v101/Streets.locr"), 1u);
  // Streets.gcpk comes from the loop above and was made without the option, so it serves as the
  // counterpart.
  EXPECT_EQ(ArchiveNames(out / "Streets.gcpk").count("v101/Streets.locr"), 0u);

  // The release given to the object has no say on a locator package: it is the current one's.
  const fs::path older = out / "Older.gcpk";
  ExpectPackaged({"locator", SampleLocators(), older.string(), "--release", "301"}, older);
  EXPECT_EQ(Element(ArchiveFile(older, "kestinfo/item.pkinfo"), "version"), "13.7");
}

// A scheme file of Web Mercator holding the levels 10 to 12 only.
void WriteSchemeFile(const fs::path& path) {
  std::string levels;
  for (int level = 10; level <= 12; ++level) {
    // Each level halves the scale and resolution of the one before it. Level 10 divides by 2 to
    // the power of 10, which is 1024, and gives a scale of 577790.554289 and a resolution of about
    // 152.874.
    const double divisor = static_cast<double>(1 << level);
    char lod[256];
    // An entry comes to roughly 110 characters, well inside the 256, and snprintf would cut a
    // longer one short rather than write past the end.
    std::snprintf(lod, sizeof lod,
                  "<LODInfo><LevelID>%d</LevelID><Scale>%.6f</Scale><Resolution>%.12f</Resolution></LODInfo>", level,
                  591657527.591555 / divisor, 156543.03392800014 / divisor);
    levels += lod;
  }
  WriteFile(path,
            "<CacheInfo><TileCacheInfo><SpatialReference><FactoryCode>3857</FactoryCode></SpatialReference>"
            "<TileOrigin><X>-20037508.342787</X><Y>20037508.342787</Y></TileOrigin>"
            "<TileCols>256</TileCols><TileRows>256</TileRows><DPI>96</DPI><LODInfos>" +
                levels +
                "</LODInfos></TileCacheInfo><TileImageInfo><CacheTileFormat>PNG</CacheTileFormat>"
                "<CompressionQuality>75</CompressionQuality><Antialiasing>false</Antialiasing></TileImageInfo>"
                "<CacheStorageInfo><StorageFormat>kestMapCacheStorageModeExploded</StorageFormat>"
                "<PacketSize>128</PacketSize></CacheStorageInfo></CacheInfo>");
}

// The level folders ("L10", ...) that hold tiles below a folder of an archive.
std::set<std::string> Levels(const std::set<std::string>& names, const std::string& folder) {
  std::set<std::string> out;
  for (const std::string& n : Below(names, folder)) {
    // Takes the three characters behind the folder, so levels of two digits are expected. In
    // "tile/L10/a" the folder is 5 long, substr gives L10, and the length of 10 is above 5 + 4, so
    // something lies below the level. A bare "tile/L10/" has 9 characters and does not count;
    // "tile/root.json" gives "roo" and fails at the L.
    const std::string level = n.substr(folder.size(), 3);
    if (level.size() == 3 && level[0] == 'L' && n.size() > folder.size() + 4) out.insert(level);
  }
  return out;
}

TEST_F(KestpackVerbs, TilePackagesClassicCompactInPartsAndOfASchemeFile) {
  // Classic: the tiles of the levels asked, the layer file, the service description, item files.
  const fs::path classic = out / "Town.tpk";
  ExpectPackaged({"tiles", SampleMap(), classic.string(), "--levels", "10-12"}, classic);
  ASSERT_TRUE(SevenZipAccepts(classic));
  std::set<std::string> names = ArchiveNames(classic);
  // Compared as a whole set, so a level that was cooked without being asked for fails too.
  EXPECT_EQ(Levels(names, "v101/Downtown/_alllayers/"), (std::set<std::string>{"L10", "L11", "L12"}));
  for (const char* entry : {"v101/Downtown.lyr", "servicedescriptions/mapserver/mapserver.json", "kestinfo/item.pkinfo",
                            "kestinfo/iteminfo.xml"})
    EXPECT_EQ(names.count(entry), 1u) << entry;
  EXPECT_EQ(InfoField(classic, "type"), "Tile Package");

  // Compact: bundles below "tile", its root description and item JSON.
  const fs::path compact = out / "Town.tpkx";
  // The range is written backwards here and has to give the same levels as 10-12.
  ExpectPackaged({"tiles", SampleMap(), compact.string(), "--levels", "12-10", "--compact"}, compact);
  ASSERT_TRUE(SevenZipAccepts(compact));
  names = ArchiveNames(compact);
  EXPECT_EQ(Levels(names, "tile/"), (std::set<std::string>{"L10", "L11", "L12"}));
  // The prefix "tile/L" leaves out root.json and iteminfo.json, which are no bundles.
  for (const std::string& n : Below(names, "tile/L")) EXPECT_EQ(fs::path(n).extension(), ".bundle") << n;
  EXPECT_EQ(names.count("tile/root.json"), 1u);
  EXPECT_EQ(names.count("tile/iteminfo.json"), 1u);

  // With cooking threads and a small part size the cooker writes the package in parts.
  ASSERT_EQ(Kestpack({"registry", "set", "HKCU\\SOFTWARE\\KEST\\Settings\\PackageGeneration",
                      "MultiPartTPKXMaximumSize", "REG_SZ", "0.3"})
                .status,
            0);
  const fs::path parted = out / "Parts.tpkx";
  Outcome r = Kestpack({"tiles", SampleMap(), parted.string(), "--levels", "10-16", "--compact", "--instances", "4",
                        "--option", "EnableMultiPartTPKXGeneration=true"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.lines.size(), 3u) << r.out;
  std::set<std::string> all;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    // The first part keeps the name that was asked for, and the numbers start at 2: i = 1 gives
    // Parts.part2.tpkx. The lines must come in this order.
    const fs::path part = i == 0 ? parted : out / ("Parts.part" + std::to_string(i + 1) + ".tpkx");
    EXPECT_EQ(r.lines[i], "packaged " + part.string());
    ASSERT_TRUE(SevenZipAccepts(part)) << part;
    EXPECT_LE(fs::file_size(part), 400u * 1024) << part;
    // An entry may be in one part only, so the parts together make up one package without overlap.
    // The collected names then serve the two checks after the loop.
    for (const std::string& n : ArchiveNames(part)) EXPECT_TRUE(all.insert(n).second) << "twice: " << n;
  }
  EXPECT_EQ(Levels(all, "tile/"), (std::set<std::string>{"L10", "L11", "L12", "L13", "L14", "L15", "L16"}));
  EXPECT_EQ(all.count("tile/root.json"), 1u);

  // A scheme file's levels: one level asked, one level cooked.
  const fs::path scheme = out / "conf.xml";
  WriteSchemeFile(scheme);
  const fs::path one = out / "One.tpk";
  ExpectPackaged({"tiles", SampleMap(), one.string(), "--levels", "11", "--scheme", scheme.string()}, one);
  EXPECT_EQ(Levels(ArchiveNames(one), "v101/Downtown/_alllayers/"), std::set<std::string>{"L11"});
}

TEST_F(KestpackVerbs, AnInterruptStopsTheCookingAndLeavesNeitherStageNorPackage) {
  // Deep levels take many seconds to cook: the interrupt comes while the tiles are drawn.
  RunOptions run;
  // Called while the process runs. Something appearing in out shows that staging has begun; the
  // further 100 ms let the work get under way before the signal.
  run.whileRunning = [&](pid_t pid, const std::function<std::string()>&) {
    while (kest::tools_test::Entries(out.path()).empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGINT);
  };
  Outcome r = Kestpack({"tiles", SampleMap(), (out / "Deep.tpk").string(), "--levels", "10-18"}, run);
  // 130 is 128 plus 2, the number of SIGINT, the usual status of a program that was interrupted.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kestpack: tiles interrupted"), std::string::npos) << r.err;
  // The wait above saw an entry in out, so an empty folder now means that the run itself cleared
  // it away.
  EXPECT_EQ(kest::tools_test::Entries(out.path()), std::vector<std::string>{});
}

TEST_F(KestpackVerbs, AnOfflineMapLandsInTheFolderOfTheFirstMapAndReplacesAnEarlierOne) {
  const fs::path folder = out / "offline";
  // Named after the map, not by the caller: Downtown.mapx gives offline/Downtown, and this is the
  // path the result line has to show.
  const fs::path result = folder / "Downtown";
  ExpectPackaged({"offline", SampleMap(), folder.string(), "--locator", SampleLocators()}, result);
  EXPECT_TRUE(fs::is_regular_file(result / "locator" / "Streets" / "v101" / "Streets.loc"));
  EXPECT_TRUE(fs::is_regular_file(result / "locator" / "Streets" / "v101" / "Streets.locr"));
  EXPECT_TRUE(fs::is_regular_file(result / "commondata" / "city.geodatabase"));
  EXPECT_EQ(kest::tools_test::Entries(out.path()), std::vector<std::string>{"offline"}) << "no staging folder";

  // A file that packaging does not write, so its absence later proves that the folder was replaced
  // and not merely filled up.
  WriteFile(result / "earlier.txt", "of the earlier call");
  ExpectPackaged({"offline", SampleMap(), folder.string()}, result);
  EXPECT_FALSE(fs::exists(result / "earlier.txt"));
  // The second call named no locator, so the one from the first call has to be gone as well.
  EXPECT_FALSE(fs::exists(result / "locator"));
  EXPECT_TRUE(fs::is_regular_file(result / "commondata" / "city.geodatabase"));
  EXPECT_EQ(kest::tools_test::Entries(folder), std::vector<std::string>{"Downtown"});
}

TEST_F(KestpackVerbs, ServiceDefinitionItemFilesGoIntoAPreparedStage) {
  TempDir stage;
  // The metadata gives a title, a summary and tags. The call below gives a summary alone, which
  // lets the checks tell three outcomes apart: the title is kept, the summary is replaced and the
  // tags are emptied.
  WriteFile(stage / "p30" / "Harbour.mapx",
            R"({"type": "KestMap", "metadata": {"dataIdInfo/idCitation/resTitle": "Harbour works",
                "dataIdInfo/idPurp": "metadata summary", "dataIdInfo/searchKeys": "metadata, tags"},
                "maps": [{"uri": "kest:map/m", "name": "Harbour", "layers": []}], "definitions": []})");
  // --package names a file that does not exist and is not made: it serves for the item's name.
  Outcome r = Kestpack({"sd-info", stage.path().string(), "--summary", "Quays and cranes", "--type-keywords", "a,b",
                        "--id", "2b6e1c0a-5d7f-4c1e-9a3b-0f4d8e2c1a77", "--package", (out / "Harbour.sd").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"item files " + (stage / "kestinfo").string(),
                                               "item id 2b6e1c0a-5d7f-4c1e-9a3b-0f4d8e2c1a77"}));
  const std::string pkinfo = ReadFile(stage / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "ID"), "2b6e1c0a-5d7f-4c1e-9a3b-0f4d8e2c1a77");
  EXPECT_EQ(Element(pkinfo, "name"), "Harbour");
  EXPECT_EQ(Element(pkinfo, "type"), "Service Definition");
  const std::string info = ReadFile(stage / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "title"), "Harbour works");
  EXPECT_EQ(Element(info, "summary"), "Quays and cranes");
  EXPECT_EQ(Element(info, "tags"), "") << "a text not given empties what the metadata said";
  const std::vector<std::string> keywords = TypeKeywords(info);
  ASSERT_GE(keywords.size(), 4u);
  // The keywords asked for come last and in the order given, "a,b" split at the comma, behind the
  // two that name the kind. What stands before these four is left open.
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 4, keywords.end()),
            (std::vector<std::string>{"Service Definition", ".sd", "a", "b"}));
  EXPECT_TRUE(fs::exists(stage / "p30" / "Harbour.mapx"));
  EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is made beside the stage";

  // Without --id and --package: a new id, and the item named after the document.
  TempDir second;
  // p30 alone is copied, so the item files made in the first stage cannot supply the name or the
  // id.
  fs::copy(stage / "p30", second / "p30", fs::copy_options::recursive);
  r = Kestpack({"sd-info", second.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 2u);
  // A new id has capital hexadecimal digits, unlike the one given above, which was taken over in
  // small letters as it stood.
  EXPECT_TRUE(
      std::regex_match(r.lines[1], std::regex("item id [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << r.lines[1];
  EXPECT_EQ(Element(ReadFile(second / "kestinfo" / "item.pkinfo"), "name"), "Harbour");
}

// A layer file of the city geodatabase's layers: a group of two, and one on its own.
void WriteCityLayerFile(const fs::path& path) {
  // Joins the JSON by hand without escaping, so the names passed in must hold no quotes or
  // backslashes.
  auto layer = [](const std::string& uri, const std::string& name, const std::string& dataset) {
    return "{\"uri\": \"" + uri + "\", \"type\": \"layer\", \"kind\": \"feature\", \"name\": \"" + name +
           "\", \"dataSource\": {\"path\": \"City.gdb\", \"dataset\": \"" + dataset + "\"}}";
  };
  // The top level names Transport and Stops. Roads and Rail are defined in the same list but are
  // reached through the sublayers of Transport, which is why later results show them as
  // Transport/Roads and Transport/Rail.
  WriteFile(path,
            "{\"type\": \"KestLayerFile\", \"layers\": [\"kest:layer/transport\", \"kest:layer/stops\"], "
            "\"definitions\": [{\"uri\": \"kest:layer/transport\", \"type\": \"layer\", \"kind\": \"group\", "
            "\"name\": \"Transport\", \"sublayers\": [\"kest:layer/roads\", \"kest:layer/rail\"]}, " +
                layer("kest:layer/roads", "Roads", "Roads") + ", " + layer("kest:layer/rail", "Rail", "Rail") + ", " +
                layer("kest:layer/stops", "Stops", "Stops") + "], \"dependencies\": []}");
}

TEST_F(KestpackVerbs, ASchemaPackageIsWrittenAndRebuiltIntoNewAndGivenDatabases) {
  TempDir source;
  // The geodatabase and the layer file have to share a folder, because the layers name their data
  // by the relative path City.gdb.
  kest::schema_test::MakeCityGeodatabase(source.path());
  WriteCityLayerFile(source / "city.lyrx");
  const fs::path package = out / "pkg";
  ExpectPackaged({"schema", (source / "city.lyrx").string(), package.string(), "--name", "City"}, package);
  // The layers of the top level are written below GSLayers, the group as one file, and the three
  // feature layers also stand at the root. Stops is both, so it appears twice.
  EXPECT_EQ(kest::schema_test::TreeOf(package),
            (std::set<std::string>{"Connection.lut", "dbschema.xml", "GSLayers/", "GSLayers/Stops.lyrx",
                                   "GSLayers/Transport.lyrx", "Rail.lyrx", "Roads.lyrx", "Stops.lyrx"}));
  EXPECT_EQ(Element(ReadFile(package / "Connection.lut"), "Name"), "City");

  // A write that fails half-way (its layer folder cannot be made): what the call added goes again.
  const fs::path blocked = out / "blocked";
  // The folder exists beforehand with a file of the name GSLayers in it. That file was there
  // before the call, so it must survive the clean-up, while what the call wrote must not.
  WriteFile(blocked / "GSLayers", "a file where the layer folder belongs");
  Outcome failed = Kestpack({"schema", (source / "city.lyrx").string(), blocked.string()});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(kest::tools_test::Entries(blocked), std::vector<std::string>{"GSLayers"});

  // One string for each table, with its columns and their types. Owners is expected although no
  // layer of the file names it, so the schema carries more than the layers' own tables.
  const std::vector<std::string> tables = {"Owners 0 OBJECTID:INTEGER,Owner:TEXT", "Rail 0 OBJECTID:INTEGER,Shape:BLOB",
                                           "Roads 0 OBJECTID:INTEGER,Shape:BLOB,Name:TEXT",
                                           "Stops 0 OBJECTID:INTEGER,Shape:BLOB,Code:INTEGER"};
  // KEST_DOCUMENTS must be set in the environment, since a path cannot be built from a null
  // pointer. With no database named, rebuild puts the new one below this folder.
  const fs::path data = fs::path(std::getenv("KEST_DOCUMENTS")) / "Dovlin" / "Data";
  // The two rounds depend on each other: the first makes Connection.gdb, and the second finds it
  // there and has to take Connection_1.gdb instead of writing into it.
  for (const char* name : {"Connection.gdb", "Connection_1.gdb"}) {
    SCOPED_TRACE(name);
    Outcome r = Kestpack({"rebuild", package.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"database " + (data / name).string(), "layer Transport",
                                                 "layer Transport/Roads: Roads", "layer Transport/Rail: Rail",
                                                 "layer Stops: Stops"}));
    EXPECT_EQ(kest::schema_test::SqliteTables(data / name), tables);
  }

  // A given database that holds "Roads" already: the new one is renamed and its layer follows.
  TempDir target;
  const fs::path gdb = target / "Target.gdb";
  kest::schema_test::MakeGeodatabase(gdb, {{u"Roads", host::kDatasetFeatureClass, u"", host::kShapePoint}});
  // The package is named by its Connection.lut here and by its folder in the other calls; both are
  // accepted.
  Outcome r = Kestpack({"rebuild", (package / "Connection.lut").string(), gdb.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"database " + gdb.string(), "layer Transport", "layer Transport/Roads: Roads_1",
                                      "layer Transport/Rail: Rail", "layer Stops: Stops"}));
  const std::vector<std::string> found = kest::schema_test::SqliteTables(gdb);
  // The new table carries the Name column of the package's Roads, which shows that it was made
  // from the schema and not from the point layer that was there.
  EXPECT_EQ(std::count(found.begin(), found.end(), "Roads_1 0 OBJECTID:INTEGER,Shape:BLOB,Name:TEXT"), 1)
      << found.size();

  // A database that does not exist yet is made.
  const fs::path made = target / "Made.gdb";
  r = Kestpack({"rebuild", package.string(), made.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0], "database " + made.string());
  EXPECT_EQ(kest::schema_test::SqliteTables(made), tables);
}

TEST_F(KestpackVerbs, LocatorsOfOneNameGoIntoAMobilePackageSideBySide) {
  const fs::path package = out / "Mobile.mmpk";
  ExpectPackaged({"map", SampleMap(), package.string()}, package);
  // Both arguments lead to the same locator, once by its folder and once by the .loc, so the
  // second needs another folder name: Streets1.
  ExpectPackaged({"add-locators", package.string(), SampleLocators(), SampleLocators() + "/Streets/Streets.loc"},
                 package);
  ASSERT_TRUE(SevenZipAccepts(package));
  std::set<std::string> folders;
  // "locator/" is 8 characters long, so the search for the next slash starts behind it:
  // "locator/Streets1/v101/Streets.locr" is cut to "locator/Streets1".
  for (const std::string& n : Below(ArchiveNames(package), "locator/")) folders.insert(n.substr(0, n.find('/', 8)));
  EXPECT_EQ(folders, (std::set<std::string>{"locator/Streets", "locator/Streets1"}));
  EXPECT_EQ(ArchiveNames(package).count("locator/Streets1/v101/Streets.locr"), 1u);

  // --keep keeps them; without it the package's locators give way to the new ones.
  ExpectPackaged({"add-locators", package.string(), SampleLocators(), "--keep"}, package);
  folders.clear();
  for (const std::string& n : Below(ArchiveNames(package), "locator/")) folders.insert(n.substr(0, n.find('/', 8)));
  EXPECT_EQ(folders, (std::set<std::string>{"locator/Streets", "locator/Streets1", "locator/Streets2"}));
  // The three that were there make way, so the name Streets is free again and no number is added.
  ExpectPackaged({"add-locators", package.string(), SampleLocators()}, package);
  folders.clear();
  for (const std::string& n : Below(ArchiveNames(package), "locator/")) folders.insert(n.substr(0, n.find('/', 8)));
  EXPECT_EQ(folders, std::set<std::string>{"locator/Streets"});
  EXPECT_EQ(kest::tools_test::Entries(out.path()), std::vector<std::string>{"Mobile.mmpk"});
}

TEST_F(KestpackVerbs, UnpackDrawsHowFarItsExtractionIs) {
  const fs::path package = out / "Town.mpkx";
  ExpectPackaged({"map", SampleMap(), package.string()}, package);
  RunOptions terminal;
  terminal.terminal = true;
  Outcome r = Kestpack({"unpack", package.string(), (out / "x").string()}, terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines.size(), 2u) << "standard output holds the results alone";
  std::vector<int> percents;
  for (const std::string& line : kest::tools_test::DrawnLines(r.err)) {
    std::smatch m;
    // The whole line must match, with a percentage and two amounts; lines of another form are
    // passed over, and an empty list is caught after the loop.
    if (std::regex_match(line, m, std::regex(R"(extracting: (\d+)% \(.* of .*\))")))
      percents.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(percents.empty()) << r.err;
  // is_sorted accepts equal neighbours, so a percentage may repeat but not fall.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);

  // -q stands before the verb, and the terminal is kept, so the silence comes from the flag and
  // not from a missing terminal.
  Outcome quiet = Kestpack({"-q", "unpack", package.string(), (out / "y").string()}, terminal);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(KestpackVerbs, BadInputsOfEachVerbFailBeforeAnyWorkNamingTheFileAndLeaveNothingBehind) {
  TempDir work;
  const fs::path w = work.path();
  const std::string o = (w / "out").string();
  // out has to exist, so that a case fails for the reason it names and not for a missing output
  // folder.
  fs::create_directories(w / "out");
  fs::copy(SampleMap(), w / "Downtown.mapx");
  // The output name is a link to the map, so the clash with the input can be seen by following it,
  // not by comparing the paths as text. The link is used again as the package that add-locators
  // has to refuse.
  fs::create_symlink(w / "Downtown.mapx", w / "out" / "over.mpkx");
  fs::create_directories(w / "empty");
  WriteFile(w / "notes.txt", "just some notes\n");
  // The JSON breaks off in the middle: the extension is right, so the file has to be opened to be
  // refused.
  WriteFile(w / "bad.ttbx", "{\"type\": \"KestToolbox\", \"tools\": [");
  WriteFile(w / "bad.emd", "not a model\n");
  WriteFile(w / "bad.lyrx", "{\"type\": \"KestLayerFile\"");
  WriteFile(w / "conf.xml", "<CacheInfo><nonsense/>");
  // Two locators in one folder, and one of its own.
  for (const char* name : {"A", "B"}) {
    // A and B share a folder, which makes the choice ambiguous; the message has to offer A.loc. L
    // below lies alone in its folder, so it gets past that check and its cases fail on the package
    // path.
    WriteFile(w / "two" / (std::string(name) + ".loc"), std::string("{\"type\": \"KestLocator\", \"name\": \"") + name +
                                                            "\", \"role\": \"Address\", \"files\": []}");
  }
  // Differs from notes.txt in letter case alone, and the two still count as files of one name in a
  // model package.
  WriteFile(w / "two" / "NOTES.txt", "notes of another folder\n");
  WriteFile(w / "one" / "L.loc", "{\"type\": \"KestLocator\", \"name\": \"L\", \"role\": \"Address\", \"files\": []}");
  // Two candidates, one of each extension that sd-info looks for. When --document names one of
  // them the choice is settled, and the case with a.zip fails on the package name instead.
  WriteFile(w / "stage2" / "a.mapx", "{}");
  WriteFile(w / "stage2" / "b.msd", "{}");
  fs::create_directories(w / "pkg" / "GSLayers");
  // The input lies in the very folder that writing to pkg would fill, so a run could overwrite the
  // layer file it reads.
  WriteFile(w / "pkg" / "GSLayers" / "mine.lyrx", ReadFile(Samples() / "City" / "Transit.lyrx"));
  // Enough to be taken for a package here, as the cases with lut are refused for the database and
  // not for this file.
  WriteFile(w / "lut" / "Connection.lut", "<Connection/>");
  // The result for Downtown.mapx in off would be off/Downtown, the folder that holds the map
  // itself.
  fs::create_directories(w / "off" / "Downtown");
  fs::copy(SampleMap(), w / "off" / "Downtown" / "Downtown.mapx");
  const std::string map = (w / "Downtown.mapx").string();
  const std::string tprx = (Samples() / "City" / "City.tprx").string();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    // A part of the text is enough; it stays empty for status 2, where the usage line is checked
    // instead.
    std::string named;  // in the failure line
  };
  // Status 2 is for a command line that is wrong in itself, such as a missing --levels or two
  // locator options at once, and status 1 for arguments that are well formed but name something
  // unusable. Two locators give 2 although x.gcpk does not exist, and so does add-locators without
  // a locator although gone.mmpk does not: the form is judged before the files are looked up.
  const Case cases[] = {
      // map
      {"map: a missing map",
       {"map", (w / "gone.mapx").string(), o + "/x.mpkx"},
       1,
       "map not found: " + (w / "gone.mapx").string()},
      {"map: a project as the map", {"map", tprx, o + "/x.mpkx"}, 1, "not a map document (.mapx): " + tprx},
      {"map: a package the reader would not read", {"map", map, o + "/x.zip"}, 1, "a map package must end in .mpkx"},
      {"map: a .bpk", {"map", map, o + "/x.bpk"}, 1, "the package reader reads no .bpk"},
      {"map: a mobile package in a .mpkx",
       {"map", map, o + "/x.mpkx", "--option", "PackageForMobile=true"},
       1,
       "PackageForMobile makes a mobile package, which must end in .mmpk"},
      {"map: a basemap in a .mmpk", {"map", map, o + "/x.mmpk", "--basemap"}, 1, "a basemap package must end in .mpkx"},
      {"map: a scene in a .mmpk",
       {"map", map, o + "/x.mmpk", "--option", "IsMobileScenePackage=true"},
       1,
       "the options make another kind of package than a mobile map package (.mmpk)"},
      {"map: the package over the map",
       {"map", map, o + "/over.mpkx"},
       1,
       "the package would replace one of the inputs: " + map},
      {"map: a missing locator",
       {"map", map, o + "/x.mmpk", "--locator", (w / "nowhere").string()},
       1,
       "locator not found: " + (w / "nowhere").string()},
      {"map: a folder without a locator",
       {"map", map, o + "/x.mmpk", "--locator", (w / "empty").string()},
       1,
       "no locator (.loc) in the folder or its subfolders: " + (w / "empty").string()},
      {"map: a locator package of another kind",
       {"map", map, o + "/x.mmpk", "--locator-package", map},
       1,
       "not a locator package (.gcpk): " + map},
      {"map: two locators",
       {"map", map, o + "/x.mmpk", "--locator", SampleLocators(), "--locator-package", "x.gcpk"},
       2,
       ""},
      // locator
      {"locator: a missing folder",
       {"locator", (w / "nowhere").string(), o + "/x.gcpk"},
       1,
       "locator not found: " + (w / "nowhere").string()},
      {"locator: a map instead",
       {"locator", map, o + "/x.gcpk"},
       1,
       "not a locator folder or locator file (.loc): " + map},
      {"locator: a folder of two",
       {"locator", (w / "two").string(), o + "/x.gcpk"},
       1,
       "the folder holds 2 locators; name one of them: " + (w / "two" / "A.loc").string()},
      {"locator: a package the reader would not read",
       {"locator", (w / "one").string(), o + "/x.zip"},
       1,
       "a locator package must end in .gcpk"},
      {"locator: the package in the locator's folder",
       {"locator", (w / "one").string(), (w / "one" / "x.gcpk").string()},
       1,
       "the package would be made in the locator's folder, which goes into it: " + (w / "one" / "x.gcpk").string()},
      // task and model
      {"task: a missing toolbox",
       {"task", (w / "gone.ttbx").string(), o + "/x.gpkx"},
       1,
       "toolbox not found: " + (w / "gone.ttbx").string()},
      {"task: a map instead", {"task", map, o + "/x.gpkx"}, 1, "not a toolbox (.ttbx, .tbx): " + map},
      {"task: a toolbox that does not open",
       {"task", (w / "bad.ttbx").string(), o + "/x.gpkx"},
       1,
       (w / "bad.ttbx").string()},
      {"task: a package the reader would not read",
       {"task", (Samples() / "City" / "toolboxes" / "CityTools.ttbx").string(), o + "/x.zip"},
       1,
       "a geoprocessing package must end in .gpkx, or the package cannot be read back: " + o + "/x.zip"},
      {"model: a missing file",
       {"model", (w / "gone.emd").string(), o + "/x.dlpk"},
       1,
       "model file not found: " + (w / "gone.emd").string()},
      {"model: a definition that does not read",
       {"model", (w / "bad.emd").string(), o + "/x.dlpk"},
       1,
       "not a readable model definition: " + (w / "bad.emd").string()},
      {"model: two files of one name",
       {"model", (w / "notes.txt").string(), (w / "two" / "NOTES.txt").string(), o + "/x.dlpk"},
       1,
       "two model files of one name: " + (w / "notes.txt").string() + " and " + (w / "two" / "NOTES.txt").string()},
      {"model: another extension",
       {"model", (w / "notes.txt").string(), o + "/x.zip"},
       1,
       "a deep-learning package must end in .dlpk: " + o + "/x.zip"},
      // tiles
      {"tiles: no levels", {"tiles", map, o + "/x.tpk"}, 2, ""},
      {"tiles: levels of another form", {"tiles", map, o + "/x.tpk", "--levels", "five"}, 2, ""},
      {"tiles: no cooking thread", {"tiles", map, o + "/x.tpk", "--levels", "5", "--instances", "0"}, 2, ""},
      {"tiles: levels the scheme lacks",
       {"tiles", map, o + "/x.tpk", "--levels", "24-30"},
       1,
       "the tiling scheme has no level in 24-30 (its levels: 0 to 23)"},
      {"tiles: a compact package without --compact",
       {"tiles", map, o + "/x.tpkx", "--levels", "5"},
       1,
       "a tile package must end in .tpk (--compact makes a compact tile package, .tpkx)"},
      {"tiles: a classic package with --compact",
       {"tiles", map, o + "/x.tpk", "--levels", "5", "--compact"},
       1,
       "a compact tile package must end in .tpkx"},
      {"tiles: a missing scheme",
       {"tiles", map, o + "/x.tpk", "--levels", "5", "--scheme", (w / "gone.xml").string()},
       1,
       "tiling scheme not found: " + (w / "gone.xml").string()},
      {"tiles: a scheme that does not read",
       {"tiles", map, o + "/x.tpk", "--levels", "5", "--scheme", (w / "conf.xml").string()},
       1,
       (w / "conf.xml").string()},
      {"tiles: a project as the map",
       {"tiles", tprx, o + "/x.tpk", "--levels", "5"},
       1,
       "not a map document (.mapx): " + tprx},
      // offline
      {"offline: a missing map",
       {"offline", (w / "gone.mapx").string(), o},
       1,
       "map not found: " + (w / "gone.mapx").string()},
      {"offline: a project as a map", {"offline", map, tprx, o}, 1, "not a map document (.mapx): " + tprx},
      {"offline: a file as the folder",
       {"offline", map, (w / "notes.txt").string()},
       1,
       "the output folder is a file: " + (w / "notes.txt").string()},
      {"offline: a folder below a missing one",
       {"offline", map, (w / "no" / "where").string()},
       1,
       "the folder the output folder is to be made in does not exist: " + (w / "no").string()},
      {"offline: the result over an input",
       {"offline", (w / "off" / "Downtown" / "Downtown.mapx").string(), (w / "off").string()},
       1,
       "the offline map would replace the folder of an input: " + (w / "off" / "Downtown" / "Downtown.mapx").string()},
      // sd-info
      {"sd-info: a missing stage",
       {"sd-info", (w / "nowhere").string()},
       1,
       "the staging folder does not exist: " + (w / "nowhere").string()},
      {"sd-info: a file as the stage",
       {"sd-info", (w / "notes.txt").string()},
       1,
       "the staging folder is a file: " + (w / "notes.txt").string()},
      {"sd-info: a stage without a document",
       {"sd-info", (w / "empty").string()},
       1,
       "no map or map service document (.mapx, .msd) in " + (w / "empty").string()},
      {"sd-info: a stage of two documents",
       {"sd-info", (w / "stage2").string()},
       1,
       "2 map or map service documents in " + (w / "stage2").string()},
      {"sd-info: a package of another extension",
       {"sd-info", (w / "stage2").string(), "--document", (w / "stage2" / "a.mapx").string(), "--package",
        o + "/a.zip"},
       1,
       "a service definition must be named NAME.sd: " + o + "/a.zip"},
      // schema and rebuild
      {"schema: a missing layer file",
       {"schema", (w / "gone.lyrx").string(), o + "/pkg"},
       1,
       "layer file not found: " + (w / "gone.lyrx").string()},
      {"schema: a map as the layer file", {"schema", map, o + "/pkg"}, 1, "not a layer file (.lyrx): " + map},
      {"schema: a layer file that does not read",
       {"schema", (w / "bad.lyrx").string(), o + "/pkg"},
       1,
       (w / "bad.lyrx").string()},
      {"schema: a file as the folder",
       {"schema", (Samples() / "City" / "Transit.lyrx").string(), (w / "notes.txt").string()},
       1,
       "the output folder is a file: " + (w / "notes.txt").string()},
      {"schema: an input where the package's layer files go",
       {"schema", (w / "pkg" / "GSLayers" / "mine.lyrx").string(), (w / "pkg").string()},
       1,
       "the layer file lies where the package's layer files are written: " +
           (w / "pkg" / "GSLayers" / "mine.lyrx").string()},
      {"rebuild: a missing package",
       {"rebuild", (w / "nowhere").string()},
       1,
       "schema package not found: " + (w / "nowhere").string()},
      {"rebuild: a folder that is no package",
       {"rebuild", (w / "empty").string()},
       1,
       "not a schema package (it holds no Connection.lut): " + (w / "empty").string()},
      {"rebuild: a database of another kind",
       {"rebuild", (w / "lut").string(), (w / "notes.txt").string()},
       1,
       "a geodatabase is a .gdb folder or a .geodatabase file: " + (w / "notes.txt").string()},
      {"rebuild: a database in a missing folder",
       {"rebuild", (w / "lut").string(), (w / "no" / "X.gdb").string()},
       1,
       (w / "no" / "X.gdb").string()},
      // add-locators
      {"add-locators: a missing package",
       {"add-locators", (w / "gone.mmpk").string(), SampleLocators()},
       1,
       "package not found: " + (w / "gone.mmpk").string()},
      {"add-locators: a map package",
       {"add-locators", (w / "out" / "over.mpkx").string(), SampleLocators()},
       1,
       "not a mobile map or mobile scene package (.mmpk, .mspk): " + (w / "out" / "over.mpkx").string()},
      {"add-locators: no locator", {"add-locators", (w / "gone.mmpk").string()}, 2, ""},
  };
  const fs::path scratch = kest::test::ScratchRoot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that a change is put down to the case that caused it. The cases
    // share their inputs, and a file removed by one would mislead the next.
    const std::set<std::string> before = ScratchTree(scratch);
    Outcome r = Kestpack(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(ScratchTree(scratch), before) << "left behind or removed";
    // Standard output is kept for results, so a failed run has to leave it empty.
    EXPECT_EQ(r.out, "");
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: kestpack " + c.args[0]), std::string::npos) << r.err;
      continue;
    }
    std::smatch m;
    // The whole of standard error must be this one line: verb, message and an eight-digit code in
    // brackets. The dot does not match a line break, so a message spread over two lines fails.
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex("kestpack: ([a-z-]+) failed: (.*) \\((0x[0-9A-F]{8})\\)\n")))
        << r.err;
    EXPECT_EQ(m[1].str(), c.args[0]);
    EXPECT_NE(m[2].str().find(c.named), std::string::npos) << r.err;
  }
}

}  // namespace
