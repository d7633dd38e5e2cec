#pragma once

// The package of several maps: map documents and the data they use in one map package, mobile
// map package, mobile scene package or basemap package. Mobile and basemap packages may carry
// address locators (listed in the item files by their place in the package) and transportation
// networks; a mobile package of vector data (option "VectorData" 3) gets the mobile definitions
// of its maps and the service items of its geodatabases and is written as a zip archive. With
// "ConsolidateOnly" the maps and their data are consolidated into the folder the package path
// names, and nothing else is written.

#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Builds the package at packagePath from the maps of mapPaths (empty entries are passed over),
// reading its options from options when given (else from the per-user "MPK" key: a map package,
// consolidated). S_OK; E_INVALIDARG without mapPaths, for an empty package path, for a package
// path that names one of the inputs, and with "ConsolidateOnly" for a package path that is no
// folder or a folder that is not empty; E_FAIL when a host object the build starts with cannot
// be made; the failure of reading the maps, the options or a map's extent, of the input
// documents, of making the package id, E_STAGE_LOCATION_FAILED (nothing staged in each case);
// the failure of staging by reference (the staging folder stays); otherwise the first failure
// after the cleanup (E_ABORT when the tracker stops it, STG_E_MEDIUMFULL when the staging drive
// runs short, the host's code of a failed consolidation, of a locator or of the last failed
// network preparation, E_PACKAGE_COMPRESS_FAILED, the upload's codes; a portal user who is not
// the one signed in gives E_FAIL and leaves the staging folder). With "ConsolidateOnly" a
// failure removes what the call wrote into the folder, and the folder when the call made it.
win::HRESULT PackageMaps(Bundlewright& bundle, host::IStringArray* mapPaths, win::BSTR packagePath,
                         host::IPropertySet* options, host::ITrackCancel* trackCancel);

}  // namespace kest
