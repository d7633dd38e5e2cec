/*
 * Cooks one map into a tile cache, packs the result into a package file and, when asked, uploads
 * it. PackageMapTiles is the outer shell: it resets the run state, calls PackageMapTilesInternal,
 * then puts back the current folder and the thumbnail and removes the staging folder. The worker
 * reads the options, refuses bad input before making anything, stages, reads the map, cooks,
 * checks that tiles exist and packs. The Bundlewright object carries the state between these
 * steps, so their order matters: the options decide the layout, and the layout decides which
 * extent, side files and packing step apply. In the compact layout with a non-zero
 * "NumberOfInstances" the cooker writes the package itself, and the packing step is skipped.
 */
#include "tiles/TilePackage.h"

#include "archive/C7ZipReader.h"
#include "archive/PrivateFiles.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/LayerFiles.h"
#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/MemoryStream.h"
#include "host/baldrin/Persistence.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/CacheUtils.h"
#include "host/chartel/RasterCache.h"
#include "host/documents/Documents.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Names.h"
#include "host/opwick/GeoprocessingUtil.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/pentrow/MapServiceHelpers.h"
#include "host/strativ/ExtensionHelper.h"
#include "host/strativ/Layers.h"
#include "iteminfo/ItemDescription.h"
#include "iteminfo/ItemKinds.h"
#include "module/Module.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/text.h"
#include "tiles/ServiceDescription.h"
#include "tiles/TileCacheGeneration.h"
#include "tiles/TileSupport.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kSource = u"Bundlewright::PackageMapTilesInternal()";
constexpr const char16_t* kGeneratedSource = u"Bundlewright::::PackageMapTilesInternal()";
constexpr const char16_t* kCreator = u"CreateMapTilePackage Terrix Pro";

// The item description: the map's metadata, the caller's overrides over it, the package's name
// as title.
void DescribeItem(Bundlewright& bundle, win::BSTR mapPath) {
  // Starting from a fresh description keeps fields of an earlier package out of this one. The
  // overrides come last so that they win over the map's own metadata.
  bundle.itemDescription = ItemDescription();
  ReadItemDescription(bundle.itemDescription, mapPath);
  ApplyItemOverrides(bundle);
}

// What the map says about the package: its name, extent and layers, and the thumbnail drawn from
// them. The failure of opening the map, or of the compact layout's document extent.
struct MapFacts {
  // Set once OpenMap has succeeded, so the caller can tell a map that did not open from a failure
  // after that.
  bool opened = false;
  host::BString name;
  ComPtr<host::IEnvelope> extent;
  ComPtr<host::IArray> layers;
};

// Fills facts and also changes the bundle: sublayers are collected into contentItems, and
// thumbnailPicture may be drawn. Apart from opening the map and the compact layout's extent,
// results are not reported; a missing layer list simply counts as zero layers.
HRESULT ReadMap(Bundlewright& bundle, win::BSTR mapPath, MapFacts* facts) {
  host::LayerMapHelperClass map;
  KEST_TRY(map.OpenMap(mapPath));
  facts->opened = true;
  map.GetMapName(facts->name.put());
  if (!bundle.createTpk2) {
    map.GetExtent(facts->extent.put());
    // In the classic layout a non-empty extent from the caller replaces the map's. It is cloned,
    // so the facts do not share the caller's object. If cloning fails the extent becomes null; the
    // map's own extent is not used as a fallback.
    if (bundle.extent && !IsEmptyGeometry(bundle.extent.get())) {
      ComPtr<host::IEnvelope> copy;
      if (win::FAILED(CloneEnvelope(bundle.extent.get(), copy.put()))) copy = nullptr;
      facts->extent = copy;
    }
  } else {
    // The compact layout takes the document's extent and does not look at bundle.extent here.
    KEST_TRY(GetOpenMapDocumentExtent(map, facts->extent.put()));
  }
  map.GetLayers(facts->layers.put());
  win::LONG count = 0;
  if (facts->layers) facts->layers->get_Count(&count);
  // Without contentItems the loop does not run at all. Elements that cannot be fetched or are not
  // an IMELayer are skipped.
  for (win::LONG i = 0; i < count && bundle.contentItems; ++i) {
    ComPtr<win::IUnknown> element;
    if (win::SUCCEEDED(facts->layers->get_Element(i, element.put())) && element)
      if (auto layer = element.As<host::IMELayer>()) CollectByReferenceSublayers(layer.get(), bundle.contentItems.get());
  }
  // Draws a picture only when the caller supplied neither a picture nor an existing thumbnail
  // file, and the map has at least one layer. The result lands in the bundle, which is why
  // PackageMapTiles puts the caller's picture back afterwards.
  if (count > 0 && !bundle.thumbnailPicture && !bundle.thumbnailPath.IsFile()) {
    ComPtr<host::IThumbnailMaker> maker;
    if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker)) && maker)
      maker->DrawLayers(facts->layers.get(), facts->extent.get(), bundle.thumbnailPicture.put());
  }
  // The extent and layers held in facts are still used after this point, for the item info and the
  // cooking.
  map.CloseMap(370);
  return win::S_OK;
}

// The classic layout's layer file of the cooked cache, beside it in the content folder.
HRESULT WriteClassicLayerFile(Bundlewright& bundle, const host::String& contentFolder, const host::BString& mapName) {
  // The cache is opened as a raster dataset in a subfolder named after the map, so the cooking
  // must have finished first. For a map named Roads the dataset is Roads in the content folder and
  // the layer file is Roads.lyr beside it.
  const host::String cacheFolder = JoinPath(contentFolder, mapName.c_str());
  ComPtr<host::IRasterDatasetName> name;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_RasterDatasetName, &name)) || !name)
    return bundle.CleanupOnError(win::E_FAIL);
  name->put_Path(cacheFolder.c_str());
  ComPtr<host::IRasterDataset> dataset;
  HRESULT hr = name->Open(dataset.put());
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  ComPtr<host::ILayerFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_LayerFactory, &factory)) || !factory)
    return bundle.CleanupOnError(win::E_FAIL);
  ComPtr<host::IArray> layers;
  hr = factory->CreateLayersFromName(dataset.get(), layers.put());
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  win::LONG count = 0;
  ComPtr<win::IUnknown> first;
  // A dataset that yields no usable layer is not an error: the package is then built without a
  // layer file.
  if (!layers || win::FAILED(layers->get_Count(&count)) || count < 1 || win::FAILED(layers->get_Element(0, first.put())) ||
      !first)
    return win::S_OK;
  ComPtr<host::IMELayer> layer = first.As<host::IMELayer>();
  if (!layer) return win::S_OK;

  // The texts are set before the copy is made, so that the copy carries them too. A layer without
  // ILayerEdit keeps its description.
  if (!bundle.descriptionOverride.IsEmpty())
    if (auto edit = layer.As<host::ILayerEdit>()) edit->put_Description(bundle.descriptionOverride.c_str());
  if (!bundle.creditsOverride.IsEmpty()) host::ExtensionHelper::SetCopyrightText(layer.get(), bundle.creditsOverride.c_str());
  // The copy is taken before any folder is set on the layer.
  ComPtr<win::IUnknown> copy;
  CloneObjectByStream(layer.get(), copy.put());

  const host::String layerFile = JoinPath(contentFolder, (mapName.ToString() + u".lyr").c_str());
  const host::String folder = WithoutTrailingSeparator(contentFolder);
  // This call sets the folder on the layer it is given, so the layer is changed from here on.
  WriteCacheLayerFile(layer.get(), layerFile, folder);
  if (!host::FileSystemPath(contentFolder).IsDirectory()) host::File::CreateDirectory(contentFolder.c_str());
  // The second write goes to the same path and takes place only if the copy was made and is an
  // IMELayer.
  if (ComPtr<host::IMELayer> copied = copy ? copy.As<host::IMELayer>() : nullptr)
    WriteCacheLayerFile(copied.get(), layerFile, folder);
  return win::S_OK;
}

// Whether a file below folder has one of the tile extensions (links are not followed).
bool HoldsTileFiles(const host::String& folder, int depth = 0) {
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    const host::String path = cursor.GetFullPath();
    if (cursor.IsFile()) {
      const host::String extension = host::FileSystemPath(path).GetExtension();
      for (const char16_t* tile : {u".bundle", u".png", u".jpg", u".jpeg"})
        if (extension.EqualsNoCase(tile)) return true;
    } else if (cursor.IsDirectory() && depth < 64 && HoldsTileFiles(path, depth + 1)) {
      return true;
    }
  }
  return false;
}

// Whether the cooking wrote a tile: in the content folder of the stage, or, when the cooker wrote
// the package itself, as a bundle in the package or one of its further parts.
bool TilesWritten(Bundlewright& bundle, const host::String& contentFolder, bool cookerWrotePackage) {
  if (!cookerWrotePackage) return HoldsTileFiles(contentFolder);
  // Parts are numbered from 1, and the first missing number ends the search with false. If parts 1
  // and 2 exist and only part 2 holds a bundle, n = 1 finds nothing and n = 2 returns true.
  for (win::LONG n = 1;; ++n) {
    const host::String part(host::CacheUtils::PackagePartPath(bundle.packagePath.c_str(), n));
    if (!host::FileSystemPath(part).IsFile()) return false;
    kestSevenZip::C7ZipReader reader;
    host::BString path(part);
    // A part that cannot be opened as an archive ends the search as if there were no tiles, and
    // the caller then fails the build.
    if (win::FAILED(reader.Initialize(nullptr)) || win::FAILED(reader.Open(path.get()))) return false;
    for (const std::u16string& item : reader.GetItemPaths())
      if (win::EndsWithIgnoreCase(item, u".bundle")) return true;
  }
}

// Deletes the further parts of the package at first (2, 3, ... while they exist).
void RemovePackageParts(const host::String& first) {
  // Numbering must be without gaps: with parts 2, 3 and 5 on disk, 2 and 3 are deleted and 5
  // stays. A part that cannot be deleted also ends the loop, leaving those after it.
  for (win::LONG n = 2;; ++n) {
    const std::u16string part = host::CacheUtils::PackagePartPath(first.c_str(), n);
    if (!host::FileSystemPath(part).IsFile() || !win::DeleteFileW(part.c_str())) return;
  }
}

HRESULT Upload(Bundlewright& bundle) {
  UploadRequest request;
  request.targetUser = false;
  request.itemType = kPortalTilePackage;
  request.withThumbnail = false;
  // Tile packages are shared with the second share flag set, whatever the caller set.
  const win::VARIANT_BOOL callerFlag = bundle.secondShareFlag;
  // The flag belongs to the bundle, which outlives this call. The result is therefore kept in hr
  // and the caller's value put back before returning, whether the upload worked or not.
  bundle.secondShareFlag = win::VARIANT_TRUE;
  HRESULT hr = UploadPackage(bundle, nullptr, request);
  bundle.secondShareFlag = callerFlag;
  return hr;
}

}  // namespace

// Changes the layer passed in, because the data folder is set on its whole tree. A caller that
// needs the layer as it was must clone it first.
void WriteCacheLayerFile(host::IMELayer* layer, const host::String& path, const host::String& folder) {
  ComPtr<host::ILayerFile> file;
  if (!layer || win::FAILED(host::QvCreateInstance(host::CLSID_LayerFile, &file)) || !file) return;
  file->New(path.c_str());
  file->ReplaceContents(layer);
  host::BString folderText(folder);
  // The BSTR belongs to folderText, which has to live until the recursive call is done.
  win::BSTR text = folderText.get();
  SetDataLayerFolderRecursive(layer, text);
  file->Save(5);
}

HRESULT CloneObjectByStream(win::IUnknown* object, win::IUnknown** copy) {
  if (!copy) return win::E_POINTER;
  ComPtr<win::IStream> stream;
  KEST_TRY(host::CreateMemoryStream(stream.put()));
  ComPtr<win::IPersistStream> persist;
  // The interface is asked for only to learn whether the object can be persisted; SaveObject is
  // given the object itself.
  if (!object || win::FAILED(object->QueryInterface(win::IID_IPersistStream, persist.put_void())) || !persist)
    return win::E_FAIL;
  KEST_TRY(host::SaveObject(stream.get(), object));
  // Saving leaves the stream position behind the written data, so it has to go back to the start
  // before LoadObject can read the object.
  KEST_TRY(stream->Seek(0, win::STREAM_SEEK_SET, nullptr));
  return host::LoadObject(stream.get(), win::IID_IUnknown, reinterpret_cast<void**>(copy));
}

// Besides the two out-arguments this writes the layout, extent, caching path, clipping geometry
// and multi-part flag into the bundle. A failure part way leaves the cache out-argument null, but
// bundle fields already written keep their new values.
HRESULT GetTileOptions(Bundlewright& bundle, host::IPropertySet* options, win::VARIANT_BOOL* saveToOnline,
                       host::ICacheInfo** cacheInfo) {
  if (!options) return win::E_INVALIDARG;
  if (!saveToOnline || !cacheInfo) return win::E_POINTER;
  *cacheInfo = nullptr;
  // Read before the level handling below, which depends on the layout. Without the option the
  // bundle's current layout stands.
  if (std::optional<bool> compact = BoolOption(options, u"CreateTPK2")) bundle.createTpk2 = *compact;
  {
    host::Variant value;
    options->GetProperty(u"SaveToTerrixOnline", value.put());
    *saveToOnline = value.Is(win::VT_BOOL) ? value.get()->boolVal : win::VARIANT_FALSE;
    KEST_TRY(value.Clear());
  }
  bundle.extent = ObjectOptionAs<host::IEnvelope>(options, u"Extent");
  ComPtr<host::ICacheInfo> given = ObjectOptionAs<host::ICacheInfo>(options, u"CacheInfo");
  if (!given) return win::E_FAIL;
  bundle.tileCachingPath = TextOption(options, u"TileCachingPath").value_or(host::String()).u16();

  ComPtr<host::ICacheInfo> chosen = given;
  // Without "HighestLOD" the classic scheme is cut down to the levels up to "LowestLOD". The cut
  // is made on a clone because RemoveLOD would otherwise alter the caller's cache description.
  if (!IntOption(options, u"HighestLOD") && !bundle.createTpk2) {
    ComPtr<win::IUnknown> copy;
    if (win::FAILED(host::GeoprocessingUtil::CIMClone(given.get(), copy.put())) || !copy) return win::E_FAIL;
    chosen = copy.As<host::ICacheInfo>();
    if (!chosen) return win::E_FAIL;
    const int32_t lowest = IntOption(options, u"LowestLOD").value_or(0);
    ComPtr<host::ITileCacheInfo> scheme;
    win::LONG count = 0;
    // Removal runs from the last index down so that the indexes still to be removed do not shift.
    // With 20 levels and "LowestLOD" 5, indexes 19 to 6 go and 0 to 5 remain. If the scheme or its
    // count cannot be read, the copy is used uncut.
    if (chosen->get_TileCacheInfo(scheme.put()) == win::S_OK && scheme && win::SUCCEEDED(scheme->get_LODCount(&count)))
      for (win::LONG index = count - 1; index > lowest; --index) scheme->RemoveLOD(index);
  }
  bundle.clippingGeometry = ObjectOptionAs<host::IGeometry>(options, u"ClippingGeometry");
  // Any non-zero value turns the flag on, unlike BoolOption, which accepts VARIANT_TRUE alone.
  // Without the option the flag stays as it was.
  if (std::optional<win::VARIANT_BOOL> multiPart = RawBoolOption(options, u"EnableMultiPartTPKXGeneration"))
    bundle.multiPartTpkx = *multiPart != 0;
  *cacheInfo = chosen.Detach();
  return win::S_OK;
}

HRESULT PackageMapTiles(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                        host::ITrackCancel* trackCancel) {
  char16_t saved[win::MAX_PATH] = {};
  // The call returns 0 on failure and the needed size when the buffer is too small, so only a
  // length between the two means that saved holds a usable path to restore.
  const win::DWORD length = win::GetCurrentDirectoryW(win::MAX_PATH, saved);
  // Nothing of an earlier call is taken for this one's (the layout is the tile options' own), and
  // only a staging folder of this call is removed afterwards.
  ResetRunState(bundle, true);
  // Cleared so that the removal of further parts at the end acts only on a package file made
  // during this call.
  bundle.packageFileCreated = false;
  // A thumbnail drawn from this map is this package's only: the next call draws its own.
  const ComPtr<host::IHostPicture> callersPicture = bundle.thumbnailPicture;
  const HRESULT hr = PackageMapTilesInternal(bundle, mapPath, packagePath, options, trackCancel);
  bundle.thumbnailPicture = callersPicture;
  if (length > 0 && length < win::MAX_PATH) win::SetCurrentDirectoryW(saved);
  // With the setting on, a failed run keeps its staging folder and any further package parts; a
  // successful run always has its staging folder removed.
  const bool keepAfterFailure = win::FAILED(hr) && PackagerSwitchOn(u"KeepStageFolderOnError");
  if (!keepAfterFailure) bundle.DeleteStageLocation();
  // The private folder of an upload's package held the stage too: it can go once both are gone.
  bundle.RemoveTemporaryPackageFolder();
  // The further parts of a package the cooker wrote go with their first part.
  if (win::FAILED(hr) && !keepAfterFailure && bundle.deletePackageFile && bundle.packageFileCreated &&
      bundle.createTpk2 && !bundle.packagePath.IsFile())
    RemovePackageParts(bundle.packagePath.GetPathString());
  return hr;
}

HRESULT PackageMapTilesInternal(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath,
                                host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  // SysStringLen gives 0 for a null BSTR too, so null and empty paths are refused alike.
  if (win::SysStringLen(mapPath) == 0) return win::E_INVALIDARG;
  bundle.packagePath = host::FileSystemPath(packagePath);
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;

  bundle.InitializeSharingContext(options, packagePath);
  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10094, false, kSource);

  win::VARIANT_BOOL saveToOnline = win::VARIANT_FALSE;
  ComPtr<host::ICacheInfo> cacheInfo;
  HRESULT hr = GetTileOptions(bundle, options, &saveToOnline, cacheInfo.put());
  if (win::FAILED(hr)) return hr;
  const bool upload = saveToOnline != 0;
  const int32_t instances = IntOption(options, u"NumberOfInstances").value_or(0);
  // When true, the cooker's output is the package: the tile check looks inside it, and neither
  // iteminfo.json nor CompressPackage is used.
  const bool cookerWritesPackage = bundle.createTpk2 && instances != 0;

  // Refused before anything is made: a package over one of its inputs, a level range that names no
  // level of the scheme (the package would hold no tile), and the upload of a package that may
  // come in parts (the upload takes one file).
  ComPtr<host::ITileCacheInfo> scheme;
  cacheInfo->get_TileCacheInfo(scheme.put());
  // Any result other than S_OK ends the call here, including success codes such as S_FALSE.
  if ((hr = CheckPackagePath(bundle, bundle.packagePath, {mapPath}, options,
                             {TextOption(options, u"confPath").value_or(host::String())})) != win::S_OK)
    return hr;
  // With scheme levels 0 to 19, "LowestLOD" 25 and "HighestLOD" 30 select nothing and are refused.
  // A null scheme gives an empty list as well, so the scheme is set past this line.
  if (LevelsToCook(options, scheme.get()).empty()) return win::E_INVALIDARG;
  if (upload && cookerWritesPackage && bundle.multiPartTpkx) return win::E_INVALIDARG;

  StartBuild(bundle, u"****Beging Tile Package****", trackCancel);
  LogTileText(bundle, kEntryProgress, kStatusProgress, LoadMessage(IDS_PREPARING_TO_PACKAGE).c_str(), false, kSource);

  // Needs bundle.packagePath, set above, because the item's title is taken from it.
  DescribeItem(bundle, mapPath);
  if (win::FAILED(hr = SetSingleInputDocument(bundle, mapPath))) return hr;
  if (win::FAILED(hr = PrepareOutput(bundle, upload, u".tpk"))) return hr;
  if (win::FAILED(hr = bundle.CreateStageLocation(false))) return hr;
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;

  const host::String contentFolder = TileContentFolder(bundle);
  const host::BString contentText(contentFolder);
  ComPtr<host::ISpatialReference> reference;
  if (scheme) scheme->get_SpatialReference(reference.put());

  MapFacts map;
  if (win::FAILED(hr = ReadMap(bundle, mapPath, &map))) return map.opened ? hr : bundle.CleanupOnError(hr);

  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  bundle.itemType = bundle.createTpk2 ? u"Compact Tile Package" : u"Tile Package";

  ComPtr<host::IJSONObject> json;
  // Only the compact layout has this object. If it cannot be created the build goes on with a null
  // json, and iteminfo.json is not written.
  if (bundle.createTpk2 && win::SUCCEEDED(host::QvCreateInstance(host::CLSID_JSONObject, &json)) && json)
    json->AddString(u"creator", kCreator);

  hr = MakeTileItemInfo(bundle, reference.get(), map.extent.get(), json.get());
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  WritePackagerLog(u"Starting Tile Generation");
  ComPtr<host::ISpatialReference> used;
  hr = GenerateTileCache(bundle, options, mapPath, contentText.get(), cacheInfo.get(), json.get(), map.layers.get(),
                         used.put());
  if (win::FAILED(hr)) {
    // The lookup serves the log only. Whether or not a text is found, the cooking's own error code
    // goes to the cleanup.
    ComPtr<host::IErrorDescription> lookup;
    if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ErrorDescription, &lookup)) && lookup) {
      host::BString text;
      if (lookup->GetErrorText(hr, text.put()) == win::S_OK) WritePackagerLog(text.c_str());
    }
    return bundle.CleanupOnError(hr);
  }
  // A package without tiles is no tile package.
  if (!TilesWritten(bundle, contentFolder, cookerWritesPackage)) {
    WritePackagerLog(u"No tile was generated");
    return bundle.CleanupOnError(win::E_FAIL);
  }

  LogTileEntry(bundle, kEntryProgress, kStatusProgress, 10108, true, kGeneratedSource);
  ShowProgressText(bundle.trackCancel.get(), IDS_COMPRESSING_PACKAGE);
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  WritePackagerLog(u"Finished Tile Generation");

  if (!bundle.createTpk2) {
    // WriteClassicLayerFile has already run CleanupOnError on its failures, so its result is
    // returned without a second cleanup.
    if ((hr = WriteClassicLayerFile(bundle, contentFolder, map.name)) != win::S_OK) return hr;
  } else if (!cookerWritesPackage && json) {
    // The item JSON describes the compact package: it travels in the content folder.
    const host::String folder = WithoutTrailingSeparator(contentFolder);
    // WriteJSONFile takes a folder and a bare file name, so the temporary file has to lie in the
    // content folder itself. This step follows the cooking because GenerateTileCache is handed the
    // same json object.
    hr = ReplaceFileWhole(JoinPath(folder, u"iteminfo.json").u16(), [&](const std::u16string& temporary) {
      return host::MapServiceHelpers::WriteJSONFile(folder.c_str(), host::FileSystemPath(temporary).GetFileName().c_str(),
                                                    json.get());
    });
    if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  }
  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);

  if (!cookerWritesPackage) {
    hr = bundle.CompressPackage(false, true);
    // E_ABORT is passed on unchanged so that callers can tell it apart; other failures become
    // E_PACKAGE_COMPRESS_FAILED.
    if (win::FAILED(hr)) return bundle.CleanupOnError(hr == win::E_ABORT ? hr : E_PACKAGE_COMPRESS_FAILED);
  }

  if (upload && win::FAILED(hr = Upload(bundle))) return hr;

  ShowProgressText(bundle.trackCancel.get(), IDS_FINISHING_PACKAGE);
  // RemoveDirectoryW removes only an empty folder, so an output folder that still holds something
  // stays. The result is not looked at.
  if (upload && bundle.outputFolderCreated && bundle.deletePackageFile) win::RemoveDirectoryW(bundle.outputFolder.c_str());
  WritePackagerLog(u"****Finished Tile Package****");
  return win::S_OK;
}

}  // namespace kest
