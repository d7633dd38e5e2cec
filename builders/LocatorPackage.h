#pragma once

// The locator package: one address locator with the files it uses in one package (".gcpk").

#include "host/documents/Documents.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Builds the package at packagePath from the locator, with the options (required). The item
// texts come from the item description options over the accessors' values; with
// "SupportTerrixRuntime" every address locator the consolidation wrote for the runtime ("v101"
// of the stage) is prepared for it. S_OK; E_INVALIDARG for no locator, no options or an empty
// package path; otherwise the first failure (E_ABORT, STG_E_MEDIUMFULL, E_STAGE_LOCATION_FAILED,
// the host's code of a failed consolidation or preparation, E_PACKAGE_COMPRESS_FAILED, the
// upload's codes), after which neither a staging folder nor a partial package is left (unless
// "KeepStageFolderOnError" keeps them).
win::HRESULT PackageLocator(Bundlewright& bundle, host::ILocatorName* locator, win::BSTR packagePath,
                            host::IPropertySet* options, host::ITrackCancel* trackCancel);

}  // namespace kest
