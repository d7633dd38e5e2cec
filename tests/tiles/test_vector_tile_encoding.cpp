// The tiles the generator writes, read back independently: layers, features at their tile
// coordinates, attributes through the layer's keys and values, clipping at the tile's buffer,
// ring winding, and the bundled form, which is the same tile gzipped.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "host/chartel/TileStore.h"
#include "host/objects/PropertySet.h"
#include "host/vectortiles/VectorTileGenerator.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/tiles/test_vector_tile_fixtures.h"

namespace {

using namespace kest::vector_tile_test;
using kest::builders_test::NewOptions;
using kest::builders_test::SetBool;
using kest::builders_test::SetObject;
using kest::builders_test::SetText;
using kest::builders_test::SetUserDword;
using kest::test::TempDir;
using kest::test::U16;

// The last level is kLevels - 1 = 20, where a tile spans about 38.2 m and can lie wholly inside
// the map's 100 m square, as the clipping test needs.
constexpr int kLevels = 21;  // 0 to 20

// A tile of a bundle read as host/README.md lays the file out: "KESTBNDL", version, packet size,
// tile count, 0, then an (offset, size) entry per tile row by row from the bundle's first tile.
std::string BundleTile(const fs::path& bundle, int64_t row, int64_t column) {
  // Integers are little-endian: u32 starts at the highest byte and works down. Four 32-bit fields
  // follow the 8 bytes of the magic, so the packet size sits at 12 and the index starts at 24. A
  // read past the end throws from data.at.
  const std::string data = kest::test::ReadFile(bundle);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data.at(at + i));
    return v;
  };
  EXPECT_EQ(data.substr(0, 8), "KESTBNDL");
  const uint32_t packet = u32(12);
  EXPECT_EQ(packet, 128u);
  // Row and column count within the bundle, so any tile of the level can be asked for by its own
  // numbers. Row 130, column 5 gives (2 * 128 + 5) * 8 + 24 = 2112.
  const size_t entry = 24 + static_cast<size_t>((row % packet) * packet + column % packet) * 8;
  return data.substr(u32(entry), u32(entry + 4));
}

// Each test gets a freshly written map in its own temp folder. Nothing is generated in SetUp, so a
// test can still change the map's data before it calls Generate.
class VectorTileEncoding : public testing::Test {
 protected:
  void SetUp() override { kest::test::UseFreshRegistry(); }
  void TearDown() override { win::hooks::ResetAll(); }

  // Runs the generator into content/ with one file per tile (or bundles).
  win::HRESULT Generate(bool exploded, const fs::path& content) {
    // The storage form is chosen by the registry and not by an option. It is written on each call,
    // which lets one test generate both forms in turn.
    SetUserDword(u"SOFTWARE\\KEST\\Settings", u"VT_CacheUsesFiles", exploded ? 1 : 0);
    ComPtr<host::IVectorTileGenerator> generator;
    EXPECT_EQ(win::CoCreate(host::CLSID_VectorTileGenerator, &generator), win::S_OK);
    auto options = NewOptions();
    SetText(options.get(), u"InputMapPath", U16(map.map));
    SetText(options.get(), u"StagingLocation", U16(content) + u"/");
    SetObject(options.get(), u"CacheInfo", Scheme(kLevels).get());
    return generator->Generate(options.get());
  }

  std::map<std::string, TileLayerRead> Tile(int level, int64_t row, int64_t column) {
    const fs::path path = exploded / "tile" / std::to_string(level) / std::to_string(row) / (std::to_string(column) + ".pbf");
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    // A missing file is reported by the EXPECT and gives an empty map, so the caller's own checks
    // then fail on the absent layers.
    return fs::is_regular_file(path) ? DecodeTile(kest::test::ReadFile(path)) : std::map<std::string, TileLayerRead>{};
  }

  // Declaration order matters: the map and the output paths are built from dir, so dir has to come
  // first.
  TempDir dir;
  SiteMap map{dir / "map"};
  fs::path exploded = dir / "exploded";
  fs::path bundled = dir / "bundled";
};

TEST_F(VectorTileEncoding, TilesHoldTheLayersFeaturesAtTheirTileCoordinates) {
  ASSERT_EQ(Generate(true, exploded), win::S_OK);
  // At level 14 the whole map lies in one tile.
  const int level = 14;
  // A level 14 tile spans 2445.98 m and the grid's middle is the north-west corner of row 8192,
  // column 8192, so a point 1000 m east and south lies 0.41 of a tile into it.
  const int64_t row = RowOf(-1000, level), column = ColumnOf(1000, level);
  ASSERT_EQ(row, 8192);
  ASSERT_EQ(column, 8192);
  auto layers = Tile(level, row, column);
  ASSERT_EQ(layers.size(), 3u);
  for (const auto& [name, layer] : layers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(layer.version, 2u);
    EXPECT_EQ(layer.extent, 4096u);
    ASSERT_EQ(layer.features.size(), 1u);
    EXPECT_EQ(layer.features[0].id, 1u);
  }

  const TileFeature& site = layers["Sites"].features[0];
  EXPECT_EQ(site.type, 1u);
  ASSERT_EQ(site.parts.size(), 1u);
  // 1000 / 2445.98 * 4096 = 1674.58, so the point is expected at (1675, 1675). Tile y grows
  // southwards, which turns world y -1000 positive.
  EXPECT_EQ(site.parts[0], (std::vector<Vertex>{InTile(1000, -1000, level, row, column)}));
  // Every attribute with its type; null is left out.
  EXPECT_EQ(site.attributes, (Json{{"name", "Well"}, {"height", 12}, {"depth", -3}, {"ratio", 0.5}, {"open", true}}));
  // nlohmann compares numbers by value across types, so 12 stored as a double would pass the
  // comparison above. These checks pin the stored type.
  EXPECT_TRUE(site.attributes["height"].is_number_unsigned());
  EXPECT_TRUE(site.attributes["depth"].is_number_integer());
  EXPECT_TRUE(site.attributes["ratio"].is_number_float());

  const TileFeature& lane = layers["Paths"].features[0];
  EXPECT_EQ(lane.type, 2u);
  EXPECT_EQ(lane.parts, (std::vector<std::vector<Vertex>>{
                            {InTile(900, -950, level, row, column), InTile(1100, -950, level, row, column)}}));
  EXPECT_EQ(lane.attributes, (Json{{"name", "Lane"}}));

  // Both rings of the source polygon run counterclockwise with y up, which gives a negative area
  // in tile coordinates. The positive area asked of the outer ring therefore means that the
  // generator sets the winding by the ring's role instead of copying the input's.
  const TileFeature& yard = layers["Blocks"].features[0];
  EXPECT_EQ(yard.type, 3u);
  ASSERT_EQ(yard.parts.size(), 2u);
  EXPECT_EQ(yard.closed, (std::vector<bool>{true, true}));
  EXPECT_GT(DoubleArea(yard.parts[0]), 0) << "the outer ring winds clockwise in tile coordinates";
  EXPECT_LT(DoubleArea(yard.parts[1]), 0) << "the hole winds the other way";
  // A set, so the ring may start at any vertex. It would hide a repeated vertex, which is why the
  // count of 4 is checked as well.
  const std::set<Vertex> outer(yard.parts[0].begin(), yard.parts[0].end());
  EXPECT_EQ(outer, (std::set<Vertex>{InTile(950, -1050, level, row, column), InTile(1050, -1050, level, row, column),
                                     InTile(1050, -950, level, row, column), InTile(950, -950, level, row, column)}));
  EXPECT_EQ(yard.parts[0].size(), 4u) << "the ring's closing vertex is left to ClosePath";
}

TEST_F(VectorTileEncoding, GeometriesAreClippedToTheTileAndItsBuffer) {
  ASSERT_EQ(Generate(true, exploded), win::S_OK);
  const int level = 20;
  // A tile wholly inside the square, away from its hole: the ring is the buffered tile itself.
  {
    // This tile covers 955.46 to 993.68 m east and south. Its buffer adds about 0.6 m, which still
    // clears the square's edge at 950, the hole at 1030, the lane at -950 and the point at 1000,
    // so one layer is left.
    const int64_t row = RowOf(-975, level), column = ColumnOf(975, level);
    auto layers = Tile(level, row, column);
    ASSERT_EQ(layers.size(), 1u);
    const TileFeature& yard = layers["Blocks"].features.at(0);
    ASSERT_EQ(yard.parts.size(), 1u);
    // The buffer reaches 64 units past each side, so the corners lie at -64 and 4096 + 64 = 4160.
    EXPECT_EQ(std::set<Vertex>(yard.parts[0].begin(), yard.parts[0].end()),
              (std::set<Vertex>{{-64, -64}, {4160, -64}, {4160, 4160}, {-64, 4160}}));
    EXPECT_GT(DoubleArea(yard.parts[0]), 0);
  }
  // A tile the lane crosses: its piece runs from buffer edge to buffer edge.
  {
    // The row is now the one holding y -950. The lane runs from 900 to 1100, past both sides of
    // this tile, so both of its ends are cut.
    const int64_t row = RowOf(-950, level), column = ColumnOf(975, level);
    auto layers = Tile(level, row, column);
    const TileFeature& lane = layers["Paths"].features.at(0);
    ASSERT_EQ(lane.parts.size(), 1u);
    ASSERT_EQ(lane.parts[0].size(), 2u);
    const int64_t y = InTile(975, -950, level, row, column).second;
    EXPECT_EQ(lane.parts[0][0], (Vertex{-64, y}));
    EXPECT_EQ(lane.parts[0][1], (Vertex{4160, y}));
  }
  // No coordinate of any tile of the level leaves the buffer.
  for (const auto& rowFolder : fs::directory_iterator(exploded / "tile" / std::to_string(level)))
    for (const auto& file : fs::directory_iterator(rowFolder.path()))
      for (const auto& [name, layer] : DecodeTile(kest::test::ReadFile(file.path())))
        for (const TileFeature& f : layer.features)
          for (const auto& part : f.parts)
            for (const Vertex& v : part) {
              EXPECT_GE(std::min(v.first, v.second), -64) << file.path();
              EXPECT_LE(std::max(v.first, v.second), 4160) << file.path();
            }
}

TEST_F(VectorTileEncoding, ABundleHoldsEachTileGzipped) {
  ASSERT_EQ(Generate(true, exploded), win::S_OK);
  ASSERT_EQ(Generate(false, bundled), win::S_OK);
  // The two vectors are filled in step, so index i is the same tile in both and a single Gunzip
  // call can serve them all.
  std::vector<std::string> bundledTiles, files;
  for (int level : {0, 9, 14, 20}) {
    const fs::path levelFolder = exploded / "tile" / std::to_string(level);
    for (const auto& rowFolder : fs::directory_iterator(levelFolder))
      for (const auto& file : fs::directory_iterator(rowFolder.path())) {
        const win::LONG row = std::stol(rowFolder.path().filename().string());
        const win::LONG column = std::stol(file.path().stem().string());
        const fs::path bundle = bundled / "tile" / kest::test::U8(host::LevelFolderName(level)) /
                                kest::test::U8(host::BundleFileName(row, column, 128));
        bundledTiles.push_back(BundleTile(bundle, row, column));
        files.push_back(kest::test::ReadFile(file.path()));
      }
  }
  // More than 4 files over four levels means that at least one level gave several tiles.
  EXPECT_GT(files.size(), 4u);
  EXPECT_EQ(Gunzip(bundledTiles), files);
  // Nothing but bundles in the bundled form, nothing but tiles in the other.
  for (const auto& e : fs::recursive_directory_iterator(bundled / "tile"))
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().extension(), ".bundle") << e.path();
    }
  for (const auto& e : fs::recursive_directory_iterator(exploded / "tile"))
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().extension(), ".pbf") << e.path();
    }
}

TEST_F(VectorTileEncoding, TheStyleAndTheTileMapNameWhatWasWritten) {
  ASSERT_EQ(Generate(true, exploded), win::S_OK);
  const Json style = ReadJsonFile(exploded / "resources" / "styles" / "root.json");
  EXPECT_EQ(style["version"], 8);
  std::vector<std::pair<std::string, std::string>> layers;
  for (const Json& layer : style["layers"]) {
    EXPECT_EQ(layer["id"], layer["source-layer"]);
    layers.emplace_back(layer["source-layer"], layer["type"]);
  }
  EXPECT_EQ(layers, (std::vector<std::pair<std::string, std::string>>{
                        {"Sites", "circle"}, {"Paths", "line"}, {"Blocks", "fill"}}));

  const Json tileMap = ReadJsonFile(exploded / "tilemap" / "root.json");
  ASSERT_EQ(tileMap["levels"].size(), static_cast<size_t>(kLevels));
  for (const Json& level : tileMap["levels"]) {
    // tile[0] is the row and tile[1] the column, like the folder and file names on disk. Comparing
    // whole sets finds a tile listed but not written as well as one written but not listed.
    std::set<std::pair<int64_t, int64_t>> listed, onDisk;
    for (const Json& tile : level["tiles"]) listed.insert(std::pair{tile[0].get<int64_t>(), tile[1].get<int64_t>()});
    const fs::path folder = exploded / "tile" / std::to_string(level["level"].get<int>());
    for (const auto& rowFolder : fs::directory_iterator(folder))
      for (const auto& file : fs::directory_iterator(rowFolder.path()))
        onDisk.insert({std::stoll(rowFolder.path().filename().string()), std::stoll(file.path().stem().string())});
    EXPECT_EQ(listed, onDisk) << "level " << level["level"];
    EXPECT_FALSE(listed.empty());
  }
}

TEST_F(VectorTileEncoding, TheGeneratorRefusesWhatItCannotCook) {
  ComPtr<host::IVectorTileGenerator> generator;
  ASSERT_EQ(win::CoCreate(host::CLSID_VectorTileGenerator, &generator), win::S_OK);
  ComPtr<host::ICacheInfo> noScheme;
  ASSERT_EQ(win::CoCreate(host::CLSID_CacheInfo, &noScheme), win::S_OK);
  // A real cache description whose scheme has been taken away, unlike the nullptr case, where the
  // option is not set at all.
  noScheme->putref_TileCacheInfo(nullptr);
  struct Case {
    const char* name;
    bool map, folder;
    ComPtr<host::ICacheInfo> cacheInfo;
    win::HRESULT expected;
  };
  // For the last case: a level 30 tile spans about 0.0373 m, so the 100 m square needs some 2679
  // tiles a side, over 7 million against 2^20 = 1048576.
  const Case cases[] = {
      {"no map", false, true, Scheme(3), win::E_INVALIDARG},
      {"no content folder", true, false, Scheme(3), win::E_INVALIDARG},
      {"no cache description", true, true, nullptr, win::E_INVALIDARG},
      {"a description without a scheme", true, true, noScheme, win::E_INVALIDARG},
      // Level 30 cuts the square into far too many tiles.
      {"a level of more than 2^20 tiles", true, true, Scheme(1, 30), win::E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    auto options = NewOptions();
    if (c.map) SetText(options.get(), u"InputMapPath", U16(map.map));
    if (c.folder) SetText(options.get(), u"StagingLocation", out.u16() + u"/");
    if (c.cacheInfo) SetObject(options.get(), u"CacheInfo", c.cacheInfo.get());
    EXPECT_EQ(generator->Generate(options.get()), c.expected);
  }
  EXPECT_EQ(generator->Generate(nullptr), win::E_INVALIDARG);
}

// Data files are the user's: members of other types than GeoJSON has them leave out what they
// describe, never end the process.
TEST_F(VectorTileEncoding, DataMembersOfOtherTypesAreLeftOut) {
  // Replaces files the fixture has already written, so it has to come before Generate. nlohmann's
  // typed getters throw when a number or an array stands where a string is asked for, and no such
  // throw may escape the generator.
  map.Write("sites.geojson", Json{{"type", 5}});
  map.Write("paths.geojson", Json{{"type", "FeatureCollection"},
                                  {"features", Json::array({Json{{"type", "Feature"},
                                                                 {"geometry", Json{{"type", Json::array({"LineString"})},
                                                                                   {"coordinates", 3}}}}})}});
  ASSERT_EQ(Generate(true, exploded), win::S_OK);
  const auto layers = Tile(14, 8192, 8192);
  ASSERT_TRUE(layers.count("Blocks"));
  // blocks.geojson is untouched, so a layer with unusable data must not cost its neighbour any
  // features. For the other two, a missing layer and an empty one are both accepted.
  EXPECT_EQ(layers.at("Blocks").features.size(), 1u);
  EXPECT_FALSE(layers.count("Sites") && !layers.at("Sites").features.empty());
  EXPECT_FALSE(layers.count("Paths") && !layers.at("Paths").features.empty());
}

}  // namespace
