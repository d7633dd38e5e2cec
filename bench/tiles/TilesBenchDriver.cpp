// One tile operation per process, for bench/tiles/run_bench.py:
//   tiles_bench_driver package <map> <package> <low> <high> [compact]
//       the tile package through the packaging object's slot (exploded PNG tiles in the classic
//       layout, bundles in the compact one)
//   tiles_bench_driver cook <map> <folder> <low> <high>
//       the floor's first half: the host's cooker alone drawing the same tiles of the same map
//       into <folder>/<map name>/_alllayers, as the package's cooking does
// Exit status 0 on success; the failing step and its HRESULT are printed otherwise.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/Bundlewright.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheInfo.h"
#include "host/chartel/MapCooker.h"
#include "host/objects/PropertySet.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/text.h"

namespace {

int Report(const char* what, win::HRESULT hr) {
  if (win::SUCCEEDED(hr)) return 0;
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return 1;
}

// The benchmark's cache description: the host's default scheme with PNG tiles, exploded files in
// the classic layout and bundles in the compact one.
win::ComPtr<host::ICacheInfo> CacheDescription(bool compact) {
  win::ComPtr<host::ICacheInfo> info;
  if (win::FAILED(win::CoCreate(host::CLSID_CacheInfo, &info))) return nullptr;
  win::ComPtr<host::ICacheStorageInfo> storage;
  info->get_StorageInfo(storage.put());
  storage->put_StorageFormat(compact ? host::kCacheStorageCompactV2 : host::kCacheStorageExploded);
  return info;
}

int Package(const std::u16string& map, const std::u16string& package, int low, int high, bool compact) {
  auto* object = new win::atl::ComObject<kest::Bundlewright>();
  object->AddRef();
  win::ComPtr<host::IPropertySet> options;
  if (int rc = Report("PropertySet", win::CoCreate(host::CLSID_PropertySet, &options))) return rc;
  win::ComPtr<host::ICacheInfo> cache = CacheDescription(compact);
  host::Variant cacheValue;
  cacheValue.get()->vt = win::VT_UNKNOWN;
  cacheValue.get()->punkVal = cache.get();
  cache->AddRef();
  options->SetProperty(u"CacheInfo", *cacheValue.get());
  options->SetProperty(u"LowestLOD", *host::Variant(static_cast<int32_t>(low)).get());
  options->SetProperty(u"HighestLOD", *host::Variant(static_cast<int32_t>(high)).get());
  host::Variant flag;
  flag.get()->vt = win::VT_BOOL;
  flag.get()->boolVal = compact ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  options->SetProperty(u"CreateTPK2", *flag.get());
  host::BString mapText(map), packageText(package);
  int rc = Report("PackageMapTiles", object->PackageMapTiles(mapText.get(), packageText.get(), options.get(), nullptr));
  object->Release();
  return rc;
}

int Cook(const std::u16string& map, const std::u16string& folder, int low, int high) {
  win::ComPtr<host::ICacheInfo> cache = CacheDescription(false);
  win::ComPtr<host::ITileCacheInfo> scheme;
  win::ComPtr<host::ITileImageInfo> image;
  win::ComPtr<host::ICacheStorageInfo> storage;
  win::ComPtr<host::ISpatialReference> reference;
  cache->get_TileCacheInfo(scheme.put());
  cache->get_TileImageInfo(image.put());
  cache->get_StorageInfo(storage.put());
  scheme->get_SpatialReference(reference.put());

  // The map in the scheme's spatial reference, saved as the map service document the cooker reads.
  host::LayerMapHelperClass helper;
  if (int rc = Report("OpenMap", helper.OpenMap(map.c_str()))) return rc;
  host::BString name;
  helper.GetMapName(name.put());
  helper.SetSpatialRef(reference.get());
  win::ComPtr<host::IEnvelope> extent;
  helper.GetExtent(extent.put());
  const std::u16string msd = folder + u"/map.msd";
  if (int rc = Report("SaveMapAs", helper.SaveMapAs(msd.c_str(), 370, win::VARIANT_TRUE, 0))) return rc;
  helper.CloseMap(370);

  win::ComPtr<host::IMapServer> server;
  win::ComPtr<host::IMapCooker> cooker;
  win::ComPtr<host::IIntegerArray> levels;
  if (int rc = Report("MapServer", win::CoCreate(host::CLSID_MapServer, &server))) return rc;
  if (int rc = Report("MapCooker", win::CoCreate(host::CLSID_MapCooker, &cooker))) return rc;
  if (int rc = Report("IntegerArray", win::CoCreate(host::CLSID_IntegerArray, &levels))) return rc;
  for (int level = low; level <= high; ++level) levels->Add(level);
  if (int rc = Report("LoadDocument", server->LoadDocument(msd.c_str()))) return rc;
  if (int rc = Report("Setup", cooker->Setup(folder.c_str(), name.c_str(), server.get()))) return rc;
  auto writer = cooker.As<host::ICacheWriter>();
  if (int rc = Report("WriteCacheDefinition", writer->WriteCacheDefinition(scheme.get(), image.get(), storage.get(),
                                                                           extent.get(), folder.c_str(), u"")))
    return rc;
  if (int rc = Report("Cook", cooker->Cook(server.get(), name.c_str(), extent.get(), levels.get(), 1, nullptr)))
    return rc;
  std::remove(win::ToUtf8(msd).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s package|cook <map> <target> <low> <high> [compact]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::u16string map = win::FromUtf8(argv[2]), target = win::FromUtf8(argv[3]);
  const int low = std::atoi(argv[4]), high = std::atoi(argv[5]);
  if (mode == "package") return Package(map, target, low, high, argc > 6 && std::string(argv[6]) == "compact");
  if (mode == "cook") return Cook(map, target, low, high);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
