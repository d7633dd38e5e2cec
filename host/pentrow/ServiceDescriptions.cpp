// The map service and image service description generators.

#include "host/pentrow/ServiceDescriptions.h"

#include <cmath>
#include <functional>

#include "host/baldrin/BString.h"
#include "host/chartel/RasterCache.h"
#include "host/chartel/detail/JsonBridge.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace {

using tiles::Json;
using win::HRESULT;

// Builds service descriptions as JSON: a "MapServer" one from the first map of a document, and an
// "ImageServer" one from a raster dataset and its cache. The map generator needs a successful
// setup call first, which stores the loaded document and perhaps the cache parts; Generate then
// renders them to bytes. The image generator keeps just the path and dataset it was given and
// reads the cache anew on each Generate. Texts are looked up in the map's metadata before the
// document's.
std::string MetadataText(const Json& doc, const Json& map, const char* path) {
  for (const Json* holder : {&map, &doc}) {
    auto m = holder->find("metadata");
    if (m != holder->end() && m->is_object() && m->contains(path) && (*m)[path].is_string())
      return (*m)[path].get<std::string>();
  }
  return {};
}

// Scans the definitions in order and returns the first with this uri, or null. The pointer leads
// into doc, so it holds only while doc is alive and unchanged.
const Json* DefinitionOf(const Json& doc, const std::string& uri) {
  auto defs = doc.find("definitions");
  if (defs == doc.end() || !defs->is_array()) return nullptr;
  for (const Json& d : *defs)
    if (d.is_object() && host::MemberOr(d, "uri", std::string()) == uri) return &d;
  return nullptr;
}

// Fills e as xmin, ymin, xmax, ymax. On false, e may be partly written, so callers must go by the
// result and not by the values.
bool Extent(const Json& object, double* e) {
  auto it = object.find("extent");
  if (it == object.end() || !it->is_object()) return false;
  const char* k[4] = {"xmin", "ymin", "xmax", "ymax"};
  for (int i = 0; i < 4; ++i) {
    if (!it->contains(k[i]) || !(*it)[k[i]].is_number()) return false;
    e[i] = (*it)[k[i]].get<double>();
  }
  return true;
}

// The "MapServer" description of the first map of a document.
Json MapServiceJson(const docs::Document& doc, const tiles::CacheParts* cache) {
  // Load has made sure that "maps" is a non-empty array; indexing a const value here has no check
  // of its own.
  const Json& map = doc.json["maps"][0];
  Json contents = Json::object();
  contents["mapName"] = host::MemberOr(map, "name", std::string());
  contents["serviceDescription"] = MetadataText(doc.json, map, "dataIdInfo/idAbs");
  contents["copyrightText"] = MetadataText(doc.json, map, "dataIdInfo/idCredit");
  // 0 stands for no known spatial reference; a layer may still supply one during the walk.
  int code = host::MemberOr(map, "spatialReference", 0);
  Json layers = Json::array();
  double extent[4] = {NAN, NAN, NAN, NAN};
  const bool mapHasExtent = Extent(map, extent);
  bool hasExtent = mapHasExtent;
  int id = 0;
  // Numbers layers depth first, parent before children: a group A holding B and C, followed by D,
  // gets ids 0, 1, 2 and 3. It is a std::function so that it can call itself.
  std::function<void(const Json&, int)> walk = [&](const Json& uris, int depth) {
    // Ends the recursion when a definition lists itself, directly or through others, among its
    // sublayers.
    if (depth > 64) return;
    for (const Json& u : uris) {
      if (!u.is_string()) continue;
      const Json* def = DefinitionOf(doc.json, u.get<std::string>());
      // A uri without a definition uses up no id, so ids stay consecutive and equal the positions
      // in the list.
      if (!def) continue;
      layers.push_back(Json{{"id", id++}, {"name", host::MemberOr(*def, "name", std::string())}});
      double e[4];
      // Layer extents count only when the map has none of its own.
      if (!mapHasExtent && Extent(*def, e)) {
        if (!hasExtent) {
          // The first extent is copied rather than merged, because std::min and std::max would
          // keep the NAN already in the array. Later ones widen it: 0, 0, 10, 10 with 5, -5, 20, 8
          // gives 0, -5, 20, 10.
          for (int i = 0; i < 4; ++i) extent[i] = e[i];
          hasExtent = true;
          if (!code) code = host::MemberOr(*def, "spatialReference", 0);
        } else {
          extent[0] = std::min(extent[0], e[0]);
          extent[1] = std::min(extent[1], e[1]);
          extent[2] = std::max(extent[2], e[2]);
          extent[3] = std::max(extent[3], e[3]);
        }
      }
      walk(host::MemberOr(*def, "sublayers", Json::array()), depth + 1);
    }
  };
  walk(host::MemberOr(map, "layers", Json::array()), 0);
  if (code) contents["spatialReference"] = Json{{"code", code}};
  if (hasExtent) {
    contents["initialExtent"] = tiles::EnvelopeJson(extent[0], extent[1], extent[2], extent[3], code);
    contents["fullExtent"] = tiles::EnvelopeJson(extent[0], extent[1], extent[2], extent[3], code);
  }
  contents["minScale"] = 0.0;
  contents["maxScale"] = 0.0;
  contents["layers"] = layers;
  // Without a tiling scheme "tileInfo" is left out altogether, unlike in the image service
  // description.
  if (cache && cache->hasScheme) {
    Json tileInfo = tiles::TileInfoJson(cache->scheme);
    tileInfo["format"] = docs::U8(cache->image.format);
    tileInfo["compressionQuality"] = cache->image.quality;
    contents["tileInfo"] = std::move(tileInfo);
  }
  // The same layer list goes out twice, in the contents and in the "layers" resource.
  return Json{{"type", "MapServer"}, {"contents", contents},
              {"resources", Json::array({Json{{"name", "layers"}, {"contents", Json{{"layers", layers}}}}})}};
}

// Both setup calls build everything in locals and assign the members last, so a failed setup
// leaves the previous state usable. Generate changes no member and can be repeated.
class ServiceDescriptionGenerator final : public ComObject<ServiceDescriptionGenerator, IServiceDescriptionGenerator> {
 public:
  HRESULT SetupFromDocument(win::LPCOLESTR msdPath) override {
    KEST_HOST_HOOK("ServiceDescriptionGenerator.SetupFromDocument");
    if (!msdPath || !*msdPath) return win::E_INVALIDARG;
    docs::Document doc;
    KEST_TRY(Load(msdPath, &doc));
    doc_ = std::move(doc);
    // cache_ may still hold parts from an earlier map server; this flag keeps Generate from using
    // them.
    hasCache_ = false;
    ready_ = true;
    return win::S_OK;
  }
  HRESULT SetupFromMapServer(IMapServer* server) override {
    if (!server) return win::E_POINTER;
    BString path;
    KEST_TRY(server->get_DocumentPath(path.put()));
    if (path.IsEmpty()) return win::E_UNEXPECTED;
    docs::Document doc;
    KEST_TRY(Load(path.c_str(), &doc));
    win::ComPtr<ICacheInfo> cache;
    tiles::CacheParts parts;
    bool hasCache = false;
    // Having no cache is not an error, but a cache that is present and cannot be read fails the
    // setup.
    if (server->get_CacheInfo(cache.put()) == win::S_OK && cache) {
      KEST_TRY(tiles::ReadCacheParts(cache.get(), &parts));
      hasCache = true;
    }
    doc_ = std::move(doc);
    cache_ = parts;
    hasCache_ = hasCache;
    ready_ = true;
    return win::S_OK;
  }
  HRESULT Generate(win::LPCOLESTR kind, win::SAFEARRAY** bytes) override {
    KEST_HOST_HOOK("ServiceDescriptionGenerator.Generate");
    if (!bytes) return win::E_POINTER;
    *bytes = nullptr;
    if (!ready_) return win::E_UNEXPECTED;
    // The comparison is exact, including case.
    if (!kind || std::u16string(kind) != u"MapServer") return win::E_INVALIDARG;
    std::string text = MapServiceJson(doc_, hasCache_ ? &cache_ : nullptr).dump(2);
    *bytes = detail::MakeByteArray(std::vector<uint8_t>(text.begin(), text.end()));
    return *bytes ? win::S_OK : win::E_OUTOFMEMORY;
  }

 private:
  // Accepts only documents with at least one map, which MapServiceJson depends on.
  static HRESULT Load(const char16_t* path, docs::Document* doc) {
    KEST_TRY(docs::LoadDocument(path, doc));
    auto maps = doc->json.find("maps");
    if (!docs::HoldsMaps(doc->kind) || maps == doc->json.end() || !maps->is_array() || maps->empty())
      return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    return win::S_OK;
  }
  bool ready_ = false;
  docs::Document doc_;
  tiles::CacheParts cache_;
  bool hasCache_ = false;
};

// The storage format's short name in image service descriptions.
const char* ShortStorageName(win::LONG code) {
  switch (code) {
    case kCacheStorageExploded: return "exploded";
    case kCacheStorageCompact: return "compact";
    default: return "compactV2";
  }
}

// The path is only reported under "resourceInfo" and not opened here; the other details come from
// the dataset, so Generate fails without one.
class ImageServiceDescriptionGenerator final
    : public ComObject<ImageServiceDescriptionGenerator, IImageServiceDescriptionGenerator> {
 public:
  HRESULT put_DatasetPath(win::LPCOLESTR path) override {
    path_ = path ? path : u"";
    return win::S_OK;
  }
  HRESULT putref_Dataset(win::IUnknown* dataset) override {
    win::ComPtr<IRasterDataset> raster;
    // An object that is no raster dataset is refused and the former dataset stays; NULL clears it.
    if (dataset && win::FAILED(dataset->QueryInterface(IRasterDataset::kIID, raster.put_void()))) return win::E_INVALIDARG;
    dataset_ = raster;
    return win::S_OK;
  }
  HRESULT Generate(IJSONObject** json) override {
    KEST_HOST_HOOK("ImageServiceDescriptionGenerator.Generate");
    if (!json) return win::E_POINTER;
    *json = nullptr;
    if (!dataset_) return win::E_UNEXPECTED;
    win::ComPtr<ICacheInfo> cache;
    // S_FALSE counts as success, so callers must also expect a null json when the dataset has no
    // cache.
    if (dataset_->get_CacheInfo(cache.put()) != win::S_OK || !cache) return win::S_FALSE;
    tiles::CacheParts parts;
    KEST_TRY(tiles::ReadCacheParts(cache.get(), &parts));
    BString name, compression;
    dataset_->get_Name(name.put());
    dataset_->get_CompressionType(compression.put());
    // LERC compression, in any case, is what marks the service as elevation and adds "lercError"
    // below.
    const bool elevation = win::EqualsIgnoreCase(compression.view(), u"LERC");
    Json contents = Json::object();
    contents["name"] = docs::U8(name.view());
    contents["cacheType"] = elevation ? "Elevation" : "Map";
    // Without a scheme this starts empty, yet still receives the format, storage and quality
    // members.
    Json tileInfo = parts.hasScheme ? tiles::TileInfoJson(parts.scheme) : Json::object();
    tileInfo["format"] = docs::U8(compression.view());
    tileInfo["storageFormat"] = ShortStorageName(parts.storage.format);
    tileInfo["compressionQuality"] = parts.image.quality;
    if (elevation) tileInfo["lercError"] = 0.1;
    contents["tileInfo"] = std::move(tileInfo);
    win::ComPtr<IGeoDataset> view;
    win::ComPtr<IEnvelope> extent;
    double e[4];
    // The extent is optional: if any of these steps fails, both extent members are left out and
    // the description is still produced.
    if (win::SUCCEEDED(dataset_->QueryInterface(IGeoDataset::kIID, view.put_void())) &&
        view->get_Extent(extent.put()) == win::S_OK && win::SUCCEEDED(extent->QueryCoords(&e[0], &e[1], &e[2], &e[3]))) {
      int code = parts.hasScheme ? parts.scheme.code : 0;
      contents["initialExtent"] = tiles::EnvelopeJson(e[0], e[1], e[2], e[3], code);
      contents["fullExtent"] = tiles::EnvelopeJson(e[0], e[1], e[2], e[3], code);
    }
    // front() and back() need a non-empty list. Levels with scales 4000, 2000 and 1000 give a
    // minScale of 4000 and a maxScale of 1000.
    if (parts.hasScheme && !parts.scheme.lods.empty()) {
      contents["minScale"] = parts.scheme.lods.front().scale;
      contents["maxScale"] = parts.scheme.lods.back().scale;
    }
    Json out{{"type", "ImageServer"}, {"contents", contents}};
    out["resourceInfo"] = Json{{"datasetPath", docs::U8(path_)},
                               {"cacheInfo", Json{{"storageInfo", Json{{"storageFormat", ShortStorageName(parts.storage.format)},
                                                                       {"packetSize", parts.storage.packetSize}}}}}};
    return tiles::NewHostJson(out, json);
  }

 private:
  std::u16string path_;
  win::ComPtr<IRasterDataset> dataset_;
};

// Both classes sit in the unnamed namespace, so other code cannot name their types and has to go
// through these class ids.
KEST_HOST_CLASS(CLSID_ServiceDescriptionGenerator, ServiceDescriptionGenerator)
KEST_HOST_CLASS(CLSID_ImageServiceDescriptionGenerator, ImageServiceDescriptionGenerator)

}  // namespace
}  // namespace host
