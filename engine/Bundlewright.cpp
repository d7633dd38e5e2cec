/*
 * Forwards the host's calls to the builders, stores the settings of a run and reports progress.
 * The packaging methods hand this object to free functions of the same name, which work on its
 * public members, while the setters store values in those members. Progress comes through two sets
 * of callbacks, one for writing the archive and one for the upload. In both, the first callback
 * stores a total in progressTotal, the middle one turns byte counts into a position of 0 to 100,
 * and the last hides the progressor. Both sets share progressTotal and trackCancel, so they must
 * not run at the same time on one object.
 */
#include "engine/Bundlewright.h"

#include <algorithm>
#include <cmath>

#include "builders/ExtentsAndDocuments.h"
#include "builders/LayerPackage.h"
#include "builders/LocatorPackage.h"
#include "builders/MapPackage.h"
#include "builders/MultiMapPackage.h"
#include "builders/OfflineMap.h"
#include "builders/ProjectPackage.h"
#include "builders/ServiceDefinitionItemInfo.h"
#include "builders/TaskPackage.h"
#include "builders/Upload.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "iteminfo/ItemKinds.h"
#include "module/Module.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "tiles/MobileLocators.h"
#include "tiles/TileCachePackage.h"
#include "tiles/TilePackage.h"
#include "tiles/VectorTilePackage.h"

namespace kest {

// The three results are dropped, so code that uses inputDocuments, contentItems or
// geometryJsonConverter has to test them for null first.
Bundlewright::Bundlewright() {
  // A host object that cannot be made leaves its member NULL; the object is still usable.
  host::QvCreateInstance(host::CLSID_Array, &inputDocuments);
  host::QvCreateInstance(host::CLSID_Array, &contentItems);
  host::QvCreateInstance(host::CLSID_GeometryJSONConverter, &geometryJsonConverter);
}

// A finished archive that was never committed would otherwise stay beside the package under its
// private name. The staging folder is not removed here: that is the work of DeleteStageLocation
// and CleanupOnError, which a run has to reach by itself.
Bundlewright::~Bundlewright() {
  DiscardPendingPackage();
  RemoveTemporaryPackageFolder();
}

// ---- packaging methods: each lands with its own builder ------------------------------------------

win::HRESULT Bundlewright::PackageProject(win::BSTR projectPath, win::BSTR packagePath, host::IPropertySet* options,
                                          host::ITrackCancel* tracker) {
  // The kest:: prefix is needed here and in the methods below. Without it the name would find the
  // member function itself, which hides the free function and takes no Bundlewright argument.
  return kest::PackageProject(*this, projectPath, packagePath, options, tracker);
}
win::HRESULT Bundlewright::PackageMap(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                      host::ITrackCancel* tracker) {
  return kest::PackageMap(*this, mapPath, packagePath, options, tracker);
}
win::HRESULT Bundlewright::PackageMaps(host::IStringArray* mapPaths, win::BSTR packagePath, host::IPropertySet* options,
                                       host::ITrackCancel* tracker) {
  return kest::PackageMaps(*this, mapPaths, packagePath, options, tracker);
}
win::HRESULT Bundlewright::PackageLayers(host::IArray* layers, win::BSTR packagePath, host::IPropertySet* options,
                                         host::ITrackCancel* tracker) {
  return kest::PackageLayers(*this, layers, packagePath, options, tracker);
}
win::HRESULT Bundlewright::PackageLocator(host::ILocatorName* locator, win::BSTR packagePath, host::IPropertySet* options,
                                          host::ITrackCancel* tracker) {
  return kest::PackageLocator(*this, locator, packagePath, options, tracker);
}
win::HRESULT Bundlewright::CreateOfflineMap(host::IStringArray* mapPaths, win::BSTR outputFolder,
                                            host::IPropertySet* options, host::ITrackCancel* tracker) {
  return kest::CreateOfflineMap(*this, mapPaths, outputFolder, options, tracker);
}
win::HRESULT Bundlewright::PackageMapTiles(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                           host::ITrackCancel* tracker) {
  return kest::PackageMapTiles(*this, mapPath, packagePath, options, tracker);
}
win::HRESULT Bundlewright::PackageTask(win::IUnknown* toolbox, win::BSTR packagePath, host::IPropertySet* options,
                                       host::ITrackCancel* tracker) {
  return kest::PackageTask(*this, toolbox, packagePath, options, tracker);
}
win::HRESULT Bundlewright::CreateServiceDefinitionItemInfo(win::BSTR documentPath, win::BSTR packagePath,
                                                           host::IPropertySet* options) {
  return kest::CreateServiceDefinitionItemInfo(*this, documentPath, packagePath, options);
}
win::HRESULT Bundlewright::ComputeExtentWGS84(host::IArray* items, win::IUnknown* document, host::IEnvelope** result) {
  return kest::ComputeExtentWGS84(*this, items, document, result);
}
win::HRESULT Bundlewright::PackageVectorTiles(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                              host::ITrackCancel* tracker) {
  return kest::PackageVectorTiles(*this, mapPath, packagePath, options, tracker);
}
win::HRESULT Bundlewright::UploadPackageItem(win::BSTR portalUrl, win::BSTR packagePath, win::BSTR itemName,
                                             win::BSTR folderName, win::BSTR summary, win::BSTR description,
                                             win::BSTR tags, win::VARIANT_BOOL secondShareFlag,
                                             win::VARIANT_BOOL isPublic, win::BSTR groupIds, win::BSTR* itemId) {
  // secondShareFlag and isPublic are the parameters here, which hide the members of the same
  // names. What put_IsPublic and put_SecondShareFlag stored is reachable for the builder only
  // through *this.
  return kest::UploadPackageItem(*this, portalUrl, packagePath, itemName, folderName, summary, description, tags,
                                 secondShareFlag, isPublic, groupIds, itemId);
}
win::HRESULT Bundlewright::PackageTileCache(win::BSTR cachePath, win::BSTR packagePath, host::IPropertySet* options,
                                            host::ITrackCancel* tracker) {
  return kest::PackageTileCache(*this, cachePath, packagePath, options, tracker);
}
win::HRESULT Bundlewright::CreateVectorTileItemInfo(host::IPropertySet* options) {
  return kest::CreateVectorTileItemInfo(*this, options);
}
win::HRESULT Bundlewright::AddLocatorsToMobilePackage(win::BSTR packagePath, host::IArray* locators,
                                                     win::VARIANT_BOOL keepExistingLocators) {
  return kest::AddLocatorsToMobilePackage(*this, packagePath, locators, keepExistingLocators);
}
win::HRESULT Bundlewright::PackageDeepLearning(win::IUnknown* modelFiles, win::BSTR packagePath,
                                               host::IPropertySet* options, host::ITrackCancel* tracker) {
  return kest::PackageDeepLearning(*this, modelFiles, packagePath, options, tracker);
}

// ---- accessors ------------------------------------------------------------------------------------

win::HRESULT Bundlewright::put_ThumbnailPath(win::BSTR path) {
  thumbnailPath = host::FileSystemPath(path);
  return win::S_OK;
}
win::HRESULT Bundlewright::put_Summary(win::BSTR summary) {
  summaryOverride = host::String(summary);
  return win::S_OK;
}
win::HRESULT Bundlewright::put_Tags(win::BSTR tags) {
  tagsOverride = host::String(tags);
  return win::S_OK;
}
win::HRESULT Bundlewright::put_GroupIDs(win::BSTR groupIds) {
  groupIDs = host::String(groupIds);
  return win::S_OK;
}
win::HRESULT Bundlewright::put_Categories(host::IJSONArray* value) {
  // Setting the object that is already held changes nothing, and a null value drops the held one.
  if (value != categories.get()) categories = win::ComPtr<host::IJSONArray>(value);
  return win::S_OK;
}
win::HRESULT Bundlewright::put_IsPublic(win::VARIANT_BOOL value) {
  isPublic = value;
  return win::S_OK;
}
win::HRESULT Bundlewright::put_SecondShareFlag(win::VARIANT_BOOL flag) {
  secondShareFlag = flag;
  return win::S_OK;
}
win::HRESULT Bundlewright::put_Description(win::BSTR description) {
  descriptionOverride = host::String(description);
  return win::S_OK;
}
win::HRESULT Bundlewright::put_Credits(win::BSTR credits) {
  creditsOverride = host::String(credits);
  return win::S_OK;
}
win::HRESULT Bundlewright::get_UploadResult(win::BSTR* result) {
  // No upload result yet is no error: the caller gets a null string and S_OK. E_OUTOFMEMORY is
  // kept for a result that exists but could not be copied. By COM custom the caller frees the
  // string.
  if (!result) return win::E_POINTER;
  *result = uploadResult.get() ? uploadResult.Copy() : nullptr;
  if (uploadResult.get() && !*result) return win::E_OUTOFMEMORY;
  return win::S_OK;
}
win::HRESULT Bundlewright::put_UseLimitations(win::BSTR useLimitations) {
  useLimitationsOverride = host::String(useLimitations);
  return win::S_OK;
}
win::HRESULT Bundlewright::get_FailedStageLocation(win::BSTR* path) {
  if (!path) return win::E_POINTER;
  *path = failedStageLocation.AllocSysString();
  if (!*path) return win::E_OUTOFMEMORY;
  // The string is allocated even when there is no failed location, so the caller has one to free
  // in both cases. S_FALSE passes a SUCCEEDED test, so a caller who wants to know whether a
  // location was recorded must compare with S_OK or look at the text.
  return failedStageLocation.IsEmpty() ? win::S_FALSE : win::S_OK;
}
win::HRESULT Bundlewright::put_PackageVersion(kestTerrixVersion version) {
  packageVersion = version;
  return win::S_OK;
}
win::HRESULT Bundlewright::put_PortalTitle(win::BSTR title) {
  portalTitle = host::String(title);
  return win::S_OK;
}

// ---- archive progress --------------------------------------------------------------------------
// Called by the archive writer, possibly from the library's worker threads: only the progress
// total, the tracker and its progressor are touched here.

namespace {

// The share of done in total as a position of 0 to 100, whatever the library reports.
win::LONG PercentOf(double done, double total) {
  // The tests are written as "not greater than zero" so that a NaN also ends as 0, and a zero
  // total never reaches the division. The result is rounded down: 1 of 3 gives 33, 999 of 1000
  // gives 99, and 1200 of 1000 is held at 100.
  if (!(total > 0) || !(done > 0)) return 0;
  double percent = std::floor(done / total * 100.0);
  // The clamp has to come before the cast, because converting a double that does not fit the
  // integer type is undefined.
  return static_cast<win::LONG>(std::clamp(percent, 0.0, 100.0));
}

}  // namespace

win::HRESULT Bundlewright::SetTotal(uint32_t, uint64_t bytes) {
  // The total is atomic because SetCompleted may read it on another thread. It is stored even when
  // there is no progressor to show it.
  progressTotal.store(bytes);
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(trackCancel.get())) {
    // The range is a fixed 100 and not the byte count, which can be larger than a LONG holds.
    step->put_MaxRange(100);
    step->put_StepValue(1);
    step->put_Position(0);
    step->Show();
  }
  return 0;
}

// Does nothing until SetTotal has stored a total above zero. A stop is passed on through
// continueFlag and compressionCancelled, not through the return value, which is 0 in each case.
win::HRESULT Bundlewright::SetCompleted(uint32_t, win::BSTR, uint64_t completed, bool* continueFlag) {
  uint64_t total = progressTotal.load();
  if (total == 0) return 0;
  host::ITrackCancel* tracker = trackCancel.get();
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(tracker))
    step->put_Position(PercentOf(static_cast<double>(completed), static_cast<double>(total)));
  if (tracker) {
    // Starting from false makes a tracker that fails, or that leaves the answer untouched, count
    // as a request to stop.
    win::VARIANT_BOOL keepGoing = win::VARIANT_FALSE;
    bool goOn = win::SUCCEEDED(tracker->Continue(&keepGoing)) && keepGoing == win::VARIANT_TRUE;
    // CompressPackage reads this flag to tell a stop from a failure. Without it a cancelled
    // compression would be tried again from a copy of the stage. The flag is never set back here,
    // since a later callback must not undo the stop.
    if (!goOn) compressionCancelled.store(true);
    if (continueFlag) *continueFlag = goOn;
  }
  return 0;
}

// The progressor is hidden whether or not the archive succeeded, as the flag passed in is not
// looked at.
win::HRESULT Bundlewright::Finished(bool*) {
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(trackCancel.get())) step->Hide();
  return 0;
}

// ---- transfer progress -------------------------------------------------------------------------

win::HRESULT Bundlewright::OnStart() {
  uint64_t length = 0;
  // The size of the package on disk is the total for the upload and replaces the one left by the
  // compression. When it cannot be read the total is 0, and OnProgress then returns at once
  // without a message.
  if (!host::File::GetLengthEx(packagePath.c_str(), &length)) length = 0;
  progressTotal.store(length);
  host::ITrackCancel* tracker = trackCancel.get();
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(tracker)) {
    win::ComPtr<host::ITrackCancelUI> ui;
    // Not every tracker has this interface, so one without it just goes on to the progressor
    // setup.
    if (win::SUCCEEDED(tracker->QueryInterface(win::uuidof<host::ITrackCancelUI>(), ui.put_void())) && ui)
      ui->SetCancelEnabled(win::FALSE);
    step->put_MaxRange(100);
    step->put_StepValue(0);
    step->put_Position(0);
    step->Show();
    std::u16string text = LoadMessage(IDS_UPLOADING_PACKAGE);
    step->put_Message(text.c_str());
  }
  return win::S_OK;
}

win::HRESULT Bundlewright::OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft,
                                      win::LONGLONG bytesPerSecond, win::VARIANT_BOOL* keepGoing) {
  uint64_t total = progressTotal.load();
  if (total == 0) return win::S_OK;
  if (keepGoing) *keepGoing = win::VARIANT_TRUE;
  host::ITrackCancel* tracker = trackCancel.get();
  // Without a tracker nobody can stop the upload, so the "go on" answer written above stands.
  if (!tracker) return win::S_OK;
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(tracker)) {
    step->put_Position(PercentOf(static_cast<double>(doneBytes), static_cast<double>(total)));
    // A negative count is taken as 0 first, since the conversion to an unsigned type would turn it
    // into a huge size.
    std::u16string done = FormatByteSize(doneBytes > 0 ? static_cast<uint64_t>(doneBytes) : 0).u16();
    std::u16string all = FormatByteSize(total).u16();
    // The rate is shown in units of 1024 bytes, rounded down: 1536000 bytes per second gives 1500,
    // and anything below 1024 gives 0.
    int64_t rate = static_cast<int32_t>(bytesPerSecond / 1024);
    std::u16string text;
    // The message uses the largest unit that reaches at least one, rounded down. 7300 seconds left
    // are shown as 2 hours, 150 as 2 minutes and 45 as 45 seconds, while -1 gives the estimating
    // text with neither time nor rate.
    if (secondsLeft < 0) {
      text = win::FormatMessageText(LoadMessage(IDS_UPLOAD_ESTIMATING).c_str(), {done, all});
    } else if (int64_t hours = secondsLeft / 3600; hours >= 1) {
      text = win::FormatMessageText(LoadMessage(IDS_UPLOAD_HOURS).c_str(), {done, all, hours, rate});
    } else if (int64_t minutes = secondsLeft / 60; minutes >= 1) {
      text = win::FormatMessageText(LoadMessage(IDS_UPLOAD_MINUTES).c_str(), {done, all, minutes, rate});
    } else {
      text = win::FormatMessageText(LoadMessage(IDS_UPLOAD_SECONDS).c_str(),
                                    {done, all, static_cast<int64_t>(secondsLeft), rate});
    }
    step->put_Message(text.c_str());
  }
  // Here the answer starts as true, the reverse of SetCompleted: when Continue fails without
  // giving an answer, the upload goes on. Only a clear "no" from the tracker stops it.
  win::VARIANT_BOOL answer = win::VARIANT_TRUE;
  tracker->Continue(&answer);
  if (keepGoing) *keepGoing = answer;
  return win::S_OK;
}

// As in Finished, the outcome does not matter for hiding the progressor.
win::HRESULT Bundlewright::OnFinish(win::VARIANT_BOOL) {
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(trackCancel.get())) step->Hide();
  return win::S_OK;
}

}  // namespace kest
