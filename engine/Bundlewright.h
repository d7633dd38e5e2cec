#pragma once

// The packaging object: the COM class through which the host builds packages. One object carries
// the state of one packaging run at a time; the builders (free functions of the system) work on
// its public members and call its engine routines.

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "archive/C7ZipCallback.h"
#include "engine/PackageOptions.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/String.h"
#include "host/objects/Arrays.h"
#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "host/objects/picture/Picture.h"
#include "host/remora/SharingLogger.h"
#include "iteminfo/ItemDescription.h"
#include "kestGeoprocessing.h"
#include "module/ComClass.h"

namespace host {
struct IPortalUploader;
}

namespace kest {

// True for a path on another machine: one that begins with two separators, or whose nearest
// existing folder lies on a network file system.
bool IsNetworkPath(const char16_t* path);

// Sets FILE_ATTRIBUTE_NORMAL on every file below folder (subfolders included, links left alone);
// true when every call succeeded.
bool ClearAttributesRecursive(const char16_t* folder);
// Deletes a folder tree; when something stays, clears the read-only attributes and tries once
// more. What still cannot be removed stays.
void DeleteFolderTreeWithRetry(const char16_t* folder);

// Appends the files of folder and its subfolders, depth first in listing order, leaving out
// paths that end with ".lock" or "timestamps"; *packedContentFound tells whether one of them is
// already-packed content (".slpk", ".spk", ".tpkx", ".vtpk"), which only zip archives carry.
// S_OK, or the first failure to list a folder: its Win32 code, or ERROR_INVALID_NAME for a name
// that this system cannot name as a path (one holding "\", or not UTF-8), so that no package is
// made without a file of its stage.
win::HRESULT CollectStageFiles(const host::String& folder, std::vector<host::String>& files, bool* packedContentFound);

// The file that marks a staging folder with the process that made it (FileOwner text); it never
// goes into a package.
inline constexpr const char16_t* kStageOwnerFileName = u".kest-stage-owner";

class Bundlewright : public ComClass<Bundlewright, CLSID_Bundlewright, IBundlewright>,
                     public C7ZipCallback,
                     public host::IPvnlInternetFileCallbackX {
 public:
  static constexpr const char16_t* kRegistrationName = u"Bundlewright";

  Bundlewright();
  ~Bundlewright();

  // ---- IBundlewright ---------------------------------------------------------------------------
  win::HRESULT PackageProject(win::BSTR projectPath, win::BSTR packagePath, host::IPropertySet* options,
                              host::ITrackCancel* trackCancel) override;
  win::HRESULT PackageMap(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                          host::ITrackCancel* trackCancel) override;
  win::HRESULT PackageMaps(host::IStringArray* mapPaths, win::BSTR packagePath, host::IPropertySet* options,
                           host::ITrackCancel* trackCancel) override;
  win::HRESULT PackageLayers(host::IArray* layers, win::BSTR packagePath, host::IPropertySet* options,
                             host::ITrackCancel* trackCancel) override;
  win::HRESULT PackageLocator(host::ILocatorName* locator, win::BSTR packagePath, host::IPropertySet* options,
                              host::ITrackCancel* trackCancel) override;
  win::HRESULT CreateOfflineMap(host::IStringArray* mapPaths, win::BSTR outputFolder, host::IPropertySet* options,
                                host::ITrackCancel* trackCancel) override;
  win::HRESULT PackageMapTiles(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                               host::ITrackCancel* trackCancel) override;
  win::HRESULT PackageTask(win::IUnknown* toolbox, win::BSTR packagePath, host::IPropertySet* options,
                           host::ITrackCancel* trackCancel) override;
  win::HRESULT CreateServiceDefinitionItemInfo(win::BSTR documentPath, win::BSTR packagePath,
                                               host::IPropertySet* options) override;
  win::HRESULT ComputeExtentWGS84(host::IArray* items, win::IUnknown* document, host::IEnvelope** extent) override;
  win::HRESULT put_ThumbnailPath(win::BSTR path) override;
  win::HRESULT put_Summary(win::BSTR summary) override;
  win::HRESULT put_Tags(win::BSTR tags) override;
  win::HRESULT put_GroupIDs(win::BSTR groupIds) override;
  win::HRESULT put_Categories(host::IJSONArray* categories) override;
  win::HRESULT put_IsPublic(win::VARIANT_BOOL isPublic) override;
  win::HRESULT put_SecondShareFlag(win::VARIANT_BOOL flag) override;
  win::HRESULT put_Description(win::BSTR description) override;
  win::HRESULT put_Credits(win::BSTR credits) override;
  win::HRESULT get_UploadResult(win::BSTR* result) override;
  win::HRESULT put_UseLimitations(win::BSTR useLimitations) override;
  win::HRESULT get_FailedStageLocation(win::BSTR* path) override;
  win::HRESULT put_PackageVersion(kestTerrixVersion version) override;
  win::HRESULT put_PortalTitle(win::BSTR title) override;
  win::HRESULT PackageVectorTiles(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                  host::ITrackCancel* trackCancel) override;
  win::HRESULT UploadPackageItem(win::BSTR portalUrl, win::BSTR packagePath, win::BSTR itemName,
                                 win::BSTR folderName, win::BSTR summary, win::BSTR description, win::BSTR tags,
                                 win::VARIANT_BOOL secondShareFlag, win::VARIANT_BOOL isPublic, win::BSTR groupIds,
                                 win::BSTR* itemId) override;
  win::HRESULT PackageTileCache(win::BSTR cachePath, win::BSTR packagePath, host::IPropertySet* options,
                                host::ITrackCancel* trackCancel) override;
  win::HRESULT CreateVectorTileItemInfo(host::IPropertySet* options) override;
  win::HRESULT AddLocatorsToMobilePackage(win::BSTR packagePath, host::IArray* locators,
                                          win::VARIANT_BOOL keepExistingLocators) override;
  win::HRESULT PackageDeepLearning(win::IUnknown* modelFiles, win::BSTR packagePath, host::IPropertySet* options,
                                   host::ITrackCancel* trackCancel) override;

  // ---- archive progress (the archive writer calls these, possibly from its worker threads) -----
  win::HRESULT SetTotal(uint32_t items, uint64_t bytes) override;
  win::HRESULT Finished(bool* succeeded) override;
  win::HRESULT SetCompleted(uint32_t index, win::BSTR path, uint64_t completed, bool* continueFlag) override;

  // ---- transfer progress of an upload of packagePath ------------------------------------------
  win::HRESULT OnStart() override;
  win::HRESULT OnFinish(win::VARIANT_BOOL ok) override;
  win::HRESULT OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                          win::VARIANT_BOOL* keepGoing) override;

  // The two callback faces, handed to the archive writer and the portal uploader as they are.
  C7ZipCallback* ArchiveCallback() { return this; }
  host::IPvnlInternetFileCallbackX* TransferCallback() { return this; }

  // ---- options ----------------------------------------------------------------------------------
  // Reads the common options into out (fields marked "kept" keep what the caller put there unless
  // their key is present). E_INVALIDARG for a null set or when the obsolete "ConvertComplexLayers"
  // is present (no later key is read then); a VARIANT that cannot be cleared ends the read with
  // that code. "UseProvidedStagingFolder" sets useProvidedStagingFolder.
  win::HRESULT GetPropertySetOptions(host::IPropertySet* options, PackageOptions& out,
                                     bool readBinaryReferences = false);
  // Item description options; a key that is missing or of another type leaves its output alone.
  // E_INVALIDARG for a null set.
  win::HRESULT GetItemDescriptionOptions(host::IPropertySet* options, host::String& summary, host::String& tags,
                                         host::String& description, host::String& credits,
                                         host::String& thumbnailPath, host::String& groupIDs,
                                         win::VARIANT_BOOL& isPublic, host::String& access);
  // The map packages' registry fallback; E_POINTER for a null out-argument, else S_OK.
  win::HRESULT GetMapRegistryOptions(win::VARIANT_BOOL* saveToPortal, win::VARIANT_BOOL* includeQDX);
  // The project and layer packages' registry fallbacks (these log their "Got ..." line too).
  RegistryPackageOptions GetProjectRegistryOptions();
  RegistryPackageOptions GetLayerRegistryOptions();

  // ---- package id, output folder, staging folder ---------------------------------------------
  // packageId := a new GUID text without braces. Also starts the run's bookkeeping of what it
  // created (output folder, package file).
  win::HRESULT NewPackageID();
  // outputFolder := the folder of packagePath; creates it when useProvidedStagingFolder is set
  // and it does not exist, and then only sets outputFolderCreated when this call created it.
  void PrepareOutputFolder();
  // Removes the output folder (only when empty) when this run created it and deletePackageFile.
  void RemoveCreatedOutputFolder();
  // out := a new private folder of the user's (mode 0700) in the configured temporary package
  // location, else in the temporary folder, + the base name of packagePath + suffix. The folder
  // is removed again when it is empty at cleanup, at the next call or when the object goes.
  host::String& GetTemporaryPackagePath(host::String& out, host::String suffix);
  // The private folder GetTemporaryPackagePath made last ("" when none); removed when empty.
  void RemoveTemporaryPackageFolder();
  // Creates the staging folder beside packagePath (in the temporary folder for a network path):
  // named after the package ("Parcels", "Parcels_1", ...) or numbered ("0", "1", ...), never
  // the package path itself (a package without an extension). It is marked with this process
  // as its owner. First the staging folders and temporary package files that killed runs left
  // there and beside the package are removed (only those whose owner is gone).
  // S_OK with stageLocation ending with a separator, or E_STAGE_LOCATION_FAILED after raising
  // the geoprocessing message and setting failedStageLocation.
  win::HRESULT CreateStageLocation(bool numberedName);
  // The staging folder stops being this process's: what is kept on purpose (the settings that
  // keep it, or a folder that becomes the result) is never taken for a killed run's leftover.
  void ReleaseStageOwnership();

  // ---- compression and cleanup ----------------------------------------------------------------
  // Writes the stage into a package for packagePath (7z when prefer7z and nothing already
  // packed, else zip), retrying once from a copy of the stage. The archive is written under a
  // private name beside packagePath; with replacePackage it then replaces packagePath at once,
  // else it waits as pendingPackage for CommitPackage (or for the cleanup, which deletes it), so
  // that a build failing after compression still leaves an earlier package as it was. S_OK;
  // E_ABORT when the tracker stopped the compression (no retry then), which builders pass on as
  // it is; otherwise the failure of the last attempt, of the copy or of the rename, which
  // builders report as E_PACKAGE_COMPRESS_FAILED.
  win::HRESULT CompressPackage(bool prefer7z, bool keepReleaseFolder, bool replacePackage = true);
  // One compression attempt of stageLocation; the finished archive becomes pendingPackage.
  win::HRESULT CompressStage(bool prefer7z);
  // Renames pendingPackage over packagePath (no copy: they share a folder). S_OK, E_UNEXPECTED
  // when nothing is pending, or the rename's failure (the pending file is deleted then).
  win::HRESULT CommitPackage();
  // Deletes pendingPackage, if any.
  void DiscardPendingPackage();
  // Appends the ".geodatabase" files below folder (letter case ignored).
  void CollectGeodatabaseFiles(const char16_t* folder, host::IStringArray* list);
  // Makes the host let go of the stage's mobile geodatabases; cannot fail.
  void ReleaseStageGeodatabases();
  // Copies the tree of source into the existing folder destination: folders and the files that
  // are not hidden; a file that exists stays and one that fails to copy is left out; an empty
  // folder gets "emptyPlaceHolder.txt".
  win::HRESULT CopyFolderTree(host::String source, host::String destination);
  // Copies every file and folder of source, hidden ones included, into the existing folder
  // destination; the first failure ends the copy with its code (a symbolic link cannot be copied).
  win::HRESULT CopyStageTree(const host::String& source, const host::String& destination);
  // Deletes the staging folder unless "KeepStageFolder" is 1. E_INVALIDARG when there is none.
  win::HRESULT DeleteStageLocation();
  // After a failure: deletes a pending package; then, unless "KeepStageFolderOnError" is 1, the
  // staging folder and, when deletePackageFile, the package file this run put in place and the
  // output folder it created. Returns hr.
  win::HRESULT CleanupOnError(win::HRESULT hr);

  // ---- portal ----------------------------------------------------------------------------------
  // Waits until the portal has processed an uploaded item: every three seconds (win::Sleep, so
  // the test clock drives it) the uploader's status query, the step progressor stepped once per
  // round. S_OK for "completed" (letter case ignored); E_FAIL for "failed", an empty status, a
  // failed query, a NULL uploader, or no end after 3000 rounds. Cancel is not asked meanwhile.
  win::HRESULT WaitForPortalItemStatus(host::IPortalUploader* uploader, win::BSTR portalUrl, win::BSTR userName,
                                       win::BSTR itemId);

  // ---- content and thumbnail from the inputs ----------------------------------------------------
  // Walks inputDocuments once, in order, with the cancel guard (no disk test) before each: the
  // layers of map documents and of the first map of map service definitions (".msd") go to
  // contentItems (by-reference sublayers before their group); while thumbnailPicture is empty
  // and no file exists at thumbnailPath, the first of them with layers draws it within extent.
  // A layer file (".lyrx") draws its layers while thumbnailPicture is empty, whatever
  // thumbnailPath says; its layers are no content items. A document that does not open as a map
  // is passed over. S_OK; the guard's E_ABORT or STG_E_MEDIUMFULL; the failure of opening a map
  // service definition or of loading a layer file; E_FAIL for a map service definition without
  // a map (or when its host objects cannot be made).
  win::HRESULT CreateThumbnailFromInputs();

  // ---- sharing context --------------------------------------------------------------------------
  void InitializeSharingContext(host::IPropertySet* options, win::BSTR packagePath);
  void InitializeMapSharingContext(host::IPropertySet* options, win::BSTR packagePath);
  // An entry in the sharing log while the context is on (entry type 1), named after the service
  // for a sub-service.
  void LogSharingEntry(win::LONG status, uint32_t code, const char16_t* source, const char16_t* detail = nullptr);

  // ---- the run's data --------------------------------------------------------------------------
  host::String stageLocation;  // ends with a separator while a staging folder exists
  host::FileSystemPath packagePath;
  win::ComPtr<host::IArray> inputDocuments;
  ItemDescription itemDescription;
  host::FileSystemPath thumbnailPath;
  host::String summaryOverride;
  host::String tagsOverride;
  host::String spatialReferenceName;
  host::String lastModifiedTime;
  host::String groupIDs;
  win::ComPtr<host::IJSONArray> categories;
  win::VARIANT_BOOL isPublic = 0;
  win::VARIANT_BOOL secondShareFlag = 0;
  host::String descriptionOverride;
  host::String creditsOverride;
  host::String useLimitationsOverride;
  host::BString uploadResult;
  host::String itemType;
  host::String portalTitle;
  host::String failedStageLocation;
  host::String portalFolderId;
  double minScale = 0;
  double maxScale = std::numeric_limits<double>::max();
  win::ComPtr<host::IHostPicture> thumbnailPicture;
  win::ComPtr<host::IEnvelope> extent;
  win::ComPtr<host::IGeometry> clippingGeometry;
  kestTerrixVersion packageVersion = 370;
  uint32_t mapViewingMode = 0;
  win::ComPtr<host::IArray> contentItems;
  host::String packageId;
  win::ComPtr<host::ITrackCancel> trackCancel;
  std::atomic<uint64_t> progressTotal{0};
  bool isSubService = false;
  bool deletePackageFile = true;
  bool useProvidedStagingFolder = false;
  bool sharingContextOn = false;
  host::BString serviceName;
  host::BString serviceTitle;
  host::BString tileCachingPath;
  host::CSharingLogger sharingLogger;
  bool createTpk2 = false;
  bool multiPartTpkx = false;
  bool outputFolderCreated = false;
  host::BString outputFolder;
  win::ComPtr<host::IGeometryJSONConverter> geometryJsonConverter;

  // What this run made, so that a failure removes nothing that was there before. NewPackageID and
  // PrepareOutputFolder start a run with it false; CommitPackage sets it when the new package
  // replaced packagePath, and a builder that writes the package file by other means sets it too.
  bool packageFileCreated = false;
  // A finished archive under its private name beside packagePath, not yet put in place.
  host::String pendingPackage;
  host::String temporaryPackageFolder;
  // Set by SetCompleted when the tracker stopped the compression.
  std::atomic<bool> compressionCancelled{false};

 private:
  // The folder copy of CompressPackage's retry, compressed and removed again.
  win::HRESULT CompressFromCopy(bool prefer7z, bool keepReleaseFolder);
};

}  // namespace kest
