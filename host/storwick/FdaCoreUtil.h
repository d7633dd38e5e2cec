#pragma once

// Storwick, the host's geodatabase core library: the one helper the system calls.

#include "host/export.h"
#include "host/objects/Arrays.h"

namespace host {

class KEST_HOST_API FdaCoreUtil {
 public:
  // A new string array of the pieces of a comma list, split at each "," and kept as they are
  // (no trimming; "a,,b" gives "a", "", "b"). A null or empty text gives an empty array.
  // E_POINTER for a null out; the array's creation failure is returned.
  static win::HRESULT StringToStringArray(win::LPCOLESTR text, IStringArray** out);
};

}  // namespace host
