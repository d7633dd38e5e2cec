// BSTR, VARIANT and SAFEARRAY with the Windows memory layout and ownership rules.

#include "platform/oleauto.h"

#include <locale.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text.h"
#include "platform/unknown.h"

namespace win {
namespace {

// ---- BSTR block ---------------------------------------------------------------------------
// [magic u32][byte length u32][characters...][3 zero bytes]
// The characters start 8 bytes into a malloc block, so they keep 8-byte alignment. The magic
// lets SysFreeString refuse what it did not allocate (a 7-Zip BSTR, a static text) or what it
// freed already (the magic is wiped) instead of corrupting the heap.
constexpr uint32_t kBstrMagic = 0x42535452u;
// The header is two 32-bit words, magic then byte count, so the count sits in the four bytes just
// before the characters. BstrHeader steps back by this amount to reach both.
constexpr size_t kBstrHeader = 8;
// With an odd length of 3, the tail covers bytes 3, 4 and 5, so the aligned character at bytes 4
// and 5 is a full NUL. Two tail bytes would leave byte 5 outside the block.
constexpr size_t kBstrTail = 3;  // a NUL character after any byte length, odd ones included

// Number of BSTR blocks allocated and not yet freed. Relaxed ordering is enough because the count
// publishes no other memory.
std::atomic<int64_t> g_liveBstrs{0};

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "platform: %s\n", what);
  std::abort();
}

// Plain pointer arithmetic with no check: the argument must be non-null and must point just past a
// header built by AllocBstrBytes.
uint32_t* BstrHeader(BSTR text) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kBstrHeader); }

// Single point where BSTR blocks are made, so header, tail and live count stay consistent. A zero
// byteCount still yields a real block, which keeps an empty string distinct from NULL. The caller
// owns the result.
BSTR AllocBstrBytes(const void* bytes, UINT byteCount) {
  // Keeps header, text and tail together within 32 bits: the largest accepted byteCount is
  // 4294967295 - 8 - 3 = 4294967284.
  if (byteCount > std::numeric_limits<uint32_t>::max() - kBstrHeader - kBstrTail) return nullptr;
  char* block = static_cast<char*>(std::malloc(kBstrHeader + byteCount + kBstrTail));
  if (!block) return nullptr;
  uint32_t header[2] = {kBstrMagic, byteCount};
  std::memcpy(block, header, sizeof header);
  char* data = block + kBstrHeader;
  // A null source means "reserve this much": the caller gets zeroed characters that it can fill in
  // later.
  if (bytes)
    std::memcpy(data, bytes, byteCount);
  else
    std::memset(data, 0, byteCount);
  std::memset(data + byteCount, 0, kBstrTail);
  g_liveBstrs.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<BSTR>(data);
}

// Counts up to the first NUL and does not accept null, so callers test the pointer first.
size_t TextLength(const OLECHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Copies a BSTR keeping its exact byte length; NULL stays NULL. False when memory runs out.
bool CopyBstr(BSTR source, BSTR* out) {
  if (!source) {
    *out = nullptr;
    return true;
  }
  *out = AllocBstrBytes(source, SysStringByteLen(source));
  return *out != nullptr;
}

}  // namespace

// Copies up to the first NUL; text with embedded NULs has to go through SysAllocStringLen. NULL
// gives NULL, which is therefore not proof of a failed allocation.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t chars = TextLength(text);
  // Guards the doubling below against wrapping in a UINT. At the limit, 2147483647 characters make
  // 4294967294 bytes, which fits the type but is then refused by the tighter limit in
  // AllocBstrBytes.
  if (chars > std::numeric_limits<UINT>::max() / 2) return nullptr;
  return AllocBstrBytes(text, static_cast<UINT>(chars * 2));
}

// Takes exactly the given number of characters, embedded NULs included, without looking for a
// terminator. A null text gives that many zeroed characters.
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  if (chars > std::numeric_limits<UINT>::max() / 2) return nullptr;
  return AllocBstrBytes(text, chars * 2);
}

// The length is in bytes and may be odd; it is stored as given, so SysStringByteLen returns it
// exactly while SysStringLen rounds down.
BSTR SysAllocStringByteLen(const char* bytes, UINT byteCount) { return AllocBstrBytes(bytes, byteCount); }

// Replaces the string that *target owns. When FALSE is returned the old string is still there and
// still owned by the caller.
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT chars) {
  if (!target) return FALSE;
  // The new text may lie inside the old string: copy before freeing.
  BSTR fresh = SysAllocStringLen(text, chars);
  if (!fresh) return FALSE;
  // A null *target is fine here because SysFreeString ignores null.
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

// Unlike SysAllocString, a null text does not give NULL: the target becomes a zero-length BSTR.
// The check for a null target is left to SysReAllocStringLen.
INT SysReAllocString(BSTR* target, const OLECHAR* text) {
  size_t chars = text ? TextLength(text) : 0;
  if (chars > std::numeric_limits<UINT>::max() / 2) return FALSE;
  if (!text) text = u"";
  return SysReAllocStringLen(target, text, static_cast<UINT>(chars));
}

// Ends the process through Fatal when the magic does not match, so a wrong pointer stops at the
// faulty call instead of returning an error the caller has no way to see.
void SysFreeString(BSTR text) {
  if (!text) return;
  uint32_t* header = BstrHeader(text);
  if (header[0] != kBstrMagic) Fatal("SysFreeString: not a live BSTR of this platform (freed twice, or foreign)");
  header[0] = 0;
  g_liveBstrs.fetch_sub(1, std::memory_order_relaxed);
  std::free(header);
}

// Reads the stored count instead of scanning, so embedded NULs are included. NULL counts as an
// empty string.
UINT SysStringByteLen(BSTR text) { return text ? BstrHeader(text)[1] : 0; }

// Whole characters only: a BSTR of 5 bytes reports 2.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

// A snapshot: other threads may allocate or free before the caller looks at the value.
int64_t LiveBstrCount() { return g_liveBstrs.load(std::memory_order_relaxed); }

// ---- SAFEARRAY internals -------------------------------------------------------------------
namespace {

// Every array descriptor is preceded by this prefix in the same block: it carries the element
// type (for SafeArrayGetVartype) and a magic so that a foreign descriptor is refused.
struct ArrayPrefix {
  // Holds kArrayMagic while the descriptor lives; FreeDescriptor zeroes it.
  uint32_t magic;
  // Needed because fFeatures cannot tell number types apart: VT_I4 and VT_R4 get the same flags
  // and the same element size.
  VARTYPE vt;
  uint16_t reserved;
  uint64_t pad;  // keeps the descriptor 16-byte aligned
};
// PrefixOf steps back by this size, and the descriptor keeps the block's 16-byte alignment only
// while the size is a multiple of 16.
static_assert(sizeof(ArrayPrefix) == 16);
constexpr uint32_t kArrayMagic = 0x53414152u;
// Also sizes the bounds buffer on the stack in SafeArrayCopy, so raising it costs stack there. It
// must stay within the USHORT that holds cDims.
constexpr UINT kMaxDims = 64;

ArrayPrefix* PrefixOf(SAFEARRAY* psa) {
  return reinterpret_cast<ArrayPrefix*>(reinterpret_cast<char*>(psa) - sizeof(ArrayPrefix));
}

// Reads the 16 bytes before the descriptor, so it has to run before the prefix is used for the
// element type or for freeing.
bool IsOurs(SAFEARRAY* psa) { return psa && PrefixOf(psa)->magic == kArrayMagic; }

// Size of the integer, real, boolean and date types, 0 for any other.
ULONG NumberSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    // VT_CY, VT_ERROR and VT_FILETIME end up here too. That keeps them out of arrays, since
    // ElementSize passes the 0 on; ByRefValueSize adds them back for BYREF variants.
    default:
      return 0;
  }
}

// Element size of a supported element type, 0 for any other.
ULONG ElementSize(VARTYPE vt) {
  // The 0 result doubles as the "unsupported" answer: SafeArrayCreate refuses such a type and
  // IsValidVariantType rejects an array of it.
  switch (vt) {
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return NumberSize(vt);
  }
}

// These flags choose the branch when elements are cleared, copied, read or written. A number type
// gets FADF_HAVEVARTYPE alone and so falls through to the raw byte copy.
USHORT FeaturesOf(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

// Total element count of all dimensions; false when it overflows.
bool ElementCount(const SAFEARRAY* psa, size_t* count) {
  // Bounds of 3 and 4 elements give 12, and a dimension of 0 elements brings the product to 0. On
  // overflow *count is left untouched.
  size_t n = 1;
  for (USHORT d = 0; d < psa->cDims; ++d)
    if (__builtin_mul_overflow(n, static_cast<size_t>(psa->rgsabound[d].cElements), &n)) return false;
  *count = n;
  return true;
}

// The descriptor alone, data not allocated. Bounds are given leftmost dimension first and
// stored reversed, as Windows stores them.
SAFEARRAY* AllocDescriptor(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  // SAFEARRAY already contains one bound, so only dims - 1 more are added: three dimensions need
  // two extra. With dims at 0 the subtraction would wrap, which SafeArrayCreate rules out
  // beforehand.
  size_t size = sizeof(ArrayPrefix) + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  char* block = static_cast<char*>(std::calloc(1, size));
  if (!block) return nullptr;
  auto* prefix = reinterpret_cast<ArrayPrefix*>(block);
  prefix->magic = kArrayMagic;
  prefix->vt = vt;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + sizeof(ArrayPrefix));
  psa->cDims = static_cast<USHORT>(dims);
  psa->fFeatures = FeaturesOf(vt);
  psa->cbElements = ElementSize(vt);
  psa->cLocks = 0;
  psa->pvData = nullptr;
  // For bounds {A, B, C} the stored order is C, B, A. Every reader in this file undoes this with
  // cDims - 1 - i, or cDims - dim for 1-based numbers.
  for (UINT i = 0; i < dims; ++i) psa->rgsabound[dims - 1 - i] = bounds[i];
  return psa;
}

// Frees from the prefix, which is the real start of the block. The element data is a separate
// allocation that the caller must have dealt with already.
void FreeDescriptor(SAFEARRAY* psa) {
  PrefixOf(psa)->magic = 0;
  std::free(PrefixOf(psa));
}

// Releases what the elements own (BSTRs, interfaces, variants) and zeroes them.
void ClearElements(SAFEARRAY* psa) {
  // An array with zero elements has no data block, and neither has a descriptor whose allocation
  // of data failed.
  if (!psa->pvData) return;
  size_t count = 0;
  if (!ElementCount(psa, &count)) return;
  if (psa->fFeatures & FADF_BSTR) {
    auto* items = static_cast<BSTR*>(psa->pvData);
    for (size_t i = 0; i < count; ++i) {
      SysFreeString(items[i]);
      items[i] = nullptr;
    }
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* items = static_cast<IUnknown**>(psa->pvData);
    for (size_t i = 0; i < count; ++i) {
      if (items[i]) items[i]->Release();
      items[i] = nullptr;
    }
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* items = static_cast<VARIANT*>(psa->pvData);
    // A variant whose array is locked cannot be cleared; it is left (and leaks) rather than
    // freed under its holder.
    for (size_t i = 0; i < count; ++i) VariantClear(&items[i]);
  }
}

// Offset (in elements) of an index tuple; indices[0] is the leftmost dimension, which varies
// fastest in memory (column-major, as on Windows).
HRESULT CellOf(SAFEARRAY* psa, const LONG* indices, size_t* cell) {
  // Example with bounds of 3 and 4 elements, both starting at 0: indices (2, 1) give 2 * 1 + 1 * 3
  // = cell 5. *cell is written only on success.
  if (!psa || !indices) return E_INVALIDARG;
  size_t offset = 0;
  size_t stride = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    // Undoes the reversed storage, so that indices[0] meets the leftmost bound.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - i];
    // Widened to 64 bits because the difference may not fit a LONG: index 2147483647 with lower
    // bound -1 is relative position 2147483648.
    int64_t rel = static_cast<int64_t>(indices[i]) - b.lLbound;
    // A dimension with zero elements rejects every index, so callers never compute an element
    // address from the null pvData of an empty array.
    if (rel < 0 || rel >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
    offset += static_cast<size_t>(rel) * stride;
    // Elements spanned by one step in the next dimension to the right: the product of the sizes
    // handled so far.
    stride *= b.cElements;
  }
  *cell = offset;
  return S_OK;
}

VARTYPE ArrayVartype(SAFEARRAY* psa) { return PrefixOf(psa)->vt; }

}  // namespace

// Returns null for bad arguments, overflow and lack of memory alike. The caller owns the array and
// releases it with SafeArrayDestroy.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  if (dims == 0 || dims > kMaxDims || !bounds || ElementSize(vt) == 0) return nullptr;
  SAFEARRAY* psa = AllocDescriptor(vt, dims, bounds);
  if (!psa) return nullptr;
  size_t count = 0;
  size_t bytes = 0;
  // Both the element count and the byte size must fit size_t. Checking here lets later code
  // multiply a cell number by cbElements without its own test.
  if (!ElementCount(psa, &count) || __builtin_mul_overflow(count, static_cast<size_t>(psa->cbElements), &bytes)) {
    FreeDescriptor(psa);
    return nullptr;
  }
  if (bytes > 0) {
    // Zeroed memory is a valid start for each supported type: a number 0, a null BSTR or
    // interface, a VT_EMPTY variant. SafeArrayCopy relies on this when it has to destroy a
    // half-filled copy.
    psa->pvData = std::calloc(1, bytes);
    if (!psa->pvData) {
      FreeDescriptor(psa);
      return nullptr;
    }
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND bound{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

// NULL counts as success, so VariantClear can pass on an array variant that holds no array.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (!IsOurs(psa)) return E_INVALIDARG;
  // Tested before anything is released, so a refused call leaves the array and its elements as
  // they were.
  if (__atomic_load_n(&psa->cLocks, __ATOMIC_SEQ_CST) > 0) return DISP_E_ARRAYISLOCKED;
  // Must come before the data block and descriptor are freed: it needs pvData to find the elements
  // and the bounds to count them.
  ClearElements(psa);
  std::free(psa->pvData);
  psa->pvData = nullptr;
  FreeDescriptor(psa);
  return S_OK;
}

// Deep copy: strings are duplicated, interfaces get a reference, variants go through VariantCopy.
// The copy starts unlocked, whatever the lock count of the source, and *out is null on every
// failure past the first check.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  if (!IsOurs(psa)) return E_INVALIDARG;
  SAFEARRAYBOUND bounds[kMaxDims];
  // Turns the stored order back to leftmost first, because SafeArrayCreate will reverse the bounds
  // again. Passing rgsabound straight through would swap the dimensions.
  for (USHORT i = 0; i < psa->cDims; ++i) bounds[i] = psa->rgsabound[psa->cDims - 1 - i];
  SAFEARRAY* copy = SafeArrayCreate(ArrayVartype(psa), psa->cDims, bounds);
  if (!copy) return E_OUTOFMEMORY;
  size_t count = 0;
  // The result can be ignored: SafeArrayCreate has just accepted the same bounds.
  ElementCount(psa, &count);
  if (count > 0) {
    if (psa->fFeatures & FADF_BSTR) {
      auto* from = static_cast<BSTR*>(psa->pvData);
      auto* to = static_cast<BSTR*>(copy->pvData);
      for (size_t i = 0; i < count; ++i) {
        if (!CopyBstr(from[i], &to[i])) {
          // Slots not reached yet are still null from the zeroed allocation, so destroying the
          // partial copy frees only what was duplicated.
          SafeArrayDestroy(copy);
          return E_OUTOFMEMORY;
        }
      }
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      auto* from = static_cast<IUnknown**>(psa->pvData);
      auto* to = static_cast<IUnknown**>(copy->pvData);
      for (size_t i = 0; i < count; ++i) {
        to[i] = from[i];
        if (to[i]) to[i]->AddRef();
      }
    } else if (psa->fFeatures & FADF_VARIANT) {
      auto* from = static_cast<VARIANT*>(psa->pvData);
      auto* to = static_cast<VARIANT*>(copy->pvData);
      for (size_t i = 0; i < count; ++i) {
        // The target slot is still VT_EMPTY, so the clearing step inside VariantCopy has nothing
        // to release.
        HRESULT hr = VariantCopy(&to[i], &from[i]);
        if (FAILED(hr)) {
          SafeArrayDestroy(copy);
          return hr;
        }
      }
    } else {
      std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Increments first and checks afterwards, so two threads cannot both pass a check on the same
  // old value. A count above 65535 is taken back below.
  ULONG locks = __atomic_add_fetch(&psa->cLocks, 1u, __ATOMIC_SEQ_CST);
  if (locks > 0xFFFF) {  // Windows keeps the count in 16 bits of meaning
    __atomic_sub_fetch(&psa->cLocks, 1u, __ATOMIC_SEQ_CST);
    return E_UNEXPECTED;
  }
  return S_OK;
}

// Compare and exchange instead of a plain decrement, so that an unlock without a lock reports
// E_UNEXPECTED and the unsigned count cannot wrap below 0.
HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ULONG locks = __atomic_load_n(&psa->cLocks, __ATOMIC_SEQ_CST);
  while (true) {
    if (locks == 0) return E_UNEXPECTED;
    // When another thread changed the count, the failed exchange loads the current value into
    // locks, and the loop tests it against 0 again.
    if (__atomic_compare_exchange_n(&psa->cLocks, &locks, locks - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return S_OK;
  }
}

// On success the lock stays held until the caller makes a matching SafeArrayUnaccessData call;
// until then SafeArrayDestroy refuses. *data is null for an array without elements.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  // The type lives in the prefix, not in the descriptor, so the magic has to be checked before it
  // is read.
  if (!IsOurs(psa)) return E_INVALIDARG;
  *vt = ArrayVartype(psa);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  // Dimensions are numbered from 1, leftmost first. In a three-dimensional array, dim 1 reads
  // rgsabound[2] and dim 3 reads rgsabound[0].
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  *bound = psa->rgsabound[psa->cDims - dim].lLbound;
  return S_OK;
}

// The bound is inclusive: lower bound 1 with 5 elements gives 5. An empty dimension gives one less
// than its lower bound, for example -1 for a lower bound of 0, so a loop up to it runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
  *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + static_cast<int64_t>(b.cElements) - 1);
  return S_OK;
}

// Returns the address of the slot itself, with no copy, no added reference and no lock. The null
// checks on psa and indices happen in CellOf.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** element) {
  if (!element) return E_INVALIDARG;
  size_t cell = 0;
  HRESULT hr = CellOf(psa, indices, &cell);
  if (FAILED(hr)) return hr;
  *element = static_cast<char*>(psa->pvData) + cell * psa->cbElements;
  return S_OK;
}

// The caller owns what it receives: a new BSTR, an interface with its own reference or a
// deep-copied variant. For BSTR and interface arrays, value points at a pointer variable, whose
// old content is overwritten without being released.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value) {
  if (!value) return E_INVALIDARG;
  void* slot = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &slot);
  if (FAILED(hr)) return hr;
  // While the count is above 0, SafeArrayDestroy answers DISP_E_ARRAYISLOCKED, which matters
  // because AddRef and VariantCopy can run code outside this file.
  SafeArrayLock(psa);
  if (psa->fFeatures & FADF_BSTR) {
    hr = CopyBstr(*static_cast<BSTR*>(slot), static_cast<BSTR*>(value)) ? S_OK : E_OUTOFMEMORY;
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* p = *static_cast<IUnknown**>(slot);
    if (p) p->AddRef();
    *static_cast<IUnknown**>(value) = p;
  } else if (psa->fFeatures & FADF_VARIANT) {
    // The out-variant is taken as uninitialised: it receives a copy and nothing is cleared.
    auto* out = static_cast<VARIANT*>(value);
    // VariantCopy clears its destination first, so the caller's uninitialised bytes must become
    // VT_EMPTY before the call.
    VariantInit(out);
    hr = VariantCopy(out, static_cast<VARIANT*>(slot));
  } else {
    std::memcpy(value, slot, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// For BSTR and interface arrays, value is the string or interface pointer itself, whereas
// SafeArrayGetElement takes the address of one. For all other types value points at the element.
// The array stores its own copy or reference, so the caller keeps ownership of what it passed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value) {
  void* slot = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &slot);
  if (FAILED(hr)) return hr;
  SafeArrayLock(psa);
  if (psa->fFeatures & FADF_BSTR) {
    BSTR fresh = nullptr;
    // Duplicated before the old string is freed, so value may be the very string in this slot, and
    // a failed allocation leaves the slot unchanged.
    if (CopyBstr(static_cast<BSTR>(const_cast<void*>(value)), &fresh)) {
      SysFreeString(*static_cast<BSTR*>(slot));
      *static_cast<BSTR*>(slot) = fresh;
    } else {
      hr = E_OUTOFMEMORY;
    }
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* fresh = static_cast<IUnknown*>(const_cast<void*>(value));
    // The new reference is taken before the old one is dropped; putting back the object already in
    // the slot could otherwise destroy it in between.
    if (fresh) fresh->AddRef();
    IUnknown* old = *static_cast<IUnknown**>(slot);
    *static_cast<IUnknown**>(slot) = fresh;
    // Released last, when the slot already holds the new pointer, since Release may run code that
    // looks at the array.
    if (old) old->Release();
  } else if (psa->fFeatures & FADF_VARIANT) {
    // Null is an error here because a variant must be read from it. In the BSTR and interface
    // branches null is a legal value that empties the slot.
    if (!value)
      hr = E_INVALIDARG;
    else
      hr = VariantCopy(static_cast<VARIANT*>(slot), static_cast<const VARIANT*>(value));
  } else if (!value) {
    hr = E_INVALIDARG;
  } else {
    std::memcpy(slot, value, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// ---- VARIANT -------------------------------------------------------------------------------
namespace {

// Scalar types a VARIANT may hold by value (and by reference).
bool IsScalarType(VARTYPE t) {
  // VT_EMPTY, VT_NULL and VT_VARIANT are left out on purpose of the rules in IsValidVariantType:
  // the first two cannot be BYREF, and the last is allowed only with a flag.
  switch (t) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_FILETIME:
      return true;
    default:
      return false;
  }
}

bool IsValidVariantType(VARTYPE vt) {
  // Refuses any flag bit besides VT_ARRAY and VT_BYREF, VT_VECTOR for instance.
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  VARTYPE base = vt & VT_TYPEMASK;
  // Tested before VT_BYREF, so a reference to an array is judged by its element type. VT_ARRAY
  // with VT_CY is refused, although VT_CY alone is valid.
  if (vt & VT_ARRAY) return base == VT_VARIANT || ElementSize(base) != 0;
  if (vt & VT_BYREF) return base == VT_VARIANT || IsScalarType(base);
  return base == VT_EMPTY || base == VT_NULL || IsScalarType(base);
}

// Size of the value a BYREF variant points at.
size_t ByRefValueSize(VARTYPE base) {
  switch (base) {
    case VT_ERROR:
      return 4;
    case VT_CY:
    case VT_FILETIME:
      return 8;
    default:
      // Types without a fixed size here, VT_DECIMAL among them, give 0, which CopyDereferenced
      // turns into DISP_E_BADVARTYPE.
      return NumberSize(base);
  }
}

// Deep copy of a non-BYREF variant into an uninitialised one.
HRESULT CopyValue(VARIANT* dest, const VARIANT* src) {
  *dest = *src;
  // The assignment above has already finished the job for plain numbers. What follows replaces
  // pointers that dest now shares with src, so that each side owns its own data.
  VARTYPE vt = src->vt;
  // A BYREF variant does not own its target, so sharing the pointer is the correct copy.
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_ARRAY) {
    dest->parray = nullptr;
    HRESULT hr = SafeArrayCopy(src->parray, &dest->parray);
    // On failure dest becomes VT_EMPTY, so that clearing it later cannot release anything
    // belonging to src.
    if (FAILED(hr)) VariantInit(dest);
    return hr;
  }
  switch (vt) {
    case VT_BSTR:
      if (!CopyBstr(src->bstrVal, &dest->bstrVal)) {
        VariantInit(dest);
        return E_OUTOFMEMORY;
      }
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Both variants keep the same object; the extra reference pays for the later Release by
      // dest.
      if (dest->punkVal) dest->punkVal->AddRef();
      break;
    default:
      break;
  }
  return S_OK;
}

// Dereferenced deep copy of a BYREF variant into an uninitialised one.
HRESULT CopyDereferenced(VARIANT* dest, const VARIANT* src) {
  // Only the BYREF bit is removed, so VT_ARRAY may still be part of base.
  VARTYPE base = src->vt & ~VT_BYREF;
  // Every error return below thus leaves dest a valid VT_EMPTY variant.
  VariantInit(dest);
  if (!src->byref) return E_INVALIDARG;
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    if (inner->vt & VT_BYREF) return E_INVALIDARG;  // one level of indirection only
    return CopyValue(dest, inner);
  }
  // Borrows the pointers found behind src without taking references. CopyValue makes the owned
  // copy, so shallow must not be cleared, or it would release the data of src.
  VARIANT shallow;
  VariantInit(&shallow);
  shallow.vt = base;
  if (base & VT_ARRAY) {
    shallow.parray = *src->pparray;
  } else if (base == VT_BSTR) {
    shallow.bstrVal = *src->pbstrVal;
  } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
    shallow.punkVal = *src->ppunkVal;
  } else if (size_t size = ByRefValueSize(base)) {
    // The value members of the union share one address, so copying size bytes there fills the
    // right one: 2 bytes for VT_I2 land in iVal.
    std::memcpy(&shallow.llVal, src->byref, size);
  } else {
    return DISP_E_BADVARTYPE;
  }
  return CopyValue(dest, &shallow);
}

}  // namespace

// Overwrites without releasing, so it is meant for new storage or for a variant whose content has
// been handed over. All zero bytes mean VT_EMPTY.
void VariantInit(VARIANT* v) {
  if (v) std::memset(v, 0, sizeof *v);
}

// Releases what the variant owns and leaves VT_EMPTY. A BYREF variant just forgets its pointer. On
// any error the variant is unchanged, which the copy functions rely on when they give up.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  VARTYPE vt = v->vt;
  if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;  // a locked array stays where it is
    } else if (vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// Deep copy in which dest keeps its old value on every failure. A BYREF source stays BYREF and
// keeps pointing at the same target; VariantCopyInd is the one that follows the reference.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // Copy first: src may live inside what dest owns.
  VARIANT copy;
  HRESULT hr = CopyValue(&copy, src);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    // dest refused to be cleared, for example because it holds a locked array, so the finished
    // copy has no owner and is released here.
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

// Follows one level of BYREF, so the result owns its value instead of depending on the lifetime of
// the target. Other sources go to VariantCopy.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  HRESULT hr = CopyDereferenced(&copy, src);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);  // dest == src is allowed: a BYREF variant owns nothing
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

// ---- VariantChangeType -----------------------------------------------------------------------
namespace {

// Says which field of Number holds the value. Unsigned is separate because a VT_UI8 above 2^63 - 1
// does not fit int64_t, and a double would lose digits.
enum class NumKind { Signed, Unsigned, Real };

// Common form between reading a source type and writing a target type. The default is a signed 0,
// and only the field named by kind is meaningful.
struct Number {
  NumKind kind = NumKind::Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// VT_BOOL is left out because VariantChangeType treats it separately. VT_DATE and VT_CY are out as
// well, so they convert to nothing but themselves or VT_EMPTY.
bool IsNumericType(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
      return true;
    default:
      return false;
  }
}

Number NumberOf(const VARIANT& v) {
  Number n;
  switch (v.vt) {
    // The cast fixes the sign whether or not plain char is signed on this platform: byte 0xFF must
    // read as -1, not 255.
    case VT_I1: n.i = static_cast<int8_t>(v.cVal); break;
    case VT_I2: n.i = v.iVal; break;
    case VT_I4: n.i = v.lVal; break;
    case VT_INT: n.i = v.intVal; break;
    case VT_I8: n.i = v.llVal; break;
    // VARIANT_TRUE arrives as -1; VariantChangeType adjusts it for unsigned targets.
    case VT_BOOL: n.i = v.boolVal; break;
    case VT_EMPTY: n.i = 0; break;
    case VT_UI1: n.kind = NumKind::Unsigned; n.u = v.bVal; break;
    case VT_UI2: n.kind = NumKind::Unsigned; n.u = v.uiVal; break;
    case VT_UI4: n.kind = NumKind::Unsigned; n.u = v.ulVal; break;
    case VT_UINT: n.kind = NumKind::Unsigned; n.u = v.uintVal; break;
    case VT_UI8: n.kind = NumKind::Unsigned; n.u = v.ullVal; break;
    case VT_R4: n.kind = NumKind::Real; n.d = v.fltVal; break;
    case VT_R8: n.kind = NumKind::Real; n.d = v.dblVal; break;
    default: break;
  }
  return n;
}

// Integer value of a number for an integer target of [lo, hi]; reals round half to even.
HRESULT ToInteger(const Number& n, int64_t lo, uint64_t hi, bool* negative, uint64_t* magnitude) {
  switch (n.kind) {
    case NumKind::Signed:
      // The n.i > 0 test has to come before the cast: -1 as uint64_t is 2^64 - 1 and would wrongly
      // exceed hi.
      if (n.i < lo || (n.i > 0 && static_cast<uint64_t>(n.i) > hi)) return DISP_E_OVERFLOW;
      *negative = n.i < 0;
      *magnitude = *negative ? 0 - static_cast<uint64_t>(n.i) : static_cast<uint64_t>(n.i);
      return S_OK;
    case NumKind::Unsigned:
      if (n.u > hi) return DISP_E_OVERFLOW;
      *negative = false;
      *magnitude = n.u;
      return S_OK;
    case NumKind::Real: {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      // 2.5 becomes 2, 3.5 becomes 4 and -0.5 becomes 0, so -0.5 still fits an unsigned target.
      double r = std::nearbyint(n.d);  // default rounding: to nearest, ties to even
      // As doubles, the 64-bit limits round up: INT64_MAX becomes 2^63 and UINT64_MAX becomes
      // 2^64. Hence the explicit test against 2^64, and hence r equal to 2^63 gets past this line
      // even for VT_I8.
      if (r < static_cast<double>(lo) || r >= 18446744073709551616.0 || r > static_cast<double>(hi))
        return DISP_E_OVERFLOW;
      // 2^63 and above only fit an unsigned target; check exactly before converting.
      if (r >= 9223372036854775808.0) {
        *negative = false;
        *magnitude = static_cast<uint64_t>(r);
        // Settles the rounded case exactly: for VT_I8, magnitude 2^63 exceeds hi by one and
        // overflows, while for VT_UI8 it fits.
        return *magnitude > hi ? DISP_E_OVERFLOW : S_OK;
      }
      // r now lies from -2^63 up to but not including 2^63, so the conversion is defined.
      auto i = static_cast<int64_t>(r);
      if (i < lo || (i > 0 && static_cast<uint64_t>(i) > hi)) return DISP_E_OVERFLOW;
      *negative = i < 0;
      *magnitude = *negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// Integers beyond 2^53 may lose their low digits here.
double ToReal(const Number& n) {
  switch (n.kind) {
    case NumKind::Signed: return static_cast<double>(n.i);
    case NumKind::Unsigned: return static_cast<double>(n.u);
    case NumKind::Real: return n.d;
  }
  return 0;
}

// Negative zero counts as zero. NaN does not, so it converts to VARIANT_TRUE.
bool IsZero(const Number& n) {
  switch (n.kind) {
    case NumKind::Signed: return n.i == 0;
    case NumKind::Unsigned: return n.u == 0;
    case NumKind::Real: return n.d == 0;
  }
  return true;
}

// out is overwritten without being cleared, so it must own nothing on entry. Its vt is set only
// after the range checks, so a failure leaves VT_EMPTY.
HRESULT StoreNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  if (vt == VT_BOOL) {
    out->vt = VT_BOOL;
    // Tests the unrounded value: 0.4 becomes VARIANT_TRUE although it would round to 0 as an
    // integer.
    out->boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  if (vt == VT_R8 || vt == VT_R4) {
    double d = ToReal(n);
    if (vt == VT_R4) {
      // Finite values such as 1e39 overflow, while infinities and NaN pass through, as a float can
      // represent them.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
    } else {
      out->dblVal = d;
    }
    out->vt = vt;
    return S_OK;
  }
  // The default of 0 serves the unsigned targets, so any negative value overflows for them.
  int64_t lo = 0;
  uint64_t hi = 0;
  switch (vt) {
    case VT_I1: lo = INT8_MIN; hi = INT8_MAX; break;
    case VT_UI1: hi = UINT8_MAX; break;
    case VT_I2: lo = INT16_MIN; hi = INT16_MAX; break;
    case VT_UI2: hi = UINT16_MAX; break;
    case VT_I4: case VT_INT: lo = INT32_MIN; hi = INT32_MAX; break;
    case VT_UI4: case VT_UINT: hi = UINT32_MAX; break;
    case VT_I8: lo = INT64_MIN; hi = INT64_MAX; break;
    case VT_UI8: hi = UINT64_MAX; break;
    default: return DISP_E_TYPEMISMATCH;
  }
  bool negative = false;
  uint64_t magnitude = 0;
  HRESULT hr = ToInteger(n, lo, hi, &negative, &magnitude);
  if (FAILED(hr)) return hr;
  // For -2 the magnitude is 2 and bits is 0xFFFFFFFFFFFFFFFE; cut to a VT_I1 that is 0xFE, again
  // -2. The range check has already made sure that cutting loses nothing.
  uint64_t bits = negative ? 0 - magnitude : magnitude;  // two's complement of the value
  out->vt = vt;
  switch (vt) {
    case VT_I1: out->cVal = static_cast<CHAR>(static_cast<int8_t>(bits)); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(bits); break;
    case VT_I2: out->iVal = static_cast<SHORT>(bits); break;
    case VT_UI2: out->uiVal = static_cast<USHORT>(bits); break;
    case VT_I4: out->lVal = static_cast<LONG>(bits); break;
    case VT_INT: out->intVal = static_cast<INT>(bits); break;
    case VT_UI4: out->ulVal = static_cast<ULONG>(bits); break;
    case VT_UINT: out->uintVal = static_cast<UINT>(bits); break;
    case VT_I8: out->llVal = static_cast<LONGLONG>(bits); break;
    case VT_UI8: out->ullVal = bits; break;
    default: break;
  }
  return S_OK;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Invariant-culture number text: optional sign, digits, optional fraction and exponent.
HRESULT ParseNumber(std::u16string_view text, Number* n) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  text = text.substr(b, e - b);
  // The length is measured after trimming. Empty or blank text is a type mismatch, not 0.
  if (text.empty() || text.size() > 400) return DISP_E_TYPEMISMATCH;
  std::string ascii;
  // Cleared by a point or an exponent, so "1e3" is read as a real while "1000" is read exactly as
  // an integer.
  bool integral = true;
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      ++digits;
    } else if ((c == u'+' || c == u'-') && (i == 0 || text[i - 1] == u'e' || text[i - 1] == u'E')) {
    } else if (c == u'.' || c == u'e' || c == u'E') {
      integral = false;
    } else {
      // Accepting no other characters also shuts out forms that strtod_l would take, such as
      // "0x10", "inf" and "nan".
      return DISP_E_TYPEMISMATCH;
    }
    ascii += static_cast<char>(c);
  }
  // Catches text made of allowed characters without a number in it, such as "-" or ".".
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  // Read in the invariant form whatever the process locale; from_chars takes no '+'.
  const char* s = ascii.data();
  const char* last = s + ascii.size();
  if (*s == '+') ++s;
  std::from_chars_result r{};
  // Negative text goes to int64_t and the rest to uint64_t, so together they cover everything from
  // INT64_MIN to UINT64_MAX without rounding.
  if (integral && *s == '-') {
    n->kind = NumKind::Signed;
    r = std::from_chars(s, last, n->i);
  } else if (integral) {
    n->kind = NumKind::Unsigned;
    r = std::from_chars(s, last, n->u);
  } else {
    // strtod_l in the C locale: ERANGE with an infinite result is an overflow, with a tiny one
    // an underflow that keeps its (denormal or zero) value.
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    errno = 0;
    double v = strtod_l(s, &end, c);
    // The character filter does not check the structure, so "1.2.3" gets this far; parsing stops
    // at the second point and the text is refused.
    if (end != last) return DISP_E_TYPEMISMATCH;
    if (errno == ERANGE && std::isinf(v)) return DISP_E_OVERFLOW;
    n->kind = NumKind::Real;
    n->d = v;
    return S_OK;
  }
  if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (r.ec != std::errc() || r.ptr != last) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

// Expects VT_EMPTY, VT_BOOL or a numeric type, which the caller has checked. VT_EMPTY gives a
// zero-length BSTR rather than NULL, so a null result means failure.
HRESULT BstrOf(const VARIANT& v, USHORT flags, BSTR* out) {
  std::u16string text;
  if (v.vt == VT_EMPTY) {
  } else if (v.vt == VT_BOOL) {
    bool on = v.boolVal != VARIANT_FALSE;
    // The flags affect booleans only. Without either of them, true is written as its numeric
    // value, "-1".
    if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
      text = on ? u"True" : u"False";
    else
      text = on ? u"-1" : u"0";
  } else if (v.vt == VT_R4) {
    text = FloatToText(v.fltVal);
  } else if (v.vt == VT_R8) {
    text = DoubleToText(v.dblVal);
  } else {
    Number n = NumberOf(v);
    // Reals were handled above, so the kind here is Signed or Unsigned and no third case is
    // needed.
    text = n.kind == NumKind::Unsigned ? UnsignedToText(n.u) : IntToText(n.i);
  }
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Works on a private, dereferenced copy of src and builds the answer in result; dest is touched at
// the very end. Any failure therefore leaves dest as it was, and dest and src may be the same
// variant.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidVariantType(src->vt) || !IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  VARIANT value;  // src, dereferenced
  HRESULT hr = (src->vt & VT_BYREF) ? CopyDereferenced(&value, src) : CopyValue(&value, src);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  VARTYPE from = value.vt;
  if (from == vt) {
    result = value;
    // Ownership has moved to result by plain assignment. Emptying value keeps the VariantClear
    // further down from releasing the same data.
    VariantInit(&value);
  } else if (vt == VT_EMPTY) {
    // nothing: the result stays empty
  } else if (from == VT_NULL || vt == VT_NULL || (from & VT_ARRAY) || (vt & (VT_ARRAY | VT_BYREF))) {
    // VT_NULL and arrays convert only to their own type, handled above, or to VT_EMPTY.
    hr = DISP_E_TYPEMISMATCH;
  } else if (vt == VT_BSTR) {
    if (from == VT_EMPTY || from == VT_BOOL || IsNumericType(from)) {
      hr = BstrOf(value, flags, &result.bstrVal);
      if (SUCCEEDED(hr)) result.vt = VT_BSTR;
    } else {
      hr = DISP_E_TYPEMISMATCH;
    }
  } else if (vt == VT_BOOL || IsNumericType(vt)) {
    Number n;
    if (from == VT_BSTR) {
      // The length comes from the BSTR header, so embedded NULs reach the parser and are refused
      // there. A NULL BSTR becomes empty text, which is a type mismatch.
      std::u16string_view text(value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal));
      if (vt == VT_BOOL && EqualsIgnoreCase(text, u"True")) {
        // Any nonzero value will do, because StoreNumber turns it into VARIANT_TRUE.
        n.i = 1;
      } else if (vt == VT_BOOL && EqualsIgnoreCase(text, u"False")) {
        n.i = 0;
      } else {
        // Serves VT_BOOL as well: the text "2" gives VARIANT_TRUE and "0" gives VARIANT_FALSE.
        hr = ParseNumber(text, &n);
      }
    } else if (from == VT_EMPTY || from == VT_BOOL || IsNumericType(from)) {
      n = NumberOf(value);
      // VARIANT_TRUE is all bits set: to an unsigned type it is that type's maximum.
      if (from == VT_BOOL && n.i < 0 && vt != VT_BOOL && vt != VT_R4 && vt != VT_R8) {
        // Without this, -1 would fail the range check of each unsigned type. Up to 32 bits the
        // maximum still fits the signed field; VT_UI8 has to switch kind. Signed targets keep -1.
        switch (vt) {
          case VT_UI1: n.i = UINT8_MAX; break;
          case VT_UI2: n.i = UINT16_MAX; break;
          case VT_UI4: case VT_UINT: n.i = UINT32_MAX; break;
          case VT_UI8: n.kind = NumKind::Unsigned; n.u = UINT64_MAX; break;
          default: break;
        }
      }
    } else {
      hr = DISP_E_TYPEMISMATCH;
    }
    if (SUCCEEDED(hr)) hr = StoreNumber(n, vt, &result);
  } else {
    hr = DISP_E_TYPEMISMATCH;
  }
  // Runs on success and failure alike, since the private copy may own a string, an array or an
  // interface reference.
  VariantClear(&value);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // dest may be src: its old content is cleared only now that the result stands.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

}  // namespace win
