/*
 * Keeps an ordered list of texts in a vector behind signed 32-bit indices. Each indexed method
 * checks its range before it touches items_, and Find and Join scan the list from the front.
 */
#include "host/baldrin/StringArray.h"

namespace host {

namespace {
// GetAt returns a reference, so its answer for a bad index must be an object that outlives the
// call.
const String kEmpty;
}

int32_t StringArray::Add(const String& text) {
  items_.push_back(text);
  return static_cast<int32_t>(items_.size()) - 1;
}

const String& StringArray::GetAt(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return kEmpty;
  return items_[static_cast<size_t>(index)];
}

bool StringArray::SetAt(int32_t index, const String& text) {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return false;
  items_[static_cast<size_t>(index)] = text;
  return true;
}

bool StringArray::InsertAt(int32_t index, const String& text) {
  // The test is > here, not >=: with 3 elements, index 3 inserts at the end and 4 is refused.
  if (index < 0 || static_cast<size_t>(index) > items_.size()) return false;
  items_.insert(items_.begin() + index, text);
  return true;
}

bool StringArray::RemoveAt(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return false;
  items_.erase(items_.begin() + index);
  return true;
}

int32_t StringArray::Find(std::u16string_view text, bool ignoreCase) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (ignoreCase ? items_[i].EqualsNoCase(text) : items_[i] == text) return static_cast<int32_t>(i);
  }
  return -1;
}

String StringArray::Join(std::u16string_view separator) const {
  String out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += separator;
    out += items_[i];
  }
  return out;
}

}  // namespace host
