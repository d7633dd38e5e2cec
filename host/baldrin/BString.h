#pragma once

// An owning BSTR: frees its text when it goes. NULL and "" are both the empty text; c_str()
// never returns NULL.

#include <string_view>

#include "host/baldrin/String.h"
#include "host/export.h"
#include "platform/oleauto.h"

namespace host {

class KEST_HOST_API BString {
 public:
  BString() = default;
  BString(const char16_t* text);  // a copy; NULL gives the NULL BSTR
  BString(std::u16string_view text);
  BString(const std::u16string& text) : BString(std::u16string_view(text)) {}
  BString(const String& text) : BString(std::u16string_view(text.u16())) {}
  BString(const BString& other);
  BString(BString&& other) noexcept : b_(other.b_) { other.b_ = nullptr; }
  ~BString() { win::SysFreeString(b_); }
  BString& operator=(const BString& other);
  BString& operator=(BString&& other) noexcept;
  BString& operator=(std::u16string_view text);
  BString& operator=(const char16_t* text);
  BString& operator=(const std::u16string& text) { return *this = std::u16string_view(text); }
  BString& operator=(const String& text) { return *this = std::u16string_view(text.u16()); }

  // Takes ownership of a BSTR the caller owned.
  static BString Attach(win::BSTR b) {
    BString r;
    r.b_ = b;
    return r;
  }
  // Gives up ownership.
  win::BSTR Detach() {
    win::BSTR b = b_;
    b_ = nullptr;
    return b;
  }
  // Frees the text and gives the slot for an out-argument.
  win::BSTR* put() {
    Reset();
    return &b_;
  }
  void Reset() {
    win::SysFreeString(b_);
    b_ = nullptr;
  }

  win::BSTR get() const { return b_; }
  operator win::BSTR() const { return b_; }
  const char16_t* c_str() const { return b_ ? b_ : u""; }
  std::u16string_view view() const { return std::u16string_view(c_str(), Length()); }
  String ToString() const { return String(view()); }

  win::UINT Length() const { return win::SysStringLen(b_); }
  bool IsEmpty() const { return Length() == 0; }

  // A new copy for an out-argument: E_POINTER for NULL out, E_OUTOFMEMORY when the copy fails.
  win::HRESULT CopyTo(win::BSTR* out) const;
  // A new copy the caller frees.
  win::BSTR Copy() const;

  friend bool operator==(const BString& a, const BString& b) { return a.view() == b.view(); }
  friend bool operator==(const BString& a, const char16_t* b) { return a.view() == String(b).u16(); }
  friend bool operator==(const BString& a, const String& b) { return a.view() == b.u16(); }

 private:
  win::BSTR b_ = nullptr;
};

}  // namespace host
