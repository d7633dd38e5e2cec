/*
 * Fills, copies and reads a VARIANT that the object owns. Constructors set the type tag and the
 * matching member together, and the readers check that tag before they touch the union.
 */
#include "host/baldrin/Variant.h"

namespace host {

Variant::Variant(const win::VARIANT& v) {
  // VariantCopy clears its target first, so v_ must be a valid empty value by then.
  win::VariantInit(&v_);
  win::VariantCopy(&v_, &v);
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) win::VariantCopy(&v_, &other.v_);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    win::VariantClear(&v_);
    v_ = other.v_;
    // Both sides now hold the same bits; emptying the source leaves one owner to free them.
    win::VariantInit(&other.v_);
  }
  return *this;
}

Variant::Variant(bool value) {
  win::VariantInit(&v_);
  v_.vt = win::VT_BOOL;
  v_.boolVal = value ? win::VARIANT_TRUE : win::VARIANT_FALSE;
}

Variant::Variant(int32_t value) {
  win::VariantInit(&v_);
  v_.vt = win::VT_I4;
  v_.lVal = value;
}

Variant::Variant(int64_t value) {
  win::VariantInit(&v_);
  v_.vt = win::VT_I8;
  v_.llVal = value;
}

Variant::Variant(double value) {
  win::VariantInit(&v_);
  v_.vt = win::VT_R8;
  v_.dblVal = value;
}

Variant::Variant(const char16_t* text) : Variant(String(text)) {}

Variant::Variant(const String& text) {
  win::VariantInit(&v_);
  v_.vt = win::VT_BSTR;
  v_.bstrVal = text.AllocSysString();
}

Variant::Variant(win::IUnknown* object) {
  win::VariantInit(&v_);
  v_.vt = win::VT_UNKNOWN;
  v_.punkVal = object;
  // Balances the Release that VariantClear makes for VT_UNKNOWN.
  if (object) object->AddRef();
}

bool Variant::BoolValue(bool fallback) const {
  return v_.vt == win::VT_BOOL ? v_.boolVal != win::VARIANT_FALSE : fallback;
}

int32_t Variant::LongValue(int32_t fallback) const { return v_.vt == win::VT_I4 ? v_.lVal : fallback; }

double Variant::DoubleValue(double fallback) const { return v_.vt == win::VT_R8 ? v_.dblVal : fallback; }

String Variant::TextValue(const String& fallback) const {
  if (v_.vt != win::VT_BSTR) return fallback;
  // The stored length is passed on, so embedded zero characters survive; a null BSTR has length 0.
  return String(v_.bstrVal, win::SysStringLen(v_.bstrVal));
}

win::IUnknown* Variant::UnknownValue() const {
  if (v_.vt == win::VT_UNKNOWN) return v_.punkVal;
  if (v_.vt == win::VT_DISPATCH) return static_cast<win::IUnknown*>(v_.pdispVal);
  return nullptr;
}

}  // namespace host
