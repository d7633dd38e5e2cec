/*
 * Copies, replaces and hands out an owned BSTR. The assignments that take text allocate the new
 * string before they free the old one, and copying an object that holds NULL gives NULL again.
 */
#include "host/baldrin/BString.h"

namespace host {

BString::BString(const char16_t* text) : b_(win::SysAllocString(text)) {}

BString::BString(std::u16string_view text)
    : b_(win::SysAllocStringLen(text.data() ? text.data() : u"", static_cast<win::UINT>(text.size()))) {}

// Copied by length, so NUL characters inside the text survive.
BString::BString(const BString& other)
    : b_(other.b_ ? win::SysAllocStringLen(other.b_, win::SysStringLen(other.b_)) : nullptr) {}

BString& BString::operator=(const BString& other) {
  if (this == &other) return *this;
  if (other.b_)
    *this = other.view();
  else
    Reset();
  return *this;
}

BString& BString::operator=(BString&& other) noexcept {
  if (this != &other) {
    Reset();
    b_ = other.b_;
    other.b_ = nullptr;
  }
  return *this;
}

BString& BString::operator=(std::u16string_view text) {
  // Allocate first: text may point into the BSTR this object holds.
  win::BSTR b = win::SysAllocStringLen(text.data() ? text.data() : u"", static_cast<win::UINT>(text.size()));
  Reset();
  b_ = b;
  return *this;
}

BString& BString::operator=(const char16_t* text) {
  // Allocated first here too, as text may be this object's own c_str().
  win::BSTR b = win::SysAllocString(text);
  Reset();
  b_ = b;
  return *this;
}

win::BSTR BString::Copy() const {
  if (!b_) return nullptr;
  return win::SysAllocStringLen(b_, win::SysStringLen(b_));
}

win::HRESULT BString::CopyTo(win::BSTR* out) const {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  // NULL text is a success with *out NULL, so E_OUTOFMEMORY means only a failed copy.
  if (!b_) return win::S_OK;
  *out = Copy();
  return *out ? win::S_OK : win::E_OUTOFMEMORY;
}

}  // namespace host
