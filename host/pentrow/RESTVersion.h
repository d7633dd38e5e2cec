#pragma once

// The REST version of the host's services: the "currentVersion" member that every service
// description carries.
//
// Hookable operation: "AddRESTCurrentVersion".

#include "host/export.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace host {

// The current release's version as a number (13.7 for release 370).
KEST_HOST_API double RESTCurrentVersion();

// Adds "currentVersion" (a number) to json, replacing one it has. E_POINTER for NULL; the
// object's failure.
KEST_HOST_API win::HRESULT AddRESTCurrentVersion(IJSONObject* json);

}  // namespace host
