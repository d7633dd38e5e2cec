#pragma once

// String resources per module, as Windows has them: every module (the system library, a
// language library) registers its own table of texts by id when it loads and withdraws it when
// it unloads; loading a text takes a module and an id.

#include <initializer_list>
#include <string>
#include <variant>

#include "platform/export.h"
#include "platform/types.h"

namespace win {

// GetLastError after LoadStringW of an id the module does not have.
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

struct StringTableEntry {
  UINT id;
  const char16_t* text;
};

// The table is copied. A second registration for the same module replaces the first.
KEST_PLATFORM_API void RegisterStringTable(HMODULE module, const StringTableEntry* entries, size_t count);
KEST_PLATFORM_API void UnregisterStringTable(HMODULE module);

// Windows rules: copies at most chars - 1 characters and a NUL; returns the characters copied,
// 0 when the module has no text of that id. With chars 0, *buffer receives a read-only pointer
// to the text (NUL-terminated, valid for the life of the process) and the result is its length.
KEST_PLATFORM_API int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int chars);
// The whole text; false (text untouched) when the module has no text of that id.
KEST_PLATFORM_API bool LoadStringText(HMODULE module, UINT id, std::u16string* text);

// One insert of a FormatMessage pattern.
using MessageArg = std::variant<std::u16string, int64_t, uint64_t, double>;

// FormatMessage-style inserts: "%1" to "%99", optionally with a printf format in "!...!"
// ("%1!s!", "%2!d!", "%3!5.2f!"); "%%" gives "%", "%n" a CR LF, "%0" ends the text, "%." a ".".
// An insert without an argument stays as it is written. Inserted texts are not scanned again.
// The insert's own type decides the length ("%1!ld!" of an int64_t prints all 64 bits); a number
// under "s" is written as text, a text under a numeric format is written as it stands.
KEST_PLATFORM_API std::u16string FormatMessageText(const char16_t* pattern, std::initializer_list<MessageArg> args);
// The same with the pattern loaded from a module's table; false when the id is not there.
KEST_PLATFORM_API bool FormatMessageFromModule(HMODULE module, UINT id, std::initializer_list<MessageArg> args,
                                               std::u16string* out);

}  // namespace win
