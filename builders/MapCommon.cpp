/*
 * Holds the steps that package builds have in common: choosing the package kind, gathering the
 * item texts and the upload extent, setting the consolidation resolution, and filling the stage
 * with locators. The steps meet in the Bundlewright, and those that write locator content all go
 * through the "locator" folder of its stage, so the stage location must be set before them.
 * Failure handling differs: the void helpers give up silently, PrepareRuntimeLocators returns a
 * code and leaves the cleanup to its caller, and UnpackLocatorPackage has already run it.
 */
#include "builders/MapCommon.h"

#include "archive/C7ZipReader.h"
#include "builders/ExtentsAndDocuments.h"
#include "builders/OlderReleases.h"
#include "builders/PathGuard.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/locators/Locators.h"
#include "host/objects/json/JSON.h"
#include "host/objects/streams/Streams.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/CIM.h"
#include "iteminfo/Extents.h"
#include "iteminfo/ItemDescription.h"
#include "kestGeoprocessing.h"
#include "platform/fileapi.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kLocatorFolder = u"locator";
constexpr const char16_t* kAddressRole = u"Address";
constexpr win::LONG kPackagePropertyItemId = 0;

host::FileSystemPath StageLocatorFolder(const Bundlewright& bundle) {
  return host::FileSystemPath(bundle.stageLocation).Joined(kLocatorFolder);
}

// Missing parent folders are created as well. The result is not reported, so a folder that could
// not be made shows up only when something is written into it.
void MakeFolderWhenMissing(const host::FileSystemPath& folder) {
  if (!folder.IsDirectory()) win::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
}

}  // namespace

// The order of the tests is the precedence: a basemap wins over both mobile flags, and the scene
// flag counts only together with packageForMobile. With packageForMobile off and
// isMobileScenePackage on, the answer is still ".mpkx".
MapKind MapKindOf(const PackageOptions& o) {
  if (o.packageBasemap) return {u".bpk", u"Basemap Package", kPortalBasemapPackage};
  if (!o.packageForMobile) return {u".mpkx", u"Map Package", kPortalMapPackage};
  if (!o.isMobileScenePackage) return {u".mmpk", u"Mobile Map Package", kPortalMobileMapPackage};
  return {u".mspk", u"Mobile Scene Package", kPortalMobileScenePackage};
}

// Builds the texts in layers: an empty description, then what the map holds, then the overrides,
// and last the title. The title comes from the package path whatever the map says, so
// bundle.packagePath must be set before the call.
void DescribeItemFromMap(Bundlewright& bundle, const host::String& mapPath) {
  bundle.itemDescription = ItemDescription();
  if (!mapPath.IsEmpty()) {
    host::BString map(mapPath);
    ReadItemDescription(bundle.itemDescription, map.get());
  }
  // An empty override means "not given" and keeps the map's text, so an override cannot blank a
  // field. With a summary override of "Parks" and an empty tags override, the summary becomes
  // "Parks" and the map's tags stay.
  for (auto [given, field] : {std::pair{&bundle.summaryOverride, &bundle.itemDescription.summary},
                               std::pair{&bundle.tagsOverride, &bundle.itemDescription.tags},
                               std::pair{&bundle.descriptionOverride, &bundle.itemDescription.description},
                               std::pair{&bundle.creditsOverride, &bundle.itemDescription.accessInformation},
                               std::pair{&bundle.useLimitationsOverride, &bundle.itemDescription.licenseInfo}})
    if (!given->IsEmpty()) *field = *given;
  bundle.itemDescription.title = bundle.packagePath.GetBaseName();
}

// Best effort: when the document cannot be created or opened, the function returns without a copy
// and without telling the caller.
void SaveRuntimeMapDocument(Bundlewright& bundle, const host::String& mapPath) {
  ComPtr<host::IHostDocument> document;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_HostDocument, &document)) || !document) return;
  if (win::FAILED(document->Open(mapPath.c_str(), host::kDocumentOpenRead))) return;
  host::FileSystemPath target(VersionFolderPath(bundle, 370, win::VARIANT_FALSE));
  target.Append(host::FileSystemPath(mapPath).GetFileName().u16());
  target.SetExtension(u"msd");
  document->SaveCopyAs(target.c_str());
  document->Close();
}

// Leaves the request's extent as it was when there are no content items, or when their union
// cannot be formed, is empty or cannot be read.
void SetUploadExtent(Bundlewright& bundle, UploadRequest* request) {
  ComPtr<host::IEnvelope> union84;
  if (!bundle.contentItems || win::FAILED(GetUnionExtentInWGS84(bundle.contentItems.get(), union84.put())) || !union84)
    return;
  // The coordinates are read into locals first, so a failed query cannot leave the request with
  // half an extent.
  double xmin, ymin, xmax, ymax;
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  if (win::SUCCEEDED(union84->get_IsEmpty(&empty)) && !empty &&
      win::SUCCEEDED(union84->QueryCoords(&xmin, &ymin, &xmax, &ymax)))
    request->xmin = xmin, request->ymin = ymin, request->xmax = xmax, request->ymax = ymax;
}

// The starting value of 0.1 is also the answer for a null reference, for one that is neither
// projected nor geographic, and for a unit factor that is missing or not positive. The projected
// interface is asked first; a reference that has it is not tried as geographic, even when its
// factor is unusable. Only the geographic branch needs the converter.
double ConsolidationXYResolution(host::ISpatialReference* reference, host::IUnitConverter* converter) {
  double value = 0.1;
  if (!reference) return value;
  ComPtr<host::IProjectedCoordinateSystem> projected;
  ComPtr<host::IGeographicCoordinateSystem> geographic;
  double factor = 0;
  if (win::SUCCEEDED(reference->QueryInterface(win::uuidof<host::IProjectedCoordinateSystem>(), projected.put_void())) &&
      projected) {
    if (win::SUCCEEDED(projected->get_LinearUnitFactor(&factor)) && factor > 0) value = factor * kSingleTenth;
  } else if (win::SUCCEEDED(reference->QueryInterface(win::uuidof<host::IGeographicCoordinateSystem>(),
                                                      geographic.put_void())) &&
             geographic && converter) {
    double degrees = 0;
    if (win::SUCCEEDED(geographic->get_AngularUnitFactor(&factor)) && factor > 0 &&
        win::SUCCEEDED(converter->ConvertUnits(kSingleTenth, host::kUnitMeters, host::kUnitDecimalDegrees, &degrees)))
      value = degrees * kRadiansPerDegree * factor;
  }
  return value;
}

// Changes the caller's reference in place. The converter's creation is not checked because
// ConsolidationXYResolution accepts a null one.
void ApplyConsolidationResolution(host::ISpatialReference* reference) {
  if (!reference) return;
  ComPtr<host::IUnitConverter> converter;
  host::QvCreateInstance(host::CLSID_UnitConverter, &converter);
  ComPtr<host::ISpatialReferencePrecision> precision;
  if (win::SUCCEEDED(reference->QueryInterface(win::uuidof<host::ISpatialReferencePrecision>(), precision.put_void())) &&
      precision)
    precision->SetXYResolution(win::VARIANT_TRUE, ConsolidationXYResolution(reference, converter.get()));
}

// Works out a folder for one locator below the stage's "locator" folder and hands its path to the
// caller, who owns the string. On failure *folder is not touched.
HRESULT MakeLocatorFolder(Bundlewright& bundle, const host::String& name, host::BString* folder) {
  const host::FileSystemPath root = StageLocatorFolder(bundle);
  // The name is the locator's own text: it names one folder directly below "locator".
  const host::FileSystemPath wanted = root.Joined(host::RepairFileName(name.u16()).u16());
  // Two tests, because lying within the root is not enough: a name that still read "a\b" after the
  // repair would pass the first, but its parent would be "locator\a" and the second refuses it. A
  // refused name returns before the root is created.
  if (!LiesWithin(wanted.GetPathString(), root.GetPathString()) ||
      AbsolutePath(wanted.GetParent().GetPathString()) != AbsolutePath(root.GetPathString()))
    return win::E_UNEXPECTED;
  MakeFolderWhenMissing(root);
  // The raw string belongs to no wrapper until Attach takes it back, so an early return between
  // the two would leak it.
  win::BSTR unique = host::BString(wanted.GetPathString()).Detach();
  MakeUniqueDirectoryName(unique, 1);
  *folder = host::BString::Attach(unique);
  return win::S_OK;
}

// Opens the folder as a locator workspace and prepares its single address locators one after
// another. A workspace without locators gives S_OK.
HRESULT PrepareRuntimeLocators(Bundlewright& bundle, const host::String& folder, const RuntimePreparation& how) {
  ComPtr<host::ILocatorWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_LocatorWorkspaceFactory, &factory)) || !factory)
    return win::E_FAIL;
  ComPtr<host::ILocatorWorkspace> workspace;
  HRESULT hr = factory->OpenFromFile(folder.c_str(), workspace.put());
  // Success without a workspace is turned into a failure first, so that unopenedIsEmpty decides
  // both cases: either the folder counts as holding no locators, or the code is returned.
  if (win::SUCCEEDED(hr) && !workspace) hr = win::E_FAIL;
  if (win::FAILED(hr)) return how.unopenedIsEmpty ? win::S_OK : hr;
  ComPtr<host::IArray> locators;
  hr = workspace->GetLocators(host::kLocatorKindSingle, kAddressRole, locators.put());
  if (win::FAILED(hr)) return hr;
  if (!locators) return win::E_FAIL;
  win::LONG count = 0;
  if (win::FAILED(hr = locators->get_Count(&count))) return hr;
  HRESULT first = win::S_OK;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    ComPtr<host::ILocator> locator;
    hr = locators->get_Element(i, element.put());
    // An element that is no ILocator leaves hr at the success of get_Element, so it is passed over
    // and does not count as a failure.
    if (win::SUCCEEDED(hr) && element && win::SUCCEEDED(element->QueryInterface(locator.put())) && locator)
      hr = factory->PrepareLocator(locator.get(), bundle.trackCancel.get());
    // Say the second and third of three locators fail. With tryEvery all three are tried and the
    // second's code is returned; without it the loop ends at the second and the third is not
    // tried.
    if (win::FAILED(hr)) {
      if (!how.tryEvery) return hr;
      if (win::SUCCEEDED(first)) first = hr;
    }
  }
  return first;
}

// Writes "locator.json", a small object holding the item id of the locator package at path, into
// the stage's locator folder. The id is read before the output is opened, so a package without a
// usable id leaves no JSON behind.
HRESULT WriteLocatorReference(Bundlewright& bundle, const host::String& path) {
  ComPtr<IPackageHelperX> helper;
  if (win::FAILED(host::QvCreateInstance(CLSID_PackageHelperX, &helper)) || !helper)
    return bundle.CleanupOnError(win::E_FAIL);
  host::Variant id;
  host::BString packagePath(path);
  HRESULT hr = helper->GetPackageProperty(packagePath.get(), kPackagePropertyItemId, id.put());
  // The id is read through bstrVal below, which is valid only for a string variant; another type
  // becomes a failure here.
  if (win::SUCCEEDED(hr) && !id.Is(win::VT_BSTR)) hr = win::E_FAIL;
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  ComPtr<host::IJSONObject> json;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_JSONObject, &json)) || !json)
    return bundle.CleanupOnError(win::E_FAIL);
  hr = json->AddString(IdKeyName(), id.get()->bstrVal);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  const host::FileSystemPath folder = StageLocatorFolder(bundle);
  MakeFolderWhenMissing(folder);
  const host::FileSystemPath file = folder.Joined(u"locator.json");
  ComPtr<host::IFileStream> stream;
  ComPtr<host::IJSONWriter> writer;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_FileStream, &stream)) || !stream) return win::E_FAIL;
  hr = stream->Open(file.c_str(), host::kFileStreamWrite);
  if (win::FAILED(hr)) return hr;
  ComPtr<win::IStream> bytes = stream.As<win::IStream>();
  hr = bytes ? host::QvCreateInstance(host::CLSID_JSONWriter, &writer) : win::E_FAIL;
  if (win::SUCCEEDED(hr) && !writer) hr = win::E_FAIL;
  if (win::SUCCEEDED(hr)) hr = writer->Attach(bytes.get());
  if (win::SUCCEEDED(hr)) hr = json->WriteToWriter(host::kJSONCompact, writer.get());
  // The writer lets go of the stream before the stream is closed, after a failed write as well.
  if (writer) writer->Attach(nullptr);
  HRESULT closed = stream->Close();
  // A failed close counts as a failed write, but only when nothing failed earlier, so the first
  // code is the one reported.
  if (win::SUCCEEDED(hr) && win::FAILED(closed)) hr = closed;
  // A file that did not come out whole is not packaged.
  if (win::FAILED(hr)) win::DeleteFileW(file.c_str());
  return hr;
}

// Extracts the whole archive into the stage's locator folder. Each step runs only if the one
// before succeeded, while Close runs in either case and comes before the cleanup.
HRESULT UnpackLocatorPackage(Bundlewright& bundle, const host::String& path) {
  kestSevenZip::C7ZipReader reader;
  host::BString archive(path);
  const host::FileSystemPath folder = StageLocatorFolder(bundle);
  HRESULT hr = reader.Initialize(nullptr);
  if (win::SUCCEEDED(hr)) hr = reader.Open(archive.get());
  if (win::SUCCEEDED(hr)) hr = reader.ExtractAll(folder.c_str());
  reader.Close();
  return win::FAILED(hr) ? bundle.CleanupOnError(hr) : win::S_OK;
}

}  // namespace kest
