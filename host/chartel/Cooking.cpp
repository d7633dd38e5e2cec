// The map server, the map cooker with its cache writing interface, the multithreaded cooker and
// Chartel's cache utilities.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/chartel/CacheUtils.h"
#include "host/chartel/MapCooker.h"
#include "host/chartel/TileStore.h"
#include "host/chartel/detail/Drawing.h"
#include "host/chartel/detail/JsonBridge.h"
#include "host/chartel/detail/TileWriting.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/geometry/Projection.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/owner.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {
namespace tiles {
namespace {

using win::HRESULT;

// Tiles of one level that one cook may draw: a guard against an area far too large for its levels.
constexpr int64_t kMaxTilesPerLevel = int64_t{1} << 20;

// ---- recording ---------------------------------------------------------------------------------

std::mutex& RecordMutex() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // recording works even if it starts during static initialization.
  static std::mutex m;
  return m;
}
// The reference is handed out unguarded: a caller must hold RecordMutex for as long as it uses the
// list, as Record and the two public functions at the end do.
std::vector<CookerCall>& Records() {
  static std::vector<CookerCall> calls;
  return calls;
}
// The call arrives by value, so its strings and lists are built before the lock is taken and the
// lock covers just the append.
void Record(CookerCall call) {
  std::lock_guard<std::mutex> lock(RecordMutex());
  Records().push_back(std::move(call));
}

// Copies the levels out of the host array, keeping their order and any duplicates. A NULL array or
// a failing count gives an empty list, and an element that cannot be read is left out without an
// error.
std::vector<win::LONG> LevelsOf(IIntegerArray* levels) {
  std::vector<win::LONG> out;
  win::LONG n = 0;
  if (levels && win::SUCCEEDED(levels->get_Count(&n)))
    for (win::LONG i = 0; i < n; ++i) {
      win::LONG v = 0;
      if (win::SUCCEEDED(levels->get_Element(i, &v))) out.push_back(v);
    }
  return out;
}

// Turns a NULL text into an empty one, because building a std::u16string from a null pointer is
// undefined.
std::u16string Text(win::LPCOLESTR text) { return text ? std::u16string(text) : std::u16string(); }

// ---- areas -------------------------------------------------------------------------------------

struct Envelope {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

// The area's envelope in the spatial reference `code` (an area without one is taken as being in
// it already). E_INVALIDARG for no area, an empty one, or one that cannot be projected.
HRESULT AreaEnvelope(IGeometry* area, int code, Envelope* out, int* areaCode = nullptr) {
  // The checks run from the cheapest to the projection, and *out is written at the very end, so a
  // failed call leaves the caller's envelope untouched.
  if (!area) return win::E_INVALIDARG;
  // Starts as true, so an area that does not set the flag counts as empty.
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  if (win::FAILED(area->get_IsEmpty(&empty)) || empty) return win::E_INVALIDARG;
  win::ComPtr<IEnvelope> envelope;
  KEST_TRY(area->get_Envelope(envelope.put()));
  if (!envelope) return win::E_INVALIDARG;
  Envelope e;
  KEST_TRY(envelope->QueryCoords(&e.xmin, &e.ymin, &e.xmax, &e.ymax));
  // NaN or infinity must stop here: PlanTiles later converts values derived from these to
  // integers, which is undefined for them.
  if (!std::isfinite(e.xmin) || !std::isfinite(e.ymin) || !std::isfinite(e.xmax) || !std::isfinite(e.ymax))
    return win::E_INVALIDARG;
  win::ComPtr<ISpatialReference> reference;
  // Stays 0 when the area has no spatial reference, and the test below then takes the coordinates
  // as they are.
  win::LONG from = 0;
  if (area->get_SpatialReference(reference.put()) == win::S_OK && reference) reference->get_FactoryCode(&from);
  // Reports the area's own code, not the one projected to. It is set before the projection, so the
  // caller gets it even when that fails.
  if (areaCode) *areaCode = from;
  // Projects when both codes are known and differ; a 0 on either side leaves nothing to convert
  // between.
  if (from != 0 && code != 0 && from != code) {
    geo::Crs a, b;
    if (!geo::LookUpCrs(from, &a) || !geo::LookUpCrs(code, &b)) return win::E_INVALIDARG;
    // Through points along the edges, so that the result encloses the projected outline.
    Envelope p{INFINITY, INFINITY, -INFINITY, -INFINITY};
    // 17 positions on each of the four edges. Corners alone would not do, because a straight edge
    // can bulge outwards once projected.
    constexpr int kSteps = 16;
    for (int i = 0; i <= kSteps; ++i) {
      double t = static_cast<double>(i) / kSteps;
      // The four points of one step lie on the bottom, top, left and right edge. For x 0 to 100, y
      // 0 to 40 and t = 0.25 they are (25, 0), (25, 40), (0, 10) and (100, 10).
      const double xs[4] = {e.xmin + (e.xmax - e.xmin) * t, e.xmin + (e.xmax - e.xmin) * t, e.xmin, e.xmax};
      const double ys[4] = {e.ymin, e.ymax, e.ymin + (e.ymax - e.ymin) * t, e.ymin + (e.ymax - e.ymin) * t};
      for (int k = 0; k < 4; ++k) {
        double x = xs[k], y = ys[k];
        // One point that cannot be projected fails the whole area; leaving it out could give an
        // envelope that is too small.
        if (!geo::Transform(a, b, &x, &y)) return win::E_INVALIDARG;
        p.xmin = std::min(p.xmin, x);
        p.ymin = std::min(p.ymin, y);
        p.xmax = std::max(p.xmax, x);
        p.ymax = std::max(p.ymax, y);
      }
    }
    e = p;
  }
  *out = e;
  return win::S_OK;
}

// Creates the folder with its missing parents. A folder that is already there counts as success,
// so callers can ask before each file without checking first.
HRESULT CreateFolders(const std::u16string& folder) {
  int r = win::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (r == 0 || r == static_cast<int>(win::ERROR_ALREADY_EXISTS)) return win::S_OK;
  // The shell function returns the error code itself, so it is converted directly and not fetched
  // through the last error.
  return win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(r));
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return FileSystemPath(folder).Joined(name).GetPathString().u16();
}

HRESULT WriteJsonFile(const std::u16string& path, const Json& json) {
  std::string text = json.dump(2);
  return detail::WriteWholeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// ---- the plan of one cook and the drawing of its tiles ----------------------------------------

struct CookPlan {
  Scheme scheme;
  ImageFormat image;
  // Decides what happens to a drawn tile in CookIntoFolder: gathered into bundles, or written at
  // once as a file of its own.
  bool bundles = true;
  win::LONG packetSize = 128;
  std::vector<win::LONG> levels;
  // Must be in the spatial reference of the scheme, since PlanTiles subtracts the scheme's origin
  // from it directly.
  Envelope area;
  bool antialias = false;
};

// Rows count downwards and columns to the right from the scheme's origin, both from 0.
struct TileKey {
  win::LONG level, row, column;
};

// Every tile of the plan, level by level, row by row.
HRESULT PlanTiles(const CookPlan& plan, std::vector<TileKey>* tiles) {
  for (win::LONG level : plan.levels) {
    double res = 0;
    // One level the scheme cannot resolve fails the whole plan. Callers plan before they draw, so
    // such a level is found before the first tile.
    if (!LevelResolution(plan.scheme, level, &res)) return win::E_INVALIDARG;
    // Ground size of one tile: 256 columns at a resolution of 2 units per pixel make it 512 units
    // wide.
    const double sx = plan.scheme.cols * res, sy = plan.scheme.rows * res;
    const double ox = plan.scheme.originX, oy = plan.scheme.originY;
    auto first = [](double v) { return static_cast<int64_t>(std::floor(v)); };
    // With tiles 512 wide and an origin at 0, an area from 100 to 1024 gives c0 = floor(0.195) = 0
    // and c1 = ceil(2) - 1 = 1. Taking the ceiling less one keeps an edge that lies exactly on a
    // tile boundary from adding the next column.
    int64_t c0 = std::max<int64_t>(0, first((plan.area.xmin - ox) / sx));
    // The lower bound of c0 matters for an area without width: xmin = xmax = 512 gives c0 = 1 but
    // ceil(1) - 1 = 0, and the maximum brings c1 back to 1, so one tile is still drawn.
    int64_t c1 = std::max(c0, static_cast<int64_t>(std::ceil((plan.area.xmax - ox) / sx)) - 1);
    // Rows grow as y falls, so the area's top edge gives the first row and its bottom edge the
    // last.
    int64_t r0 = std::max<int64_t>(0, first((oy - plan.area.ymax) / sy));
    int64_t r1 = std::max(r0, static_cast<int64_t>(std::ceil((oy - plan.area.ymin) / sy)) - 1);
    // The clamping above has already turned an area left of or above the grid into column or row
    // 0, so without this test its edge tiles would be drawn. There is no such test to the right or
    // below, because the scheme sets no last column or row.
    if (plan.area.xmax < ox || plan.area.ymin > oy) continue;  // wholly outside the grid
    // The limit holds per level, not for the plan: 1024 x 1024 tiles are just allowed, and several
    // levels may together hold more. Rows and columns must also fit the 32-bit members of TileKey.
    if ((c1 - c0 + 1) * (r1 - r0 + 1) > kMaxTilesPerLevel || c1 > INT32_MAX || r1 > INT32_MAX) return win::E_INVALIDARG;
    for (int64_t r = r0; r <= r1; ++r)
      for (int64_t c = c0; c <= c1; ++c)
        tiles->push_back(TileKey{level, static_cast<win::LONG>(r), static_cast<win::LONG>(c)});
  }
  return win::S_OK;
}

HRESULT DrawTile(const MapData& map, const CookPlan& plan, const TileKey& key, std::vector<uint8_t>* bytes) {
  double res = 0;
  // The result can be ignored because the keys come from PlanTiles, which has already resolved
  // each level against the same scheme.
  LevelResolution(plan.scheme, key.level, &res);
  View view;
  // The column is made a double before it is multiplied, so a high column number times the tile
  // width cannot overflow a 32-bit integer.
  view.left = plan.scheme.originX + static_cast<double>(key.column) * plan.scheme.cols * res;
  // Row 2 of 256-pixel tiles at resolution 2 below an origin at y = 0 has its top at -1024.
  view.top = plan.scheme.originY - static_cast<double>(key.row) * plan.scheme.rows * res;
  view.resolution = res;
  view.width = plan.scheme.cols;
  view.height = plan.scheme.rows;
  view.antialias = plan.antialias;
  return EncodeTile(DrawView(map, view), IsJpegFormat(plan.image.format), plan.image.quality, bytes);
}

// Turns the tracker's answer into a result that KEST_TRY can pass on: no tracker means carry on, a
// cancel becomes E_ABORT, and a failing tracker stops the work with its own error.
HRESULT AskToGoOn(ITrackCancel* tracker) {
  if (!tracker) return win::S_OK;
  win::VARIANT_BOOL keepGoing = win::VARIANT_TRUE;
  KEST_TRY(tracker->Continue(&keepGoing));
  return keepGoing == win::VARIANT_TRUE ? win::S_OK : win::E_ABORT;
}

using TileSink = std::function<HRESULT(const TileKey&, std::vector<uint8_t>&&)>;

// Draws the tiles: one at a time (the tracker asked before each), or with several workers in
// batches (the tracker asked before each batch); the sink takes them in order on this thread.
HRESULT DrawTiles(const MapData& map, const CookPlan& plan, const std::vector<TileKey>& tiles, ITrackCancel* tracker,
                  int workers, const TileSink& sink) {
  // This path starts no thread and holds one encoded tile at a time, and a cancel takes effect
  // before the next tile.
  if (workers <= 1) {
    for (const TileKey& key : tiles) {
      KEST_TRY(AskToGoOn(tracker));
      std::vector<uint8_t> bytes;
      KEST_TRY(DrawTile(map, plan, key, &bytes));
      KEST_TRY(sink(key, std::move(bytes)));
    }
    return win::S_OK;
  }
  // Four tiles per worker bound what waits in memory for the sink and how long a cancel can go
  // unnoticed: 8 workers make batches of 32 tiles.
  const size_t batch = static_cast<size_t>(workers) * 4;
  for (size_t start = 0; start < tiles.size(); start += batch) {
    KEST_TRY(AskToGoOn(tracker));
    size_t end = std::min(tiles.size(), start + batch);
    // Both vectors get their full size before the threads start. Each worker then writes to
    // elements of its own and nothing is reallocated, so no lock is needed.
    std::vector<std::vector<uint8_t>> out(end - start);
    std::vector<HRESULT> results(end - start, win::S_OK);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&, w] {
        // Worker w takes every workers-th tile from its own offset: with 3 workers and a batch of
        // 12, worker 1 draws tiles 1, 4, 7 and 10. The map and the plan are shared by all workers
        // and must not change while they run.
        for (size_t i = start + w; i < end; i += workers) results[i - start] = DrawTile(map, plan, tiles[i], &out[i - start]);
      });
    // All threads must have ended before the results are read, and before any return below
    // destroys the vectors they write to.
    for (auto& t : threads) t.join();
    for (size_t i = start; i < end; ++i) {
      // The first failure in tile order ends the work. Tiles before it have already gone to the
      // sink, and those after it are dropped even if they were drawn.
      KEST_TRY(results[i - start]);
      KEST_TRY(sink(tiles[i], std::move(out[i - start])));
    }
  }
  return win::S_OK;
}

// Collects tiles into their bundles.
class BundleCollector {
 public:
  // The packet size must be positive, since Add divides by it.
  explicit BundleCollector(win::LONG packet) : packet_(packet) {}
  void Add(const TileKey& key, std::vector<uint8_t>&& bytes) {
    // Integer division finds the bundle's first row and column: with packets of 128, the tile at
    // row 300, column 70 belongs to the bundle that starts at row 256, column 0.
    win::LONG r0 = key.row / packet_ * packet_, c0 = key.column / packet_ * packet_;
    // The lookup creates the bundle with its first tile, so a bundle without tiles never exists.
    // The three fields set next have the same values for each further tile.
    BundleContent& b = bundles_[{key.level, r0, c0}];
    b.firstRow = r0;
    b.firstColumn = c0;
    b.packetSize = packet_;
    // A tile that comes twice, as when a level is listed twice, replaces the earlier one and is
    // not stored again.
    b.tiles[{key.row, key.column}] = std::move(bytes);
  }
  // (level, bundle) in level, row, column order.
  const std::map<std::tuple<win::LONG, win::LONG, win::LONG>, BundleContent>& Bundles() const { return bundles_; }

 private:
  win::LONG packet_;
  std::map<std::tuple<win::LONG, win::LONG, win::LONG>, BundleContent> bundles_;
};

// Draws the plan into a folder of level folders (tilesRoot).
HRESULT CookIntoFolder(const MapData& map, const CookPlan& plan, const std::u16string& tilesRoot,
                       ITrackCancel* tracker, int workers, std::vector<std::u16string>* written) {
  std::vector<TileKey> tiles;
  // The plan is made before any folder is created, so an unknown level or an area that is too
  // large leaves nothing on the disk.
  KEST_TRY(PlanTiles(plan, &tiles));
  KEST_TRY(CreateFolders(tilesRoot));
  const bool jpeg = IsJpegFormat(plan.image.format);
  BundleCollector collector(plan.packetSize);
  HRESULT hr = DrawTiles(map, plan, tiles, tracker, workers, [&](const TileKey& key, std::vector<uint8_t>&& bytes) {
    if (plan.bundles) {
      // Bundles are kept in memory until drawing has finished, so a cancelled or failed cook
      // writes no bundle at all.
      collector.Add(key, std::move(bytes));
      return win::S_OK;
    }
    std::u16string path = Join(Join(tilesRoot, LevelFolderName(key.level)), ExplodedTileName(key.row, key.column, jpeg));
    // The folder is taken from the finished tile path, so whatever folders the tile name brings
    // with it are created too.
    KEST_TRY(CreateFolders(FileSystemPath(path).GetPath(false).u16()));
    KEST_TRY(detail::WriteWholeFile(path, bytes.data(), bytes.size()));
    // Listed once the file is complete. After a failure the list therefore names the files that
    // were already written, which stay in place.
    written->push_back(path);
    return win::S_OK;
  });
  if (win::FAILED(hr)) return hr;
  // Reached once every tile has been drawn and encoded; a write that fails here still leaves the
  // bundles before it in place and in the list.
  for (const auto& [where, bundle] : collector.Bundles()) {
    std::u16string folder = Join(tilesRoot, LevelFolderName(std::get<0>(where)));
    KEST_TRY(CreateFolders(folder));
    std::u16string path = Join(folder, BundleFileName(bundle.firstRow, bundle.firstColumn, bundle.packetSize));
    KEST_TRY(WriteBundle(path, bundle));
    written->push_back(path);
  }
  return win::S_OK;
}

// ---- the map server -----------------------------------------------------------------------------

struct IMapServerAccess : win::IUnknown {
  // The cooker's way to the server's parsed document, reached with QueryInterface. A server that
  // does not offer it, or has no document loaded, makes Cook fail with E_UNEXPECTED.
  KEST_TILE_IID(0x00F0)
  virtual const docs::Document* Document() = 0;
};

struct IMapDataAccess : win::IUnknown {
  // Lets UpdateCacheStatus recover the map's name from the opaque object that GetMapData returns.
  KEST_TILE_IID(0x00F1)
  virtual std::u16string MapName() = 0;
};

// Carries a map's name and none of its content. A cook loads the content from the document itself,
// so the object stays cheap and does not depend on the server that made it.
class MapDataObject final : public ComObject<MapDataObject, IMapDataAccess> {
 public:
  explicit MapDataObject(std::u16string name) : name_(std::move(name)) {}
  MapDataObject() = default;
  std::u16string MapName() override { return name_; }

 private:
  std::u16string name_;
};

// Holds one loaded document, and most calls need LoadDocument to have succeeded first. The
// document and the antialiasing modes are read when a cook starts, so a change made before then
// takes effect.
class MapServer final : public ComObject<MapServer, IMapServer, IMapServerAccess> {
 public:
  HRESULT LoadDocument(win::LPCOLESTR msdPath) override {
    KEST_HOST_HOOK("MapServer.LoadDocument");
    if (!msdPath || !*msdPath) return win::E_INVALIDARG;
    // Loaded and checked in a local first, so a file that fails to load leaves the earlier
    // document in use.
    docs::Document doc;
    KEST_TRY(docs::LoadDocument(msdPath, &doc));
    // The list of maps must be an array with at least one member; get_DefaultMapName and
    // GetMapNames rely on this and do not check it again.
    auto maps = doc.json.find("maps");
    if (!docs::HoldsMaps(doc.kind) || maps == doc.json.end() || !maps->is_array() || maps->empty())
      return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    doc_ = std::move(doc);
    loaded_ = true;
    return win::S_OK;
  }
  // Before a document is loaded this gives an empty path, where the map name calls fail with
  // E_UNEXPECTED.
  HRESULT get_DocumentPath(win::BSTR* path) override { return detail::OutBstr(loaded_ ? doc_.path : u"", path); }
  HRESULT get_DefaultMapName(win::BSTR* name) override {
    KEST_HOST_HOOK("MapServer.GetDefaultMapName");
    if (!name) return win::E_POINTER;
    *name = nullptr;
    if (!loaded_) return win::E_UNEXPECTED;
    // The default map is the first of the document; element 0 exists because LoadDocument refuses
    // an empty list.
    return detail::OutBstr(docs::StringMember(doc_.json["maps"][0], "name"), name);
  }
  HRESULT GetMapNames(IStringArray** names) override {
    if (!names) return win::E_POINTER;
    *names = nullptr;
    if (!loaded_) return win::E_UNEXPECTED;
    win::ComPtr<IStringArray> a;
    KEST_TRY(win::CoCreate(CLSID_StringArray, &a));
    for (const auto& m : doc_.json["maps"]) a->Add(docs::StringMember(m, "name").c_str());
    *names = a.Detach();
    return win::S_OK;
  }
  HRESULT putref_CacheInfo(ICacheInfo* cacheInfo) override {
    cacheInfo_ = win::ComPtr<ICacheInfo>(cacheInfo);
    return win::S_OK;
  }
  HRESULT get_CacheInfo(ICacheInfo** cacheInfo) override {
    if (!cacheInfo) return win::E_POINTER;
    *cacheInfo = nullptr;
    if (!cacheInfo_) return win::S_FALSE;
    return cacheInfo_.CopyTo(cacheInfo);
  }
  HRESULT put_AntialiasingModes(win::LONG mode, win::LONG textMode) override {
    // Stored without a range check. For the cook, any drawing mode other than kAntialiasNone turns
    // antialiasing on.
    mode_ = mode;
    textMode_ = textMode;
    return win::S_OK;
  }
  HRESULT GetAntialiasingModes(win::LONG* mode, win::LONG* textMode) override {
    if (!mode || !textMode) return win::E_POINTER;
    *mode = mode_;
    *textMode = textMode_;
    return win::S_OK;
  }
  HRESULT GetMapData(win::LPCOLESTR mapName, win::IUnknown** data) override {
    if (!data) return win::E_POINTER;
    *data = nullptr;
    if (!loaded_) return win::E_UNEXPECTED;
    std::u16string name = Text(mapName);
    bool found = false;
    // The comparison is exact, letter case included. A NULL name is looked up as an empty one and
    // so normally ends in E_INVALIDARG.
    for (const auto& m : doc_.json["maps"]) found = found || docs::StringMember(m, "name") == name;
    if (!found) return win::E_INVALIDARG;
    auto object = MakeObject<MapDataObject>(name);
    if (!object) return win::E_OUTOFMEMORY;
    *data = static_cast<IMapDataAccess*>(object.Detach());
    return win::S_OK;
  }
  // The pointer belongs to the server: a caller must keep the server alive while using it, and a
  // later LoadDocument replaces what it points to.
  const docs::Document* Document() override { return loaded_ ? &doc_ : nullptr; }

 private:
  bool loaded_ = false;
  docs::Document doc_;
  win::ComPtr<ICacheInfo> cacheInfo_;
  win::LONG mode_ = kAntialiasNone;
  win::LONG textMode_ = kTextAntialiasNormal;
};

// ---- the map cooker ------------------------------------------------------------------------------

// What the multithreaded cooker takes over from the cooker it is prepared with.
struct CookerState {
  // Set by Setup and required by WriteCacheDefinition; a cook needs this flag and the next one.
  bool setUp = false;
  // Set once the definition has been written, which is when the scheme, image and storage below
  // become usable.
  bool defined = false;
  std::u16string contentFolder;
  std::u16string mapName;
  win::LONG storageSetting = kCookerStorageDefault;
  Scheme scheme;
  ImageFormat image;
  Storage storage;
  win::SHORT antialiasing = 0;
  Json firstRoot;  // the first root description (compact tile layout)

  // The layout follows the setting made with put_StorageFormat, not the storage format handed to
  // WriteCacheDefinition.
  bool TileLayout() const { return storageSetting == kCacheStorageCompactV2; }
  // The cache folder: named after the map in the content folder, or, in the tile layout, the
  // folder that holds the content folder.
  std::u16string CacheRoot() const {
    if (TileLayout()) {
      FileSystemPath p(contentFolder);
      // With a separator left at the end, the last name in the path would be empty. Removing it
      // makes "cache/tile" and "cache/tile/" both give "cache".
      p.RemoveTrailingSeparator();
      return p.GetPath(false).u16();
    }
    // For the content folder "out" and the map "Roads" this is "out/Roads", and the level folders
    // then go into "out/Roads/_alllayers".
    return Join(contentFolder, mapName);
  }
  std::u16string TilesRoot() const { return TileLayout() ? contentFolder : Join(CacheRoot(), u"_alllayers"); }
  // The tile layout consists of bundles whatever the storage information says; otherwise any
  // format but the exploded one is bundled.
  bool Bundles() const { return TileLayout() || storage.format != kCacheStorageExploded; }
};

struct ICookerAccess : win::IUnknown {
  // Lets PrepareMultithreadedMapCooker read this cooker's state. The reference is to the live
  // state, so a caller that needs it later must copy it.
  KEST_TILE_IID(0x00F2)
  virtual const CookerState& State() = 0;
};

HRESULT WriteCacheStatus(const CookerState& s, const std::u16string& mapName, const Envelope& area,
                         const std::vector<win::LONG>& levels) {
  // The map name goes into the text as it comes, so the caller must have escaped it.
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CacheDataInfo>\n";
  xml += "  <MapName>" + win::ToUtf8(mapName) + "</MapName>\n";
  char buffer[256];
  // 17 significant digits are enough to read back exactly the same double.
  std::snprintf(buffer, sizeof(buffer),
                "  <Extent><XMin>%.17g</XMin><YMin>%.17g</YMin><XMax>%.17g</XMax><YMax>%.17g</YMax>"
                "<FactoryCode>%d</FactoryCode></Extent>\n",
                area.xmin, area.ymin, area.xmax, area.ymax, static_cast<int>(s.scheme.code));
  xml += buffer;
  xml += "  <Levels>";
  // The comma goes before each level but the first, so levels 0, 1 and 2 give "0,1,2" and an empty
  // list gives an empty element.
  for (size_t i = 0; i < levels.size(); ++i) xml += (i ? "," : "") + std::to_string(levels[i]);
  xml += "</Levels>\n</CacheDataInfo>\n";
  std::u16string root = s.CacheRoot();
  KEST_TRY(CreateFolders(root));
  return detail::WriteWholeFile(Join(root, u"conf.cdi"), reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
}

// Works byte by byte on UTF-8, which is sound because the bytes of a multi-byte character never
// equal one of these ASCII signs. Quotes pass unchanged, so the result suits element content and
// not attribute values.
std::string EscapeXml(const std::string& text) {
  std::string out;
  for (char c : text) switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  return out;
}

// The calls build on one another through s_: put_StorageFormat and Setup choose the folders,
// WriteCacheDefinition fixes the scheme and writes the description, then Cook draws and
// UpdateCacheStatus notes what was covered. Cook and UpdateCacheStatus fail with E_UNEXPECTED
// before a definition has been written.
class MapCooker final : public ComObject<MapCooker, IMapCooker, ICacheWriter, ICookerAccess> {
 public:
  HRESULT putref_Options(IPropertySet* options) override {
    options_ = win::ComPtr<IPropertySet>(options);
    return win::S_OK;
  }
  HRESULT put_StorageFormat(win::LONG code) override {
    // Storage formats are otherwise chosen through the storage information given to
    // WriteCacheDefinition; here the one choice is between the default folder layout and the
    // compact tile layout.
    if (code != kCookerStorageDefault && code != kCacheStorageCompactV2) return win::E_INVALIDARG;
    s_.storageSetting = code;
    return win::S_OK;
  }
  HRESULT get_StorageFormat(win::LONG* code) override {
    if (!code) return win::E_POINTER;
    *code = s_.storageSetting;
    return win::S_OK;
  }
  HRESULT Setup(win::LPCOLESTR contentFolder, win::LPCOLESTR mapName, IMapServer* server) override {
    KEST_HOST_HOOK("MapCooker.Setup");
    if (!server) return win::E_POINTER;
    if (!contentFolder || !*contentFolder || !mapName || !*mapName) return win::E_INVALIDARG;
    // Setup just remembers the names and touches no disk; the folders are created by
    // WriteCacheDefinition.
    s_.contentFolder = contentFolder;
    s_.mapName = mapName;
    s_.setUp = true;
    server_ = win::ComPtr<IMapServer>(server);
    CookerCall call;
    call.operation = "Setup";
    call.contentFolder = s_.contentFolder;
    call.mapName = s_.mapName;
    call.storageFormat = s_.storageSetting;
    Record(std::move(call));
    return win::S_OK;
  }
  HRESULT putref_Extent(IEnvelope* extent) override {
    extent_ = win::ComPtr<IEnvelope>(extent);
    return win::S_OK;
  }
  HRESULT put_Antialiasing(win::SHORT on) override {
    s_.antialiasing = on;
    return win::S_OK;
  }

  HRESULT Cook(IMapServer* server, win::LPCOLESTR mapName, IGeometry* area, IIntegerArray* levels, win::LONG updateMode,
               ITrackCancel* tracker) override {
    KEST_HOST_HOOK("MapCooker.Cook");
    CookerCall call;
    call.operation = "Cook";
    call.contentFolder = s_.contentFolder;
    call.mapName = Text(mapName);
    call.levels = LevelsOf(levels);
    call.updateMode = updateMode;
    call.antialiasing = s_.antialiasing;
    call.storageFormat = s_.storageSetting;
    // CookNow adds to the call as it goes. Because it is recorded whatever the result, a failed
    // cook still shows its settings and the files it had written.
    HRESULT hr = CookNow(server, call, area, levels, updateMode, tracker);
    Record(std::move(call));
    return hr;
  }

  HRESULT WriteCacheDefinition(ITileCacheInfo* scheme, ITileImageInfo* image, ICacheStorageInfo* storage,
                               IGeometry* area, win::LPCOLESTR folder, win::LPCOLESTR) override {
    KEST_HOST_HOOK("CacheWriter.WriteCacheDefinition");
    if (!s_.setUp) return win::E_UNEXPECTED;
    if (!scheme) return win::E_POINTER;
    // All changes go into a copy that replaces s_ at the end, so a failure on the way leaves the
    // cooker's state as it was.
    CookerState next = s_;
    KEST_TRY(ReadScheme(scheme, &next.scheme));
    // Reset to the defaults first, so leaving out the image or storage information gives default
    // values and not those of an earlier definition.
    next.image = ImageFormat();
    next.storage = Storage();
    if (image) KEST_TRY(ReadImageFormat(image, &next.image));
    if (storage) KEST_TRY(ReadStorage(storage, &next.storage));
    // Must come before CacheRoot is asked below, since the cache folder is derived from the
    // content folder.
    if (folder && *folder) next.contentFolder = folder;

    CacheParts parts{true, next.scheme, next.image, next.storage};
    win::ComPtr<ICacheInfo> info;
    KEST_TRY(MakeCacheInfo(parts, info.put()));
    std::u16string root = next.CacheRoot();
    KEST_TRY(CreateFolders(root));
    // The compact tile layout is described by its root description alone.
    if (!next.TileLayout()) KEST_TRY(WriteCacheInfoFile(Join(root, u"conf.xml").c_str(), info.get()));
    if (next.TileLayout()) {
      Envelope e;
      Json root = Json{{"name", docs::U8(next.mapName)}, {"capabilities", "TilesOnly"}};
      root["tileInfo"] = TileInfoJson(next.scheme);
      root["cacheInfo"] = Json{{"storageInfo", StorageInfoJson(next.storage)}};
      // The area is optional here: if it is missing or cannot be projected, the root description
      // simply has no extents and the call still succeeds.
      if (win::SUCCEEDED(AreaEnvelope(area, next.scheme.code, &e))) {
        root["initialExtent"] = EnvelopeJson(e.xmin, e.ymin, e.xmax, e.ymax, next.scheme.code);
        root["fullExtent"] = EnvelopeJson(e.xmin, e.ymin, e.xmax, e.ymax, next.scheme.code);
      }
      // Kept because a package written later stores this description as its own "tile/root.json".
      next.firstRoot = root;
      KEST_TRY(WriteJsonFile(Join(next.CacheRoot(), u"root.json"), root));
    }
    // Set after the files have been written, so a cook cannot start on a cache whose description
    // is missing.
    next.defined = true;
    s_ = std::move(next);
    CookerCall call;
    call.operation = "WriteCacheDefinition";
    call.contentFolder = s_.contentFolder;
    call.mapName = s_.mapName;
    call.storageFormat = s_.storageSetting;
    Record(std::move(call));
    return win::S_OK;
  }

  HRESULT UpdateCacheStatus(win::IUnknown* mapData, IGeometry* area, IIntegerArray* levels, ITrackCancel*) override {
    KEST_HOST_HOOK("CacheWriter.UpdateCacheStatus");
    if (!s_.defined) return win::E_UNEXPECTED;
    // The name from Setup stands unless the map data object can supply one.
    std::u16string name = s_.mapName;
    win::ComPtr<IMapDataAccess> data;
    if (mapData && win::SUCCEEDED(mapData->QueryInterface(IMapDataAccess::kIID, data.put_void()))) name = data->MapName();
    Envelope e;
    // Needed in both layouts: a missing or empty area fails the call even where no status file is
    // written.
    KEST_TRY(AreaEnvelope(area, s_.scheme.code, &e));
    std::vector<win::LONG> list = LevelsOf(levels);
    CookerCall call;
    call.operation = "UpdateCacheStatus";
    call.mapName = name;
    call.levels = list;
    Record(std::move(call));
    // In the tile layout the call is recorded but no status file is written.
    if (s_.TileLayout()) return win::S_OK;
    return WriteCacheStatus(s_, win::FromUtf8(EscapeXml(win::ToUtf8(name))), e, list);
  }

  const CookerState& State() override { return s_; }

 private:
  HRESULT CookNow(IMapServer* server, CookerCall& call, IGeometry* area, IIntegerArray* levels, win::LONG updateMode,
                  ITrackCancel* tracker) {
    if (!server) return win::E_POINTER;
    if (!s_.setUp || !s_.defined) return win::E_UNEXPECTED;
    // Recreating all tiles is the one update mode supported; any other value is refused before
    // work starts.
    if (!levels || updateMode != kCacheUpdateRecreateAll) return win::E_INVALIDARG;
    win::ComPtr<IMapServerAccess> access;
    if (win::FAILED(server->QueryInterface(IMapServerAccess::kIID, access.put_void())) || !access->Document())
      return win::E_UNEXPECTED;
    CookPlan plan;
    plan.scheme = s_.scheme;
    plan.image = s_.image;
    plan.bundles = s_.Bundles();
    plan.packetSize = s_.storage.packetSize;
    plan.levels = LevelsOf(levels);
    // These initial values stand if the server cannot report its modes, since the result of the
    // next call is not checked.
    win::LONG mode = kAntialiasNone, textMode = 0;
    server->GetAntialiasingModes(&mode, &textMode);
    // Either switch is enough: the cooker's own setting or a drawing mode on the server.
    plan.antialias = s_.antialiasing != 0 || mode != kAntialiasNone;
    call.antialiasingMode = mode;
    call.textAntialiasingMode = textMode;
    int areaCode = 0;
    KEST_TRY(AreaEnvelope(area, plan.scheme.code, &plan.area, &areaCode));
    // The envelope is noted in the scheme's coordinates, while areaCode keeps the code the area
    // came in. Both are filled before the map is loaded, so a failure there still shows the area.
    call.xmin = plan.area.xmin;
    call.ymin = plan.area.ymin;
    call.xmax = plan.area.xmax;
    call.ymax = plan.area.ymax;
    call.areaCode = areaCode;
    MapData map;
    KEST_TRY(LoadMapData(*access->Document(), Text(call.mapName.c_str()), plan.scheme.code, &map));
    // A single worker is used here, so the tracker is asked before each tile; drawing with several
    // threads is left to the multithreaded cooker.
    return CookIntoFolder(map, plan, s_.TilesRoot(), tracker, 1, &call.filesWritten);
  }

  CookerState s_;
  win::ComPtr<IPropertySet> options_;
  win::ComPtr<IMapServer> server_;
  win::ComPtr<IEnvelope> extent_;
};

// These two are created by class id. The multithreaded cooker is not listed, because it needs a
// Preparation and is made by PrepareMultithreadedMapCooker.
KEST_HOST_CLASS(CLSID_MapServer, MapServer)
KEST_HOST_CLASS(CLSID_MapCooker, MapCooker)

// ---- the multithreaded cooker ------------------------------------------------------------------

struct Preparation {
  std::u16string mapName;
  // A copy, so what happens to the original cooker after the preparation does not affect the run.
  CookerState cooker;
  std::u16string msdPath;
  CookPlan plan;
  win::LONG instances = 1;
  win::LONG mode = 0, textMode = 0;
  // Empty means cooking into the cache folder; otherwise the result is a package at this path.
  std::u16string packagePath;
  bool multiPart = false;
  // Counts together with multiPart; a negative value means no limit of its own.
  double partSizeLimit = -1;
  Json item;  // the item JSON, when given
  bool hasItem = false;
};

// A private name beside the package for a part being written: hidden, and carrying this process
// as its owner (platform/owner.h), in the form the packaging runs use for their unfinished
// packages, so that a later run removes what a killed one left.
std::u16string PrivatePartPath(const std::u16string& folder) {
  // The generator is shared and not thread-safe by itself, so the mutex lets several runs ask for
  // names at once.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  // Eight hex digits and the terminating zero.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
  // The name lies in the package's own folder, so putting the part in place is a rename within one
  // volume and not a copy. A package path without a folder uses the current one.
  return Join(folder.empty() ? u"." : folder,
              u".kest-package-" + win::OwnerTag(win::CurrentProcessOwner()) + u"-" + win::FromUtf8(hex));
}

// Draws what was prepared, either into the cache folder or into one or more package files. The
// preparation is only read, so each Run starts from the same settings.
class MultithreadedMapCooker final : public ComObject<MultithreadedMapCooker, IMultithreadedMapCooker> {
 public:
  explicit MultithreadedMapCooker(Preparation p) : p_(std::move(p)) {}
  MultithreadedMapCooker() = default;

  HRESULT Run(ITrackCancel* tracker) override {
    KEST_HOST_HOOK("MultithreadedMapCooker.Run");
    CookerCall call;
    call.operation = "Run";
    call.mapName = p_.mapName;
    call.contentFolder = p_.cooker.contentFolder;
    call.packagePath = p_.packagePath;
    call.levels = p_.plan.levels;
    call.instances = p_.instances;
    call.multiPart = p_.multiPart;
    call.partSizeLimit = p_.partSizeLimit;
    call.hasJson = p_.hasItem;
    // Recorded after the run and whatever its result, so the entry also lists the files put in
    // place before a failure.
    HRESULT hr = RunNow(tracker, &call.filesWritten);
    Record(std::move(call));
    return hr;
  }

 private:
  HRESULT RunNow(ITrackCancel* tracker, std::vector<std::u16string>* written) {
    docs::Document doc;
    // The document is read again from its path, so the run draws the map as it is stored now and
    // needs no map server.
    KEST_TRY(docs::LoadDocument(p_.msdPath, &doc));
    MapData map;
    KEST_TRY(LoadMapData(doc, p_.mapName, p_.plan.scheme.code, &map));
    // Asking for 20 instances gives 8 workers, while the recorded call keeps the 20.
    const int workers = static_cast<int>(std::clamp<win::LONG>(p_.instances, 1, 8));
    if (p_.packagePath.empty())
      return CookIntoFolder(map, p_.plan, p_.cooker.TilesRoot(), tracker, workers, written);

    std::vector<TileKey> tiles;
    KEST_TRY(PlanTiles(p_.plan, &tiles));
    BundleCollector collector(p_.plan.packetSize);
    KEST_TRY(DrawTiles(map, p_.plan, tiles, tracker, workers, [&](const TileKey& key, std::vector<uint8_t>&& bytes) {
      // A package gathers its tiles into bundles regardless of the plan's flag. Nothing is on the
      // disk yet, so a cancel during drawing needs no cleaning up.
      collector.Add(key, std::move(bytes));
      return win::S_OK;
    }));

    // The package's entries: its description first, then the bundles.
    std::vector<ZipEntry> entries;
    auto addText = [&](const char* name, const std::string& text) {
      entries.push_back(ZipEntry{name, std::vector<uint8_t>(text.begin(), text.end())});
    };
    // The description exists if the cooker wrote its definition in the tile layout; otherwise the
    // package gets an empty JSON object.
    addText("tile/root.json", p_.cooker.firstRoot.is_object() ? p_.cooker.firstRoot.dump(2) : Json::object().dump());
    if (p_.hasItem) {
      addText("tile/iteminfo.json", p_.item.dump(2));
      View view;
      const Envelope& a = p_.plan.area;
      view.width = 200;
      view.height = 133;
      // The larger of the two ratios makes the whole area fit: 4000 x 1330 units give 20 and 10,
      // so 20 is used and the picture shows 4000 x 2660 units around the centre.
      view.resolution = std::max((a.xmax - a.xmin) / view.width, (a.ymax - a.ymin) / view.height);
      // An area that is a single point gives 0, which cannot be drawn at; the negated test would
      // catch NaN as well.
      if (!(view.resolution > 0)) view.resolution = 1;
      view.left = (a.xmin + a.xmax) / 2 - view.resolution * view.width / 2;
      view.top = (a.ymin + a.ymax) / 2 + view.resolution * view.height / 2;
      view.antialias = true;
      std::vector<uint8_t> png;
      // A thumbnail that cannot be encoded is left out and does not fail the package.
      if (win::SUCCEEDED(EncodeTile(DrawView(map, view), false, 0, &png))) entries.push_back(ZipEntry{"thumbnail.png", png});
    }
    for (const auto& [where, bundle] : collector.Bundles())
      entries.push_back(ZipEntry{win::ToUtf8(u"tile/" + LevelFolderName(std::get<0>(where)) + u"/" +
                                             BundleFileName(bundle.firstRow, bundle.firstColumn, bundle.packetSize)),
                                 BundleBytes(bundle)});

    // Parts: entries in order, a new part whenever the next entry would overflow this one.
    std::vector<std::vector<const ZipEntry*>> parts(1);
    const bool bounded = p_.multiPart && p_.partSizeLimit >= 0;
    // Without a limit of its own the package is held to 2^32 - 1 bytes, the most that the 32-bit
    // fields of a plain zip archive can express.
    const double limit = bounded ? p_.partSizeLimit : 4294967295.0;
    for (const ZipEntry& e : entries) {
      // Tests the entry alone in an archive, with the 22 bytes of a zip's end record. One that
      // does not fit even then can be placed in no part, since entries are not split.
      if (22 + ZipEntryOverhead(e) + e.bytes.size() > limit) return E_TILE_PACKAGE_TOO_LARGE;
      // Tries the entry in the last part. Say entries take 30, 40 and 50 bytes with their
      // overhead, an archive 22 more, and the limit is 100: the first two make 92, the third would
      // make 142, so it opens the second part.
      std::vector<const ZipEntry*> trial = parts.back();
      trial.push_back(&e);
      if (ZipSize(trial) > limit) {
        if (!bounded) return E_TILE_PACKAGE_TOO_LARGE;
        // Earlier parts are not looked at again, so the entries keep their order across the parts.
        // The parts hold pointers into entries, which must not grow from here on.
        parts.push_back({&e});
      } else {
        parts.back() = std::move(trial);
      }
    }
    // Every part is written whole under a temporary name first; only then do they take their
    // places, so that a failure leaves an earlier package as it was.
    KEST_TRY(CreateFolders(FileSystemPath(p_.packagePath).GetPath(false).u16()));
    std::vector<std::u16string> finals, temporaries;
    HRESULT hr = win::S_OK;
    const std::u16string folder = FileSystemPath(p_.packagePath).GetPath(false).u16();
    for (size_t i = 0; i < parts.size() && win::SUCCEEDED(hr); ++i) {
      // Part numbers start at 1, for which PackagePartPath returns the package path itself.
      finals.push_back(CacheUtils::PackagePartPath(p_.packagePath.c_str(), static_cast<win::LONG>(i + 1)));
      // The name is noted before the part is written, so the clean-up below also finds a part
      // whose writing failed halfway.
      temporaries.push_back(PrivatePartPath(folder));
      hr = WriteZip(temporaries.back(), parts[i]);
    }
    // Starts only when every part was written; after a failure above, hr skips the loop and no
    // existing file is replaced.
    for (size_t i = 0; i < finals.size() && win::SUCCEEDED(hr); ++i) {
      if (!win::MoveFileExW(temporaries[i].c_str(), finals[i].c_str(), win::MOVEFILE_REPLACE_EXISTING))
        hr = win::HResultFromLastError();
      else
        written->push_back(finals[i]);
    }
    // Names that were already moved no longer exist; deleting them fails without effect, and that
    // result is ignored.
    if (win::FAILED(hr))
      for (const std::u16string& t : temporaries) win::DeleteFileW(t.c_str());
    return hr;
  }

  Preparation p_;
};

}  // namespace
}  // namespace tiles

// The copy is made while the lock is still held, so the caller gets a consistent list that later
// calls do not change.
std::vector<CookerCall> RecordedCookerCalls() {
  std::lock_guard<std::mutex> lock(tiles::RecordMutex());
  return tiles::Records();
}

void ClearRecordedCookerCalls() {
  std::lock_guard<std::mutex> lock(tiles::RecordMutex());
  tiles::Records().clear();
}

std::u16string CacheUtils::PackagePartPath(const char16_t* first, win::LONG n) {
  // A NULL path becomes an empty one, which the next line returns for any part number.
  std::u16string path = first ? first : u"";
  if (n < 2 || path.empty()) return path;
  FileSystemPath p(path);
  std::u16string name = p.GetBaseName().u16() + u".part" + win::IntToText(n) + p.GetExtension().u16();
  return p.GetParent().Joined(name).GetPathString().u16();
}

bool CacheUtils::IsTraditionalCache(const char16_t* path) {
  // Settles NULL, empty and non-folder paths first, so the searches below always have a folder to
  // look in.
  if (!path || !*path || !FileSystemPath(path).IsDirectory()) return false;
  const FileSystemPath folder(path);
  // The search returns the name as it is really spelled on the disk, or an empty text when there
  // is none, which is why both emptiness and kind are tested below.
  std::u16string conf = win::FindPathIgnoringCase(folder.Joined(u"conf.xml").c_str());
  std::u16string levels = win::FindPathIgnoringCase(folder.Joined(u"_alllayers").c_str());
  return !conf.empty() && FileSystemPath(conf).IsFile() && !levels.empty() && FileSystemPath(levels).IsDirectory();
}

// Whole names are compared, so "Fast" does not match "Fastest" and the order of the table does not
// matter. A NULL text matches no entry and falls through to the default.
win::LONG CacheUtils::String2VrkAA(const char16_t* text) {
  static const std::pair<const char16_t*, win::LONG> kModes[] = {{u"None", kAntialiasNone},
                                                                 {u"Fastest", kAntialiasFastest},
                                                                 {u"Fast", kAntialiasFast},
                                                                 {u"Normal", kAntialiasNormal},
                                                                 {u"Best", kAntialiasBest}};
  for (auto& [name, mode] : kModes)
    if (text && win::EqualsIgnoreCase(text, name)) return mode;
  return kAntialiasNone;
}

win::LONG CacheUtils::String2VrkTextAA(const char16_t* text) {
  // The same lookup as String2VrkAA, with the text modes and their own default.
  static const std::pair<const char16_t*, win::LONG> kModes[] = {
      {u"Normal", kTextAntialiasNormal}, {u"Force", kTextAntialiasForce}, {u"Off", kTextAntialiasOff}};
  for (auto& [name, mode] : kModes)
    if (text && win::EqualsIgnoreCase(text, name)) return mode;
  return kTextAntialiasNormal;
}

// Checks the request and copies what the run needs into a Preparation. Nothing is drawn or written
// until Run is called on the result.
win::HRESULT CacheUtils::PrepareMultithreadedMapCooker(
    const char16_t* mapName, IMapCooker* cooker, const char16_t* contentFolder, const char16_t* msdPath, IGeometry* area,
    IIntegerArray* levels, win::LONG updateMode, win::LONG instances, win::LONG antialiasingMode,
    win::LONG textAntialiasingMode, const char16_t* packagePath, win::VARIANT_BOOL multiPart, win::VARIANT_BOOL,
    double partSizeLimit, IJSONObject* json, IArray* layers, IMultithreadedMapCooker** out) {
  KEST_HOST_HOOK("CacheUtils.PrepareMultithreadedMapCooker");
  using namespace tiles;
  CookerCall call;
  call.operation = "Prepare";
  call.mapName = Text(mapName);
  call.contentFolder = Text(contentFolder);
  call.packagePath = Text(packagePath);
  call.levels = LevelsOf(levels);
  call.updateMode = updateMode;
  call.instances = instances;
  call.antialiasingMode = antialiasingMode;
  call.textAntialiasingMode = textAntialiasingMode;
  call.multiPart = multiPart != 0;
  call.partSizeLimit = partSizeLimit;
  call.hasJson = json != nullptr;
  // The layers have no influence on the drawing; their number is noted in the record.
  if (layers) {
    win::LONG n = 0;
    layers->get_Count(&n);
    call.layerCount = n;
  }
  // Recorded before any check, so refused requests appear in the list as well.
  Record(call);

  // Both pointers are checked before *out is cleared; from there on every error leaves the caller
  // with NULL.
  if (!out || !cooker) return win::E_POINTER;
  *out = nullptr;
  if (instances < 1 || !mapName || !*mapName || !area || !levels || !msdPath || !*msdPath) return win::E_INVALIDARG;
  if (updateMode != kCacheUpdateRecreateAll) return win::E_INVALIDARG;
  win::ComPtr<ICookerAccess> access;
  // A cooker of another class does not offer this interface and is refused, because its scheme
  // could not be read.
  if (win::FAILED(cooker->QueryInterface(ICookerAccess::kIID, access.put_void()))) return win::E_INVALIDARG;
  const CookerState& state = access->State();
  if (!state.defined) return win::E_UNEXPECTED;

  Preparation p;
  p.mapName = mapName;
  p.cooker = state;
  // Replaces the folder alone. The scheme and the map name used for the cache folder stay those of
  // the cooker, while p.mapName selects the map that is drawn.
  if (contentFolder && *contentFolder) p.cooker.contentFolder = contentFolder;
  p.msdPath = msdPath;
  p.plan.scheme = state.scheme;
  p.plan.image = state.image;
  // Packages hold bundles, so a package path turns bundling on even for a cooker whose cache is
  // exploded.
  p.plan.bundles = state.Bundles() || (packagePath && *packagePath);
  p.plan.packetSize = state.storage.packetSize;
  p.plan.levels = call.levels;
  p.plan.antialias = state.antialiasing != 0 || antialiasingMode != kAntialiasNone;
  // Projected now, so a bad area fails the preparation and the run needs no geometry object.
  KEST_TRY(AreaEnvelope(area, state.scheme.code, &p.plan.area));
  p.instances = instances;
  p.mode = antialiasingMode;
  p.textMode = textAntialiasingMode;
  p.packagePath = Text(packagePath);
  p.multiPart = multiPart != 0;
  p.partSizeLimit = partSizeLimit;
  if (json) {
    // JSON that cannot be converted fails the preparation here, before any tile has been drawn.
    KEST_TRY(FromHostJson(json, &p.item));
    p.hasItem = true;
  }
  auto object = MakeObject<MultithreadedMapCooker>(std::move(p));
  if (!object) return win::E_OUTOFMEMORY;
  *out = object.Detach();
  return win::S_OK;
}

}  // namespace host
