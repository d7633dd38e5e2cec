#include "builders/MultiMapPackage.h"

#include <cmath>
#include <limits>
#include <vector>

#include "builders/DocumentStaging.h"
#include "builders/ExtentsAndDocuments.h"
#include "builders/MapCommon.h"
#include "builders/OlderReleases.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/HostServices.h"
#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "engine/ThumbnailFromInputs.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/geodatabase/Networks.h"
#include "host/locators/FileWorkspace.h"
#include "host/objects/ErrorText.h"
#include "host/objects/GPMessages.h"
#include "host/objects/Names.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/remora/SharingLogger.h"
#include "iteminfo/Extents.h"
#include "iteminfo/ItemDescription.h"
#include "iteminfo/ItemKinds.h"
#include "kestGeoprocessing.h"
#include "module/Helpers.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "tiles/MobileDefinitions.h"
#include "tiles/ServiceItems.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kFunction = u"Bundlewright::PackageMaps()";
constexpr const char16_t* kBeginLine = u"****Begin Map Package****";
constexpr const char16_t* kFinishLine = u"****Finished Map Package****";
constexpr win::LONG kCloseRelease = 370;
constexpr win::VARIANT_BOOL T = win::VARIANT_TRUE;
constexpr win::VARIANT_BOOL F = win::VARIANT_FALSE;

// The entries this builder writes to the sharing log.
enum SharingCode : uint32_t {
  kStartCode = 10138,
  kMapsReadCode = 10139,
  kByReferenceCode = 10140,
  kConsolidatingCode = 10141,
  kConsolidatingDataCode = 10160,
  kConsolidatedCode = 10142,
  kVectorCompressionFailedCode = 10143,
  kCompressingCode = 10144,
  kCompressFailedCode = 10145,
  kUploadingCode = 10146,
  kUploadFailedCode = 10147,
  kFinishedCode = 10148,
};

// The mobile definitions' warnings go to the host as one warning of this code.
constexpr win::LONG kDefinitionWarningsCode = 24089;
// A failed network preparation the host has no text for is told as "The tool did not run
// successfully." (group 100).
constexpr win::LONG kMessageGroup = 100;
constexpr win::LONG kToolFailedMessage = 1824;
// A consolidated locator's runtime copy: the form of release 5, in its folder "v101".
constexpr const char16_t* kRuntimeFolder = u"v101";
constexpr const char16_t* kAddressRole = u"Address";

// ---- options ---------------------------------------------------------------------------------

bool ReadOption(host::IPropertySet* options, const char16_t* key, host::Variant* value) {
  return options && win::SUCCEEDED(options->GetProperty(key, value->put()));
}

void ReadFlag(host::IPropertySet* options, const char16_t* key, win::VARIANT_BOOL& target) {
  host::Variant value;
  if (ReadOption(options, key, &value) && value.Is(win::VT_BOOL)) target = value.get()->boolVal;
}

void ReadInteger(host::IPropertySet* options, const char16_t* key, win::LONG& target) {
  host::Variant value;
  if (ReadOption(options, key, &value) && value.Is(win::VT_I4)) target = value.get()->lVal;
}

// What only this builder reads, each key counting only with its own type.
struct OwnOptions {
  win::VARIANT_BOOL consolidateOnly = F;
  win::VARIANT_BOOL clipFeatures = F;
  win::VARIANT_BOOL preserveSQLite = F;
  win::VARIANT_BOOL consolidateToOneFGDB = F;
  win::VARIANT_BOOL referenceAllData = F;  // counts only as VARIANT_TRUE
  host::String textureType = u"ALL";
  win::LONG network = 0;     // counts only as 1
  win::LONG vectorData = 1;  // non-zero: vector data only; 3: with mobile definitions
  ComPtr<host::IArray> locators;
  bool thumbnailGiven = false;
  ComPtr<host::IHostPicture> thumbnail;
};

// mobileKinds: the package is a mobile or basemap one, the only kinds that read "Network" and
// "VectorData".
OwnOptions ReadOwnOptions(host::IPropertySet* options, bool mobileKinds) {
  OwnOptions own;
  if (!options) return own;
  ReadFlag(options, u"ConsolidateOnly", own.consolidateOnly);
  ReadFlag(options, u"ClipFeatures", own.clipFeatures);
  host::Variant texture;
  if (ReadOption(options, u"TextureType", &texture) && texture.Is(win::VT_BSTR))
    own.textureType = host::String(texture.get()->bstrVal);
  ReadFlag(options, PreserveSQLiteKeyName(), own.preserveSQLite);
  ReadFlag(options, u"ConsolidateToOneFGDB", own.consolidateToOneFGDB);
  if (mobileKinds) {
    ReadInteger(options, u"Network", own.network);
    ReadInteger(options, u"VectorData", own.vectorData);
  }
  ReadFlag(options, ReferenceAllDataKeyName(), own.referenceAllData);
  host::Variant locators;
  if (ReadOption(options, u"Locator", &locators) && locators.Is(win::VT_UNKNOWN) && locators.get()->punkVal)
    locators.get()->punkVal->QueryInterface(win::uuidof<host::IArray>(), own.locators.put_void());
  host::Variant thumbnail;
  if (ReadOption(options, PackageThumbnailKeyName(), &thumbnail) && thumbnail.Is(win::VT_UNKNOWN)) {
    own.thumbnailGiven = true;
    if (win::IUnknown* object = thumbnail.get()->punkVal) object->QueryInterface(own.thumbnail.put());
  }
  return own;
}

// The configuration keyword handed to the consolidation.
host::String ConfigurationKeyword(const PackageOptions& o, const OwnOptions& own) {
  host::String keyword = o.configKeyword.ToString();
  const bool mobileKinds = o.packageBasemap || o.packageForMobile;
  if (o.supportPlatform || mobileKinds) keyword = keyword.IsEmpty() ? host::String(u"OLM") : keyword + u":OLM";
  if (!mobileKinds) return keyword;
  if (own.vectorData != 0) keyword += u":VECTORONLY";
  if (own.network == 1) keyword += u":NETWORKONLY";
  keyword += u":BASEMAP";
  if (o.isMobileScenePackage) keyword += u":SCENEBASEMAP";
  keyword += u":DELETEFIELDS";
  keyword += u":READONLY";
  if (own.clipFeatures) keyword += u":CLIPFEATURES";
  return keyword;
}

// ---- one run ---------------------------------------------------------------------------------

void DeleteEntriesOf(const host::String& folder) {
  std::vector<std::pair<host::String, bool>> entries;
  {
    host::DirectoryCursor cursor(folder.c_str());
    while (cursor.Next()) entries.emplace_back(cursor.GetFullPath(), cursor.IsDirectory());
  }
  for (const auto& [path, isFolder] : entries) {
    if (isFolder) {
      DeleteFolderTreeWithRetry(path.c_str());
    } else if (!win::DeleteFileW(path.c_str())) {
      win::SetFileAttributesW(path.c_str(), win::FILE_ATTRIBUTE_NORMAL);
      win::DeleteFileW(path.c_str());
    }
  }
}

// What one call knows besides the object's members, and its failure path.
struct Run {
  explicit Run(Bundlewright& owner) : bundle(owner) {}

  Bundlewright& bundle;
  bool consolidateOnly = false;
  // With consolidateOnly: the highest folder this call made for the caller's folder ("" when
  // that folder was there).
  host::String createdFolder;

  // The cleanup of a failure after the stage exists. The caller's folder of a consolidate-only
  // run is no staging folder of ours: only what this call put there goes.
  HRESULT Fail(HRESULT hr) {
    if (!consolidateOnly) return bundle.CleanupOnError(hr);
    if (PackagerSwitchOn(u"KeepStageFolderOnError") || PackagerSwitchOn(u"KeepStageFolder")) return hr;
    if (!createdFolder.IsEmpty())
      DeleteFolderTreeWithRetry(createdFolder.c_str());
    else
      DeleteEntriesOf(bundle.stageLocation);
    if (bundle.outputFolderCreated && !bundle.outputFolder.IsEmpty()) win::RemoveDirectoryW(bundle.outputFolder.c_str());
    return hr;
  }

  HRESULT Guard(bool withDisk) {
    HRESULT hr = kest::Guard(bundle, withDisk);
    return win::FAILED(hr) ? Fail(hr) : win::S_OK;
  }

  void Log(win::LONG status, uint32_t code, bool flag) {
    if (!bundle.sharingContextOn) return;
    bundle.sharingLogger.Log(bundle.isSubService ? bundle.serviceName.c_str() : u"", 1, status, code, nullptr, flag,
                             kFunction);
  }
  void LogText(win::LONG status, const host::String& text, bool flag) {
    if (!bundle.sharingContextOn) return;
    bundle.sharingLogger.Log(bundle.isSubService ? bundle.serviceName.c_str() : u"", 1, status, text.c_str(), nullptr,
                             flag, kFunction);
  }

  // A failed host consolidation: the host's text for the code to the packager log and as a
  // failure entry, then the cleanup.
  HRESULT ConsolidationFailed(HRESULT hr, bool logEntry) {
    ComPtr<host::IErrorDescription> lookup;
    if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ErrorDescription, &lookup)) && lookup) {
      host::BString text;
      if (lookup->GetErrorText(hr, text.put()) == win::S_OK) {
        WritePackagerLog(text.c_str());
        if (logEntry) LogText(host::kSharingStatusFailure, text.ToString(), true);
      }
    }
    return Fail(hr);
  }
};

// ---- the maps --------------------------------------------------------------------------------

// The first pass over the maps: their paths in order, the last non-empty one (the map whose
// metadata describes the item), and the spatial reference of the first map that opens with one
// (each map opened until then leaves its viewing mode on the object).
struct MapSurvey {
  std::vector<host::String> paths;
  host::String metadataMap;
  ComPtr<host::ISpatialReference> reference;
};

HRESULT SurveyMaps(Bundlewright& bundle, host::IStringArray* mapPaths, MapSurvey* out) {
  win::LONG count = 0;
  HRESULT hr = mapPaths->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString element;
    if (win::FAILED(hr = mapPaths->get_Element(i, element.put()))) return hr;
    const host::String path = element.ToString();
    out->paths.push_back(path);
    if (path.IsEmpty()) continue;
    out->metadataMap = path;
    if (out->reference) continue;
    host::LayerMapHelperClass map;
    if (win::FAILED(map.OpenMap(path.c_str()))) continue;
    ComPtr<host::ISpatialReference> reference;
    map.GetSpatialRef(F, F, F, reference.put());
    win::LONG mode = 0;
    if (win::SUCCEEDED(map.GetMapViewingMode(&mode))) bundle.mapViewingMode = static_cast<uint32_t>(mode);
    map.CloseMap(kCloseRelease);
    if (reference) out->reference = reference;
  }
  return win::S_OK;
}

// Without options: the union of the maps' extents in WGS 1984, in the envelope made first.
HRESULT UnionOfMapExtents(Bundlewright& bundle, const std::vector<host::String>& paths, host::IGeometry* geometry) {
  ComPtr<host::IEnvelope> envelope;
  HRESULT hr = geometry->QueryInterface(win::uuidof<host::IEnvelope>(), envelope.put_void());
  if (win::FAILED(hr) || !envelope) return win::E_FAIL;
  if (win::FAILED(hr = envelope->SetEmpty())) return hr;
  for (const host::String& path : paths) {
    if (path.IsEmpty()) continue;
    host::BString map(path);
    ComPtr<host::IEnvelope> extent;
    if (win::FAILED(hr = ComputeMapExtentWGS84(bundle, map.get(), extent.put()))) return hr;
    if (extent && win::FAILED(hr = envelope->Union(extent.get()))) return hr;
  }
  return win::S_OK;
}

ComPtr<host::IEnvelope> EnvelopeOf(host::IGeometry* geometry) {
  ComPtr<host::IEnvelope> envelope;
  if (!geometry) return envelope;
  if (win::SUCCEEDED(geometry->QueryInterface(win::uuidof<host::IEnvelope>(), envelope.put_void())) && envelope)
    return envelope;
  envelope = nullptr;
  geometry->get_Envelope(envelope.put());
  return envelope;
}

// The two adjustments the host makes on the caller's extent before it is consolidated to:
// densified with the host's own segment length, and put in its plain form. Their results are
// the host's business.
void AdjustExtent(host::IGeometry* geometry) {
  if (!geometry) return;
  ComPtr<host::IGeometryDensify> densify;
  if (win::SUCCEEDED(geometry->QueryInterface(win::uuidof<host::IGeometryDensify>(), densify.put_void())) && densify)
    densify->Densify(-1.0, 0.0);
  ComPtr<host::IGeometryNormalize> normalize;
  if (win::SUCCEEDED(geometry->QueryInterface(win::uuidof<host::IGeometryNormalize>(), normalize.put_void())) &&
      normalize)
    normalize->Normalize();
}

HRESULT SetInputDocuments(Bundlewright& bundle, const std::vector<host::String>& paths) {
  if (!bundle.inputDocuments) return win::E_FAIL;
  HRESULT hr = bundle.inputDocuments->RemoveAll();
  if (win::FAILED(hr)) return hr;
  for (const host::String& path : paths) {
    if (path.IsEmpty()) continue;
    ComPtr<host::IDocumentName> name;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_DocumentName, &name)) || !name) return win::E_FAIL;
    if (win::FAILED(hr = name->put_Path(path.c_str()))) return hr;
    if (win::FAILED(hr = bundle.inputDocuments->Add(name.get()))) return hr;
  }
  if (bundle.contentItems) bundle.contentItems->RemoveAll();
  return win::S_OK;
}

// The documents this build reads besides what its options name: the maps and the locators'
// ".loc" files.
std::vector<host::String> DocumentsRead(const std::vector<host::String>& paths, host::IArray* locators) {
  std::vector<host::String> documents = paths;
  win::LONG count = 0;
  if (!locators || win::FAILED(locators->get_Count(&count))) return documents;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    ComPtr<host::ILocatorName> name;
    host::BString path;
    if (win::FAILED(locators->get_Element(i, element.put())) || !element) continue;
    ComPtr<host::ILocator> locator = element.As<host::ILocator>();
    if (locator && win::SUCCEEDED(locator->get_LocatorName(name.put())) && name &&
        win::SUCCEEDED(name->get_Path(path.put())))
      documents.push_back(path.ToString());
  }
  return documents;
}

// The caller's folder of a consolidate-only run: missing (made by the call) or empty.
// E_INVALIDARG for anything else.
HRESULT CheckConsolidationFolder(const host::String& folder, bool* missing) {
  const host::FileStat stat(folder.c_str());
  *missing = !stat.Exists();
  if (*missing) return win::S_OK;
  if (!stat.IsDirectory()) return win::E_INVALIDARG;
  host::DirectoryCursor cursor(folder.c_str());
  if (cursor.Next()) return win::E_INVALIDARG;
  return cursor.Failed() ? win::HRESULT_FROM_WIN32(cursor.Error()) : win::S_OK;
}

// The caller's folder as the stage ("/" appended), made with its missing parents when it is
// missing. E_STAGE_LOCATION_FAILED when it cannot be made.
HRESULT UseConsolidationFolder(Run& run, const host::String& folder, bool missing) {
  host::FileSystemPath path(folder);
  path.RemoveTrailingSeparator();
  if (missing) {
    host::FileSystemPath highest = path;
    for (host::FileSystemPath up = path.GetParent(); !up.IsEmpty() && !host::FileStat(up.c_str()).Exists();
         up = up.GetParent()) {
      if (up == highest) break;
      highest = up;
    }
    win::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    if (!DirectoryExists(path.c_str())) {
      run.bundle.failedStageLocation = path.GetPathString();
      return E_STAGE_LOCATION_FAILED;
    }
    run.createdFolder = highest.GetPathString();
  }
  run.bundle.stageLocation = path.GetPathString() + u"/";
  return win::S_OK;
}

// ---- after the consolidation -----------------------------------------------------------------

// The exporter's warnings, as one warning message in a message list of the host's.
void TellDefinitionWarnings(const host::String& warnings) {
  ComPtr<host::IGPMessage> message;
  ComPtr<host::IGPMessages> list;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_GPMessage, &message)) || !message ||
      win::FAILED(host::QvCreateInstance(host::CLSID_GPMessages, &list)) || !list)
    return;
  message->put_Type(host::kGPMessageWarning);
  message->put_ErrorCode(kDefinitionWarningsCode);
  message->put_Description(warnings.c_str());
  list->Add(message.get());
}

// The locators of the "Locator" option, each consolidated into its own folder below "locator"
// with its runtime copy ("v101") prepared; every address locator there is listed by its place
// in the package under its folder's name. S_OK to go on; else after the cleanup.
struct LocatorResult {
  bool consolidated = false;
  bool newerFormat = false;
};

HRESULT AddLocator(Run& run, host::ILocator* locator, host::IGeometry* clipExtent, host::IPropertySet* list,
                   LocatorResult* result) {
  Bundlewright& bundle = run.bundle;
  ComPtr<host::ILocator2> second;
  if (win::SUCCEEDED(locator->QueryInterface(win::uuidof<host::ILocator2>(), second.put_void())) && second)
    result->newerFormat = true;
  ComPtr<host::ILocatorName> name;
  host::BString text;
  HRESULT hr = locator->get_LocatorName(name.put());
  if (win::SUCCEEDED(hr)) hr = locator->get_Name(text.put());
  if (win::SUCCEEDED(hr) && !name) hr = win::E_FAIL;
  if (win::FAILED(hr)) return run.Fail(hr);

  host::BString folder;
  if (win::FAILED(hr = MakeLocatorFolder(bundle, text.ToString(), &folder))) return run.Fail(hr);
  {
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLocator(name.get(), T, folder.c_str(), nullptr, bundle.trackCancel.get(), clipExtent,
                                          host::kLocatorRuntimeRelease);
  }
  if (win::FAILED(hr)) return run.ConsolidationFailed(hr, false);

  // The folder's own name (numbered when two locators share one) names the locator in the list.
  const host::FileSystemPath folderPath(folder.ToString());
  const host::String listed = folderPath.GetFileName();
  ComPtr<host::IFileWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_FileWorkspaceFactory, &factory)) || !factory)
    return run.Fail(win::E_FAIL);
  ComPtr<host::IFileWorkspace> workspace;
  if (win::SUCCEEDED(factory->OpenFromFile(folderPath.Joined(kRuntimeFolder).c_str(), workspace.put())) && workspace) {
    ComPtr<host::IArray> datasets;
    if (win::FAILED(hr = workspace->GetDatasetNames(host::kLocatorKindSingle, kAddressRole, datasets.put())))
      return run.Fail(hr);
    win::LONG count = 0;
    if (datasets && win::FAILED(hr = datasets->get_Count(&count))) return run.Fail(hr);
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element;
      if (win::FAILED(hr = datasets->get_Element(i, element.put()))) return run.Fail(hr);
      ComPtr<host::ILocatorDatasetName> dataset =
          element ? element.As<host::ILocatorDatasetName>() : ComPtr<host::ILocatorDatasetName>();
      if (!dataset) continue;
      if (win::FAILED(hr = factory->PrepareDataset(dataset.get(), bundle.trackCancel.get()))) return run.Fail(hr);
      host::BString datasetName;
      if (win::FAILED(hr = dataset->get_Name(datasetName.put()))) return run.Fail(hr);
      host::String path = host::String(u"/locator/") + listed + u"/" + kRuntimeFolder + u"/" + datasetName.ToString();
      if (!path.EndsWithNoCase(u".loc")) path += u".loc";
      if (win::FAILED(hr = list->SetProperty(listed.c_str(), *host::Variant(path).get()))) return run.Fail(hr);
    }
  }
  result->consolidated = true;
  return win::S_OK;
}

// The transportation networks of the stage's mobile geodatabases, each prepared by the host's
// tool; the tool's messages, and a failure, go to the host's geoprocessing messages. Every
// geodatabase is tried; the last failure is the result.
HRESULT PrepareNetworks(Bundlewright& bundle) {
  ComPtr<host::IStringArray> files;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, &files)) || !files) return win::E_FAIL;
  bundle.CollectGeodatabaseFiles(bundle.stageLocation.c_str(), files.get());
  ComPtr<host::INetworkPreparationTool> tool;
  ComPtr<host::IWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_NetworkPreparationTool, &tool)) || !tool ||
      win::FAILED(host::QvCreateInstance(host::CLSID_MobileWorkspaceFactory, &factory)) || !factory)
    return win::E_FAIL;
  win::LONG count = 0;
  HRESULT hr = files->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  HRESULT last = win::S_OK;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString path;
    if (win::FAILED(files->get_Element(i, path.put()))) continue;
    ComPtr<host::IWorkspace> workspace;
    if (win::FAILED(factory->OpenFromFile(path.c_str(), nullptr, workspace.put())) || !workspace) continue;
    ComPtr<host::INetworkContainer> container = workspace.As<host::INetworkContainer>();
    if (!container) continue;
    ComPtr<host::IGPMessages> messages;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_GPMessages, &messages)) || !messages) {
      last = win::E_FAIL;
      continue;
    }
    const HRESULT run = tool->Prepare(container.get(), messages.get());
    ComPtr<host::IGPMessageReporter> reporter;
    if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_GPUtilities, &reporter)) && reporter) {
      win::LONG told = 0;
      messages->get_Count(&told);
      for (win::LONG m = 0; m < told; ++m) {
        ComPtr<host::IGPMessage> message;
        if (win::SUCCEEDED(messages->GetMessage(m, message.put())) && message) reporter->AddMessage(message.get());
      }
      if (win::FAILED(run) && win::FAILED(reporter->AddErrorFromHResult(kMessageGroup, run))) {
        win::VARIANT none;
        win::VariantInit(&none);
        reporter->AddError(kMessageGroup, kToolFailedMessage, none);
      }
    }
    if (win::FAILED(run)) last = run;
  }
  return last;
}

}  // namespace

HRESULT PackageMaps(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR packagePath,
                    host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  ResetRunState(bundle);
  if (!mapPaths || win::SysStringLen(packagePath) == 0) return win::E_INVALIDARG;
  bundle.packagePath = host::FileSystemPath(packagePath);
  Run run(bundle);

  bundle.InitializeMapSharingContext(options, packagePath);
  bundle.deletePackageFile =
      hostservices::GetGlobalProfileString(u"Sharing", u"DeleteSDFileAfterUploading", u"true").EqualsNoCase(u"true");
  run.Log(host::kSharingStatusProgress, kStartCode, false);

  // The options start with an empty envelope (the extent when no options are given).
  PackageOptions o;
  HRESULT hr = ResetBuildOptions(o);
  if (win::FAILED(hr)) return hr;
  const ComPtr<host::IGeometry> envelope = o.extent;

  MapSurvey maps;
  if (win::FAILED(hr = SurveyMaps(bundle, mapPaths, &maps))) return hr;
  run.Log(host::kSharingStatusProgress, kMapsReadCode, false);

  ComPtr<host::ISpatialReference> consolidationReference;
  if (!options) {
    if (win::FAILED(hr = bundle.GetMapRegistryOptions(&o.saveToPortal, &o.includeQDX))) return hr;
    o.schemaOnly = F;
    o.applyExtentQDXOnly = o.includeQDX;
    if (o.includeQDX && win::FAILED(hr = UnionOfMapExtents(bundle, maps.paths, envelope.get()))) return hr;
    o.extent = envelope;
    bundle.extent = EnvelopeOf(envelope.get());
  } else {
    o.extent = nullptr;
    o.minScale = o.maxScale = std::numeric_limits<double>::quiet_NaN();
    if (win::FAILED(hr = bundle.GetPropertySetOptions(options, o))) return hr;
    if (o.supportPlatform || o.packageBasemap || o.packageForMobile) {
      consolidationReference = maps.reference;
      if (o.spatialReference && (!consolidationReference || o.isMobileScenePackage))
        consolidationReference = o.spatialReference;
    }
    host::BString name;
    if (o.isMobileScenePackage) {
      if (consolidationReference && win::SUCCEEDED(consolidationReference->get_Name(name.put())))
        bundle.spatialReferenceName = name.ToString();
    } else if (o.spatialReference && win::SUCCEEDED(o.spatialReference->get_Name(name.put()))) {
      bundle.spatialReferenceName = name.ToString();
    }
    bundle.extent = EnvelopeOf(o.extent.get());
    AdjustExtent(o.extent.get());
    bundle.lastModifiedTime = o.lastModifiedTime.ToString();
    if (!std::isnan(o.minScale) && !std::isnan(o.maxScale)) {
      bundle.minScale = o.minScale;
      bundle.maxScale = o.maxScale;
    }
  }
  const MapKind kind = MapKindOf(o);
  const bool mobileKinds = o.packageBasemap || o.packageForMobile;
  const OwnOptions own = ReadOwnOptions(options, mobileKinds);
  const host::String keyword = ConfigurationKeyword(o, own);
  const bool mobileOrBasemap = o.packageBasemap == T || o.packageForMobile == T;
  const bool vectorMode3 = own.vectorData == 3 && mobileOrBasemap;
  const bool network = mobileKinds && own.network == 1;
  const bool referenceAll = own.referenceAllData == T;
  run.consolidateOnly = own.consolidateOnly != 0;
  // Nothing to upload when only the data is wanted.
  const bool upload = o.saveToPortal != 0 && !run.consolidateOnly;

  // Checked before anything is written: no package over an input; a consolidate-only folder is
  // missing or empty.
  bool folderMissing = false;
  if (run.consolidateOnly) {
    if (win::FAILED(hr = CheckConsolidationFolder(host::String(packagePath), &folderMissing))) return hr;
  } else if (win::FAILED(hr = CheckPackagePath(bundle, bundle.packagePath, {}, options,
                                                DocumentsRead(maps.paths, own.locators.get())))) {
    return hr;
  }

  StartBuild(bundle, kBeginLine, trackCancel);
  DescribeItemFromMap(bundle, maps.metadataMap);

  if (win::FAILED(hr = SetInputDocuments(bundle, maps.paths))) return hr;
  if (win::FAILED(hr = PrepareOutput(bundle, upload, kind.uploadSuffix))) return hr;

  // The stage: the caller's folder, or a numbered one beside the package.
  if (run.consolidateOnly) {
    if (win::FAILED(hr = UseConsolidationFolder(run, host::String(packagePath), folderMissing))) return hr;
    ShowProgressText(bundle.trackCancel.get(), IDS_PREPARING_DATA);
    if ((hr = run.Guard(false)) != win::S_OK) return hr;
  } else if ((hr = CreateStage(bundle, true)) != win::S_OK) {
    return hr;
  }

  // The maps into the stage: by reference, or consolidated by the host.
  win::VARIANT_BOOL capability[6] = {F, F, F, F, F, F};
  if (referenceAll) {
    run.Log(host::kSharingStatusProgress, kByReferenceCode, true);
    hr = StageMapDocuments(bundle, mapPaths, o.userData.get(), bundle.trackCancel.get(), o.supportRuntime);
    if (win::FAILED(hr)) return run.consolidateOnly ? run.Fail(hr) : hr;
  } else {
    run.Log(host::kSharingStatusProgress, kConsolidatingCode, false);
    run.Log(host::kSharingStatusProgress, kConsolidatingDataCode, true);
    WritePackagerLog(u"Ready to consolidate data");
    {
      host::ConsolidateProjectClass consolidation;
      hr = consolidation.ConsolidateMaps(
          mapPaths, o.includeAllData, o.includeQDX, bundle.stageLocation.c_str(), o.extent.get(), o.applyExtentQDXOnly,
          o.selectRelatedTables, o.referenceOnlineContent, o.schemaOnly, F, F, o.supportRuntime, o.fromGPTool,
          own.preserveSQLite, own.consolidateToOneFGDB, keyword.c_str(), o.userData.get(), bundle.trackCancel.get(),
          consolidationReference.get(), own.textureType.c_str(), &capability[0], &capability[1], &capability[2],
          &capability[3], &capability[4], &capability[5]);
    }
    if (win::FAILED(hr)) return run.ConsolidationFailed(hr, true);
    run.Log(host::kSharingStatusProgress, kConsolidatedCode, false);
  }
  if ((hr = run.Guard(true)) != win::S_OK) return hr;
  host::Variant publishedOption;
  const bool published = ReadOption(options, PublishedMapKeyName(), &publishedOption) &&
                         publishedOption.Is(win::VT_BOOL) && publishedOption.get()->boolVal == T;

  // Mobile definitions; they never decide the build.
  if (vectorMode3) {
    host::BString warnings;
    if (win::SUCCEEDED(CreateMobileMapDefinitions(bundle.stageLocation.c_str(), o.isMobileScenePackage, warnings.put()))) {
      if (!warnings.IsEmpty()) TellDefinitionWarnings(warnings.ToString());
    } else {
      WritePackagerLog(u"Unable to create GDB_ServiceItems table");
    }
  }

  // Locators.
  ComPtr<host::IPropertySet> locatorList;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_PropertySet, &locatorList)) || !locatorList)
    return run.Fail(win::E_FAIL);
  LocatorResult locators;
  if (own.locators && mobileOrBasemap) {
    win::LONG count = 0;
    if (win::FAILED(hr = own.locators->get_Count(&count))) return run.Fail(hr);
    host::IGeometry* clip = own.clipFeatures == T ? o.extent.get() : nullptr;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element;
      if (win::FAILED(hr = own.locators->get_Element(i, element.put()))) return run.Fail(hr);
      ComPtr<host::ILocator> locator = element ? element.As<host::ILocator>() : ComPtr<host::ILocator>();
      if (locator && (hr = AddLocator(run, locator.get(), clip, locatorList.get(), &locators)) != win::S_OK) return hr;
    }
  }
  if ((hr = run.Guard(true)) != win::S_OK) return hr;
  bundle.ReleaseStageGeodatabases();

  if (network && win::FAILED(hr = PrepareNetworks(bundle))) return run.Fail(hr);
  if ((hr = run.Guard(false)) != win::S_OK) return hr;
  bundle.ReleaseStageGeodatabases();
  if (vectorMode3 && win::FAILED(RunCompressFileGeodatabaseData(bundle, bundle.stageLocation.c_str()))) {
    WritePackagerLog(u"Unable to compress vector data");
    run.Log(host::kSharingStatusProgress, kVectorCompressionFailedCode, true);
  }

  if (run.consolidateOnly) {
    ShowProgressText(bundle.trackCancel.get(), IDS_FINISHING_PACKAGE);
    WritePackagerLog(kFinishLine);
    run.Log(host::kSharingStatusProgress, kFinishedCode, true);
    return win::S_OK;
  }

  // Older releases, the runtime document, the content and thumbnail, the item files.
  if ((hr = AfterConsolidation(bundle, o.versions.get(), o.packageForMobile, referenceAll)) != win::S_OK) return hr;
  const bool inRange = AnyVersionInRange(o.versions.get());
  if (o.supportRuntime && inRange && !maps.metadataMap.IsEmpty()) SaveRuntimeMapDocument(bundle, maps.metadataMap);
  if (own.thumbnailGiven) bundle.thumbnailPicture = own.thumbnail;
  bundle.itemType = kind.itemType;
  ThumbnailFromInputsScope thumbnail(bundle);
  if (win::FAILED(hr = thumbnail.Create())) return bundle.CleanupOnError(hr);

  hr = MakeItemInfo(bundle, o.supportRuntime == T && inRange, referenceAll, network, locators.consolidated, published,
                    capability[5] != 0, locators.newerFormat, false, capability[4] != 0, capability[3] != 0,
                    capability[2] != 0, capability[1] != 0, capability[0] != 0, locatorList.get(), nullptr);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  // The upload's extent is the content's, taken before compression lets go of it.
  UploadRequest request;
  if (upload) {
    request.itemType = kind.portalType;
    request.folderId = o.serverFolderItemID.ToString();
    SetUploadExtent(bundle, &request);
    request.beforeUploadCall = [&] { run.Log(host::kSharingStatusProgress, kUploadingCode, true); };
    request.uploadCallFailed = [&] { run.Log(host::kSharingStatusFailure, kUploadFailedCode, true); };
  }

  // The current-release folder: a mobile package is read from its root, so it goes unless it
  // holds the maps staged by reference; the other kinds keep it as the release list says.
  CompressSteps steps;
  steps.prefer7z = !vectorMode3;
  steps.beforeCompress = [&] {
    if (o.packageForMobile && !referenceAll) {
      const host::String current = CurrentReleaseFolderPath(bundle);
      if (DirectoryExists(current.c_str())) DeleteFolderTreeWithRetry(current.c_str());
    }
    run.Log(host::kSharingStatusProgress, kCompressingCode, true);
  };
  if ((hr = CompressBuild(bundle, referenceAll ? nullptr : o.versions.get(), o.packageForMobile, nullptr, steps)) !=
      win::S_OK) {
    if (hr == E_PACKAGE_COMPRESS_FAILED) run.Log(host::kSharingStatusFailure, kCompressFailedCode, true);
    return hr;
  }
  if (upload && win::FAILED(hr = UploadPackage(bundle, options, request))) return hr;
  if (win::FAILED(hr = FinishBuild(bundle, upload, kFinishLine))) return hr;
  run.Log(host::kSharingStatusProgress, kFinishedCode, true);
  return win::S_OK;
}

}  // namespace kest
