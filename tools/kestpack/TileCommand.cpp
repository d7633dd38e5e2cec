// tiles MAP PACKAGE --levels A-B: a map cooked into tiles for a tiling scheme (the built-in Web
// Mercator one, or a scheme file's) and packed into a tile package, classic or compact; vtiles
// MAP PACKAGE: the map's vector tiles for such a scheme in a vector tile package; cache
// CACHE-FOLDER PACKAGE: a tile cache on disk in a tile package, as it is.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheInfo.h"
#include "host/chartel/CacheUtils.h"
#include "host/com/ErrorInfo.h"
#include "host/objects/json/JSON.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

const PackageKind kTilePackage{"tiles", kTileKind, "tile package", ".tpk", nullptr, nullptr};
const PackageKind kCompactTilePackage{"tiles", kTileKind, "compact tile package", ".tpkx", nullptr, nullptr};
const PackageKind kVectorTilePackage{"vtiles", kVectorTileKind, "vector tile package", ".vtpk", nullptr, nullptr};
const PackageKind kCacheTilePackage{"cache", kTileCacheKind, "tile package", ".tpk", nullptr, nullptr};
const PackageKind kCompactCacheTilePackage{"cache", kTileCacheKind, "compact tile package", ".tpkx", nullptr, nullptr};

std::optional<int32_t> Level(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::atoi(text.c_str());
}

// "A-B" or "A": the lowest and highest level ids to cook.
bool ParseLevels(const std::string& text, int32_t* low, int32_t* high) {
  const size_t dash = text.find('-');
  std::optional<int32_t> a = Level(text.substr(0, dash));
  std::optional<int32_t> b = dash == std::string::npos ? a : Level(text.substr(dash + 1));
  if (!a || !b) return false;
  *low = std::min(*a, *b);
  *high = std::max(*a, *b);
  return true;
}

// The tiling scheme's levels: their ids and scales, in the scheme's order.
struct SchemeLevel {
  win::LONG id;
  double scale;
};
std::vector<SchemeLevel> SchemeLevels(host::ICacheInfo* cache) {
  std::vector<SchemeLevel> levels;
  win::ComPtr<host::ITileCacheInfo> scheme;
  win::LONG count = 0;
  if (cache->get_TileCacheInfo(scheme.put()) != win::S_OK || !scheme || win::FAILED(scheme->get_LODCount(&count)))
    return levels;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG id = 0;
    double scale = 0, resolution = 0;
    if (win::SUCCEEDED(scheme->GetLOD(i, &id, &scale, &resolution))) levels.push_back({id, scale});
  }
  return levels;
}

// The scheme's levels from low to high; empty with *why when it has none of them.
std::vector<SchemeLevel> LevelsBetween(host::ICacheInfo* cache, int32_t low, int32_t high, const std::string& asked,
                                       std::string* why) {
  const std::vector<SchemeLevel> all = SchemeLevels(cache);
  std::vector<SchemeLevel> out;
  for (const SchemeLevel& l : all)
    if (l.id >= low && l.id <= high) out.push_back(l);
  if (out.empty()) {
    *why = "the tiling scheme has no level in " + asked;
    if (!all.empty()) {
      auto [least, most] = std::minmax_element(all.begin(), all.end(),
                                               [](const SchemeLevel& a, const SchemeLevel& b) { return a.id < b.id; });
      *why += " (its levels: " + std::to_string(least->id) + " to " + std::to_string(most->id) + ")";
    }
  }
  return out;
}

// The cache description: the scheme file's, else the host's default one (Web Mercator, levels 0
// to 23, PNG), stored as single tiles in the classic layout and as bundles in the compact one.
win::HRESULT CacheDescription(const std::u16string& schemeFile, bool compact, win::ComPtr<host::ICacheInfo>* out,
                              std::string* why) {
  host::ClearErrorDescription();
  if (!schemeFile.empty()) {
    win::HRESULT hr = host::ReadCacheInfoFile(schemeFile.c_str(), out->put());
    if (win::FAILED(hr) || !*out) {
      *why = FailureText(hr, "not a tiling scheme file (conf.xml): " + Printable(schemeFile));
      return win::FAILED(hr) ? hr : win::E_FAIL;
    }
    return win::S_OK;
  }
  win::HRESULT hr = win::CoCreate(host::CLSID_CacheInfo, out);
  win::ComPtr<host::ICacheStorageInfo> storage;
  if (win::SUCCEEDED(hr) && *out) hr = (*out)->get_StorageInfo(storage.put());
  if (win::SUCCEEDED(hr) && storage)
    hr = storage->put_StorageFormat(compact ? host::kCacheStorageCompactV2 : host::kCacheStorageExploded);
  if (win::FAILED(hr) || !*out) {
    *why = "cannot make the built-in tiling scheme";
    return win::FAILED(hr) ? hr : win::E_FAIL;
  }
  return win::S_OK;
}

// The scheme file of --scheme, made absolute and checked: "" when none is given.
bool SchemeFile(const Invocation& in, const std::string& verb, std::u16string* out, int* status) {
  const std::string* scheme = in.Last("--scheme");
  if (!scheme) return true;
  *out = AbsolutePath(*scheme);
  std::string why;
  win::HRESULT hr = win::S_OK;
  if (IsExistingFile(*out, "tiling scheme", &hr, &why)) return true;
  *status = Failed(verb, hr, why);
  return false;
}

int Run(const Invocation& in) {
  const bool compact = in.Has("--compact");
  const PackageKind& kind = compact ? kCompactTilePackage : kTilePackage;
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kind, in.positional[1], &request);
  if (!error.empty()) return UsageError(TilesVerb(), error);
  int32_t low = 0, high = 0;
  const std::string* levels = in.Last("--levels");
  if (!levels) return UsageError(TilesVerb(), "--levels A-B names the levels to cook (such as 5-12)");
  if (!ParseLevels(*levels, &low, &high))
    return UsageError(TilesVerb(),
                      "--levels takes A-B or A, level ids such as 5-12, not \"" + Printable(*levels) + "\"");
  std::optional<int32_t> instances;
  if (const std::string* n = in.Last("--instances")) {
    instances = Level(*n);
    if (!instances || *instances < 1 || *instances > 8)
      return UsageError(TilesVerb(),
                        "--instances takes a number of cooking threads from 1 to 8, not \"" + Printable(*n) + "\"");
  }

  const std::u16string map = AbsolutePath(in.positional[0]);
  std::string why;
  win::HRESULT hr = win::S_OK;
  if (!IsInputFile(map, "map", {".mapx"}, "map document (.mapx)", &hr, &why)) return Failed("tiles", hr, why);
  std::u16string schemeFile;
  int status = kExitFailed;
  if (!SchemeFile(in, "tiles", &schemeFile, &status)) return status;
  if (!compact && win::EndsWithIgnoreCase(request.package, u".tpkx"))
    return Failed("tiles", win::E_INVALIDARG,
                  "a tile package must end in .tpk (--compact makes a compact tile package, .tpkx): " +
                      Printable(request.package));
  std::vector<std::u16string> inputs = {map};
  if (!schemeFile.empty()) inputs.push_back(schemeFile);
  if (win::FAILED(hr = CheckPackagingInputs(request, kind, inputs, &why))) return Failed("tiles", hr, why);

  win::ComPtr<host::ICacheInfo> cache;
  if (win::FAILED(hr = CacheDescription(schemeFile, compact, &cache, &why))) return Failed("tiles", hr, why);
  if (LevelsBetween(cache.get(), low, high, *levels, &why).empty()) return Failed("tiles", win::E_INVALIDARG, why);

  host::IPropertySet* options = request.options.get();
  SetOption(options, "CacheInfo", *host::Variant(static_cast<win::IUnknown*>(cache.get())).get());
  if (!schemeFile.empty()) SetOption(options, "confPath", *host::Variant(schemeFile.c_str()).get());
  SetOption(options, "LowestLOD", *host::Variant(low).get());
  SetOption(options, "HighestLOD", *host::Variant(high).get());
  SetOption(options, "CreateTPK2", *host::Variant(compact).get());
  if (instances) SetOption(options, "NumberOfInstances", *host::Variant(*instances).get());

  // The further parts of a multi-part package: those this call wrote.
  const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  auto parts = [&] {
    std::vector<std::u16string> out;
    std::error_code ec;
    for (win::LONG n = 2;; ++n) {
      const std::u16string part = host::CacheUtils::PackagePartPath(request.package.c_str(), n);
      const fs::path native(win::ToUtf8(part));
      if (!fs::is_regular_file(native, ec) || fs::last_write_time(native, ec) < started) break;
      out.push_back(part);
    }
    return out;
  };
  return RunPackagingCall(
      in, kind, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* set, host::ITrackCancel* tracker) {
        host::BString mapPath(map);
        return bundle->PackageMapTiles(mapPath.get(), package, set, tracker);
      },
      parts);
}

int RunVectorTiles(const Invocation& in) {
  const PackageKind& kind = kVectorTilePackage;
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kind, in.positional[1], &request);
  if (!error.empty()) return UsageError(VectorTilesVerb(), error);
  int32_t low = 0, high = 0;
  const std::string* levels = in.Last("--levels");
  if (levels && !ParseLevels(*levels, &low, &high))
    return UsageError(VectorTilesVerb(),
                      "--levels takes A-B or A, level ids such as 5-12, not \"" + Printable(*levels) + "\"");

  const std::u16string map = AbsolutePath(in.positional[0]);
  std::string why;
  win::HRESULT hr = win::S_OK;
  int status = kExitFailed;
  if (!IsInputFile(map, "map", {".mapx"}, "map document (.mapx)", &hr, &why)) return Failed("vtiles", hr, why);
  std::u16string schemeFile;
  if (!SchemeFile(in, "vtiles", &schemeFile, &status)) return status;
  std::vector<std::u16string> inputs = {map};
  if (!schemeFile.empty()) inputs.push_back(schemeFile);
  if (win::FAILED(hr = CheckPackagingInputs(request, kind, inputs, &why))) return Failed("vtiles", hr, why);

  win::ComPtr<host::ICacheInfo> cache;
  if (win::FAILED(hr = CacheDescription(schemeFile, false, &cache, &why))) return Failed("vtiles", hr, why);
  host::IPropertySet* options = request.options.get();
  if (levels) {
    // The zoom range is given to the generator and the root description as the levels' scales.
    const std::vector<SchemeLevel> range = LevelsBetween(cache.get(), low, high, *levels, &why);
    if (range.empty()) return Failed("vtiles", win::E_INVALIDARG, why);
    auto [coarsest, finest] = std::minmax_element(
        range.begin(), range.end(), [](const SchemeLevel& a, const SchemeLevel& b) { return a.id < b.id; });
    SetOption(options, "MinimumCachedScale", *host::Variant(coarsest->scale).get());
    SetOption(options, "MaximumCachedScale", *host::Variant(finest->scale).get());
  }
  SetOption(options, "CacheInfo", *host::Variant(static_cast<win::IUnknown*>(cache.get())).get());
  // The root description is named after the map unless a name is given.
  host::Variant given;
  if (win::FAILED(options->GetProperty(u"MapName", given.put())) || !given.Is(win::VT_BSTR)) {
    const std::string* name = in.Last("--name");
    const std::u16string text = name ? win::FromUtf8(*name) : win::FromUtf8(fs::path(win::ToUtf8(map)).stem().string());
    SetOption(options, "MapName", *host::Variant(text.c_str()).get());
  }
  return RunPackagingCall(
      in, kind, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* set, host::ITrackCancel* tracker) {
        host::BString mapPath(map);
        return bundle->PackageVectorTiles(mapPath.get(), package, set, tracker);
      });
}

// The JSON object of a file, for an option that takes one.
win::HRESULT JsonFileObject(const std::u16string& path, win::ComPtr<host::IJSONObject>* out, std::string* why) {
  win::HRESULT hr = win::S_OK;
  if (!IsExistingFile(path, "root description", &hr, why)) return hr;
  std::ifstream file(fs::path(win::ToUtf8(path)), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) {
    *why = "the root description cannot be read: " + Printable(path);
    return win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED);
  }
  hr = win::CoCreate(host::CLSID_JSONObject, out);
  if (win::SUCCEEDED(hr) && *out) hr = (*out)->Parse(win::FromUtf8(text.str()).c_str());
  if (win::FAILED(hr) || !*out) {
    *why = "not a JSON object: " + Printable(path);
    return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  }
  return win::S_OK;
}

// Whether a .bundle file (that extension exactly) lies anywhere below the folder.
bool HoldsBundles(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".bundle" && it->is_regular_file(ec)) return true;
  return false;
}

int RunCache(const Invocation& in) {
  const bool compact = in.Has("--compact");
  const PackageKind& kind = compact ? kCompactCacheTilePackage : kCacheTilePackage;
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kind, in.positional[1], &request);
  if (!error.empty()) return UsageError(CacheVerb(), error);

  const std::u16string cache = AbsolutePath(in.positional[0]);
  const std::string shown = Printable(cache);
  struct stat st {};
  if (::stat(win::ToUtf8(cache).c_str(), &st) != 0)
    return Failed("cache", win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND), "cache folder not found: " + shown);
  if (!S_ISDIR(st.st_mode)) return Failed("cache", win::E_INVALIDARG, "the cache is not a folder: " + shown);
  if (!compact && win::EndsWithIgnoreCase(request.package, u".tpkx"))
    return Failed("cache", win::E_INVALIDARG,
                  "a tile package must end in .tpk (--compact makes a compact tile package, .tpkx): " +
                      Printable(request.package));
  std::string why;
  win::HRESULT hr = win::S_OK;
  if (win::FAILED(hr = CheckPackagingInputs(request, kind, {cache}, &why))) return Failed("cache", hr, why);
  // The compact layout takes only the cache's bundles: one of single tiles would make an empty package.
  if (compact && !HoldsBundles(fs::path(win::ToUtf8(cache))))
    return Failed("cache", win::E_INVALIDARG,
                  "the cache holds no .bundle file, which is all a compact tile package takes: " + shown);
  // The whole cache folder is copied: a package in it would be copied into itself.
  if (LiesWithin(request.package, cache))
    return Failed("cache", win::E_INVALIDARG,
                  "the package would be made in the cache folder, which goes into it: " + Printable(request.package));

  host::IPropertySet* options = request.options.get();
  // Set either way: the packaging object keeps the layout of its last call.
  SetOption(options, "CreateTPK2", *host::Variant(compact).get());
  if (in.Has("--service-description")) SetOption(options, "CreateServiceDefinition", *host::Variant(true).get());
  if (const std::string* root = in.Last("--root-json")) {
    win::ComPtr<host::IJSONObject> json;
    if (win::FAILED(hr = JsonFileObject(AbsolutePath(*root), &json, &why))) return Failed("cache", hr, why);
    SetOption(options, "TileLayerJO", *host::Variant(static_cast<win::IUnknown*>(json.get())).get());
  }
  return RunPackagingCall(
      in, kind, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* set, host::ITrackCancel* tracker) {
        host::BString cachePath(cache);
        return bundle->PackageTileCache(cachePath.get(), package, set, tracker);
      });
}

}  // namespace

const Verb& TilesVerb() {
  static const std::string description =
      std::string(
          "The map is drawn into tiles of the levels A to B (level ids of the tiling scheme) that meet\n"
          "its extent, and packed with its item files into PACKAGE: a tile package (\".tpk\": the tiles\n"
          "under \"v101/<map>/\", a layer file and the service description) or, with --compact, a\n"
          "compact tile package (\".tpkx\": bundles under \"tile/\"). The tiling scheme is the built-in\n"
          "Web Mercator one (levels 0 to 23, 256-pixel PNG tiles), or that of a scheme file (conf.xml,\n"
          "host/README.md). With --instances the tiles are drawn by that many threads, and in the\n"
          "compact layout the cooker writes the package itself; --option\n"
          "EnableMultiPartTPKXGeneration=true then splits it into parts (PACKAGE, then\n"
          "NAME.part2.tpkx, ...) of at most MultiPartTPKXMaximumSize (docs/settings.md). Prints\n"
          "\"packaged PATH\" for the package and each part, and \"uploaded item ID\" after an upload.\n\n") +
      kPackagingHelp;
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> specs = PackagingOptionSpecs(kTilePackage);
    specs.insert(specs.begin(), {{"--levels", "A-B", "the level ids to cook (required), such as 5-12"},
                                 {"--compact", nullptr, "the compact layout (.tpkx)"},
                                 {"--instances", "N", "draw with N threads (1 to 8)"},
                                 {"--scheme", "CONF.XML", "the tiling scheme file (else Web Mercator)"}});
    return specs;
  }();
  static const Verb verb{"tiles",
                         "MAP PACKAGE --levels A-B [--compact] [--instances N] [--scheme CONF.XML] [OPTIONS]",
                         "cook a map (.mapx) into a tile package (.tpk, or .tpkx with --compact)",
                         description.c_str(),
                         options,
                         2,
                         2,
                         &Run};
  return verb;
}

}  // namespace kestpack

namespace kestpack {

const Verb& VectorTilesVerb() {
  static const std::string description =
      std::string(
          "The map's feature layers are cut into vector tiles (\".pbf\") for the tiling scheme and\n"
          "packed with their root description (\"p12/root.json\"), style and tile map and the item files\n"
          "into PACKAGE, a vector tile package (\".vtpk\", a zip archive). The tiling scheme is the\n"
          "built-in Web Mercator one (levels 0 to 23) or that of a scheme file (conf.xml,\n"
          "host/README.md). --levels A-B gives the zoom range (MinimumCachedScale and\n"
          "MaximumCachedScale, the scales of the levels A and B); without it every level of the scheme\n"
          "is cut. The root description is named by --name, else after the map document; its other\n"
          "members come from --option (Indexed, exportTilesAllowed, maxExportTilesCount, copyrightText,\n"
          "minLOD, maxLOD; docs/options.md).\n"
          "Prints \"packaged PACKAGE\".\n\n") +
      kPackagingHelp;
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> specs = PackagingOptionSpecs(kVectorTilePackage);
    specs.insert(specs.begin(), {{"--levels", "A-B", "the zoom range, level ids such as 5-12 (else every level)"},
                                 {"--scheme", "CONF.XML", "the tiling scheme file (else Web Mercator)"},
                                 {"--name", "TEXT", "the name in the root description (MapName; else the map's)"}});
    return specs;
  }();
  static const Verb verb{"vtiles",
                         "MAP PACKAGE [--scheme CONF.XML] [--levels A-B] [OPTIONS]",
                         "cut a map (.mapx) into vector tiles in a vector tile package (.vtpk)",
                         description.c_str(),
                         options,
                         2,
                         2,
                         &RunVectorTiles};
  return verb;
}

const Verb& CacheVerb() {
  static const std::string description =
      std::string(
          "The tile cache in CACHE-FOLDER (a traditional cache holds conf.xml and _alllayers) is copied\n"
          "into a staging folder beside PACKAGE, described (its extent, spatial reference and layer file)\n"
          "and packed: a tile package (\".tpk\": the cache under its own name in \"v101\") or, with\n"
          "--compact, a compact tile package (\".tpkx\": its bundles in \"tile/Lnn/\"). The cache itself\n"
          "is only read. --service-description adds its service description (of an image service for a\n"
          "LERC cache); --root-json gives the compact package its root description (\"tile/root.json\")\n"
          "in place of the cache's. Prints \"packaged PACKAGE\".\n\n") +
      kPackagingHelp;
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> specs = PackagingOptionSpecs(kCacheTilePackage);
    specs.insert(specs.begin(),
                 {{"--compact", nullptr, "the compact layout (.tpkx)"},
                  {"--service-description", nullptr, "write the cache's service description (CreateServiceDefinition)"},
                  {"--root-json", "FILE", "compact layout: the root description, a JSON file (TileLayerJO)"}});
    return specs;
  }();
  static const Verb verb{"cache",
                         "CACHE-FOLDER PACKAGE [--compact] [OPTIONS]",
                         "package a tile cache on disk into a tile package (.tpk, or .tpkx with --compact)",
                         description.c_str(),
                         options,
                         2,
                         2,
                         &RunCache};
  return verb;
}

}  // namespace kestpack
