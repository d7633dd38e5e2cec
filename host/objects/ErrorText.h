#pragma once

// The host's error-text lookup: the text the host has for an HRESULT. It knows the common
// COM and Win32 failures, the system's own codes, and any text registered with SetErrorText
// (other stand-ins register the codes they return).

#include <string>

#include "host/export.h"
#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IErrorDescription : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00A0)
  // S_OK with a new BSTR when a text is known; S_FALSE with NULL when none is.
  virtual win::HRESULT GetErrorText(win::HRESULT code, win::BSTR* text) = 0;
};

inline constexpr win::CLSID CLSID_ErrorDescription = detail::HostObjectClassId(0x00A0);

// Registers (or replaces) the text of a code for every lookup in the process; thread-safe.
KEST_HOST_API void SetErrorText(win::HRESULT code, const std::u16string& text);
// Forgets the registered texts (the built-in ones stay).
KEST_HOST_API void ClearErrorTexts();
// The text the lookup gives, or empty.
KEST_HOST_API std::u16string LookUpErrorText(win::HRESULT code);

}  // namespace host
