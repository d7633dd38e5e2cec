#include "builders/OfflineMap.h"

#include <unistd.h>

#include <vector>

#include "archive/C7ZipReader.h"
#include "builders/ExtentsAndDocuments.h"
#include "builders/MapCommon.h"
#include "builders/PathGuard.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/gptools/OfflineSession.h"
#include "host/locators/Locators.h"
#include "host/objects/json/JSON.h"
#include "host/objects/streams/Streams.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "kestGeoprocessing.h"
#include "module/Helpers.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kBeginLine = u"****Beging Offline Map Creation****";
constexpr const char16_t* kRuntimeFolder = u"v101";
constexpr win::LONG kCloseRelease = 370;

// The options of an offline map, each counting only with its own type.
struct OfflineOptions {
  bool basemapOutput = false;
  bool network = false;
  int32_t vectorData = 1;
};

OfflineOptions ReadOfflineOptions(host::IPropertySet* options) {
  OfflineOptions out;
  host::Variant value;
  if (win::SUCCEEDED(options->GetProperty(u"BasemapOutput", value.put())) && value.Is(win::VT_BOOL))
    out.basemapOutput = value.get()->boolVal != 0;
  host::Variant network;
  if (win::SUCCEEDED(options->GetProperty(u"Network", network.put())) && network.Is(win::VT_I4))
    out.network = network.get()->lVal == 1;
  host::Variant vector;
  if (win::SUCCEEDED(options->GetProperty(u"VectorData", vector.put())) && vector.Is(win::VT_I4))
    out.vectorData = vector.get()->lVal;
  return out;
}

// The "Extent" option when it is a geometry that is not empty.
ComPtr<host::IGeometry> ReadExtentOption(host::IPropertySet* options) {
  host::Variant value;
  if (win::FAILED(options->GetProperty(u"Extent", value.put())) || !value.Is(win::VT_UNKNOWN) || !value.get()->punkVal)
    return nullptr;
  ComPtr<host::IGeometry> geometry;
  if (win::FAILED(value.get()->punkVal->QueryInterface(win::uuidof<host::IGeometry>(), geometry.put_void())) ||
      !geometry)
    return nullptr;
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  if (win::FAILED(geometry->get_IsEmpty(&empty)) || empty != win::VARIANT_FALSE) return nullptr;
  return geometry;
}

host::String ElementText(host::IStringArray* list, win::LONG index) {
  host::BString text;
  if (win::FAILED(list->get_Element(index, text.put()))) return {};
  return text.ToString();
}

// The spatial reference of the first map that opens and has one.
ComPtr<host::ISpatialReference> FirstSpatialReference(host::IStringArray* mapPaths, win::LONG count) {
  for (win::LONG i = 0; i < count; ++i) {
    host::String path = ElementText(mapPaths, i);
    host::LayerMapHelperClass helper;
    if (win::FAILED(helper.OpenMap(path.c_str()))) continue;
    ComPtr<host::ISpatialReference> reference;
    HRESULT hr = helper.GetSpatialRef(win::VARIANT_FALSE, win::VARIANT_FALSE, win::VARIANT_FALSE, reference.put());
    helper.CloseMap(kCloseRelease);
    if (hr == win::S_OK && reference) return reference;
  }
  return nullptr;
}

// The network pass: every layer of every map of the staged map document must know its dataset.
HRESULT CheckNetworkDatasets(const host::String& mapx) {
  host::LayerMapHelperClass helper;
  HRESULT hr = helper.OpenMap(mapx.c_str());
  if (win::FAILED(hr)) return hr;
  ComPtr<host::IStringArray> maps;
  hr = helper.GetMaps(maps.put());
  win::LONG mapCount = 0;
  if (win::SUCCEEDED(hr) && maps) hr = maps->get_Count(&mapCount);
  for (win::LONG m = 0; win::SUCCEEDED(hr) && m < mapCount; ++m) {
    host::String map = ElementText(maps.get(), m);
    ComPtr<host::IStringArray> layers;
    hr = helper.GetLayers(map.c_str(), layers.put());
    win::LONG layerCount = 0;
    if (win::SUCCEEDED(hr) && layers) hr = layers->get_Count(&layerCount);
    for (win::LONG l = 0; win::SUCCEEDED(hr) && l < layerCount; ++l) {
      host::String layer = ElementText(layers.get(), l);
      host::BString dataset;
      hr = helper.GetLayerDatasetName(layer.c_str(), dataset.put());
    }
  }
  helper.CloseMap(kCloseRelease);
  return win::FAILED(hr) ? hr : win::S_OK;
}

// A locator object: consolidated into its own folder below "locator" and prepared.
HRESULT AddLocatorObject(Bundlewright& bundle, host::ILocator* locator, host::IStringArray* mapPaths,
                         host::IGeometry* extent) {
  ComPtr<host::ILocatorName> name;
  HRESULT hr = locator->get_LocatorName(name.put());
  if (win::SUCCEEDED(hr) && !name) hr = win::E_FAIL;
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  host::BString text;
  if (win::FAILED(hr = locator->get_Name(text.put()))) return bundle.CleanupOnError(hr);

  host::BString folder;
  if (win::FAILED(hr = MakeLocatorFolder(bundle, text.ToString(), &folder))) return bundle.CleanupOnError(hr);

  // The locator is clipped to the option's extent, else to the first map's.
  ComPtr<host::IGeometry> clip;
  if (extent) {
    ComPtr<host::IEnvelope> envelope;
    if (win::SUCCEEDED(extent->get_Envelope(envelope.put())) && envelope)
      envelope->QueryInterface(win::uuidof<host::IGeometry>(), clip.put_void());
  } else {
    host::LayerMapHelperClass helper;
    if (win::SUCCEEDED(helper.OpenMap(ElementText(mapPaths, 0).c_str()))) {
      ComPtr<host::IEnvelope> envelope;
      if (helper.GetExtent(envelope.put()) == win::S_OK && envelope)
        envelope->QueryInterface(win::uuidof<host::IGeometry>(), clip.put_void());
      helper.CloseMap(kCloseRelease);
    }
  }
  {
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLocator(name.get(), win::VARIANT_TRUE, folder.c_str(), nullptr,
                                          bundle.trackCancel.get(), clip.get());
  }
  if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);
  WritePackagerLog(u"Finished data consolidation");
  // The runtime copy ("v101"); a folder that does not open has nothing to prepare.
  const host::String runtime = host::FileSystemPath(folder.ToString()).Joined(kRuntimeFolder).GetPathString();
  if (win::FAILED(hr = PrepareRuntimeLocators(bundle, runtime, RuntimePreparation{}))) return bundle.CleanupOnError(hr);
  return win::S_OK;
}

HRESULT AddLocator(Bundlewright& bundle, host::IPropertySet* options, host::IStringArray* mapPaths,
                   host::IGeometry* extent) {
  host::Variant value;
  if (win::FAILED(options->GetProperty(u"Locator", value.put()))) return win::S_OK;
  if (value.Is(win::VT_UNKNOWN)) {
    ComPtr<host::ILocator> locator;
    if (!value.get()->punkVal ||
        win::FAILED(value.get()->punkVal->QueryInterface(win::uuidof<host::ILocator>(), locator.put_void())) ||
        !locator)
      return win::S_OK;
    return AddLocatorObject(bundle, locator.get(), mapPaths, extent);
  }
  if (!value.Is(win::VT_BSTR)) return win::S_OK;
  const host::String path(value.get()->bstrVal);
  if (path.IsEmpty() || !host::FileStat(path.c_str()).IsFile()) return bundle.CleanupOnError(win::E_INVALIDARG);
  host::Variant byRef;
  const bool byReference = win::SUCCEEDED(options->GetProperty(u"LocatorByRef", byRef.put())) &&
                           byRef.Is(win::VT_BOOL) && byRef.get()->boolVal == win::VARIANT_TRUE;
  return byReference ? WriteLocatorReference(bundle, path) : UnpackLocatorPackage(bundle, path);
}

void DeleteFolderWithRetry(const host::String& folder) {
  if (host::File::DeleteDirectory(folder.c_str())) return;
  if (ClearAttributesRecursive(folder.c_str())) host::File::DeleteDirectory(folder.c_str());
}

HRESULT LastErrorOr(HRESULT fallback) {
  const win::DWORD error = win::GetLastError();
  return error ? win::HRESULT_FROM_WIN32(error) : fallback;
}

// The chain of environment levels the host builds after a consolidation: the first told the
// chain's depth, each next the one before; let go again at once.
void BuildEnvironmentChain() {
  ComPtr<host::IGPEnvironmentLevel> previous;
  for (int i = 0; i < 4; ++i) {
    ComPtr<host::IGPEnvironmentLevel> level;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_GPEnvironmentLevel, &level)) || !level) return;
    if (i == 0)
      level->put_Depth(4);
    else
      level->putref_Parent(previous.get());
    previous = level;
  }
}

}  // namespace

host::String OfflineConfigurationKeyword(bool network, int32_t vectorData, bool basemapOutput) {
  host::String keyword = u"OLM";
  if (network) keyword += u":NETWORKONLY";
  switch (vectorData) {
    case 0: keyword += u":READONLY"; break;
    case 1: keyword += u":VECTORONLY"; break;
    case 2: keyword += u":VECTORONLY:DELETEFIELDS:READONLY"; break;
    default: keyword += u":VECTORONLY:READONLY"; break;
  }
  if (basemapOutput) keyword += u":BASEMAP";
  return keyword;
}

HRESULT CreateOfflineMapInternal(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                                 host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  if (!mapPaths || !options) return win::E_INVALIDARG;
  bundle.InitializeSharingContext(options, outputFolder);
  win::LONG count = 0;
  HRESULT hr = mapPaths->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  if (count == 0) return win::E_INVALIDARG;
  ComPtr<host::ISpatialReference> reference = FirstSpatialReference(mapPaths, count);

  host::FileSystemPath output(outputFolder);
  output.RemoveTrailingSeparator();
  bundle.packagePath = output;
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;
  WritePackagerLog(kBeginLine);
  WritePackagerLog(bundle.packagePath.GetPathString());
  bundle.trackCancel = ComPtr<host::ITrackCancel>(trackCancel);
  ShowProgressText(bundle.trackCancel.get(), IDS_PREPARING_TO_PACKAGE);

  if (win::FAILED(hr = bundle.NewPackageID())) return hr;
  const OfflineOptions o = ReadOfflineOptions(options);
  // The staging folder lies beside the output folder: without one it would take the output
  // folder's own place.
  if (!DirectoryExists(output.c_str())) win::SHCreateDirectoryExW(nullptr, output.c_str(), nullptr);
  if (win::FAILED(hr = bundle.CreateStageLocation(false))) return hr;
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;
  WritePackagerLog(u"Starting Basemap Cache Generation");
  // The host's geodatabase service, told after a consolidation that its work may be released.
  ComPtr<host::IGeodatabaseService> geodatabases;
  host::QvCreateInstance(host::CLSID_GeodatabaseService, &geodatabases);

  ApplyConsolidationResolution(reference.get());
  ComPtr<host::IGeometry> extent = ReadExtentOption(options);

  if (o.network || o.vectorData != 0) {
    WritePackagerLog(u"Ready to consolidate data");
    const host::String keyword = OfflineConfigurationKeyword(o.network, o.vectorData, o.basemapOutput);
    ComPtr<host::IStringArray> userData;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, &userData)) || !userData)
      return bundle.CleanupOnError(win::E_FAIL);
    const win::VARIANT_BOOL T = win::VARIANT_TRUE, F = win::VARIANT_FALSE;
    win::VARIANT_BOOL first = F, second = F;
    {
      host::ConsolidateProjectClass consolidation;
      hr = consolidation.ConsolidateMaps(mapPaths, T, T, bundle.stageLocation.c_str(), extent.get(), F, F, F, F, F, F,
                                         T, T, F, F, keyword.c_str(), userData.get(), bundle.trackCancel.get(),
                                         reference.get(), u"ALL", &first, &second, nullptr, nullptr, nullptr, nullptr);
    }
    if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);
    BuildEnvironmentChain();
    if (geodatabases) geodatabases->SetState(1);

    host::BString stage(bundle.stageLocation), mapx;
    if (FindFirstMapx(stage.get(), mapx.put()) == win::E_ABORT && o.network) {
      // A failure here leaves the staging folder to the wrapper's removal.
      if (win::FAILED(hr = CheckNetworkDatasets(mapx.ToString()))) return hr;
    }
  }
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;

  if (win::FAILED(hr = AddLocator(bundle, options, mapPaths, extent.get()))) return hr;
  WritePackagerLog(u"Finished Offline Map Generation");
  return win::S_OK;
}

namespace {

// The arguments of the wrapper, checked before anything is made: the result folder is
// <output folder>/<repaired base name of the first map>.
HRESULT ResultFolder(host::IStringArray* mapPaths, win::BSTR outputFolder, host::IPropertySet* options,
                     host::String* output, host::String* destination) {
  if (!mapPaths || !options) return win::E_INVALIDARG;
  win::LONG count = 0;
  HRESULT hr = mapPaths->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  if (count == 0) return win::E_INVALIDARG;
  host::FileSystemPath folder(outputFolder);
  folder.RemoveTrailingSeparator();
  if (folder.IsEmpty()) return win::E_INVALIDARG;
  const host::String base = host::FileSystemPath(ElementText(mapPaths, 0)).GetBaseName();
  if (base.IsEmpty() || base == u"." || base == u"..") return win::E_INVALIDARG;
  const host::String result = folder.Joined(host::RepairFileName(base.u16()).u16()).GetPathString();
  // The result replaces what is at its place: never an input map, nor the staging folder.
  for (win::LONG i = 0; i < count; ++i)
    if (LiesWithin(ElementText(mapPaths, i), result)) return win::E_INVALIDARG;
  const host::String stageParent =
      IsNetworkPath(folder.c_str()) ? host::String(win::TempFolder()) : folder.GetParent().GetPathString();
  if (LiesWithin(stageParent, result)) return win::E_INVALIDARG;
  *output = folder.GetPathString();
  *destination = result;
  return win::S_OK;
}

// A private name beside path for what is moved out of its way.
host::String AsideName(const host::String& path) {
  const host::FileSystemPath p(path);
  for (uint32_t n = 0;; ++n) {
    host::String name = u"." + p.GetFileName() + u".replaced-" + host::String::FromInt(::getpid());
    if (n) name += u"-" + host::String::FromInt(n);
    const host::String aside = p.GetParent().Joined(name.u16()).GetPathString();
    if (!win::PathFileExistsW(aside.c_str())) return aside;
  }
}

void DeleteEntry(const host::String& path) {
  if (host::FileStat(path.c_str()).IsDirectory())
    DeleteFolderWithRetry(path);
  else
    win::DeleteFileW(path.c_str());
}

// The finished stage into destination. What was there is moved aside first and deleted only once
// the new result is in place; a failed move puts it back. The failures remove the stage.
HRESULT PlaceResult(Bundlewright& bundle, const host::String& destination) {
  host::FileSystemPath stage(bundle.stageLocation);
  stage.RemoveTrailingSeparator();
  win::Sleep(1000);
  host::String aside;
  if (win::PathFileExistsW(destination.c_str())) {
    aside = AsideName(destination);
    if (!win::MoveFileExW(destination.c_str(), aside.c_str(), 0))
      return bundle.CleanupOnError(LastErrorOr(win::E_FAIL));
  }
  win::Sleep(2000);
  // The result is no staging folder any more: a later run must never take it for a leftover.
  bundle.ReleaseStageOwnership();
  // Across file systems the platform copies and then deletes the stage.
  if (!win::MoveFileExW(stage.c_str(), destination.c_str(), win::MOVEFILE_WRITE_THROUGH | win::MOVEFILE_COPY_ALLOWED)) {
    const HRESULT hr = LastErrorOr(win::E_FAIL);
    // A copy that came out whole while the stage could not be removed is the result.
    if (!DirectoryExists(destination.c_str())) {
      if (!aside.IsEmpty()) win::MoveFileExW(aside.c_str(), destination.c_str(), 0);
      return bundle.CleanupOnError(hr);
    }
    if (DirectoryExists(bundle.stageLocation.c_str())) DeleteFolderWithRetry(bundle.stageLocation);
  }
  if (!aside.IsEmpty()) DeleteEntry(aside);
  return win::S_OK;
}

HRESULT RunOfflineMap(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                      host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  host::String output, destination;
  HRESULT hr = ResultFolder(mapPaths, outputFolder, options, &output, &destination);
  if (win::FAILED(hr)) return hr;
  // The output folder is made first, so that the staging folder becomes its sibling.
  const bool made = !host::FileStat(output.c_str()).IsDirectory();
  if (made) {
    const int result = win::SHCreateDirectoryExW(nullptr, output.c_str(), nullptr);
    if (result != 0) return win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(result));
  }
  hr = CreateOfflineMapInternal(bundle, mapPaths, outputFolder, options, trackCancel);
  if (win::SUCCEEDED(hr)) {
    hr = PlaceResult(bundle, destination);
  } else if (!bundle.stageLocation.IsEmpty() && DirectoryExists(bundle.stageLocation.c_str())) {
    // Only this call's stage, and none while the settings keep it.
    bundle.CleanupOnError(hr);
  }
  if (win::FAILED(hr) && made) win::RemoveDirectoryW(output.c_str());
  return hr;
}

}  // namespace

HRESULT CreateOfflineMap(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                         host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  // Nothing of an earlier call, its staging folder least of all, is this call's.
  ResetRunState(bundle);
  HRESULT hr;
  {
    const host::CurrentDirectory keep;
    hr = RunOfflineMap(bundle, mapPaths, outputFolder, options, trackCancel);
  }
  ComPtr<host::IGPSessionCloser> closer;
  if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_GPSessionCloser, &closer)) && closer)
    closer->Close(win::VARIANT_TRUE);
  return hr;
}

}  // namespace kest
