#include "builders/OfflineMap.h"

#include <vector>

#include "archive/C7ZipReader.h"
#include "builders/ExtentsAndDocuments.h"
#include "builders/Skeleton.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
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
constexpr const char16_t* kLocatorFolder = u"locator";
constexpr const char16_t* kRuntimeFolder = u"v101";
constexpr const char16_t* kAddressRole = u"Address";
constexpr win::LONG kPackagePropertyItemId = 0;
constexpr win::LONG kCloseRelease = 370;
// The single-precision 0.1 the resolution is made of.
constexpr double kTenthOfAUnit = 0.10000000149011612;
constexpr double kRadiansPerDegree = 0.017453292519944444;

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

// The address locators of the locator folder's runtime folder, prepared for the runtime; a
// folder that does not open has nothing to prepare. The first failure.
HRESULT PrepareLocatorFolder(Bundlewright& bundle, const host::String& locatorFolder) {
  ComPtr<host::ILocatorWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_LocatorWorkspaceFactory, &factory)) || !factory)
    return win::S_OK;
  const host::String runtime = host::FileSystemPath(locatorFolder).Joined(kRuntimeFolder).GetPathString();
  ComPtr<host::ILocatorWorkspace> workspace;
  if (win::FAILED(factory->OpenFromFile(runtime.c_str(), workspace.put())) || !workspace) return win::S_OK;
  ComPtr<host::IArray> locators;
  HRESULT hr = workspace->GetLocators(host::kLocatorKindSingle, kAddressRole, locators.put());
  if (win::FAILED(hr)) return hr;
  win::LONG count = 0;
  if (!locators || win::FAILED(locators->get_Count(&count))) return win::S_OK;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    ComPtr<host::ILocator> locator;
    if (win::FAILED(hr = locators->get_Element(i, element.put()))) return hr;
    if (!element || win::FAILED(element->QueryInterface(win::uuidof<host::ILocator>(), locator.put_void())) ||
        !locator)
      continue;
    if (win::FAILED(hr = factory->PrepareLocator(locator.get(), bundle.trackCancel.get()))) return hr;
  }
  return win::S_OK;
}

// A folder name made from a locator's name: repaired, and never a step out of its folder.
host::String LocatorFolderName(const host::String& name) {
  host::String repaired = host::RepairFileName(name.u16());
  if (repaired.IsEmpty() || repaired == u"." || repaired == u"..") return u"_";
  return repaired;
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

  const host::FileSystemPath parent = host::FileSystemPath(bundle.stageLocation).Joined(kLocatorFolder);
  if (!DirectoryExists(parent.c_str())) win::CreateDirectoryW(parent.c_str(), nullptr);
  win::BSTR unique = host::BString(parent.Joined(LocatorFolderName(text.ToString()).u16()).GetPathString()).Detach();
  MakeUniqueDirectoryName(unique, 1);
  const host::BString folder = host::BString::Attach(unique);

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
  if (win::FAILED(hr = PrepareLocatorFolder(bundle, folder.ToString()))) return bundle.CleanupOnError(hr);
  return win::S_OK;
}

// "locator.json": the locator package referred to by its item id. Failures here are returned as
// they are.
HRESULT WriteLocatorReference(Bundlewright& bundle, win::BSTR packagePath) {
  ComPtr<IPackageHelperX> helper;
  if (win::FAILED(host::QvCreateInstance(CLSID_PackageHelperX, &helper)) || !helper)
    return bundle.CleanupOnError(win::E_FAIL);
  host::Variant id;
  HRESULT hr = helper->GetPackageProperty(packagePath, kPackagePropertyItemId, id.put());
  if (win::SUCCEEDED(hr) && !id.Is(win::VT_BSTR)) hr = win::E_FAIL;
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  ComPtr<host::IJSONObject> json;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_JSONObject, &json)) || !json)
    return bundle.CleanupOnError(win::E_FAIL);
  if (win::FAILED(hr = json->AddString(IdKeyName(), id.get()->bstrVal))) return bundle.CleanupOnError(hr);

  const host::FileSystemPath folder = host::FileSystemPath(bundle.stageLocation).Joined(kLocatorFolder);
  if (!DirectoryExists(folder.c_str())) win::CreateDirectoryW(folder.c_str(), nullptr);
  ComPtr<host::IFileStream> file;
  ComPtr<host::IJSONWriter> writer;
  ComPtr<win::IStream> stream;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_FileStream, &file)) || !file ||
      win::FAILED(host::QvCreateInstance(host::CLSID_JSONWriter, &writer)) || !writer)
    return win::E_FAIL;
  if (win::FAILED(hr = file->Open(folder.Joined(u"locator.json").c_str(), host::kFileStreamWrite))) return hr;
  if (win::FAILED(hr = file->QueryInterface(win::uuidof<win::IStream>(), stream.put_void()))) return hr;
  if (win::FAILED(hr = writer->Attach(stream.get()))) return hr;
  hr = json->WriteToWriter(host::kJSONCompact, writer.get());
  writer->Attach(nullptr);
  file->Close();
  return hr;
}

// A locator package unpacked into "locator".
HRESULT UnpackLocatorPackage(Bundlewright& bundle, win::BSTR packagePath) {
  kestSevenZip::C7ZipReader reader;
  HRESULT hr = reader.Initialize(nullptr);
  if (win::SUCCEEDED(hr)) hr = reader.Open(packagePath);
  const host::String folder = host::FileSystemPath(bundle.stageLocation).Joined(kLocatorFolder).GetPathString();
  if (win::SUCCEEDED(hr)) hr = reader.ExtractAll(folder.c_str());
  reader.Close();
  return win::FAILED(hr) ? bundle.CleanupOnError(hr) : win::S_OK;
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
  win::BSTR path = value.get()->bstrVal;
  if (win::SysStringLen(path) == 0 || !host::FileStat(path).IsFile()) return bundle.CleanupOnError(win::E_INVALIDARG);
  host::Variant byRef;
  const bool byReference = win::SUCCEEDED(options->GetProperty(u"LocatorByRef", byRef.put())) &&
                           byRef.Is(win::VT_BOOL) && byRef.get()->boolVal == win::VARIANT_TRUE;
  return byReference ? WriteLocatorReference(bundle, path) : UnpackLocatorPackage(bundle, path);
}

void DeleteFolderWithRetry(const host::String& folder) {
  if (host::File::DeleteDirectory(folder.c_str())) return;
  if (ClearAttributesRecursive(folder.c_str())) host::File::DeleteDirectory(folder.c_str());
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

double OfflineXYResolution(host::ISpatialReference* reference, host::IUnitConverter* converter) {
  double value = 0.1;
  if (!reference) return value;
  ComPtr<host::IProjectedCoordinateSystem> projected;
  ComPtr<host::IGeographicCoordinateSystem> geographic;
  double factor = 0;
  if (win::SUCCEEDED(reference->QueryInterface(win::uuidof<host::IProjectedCoordinateSystem>(), projected.put_void())) &&
      projected) {
    if (win::SUCCEEDED(projected->get_LinearUnitFactor(&factor)) && factor > 0) value = factor * kTenthOfAUnit;
  } else if (win::SUCCEEDED(reference->QueryInterface(win::uuidof<host::IGeographicCoordinateSystem>(),
                                                      geographic.put_void())) &&
             geographic && converter) {
    double degrees = 0;
    if (win::SUCCEEDED(geographic->get_AngularUnitFactor(&factor)) && factor > 0 &&
        win::SUCCEEDED(converter->ConvertUnits(kTenthOfAUnit, host::kUnitMeters, host::kUnitDecimalDegrees, &degrees)))
      value = degrees * kRadiansPerDegree * factor;
  }
  return value;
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
  // folder's own place and could not be moved into it at the end.
  if (!DirectoryExists(output.c_str())) win::SHCreateDirectoryExW(nullptr, output.c_str(), nullptr);
  if (win::FAILED(hr = bundle.CreateStageLocation(false))) return hr;
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;
  WritePackagerLog(u"Starting Basemap Cache Generation");

  if (reference) {
    ComPtr<host::IUnitConverter> converter;
    host::QvCreateInstance(host::CLSID_UnitConverter, &converter);
    ComPtr<host::ISpatialReferencePrecision> precision;
    if (win::SUCCEEDED(reference->QueryInterface(win::uuidof<host::ISpatialReferencePrecision>(),
                                                 precision.put_void())) &&
        precision)
      precision->SetXYResolution(win::VARIANT_TRUE, OfflineXYResolution(reference.get(), converter.get()));
  }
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

    host::BString stage(bundle.stageLocation), mapx;
    if (FindFirstMapx(stage.get(), mapx.put()) == win::E_ABORT && o.network) {
      // A failure here leaves the staging folder to the caller's removal.
      if (win::FAILED(hr = CheckNetworkDatasets(mapx.ToString()))) return hr;
    }
  }
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;

  if (win::FAILED(hr = AddLocator(bundle, options, mapPaths, extent.get()))) return hr;
  WritePackagerLog(u"Finished Offline Map Generation");
  return win::S_OK;
}

HRESULT CreateOfflineMap(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR outputFolder,
                         host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  // A staging folder of an earlier call is never this call's to remove.
  bundle.stageLocation.Empty();
  host::FileSystemPath output(outputFolder);
  output.RemoveTrailingSeparator();
  const bool outputExisted = output.IsEmpty() || DirectoryExists(output.c_str());
  const host::String result = mapPaths ? host::FileSystemPath(ElementText(mapPaths, 0)).GetBaseName() : host::String();
  if (HRESULT hr = CheckReplacedFolder(bundle, output.Joined(result.u16()), {mapPaths}, options); win::FAILED(hr)) return hr;
  const host::String saved = host::CurrentDirectory::Get();
  HRESULT hr = CreateOfflineMapInternal(bundle, mapPaths, outputFolder, options, trackCancel);
  if (!saved.IsEmpty()) win::SetCurrentDirectoryW(saved.c_str());

  if (win::SUCCEEDED(hr)) {
    const host::String first = ElementText(mapPaths, 0);
    const host::String name = host::FileSystemPath(first).GetBaseName();
    if (name.IsEmpty() || name == u"." || name == u"..") {
      hr = win::E_INVALIDARG;
    } else {
      win::Sleep(1000);
      const host::String destination = bundle.packagePath.Joined(name.u16()).GetPathString();
      if (DirectoryExists(destination.c_str())) {
        DeleteFolderWithRetry(destination);
        win::RemoveDirectoryW(destination.c_str());
      }
      win::Sleep(2000);
      if (DirectoryExists(destination.c_str())) return win::E_FAIL;
      host::FileSystemPath stage(bundle.stageLocation);
      stage.RemoveTrailingSeparator();
      bundle.ReleaseStageOwnership();
      // The result stays in the staging folder when it cannot be moved: it is the only copy.
      if (!win::MoveFileExW(stage.c_str(), destination.c_str(), win::MOVEFILE_WRITE_THROUGH))
        return win::HRESULT_FROM_WIN32(win::GetLastError());
      return win::S_OK;
    }
  }
  if (!bundle.stageLocation.IsEmpty()) bundle.DeleteStageLocation();
  // The output folder this call made goes again with the failure (only when it is empty).
  if (!outputExisted) win::RemoveDirectoryW(output.c_str());
  return hr;
}

}  // namespace kest
