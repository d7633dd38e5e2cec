#pragma once

// Fixtures of the tests of tile packages made from a cache on disk: small caches written at run
// time in the layouts of host/README.md ("Tile caches"), and the whole content of a folder, so
// that a test sees every byte of the user's cache before and after.

#include <map>
#include <string>

#include "host/chartel/CacheInfo.h"
#include "tests/tiles/test_tile_fixtures.h"

namespace kest::tiles_test {

// Levels 5 to 7 of the default scheme, a bundle or two each.
inline const char* const kCacheBundles[] = {"L05/R0000C0000.bundle", "L06/R0000C0000.bundle",
                                            "L06/R0080C0000.bundle", "L07/R0080C0080.bundle"};

// The bundle paths below a folder prefix ("tile/" gives "tile/L05/R0000C0000.bundle", ...).
inline std::set<std::string> BundleNames(const std::string& prefix = "") {
  std::set<std::string> out;
  for (const char* bundle : kCacheBundles) out.insert(prefix + bundle);
  return out;
}

// The extent a cache records (Pseudo-Mercator, near 8.5 E, 47.4 N).
inline Json CacheExtent() {
  return Json{{"xmin", 946000.0}, {"ymin", 6000000.0}, {"xmax", 956000.0},
              {"ymax", 6010000.0}, {"spatialReference", Json{{"code", 3857}}}};
}

inline void WriteJsonFile(const fs::path& path, const Json& json) { WriteText(path, json.dump(2)); }

// A traditional cache folder parent/name: "conf.xml" of a cache description with this tile
// format, "conf.cdi" with the extent, and the bundles in "_alllayers", with one more whose
// extension is written in capitals. The bundles' bytes name their place.
inline fs::path WriteTraditionalCache(const fs::path& parent, const std::string& name = "Roads",
                                      const char16_t* format = u"PNG") {
  const fs::path cache = parent / name;
  fs::create_directories(cache / "_alllayers");
  auto description = CacheDescription(format);
  EXPECT_EQ(host::WriteCacheInfoFile(kest::test::U16(cache / "conf.xml").c_str(), description.get()), win::S_OK);
  const Json e = CacheExtent();
  WriteText(cache / "conf.cdi", "<CacheDataInfo><MapName>" + name + "</MapName><Extent><XMin>" +
                                    std::to_string(e["xmin"].get<double>()) + "</XMin><YMin>" +
                                    std::to_string(e["ymin"].get<double>()) + "</YMin><XMax>" +
                                    std::to_string(e["xmax"].get<double>()) + "</XMax><YMax>" +
                                    std::to_string(e["ymax"].get<double>()) +
                                    "</YMax><FactoryCode>3857</FactoryCode></Extent><Levels>5,6,7</Levels></CacheDataInfo>");
  for (const char* bundle : kCacheBundles) {
    fs::create_directories((cache / "_alllayers" / bundle).parent_path());
    WriteText(cache / "_alllayers" / bundle, std::string("KESTBNDL of ") + name + "/" + bundle);
  }
  WriteText(cache / "_alllayers" / "L07" / "R0000C0000.BUNDLE", "capitals");
  return cache;
}

// A root description in the format of the cooker's first one, with the extent of CacheExtent.
inline Json RootDescription(const std::string& name, const std::string& format = "PNG") {
  Json lods = Json::array();
  double scale = 591657527.591555, resolution = 156543.03392800014;
  for (int level = 0; level <= 7; ++level, scale /= 2, resolution /= 2)
    lods.push_back(Json{{"level", level}, {"resolution", resolution}, {"scale", scale}});
  return Json{{"name", name},
              {"capabilities", "TilesOnly"},
              {"tileInfo", Json{{"rows", 256},
                                {"cols", 256},
                                {"dpi", 96},
                                {"origin", Json{{"x", -20037508.342787}, {"y", 20037508.342787}}},
                                {"spatialReference", Json{{"code", 3857}}},
                                {"lods", lods}}},
              {"tileImageInfo", Json{{"format", format}, {"compressionQuality", 75}}},
              {"storageInfo", Json{{"storageFormat", "kestMapCacheStorageModeCompactV2"}, {"packetSize", 128}}},
              {"initialExtent", CacheExtent()},
              {"fullExtent", CacheExtent()}};
}

// A cache already in the compact tile layout (so not a traditional one): the bundles in level
// folders of "tile" beside "tile/root.json", and at its top a "conf.xml" and an "iteminfo.json"
// of its own.
inline fs::path WriteCompactCache(const fs::path& parent, const std::string& name = "Roads") {
  const fs::path cache = parent / name;
  for (const char* bundle : kCacheBundles) {
    fs::create_directories((cache / "tile" / bundle).parent_path());
    WriteText(cache / "tile" / bundle, std::string("KESTBNDL of ") + name + "/" + bundle);
  }
  WriteJsonFile(cache / "tile" / "root.json", RootDescription(name));
  auto description = CacheDescription();
  EXPECT_EQ(host::WriteCacheInfoFile(kest::test::U16(cache / "conf.xml").c_str(), description.get()), win::S_OK);
  WriteText(cache / "iteminfo.json", R"({"name": "an old item"})");
  return cache;
}

// Every file below root, relative, with its bytes (links as "-> target").
inline std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = kest::test::ReadFile(it->path());
    else if (it->is_directory())
      out[rel + "/"] = "";
  }
  return out;
}

// A host JSON object of the JSON.
inline win::ComPtr<host::IJSONObject> HostJson(const Json& json) {
  win::ComPtr<host::IJSONObject> object;
  EXPECT_EQ(win::CoCreate(host::CLSID_JSONObject, &object), win::S_OK);
  EXPECT_EQ(object->Parse(kest::test::U16(json.dump()).c_str()), win::S_OK);
  return object;
}

}  // namespace kest::tiles_test
