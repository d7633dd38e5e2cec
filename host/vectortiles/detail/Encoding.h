#pragma once

// Internal to the host library: one vector tile in the open protobuf encoding of vector tiles
// (version 2): layers of features whose geometry is a list of command integers in tile
// coordinates (origin at the tile's top-left corner, y down, 0 to 4096), with their attributes as
// indexes into the layer's keys and values. Also the gzip form of a tile kept in a bundle.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/chartel/detail/Drawing.h"

namespace host::vectortiles {

// Where a tile lies: the world coordinates of its top-left corner and the length of its side.
struct TileFrame {
  double left = 0;
  double top = 0;
  double span = 1;
};

// Tile units kept around the tile when geometries are clipped, so that lines and outlines drawn
// across the tile border join up.
inline constexpr int32_t kTileBuffer = 64;

// Geometry type codes of the encoding.
inline constexpr uint32_t kGeomPoint = 1;
inline constexpr uint32_t kGeomLine = 2;
inline constexpr uint32_t kGeomPolygon = 3;

// One feature's geometry in a tile.
struct TileGeometry {
  uint32_t type = 0;
  std::vector<uint32_t> commands;
};

// The feature clipped to the tile (with its buffer) and quantised into tile coordinates: points
// inside, line pieces of two or more distinct vertices, polygons whose outer rings wind
// clockwise and holes counter-clockwise in tile coordinates (a ring that starts inside the
// current outer ring is one of its holes). False when nothing of it is left in the tile.
bool EncodeGeometry(const tiles::Feature& feature, const TileFrame& frame, TileGeometry* out);

// The features of one layer of one tile, with the layer's keys and values made unique.
class TileLayer {
 public:
  explicit TileLayer(std::string name) : name_(std::move(name)) {}
  // Attributes: strings, booleans, whole numbers (unsigned, or signed when negative) and other
  // numbers keep their type; null is left out; objects and arrays go as their JSON text.
  void AddFeature(uint64_t id, TileGeometry geometry, const docs::Json& properties);
  bool Empty() const { return features_.empty(); }
  // The layer message (version 2, extent 4096).
  std::string Encode() const;

 private:
  struct Feature {
    uint64_t id;
    TileGeometry geometry;
    std::vector<uint32_t> tags;
  };
  uint32_t KeyIndex(const std::string& key);
  uint32_t ValueIndex(const docs::Json& value);

  std::string name_;
  std::vector<Feature> features_;
  std::vector<std::string> keys_;
  std::map<std::string, uint32_t> keyIndex_;
  std::vector<std::string> values_;  // each an encoded value message
  std::map<std::string, uint32_t> valueIndex_;
};

// The tile message of the layers that hold features, in order.
std::string EncodeTile(const std::vector<const TileLayer*>& layers);

// The bytes as a gzip member. Its deflate blocks are stored ones: no compression library is
// among the host's dependencies, and every gzip reader takes them.
std::vector<uint8_t> Gzip(const std::string& bytes);

}  // namespace host::vectortiles
