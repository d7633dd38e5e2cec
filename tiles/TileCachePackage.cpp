/*
 * Turns a raster tile cache on disk into a zip package. Build checks the paths, copies the cache
 * into a staging folder, opens it as a raster dataset, derives the layer file, service
 * description, thumbnail and item files from that dataset, then compresses the stage and commits
 * the package. The Bundlewright carries the state between these steps, above all createTpk2, which
 * picks the classic or the compact layout and with it what is copied and where the content lies. A
 * copy that is stopped ends without an error, so a guard has to follow it before its result is
 * used. Temporary files outside the stage and the open dataset belong to a RunFiles object, which
 * lets go of them when Build returns.
 */
#include "tiles/TileCachePackage.h"

#include <vector>

#include "archive/PrivateFiles.h"
#include "builders/OlderReleases.h"
#include "builders/PathGuard.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Guid.h"
#include "host/baldrin/KestOSDir.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheUtils.h"
#include "host/chartel/RasterCache.h"
#include "host/documents/Documents.h"
#include "host/objects/Arrays.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/pentrow/MapServiceHelpers.h"
#include "host/pentrow/ServiceDescriptions.h"
#include "host/plotvane/MapX.h"
#include "host/strativ/ExtensionHelper.h"
#include "host/strativ/Layers.h"
#include "iteminfo/ItemKinds.h"
#include "module/Strings.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "tiles/ServiceDescription.h"
#include "tiles/TilePackage.h"
#include "tiles/TileSupport.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// Stands in the compact item JSON as "creator" when the options have no "Creator" text.
constexpr const char16_t* kDefaultCreator = u"ExportMapServerCache";

// What the copy takes: every entry as it is, or only the bundles with "_alllayers" flattened.
enum class CopyMode { Everything, Bundles };

// Depth-first copy that makes folders below destination but not destination itself, which must
// exist already. S_OK means the listing was worked through to its end, S_FALSE that a guard
// stopped it, and a failure code is that of the first entry or listing that failed.
HRESULT CopyEntries(Bundlewright& bundle, const host::String& source, const host::String& destination, CopyMode mode) {
  host::DirectoryCursor cursor(source.c_str());
  while (cursor.Next()) {
    // A stop or a full disk ends the copy quietly: the caller's next guard reports it.
    if (win::FAILED(Guard(bundle, true))) return win::S_FALSE;
    const host::String& name = cursor.GetName();
    const host::String path = cursor.GetFullPath();
    if (cursor.IsDirectory()) {
      // Flattening applies at whatever depth the name turns up. With destination "tile",
      // "_alllayers/L03/a.bundle" becomes "tile/L03/a.bundle": the inner call gets the same
      // destination, so no folder is made for "_alllayers" itself.
      const bool flatten = mode == CopyMode::Bundles && name.u16() == u"_alllayers";
      const host::String target = flatten ? destination : JoinPath(destination, name.c_str());
      if (!flatten && !host::File::CreateDirectoryW(target.c_str())) return win::HResultFromLastError();
      const HRESULT hr = CopyEntries(bundle, path, target, mode);
      // The test is against S_OK and not FAILED, so that the S_FALSE of a stopped inner copy also
      // ends every outer level instead of letting it go on with its next entry.
      if (hr != win::S_OK) return hr;
      continue;
    }
    // The comparison is case-sensitive, as in HoldsBundle: "a.BUNDLE" and "conf.xml" are both left
    // behind in this mode. The two tests have to stay alike, or Build could look for bundles that
    // the copy did not take.
    if (mode == CopyMode::Bundles && host::FileSystemPath(name).GetExtension().u16() != u".bundle") continue;
    // TRUE makes the call fail when the target exists. Flattening can bring two sources to one
    // target, for instance "L03/a.bundle" and "_alllayers/L03/a.bundle"; the one listed first is
    // then kept.
    if (!win::CopyFileW(path.c_str(), JoinPath(destination, name.c_str()).c_str(), win::TRUE)) {
      // A target that is there already is kept; any other tile that does not copy fails the copy.
      if (win::GetLastError() == win::ERROR_FILE_EXISTS) continue;
      return win::HResultFromLastError();
    }
  }
  // The loop ends in the same way at the last entry and on a listing error, so the cursor is asked
  // which it was. Without this a half-listed folder would pass for a complete copy.
  return cursor.Failed() ? win::HRESULT_FROM_WIN32(cursor.Error()) : win::S_OK;
}

// Whether a file lies below folder whose extension is exactly ".bundle" (links are not followed).
bool HoldsBundle(const host::String& folder) {
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    if (cursor.IsFile() && host::FileSystemPath(cursor.GetName()).GetExtension().u16() == u".bundle") return true;
    if (cursor.IsDirectory() && HoldsBundle(cursor.GetFullPath())) return true;
  }
  // A folder that cannot be listed ends up here as well and counts as holding no bundle.
  return false;
}

// Whether writing path would put a file inside folder: by its text, or through a link on the way
// (one of the folders holding path is folder itself).
bool WritesInto(const host::String& path, const host::String& folder) {
  if (LiesWithin(path, folder)) return true;
  // The walk starts at the parent because the file at path need not exist yet, while SameFile
  // compares folders on disk. For "D:/out/a.tpk" it tries "D:/out" and then the root.
  for (host::FileSystemPath up = host::FileSystemPath(AbsolutePath(path)).GetParent();; up = up.GetParent()) {
    if (up.IsEmpty()) return false;
    if (SameFile(up.GetPathString(), folder)) return true;
    // A root can be its own parent; without this test the walk would stay there forever.
    if (up.GetParent().GetPathString() == up.GetPathString()) return false;
  }
}

// A JSON object written as name into folder, replacing what is there only by a finished whole.
HRESULT WriteJsonInto(const host::String& folder, const char16_t* name, host::IJSONObject* json) {
  // WriteJSONFile takes a folder and a file name, so only the name of the temporary is passed on.
  // This relies on ReplaceFileWhole placing its temporary in folder itself; otherwise the JSON
  // would go to a different file than the one put in place.
  return ReplaceFileWhole(JoinPath(folder, name).u16(), [&](const std::u16string& temporary) {
    return host::MapServiceHelpers::WriteJSONFile(folder.c_str(), host::FileSystemPath(temporary).GetFileName().c_str(),
                                                  json);
  });
}

// The JSON object serialised by the host's JSON writer and written as bytes to path, replacing
// what is there only by a finished whole.
HRESULT WriteJsonBytes(const host::String& path, host::IJSONObject* json) {
  ComPtr<host::IJSONWriter> writer;
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONWriter, &writer));
  if (!writer) return win::E_FAIL;
  KEST_TRY(writer->Attach(nullptr));
  KEST_TRY(json->WriteToWriter(host::kJSONIndented, writer.get()));
  host::Variant bytes;
  KEST_TRY(writer->GetBytes(bytes.put()));
  // The variant must be a byte array before parray is read from it. With another type that union
  // member would be some other value taken for a pointer.
  if (!bytes.Is(win::VT_ARRAY | win::VT_UI1)) return win::E_FAIL;
  return ReplaceFileWhole(path.u16(), [&](const std::u16string& temporary) {
    return WriteSafeArrayToFile(bytes.get()->parray, host::String(temporary)) ? win::S_OK : win::E_FAIL;
  });
}

// Gives an empty string for a null object, a missing member or a call that returns anything but
// S_OK, so callers cannot tell an absent member from an empty one and need only test IsEmpty.
host::BString Text(host::IJSONObject* json, const char16_t* name) {
  host::BString text;
  if (json && json->GetString(name, text.put()) != win::S_OK) text = host::BString();
  return text;
}

// The compact layout's first item description: what the caller's root description names.
HRESULT MakeItemStub(Bundlewright& bundle, host::IJSONObject* tileLayer, ComPtr<host::IJSONObject>* stub) {
  KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, stub));
  if (!*stub) return win::E_FAIL;
  // Without a root description the stub stays an empty object, which is still a valid result:
  // Build writes it all the same.
  if (!tileLayer) return win::S_OK;
  // "name" wins over "mapName". If neither has text, an empty name is added and the call goes on.
  host::BString name = Text(tileLayer, u"name");
  if (name.IsEmpty()) name = Text(tileLayer, u"mapName");
  KEST_TRY((*stub)->AddString(u"name", name.c_str()));
  KEST_TRY((*stub)->AddString(u"guid", bundle.packageId.c_str()));
  KEST_TRY((*stub)->AddString(u"version", u"2"));
  KEST_TRY((*stub)->AddString(u"typekeywords", u"Tile Package-V2; tpk-v2"));
  return (*stub)->AddString(u"thumbnail", u"");
}

// The cache opened as a raster dataset: a ".crf" through the host's CRF opener, any other
// through a raster workspace over the dataset's folder.
HRESULT OpenDataset(const host::String& crfPath, const host::String& folder, const host::String& name,
                    ComPtr<host::IRasterDataset>* dataset) {
  // An empty crfPath is the signal for the second way, in which folder and name are used; with a
  // ".crf" path those two are ignored.
  if (!crfPath.IsEmpty()) {
    ComPtr<host::ICrfRasterOpener> opener;
    KEST_TRY(host::QvCreateInstance(host::CLSID_CrfRasterOpener, &opener));
    if (!opener) return win::E_FAIL;
    return opener->Open(crfPath.c_str(), dataset->put());
  }
  ComPtr<host::IRasterWorkspaceFactory> factory;
  KEST_TRY(host::QvCreateInstance(host::CLSID_RasterWorkspaceFactory, &factory));
  if (!factory) return win::E_FAIL;
  ComPtr<win::IUnknown> opened;
  KEST_TRY(factory->OpenFromFile(folder.c_str(), opened.put()));
  ComPtr<host::IRasterWorkspace> workspace = opened ? opened.As<host::IRasterWorkspace>() : nullptr;
  if (!workspace) return win::E_FAIL;
  return workspace->OpenRasterDataset(name.c_str(), dataset->put());
}

// The image service description of the dataset; NULL when the generator cannot make one.
ComPtr<host::IJSONObject> ImageServiceDescription(host::IRasterDataset* dataset) {
  ComPtr<host::IImageServiceDescriptionGenerator> generator;
  host::BString path;
  ComPtr<host::IJSONObject> json;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_ImageServiceDescriptionGenerator, &generator)) || !generator ||
      win::FAILED(dataset->get_Path(path.put())) || win::FAILED(generator->put_DatasetPath(path.c_str())) ||
      win::FAILED(generator->putref_Dataset(dataset)) || win::FAILED(generator->Generate(json.put())))
    return nullptr;
  return json;
}

// A new map document at path whose map holds the layer (named after it when it has a name).
HRESULT WriteMapDocument(const host::String& path, host::IMELayer* layer, bool nameTheMap) {
  ComPtr<host::IMapDocumentWriter> document;
  KEST_TRY(host::QvCreateInstance(host::CLSID_MapDocumentWriter, &document));
  if (!document) return win::E_FAIL;
  KEST_TRY(document->New(path.c_str()));
  ComPtr<host::IMapEditor> map;
  KEST_TRY(document->get_Map(map.put()));
  if (!map) return win::E_FAIL;
  // Naming is best effort: a layer without the properties interface or without a name leaves the
  // map's name as it was, and a failing put_Name is ignored.
  if (nameTheMap) {
    host::BString name;
    if (auto properties = win::ComPtr<host::IMELayer>(layer).As<host::ILayerProperties>())
      properties->get_Name(name.put());
    if (!name.IsEmpty()) map->put_Name(name.c_str());
  }
  KEST_TRY(map->AddLayer(layer));
  // The save's result is not looked at: a document that is not there holds nothing to miss.
  document->Save();
  return win::S_OK;
}

// The files this run made outside the stage, and the dataset it opened, let go of on every path.
struct RunFiles {
  host::String layerFile;
  host::String inputDocument;
  ComPtr<host::IRasterDataset> dataset;
  // An empty string or a null dataset means never made or already let go. Code that deletes or
  // closes one of them earlier must also clear the field, as the end of Build does, or it would be
  // done a second time here.
  ~RunFiles() {
    if (!layerFile.IsEmpty()) win::DeleteFileW(layerFile.c_str());
    if (!inputDocument.IsEmpty()) win::DeleteFileW(inputDocument.c_str());
    if (dataset) dataset->Close();
  }
};

// The map service description from a temporary map document of the cache layer in the current
// release folder. Nothing of it fails the call.
void AddMapServiceDescription(Bundlewright& bundle, host::IMELayer* layer, host::IPropertySet* options) {
  const host::String release = VersionFolderPath(bundle, 370, win::VARIANT_FALSE);
  if (!host::FileSystemPath(release).IsDirectory() && !host::File::CreateDirectoryW(release.c_str())) return;
  // Free names, so that a file of the copied cache is never replaced or removed.
  host::String base = u"MyTempDoc";
  // A base is taken only when both its ".mxd" and its ".msd" are free, because both names are
  // written and later deleted. If "MyTempDoc.msd" exists, "MyTempDoc_1" is tried, then
  // "MyTempDoc_2".
  for (int n = 1; host::FileExists(JoinPath(release, (base + u".mxd").c_str()).c_str()) ||
                  host::FileExists(JoinPath(release, (base + u".msd").c_str()).c_str());
       ++n)
    base = host::String(u"MyTempDoc_") + host::String::FromInt(n);
  const host::String document = JoinPath(release, (base + u".mxd").c_str());
  const host::String service = JoinPath(release, (base + u".msd").c_str());
  // The layer goes through two files: a map document is written, reopened by the helper and saved
  // as ".msd", and that second file is what the service description is made from. If a step fails,
  // the rest is skipped and no description is added.
  if (win::SUCCEEDED(WriteMapDocument(document, layer, true))) {
    host::LayerMapHelperClass map;
    if (win::SUCCEEDED(map.OpenMap(document.c_str()))) {
      map.SaveMapAs(service.c_str(), 5, win::VARIANT_TRUE, 0);
      map.CloseMap(370);
      host::BString path(service);
      AddServiceDescription(bundle, path.get(), options, nullptr);
    }
  }
  // Both are deleted whether or not they were made. The search above found these names free, so a
  // file of the cache cannot be hit.
  win::DeleteFileW(document.c_str());
  win::DeleteFileW(service.c_str());
}

// The thumbnail drawn from the layer definition the host makes of the dataset's data.
void DrawThumbnail(Bundlewright& bundle, host::IRasterDataset* dataset, host::IEnvelope* extent) {
  ComPtr<host::IPropertySet> connection;
  ComPtr<host::ICIMLayerMaker> maker;
  ComPtr<host::ICIMRepository> repository;
  ComPtr<host::IArray> definitions, first;
  ComPtr<win::IUnknown> definition;
  ComPtr<host::IThumbnailMaker> thumbnails;
  win::LONG count = 0;
  if (win::FAILED(host::MapX::GetDataConnectionFromDataset(dataset, connection.put())) || !connection ||
      win::FAILED(host::QvCreateInstance(host::CLSID_CIMLayerMaker, &maker)) || !maker ||
      win::FAILED(host::QvCreateInstance(host::CLSID_CIMRepository, &repository)) || !repository ||
      win::FAILED(maker->MakeLayerDefinitions(connection.get(), repository.get(), definitions.put())) || !definitions ||
      win::FAILED(definitions->get_Count(&count)) || count < 1 ||
      win::FAILED(definitions->get_Element(0, definition.put())) || !definition ||
      win::FAILED(host::QvCreateInstance(host::CLSID_Array, &first)) || !first || win::FAILED(first->Add(definition.get())) ||
      win::FAILED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &thumbnails)) || !thumbnails)
    return;
  ComPtr<host::IHostPicture> picture;
  if (win::SUCCEEDED(thumbnails->DrawLayers(first.get(), extent, picture.put())) && picture)
    bundle.thumbnailPicture = picture;
}

// Ordinary steps end the build on a failure code, while GuardOrCleanUp ends it on anything but
// S_OK. From the staging folder on, an error return either goes through CleanupOnError or leaves
// the stage behind, so a new step has to choose one of the two deliberately.
HRESULT Build(Bundlewright& bundle, win::BSTR cachePath, win::BSTR packagePath, host::IPropertySet* options,
              host::ITrackCancel* trackCancel) {
  // SysStringLen gives 0 for a null BSTR too, so null and empty are refused alike.
  if (win::SysStringLen(cachePath) == 0) return win::E_INVALIDARG;
  bundle.packagePath = host::FileSystemPath(packagePath);
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;

  // The cache as the folder it means ("Roads/." is Roads), and what the call reads of it.
  const host::String cache = AbsolutePath(host::String(cachePath));
  const host::FileSystemPath cacheFolder(cache);
  const std::optional<bool> compactOption = BoolOption(options, u"CreateTPK2");
  // Held in a local until the path checks have passed: createTpk2 is assigned further down, so a
  // call refused here does not change the layout the bundle already had. Without the option, the
  // bundle's own setting decides.
  const bool compact = compactOption.value_or(bundle.createTpk2);
  // For a cache at "D:/caches/Roads" this is "D:/caches/servicedescriptions". It matters in the
  // classic layout only, where the folder is copied along if it exists.
  const host::String siblingDescriptions = cacheFolder.GetParent().Joined(u"servicedescriptions").GetPathString();
  HRESULT hr = CheckPackagePath(bundle, bundle.packagePath, {cache.c_str()}, options);
  if (hr != win::S_OK) return hr;
  // Neither the package nor its staging folder beside it may land in what the call copies.
  const host::String package = bundle.packagePath.GetPathString();
  // A package such as "D:/caches/Roads/out.tpk" for the cache "D:/caches/Roads" is refused. Its
  // staging folder would otherwise lie in the tree being copied, and the copy could run into its
  // own output.
  if (WritesInto(package, cache) ||
      (!compact && host::FileSystemPath(siblingDescriptions).IsDirectory() && WritesInto(package, siblingDescriptions)))
    return win::E_INVALIDARG;

  bundle.InitializeSharingContext(options, packagePath);
  bundle.trackCancel = win::ComPtr<host::ITrackCancel>(trackCancel);
  std::optional<win::VARIANT_BOOL> serviceOption = RawBoolOption(options, u"CreateServiceDefinition");
  // The raw value is compared with 0, so any non-zero VARIANT_BOOL counts as true, not just
  // VARIANT_TRUE. An absent option means no service description.
  bool createServiceDefinition = serviceOption && *serviceOption != 0;
  if (compactOption) bundle.createTpk2 = *compactOption;
  const ComPtr<host::IJSONObject> tileLayer = ObjectOptionAs<host::IJSONObject>(options, u"TileLayerJO");
  ShowProgressText(bundle.trackCancel.get(), IDS_PREPARING_TO_PACKAGE);

  ApplyItemOverrides(bundle);
  const host::String cacheName = cacheFolder.GetBaseName();

  if (win::FAILED(hr = bundle.NewPackageID())) return hr;
  // Every cache is copied into a staging folder of this call: the user's folder is only read.
  const bool traditional = host::CacheUtils::IsTraditionalCache(cache.c_str());
  if (!traditional) WritePackagerLog(u"Setting stage location");
  if (win::FAILED(hr = bundle.CreateStageLocation(false))) return hr;
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;

  RunFiles files;
  const host::String stageRoot = WithoutTrailingSeparator(bundle.stageLocation);
  host::String contentFolder = TileContentFolder(bundle);
  if (traditional) {
    // The copy makes folders only below its destination, so the content folder has to exist first.
    if (!host::FileSystemPath(contentFolder).IsDirectory() && !host::File::CreateDirectoryW(contentFolder.c_str()))
      return bundle.CleanupOnError(win::HResultFromLastError());
    hr = CopyTileCacheFolder(bundle, cache, contentFolder);
  } else {
    hr = CopyEntries(bundle, cache, stageRoot, CopyMode::Everything);
  }
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  // Also what a stopped copy left unreported.
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  // A compact package is its bundles.
  if (bundle.createTpk2 && !HoldsBundle(stageRoot)) {
    WritePackagerLog(u"No tile bundle in the cache");
    return bundle.CleanupOnError(win::E_FAIL);
  }

  // Remembers that "root.json" comes from this call. The elevation branch below needs it to choose
  // between this file and one the cache brought.
  bool rootWritten = false;
  if (bundle.createTpk2) {
    const host::String folder = WithoutTrailingSeparator(contentFolder);
    if (tileLayer) {
      if (win::FAILED(hr = WriteJsonInto(folder, u"root.json", tileLayer.get()))) return hr;
      rootWritten = true;
    }
    ComPtr<host::IJSONObject> stub;
    if (win::FAILED(hr = MakeItemStub(bundle, tileLayer.get(), &stub))) return hr;
    if (win::FAILED(hr = WriteJsonInto(folder, u"iteminfo.json", stub.get()))) return hr;
  } else if (host::FileSystemPath(siblingDescriptions).IsDirectory()) {
    // The cache comes with its own descriptions: they go in, and none is made.
    if (win::FAILED(hr = CopyTileCacheFolder(bundle, siblingDescriptions, bundle.stageLocation)))
      return bundle.CleanupOnError(hr);
    createServiceDefinition = false;
    if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  }

  // Where the cache now lies in the stage: under its own name in the classic content folder, or
  // the stage itself in the compact layout.
  host::String datasetFolder, datasetName;
  if (!bundle.createTpk2) {
    datasetFolder = contentFolder;
    datasetName = cacheFolder.GetFileName();
  } else {
    // From here on contentFolder means the stage root in the compact layout. Code that needs the
    // original content folder has to ask TileContentFolder again, as the "root.json" path below
    // does.
    contentFolder = stageRoot;
    // The raster workspace opens a folder and then a dataset by name, so the stage path is split:
    // "D:/out/stage" becomes the folder "D:/out" and the dataset "stage".
    datasetFolder = host::FileSystemPath(stageRoot).GetParent().GetPathString();
    datasetName = host::FileSystemPath(stageRoot).GetFileName();
  }
  // A traditional ".crf" is read where it is (its compact copy holds only bundles); any other
  // is read from its copy.
  host::String crfPath;
  if (cacheFolder.GetExtension().EqualsNoCase(u".crf")) crfPath = traditional ? cache : stageRoot;
  // Success without a dataset is turned into E_FAIL; returning hr itself would report a finished
  // package to the caller. The same pattern guards the name and the layer factory below.
  if (win::FAILED(hr = OpenDataset(crfPath, datasetFolder, datasetName, &files.dataset)) || !files.dataset)
    return bundle.CleanupOnError(win::FAILED(hr) ? hr : win::E_FAIL);
  host::IRasterDataset* dataset = files.dataset.get();

  host::BString compression;
  dataset->get_CompressionType(compression.put());
  // A failed get_CompressionType leaves the text empty and so counts as not LERC. The match is on
  // a part of the text in any case, so "Lerc2D" would also lead to an image service description.
  if (createServiceDefinition && host::String(compression.c_str()).ContainsNoCase(u"LERC")) {
    if (ComPtr<host::IJSONObject> service = ImageServiceDescription(dataset)) {
      if (!bundle.createTpk2) {
        const host::String descriptions = JoinPath(bundle.stageLocation, u"servicedescriptions");
        const host::String imageServer = JoinPath(descriptions, u"imageserver");
        // Listed from the outside in, so that each folder's parent is there before the folder
        // itself is made.
        for (const host::String& folder : {stageRoot, descriptions, imageServer})
          if (!host::File::CreateDirectoryW(folder.c_str())) return win::E_FAIL;
        const host::String json = JoinPath(imageServer, u"imageserver.json");
        if (win::FAILED(WriteJsonBytes(json, service.get()))) return win::E_FAIL;
        // S_FALSE, for a description without "contents", is not a failure here: the file then
        // stays as generated.
        if (win::FAILED(hr = ApplyScaleAndExtentToServiceJson(bundle, json, options))) return hr;
        createServiceDefinition = false;
      } else {
        // The root description this call wrote, else the one the cache brought.
        host::String root = rootWritten ? JoinPath(WithoutTrailingSeparator(TileContentFolder(bundle)), u"root.json")
                                        : JoinPath(stageRoot, u"root.json");
        // With no root description to merge into, the flag stays set and the map service
        // description is made further down instead.
        if (rootWritten || host::FileSystemPath(root).IsFile()) {
          if (win::FAILED(hr = UpdateRootJsonFromServiceInfo(bundle, root, service.get()))) return hr;
          createServiceDefinition = false;
        }
      }
    }
  }

  ComPtr<win::IUnknown> name;
  if (win::FAILED(hr = dataset->get_FullName(name.put())) || !name)
    return bundle.CleanupOnError(win::FAILED(hr) ? hr : win::E_FAIL);
  ComPtr<host::ISpatialReference> reference;
  ComPtr<host::IEnvelope> extent;
  // A dataset without this interface leaves both null. The thumbnail is then skipped, and
  // MakeTileItemInfo is handed the nulls.
  if (auto view = files.dataset.As<host::IGeoDataset>()) {
    view->get_SpatialReference(reference.put());
    view->get_Extent(extent.put());
  }

  ComPtr<host::ILayerFactory> factory;
  ComPtr<host::IArray> layers;
  if (win::FAILED(hr = host::QvCreateInstance(host::CLSID_LayerFactory, &factory)) || !factory)
    return bundle.CleanupOnError(win::FAILED(hr) ? hr : win::E_FAIL);
  if (win::FAILED(hr = factory->CreateLayersFromName(name.get(), layers.put()))) return bundle.CleanupOnError(hr);
  ComPtr<host::IMELayer> layer;
  win::LONG count = 0;
  ComPtr<win::IUnknown> firstLayer;
  // Just the first layer is used. If there is none, layer stays null, and the layer file and the
  // map service description are left out.
  if (layers && win::SUCCEEDED(layers->get_Count(&count)) && count > 0 &&
      win::SUCCEEDED(layers->get_Element(0, firstLayer.put())) && firstLayer)
    layer = firstLayer.As<host::IMELayer>();
  if (layer) {
    // The overrides go onto the layer before it is saved, so the layer file and the map documents
    // made from it carry them.
    if (!bundle.descriptionOverride.IsEmpty())
      if (auto edit = layer.As<host::ILayerEdit>()) edit->put_Description(bundle.descriptionOverride.c_str());
    if (!bundle.creditsOverride.IsEmpty())
      host::ExtensionHelper::SetCopyrightText(layer.get(), bundle.creditsOverride.c_str());
    ComPtr<win::IUnknown> copy;
    CloneObjectByStream(layer.get(), copy.put());
    host::String layerFile;
    if (!bundle.createTpk2) {
      layerFile = JoinPath(contentFolder, (cacheName + u".lyr").c_str());
    } else {
      // Beside the stage, where a file of the user's may be: a private name of this run's.
      const host::String beside = host::FileSystemPath(stageRoot).GetParent().GetPathString();
      // The sweep comes before the new file is created, so this run's own file cannot be caught by
      // it.
      RemoveAbandonedPrivateFiles(beside.u16(), kFileTempPrefix);
      files.layerFile = host::String(CreatePrivateFile(beside.u16(), kFileTempPrefix));
      layerFile = files.layerFile;
    }
    // An empty path means that no private file could be made; the package is then built without
    // this step.
    if (!layerFile.IsEmpty()) WriteCacheLayerFile(layer.get(), layerFile, WithoutTrailingSeparator(contentFolder));
  }

  if (createServiceDefinition) {
    // The source cache is asked first, with the case of "conf.xml" ignored, then the staged
    // content by the exact name. If neither has the file, "confPath" is not set.
    host::String confPath(win::FindPathIgnoringCase(cacheFolder.Joined(u"conf.xml").c_str()));
    if (confPath.IsEmpty() || !host::FileSystemPath(confPath).IsFile()) {
      confPath = JoinPath(contentFolder, u"conf.xml");
      if (!host::FileSystemPath(confPath).IsFile()) confPath.Empty();
    }
    if (!confPath.IsEmpty() && options) {
      host::Variant value(confPath);
      // This sets a property on the caller's own options object, and it is still there after the
      // call. It has to be done before AddMapServiceDescription, which passes the same options on.
      options->SetProperty(u"confPath", *value.get());
    }
    if (layer) AddMapServiceDescription(bundle, layer.get(), options);
  }

  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);
  WritePackagerLog(u"Finished Tile Generation");
  bundle.itemType = bundle.createTpk2 ? u"Compact Tile Package" : u"Tile Package";

  // The item files' input document: a map document of the cache layer, for this call only.
  {
    win::GUID guid{};
    if (win::FAILED(hr = win::CoCreateGuid(&guid))) return hr;
    // The GUID keeps the name apart from other files in the shared temp folder. It is stored in
    // files before the document is written, so that even a half-written one is deleted.
    files.inputDocument = host::KestOSDir::GetTempPathW() + host::KEST_StringFromGUID2(guid) + u".mxd";
    if (win::FAILED(hr = WriteMapDocument(files.inputDocument, layer.get(), false))) return hr;
    if (win::FAILED(hr = SetSingleInputDocument(bundle, files.inputDocument.c_str()))) return hr;
  }

  ComPtr<host::IJSONObject> itemJson;
  // Only the compact layout has an item JSON object. It gets its creator here, goes through
  // MakeTileItemInfo and is written out afterwards; in the classic layout null is passed instead.
  if (bundle.createTpk2) {
    if (win::FAILED(hr = host::QvCreateInstance(host::CLSID_JSONObject, &itemJson)) || !itemJson)
      return win::FAILED(hr) ? hr : win::E_FAIL;
    const std::optional<host::String> creator = TextOption(options, u"Creator");
    if (win::FAILED(hr = itemJson->AddString(u"creator", creator ? creator->c_str() : kDefaultCreator))) return hr;
  }
  if (extent) DrawThumbnail(bundle, dataset, extent.get());
  if (win::FAILED(hr = MakeTileItemInfo(bundle, reference.get(), extent.get(), itemJson.get())))
    return bundle.CleanupOnError(hr);

  if (bundle.createTpk2) {
    // A cache copied whole can bring these files to the stage's root. They are deleted before the
    // new "iteminfo.json" is written, so the new one cannot be among them; a failed deletion is
    // ignored.
    for (const char16_t* leftover : {u"iteminfo.json", u"conf.cdi", u"conf.properties", u"conf.xml"}) {
      const host::String path = JoinPath(stageRoot, leftover);
      if (host::FileSystemPath(path).IsFile()) win::DeleteFileW(path.c_str());
    }
    const host::String itemFolder = WithoutTrailingSeparator(VersionFolderPath(bundle, 5, win::VARIANT_FALSE));
    if (win::FAILED(hr = WriteJsonInto(itemFolder, u"iteminfo.json", itemJson.get()))) return hr;
  }
  // The temporary input document goes away with this call, so the bundle must not go on listing
  // it.
  bundle.inputDocuments->RemoveAll();

  ShowProgressText(bundle.trackCancel.get(), IDS_COMPRESSING_PACKAGE);
  // The path is cleared only when the deletion worked. If it failed, the RunFiles destructor tries
  // once more.
  if (!files.layerFile.IsEmpty() && win::DeleteFileW(files.layerFile.c_str())) files.layerFile.Empty();
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  // A zip archive beside the package, put in place once the guard after it has passed.
  hr = bundle.CompressPackage(false, true, false);
  // E_ABORT is passed on so that the caller can tell a cancelled run from a failed one; other
  // codes become E_PACKAGE_COMPRESS_FAILED.
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr == win::E_ABORT ? hr : E_PACKAGE_COMPRESS_FAILED);
  if (win::FAILED(hr = Guard(bundle, true))) return bundle.CleanupOnError(hr);
  if (win::FAILED(bundle.CommitPackage())) return bundle.CleanupOnError(E_PACKAGE_COMPRESS_FAILED);

  ShowProgressText(bundle.trackCancel.get(), IDS_FINISHING_PACKAGE);
  // The dataset may be reading from the stage, and open files would keep the folder from being
  // deleted, so it is closed first. Clearing the pointer stops RunFiles from closing it again.
  dataset->Close();
  files.dataset = nullptr;
  return bundle.DeleteStageLocation();
}

}  // namespace

HRESULT PackageTileCache(Bundlewright& bundle, win::BSTR cachePath, win::BSTR packagePath, host::IPropertySet* options,
                         host::ITrackCancel* trackCancel) {
  // Nothing of an earlier call is taken for this one's; the layout stays unless the options set it.
  ResetRunState(bundle, true);
  bundle.packageFileCreated = false;
  return Build(bundle, cachePath, packagePath, options, trackCancel);
}

HRESULT CopyTileCacheFolder(Bundlewright& bundle, const host::String& source, const host::String& destination) {
  host::String target = destination;
  if (!bundle.createTpk2) {
    // The trailing separator is removed so that the last component is the folder's name:
    // "D:/caches/Roads/" copied into "v101" lands in "v101/Roads".
    target = JoinPath(destination, host::FileSystemPath(WithoutTrailingSeparator(source)).GetFileName().c_str());
    if (!host::File::CreateDirectoryW(target.c_str())) return win::HResultFromLastError();
  }
  const HRESULT hr = CopyTileCacheFiles(bundle, source, target);
  // The S_FALSE of a stopped copy becomes S_OK here. The caller therefore cannot see from the
  // result that tiles are missing and must run a guard next.
  return win::FAILED(hr) ? hr : win::S_OK;
}

HRESULT CopyTileCacheFiles(Bundlewright& bundle, const host::String& source, const host::String& destination) {
  return CopyEntries(bundle, source, destination, bundle.createTpk2 ? CopyMode::Bundles : CopyMode::Everything);
}

HRESULT ApplyScaleAndExtentToServiceJson(Bundlewright& bundle, const host::String& jsonPath,
                                         host::IPropertySet* options) {
  ComPtr<host::IJSONObject> root;
  KEST_TRY(ReadJsonObjectFile(jsonPath, root.put()));
  ComPtr<host::IJSONObject> contents;
  if (root->GetObject(u"contents", contents.put()) != win::S_OK || !contents) return win::S_FALSE;
  bool changed = false;
  // Each option is taken on its own: with only "MaxScale" given, "maxScale" is replaced and
  // "minScale" keeps its value. The old member is removed first so that the name does not end up
  // in the object twice.
  for (auto [option, member] : {std::pair{u"MinScale", u"minScale"}, std::pair{u"MaxScale", u"maxScale"}}) {
    if (std::optional<double> scale = DoubleOption(options, option)) {
      contents->RemoveMember(member);
      KEST_TRY(contents->AddNumber(member, *scale));
      changed = true;
    }
  }
  if (ComPtr<host::IGeometry> geometry = ObjectOptionAs<host::IGeometry>(options, u"fullExtent")) {
    // Failing at this point leaves the file untouched even if a scale was already changed, since
    // the changes so far are in memory only.
    if (!bundle.geometryJsonConverter) return win::E_FAIL;
    ComPtr<host::IJSONObject> extent;
    KEST_TRY(host::QvCreateInstance(host::CLSID_JSONObject, &extent));
    if (!extent) return win::E_FAIL;
    KEST_TRY(bundle.geometryJsonConverter->GeometryToJSON(geometry.get(), extent.get()));
    contents->RemoveMember(u"fullExtent");
    KEST_TRY(contents->AddObject(u"fullExtent", extent.get()));
    changed = true;
  }
  if (!changed) return win::S_OK;
  return ReplaceFileWhole(jsonPath.u16(), [&](const std::u16string& temporary) {
    return WriteJsonObjectFile(host::String(temporary), root.get());
  });
}

HRESULT UpdateRootJsonFromServiceInfo(Bundlewright&, const host::String& rootJsonPath, host::IJSONObject* serviceJson) {
  if (!serviceJson) return win::E_POINTER;
  ComPtr<host::IJSONObject> root;
  KEST_TRY(ReadJsonObjectFile(rootJsonPath, root.put()));

  // The extents are set aside and put back last.
  ComPtr<host::IJSONObject> initialExtent, fullExtent;
  if (root->GetObject(u"initialExtent", initialExtent.put()) != win::S_OK) initialExtent = nullptr;
  if (root->GetObject(u"fullExtent", fullExtent.put()) != win::S_OK) fullExtent = nullptr;
  // These are removed whatever the service description holds. If it has no "contents", the root
  // ends up without "tileInfo" and "exportTilesAllowed"; "exportTileCapabilities" is not added
  // back in either case.
  for (const char16_t* member :
       {u"tileInfo", u"exportTilesAllowed", u"initialExtent", u"fullExtent", u"exportTileCapabilities"})
    root->RemoveMember(member);

  ComPtr<host::IJSONObject> contents;
  if (serviceJson->GetObject(u"contents", contents.put()) == win::S_OK && contents) {
    host::BString cacheType = Text(contents.get(), u"cacheType");
    if (!cacheType.IsEmpty()) KEST_TRY(root->AddString(u"cacheType", cacheType.c_str()));
    win::VARIANT_BOOL exportAllowed = win::VARIANT_FALSE;
    // A missing or unreadable flag is written as false, so a root merged with "contents" states
    // the export permission explicitly.
    if (contents->GetBoolean(u"exportTilesAllowed", &exportAllowed) != win::S_OK) exportAllowed = win::VARIANT_FALSE;
    KEST_TRY(root->AddBoolean(u"exportTilesAllowed", exportAllowed));
    ComPtr<host::IJSONObject> tileInfo;
    if (contents->GetObject(u"tileInfo", tileInfo.put()) == win::S_OK && tileInfo) {
      // These four members do not reach the root's "tileInfo"; whatever else the service's tile
      // information holds is taken over.
      for (const char16_t* member : {u"storageFormat", u"format", u"compressionQuality", u"lercError"})
        tileInfo->RemoveMember(member);
      KEST_TRY(root->AddObject(u"tileInfo", tileInfo.get()));
    }
  }

  ComPtr<host::IJSONObject> resourceInfo, cacheInfo, storageInfo;
  // The root's own "storageInfo" is replaced only when the whole path resourceInfo, cacheInfo,
  // storageInfo is there; if one link is missing, it stays as it was.
  if (serviceJson->GetObject(u"resourceInfo", resourceInfo.put()) == win::S_OK && resourceInfo &&
      resourceInfo->GetObject(u"cacheInfo", cacheInfo.put()) == win::S_OK && cacheInfo &&
      cacheInfo->GetObject(u"storageInfo", storageInfo.put()) == win::S_OK && storageInfo) {
    // Only this one value is renamed, in any case: "CompactV2" becomes
    // "kestMapCacheStorageModeCompactV2", while another format is taken over unchanged.
    if (Text(storageInfo.get(), u"storageFormat").ToString().EqualsNoCase(u"compactV2"))
      KEST_TRY(storageInfo->AddString(u"storageFormat", u"kestMapCacheStorageModeCompactV2"));
    root->RemoveMember(u"storageInfo");
    KEST_TRY(root->AddObject(u"storageInfo", storageInfo.get()));
  }
  if (initialExtent) KEST_TRY(root->AddObject(u"initialExtent", initialExtent.get()));
  if (fullExtent) KEST_TRY(root->AddObject(u"fullExtent", fullExtent.get()));

  return ReplaceFileWhole(rootJsonPath.u16(), [&](const std::u16string& temporary) {
    return WriteJsonObjectFile(host::String(temporary), root.get());
  });
}

}  // namespace kest
