#pragma once

// Small helpers shared by the host object stand-ins (internal to the host library).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host::detail {

inline std::u16string Text(win::LPCOLESTR text) { return text ? std::u16string(text) : std::u16string(); }

// *out := a new BSTR of text; E_POINTER for a null out, E_OUTOFMEMORY when it cannot be made.
win::HRESULT OutBstr(const std::u16string& text, win::BSTR* out);

// A one-dimensional VT_UI1 SAFEARRAY of the bytes (lower bound 0); NULL when out of memory.
win::SAFEARRAY* MakeByteArray(const std::vector<uint8_t>& bytes);
// The bytes of a one-dimensional VT_UI1 (or VT_I1) SAFEARRAY; DISP_E_TYPEMISMATCH otherwise.
win::HRESULT ReadByteArray(win::SAFEARRAY* array, std::vector<uint8_t>* bytes);

// Whole-file reads and writes through the platform's file calls (so that its hooks apply).
// The failure is the platform's last error as an HRESULT. A write replaces the file, and a
// write that fails part way removes what it wrote.
win::HRESULT ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* bytes);
win::HRESULT WriteWholeFile(const std::u16string& path, const uint8_t* data, size_t size);

}  // namespace host::detail
