// Last error, time, sleep, modules and the environment.

#include "platform/system.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/fileapi.h"
#include "platform/src/hooks_internal.h"
#include "platform/text.h"

namespace win {
namespace {

// Each thread keeps its own code, so a failure on one thread cannot overwrite what another is
// about to read.
thread_local DWORD t_lastError = 0;

// ---- calendar (proleptic Gregorian) --------------------------------------------------------

// Days from 1970-01-01 to y-m-d.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the year before.
  y -= m <= 2;
  // Floors toward minus infinity, so years before 0 also get a yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. (153 * month + 2) / 5 is the number of days
  // before that month: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the length of 400 years, 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, doe 135080, 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, built on the same March-based year and 400-year era.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps the final day of an era,
  // 146096, in year 399 instead of spilling into 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula: day 30 gives 152 / 153 = 0 (March 31), day 31 gives 157 / 153 = 1
  // (April 1).
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table. SystemTimeToFileTime tests the month before it calls
// this.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t kDays1601To1970 = 134774;
// A FILETIME tick is 100 ns.
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Rounds down where C++ division rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. Times before
// 1970 need this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- modules -------------------------------------------------------------------------------

struct LoadedModule {
  // One dlopen reference, closed when count drops to zero.
  void* handle;
  // LoadLibraryW calls not yet matched by a FreeLibrary.
  int count;
  // Absolute path taken at load time. Empty when the loader gave no name; ModuleFileName then asks
  // the loader again.
  std::u16string path;
};

// Keyed by address, so one library reached through two different paths still shares a single entry
// and count.
struct ModuleTable {
  std::mutex mutex;
  std::map<HMODULE, LoadedModule> loaded;  // by load address
};

ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;  // never destroyed: libraries may be freed at exit
  return *table;
}

// The load address of the object that contains `address`.
HMODULE BaseOf(const void* address) {
  Dl_info info;
  if (!address || !::dladdr(address, &info) || !info.dli_fbase) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

// l_addr is the offset the object was moved by, which need not be where it starts. l_ld points at
// the dynamic section inside the object, so looking that up gives the same base as BaseOf does for
// any other address in it.
HMODULE BaseOfHandle(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  if (HMODULE base = BaseOf(map->l_ld)) return base;
  return reinterpret_cast<HMODULE>(map->l_addr);
}

// A relative name is resolved against the current directory at the time of the call, so
// LoadLibraryW does it right after loading. If that fails, the name is returned as it came.
std::u16string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return FromUtf8(path);
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return FromUtf8(path);
  std::u16string result = FromUtf8(real);
  std::free(real);
  return result;
}

// readlink neither terminates its result nor reports a cut one, so a completely filled buffer
// counts as cut: 256 bytes read into 256 means another try with 512. On failure the last error is
// set and the result is empty.
std::u16string ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return {};
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return FromUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// ---- last error ----------------------------------------------------------------------------

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// Only translates; the caller stores the result with SetLastError. Several errno values share one
// code, so the mapping cannot be reversed.
DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EINVAL:
    case ESPIPE: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would not compile.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EIO: return ERROR_IO_DEVICE;
    case ENOSYS:
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ECANCELED: return ERROR_CANCELLED;
    default: return ERROR_GEN_FAILURE;
  }
}

// ---- time ----------------------------------------------------------------------------------

void Sleep(DWORD ms) {
  // Called for real sleeps as well, because it also adds up the time slept and runs the test's
  // callback.
  if (hooks::RecordSleep(ms)) return;  // the test clock moved instead
  if (ms == 0) {
    ::sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the remaining time into left, so the next
  // round sleeps only the rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

ULONGLONG GetTickCount64() {
  // Follows the test clock too, so that a loop timed by ticks ends when Sleep moves the clock.
  if (hooks::TestClockOn()) return static_cast<ULONGLONG>(hooks::TestClockNowMs());
  // CLOCK_BOOTTIME also counts time spent suspended, and setting the wall clock does not move it.
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec / 1000000L);
}

void GetSystemTimeAsFileTime(FILETIME* out) {
  if (!out) return;
  if (hooks::TestClockOn()) {
    // One millisecond is 10000 ticks. A test time too early for a FILETIME is clamped to 0 rather
    // than wrapping to a huge unsigned value.
    int64_t v = hooks::TestClockNowMs() * 10000LL + kFileTimeUnixEpoch;
    *out = UInt64ToFileTime(v < 0 ? 0 : static_cast<uint64_t>(v));
    return;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t v = static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kFileTimeUnixEpoch;
  *out = UInt64ToFileTime(static_cast<uint64_t>(v));
}

int64_t UnixTimeNow() {
  // Floors so that -1 ms belongs to second -1, in line with how tv_sec counts before 1970.
  if (hooks::TestClockOn()) return FloorDiv(hooks::TestClockNowMs(), 1000);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
  if (!in || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t v = FileTimeToUInt64(*in);
  // Values with the top bit set are refused. The largest one left falls in the year 30828, so the
  // year fits a WORD.
  if (v > 0x7FFFFFFFFFFFFFFFULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t seconds = v / kTicksPerSecond;
  const int64_t days = static_cast<int64_t>(seconds / 86400);
  const unsigned rest = static_cast<unsigned>(seconds % 86400);
  int64_t y;
  unsigned m, d;
  // The day count starts at 1601 while CivilFromDays expects 1970: v = 0 passes -134774 and comes
  // back as 1601-01-01.
  CivilFromDays(days - kDays1601To1970, &y, &m, &d);
  out->wYear = static_cast<WORD>(y);
  out->wMonth = static_cast<WORD>(m);
  out->wDay = static_cast<WORD>(d);
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out->wHour = static_cast<WORD>(rest / 3600);
  out->wMinute = static_cast<WORD>(rest / 60 % 60);
  out->wSecond = static_cast<WORD>(rest % 60);
  // Whole milliseconds modulo a second: 12345678 ticks are 1234 ms, which leaves 234.
  out->wMilliseconds = static_cast<WORD>(v / 10000 % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
  // The month is tested before DaysInMonth uses it as an index, so the order of these tests
  // matters. wDayOfWeek is not looked at, and out stays untouched on failure.
  if (!in || !out || in->wYear < 1601 || in->wYear > 30827 || in->wMonth < 1 || in->wMonth > 12 || in->wDay < 1 ||
      in->wDay > DaysInMonth(in->wYear, in->wMonth) || in->wHour > 23 || in->wMinute > 59 || in->wSecond > 59 ||
      in->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t days = DaysFromCivil(in->wYear, in->wMonth, in->wDay) + kDays1601To1970;
  const int64_t seconds = days * 86400 + in->wHour * 3600 + in->wMinute * 60 + in->wSecond;
  *out = UInt64ToFileTime(static_cast<uint64_t>(seconds) * kTicksPerSecond +
                          static_cast<uint64_t>(in->wMilliseconds) * 10000ULL);
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* out) {
  if (!out) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, out);
}

void GetLocalTime(SYSTEMTIME* out) {
  if (!out) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Back to ticks since 1970, which may be negative; the floor below then picks the second that
  // contains the moment.
  const int64_t ticks = static_cast<int64_t>(FileTimeToUInt64(now)) - kFileTimeUnixEpoch;
  const time_t seconds = static_cast<time_t>(FloorDiv(ticks, 10000000LL));
  tm local{};
  ::localtime_r(&seconds, &local);
  out->wYear = static_cast<WORD>(local.tm_year + 1900);
  out->wMonth = static_cast<WORD>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  out->wDay = static_cast<WORD>(local.tm_mday);
  out->wHour = static_cast<WORD>(local.tm_hour);
  out->wMinute = static_cast<WORD>(local.tm_min);
  // tm_sec can be 60 in a leap second, which SystemTimeToFileTime would refuse.
  out->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  // Taken from the UTC ticks, since localtime_r works in whole seconds and the zone shift does not
  // touch the fraction.
  out->wMilliseconds = static_cast<WORD>(FileTimeToUInt64(now) / 10000 % 1000);
}

// ---- modules -------------------------------------------------------------------------------

HMODULE LoadLibraryW(LPCWSTR path) {
  KEST_HOOK_FAIL("LoadLibraryW", nullptr);
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string native = NativePath(path);
  // Outside the table's lock: the library's constructors may load libraries themselves.
  void* handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Callers get the load address, not the dlopen handle, so a module found by address and one that
  // was loaded compare equal.
  HMODULE base = BaseOfHandle(handle);
  if (!base) {
    ::dlclose(handle);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::u16string file;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
    file = AbsolutePath(map->l_name);
  bool extra = false;
  {
    auto& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The reference just taken by dlopen keeps the library mapped here, even if another thread
    // frees the last counted one before the lock is taken.
    auto it = t.loaded.find(base);
    if (it != t.loaded.end()) {
      ++it->second.count;
      extra = true;  // the table holds one loader reference per library
    } else {
      t.loaded.emplace(base, LoadedModule{handle, 1, std::move(file)});
    }
  }
  // Two loads make two dlopen references; the second is dropped here and count is 2. The first
  // FreeLibrary then only lowers the count, and the second closes the handle.
  if (extra) ::dlclose(handle);
  return base;
}

// Works only for modules that came from LoadLibraryW; the executable or a mere dependency gives
// ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE module) {
  void* handle = nullptr;
  {
    auto& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.loaded.find(module);
    if (it == t.loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The entry goes while the lock is held, so a load that follows starts a new entry with its
    // own handle.
    if (--it->second.count == 0) {
      handle = it->second.handle;
      t.loaded.erase(it);
    }
  }
  if (handle) ::dlclose(handle);  // outside the lock: destructors may free libraries too
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  // Windows passes ordinals as small numbers in the name pointer. A null name falls under this
  // test too.
  if (!module || reinterpret_cast<uintptr_t>(name) < 0x10000) {  // no ordinals here
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = nullptr;
  {
    auto& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.loaded.find(module);
    if (it != t.loaded.end()) {
      // FreeLibrary needs the same lock to remove the entry, so the handle cannot be closed during
      // the lookup.
      symbol = ::dlsym(it->second.handle, name);
    } else {
      // A module that was not loaded through LoadLibraryW (the executable, a dependency).
      Dl_info info;
      link_map* map = nullptr;
      // dladdr1 accepts any address inside an object; the comparison insists that module is
      // exactly its base.
      if (!::dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || info.dli_fbase != module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      // The loader lists the main program with an empty name. For others RTLD_NOLOAD yields a
      // handle only if the object is already loaded, and the dlclose below gives back just that
      // reference.
      const bool executable = !map || !map->l_name || !*map->l_name;
      void* handle = executable ? ::dlopen(nullptr, RTLD_LAZY) : ::dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
      if (handle) {
        symbol = ::dlsym(handle, name);
        ::dlclose(handle);
      }
    }
  }
  // dlsym also searches the module's dependencies; Windows gives only the module's own exports.
  if (!symbol || BaseOf(symbol) != module) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE ModuleFromAddress(const void* address) {
  HMODULE base = BaseOf(address);
  if (!base) SetLastError(ERROR_MOD_NOT_FOUND);
  return base;
}

std::u16string ModuleFileName(HMODULE module) {
  if (!module) return ExecutablePath();
  {
    auto& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.loaded.find(module);
    if (it != t.loaded.end() && !it->second.path.empty()) return it->second.path;
  }
  Dl_info info;
  link_map* map = nullptr;
  if (!::dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || info.dli_fbase != module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return {};
  }
  // An empty name in the link map marks the executable.
  if (!map || !map->l_name || !*map->l_name) return ExecutablePath();
  return AbsolutePath(map->l_name);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD chars) {
  const std::u16string path = ModuleFileName(module);
  // ModuleFileName has already set the last error.
  if (path.empty()) return 0;
  if (!buffer || chars == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Equal lengths do not fit because of the terminator: a 10-character path in a 10-character
  // buffer is cut to 9 plus NUL, and 10 is returned. A result equal to chars therefore means a cut
  // path.
  if (path.size() >= chars) {
    path.copy(buffer, chars - 1);
    buffer[chars - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return chars;
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = u'\0';
  return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE /*module*/) { return TRUE; }

// ---- environment ---------------------------------------------------------------------------

std::u16string GetEnvironmentText(const char* name) {
  if (!name) return {};
  const char* value = std::getenv(name);
  // An unset variable and an empty one give the same result.
  return value ? FromUtf8(value) : std::u16string();
}

}  // namespace win
