/*
 * Turns option text into VARIANTs in two ways: by guessing from the form of the text, or by a
 * known option type that the text must match. Both use the same strict parsers, which accept a
 * text whole or not at all, and both clear the output before writing to it. The typed way hands
 * release lists to the guessing one, which builds the host array. On success the caller owns what
 * the VARIANT holds and frees it with VariantClear.
 */
#include "tools/kestpack/OptionValues.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Output.h"

namespace kestpack {

namespace {

// Unlike std::isdigit, this ignores the locale and is defined for negative chars, such as the
// bytes of UTF-8 text.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number in decimal, with an optional sign.
std::optional<int64_t> WholeNumber(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Refuses an empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (!IsDigit(text[j])) return std::nullopt;
  // strtoll sets errno on overflow but never resets it, so an older ERANGE would otherwise refuse
  // a good number.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

// A decimal number: digits with an optional point and exponent ("1.5", ".5", "2e3"); no "inf",
// "nan" or hexadecimal forms.
std::optional<double> DecimalNumber(const std::string& text) {
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
  }
  // "5." and ".5" pass with one digit; "." and "-e3" have none and are refused.
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  // Catches overflow: "1e999" has a valid form, but strtod gives infinity for it.
  if (!(value == value) || value > std::numeric_limits<double>::max() || value < -std::numeric_limits<double>::max())
    return std::nullopt;
  return value;
}

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// "[4, 101]": the whole numbers of a bracketed list that fit in 32 bits.
std::optional<std::vector<win::LONG>> IntegerList(const std::string& text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string inner = Trimmed(text.substr(1, text.size() - 2));
  std::vector<win::LONG> out;
  // "[ ]" is a valid empty list, unlike a malformed one, which gives nullopt.
  if (inner.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = inner.find(',', start);
    // For the last item comma is npos, and substr cuts the huge length to the end of the text. An
    // empty item, as in "[4,]", is no whole number and refuses the whole list.
    std::optional<int64_t> value = WholeNumber(Trimmed(inner.substr(start, comma - start)));
    if (!value || *value < std::numeric_limits<win::LONG>::min() || *value > std::numeric_limits<win::LONG>::max())
      return std::nullopt;
    out.push_back(static_cast<win::LONG>(*value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Expects out already cleared, as it overwrites the fields. The type is set only once the string
// exists, so a failed allocation leaves out empty.
win::HRESULT TextValue(const std::string& text, win::VARIANT* out) {
  std::u16string wide = win::FromUtf8(text);
  win::BSTR value = win::SysAllocStringLen(wide.data(), static_cast<win::UINT>(wide.size()));
  if (!value) return win::E_OUTOFMEMORY;
  out->vt = win::VT_BSTR;
  out->bstrVal = value;
  return win::S_OK;
}

}  // namespace

// The order of the tries matters: "12" is also a decimal number, so whole numbers go first.
// "3000000000" does not fit in 32 bits and becomes VT_R8; "True" and "[4,x]" end as text.
win::HRESULT OptionValue(const std::string& text, win::VARIANT* out) {
  if (!out) return win::E_POINTER;
  win::HRESULT hr = win::VariantClear(out);
  if (win::FAILED(hr)) return hr;
  if (text == "true" || text == "false") {
    out->vt = win::VT_BOOL;
    out->boolVal = text == "true" ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  if (std::optional<int64_t> whole = WholeNumber(text);
      whole && *whole >= std::numeric_limits<win::LONG>::min() && *whole <= std::numeric_limits<win::LONG>::max()) {
    out->vt = win::VT_I4;
    out->lVal = static_cast<win::LONG>(*whole);
    return win::S_OK;
  }
  if (std::optional<double> number = DecimalNumber(text)) {
    out->vt = win::VT_R8;
    out->dblVal = *number;
    return win::S_OK;
  }
  if (std::optional<std::vector<win::LONG>> list = IntegerList(text)) {
    win::ComPtr<host::IIntegerArray> array;
    hr = win::CoCreate(host::CLSID_IntegerArray, &array);
    if (win::FAILED(hr)) return hr;
    for (win::LONG code : *list) {
      hr = array->Add(code);
      if (win::FAILED(hr)) return hr;
    }
    out->vt = win::VT_UNKNOWN;
    // Detach passes the array's reference to the VARIANT; on the earlier returns ComPtr releases
    // it.
    out->punkVal = array.Detach();
    return win::S_OK;
  }
  return TextValue(text, out);
}

win::HRESULT TypedOptionValue(OptionType type, const std::string& text, win::VARIANT* out) {
  if (!out) return win::E_POINTER;
  win::HRESULT hr = win::VariantClear(out);
  if (win::FAILED(hr)) return hr;
  switch (type) {
    case OptionType::Switch:
    case OptionType::SwitchOrText:
      if (text == "true" || text == "false") {
        out->vt = win::VT_BOOL;
        out->boolVal = text == "true" ? win::VARIANT_TRUE : win::VARIANT_FALSE;
        return win::S_OK;
      }
      // Case counts: "True" is an error for a switch, but plain text for SwitchOrText.
      return type == OptionType::Switch ? win::E_INVALIDARG : TextValue(text, out);
    case OptionType::Text:
      return TextValue(text, out);
    case OptionType::Folder:
    case OptionType::File:
      return text.empty() ? win::E_INVALIDARG : TextValue(AbsolutePathText(text), out);
    case OptionType::WholeNumber: {
      std::optional<int64_t> whole = WholeNumber(text);
      if (!whole || *whole < std::numeric_limits<win::LONG>::min() || *whole > std::numeric_limits<win::LONG>::max())
        return win::E_INVALIDARG;
      out->vt = win::VT_I4;
      out->lVal = static_cast<win::LONG>(*whole);
      return win::S_OK;
    }
    case OptionType::Number: {
      std::optional<double> number = DecimalNumber(text);
      if (!number) return win::E_INVALIDARG;
      out->vt = win::VT_R8;
      out->dblVal = *number;
      return win::S_OK;
    }
    case OptionType::Releases: {
      std::optional<std::vector<win::LONG>> list = IntegerList(text);
      if (!list) return win::E_INVALIDARG;
      // One negative code refuses the list; an empty list passes.
      for (win::LONG code : *list)
        if (code < 0) return win::E_INVALIDARG;
      return OptionValue(text, out);  // the list form gives the host integer array
    }
    case OptionType::Files:
    case OptionType::HostObject:
    case OptionType::Obsolete:
    case OptionType::Output:
      return win::E_INVALIDARG;
  }
  return win::E_INVALIDARG;
}

// Only the first "=" splits: "A=b=c" gives "A" and "b=c", and "A=" gives an empty value. On false,
// name and value are left untouched.
bool SplitOption(const std::string& argument, std::string* name, std::string* value) {
  size_t equals = argument.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  *name = argument.substr(0, equals);
  *value = argument.substr(equals + 1);
  return true;
}

}  // namespace kestpack
