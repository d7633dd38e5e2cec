// UTF-8 <-> UTF-16, ordinal case folding and the printf-style formatter.

#include "platform/text.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/src/utf_internal.h"

namespace win {

// ---- UTF-8 / UTF-16 ------------------------------------------------------------------------
using utf::AppendUtf16;
using utf::AppendUtf8;
using utf::IsHighSurrogate;
using utf::IsLowSurrogate;

// A surrogate pair becomes one code point (D83D DE00 gives U+1F600, four bytes); a surrogate
// without its partner becomes U+FFFD, so the output is well-formed for any input.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, utf::CombineSurrogates(c, text[i + 1]));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string ToUtf8(const char16_t* text) { return text ? ToUtf8(std::u16string_view(text)) : std::string(); }

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: each UTF-16 unit uses up at least one byte, and a four-byte
  // sequence gives just two units.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    // Lead byte: how many continuation bytes follow and the range of the first one, which rules
    // out overlong forms, encoded surrogates and values above U+10FFFF.
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t c = 0;
    // C0 and C1 could only start overlong forms, so they fall through to the last branch, as do
    // stray continuation bytes and F5 and above.
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      c = b & 0x0F;
      // E0 followed by less than A0 would be overlong; ED followed by more than 9F would encode a
      // surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // An ill-formed sequence becomes one U+FFFD for its longest valid start.
    size_t k = 1;
    bool ok = true;
    for (; k <= static_cast<size_t>(more); ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char t = s[i + k];
      // The narrowed range applies to the first continuation byte only; later ones may be anything
      // from 80 to BF.
      unsigned char tlo = k == 1 ? lo : 0x80, thi = k == 1 ? hi : 0xBF;
      if (t < tlo || t > thi) {
        ok = false;
        break;
      }
      c = (c << 6) | (t & 0x3F);
    }
    if (ok) {
      AppendUtf16(out, c);
      i += static_cast<size_t>(more) + 1;
    } else {
      out += u'\uFFFD';
      // k is at least 1, so the loop moves on, and the byte that broke the sequence is read again
      // as a new start: E2 82 41 gives one U+FFFD and then "A".
      i += k;
    }
  }
  return out;
}

size_t StrLen(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// ---- case folding --------------------------------------------------------------------------
char16_t ToUpperChar(char16_t c) {
  // Maps one unit to one unit, so folding never changes a string's length. Characters without a
  // single-unit upper case, such as U+00DF, stay as they are.
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c < 0x100) {
    // U+00F7 is the division sign, in the middle of the letters.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
  }
  if (c <= 0x17F) {  // Latin Extended-A: pairs, upper case first
    // In these runs even is upper case and odd lower: 0x101 gives 0x100. The next test covers the
    // runs where it is the other way round: 0x13A gives 0x139.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<char16_t>(c - 1);
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {  // Greek
    // U+03C2 is left out because subtracting 0x20 would give the unassigned U+03A2. It maps to
    // U+03A3 below, so both small sigmas compare equal.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {  // Cyrillic and its supplement
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : static_cast<char16_t>(c - 1);
    // U+04C0 has its lower case at the far end of the run, so the pairs between them are shifted
    // by one.
    if (c == 0x4CF) return 0x4C0;
    return c;
  }
  return c;
}

// Mirrors ToUpperChar range by range, but is not a full inverse: U+03C2 raised and lowered again
// comes back as U+03C3. A range changed in one function must be changed in the other.
char16_t ToLowerChar(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if (c < 0x100) {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    return c;
  }
  if (c <= 0x17F) {
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? c : static_cast<char16_t>(c + 1);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    if (c == 0x178) return 0xFF;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 0x25);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 0x3F);
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return (c & 1) ? c : static_cast<char16_t>(c + 1);
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    if (c == 0x4C0) return 0x4CF;
    return c;
  }
  return c;
}

// Surrogates lie outside the folded ranges, so characters beyond U+FFFF pass through unchanged.
std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = ToUpperChar(c);
  return out;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = ToLowerChar(c);
  return out;
}

// Compares the upper-case forms by code unit, regardless of locale, so "_" sorts after the
// letters. With a common start the shorter text comes first. Only the sign of the result has
// meaning.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<int>(ToUpperChar(a[i])) - static_cast<int>(ToUpperChar(b[i]));
    if (d != 0) return d;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Null sorts before any text, but with n = 0 everything is equal, null included.
int CompareIgnoreCaseN(const char16_t* a, const char16_t* b, size_t n) {
  if (n == 0 || a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<int>(ToUpperChar(a[i])) - static_cast<int>(ToUpperChar(b[i]));
    // A NUL in a with no difference means that both texts end here, so nothing past either
    // terminator is read.
    if (d != 0 || a[i] == 0) return d;
  }
  return 0;
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && CompareIgnoreCase(text.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWithIgnoreCase(std::u16string_view text, std::u16string_view suffix) {
  // The length test comes first, because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && CompareIgnoreCase(text.substr(text.size() - suffix.size()), suffix) == 0;
}

// ---- formatter -----------------------------------------------------------------------------
namespace {

// Width and precision beyond this are a caller's mistake, not a reason to allocate gigabytes.
constexpr int kMaxField = 1 << 16;

// Made once and kept, so that numbers use "." as the decimal point whatever locale the program has
// set.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

enum class Size { Default, Char, Short, Long, LongLong, Pointer, LongDouble, Wide };

// One parsed conversion. -1 marks a width or precision that was not given, which differs from 0:
// "%.0f" is not "%f". The "-" flag is kept twice, in flags for AppendPrintf and in left for
// AppendPadded.
struct Field {
  std::string flags;
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  char conv = 0;
  bool left = false;
};

void AppendAscii(std::u16string& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
}

// Runs snprintf in the C locale on one rebuilt conversion.
template <class T>
void AppendPrintf(std::u16string& out, const Field& field, const char* length, T value) {
  // The caller's length modifier is not copied; length matches the type of value instead.
  // "%08I64X" is rebuilt as "%08llX".
  std::string f = "%" + field.flags;
  if (field.width >= 0) f += std::to_string(field.width);
  if (field.precision >= 0) f += "." + std::to_string(field.precision);
  f += length;
  f += field.conv;
  char small[128];
  // uselocale changes the calling thread only, and the old locale is put back at the end.
  locale_t old = uselocale(CLocale());
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  // snprintf returns the full length without the NUL, so 128 or more means the text was cut, and
  // it is printed again into a buffer of the right size.
  if (n >= static_cast<int>(sizeof small)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    AppendAscii(out, big.data(), static_cast<size_t>(n));
  } else if (n > 0) {
    AppendAscii(out, small, static_cast<size_t>(n));
  }
  uselocale(old);
}

// Precision cuts and width pads, both counted in UTF-16 units. Padding is with spaces, even when
// the "0" flag was given.
void AppendPadded(std::u16string& out, const Field& field, std::u16string_view text) {
  if (field.precision >= 0 && text.size() > static_cast<size_t>(field.precision)) {
    size_t keep = static_cast<size_t>(field.precision);
    // text[keep] exists, because this branch runs only when the text is longer than the precision.
    if (keep > 0 && IsHighSurrogate(text[keep - 1]) && IsLowSurrogate(text[keep])) --keep;  // never half a pair
    text = text.substr(0, keep);
  }
  size_t pad = field.width > 0 && text.size() < static_cast<size_t>(field.width) ? field.width - text.size() : 0;
  if (!field.left) out.append(pad, u' ');
  out.append(text);
  if (field.left) out.append(pad, u' ');
}

// The list comes by pointer so that the caller's position moves on. Small types arrive promoted to
// int and are cut back here: "%hhd" with 200 gives -56.
long long SignedArg(va_list* ap, Size size) {
  switch (size) {
    case Size::Char: return static_cast<signed char>(va_arg(*ap, int));
    case Size::Short: return static_cast<short>(va_arg(*ap, int));
    case Size::LongLong:
    case Size::Pointer: return va_arg(*ap, long long);
    // Size::Long lands here too: as on Windows, "%ld" reads 32 bits. A 64-bit argument needs "ll",
    // "I64" or one of the pointer-sized modifiers.
    default: return va_arg(*ap, int);
  }
}

// Must agree with SignedArg on how wide each size is. Cutting to the unsigned type makes "%hhx"
// with -1 print ff.
unsigned long long UnsignedArg(va_list* ap, Size size) {
  switch (size) {
    case Size::Char: return static_cast<unsigned char>(va_arg(*ap, unsigned int));
    case Size::Short: return static_cast<unsigned short>(va_arg(*ap, unsigned int));
    case Size::LongLong:
    case Size::Pointer: return va_arg(*ap, unsigned long long);
    default: return va_arg(*ap, unsigned int);
  }
}

// Windows' wide printf: %s and %c are wide unless "h"; %S and %C are narrow unless "l" or "w".
bool IsNarrow(const Field& field) {
  if (field.conv == 'S' || field.conv == 'C') return field.size != Size::Long && field.size != Size::Wide;
  return field.size == Size::Short;
}

// Reads flags, width, precision and length at format[i]; i ends on the conversion character.
void ParseField(const char16_t* format, size_t& i, va_list* ap, Field* field) {
  for (;; ++i) {
    char16_t c = format[i];
    if (c == u'-') {
      field->left = true;
    } else if (c == u'+' || c == u' ' || c == u'0' || c == u'#') {
    } else {
      break;
    }
    // A repeated flag is kept once, so the rebuilt format stays short.
    if (field->flags.find(static_cast<char>(c)) == std::string::npos) field->flags += static_cast<char>(c);
  }
  if (format[i] == u'*') {
    int w = va_arg(*ap, int);
    if (w < 0) {
      field->left = true;
      if (field->flags.find('-') == std::string::npos) field->flags += '-';
      // A negative width means left alignment: -8 acts as "-" with width 8. INT32_MIN has no
      // positive counterpart, so it takes the limit directly.
      w = w == INT32_MIN ? kMaxField : -w;
    }
    field->width = std::min(w, kMaxField);
    ++i;
  } else if (format[i] >= u'0' && format[i] <= u'9') {
    // The limit is applied after each digit, so a long run of digits cannot overflow the int.
    int w = 0;
    while (format[i] >= u'0' && format[i] <= u'9') w = std::min(w * 10 + (format[i++] - u'0'), kMaxField);
    field->width = w;
  }
  if (format[i] == u'.') {
    ++i;
    if (format[i] == u'*') {
      int p = va_arg(*ap, int);
      // A negative precision counts as not given, whereas a "." without digits means 0.
      field->precision = p < 0 ? -1 : std::min(p, kMaxField);
      ++i;
    } else {
      int p = 0;
      while (format[i] >= u'0' && format[i] <= u'9') p = std::min(p * 10 + (format[i++] - u'0'), kMaxField);
      field->precision = p;
    }
  }
  switch (format[i]) {
    case u'h':
      ++i;
      field->size = Size::Short;
      if (format[i] == u'h') {
        ++i;
        field->size = Size::Char;
      }
      break;
    case u'l':
      ++i;
      field->size = Size::Long;  // 32 bits, as on Windows
      if (format[i] == u'l') {
        ++i;
        field->size = Size::LongLong;
      }
      break;
    case u'L':
      ++i;
      field->size = Size::LongDouble;
      break;
    case u'w':
      ++i;
      field->size = Size::Wide;
      break;
    case u'q':
    case u'j':
    case u'z':
    case u't':
      ++i;
      field->size = Size::Pointer;
      break;
    case u'I':
      // format[i + 2] is read only once format[i + 1] has matched, so the test does not run past
      // the terminator.
      if (format[i + 1] == u'6' && format[i + 2] == u'4') {
        i += 3;
        field->size = Size::LongLong;
      } else if (format[i + 1] == u'3' && format[i + 2] == u'2') {
        i += 3;
        field->size = Size::Long;
      } else {
        ++i;
        // A bare "I", as in "%Iu", means pointer-sized.
        field->size = Size::Pointer;
      }
      break;
    default:
      break;
  }
  // A non-ASCII conversion becomes '?', which FormatV does not know and therefore copies to the
  // output as written.
  field->conv = format[i] < 0x80 ? static_cast<char>(format[i]) : '?';
}

}  // namespace

std::u16string FormatV(const char16_t* format, va_list args) {
  std::u16string out;
  if (!format) return out;
  va_list ap;
  // Works on a copy, so args is not advanced, and the caller still ends its own list.
  va_copy(ap, args);
  for (size_t i = 0; format[i];) {
    if (format[i] != u'%') {
      out += format[i++];
      continue;
    }
    size_t start = i++;
    if (format[i] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    Field field;
    ParseField(format, i, &ap, &field);
    if (format[i] == 0) {  // a cut conversion at the end: copy it as written
      out.append(format + start, i - start);
      break;
    }
    switch (field.conv) {
      case 'd':
      case 'i':
        // The argument has already been cut to its size and widened to long long, so "ll" is right
        // for every size.
        AppendPrintf(out, field, "ll", SignedArg(&ap, field.size));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        AppendPrintf(out, field, "ll", UnsignedArg(&ap, field.size));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // The type read must match what was passed: only "L" takes a long double.
        if (field.size == Size::LongDouble)
          AppendPrintf(out, field, "L", va_arg(ap, long double));
        else
          AppendPrintf(out, field, "", va_arg(ap, double));
        break;
      case 'p': {
        // Windows writes a pointer as 16 upper-case hex digits, without "0x".
        Field p;
        // Builds "%016llX" where pointers have 8 bytes, so 0x1234 prints as 0000000000001234. The
        // caller's width is applied afterwards, as spaces around the digits.
        p.flags = "0";
        p.width = 2 * static_cast<int>(sizeof(void*));
        p.conv = 'X';
        std::u16string text;
        AppendPrintf(text, p, "ll", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
        Field pad = field;
        // A precision would otherwise cut digits off the text.
        pad.precision = -1;
        AppendPadded(out, pad, text);
        break;
      }
      case 'c':
      case 'C': {
        bool narrow = IsNarrow(field);
        int v = va_arg(ap, int);
        // A narrow character is taken as one byte with the same code point, not decoded as UTF-8.
        char16_t ch = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
        Field pad = field;
        // Precision has no effect on a character; "%.0c" still writes it.
        pad.precision = -1;
        AppendPadded(out, pad, std::u16string_view(&ch, 1));
        break;
      }
      case 's':
      case 'S': {
        bool narrow = IsNarrow(field);
        if (narrow) {
          const char* s = va_arg(ap, const char*);
          // Narrow text is read as UTF-8, and width and precision apply to the decoded units. The
          // text must end in NUL even if a precision is given, because its full length is taken
          // first; the same holds for wide text.
          AppendPadded(out, field, s ? FromUtf8(s) : u"(null)");
        } else {
          const char16_t* s = va_arg(ap, const char16_t*);
          AppendPadded(out, field, s ? std::u16string_view(s) : std::u16string_view(u"(null)"));
        }
        break;
      }
      // The argument is still taken from the list, so that the conversions after it read their
      // own.
      case 'n':
        (void)va_arg(ap, void*);  // never written through: a format must not write memory
        break;
      default:
        // An unknown conversion is copied as written and takes no value from the list, though a
        // "*" in it has taken its own.
        out.append(format + start, i + 1 - start);
        break;
    }
    // ParseField stops on the conversion character; this steps over it.
    ++i;
  }
  va_end(ap);
  return out;
}

std::u16string Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = FormatV(format, args);
  va_end(args);
  return out;
}

// Returns the number of units written without the terminator, or -1 if the text was cut or there
// is no buffer. A cut text is still terminated.
int FormatToBuffer(char16_t* buffer, size_t chars, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = FormatV(format, args);
  va_end(args);
  if (!buffer || chars == 0) return -1;
  // Strictly less, to leave room for the NUL: 5 units need a buffer of 6.
  if (text.size() < chars && text.size() <= static_cast<size_t>(INT32_MAX)) {
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  size_t keep = chars - 1;
  if (keep > 0 && IsHighSurrogate(text[keep - 1]) && IsLowSurrogate(text[keep])) --keep;  // never half a pair
  std::memcpy(buffer, text.data(), keep * sizeof(char16_t));
  buffer[keep] = 0;
  return -1;
}

// ---- numbers -------------------------------------------------------------------------------
namespace {

// to_chars ignores the locale and, for floating point, writes the shortest text that reads back as
// the same value. 64 characters are enough for the four types used below.
template <class T>
std::u16string ToCharsText(T value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::u16string out;
  AppendAscii(out, buf, static_cast<size_t>(r.ptr - buf));
  return out;
}

}  // namespace

std::u16string IntToText(int64_t value) { return ToCharsText(value); }
std::u16string UnsignedToText(uint64_t value) { return ToCharsText(value); }
std::u16string DoubleToText(double value) { return ToCharsText(value); }
// Must not go through DoubleToText: as a float 0.1f gives "0.1", but widened to double it would
// give "0.10000000149011612".
std::u16string FloatToText(float value) { return ToCharsText(value); }

}  // namespace win
