#pragma once

// The project package: a desktop project (".tprx") and the data it uses in one package
// (".ppkx"), or, with the option "TemplateOutput", a project template (".tptx").

#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Builds the package at packagePath from the project at projectPath, reading its options from
// options when given (else from the per-user "PPKX" key). S_OK; E_INVALIDARG for an empty
// project or package path; otherwise the first failure (E_ABORT when the tracker stops it,
// STG_E_MEDIUMFULL when the staging drive runs short, E_STAGE_LOCATION_FAILED,
// E_PACKAGE_COMPRESS_FAILED, the host's code of a failed consolidation), after which neither a
// staging folder nor a partial package is left (unless "KeepStageFolderOnError" keeps them).
win::HRESULT PackageProject(Bundlewright& bundle, win::BSTR projectPath, win::BSTR packagePath,
                            host::IPropertySet* options, host::ITrackCancel* trackCancel);

}  // namespace kest
