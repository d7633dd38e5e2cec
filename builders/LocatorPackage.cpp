/*
 * Builds a locator package in one straight run: check the arguments, read the options, make a
 * stage, let the host consolidate the locator into it, prepare the runtime locators if asked,
 * write the item files, compress and upload. The steps share the Bundlewright, which carries the
 * package path, the stage location, the item texts and the tracker from one to the next, so their
 * order is fixed. The first step that does not succeed ends the build and its code goes back to
 * the caller.
 */
#include "builders/LocatorPackage.h"

#include "builders/MapCommon.h"
#include "builders/PathGuard.h"
#include "builders/RunState.h"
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
// Folder below the stage where the consolidation puts the runtime's locators; the name has to
// match what the host writes there.
constexpr const char16_t* kRuntimeFolder = u"v101";

// Besides the locator and what it refers to, the build reads every file of the locator's folder:
// the consolidation copies it whole.
std::vector<host::String> LocatorInputs(host::ILocatorName* locator) {
  std::vector<host::String> inputs;
  host::BString loc;
  // A path that is empty or cannot be read gives an empty list, not an error; the locator itself
  // still goes to the path check beside this list.
  if (win::SUCCEEDED(locator->get_Path(loc.put())) && !loc.IsEmpty())
    AppendFolderFiles(host::FileSystemPath(loc.ToString()).GetPath(false), &inputs);
  return inputs;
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
  // The array has to exist before the two keyword steps below add to it, so a success code that
  // comes with a null pointer counts as a failure too.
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
  // The reset precedes the argument check, so it also happens for a call that is then refused.
  ResetRunState(bundle);
  if (!locator || !options) return win::E_INVALIDARG;
  // Runs before the stage is made, so a refused path can return directly with no stage to remove.
  // The same holds for the option failures below.
  if (HRESULT hr = CheckPackagePath(bundle, host::FileSystemPath(packagePath), {locator}, options, LocatorInputs(locator));
      win::FAILED(hr))
    return hr;
  bundle.packagePath = host::FileSystemPath(packagePath);
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;
  bundle.InitializeSharingContext(options, packagePath);

  PackageOptions o;
  o.extent = nullptr;
  HRESULT hr = bundle.GetPropertySetOptions(options, o);
  if (win::FAILED(hr)) return hr;
  // Decided once, because preparing the output, the upload itself and the finish all have to agree
  // on it.
  const bool upload = o.saveToPortal != 0;

  StartBuild(bundle, kBeginLine, trackCancel);
  if (win::FAILED(hr = ApplyItemDescriptionOptions(bundle, options, false))) return hr;

  if (win::FAILED(hr = PrepareOutput(bundle, upload, u".gcpk"))) return hr;
  // Compared with S_OK instead of tested for failure: a success code other than S_OK also stops
  // the build here and is returned.
  if ((hr = CreateStage(bundle, false)) != win::S_OK) return hr;

  {
    // The inner block destroys the consolidation object before its result is looked at, so it is
    // gone by the time the failure path runs.
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLocator(locator, o.includeQDX, bundle.stageLocation.c_str(), o.userData.get(),
                                          bundle.trackCancel.get(), nullptr);
  }
  if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);
  WritePackagerLog(u"Finished data consolidation");

  // Every address locator of the runtime folder is prepared; any that failed fails the package,
  // which would otherwise ship a locator the runtime cannot use as ready.
  if (o.supportRuntime != 0) {
    const host::String runtime = host::FileSystemPath(bundle.stageLocation).Joined(kRuntimeFolder).GetPathString();
    // PrepareRuntimeLocators only reports its failure, and the stage exists by now, so the cleanup
    // has to be started here.
    if (win::FAILED(hr = PrepareRuntimeLocators(bundle, runtime, RuntimePreparation{false, true})))
      return bundle.CleanupOnError(hr);
  }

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
  // Reached only when the package is compressed and the upload, if one was asked for, has
  // succeeded.
  return FinishBuild(bundle, upload, kFinishLine);
}

}  // namespace kest
