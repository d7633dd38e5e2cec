/*
 * Holds one process-wide set of test settings behind a single mutex: failures to inject, paths to
 * treat as locked, a free-space figure and a clock that can stand in for the real one. Setters arm
 * them and query functions read them back; Sleep and the time functions of the platform follow the
 * clock this way. Some queries change the state: ShouldFail counts the call and uses up one-shot
 * failures, and RecordSleep moves the test clock. Settings outlive the test that made them unless
 * cleared, so ResetAll belongs between tests.
 */
#include "platform/testhooks.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/text.h"
#include "platform/src/hooks_internal.h"

namespace win::hooks {
namespace {

struct ArmedFailure {
  int remaining;  // calls to let pass before failing; -1 = every call
  DWORD error;
};

struct State {
  std::mutex mutex;
  // At most one entry per class: FailClassCreation overwrites an existing one.
  std::vector<std::pair<CLSID, HRESULT>> failingClasses;
  std::map<std::string, std::vector<ArmedFailure>> failures;
  // Calls seen by ShouldFail, whether or not a failure was armed.
  std::map<std::string, int> counts;
  std::set<std::u16string> lockedPaths;  // normalised: "/" separators, upper case
  std::optional<uint64_t> freeSpace;
  bool testClock = false;
  int64_t clockMs = 0;
  int64_t sleptMs = 0;
  std::function<void(DWORD)> onSleep;
};

State& state() {
  static State* s = new State;  // never destroyed: hooks may be asked during static destruction
  return *s;
}

// Makes "C:\\Dir" and "c:/dir" the same key. A null path becomes the empty string.
std::u16string NormalisePath(const char16_t* path) {
  std::u16string p = path ? path : u"";
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return ToUpper(p);
}

}  // namespace

void ResetAll() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failingClasses.clear();
  s.failures.clear();
  s.counts.clear();
  s.lockedPaths.clear();
  s.freeSpace.reset();
  s.testClock = false;
  s.clockMs = 0;
  s.sleptMs = 0;
  s.onSleep = nullptr;
}

void FailClassCreation(const CLSID& clsid, HRESULT hr) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.failingClasses) {
    if (entry.first == clsid) {
      entry.second = hr;
      return;
    }
  }
  s.failingClasses.emplace_back(clsid, hr);
}

void ClearClassCreationFailures() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failingClasses.clear();
}

// 0 stands for "no failure armed", so the HRESULT to inject must be nonzero.
HRESULT ClassCreationFailure(const CLSID& clsid) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.failingClasses)
    if (entry.first == clsid) return entry.second;
  return 0;
}

// n counts from the next call: 1 stores 0 and fails that call, 3 stores 2 and lets two pass.
// Repeated calls add failures rather than replace them.
void FailNthCall(const std::string& operation, int n, DWORD win32Error) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[operation].push_back(ArmedFailure{n - 1, win32Error});
}

void FailEveryCall(const std::string& operation, DWORD win32Error) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[operation].push_back(ArmedFailure{-1, win32Error});
}

bool ShouldFail(const char* operation, DWORD* error) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counts[operation];
  auto it = s.failures.find(operation);
  if (it == s.failures.end()) return false;
  bool fail = false;
  DWORD code = 0;
  auto& armed = it->second;
  // Every entry is stepped on each call, even once a failure is found, so each countdown runs on
  // its own. The first one due supplies the code; others due on the same call are used up with it.
  for (size_t i = 0; i < armed.size();) {
    if (armed[i].remaining < 0) {
      if (!fail) {
        fail = true;
        code = armed[i].error;
      }
      ++i;
    } else if (armed[i].remaining == 0) {
      if (!fail) {
        fail = true;
        code = armed[i].error;
      }
      armed.erase(armed.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      --armed[i].remaining;
      ++i;
    }
  }
  if (fail && error) *error = code;
  return fail;
}

int CallCount(const std::string& operation) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.counts.find(operation);
  return it == s.counts.end() ? 0 : it->second;
}

void LockPath(const std::u16string& path) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lockedPaths.insert(NormalisePath(path.c_str()));
}

void UnlockPath(const std::u16string& path) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lockedPaths.erase(NormalisePath(path.c_str()));
}

bool IsPathLocked(const char16_t* path) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.lockedPaths.empty()) return false;
  return s.lockedPaths.count(NormalisePath(path)) != 0;
}

void SetFreeSpace(std::optional<uint64_t> bytes) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.freeSpace = bytes;
}

std::optional<uint64_t> FreeSpaceOverride() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.freeSpace;
}

// Sets the clock only; the total in sleptMs carries on until ResetAll.
void UseTestClock(int64_t startUnixMs) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.testClock = true;
  s.clockMs = startUnixMs;
}

void UseRealClock() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.testClock = false;
}

bool TestClockOn() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.testClock;
}

void AdvanceClock(int64_t ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clockMs += ms;
}

int64_t TestClockNowMs() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.clockMs;
}

int64_t SleptMs() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sleptMs;
}

void OnSleep(std::function<void(DWORD ms)> callback) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.onSleep = std::move(callback);
}

// Adds to sleptMs under either clock, but moves clockMs only when the test clock is on. The result
// tells Sleep whether to skip the real wait.
bool RecordSleep(DWORD ms) {
  std::function<void(DWORD)> callback;
  bool testClock;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sleptMs += ms;
    testClock = s.testClock;
    if (testClock) s.clockMs += ms;
    // Copied so that it can run after the lock is released: the callback may call these hooks
    // itself, and it already sees the advanced clock.
    callback = s.onSleep;
  }
  if (callback) callback(ms);
  return testClock;
}

}  // namespace win::hooks
