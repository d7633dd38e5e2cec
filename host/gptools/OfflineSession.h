#pragma once

// Host objects the offline map workflow makes and hands one value, with no effect the packaging
// can see: the session-closing object the workflow calls when it ends, and the chain of
// geoprocessing environment levels it builds after a consolidation and lets go again. They
// record what they were told (RecordedOfflineSessionCalls), which is all they do.

#include <string>
#include <vector>

#include "host/export.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

namespace detail {
constexpr win::GUID OfflineInterfaceId(uint32_t n) {
  return win::GUID{0x6B550000u + n, 0x5A21, 0x4C0E, {0x8F, 0x63, 0x1D, 0x94, 0x0B, 0x7E, 0x52, 0xA8}};
}
constexpr win::GUID OfflineClassId(uint32_t n) {
  return win::GUID{0x6B540000u + n, 0x5A21, 0x4C0E, {0x8F, 0x63, 0x1D, 0x94, 0x0B, 0x7E, 0x52, 0xA8}};
}
}  // namespace detail

// Ends a geoprocessing session; the flag tells whether its resources may go.
struct IGPSessionCloser : win::IUnknown {
  static constexpr win::GUID kIID = detail::OfflineInterfaceId(0x0001);
  virtual win::HRESULT Close(win::VARIANT_BOOL release) = 0;
};

// One level of a chain of environments: the first is given its depth, each next the one before.
struct IGPEnvironmentLevel : win::IUnknown {
  static constexpr win::GUID kIID = detail::OfflineInterfaceId(0x0002);
  virtual win::HRESULT put_Depth(win::LONG depth) = 0;
  virtual win::HRESULT putref_Parent(IGPEnvironmentLevel* parent) = 0;
};

inline constexpr win::CLSID CLSID_GPSessionCloser = detail::OfflineClassId(0x0001);
inline constexpr win::CLSID CLSID_GPEnvironmentLevel = detail::OfflineClassId(0x0002);

// What the objects were told, in order: "Close" with the flag, "Depth" with the depth, "Parent"
// with 1 for an object and 0 for NULL.
struct OfflineSessionCall {
  std::u16string operation;
  win::LONG value = 0;
};
KEST_HOST_API std::vector<OfflineSessionCall> RecordedOfflineSessionCalls();
KEST_HOST_API void ClearRecordedOfflineSessionCalls();

}  // namespace host
