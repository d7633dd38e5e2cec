// The vector tile package: a zip archive of the content folder "p12" (tiles, root.json, style,
// tile map) and the item files; root.json as the options and the scheme describe the cache; the
// registry switches that choose the tiles' storage; and what a user sees when a build is refused,
// fails or is interrupted.

#include <gtest/gtest.h>

#include <functional>

#include "engine/Bundlewright.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Hooks.h"
#include "host/vectortiles/VectorTileGenerator.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_vector_tile_fixtures.h"
#include "tiles/VectorTilePackage.h"

namespace {

using namespace kest::vector_tile_test;
using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;
using win::HRESULT;

const char16_t* const kVtSettings = u"SOFTWARE\\KEST\\Settings";

void SetDouble(host::IPropertySet* options, const char16_t* name, double value) {
  win::VARIANT v;
  win::VariantInit(&v);
  v.vt = win::VT_R8;
  v.dblVal = value;
  ASSERT_EQ(options->SetProperty(name, v), win::S_OK);
}

// Every file below root with its bytes, and every folder.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Folders are entered as well, so comparing two snapshots also finds an empty folder made or
  // removed. Keys are relative to root and use forward slashes.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).generic_string()] = e.is_regular_file() ? ReadFile(e.path()) : "/";
  return out;
}

// The level folders below a content folder's "tile" (bundles: "L07" -> 7; files: "7" -> 7).
std::set<int> LevelsOnDisk(const fs::path& content) {
  std::set<int> out;
  // Without a tile folder the set is empty and simply differs from the levels expected, where
  // directory_iterator would throw.
  if (!fs::is_directory(content / "tile")) return out;
  for (const auto& e : fs::directory_iterator(content / "tile")) {
    std::string name = e.path().filename().string();
    out.insert(std::stoi(name[0] == 'L' ? name.substr(1) : name));
  }
  return out;
}

std::set<int> LodLevels(const Json& root) {
  std::set<int> out;
  for (const Json& lod : root["tileInfo"]["lods"]) out.insert(lod["level"].get<int>());
  return out;
}

std::set<int> Range(int first, int last) {
  std::set<int> out;
  for (int i = first; i <= last; ++i) out.insert(i);
  return out;
}

// Each test builds from its own map into out/ and then looks at the archive, extracted anew, or at
// what is left beside it in out/. Options gives a small working set that tests add to or take
// from. Build works on the caller's object, so a test can prepare its state first and read it
// afterwards.
class VectorTilePackage : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    // The record of runs outlives a single test, so without this a count of runs could include
    // those of earlier tests.
    host::ClearRecordedVectorTileRuns();
    fs::create_directories(out);
  }
  void TearDown() override { win::hooks::ResetAll(); }

  ComPtr<host::IPropertySet> Options(int levels = 13) {
    auto options = NewOptions();
    SetObject(options.get(), u"CacheInfo", Scheme(levels).get());
    SetText(options.get(), u"MapName", u"Site");
    return options;
  }
  HRESULT Build(Object& b, host::IPropertySet* options, host::ITrackCancel* tracker = nullptr) {
    return b.Interface()->PackageVectorTiles(B(map.map).get(), B(package).get(), options, tracker);
  }
  // The package extracted by 7z into a new folder.
  fs::path Extract() {
    // A new folder for each extraction keeps a test that builds in a loop from finding files of an
    // earlier package.
    const fs::path folder = dir / ("x" + std::to_string(++extracted));
    EXPECT_TRUE(ExtractArchive(package, folder));
    return folder;
  }

  TempDir dir;
  SiteMap map{dir / "map"};
  fs::path out = dir / "out";
  fs::path package = out / "Site.vtpk";
  int extracted = 0;
};

TEST_F(VectorTilePackage, APackageHoldsTheTilesTheirDescriptionAndTheItemFiles) {
  // The scheme has 16 levels, 0 to 15, but the largest cached scale is level 12's, so 13 to 15
  // must appear neither in root.json nor on disk.
  auto options = Options(16);
  SetText(options.get(), u"copyrightText", u"Site survey");
  SetBool(options.get(), u"exportTilesAllowed", win::VARIANT_TRUE);
  SetInt(options.get(), u"maxExportTilesCount", 500);
  // Scales are denominators, so the minimum is the larger number: level 3 is about 1:36978595,
  // level 12 about 1:72224.
  SetDouble(options.get(), u"MinimumCachedScale", ScaleOf(3));
  SetDouble(options.get(), u"MaximumCachedScale", ScaleOf(12));
  SetInt(options.get(), u"minLOD", 0);
  SetInt(options.get(), u"maxLOD", 12);
  SetObject(options.get(), u"initialExtent", Envelope(900, -1050, 1100, -950).get());
  SetObject(options.get(), u"fullExtent", Envelope(0, -2000, 2000, 0).get());
  // Fetched before the build, to show afterwards that the set still holds the very same object.
  ComPtr<host::ICacheInfo> cacheInfo;
  {
    host::Variant v;
    options->GetProperty(u"CacheInfo", v.put());
    v.get()->punkVal->QueryInterface(cacheInfo.put());
  }
  Tracker t;
  Object b;
  ASSERT_EQ(Build(b, options.get(), t.tracker.get()), win::S_OK);

  // A zip archive, read by unzip as well as by 7z.
  EXPECT_EQ(ReadFile(package).substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(kest::test::Run("unzip -tq " + Quote(package) + " > /dev/null"), 0);
  std::set<std::string> tops;
  // For a name without a slash, find gives npos and substr the whole name, so a stray file at the
  // top of the archive would show up too.
  for (const std::string& name : ArchiveFileNames(package)) tops.insert(name.substr(0, name.find('/')));
  EXPECT_EQ(tops, (std::set<std::string>{"kestinfo", "p12"}));
  const fs::path x = Extract();
  for (const char* file : {"p12/root.json", "p12/resources/styles/root.json", "p12/tilemap/root.json",
                           "kestinfo/item.pkinfo", "kestinfo/iteminfo.xml"})
    EXPECT_TRUE(fs::is_regular_file(x / file)) << file;
  EXPECT_NE(ReadFile(x / "kestinfo" / "iteminfo.xml").find("Vector Tile Package"), std::string::npos);

  const Json root = ReadJsonFile(x / "p12" / "root.json");
  EXPECT_EQ(Keys(root), (std::vector<std::string>{"currentVersion", "name", "copyrightText", "capabilities", "type",
                                                  "tileMap", "defaultStyles", "tiles", "exportTilesAllowed",
                                                  "maxExportTilesCount", "initialExtent", "fullExtent", "minScale",
                                                  "maxScale", "tileInfo", "minzoom", "maxzoom", "minLOD", "maxLOD",
                                                  "resourceInfo"}));
  EXPECT_EQ(root["currentVersion"], 13.7);
  EXPECT_EQ(root["name"], "Site");
  EXPECT_EQ(root["copyrightText"], "Site survey");
  EXPECT_EQ(root["capabilities"], "TilesOnly");
  EXPECT_EQ(root["type"], "indexedVector");
  EXPECT_EQ(root["tileMap"], "tilemap");
  EXPECT_EQ(root["defaultStyles"], "resources/styles");
  EXPECT_EQ(root["tiles"], Json::array({"tile/{z}/{y}/{x}.pbf"}));
  EXPECT_EQ(root["exportTilesAllowed"], true);
  EXPECT_EQ(root["maxExportTilesCount"], 500);
  // The extents through the converter's mode 1: the spatial reference carries its name.
  EXPECT_EQ(root["initialExtent"]["xmin"], 900);
  EXPECT_EQ(root["initialExtent"]["ymax"], -950);
  EXPECT_EQ(root["initialExtent"]["spatialReference"]["code"], 3857);
  EXPECT_TRUE(root["initialExtent"]["spatialReference"].contains("name"));
  EXPECT_EQ(root["fullExtent"]["xmax"], 2000);
  EXPECT_DOUBLE_EQ(root["minScale"].get<double>(), ScaleOf(3));
  EXPECT_DOUBLE_EQ(root["maxScale"].get<double>(), ScaleOf(12));
  // minzoom and maxzoom are the levels whose scales match the cached range, while minLOD and
  // maxLOD are the options as given. That is why a minLOD of 0 stands beside a minzoom of 3.
  EXPECT_EQ(root["minzoom"], 3);
  EXPECT_EQ(root["maxzoom"], 12);
  EXPECT_EQ(root["minLOD"], 0);
  EXPECT_EQ(root["maxLOD"], 12);

  const Json& tileInfo = root["tileInfo"];
  EXPECT_EQ(Keys(tileInfo), (std::vector<std::string>{"rows", "cols", "dpi", "format", "origin", "spatialReference",
                                                      "lods"}));
  EXPECT_EQ(tileInfo["rows"], 512);
  EXPECT_EQ(tileInfo["cols"], 512);
  EXPECT_EQ(tileInfo["dpi"], 96);
  EXPECT_EQ(tileInfo["format"], "pbf");
  EXPECT_EQ(Keys(tileInfo["origin"]), (std::vector<std::string>{"x", "y"}));
  EXPECT_DOUBLE_EQ(tileInfo["origin"]["x"].get<double>(), -kOrigin);
  EXPECT_DOUBLE_EQ(tileInfo["origin"]["y"].get<double>(), kOrigin);
  EXPECT_EQ(tileInfo["spatialReference"]["code"], 3857);
  // Although minzoom is 3, the levels below it are described and cooked too: 0 to 12 makes 13.
  ASSERT_EQ(tileInfo["lods"].size(), 13u);
  for (int level = 0; level <= 12; ++level) {
    const Json& lod = tileInfo["lods"][level];
    EXPECT_EQ(Keys(lod), (std::vector<std::string>{"level", "resolution", "scale"}));
    EXPECT_EQ(lod["level"], level);
    EXPECT_DOUBLE_EQ(lod["scale"].get<double>(), ScaleOf(level));
    EXPECT_DOUBLE_EQ(lod["resolution"].get<double>(), kResolution0 / std::ldexp(1.0, level));
  }
  // Packets of 128 and gzip go with bundles, the form expected when neither registry switch is
  // set.
  EXPECT_EQ(root["resourceInfo"],
            (Json{{"styleVersion", 8},
                  {"tileCompression", "gzip"},
                  {"cacheInfo", {{"storageInfo", {{"packetSize", 128}, {"storageFormat", "compactV2"}}}}}}));
  // Tiles for every level described, and none beyond.
  EXPECT_EQ(LevelsOnDisk(x / "p12"), Range(0, 12));

  // The item files take the scale range described; nothing is left beside the package.
  EXPECT_DOUBLE_EQ(b->minScale, ScaleOf(3));
  EXPECT_DOUBLE_EQ(b->maxScale, ScaleOf(12));
  EXPECT_EQ(EntriesOf(out), (std::set<std::string>{"Site.vtpk"}));

  // The generator was handed its options in the caller's set, the tracker among them.
  host::Variant v;
  ASSERT_EQ(options->GetProperty(u"TrackCancel", v.put()), win::S_OK);
  // An object with several COM interfaces can have several IUnknown bases at different addresses.
  // The cast through ITrackCancel names the one the property is expected to hold.
  EXPECT_EQ(v.get()->punkVal, static_cast<win::IUnknown*>(static_cast<host::ITrackCancel*>(t.tracker.get())));
  ASSERT_EQ(options->GetProperty(u"InputMapPath", v.put()), win::S_OK);
  EXPECT_EQ(std::u16string(v.get()->bstrVal), U16(map.map));
  ASSERT_EQ(options->GetProperty(u"StagingLocation", v.put()), win::S_OK);
  // The folder itself went with the stage, so only its name can still be checked, trailing slash
  // included.
  EXPECT_TRUE(host::String(v.get()->bstrVal).EndsWith(u"/p12/"));
  ASSERT_EQ(options->GetProperty(u"CacheInfo", v.put()), win::S_OK);
  EXPECT_EQ(v.get()->punkVal, static_cast<win::IUnknown*>(cacheInfo.get()));
  const auto runs = host::RecordedVectorTileRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].tracker);
  EXPECT_GT(t.tracker->QuestionCount(), static_cast<int>(runs[0].tiles)) << "the generator asks before every tile";
}

TEST_F(VectorTilePackage, TheScaleRangeDecidesTheLevelsDescribedAndCooked) {
  struct Case {
    const char* name;
    bool indexed;
    int minLevel, maxLevel;  // levels whose scales are the range; -1: no option
    int minzoom, maxzoom;    // -1: no member
    int lastLod;
    bool scales;             // "minScale" and "maxScale" are written
  };
  // maxzoom and the last level described are separate results. Without an index the levels stop at
  // 18 while maxzoom stays 22; with one, all of 0 to 22 are there. A range ending at level 12 ends
  // both at 12.
  const Case cases[] = {
      {"23 levels, indexed", true, -1, -1, -1, 22, 22, false},
      {"23 levels, not indexed", false, -1, -1, -1, 18, 22, false},
      {"levels 3 to 12", true, 3, 12, 3, 12, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options(23);
    SetBool(options.get(), u"Indexed", c.indexed ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    // The option is left out for -1, because its absence is what the first two cases test: no
    // minScale, maxScale or minzoom may then be written.
    if (c.minLevel >= 0) SetDouble(options.get(), u"MinimumCachedScale", ScaleOf(c.minLevel));
    if (c.maxLevel >= 0) SetDouble(options.get(), u"MaximumCachedScale", ScaleOf(c.maxLevel));
    Object b;
    ASSERT_EQ(Build(b, options.get()), win::S_OK);
    const fs::path x = Extract();
    const Json root = ReadJsonFile(x / "p12" / "root.json");
    EXPECT_EQ(root.contains("minzoom"), c.minzoom >= 0);
    if (c.minzoom >= 0) {
      EXPECT_EQ(root["minzoom"], c.minzoom);
    }
    EXPECT_EQ(root["maxzoom"], c.maxzoom);
    EXPECT_EQ(root.contains("minScale"), c.scales);
    EXPECT_EQ(root.contains("maxScale"), c.scales);
    EXPECT_EQ(root.contains("tileMap"), c.indexed);
    EXPECT_EQ(fs::exists(x / "p12" / "tilemap"), c.indexed);
    // The levels described and the levels cooked are held to the same range, so a level found in
    // one but not in the other fails.
    EXPECT_EQ(LodLevels(root), Range(0, c.lastLod));
    EXPECT_EQ(LevelsOnDisk(x / "p12"), Range(0, c.lastLod));
  }
}

TEST_F(VectorTilePackage, TheRegistrySwitchesChooseTheStorageOnDisk) {
  struct Case {
    const char* name;
    bool indexed;
    win::DWORD cacheUsesFiles, fullCacheUsesFiles;  // 0: not set
    const char16_t* installation;                   // the side-by-side installation's name
    bool exploded;
  };
  // Each kind of cache has its own switch: VT_CacheUsesFiles for an indexed one,
  // VT_FullCacheUsesFiles for one that is not. The other kind's switch has no effect, and a value
  // of 2 does not count as on.
  const Case cases[] = {
      {"indexed, no switch", true, 0, 0, u"", false},
      {"indexed, VT_CacheUsesFiles 1", true, 1, 0, u"", true},
      {"indexed, VT_CacheUsesFiles 2", true, 2, 0, u"", false},
      {"indexed, only VT_FullCacheUsesFiles 1", true, 0, 1, u"", false},
      {"not indexed, VT_FullCacheUsesFiles 1", false, 0, 1, u"", true},
      {"not indexed, only VT_CacheUsesFiles 1", false, 1, 0, u"", false},
      {"indexed, the installation's own VT_CacheUsesFiles 1", true, 1, 0, u"Beta", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop, so the switches of the case before have to be cleared
    // here.
    kest::test::UseFreshRegistry();
    // Written in each case, empty names too, because an environment variable lasts as long as the
    // process. It is taken out again after the loop.
    setenv("KEST_INSTALL_NAME", kest::test::U8(c.installation).c_str(), 1);
    if (c.cacheUsesFiles) SetUserDword(kVtSettings, u"VT_CacheUsesFiles", c.cacheUsesFiles);
    if (c.fullCacheUsesFiles) SetUserDword(kVtSettings, u"VT_FullCacheUsesFiles", c.fullCacheUsesFiles);
    auto options = Options(4);
    SetBool(options.get(), u"Indexed", c.indexed ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    Object b;
    ASSERT_EQ(Build(b, options.get()), win::S_OK);
    const fs::path x = Extract();
    const Json storage = ReadJsonFile(x / "p12" / "root.json")["resourceInfo"];
    EXPECT_EQ(storage["cacheInfo"]["storageInfo"]["storageFormat"], c.exploded ? "exploded" : "compactV2");
    // Loose files have no packets, hence 0, and they are stored without gzip.
    EXPECT_EQ(storage["cacheInfo"]["storageInfo"]["packetSize"], c.exploded ? 0 : 128);
    EXPECT_EQ(storage["tileCompression"], c.exploded ? "none" : "gzip");
    // What is on disk is what root.json says.
    std::set<std::string> kinds;
    for (const auto& e : fs::recursive_directory_iterator(x / "p12" / "tile"))
      if (e.is_regular_file()) kinds.insert(e.path().extension().string());
    EXPECT_EQ(kinds, (std::set<std::string>{c.exploded ? ".pbf" : ".bundle"}));
    if (c.exploded) {
      // A tile where the template says it is, and one a protobuf reader takes apart (at level
      // 3 the line and the square are too small to keep: only the point is left).
      const fs::path tile = x / "p12" / "tile" / "3" / std::to_string(RowOf(-1000, 3)) /
                            (std::to_string(ColumnOf(1000, 3)) + ".pbf");
      ASSERT_TRUE(fs::is_regular_file(tile));
      auto layers = DecodeTile(ReadFile(tile));
      ASSERT_EQ(layers.size(), 1u);
      // A level 3 tile spans about 5009377 m, so 1000 m is 0.82 units and the point rounds to (1,
      // 1) in row 4, column 4. The lane's 200 m come to 0.16 units.
      EXPECT_EQ(layers["Sites"].features.at(0).parts.at(0).at(0), InTile(1000, -1000, 3, RowOf(-1000, 3), ColumnOf(1000, 3)));
    }
  }
  unsetenv("KEST_INSTALL_NAME");
}

TEST_F(VectorTilePackage, RootJsonMembersFollowTheOptions) {
  using Setup = std::function<void(host::IPropertySet*, kest::Bundlewright&)>;
  using Check = std::function<void(const Json&)>;
  // root.json is written directly, without a build: setup changes the options or the object, and
  // check reads the result. Each case starts from Options(6), so a maxzoom of 5 is the last level
  // of the scheme.
  struct Case {
    const char* name;
    Setup setup;
    Check check;
  };
  const Case cases[] = {
      {"no option but the scheme",
       [](host::IPropertySet* o, kest::Bundlewright&) { o->RemoveProperty(u"MapName"); },
       [](const Json& root) {
         // The smallest root.json: optional members are left out when their options are missing,
         // while the name stays as an empty string.
         EXPECT_EQ(Keys(root), (std::vector<std::string>{"currentVersion", "name", "capabilities", "type", "tileMap",
                                                         "defaultStyles", "tiles", "exportTilesAllowed", "tileInfo",
                                                         "maxzoom", "resourceInfo"}));
         EXPECT_EQ(root["name"], "");
         EXPECT_EQ(root["exportTilesAllowed"], false);
       }},
      {"a smallest scale beyond level 0 is level 0's",
       [](host::IPropertySet* o, kest::Bundlewright&) { SetDouble(o, u"MinimumCachedScale", 2 * ScaleOf(0)); },
       [](const Json& root) {
         // No level has twice the scale of level 0, so the value is cut to level 0's, and no
         // minzoom is written.
         EXPECT_DOUBLE_EQ(root["minScale"].get<double>(), ScaleOf(0));
         EXPECT_FALSE(root.contains("minzoom"));
         EXPECT_EQ(root["maxzoom"], 5);
       }},
      {"a scale rounding to level 2's",
       [](host::IPropertySet* o, kest::Bundlewright&) {
         // Scales match a level when they round to the same whole number: 73957190.95 and
         // 73957191.35 both give 73957191, and 18489297.74 and 18489297.54 both give 18489298.
         SetDouble(o, u"MinimumCachedScale", ScaleOf(2) + 0.4);
         SetDouble(o, u"MaximumCachedScale", ScaleOf(4) - 0.2);
       },
       [](const Json& root) {
         EXPECT_EQ(root["minzoom"], 2);
         EXPECT_EQ(root["maxzoom"], 4);
         EXPECT_EQ(LodLevels(root), Range(0, 4));
       }},
      {"export allowed without a count",
       [](host::IPropertySet* o, kest::Bundlewright&) { SetBool(o, u"exportTilesAllowed", win::VARIANT_TRUE); },
       [](const Json& root) { EXPECT_EQ(root["maxExportTilesCount"], 100000); }},
      {"export not allowed, with a count",
       [](host::IPropertySet* o, kest::Bundlewright&) {
         // With the flag false a given count is dropped; with the flag true and no count, as in
         // the case before, 100000 is written.
         SetBool(o, u"exportTilesAllowed", win::VARIANT_FALSE);
         SetInt(o, u"maxExportTilesCount", 7);
       },
       [](const Json& root) { EXPECT_FALSE(root.contains("maxExportTilesCount")); }},
      {"the credits when no copyright text is given",
       [](host::IPropertySet*, kest::Bundlewright& b) { b.creditsOverride = u"Survey office"; },
       [](const Json& root) { EXPECT_EQ(root["copyrightText"], "Survey office"); }},
      {"an empty copyright text over the credits",
       [](host::IPropertySet* o, kest::Bundlewright& b) {
         // A text that is set but empty counts as given: it displaces the credits and then writes
         // no member. Testing for emptiness instead of presence would bring the credits back.
         b.creditsOverride = u"Survey office";
         SetText(o, u"copyrightText", u"");
       },
       [](const Json& root) { EXPECT_FALSE(root.contains("copyrightText")); }},
      {"only the initial extent",
       [](host::IPropertySet* o, kest::Bundlewright&) {
         SetObject(o, u"initialExtent", Envelope(1, 2, 3, 4).get());
       },
       [](const Json& root) {
         EXPECT_TRUE(root.contains("initialExtent"));
         EXPECT_FALSE(root.contains("fullExtent"));
       }},
      {"not indexed",
       [](host::IPropertySet* o, kest::Bundlewright&) { SetBool(o, u"Indexed", win::VARIANT_FALSE); },
       [](const Json& root) {
         EXPECT_FALSE(root.contains("tileMap"));
         EXPECT_EQ(root["maxzoom"], 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir content;
    auto options = Options(6);
    Object b;
    // Runs after the options are filled and before the call, so a setup can also remove what
    // Options has set, as the first case does.
    c.setup(options.get(), *b);
    ASSERT_EQ(kest::WriteVectorTileRootJson(*b, B(content.path()).get(), options.get()), win::S_OK);
    c.check(ReadJsonFile(content / "root.json"));
  }

  // Without a cache description there is nothing to describe.
  ComPtr<host::IPropertySet> notACache = NewOptions();
  // nullptr stands for a missing option. The second value is a live object of another kind, a
  // property set, passed where a cache description belongs.
  for (win::IUnknown* value : {static_cast<win::IUnknown*>(nullptr), static_cast<win::IUnknown*>(notACache.get())}) {
    TempDir content;
    auto options = NewOptions();
    if (value) SetObject(options.get(), u"CacheInfo", value);
    Object b;
    // E_FAIL here, while a whole build without the option is expected to end in E_INVALIDARG,
    // which is also the generator's answer to it.
    EXPECT_EQ(kest::WriteVectorTileRootJson(*b, B(content.path()).get(), options.get()), win::E_FAIL);
    EXPECT_FALSE(fs::exists(content / "root.json"));
  }
}

TEST_F(VectorTilePackage, ArgumentsAreCheckedBeforeAnythingIsMade) {
  // A staging folder an earlier call left on the object is never this call's to remove.
  const fs::path earlier = dir / "earlier" / "Site";
  fs::create_directories(earlier);
  kest::test::WriteFile(earlier / "keep.txt", "kept");
  struct Case {
    const char* name;
    fs::path mapPath, target;
    bool withOptions;
  };
  // The last two targets would overwrite the build's own input: the map document, or a data file
  // that one of its layers names.
  const Case cases[] = {
      {"no option set", map.map, package, false},
      {"no map", "", package, true},
      {"no package path", map.map, "", true},
      {"the package over the map", map.map, map.map, true},
      {"the package over the map's data", map.map, map.folder / "blocks.geojson", true},
  };
  // Covers the map, the earlier stage and out/ together, so a stage folder that a refused call
  // made and left behind would show as well.
  const auto before = Snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object b;
    // The folder exists and holds a file, so a cleanup that removed whatever this member names
    // would delete keep.txt and change the snapshot.
    b->stageLocation = host::String(U16(earlier) + u"/");
    auto options = Options();
    EXPECT_EQ(b.Interface()->PackageVectorTiles(B(c.mapPath).get(), B(c.target).get(),
                                                c.withOptions ? options.get() : nullptr, nullptr),
              win::E_INVALIDARG);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  EXPECT_TRUE(host::RecordedVectorTileRuns().empty());
}

TEST_F(VectorTilePackage, AFailedBuildLeavesTheEarlierPackageAndNoStage) {
  {
    Object b;
    ASSERT_EQ(Build(b, Options().get()), win::S_OK);
  }
  const std::string earlier = ReadFile(package);
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> arrange;
    HRESULT expected;
  };
  // The cases stop the build in different steps: in the generator, while root.json is put
  // together, and when files are opened for writing. The caller is to get the error code of the
  // step that failed.
  const Case cases[] = {
      {"the generator fails", [](host::IPropertySet*) {
         host::hooks::FailNthCall("VectorTileGenerator.Generate", 1, win::E_ACCESSDENIED);
       }, win::E_ACCESSDENIED},
      {"no cache description", [](host::IPropertySet* o) { o->RemoveProperty(u"CacheInfo"); }, win::E_INVALIDARG},
      {"the description fails", [](host::IPropertySet*) {
         host::hooks::FailNthCall("AddRESTCurrentVersion", 1, win::E_OUTOFMEMORY);
       }, win::E_OUTOFMEMORY},
      {"root.json cannot be written", [](host::IPropertySet*) {
         // Each open is made to fail, so the case does not depend on how many files are opened
         // before root.json.
         host::hooks::FailEveryCall("FileStream.Open", win::E_ACCESSDENIED);
       }, win::E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    c.arrange(options.get());
    Object b;
    EXPECT_EQ(Build(b, options.get()), c.expected);
    // Done before the next case, as FailEveryCall would otherwise go on failing later builds.
    win::hooks::ResetAll();
    EXPECT_EQ(ReadFile(package), earlier);
    EXPECT_EQ(EntriesOf(out), (std::set<std::string>{"Site.vtpk"}));
  }
}

TEST_F(VectorTilePackage, AnInterruptAnywhereLeavesTheEarlierPackageAndNoStage) {
  // A first run without a stop counts the tracker's questions, and the loop then repeats the
  // build, stopping at each in turn. This relies on equal builds asking equally often.
  int questions = 0;
  {
    Tracker t;
    Object b;
    ASSERT_EQ(Build(b, Options(4).get(), t.tracker.get()), win::S_OK);
    questions = t.tracker->QuestionCount();
  }
  // Keeps the loop below from passing with hardly anything tested, should the build stop asking
  // its tracker.
  ASSERT_GT(questions, 5);
  const std::string earlier = ReadFile(package);
  const auto inputs = Snapshot(map.folder);
  // The last question counts too: stopping there must still give E_ABORT and the old bytes, so the
  // new package may not be in place while a question is still to come.
  for (int k = 1; k <= questions; ++k) {
    SCOPED_TRACE(k);
    Tracker t;
    t.tracker->StopAtQuestion(k);
    Object b;
    EXPECT_EQ(Build(b, Options(4).get(), t.tracker.get()), win::E_ABORT);
    EXPECT_EQ(ReadFile(package), earlier);
    EXPECT_EQ(EntriesOf(out), (std::set<std::string>{"Site.vtpk"}));
  }
  EXPECT_EQ(Snapshot(map.folder), inputs);
}

TEST_F(VectorTilePackage, KeepStageFolderOnErrorKeepsOnlyAFailedStage) {
  SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolderOnError", 1);
  {
    host::hooks::FailNthCall("VectorTileGenerator.Generate", 1, win::E_FAIL);
    Object b;
    EXPECT_EQ(Build(b, Options().get()), win::E_FAIL);
    // No earlier package exists here, so the kept stage is the sole entry. It lies beside the
    // package and has its name without the extension.
    EXPECT_EQ(EntriesOf(out), (std::set<std::string>{"Site"}));
    EXPECT_TRUE(fs::is_directory(out / "Site" / "p12"));
    // Removed by hand, so the listing after the second build shows just what that build left.
    fs::remove_all(out / "Site");
  }
  Object b;
  // The switch is still on, but the hook was set for the first call and this build succeeds, so
  // its stage has to go away all the same.
  ASSERT_EQ(Build(b, Options().get()), win::S_OK);
  EXPECT_EQ(EntriesOf(out), (std::set<std::string>{"Site.vtpk"}));
}

TEST_F(VectorTilePackage, TheContentFolderIsP12WhateverAnEarlierCallLeft) {
  Object b;
  b->createTpk2 = true;  // as a compact tile package call leaves it
  ASSERT_EQ(Build(b, Options(2).get()), win::S_OK);
  // The flag is cleared on the object itself, and the top folders of the archive show that it had
  // no effect on this build.
  EXPECT_FALSE(b->createTpk2);
  std::set<std::string> tops;
  for (const std::string& name : ArchiveFileNames(package)) tops.insert(name.substr(0, name.find('/')));
  EXPECT_EQ(tops, (std::set<std::string>{"kestinfo", "p12"}));
}

}  // namespace
