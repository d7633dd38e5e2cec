// Last error, errno mapping, calendar conversions, the clocks, Sleep and the environment.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/system.h"
#include "platform/testhooks.h"

using namespace win;

namespace {

// Checks the platform layer's error codes, date conversions, clocks, Sleep and environment reading
// against fixed expected values. The clock tests share process-wide hook state, so each holds a
// HookReset: its constructor clears what an earlier test left behind, and its destructor clears up
// again even if an assertion ends the test early. Under the test clock one simulated time feeds
// the wall clock, the tick count and the calendar functions, and Sleep moves that time forward
// instead of waiting.
struct HookReset {
  HookReset() { hooks::ResetAll(); }
  ~HookReset() { hooks::ResetAll(); }
};

SYSTEMTIME Date(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0, WORD dow = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  st.wDayOfWeek = dow;
  return st;
}

}  // namespace

// The new thread must start with last error 0, and the code it sets must not reach this thread.
// The join comes before the checks, so seenByOther is read without a race.
TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value other than the expected 0, so the check fails if the thread never stores its
  // result.
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  }).join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HResultFromLastError(), E_ACCESSDENIED);
  // With no error recorded the helper must still yield a failure code, so callers that return its
  // result cannot report success by accident.
  SetLastError(0);
  EXPECT_EQ(HResultFromLastError(), E_FAIL);
}

// Several errno values share one Win32 code, for example EACCES, EPERM and EISDIR, so the mapping
// cannot be reversed.
TEST(LastError, ErrnoMapsToWin32Codes) {
  struct Case {
    int error;
    DWORD code;
  };
  const Case cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},
      {EFBIG, ERROR_DISK_FULL},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {EROFS, ERROR_WRITE_PROTECT},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {EIO, ERROR_IO_DEVICE},
      {ENOTSUP, ERROR_NOT_SUPPORTED},
      {EPROTO, ERROR_GEN_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Win32ErrorFromErrno(c.error), c.code);
  }
}

// A FILETIME counts 100-nanosecond steps from 1601, so seconds are scaled by 10000000 and
// milliseconds by 10000. The leap day row adds 250 ms as 2500000 steps. 2147483648 seconds is one
// more than a signed 32-bit time can hold.
TEST(Calendar, FileTimesAndSystemTimesAgree) {
  struct Case {
    const char* name;
    SYSTEMTIME st;
    uint64_t fileTime;
  };
  const Case cases[] = {
      {"the first instant", Date(1601, 1, 1, 0, 0, 0, 0, 1), 0},
      {"the Unix epoch", Date(1970, 1, 1, 0, 0, 0, 0, 4), static_cast<uint64_t>(kFileTimeUnixEpoch)},
      {"a leap day", Date(2000, 2, 29, 12, 30, 15, 250, 2),
       static_cast<uint64_t>(kFileTimeUnixEpoch) + 951827415ULL * 10000000ULL + 2500000ULL},
      {"past 32-bit time", Date(2038, 1, 19, 3, 14, 8, 0, 2),
       static_cast<uint64_t>(kFileTimeUnixEpoch) + 2147483648ULL * 10000000ULL},
      {"far future", Date(9999, 12, 31, 23, 59, 59, 999, 5),
       static_cast<uint64_t>(kFileTimeUnixEpoch) + 253402300799ULL * 10000000ULL + 9990000ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ(FileTimeToUInt64(ft), c.fileTime);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    // The weekday is derived from the date on the way back, with Sunday as 0; 1 January 1601 gives
    // 1, a Monday.
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  EXPECT_EQ(FileTimeToUnixSeconds(UnixSecondsToFileTime(4102444800)), 4102444800);  // 2100, beyond 2038
}

// Each row breaks one limit: a year before 1601, 29 February outside a leap year, month 13, 31
// April, day 0, hour 24, minute 60 or millisecond 1000. Values must be refused, not carried into
// the next unit.
TEST(Calendar, InvalidDatesAreRefused) {
  const SYSTEMTIME bad[] = {Date(1600, 12, 31), Date(2001, 2, 29), Date(2024, 13, 1), Date(2024, 4, 31),
                            Date(2024, 1, 0),   Date(2024, 1, 1, 24), Date(2024, 1, 1, 0, 60), Date(2024, 1, 1, 0, 0, 0, 1000)};
  for (const auto& st : bad) {
    SCOPED_TRACE(testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour);
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The high word holds the top bit, so this is 2^63, the first value that does not fit a signed
  // 64-bit count.
  FILETIME tooLarge{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
}

TEST(Clock, TestClockDrivesTimeAndSleep) {
  HookReset reset;
  const int64_t start = 1700000000123;  // ms
  hooks::UseTestClock(start);
  // Whole seconds are cut, not rounded: the 123 ms are dropped here but kept in the FILETIME
  // below.
  EXPECT_EQ(UnixTimeNow(), 1700000000);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(FileTimeToUInt64(ft), static_cast<uint64_t>(start * 10000 + kFileTimeUnixEpoch));
  // The tick count has its own origin, so the test compares a difference and not an absolute
  // value.
  const ULONGLONG ticks = GetTickCount64();

  int calls = 0;
  DWORD lastMs = 0;
  hooks::OnSleep([&](DWORD ms) {
    ++calls;
    lastMs = ms;
  });
  // A three-second poll, a thousand times, at once.
  for (int i = 0; i < 1000; ++i) Sleep(3000);
  EXPECT_EQ(calls, 1000);
  EXPECT_EQ(lastMs, 3000u);
  EXPECT_EQ(hooks::SleptMs(), 3000000);
  EXPECT_EQ(UnixTimeNow(), 1700000000 + 3000);
  EXPECT_EQ(GetTickCount64() - ticks, 3000000u);

  // The start is 22:13:20 UTC on 14 November 2023. The 3000 simulated seconds add 50 minutes,
  // giving 23:03:20 with the 123 ms intact.
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  EXPECT_EQ(utc.wYear, 2023);
  EXPECT_EQ(utc.wMonth, 11);
  EXPECT_EQ(utc.wDay, 14);
  EXPECT_EQ(utc.wHour, 23);
  EXPECT_EQ(utc.wMinute, 3);
  EXPECT_EQ(utc.wDayOfWeek, 2);
  EXPECT_EQ(utc.wSecond, 20);
  EXPECT_EQ(utc.wMilliseconds, 123);

  hooks::UseRealClock();
  EXPECT_GT(UnixTimeNow(), 1700000000 + 3000);
}

TEST(Clock, LocalTimeFollowsTheTimeZone) {
  HookReset reset;
  hooks::UseTestClock(0);
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  SYSTEMTIME local;
  GetLocalTime(&local);
  // The checks use EXPECT, so a failure still reaches the code that restores TZ for later tests.
  EXPECT_EQ(local.wYear, 1970);
  EXPECT_EQ(local.wHour, 2);
  EXPECT_EQ(local.wDayOfWeek, 4);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Clock, RealSleepWaitsAndRealClocksMove) {
  HookReset reset;
  const auto before = std::chrono::steady_clock::now();
  const ULONGLONG ticks = GetTickCount64();
  Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  // Leaves one millisecond of slack for the coarser tick count.
  EXPECT_GE(GetTickCount64() - ticks, 29u);
  // Real sleeps are added to the same total as simulated ones, and HookReset has set it to zero.
  EXPECT_EQ(hooks::SleptMs(), 30);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_NEAR(static_cast<double>(FileTimeToUnixSeconds(ft)), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(Environment, TextIsReadAsUtf16) {
  ::setenv("KEST_TEST_ENV_TEXT", "K\xc3\xa4se", 1);
  EXPECT_EQ(GetEnvironmentText("KEST_TEST_ENV_TEXT"), u"K\u00e4se");
  ::unsetenv("KEST_TEST_ENV_TEXT");
  // An unset variable and a null name both read as empty text, so callers cannot tell them from a
  // variable set to nothing.
  EXPECT_EQ(GetEnvironmentText("KEST_TEST_ENV_TEXT"), u"");
  EXPECT_EQ(GetEnvironmentText(nullptr), u"");
}
