#pragma once

// The COM error object: a description of the last failure, kept per thread. An object that fails
// where a person must act makes one with CreateErrorInfo, fills it through ICreateErrorInfo and
// hands its IErrorInfo to SetErrorInfo just before returning the failure; whoever shows the
// failure takes it with GetErrorInfo, which empties the thread's slot.

#include "platform/export.h"
#include "platform/unknown.h"

namespace win {

struct IErrorInfo : IUnknown {
  KEST_IID(0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
  // The interface that defined the failure (GUID_NULL when unknown).
  virtual HRESULT GetGUID(GUID* guid) = 0;
  // The texts are new BSTRs (NULL when never set); E_INVALIDARG for a null out-argument.
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
  KEST_IID(0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
  // The texts are copied; NULL clears one.
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPOLESTR source) = 0;
  virtual HRESULT SetDescription(LPOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

inline constexpr const GUID& IID_IErrorInfo = IErrorInfo::kIID;
inline constexpr const GUID& IID_ICreateErrorInfo = ICreateErrorInfo::kIID;

// A new, empty error object answering ICreateErrorInfo and IErrorInfo; it may be used from any
// thread. E_INVALIDARG for a null out-argument.
KEST_PLATFORM_API HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Makes info (a new reference; NULL empties the slot) the calling thread's error object and
// releases the one it replaces. reserved must be 0, else E_INVALIDARG.
KEST_PLATFORM_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the caller the calling thread's error object and empties the slot: S_OK, or S_FALSE
// with NULL when the slot is empty. reserved must be 0 and out given, else E_INVALIDARG.
KEST_PLATFORM_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out);

}  // namespace win
