#pragma once

// The upload of a finished package to the portal, run by a builder after compression when its
// options ask for it ("SaveToTerrixOnline"), and the upload of an existing package file outside
// any build (IBundlewright::UploadPackageItem). All portal work is done by the host's portal
// objects (host/portal/); the token never passes through here.

#include <cstdint>
#include <functional>

#include "host/baldrin/String.h"
#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace kest {

class Bundlewright;

// The item kind handed to the portal uploader.
enum PortalItemTypeCode : int32_t {
  kPortalLayerPackage = 1,  // also locator packages
  kPortalMapPackage = 3,
  kPortalTilePackage = 7,
  kPortalGeoprocessingPackage = 8,
  kPortalUploadedPackage = 21,
  kPortalBasemapPackage = 22,
  kPortalProjectPackage = 23,
  kPortalProjectTemplate = 24,
  kPortalMobileMapPackage = 25,
  kPortalMobileScenePackage = 37,
  kPortalDeepLearningPackage = 38,
};

// What a builder gives the upload.
struct UploadRequest {
  // The portal and user named in the options ("TargetURL", "UserName"), which must be the
  // signed-in ones (GetTargetPortalUser); false: the uploader's default portal, with no
  // particular user.
  bool targetUser = true;
  PortalItemTypeCode itemType = kPortalProjectPackage;
  // The item's extent in WGS 1984; all 0 when the builder has none.
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  // The portal folder id ("ServerFolderItemID" of the options); empty for the user's root.
  host::String folderId;
  // Whether the package's thumbnail file goes with the item (tile packages send none).
  bool withThumbnail = true;
  // Whether "Uploading package" is shown.
  bool showProgress = true;
  // Whether the item is shared only when it is to be public or given groups (the categories
  // are set either way).
  bool shareOnlyWhenAsked = false;
  // false: the portal item gets an empty description, whatever the item files say.
  bool withDescription = true;
  // Run right before the uploader's upload call, and after that call failed (before the
  // cleanup), when given.
  std::function<void()> beforeUploadCall;
  std::function<void()> uploadCallFailed;
};

// The portal and user the options name, checked against who is signed in there.
// S_OK with "TargetURL" and the signed-in user's name (the caller frees both) when "UserName"
// is that user (letter case ignored); S_FALSE with two empty texts when either option is
// missing, empty or not a text; E_FAIL for a NULL argument, when the sign-in object cannot be
// made, or when nobody or somebody else is signed in there (then one failure entry, code 10149,
// goes to the sharing log).
win::HRESULT GetTargetPortalUser(Bundlewright& bundle, host::IPropertySet* options, win::BSTR* portalUrl,
                                 win::BSTR* userName);

// Uploads bundle.packagePath as a new item (replacing one of the same file name in that
// folder), waits until the portal has processed it, shares it (bundle.isPublic,
// bundle.secondShareFlag, bundle.groupIDs), sets its categories, and writes its id to
// "PackageItemID" of options (when given and the portal gave an id). The local package is
// deleted after the upload, whatever its outcome, when bundle.deletePackageFile is set.
// S_OK lets the builder go on with its finish steps. Otherwise the build's result, after the
// cleanup (CleanupOnError): E_FAIL when the uploader cannot be made; E_PACKAGE_TOO_LARGE for a
// package over the portal's limit; E_PACKAGE_UPLOAD_FAILED for an upload the portal refused
// or that it failed to process (a cancel through the progress stays E_ABORT, other codes of
// the upload stay as they are). A target user that does not match gives E_FAIL without the
// cleanup: the staging folder and the package stay.
win::HRESULT UploadPackage(Bundlewright& bundle, host::IPropertySet* options, const UploadRequest& request);

// Uploads an existing package file as a new item named itemName (type code 21) to the portal
// (empty: the active portal) as the signed-in user, into the folder titled folderName (letter
// case ignored; empty: the user's root), waits until the portal has processed it, sets the
// item's data URL, shares it and sets its categories (bundle.categories).
// What goes up is a copy named after itemName (characters a file name cannot hold become "_")
// with the package's extension, in a new private temporary folder; the copy and its folder are
// removed again whatever the outcome.
// *itemId receives the new item's id as soon as the portal gives one (NULL when none came).
// Results: the share call's; E_INVALIDARG for an empty package path, item name, summary or
// tags; E_POINTER for a NULL itemId; E_FAIL when there is no file at the package path, no
// portal is known, a host portal object cannot be made, the package is over the portal's
// limit, the folder is not found, the portal reports "failed" or no status, the portal has not
// finished after 10000 polls, or no message connection or data URL can be had; the code of a
// failing copy, limit query, upload, status query or item update.
win::HRESULT UploadPackageItem(Bundlewright& bundle, win::BSTR portalUrl, win::BSTR packagePath, win::BSTR itemName,
                               win::BSTR folderName, win::BSTR summary, win::BSTR description, win::BSTR tags,
                               win::VARIANT_BOOL secondShareFlag, win::VARIANT_BOOL isPublic, win::BSTR groupIds,
                               win::BSTR* itemId);

}  // namespace kest
