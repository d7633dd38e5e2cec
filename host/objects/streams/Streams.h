#pragma once

// The host's stream objects: a file stream opened on a path with a mode, and the memory blob
// stream (bytes in memory, imported from and exported to VARIANT byte arrays, saved to and
// loaded from files). Both answer IStream (and ISequentialStream).
//
// Hookable operations: "FileStream.Open", "MemoryBlobStream.ImportFromVariant",
// "MemoryBlobStream.SaveToFile", "MemoryBlobStream.LoadFromFile". The file calls underneath go
// through the platform, so its file hooks apply too.

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

inline constexpr win::LONG kFileStreamRead = 1;   // an existing file, read only
inline constexpr win::LONG kFileStreamWrite = 2;  // created, or emptied when it exists; read and write

struct IFileStream : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0050)
  // Opens the file (closing one opened before). E_INVALIDARG for an empty path or another mode;
  // otherwise the platform's failure as HRESULT_FROM_WIN32.
  virtual win::HRESULT Open(win::LPCOLESTR path, win::LONG mode) = 0;
  virtual win::HRESULT Close() = 0;
};

struct IMemoryBlobStream : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0051)
  // Replaces the content with the bytes of a VT_ARRAY | VT_UI1 VARIANT (also by reference) and
  // moves to the start. DISP_E_TYPEMISMATCH for any other VARIANT.
  virtual win::HRESULT ImportFromVariant(const win::VARIANT& bytes) = 0;
  virtual win::HRESULT ExportToVariant(win::VARIANT* bytes) = 0;  // the whole content
  virtual win::HRESULT get_Size(win::ULONG* bytes) = 0;
};

// The memory blob stream's file interface.
struct IMemoryBlobStreamFile : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0052)
  // Writes the whole content to the file (replacing it); a failed write leaves no file behind.
  virtual win::HRESULT SaveToFile(win::LPCOLESTR path) = 0;
  virtual win::HRESULT LoadFromFile(win::LPCOLESTR path) = 0;  // replaces the content
};

inline constexpr win::CLSID CLSID_FileStream = detail::HostObjectClassId(0x0050);
inline constexpr win::CLSID CLSID_MemoryBlobStream = detail::HostObjectClassId(0x0051);

}  // namespace host
