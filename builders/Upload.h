#pragma once

// The upload of a finished package to the portal, run by a builder after compression when its
// options ask for it ("SaveToTerrixOnline").

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/objects/PropertySet.h"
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
  // The portal and user named in the options (they must be the signed-in ones); false: the
  // uploader's default portal, with no particular user.
  bool targetUser = true;
  PortalItemTypeCode itemType = kPortalProjectPackage;
  // The item's extent in WGS 1984; all 0 when the builder has none.
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  // The portal folder id ("ServerFolderItemID" of the options); empty for the user's root.
  host::String folderId;
  // Whether "Uploading package" is shown.
  bool showProgress = true;
};

// Uploads bundle.packagePath, waits until the portal has processed the item, shares and
// categorises it, and writes its id to "PackageItemID" of options (when given). S_OK lets the
// builder go on with its finish steps; any other result is the builder's result as it stands,
// the cleanup already run where the upload calls for it.
//
// Not built yet: the call cleans up (CleanupOnError) and answers E_NOTIMPL, so that a build
// asked to upload never reports success without having uploaded.
win::HRESULT UploadPackage(Bundlewright& bundle, host::IPropertySet* options, const UploadRequest& request);

}  // namespace kest
