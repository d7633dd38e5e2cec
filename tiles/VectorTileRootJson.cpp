// root.json: the description of a vector tile cache for a viewer or a server.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/Bundlewright.h"
#include "engine/Settings.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/pentrow/RESTVersion.h"
#include "tiles/TileSupport.h"
#include "tiles/VectorTilePackage.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kVectorTileSettingsKey = u"SOFTWARE\\KEST\\Settings";
// A cache that is not indexed is described up to this zoom.
constexpr win::LONG kUnindexedMaxZoom = 18;
// Doubles as the mark for "not given": an option that holds -1 is treated like a missing one,
// while 0 is a real level and gets written.
constexpr win::LONG kNoLod = -1;
constexpr int32_t kDefaultMaxExportTilesCount = 100000;

// The options of the description, each only with its own type.
struct RootOptions {
  host::String mapName;
  bool indexed = true;
  bool exportTilesAllowed = false;
  win::LONGLONG maxExportTilesCount = kDefaultMaxExportTilesCount;
  host::String copyrightText;
  double minScale = 0;
  double maxScale = 0;
  win::LONG minLOD = kNoLod;
  win::LONG maxLOD = kNoLod;
  ComPtr<host::IEnvelope> initialExtent;
  ComPtr<host::IEnvelope> fullExtent;
};

// Gathers the options with their defaults before anything is written, so the writer works on plain
// values. A missing scale becomes 0, which the zoom computation takes as no limit at that end.
RootOptions ReadRootOptions(Bundlewright& bundle, host::IPropertySet* options) {
  RootOptions o;
  o.mapName = TextOption(options, u"MapName").value_or(host::String());
  // Compared with 0 and not with VARIANT_TRUE (-1), so a raw value of 1 counts as true as well.
  o.indexed = RawBoolOption(options, u"Indexed").value_or(win::VARIANT_TRUE) != 0;
  o.exportTilesAllowed = RawBoolOption(options, u"exportTilesAllowed").value_or(win::VARIANT_FALSE) != 0;
  if (o.exportTilesAllowed)
    o.maxExportTilesCount = IntOption(options, u"maxExportTilesCount").value_or(kDefaultMaxExportTilesCount);
  // The bundle's credits step in only when the option yields no value at all.
  o.copyrightText = TextOption(options, u"copyrightText").value_or(bundle.creditsOverride);
  o.minScale = DoubleOption(options, u"MinimumCachedScale").value_or(0);
  o.maxScale = DoubleOption(options, u"MaximumCachedScale").value_or(0);
  o.minLOD = IntOption(options, u"minLOD").value_or(kNoLod);
  o.maxLOD = IntOption(options, u"maxLOD").value_or(kNoLod);
  o.initialExtent = ObjectOptionAs<host::IEnvelope>(options, u"initialExtent");
  o.fullExtent = ObjectOptionAs<host::IEnvelope>(options, u"fullExtent");
  return o;
}

// Turns a creation that reports success but hands back no object into E_FAIL, so callers can use
// the pointer without a test of their own.
HRESULT NewObject(ComPtr<host::IJSONObject>* object) {
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, object));
  return *object ? win::S_OK : win::E_FAIL;
}

// An envelope as a member; a missing one leaves the member out.
HRESULT AddExtent(host::IJSONObject* root, const char16_t* name, host::IEnvelope* extent,
                  host::IGeometryJSONConverter* converter) {
  if (!extent) return win::S_OK;
  // The converter matters only once there is an extent to convert; the test above comes first so
  // that a missing extent is no error.
  if (!converter) return win::E_FAIL;
  ComPtr<host::IJSONObject> member;
  KEST_TRY(root->AddNewObject(name, member.put()));
  return converter->GeometryToJSON(extent, member.get());
}

// Scales compare as whole numbers (halves rounded away from zero).
bool RoundedAbove(double a, double b) { return std::round(a) > std::round(b); }
// Rounding lets a scale typed as a whole number match a scheme's fractional one: 577791 equals
// 577790.55 here, since both round to 577791.
bool RoundedEqual(double a, double b) { return std::round(a) == std::round(b); }

// The description's storage: one file per tile when the switch of this kind of cache is 1.
bool CacheUsesFiles(bool indexed) {
  std::optional<win::DWORD> value =
      ReadUserDword(kVectorTileSettingsKey, indexed ? u"VT_CacheUsesFiles" : u"VT_FullCacheUsesFiles");
  // A missing value counts as off, and so does any number other than 1; both lead to the compact
  // storage.
  return value && *value == 1;
}

}  // namespace

// Expects the levels from coarse to fine, since later levels overwrite earlier ones. Take scales
// 1000, 500, 250, 125 for levels 0 to 3, with minScale 500 and maxScale 250. Level 0 is coarser
// than 500 and sets minZoom to 0; level 1 matches and raises it to 1; levels 1 and 2 move maxZoom
// to 2; level 3 is finer than 250 and is skipped. The result is 1 to 2. With minScale 600, minZoom
// stays at 0, the next coarser level.
VectorTileZooms ComputeVectorTileZooms(const std::vector<VectorTileLevel>& levels, double minScale, double maxScale) {
  VectorTileZooms z;
  z.minScale = minScale;
  double levelZeroScale = 0;
  for (const VectorTileLevel& lod : levels) {
    if (lod.level == 0) levelZeroScale = lod.scale;
    if (minScale > 0 && RoundedAbove(lod.scale, minScale)) {
      z.minZoom = lod.level;
      // A level that is too coarse must not reach maxZoom. If all levels are coarser than
      // minScale, maxZoom stays -1.
      continue;
    }
    if (RoundedEqual(lod.scale, minScale)) z.minZoom = lod.level;
    if (maxScale > 0 && RoundedAbove(maxScale, lod.scale)) continue;
    z.maxZoom = lod.level;
  }
  // A minScale of 2000 against a level 0 of 1000 becomes 1000. Without a level 0 in the list the
  // bound is 0, so a positive minScale drops to 0.
  if (z.minScale > levelZeroScale) z.minScale = levelZeroScale;
  return z;
}

HRESULT WriteVectorTileRootJson(Bundlewright& bundle, win::BSTR contentFolder, host::IPropertySet* options) {
  if (!options) return win::E_INVALIDARG;
  // A borrowed pointer; the bundle keeps the converter alive. Null is tolerated until something
  // has to be converted, which the spatial reference below always requires.
  host::IGeometryJSONConverter* converter = bundle.geometryJsonConverter.get();
  if (converter)
    if (auto settings = bundle.geometryJsonConverter.As<host::IGeometryJSONConverterOptions>()) settings->put_Mode(1);

  ComPtr<host::ICacheInfo> cacheInfo = ObjectOptionAs<host::ICacheInfo>(options, u"CacheInfo");
  if (!cacheInfo) return win::E_FAIL;
  ComPtr<host::ITileCacheInfo> scheme;
  KEST_TRY(cacheInfo->get_TileCacheInfo(scheme.put()));
  if (!scheme) return win::E_FAIL;

  const RootOptions o = ReadRootOptions(bundle, options);
  // The requested range goes into the bundle first; minScale is replaced further down, once the
  // scheme's levels are known.
  bundle.minScale = o.minScale;
  bundle.maxScale = o.maxScale;

  ComPtr<host::IJSONObject> root;
  KEST_TRY(NewObject(&root));
  KEST_TRY(host::AddRESTCurrentVersion(root.get()));
  KEST_TRY(root->AddString(u"name", o.mapName.c_str()));
  if (!o.copyrightText.IsEmpty()) KEST_TRY(root->AddString(u"copyrightText", o.copyrightText.c_str()));
  KEST_TRY(root->AddString(u"capabilities", u"TilesOnly"));
  KEST_TRY(root->AddString(u"type", u"indexedVector"));
  if (o.indexed) KEST_TRY(root->AddString(u"tileMap", u"tilemap"));
  KEST_TRY(root->AddString(u"defaultStyles", u"resources/styles"));
  {
    ComPtr<host::IJSONArray> tiles;
    KEST_TRY(root->AddNewArray(u"tiles", tiles.put()));
    KEST_TRY(tiles->AddString(u"tile/{z}/{y}/{x}.pbf"));
  }
  KEST_TRY(root->AddBoolean(u"exportTilesAllowed", o.exportTilesAllowed ? win::VARIANT_TRUE : win::VARIANT_FALSE));
  if (o.exportTilesAllowed) KEST_TRY(root->AddInteger(u"maxExportTilesCount", o.maxExportTilesCount));
  KEST_TRY(AddExtent(root.get(), u"initialExtent", o.initialExtent.get(), converter));
  KEST_TRY(AddExtent(root.get(), u"fullExtent", o.fullExtent.get(), converter));

  // tileInfo is made now and takes its place after the scale range.
  ComPtr<host::IJSONObject> tileInfo;
  KEST_TRY(NewObject(&tileInfo));
  KEST_TRY(tileInfo->AddInteger(u"rows", 512));
  KEST_TRY(tileInfo->AddInteger(u"cols", 512));
  KEST_TRY(tileInfo->AddInteger(u"dpi", 96));
  KEST_TRY(tileInfo->AddString(u"format", u"pbf"));
  {
    double x = 0, y = 0;
    KEST_TRY(scheme->GetOrigin(&x, &y));
    ComPtr<host::IJSONObject> origin;
    KEST_TRY(tileInfo->AddNewObject(u"origin", origin.put()));
    KEST_TRY(origin->AddNumber(u"x", x));
    KEST_TRY(origin->AddNumber(u"y", y));
  }
  {
    ComPtr<host::ISpatialReference> reference;
    KEST_TRY(scheme->get_SpatialReference(reference.put()));
    if (!converter) return win::E_FAIL;
    ComPtr<host::IJSONObject> member;
    KEST_TRY(tileInfo->AddNewObject(u"spatialReference", member.put()));
    KEST_TRY(converter->SpatialReferenceToJSON(reference.get(), member.get()));
  }

  struct Lod {
    win::LONG level;
    double scale, resolution;
  };
  // All levels are read before any is written, because the highest zoom to list is known only
  // after the whole scheme has been walked. lods keeps the resolution for the output; levels is
  // the reduced form the computation takes.
  std::vector<Lod> lods;
  std::vector<VectorTileLevel> levels;
  win::LONG count = 0;
  KEST_TRY(scheme->get_LODCount(&count));
  for (win::LONG i = 0; i < count; ++i) {
    Lod lod{};
    KEST_TRY(scheme->GetLOD(i, &lod.level, &lod.scale, &lod.resolution));
    lods.push_back(lod);
    levels.push_back({lod.level, lod.scale});
  }
  const VectorTileZooms zooms = ComputeVectorTileZooms(levels, o.minScale, o.maxScale);
  // Stored in the bundle as well as used below, so the object ends up with the limited value and
  // not the requested one.
  bundle.minScale = zooms.minScale;
  {
    ComPtr<host::IJSONArray> list;
    KEST_TRY(tileInfo->AddNewArray(u"lods", list.put()));
    for (const Lod& lod : lods) {
      // Cuts at the fine end only: levels coarser than minZoom stay listed. In the example of 1 to
      // 2, levels 0, 1 and 2 are written and 3 is not.
      if (lod.level > zooms.maxZoom) continue;
      ComPtr<host::IJSONObject> entry;
      KEST_TRY(list->AddNewObject(entry.put()));
      KEST_TRY(entry->AddInteger(u"level", lod.level));
      KEST_TRY(entry->AddNumber(u"resolution", lod.resolution));
      KEST_TRY(entry->AddNumber(u"scale", lod.scale));
    }
  }

  if (bundle.minScale > 0) KEST_TRY(root->AddNumber(u"minScale", bundle.minScale));
  if (bundle.maxScale > 0) KEST_TRY(root->AddNumber(u"maxScale", bundle.maxScale));
  KEST_TRY(root->AddObject(u"tileInfo", tileInfo.get()));
  // Both -1 (none) and 0 leave the member out, since a minimum of 0 restricts nothing.
  if (zooms.minZoom > 0) KEST_TRY(root->AddInteger(u"minzoom", zooms.minZoom));
  // With a maxZoom of 22, an unindexed cache states 18 and an indexed one 22. The lods list above
  // is not shortened by this limit.
  const win::LONG maxZoom = o.indexed ? zooms.maxZoom : std::min(zooms.maxZoom, kUnindexedMaxZoom);
  // Unlike the minimum, a maximum of 0 is a real limit and is written; -1 is not.
  if (maxZoom >= 0) KEST_TRY(root->AddInteger(u"maxzoom", maxZoom));
  if (o.minLOD != kNoLod) KEST_TRY(root->AddInteger(u"minLOD", o.minLOD));
  if (o.maxLOD != kNoLod) KEST_TRY(root->AddInteger(u"maxLOD", o.maxLOD));

  // One switch sets compression, packet size and storage format together, because they describe
  // the same storage: none, 0 and exploded for single files, or gzip, 128 and compactV2 for
  // bundles.
  const bool files = CacheUsesFiles(o.indexed);
  {
    ComPtr<host::IJSONObject> resourceInfo, cache, storage;
    KEST_TRY(root->AddNewObject(u"resourceInfo", resourceInfo.put()));
    KEST_TRY(resourceInfo->AddInteger(u"styleVersion", 8));
    KEST_TRY(resourceInfo->AddString(u"tileCompression", files ? u"none" : u"gzip"));
    KEST_TRY(resourceInfo->AddNewObject(u"cacheInfo", cache.put()));
    KEST_TRY(cache->AddNewObject(u"storageInfo", storage.put()));
    KEST_TRY(storage->AddInteger(u"packetSize", files ? 0 : 128));
    KEST_TRY(storage->AddString(u"storageFormat", files ? u"exploded" : u"compactV2"));
  }

  // The file is written only after the whole object has been built, so a failure in an earlier
  // step returns without touching root.json.
  return WriteJsonObjectFile(JoinPath(host::String(contentFolder), u"root.json"), root.get());
}

}  // namespace kest
