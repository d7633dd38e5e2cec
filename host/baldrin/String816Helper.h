#pragma once

// 8-bit text: the host's 8-bit form is UTF-8 (a lone surrogate becomes U+FFFD).

#include <string>
#include <string_view>

#include "host/baldrin/String.h"
#include "platform/text.h"

namespace host {

class String816Helper {
 public:
  static std::string convert(std::u16string_view text) { return win::ToUtf8(text); }
  static std::string convert(const char16_t* text) { return win::ToUtf8(text); }
  static std::string convert(const std::u16string& text) { return win::ToUtf8(std::u16string_view(text)); }
  static std::string convert(const String& text) { return win::ToUtf8(std::u16string_view(text.u16())); }
  static String convert(std::string_view utf8) { return String(win::FromUtf8(utf8)); }
};

}  // namespace host
