#pragma once

// Failure injection for the host's object stand-ins, built on the platform's test hooks: an
// operation named "Class.Method" (the names are listed in each object's header) fails with a
// chosen HRESULT on its n-th call, or on every call. win::hooks::ResetAll clears these too, and
// win::hooks::CallCount tells how often an operation was called. With no hook armed nothing
// changes.

#include <string>

#include "platform/hresult.h"
#include "platform/testhooks.h"

namespace host::hooks {

// The n-th call (1 = the next one) of the operation returns hr.
inline void FailNthCall(const std::string& operation, int n, win::HRESULT hr) {
  win::hooks::FailNthCall(operation, n, static_cast<win::DWORD>(hr));
}
// Every call of the operation returns hr (until win::hooks::ResetAll).
inline void FailEveryCall(const std::string& operation, win::HRESULT hr) {
  win::hooks::FailEveryCall(operation, static_cast<win::DWORD>(hr));
}
// Called at the top of a hookable operation: true, with *hr set, when this call must fail.
inline bool ShouldFail(const char* operation, win::HRESULT* hr) {
  win::DWORD code = 0;
  if (!win::hooks::ShouldFail(operation, &code)) return false;
  *hr = static_cast<win::HRESULT>(code);
  return true;
}
inline int CallCount(const std::string& operation) { return win::hooks::CallCount(operation); }

}  // namespace host::hooks

// First statement of a hookable method: returns the armed HRESULT when the hook fires.
#define KEST_HOST_HOOK(operation)                                    \
  do {                                                               \
    ::win::HRESULT kestHookHr_ = 0;                                  \
    if (::host::hooks::ShouldFail(operation, &kestHookHr_)) return kestHookHr_; \
  } while (0)
