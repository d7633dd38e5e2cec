// The host's tile stack as the tile packages use it: the cache description's scheme file read
// through the text file object and the XML readers, the cookers and their package parts, the
// bundle files, the layer file, the root description helpers, the map's extents and the names
// tables.

#include <gtest/gtest.h>

#include "host/chartel/CacheUtils.h"
#include "host/chartel/MapCooker.h"
#include "host/chartel/MapItemExtent.h"
#include "host/chartel/RasterCache.h"
#include "host/chartel/TileStore.h"
#include "host/chartel/XmlObjects.h"
#include "host/documents/Documents.h"
#include "host/objects/Hooks.h"
#include "host/objects/streams/Streams.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/pentrow/MapServiceHelpers.h"
#include "host/strativ/Layers.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_tile_fixtures.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The scheme file read as the service description reads it.
win::HRESULT ReadSchemeFile(const fs::path& path, win::ComPtr<win::IUnknown>* object) {
  win::ComPtr<host::IFileStream> file;
  win::ComPtr<host::IXMLStreamReader> reader;
  win::ComPtr<host::IXMLObjectReader> objects;
  win::CoCreate(host::CLSID_FileStream, &file);
  win::CoCreate(host::CLSID_XMLStreamReader, &reader);
  win::CoCreate(host::CLSID_XMLObjectReader, &objects);
  // The stream has to be open before the XML reader takes it as input, and the reader needs its
  // input before the object reader pulls from it. The file is passed on through its IStream
  // interface.
  KEST_TRY(file->Open(U16(path).c_str(), host::kFileStreamRead));
  KEST_TRY(reader->SetInput(file.As<win::IStream>().get()));
  return objects->ReadObject(reader.get(), object->put());
}

// Prepare turns the square map into a saved service document, loads it into a server and sets up a
// cooker; a test then cooks directly or through RunPackage. Tests that need no tiles skip Prepare,
// so cooker and server stay null in them.
class TileStack : public testing::Test {
 protected:
  // The record of cooker calls lives outside the fixture, so a new fixture object alone would not
  // empty it.
  void SetUp() override { host::ClearRecordedCookerCalls(); }
  // A failure armed through FailNthCall also lives outside the fixture and could otherwise fire in
  // a later test.
  void TearDown() override { win::hooks::ResetAll(); }

  // A cooker set up over the square map's service document, its cache defined.
  void Prepare(host::ICacheInfo* cache, bool tileLayout = false) {
    host::LayerMapHelperClass helper;
    ASSERT_EQ(helper.OpenMap(U16(WriteSquareMap(in.path())).c_str()), win::S_OK);
    // The reference is set before the document is saved and before the extent is read, so that
    // both are in the metres of 3857. The map's own coordinates are degrees (8.50 to 8.58 east).
    helper.SetSpatialRef(Reference(3857).get());
    msd = in / "Square.msd";
    ASSERT_EQ(helper.SaveMapAs(U16(msd).c_str(), 370, win::VARIANT_TRUE, 0), win::S_OK);
    helper.GetExtent(extent.put());
    ASSERT_EQ(win::CoCreate(host::CLSID_MapCooker, &cooker), win::S_OK);
    ASSERT_EQ(win::CoCreate(host::CLSID_MapServer, &server), win::S_OK);
    // The server reads the document from disk, so SaveMapAs has to come first. RunPackage passes
    // the same path on to its multithreaded cooker.
    ASSERT_EQ(server->LoadDocument(U16(msd).c_str()), win::S_OK);
    if (tileLayout) cooker->put_StorageFormat(host::kCacheStorageCompactV2);
    // The folder name "tile" comes back as the first part of the package's entry names, as in
    // "tile/root.json". Setup's "Square" is the folder beneath it in which the tests look for
    // "_alllayers".
    content = stage / "tile";
    ASSERT_EQ(cooker->Setup(U16(content).c_str(), u"Square", server.get()), win::S_OK);
    // The definition goes through the cooker's ICacheWriter interface, which takes the description
    // as separate scheme, image and storage parts together with the map's extent.
    win::ComPtr<host::ITileCacheInfo> scheme;
    win::ComPtr<host::ITileImageInfo> image;
    win::ComPtr<host::ICacheStorageInfo> storage;
    cache->get_TileCacheInfo(scheme.put());
    cache->get_TileImageInfo(image.put());
    cache->get_StorageInfo(storage.put());
    ASSERT_EQ(cooker.As<host::ICacheWriter>()->WriteCacheDefinition(scheme.get(), image.get(), storage.get(),
                                                                     extent.get(), U16(content).c_str(), u""),
              win::S_OK);
  }

  win::ComPtr<host::IIntegerArray> Levels(std::initializer_list<win::LONG> ids) {
    win::ComPtr<host::IIntegerArray> levels;
    win::CoCreate(host::CLSID_IntegerArray, &levels);
    for (win::LONG id : ids) levels->Add(id);
    return levels;
  }

  // Needs Prepare first, since cooker, content, msd and extent come from it. The limit is in bytes
  // per part: zero or more sets both flags before it, a negative one clears both. Failures are
  // returned and not asserted, so that a test can expect them.
  win::HRESULT RunPackage(const fs::path& package, double limit, std::initializer_list<win::LONG> ids) {
    win::ComPtr<host::IMultithreadedMapCooker> multi;
    KEST_TRY(host::CacheUtils::PrepareMultithreadedMapCooker(
        u"Square", cooker.get(), U16(content).c_str(), U16(msd).c_str(), extent.get(), Levels(ids).get(), 1, 2, 0, 0,
        U16(package).c_str(), limit >= 0, limit >= 0, limit, nullptr, nullptr, multi.put()));
    return multi->Run(nullptr);
  }

  // Members are destroyed in reverse order, so the server and the cooker are released before the
  // folders they worked in. Packages go to "out", apart from the tiles cooked under "stage", so
  // that a listing of "out" shows finished parts and leftovers alone.
  TempDir in, stage, out;
  fs::path msd, content;
  win::ComPtr<host::IEnvelope> extent;
  win::ComPtr<host::IMapCooker> cooker;
  win::ComPtr<host::IMapServer> server;
};

TEST_F(TileStack, TheSchemeFileHoldsTheWholeDescription) {
  auto cache = CacheDescription(u"JPEG", host::kCacheStorageExploded, 64);
  win::ComPtr<host::ITileCacheInfo> scheme;
  // The scheme is changed in place and never put back into the cache, so the test relies on the
  // getter handing out the cache's own object.
  cache->get_TileCacheInfo(scheme.put());
  scheme->PutOrigin(-400, 300);
  scheme->put_TileCols(512);
  scheme->put_DPI(144);
  scheme->RemoveAllLODs();
  // The two levels agree with each other: from level 3 to level 1 the scale grows from 5000 to
  // 20000 and the resolution from 1.5 to 6, both by four, which is a doubling per level.
  scheme->AddLOD(3, 5000, 1.5);
  scheme->AddLOD(1, 20000, 6);
  const fs::path conf = stage / "conf.xml";
  ASSERT_EQ(host::WriteCacheInfoFile(U16(conf).c_str(), cache.get()), win::S_OK);

  win::ComPtr<win::IUnknown> object;
  ASSERT_EQ(ReadSchemeFile(conf, &object), win::S_OK);
  auto read = object.As<host::ICacheInfo>();
  ASSERT_TRUE(read);
  win::ComPtr<host::ITileCacheInfo> s;
  read->get_TileCacheInfo(s.put());
  double x = 0, y = 0;
  s->GetOrigin(&x, &y);
  win::LONG cols = 0, rows = 0, dpi = 0, code = 0, count = 0;
  s->get_TileCols(&cols);
  s->get_TileRows(&rows);
  s->get_DPI(&dpi);
  s->get_FactoryCode(&code);
  s->get_LODCount(&count);
  EXPECT_EQ(std::vector<double>({x, y}), std::vector<double>({-400, 300}));
  // 512 and 144 were set above; 256 rows and code 3857 were left as the fixture's description had
  // them. A count of 2 shows that RemoveAllLODs dropped the earlier levels.
  EXPECT_EQ(std::vector<win::LONG>({cols, rows, dpi, code, count}), std::vector<win::LONG>({512, 256, 144, 3857, 2}));
  // The levels keep the scheme's order, which need not be the level ids' order.
  win::LONG level = 0;
  double scale = 0, resolution = 0;
  s->GetLOD(0, &level, &scale, &resolution);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(resolution, 1.5);
  win::ComPtr<host::ITileImageInfo> image;
  win::ComPtr<host::ICacheStorageInfo> storage;
  read->get_TileImageInfo(image.put());
  read->get_StorageInfo(storage.put());
  host::BString format;
  image->get_Format(format.put());
  win::LONG storageCode = -1, packet = 0;
  storage->get_StorageFormat(&storageCode);
  storage->get_PacketSize(&packet);
  EXPECT_EQ(format.view(), u"JPEG");
  EXPECT_EQ(storageCode, host::kCacheStorageExploded);
  EXPECT_EQ(packet, 64);

  // Broken content has to give the same error whether the XML or a value in it is at fault. "nan"
  // is text that the usual number parsers accept, so it needs a check of its own, and "<Other/>"
  // is well-formed XML with the wrong root.
  for (const char* damaged : {"", "<CacheInfo><TileCacheInfo><TileOrigin><X>nan</X><Y>1</Y></TileOrigin></TileCacheInfo></CacheInfo>",
                              "<CacheInfo><CacheStorageInfo><StorageFormat>x</StorageFormat></CacheStorageInfo></CacheInfo>",
                              "<Other/>"}) {
    WriteText(conf, damaged);
    EXPECT_EQ(ReadSchemeFile(conf, &object), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)) << damaged;
  }
}

TEST_F(TileStack, TheCookerWritesExactlyTheLevelsAskedAndChecksItsCalls) {
  auto cache = CacheDescription(u"PNG", host::kCacheStorageExploded);
  Prepare(cache.get());
  // The refused calls come before the good one, so the folder listing below also shows that level
  // 30 left nothing behind. The first call differs from an accepted one in its fifth argument, 2
  // in place of 1.
  EXPECT_EQ(cooker->Cook(server.get(), u"Square", extent.get(), Levels({7}).get(), 2, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(cooker->Cook(server.get(), u"Square", extent.get(), Levels({30}).get(), 1, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(cooker->Cook(server.get(), u"Square", Envelope(NAN, 0, 0, 0, 0).get(), Levels({7}).get(), 1, nullptr),
            win::E_INVALIDARG);
  // The levels are asked for out of order, 9 before 7, and both are cooked. Folder names pad the
  // level to two digits.
  ASSERT_EQ(cooker->Cook(server.get(), u"Square", extent.get(), Levels({9, 7}).get(), 1, nullptr), win::S_OK);
  EXPECT_EQ(LevelFolders(content / "Square" / "_alllayers"), (std::set<std::string>{"L07", "L09"}));

  // Antialiasing draws the edges with partial cover.
  auto alphas = [&](const fs::path& tile) {
    // Pixels are four bytes, red, green, blue and alpha, so the alphas sit at 3, 7, 11 and so on.
    // The set keeps distinct values: a hard edge might give just 0 and 255, a smoothed one adds
    // values between them.
    Image image;
    EXPECT_TRUE(ReadPng(ReadFile(tile), &image));
    std::set<uint8_t> out;
    for (size_t i = 3; i < image.rgba.size(); i += 4) out.insert(image.rgba[i]);
    return out;
  };
  // The path is kept because the second cook writes the same tile again, and the two counts
  // compare only if they come from the same tile.
  fs::path tile;
  for (const auto& e : fs::recursive_directory_iterator(content / "Square" / "_alllayers" / "L09"))
    if (e.is_regular_file()) tile = e.path();
  // This has to be counted before the second cook, which replaces the file.
  const size_t plain = alphas(tile).size();
  cooker->put_Antialiasing(1);
  ASSERT_EQ(cooker->Cook(server.get(), u"Square", extent.get(), Levels({9}).get(), 1, nullptr), win::S_OK);
  EXPECT_GT(alphas(tile).size(), plain);
}

TEST_F(TileStack, TheMultithreadedCookerWritesWholePartsOrNothing) {
  auto cache = CacheDescription(u"PNG", host::kCacheStorageCompactV2, 16);
  Prepare(cache.get(), true);
  const fs::path package = out / "Square.tpkx";
  ASSERT_EQ(RunPackage(package, 10485, {5, 6, 7, 8, 9, 10}), win::S_OK);
  std::set<std::string> entries;
  int parts = 0;
  // Part 1 has the package's own path and later parts a number, so the loop counts up until a path
  // is missing. A gap in the numbering would end it early.
  for (int n = 1; fs::exists(fs::path(kest::test::U8(host::CacheUtils::PackagePartPath(U16(package).c_str(), n))));
       ++n) {
    const fs::path part(kest::test::U8(host::CacheUtils::PackagePartPath(U16(package).c_str(), n)));
    EXPECT_TRUE(SevenZipAccepts(part));
    EXPECT_LE(fs::file_size(part), 10485u);
    // insert reports false for a name that is already in the set, so an entry found in two parts
    // fails here.
    for (const std::string& e : ArchiveFileNames(part)) EXPECT_TRUE(entries.insert(e).second) << e;
    ++parts;
  }
  // More than one part proves that the limit really forced a split; with a single part the checks
  // in the loop would say little.
  EXPECT_GT(parts, 1);
  EXPECT_TRUE(entries.count("tile/root.json"));
  EXPECT_EQ(LevelRange(5, 10).size(), 6u);

  // A bundle larger than a part, and a write that fails half-way: an earlier package stays
  // whole and no temporary file is left.
  const fs::path earlier = out / "Earlier.tpkx";
  WriteText(earlier, "an earlier package");
  // With 100 bytes to a part even the single level 5 cannot be packed, and the call fails instead
  // of writing a part above the limit.
  EXPECT_EQ(RunPackage(earlier, 100, {5}), host::E_TILE_PACKAGE_TOO_LARGE);
  // The third WriteFile call fails, so the run breaks off after some output has been written. Its
  // error has to reach the caller unchanged inside the HRESULT.
  win::hooks::FailNthCall("WriteFile", 3, win::ERROR_DISK_FULL);
  EXPECT_EQ(RunPackage(earlier, 10485, {5, 6, 7, 8, 9, 10}), win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  EXPECT_EQ(ReadFile(earlier), "an earlier package");
  std::set<std::string> left = EntriesOf(out.path());
  // The search is for "Earlier.part" because the numbered parts of Square.tpkx from the first run
  // are still in this folder and belong there.
  for (const std::string& name : left) EXPECT_EQ(name.find("Earlier.part"), std::string::npos) << name;
  for (const std::string& name : left) EXPECT_NE(name[0], '.') << name;
}

TEST_F(TileStack, BundlesHandOutTheirTilesByRowAndColumn) {
  auto cache = CacheDescription(u"PNG", host::kCacheStorageCompact, 16);
  Prepare(cache.get());
  ASSERT_EQ(cooker->Cook(server.get(), u"Square", extent.get(), Levels({12}).get(), 1, nullptr), win::S_OK);
  fs::path bundle;
  // The folder for level 12 is "L12", so the level is written in decimal, unlike the hexadecimal
  // rows and columns in bundle names.
  for (const auto& e : fs::recursive_directory_iterator(content / "Square" / "_alllayers" / "L12"))
    if (e.path().extension() == ".bundle") bundle = e.path();
  ASSERT_FALSE(bundle.empty());
  std::vector<std::pair<win::LONG, win::LONG>> tiles;
  ASSERT_EQ(host::ListBundleTiles(U16(bundle).c_str(), &tiles), win::S_OK);
  // The fixture's own parser supplies the expected tiles, so the host's bundle reader is not
  // checked against itself.
  const std::map<uint32_t, std::string> independent = BundleTiles(ReadFile(bundle));
  ASSERT_EQ(tiles.size(), independent.size());
  unsigned firstRow = 0, firstColumn = 0;
  // The width of four matters: "C" is also a hexadecimal digit, and without the limit the row
  // would swallow the separator. It works here because the row is padded to four digits.
  ASSERT_EQ(std::sscanf(bundle.filename().c_str(), "R%4xC%4x", &firstRow, &firstColumn), 2);
  for (const auto& [row, column] : tiles) {
    std::string bytes;
    ASSERT_EQ(host::ReadBundleTile(U16(bundle).c_str(), row, column, &bytes), win::S_OK);
    // The independent map is keyed by the slot in the 16 by 16 bundle, row first. A tile 3 rows
    // and 5 columns from the bundle's corner has key 3 * 16 + 5 = 53.
    EXPECT_EQ(bytes, independent.at((row - firstRow) * 16 + (column - firstColumn)));
  }
  std::string bytes;
  // The last slot of the bundle, 15 * 16 + 15 = 255, holds no tile. That is answered with S_FALSE,
  // which is a success code, so callers have to tell it apart from S_OK.
  EXPECT_EQ(host::ReadBundleTile(U16(bundle).c_str(), firstRow + 15, firstColumn + 15, &bytes), win::S_FALSE);
  // Deep levels need more than four digits; "c" is a digit, "C" the separator.
  EXPECT_EQ(host::BundleFileName(0x1ff8c, 0xc3c7, 16), u"R1ff80Cc3c0.bundle");
  // The same bytes under another name have to list tiles at other positions, since the bundle's
  // corner is taken from the file name.
  fs::copy_file(bundle, stage / "R1ff80Cc3c0.bundle");
  std::vector<std::pair<win::LONG, win::LONG>> deep;
  ASSERT_EQ(host::ListBundleTiles(U16(stage / "R1ff80Cc3c0.bundle").c_str(), &deep), win::S_OK);
  ASSERT_EQ(deep.size(), tiles.size());
  // Distances from the corner are compared, as these do not change with the name. The cast keeps
  // the subtraction signed, firstRow being unsigned.
  EXPECT_EQ(deep[0].first - 0x1ff80, tiles[0].first - static_cast<win::LONG>(firstRow));
  EXPECT_EQ(deep[0].second - 0xc3c0, tiles[0].second - static_cast<win::LONG>(firstColumn));
  // The name is a good one, so the refusal has to come from the content, which breaks off soon
  // after its first word.
  WriteText(stage / "R0000C0000.bundle", "KESTBNDL but nothing more");
  EXPECT_EQ(host::ListBundleTiles(U16(stage / "R0000C0000.bundle").c_str(), &tiles),
            win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA));
}

TEST_F(TileStack, ALayerFileKeepsItsCacheBesideItWhereverItMoves) {
  auto cache = CacheDescription(u"PNG", host::kCacheStorageExploded);
  Prepare(cache.get());
  ASSERT_EQ(cooker->Cook(server.get(), u"Square", extent.get(), Levels({8}).get(), 1, nullptr), win::S_OK);
  ASSERT_EQ(cooker.As<host::ICacheWriter>()->UpdateCacheStatus(nullptr, extent.get(), Levels({8}).get(), nullptr),
            win::S_OK);
  win::ComPtr<host::IRasterDatasetName> name;
  win::ComPtr<host::IRasterDataset> dataset;
  win::ComPtr<host::ILayerFactory> factory;
  win::ComPtr<host::IArray> layers;
  win::CoCreate(host::CLSID_RasterDatasetName, &name);
  win::CoCreate(host::CLSID_LayerFactory, &factory);
  // The dataset's path is the cache folder itself, the one that holds "_alllayers".
  name->put_Path(U16(content / "Square").c_str());
  ASSERT_EQ(factory->CreateLayersFromName(name.get(), layers.put()), win::S_OK);
  win::ComPtr<win::IUnknown> first;
  layers->get_Element(0, first.put());
  win::ComPtr<host::ILayerFile> file;
  win::CoCreate(host::CLSID_LayerFile, &file);
  ASSERT_EQ(file->New(U16(content / "Square.lyr").c_str()), win::S_OK);
  ASSERT_EQ(file->ReplaceContents(first.As<host::IMELayer>().get()), win::S_OK);
  ASSERT_EQ(file->Save(5), win::S_OK);
  // The stored path is relative to the layer file, and this is what lets the pair move together.
  EXPECT_EQ(ReadJson(content / "Square.lyr")["layer"]["cachePath"], "Square");

  // The folder above both moves, so the layer file and its cache stay side by side. A rename
  // cannot cross file systems, so both temporary folders have to be on the same one.
  fs::rename(content, out / "moved");
  ASSERT_EQ(file->Open(U16(out / "moved" / "Square.lyr").c_str()), win::S_OK);
  win::ComPtr<host::IMELayer> layer;
  ASSERT_EQ(file->get_Layer(layer.put()), win::S_OK);
  host::BString path;
  layer.As<host::ITileCacheLayer>()->get_CachePath(path.put());
  EXPECT_EQ(path.view(), U16(out / "moved" / "Square"));
  name->put_Path(path.c_str());
  EXPECT_EQ(name->Open(dataset.put()), win::S_OK);
  // This folder exists but is not a cache, and is still reported as a path that was not found.
  name->put_Path(U16(out.path()).c_str());
  EXPECT_EQ(name->Open(dataset.put()), win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
}

TEST_F(TileStack, TheRootDescriptionIsCompletedFromTheService) {
  auto cache = CacheDescription();
  // The lambda returns a value, so it can use EXPECT_EQ but not ASSERT_EQ, which needs a void
  // function.
  auto json = [](const std::string& text) {
    win::ComPtr<host::IJSONObject> o;
    win::CoCreate(host::CLSID_JSONObject, &o);
    EXPECT_EQ(o->Parse(kest::test::U16(text).c_str()), win::S_OK);
    return o;
  };
  // Both objects carry a fullExtent, with xmin 9 here and 1 in the root, so the result tells which
  // side won; initialExtent is given here alone.
  auto contents = json(R"({"serviceDescription": "S", "copyrightText": "C", "layers": [{"id": 0}],
                           "fullExtent": {"xmin": 9}, "initialExtent": {"xmin": 9}})");
  auto root = json(R"({"name": "old", "fullExtent": {"xmin": 1}})");
  // The levels reach one beyond the asked range 5 to 6 on each side. The call trims this object in
  // place, which leaves two.
  auto tileInfo = json(R"({"lods": [{"level": 4}, {"level": 5}, {"level": 6}, {"level": 7}]})");
  ASSERT_EQ(host::MapServiceHelpers::QueryJSONRoot(u"Pkg", contents.get(), nullptr, nullptr, root.get(), tileInfo.get(),
                                                   cache.get(), 5, 6, true),
            win::S_OK);
  host::BString text;
  root->Serialize(host::kJSONCompact, text.put());
  Json r = Json::parse(kest::test::U8(std::u16string(text.view())));
  EXPECT_EQ(r["name"], "Pkg");
  EXPECT_EQ(r["fullExtent"]["xmin"], 1);     // its own stays
  EXPECT_EQ(r["initialExtent"]["xmin"], 9);  // the service's fills what it lacks
  EXPECT_EQ(r["minLOD"], 5);
  EXPECT_EQ(r["maxLOD"], 6);
  // Level 0 has scale 591657527.591555 and each level halves it, so level 5 divides by 2^5 = 32
  // and level 6 by 2^6 = 64. The smallest level gives minScale, which is the larger number.
  EXPECT_DOUBLE_EQ(r["minScale"].get<double>(), 591657527.591555 / 32);
  EXPECT_DOUBLE_EQ(r["maxScale"].get<double>(), 591657527.591555 / 64);
  EXPECT_EQ(r["layers"].size(), 1u);
  tileInfo->Serialize(host::kJSONCompact, text.put());
  EXPECT_EQ(Json::parse(kest::test::U8(std::u16string(text.view())))["lods"].size(), 2u);

  // A null folder stands for the test's own one, whose path is known only at run time. Names with
  // either kind of slash, and "..", are refused because they could lead out of the folder.
  const struct {
    const char16_t* folder;
    const char16_t* name;
    win::HRESULT hr;
  } writes[] = {
      {u"", u"root.json", win::E_INVALIDARG},
      {nullptr, u"../root.json", win::E_INVALIDARG},
      {nullptr, u"a\\b.json", win::E_INVALIDARG},
      {nullptr, u"..", win::E_INVALIDARG},
      {u"/no/such/folder", u"root.json", win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND)},
      {nullptr, u"root.json", win::S_OK},
  };
  // Kept in a variable so that the pointer from c_str stays valid through the loop.
  const std::u16string folder = U16(stage.path());
  for (const auto& w : writes)
    EXPECT_EQ(host::MapServiceHelpers::WriteJSONFile(w.folder ? w.folder : folder.c_str(), w.name, root.get()), w.hr)
        << kest::test::U8(w.name);
  EXPECT_EQ(EntriesOf(stage.path()), std::set<std::string>{"root.json"});
  EXPECT_EQ(ReadJson(stage / "root.json")["name"], "Pkg");
}

TEST_F(TileStack, AMapsExtentFollowsItIntoAnotherSpatialReference) {
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(U16(WriteSquareMap(in.path())).c_str()), win::S_OK);
  // GetExtent answers in the reference set last, so this call has to come before it.
  ASSERT_EQ(helper.SetSpatialRef(Reference(3857).get()), win::S_OK);
  win::ComPtr<host::IEnvelope> e;
  ASSERT_EQ(helper.GetExtent(e.put()), win::S_OK);
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  e->QueryCoords(&xmin, &ymin, &xmax, &ymax);
  // 8.50 and 8.58 degrees east, 47.34 and 47.40 north, in metres.
  EXPECT_NEAR(xmin, 946215.67, 0.1);
  EXPECT_NEAR(xmax, 955121.23, 0.1);
  // Mercator stretches northward distances: 0.06 degrees would be about 6679 m at the equator but
  // spans 9862 m here, a factor of about 1.48.
  EXPECT_NEAR(ymin, 5997748.39, 0.1);
  EXPECT_NEAR(ymax, 6007610.41, 0.1);
}

TEST_F(TileStack, TheDocumentAnswersTheExtentOfAMapWithoutOne) {
  const fs::path map = WriteSquareMap(in.path(), "Square", " ");
  win::ComPtr<host::IHostDocument> document;
  ASSERT_EQ(win::CoCreate(host::CLSID_MapDocument, &document), win::S_OK);
  ASSERT_EQ(document->Open(U16(map).c_str(), 0), win::S_OK);
  auto maps = document.As<host::IMapDocument>();
  win::ComPtr<host::ICIMRepository2> repository;
  maps->get_Repository(repository.put());
  win::ComPtr<host::IArray> items, layers;
  // The map's definition is the item to measure; the layer's is fetched to be refused further
  // down.
  repository->GetDefinitions(host::kCIMMapDefinition, items.put());
  repository->GetDefinitions(host::kCIMLayerDefinition, layers.put());
  win::ComPtr<win::IUnknown> item, layer;
  items->get_Element(0, item.put());
  layers->get_Element(0, layer.put());
  win::ComPtr<host::IEnvelope> extent;
  // No reference has been set on this document, so the answer is in degrees: 8.50 and 47.40 are
  // the corner that the test above sees at 946215.67 and 6007610.41 metres.
  ASSERT_EQ(host::MapDocumentItems::GetItemExtent(maps.get(), item.get(), extent.put()), win::S_OK);
  double xmin = 0, ymax = 0;
  extent->get_XMin(&xmin);
  extent->get_YMax(&ymax);
  EXPECT_DOUBLE_EQ(xmin, 8.50);
  EXPECT_DOUBLE_EQ(ymax, 47.40);
  EXPECT_EQ(host::MapDocumentItems::GetItemExtent(maps.get(), layer.get(), extent.put()), win::E_INVALIDARG);
}

TEST_F(TileStack, NamesOfModesAndParts) {
  const struct {
    const char16_t* text;
    win::LONG mode, textMode;
  } modes[] = {{nullptr, host::kAntialiasNone, host::kTextAntialiasNormal},
               {u"FASTEST", host::kAntialiasFastest, host::kTextAntialiasNormal},
               {u"fast", host::kAntialiasFast, host::kTextAntialiasNormal},
               {u"Normal", host::kAntialiasNormal, host::kTextAntialiasNormal},
               {u"best", host::kAntialiasBest, host::kTextAntialiasNormal},
               {u"force", host::kAntialiasNone, host::kTextAntialiasForce},
               {u"Off", host::kAntialiasNone, host::kTextAntialiasOff},
               {u"sharp", host::kAntialiasNone, host::kTextAntialiasNormal}};
  // Each text goes through both parsers, which ignore case. A word that one of them does not know
  // gives its default, none for shapes and normal for text, so "force" changes the text mode alone
  // and "sharp" changes neither.
  for (const auto& m : modes) {
    // The null row has no text to convert, so the message names it "none".
    EXPECT_EQ(host::CacheUtils::String2VrkAA(m.text), m.mode) << (m.text ? kest::test::U8(m.text) : "none");
    EXPECT_EQ(host::CacheUtils::String2VrkTextAA(m.text), m.textMode) << (m.text ? kest::test::U8(m.text) : "none");
  }
  // Part 1 keeps the package's path. Later numbers go in front of the extension, or at the end
  // when there is none.
  EXPECT_EQ(host::CacheUtils::PackagePartPath(u"/o/Old Town.tpkx", 1), u"/o/Old Town.tpkx");
  EXPECT_EQ(host::CacheUtils::PackagePartPath(u"/o/Old Town.tpkx", 12), u"/o/Old Town.part12.tpkx");
  EXPECT_EQ(host::CacheUtils::PackagePartPath(u"Tiles", 2), u"Tiles.part2");
}

}  // namespace
