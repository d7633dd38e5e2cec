#pragma once

// The layer package: a set of layers and the data they use in one ".lpkx", described by the
// first layer. A schema-only layer package carries, in place of the data, one schema package
// per release folder (the schema document, a layer file per layer and "Connection.lut"), which
// rebuilds the layers, empty, in another geodatabase.

#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Builds the package at packagePath from layers (host layer objects), reading its options from
// options when given (else from the per-user "LPK" key, where "SupportV10" and "SupportV931"
// make the release list). S_OK. E_INVALIDARG for NULL layers, an empty package path or one that
// names a file the layers are read from (a layer's document or data source); the options'
// failure; E_STAGE_LOCATION_FAILED; otherwise the first failure, after the cleanup (the staging
// folders and a package this call wrote are removed): E_ABORT when the tracker stops it,
// STG_E_MEDIUMFULL when the staging drive runs short, the host's code of a failed consolidation,
// the failure of a release folder, of loading the staged layer files or of the item files,
// E_FAIL for a schema folder or schema package writer that cannot be made, E_ABORT for a schema
// package stopped by the tracker and the writer's code when it failed, the code of a user file
// that cannot be carried into the schema package, E_PACKAGE_COMPRESS_FAILED, the upload's codes.
// A target user that does not match gives E_FAIL and keeps the staging folder and the package.
win::HRESULT PackageLayers(Bundlewright& bundle, host::IArray* layers, win::BSTR packagePath,
                           host::IPropertySet* options, host::ITrackCancel* trackCancel);

}  // namespace kest
