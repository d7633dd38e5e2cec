#pragma once

// The host's side of the COM error object (platform/errorinfo.h): a host object that fails where
// a person must act describes the failure, naming the file, data source or URL at fault, and
// whoever shows the failure takes the description.

#include <string>
#include <string_view>

#include "host/export.h"
#include "platform/types.h"

namespace host {

// Makes description the calling thread's error object (source "kest host") and returns hr, so
// that a failing path reads `return ReportError(hr, u"data source not found: " + path);`.
KEST_HOST_API win::HRESULT ReportError(win::HRESULT hr, std::u16string_view description);
// Takes the calling thread's error object and returns its description ("" when there is none).
KEST_HOST_API std::u16string TakeErrorDescription();
// Empties the calling thread's error object, before a call whose failure is to be described.
KEST_HOST_API void ClearErrorDescription();

}  // namespace host
