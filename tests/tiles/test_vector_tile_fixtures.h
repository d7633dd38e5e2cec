/*
 * Builds the input for the vector tile tests and decodes the generator's output without using the
 * generator's own code. SiteMap writes the data files and the map naming them. Scheme derives its
 * levels from the constants that InTile, RowOf and ColumnOf also use, so expected positions and
 * the tiling agree. On the way back, DecodeTile splits a tile into layers, passes each feature's
 * commands to DecodeGeometry, and joins tags to keys and values once the layer is read. Gunzip
 * unpacks bundled tiles. Checks in helpers that return a value are EXPECTs, so such helpers carry
 * on after a failure.
 */
#pragma once

// Fixtures of the vector tile tests: a tiling scheme of 512-pixel tiles over Pseudo-Mercator, a
// small map of three layers in its coordinates, and an independent reading of the tiles: the
// protobuf wire format taken apart with protozero's reader, the geometry commands decoded here
// from the encoding's rules, and gzip undone by python3.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <protozero/pbf_reader.hpp>

#include "host/chartel/CacheInfo.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/com.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace kest::vector_tile_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using win::ComPtr;

// Level 0 is one tile of 512 pixels over the whole grid; each level halves the resolution.
inline constexpr double kOrigin = 20037508.342787;
// 512 * kResolution0 is the grid's full width, 40075016.69 m, which is twice kOrigin. Change one
// without the other and the level 0 tile no longer covers the grid.
inline constexpr double kResolution0 = 78271.51696402048;
// The scale at 96 dots per inch: kResolution0 * 96 / 0.0254 = 295828763.8.
inline constexpr double kScale0 = 295828763.79577476;

// Dividing by a power of two is exact in binary floating point, so halving adds no error from
// level to level. SpanOf(14) is 2445.98 m and SpanOf(20) 38.22 m.
inline double ScaleOf(int level) { return kScale0 / std::ldexp(1.0, level); }
inline double SpanOf(int level) { return 512 * kResolution0 / std::ldexp(1.0, level); }

inline ComPtr<host::ISpatialReference> Mercator() {
  ComPtr<host::ISpatialReferenceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_SpatialReferenceFactory, &factory), win::S_OK);
  ComPtr<host::ISpatialReference> reference;
  EXPECT_EQ(factory->CreateSpatialReference(3857, reference.put()), win::S_OK);
  return reference;
}

// Levels first .. first + count - 1.
inline ComPtr<host::ICacheInfo> Scheme(int count, int first = 0) {
  ComPtr<host::ICacheInfo> info;
  EXPECT_EQ(win::CoCreate(host::CLSID_CacheInfo, &info), win::S_OK);
  // The scheme is changed in place and not put back, so get_TileCacheInfo has to hand out the
  // object that info itself holds.
  ComPtr<host::ITileCacheInfo> scheme;
  EXPECT_EQ(info->get_TileCacheInfo(scheme.put()), win::S_OK);
  scheme->putref_SpatialReference(Mercator().get());
  scheme->PutOrigin(-kOrigin, kOrigin);
  // Clears any levels a new scheme starts with, so the loop's levels are the whole list.
  // Scheme(13) gives 0 to 12, Scheme(1, 30) level 30 alone.
  scheme->RemoveAllLODs();
  for (int level = first; level < first + count; ++level)
    EXPECT_EQ(scheme->AddLOD(level, ScaleOf(level), kResolution0 / std::ldexp(1.0, level)), win::S_OK);
  return info;
}

inline ComPtr<host::IEnvelope> Envelope(double xmin, double ymin, double xmax, double ymax) {
  ComPtr<host::IEnvelope> e;
  EXPECT_EQ(win::CoCreate(host::CLSID_Envelope, &e), win::S_OK);
  e->PutCoords(xmin, ymin, xmax, ymax);
  e->putref_SpatialReference(Mercator().get());
  return e;
}

// The map: a point, a line and a square with a small hole, in Pseudo-Mercator metres just south
// east of the grid's middle (so that at level 14 all of it lies in tile row 8192, column 8192).
struct SiteMap {
  explicit SiteMap(const fs::path& folder) : folder(folder), map(folder / "Site.mapx") {
    auto collection = [](const Json& geometry, const Json& properties) {
      return Json{{"type", "FeatureCollection"},
                  {"features", Json::array({Json{{"type", "Feature"}, {"properties", properties}, {"geometry", geometry}}})}};
    };
    Write("sites.geojson", collection({{"type", "Point"}, {"coordinates", {1000, -1000}}},
                                      {{"name", "Well"}, {"height", 12}, {"depth", -3}, {"ratio", 0.5}, {"open", true},
                                       {"note", nullptr}}));
    Write("paths.geojson", collection({{"type", "LineString"}, {"coordinates", {{900, -950}, {1100, -950}}}},
                                      {{"name", "Lane"}}));
    // Both rings repeat their first vertex at the end and both run counterclockwise with y up, so
    // the hole is known by its place as second ring and not by its winding.
    Write("blocks.geojson",
          collection({{"type", "Polygon"},
                      {"coordinates", {{{950, -1050}, {1050, -1050}, {1050, -950}, {950, -950}, {950, -1050}},
                                       {{1030, -1040}, {1040, -1040}, {1040, -1030}, {1030, -1030}, {1030, -1040}}}}},
                     {{"name", "Yard"}}));
    Json definitions = Json::array();
    Json uris = Json::array();
    for (const char* name : {"Sites", "Paths", "Blocks"}) {
      std::string lower = name;
      // Gives the file names written above: Sites becomes sites.geojson. A layer added to this
      // list needs its own Write call.
      lower[0] = static_cast<char>(std::tolower(lower[0]));
      const std::string uri = "kest:layer/" + lower;
      uris.push_back(uri);
      definitions.push_back({{"uri", uri},
                             {"type", "layer"},
                             {"kind", "feature"},
                             {"name", name},
                             {"dataSource", {{"path", lower + ".geojson"}}},
                             {"spatialReference", 3857}});
    }
    Json doc = {{"type", "KestMap"},
                {"version", "V3.7.0"},
                {"release", 370},
                {"maps", Json::array({Json{{"uri", "kest:map/site"},
                                           {"name", "Site"},
                                           {"viewingMode", "map"},
                                           {"spatialReference", 3857},
                                           {"extent", {{"xmin", 900}, {"ymin", -1050}, {"xmax", 1100}, {"ymax", -950}}},
                                           {"layers", uris},
                                           {"tables", Json::array()}}})},
                {"definitions", definitions}};
    test::WriteFile(map, doc.dump(2));
  }
  // Tests also call this after construction to replace a layer's data; the map document stays as
  // it is.
  void Write(const std::string& name, const Json& json) const { test::WriteFile(folder / name, json.dump()); }

  fs::path folder;
  fs::path map;
};

// ---- reading tiles back ------------------------------------------------------------------------

using Vertex = std::pair<int64_t, int64_t>;

struct TileFeature {
  uint64_t id = 0;
  uint32_t type = 0;
  std::vector<std::vector<Vertex>> parts;  // one per MoveTo
  std::vector<bool> closed;                // per part: ended with ClosePath
  Json attributes = Json::object();
};

// The defaults stand for fields a layer leaves out, so a version of 2 must have been read from the
// tile.
struct TileLayerRead {
  uint32_t version = 1;
  uint32_t extent = 4096;
  std::vector<TileFeature> features;
};

// Keeps the stored type: a uint64 becomes an unsigned Json number and a sint64 a signed one, which
// the type checks rely on. A message with no known field gives null. Each field must be read or
// skipped before the next.
inline Json ReadValue(protozero::pbf_reader value) {
  Json out;
  while (value.next()) switch (value.tag()) {
      case 1: out = value.get_string(); break;
      case 2: out = value.get_float(); break;
      case 3: out = value.get_double(); break;
      case 4: out = value.get_int64(); break;
      case 5: out = value.get_uint64(); break;
      case 6: out = value.get_sint64(); break;
      case 7: out = value.get_bool(); break;
      default: value.skip();
    }
  return out;
}

// The lowest bit carries the sign: 0, 1, 2, 3 become 0, -1, 1, -2. For 127 it is 63 ^ -1 = -64.
inline int64_t Unzigzag(uint32_t n) { return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1); }

// The commands of a feature: MoveTo starts a part at each of its points, LineTo extends the
// part, ClosePath closes it; every parameter is relative to the cursor.
inline void DecodeGeometry(const std::vector<uint32_t>& commands, TileFeature* f) {
  // The cursor starts at the tile's corner for each feature and carries over from part to part.
  // Resetting it at a MoveTo would misplace the later parts.
  int64_t x = 0, y = 0;
  for (size_t i = 0; i < commands.size();) {
    // The low 3 bits are the command and the rest its repeat count: 9 is one MoveTo, 26 three
    // LineTo, 15 one ClosePath.
    const uint32_t id = commands[i] & 7, count = commands[i] >> 3;
    ++i;
    if (id == 7) {
      ASSERT_FALSE(f->closed.empty());
      f->closed.back() = true;
      continue;
    }
    ASSERT_TRUE(id == 1 || id == 2) << "command " << id;
    // Guards the reads at i and i + 1 below. count has 29 bits, so 2 * count cannot overflow.
    ASSERT_LE(i + 2 * count, commands.size());
    for (uint32_t k = 0; k < count; ++k, i += 2) {
      x += Unzigzag(commands[i]);
      y += Unzigzag(commands[i + 1]);
      // A MoveTo with a count of 3 gives three parts of one vertex each, which is how a multipoint
      // is stored.
      if (id == 1) {
        f->parts.emplace_back();
        f->closed.push_back(false);
      }
      ASSERT_FALSE(f->parts.empty());
      f->parts.back().push_back({x, y});
    }
  }
}

inline std::map<std::string, TileLayerRead> DecodeTile(const std::string& bytes) {
  std::map<std::string, TileLayerRead> out;
  // pbf_reader keeps a view into bytes and copies nothing, so bytes must outlive the readers made
  // from it.
  protozero::pbf_reader tile(bytes);
  while (tile.next()) {
    if (tile.tag() != 3) {
      tile.skip();
      continue;
    }
    protozero::pbf_reader layer = tile.get_message();
    std::string name;
    TileLayerRead read;
    std::vector<std::string> keys;
    std::vector<Json> values;
    // Features wait here until the layer is read to its end, because protobuf does not fix the
    // order of fields: keys and values may follow the features that point to them.
    std::vector<std::pair<TileFeature, std::vector<uint32_t>>> features;  // with their tags
    while (layer.next()) switch (layer.tag()) {
        case 1: name = layer.get_string(); break;
        case 3: keys.push_back(layer.get_string()); break;
        case 4: values.push_back(ReadValue(layer.get_message())); break;
        case 5: read.extent = layer.get_uint32(); break;
        case 15: read.version = layer.get_uint32(); break;
        case 2: {
          protozero::pbf_reader feature = layer.get_message();
          TileFeature f;
          std::vector<uint32_t> tags, commands;
          while (feature.next()) switch (feature.tag()) {
              case 1: f.id = feature.get_uint64(); break;
              case 2:
                for (uint32_t t : feature.get_packed_uint32()) tags.push_back(t);
                break;
              case 3: f.type = static_cast<uint32_t>(feature.get_enum()); break;
              case 4:
                for (uint32_t c : feature.get_packed_uint32()) commands.push_back(c);
                break;
              default: feature.skip();
            }
          DecodeGeometry(commands, &f);
          features.emplace_back(std::move(f), std::move(tags));
          break;
        }
        default: layer.skip();
      }
    for (auto& [f, tags] : features) {
      EXPECT_EQ(tags.size() % 2, 0u);
      for (size_t i = 0; i + 1 < tags.size(); i += 2) {
        EXPECT_LT(tags[i], keys.size());
        EXPECT_LT(tags[i + 1], values.size());
        // The bounds are tested again because EXPECT reports and goes on. Tags come in pairs: 2, 5
        // means keys[2] with values[5].
        if (tags[i] < keys.size() && tags[i + 1] < values.size()) f.attributes[keys[tags[i]]] = values[tags[i + 1]];
      }
      read.features.push_back(std::move(f));
    }
    EXPECT_FALSE(out.count(name)) << "layer " << name << " twice in one tile";
    out[name] = std::move(read);
  }
  return out;
}

// Twice the area by the surveyor's formula in tile coordinates: positive for outer rings.
inline int64_t DoubleArea(const std::vector<Vertex>& ring) {
  // The modulo joins the last vertex to the first, as decoded rings do not repeat it. (0,0),
  // (1,0), (1,1), (0,1) is clockwise with y down and gives 2. An empty ring gives 0.
  int64_t sum = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Vertex& a = ring[i];
    const Vertex& b = ring[(i + 1) % ring.size()];
    sum += a.first * b.second - b.first * a.second;
  }
  return sum;
}

// A world point in the tile coordinates of (level, row, column), rounded.
inline Vertex InTile(double x, double y, int level, int64_t row, int64_t column) {
  const double span = SpanOf(level);
  const double left = -kOrigin + column * span, top = kOrigin - row * span;
  return {std::lround((x - left) / span * 4096), std::lround((top - y) / span * 4096)};
}
// A point on a shared edge belongs to the tile east of it, and in RowOf to the one south of it.
inline int64_t ColumnOf(double x, int level) { return static_cast<int64_t>(std::floor((x + kOrigin) / SpanOf(level))); }
inline int64_t RowOf(double y, int level) { return static_cast<int64_t>(std::floor((kOrigin - y) / SpanOf(level))); }

// gzip undone by python3's gzip module, for each of the members (one python3 for all).
inline std::vector<std::string> Gunzip(const std::vector<std::string>& members) {
  test::TempDir dir;
  for (size_t i = 0; i < members.size(); ++i) test::WriteFile(dir / std::to_string(i), members[i]);
  const std::string command =
      "python3 -c \"import gzip,sys; [open(p+'.out','wb').write(gzip.decompress(open(p,'rb').read())) for p in sys.argv[1:]]\"";
  std::string arguments;
  for (size_t i = 0; i < members.size(); ++i) arguments += " " + builders_test::Quote(dir / std::to_string(i));
  std::string output;
  EXPECT_EQ(test::Run(command + arguments, &output), 0) << output;
  std::vector<std::string> out;
  for (size_t i = 0; i < members.size(); ++i) {
    const fs::path result = dir / (std::to_string(i) + ".out");
    // The python3 run ends at the first bad member, so later ones have no .out file. The empty
    // string keeps the result as long as the input.
    out.push_back(fs::exists(result) ? test::ReadFile(result) : std::string());
  }
  return out;
}

inline Json ReadJsonFile(const fs::path& path) { return Json::parse(test::ReadFile(path)); }

// Json is the ordered type, so names come in the order of the file and tests can check that order.
inline std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

}  // namespace kest::vector_tile_test
