#pragma once

// The geoprocessing package (a toolbox with the data its tools use, ".gpkx") and the
// deep-learning package (the files of a model, ".dlpk"): two builders on one road.

#include <functional>
#include <vector>

#include "host/baldrin/String.h"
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
// IStringArray), copied as PlanModelCopies plans them; the plan is made before anything else, so
// a list it refuses gives E_INVALIDARG with nothing done. Results as PackageTask; a model file
// that cannot be copied fails the build with the copy's code.
//
// Both builders refuse (E_INVALIDARG, nothing done) a package path that names one of their
// inputs. The item texts come from the item description options, an empty text counting as
// absent (the accessor's value then stands); a thumbnail path given by the options serves this
// call only.
win::HRESULT PackageDeepLearning(Bundlewright& bundle, win::IUnknown* modelFiles, win::BSTR packagePath,
                                 host::IPropertySet* options, host::ITrackCancel* trackCancel);

// One model file of the plan: the file copied, and the folder of the stage it lands in under its
// own name ("" for the top, else relative parts each ending with "/": "sub/deeper/").
struct ModelCopy {
  host::String source;
  host::String folder;
};

// The copy plan of a model file list, a function of the entries and of which name an existing
// file alone. An existing file goes to the top under its file name, and its folder becomes the
// base of the entries after it. Any other entry is a path relative to that base ("/" or ""
// between its parts, "." parts dropped) and keeps its folder parts below the top. E_INVALIDARG
// for: two files that would land under one name (ignoring case) from different sources; an
// entry that is not relative (rooted, a drive) or holds a ".." part; an entry that names no
// file (empty, or ending with a separator); a relative entry before any existing file. The
// same entry twice is copied once. S_OK with the plan in list order.
win::HRESULT PlanModelCopies(const std::vector<host::String>& entries,
                             const std::function<bool(const host::String&)>& exists, std::vector<ModelCopy>* plan);

}  // namespace kest
