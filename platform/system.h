#pragma once

// Win32 process services: last error, time and sleep (both drivable by the test hooks),
// modules and dynamic loading, the process heap, interlocked operations, critical sections.

#include <mutex>
#include <string>

#include "platform/export.h"
#include "platform/hresult.h"
#include "platform/types.h"

namespace win {

// ---- last error (thread-local) ---------------------------------------------------------------
KEST_PLATFORM_API DWORD GetLastError();
KEST_PLATFORM_API void SetLastError(DWORD error);
// Maps an errno value to the nearest Win32 code (ENOENT -> 2, EACCES/EPERM -> 5, ENOSPC -> 112, ...).
KEST_PLATFORM_API DWORD Win32ErrorFromErrno(int error);
// Codes that the mapping gives besides those of hresult.h.
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline HRESULT HResultFromLastError() {
  DWORD e = GetLastError();
  return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

// ---- time ----------------------------------------------------------------------------------
// Under the test clock Sleep returns at once and advances the clock by ms.
KEST_PLATFORM_API void Sleep(DWORD ms);
KEST_PLATFORM_API ULONGLONG GetTickCount64();
KEST_PLATFORM_API void GetSystemTimeAsFileTime(FILETIME* out);
KEST_PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out);
KEST_PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
KEST_PLATFORM_API void GetSystemTime(SYSTEMTIME* out);  // UTC
KEST_PLATFORM_API void GetLocalTime(SYSTEMTIME* out);
// 100-ns intervals since 1601-01-01 <-> seconds since 1970-01-01 (64-bit, no 2038 limit).
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
inline uint64_t FileTimeToUInt64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME UInt64ToFileTime(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}
inline int64_t FileTimeToUnixSeconds(const FILETIME& ft) {
  return (static_cast<int64_t>(FileTimeToUInt64(ft)) - kFileTimeUnixEpoch) / 10000000LL;
}
inline FILETIME UnixSecondsToFileTime(int64_t seconds) {
  return UInt64ToFileTime(static_cast<uint64_t>(seconds * 10000000LL + kFileTimeUnixEpoch));
}
// Seconds since 1970 of the (possibly test-driven) clock.
KEST_PLATFORM_API int64_t UnixTimeNow();

// ---- modules -------------------------------------------------------------------------------
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// dlopen (RTLD_NOW | RTLD_LOCAL) of a path; the handle is the library's load address.
KEST_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR path);
KEST_PLATFORM_API BOOL FreeLibrary(HMODULE module);
KEST_PLATFORM_API FARPROC GetProcAddress(HMODULE module, const char* name);
// The module that contains an address (a function or variable of it); NULL if none.
KEST_PLATFORM_API HMODULE ModuleFromAddress(const void* address);
// NULL names the executable (/proc/self/exe). Windows rules: a path that does not fit is cut
// to chars - 1 characters plus NUL, the result is chars and the last error
// ERROR_INSUFFICIENT_BUFFER; 0 on failure.
KEST_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD chars);
// The whole path at any length; empty on failure.
KEST_PLATFORM_API std::u16string ModuleFileName(HMODULE module);
KEST_PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE module);

// ---- environment ---------------------------------------------------------------------------
// UTF-8 environment read as UTF-16; empty when unset.
KEST_PLATFORM_API std::u16string GetEnvironmentText(const char* name);

// ---- process heap --------------------------------------------------------------------------
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x8;
KEST_PLATFORM_API HANDLE GetProcessHeap();
KEST_PLATFORM_API void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);  // NULL on failure
KEST_PLATFORM_API void* HeapReAlloc(HANDLE heap, DWORD flags, void* p, SIZE_T bytes);
KEST_PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, void* p);

// ---- interlocked ---------------------------------------------------------------------------
inline LONG InterlockedIncrement(volatile LONG* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedIncrement(volatile ULONG* v) { return __atomic_add_fetch(v, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(volatile ULONG* v) { return __atomic_sub_fetch(v, 1u, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* v, LONG n) { return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
template <class T>
T* InterlockedExchangePointer(T* volatile* target, T* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---- critical sections (recursive, as on Windows) ------------------------------------------
struct CRITICAL_SECTION {
  std::recursive_mutex* mutex = nullptr;
};
KEST_PLATFORM_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
KEST_PLATFORM_API void DeleteCriticalSection(CRITICAL_SECTION* cs);
KEST_PLATFORM_API void EnterCriticalSection(CRITICAL_SECTION* cs);
KEST_PLATFORM_API void LeaveCriticalSection(CRITICAL_SECTION* cs);

// RAII lock over a critical section.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~CriticalSectionLock() { LeaveCriticalSection(cs_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace win
