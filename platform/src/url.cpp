// Paths to URL texts and back (platform/url.h).

#include "platform/url.h"

#include <string>

#include "platform/hresult.h"
#include "platform/text.h"

namespace win {
namespace {

// Turns paths into URL texts and URL texts back, on UTF-16 strings. Creating a URL passes existing
// URLs through, percent-encodes the UTF-8 bytes of rooted paths behind a "file:" prefix, and gives
// other paths only slash and "%" treatment. Unescaping gathers runs of escapes, checks them as
// UTF-8 and decodes them. Results are built in a local string first, and CopyOut applies the
// buffer size rules wherever the caller passes a size.
bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// "scheme://": a letter, then letters, digits, "+", "-" or ".", two characters at least.
bool IsUrl(std::u16string_view text) {
  size_t colon = text.find(u':');
  // The minimum of two keeps a drive path such as "C:\x" (colon at 1) from counting as a URL, and
  // ensures text[0] exists.
  if (colon == std::u16string_view::npos || colon < 2 || !IsAsciiLetter(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char16_t c = text[i];
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != u'+' && c != u'-' && c != u'.') return false;
  }
  return text.substr(colon + 1, 2) == u"//";
}

// "%", "?" and "#" are absent from the kept set, so in a file name they become %25, %3F and %23
// and cannot be read as URL syntax.
bool KeptInUrl(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char k : std::string_view("-._~/!$&'()*+,;=:@"))
    if (c == static_cast<unsigned char>(k)) return true;
  return false;
}

void AppendEscaped(std::u16string& out, unsigned char byte) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  out += u'%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Returns -1 for a non-hex character; callers test for a negative value before using the digit.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
    // bounds.
    if (i + extra >= bytes.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(bytes[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (n & 0x3F);
    }
    // Two-byte forms need no check here, since a lead of C2 or more already gives at least 0x80.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += extra + 1;
  }
  return true;
}

std::u16string Unescape(std::u16string_view text, bool stopAtExtraInfo) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    if (stopAtExtraInfo && (c == u'?' || c == u'#')) {
      out.append(text.substr(i));
      break;
    }
    // A "%" without two hex digits after it is copied as it stands. The length test comes first so
    // that the digits are never read past the end.
    if (c != u'%' || i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      out += c;
      ++i;
      continue;
    }
    // A run of escaped bytes, read as one UTF-8 text.
    size_t start = i;
    // One character may span several escapes ("%C3%A9" is U+00E9), so the run is decoded together.
    // If any part is invalid, the whole run stays escaped: "%41%FF" is unchanged.
    std::string bytes;
    while (i + 2 < text.size() && text[i] == u'%' && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 3;
    }
    if (IsValidUtf8(bytes))
      out += FromUtf8(bytes);
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

// Copies text and its NUL into a buffer of *chars characters.
HRESULT CopyOut(const std::u16string& text, LPWSTR buffer, DWORD* chars) {
  // On failure *chars becomes the size needed with the NUL, on success the length without it:
  // "abc" needs 4 and reports 3.
  if (text.size() + 1 > *chars) {
    *chars = static_cast<DWORD>(text.size() + 1);
    return E_POINTER;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = u'\0';
  *chars = static_cast<DWORD>(text.size());
  return S_OK;
}

}  // namespace

HRESULT UrlCreateFromPathW(LPCWSTR path, LPWSTR url, DWORD* urlChars, DWORD flags) {
  if (!path || !url || !urlChars || flags != 0) return E_INVALIDARG;
  std::u16string_view text(path, StrLen(path));
  // S_FALSE tells the caller that the text was already a URL and was copied unchanged.
  if (IsUrl(text)) return CopyOut(std::u16string(text), url, urlChars) == S_OK ? S_FALSE : E_POINTER;

  std::u16string out;
  if (!text.empty() && IsSeparator(text[0])) {
    // "/x" gives "file:///x"; a network path "//server/x" gives "file://server/x".
    const bool network = text.size() >= 2 && IsSeparator(text[1]);
    out = network ? u"file://" : u"file:///";
    size_t i = network ? 2 : 1;
    std::u16string rest;
    // Separators are unified before encoding, because a backslash is not a kept character and
    // would come out as %5C.
    for (size_t k = i; k < text.size(); ++k) rest += IsSeparator(text[k]) ? u'/' : text[k];
    for (unsigned char byte : ToUtf8(rest)) {
      if (KeptInUrl(byte))
        out += static_cast<char16_t>(byte);
      else
        AppendEscaped(out, byte);
    }
  } else {
    // Without a leading separator no scheme is added and other characters stay raw: "a\b 5%" gives
    // "a/b 5%25".
    for (char16_t c : text) {
      if (c == u'%')
        out += u"%25";
      else
        out += IsSeparator(c) ? u'/' : c;
    }
  }
  return CopyOut(out, url, urlChars);
}

HRESULT UrlUnescapeW(LPWSTR url, LPWSTR out, DWORD* outChars, DWORD flags) {
  const DWORD known = URL_UNESCAPE_INPLACE | URL_DONT_UNESCAPE_EXTRA_INFO;
  if (!url || (flags & ~known) != 0) return E_INVALIDARG;
  const bool inPlace = (flags & URL_UNESCAPE_INPLACE) != 0;
  if (!inPlace && (!out || !outChars)) return E_INVALIDARG;
  std::u16string result = Unescape(std::u16string_view(url, StrLen(url)), (flags & URL_DONT_UNESCAPE_EXTRA_INFO) != 0);
  // In place, out and outChars are ignored and no new length is reported; the NUL marks the end.
  if (inPlace) {
    // Unescaping never lengthens a text: three characters give at most one UTF-16 unit per
    // byte of UTF-8, and a four-byte sequence (twelve characters) two.
    result.copy(url, result.size());
    url[result.size()] = u'\0';
    return S_OK;
  }
  return CopyOut(result, out, outChars);
}

}  // namespace win
