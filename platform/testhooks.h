#pragma once

// Test hooks of the platform. They exist for tests only: with no hook set nothing changes,
// and no default ever depends on them. All hooks are process-wide and thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/export.h"
#include "platform/types.h"

namespace win::hooks {

// Clears every hook below.
KEST_PLATFORM_API void ResetAll();

// CoCreateInstance and CoGetClassObject of this class id fail with hr (until cleared).
KEST_PLATFORM_API void FailClassCreation(const CLSID& clsid, HRESULT hr);
KEST_PLATFORM_API void ClearClassCreationFailures();

// The n-th call (1 = the next one) from now of the named operation fails with the Win32 code.
// Operation names are the function names of the platform: "RegOpenKeyExW", "RegCreateKeyExW",
// "RegSetValueExW", "RegQueryValueExW", "RegDeleteKeyW", "CreateFileW", "ReadFile", "WriteFile",
// "CopyFileW", "MoveFileExW", "DeleteFileW", "RemoveDirectoryW", "CreateDirectoryW",
// "SHCreateDirectoryExW", "SetFileAttributesW", "FindFirstFileW", "GetDiskFreeSpaceExW",
// "HeapAlloc", "LoadLibraryW". Several failures may be armed for one operation.
KEST_PLATFORM_API void FailNthCall(const std::string& operation, int n, DWORD win32Error);
// Every call of the operation from now fails (until ResetAll).
KEST_PLATFORM_API void FailEveryCall(const std::string& operation, DWORD win32Error);
// Called by the platform at the top of each hookable operation: true (and *error set) when this
// call must fail. Also counts the calls.
KEST_PLATFORM_API bool ShouldFail(const char* operation, DWORD* error);
// How often the operation was called since the last ResetAll.
KEST_PLATFORM_API int CallCount(const std::string& operation);

// Opening this path (any case of "\" or "/") fails as a file locked by another process would
// (ERROR_SHARING_VIOLATION); for CreateFileW with any access, and CopyFileW/MoveFileExW of it.
KEST_PLATFORM_API void LockPath(const std::u16string& path);
KEST_PLATFORM_API void UnlockPath(const std::u16string& path);
KEST_PLATFORM_API bool IsPathLocked(const char16_t* path);

// GetDiskFreeSpaceExW reports this many free bytes (free to caller and total free) when set.
KEST_PLATFORM_API void SetFreeSpace(std::optional<uint64_t> bytes);
KEST_PLATFORM_API std::optional<uint64_t> FreeSpaceOverride();

// The test clock: when on, the clock stands still except for AdvanceClock and Sleep, which
// returns at once after advancing it. Starts at the given Unix time in milliseconds.
KEST_PLATFORM_API void UseTestClock(int64_t startUnixMs);
KEST_PLATFORM_API void UseRealClock();
KEST_PLATFORM_API bool TestClockOn();
KEST_PLATFORM_API void AdvanceClock(int64_t ms);
KEST_PLATFORM_API int64_t TestClockNowMs();
// Total milliseconds slept (on either clock) since the last ResetAll, and a callback run at each
// Sleep (for a test to change the world between polls).
KEST_PLATFORM_API int64_t SleptMs();
KEST_PLATFORM_API void OnSleep(std::function<void(DWORD ms)> callback);

}  // namespace win::hooks
