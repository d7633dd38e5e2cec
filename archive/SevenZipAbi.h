#pragma once

// The binary interface of the 7-Zip library as it stands on Linux x86-64, declared by us.
//
// These are the library's own types, not the platform's: its strings are 4-byte wchar_t BSTRs
// that it allocates and frees itself, its PROPVARIANT holds such strings, and its IUnknown has
// no virtual destructor. They stay in this namespace and are converted at the archive layer's
// boundary; nothing here may be mixed with win::BSTR, win::VARIANT or win::IUnknown.
//
// Every method the library calls on our objects must return an HRESULT and never throw: the
// library's frames are noexcept, so an escaping exception terminates the process.

#include <cstdint>

#include "platform/hresult.h"
#include "platform/types.h"

namespace kestSevenZip {

using HRESULT = win::HRESULT;
using GUID = win::GUID;
using FILETIME = win::FILETIME;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
// UTF-16 code units, one per 4-byte wchar_t, after a 32-bit byte-length prefix; allocated and
// freed only through the library's own functions.
using BSTR = wchar_t*;

static_assert(sizeof(wchar_t) == 4, "the library's strings are 4-byte wchar_t");

inline constexpr VARTYPE kVtEmpty = 0;
inline constexpr VARTYPE kVtBstr = 8;
inline constexpr VARTYPE kVtBool = 11;
inline constexpr VARTYPE kVtUi4 = 19;
inline constexpr VARTYPE kVtUi8 = 21;
inline constexpr VARTYPE kVtFileTime = 64;

inline constexpr VARIANT_BOOL kVariantTrue = -1;
inline constexpr VARIANT_BOOL kVariantFalse = 0;

struct PROPVARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t hVal;
    uint64_t uhVal;
    VARIANT_BOOL boolVal;
    FILETIME filetime;
    BSTR bstrVal;
  };
};
static_assert(sizeof(PROPVARIANT) == 16 && alignof(PROPVARIANT) == 8);

// ---- ids ------------------------------------------------------------------------------------
// Interface ids are {23170F69-40C1-278A-0000-00gg00ss0000}.
constexpr GUID MakeInterfaceId(uint8_t group, uint8_t sub) {
  return GUID{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, sub, 0, 0}};
}
// Format handler class ids are {23170F69-40C1-278A-1000-000110ff0000}.
constexpr GUID MakeHandlerClassId(uint8_t format) {
  return GUID{0x23170F69, 0x40C1, 0x278A, {0x10, 0, 0, 0x01, 0x10, format, 0, 0}};
}
inline constexpr GUID CLSID_Format7z = MakeHandlerClassId(0x07);
inline constexpr GUID CLSID_FormatZip = MakeHandlerClassId(0x01);

// Item and archive property ids.
inline constexpr PROPID kpidPath = 3;
inline constexpr PROPID kpidIsDir = 6;
inline constexpr PROPID kpidSize = 7;
inline constexpr PROPID kpidPackSize = 8;
inline constexpr PROPID kpidAttrib = 9;
inline constexpr PROPID kpidCTime = 10;
inline constexpr PROPID kpidATime = 11;
inline constexpr PROPID kpidMTime = 12;
inline constexpr PROPID kpidSolid = 13;
inline constexpr PROPID kpidEncrypted = 15;
inline constexpr PROPID kpidIsAnti = 21;
inline constexpr PROPID kpidMethod = 22;
inline constexpr PROPID kpidPosixAttrib = 53;
inline constexpr PROPID kpidErrorFlags = 71;

// Module properties (GetModuleProp).
inline constexpr PROPID kModulePropInterfaceType = 0;  // VT_UI4 0: IUnknown without virtual destructor
inline constexpr PROPID kModulePropVersion = 1;

// kpidAttrib: bit 15 says the upper 16 bits hold a POSIX st_mode.
inline constexpr uint32_t kAttribUnixExtension = 0x8000;

// Extract ask modes and operation results.
inline constexpr int32_t kAskExtract = 0;
inline constexpr int32_t kAskTest = 1;
inline constexpr int32_t kAskSkip = 2;
inline constexpr int32_t kOpResultOk = 0;

// ---- interfaces -----------------------------------------------------------------------------
// Slots 0 to 2, then each interface's methods in the order declared.
struct IUnknown {
  static constexpr GUID kIID{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT QueryInterface(const GUID& iid, void** out) noexcept = 0;
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;

 protected:
  ~IUnknown() = default;
};

struct ISequentialInStream : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x03, 0x01);
  // Fewer bytes than asked are allowed; *processed = 0 with S_OK is the end.
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept = 0;
};

struct ISequentialOutStream : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x03, 0x02);
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept = 0;
};

// Seek origins: 0 start, 1 current, 2 end; newPosition may be null.
struct IInStream : ISequentialInStream {
  static constexpr GUID kIID = MakeInterfaceId(0x03, 0x03);
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept = 0;
};

struct IOutStream : ISequentialOutStream {
  static constexpr GUID kIID = MakeInterfaceId(0x03, 0x04);
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept = 0;
  virtual HRESULT SetSize(uint64_t size) noexcept = 0;
};

struct IStreamGetSize : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x03, 0x06);
  virtual HRESULT GetSize(uint64_t* size) noexcept = 0;
};

struct IProgress : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x00, 0x05);
  virtual HRESULT SetTotal(uint64_t total) noexcept = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) noexcept = 0;
};

// Either pointer may be null.
struct IArchiveOpenCallback : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0x10);
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) noexcept = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) noexcept = 0;
};

struct ICryptoGetTextPassword : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x05, 0x10);
  virtual HRESULT CryptoGetTextPassword(BSTR* password) noexcept = 0;
};

struct ICryptoGetTextPassword2 : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x05, 0x11);
  virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) noexcept = 0;
};

struct IArchiveExtractCallback : IProgress {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0x20);
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) noexcept = 0;
  virtual HRESULT PrepareOperation(int32_t askMode) noexcept = 0;
  virtual HRESULT SetOperationResult(int32_t result) noexcept = 0;
};

struct IArchiveUpdateCallback : IProgress {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0x80);
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                                    uint32_t* indexInArchive) noexcept = 0;
  // The library passes *value as VT_EMPTY and takes ownership of a BSTR put there.
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) noexcept = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** in) noexcept = 0;
  virtual HRESULT SetOperationResult(int32_t result) noexcept = 0;
};

struct IArchiveUpdateCallback2 : IArchiveUpdateCallback {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0x82);
  virtual HRESULT GetVolumeSize(uint32_t index, uint64_t* size) noexcept = 0;
  virtual HRESULT GetVolumeStream(uint32_t index, ISequentialOutStream** out) noexcept = 0;
};

// Outputs (PROPVARIANT*, BSTR*) must be VT_EMPTY / null on entry: the library clears them first.
// No bounds checks: an index must be below GetNumberOfItems.
struct IInArchive : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0x60);
  virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition,
                       IArchiveOpenCallback* callback) noexcept = 0;
  virtual HRESULT Close() noexcept = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) noexcept = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) noexcept = 0;
  // indices sorted and unique, or null with count 0xFFFFFFFF for every item.
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                          IArchiveExtractCallback* callback) noexcept = 0;
  virtual HRESULT GetArchiveProperty(PROPID propId, PROPVARIANT* value) noexcept = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) noexcept = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) noexcept = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) noexcept = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) noexcept = 0;
};

struct IOutArchive : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0xA0);
  virtual HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* callback) noexcept = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) noexcept = 0;
};

// Every call first resets all properties to their defaults: pass everything in one call.
struct ISetProperties : IUnknown {
  static constexpr GUID kIID = MakeInterfaceId(0x06, 0x03);
  virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values, uint32_t count) noexcept = 0;
};

// ---- exported functions ---------------------------------------------------------------------
using CreateObjectFunc = HRESULT (*)(const GUID* clsid, const GUID* iid, void** out);
using GetModulePropFunc = HRESULT (*)(PROPID propId, PROPVARIANT* value);
using SysAllocStringLenFunc = BSTR (*)(const wchar_t* text, uint32_t chars);
using SysFreeStringFunc = void (*)(BSTR text);
using SysStringLenFunc = uint32_t (*)(BSTR text);
using VariantClearFunc = HRESULT (*)(PROPVARIANT* value);

}  // namespace kestSevenZip
