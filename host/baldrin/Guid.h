#pragma once

// GUID text.

#include "host/baldrin/String.h"
#include "host/export.h"
#include "platform/types.h"

namespace host {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case, 38 characters) into out; returns the
// characters written with the NUL (39), or 0 when chars is too small (out then holds "").
KEST_HOST_API int KEST_StringFromGUID2(win::REFGUID guid, win::LPOLESTR out, int chars);
// The same text as a String.
KEST_HOST_API String KEST_StringFromGUID2(win::REFGUID guid);

}  // namespace host
