#include "builders/MapPackage.h"

#include "archive/C7ZipReader.h"
#include "builders/DocumentStaging.h"
#include "builders/ExtentsAndDocuments.h"
#include "builders/OlderReleases.h"
#include "builders/MapCommon.h"
#include "builders/PathGuard.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/HostServices.h"
#include "engine/PackagerLog.h"
#include "engine/ThumbnailFromInputs.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/locators/Locators.h"
#include "host/objects/json/JSON.h"
#include "host/objects/streams/Streams.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "iteminfo/Extents.h"
#include "iteminfo/ItemDescription.h"
#include "iteminfo/ItemKinds.h"
#include "kestGeoprocessing.h"
#include "platform/fileapi.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr uint32_t kMapSharingCode = 10138;
constexpr const char16_t* kMapFunction = u"Bundlewright::PackageMap()";
constexpr const char16_t* kBeginLine = u"****Beging Map Package****";
constexpr const char16_t* kFinishLine = u"****Finished Map Package****";
constexpr win::LONG kCloseRelease = 370;
constexpr win::VARIANT_BOOL T = win::VARIANT_TRUE;
constexpr win::VARIANT_BOOL F = win::VARIANT_FALSE;
// A locator's runtime copy in a map package is in the form of release 101, in its folder "p11".
constexpr win::LONG kRuntimeRelease = 101;
constexpr const char16_t* kRuntimeFolder = u"p11";

// An option that counts only when it is exactly VARIANT_TRUE.
bool IsVariantTrue(host::IPropertySet* options, const char16_t* name) {
  host::Variant value;
  return options && win::SUCCEEDED(options->GetProperty(name, value.put())) && value.Is(win::VT_BOOL) &&
         value.get()->boolVal == win::VARIANT_TRUE;
}

win::LONG IntegerOption(host::IPropertySet* options, const char16_t* name, win::LONG fallback) {
  host::Variant value;
  if (options && win::SUCCEEDED(options->GetProperty(name, value.put())) && value.Is(win::VT_I4))
    return value.get()->lVal;
  return fallback;
}

// The configuration keyword handed to the consolidation; *network receives "Network" (read,
// with "VectorData", only for mobile and basemap packages built from options).
host::String ConfigurationKeyword(const PackageOptions& o, host::IPropertySet* options, win::LONG* network) {
  host::String keyword = o.configKeyword.ToString();
  *network = 0;
  const bool mobileOrBasemap = o.packageBasemap || o.packageForMobile;
  if (o.supportPlatform || mobileOrBasemap) {
    keyword = keyword.IsEmpty() ? host::String(u"OLM") : keyword + u":OLM";
    if (o.basemapOutput) keyword += u":BASEMAP";
  }
  if (mobileOrBasemap) {
    *network = IntegerOption(options, u"Network", 0);
    if (IntegerOption(options, u"VectorData", 1) != 0) keyword += u":VECTORONLY";
    if (*network == 1) keyword += u":NETWORKONLY";
    keyword += u":DELETEFIELDS";
    keyword += u":READONLY";
  }
  return keyword;
}

// The transportation network's walk over the staged map: every layer's dataset must be known.
HRESULT WalkNetworkMap(Bundlewright& bundle) {
  host::BString stage(bundle.stageLocation);
  win::BSTR found = nullptr;
  if (FindFirstMapx(stage.get(), &found) != win::E_ABORT || !found) return win::S_OK;
  host::BString mapx;
  *mapx.put() = found;
  host::LayerMapHelperClass map;
  HRESULT hr = map.OpenMap(mapx.c_str());
  if (win::FAILED(hr)) return hr;
  ComPtr<host::IStringArray> maps;
  hr = map.GetMaps(maps.put());
  win::LONG mapCount = 0;
  if (win::SUCCEEDED(hr)) hr = maps->get_Count(&mapCount);
  for (win::LONG m = 0; win::SUCCEEDED(hr) && m < mapCount; ++m) {
    host::BString name;
    ComPtr<host::IStringArray> layers;
    hr = maps->get_Element(m, name.put());
    if (win::SUCCEEDED(hr)) hr = map.GetLayers(name.c_str(), layers.put());
    win::LONG layerCount = 0;
    if (win::SUCCEEDED(hr)) hr = layers->get_Count(&layerCount);
    for (win::LONG l = 0; win::SUCCEEDED(hr) && l < layerCount; ++l) {
      host::BString layer, dataset;
      hr = layers->get_Element(l, layer.put());
      if (win::SUCCEEDED(hr)) hr = map.GetLayerDatasetName(layer.c_str(), dataset.put());
    }
  }
  map.CloseMap(kCloseRelease);
  return win::FAILED(hr) ? hr : win::S_OK;
}

host::FileSystemPath StageFolder(const Bundlewright& bundle, const char16_t* name) {
  return host::FileSystemPath(bundle.stageLocation).Joined(name);
}

// The map's own extent, for a locator when the caller gave none.
ComPtr<host::IGeometry> MapExtent(win::BSTR mapPath) {
  ComPtr<host::IGeometry> out;
  host::LayerMapHelperClass map;
  if (win::FAILED(map.OpenMap(mapPath))) return out;
  ComPtr<host::IEnvelope> envelope;
  if (map.GetExtent(envelope.put()) == win::S_OK && envelope) out = envelope.As<host::IGeometry>();
  map.CloseMap(kCloseRelease);
  return out;
}

bool IsEmptyGeometry(host::IGeometry* geometry) {
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  return !geometry || win::FAILED(geometry->get_IsEmpty(&empty)) || empty != win::VARIANT_FALSE;
}

// A locator object: consolidated into its own folder below "locator", then its runtime copy
// ("p11", the form this package's readers take) prepared. The extent it is clipped to: the
// caller's when given and not empty, else the map's own, else none. S_OK to go on (with *added
// set); any other result after the cleanup.
HRESULT AddLocatorObject(Bundlewright& bundle, host::ILocator* locator, host::IGeometry* callerExtent,
                         win::BSTR mapPath, bool* added) {
  ComPtr<host::ILocatorName> name;
  host::BString text;
  HRESULT hr = locator->get_LocatorName(name.put());
  if (win::SUCCEEDED(hr)) hr = locator->get_Name(text.put());
  if (win::SUCCEEDED(hr) && !name) hr = win::E_FAIL;
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  host::BString folder;
  if (win::FAILED(hr = MakeLocatorFolder(bundle, text.ToString(), &folder))) return bundle.CleanupOnError(hr);

  ComPtr<host::IGeometry> extent;
  if (!IsEmptyGeometry(callerExtent)) extent = ComPtr<host::IGeometry>(callerExtent);
  if (!extent) extent = MapExtent(mapPath);
  {
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLocator(name.get(), T, folder.c_str(), nullptr, bundle.trackCancel.get(),
                                          IsEmptyGeometry(extent.get()) ? nullptr : extent.get(), kRuntimeRelease);
  }
  if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);
  WritePackagerLog(u"Finished data consolidation");

  const host::String runtime = host::FileSystemPath(folder.ToString()).Joined(kRuntimeFolder).GetPathString();
  if (win::FAILED(hr = PrepareRuntimeLocators(bundle, runtime, RuntimePreparation{}))) return bundle.CleanupOnError(hr);
  *added = true;
  return win::S_OK;
}

// A locator package's content unpacked into "locator", without the basemap's own service
// definition and layer file. S_OK to go on; else after the cleanup.
HRESULT UnpackLocatorIntoMap(Bundlewright& bundle, const host::String& path) {
  HRESULT hr = UnpackLocatorPackage(bundle, path);
  if (hr != win::S_OK) return hr;
  const host::FileSystemPath basemap = StageFolder(bundle, u"basemap");
  for (const char16_t* extension : {u".msd", u".lyr"}) {
    host::String found;
    if (FindFileRecursive(basemap.c_str(), extension, found)) win::DeleteFileW(found.c_str());
  }
  return win::S_OK;
}

// The locator the options name, by the type of "Locator". S_OK to go on; *locatorAdded tells
// whether a locator object went in. Any other result is the build's (after the cleanup where
// due).
HRESULT AddLocator(Bundlewright& bundle, host::IPropertySet* options, host::IGeometry* callerExtent, win::BSTR mapPath,
                   bool* locatorAdded) {
  host::Variant value;
  if (win::FAILED(options->GetProperty(u"Locator", value.put()))) return win::S_OK;
  if (value.Is(win::VT_UNKNOWN)) {
    ComPtr<host::ILocator> locator;
    if (win::IUnknown* object = value.get()->punkVal) object->QueryInterface(locator.put());
    if (!locator) return win::S_OK;
    return AddLocatorObject(bundle, locator.get(), callerExtent, mapPath, locatorAdded);
  }
  if (!value.Is(win::VT_BSTR)) return win::S_OK;
  const host::String path(value.get()->bstrVal);
  if (path.IsEmpty() || !host::FileStat(path.c_str()).IsFile()) return bundle.CleanupOnError(win::E_INVALIDARG);
  if (IsVariantTrue(options, u"LocatorByRef")) return WriteLocatorReference(bundle, path);
  return UnpackLocatorIntoMap(bundle, path);
}

}  // namespace

ComPtr<host::ISpatialReference> ConsolidationSpatialReference(win::BSTR mapPath) {
  ComPtr<host::ISpatialReference> reference;
  host::LayerMapHelperClass map;
  if (win::FAILED(map.OpenMap(mapPath))) return reference;
  map.GetSpatialRef(F, F, F, reference.put());
  map.CloseMap(kCloseRelease);
  ApplyConsolidationResolution(reference.get());
  return reference;
}

HRESULT PackageMap(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                   host::ITrackCancel* trackCancel) {
  ResetRunState(bundle);
  if (win::SysStringLen(mapPath) == 0 || win::SysStringLen(packagePath) == 0) return win::E_INVALIDARG;
  if (HRESULT hr = CheckPackagePath(bundle, host::FileSystemPath(packagePath), {mapPath}, options); win::FAILED(hr)) return hr;
  bundle.packagePath = host::FileSystemPath(packagePath);

  bundle.InitializeMapSharingContext(options, packagePath);
  bundle.deletePackageFile =
      hostservices::GetGlobalProfileString(u"Sharing", u"DeleteSDFileAfterUploading", u"true").EqualsNoCase(u"true");
  bundle.LogSharingEntry(3, kMapSharingCode, kMapFunction);

  // Options. The first geometry is the consolidation's extent and the locator's map extent.
  PackageOptions o;
  HRESULT hr = ResetBuildOptions(o);
  if (win::FAILED(hr)) return hr;
  ComPtr<host::IGeometry> consolidationExtent = o.extent;
  ComPtr<host::IGeometry> mapExtent = o.extent;
  if (options) {
    o.extent = nullptr;
    hr = bundle.GetPropertySetOptions(options, o);
    if (win::FAILED(hr)) return hr;
    consolidationExtent = o.extent;
    mapExtent = o.extent;
  } else {
    hr = bundle.GetMapRegistryOptions(&o.saveToPortal, &o.includeQDX);
    if (win::FAILED(hr)) return hr;
    o.schemaOnly = F;
    o.applyExtentQDXOnly = o.includeQDX;
    mapExtent = nullptr;
    if (o.includeQDX) {
      hr = consolidationExtent->SetEmpty();
      if (win::FAILED(hr)) return hr;
      ComPtr<host::IEnvelope> wgs84;
      hr = ComputeMapExtentWGS84(bundle, mapPath, wgs84.put());
      if (win::FAILED(hr)) return hr;
      mapExtent = wgs84.As<host::IGeometry>();
    }
  }
  const bool upload = o.saveToPortal != 0;
  const MapKind kind = MapKindOf(o);
  const bool mobileOrBasemap = o.packageBasemap || o.packageForMobile;
  win::LONG network = 0;
  const host::String keyword = ConfigurationKeyword(o, options, &network);
  ComPtr<host::ISpatialReference> spatialReference;
  if (mobileOrBasemap) spatialReference = ConsolidationSpatialReference(mapPath);

  // Start; what describes the item: this map's metadata, then the caller's texts.
  StartBuild(bundle, kBeginLine, trackCancel);
  DescribeItemFromMap(bundle, host::String(mapPath));

  // Inputs, id, output folder, staging.
  if (win::FAILED(hr = SetSingleInputDocument(bundle, mapPath))) return hr;
  if (win::FAILED(hr = PrepareOutput(bundle, upload, kind.uploadSuffix))) return hr;
  if ((hr = CreateStage(bundle, true)) != win::S_OK) return hr;

  // The map into the stage: by reference, or consolidated by the host.
  const bool referenceOnly = options && IsVariantTrue(options, ReferenceAllDataKeyName());
  if (referenceOnly) {
    hr = StageSingleDocument(bundle, mapPath, o.userData.get(), bundle.trackCancel.get());
    if (win::FAILED(hr)) return hr;
  } else {
    WritePackagerLog(u"Ready to consolidate data");
    {
      host::ConsolidateProjectClass consolidation;
      hr = consolidation.ConsolidateMap(mapPath, o.includeAllData, o.includeQDX, bundle.stageLocation.c_str(),
                                        consolidationExtent.get(), o.applyExtentQDXOnly, o.selectRelatedTables,
                                        o.schemaOnly, F, F, o.supportRuntime, o.fromGPTool, F, F, keyword.c_str(),
                                        o.userData.get(), bundle.trackCancel.get(), spatialReference.get());
    }
    if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);
    if (network == 1 && win::FAILED(hr = WalkNetworkMap(bundle))) return hr;
  }

  // The locator.
  const bool published = options && IsVariantTrue(options, PublishedMapKeyName());
  bool locatorAdded = false;
  if (options && (hr = AddLocator(bundle, options, mapExtent.get(), mapPath, &locatorAdded)) != win::S_OK) return hr;

  // Older releases, the runtime document, the content and thumbnail, the item files.
  if ((hr = AfterConsolidation(bundle, o.versions.get(), o.packageForMobile, false)) != win::S_OK) return hr;
  const bool inRange = AnyVersionInRange(o.versions.get());
  if (o.supportRuntime && inRange) SaveRuntimeMapDocument(bundle, host::String(mapPath));
  ThumbnailFromInputsScope thumbnail(bundle);
  if (win::FAILED(hr = thumbnail.Create())) return bundle.CleanupOnError(hr);
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  if (options) ReadThumbnailPictureOption(bundle, options);

  bundle.itemType = kind.itemType;
  hr = MakeItemInfo(bundle, o.supportRuntime == win::VARIANT_TRUE && inRange, referenceOnly,
                    network == 1 && mobileOrBasemap, locatorAdded, published, false, false, false, false, false, false,
                    false, false, nullptr, nullptr);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  // The upload's extent is the content's, taken before compression lets go of it.
  UploadRequest request;
  if (upload) {
    request.targetUser = false;
    request.itemType = kind.portalType;
    request.folderId = o.serverFolderItemID.ToString();
    SetUploadExtent(bundle, &request);
  }
  if ((hr = CompressBuild(bundle, o.versions.get(), o.packageForMobile, nullptr)) != win::S_OK) return hr;
  if (upload && win::FAILED(hr = UploadPackage(bundle, options, request))) return hr;
  return FinishBuild(bundle, upload, kFinishLine);
}

}  // namespace kest
