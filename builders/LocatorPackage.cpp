#include "builders/LocatorPackage.h"

#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/locators/Locators.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/ItemKinds.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/PackageItemInfo.h"
#include "module/Strings.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kBeginLine = u"****Begin Locator Package****";
constexpr const char16_t* kFinishLine = u"****Finished Locator Package****";
constexpr const char16_t* kRuntimeFolder = u"v101";
constexpr const char16_t* kAddressRole = u"Address";

// Every address locator of the stage's runtime folder prepared for the runtime. All of them are
// tried, and any that failed fails the package: one not prepared would be shipped as ready.
HRESULT PrepareRuntimeLocators(Bundlewright& bundle) {
  ComPtr<host::ILocatorWorkspaceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_LocatorWorkspaceFactory, &factory)) || !factory)
    return win::E_FAIL;
  const host::String folder = host::FileSystemPath(bundle.stageLocation).Joined(kRuntimeFolder).GetPathString();
  ComPtr<host::ILocatorWorkspace> workspace;
  HRESULT hr = factory->OpenFromFile(folder.c_str(), workspace.put());
  if (win::FAILED(hr)) return hr;
  if (!workspace) return win::E_FAIL;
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
    if (win::SUCCEEDED(hr) && element)
      hr = element->QueryInterface(win::uuidof<host::ILocator>(), locator.put_void());
    if (win::SUCCEEDED(hr) && locator) hr = factory->PrepareLocator(locator.get(), bundle.trackCancel.get());
    if (win::FAILED(hr) && win::SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT WriteItemFiles(Bundlewright& bundle) {
  bundle.itemType = u"Locator Package";
  const host::FileSystemPath folder = CreateItemFolder(bundle);
  PackageItemInfo info;
  info.pkinfoPath = folder.Joined(u"item.pkinfo");
  info.itemId = bundle.packageId;
  info.packagePath = bundle.packagePath;
  info.itemType = bundle.itemType;
  info.contentItems = bundle.contentItems;
  HRESULT hr = WriteItemPkinfo(info);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  info.itemInfoPath = folder.Joined(u"iteminfo.xml");
  if (win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, &info.typeKeywords)) || !info.typeKeywords)
    return bundle.CleanupOnError(win::E_FAIL);
  AddItemKeywords(bundle, info.typeKeywords.get());
  for (const char16_t* keyword :
       {u"Tool", u"Dovlin", u"Terrix Desktop", u"Locator Package", u"Geocoding", u"gcpk"})
    info.typeKeywords->Add(keyword);
  ChooseItemThumbnail(bundle, info, nullptr);
  info.SetDescription(bundle.itemDescription);
  hr = WriteItemInfo(info, nullptr, false, 1, false, false, nullptr, false, false);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  WritePackagerLog(u"Done making pkinfo, kestinfo.xml and thumbnail");
  return win::S_OK;
}

}  // namespace

HRESULT PackageLocator(Bundlewright& bundle, host::ILocatorName* locator, win::BSTR packagePath,
                       host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  if (!locator || !options) return win::E_INVALIDARG;
  if (HRESULT hr = CheckPackagePath(bundle, host::FileSystemPath(packagePath), {locator}, options); win::FAILED(hr)) return hr;
  bundle.packagePath = host::FileSystemPath(packagePath);
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;
  bundle.InitializeSharingContext(options, packagePath);

  PackageOptions o;
  o.extent = nullptr;
  HRESULT hr = bundle.GetPropertySetOptions(options, o);
  if (win::FAILED(hr)) return hr;
  const bool upload = o.saveToPortal != 0;

  StartBuild(bundle, kBeginLine, trackCancel);
  if (win::FAILED(hr = ApplyItemDescriptionOptions(bundle, options, false))) return hr;

  if (win::FAILED(hr = PrepareOutput(bundle, upload, u".gcpk"))) return hr;
  if ((hr = CreateStage(bundle, false)) != win::S_OK) return hr;

  {
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLocator(locator, o.includeQDX, bundle.stageLocation.c_str(), o.userData.get(),
                                          bundle.trackCancel.get(), nullptr);
  }
  if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);
  WritePackagerLog(u"Finished data consolidation");

  if (o.supportRuntime != 0 && win::FAILED(hr = PrepareRuntimeLocators(bundle))) return bundle.CleanupOnError(hr);

  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);
  if ((hr = WriteItemFiles(bundle)) != win::S_OK) return hr;

  CompressSteps steps;
  steps.guardAfter = false;
  if ((hr = CompressBuild(bundle, nullptr, win::VARIANT_FALSE, nullptr, steps)) != win::S_OK) return hr;

  if (upload) {
    UploadRequest request;
    request.targetUser = false;
    request.itemType = kPortalLayerPackage;
    request.folderId = bundle.portalFolderId;
    request.showProgress = false;
    if (win::FAILED(hr = UploadPackage(bundle, options, request))) return hr;
  }
  return FinishBuild(bundle, upload, kFinishLine);
}

}  // namespace kest
