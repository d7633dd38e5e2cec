// root.json: the description of a vector tile cache for a viewer or a server.

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/Bundlewright.h"
#include "engine/Settings.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/streams/Streams.h"
#include "host/pentrow/RESTVersion.h"
#include "tiles/VectorTilePackage.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kVectorTileSettingsKey = u"SOFTWARE\\KEST\\Settings";
// A cache that is not indexed is described up to this zoom.
constexpr win::LONG kUnindexedMaxZoom = 18;
constexpr win::LONG kNoLod = -1;
constexpr win::LONGLONG kDefaultMaxExportTilesCount = 100000;

bool Read(host::IPropertySet* options, const char16_t* name, win::VARTYPE type, host::Variant* value) {
  return win::SUCCEEDED(options->GetProperty(name, value->put())) && value->Is(type);
}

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

ComPtr<host::IEnvelope> EnvelopeOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant v;
  ComPtr<host::IEnvelope> out;
  if (Read(options, name, win::VT_UNKNOWN, &v) && v.get()->punkVal) v.get()->punkVal->QueryInterface(out.put());
  return out;
}

RootOptions ReadRootOptions(Bundlewright& bundle, host::IPropertySet* options) {
  RootOptions o;
  host::Variant v;
  if (Read(options, u"MapName", win::VT_BSTR, &v)) o.mapName = host::String(v.get()->bstrVal);
  if (Read(options, u"Indexed", win::VT_BOOL, &v)) o.indexed = v.get()->boolVal != 0;
  if (Read(options, u"exportTilesAllowed", win::VT_BOOL, &v)) o.exportTilesAllowed = v.get()->boolVal != 0;
  if (o.exportTilesAllowed && Read(options, u"maxExportTilesCount", win::VT_I4, &v))
    o.maxExportTilesCount = v.get()->lVal;
  o.copyrightText = Read(options, u"copyrightText", win::VT_BSTR, &v) ? host::String(v.get()->bstrVal)
                                                                      : bundle.creditsOverride;
  if (Read(options, u"MinimumCachedScale", win::VT_R8, &v)) o.minScale = v.get()->dblVal;
  if (Read(options, u"MaximumCachedScale", win::VT_R8, &v)) o.maxScale = v.get()->dblVal;
  if (Read(options, u"minLOD", win::VT_I4, &v)) o.minLOD = v.get()->lVal;
  if (Read(options, u"maxLOD", win::VT_I4, &v)) o.maxLOD = v.get()->lVal;
  o.initialExtent = EnvelopeOption(options, u"initialExtent");
  o.fullExtent = EnvelopeOption(options, u"fullExtent");
  return o;
}

HRESULT NewObject(ComPtr<host::IJSONObject>* object) {
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, object));
  return *object ? win::S_OK : win::E_FAIL;
}

// An envelope as a member; a missing one leaves the member out.
HRESULT AddExtent(host::IJSONObject* root, const char16_t* name, host::IEnvelope* extent,
                  host::IGeometryJSONConverter* converter) {
  if (!extent) return win::S_OK;
  if (!converter) return win::E_FAIL;
  ComPtr<host::IJSONObject> member;
  KEST_TRY(root->AddNewObject(name, member.put()));
  return converter->GeometryToJSON(extent, member.get());
}

// Scales compare as whole numbers (halves rounded away from zero).
bool RoundedAbove(double a, double b) { return std::round(a) > std::round(b); }
bool RoundedEqual(double a, double b) { return std::round(a) == std::round(b); }

// The description's storage: one file per tile when the switch of this kind of cache is 1.
bool CacheUsesFiles(bool indexed) {
  std::optional<win::DWORD> value =
      ReadUserDword(kVectorTileSettingsKey, indexed ? u"VT_CacheUsesFiles" : u"VT_FullCacheUsesFiles");
  return value && *value == 1;
}

HRESULT WriteJsonFile(const host::String& path, host::IJSONObject* json) {
  ComPtr<host::IFileStream> file;
  KEST_TRY(host::QvCreateInstance(host::CLSID_FileStream, &file));
  ComPtr<host::IJSONWriter> writer;
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONWriter, &writer));
  if (!file || !writer) return win::E_FAIL;
  KEST_TRY(file->Open(path.c_str(), host::kFileStreamWrite));
  ComPtr<win::IStream> stream = file.As<win::IStream>();
  if (!stream) return win::E_FAIL;
  KEST_TRY(writer->Attach(stream.get()));
  const HRESULT hr = json->WriteToWriter(host::kJSONIndented, writer.get());
  const HRESULT closed = file->Close();
  return win::FAILED(hr) ? hr : closed;
}

}  // namespace

VectorTileZooms ComputeVectorTileZooms(const std::vector<VectorTileLevel>& levels, double minScale, double maxScale) {
  VectorTileZooms z;
  z.minScale = minScale;
  double levelZeroScale = 0;
  for (const VectorTileLevel& lod : levels) {
    if (lod.level == 0) levelZeroScale = lod.scale;
    if (minScale > 0 && RoundedAbove(lod.scale, minScale)) {
      z.minZoom = lod.level;
      continue;
    }
    if (RoundedEqual(lod.scale, minScale)) z.minZoom = lod.level;
    if (maxScale > 0 && RoundedAbove(maxScale, lod.scale)) continue;
    z.maxZoom = lod.level;
  }
  if (z.minScale > levelZeroScale) z.minScale = levelZeroScale;
  return z;
}

HRESULT WriteVectorTileRootJson(Bundlewright& bundle, win::BSTR contentFolder, host::IPropertySet* options) {
  if (!options) return win::E_INVALIDARG;
  host::IGeometryJSONConverter* converter = bundle.geometryJsonConverter.get();
  if (converter)
    if (auto settings = bundle.geometryJsonConverter.As<host::IGeometryJSONConverterOptions>()) settings->put_Mode(1);

  host::Variant value;
  ComPtr<host::ICacheInfo> cacheInfo;
  if (Read(options, u"CacheInfo", win::VT_UNKNOWN, &value) && value.get()->punkVal)
    value.get()->punkVal->QueryInterface(cacheInfo.put());
  if (!cacheInfo) return win::E_FAIL;
  ComPtr<host::ITileCacheInfo> scheme;
  KEST_TRY(cacheInfo->get_TileCacheInfo(scheme.put()));
  if (!scheme) return win::E_FAIL;

  const RootOptions o = ReadRootOptions(bundle, options);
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
  bundle.minScale = zooms.minScale;
  {
    ComPtr<host::IJSONArray> list;
    KEST_TRY(tileInfo->AddNewArray(u"lods", list.put()));
    for (const Lod& lod : lods) {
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
  if (zooms.minZoom > 0) KEST_TRY(root->AddInteger(u"minzoom", zooms.minZoom));
  const win::LONG maxZoom = o.indexed ? zooms.maxZoom : std::min(zooms.maxZoom, kUnindexedMaxZoom);
  if (maxZoom >= 0) KEST_TRY(root->AddInteger(u"maxzoom", maxZoom));
  if (o.minLOD != kNoLod) KEST_TRY(root->AddInteger(u"minLOD", o.minLOD));
  if (o.maxLOD != kNoLod) KEST_TRY(root->AddInteger(u"maxLOD", o.maxLOD));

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

  return WriteJsonFile(host::FileSystemPath(host::String(contentFolder)).Joined(u"root.json").GetPathString(),
                       root.get());
}

}  // namespace kest
