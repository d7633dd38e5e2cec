#pragma once

// The map package: one map document and the data it uses in a map package (".mpkx"), a mobile
// map or mobile scene package (".mmpk") or a basemap package (".bpk"); mobile and basemap
// packages may also carry an address locator, given as a locator object or as a locator
// package file (copied in, or referred to by its item id in "locator/locator.json").

#include "host/baldrin/String.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Builds the package at packagePath from the map at mapPath, reading its options from options
// when given (else from the per-user "MPK" key: a map package, consolidated). S_OK;
// E_INVALIDARG for an empty map or package path; E_FAIL when the first geometry cannot be
// made; the options' or the map extent's failure (nothing staged); E_STAGE_LOCATION_FAILED;
// otherwise the first failure after the cleanup (E_ABORT when the tracker stops it,
// STG_E_MEDIUMFULL when the staging drive runs short, the host's code of a failed
// consolidation, E_INVALIDARG for a locator package path naming no file,
// E_PACKAGE_COMPRESS_FAILED, the upload's codes). Staging by reference, the walk of a
// transportation network and writing "locator.json" fail without the cleanup: the staging
// folder stays.
win::HRESULT PackageMap(Bundlewright& bundle, win::BSTR mapPath, win::BSTR packagePath, host::IPropertySet* options,
                        host::ITrackCancel* trackCancel);

// The spatial reference a mobile or basemap package of the map at mapPath is consolidated to:
// the map's own, with the XY resolution of a tenth of a metre (ConsolidationXYResolution). NULL
// when the map does not open or has none.
win::ComPtr<host::ISpatialReference> ConsolidationSpatialReference(win::BSTR mapPath);

}  // namespace kest
