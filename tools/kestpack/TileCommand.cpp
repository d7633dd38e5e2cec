// tiles MAP PACKAGE --levels A-B: a map cooked into tiles for a tiling scheme (the built-in Web
// Mercator one, or a scheme file's) and packed into a tile package, classic or compact.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheInfo.h"
#include "host/chartel/CacheUtils.h"
#include "host/com/ErrorInfo.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Both kinds share the verb name and kTileKind and differ only in label and file extension. Run
// picks one by --compact and hands it to the request reader, the input check and the packaging
// call, so all three work with the same layout.
const PackageKind kTilePackage{"tiles", kTileKind, "tile package", ".tpk", nullptr, nullptr};
const PackageKind kCompactTilePackage{"tiles", kTileKind, "compact tile package", ".tpkx", nullptr, nullptr};

// Accepts only one to four decimal digits, so signs, spaces and the empty string give nullopt, and
// atoi can't overflow: the largest result is 9999. Run uses it for --instances as well, with a
// narrower range check on top.
std::optional<int32_t> Level(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::atoi(text.c_str());
}

// "A-B" or "A": the lowest and highest level ids to cook.
bool ParseLevels(const std::string& text, int32_t* low, int32_t* high) {
  // Without a dash, find returns npos and substr(0, npos) is the whole text, so "7" gives 7 to 7.
  // Only the first dash splits: "5-12-3" leaves "12-3" for the second number, which Level rejects.
  // "-5" and "5-" fail too, because one side is empty.
  const size_t dash = text.find('-');
  std::optional<int32_t> a = Level(text.substr(0, dash));
  std::optional<int32_t> b = dash == std::string::npos ? a : Level(text.substr(dash + 1));
  // The outputs are written only when both numbers parse. A reversed range is put in order, so
  // "12-5" gives low 5 and high 12.
  if (!a || !b) return false;
  *low = std::min(*a, *b);
  *high = std::max(*a, *b);
  return true;
}

// The tiling scheme's level ids.
std::vector<win::LONG> SchemeLevels(host::ICacheInfo* cache) {
  // Collects ids rather than list positions, since --levels is compared with ids and a scheme's
  // numbering need not match its indexes. If the scheme or its count can't be read the result is
  // empty, which Run treats as no matching level.
  std::vector<win::LONG> levels;
  win::ComPtr<host::ITileCacheInfo> scheme;
  win::LONG count = 0;
  if (cache->get_TileCacheInfo(scheme.put()) != win::S_OK || !scheme || win::FAILED(scheme->get_LODCount(&count)))
    return levels;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG id = 0;
    double scale = 0, resolution = 0;
    // A level that can't be read is left out and the rest are still collected.
    if (win::SUCCEEDED(scheme->GetLOD(i, &id, &scale, &resolution))) levels.push_back(id);
  }
  return levels;
}

// The cache description: the scheme file's, else the host's default one (Web Mercator, levels 0
// to 23, PNG), stored as single tiles in the classic layout and as bundles in the compact one.
win::HRESULT CacheDescription(const std::u16string& schemeFile, bool compact, win::ComPtr<host::ICacheInfo>* out,
                              std::string* why) {
  // Drops any error description left by an earlier host call, so that it isn't mistaken for the
  // cause of a failure here.
  host::ClearErrorDescription();
  if (!schemeFile.empty()) {
    win::HRESULT hr = host::ReadCacheInfoFile(schemeFile.c_str(), out->put());
    // A success code with no object also counts as a failure. In that case hr itself can't be
    // returned, as the caller tests it with FAILED, so E_FAIL takes its place.
    if (win::FAILED(hr) || !*out) {
      *why = FailureText(hr, "not a tiling scheme file (conf.xml): " + Printable(schemeFile));
      return win::FAILED(hr) ? hr : win::E_FAIL;
    }
    // A scheme file's description is returned as it was read; the compact argument affects only
    // the built-in scheme below.
    return win::S_OK;
  }
  win::HRESULT hr = win::CoCreate(host::CLSID_CacheInfo, out);
  win::ComPtr<host::ICacheStorageInfo> storage;
  // Each step runs only if the one before it succeeded, so hr keeps the first failure and the
  // single check below covers creation, storage lookup and format.
  if (win::SUCCEEDED(hr) && *out) hr = (*out)->get_StorageInfo(storage.put());
  if (win::SUCCEEDED(hr) && storage)
    hr = storage->put_StorageFormat(compact ? host::kCacheStorageCompactV2 : host::kCacheStorageExploded);
  if (win::FAILED(hr) || !*out) {
    *why = "cannot make the built-in tiling scheme";
    return win::FAILED(hr) ? hr : win::E_FAIL;
  }
  return win::S_OK;
}

// Option values are checked first and reported through UsageError with the verb's help; file,
// scheme and host problems come after and go through Failed with an HRESULT. Both positional
// arguments are read without a count check, so the parsed invocation must hold MAP and PACKAGE.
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
  // Stays empty when --instances isn't given, so that the option is then not set at all, rather
  // than set to a default chosen here.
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
  if (const std::string* scheme = in.Last("--scheme")) {
    schemeFile = AbsolutePath(*scheme);
    if (!IsExistingFile(schemeFile, "tiling scheme", &hr, &why)) return Failed("tiles", hr, why);
  }
  // Without --compact a .tpkx name is refused up front, whatever its case, so a classic package
  // can't be written under the compact extension.
  if (!compact && win::EndsWithIgnoreCase(request.package, u".tpkx"))
    return Failed("tiles", win::E_INVALIDARG,
                  "a tile package must end in .tpk (--compact makes a compact tile package, .tpkx): " +
                      Printable(request.package));
  // The scheme file is listed as an input beside the map, but only when one was given.
  std::vector<std::u16string> inputs = {map};
  if (!schemeFile.empty()) inputs.push_back(schemeFile);
  if (win::FAILED(hr = CheckPackagingInputs(request, kind, inputs, &why))) return Failed("tiles", hr, why);

  win::ComPtr<host::ICacheInfo> cache;
  if (win::FAILED(hr = CacheDescription(schemeFile, compact, &cache, &why))) return Failed("tiles", hr, why);
  const std::vector<win::LONG> schemeLevels = SchemeLevels(cache.get());
  // One level inside the range is enough: with levels 0 to 23, "20-30" passes because of 20 to 23,
  // while "24-30" fails. none_of is true for an empty list, so a scheme whose levels couldn't be
  // read stops here too, and the message then leaves out the range, since min_element would have
  // nothing to point to.
  if (std::none_of(schemeLevels.begin(), schemeLevels.end(), [&](win::LONG l) { return l >= low && l <= high; })) {
    why = "the tiling scheme has no level in " + *levels;
    if (!schemeLevels.empty())
      why += " (its levels: " + std::to_string(*std::min_element(schemeLevels.begin(), schemeLevels.end())) + " to " +
             std::to_string(*std::max_element(schemeLevels.begin(), schemeLevels.end())) + ")";
    return Failed("tiles", win::E_INVALIDARG, why);
  }

  host::IPropertySet* options = request.options.get();
  // The explicit cast picks the interface pointer form of Variant. The temporary lives until the
  // end of the statement, so it is valid throughout the SetOption call.
  SetOption(options, "CacheInfo", *host::Variant(static_cast<win::IUnknown*>(cache.get())).get());
  if (!schemeFile.empty()) SetOption(options, "confPath", *host::Variant(schemeFile.c_str()).get());
  // The bounds go in as the user gave them, not trimmed to the scheme: "20-30" sets HighestLOD to
  // 30 even if the scheme ends at 23.
  SetOption(options, "LowestLOD", *host::Variant(low).get());
  SetOption(options, "HighestLOD", *host::Variant(high).get());
  SetOption(options, "CreateTPK2", *host::Variant(compact).get());
  if (instances) SetOption(options, "NumberOfInstances", *host::Variant(*instances).get());

  // The further parts of a multi-part package: those this call wrote.
  const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  // Walks the part numbers from 2 up and stops at the first that is missing or older than this
  // call. If part 2 is new and part 3 is left from an earlier run, only part 2 is listed.
  auto parts = [&] {
    std::vector<std::u16string> out;
    std::error_code ec;
    for (win::LONG n = 2;; ++n) {
      const std::u16string part = host::CacheUtils::PackagePartPath(request.package.c_str(), n);
      const fs::path native(win::ToUtf8(part));
      // The error_code overloads keep a file error from throwing. If the time can't be read,
      // last_write_time returns the minimum value, which is before the start time, so the walk
      // ends there as well.
      if (!fs::is_regular_file(native, ec) || fs::last_write_time(native, ec) < started) break;
      out.push_back(part);
    }
    return out;
  };
  return RunPackagingCall(
      in, kind, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* set, host::ITrackCancel* tracker) {
        // Owns the BSTR for the map path until PackageMapTiles has returned.
        host::BString mapPath(map);
        return bundle->PackageMapTiles(mapPath.get(), package, set, tracker);
      },
      parts);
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
  // Built once, on the first call. The verb's own options are inserted ahead of the shared
  // packaging ones.
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> specs = PackagingOptionSpecs(kTilePackage);
    specs.insert(specs.begin(), {{"--levels", "A-B", "the level ids to cook (required), such as 5-12"},
                                 {"--compact", nullptr, "the compact layout (.tpkx)"},
                                 {"--instances", "N", "draw with N threads (1 to 8)"},
                                 {"--scheme", "CONF.XML", "the tiling scheme file (else Web Mercator)"}});
    return specs;
  }();
  // Takes description.c_str(), so description has to be a static that outlives the verb and is
  // initialized before it. Run in turn calls TilesVerb for its usage errors, by which time all
  // three statics exist.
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
