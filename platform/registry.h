#pragma once

// The registry stand-in. Three roots; key and value names ignore case and keep their case;
// values keep their type and bytes. Persistent: one file per root under $KEST_REGISTRY_DIR,
// else $XDG_CONFIG_HOME/kest/registry, else ~/.config/kest/registry (the folder is resolved on
// every call, so a test may point it elsewhere). Each change is written atomically (temporary file
// and rename) under a file lock, re-reading the file first, so two processes never lose each
// other's writes. Results are Win32 error codes as Windows gives them; a handle whose key was
// deleted (here or by another process) gives ERROR_KEY_DELETED (1018), a corrupt file
// ERROR_BADDB (1009) and is left as it is. Every function below is a test-hook operation of its
// own name (hooks::FailNthCall("RegEnumKeyExW", ...)). The file format is described in
// platform/src/registry_store.cpp.

#include "platform/export.h"
#include "platform/hresult.h"
#include "platform/types.h"

namespace win {

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Keys: a missing key gives ERROR_FILE_NOT_FOUND (2). Access masks are recorded; a key opened
// without KEY_SET_VALUE refuses writes with ERROR_ACCESS_DENIED (5).
KEST_PLATFORM_API LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY out);
KEST_PLATFORM_API LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                          REGSAM access, const SECURITY_ATTRIBUTES* security, PHKEY out,
                                          DWORD* disposition);
KEST_PLATFORM_API LSTATUS RegCloseKey(HKEY key);
// A key that has subkeys gives ERROR_ACCESS_DENIED (5), as on Windows.
KEST_PLATFORM_API LSTATUS RegDeleteKeyW(HKEY root, LPCWSTR subKey);
// Deletes subKey (or, when NULL, every subkey and value of root) with everything below it.
KEST_PLATFORM_API LSTATUS RegDeleteTreeW(HKEY root, LPCWSTR subKey);

// Values: NULL or "" names the default value. A buffer too small gives ERROR_MORE_DATA (234)
// with *bytes set to the size needed; data NULL only asks for type and size.
KEST_PLATFORM_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                           DWORD* bytes);
KEST_PLATFORM_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                         DWORD bytes);
KEST_PLATFORM_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);

// Enumeration in name order, ignoring case; ERROR_NO_MORE_ITEMS (259) past the end, and
// ERROR_MORE_DATA when a buffer (in characters, the NUL included) is too small (the count is
// then left as it was; RegQueryInfoKeyW gives the longest name).
KEST_PLATFORM_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved,
                                        LPWSTR keyClass, DWORD* classChars, FILETIME* lastWrite);
KEST_PLATFORM_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved,
                                        DWORD* type, BYTE* data, DWORD* bytes);
KEST_PLATFORM_API LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classChars, DWORD* reserved,
                                           DWORD* subKeys, DWORD* maxSubKeyChars, DWORD* maxClassChars,
                                           DWORD* values, DWORD* maxValueNameChars, DWORD* maxValueBytes,
                                           DWORD* securityDescriptorBytes, FILETIME* lastWrite);

}  // namespace win
