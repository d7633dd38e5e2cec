#pragma once

// The geoprocessing package (a toolbox with the data its tools use, ".gpkx") and the
// deep-learning package (the files of a model, ".dlpk"): two builders on one road.

#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

class Bundlewright;

// Builds the geoprocessing package at packagePath from the toolbox (an object answering the
// host's IGPToolbox), with the options (required). S_OK; E_INVALIDARG for a NULL toolbox or
// options, an object that is no toolbox, or an empty package path; E_FAIL when the extent
// geometry cannot be made; otherwise the first failure (E_ABORT, STG_E_MEDIUMFULL,
// E_STAGE_LOCATION_FAILED, the host's code of a failed consolidation or older-release folder,
// E_PACKAGE_COMPRESS_FAILED, the upload's codes), after which neither a staging folder nor a
// partial package is left (unless "KeepStageFolderOnError" keeps them). After an upload the
// option "PackageItemID" holds the portal item's id.
win::HRESULT PackageTask(Bundlewright& bundle, win::IUnknown* toolbox, win::BSTR packagePath,
                         host::IPropertySet* options, host::ITrackCancel* trackCancel);

// Builds the deep-learning package at packagePath from the model files (an object answering
// IStringArray). An entry that names an existing file goes to the top of the package and its
// folder becomes the base of the entries after it; any other entry is a path relative to that
// base and keeps its folders in the package. Results as PackageTask; a model file that cannot be
// copied fails the build with the copy's code (E_INVALIDARG for an entry that would leave the
// package's folder).
win::HRESULT PackageDeepLearning(Bundlewright& bundle, win::IUnknown* modelFiles, win::BSTR packagePath,
                                 host::IPropertySet* options, host::ITrackCancel* trackCancel);

}  // namespace kest
