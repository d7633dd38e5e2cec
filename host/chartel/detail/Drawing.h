#pragma once

// Internal to the host library: the map data the cooker draws, read from a map service
// document's layers and projected once into the scheme's spatial reference, and the drawing of
// one view of it (a tile, a thumbnail) into encoded image bytes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/imaging/Codecs.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/hresult.h"

namespace host::tiles {

using Point2 = std::pair<double, double>;

struct Feature {
  enum class Kind { Point, Line, Polygon };
  Feature() = default;
  Feature(Kind kind, std::vector<std::vector<Point2>> parts, docs::Json properties = nullptr)
      : kind(kind), parts(std::move(parts)), properties(std::move(properties)) {}
  Kind kind = Kind::Point;
  std::vector<std::vector<Point2>> parts;  // a point has one part of one point; polygon rings
  docs::Json properties;                   // the attributes the data gives (an object, or null)
  // The bounds of its points (set by LoadMapData), so that a view passes over what it cannot show.
  double xmin = 0, ymin = 0, xmax = -1, ymax = -1;
};

struct DrawLayer {
  std::u16string name;
  uint32_t argb = 0;  // the layer's colour
  std::vector<Feature> features;
  bool isImage = false;
  imaging::RgbaImage image;
  double imageX0 = 0, imageY0 = 0, imageX1 = 0, imageY1 = 0;  // the image's extent (projected)
};

struct MapData {
  std::u16string name;
  int code = 0;  // the spatial reference everything was projected into
  std::vector<DrawLayer> layers;
  // The union of what was drawn (and of the layers' recorded extents).
  bool hasExtent = false;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  std::vector<std::u16string> layerNames;  // every layer of the map, groups included, in order
};

// The layers of the named map of doc (the first map for an empty name), projected into the
// spatial reference `code` (0: kept as they are). Data that cannot be read or projected is left
// out; a layer without readable data is still named. E_INVALIDARG when the document has no
// such map.
win::HRESULT LoadMapData(const docs::Document& doc, const std::u16string& mapName, int code, MapData* out);

// One picture of the map: `width` x `height` pixels whose top-left corner is at (left, top) in
// map units, `resolution` map units per pixel.
struct View {
  double left = 0;
  double top = 0;
  double resolution = 1;
  int width = 256;
  int height = 256;
  bool antialias = false;
};

// Draws the view: RGBA pixels, rows from the top, transparent where nothing was drawn.
imaging::RgbaImage DrawView(const MapData& map, const View& view);

// Encodes a drawn image: "JPEG" (composed over white, the quality given) or PNG with its alpha.
win::HRESULT EncodeTile(const imaging::RgbaImage& image, bool jpeg, int quality, std::vector<uint8_t>* bytes);

// Whether a format text means JPEG tiles ("JPEG", "JPG", letter case ignored).
bool IsJpegFormat(const std::u16string& format);

}  // namespace host::tiles
