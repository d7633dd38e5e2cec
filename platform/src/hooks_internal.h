#pragma once

// Platform-internal entry points of the test hooks.

#include "platform/system.h"
#include "platform/testhooks.h"

namespace win::hooks {

// 0 when the class may be created, else the HRESULT its creation must fail with.
HRESULT ClassCreationFailure(const CLSID& clsid);
// Records a Sleep; true when the test clock is on and the caller must not really sleep.
bool RecordSleep(DWORD ms);

}  // namespace win::hooks

// At the top of a hookable operation: fail it as armed, setting the last error.
#define KEST_HOOK_FAIL(op, failValue)              \
  do {                                             \
    ::win::DWORD hookError_ = 0;                   \
    if (::win::hooks::ShouldFail(op, &hookError_)) { \
      ::win::SetLastError(hookError_);             \
      return failValue;                            \
    }                                              \
  } while (0)

// For registry calls, which return the code instead of setting the last error.
#define KEST_HOOK_FAIL_STATUS(op)                  \
  do {                                             \
    ::win::DWORD hookError_ = 0;                   \
    if (::win::hooks::ShouldFail(op, &hookError_)) \
      return static_cast<::win::LSTATUS>(hookError_); \
  } while (0)
