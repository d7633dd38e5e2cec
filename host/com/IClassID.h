#pragma once

// The host framework's class-identity interface, answered by every class of the system.

#include "platform/unknown.h"

namespace host {

struct IClassID : win::IUnknown {
  KEST_IID(0x7A3E5C01, 0x2B4D, 0x4E6F, 0x9A, 0x10, 0x5C, 0x3D, 0x2E, 0x1F, 0x00, 0x01)
  virtual win::HRESULT GetCLSID(win::CLSID* clsid) = 0;
  virtual win::HRESULT GetProgID(win::BSTR* progId) = 0;
};

}  // namespace host
