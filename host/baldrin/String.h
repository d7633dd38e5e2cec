#pragma once

// The host framework's wide-string class: UTF-16 text with the operations the system uses.
//
// Positions and lengths count UTF-16 code units. Find operations return -1 when nothing is
// found. Comparisons that ignore case fold as win::CompareIgnoreCase does (ordinal, per unit).
// White space is the ASCII blanks (space, tab, CR, LF, VT, FF) plus U+00A0, U+2000-U+200A,
// U+2028, U+2029, U+3000 and U+FEFF. Nothing here throws except std::bad_alloc.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host/export.h"
#include "platform/resources.h"
#include "platform/types.h"

namespace host {

class KEST_HOST_API String {
 public:
  String() = default;
  String(const char16_t* text);  // NULL gives ""
  String(const char16_t* text, size_t chars);
  String(std::u16string text) : s_(std::move(text)) {}
  String(std::u16string_view text) : s_(text) {}
  String(size_t count, char16_t c) : s_(count, c) {}

  // UTF-8 at the Linux boundary (invalid bytes become U+FFFD).
  static String FromUtf8(std::string_view utf8);
  std::string ToUtf8() const;

  // A new BSTR copy the caller frees with win::SysFreeString (never NULL unless out of memory).
  win::BSTR AllocSysString() const;

  const char16_t* c_str() const { return s_.c_str(); }
  const std::u16string& u16() const { return s_; }
  std::u16string& u16() { return s_; }
  operator std::u16string_view() const { return s_; }

  int32_t GetLength() const { return static_cast<int32_t>(s_.size()); }
  size_t size() const { return s_.size(); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  // The unit at index, or 0 outside the text.
  char16_t GetAt(int32_t index) const;
  char16_t operator[](size_t index) const { return s_[index]; }

  String& Append(std::u16string_view text) {
    s_.append(text);
    return *this;
  }
  String& AppendChar(char16_t c) {
    s_.push_back(c);
    return *this;
  }
  String& operator+=(std::u16string_view text) { return Append(text); }
  String& operator+=(const char16_t* text) { return Append(String(text).s_); }
  String& operator+=(char16_t c) { return AppendChar(c); }

  // Comparisons: <0, 0, >0.
  int Compare(std::u16string_view other) const;
  int CompareNoCase(std::u16string_view other) const;
  bool EqualsNoCase(std::u16string_view other) const { return CompareNoCase(other) == 0; }
  bool StartsWith(std::u16string_view prefix) const;
  bool StartsWithNoCase(std::u16string_view prefix) const;
  bool EndsWith(std::u16string_view suffix) const;
  bool EndsWithNoCase(std::u16string_view suffix) const;

  // Searching from start (negative counts as 0).
  int32_t Find(std::u16string_view what, int32_t start = 0) const;
  int32_t Find(char16_t c, int32_t start = 0) const;
  int32_t FindNoCase(std::u16string_view what, int32_t start = 0) const;
  bool Contains(std::u16string_view what) const { return Find(what) >= 0; }
  bool ContainsNoCase(std::u16string_view what) const { return FindNoCase(what) >= 0; }
  int32_t ReverseFind(char16_t c) const;
  // The first position of any of the units in set, or -1.
  int32_t FindOneOf(std::u16string_view set, int32_t start = 0) const;

  // Replaces every occurrence, left to right, without rescanning replaced text; returns the
  // count. An empty `what` replaces nothing.
  int32_t Replace(std::u16string_view what, std::u16string_view with);
  int32_t Replace(char16_t what, char16_t with);
  int32_t ReplaceNoCase(std::u16string_view what, std::u16string_view with);
  // Removes every occurrence of c; returns the count.
  int32_t Remove(char16_t c);

  // Pieces; counts and positions are clamped to the text.
  String Left(int32_t count) const;
  String Mid(int32_t start) const;
  String Mid(int32_t start, int32_t count) const;
  String Right(int32_t count) const;

  // Trimming white space, or the given units.
  String& TrimRight();
  String& TrimLeft();
  String& Trim();
  String& TrimRight(std::u16string_view units);
  String& TrimLeft(std::u16string_view units);

  String& MakeUpper();
  String& MakeLower();
  String ToUpper() const;
  String ToLower() const;

  // printf-style formatting as win::Format (%s takes const char16_t*): replaces the content.
  String& Format(const char16_t* format, ...);
  static String Formatted(const char16_t* format, ...);

  // FormatMessage-style inserts ("%1!s!", "%2!d!"): the pattern with id from module's string
  // table, or the given pattern. False (content untouched) when the module has no such text.
  bool FormatMessageW(win::HMODULE module, win::UINT id, std::initializer_list<win::MessageArg> args);
  String& FormatMessageW(const char16_t* pattern, std::initializer_list<win::MessageArg> args);
  // The text with id from module's string table; false (content untouched) when it has none.
  bool LoadString(win::HMODULE module, win::UINT id);

  // Numbers in the invariant culture. ToInt and ToDouble read a leading number after white
  // space and give 0 when there is none (as _wtoi and _wtof).
  static String FromInt(int64_t value);
  static String FromDouble(double value);
  int64_t ToInt() const;
  double ToDouble() const;

  friend String operator+(const String& a, const String& b) {
    String r(a);
    r.s_ += b.s_;
    return r;
  }
  friend String operator+(const String& a, const char16_t* b) {
    String r(a);
    r += b;
    return r;
  }
  friend String operator+(const char16_t* a, const String& b) {
    String r(a);
    r.s_ += b.s_;
    return r;
  }
  friend String operator+(const String& a, char16_t b) {
    String r(a);
    r.s_ += b;
    return r;
  }
  friend bool operator==(const String& a, const String& b) { return a.s_ == b.s_; }
  friend bool operator==(const String& a, const char16_t* b) { return a.s_ == String(b).s_; }
  friend bool operator==(const String& a, std::u16string_view b) { return a.s_ == b; }
  friend bool operator==(const String& a, const std::u16string& b) { return a.s_ == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) { return a.s_ <=> b.s_; }

 private:
  std::u16string s_;
};

// Windows-style white space test used by the trimming operations.
KEST_HOST_API bool IsWhiteSpace(char16_t c);

}  // namespace host

template <>
struct std::hash<host::String> {
  size_t operator()(const host::String& s) const noexcept { return std::hash<std::u16string>()(s.u16()); }
};
