#pragma once

// A text split into items at a delimiter.
//
// Options: skipEmpty leaves out items that are empty (after trimming, when trimming is on);
// trimItems removes white space at both ends of each item. With neither option "a,,b," gives
// "a", "", "b", ""; "" gives no items at all.

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/baldrin/StringArray.h"
#include "host/export.h"

namespace host {

class KEST_HOST_API DelimitedList {
 public:
  DelimitedList(std::u16string_view text, char16_t delimiter, bool skipEmpty = false, bool trimItems = false);

  int32_t GetCount() const { return items_.GetCount(); }
  const String& GetAt(int32_t index) const { return items_.GetAt(index); }
  const String& operator[](int32_t index) const { return items_.GetAt(index); }
  const StringArray& Items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  StringArray items_;
};

}  // namespace host
