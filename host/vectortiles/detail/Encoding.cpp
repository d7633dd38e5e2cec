// Vector tiles in the protobuf encoding: clipping, quantising, command geometries, layers.

#include "host/vectortiles/detail/Encoding.h"

#include <algorithm>
#include <cmath>

#include <protozero/pbf_writer.hpp>

#include "host/chartel/detail/TileWriting.h"
#include "host/vectortiles/VectorTileGenerator.h"

namespace host::vectortiles {
namespace {

using tiles::Feature;
using tiles::Point2;

// Message fields of the encoding.
enum : protozero::pbf_tag_type {
  // Field numbers of the Mapbox Vector Tile format. Each message type numbers its own fields,
  // which is why values repeat across the groups; changing one makes tiles unreadable to clients.
  kTileLayers = 3,
  kLayerName = 1,
  kLayerFeatures = 2,
  kLayerKeys = 3,
  kLayerValues = 4,
  kLayerExtent = 5,
  kLayerVersion = 15,
  kFeatureId = 1,
  kFeatureTags = 2,
  kFeatureType = 3,
  kFeatureGeometry = 4,
  kValueString = 1,
  kValueDouble = 3,
  kValueUint = 5,
  kValueSint = 6,
  kValueBool = 7,
};

// Command ids, which fill the low three bits of a command integer.
constexpr uint32_t kMoveTo = 1;
constexpr uint32_t kLineTo = 2;
constexpr uint32_t kClosePath = 7;

// The clipping box reaches past the tile by the buffer on every side, so lines and fills run on
// beyond the edge and show no seam there.
constexpr double kLow = -kTileBuffer;
constexpr double kHigh = static_cast<double>(kVectorTileExtent) + kTileBuffer;

struct P {
  double x, y;
};
struct Q {
  int32_t x, y;
  bool operator==(const Q&) const = default;
};

// Moves a map point into tile units and flips y, which grows upwards on the map and downwards in
// the tile. In a frame with left 0, top 1000 and span 1000, the point (250, 750) becomes (1024,
// 1024).
P ToTile(const Point2& p, const TileFrame& f) {
  return {(p.first - f.left) / f.span * kVectorTileExtent, (f.top - p.second) / f.span * kVectorTileExtent};
}

// The borders count as inside, and so does the buffer, so a point near a tile edge also appears in
// the neighbouring tile.
bool Inside(const P& p) { return p.x >= kLow && p.x <= kHigh && p.y >= kLow && p.y <= kHigh; }

// Expects clipped points: the box keeps the rounded values well within 32 bits.
Q Quantise(const P& p) { return {static_cast<int32_t>(std::lround(p.x)), static_cast<int32_t>(std::lround(p.y))}; }

// The part of segment a-b inside the box, as the parameters t0 <= t1 along it (Liang-Barsky).
bool ClipSegment(const P& a, const P& b, double* t0, double* t1) {
  // The caller must set t0 to 0 and t1 to 1 beforehand; each side of the box can only narrow that
  // range.
  const double dx = b.x - a.x, dy = b.y - a.y;
  // One entry per side: low x, high x, low y, high y. A negative p means that the segment heads
  // inwards across that side, a positive one outwards; q is the distance of a from the side,
  // negative when a lies outside it.
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - kLow, kHigh - a.x, a.y - kLow, kHigh - a.y};
  for (int k = 0; k < 4; ++k) {
    // Parallel to this side, so there is no crossing to compute and no division by zero: the
    // segment is either wholly beyond the side or not limited by it.
    if (p[k] == 0) {
      if (q[k] < 0) return false;
      continue;
    }
    const double r = q[k] / p[k];
    // An inward crossing raises t0, an outward one lowers t1, and the segment misses the box once
    // they pass each other. If a lies 25 units before the high x side and dx is 100, r is 0.25 and
    // t1 drops to 0.25.
    if (p[k] < 0) {
      if (r > *t1) return false;
      *t0 = std::max(*t0, r);
    } else {
      if (r < *t0) return false;
      *t1 = std::min(*t1, r);
    }
  }
  return true;
}

P Along(const P& a, const P& b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// The pieces of a line inside the box.
std::vector<std::vector<P>> ClipLine(const std::vector<P>& line) {
  std::vector<std::vector<P>> pieces;
  std::vector<P> current;
  // Keeps a piece only if it has two vertices. The clear matters after the move too, since a
  // moved-from vector has no guaranteed content.
  auto flush = [&] {
    if (current.size() >= 2) pieces.push_back(std::move(current));
    current.clear();
  };
  for (size_t i = 1; i < line.size(); ++i) {
    double t0 = 0, t1 = 1;
    if (!ClipSegment(line[i - 1], line[i], &t0, &t1)) {
      flush();
      continue;
    }
    // A segment that enters the box starts a new piece.
    if (t0 > 0) flush();
    // Only the first segment of a piece adds its start; later ones begin where the one before
    // ended. A line that leaves the box and comes back thus gives two pieces.
    if (current.empty()) current.push_back(Along(line[i - 1], line[i], t0));
    current.push_back(Along(line[i - 1], line[i], t1));
    if (t1 < 1) flush();
  }
  flush();
  return pieces;
}

// A ring clipped to the box, one edge after the other (Sutherland-Hodgman); the ring is open
// (its first vertex is not repeated at the end).
std::vector<P> ClipRing(std::vector<P> ring) {
  // One side of the box: the test for being within it and the point where an edge crosses it. The
  // cross function runs only for end points on different sides, so its divisor is never zero.
  struct Edge {
    bool (*in)(const P&);
    P (*cross)(const P&, const P&);
  };
  static const Edge edges[4] = {
      {[](const P& p) { return p.x >= kLow; },
       [](const P& a, const P& b) { return Along(a, b, (kLow - a.x) / (b.x - a.x)); }},
      {[](const P& p) { return p.x <= kHigh; },
       [](const P& a, const P& b) { return Along(a, b, (kHigh - a.x) / (b.x - a.x)); }},
      {[](const P& p) { return p.y >= kLow; },
       [](const P& a, const P& b) { return Along(a, b, (kLow - a.y) / (b.y - a.y)); }},
      {[](const P& p) { return p.y <= kHigh; },
       [](const P& a, const P& b) { return Along(a, b, (kHigh - a.y) / (b.y - a.y)); }},
  };
  for (const Edge& edge : edges) {
    // A ring lying wholly beyond one side is empty by now, and taking back() of it would be
    // undefined.
    if (ring.empty()) break;
    std::vector<P> out;
    // Starting from the last vertex handles the edge that closes the ring.
    P previous = ring.back();
    bool previousIn = edge.in(previous);
    for (const P& p : ring) {
      const bool in = edge.in(p);
      // The crossing goes in before the vertex itself, which keeps the ring's order when an edge
      // comes back inside.
      if (in != previousIn) out.push_back(edge.cross(previous, p));
      if (in) out.push_back(p);
      previous = p;
      previousIn = in;
    }
    ring = std::move(out);
  }
  return ring;
}

// Quantised vertices without repeats; a ring also loses a last vertex equal to its first.
std::vector<Q> QuantiseAll(const std::vector<P>& points, bool ring) {
  std::vector<Q> out;
  for (const P& p : points) {
    Q q = Quantise(p);
    // Close vertices can round to the same grid point: x values of 10.2 and 10.4 both give 10, and
    // the second is dropped if y agrees as well.
    if (out.empty() || !(out.back() == q)) out.push_back(q);
  }
  while (ring && out.size() > 1 && out.back() == out.front()) out.pop_back();
  return out;
}

// Twice the ring's area by the surveyor's formula; positive for a clockwise ring in tile
// coordinates (y down).
int64_t DoubleArea(const std::vector<Q>& ring) {
  // The square (0,0), (10,0), (10,10), (0,10) sums to 200, twice its area of 100, and is positive
  // because it runs clockwise on screen.
  int64_t sum = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Q& a = ring[i];
    const Q& b = ring[(i + 1) % ring.size()];
    sum += int64_t{a.x} * b.y - int64_t{b.x} * a.y;
  }
  return sum;
}

// Even-odd test of a point against a ring in world coordinates.
bool InRing(const Point2& p, const std::vector<Point2>& ring) {
  bool in = false;
  // For an empty ring j wraps around, but the loop body never runs.
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point2& a = ring[i];
    const Point2& b = ring[j];
    // Counts the edges crossed by a ray towards greater x. Comparing both ends in the same strict
    // way counts a shared vertex once, and it rules out horizontal edges, whose height difference
    // of zero is the divisor below.
    if ((a.second > p.second) != (b.second > p.second) &&
        p.first < (b.first - a.first) * (p.second - a.second) / (b.second - a.second) + a.first)
      in = !in;
  }
  return in;
}

// The id sits in the low three bits with the repeat count above it: a MoveTo for one point is 9, a
// LineTo for three is 26.
uint32_t Command(uint32_t id, size_t count) { return (id & 0x7u) | (static_cast<uint32_t>(count) << 3); }
// Interleaves signs so that small negative numbers stay short as varints: 0, -1, 1, -2 become 0,
// 1, 2, 3.
uint32_t ZigZag(int32_t n) { return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31); }

// Command integers with the cursor that their parameters are relative to.
class CommandWriter {
 public:
  // Use one writer for a whole geometry: the cursor starts at (0, 0) and carries on from part to
  // part, so a fresh writer for a second ring would misplace it.
  explicit CommandWriter(std::vector<uint32_t>* out) : out_(out) {}
  // Writes each point as its difference from the previous one. A MoveTo with (5,7) and (8,7) on a
  // new writer gives 17, 10, 14, 6, 0.
  void Points(uint32_t command, const Q* first, size_t count) {
    out_->push_back(Command(command, count));
    for (size_t i = 0; i < count; ++i) {
      out_->push_back(ZigZag(first[i].x - x_));
      out_->push_back(ZigZag(first[i].y - y_));
      x_ = first[i].x;
      y_ = first[i].y;
    }
  }
  // Needs at least two points; EncodeGeometry and TileRing check this before calling. Closing
  // leaves the cursor at the last vertex, as the format demands, so x_ and y_ stay as they are.
  void Path(const std::vector<Q>& points, bool close) {
    Points(kMoveTo, points.data(), 1);
    Points(kLineTo, points.data() + 1, points.size() - 1);
    if (close) out_->push_back(Command(kClosePath, 1));
  }

 private:
  std::vector<uint32_t>* out_;
  int32_t x_ = 0, y_ = 0;
};

std::vector<P> InTile(const std::vector<Point2>& part, const TileFrame& frame, bool ring) {
  std::vector<P> out;
  out.reserve(part.size());
  for (const Point2& p : part) out.push_back(ToTile(p, frame));
  // Drops the repeated closing vertex, since ClipRing expects an open ring. Exact comparison works
  // because equal inputs convert to equal results.
  if (ring && out.size() > 1 && out.back().x == out.front().x && out.back().y == out.front().y) out.pop_back();
  return out;
}

// A ring ready for the tile, wound as asked; empty when clipping or quantising leaves no area.
std::vector<Q> TileRing(const std::vector<Point2>& ring, const TileFrame& frame, bool outer) {
  std::vector<Q> q = QuantiseAll(ClipRing(InTile(ring, frame, true)), true);
  if (q.size() < 3) return {};
  const int64_t area = DoubleArea(q);
  if (area == 0) return {};
  // The winding tells readers what a ring is: positive area for an outer ring, negative for a
  // hole. The source's own direction does not matter.
  if ((area > 0) != outer) std::reverse(q.begin(), q.end());
  return q;
}

}  // namespace

// Replaces whatever out held. False means that nothing of the feature falls in this tile, and
// CutLevel then stores nothing for it.
bool EncodeGeometry(const Feature& feature, const TileFrame& frame, TileGeometry* out) {
  out->commands.clear();
  CommandWriter writer(&out->commands);
  switch (feature.kind) {
    case Feature::Kind::Point: {
      out->type = kGeomPoint;
      std::vector<Q> points;
      for (const auto& part : feature.parts)
        for (const Point2& p : part)
          if (P t = ToTile(p, frame); Inside(t)) points.push_back(Quantise(t));
      // All points of the feature share one MoveTo with their number as its count.
      if (!points.empty()) writer.Points(kMoveTo, points.data(), points.size());
      break;
    }
    case Feature::Kind::Line:
      out->type = kGeomLine;
      for (const auto& part : feature.parts)
        for (const auto& piece : ClipLine(InTile(part, frame, false)))
          if (std::vector<Q> q = QuantiseAll(piece, false); q.size() >= 2) writer.Path(q, false);
      break;
    case Feature::Kind::Polygon: {
      out->type = kGeomPolygon;
      const std::vector<Point2>* outer = nullptr;
      bool outerKept = false;
      for (const auto& ring : feature.parts) {
        if (ring.size() < 3) continue;
        // Relies on an outer ring coming before its holes. The test uses the unclipped map
        // coordinates, so a hole is recognised even where the clipping would cut into it or its
        // outer ring.
        const bool hole = outer && InRing(ring.front(), *outer);
        if (!hole) outer = &ring;
        // A hole goes only with the outer ring it lies in.
        if (hole && !outerKept) continue;
        std::vector<Q> q = TileRing(ring, frame, !hole);
        // Only outer rings change this flag; a hole that vanishes does not affect the holes after
        // it.
        if (!hole) outerKept = !q.empty();
        if (!q.empty()) writer.Path(q, true);
      }
      break;
    }
  }
  return !out->commands.empty();
}

uint32_t TileLayer::KeyIndex(const std::string& key) {
  // The next free position is offered as the index, but emplace ignores it if the key is already
  // there. Map and list thus stay in step, which Encode relies on.
  auto [it, added] = keyIndex_.emplace(key, static_cast<uint32_t>(keys_.size()));
  if (added) keys_.push_back(key);
  return it->second;
}

uint32_t TileLayer::ValueIndex(const docs::Json& value) {
  // The value's own message is its identity: the same text and the same number of another type
  // stay two values.
  std::string message;
  protozero::pbf_writer v{message};
  if (value.is_string()) {
    v.add_string(kValueString, value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    v.add_bool(kValueBool, value.get<bool>());
  } else if (value.is_number_unsigned()) {
    v.add_uint64(kValueUint, value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    // A non-negative number uses the same field as an unsigned one, so 5 shares one entry
    // whichever integer type the JSON holds.
    const int64_t n = value.get<int64_t>();
    if (n < 0)
      v.add_sint64(kValueSint, n);
    else
      v.add_uint64(kValueUint, static_cast<uint64_t>(n));
  } else if (value.is_number_float()) {
    v.add_double(kValueDouble, value.get<double>());
  } else {
    // The format has no nested values, so arrays and objects are stored as their JSON text.
    v.add_string(kValueString, value.dump(-1, ' ', false, docs::Json::error_handler_t::replace));
  }
  auto [it, added] = valueIndex_.emplace(message, static_cast<uint32_t>(values_.size()));
  if (added) values_.push_back(std::move(message));
  return it->second;
}

void TileLayer::AddFeature(uint64_t id, TileGeometry geometry, const docs::Json& properties) {
  Feature f{id, std::move(geometry), {}};
  if (properties.is_object())
    for (const auto& [key, value] : properties.items()) {
      // The format has no null value either, so the property is left out for this feature.
      if (value.is_null()) continue;
      // Tags alternate key index and value index. In a fresh layer {"a": 1, "b": 1} gives 0, 0, 1,
      // 0: two keys sharing one value.
      f.tags.push_back(KeyIndex(key));
      f.tags.push_back(ValueIndex(value));
    }
  features_.push_back(std::move(f));
}

std::string TileLayer::Encode() const {
  std::string data;
  protozero::pbf_writer layer{data};
  layer.add_uint32(kLayerVersion, 2);
  layer.add_string(kLayerName, name_);
  for (const Feature& f : features_) {
    // The nested writer fills in the message's length when it is destroyed at the end of each
    // pass, so the layer must not be written to before then.
    protozero::pbf_writer feature{layer, kLayerFeatures};
    feature.add_uint64(kFeatureId, f.id);
    if (!f.tags.empty()) feature.add_packed_uint32(kFeatureTags, f.tags.begin(), f.tags.end());
    feature.add_enum(kFeatureType, static_cast<int32_t>(f.geometry.type));
    feature.add_packed_uint32(kFeatureGeometry, f.geometry.commands.begin(), f.geometry.commands.end());
  }
  // Keys and values go out in index order, because the tags refer to them by position.
  for (const std::string& key : keys_) layer.add_string(kLayerKeys, key);
  for (const std::string& value : values_) layer.add_message(kLayerValues, value);
  layer.add_uint32(kLayerExtent, kVectorTileExtent);
  return data;
}

// Null and empty layers are skipped; if none is left, the result is an empty string.
std::string EncodeTile(const std::vector<const TileLayer*>& layers) {
  std::string data;
  protozero::pbf_writer tile{data};
  for (const TileLayer* layer : layers)
    if (layer && !layer->Empty()) tile.add_message(kTileLayers, layer->Encode());
  return data;
}

// Wraps the bytes in gzip framing without compressing them: 70000 bytes become two stored blocks
// of 65535 and 4465, 70028 bytes in all with the header, block heads and trailer.
std::vector<uint8_t> Gzip(const std::string& bytes) {
  std::vector<uint8_t> out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t done = 0;
  // Runs at least once, so empty input still gets the final block that a valid stream needs.
  do {
    // A stored block gives its length in 16 bits, hence the limit of 0xFFFF.
    const size_t length = std::min<size_t>(bytes.size() - done, 0xFFFF);
    const bool last = done + length == bytes.size();
    out.push_back(last ? 1 : 0);  // a stored block, final or not
    // The length is followed by its bitwise complement, both low byte first, which readers use as
    // a check.
    const uint16_t n = static_cast<uint16_t>(length), complement = static_cast<uint16_t>(~n);
    for (uint16_t v : {n, complement}) {
      out.push_back(static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), data + done, data + done + length);
    done += length;
  } while (done < bytes.size());
  // The trailer holds the checksum and the length of the unwrapped bytes, low byte first; gzip
  // defines that length modulo 2^32.
  const uint32_t crc = tiles::Crc32(data, bytes.size());
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  for (uint32_t v : {crc, size})
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

}  // namespace host::vectortiles
