#include "host/objects/xml/XmlText.h"

#include "platform/text.h"

namespace host::detail {

std::string XmlSafeUtf8(std::u16string_view text) {
  std::u16string clean(text);
  for (char16_t& c : clean) {
    bool allowed = c == u'\t' || c == u'\n' || c == u'\r' || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
    if (!allowed) c = 0xFFFD;
  }
  // Lone surrogates become U+FFFD in the conversion itself.
  return win::ToUtf8(clean);
}

}  // namespace host::detail
