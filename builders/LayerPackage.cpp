#include "builders/LayerPackage.h"

#include <string>
#include <vector>

#include "builders/ExtentsAndDocuments.h"
#include "builders/OlderReleases.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/LayerFiles.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/plotvane/CIM.h"
#include "host/remora/SharingLogger.h"
#include "iteminfo/Extents.h"
#include "iteminfo/ItemKinds.h"
#include "iteminfo/PackageItemInfo.h"
#include "kestGeoprocessing.h"
#include "module/BaseArray.h"
#include "module/SimpleEnumerator.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kFunction = u"Bundlewright::PackageLayers()";
constexpr const char16_t* kBeginLine = u"****Beging Layer Package****";
constexpr const char16_t* kFinishLine = u"****Finished Layer Package****";

// Sharing-log codes, in the order of the build.
constexpr uint32_t kStartCode = 10150;
constexpr uint32_t kOptionsCode = 10139;
constexpr uint32_t kConsolidatingCode = 10151;
constexpr uint32_t kConsolidatingDataCode = 10160;
constexpr uint32_t kConsolidatedCode = 10152;
constexpr uint32_t kItemFilesCode = 10153;
constexpr uint32_t kCompressingCode = 10057;
constexpr uint32_t kCompressFailedCode = 10145;
constexpr uint32_t kUploadingCode = 10146;
constexpr uint32_t kUploadFailedCode = 10147;
constexpr uint32_t kFinishedCode = 10148;

// The releases a layer package writes folders for besides the current one: from the first
// with a folder of its own up to the last before the current release.
constexpr win::LONG kFirstFolderRelease = 100;
constexpr win::LONG kLastFolderRelease = 369;

constexpr int kMaxLayerDepth = 64;

void LogEntry(Bundlewright& bundle, win::LONG status, uint32_t code, bool flag) {
  if (!bundle.sharingContextOn) return;
  bundle.sharingLogger.Log(bundle.isSubService ? bundle.serviceName.c_str() : u"", 1, status, code, nullptr, flag,
                           kFunction);
}

void LogEntryText(Bundlewright& bundle, win::LONG status, const host::String& text, bool flag) {
  if (!bundle.sharingContextOn) return;
  bundle.sharingLogger.Log(bundle.isSubService ? bundle.serviceName.c_str() : u"", 1, status, text.c_str(), nullptr,
                           flag, kFunction);
}

// ---- what the layers are read from -------------------------------------------------------------

// Appends the document and the data source of layer and of every layer below it.
void AddLayerSources(host::IMELayer* layer, std::vector<host::String>& files, int depth) {
  if (!layer || depth > kMaxLayerDepth) return;
  ComPtr<host::ICIMDefinition> definition;
  if (win::SUCCEEDED(layer->GetDefinition(definition.put())) && definition) {
    host::BString document, data;
    if (auto origin = definition.As<host::ICIMDefinitionOrigin>(); origin && origin->get_DocumentPath(document.put()) == win::S_OK)
      files.push_back(document.ToString());
    if (definition->GetDataSourceFullPath(data.put()) == win::S_OK) files.push_back(data.ToString());
  }
  ComPtr<host::ICompositeLayer> group;
  win::LONG count = 0;
  if (win::FAILED(layer->QueryInterface(group.put())) || !group || win::FAILED(group->get_Count(&count))) return;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<host::IMELayer> child;
    if (win::SUCCEEDED(group->get_Layer(i, child.put()))) AddLayerSources(child.get(), files, depth + 1);
  }
}

// What the layers are read from: their documents and data sources.
std::vector<host::String> LayerInputs(host::IArray* layers) {
  std::vector<host::String> inputs;
  win::LONG count = 0;
  if (win::SUCCEEDED(layers->get_Count(&count))) {
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element;
      if (win::SUCCEEDED(layers->get_Element(i, element.put())) && element)
        if (auto layer = element.As<host::IMELayer>()) AddLayerSources(layer.get(), inputs, 0);
    }
  }
  return inputs;
}

// ---- the item's texts ---------------------------------------------------------------------------

// The first layer's description and credits; with two or more layers that are not uploaded the
// caller's package description instead of the layer's; then each text the caller set on the
// object. The title is the package's base name.
void DescribePackage(Bundlewright& bundle, host::IArray* layers, bool upload, const host::String& packageDescription) {
  ItemDescription& d = bundle.itemDescription;
  win::LONG count = 0;
  layers->get_Count(&count);
  ComPtr<win::IUnknown> first;
  if (count > 0 && win::SUCCEEDED(layers->get_Element(0, first.put())) && first && first.As<host::IMELayer>()) {
    if (auto properties = first.As<host::ILayerProperties>()) {
      host::BString description, credits;
      properties->get_Description(description.put());
      properties->get_Credits(credits.put());
      d.description = description.ToString();
      d.accessInformation = credits.ToString();
    }
  }
  if (count >= 2 && !upload) d.description = packageDescription;
  if (!bundle.summaryOverride.IsEmpty()) d.summary = bundle.summaryOverride;
  if (!bundle.tagsOverride.IsEmpty()) d.tags = bundle.tagsOverride;
  if (!bundle.descriptionOverride.IsEmpty()) d.description = bundle.descriptionOverride;
  if (!bundle.creditsOverride.IsEmpty()) d.accessInformation = bundle.creditsOverride;
  if (!bundle.useLimitationsOverride.IsEmpty()) d.licenseInfo = bundle.useLimitationsOverride;
  d.title = bundle.packagePath.GetBaseName();
}

// The options only this builder reads.
struct LayerOptions {
  host::String packageDescription;
  bool preserveSQLite = false;
};

LayerOptions ReadLayerOptions(host::IPropertySet* options) {
  LayerOptions out;
  if (!options) return out;
  host::Variant description, preserve;
  if (win::SUCCEEDED(options->GetProperty(u"PackageDescription", description.put())) && description.Is(win::VT_BSTR))
    out.packageDescription = host::String(description.get()->bstrVal);
  if (win::SUCCEEDED(options->GetProperty(PreserveSQLiteKeyName(), preserve.put())) && preserve.Is(win::VT_BOOL))
    out.preserveSQLite = preserve.get()->boolVal != 0;
  return out;
}

// The options of a build without a property set: the per-user "LPK" key.
HRESULT ReadRegistryOptions(Bundlewright& bundle, PackageOptions& o) {
  RegistryPackageOptions read = bundle.GetLayerRegistryOptions();
  o.saveToPortal = read.saveToPortal;
  o.includeQDX = read.includeQDX;
  o.schemaOnly = read.schemaOnly;
  o.applyExtentQDXOnly = o.includeQDX;
  o.includeAllData = win::VARIANT_FALSE;
  if (read.versions.empty()) return win::S_OK;
  ComPtr<host::IIntegerArray> versions;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_IntegerArray, &versions)) || !versions) return win::S_OK;
  for (kestTerrixVersion code : read.versions) {
    HRESULT hr = versions->Add(static_cast<win::LONG>(code));
    if (win::FAILED(hr)) return hr;
  }
  o.versions = versions;
  return win::S_OK;
}

// ---- release folders ---------------------------------------------------------------------------

// The codes of the list that get a folder of their own here, in list order, one per folder (the
// first code that names a folder wins it).
std::vector<kestTerrixVersion> FolderReleases(const Bundlewright& bundle, host::IIntegerArray* versions) {
  std::vector<kestTerrixVersion> out;
  std::vector<host::String> folders;
  win::LONG count = 0;
  if (!versions || win::FAILED(versions->get_Count(&count))) return out;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG code = 0;
    if (win::FAILED(versions->get_Element(i, &code)) || code < kFirstFolderRelease || code > kLastFolderRelease)
      continue;
    const auto release = static_cast<kestTerrixVersion>(code);
    const host::String folder = VersionFolderPath(bundle, release, win::VARIANT_FALSE);
    bool taken = false;
    for (const host::String& f : folders) taken = taken || f.EqualsNoCase(folder);
    if (taken) continue;
    folders.push_back(folder);
    out.push_back(release);
  }
  return out;
}

void DeleteFolderTree(const host::String& folder) {
  if (folder.IsEmpty() || host::File::DeleteDirectory(folder.c_str())) return;
  if (ClearAttributesRecursive(folder.c_str())) host::File::DeleteDirectory(folder.c_str());
}

// ---- schema-only packages -----------------------------------------------------------------------

// The caller's user files, staged by the consolidation into "commondata/userdata", carried into
// the same folder of the schema packages' stage. A file that cannot be carried fails the build.
HRESULT CarryUserData(const host::String& from, const host::String& to) {
  host::FileSystemPath source(from), target(to);
  source.Append(u"commondata").Append(u"userdata");
  target.Append(u"commondata").Append(u"userdata");
  host::DirectoryCursor cursor(source.c_str());
  while (cursor.Next()) {
    if (!cursor.IsFile()) continue;  // the consolidation stages files only
    if (!host::File::CreateDirectoryW(target.c_str())) return win::E_FAIL;
    if (!win::CopyFileW(cursor.GetFullPath().c_str(), target.Joined(cursor.GetName().u16()).c_str(), win::FALSE))
      return win::HResultFromLastError();
  }
  if (cursor.Failed() && cursor.Error() != win::ERROR_FILE_NOT_FOUND && cursor.Error() != win::ERROR_PATH_NOT_FOUND)
    return win::HRESULT_FROM_WIN32(cursor.Error());
  return win::S_OK;
}

// One schema package into folder for the release. Only a whole package counts: a stop of the
// tracker becomes E_ABORT, any other result but S_OK a failure.
HRESULT WriteSchemaPackage(Bundlewright& bundle, IFeatureDefinitionPackageManagerX* manager, const host::String& folder,
                           host::IEnumMELayer* layers, kestTerrixVersion release, const PackageOptions& o) {
  if (!host::File::IsDirectory(folder.c_str()) && !host::File::CreateDirectoryW(folder.c_str())) return win::E_FAIL;
  host::BString out(folder);
  HRESULT hr = manager->CreateFeatureDefinitionPackage(out.get(), layers, nullptr, nullptr, nullptr, nullptr,
                                                       win::VARIANT_FALSE, release, o.binaryReferences.get(),
                                                       o.binaryReferencePaths.get(), bundle.trackCancel.get());
  if (hr == win::S_OK) return win::S_OK;
  if (hr == win::S_FALSE) return win::E_ABORT;
  return win::FAILED(hr) ? hr : win::E_FAIL;
}

// Replaces the consolidated data by schema packages: a second stage receives the caller's user
// files and one schema package of the consolidated layers per release folder (the current
// release's too, unless a release of the list wrote it), the consolidation's stage goes, and the
// layer lists become those of the current release's schema package. S_OK, or the build's
// result after the cleanup (both stages removed).
HRESULT WriteSchemaPackages(Bundlewright& bundle, const PackageOptions& o, ComPtr<host::ISet>& layerList,
                            ComPtr<host::ISet>& flatList) {
  const host::String first = bundle.stageLocation;
  HRESULT hr = bundle.CreateStageLocation(false);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  auto fail = [&](HRESULT failure) {
    DeleteFolderTree(first);
    return bundle.CleanupOnError(failure);
  };

  const host::String current = CurrentReleaseFolderPath(bundle);
  if (!host::File::CreateDirectoryW(current.c_str())) return fail(win::E_FAIL);
  if (win::FAILED(hr = CarryUserData(first, bundle.stageLocation))) return fail(hr);

  ComPtr<IFeatureDefinitionPackageManagerX> manager;
  if (win::FAILED(host::QvCreateInstance(CLSID_FeatureDefinitionPackageManagerX, &manager)) || !manager)
    return fail(win::E_FAIL);
  {
    // The layer list keeps the layers alive while the enumerator hands them out.
    BaseArray<host::IMELayer*> items;
    std::vector<ComPtr<host::IMELayer>> held;
    layerList->Reset();
    ComPtr<win::IUnknown> element;
    while (layerList->Next(element.put()) == win::S_OK) {
      if (auto layer = element.As<host::IMELayer>()) {
        if (!items.Add(layer.get())) return fail(win::E_OUTOFMEMORY);
        held.push_back(layer);
      }
    }
    ComPtr<host::IEnumMELayer> enumerator;
    if (win::FAILED(hr = LayerEnumerator::Create(items, false, enumerator.put()))) return fail(hr);

    bool currentWritten = false;
    for (kestTerrixVersion release : FolderReleases(bundle, o.versions.get())) {
      const host::String folder = VersionFolderPath(bundle, release, win::VARIANT_FALSE);
      if ((hr = WriteSchemaPackage(bundle, manager.get(), folder, enumerator.get(), release, o)) != win::S_OK)
        return fail(hr);
      currentWritten = currentWritten || folder == current;
    }
    if (!currentWritten &&
        (hr = WriteSchemaPackage(bundle, manager.get(), current, enumerator.get(), kItemDefaultVersion, o)) != win::S_OK)
      return fail(hr);
  }
  layerList->RemoveAll();
  layerList = nullptr;
  flatList = nullptr;
  DeleteFolderTree(first);

  ComPtr<win::IUnknown> layers, all;
  host::BString folder(current);
  if (win::FAILED(hr = CollectLayerFileDefinitions(bundle, folder.get(), layers.put(), all.put())))
    return bundle.CleanupOnError(hr);
  layerList = layers.As<host::ISet>();
  flatList = all.As<host::ISet>();
  return layerList && flatList ? win::S_OK : bundle.CleanupOnError(win::E_FAIL);
}

// Copies of the content for the releases of the list that have a folder of their own, each
// rebuilt for its release.
HRESULT WriteReleaseFolders(Bundlewright& bundle, host::IIntegerArray* versions) {
  for (kestTerrixVersion release : FolderReleases(bundle, versions)) {
    HRESULT hr = CreateVersionFolder(bundle, release, win::VARIANT_FALSE, false, false);
    if (win::FAILED(hr)) return hr;
  }
  return win::S_OK;
}

// The staged layers that are layers of the host's document model become content items.
void AddContentItems(Bundlewright& bundle, host::ISet* flatList) {
  if (!bundle.contentItems || !flatList) return;
  flatList->Reset();
  ComPtr<win::IUnknown> element;
  while (flatList->Next(element.put()) == win::S_OK) {
    auto layer = element.As<host::IMELayer>();
    ComPtr<host::ICIMDefinition> definition;
    if (layer && win::SUCCEEDED(layer->GetDefinition(definition.put())) && definition)
      bundle.contentItems->Add(layer.get());
  }
}

bool QueryExtent(host::IEnvelope* envelope, UploadRequest& request) {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  if (!envelope || win::FAILED(envelope->get_IsEmpty(&empty)) || empty ||
      win::FAILED(envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax)))
    return false;
  request.xmin = xmin, request.ymin = ymin, request.xmax = xmax, request.ymax = ymax;
  return true;
}

}  // namespace

HRESULT PackageLayers(Bundlewright& bundle, host::IArray* layers, win::BSTR packagePath, host::IPropertySet* options,
                      host::ITrackCancel* trackCancel) {
  ResetRunState(bundle);
  if (!layers) return win::E_INVALIDARG;
  bundle.packagePath = host::FileSystemPath(packagePath);
  if (win::SysStringLen(packagePath) == 0) return win::E_INVALIDARG;
  // No output over an input: the package would replace a layer file, data or a user file.
  HRESULT hr = CheckPackagePath(bundle, bundle.packagePath, {}, options, LayerInputs(layers));
  if (win::FAILED(hr)) return hr;

  OpenSharingEntry(bundle, options, packagePath, kStartCode, kFunction);
  LogEntry(bundle, host::kSharingStatusProgress, kOptionsCode, false);

  // Options.
  PackageOptions o;
  o.extent = nullptr;
  hr = options ? bundle.GetPropertySetOptions(options, o, true) : ReadRegistryOptions(bundle, o);
  if (win::FAILED(hr)) return hr;
  const LayerOptions layerOptions = ReadLayerOptions(options);
  const bool upload = o.saveToPortal != 0;
  const bool schemaOnly = o.schemaOnly != 0;

  StartBuild(bundle, kBeginLine, trackCancel);
  DescribePackage(bundle, layers, upload, layerOptions.packageDescription);

  // Inputs: no documents; the layers, flattened, are the first content items.
  if (!bundle.inputDocuments) return win::E_FAIL;
  if (win::FAILED(hr = bundle.inputDocuments->RemoveAll())) return hr;
  if (bundle.contentItems) {
    bundle.contentItems->RemoveAll();
    win::LONG count = 0;
    layers->get_Count(&count);
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element;
      if (win::SUCCEEDED(layers->get_Element(i, element.put())) && element)
        if (auto layer = element.As<host::IMELayer>()) CollectByReferenceSublayers(layer.get(), bundle.contentItems.get());
    }
  }

  if (win::FAILED(hr = PrepareOutput(bundle, upload, u".lpkx"))) return hr;
  if ((hr = CreateStage(bundle, false)) != win::S_OK) return hr;

  // The host stages the layers as layer files, with their data (or, schema-only, empty copies of
  // their geodatabases).
  WritePackagerLog(u"Ready to consolidate data");
  LogEntry(bundle, host::kSharingStatusProgress, kConsolidatingCode, false);
  LogEntry(bundle, host::kSharingStatusProgress, kConsolidatingDataCode, true);
  {
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLayers(
        layers, o.includeAllData, o.includeQDX, bundle.stageLocation.c_str(), o.extent.get(), o.applyExtentQDXOnly,
        o.selectRelatedTables, o.schemaOnly, o.supportRuntime, o.fromGPTool,
        layerOptions.preserveSQLite ? win::VARIANT_TRUE : win::VARIANT_FALSE, o.configKeyword.c_str(),
        o.excludeComplexLayerData, o.userData.get(), bundle.trackCancel.get(), o.binaryReferences.get(),
        o.binaryReferencePaths.get());
  }
  if (win::FAILED(hr)) {
    return ConsolidationFailed(bundle, hr, [&](const host::String& text) {
      LogEntryText(bundle, host::kSharingStatusFailure, text, true);
    });
  }
  WritePackagerLog(u"Finished data consolidation");
  LogEntry(bundle, host::kSharingStatusProgress, kConsolidatedCode, false);

  // A package that lacks a release folder it was asked for is no success.
  if (!schemaOnly && win::FAILED(hr = WriteReleaseFolders(bundle, o.versions.get()))) return bundle.CleanupOnError(hr);

  // The staged layer files, loaded again.
  ComPtr<host::ISet> layerList, flatList;
  {
    ComPtr<win::IUnknown> top, all;
    host::BString current(CurrentReleaseFolderPath(bundle));
    if (win::FAILED(hr = CollectLayerFileDefinitions(bundle, current.get(), top.put(), all.put())))
      return bundle.CleanupOnError(hr);
    layerList = top.As<host::ISet>();
    flatList = all.As<host::ISet>();
    if (!layerList || !flatList) return bundle.CleanupOnError(win::E_FAIL);
  }
  if (schemaOnly && (hr = WriteSchemaPackages(bundle, o, layerList, flatList)) != win::S_OK) return hr;

  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);
  AddContentItems(bundle, flatList.get());
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;

  // Item files.
  if (options) ReadThumbnailPictureOption(bundle, options);
  ComPtr<host::IEnvelope> envelope;
  if (o.extent) o.extent->get_Envelope(envelope.put());
  LogEntry(bundle, host::kSharingStatusProgress, kItemFilesCode, false);
  if (win::FAILED(hr = MakeLayerItemInfo(bundle, schemaOnly, schemaOnly ? envelope.get() : nullptr)))
    return bundle.CleanupOnError(hr);

  // The upload's extent is taken before compression lets go of the content items: the caller's
  // extent for schema packages, which have no data to measure.
  UploadRequest request;
  if (upload) {
    request.itemType = kPortalLayerPackage;
    request.folderId = o.serverFolderItemID.ToString();
    request.withDescription = false;
    if (schemaOnly) {
      QueryExtent(envelope.get(), request);
    } else {
      ComPtr<host::IEnvelope> union84;
      if (bundle.contentItems && win::SUCCEEDED(GetUnionExtentInWGS84(bundle.contentItems.get(), union84.put())))
        QueryExtent(union84.get(), request);
    }
  }
  layerList->RemoveAll();
  flatList->RemoveAll();
  layerList = nullptr;
  flatList = nullptr;

  CompressSteps steps;
  steps.beforeCompress = [&] { LogEntry(bundle, host::kSharingStatusProgress, kCompressingCode, true); };
  if ((hr = CompressBuild(bundle, o.versions.get(), win::VARIANT_FALSE, nullptr, steps)) != win::S_OK) {
    if (hr == E_PACKAGE_COMPRESS_FAILED) LogEntry(bundle, host::kSharingStatusFailure, kCompressFailedCode, true);
    return hr;
  }

  if (upload) {
    LogEntry(bundle, host::kSharingStatusProgress, kUploadingCode, true);
    if (win::FAILED(hr = UploadPackage(bundle, options, request))) {
      LogEntry(bundle, host::kSharingStatusFailure, kUploadFailedCode, true);
      return hr;
    }
  }
  if (win::FAILED(hr = FinishBuild(bundle, upload, kFinishLine))) return hr;
  LogEntry(bundle, host::kSharingStatusProgress, kFinishedCode, true);
  return win::S_OK;
}

}  // namespace kest
