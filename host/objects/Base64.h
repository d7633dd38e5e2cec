#pragma once

// The host's Base64 encoder (RFC 4648, standard alphabet, with padding, no line breaks).

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/export.h"
#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IBase64Encoder : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00D0)
  // bytes: a one-dimensional VT_UI1 array (NULL encodes as ""). DISP_E_TYPEMISMATCH otherwise.
  virtual win::HRESULT Encode(win::SAFEARRAY* bytes, win::BSTR* text) = 0;
};

inline constexpr win::CLSID CLSID_Base64Encoder = detail::HostObjectClassId(0x00D0);

KEST_HOST_API std::u16string EncodeBase64(const uint8_t* bytes, size_t count);

}  // namespace host
