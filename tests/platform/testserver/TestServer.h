#pragma once

// The interface and class ids of the test in-process server (libkest_test_comserver.so). Tests
// register it in the registry by hand and create its class through the COM runtime alone.

#include "platform/unknown.h"

namespace kest::test {

struct ITestWidget : win::IUnknown {
  KEST_IID(0x5B0F4C2A, 0x7D31, 0x4E8B, 0x9C, 0x11, 0x3A, 0x52, 0x6E, 0x0D, 0x41, 0x01)
  virtual win::HRESULT SetValue(win::LONG value) = 0;
  virtual win::HRESULT GetValue(win::LONG* value) = 0;
  // The server's lock count: live objects, class objects held by clients and server locks.
  virtual win::HRESULT GetServerLocks(win::LONG* locks) = 0;
};

// The one class of the server; it can be aggregated.
inline constexpr win::CLSID CLSID_TestWidget{
    0x5B0F4C2A, 0x7D31, 0x4E8B, {0x9C, 0x11, 0x3A, 0x52, 0x6E, 0x0D, 0x41, 0x02}};

}  // namespace kest::test
