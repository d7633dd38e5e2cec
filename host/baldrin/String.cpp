/*
 * Implements the UTF-16 string operations over a single std::u16string, leaving case mapping,
 * formatting, resource text and encoding conversion to the platform layer. Searches work in size_t
 * and turn npos into -1 at the end. Trimming, case changes with Make names and formatting alter
 * the object itself, while Left, Mid, Right, ToUpper and ToLower return new strings. Text
 * replacement with and without case shares one loop, ReplaceEach, which is given the search to
 * use.
 */
#include "host/baldrin/String.h"

#include <charconv>
#include <cstdarg>

#include "platform/oleauto.h"
#include "platform/text.h"

namespace host {

namespace {

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Folds what once and each unit of text as it is compared. The outer bound uses the length of what
// and the inner loop that of its folded form, so the search depends on upper-casing keeping the
// number of units.
size_t FindFoldedFrom(const std::u16string& text, std::u16string_view what, size_t start) {
  if (what.size() > text.size()) return std::u16string::npos;
  std::u16string folded = win::ToUpper(what);
  for (size_t i = start; i + what.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < folded.size() && win::ToUpperChar(text[i + k]) == folded[k]) ++k;
    if (k == folded.size()) return i;
  }
  return std::u16string::npos;
}

// Replaces, left to right, every match that find(text, what, from) reports; the number replaced.
template <class Find>
int32_t ReplaceEach(std::u16string& text, std::u16string_view what, std::u16string_view with, Find find) {
  // An empty what would match at pos again and again without moving it, and the loop would not
  // end.
  if (what.empty()) return 0;
  std::u16string out;
  int32_t count = 0;
  size_t pos = 0;
  for (;;) {
    size_t p = find(text, what, pos);
    if (p == std::u16string::npos) break;
    out.append(text, pos, p - pos);
    out.append(with);
    // The search goes on behind the match in the original text, so inserted text is not searched:
    // replacing "a" with "aa" in "aba" gives "aabaa" and a count of 2.
    pos = p + what.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, pos, std::u16string::npos);
  text = std::move(out);
  return count;
}

}  // namespace

bool IsWhiteSpace(char16_t c) {
  switch (c) {
    case u' ':
    case u'\t':
    case u'\r':
    case u'\n':
    case u'\v':
    case u'\f':
    case 0x00A0:
    case 0x2028:
    case 0x2029:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

String::String(const char16_t* text) {
  // std::u16string must not be assigned a NULL pointer.
  if (text) s_ = text;
}

// NULL gives "" whatever chars says; otherwise exactly chars units are copied, zero units
// included.
String::String(const char16_t* text, size_t chars) {
  if (text) s_.assign(text, chars);
}

String String::FromUtf8(std::string_view utf8) { return String(win::FromUtf8(utf8)); }

std::string String::ToUtf8() const { return win::ToUtf8(std::u16string_view(s_)); }

win::BSTR String::AllocSysString() const {
  // Passing the length keeps zero units inside the text, where a copy up to the first terminator
  // would stop early.
  return win::SysAllocStringLen(s_.c_str(), static_cast<win::UINT>(s_.size()));
}

char16_t String::GetAt(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= s_.size()) return 0;
  return s_[static_cast<size_t>(index)];
}

int String::Compare(std::u16string_view other) const {
  int c = std::u16string_view(s_).compare(other);
  // compare may give any negative or positive number; callers get exactly -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int String::CompareNoCase(std::u16string_view other) const { return win::CompareIgnoreCase(s_, other); }

bool String::StartsWith(std::u16string_view prefix) const { return std::u16string_view(s_).starts_with(prefix); }
bool String::StartsWithNoCase(std::u16string_view prefix) const { return win::StartsWithIgnoreCase(s_, prefix); }
bool String::EndsWith(std::u16string_view suffix) const { return std::u16string_view(s_).ends_with(suffix); }
bool String::EndsWithNoCase(std::u16string_view suffix) const { return win::EndsWithIgnoreCase(s_, suffix); }

int32_t String::Find(std::u16string_view what, int32_t start) const {
  size_t from = static_cast<size_t>(start < 0 ? 0 : start);
  // A start equal to the length is allowed, so an empty what is found at the end: on "abc", start
  // 3 gives 3 and start 4 gives -1.
  if (from > s_.size()) return -1;
  size_t p = s_.find(what, from);
  return p == std::u16string::npos ? -1 : static_cast<int32_t>(p);
}

int32_t String::Find(char16_t c, int32_t start) const {
  size_t from = static_cast<size_t>(start < 0 ? 0 : start);
  if (from > s_.size()) return -1;
  size_t p = s_.find(c, from);
  return p == std::u16string::npos ? -1 : static_cast<int32_t>(p);
}

int32_t String::FindNoCase(std::u16string_view what, int32_t start) const {
  size_t from = static_cast<size_t>(start < 0 ? 0 : start);
  if (from > s_.size()) return -1;
  // Matches what Find answers for an empty what: the starting position.
  if (what.empty()) return static_cast<int32_t>(from);
  size_t p = FindFoldedFrom(s_, what, from);
  return p == std::u16string::npos ? -1 : static_cast<int32_t>(p);
}

int32_t String::ReverseFind(char16_t c) const {
  size_t p = s_.rfind(c);
  return p == std::u16string::npos ? -1 : static_cast<int32_t>(p);
}

int32_t String::FindOneOf(std::u16string_view set, int32_t start) const {
  size_t from = static_cast<size_t>(start < 0 ? 0 : start);
  if (from > s_.size()) return -1;
  // An empty set matches no unit and gives -1, unlike an empty what in Find.
  size_t p = s_.find_first_of(set, from);
  return p == std::u16string::npos ? -1 : static_cast<int32_t>(p);
}

int32_t String::Replace(std::u16string_view what, std::u16string_view with) {
  return ReplaceEach(s_, what, with, [](const std::u16string& text, std::u16string_view w, size_t from) {
    return text.find(w, from);
  });
}

// The length cannot change, so this edits in place instead of building a new text as ReplaceEach
// does. Units are counted even when what and with are equal.
int32_t String::Replace(char16_t what, char16_t with) {
  int32_t count = 0;
  for (char16_t& c : s_) {
    if (c == what) {
      c = with;
      ++count;
    }
  }
  return count;
}

int32_t String::ReplaceNoCase(std::u16string_view what, std::u16string_view with) {
  return ReplaceEach(s_, what, with, FindFoldedFrom);
}

int32_t String::Remove(char16_t c) {
  size_t before = s_.size();
  std::erase(s_, c);
  return static_cast<int32_t>(before - s_.size());
}

String String::Left(int32_t count) const {
  // A negative count becomes 0 and gives ""; one beyond the length gives the whole text.
  int32_t n = Clamp(count, 0, GetLength());
  return String(s_.substr(0, static_cast<size_t>(n)));
}

String String::Mid(int32_t start) const {
  int32_t from = Clamp(start, 0, GetLength());
  return String(s_.substr(static_cast<size_t>(from)));
}

String String::Mid(int32_t start, int32_t count) const {
  int32_t from = Clamp(start, 0, GetLength());
  // The count is limited to what remains after the clamped start: on "abcde", Mid(3, 10) gives
  // "de". A negative start does not shorten the count, so Mid(-2, 3) gives "abc".
  int32_t n = Clamp(count, 0, GetLength() - from);
  return String(s_.substr(static_cast<size_t>(from), static_cast<size_t>(n)));
}

String String::Right(int32_t count) const {
  int32_t n = Clamp(count, 0, GetLength());
  // n is at most the length, so the subtraction cannot wrap below zero.
  return String(s_.substr(s_.size() - static_cast<size_t>(n)));
}

String& String::TrimRight() {
  size_t n = s_.size();
  while (n > 0 && IsWhiteSpace(s_[n - 1])) --n;
  s_.resize(n);
  return *this;
}

String& String::TrimLeft() {
  size_t i = 0;
  while (i < s_.size() && IsWhiteSpace(s_[i])) ++i;
  s_.erase(0, i);
  return *this;
}

String& String::Trim() {
  // Cutting the right end first leaves fewer units for TrimLeft to shift to the front.
  TrimRight();
  return TrimLeft();
}

// The units form a set, not a suffix, and are removed in any order: trimming "ab" from "xbaab"
// leaves "x". An empty set removes nothing.
String& String::TrimRight(std::u16string_view units) {
  size_t n = s_.size();
  while (n > 0 && units.find(s_[n - 1]) != std::u16string_view::npos) --n;
  s_.resize(n);
  return *this;
}

String& String::TrimLeft(std::u16string_view units) {
  size_t i = 0;
  while (i < s_.size() && units.find(s_[i]) != std::u16string_view::npos) ++i;
  // One erase after the scan shifts the remaining text a single time, however many units go.
  s_.erase(0, i);
  return *this;
}

String& String::MakeUpper() {
  s_ = win::ToUpper(s_);
  return *this;
}

String& String::MakeLower() {
  s_ = win::ToLower(s_);
  return *this;
}

String String::ToUpper() const { return String(win::ToUpper(s_)); }
String String::ToLower() const { return String(win::ToLower(s_)); }

String& String::Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The new text is complete before s_ is replaced, so an argument may point into this string's
  // own text. A NULL format counts as "".
  s_ = win::FormatV(format ? format : u"", args);
  va_end(args);
  return *this;
}

String String::Formatted(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  String r(win::FormatV(format ? format : u"", args));
  va_end(args);
  return r;
}

bool String::FormatMessageW(win::HMODULE module, win::UINT id, std::initializer_list<win::MessageArg> args) {
  // The lookup writes to a local, so a failure partway cannot disturb s_.
  std::u16string out;
  if (!win::FormatMessageFromModule(module, id, args, &out)) return false;
  s_ = std::move(out);
  return true;
}

String& String::FormatMessageW(const char16_t* pattern, std::initializer_list<win::MessageArg> args) {
  s_ = win::FormatMessageText(pattern ? pattern : u"", args);
  return *this;
}

bool String::LoadString(win::HMODULE module, win::UINT id) {
  std::u16string text;
  if (!win::LoadStringText(module, id, &text)) return false;
  s_ = std::move(text);
  return true;
}

String String::FromInt(int64_t value) { return String(win::IntToText(value)); }
String String::FromDouble(double value) { return String(win::DoubleToText(value)); }

namespace {

// The leading number of a text after white space and an optional "+" (from_chars reads neither).
template <class T>
T LeadingNumber(const String& text) {
  // In UTF-8 the digits, signs and blanks tested here are single bytes, which suits from_chars.
  // Blanks outside ASCII are not skipped, unlike in Trim, so a text starting with U+00A0 gives 0.
  std::string a = text.ToUtf8();
  size_t i = 0;
  while (i < a.size() && (a[i] == ' ' || (a[i] >= '\t' && a[i] <= '\r'))) ++i;
  if (i < a.size() && a[i] == '+') ++i;
  // from_chars leaves value alone when it finds no number or one out of range, so this zero
  // becomes the result. It stops at the first unit that does not fit: "12px" gives 12 and "abc"
  // gives 0.
  T value{};
  std::from_chars(a.data() + i, a.data() + a.size(), value);
  return value;
}

}  // namespace

int64_t String::ToInt() const { return LeadingNumber<int64_t>(*this); }
// from_chars ignores the process locale, so the decimal sign is a point: "1.5" gives 1.5 and "1,5"
// gives 1.
double String::ToDouble() const { return LeadingNumber<double>(*this); }

}  // namespace host
