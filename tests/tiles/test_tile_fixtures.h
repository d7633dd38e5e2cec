#pragma once

// Fixtures of the tile tests: cache descriptions made through the host's objects, option sets of
// the tile package, small maps written at run time, and readers that check tiles independently
// of the host (libpng, libjpeg, the bundle layout of host/README.md).

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/chartel/CacheInfo.h"
#include "host/baldrin/Variant.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/PropertySet.h"
#include "platform/com.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace kest::tiles_test {

using namespace kest::builders_test;
using Json = nlohmann::ordered_json;

// A cache description: the host's default scheme (Pseudo-Mercator, levels 0 to 23), with the
// tile format, storage format and bundle size given.
inline win::ComPtr<host::ICacheInfo> CacheDescription(const char16_t* format = u"PNG",
                                                      win::LONG storage = host::kCacheStorageCompactV2,
                                                      win::LONG packetSize = 128) {
  win::ComPtr<host::ICacheInfo> info;
  EXPECT_EQ(win::CoCreate(host::CLSID_CacheInfo, &info), win::S_OK);
  win::ComPtr<host::ITileImageInfo> image;
  win::ComPtr<host::ICacheStorageInfo> store;
  info->get_TileImageInfo(image.put());
  info->get_StorageInfo(store.put());
  EXPECT_EQ(image->put_Format(format), win::S_OK);
  EXPECT_EQ(store->put_StorageFormat(storage), win::S_OK);
  EXPECT_EQ(store->put_PacketSize(packetSize), win::S_OK);
  return info;
}

inline win::LONG LevelCount(host::ICacheInfo* info) {
  win::ComPtr<host::ITileCacheInfo> scheme;
  win::LONG count = -1;
  if (info->get_TileCacheInfo(scheme.put()) == win::S_OK) scheme->get_LODCount(&count);
  return count;
}

inline win::ComPtr<host::ISpatialReference> Reference(win::LONG code) {
  win::ComPtr<host::ISpatialReferenceFactory> factory;
  win::ComPtr<host::ISpatialReference> reference;
  EXPECT_EQ(win::CoCreate(host::CLSID_SpatialReferenceFactory, &factory), win::S_OK);
  EXPECT_EQ(factory->CreateSpatialReference(code, reference.put()), win::S_OK);
  return reference;
}

// An envelope in the spatial reference of code (none for 0).
inline win::ComPtr<host::IEnvelope> Envelope(double xmin, double ymin, double xmax, double ymax, win::LONG code) {
  win::ComPtr<host::IEnvelope> e;
  EXPECT_EQ(win::CoCreate(host::CLSID_Envelope, &e), win::S_OK);
  e->PutCoords(xmin, ymin, xmax, ymax);
  if (code) e->putref_SpatialReference(Reference(code).get());
  return e;
}

// The options of a tile package of the levels low to high.
inline win::ComPtr<host::IPropertySet> TileOptions(host::ICacheInfo* cache, int32_t low, int32_t high,
                                                   bool compact = false) {
  win::ComPtr<host::IPropertySet> options = NewOptions();
  SetObject(options.get(), u"CacheInfo", cache);
  SetInt(options.get(), u"LowestLOD", low);
  SetInt(options.get(), u"HighestLOD", high);
  if (compact) SetBool(options.get(), u"CreateTPK2", win::VARIANT_TRUE);
  return options;
}

// A map ".mapx" of one polygon layer (a GeoJSON file beside it) over a small square near
// (8.54, 47.37), in WGS 1984; a few tiles at each level up to 12.
inline fs::path WriteSquareMap(const fs::path& folder, const std::string& name = "Square",
                               const std::string& mapExtent = "") {
  fs::create_directories(folder);
  WriteText(folder / "square.geojson",
            R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {}, "geometry": )"
            R"({"type": "Polygon", "coordinates": [[[8.50, 47.34], [8.58, 47.34], [8.58, 47.40], [8.50, 47.40],)"
            R"( [8.50, 47.34]]]}}]})");
  const std::string extent =
      mapExtent.empty() ? R"(, "extent": {"xmin": 8.50, "ymin": 47.34, "xmax": 8.58, "ymax": 47.40})" : mapExtent;
  const fs::path map = folder / (name + ".mapx");
  WriteText(map, R"({"type": "KestMap", "metadata": {"dataIdInfo/idPurp": "A square.", "dataIdInfo/idAbs": "Squares.",)"
                 R"( "dataIdInfo/idCredit": "Made here."}, "maps": [{"uri": "kest:map/m", "name": ")" +
                     name + R"(", "viewingMode": "map", "spatialReference": 4326)" + extent +
                     R"(, "layers": ["kest:layer/square"]}], "definitions": [{"uri": "kest:layer/square", "type": "layer",)"
                     R"( "kind": "feature", "name": "Square", "dataSource": {"path": "square.geojson"},)"
                     R"( "spatialReference": 4326, "extent": {"xmin": 8.50, "ymin": 47.34, "xmax": 8.58, "ymax": 47.40}}]})");
  return map;
}

// ---- independent readers ------------------------------------------------------------------------

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // Pixels that are not fully transparent (for JPEG: not white).
  size_t Drawn(bool jpeg = false) const {
    size_t n = 0;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
      if (jpeg ? (rgba[i] < 240 || rgba[i + 1] < 240 || rgba[i + 2] < 240) : rgba[i + 3] != 0) ++n;
    return n;
  }
};

// libpng's reading of PNG bytes; false when it refuses them.
inline bool ReadPng(const std::string& bytes, Image* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  out->width = image.width;
  out->height = image.height;
  out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  bool ok = png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// libjpeg's reading of JPEG bytes (as RGBA, opaque).
inline bool ReadJpeg(const std::string& bytes, Image* out) {
  if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8)
    return false;
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  error.error_exit = [](j_common_ptr) { throw std::runtime_error("jpeg"); };
  try {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out->width = info.output_width;
    out->height = info.output_height;
    out->rgba.clear();
    std::vector<uint8_t> row(info.output_width * 3);
    while (info.output_scanline < info.output_height) {
      uint8_t* rows[1] = {row.data()};
      jpeg_read_scanlines(&info, rows, 1);
      for (uint32_t x = 0; x < info.output_width; ++x)
        out->rgba.insert(out->rgba.end(), {row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255});
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
  } catch (const std::exception&) {
    jpeg_destroy_decompress(&info);
    return false;
  }
}

inline uint32_t U32At(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The tiles of a bundle file's bytes (the layout of host/README.md), by their index in the bundle.
inline std::map<uint32_t, std::string> BundleTiles(const std::string& bytes) {
  std::map<uint32_t, std::string> out;
  if (bytes.size() < 24 || bytes.compare(0, 8, "KESTBNDL") != 0) return out;
  const uint32_t packet = U32At(bytes, 12);
  for (uint32_t i = 0; i < packet * packet && 24 + i * 8 + 8 <= bytes.size(); ++i) {
    uint32_t offset = U32At(bytes, 24 + i * 8), size = U32At(bytes, 28 + i * 8);
    if (size && offset + size <= bytes.size()) out[i] = bytes.substr(offset, size);
  }
  return out;
}

// The level folders ("L05", ...) directly in a folder.
inline std::set<std::string> LevelFolders(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_directory() && e.path().filename().string().size() == 3 && e.path().filename().string()[0] == 'L')
      out.insert(e.path().filename().string());
  return out;
}

inline std::set<std::string> LevelRange(int low, int high) {
  std::set<std::string> out;
  for (int l = low; l <= high; ++l) {
    char name[8];
    std::snprintf(name, sizeof name, "L%02d", l);
    out.insert(name);
  }
  return out;
}

inline Json ReadJson(const fs::path& path) { return Json::parse(kest::test::ReadFile(path), nullptr, false); }

// Member names of a JSON object, in order.
inline std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> out;
  if (object.is_object())
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace kest::tiles_test
