#pragma once

// Address locators added to a mobile map or mobile scene package that exists: the package is
// unpacked into a folder beside it, each locator is consolidated into its "locator" folder
// (clipped to the package's extent) and prepared for the runtime, the item description is marked
// with the item format "3.0" when a locator of the newer format came in, and the folder is packed
// again. Nothing of a staging folder, item id, log or upload is involved.

#include "host/objects/Arrays.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// The package (made absolute) must be an existing ".mmpk" or ".mspk" file. It is rebuilt as a
// zip archive into a private file beside it that is renamed over it only when everything
// succeeded: on any failure the package is left byte for byte as it was. The folder it is
// unpacked into (a new GUID, beside it) is removed in every case; what a killed call left beside
// the package is removed by the next call once its process is gone. keepExistingLocators false
// drops the locators the package holds. The call uses no tracker, not even one an earlier call
// left on the object.
//
// E_POINTER for a NULL array; E_INVALIDARG for an empty path or one that names no mobile
// package; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when no file is there, (ERROR_ACCESS_DENIED)
// when it is read-only (it keeps its permission bits otherwise); E_FAIL when the
// package cannot be read (the archive reader's answer), when the item description's text file
// object or its XML companion cannot be made, or when a locator gives no name object;
// E_UNEXPECTED for a locator name that would not name one folder in "locator"; otherwise the
// first failing step's HRESULT (reading or writing the item description, the spatial reference,
// a locator's name, its consolidation or runtime preparation, the compression, the rename).
win::HRESULT AddLocatorsToMobilePackage(Bundlewright& bundle, win::BSTR packagePath, host::IArray* locators,
                                        win::VARIANT_BOOL keepExistingLocators);

}  // namespace kest
