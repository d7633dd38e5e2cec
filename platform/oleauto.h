#pragma once

// OLE Automation stand-in: BSTR, VARIANT and SAFEARRAY with Windows semantics.
// Ownership follows Windows: whoever holds a BSTR or VARIANT frees or clears it.

#include "platform/export.h"
#include "platform/hresult.h"
#include "platform/types.h"

namespace win {

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

// ---- BSTR -------------------------------------------------------------------------------
// NULL is a valid empty BSTR everywhere a BSTR is read.
KEST_PLATFORM_API BSTR SysAllocString(const OLECHAR* text);              // NULL text -> NULL
KEST_PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);  // NULL text -> uninitialised chars
KEST_PLATFORM_API BSTR SysAllocStringByteLen(const char* bytes, UINT byteCount);
KEST_PLATFORM_API INT SysReAllocString(BSTR* target, const OLECHAR* text);      // TRUE on success
KEST_PLATFORM_API INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT chars);
// NULL is allowed. Freeing a text that SysAlloc* did not make, or freeing one twice, is a
// programming error that would corrupt the heap: the process stops with a message instead.
KEST_PLATFORM_API void SysFreeString(BSTR text);
KEST_PLATFORM_API UINT SysStringLen(BSTR text);   // characters; 0 for NULL
KEST_PLATFORM_API UINT SysStringByteLen(BSTR text);
// Number of BSTRs allocated and not yet freed in this process (tests check ownership with it).
KEST_PLATFORM_API int64_t LiveBstrCount();

// ---- VARIANT ------------------------------------------------------------------------------
using VARTYPE = uint16_t;
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_FILETIME = 64,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE bVal;
    CHAR cVal;
    SHORT iVal;
    USHORT uiVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
};
using VARIANTARG = VARIANT;

KEST_PLATFORM_API void VariantInit(VARIANT* v);
// Frees a BSTR, releases an interface, destroys an array (DISP_E_ARRAYISLOCKED when locked,
// the variant is then left as it was); BYREF variants own nothing. Leaves VT_EMPTY.
KEST_PLATFORM_API HRESULT VariantClear(VARIANT* v);
// Clears dest, then deep-copies src (new BSTR, AddRef'd interface, copied array).
// A BYREF source is copied as the same reference.
KEST_PLATFORM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a BYREF source is dereferenced first.
KEST_PLATFORM_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Numeric <-> numeric, numeric/bool <-> BSTR (invariant culture), to VT_BOOL. DISP_E_TYPEMISMATCH else.
// Reals round half to even into integers; a value out of the target's range gives DISP_E_OVERFLOW.
// VT_BOOL becomes "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL (or VARIANT_LOCALBOOL);
// numbers become their shortest round-trip text. dest may be src; on failure dest is unchanged.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;
KEST_PLATFORM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// ---- SAFEARRAY ----------------------------------------------------------------------------
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// As on Windows, rgsabound[0] describes the rightmost (last) dimension.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8,
// VT_R4, VT_R8, VT_BOOL, VT_DATE, VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT. Data is zeroed.
KEST_PLATFORM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
KEST_PLATFORM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// Frees elements (BSTRs, interfaces, variants) and the array; DISP_E_ARRAYISLOCKED while locked.
KEST_PLATFORM_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KEST_PLATFORM_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
KEST_PLATFORM_API HRESULT SafeArrayLock(SAFEARRAY* psa);
KEST_PLATFORM_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);  // E_UNEXPECTED when not locked
KEST_PLATFORM_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);  // locks
KEST_PLATFORM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);          // unlocks
KEST_PLATFORM_API UINT SafeArrayGetDim(SAFEARRAY* psa);
KEST_PLATFORM_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
KEST_PLATFORM_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// dim counts from 1 (the leftmost dimension), as on Windows.
KEST_PLATFORM_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound);
KEST_PLATFORM_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound);
// indices[0] is the leftmost dimension's index; the leftmost index varies fastest in memory.
// Get copies out (new BSTR, AddRef, VariantCopy) into a slot taken as uninitialised; Put copies
// in and frees what the slot held. As on Windows, Put's value is the BSTR or interface pointer
// itself for BSTR, UNKNOWN and DISPATCH arrays, and the address of the value for all others.
KEST_PLATFORM_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value);
KEST_PLATFORM_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value);
KEST_PLATFORM_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** element);

}  // namespace win
