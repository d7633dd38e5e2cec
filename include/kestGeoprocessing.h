#pragma once

// The public interface of libkestGeoprocessing.so: the three COM classes a host creates by class
// id (or by the ProgIDs "kestGeoprocessing.<Class>" and "kestGeoprocessing.<Class>.1"), their
// interfaces slot by slot, the system's own HRESULTs and the library's entry points.
//
// Every method returns an HRESULT and passes results through out-arguments. Texts are BSTRs,
// flags VARIANT_BOOLs (VARIANT_TRUE -1, VARIANT_FALSE 0). The slot order of each interface is
// fixed: hosts compile against it.

#include <cstdint>

#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

// Host interfaces that the methods take; the host application defines them.
namespace host {
struct IArray;                      // a list of host objects
struct IStringArray;                // a list of texts
struct IPropertySet;                // named options (VARIANT values)
struct ITrackCancel;                // the caller's cancel tracker with its step progressor
struct IJSONArray;                  // a JSON array (portal categories)
struct IEnvelope;                   // a rectangle with a spatial reference
struct ILocatorName;                // the name object of an address locator
struct IEnumMELayer;                // a layer enumerator (host/layers/MELayer.h)
struct IPvnlInternetFileCallbackX;  // transfer progress of a download
}  // namespace host

namespace kest {

// The host's release code of a target release (370 is the current release).
using kestTerrixVersion = uint32_t;

// ---- the system's own HRESULTs --------------------------------------------------------------
inline constexpr win::HRESULT E_PACKAGE_UPLOAD_FAILED = static_cast<win::HRESULT>(0x80044100);
inline constexpr win::HRESULT E_PACKAGE_COMPRESS_FAILED = static_cast<win::HRESULT>(0x80044101);
inline constexpr win::HRESULT E_PACKAGE_TOO_LARGE = static_cast<win::HRESULT>(0x80044102);
inline constexpr win::HRESULT E_STAGE_LOCATION_FAILED = static_cast<win::HRESULT>(0x80044104);
inline constexpr win::HRESULT E_UNSAFE_ARCHIVE_PATH = static_cast<win::HRESULT>(0x80040211);

// ---- identities --------------------------------------------------------------------------------
// {A59EFDAF-9AD2-4316-9BCC-18F440FB6C1A}: written as the classes' TypeLib; no type library exists.
inline constexpr win::GUID LIBID_kestGeoprocessing{
    0xA59EFDAF, 0x9AD2, 0x4316, {0x9B, 0xCC, 0x18, 0xF4, 0x40, 0xFB, 0x6C, 0x1A}};
// {82C2D28B-C0EE-493B-834A-5778AC0DA67A}
inline constexpr win::CLSID CLSID_Bundlewright{
    0x82C2D28B, 0xC0EE, 0x493B, {0x83, 0x4A, 0x57, 0x78, 0xAC, 0x0D, 0xA6, 0x7A}};
// {C47C43CF-98A7-4CF4-B29F-A6EB7AA0227D}
inline constexpr win::CLSID CLSID_FeatureDefinitionPackageManagerX{
    0xC47C43CF, 0x98A7, 0x4CF4, {0xB2, 0x9F, 0xA6, 0xEB, 0x7A, 0xA0, 0x22, 0x7D}};
// {3E03B99B-1577-42FE-BCF7-930FFCA4045C}
inline constexpr win::CLSID CLSID_PackageHelperX{
    0x3E03B99B, 0x1577, 0x42FE, {0xBC, 0xF7, 0x93, 0x0F, 0xFC, 0xA4, 0x04, 0x5C}};

// The ProgIDs are this prefix, a point and the class name, and the same followed by ".1".
inline constexpr const char16_t* kProgIdPrefix = u"kestGeoprocessing";

// ---- IBundlewright: builds packages --------------------------------------------------------
// The accessors keep their values on the object from one packaging call to the next.
struct IBundlewright : win::IUnknown {
  // {F744EA5C-B418-4F17-9AC1-883358642217}
  KEST_IID(0xF744EA5C, 0xB418, 0x4F17, 0x9A, 0xC1, 0x88, 0x33, 0x58, 0x64, 0x22, 0x17)

  // 3: a project package of projectPath. options and trackCancel may be NULL; after an upload
  // the option "PackageItemID" holds the portal item id.
  virtual win::HRESULT PackageProject(win::BSTR projectPath, win::BSTR packagePath, host::IPropertySet* options,
                                      host::ITrackCancel* trackCancel) = 0;
  // 4: a map package of one map.
  virtual win::HRESULT PackageMap(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                  host::ITrackCancel* trackCancel) = 0;
  // 5: a package of several maps (also mobile map and basemap packages); mapPaths is required.
  virtual win::HRESULT PackageMaps(host::IStringArray* mapPaths, win::BSTR packagePath,
                                   host::IPropertySet* options, host::ITrackCancel* trackCancel) = 0;
  // 6: a layer package of host layer objects; layers is required.
  virtual win::HRESULT PackageLayers(host::IArray* layers, win::BSTR packagePath, host::IPropertySet* options,
                                     host::ITrackCancel* trackCancel) = 0;
  // 7: a locator package; locator and options are required.
  virtual win::HRESULT PackageLocator(host::ILocatorName* locator, win::BSTR packagePath,
                                      host::IPropertySet* options, host::ITrackCancel* trackCancel) = 0;
  // 8: an offline copy of maps in outputFolder.
  virtual win::HRESULT CreateOfflineMap(host::IStringArray* mapPaths, win::BSTR outputFolder,
                                        host::IPropertySet* options, host::ITrackCancel* trackCancel) = 0;
  // 9: a tile package of a map.
  virtual win::HRESULT PackageMapTiles(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                       host::ITrackCancel* trackCancel) = 0;
  // 10: a geoprocessing package of a toolbox.
  virtual win::HRESULT PackageTask(win::IUnknown* toolbox, win::BSTR packagePath, host::IPropertySet* options,
                                   host::ITrackCancel* trackCancel) = 0;
  // 11: the item files of a service definition.
  virtual win::HRESULT CreateServiceDefinitionItemInfo(win::BSTR documentPath, win::BSTR packagePath,
                                                       host::IPropertySet* options) = 0;
  // 12: the extent in WGS 1984 of items of a document; all three arguments are required.
  virtual win::HRESULT ComputeExtentWGS84(host::IArray* items, win::IUnknown* document,
                                          host::IEnvelope** extent) = 0;
  // 13 to 26: accessors.
  virtual win::HRESULT put_ThumbnailPath(win::BSTR path) = 0;
  virtual win::HRESULT put_Summary(win::BSTR summary) = 0;
  virtual win::HRESULT put_Tags(win::BSTR tags) = 0;
  virtual win::HRESULT put_GroupIDs(win::BSTR groupIds) = 0;
  virtual win::HRESULT put_Categories(host::IJSONArray* categories) = 0;
  virtual win::HRESULT put_IsPublic(win::VARIANT_BOOL isPublic) = 0;
  virtual win::HRESULT put_SecondShareFlag(win::VARIANT_BOOL flag) = 0;
  virtual win::HRESULT put_Description(win::BSTR description) = 0;
  virtual win::HRESULT put_Credits(win::BSTR credits) = 0;
  virtual win::HRESULT get_UploadResult(win::BSTR* result) = 0;
  virtual win::HRESULT put_UseLimitations(win::BSTR useLimitations) = 0;
  // S_FALSE with an empty text while no staging folder failed.
  virtual win::HRESULT get_FailedStageLocation(win::BSTR* path) = 0;
  virtual win::HRESULT put_PackageVersion(kestTerrixVersion version) = 0;
  virtual win::HRESULT put_PortalTitle(win::BSTR title) = 0;
  // 27: a vector tile package of a map.
  virtual win::HRESULT PackageVectorTiles(win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                                          host::ITrackCancel* trackCancel) = 0;
  // 28: uploads a finished package to the portal; *itemId receives the new item's id.
  virtual win::HRESULT UploadPackageItem(win::BSTR portalUrl, win::BSTR packagePath, win::BSTR itemName,
                                         win::BSTR folderName, win::BSTR summary, win::BSTR description,
                                         win::BSTR tags, win::VARIANT_BOOL secondShareFlag,
                                         win::VARIANT_BOOL isPublic, win::BSTR groupIds, win::BSTR* itemId) = 0;
  // 29: a tile package from an existing tile cache.
  virtual win::HRESULT PackageTileCache(win::BSTR cachePath, win::BSTR packagePath, host::IPropertySet* options,
                                        host::ITrackCancel* trackCancel) = 0;
  // 30: the item files of a vector tile package; the option "PackageStageBase" is required.
  virtual win::HRESULT CreateVectorTileItemInfo(host::IPropertySet* options) = 0;
  // 31: adds locators to an existing mobile package.
  virtual win::HRESULT AddLocatorsToMobilePackage(win::BSTR packagePath, host::IArray* locators,
                                                  win::VARIANT_BOOL keepExistingLocators) = 0;
  // 32: a deep-learning package of model files.
  virtual win::HRESULT PackageDeepLearning(win::IUnknown* modelFiles, win::BSTR packagePath,
                                           host::IPropertySet* options, host::ITrackCancel* trackCancel) = 0;
};

// ---- IFeatureDefinitionPackageManagerX: schema-only packages -------------------------------
struct IFeatureDefinitionPackageManagerX : win::IUnknown {
  // {4EEB6C1F-6A3D-4365-981B-DAAD3E68CAE6}
  KEST_IID(0x4EEB6C1F, 0x6A3D, 0x4365, 0x98, 0x1B, 0xDA, 0xAD, 0x3E, 0x68, 0xCA, 0xE6)

  // 3: writes a schema package of the layers into outFolder (which must exist). S_OK when it is
  // complete; S_FALSE only when trackCancel stopped it; any other failure (the schema export,
  // a layer file, the layer folder, the index) is returned as a failure code. After a stop or
  // a failure the files written so far stay and there is no new index file.
  // name, description, category and tags go into the index file only; reserved is not used;
  // extraObjects and extraNames (same order) are carried by every layer file.
  virtual win::HRESULT CreateFeatureDefinitionPackage(win::BSTR outFolder, host::IEnumMELayer* layers,
                                                      win::BSTR name, win::BSTR description, win::BSTR category,
                                                      win::BSTR tags, win::VARIANT_BOOL reserved,
                                                      kestTerrixVersion version, host::IArray* extraObjects,
                                                      host::IStringArray* extraNames,
                                                      host::ITrackCancel* trackCancel) = 0;
  // 4: rebuilds the layers of the schema package that holds fileInPackageFolder into target (a
  // host workspace, or NULL for a new file geodatabase in the user's documents). *layers is the
  // rebuilt layers (NULL when none); the two lists are the layer files' binary references.
  // E_INVALIDARG when target or spatialReference does not answer its interface; E_FAIL when
  // the new geodatabase cannot be made.
  virtual win::HRESULT ExtractFeatureDefinitionPackage(win::BSTR fileInPackageFolder, win::IUnknown* target,
                                                       win::IUnknown* spatialReference,
                                                       host::IArray** binaryReferences,
                                                       host::IStringArray** binaryReferencePaths,
                                                       host::IEnumMELayer** layers) = 0;
};

// ---- IPackageHelperX: reads packages -------------------------------------------------------
// Package kinds of GetPackageKind.
inline constexpr win::LONG kPackageKindOther = 0;
inline constexpr win::LONG kPackageKindItemFile = 1;
inline constexpr win::LONG kPackageKindLayer = 2;
inline constexpr win::LONG kPackageKindMap = 4;
inline constexpr win::LONG kPackageKindGeoprocessing = 6;
inline constexpr win::LONG kPackageKindLocator = 8;
inline constexpr win::LONG kPackageKindTile = 9;

// What an unpack tells of its extraction: a second interface the callback of UnpackPackage may
// answer (the callback itself hears only the download). Called on the caller's thread or on the
// archive library's, one call at a time.
struct IUnpackProgress : win::IUnknown {
  // {A010CF14-FD29-45A2-B10A-4CAC2E245E93}
  KEST_IID(0xA010CF14, 0xFD29, 0x45A2, 0xB1, 0x0A, 0x4C, 0xAC, 0x2E, 0x24, 0x5E, 0x93)
  // Once before the first entry comes out: the size of every entry together.
  virtual win::HRESULT OnExtractStart(win::LONGLONG totalBytes) = 0;
  // As the entries come out; anything but VARIANT_TRUE in *keepGoing stops the unpack (E_ABORT,
  // and nothing of it stays).
  virtual win::HRESULT OnExtractProgress(win::LONGLONG doneBytes, win::VARIANT_BOOL* keepGoing) = 0;
  // Once after the extraction, with whether every entry came out.
  virtual win::HRESULT OnExtractFinish(win::VARIANT_BOOL ok) = 0;
};

struct IPackageHelperX : win::IUnknown {
  // {02002EBC-876E-473C-BB1D-3FFD7BE3C738}
  KEST_IID(0x02002EBC, 0x876E, 0x473C, 0xBB, 0x1D, 0x3F, 0xFD, 0x7B, 0xE3, 0xC7, 0x38)

  // 3: the package kind of a path by its extension (kPackageKind...); always S_OK.
  virtual win::HRESULT GetPackageKind(win::BSTR path, win::LONG* kind) = 0;
  // 4: unpacks a package (downloading it first when path is an item file of a portal package).
  // callback may be NULL; one that also answers IUnpackProgress hears the extraction too;
  // *reserved is passed through unchanged; *folder is the unpacking folder in and the folder of
  // the main files out.
  virtual win::HRESULT UnpackPackage(win::BSTR path, win::BSTR fallbackItemId,
                                     host::IPvnlInternetFileCallbackX* callback, win::LONG* reserved,
                                     win::BSTR* folder, win::LONG* mainFileCount) = 0;
  // 5: does nothing.
  virtual win::HRESULT Reserved5() = 0;
  // 6: the index-th main file of the last unpack.
  virtual win::HRESULT GetMainFile(win::LONG index, win::BSTR* path) = 0;
  // 7 to 10: what the last unpack read from the package's item file.
  virtual win::HRESULT get_PkinfoLocation(win::BSTR* location) = 0;
  virtual win::HRESULT get_ItemId(win::BSTR* itemId) = 0;
  virtual win::HRESULT get_PackageVersion(win::BSTR* version) = 0;
  virtual win::HRESULT get_PackageCreated(win::LONG* created) = 0;
  // 11: one property of a package or item file (ids 0 to 15); *value is cleared and replaced.
  virtual win::HRESULT GetPackageProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value) = 0;
  // 12: the current-version text of the last unpack's versioned-folder lookup ("" when none).
  virtual win::HRESULT get_CurrentVersion(win::BSTR* version) = 0;
  // 13: whether the last unpacked package was made for release 11 or later.
  virtual win::HRESULT IsVersion11OrLater(win::VARIANT_BOOL* result) = 0;
  // 14: extracts an archive into a folder; E_UNSAFE_ARCHIVE_PATH when an entry would leave it.
  virtual win::HRESULT SafeExtract(win::BSTR archivePath, win::BSTR destinationFolder) = 0;
};

inline constexpr const win::IID& IID_IBundlewright = IBundlewright::kIID;
inline constexpr const win::IID& IID_IFeatureDefinitionPackageManagerX = IFeatureDefinitionPackageManagerX::kIID;
inline constexpr const win::IID& IID_IPackageHelperX = IPackageHelperX::kIID;
inline constexpr const win::IID& IID_IUnpackProgress = IUnpackProgress::kIID;

}  // namespace kest

// ---- entry points ----------------------------------------------------------------------------
// The library exports these C functions and nothing else. Hosts reach them through
// win::GetProcAddress; the COM runtime calls DllGetClassObject and DllCanUnloadNow itself.
//   DllGetClassObject (clsid, iid, out)   the class object of one of the three classes
//   DllCanUnloadNow ()                    S_OK when no object, class object reference or server
//                                         lock lives, else S_FALSE
//   kestDllRegisterServer ()              registers the three classes (HKEY_CLASSES_ROOT)
//   kestDllUnregisterServer ()            removes them
//   DllRegisterServer (), DllUnregisterServer ()   do nothing and return S_OK
//   DllMain (instance, reason, reserved)  run by the library itself when it is loaded and unloaded
namespace kest {
using DllRegisterServerFn = win::HRESULT (*)();
inline constexpr const char* kRegisterServerEntry = "kestDllRegisterServer";
inline constexpr const char* kUnregisterServerEntry = "kestDllUnregisterServer";
}  // namespace kest
