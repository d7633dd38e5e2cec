#pragma once

// Streams over memory (an IStream on a growable byte buffer, as a stream on global memory is
// on Windows) and the reading of a stream's bytes.
//
// The stream is creatable by class id (CLSID_MemoryStream); CreateMemoryStream goes through the
// COM runtime, so a test can make it refuse with win::hooks::FailClassCreation. Write and Read
// honour win::hooks::FailNthCall("MemoryStream::Write" / "MemoryStream::Read", n, code) and then
// fail with HRESULT_FROM_WIN32(code). Seeking past the end is allowed; a write there fills the
// gap with zeros. Clone shares the bytes with its own position. Safe to use from several
// threads (one lock per buffer).

#include <string>

#include "host/export.h"
#include "platform/unknown.h"

namespace host {

// {45F9730B-EB5F-4DFB-BB2F-49F44CBF977A}
inline constexpr win::CLSID CLSID_MemoryStream{
    0x45F9730B, 0xEB5F, 0x4DFB, {0xBB, 0x2F, 0x49, 0xF4, 0x4C, 0xBF, 0x97, 0x7A}};

// A new empty stream.
KEST_HOST_API win::HRESULT CreateMemoryStream(win::IStream** out);
// A new stream holding a copy of bytes, positioned at its start.
KEST_HOST_API win::HRESULT CreateMemoryStreamOnBytes(const void* data, size_t bytes, win::IStream** out);
// Every byte of a stream (any IStream), whatever its position; the position is kept.
KEST_HOST_API win::HRESULT GetStreamBytes(win::IStream* stream, std::string* bytes);

}  // namespace host
