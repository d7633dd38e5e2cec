#pragma once

// The host's arrays: an array of objects (IArray), of texts (IStringArray), of integers
// (IIntegerArray, release codes and level lists) and a set of objects (ISet). Indexes count
// from 0; an index outside the array gives DISP_E_BADINDEX.
//
// Hookable operations: "Array.Add", "Array.get_Element", "Array.get_Count", "Array.RemoveAll",
// "StringArray.Add", "StringArray.get_Element", "StringArray.get_Count", "StringArray.RemoveAll",
// "IntegerArray.Add", "IntegerArray.get_Element", "IntegerArray.get_Count", "Set.Add".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Objects in order; the array holds one reference on each (null entries are allowed).
struct IArray : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0010)
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  // A new reference (or NULL for a null entry).
  virtual win::HRESULT get_Element(win::LONG index, win::IUnknown** element) = 0;
  virtual win::HRESULT Add(win::IUnknown* element) = 0;
  virtual win::HRESULT Remove(win::LONG index) = 0;
  virtual win::HRESULT RemoveAll() = 0;
};

// Texts in order (a null text is stored as "").
struct IStringArray : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0011)
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT get_Element(win::LONG index, win::BSTR* element) = 0;  // a new BSTR
  virtual win::HRESULT Add(win::LPCOLESTR element) = 0;
  virtual win::HRESULT Remove(win::LONG index) = 0;
  virtual win::HRESULT RemoveAll() = 0;
};

// 32-bit integers in order.
struct IIntegerArray : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0012)
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT get_Element(win::LONG index, win::LONG* element) = 0;
  virtual win::HRESULT Add(win::LONG element) = 0;
  virtual win::HRESULT Remove(win::LONG index) = 0;
  virtual win::HRESULT RemoveAll() = 0;
};

// Objects without duplicates (identity is the object's IUnknown), in the order added; Next
// walks them from the position that Reset sets back to the first.
struct ISet : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0013)
  // S_FALSE (nothing added) when the object is in the set already; E_POINTER for null.
  virtual win::HRESULT Add(win::IUnknown* element) = 0;
  virtual win::HRESULT Remove(win::IUnknown* element) = 0;  // S_FALSE when absent
  virtual win::HRESULT RemoveAll() = 0;
  virtual win::HRESULT Find(win::IUnknown* element, win::VARIANT_BOOL* found) = 0;
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  // S_OK with a new reference, or S_FALSE with NULL past the last object.
  virtual win::HRESULT Next(win::IUnknown** element) = 0;
  virtual win::HRESULT Reset() = 0;
};

inline constexpr win::CLSID CLSID_Array = detail::HostObjectClassId(0x0010);
inline constexpr win::CLSID CLSID_StringArray = detail::HostObjectClassId(0x0011);
inline constexpr win::CLSID CLSID_IntegerArray = detail::HostObjectClassId(0x0012);
inline constexpr win::CLSID CLSID_Set = detail::HostObjectClassId(0x0013);

}  // namespace host
