// The cooker's map data and its drawing.

#include "host/chartel/detail/Drawing.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <set>

#include <jpeglib.h>

#include "host/objects/detail/Util.h"
#include "host/objects/geometry/Projection.h"
#include "host/objects/json/Members.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host::tiles {
namespace {

using win::HRESULT;

// Loads one map of a document into plain features and images, draws any view of it into an RGBA
// image, and encodes that image as PNG or JPEG. LoadMapData comes first: it walks the map's layers
// and groups, reads each data source, projects the vertices into the target coordinate system and
// stores a bounding box per feature. DrawView then needs only that MapData: it uses the boxes to
// skip features, paints the layers in order on a premultiplied float canvas and averages this down
// to straight-alpha bytes. A source that cannot be read leaves its layer empty and does not fail
// the load.
constexpr uint32_t kPalette[] = {0xFF2E6FBAu, 0xFF3C9A4Bu, 0xFFC9573Cu, 0xFF8A55B0u, 0xFFD0A030u, 0xFF2A9D9Bu};

// ---- reading data sources ---------------------------------------------------------------------

bool ReadText(const std::u16string& path, std::string* text) {
  std::vector<uint8_t> bytes;
  if (win::FAILED(detail::ReadWholeFile(path, &bytes))) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

// Takes the first two numbers of a position and ignores further ones, such as a height. The point
// may already be written when the result is false, so callers use it only on true.
bool Coordinate(const docs::Json& json, Point2* p) {
  if (!json.is_array() || json.size() < 2 || !json[0].is_number() || !json[1].is_number()) return false;
  *p = {json[0].get<double>(), json[1].get<double>()};
  return std::isfinite(p->first) && std::isfinite(p->second);
}

// Positions that are no valid coordinate are left out and the rest kept, so a line or ring can
// come back shorter than its source, or empty.
std::vector<Point2> Coordinates(const docs::Json& json) {
  std::vector<Point2> out;
  if (!json.is_array()) return out;
  for (const auto& c : json) {
    Point2 p;
    if (Coordinate(c, &p)) out.push_back(p);
  }
  return out;
}

// Appends the features of one geometry object. Unknown types and malformed input add nothing. The
// depth limit bounds the recursion through nested GeometryCollections; what lies deeper than 8
// levels is dropped.
void AddGeometry(const docs::Json& g, std::vector<Feature>* out, int depth = 0) {
  if (!g.is_object() || depth > 8) return;
  std::string type = host::MemberOr(g, "type", std::string());
  const docs::Json& c = g.contains("coordinates") ? g["coordinates"] : docs::Json();
  Feature f;
  if (type == "Point") {
    Point2 p;
    if (Coordinate(c, &p)) out->push_back(Feature{Feature::Kind::Point, {{p}}});
  } else if (type == "MultiPoint") {
    // Each point becomes a feature of its own, so each gets its own bounding box and its own copy
    // of the attributes. The multi-part lines and polygons below stay one feature with several
    // parts.
    for (const Point2& p : Coordinates(c)) out->push_back(Feature{Feature::Kind::Point, {{p}}});
  } else if (type == "LineString") {
    out->push_back(Feature{Feature::Kind::Line, {Coordinates(c)}});
  } else if (type == "MultiLineString" && c.is_array()) {
    f.kind = Feature::Kind::Line;
    for (const auto& part : c) f.parts.push_back(Coordinates(part));
    out->push_back(std::move(f));
  } else if (type == "Polygon" && c.is_array()) {
    f.kind = Feature::Kind::Polygon;
    for (const auto& ring : c) f.parts.push_back(Coordinates(ring));
    out->push_back(std::move(f));
  } else if (type == "MultiPolygon" && c.is_array()) {
    // The rings of all the polygons go into one flat list. Which ring is a hole need not be
    // recorded, because FillPolygon decides that by the even-odd rule.
    f.kind = Feature::Kind::Polygon;
    for (const auto& polygon : c)
      if (polygon.is_array())
        for (const auto& ring : polygon) f.parts.push_back(Coordinates(ring));
    out->push_back(std::move(f));
  } else if (type == "GeometryCollection" && g.contains("geometries") && g["geometries"].is_array()) {
    for (const auto& member : g["geometries"]) AddGeometry(member, out, depth + 1);
  }
}

void ReadGeoJson(const std::u16string& path, std::vector<Feature>* out) {
  std::string text;
  if (!ReadText(path, &text)) return;
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  docs::Json json = docs::Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return;
  // Each feature's attributes go with every geometry it gives.
  auto addFeature = [out](const docs::Json& feature) {
    // An index is kept instead of a pointer because AddGeometry may reallocate the vector. A
    // GeometryCollection with three members, added when out holds 5 features, gives the attributes
    // to features 5 to 7.
    const size_t first = out->size();
    // The key must exist, since operator[] on a const object does not create it. Both callers test
    // for it first.
    AddGeometry(feature["geometry"], out);
    if (auto p = feature.find("properties"); p != feature.end() && p->is_object())
      for (size_t i = first; i < out->size(); ++i) (*out)[i].properties = *p;
  };
  const std::string type = host::MemberOr(json, "type", std::string());
  if (type == "FeatureCollection" && json.contains("features") && json["features"].is_array()) {
    for (const auto& feature : json["features"])
      if (feature.is_object() && feature.contains("geometry")) addFeature(feature);
  } else if (type == "Feature" && json.contains("geometry")) {
    addFeature(json);
  } else {
    // A document whose root is itself a geometry is accepted too; its features have no attributes.
    AddGeometry(json, out);
  }
}

// Splits one line into cells, of which there is always at least one, even for an empty line.
// Quotes are removed, and commas between them belong to the cell: the line "a,b",2 gives the cells
// a,b and 2.
std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character; the extra increment steps
      // over the second of the pair.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cells.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // A comma opens a new cell at once, so a trailing comma gives an empty last cell.
      cells.emplace_back();
    } else if (c != '\r') {
      cells.back() += c;
    }
  }
  return cells;
}

// Reads the number at the start of the text and ignores what follows it: 12.5m gives 12.5. Text
// without a leading number, an infinity, a NaN or an overflowing value is refused, and the output
// is left alone.
bool ParseNumber(const std::string& text, double* value) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Finds the first column whose heading matches any of the names, without regard to case. The order
// of the columns decides, not that of the names: with the headings lon,x the result is 0.
int ColumnOf(const std::vector<std::string>& header, std::initializer_list<const char*> names) {
  for (size_t i = 0; i < header.size(); ++i)
    for (const char* n : names)
      if (win::EqualsIgnoreCase(win::FromUtf8(header[i]), win::FromUtf8(n))) return static_cast<int>(i);
  return -1;
}

void ReadCsvPoints(const std::u16string& path, std::vector<Feature>* out) {
  std::string text;
  if (!ReadText(path, &text)) return;
  std::vector<std::string> lines;
  size_t start = 0;
  // The comparison includes the end of the text, so text ending in a line break gives one more,
  // empty line. Its single cell is too few to hold both coordinates, so the loop below passes over
  // it.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) return;
  std::vector<std::string> header = SplitCsvLine(lines[0]);
  int x = ColumnOf(header, {"x", "lon", "longitude", "lng"});
  int y = ColumnOf(header, {"y", "lat", "latitude"});
  // Without a heading for both coordinates nothing is read, so a file with no heading line gives
  // no points.
  if (x < 0 || y < 0) return;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells = SplitCsvLine(lines[i]);
    double px = 0, py = 0;
    // The cell count is tested before the cells are indexed, since a row may be shorter than the
    // heading. A row with an unreadable coordinate is skipped alone.
    if (static_cast<int>(cells.size()) > std::max(x, y) && ParseNumber(cells[x], &px) && ParseNumber(cells[y], &py)) {
      // The other columns are the point's attributes, as text.
      docs::Json properties = docs::Json::object();
      for (size_t c = 0; c < header.size() && c < cells.size(); ++c)
        if (static_cast<int>(c) != x && static_cast<int>(c) != y) properties[header[c]] = cells[c];
      out->push_back(Feature{Feature::Kind::Point, {{{px, py}}}, std::move(properties)});
    }
  }
}

// A table of a mobile geodatabase: rectangles (xmin, ymin, xmax, ymax) or points (x, y).
void ReadGeodatabaseTable(const std::u16string& path, const std::u16string& table, std::vector<Feature>* out) {
  if (table.empty()) return;
  sqlite3* db = nullptr;
  std::string file = win::NativePath(path.c_str());
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, so it has to be closed here
    // too.
    sqlite3_close(db);
    return;
  }
  // The table name is quoted as an identifier, so no name can change the statement.
  std::string name = win::ToUtf8(table);
  std::string quoted = "\"";
  // Each quote inside the name is doubled: a"b becomes "a""b" once the outer quotes are added.
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  // Runs one query and passes each row of finite numbers to take. The result is false only when
  // the statement cannot be prepared, for instance because the table lacks a column; an empty
  // table still gives true.
  auto run = [&](const std::string& sql, int columns, auto&& take) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return false;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      double v[4] = {};
      bool ok = true;
      for (int i = 0; i < columns; ++i) {
        // The type is asked for first because SQLite returns 0 for a NULL read as a double, which
        // would pass as a real coordinate.
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) ok = false;
        v[i] = sqlite3_column_double(statement, i);
        if (!std::isfinite(v[i])) ok = false;
      }
      if (ok) take(v);
    }
    sqlite3_finalize(statement);
    return true;
  };
  bool boxes = run("SELECT xmin, ymin, xmax, ymax FROM " + quoted, 4, [&](const double* v) {
    out->push_back(Feature{Feature::Kind::Polygon, {{{v[0], v[1]}, {v[2], v[1]}, {v[2], v[3]}, {v[0], v[3]}}}});
  });
  // Points are tried only when the rectangle query could not be prepared, so a table with both
  // sets of columns is read as rectangles.
  if (!boxes) run("SELECT x, y FROM " + quoted, 2, [&](const double* v) {
    out->push_back(Feature{Feature::Kind::Point, {{{v[0], v[1]}}}});
  });
  sqlite3_close(db);
}

// The leading bytes decide the decoder, not the file name, so a JPEG named .png is still read.
bool ReadImage(const std::u16string& path, imaging::RgbaImage* image) {
  std::vector<uint8_t> bytes;
  if (win::FAILED(detail::ReadWholeFile(path, &bytes)) || bytes.empty()) return false;
  if (imaging::IsPngData(bytes.data(), bytes.size()))
    return win::SUCCEEDED(imaging::DecodePng(bytes.data(), bytes.size(), image));
  if (imaging::IsJpegData(bytes.data(), bytes.size()))
    return win::SUCCEEDED(imaging::DecodeJpeg(bytes.data(), bytes.size(), image));
  return false;
}

bool EndsWithNoCase(const std::u16string& text, const char16_t* suffix) { return win::EndsWithIgnoreCase(text, suffix); }

// ---- projection --------------------------------------------------------------------------------

class Projector {
 public:
  Projector(int from, int to) {
    // Code 0 on either side means unknown, and coordinates then pass through unchanged, as they do
    // between equal codes.
    same_ = from == 0 || to == 0 || from == to;
    if (!same_) ok_ = geo::LookUpCrs(from, &from_) && geo::LookUpCrs(to, &to_);
  }
  // Converts the point in place. When either system could not be looked up, every point is
  // refused, and the layer ends up without vertices instead of in the wrong place.
  bool Project(Point2* p) const {
    if (same_) return true;
    if (!ok_) return false;
    return geo::Transform(from_, to_, &p->first, &p->second) && std::isfinite(p->first) && std::isfinite(p->second);
  }

 private:
  bool same_ = true;
  bool ok_ = false;
  geo::Crs from_, to_;
};

// The first point sets all four bounds. Starting from zeros instead would pull the origin into
// every extent.
void Grow(MapData* map, double x, double y) {
  if (!map->hasExtent) {
    map->xmin = map->xmax = x;
    map->ymin = map->ymax = y;
    map->hasExtent = true;
    return;
  }
  map->xmin = std::min(map->xmin, x);
  map->xmax = std::max(map->xmax, x);
  map->ymin = std::min(map->ymin, y);
  map->ymax = std::max(map->ymax, y);
}

// The pointer leads into the document's own JSON, so the document must outlive it and stay
// unchanged while it is used.
const docs::Json* DefinitionOf(const docs::Document& doc, const std::string& uri) {
  auto defs = doc.json.find("definitions");
  if (defs == doc.json.end() || !defs->is_array()) return nullptr;
  for (const auto& d : *defs)
    if (d.is_object() && host::MemberOr(d, "uri", std::string()) == uri) return &d;
  return nullptr;
}

// Adds a definition and, for a group, its sublayers depth first in their listed order, which
// becomes the drawing order. Groups and definitions of another type add their name to layerNames
// but no layer to draw.
void AddLayer(const docs::Document& doc, const docs::Json& def, int code, MapData* map, std::set<std::string>* seen,
              int depth) {
  std::string uri = host::MemberOr(def, "uri", std::string());
  // The set of URIs lets each definition in once per map. That ends the recursion for groups that
  // contain each other, and keeps a layer listed twice at its first place.
  if (depth > 64 || !seen->insert(uri).second) return;
  map->layerNames.push_back(docs::StringMember(def, "name"));
  if (host::MemberOr(def, "kind", std::string()) == "group") {
    for (const auto& sub : host::MemberOr(def, "sublayers", docs::Json::array()))
      if (sub.is_string())
        if (const docs::Json* child = DefinitionOf(doc, sub.get<std::string>()))
          AddLayer(doc, *child, code, map, seen, depth + 1);
    return;
  }
  if (host::MemberOr(def, "type", std::string("layer")) != "layer") return;
  DrawLayer layer;
  layer.name = docs::StringMember(def, "name");
  // The colour follows the number of layers already added, groups not counted. With six colours,
  // the seventh layer gets the first one again.
  layer.argb = kPalette[map->layers.size() % (sizeof(kPalette) / sizeof(kPalette[0]))];
  std::u16string source, dataset;
  if (auto ds = def.find("dataSource"); ds != def.end() && ds->is_object()) {
    source = docs::ResolveReference(doc.folder, docs::StringMember(*ds, "path"));
    dataset = docs::StringMember(*ds, "dataset");
  }
  // A definition that names no spatial reference is taken as 4326, longitude and latitude in
  // degrees.
  int from = host::MemberOr(def, "spatialReference", 4326);
  Projector projector(from, code);
  if (!source.empty()) {
    if (EndsWithNoCase(source, u".geojson") || EndsWithNoCase(source, u".json"))
      ReadGeoJson(source, &layer.features);
    else if (EndsWithNoCase(source, u".csv"))
      ReadCsvPoints(source, &layer.features);
    else if (EndsWithNoCase(source, u".geodatabase"))
      ReadGeodatabaseTable(source, dataset, &layer.features);
    else if (EndsWithNoCase(source, u".png") || EndsWithNoCase(source, u".jpg") || EndsWithNoCase(source, u".jpeg"))
      layer.isImage = ReadImage(source, &layer.image);
  }
  // Project every vertex; a vertex that cannot be projected is left out.
  for (Feature& f : layer.features)
    for (auto& part : f.parts) {
      // Points are copied, projected and collected anew, so a failed projection leaves nothing
      // half converted in the part.
      std::vector<Point2> kept;
      for (Point2 p : part)
        if (projector.Project(&p)) kept.push_back(p);
      part = std::move(kept);
    }
  for (const Feature& f : layer.features)
    for (const auto& part : f.parts)
      for (const Point2& p : part) Grow(map, p.first, p.second);
  // An image lies over the definition's extent.
  if (layer.isImage) {
    auto e = def.find("extent");
    bool placed = false;
    if (e != def.end() && e->is_object()) {
      // NAN stands in for a missing member, so one finite test catches both absent and unusable
      // bounds.
      Point2 a{host::MemberOr(*e, "xmin", NAN), host::MemberOr(*e, "ymin", NAN)};
      Point2 b{host::MemberOr(*e, "xmax", NAN), host::MemberOr(*e, "ymax", NAN)};
      if (std::isfinite(a.first) && std::isfinite(a.second) && std::isfinite(b.first) && std::isfinite(b.second) &&
          projector.Project(&a) && projector.Project(&b)) {
        // Only two opposite corners are projected, and they are sorted again because the extent
        // may be given in reverse.
        layer.imageX0 = std::min(a.first, b.first);
        layer.imageX1 = std::max(a.first, b.first);
        layer.imageY0 = std::min(a.second, b.second);
        layer.imageY1 = std::max(a.second, b.second);
        // The rectangle needs a positive width and height, as DrawImage divides by both.
        placed = layer.imageX1 > layer.imageX0 && layer.imageY1 > layer.imageY0;
        if (placed) {
          Grow(map, layer.imageX0, layer.imageY0);
          Grow(map, layer.imageX1, layer.imageY1);
        }
      }
    }
    // An image without a usable place stays in the list as a layer that draws nothing.
    layer.isImage = placed;
  }
  map->layers.push_back(std::move(layer));
}

// ---- drawing -----------------------------------------------------------------------------------

struct Canvas {
  int width = 0, height = 0;
  std::vector<float> rgba;  // premultiplied, 0..1

  // Lets DrawLine blend a pixel once per segment without clearing a mask between segments.
  std::vector<uint32_t> marks;  // the last stamp that touched each pixel
  uint32_t stamp = 0;

  Canvas(int w, int h)
      : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 0.0f), marks(static_cast<size_t>(w) * h, 0) {}
  // Counts from 1, so a new stamp never equals the 0 that unmarked pixels hold.
  uint32_t NextStamp() { return ++stamp; }
  // True the first time the pixel is marked with this stamp.
  bool Mark(int x, int y, uint32_t with) {
    // There is no bounds test here, unlike in Blend; the caller must clip x and y to the canvas
    // first.
    uint32_t& m = marks[static_cast<size_t>(y) * width + x];
    if (m == with) return false;
    m = with;
    return true;
  }
  void Blend(int x, int y, uint32_t argb, float coverage = 1.0f) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    // Paints source over destination with premultiplied colour. The fill alpha 0xA0 is 160/255,
    // about 0.63: on an empty pixel the alpha becomes 0.63, and a second coat raises it to 0.63 +
    // 0.63 * 0.37, about 0.86.
    float a = ((argb >> 24) & 0xFF) / 255.0f * coverage;
    float r = ((argb >> 16) & 0xFF) / 255.0f, g = ((argb >> 8) & 0xFF) / 255.0f, b = (argb & 0xFF) / 255.0f;
    float* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = r * a + p[0] * (1 - a);
    p[1] = g * a + p[1] * (1 - a);
    p[2] = b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }
  void Disc(double cx, double cy, double radius, uint32_t argb) {
    int x0 = static_cast<int>(std::floor(cx - radius)), x1 = static_cast<int>(std::ceil(cx + radius));
    int y0 = static_cast<int>(std::floor(cy - radius)), y1 = static_cast<int>(std::ceil(cy + radius));
    if (x1 < 0 || y1 < 0 || x0 >= width || y0 >= height) return;
    for (int y = std::max(y0, 0); y <= std::min(y1, height - 1); ++y)
      for (int x = std::max(x0, 0); x <= std::min(x1, width - 1); ++x) {
        // A pixel belongs to the disc when its centre, half a pixel in from its corner, lies
        // within the radius.
        double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        if (dx * dx + dy * dy <= radius * radius) Blend(x, y, argb);
      }
  }
};

struct Mapping {
  double left, top, perPixel;  // map units per canvas pixel
  // Map y grows upwards and canvas y downwards, hence top minus y. With top 100 and 10 units per
  // pixel, y = 70 falls on canvas row 3.
  Point2 ToCanvas(const Point2& p) const { return {(p.first - left) / perPixel, (top - p.second) / perPixel}; }
};

// Draws each segment by stepping a round brush along it, which also gives round ends and joins.
// The part is not closed, and one with fewer than two points draws nothing.
void DrawLine(Canvas& canvas, const Mapping& m, const std::vector<Point2>& part, double halfWidth, uint32_t argb) {
  for (size_t i = 1; i < part.size(); ++i) {
    Point2 a = m.ToCanvas(part[i - 1]), b = m.ToCanvas(part[i]);
    // Segments far outside the canvas are skipped whole.
    double margin = halfWidth + 2;
    if ((a.first < -margin && b.first < -margin) || (a.second < -margin && b.second < -margin) ||
        (a.first > canvas.width + margin && b.first > canvas.width + margin) ||
        (a.second > canvas.height + margin && b.second > canvas.height + margin))
      continue;
    double length = std::hypot(b.first - a.first, b.second - a.second);
    // Samples lie at most half a pixel apart, so the discs overlap without gaps. A segment 10
    // pixels long takes 20 steps, and one of zero length still takes one.
    int steps = std::max(1, static_cast<int>(std::ceil(length / 0.5)));
    if (steps > 1 << 20) continue;
    // Each pixel the stroke touches is blended once per segment (a new stamp marks them).
    const uint32_t stamp = canvas.NextStamp();
    for (int s = 0; s <= steps; ++s) {
      double t = static_cast<double>(s) / steps;
      double cx = a.first + (b.first - a.first) * t, cy = a.second + (b.second - a.second) * t;
      // Samples off the canvas are skipped one by one, for long segments of which only a piece is
      // visible.
      if (cx < -margin || cy < -margin || cx > canvas.width + margin || cy > canvas.height + margin) continue;
      // Clipping the box to the canvas is what makes the unchecked access in Mark valid.
      int x0 = std::max(0, static_cast<int>(std::floor(cx - halfWidth)));
      int x1 = std::min(canvas.width - 1, static_cast<int>(std::ceil(cx + halfWidth)));
      int y0 = std::max(0, static_cast<int>(std::floor(cy - halfWidth)));
      int y1 = std::min(canvas.height - 1, static_cast<int>(std::ceil(cy + halfWidth)));
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
          if (dx * dx + dy * dy <= halfWidth * halfWidth && canvas.Mark(x, y, stamp)) canvas.Blend(x, y, argb);
        }
    }
  }
}

// Even-odd fill of the rings, sampled at pixel centres.
void FillPolygon(Canvas& canvas, const Mapping& m, const std::vector<std::vector<Point2>>& rings, uint32_t argb) {
  std::vector<std::vector<Point2>> projected;
  double ymin = INFINITY, ymax = -INFINITY;
  for (const auto& ring : rings) {
    std::vector<Point2> r;
    for (const Point2& p : ring) {
      Point2 c = m.ToCanvas(p);
      r.push_back(c);
      ymin = std::min(ymin, c.second);
      ymax = std::max(ymax, c.second);
    }
    // Fewer than three points enclose no area, so such a ring is dropped.
    if (r.size() >= 3) projected.push_back(std::move(r));
  }
  if (projected.empty()) return;
  int y0 = std::max(0, static_cast<int>(std::floor(ymin))), y1 = std::min(canvas.height - 1, static_cast<int>(std::ceil(ymax)));
  std::vector<double> crossings;
  for (int y = y0; y <= y1; ++y) {
    double sy = y + 0.5;
    crossings.clear();
    for (const auto& r : projected)
      for (size_t i = 0; i < r.size(); ++i) {
        const Point2& a = r[i];
        // The modulo joins the last point to the first, so rings may come open or closed; a
        // repeated end point adds an edge of no length, which crosses nothing.
        const Point2& b = r[(i + 1) % r.size()];
        // Each edge includes its upper end and excludes its lower one. A vertex exactly on the
        // sample row is thus counted once where the outline passes through, and the crossings stay
        // even in number. Horizontal edges never match, which also keeps the division below from
        // dividing by zero.
        if ((a.second <= sy && b.second > sy) || (b.second <= sy && a.second > sy))
          crossings.push_back(a.first + (sy - a.second) / (b.second - a.second) * (b.first - a.first));
      }
    std::sort(crossings.begin(), crossings.end());
    // Sorted crossings are taken in pairs: inside from the first to the second, outside up to the
    // third. A hole's two crossings fall between those of the outer ring and so leave a gap.
    for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
      // Keeps the pixels whose centres lie between the crossings. For 2.2 and 5.7 these are
      // ceil(1.7) = 2 to floor(5.2) = 5, with centres 2.5 to 5.5.
      int xa = std::max(0, static_cast<int>(std::ceil(crossings[i] - 0.5)));
      int xb = std::min(canvas.width - 1, static_cast<int>(std::floor(crossings[i + 1] - 0.5)));
      for (int x = xa; x <= xb; ++x) canvas.Blend(x, y, argb);
    }
  }
}

// Goes over the canvas pixels, not the image's, and takes the nearest source pixel for each
// centre. Every covered canvas pixel is therefore painted exactly once at any scale.
void DrawImage(Canvas& canvas, const Mapping& m, const DrawLayer& layer) {
  const auto& img = layer.image;
  if (img.width == 0 || img.height == 0) return;
  for (int y = 0; y < canvas.height; ++y) {
    double my = m.top - (y + 0.5) * m.perPixel;
    if (my < layer.imageY0 || my >= layer.imageY1) continue;
    // Image row 0 lies at the top edge, imageY1. With 100 rows over Y 0 to 10, a centre at 9.75
    // gives 0.25 / 10 * 100 = 2.5, so row 2.
    int v = static_cast<int>((layer.imageY1 - my) / (layer.imageY1 - layer.imageY0) * img.height);
    // A centre exactly on imageY0 passes the test above and gives v equal to the height, one row
    // too far; the clamp brings it back to the last row.
    v = std::clamp(v, 0, static_cast<int>(img.height) - 1);
    for (int x = 0; x < canvas.width; ++x) {
      double mx = m.left + (x + 0.5) * m.perPixel;
      if (mx < layer.imageX0 || mx >= layer.imageX1) continue;
      int u = static_cast<int>((mx - layer.imageX0) / (layer.imageX1 - layer.imageX0) * img.width);
      u = std::clamp(u, 0, static_cast<int>(img.width) - 1);
      const uint8_t* px = &img.rgba[(static_cast<size_t>(v) * img.width + u) * 4];
      uint32_t argb = (static_cast<uint32_t>(px[3]) << 24) | (px[0] << 16) | (px[1] << 8) | px[2];
      canvas.Blend(x, y, argb);
    }
  }
}

// JPEG encoding through libjpeg, with its errors turned into a jump back instead of an exit.
struct JpegError {
  // Must stay the first member: libjpeg passes back a pointer to the manager, and OnJpegError
  // casts it to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
// libjpeg expects error_exit not to return, so this jumps back into EncodeJpeg, where setjmp then
// yields 1.
void OnJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

HRESULT EncodeJpeg(const imaging::RgbaImage& image, int quality, std::vector<uint8_t>* bytes) {
  std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * 3);
  for (size_t i = 0, n = static_cast<size_t>(image.width) * image.height; i < n; ++i) {
    float a = image.rgba[i * 4 + 3] / 255.0f;
    // JPEG has no alpha, so the picture is laid over white. A black pixel with alpha 128 becomes
    // 255 * (1 - 128/255) = 127, and a fully transparent one becomes white.
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<uint8_t>(std::lround(image.rgba[i * 4 + c] * a + 255.0f * (1 - a)));
  }
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The first pass yields 0 and goes on; a libjpeg error lands here again with 1. No object with a
  // destructor may be created between this point and the last libjpeg call, because the jump would
  // skip its destructor.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return win::E_FAIL;
  }
  jpeg_create_compress(&info);
  // Given a null buffer, libjpeg allocates one with malloc and stores its address and size here.
  // The caller owns it, hence the free after the copy.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so this comes after it, and before the quality, which
  // it would reset.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(info.next_scanline) * image.width * 3];
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Finishing flushes the last data and sets the final buffer address and size, so the bytes can
  // be copied only after it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  bytes->assign(buffer, buffer + size);
  std::free(buffer);
  return win::S_OK;
}

}  // namespace

// Picks the map by name, or the first one when the name is empty. Layer URIs without a definition
// are passed over. E_INVALIDARG means no such map, and out is then unchanged, since the result is
// built in a local and moved at the end.
HRESULT LoadMapData(const docs::Document& doc, const std::u16string& mapName, int code, MapData* out) {
  auto maps = doc.json.find("maps");
  const docs::Json* map = nullptr;
  if (maps != doc.json.end() && maps->is_array())
    for (const auto& m : *maps)
      if (mapName.empty() || docs::StringMember(m, "name") == mapName) {
        map = &m;
        break;
      }
  if (!map) return win::E_INVALIDARG;
  MapData data;
  data.name = docs::StringMember(*map, "name");
  data.code = code;
  std::set<std::string> seen;
  for (const auto& uri : host::MemberOr(*map, "layers", docs::Json::array()))
    if (uri.is_string())
      if (const docs::Json* def = DefinitionOf(doc, uri.get<std::string>())) AddLayer(doc, *def, code, &data, &seen, 0);
  for (DrawLayer& layer : data.layers)
    for (Feature& f : layer.features) {
      // The boxes are computed after projection, in the units DrawView compares with. A feature
      // left without points keeps this inverted box, xmin above xmax.
      f.xmin = f.ymin = INFINITY;
      f.xmax = f.ymax = -INFINITY;
      for (const auto& part : f.parts)
        for (const Point2& p : part) {
          f.xmin = std::min(f.xmin, p.first);
          f.ymin = std::min(f.ymin, p.second);
          f.xmax = std::max(f.xmax, p.first);
          f.ymax = std::max(f.ymax, p.second);
        }
    }
  *out = std::move(data);
  return win::S_OK;
}

// Draws the view with its top left corner at pixel (0, 0). Antialiasing draws at twice the width
// and height and averages each 2 x 2 block; brush sizes are multiplied by the same scale, so
// strokes keep their width in the result.
imaging::RgbaImage DrawView(const MapData& map, const View& view) {
  const int scale = view.antialias ? 2 : 1;
  Canvas canvas(view.width * scale, view.height * scale);
  // The canvas has scale times as many pixels over the same ground, so each covers that much less:
  // at resolution 10 with antialiasing, 5 units.
  Mapping m{view.left, view.top, view.resolution / scale};
  // What lies wholly outside the view, with room for the widest stroke and point, is not drawn.
  const double margin = 4.0 * view.resolution;
  const double right = view.left + view.width * view.resolution, bottom = view.top - view.height * view.resolution;
  for (const DrawLayer& layer : map.layers) {
    if (layer.isImage) DrawImage(canvas, m, layer);
    // Keeps the layer's colour but makes the fill see-through, so lower layers show under polygons
    // while outlines stay opaque.
    const uint32_t fill = (layer.argb & 0x00FFFFFFu) | 0xA0000000u;
    for (const Feature& f : layer.features) {
      // The first test keeps inverted boxes of empty features out of the comparison. For a view
      // from x = 0, 256 pixels wide at resolution 10, right is 2560 and the margin 40, so a
      // feature starting at 2601 is skipped.
      if (f.xmax >= f.xmin && (f.xmax < view.left - margin || f.xmin > right + margin || f.ymax < bottom - margin ||
                               f.ymin > view.top + margin))
        continue;
      switch (f.kind) {
        case Feature::Kind::Polygon:
          FillPolygon(canvas, m, f.parts, fill);
          // The ring is copied because its first point is appended to close it, which DrawLine
          // does not do, and the map itself is const.
          for (auto ring : f.parts) {
            if (!ring.empty()) ring.push_back(ring.front());
            DrawLine(canvas, m, ring, 0.5 * scale, layer.argb);
          }
          break;
        case Feature::Kind::Line:
          for (const auto& part : f.parts) DrawLine(canvas, m, part, 1.0 * scale, layer.argb);
          break;
        case Feature::Kind::Point:
          for (const auto& part : f.parts)
            for (const Point2& p : part) {
              Point2 c = m.ToCanvas(p);
              canvas.Disc(c.first, c.second, 3.0 * scale, layer.argb);
            }
          break;
      }
    }
  }
  imaging::RgbaImage out;
  out.width = view.width;
  out.height = view.height;
  out.rgba.resize(static_cast<size_t>(view.width) * view.height * 4);
  for (int y = 0; y < view.height; ++y)
    for (int x = 0; x < view.width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < scale; ++sy)
        for (int sx = 0; sx < scale; ++sx) {
          const float* p = &canvas.rgba[(static_cast<size_t>(y * scale + sy) * canvas.width + x * scale + sx) * 4];
          // The average is taken over premultiplied values, so transparent samples add no colour
          // of their own.
          for (int c = 0; c < 4; ++c) acc[c] += p[c];
        }
      float n = static_cast<float>(scale * scale);
      float a = acc[3] / n;
      uint8_t* o = &out.rgba[(static_cast<size_t>(y) * view.width + x) * 4];
      // Dividing by alpha turns premultiplied colour back into straight colour. With one of four
      // samples opaque red, the averages are 0.25 red and 0.25 alpha: red is stored as 255 and
      // alpha as 64. Pixels of zero alpha get black, which avoids the division.
      for (int c = 0; c < 3; ++c) o[c] = a > 0 ? static_cast<uint8_t>(std::lround(std::clamp(acc[c] / n / a, 0.0f, 1.0f) * 255)) : 0;
      o[3] = static_cast<uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
    }
  return out;
}

// The quality counts only for JPEG, which also loses transparency; PNG keeps the alpha channel.
HRESULT EncodeTile(const imaging::RgbaImage& image, bool jpeg, int quality, std::vector<uint8_t>* bytes) {
  if (jpeg) return EncodeJpeg(image, quality, bytes);
  return imaging::EncodePng(image, true, bytes);
}

// Any name other than these two, in whatever case, counts as not JPEG.
bool IsJpegFormat(const std::u16string& format) {
  return win::EqualsIgnoreCase(format, u"JPEG") || win::EqualsIgnoreCase(format, u"JPG");
}

}  // namespace host::tiles
