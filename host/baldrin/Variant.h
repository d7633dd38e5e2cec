#pragma once

// An owning VARIANT: clears what it holds when it goes. Copies are deep (win::VariantCopy).

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/export.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

class KEST_HOST_API Variant {
 public:
  Variant() { win::VariantInit(&v_); }
  Variant(const win::VARIANT& v);  // a deep copy
  Variant(const Variant& other) : Variant(other.v_) {}
  Variant(Variant&& other) noexcept : v_(other.v_) { win::VariantInit(&other.v_); }
  ~Variant() { win::VariantClear(&v_); }
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;

  // Typed values: VT_BOOL, VT_I4, VT_I8, VT_R8, VT_BSTR (a copy), VT_UNKNOWN (AddRef'd; NULL
  // allowed, as the Parts' "VT_UNKNOWN without an object").
  explicit Variant(bool value);
  explicit Variant(int32_t value);
  explicit Variant(int64_t value);
  explicit Variant(double value);
  explicit Variant(const char16_t* text);
  explicit Variant(const String& text);
  explicit Variant(win::IUnknown* object);

  win::VARIANT* get() { return &v_; }
  const win::VARIANT* get() const { return &v_; }
  // Clears the value and gives the slot for an out-argument.
  win::VARIANT* put() {
    Clear();
    return &v_;
  }
  // Moves the value into *out (which must be empty or cleared), leaving this VT_EMPTY.
  void Detach(win::VARIANT* out) {
    *out = v_;
    win::VariantInit(&v_);
  }
  // A deep copy into *out (cleared first).
  win::HRESULT CopyTo(win::VARIANT* out) const { return win::VariantCopy(out, &v_); }

  win::HRESULT Clear() { return win::VariantClear(&v_); }
  win::VARTYPE Type() const { return v_.vt; }
  bool IsEmpty() const { return v_.vt == win::VT_EMPTY; }
  bool Is(win::VARTYPE vt) const { return v_.vt == vt; }
  win::HRESULT ChangeType(win::VARTYPE vt) { return win::VariantChangeType(&v_, &v_, 0, vt); }

  // Values of the exact type; the fallback when the type differs.
  bool BoolValue(bool fallback = false) const;
  int32_t LongValue(int32_t fallback = 0) const;
  double DoubleValue(double fallback = 0) const;
  String TextValue(const String& fallback = String()) const;  // VT_BSTR
  // VT_UNKNOWN or VT_DISPATCH: the object, not AddRef'd (NULL otherwise).
  win::IUnknown* UnknownValue() const;

 private:
  win::VARIANT v_;
};

}  // namespace host
