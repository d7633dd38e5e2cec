// The vector tile generator: the map's feature layers cut into vector tiles, level by level.

#include "host/vectortiles/VectorTileGenerator.h"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KESTSxS.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheInfo.h"
#include "host/chartel/TileStore.h"
#include "host/chartel/detail/CacheParts.h"
#include "host/chartel/detail/Drawing.h"
#include "host/chartel/detail/TileWriting.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/detail/Util.h"
#include "host/vectortiles/detail/Encoding.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace host {
namespace vectortiles {
namespace {

using tiles::Feature;
using tiles::Lod;
using tiles::MapData;
using tiles::Scheme;
using win::HRESULT;

// The most tiles one level may hold: a guard against a scheme far too fine for the map's area.
constexpr size_t kMaxTilesPerLevel = size_t{1} << 20;

// ---- recording ---------------------------------------------------------------------------------

std::mutex& RecordMutex() {
  static std::mutex m;
  return m;
}
// Callers must hold RecordMutex while they use the returned reference: it is the one list shared
// by all generator instances.
std::vector<VectorTileRun>& Records() {
  static std::vector<VectorTileRun> r;
  return r;
}

// ---- options -----------------------------------------------------------------------------------

bool Read(IPropertySet* options, const char16_t* name, win::VARTYPE type, Variant* value) {
  // The type must match exactly and nothing is converted: a scale stored as an integer fails the
  // VT_R8 test and counts as not given.
  return win::SUCCEEDED(options->GetProperty(name, value->put())) && value->Is(type);
}
std::u16string TextOption(IPropertySet* options, const char16_t* name) {
  Variant v;
  return Read(options, name, win::VT_BSTR, &v) ? detail::Text(v.get()->bstrVal) : std::u16string();
}
template <class I>
win::ComPtr<I> ObjectOption(IPropertySet* options, const char16_t* name) {
  Variant v;
  win::ComPtr<I> out;
  // An object without the asked interface leaves the result null, so the caller treats it like an
  // option that was never set.
  if (Read(options, name, win::VT_UNKNOWN, &v) && v.get()->punkVal) v.get()->punkVal->QueryInterface(out.put());
  return out;
}
// An absent option stays distinct from an explicit false, which lets Generate apply its own
// default of true.
std::optional<bool> BoolOption(IPropertySet* options, const char16_t* name) {
  Variant v;
  if (!Read(options, name, win::VT_BOOL, &v)) return std::nullopt;
  // Compared with 0, not with 1, because VARIANT_TRUE is -1.
  return v.get()->boolVal != 0;
}
// A missing scale comes back as 0, which LevelsToCook takes as no limit on that side.
double ScaleOption(IPropertySet* options, const char16_t* name) {
  Variant v;
  return Read(options, name, win::VT_R8, &v) ? v.get()->dblVal : 0;
}

// The switch of the installation's own settings key (as the packager reads it, redirected).
bool CacheUsesFiles(bool indexed) {
  KESTSxS::Installation installation;
  KESTSxS::GetCurrentInstallation(&installation);
  // Name and version are joined without a separator into one key name; when both are empty the
  // path is plain "SOFTWARE\KEST\Settings".
  std::u16string suffix = installation.name;
  if (!KESTSxS::InstallUsesVersionedRegKeys()) suffix += installation.version;
  std::u16string path = u"SOFTWARE\\KEST";
  if (!suffix.empty()) path += u"\\" + suffix;
  path += u"\\Settings";
  win::HKEY key = nullptr;
  // Without the key the answer is false, so tiles go into bundles.
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return false;
  win::DWORD type = 0, value = 0, bytes = sizeof(value);
  const win::LSTATUS status = win::RegQueryValueExW(key, indexed ? u"VT_CacheUsesFiles" : u"VT_FullCacheUsesFiles",
                                                    nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &bytes);
  win::RegCloseKey(key);
  // Type and size are checked as well as the number, since a value of another type could leave its
  // raw bytes in the DWORD. A stored 2 counts as off, like 0.
  return status == win::ERROR_SUCCESS && type == win::REG_DWORD && bytes == sizeof(value) && value == 1;
}

// ---- levels ------------------------------------------------------------------------------------

bool Above(double a, double b) { return std::round(a) > std::round(b); }

// The levels the scale range keeps: every level whose id is at most the last one, in the
// scheme's order, that is neither coarser than the smallest scale nor finer than the largest.
std::vector<Lod> LevelsToCook(const Scheme& scheme, double minScale, double maxScale) {
  // Stays -1 when no level is within the range; levels with ids from 0 up are then all left out
  // and the run writes no tiles. With scales 8000, 4000, 2000 and 1000 for levels 0 to 3, a
  // minimum of 4000 and a maximum of 2000, levels 1 and 2 pass, so last is 2 and the result is
  // levels 0, 1 and 2: the coarser level 0 stays in.
  win::LONG last = -1;
  for (const Lod& lod : scheme.lods) {
    // Above compares rounded scales, so a level at 4000.3 still counts as being at a limit of
    // 4000.
    if (minScale > 0 && Above(lod.scale, minScale)) continue;
    if (maxScale > 0 && Above(maxScale, lod.scale)) continue;
    last = lod.level;
  }
  std::vector<Lod> out;
  for (const Lod& lod : scheme.lods)
    if (lod.level <= last) out.push_back(lod);
  return out;
}

// ---- files -------------------------------------------------------------------------------------

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return FileSystemPath(folder).Joined(name).GetPathString().u16();
}

// Creates missing parent folders too. An existing folder is a success, because WriteFile and
// WriteLevel ask for the same folders again and again. The shell call returns a Win32 code, which
// has to be turned into an HRESULT before KEST_TRY can judge it.
HRESULT CreateFolders(const std::u16string& folder) {
  const int r = win::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (r == 0 || r == static_cast<int>(win::ERROR_ALREADY_EXISTS)) return win::S_OK;
  return win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(r));
}

// Makes the file's folder first, so callers can pass a path in a folder that does not exist yet.
HRESULT WriteFile(const std::u16string& path, const void* data, size_t size) {
  KEST_TRY(CreateFolders(FileSystemPath(path).GetPath(false).u16()));
  return detail::WriteWholeFile(path, static_cast<const uint8_t*>(data), size);
}

HRESULT WriteJson(const std::u16string& path, const docs::Json& json) {
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw out of a function that reports errors by HRESULT.
  const std::string text = json.dump(2, ' ', false, docs::Json::error_handler_t::replace);
  return WriteFile(path, text.data(), text.size());
}

std::u16string Decimal(win::LONG n) { return win::FromUtf8(std::to_string(n)); }

// Turns the tracker's answer into an HRESULT, so that a stop travels up through KEST_TRY like any
// other failure. Without a tracker the run cannot be stopped.
HRESULT AskToGoOn(ITrackCancel* tracker) {
  if (!tracker) return win::S_OK;
  win::VARIANT_BOOL keepGoing = win::VARIANT_TRUE;
  KEST_TRY(tracker->Continue(&keepGoing));
  return keepGoing == win::VARIANT_TRUE ? win::S_OK : win::E_ABORT;
}

// ---- cutting -----------------------------------------------------------------------------------

// The vector layers of the map, named uniquely (a tile holds each name once).
struct SourceLayer {
  // Points into the map's own layer list, so the MapData must outlive every SourceLayer; Run keeps
  // both in the same scope.
  const tiles::DrawLayer* layer;
  std::string name;
};

std::vector<SourceLayer> SourceLayers(const MapData& map) {
  std::vector<SourceLayer> out;
  std::set<std::string> names;
  for (const tiles::DrawLayer& layer : map.layers) {
    // Dropping layers without features is what lets Style look at the first feature of each layer
    // without a check.
    if (layer.isImage || layer.features.empty()) continue;
    const std::string base = win::ToUtf8(layer.name);
    std::string name = base;
    // Tries the plain name first, then numbered ones until one is free: three layers called
    // "Roads" become "Roads", "Roads_1" and "Roads_2".
    for (int n = 1; !names.insert(name).second; ++n) name = base + "_" + std::to_string(n);
    out.push_back(SourceLayer{&layer, name});
  }
  return out;
}

using TileKey = std::pair<win::LONG, win::LONG>;  // row, column

// The tiles of one level that hold something: per tile, one layer per source layer.
HRESULT CutLevel(const std::vector<SourceLayer>& layers, const Scheme& scheme, const Lod& lod,
                 std::map<TileKey, std::vector<TileLayer>>* tiles) {
  // Width of a tile in map units: at a resolution of 10 units per pixel, 512 pixels cover 5120
  // units.
  const double span = kVectorTilePixels * lod.resolution;
  // The same margin the encoder clips to, converted from tile units to map units. If the two
  // differed, features near an edge would be missed or tried for nothing.
  const double buffer = span * kTileBuffer / kVectorTileExtent;
  for (size_t l = 0; l < layers.size(); ++l) {
    const SourceLayer& source = layers[l];
    for (size_t i = 0; i < source.layer->features.size(); ++i) {
      const Feature& b = source.layer->features[i];  // its bounds, as the map data sets them
      // Inverted bounds mean that the feature covers nothing.
      if (b.xmax < b.xmin || b.ymax < b.ymin) continue;
      // Widening by the buffer brings in neighbouring tiles. With the origin at 0, a span of 1000
      // and a buffer of 16, a feature from 1005 to 1500 gets columns 0 to 1: 989 / 1000 rounds
      // down to 0, 1516 / 1000 to 1.
      const double c0 = std::floor((b.xmin - buffer - scheme.originX) / span);
      const double c1 = std::floor((b.xmax + buffer - scheme.originX) / span);
      // Rows count downwards from the origin, so the upper bound ymax gives the first row and ymin
      // the last.
      const double r0 = std::floor((scheme.originY - b.ymax - buffer) / span);
      const double r1 = std::floor((scheme.originY - b.ymin + buffer) / span);
      if (c1 < 0 || r1 < 0) continue;  // wholly before the grid's origin
      // Tested while the numbers are still doubles, because casting one outside the range of LONG
      // is undefined. This bounds the work for a single feature; the size check further down
      // bounds the level as a whole.
      if ((c1 - std::max(c0, 0.0) + 1) * (r1 - std::max(r0, 0.0) + 1) > kMaxTilesPerLevel || c1 > INT32_MAX ||
          r1 > INT32_MAX)
        return win::E_INVALIDARG;
      for (win::LONG r = static_cast<win::LONG>(std::max(r0, 0.0)); r <= static_cast<win::LONG>(r1); ++r)
        for (win::LONG c = static_cast<win::LONG>(std::max(c0, 0.0)); c <= static_cast<win::LONG>(c1); ++c) {
          const TileFrame frame{scheme.originX + c * span, scheme.originY - r * span, span};
          TileGeometry geometry;
          // The bounds only propose tiles. A diagonal line misses many tiles of its bounding box,
          // and skipping those here keeps empty tiles out of the map.
          if (!EncodeGeometry(source.layer->features[i], frame, &geometry)) continue;
          auto it = tiles->find({r, c});
          if (it == tiles->end()) {
            if (tiles->size() >= kMaxTilesPerLevel) return win::E_INVALIDARG;
            // A new tile gets one layer per source layer, even if most stay empty, so that the
            // index l finds the right one. EncodeTile drops the empty ones later.
            std::vector<TileLayer> fresh;
            for (const SourceLayer& s : layers) fresh.emplace_back(s.name);
            it = tiles->emplace(TileKey{r, c}, std::move(fresh)).first;
          }
          // The id is the feature's position in its source layer, counted from 1, so a feature cut
          // into several tiles carries the same id in each of them.
          it->second[l].AddFeature(i + 1, std::move(geometry), source.layer->features[i].properties);
        }
    }
  }
  return win::S_OK;
}

// ---- the cache's other files --------------------------------------------------------------------

std::string Colour(uint32_t argb) {
  // Room for "#", six digits and the terminator. The mask drops the alpha byte: 0x80FF8000 gives
  // "#ff8000".
  char text[8];
  std::snprintf(text, sizeof(text), "#%06x", argb & 0xFFFFFFu);
  return text;
}

docs::Json Style(const std::u16string& mapName, const std::vector<SourceLayer>& layers) {
  docs::Json list = docs::Json::array();
  for (const SourceLayer& s : layers) {
    // "source-layer" has to equal the layer name stored in the tiles; both come from the unique
    // name that SourceLayers made.
    docs::Json layer = {{"id", s.name}, {"source", "kest"}, {"source-layer", s.name}};
    const std::string colour = Colour(s.layer->argb);
    // The first feature decides the drawing type for the whole layer.
    switch (s.layer->features.front().kind) {
      case Feature::Kind::Polygon:
        layer["type"] = "fill";
        layer["paint"] = {{"fill-color", colour}, {"fill-opacity", 0.6}, {"fill-outline-color", colour}};
        break;
      case Feature::Kind::Line:
        layer["type"] = "line";
        layer["paint"] = {{"line-color", colour}, {"line-width", 2}};
        break;
      case Feature::Kind::Point:
        layer["type"] = "circle";
        layer["paint"] = {{"circle-color", colour}, {"circle-radius", 3}};
        break;
    }
    list.push_back(std::move(layer));
  }
  // The relative url leads from resources/styles, where Run puts this file, back up to the content
  // folder.
  return {{"version", 8},
          {"name", win::ToUtf8(mapName)},
          {"sources", {{"kest", {{"type", "vector"}, {"url", "../../"}}}}},
          {"layers", std::move(list)}};
}

// ---- the generator -------------------------------------------------------------------------------

struct Plan {
  std::u16string mapPath;
  std::u16string contentFolder;
  Scheme scheme;
  win::ComPtr<ITrackCancel> tracker;
  bool indexed = true;
  bool exploded = false;
  std::vector<Lod> levels;
};

// Single files are written as the loop goes, while bundles are gathered in memory and written
// after it. A stop in the middle of a level therefore leaves that level's finished single files,
// but none of its bundles.
HRESULT WriteLevel(const Plan& plan, const Lod& lod, std::map<TileKey, std::vector<TileLayer>>& tiles,
                   VectorTileRun* run, docs::Json* tileMap) {
  const std::u16string root = Join(plan.contentFolder, u"tile");
  std::map<TileKey, tiles::BundleContent> bundles;
  docs::Json listed = docs::Json::array();
  for (auto& [key, layers] : tiles) {
    KEST_TRY(AskToGoOn(plan.tracker.get()));
    std::vector<const TileLayer*> parts;
    for (const TileLayer& layer : layers) parts.push_back(&layer);
    const std::string bytes = EncodeTile(parts);
    const auto [row, column] = key;
    if (plan.exploded) {
      // Level 3, row 2, column 5 becomes tile/3/2/5.pbf, holding the encoded bytes without the
      // gzip wrapping used in bundles.
      const std::u16string path =
          Join(Join(Join(root, Decimal(lod.level)), Decimal(row)), Decimal(column) + u".pbf");
      KEST_TRY(WriteFile(path, bytes.data(), bytes.size()));
    } else {
      // Rounds down to the bundle's first tile: row 300 and column 130 belong to the bundle
      // starting at 256 and 128. This relies on CutLevel never producing negative rows or columns.
      const TileKey first{row - row % kVectorTilePacketSize, column - column % kVectorTilePacketSize};
      tiles::BundleContent& bundle = bundles[first];
      bundle.firstRow = first.first;
      bundle.firstColumn = first.second;
      bundle.packetSize = kVectorTilePacketSize;
      bundle.tiles[key] = Gzip(bytes);
    }
    listed.push_back({row, column});
    ++run->tiles;
  }
  for (const auto& [first, bundle] : bundles) {
    // Made only when there is a bundle to write, so a level without tiles gets no folder.
    const std::u16string folder = Join(root, LevelFolderName(lod.level));
    KEST_TRY(CreateFolders(folder));
    KEST_TRY(tiles::WriteBundle(Join(folder, BundleFileName(first.first, first.second, kVectorTilePacketSize)), bundle));
  }
  (*tileMap)["levels"].push_back({{"level", lod.level}, {"tiles", std::move(listed)}});
  return win::S_OK;
}

HRESULT Run(const Plan& plan, VectorTileRun* run) {
  docs::Document doc;
  KEST_TRY(docs::LoadDocument(plan.mapPath, &doc));
  MapData map;
  KEST_TRY(tiles::LoadMapData(doc, u"", plan.scheme.code, &map));
  const std::vector<SourceLayer> layers = SourceLayers(map);
  KEST_TRY(CreateFolders(Join(plan.contentFolder, u"tile")));
  docs::Json tileMap = {{"levels", docs::Json::array()}};
  for (const Lod& lod : plan.levels) {
    KEST_TRY(AskToGoOn(plan.tracker.get()));
    // Lives for one level only, so the tiles of a level are freed before the next is cut.
    std::map<TileKey, std::vector<TileLayer>> tiles;
    KEST_TRY(CutLevel(layers, plan.scheme, lod, &tiles));
    KEST_TRY(WriteLevel(plan, lod, tiles, run, &tileMap));
  }
  // Style and tile map come after the last level, so a run that fails or is stopped while cutting
  // writes neither.
  KEST_TRY(WriteJson(Join(Join(Join(plan.contentFolder, u"resources"), u"styles"), u"root.json"), Style(map.name, layers)));
  if (plan.indexed) KEST_TRY(WriteJson(Join(Join(plan.contentFolder, u"tilemap"), u"root.json"), tileMap));
  return win::S_OK;
}

class VectorTileGenerator final : public ComObject<VectorTileGenerator, IVectorTileGenerator> {
 public:
  HRESULT Generate(IPropertySet* options) override {
    KEST_HOST_HOOK("VectorTileGenerator.Generate");
    // Leaves before a record exists; calls that get past this point are recorded even when they
    // are rejected below.
    if (!options) return win::E_INVALIDARG;
    Plan plan;
    plan.mapPath = TextOption(options, u"InputMapPath");
    plan.contentFolder = TextOption(options, u"StagingLocation");
    win::ComPtr<ICacheInfo> cacheInfo = ObjectOption<ICacheInfo>(options, u"CacheInfo");
    plan.tracker = ObjectOption<ITrackCancel>(options, u"TrackCancel");
    plan.indexed = BoolOption(options, u"Indexed").value_or(true);
    // Needs plan.indexed to be settled first, since it selects which registry value is read.
    plan.exploded = CacheUsesFiles(plan.indexed);

    VectorTileRun run;
    run.mapPath = plan.mapPath;
    run.contentFolder = plan.contentFolder;
    run.cacheInfo = static_cast<bool>(cacheInfo);
    run.tracker = static_cast<bool>(plan.tracker);
    run.indexed = plan.indexed;
    run.exploded = plan.exploded;
    // Stands as the result when a required input is missing, and control still reaches the
    // recording step.
    HRESULT hr = win::E_INVALIDARG;
    tiles::CacheParts parts;
    if (!plan.mapPath.empty() && !plan.contentFolder.empty() && cacheInfo &&
        win::SUCCEEDED(tiles::ReadCacheParts(cacheInfo.get(), &parts)) && parts.hasScheme) {
      plan.scheme = parts.scheme;
      plan.levels = LevelsToCook(plan.scheme, ScaleOption(options, u"MinimumCachedScale"),
                                 ScaleOption(options, u"MaximumCachedScale"));
      for (const Lod& lod : plan.levels) run.levels.push_back(lod.level);
      hr = Run(plan, &run);
    }
    // Locked only to append, so long runs do not block each other or a reader of the records. A
    // failed run is kept too, with the tiles counted up to that point.
    std::lock_guard<std::mutex> lock(RecordMutex());
    Records().push_back(std::move(run));
    return hr;
  }
};

KEST_HOST_CLASS(CLSID_VectorTileGenerator, VectorTileGenerator)

}  // namespace
}  // namespace vectortiles

// Returns a copy made under the lock, which stays valid while further runs are added.
std::vector<VectorTileRun> RecordedVectorTileRuns() {
  std::lock_guard<std::mutex> lock(vectortiles::RecordMutex());
  return vectortiles::Records();
}

void ClearRecordedVectorTileRuns() {
  std::lock_guard<std::mutex> lock(vectortiles::RecordMutex());
  vectortiles::Records().clear();
}

}  // namespace host
