#pragma once

// Text helpers at the Linux boundary and for the Windows string calls the code uses.
// Inside the system all text is UTF-16; UTF-8 only at the boundary. A lone surrogate becomes
// U+FFFD on the way out; invalid UTF-8 becomes U+FFFD on the way in. Nothing here throws.

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/types.h"

namespace win {

KEST_PLATFORM_API std::string ToUtf8(std::u16string_view text);
KEST_PLATFORM_API std::string ToUtf8(const char16_t* text);  // NULL -> ""
KEST_PLATFORM_API std::u16string FromUtf8(std::string_view text);

// Length of a NUL-terminated UTF-16 text; 0 for NULL.
KEST_PLATFORM_API size_t StrLen(const char16_t* text);

// Case folding as Windows' ordinal ignore-case comparison: per UTF-16 unit, upper-case mapping
// of ASCII and of the Latin-1, Latin Extended-A, Greek and Cyrillic letters.
KEST_PLATFORM_API char16_t ToUpperChar(char16_t c);
KEST_PLATFORM_API char16_t ToLowerChar(char16_t c);
KEST_PLATFORM_API std::u16string ToUpper(std::u16string_view text);
KEST_PLATFORM_API std::u16string ToLower(std::u16string_view text);
// <0, 0, >0 like _wcsicmp, but folding to upper case (ordinal order: "_" sorts after letters);
// NULL sorts before everything (CompareIgnoreCaseN; an empty view is simply empty).
KEST_PLATFORM_API int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
KEST_PLATFORM_API int CompareIgnoreCaseN(const char16_t* a, const char16_t* b, size_t n);  // _wcsnicmp
inline bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) { return CompareIgnoreCase(a, b) == 0; }
KEST_PLATFORM_API bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix);
KEST_PLATFORM_API bool EndsWithIgnoreCase(std::u16string_view text, std::u16string_view suffix);

// printf-style formatting into UTF-16, as swprintf on Windows: %s and %ls take const char16_t*,
// %hs and %S take const char* (UTF-8), %c a char16_t (passed as int), %d %i %u %x %X %o with the
// l, ll, I64 and h modifiers, %f %e %g with width and precision, %p, %%, flags "-+ 0#".
// As on Windows, "l" is 32 bits (LONG, DWORD); "ll", "I64", "z" and "I" are 64 bits; "L" takes a
// long double. Width and precision may be "*". Numbers are written in the invariant culture
// whatever the process locale. A NULL string prints "(null)"; "%n" writes nothing (its pointer
// is skipped); an unknown conversion is copied as written.
KEST_PLATFORM_API std::u16string FormatV(const char16_t* format, va_list args);
KEST_PLATFORM_API std::u16string Format(const char16_t* format, ...);
// wsprintfW-like into a buffer of `chars` characters (NUL included); returns characters written
// without the NUL, or -1 when the text does not fit (the buffer then holds a cut, terminated text).
KEST_PLATFORM_API int FormatToBuffer(char16_t* buffer, size_t chars, const char16_t* format, ...);

// Number to and from text in the invariant culture.
KEST_PLATFORM_API std::u16string IntToText(int64_t value);
KEST_PLATFORM_API std::u16string UnsignedToText(uint64_t value);
// Shortest text that reads back the same ("0.1", "1e+20", "-0"; "inf", "-inf", "nan").
KEST_PLATFORM_API std::u16string DoubleToText(double value);
KEST_PLATFORM_API std::u16string FloatToText(float value);  // shortest for a float: 0.1f gives "0.1"

}  // namespace win
