/*
 * Produces the service description of a tile package in one of two layouts, chosen by createTpk2.
 * AddServiceDescription has the host generate the map service JSON, either straight from the
 * document or from a map server that was first given a tiling scheme file. The classic layout
 * saves those bytes as "mapserver.json" and then patches in scale limits. The other layout parses
 * them and passes them to RebuildTileCacheRootJson, which merges them into the "root.json" at the
 * top of the stage and moves the result into the tile content folder, so that file must already be
 * there.
 */
#include "tiles/ServiceDescription.h"

#include <algorithm>

#include "archive/PrivateFiles.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "host/baldrin/File.h"
#include "host/baldrin/MemoryStream.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/chartel/JSONSerializerCarto.h"
#include "host/chartel/MapCooker.h"
#include "host/chartel/XmlObjects.h"
#include "host/objects/streams/Streams.h"
#include "host/pentrow/MapServiceHelpers.h"
#include "host/pentrow/ServiceDescriptions.h"
#include "platform/fileapi.h"
#include "tiles/TileSupport.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr uint32_t kServiceDescriptionCode = 10107;
constexpr const char16_t* kServiceDescriptionSource = u"Bundlewright::::AddServiceDescription()";

host::String ServiceDescriptionsFolder(const Bundlewright& bundle) {
  return JoinPath(bundle.stageLocation, u"servicedescriptions");
}

// The scheme file's cache description, through the host's file, XML reader and object reader.
HRESULT ReadSchemeFile(const host::String& path, ComPtr<host::ICacheInfo>* cacheInfo) {
  ComPtr<host::IFileStream> file;
  KEST_TRY(host::QvCreateInstance(host::CLSID_FileStream, &file));
  if (!file) return win::E_FAIL;
  KEST_TRY(file->Open(path.c_str(), host::kFileStreamRead));
  ComPtr<win::IStream> stream = file.As<win::IStream>();
  if (!stream) return win::E_FAIL;
  KEST_TRY(stream->Seek(0, win::STREAM_SEEK_SET, nullptr));
  ComPtr<host::IXMLStreamReader> reader;
  ComPtr<host::IXMLObjectReader> objects;
  KEST_TRY(host::QvCreateInstance(host::CLSID_XMLStreamReader, &reader));
  KEST_TRY(host::QvCreateInstance(host::CLSID_XMLObjectReader, &objects));
  if (!reader || !objects) return win::E_FAIL;
  KEST_TRY(reader->SetInput(stream.get()));
  ComPtr<win::IUnknown> object;
  // The XML may describe an object of another kind. The cast below then gives null and the read
  // ends in E_FAIL, so success means a non-null cacheInfo.
  KEST_TRY(objects->ReadObject(reader.get(), object.put()));
  *cacheInfo = object ? object.As<host::ICacheInfo>() : nullptr;
  return *cacheInfo ? win::S_OK : win::E_FAIL;
}

// The service JSON bytes as a host JSON object.
HRESULT JsonFromBytes(win::SAFEARRAY* bytes, ComPtr<host::IJSONObject>* json) {
  void* data = nullptr;
  KEST_TRY(win::SafeArrayAccessData(bytes, &data));
  ComPtr<win::IStream> stream;
  // The element count of the first dimension is the byte length only for a one-dimensional array
  // of single bytes, which is what this function expects.
  HRESULT hr = host::CreateMemoryStreamOnBytes(data, bytes->rgsabound[0].cElements, stream.put());
  // Unlocked before hr is looked at, since an early return would leave the array locked and
  // SafeArrayDestroy refuses a locked array.
  win::SafeArrayUnaccessData(bytes);
  KEST_TRY(hr);
  return ReadJsonObject(stream.get(), json->put());
}

// Owns the generated array, so that each early return after Generate still frees it. It must not
// be copied, or two destructors would destroy the same array.
struct SafeArrayHolder {
  win::SAFEARRAY* array = nullptr;
  ~SafeArrayHolder() {
    if (array) win::SafeArrayDestroy(array);
  }
};

// The scale limits of the options written into the "contents" of "mapserver.json", which is
// replaced by a finished whole.
HRESULT ApplyScales(const host::String& path, std::optional<double> minScale, std::optional<double> maxScale) {
  ComPtr<host::IJSONObject> root;
  KEST_TRY(ReadJsonObjectFile(path, root.put()));
  ComPtr<host::IJSONObject> contents;
  // Without "contents" there is nowhere to put the limits: the file stays as it is and S_FALSE
  // tells the caller so.
  if (root->GetObject(u"contents", contents.put()) != win::S_OK || !contents) return win::S_FALSE;
  // Each limit is handled on its own, so with only MinScale given the generated maxScale stays.
  // The old member is removed first so that the name cannot end up in the object twice.
  if (minScale) {
    contents->RemoveMember(u"minScale");
    KEST_TRY(contents->AddNumber(u"minScale", *minScale));
  }
  if (maxScale) {
    contents->RemoveMember(u"maxScale");
    KEST_TRY(contents->AddNumber(u"maxScale", *maxScale));
  }
  return ReplaceFileWhole(path.u16(), [&](const std::u16string& temporary) { return WriteJsonObjectFile(temporary, root.get()); });
}

}  // namespace

// Both names lie below the stage root, so the "root.json" written here never collides with the
// staged one it is built from.
host::String TileContentFolder(const Bundlewright& bundle) {
  host::FileSystemPath folder(bundle.stageLocation);
  folder.AppendDirectory(bundle.createTpk2 ? u"tile" : u"v101");
  return folder.GetPathString();
}

HRESULT AddServiceDescription(Bundlewright& bundle, win::BSTR msdPath, host::IPropertySet* options,
                              host::ICacheInfo* cacheInfo) {
  const bool classic = !bundle.createTpk2;
  if (classic && !host::File::CreateDirectory(ServiceDescriptionsFolder(bundle).c_str())) return win::E_FAIL;
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, kServiceDescriptionCode, false, kServiceDescriptionSource);

  ComPtr<host::IServiceDescriptionGenerator> generator;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_ServiceDescriptionGenerator, &generator)) || !generator)
    return win::E_FAIL;
  // A scheme file needs the detour through a map server, because the generator copies its setup
  // from the server: document first, then scheme, then setup. The scheme read here goes to the
  // server only; "root.json" is built from the cacheInfo argument.
  if (std::optional<host::String> confPath = TextOption(options, u"confPath")) {
    ComPtr<host::IMapServer> server;
    KEST_TRY(host::QvCreateInstance(host::CLSID_MapServer, &server));
    if (!server) return win::E_FAIL;
    KEST_TRY(server->LoadDocument(msdPath));
    ComPtr<host::ICacheInfo> scheme;
    KEST_TRY(ReadSchemeFile(*confPath, &scheme));
    KEST_TRY(server->putref_CacheInfo(scheme.get()));
    KEST_TRY(generator->SetupFromMapServer(server.get()));
  } else {
    KEST_TRY(generator->SetupFromDocument(msdPath));
  }

  const host::String mapServerFolder = JoinPath(ServiceDescriptionsFolder(bundle), u"mapserver");
  if (classic && !host::File::CreateDirectory(mapServerFolder.c_str())) return win::E_FAIL;
  SafeArrayHolder bytes;
  KEST_TRY(generator->Generate(u"MapServer", &bytes.array));
  if (!bytes.array) return win::E_FAIL;

  const host::String mapServerJson = JoinPath(mapServerFolder, u"mapserver.json");
  if (classic) {
    KEST_TRY(ReplaceFileWhole(mapServerJson.u16(), [&](const std::u16string& temporary) {
      return WriteSafeArrayToFile(bytes.array, temporary) ? win::S_OK : win::E_FAIL;
    }));
  } else {
    ComPtr<host::IJSONObject> serviceJson;
    KEST_TRY(JsonFromBytes(bytes.array, &serviceJson));
    KEST_TRY(RebuildTileCacheRootJson(bundle, serviceJson.get(), cacheInfo, options));
  }

  // The compact layout has no "mapserver.json" to take the scale limits.
  std::optional<double> minScale = DoubleOption(options, u"MinScale");
  std::optional<double> maxScale = DoubleOption(options, u"MaxScale");
  // Reads back the file written above, so it has to come after that step, and its result, S_FALSE
  // included, becomes the result of the call.
  if (classic && options && (minScale || maxScale)) return ApplyScales(mapServerJson, minScale, maxScale);
  return win::S_OK;
}

HRESULT RebuildTileCacheRootJson(Bundlewright& bundle, host::IJSONObject* serviceJson, host::ICacheInfo* cacheInfo,
                                 host::IPropertySet* options) {
  if (!serviceJson) return win::E_POINTER;
  const host::String oldRoot = JoinPath(bundle.stageLocation, u"root.json");
  ComPtr<host::IJSONObject> root;
  KEST_TRY(ReadJsonObjectFile(oldRoot, root.put()));

  ComPtr<host::ITileCacheInfo> scheme;
  if (cacheInfo) cacheInfo->get_TileCacheInfo(scheme.put());
  ComPtr<host::IJSONObject> tileInfo, storageInfo, imageInfo;
  // With a scheme, the staged tiling members give way to a new object that is filled below.
  // Without one the staged "tileInfo" is reused, and the pointer stays null when the root has
  // none, hence the test before it is filled.
  if (scheme) {
    root->RemoveMember(u"tileInfo");
    root->RemoveMember(u"cacheInfo");
    KEST_TRY(root->AddNewObject(u"tileInfo", tileInfo.put()));
  } else {
    root->GetObject(u"tileInfo", tileInfo.put());
  }
  KEST_TRY(root->AddNewObject(u"storageInfo", storageInfo.put()));
  KEST_TRY(root->AddNewObject(u"tileImageInfo", imageInfo.put()));

  ComPtr<host::ITileImageInfo> image;
  ComPtr<host::ICacheStorageInfo> storage;
  if (cacheInfo) {
    cacheInfo->get_TileImageInfo(image.put());
    cacheInfo->get_StorageInfo(storage.put());
  }
  if (tileInfo) KEST_TRY(host::JSONSerializerCarto::QueryJSONTileCacheInfo(scheme.get(), tileInfo.get()));
  KEST_TRY(host::JSONSerializerCarto::QueryJSONTileImageCacheInfo(image.get(), imageInfo.get(), false));
  // Skipped without cacheInfo, so storageInfo is then still the empty object added above when it
  // goes to QueryJSONRoot.
  if (cacheInfo) KEST_TRY(host::JSONSerializerCarto::QueryJSONCacheStorageInfo(storage.get(), storageInfo.get()));

  ComPtr<host::IJSONObject> contents;
  // All changes so far are in memory, so this return leaves the staged "root.json" untouched.
  if (serviceJson->GetObject(u"contents", contents.put()) != win::S_OK || !contents) return win::S_FALSE;
  ComPtr<host::IJSONObject> resourceContents;
  ComPtr<host::IJSONArray> resources;
  win::LONG count = 0;
  // Only the last resource counts: of three, the one at index 2. With no resources,
  // resourceContents stays null and is passed on that way.
  if (serviceJson->GetArray(u"resources", resources.put()) == win::S_OK && resources &&
      win::SUCCEEDED(resources->get_Count(&count)) && count > 0) {
    ComPtr<host::IJSONObject> last;
    if (resources->GetObject(count - 1, last.put()) == win::S_OK && last) last->GetObject(u"contents", resourceContents.put());
  }

  int32_t low = 0, high = 0;
  if (options) {
    low = IntOption(options, u"LowestLOD").value_or(0);
    high = IntOption(options, u"HighestLOD").value_or(0);
  }
  // The options may come in either order, and a missing one counts as 0: 12 and 3 give levels 3 to
  // 12, and a lone LowestLOD of 5 gives 0 to 5.
  const win::LONG minLevel = std::min(low, high), maxLevel = std::max(low, high);
  // The higher level is passed before the lower one; both have the same type, so the compiler
  // would not notice a swap.
  KEST_TRY(host::MapServiceHelpers::QueryJSONRoot(bundle.packagePath.GetBaseName().c_str(), contents.get(),
                                                  resourceContents.get(), storageInfo.get(), root.get(), tileInfo.get(),
                                                  cacheInfo, maxLevel, minLevel, true));

  // Done after QueryJSONRoot so that these extents replace any it wrote. The explicit extent wins
  // over the clipping geometry's envelope, and with neither the root keeps what it has.
  if (bundle.extent) {
    KEST_TRY(SetServiceExtents(bundle, root.get(), bundle.extent.get()));
  } else if (bundle.clippingGeometry) {
    ComPtr<host::IEnvelope> envelope;
    KEST_TRY(bundle.clippingGeometry->get_Envelope(envelope.put()));
    KEST_TRY(SetServiceExtents(bundle, root.get(), envelope.get()));
  }

  // The new description takes its place whole before the first one goes.
  const host::String folder = WithoutTrailingSeparator(TileContentFolder(bundle));
  // WriteJSONFile takes folder and file name apart, so this relies on the temporary file lying in
  // the same folder as its target.
  KEST_TRY(ReplaceFileWhole(JoinPath(folder, u"root.json").u16(), [&](const std::u16string& temporary) {
    return host::MapServiceHelpers::WriteJSONFile(folder.c_str(), host::FileSystemPath(temporary).GetFileName().c_str(),
                                                  root.get());
  }));
  // By now the new description is in place, so a staged file that cannot be deleted gives S_FALSE
  // and not a failure.
  return win::DeleteFileW(oldRoot.c_str()) ? win::S_OK : win::S_FALSE;
}

HRESULT SetServiceExtents(Bundlewright& bundle, host::IJSONObject* json, host::IGeometry* geometry) {
  if (!json || !geometry) return win::E_POINTER;
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  KEST_TRY(geometry->get_IsEmpty(&empty));
  // An empty geometry has no bounds to write, so both extents already in json stay.
  if (empty) return win::S_FALSE;
  if (!bundle.geometryJsonConverter) return win::E_FAIL;
  ComPtr<host::IJSONObject> initial, full;
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, &initial));
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, &full));
  if (!initial || !full) return win::E_FAIL;
  KEST_TRY(bundle.geometryJsonConverter->GeometryToJSON(geometry, initial.get()));
  KEST_TRY(bundle.geometryJsonConverter->GeometryToJSON(geometry, full.get()));
  // Both conversions are finished before the first removal, so a failed one leaves the old extents
  // in json. Two separate objects keep the members independent of each other, however AddObject
  // stores them.
  json->RemoveMember(u"initialExtent");
  KEST_TRY(json->AddObject(u"initialExtent", initial.get()));
  json->RemoveMember(u"fullExtent");
  KEST_TRY(json->AddObject(u"fullExtent", full.get()));
  return win::S_OK;
}

}  // namespace kest
