#pragma once

// The host framework's list of texts, in order. Indices outside the list are refused, never
// undefined: At gives "" and RemoveAt false.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host {

class KEST_HOST_API StringArray {
 public:
  StringArray() = default;
  StringArray(std::initializer_list<String> items) : items_(items) {}

  int32_t GetCount() const { return static_cast<int32_t>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  // Appends; returns the index of the new element.
  int32_t Add(const String& text);
  const String& GetAt(int32_t index) const;
  bool SetAt(int32_t index, const String& text);
  bool InsertAt(int32_t index, const String& text);  // index == GetCount() appends
  bool RemoveAt(int32_t index);
  void RemoveAll() { items_.clear(); }
  // Index of the first element equal to text (ignoring case when asked), or -1.
  int32_t Find(std::u16string_view text, bool ignoreCase = false) const;
  // The elements joined with separator between.
  String Join(std::u16string_view separator) const;

  const String& operator[](int32_t index) const { return GetAt(index); }
  std::vector<String>::const_iterator begin() const { return items_.begin(); }
  std::vector<String>::const_iterator end() const { return items_.end(); }
  const std::vector<String>& Items() const { return items_; }

 private:
  std::vector<String> items_;
};

}  // namespace host
