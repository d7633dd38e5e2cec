#pragma once

// The shell's URL and path conversion, as the system uses it to write a geodatabase reference
// into a mobile definition: a path becomes a URL text and back.
//
// UrlCreateFromPathW
//   - A relative path becomes itself with "/" between its parts; its "%" characters become
//     "%25" and nothing else changes, so that unescaping gives the path back exactly. S_OK.
//   - An absolute path ("/stage/a b.geodatabase", "\\server\share\x") becomes a file URL
//     ("file:///stage/a%20b.geodatabase", "file://server/share/x"): "/" between the parts, and
//     every UTF-8 byte other than a letter, a digit or one of - . _ ~ / ! $ & ' ( ) * + , ; = : @
//     written as "%" and two upper-case hex digits. S_OK.
//   - A text that already is a URL (a scheme of two or more letters, digits, "+", "-" or ".",
//     beginning with a letter, then "://") is copied as it is. S_FALSE.
//   - url receives the text and a NUL; *urlChars holds the buffer's size in characters and
//     receives the length written (without the NUL). When the buffer is too small: E_POINTER,
//     nothing written, *urlChars := the size needed (NUL included).
//   - E_INVALIDARG for a NULL argument or flags other than 0.
//
// UrlUnescapeW
//   - Every "%" followed by two hex digits stands for one byte; a run of such bytes is read as
//     UTF-8. A run that is no valid UTF-8, and a "%" without two hex digits, stay as written.
//   - URL_UNESCAPE_INPLACE: url itself receives the result (never longer than url); out and
//     outChars are not used and may be NULL. Otherwise out receives it as UrlCreateFromPathW's
//     url does (the same E_POINTER rule).
//   - URL_DONT_UNESCAPE_EXTRA_INFO: nothing from the first "?" or "#" on is unescaped.
//   - E_INVALIDARG for a NULL url, a NULL out or outChars without URL_UNESCAPE_INPLACE, or
//     another flag.

#include "platform/export.h"
#include "platform/types.h"

namespace win {

inline constexpr DWORD URL_UNESCAPE_INPLACE = 0x00100000;
inline constexpr DWORD URL_DONT_UNESCAPE_EXTRA_INFO = 0x02000000;

KEST_PLATFORM_API HRESULT UrlCreateFromPathW(LPCWSTR path, LPWSTR url, DWORD* urlChars, DWORD flags);
KEST_PLATFORM_API HRESULT UrlUnescapeW(LPWSTR url, LPWSTR out, DWORD* outChars, DWORD flags);

}  // namespace win
