#pragma once

// The host's property set: named VARIANT values (packaging options, document properties,
// locator lists). Names ignore case and keep the spelling and place of their first setting;
// values keep their VARIANT type exactly. Input texts may be BSTRs or plain NUL-terminated text.
//
// Hookable operations: "PropertySet.SetProperty", "PropertySet.GetAllProperties",
// "PropertySet.RemoveProperty".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// GetProperty's answer for a name that is not set (DISP_E_MEMBERNOTFOUND's value).
inline constexpr win::HRESULT E_PROPERTY_NOT_SET = static_cast<win::HRESULT>(0x80020003);

struct IPropertySet : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0001)
  // Stores a deep copy of value under name, replacing an earlier value of that name in place
  // (a VT_BYREF value is stored as the value it refers to). E_INVALIDARG for a null or empty
  // name; a copy failure is returned and nothing changes.
  virtual win::HRESULT SetProperty(win::LPCOLESTR name, const win::VARIANT& value) = 0;
  // *value (cleared first) receives a copy with the type as it was set. E_PROPERTY_NOT_SET when
  // the name is not set, E_POINTER for a null value.
  virtual win::HRESULT GetProperty(win::LPCOLESTR name, win::VARIANT* value) = 0;
  // S_OK when removed, S_FALSE when the name was not set.
  virtual win::HRESULT RemoveProperty(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  // Every name (VT_ARRAY | VT_BSTR) and value (VT_ARRAY | VT_VARIANT), two vectors of equal
  // length in the order the names were first set. Both VARIANTs are cleared first.
  virtual win::HRESULT GetAllProperties(win::VARIANT* names, win::VARIANT* values) = 0;
};

inline constexpr win::CLSID CLSID_PropertySet = detail::HostObjectClassId(0x0001);

}  // namespace host
