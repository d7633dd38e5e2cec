/*
 * Cuts a text at each delimiter, trimming an item before testing whether it is empty.
 */
#include "host/baldrin/DelimitedList.h"

namespace host {

DelimitedList::DelimitedList(std::u16string_view text, char16_t delimiter, bool skipEmpty, bool trimItems) {
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(delimiter, start);
    String item(text.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start));
    if (trimItems) item.Trim();
    if (!(skipEmpty && item.IsEmpty())) items_.Add(item);
    if (p == std::u16string_view::npos) break;
    // After a final delimiter start equals text.size(), which substr accepts, giving one last
    // empty item.
    start = p + 1;
  }
}

}  // namespace host
