// The tile package from end to end, through the packaging object's slot: what the classic and
// the compact packages hold, the multithreaded cooker writing the package and its parts, the
// tile options, and that every way to fail leaves nothing of the call behind.

#include <gtest/gtest.h>

#include <functional>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/chartel/MapCooker.h"
#include "host/chartel/RasterCache.h"
#include "host/objects/Hooks.h"
#include "host/strativ/Layers.h"
#include "kestGeoprocessing.h"
#include "module/Registry.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_fixtures.h"
#include "tiles/TileCacheGeneration.h"
#include "tiles/TilePackage.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The unsigned literal has its top bit set; the cast gives the negative value by which a failing
// HRESULT is known.
constexpr win::HRESULT kMediumFull = static_cast<win::HRESULT>(0x80030070);

fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// Names without the prefix are dropped and the others lose it: with "tile/L", the entry
// "tile/L05/a.bundle" becomes "05/a.bundle".
std::set<std::string> Prefixed(const std::set<std::string>& names, const std::string& prefix) {
  std::set<std::string> out;
  for (const std::string& n : names)
    if (n.rfind(prefix, 0) == 0) out.insert(n.substr(prefix.size()));
  return out;
}

// The level folders named by archive entries below prefix ("tile/" -> "L05", ...).
std::set<std::string> ArchiveLevels(const std::set<std::string>& names, const std::string& prefix) {
  // For "tile/L05/a.bundle" the prefix is cut, "L05/a.bundle" passes the test and "L05" is kept
  // once, however many files the level has. The size test comes first so that index 3 exists, and
  // it drops a bare folder entry such as "L05/".
  std::set<std::string> out;
  for (const std::string& n : Prefixed(names, prefix))
    if (n.size() > 4 && n[0] == 'L' && n[3] == '/') out.insert(n.substr(0, 3));
  return out;
}

// The limit is stored as text, in megabytes. The byte count includes the terminating null, so
// "0.01" takes (4 + 1) * 2 = 10 bytes. Call it only after SetUp, which puts a fresh registry in
// place.
void SetPartSize(const char16_t* megabytes) {
  win::HKEY key = nullptr;
  ASSERT_EQ(kest::RegCreateKeyRedirected(win::HKEY_CURRENT_USER, kest::kPackageGenerationKey, 0, nullptr, 0,
                                         win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            win::ERROR_SUCCESS);
  std::u16string text(megabytes);
  win::RegSetValueExW(key, kest::kMultiPartMaximumSizeValue, 0, win::REG_SZ,
                      reinterpret_cast<const win::BYTE*>(text.c_str()), static_cast<win::DWORD>((text.size() + 1) * 2));
  win::RegCloseKey(key);
}

// The fixture drives the whole build through PackageMapTiles: it writes a small map into one
// folder, aims the package at a second and unpacks results into a third. Package runs the call on
// the shared object b, and ExpectNothingLeft then compares the output folder and the temp folder
// with what should be there. Options that an object has taken in stay on it between calls, so a
// test that needs a clean state makes its own object.
class TilePackage : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    host::ClearRecordedCookerCalls();
    map = WriteSquareMap(in.path());
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // An empty "from" stands for the fixture's own map, so only a test about another map names one.
  win::HRESULT Package(const fs::path& target, host::IPropertySet* options, host::ITrackCancel* tracker = nullptr,
                       const fs::path& from = {}) {
    return b.Interface()->PackageMapTiles(B(from.empty() ? map : from).get(), B(target).get(), options, tracker);
  }

  // Both comparisons are exact. A leftover of the call fails the test, and so does the loss of a
  // file named in kept.
  void ExpectNothingLeft(const std::set<std::string>& kept = {}) {
    EXPECT_EQ(EntriesOf(out.path()), kept);
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  TempDir in, out, x;
  fs::path map;
  Object b;
  Tracker t;
  // Members are built in the order they are declared, so this list is taken after the folders and
  // objects above exist. Whatever they put into the temp folder counts as there before and is not
  // blamed on the call.
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

TEST_F(TilePackage, AClassicPackageHoldsTheCacheItsLayerFileAndItsDescriptions) {
  // Exploded storage keeps each tile as a file of its own, which lets the loop at the end of the
  // test read every file below "_alllayers" as a PNG.
  auto cache = CacheDescription(u"PNG", host::kCacheStorageExploded);
  // Both texts are set on the object before the call; they must override the map's own "Squares."
  // and "Made here." in the layer file, and the description must reach the item information too.
  b->put_Description(host::BString(u"Tiles of a square.").get());
  b->put_Credits(host::BString(u"Square makers").get());
  const fs::path package = out / "Old Town.tpk";
  ASSERT_EQ(Package(package, TileOptions(cache.get(), 5, 12).get(), t.tracker.get()), win::S_OK);
  EXPECT_EQ(ReadFile(package).substr(0, 2), "PK");
  ASSERT_TRUE(SevenZipAccepts(package));
  const std::set<std::string> names = ArchiveFileNames(package);
  EXPECT_EQ(ArchiveLevels(names, "v101/Square/_alllayers/"), LevelRange(5, 12));
  for (const char* name : {"v101/Square.lyr", "v101/Square/conf.xml", "v101/Square/conf.cdi",
                           "servicedescriptions/mapserver/mapserver.json", "kestinfo/item.pkinfo",
                           "kestinfo/iteminfo.xml", "kestinfo/thumbnail/thumbnail.png"})
    EXPECT_TRUE(names.count(name)) << name;
  EXPECT_FALSE(names.count("v101/Square.msd"));
  ExpectNothingLeft({"Old Town.tpk"});
  // The thumbnail drawn from this map stays with this package, not on the object.
  EXPECT_FALSE(b->thumbnailPicture);

  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Tile Package");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "title"), "Old Town");
  EXPECT_EQ(Element(info, "description"), "Tiles of a square.");
  const std::vector<std::string> keywords = TypeKeywords(info);
  // Only the last five keywords are compared, because others may stand before them.
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 5, keywords.end()),
            (std::vector<std::string>{"Data", "Tile Package", "Dovlin", "Spindrel", "tpk"}));

  // The layer file finds its cache wherever the package is unpacked, and carries the overrides.
  Json layer = ReadJson(x / "v101" / "Square.lyr");
  EXPECT_EQ(layer["type"], "KestLayer");
  EXPECT_EQ(layer["release"], 5);
  EXPECT_EQ(layer["layer"]["cachePath"], "Square");
  EXPECT_EQ(layer["layer"]["description"], "Tiles of a square.");
  EXPECT_EQ(layer["layer"]["copyrightText"], "Square makers");
  win::ComPtr<host::ILayerFile> file;
  ASSERT_EQ(win::CoCreate(host::CLSID_LayerFile, &file), win::S_OK);
  // The stored cache path is the relative "Square". Opening the file joins it to the layer file's
  // own folder, so the path read back is "v101/Square" below the unpacking folder, and the dataset
  // opened from it proves that a usable cache lies there.
  ASSERT_EQ(file->Open(U16(x / "v101" / "Square.lyr").c_str()), win::S_OK);
  win::ComPtr<host::IMELayer> opened;
  ASSERT_EQ(file->get_Layer(opened.put()), win::S_OK);
  host::BString cachePath;
  opened.As<host::ITileCacheLayer>()->get_CachePath(cachePath.put());
  EXPECT_EQ(cachePath.view(), U16(x / "v101" / "Square"));
  win::ComPtr<host::IRasterDatasetName> name;
  win::ComPtr<host::IRasterDataset> dataset;
  ASSERT_EQ(win::CoCreate(host::CLSID_RasterDatasetName, &name), win::S_OK);
  name->put_Path(cachePath.c_str());
  EXPECT_EQ(name->Open(dataset.put()), win::S_OK);

  // Tiles are images of the map.
  size_t tiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(x / "v101" / "Square" / "_alllayers")) {
    if (!e.is_regular_file()) continue;
    Image image;
    ASSERT_TRUE(ReadPng(ReadFile(e.path()), &image)) << e.path();
    EXPECT_GT(image.Drawn(), 0u);
    ++tiles;
  }
  // Levels 5 to 12 are eight levels, and each must have at least one tile. The count also keeps
  // the loop from passing over an empty folder.
  EXPECT_GE(tiles, 8u);
}

TEST_F(TilePackage, ACompactPackageHoldsBundlesItsRootAndItsItemDescription) {
  auto cache = CacheDescription();
  const fs::path package = out / "Old Town.tpkx";
  ASSERT_EQ(Package(package, TileOptions(cache.get(), 5, 12, true).get(), t.tracker.get()), win::S_OK);
  ASSERT_TRUE(SevenZipAccepts(package));
  const std::set<std::string> names = ArchiveFileNames(package);
  EXPECT_EQ(ArchiveLevels(names, "tile/"), LevelRange(5, 12));
  // In the compact layout no loose tile files may lie in the level folders: each entry below them
  // must be a bundle.
  for (const std::string& n : Prefixed(names, "tile/L")) EXPECT_NE(n.find(".bundle"), std::string::npos) << n;
  EXPECT_TRUE(names.count("tile/root.json"));
  EXPECT_TRUE(names.count("tile/iteminfo.json"));
  EXPECT_FALSE(names.count("kestinfo/item.pkinfo"));
  EXPECT_FALSE(names.count("root.json"));
  EXPECT_FALSE(names.count("conf.xml"));
  ExpectNothingLeft({"Old Town.tpkx"});

  ASSERT_TRUE(ExtractArchive(package, x.path()));
  Json root = ReadJson(x / "tile" / "root.json");
  EXPECT_EQ(root["name"], "Old Town");
  EXPECT_EQ(root["minLOD"], 5);
  EXPECT_EQ(root["maxLOD"], 12);
  Json item = ReadJson(x / "tile" / "iteminfo.json");
  EXPECT_EQ(item["creator"], "CreateMapTilePackage Terrix Pro");
  EXPECT_EQ(item["type"], "Compact Tile Package");
  for (const auto& e : fs::recursive_directory_iterator(x / "tile")) {
    if (e.path().extension() != ".bundle") continue;
    auto tiles = BundleTiles(ReadFile(e.path()));
    // BundleTiles returns an empty map for bytes it does not recognise, and the inner loop would
    // then pass without checking anything.
    ASSERT_FALSE(tiles.empty()) << e.path();
    for (const auto& [index, bytes] : tiles) {
      Image image;
      EXPECT_TRUE(ReadPng(bytes, &image)) << e.path() << " " << index;
      EXPECT_GT(image.Drawn(), 0u);
    }
  }
}

TEST_F(TilePackage, WithInstancesTheCookerWritesThePackageAndItsParts) {
  // The package looks alike whether the cooker or the builder wrote it, so the test reads the
  // packager's log to tell them apart, and the log has to be switched on first.
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  // The first case has the small limit but no multi-part option and must ignore the limit. The
  // second applies it, and the third has the option with a limit so large that one file is enough.
  const struct {
    const char* name;
    bool multiPart;
    const char16_t* partSize;
    bool parts;
  } cases[] = {
      {"one package", false, u"0.01", false},
      {"in parts past a small limit", true, u"0.01", true},
      {"in parts, all fitting in one", true, u"1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out.path());
    fs::create_directories(out.path());
    SetPartSize(c.partSize);
    // The packet size of 16 matters beside a limit of about 10 KB: by the layout BundleTiles
    // reads, the index of a bundle then takes 16 * 16 * 8 = 2048 bytes, against 131072 for the
    // default of 128.
    auto cache = CacheDescription(u"PNG", host::kCacheStorageCompactV2, 16);
    auto options = TileOptions(cache.get(), 5, 12, true);
    SetInt(options.get(), u"NumberOfInstances", 2);
    SetBool(options.get(), u"EnableMultiPartTPKXGeneration", c.multiPart ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    const fs::path package = out / "Old Town.tpkx";
    // The log runs on from case to case. Its earlier text is kept so that its length can be cut
    // off below, leaving only the lines of this case to search.
    const std::string logBefore = ReadFile(fs::path(kest::test::U8(kest::PackagerLogPath().u16())));
    ASSERT_EQ(Package(package, options.get(), t.tracker.get()), win::S_OK);
    // The cooker wrote it; the builder compressed nothing.
    const std::string log = ReadFile(fs::path(kest::test::U8(kest::PackagerLogPath().u16()))).substr(logBefore.size());
    EXPECT_NE(log.find("Finished Tile Generation"), std::string::npos);
    EXPECT_EQ(log.find("Package Compressed"), std::string::npos);

    std::set<std::string> entries = ArchiveFileNames(package);
    std::set<std::string> files = EntriesOf(out.path());
    EXPECT_EQ(files.size() > 1, c.parts) << testing::PrintToString(files);
    // The package itself is the first part, so numbering starts at 2 and the loop ends at the
    // first number that is absent.
    for (int n = 2; files.count("Old Town.part" + std::to_string(n) + ".tpkx"); ++n) {
      const fs::path part = out / ("Old Town.part" + std::to_string(n) + ".tpkx");
      EXPECT_TRUE(SevenZipAccepts(part));
      // 0.01 megabytes are 0.01 * 1048576 = 10485.76 bytes, rounded down to 10485. Only the
      // numbered parts are measured, not the package itself.
      EXPECT_LE(fs::file_size(part), 10485u);
      // The insertion fails for a name already seen, so no entry may be in two files. Afterwards
      // entries holds the union, which must have all levels and descriptions.
      for (const std::string& e : ArchiveFileNames(part)) EXPECT_TRUE(entries.insert(e).second) << e;
    }
    EXPECT_EQ(ArchiveLevels(entries, "tile/"), LevelRange(5, 12));
    for (const char* name : {"tile/root.json", "tile/iteminfo.json", "thumbnail.png"})
      EXPECT_TRUE(entries.count(name)) << name;
  }
  // The registry's text stays as it was.
  win::HKEY key = nullptr;
  kest::RegCreateKeyRedirected(win::HKEY_CURRENT_USER, kest::kPackageGenerationKey, 0, nullptr, 0, win::KEY_READ,
                               nullptr, &key, nullptr);
  char16_t text[32] = {};
  // Two bytes of the zeroed buffer are held back, so the text ends in a null whatever the registry
  // returns.
  win::DWORD bytes = sizeof text - 2;
  win::RegQueryValueExW(key, kest::kMultiPartMaximumSizeValue, nullptr, nullptr, reinterpret_cast<win::BYTE*>(text),
                        &bytes);
  win::RegCloseKey(key);
  EXPECT_EQ(std::u16string(text), u"1000");
  ExpectNothingLeft({"Old Town.tpkx"});
}

TEST_F(TilePackage, TheClassicSchemeIsCutToTheLowestLevelWithoutAHighestOne) {
  auto cache = CacheDescription();
  // Without a highest level the classic scheme keeps levels 0 to the lowest: LowestLOD 2 leaves 0,
  // 1 and 2, so 3 levels, and a missing LowestLOD counts as 0 and leaves 1. With a highest level,
  // or in the compact layout, all 24 stay.
  const struct {
    const char* name;
    bool compact;
    std::optional<int32_t> low, high;
    win::LONG levels;
    bool same;
  } cases[] = {
      {"classic, LowestLOD 2 only", false, 2, std::nullopt, 3, false},
      {"classic, neither", false, std::nullopt, std::nullopt, 1, false},
      {"classic with HighestLOD", false, 2, 4, 24, true},
      {"compact", true, 2, std::nullopt, 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    SetObject(options.get(), u"CacheInfo", cache.get());
    if (c.low) SetInt(options.get(), u"LowestLOD", *c.low);
    if (c.high) SetInt(options.get(), u"HighestLOD", *c.high);
    SetBool(options.get(), u"CreateTPK2", c.compact ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    // The value -1 is VARIANT_TRUE, so reading VARIANT_FALSE afterwards shows that the call wrote
    // the result.
    win::VARIANT_BOOL upload = -1;
    win::ComPtr<host::ICacheInfo> chosen;
    ASSERT_EQ(kest::GetTileOptions(*b, options.get(), &upload, chosen.put()), win::S_OK);
    EXPECT_EQ(upload, win::VARIANT_FALSE);
    EXPECT_EQ(b->createTpk2, c.compact);
    EXPECT_EQ(LevelCount(chosen.get()), c.levels);
    // An uncut scheme comes back as the caller's own object. A cut is made on a copy, so the
    // caller's description must still have its 24 levels in every case.
    EXPECT_EQ(chosen.get() == cache.get(), c.same);
    EXPECT_EQ(LevelCount(cache.get()), 24);
  }
}

TEST_F(TilePackage, TheTileOptionsCountOnlyWithTheirTypes) {
  auto options = NewOptions();
  win::VARIANT_BOOL upload = 0;
  win::ComPtr<host::ICacheInfo> chosen;
  EXPECT_EQ(kest::GetTileOptions(*b, nullptr, &upload, chosen.put()), win::E_INVALIDARG);
  EXPECT_EQ(kest::GetTileOptions(*b, options.get(), nullptr, chosen.put()), win::E_POINTER);
  EXPECT_EQ(kest::GetTileOptions(*b, options.get(), &upload, chosen.put()), win::E_FAIL);  // no CacheInfo
  SetObject(options.get(), u"CacheInfo", NewOptions().get());
  EXPECT_EQ(kest::GetTileOptions(*b, options.get(), &upload, chosen.put()), win::E_FAIL);  // not one

  SetObject(options.get(), u"CacheInfo", CacheDescription().get());
  // The integer -1 equals VARIANT_TRUE as a number but has another type, so the option does not
  // count and the package stays classic.
  SetInt(options.get(), u"CreateTPK2", -1);
  SetObject(options.get(), u"Extent", Envelope(1, 2, 3, 4, 3857).get());
  SetObject(options.get(), u"ClippingGeometry", Envelope(5, 6, 7, 8, 3857).get());
  SetBool(options.get(), u"EnableMultiPartTPKXGeneration", win::VARIANT_TRUE);
  SetText(options.get(), u"TileCachingPath", u"somewhere");
  ASSERT_EQ(kest::GetTileOptions(*b, options.get(), &upload, chosen.put()), win::S_OK);
  EXPECT_FALSE(b->createTpk2);
  EXPECT_TRUE(b->extent);
  EXPECT_TRUE(b->clippingGeometry);
  EXPECT_TRUE(b->multiPartTpkx);
  EXPECT_EQ(b->tileCachingPath.view(), u"somewhere");
  // The object still holds the extent of the call before. A value of the wrong type must clear it,
  // or an old extent would shape the next package.
  SetText(options.get(), u"Extent", u"1,2,3,4");
  ASSERT_EQ(kest::GetTileOptions(*b, options.get(), &upload, chosen.put()), win::S_OK);
  EXPECT_FALSE(b->extent);
}

TEST_F(TilePackage, ObjectsAreCopiedThroughTheirPersistence) {
  auto cache = CacheDescription(u"JPEG");
  win::ComPtr<win::IUnknown> copy;
  ASSERT_EQ(kest::CloneObjectByStream(cache.get(), copy.put()), win::S_OK);
  auto copied = copy.As<host::ICacheInfo>();
  ASSERT_TRUE(copied);
  EXPECT_NE(copied.get(), cache.get());
  win::ComPtr<host::ITileCacheInfo> scheme;
  copied->get_TileCacheInfo(scheme.put());
  // Emptying the scheme of the copy must leave the original at 24 levels, which shows that the
  // nested objects were copied too and are not shared.
  scheme->RemoveAllLODs();
  EXPECT_EQ(LevelCount(cache.get()), 24);
  win::ComPtr<host::ITileImageInfo> image;
  copied->get_TileImageInfo(image.put());
  host::BString format;
  image->get_Format(format.put());
  EXPECT_EQ(format.view(), u"JPEG");

  // The pointer is a marker that is never followed. It must come back unchanged, since a failing
  // copy may not write its result, and it is a raw pointer because a ComPtr would try to release
  // it.
  win::IUnknown* untouched = reinterpret_cast<win::IUnknown*>(0x1);
  EXPECT_EQ(kest::CloneObjectByStream(NewOptions().get(), &untouched), win::E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<win::IUnknown*>(0x1));
}

TEST_F(TilePackage, WrongCallsAreRefusedBeforeAnythingIsMade) {
  auto cache = CacheDescription();
  WriteText(out / "conf.xml", "<CacheInfo/>");
  // The calls are stored as functions and run in the loop below, so that each is followed by its
  // own check for leftovers. The scheme has levels 0 to 23, so a request for 24 to 30 finds none
  // and is refused as an invalid argument.
  const struct {
    const char* name;
    std::function<win::HRESULT()> call;
    win::HRESULT hr;
  } cases[] = {
      {"empty map path", [&] { return b.Interface()->PackageMapTiles(host::BString(u"").get(),
                                                                    B(out / "a.tpk").get(), TileOptions(cache.get(), 5, 6).get(), nullptr); },
       win::E_INVALIDARG},
      {"empty package path", [&] { return Package("", TileOptions(cache.get(), 5, 6).get()); }, win::E_INVALIDARG},
      {"no options", [&] { return Package(out / "a.tpk", nullptr); }, win::E_INVALIDARG},
      {"no cache description", [&] { return Package(out / "a.tpk", NewOptions().get()); }, win::E_FAIL},
      {"levels the scheme lacks", [&] { return Package(out / "a.tpk", TileOptions(cache.get(), 24, 30).get()); },
       win::E_INVALIDARG},
      {"the package over the map", [&] { return Package(map, TileOptions(cache.get(), 5, 6).get()); },
       win::E_INVALIDARG},
      {"the package over the map's data",
       [&] { return Package(in / "square.geojson", TileOptions(cache.get(), 5, 6).get()); }, win::E_INVALIDARG},
      {"the package over the scheme file", [&] {
         // The file named by "confPath" is also the target here, so building the package would
         // overwrite its own input.
         auto o = TileOptions(cache.get(), 5, 6);
         SetText(o.get(), u"confPath", U16(out / "conf.xml"));
         return Package(out / "conf.xml", o.get());
       },
       win::E_INVALIDARG},
  };
  // The contents are read before the loop, because some cases aim the package at these very files;
  // they must be the same bytes afterwards.
  const std::string mapBytes = ReadFile(map), dataBytes = ReadFile(in / "square.geojson");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.hr);
    ExpectNothingLeft({"conf.xml"});
  }
  EXPECT_EQ(ReadFile(map), mapBytes);
  EXPECT_EQ(ReadFile(in / "square.geojson"), dataBytes);
  EXPECT_EQ(ReadFile(out / "conf.xml"), "<CacheInfo/>");
  EXPECT_EQ(EntriesOf(in.path()), (std::set<std::string>{"Square.mapx", "square.geojson"}));
}

TEST_F(TilePackage, APackageWithoutTilesIsNeverASuccess) {
  auto cache = CacheDescription();
  // A map that does not open, and an area wholly outside the tiling scheme's grid.
  EXPECT_TRUE(win::FAILED(Package(out / "a.tpk", TileOptions(cache.get(), 5, 6).get(), nullptr, in / "none.mapx")));
  ExpectNothingLeft();
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    auto options = TileOptions(cache.get(), 5, 6, compact);
    // The Pseudo-Mercator grid ends near 20037508 metres, so an area from 31000000 to 32000000
    // northward touches no tile. The cooking then has nothing to draw, and the call must say
    // E_FAIL instead of delivering an empty package.
    SetObject(options.get(), u"ClippingGeometry", Envelope(0, 3.1e7, 1000, 3.2e7, 3857).get());
    EXPECT_EQ(Package(out / "a.tpk", options.get()), win::E_FAIL);
    ExpectNothingLeft();
  }
}

TEST_F(TilePackage, AnEarlierPackageStaysWhenTheBuildFails) {
  // The failures fall at different stages of the build: cooking with and without instances, making
  // the service description, and writing the root description.
  const struct {
    const char* name;
    bool compact;
    int instances;
    const char* operation;
  } cases[] = {
      {"classic, the cooking fails", false, 0, "MapCooker.Cook"},
      {"compact, the cooking fails", true, 0, "MapCooker.Cook"},
      {"compact with instances, the cooker fails", true, 2, "MultithreadedMapCooker.Run"},
      {"classic, the description fails", false, 0, "ServiceDescriptionGenerator.Generate"},
      {"compact, the root description cannot be written", true, 0, "MapServiceHelpers.WriteJSONFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::hooks::ResetAll();
    const fs::path package = out / (c.compact ? "Square.tpkx" : "Square.tpk");
    // The earlier package is plain text, so any write to the target shows in the comparison. The
    // planted error must also come back unchanged as the result of the call.
    WriteText(package, "an earlier package");
    auto options = TileOptions(CacheDescription().get(), 5, 6, c.compact);
    SetInt(options.get(), u"NumberOfInstances", c.instances);
    host::hooks::FailEveryCall(c.operation, win::E_ACCESSDENIED);
    EXPECT_EQ(Package(package, options.get()), win::E_ACCESSDENIED);
    EXPECT_EQ(ReadFile(package), "an earlier package");
    ExpectNothingLeft({package.filename().string()});
    fs::remove(package);
  }
}

TEST_F(TilePackage, ACancelAtAnyQuestionLeavesNothing) {
  const struct {
    const char* name;
    bool compact;
    int instances;
    bool multiPart;
  } cases[] = {
      {"classic", false, 0, false},
      {"compact", true, 0, false},
      {"compact with instances, in parts", true, 2, true},
  };
  SetPartSize(u"0.01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = out / (c.compact ? "Square.tpkx" : "Square.tpk");
    bool finished = false;
    // Each round cancels one question later than the one before, until a call finishes because it
    // asks fewer than k questions. If a build asked 12 times, rounds 1 to 12 would abort and round
    // 13 would succeed. The bound of 200 only keeps the loop from running on.
    for (int k = 1; k < 200 && !finished; ++k) {
      SCOPED_TRACE(k);
      Tracker stop;
      stop.tracker->StopAtQuestion(k);
      auto options = TileOptions(CacheDescription(u"PNG", host::kCacheStorageCompactV2, 16).get(), 5, 7, c.compact);
      SetInt(options.get(), u"NumberOfInstances", c.instances);
      SetBool(options.get(), u"EnableMultiPartTPKXGeneration", c.multiPart ? win::VARIANT_TRUE : win::VARIANT_FALSE);
      // A new object for each round keeps options and stage names of the cancelled call from
      // reaching the next one.
      Object fresh;
      const win::HRESULT hr = fresh.Interface()->PackageMapTiles(B(map).get(), B(package).get(), options.get(),
                                                                 stop.tracker.get());
      if (hr == win::S_OK) {
        finished = true;
        // Success beyond round 3 means that the call asked at least three times, so the cancel was
        // tried at several points of the build.
        EXPECT_GT(k, 3);
        // The stops before this one came also after the parts were written.
        if (c.multiPart) {
          EXPECT_GT(EntriesOf(out.path()).size(), 1u);
        }
        // The finished package is meant to stay, so this round skips the check that nothing is
        // left.
        continue;
      }
      ASSERT_EQ(hr, win::E_ABORT);
      ExpectNothingLeft();
    }
    EXPECT_TRUE(finished);
    fs::remove_all(out.path());
    fs::create_directories(out.path());
  }
}

TEST_F(TilePackage, LowDiskSpaceStopsTheBuildAndLeavesNothing) {
  // The hook sets the free space that the platform reports, so the disk itself need not be full.
  // TearDown takes the setting back.
  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(Package(out / "Square.tpk", TileOptions(CacheDescription().get(), 5, 6).get(), t.tracker.get()),
            kMediumFull);
  ExpectNothingLeft();
}

TEST_F(TilePackage, OnlyAStageOfThisCallIsRemoved) {
  // A stage an earlier call left (its name is still on the object) stays when this call fails
  // before it has a stage of its own.
  const fs::path earlier = out / "earlier";
  fs::create_directories(earlier);
  // The stage name is set by hand, as if left from an earlier call. With null options the call
  // fails before it makes a stage, so a cleanup that trusted this name would delete a folder it
  // does not own.
  b->stageLocation = host::String(U16(earlier) + u"/");
  EXPECT_EQ(Package(out / "Square.tpk", nullptr), win::E_INVALIDARG);
  EXPECT_TRUE(fs::is_directory(earlier));

  // With "KeepStageFolderOnError" = 1 a failed call keeps its stage.
  SetUserDword(kest::kPackagerSettingsKey, u"KeepStageFolderOnError", 1);
  // The cancel comes at the third question, when the call already has a stage to keep. The object
  // then names that new stage and no longer the earlier one.
  t.tracker->StopAtQuestion(3);
  EXPECT_EQ(Package(out / "Square.tpk", TileOptions(CacheDescription().get(), 5, 6).get(), t.tracker.get()),
            win::E_ABORT);
  const fs::path stage = fs::path(kest::test::U8(b->stageLocation.u16()));
  EXPECT_TRUE(fs::is_directory(stage)) << stage;
  EXPECT_NE(stage, earlier);
}

}  // namespace
