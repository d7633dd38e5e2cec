#pragma once

// Text preparation for libxml2 (internal): UTF-8, with the characters XML 1.0 cannot carry
// replaced by U+FFFD so that nothing written is ever ill-formed.

#include <string>
#include <string_view>

namespace host::detail {

std::string XmlSafeUtf8(std::u16string_view text);

}  // namespace host::detail
