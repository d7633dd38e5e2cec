// Modules: loading, unloading, exports, the module of an address and module file names.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;
using kest::test::U16;
using kest::test::U8;

namespace {

// Exercises module loading, symbol lookup and file names on two real libraries: the platform
// library, which the test program already uses, and a small test module that is loaded and
// unloaded on demand. Load counts belong to the whole process, so each test must free exactly what
// it loaded; the load test begins by requiring that the module is absent. IsLoaded asks the
// dynamic loader directly, which makes it an independent check on the LoadLibraryW and FreeLibrary
// results.
fs::path TestModulePath() { return kest::test::BuildLibDir() / "libkest_testmodule.so"; }

bool IsLoaded(const fs::path& path) {
  // RTLD_NOLOAD returns a handle only if the library is already resident, but that handle still
  // raises the reference count. Without the dlclose the probe itself would keep the library
  // loaded.
  void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// Finds the library through the address of one of its functions. The handle is not a load of its
// own and must not be freed.
HMODULE PlatformModule() { return ModuleFromAddress(reinterpret_cast<const void*>(&win::GetTickCount64)); }

// Serves as an address inside the test executable.
int LocalFunction() { return 7; }

}  // namespace

TEST(Modules, ThePlatformLibraryByAddress) {
  HMODULE platform = PlatformModule();
  ASSERT_NE(platform, nullptr);
  // Functions and data of one library give the same module; the executable is another one.
  EXPECT_EQ(ModuleFromAddress(reinterpret_cast<const void*>(&win::SetLastError)), platform);
  HMODULE exe = ModuleFromAddress(reinterpret_cast<const void*>(&LocalFunction));
  ASSERT_NE(exe, nullptr);
  EXPECT_NE(exe, platform);
  // A stack address is valid memory but belongs to no module, so the lookup must fail with an
  // error code.
  int onStack = 0;
  SetLastError(0);
  EXPECT_EQ(ModuleFromAddress(&onStack), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(ModuleFromAddress(nullptr), nullptr);

  const std::u16string file = ModuleFileName(platform);
  EXPECT_EQ(fs::path(U8(file)).filename(), "libkestplatform.so");
  EXPECT_TRUE(fs::path(U8(file)).is_absolute());
  EXPECT_TRUE(fs::exists(U8(file)));
  EXPECT_EQ(ModuleFileName(exe), ModuleFileName(nullptr));
  EXPECT_EQ(U8(ModuleFileName(nullptr)), fs::read_symlink("/proc/self/exe").string());
}

TEST(Modules, LoadingTheLibraryAgainGivesTheSameHandle) {
  HMODULE platform = PlatformModule();
  const std::u16string file = ModuleFileName(platform);
  HMODULE loaded = LoadLibraryW(file.c_str());
  EXPECT_EQ(loaded, platform);
  // Exactly one free succeeds, matching the one LoadLibraryW above. The second is refused although
  // the library stays in use by this program.
  EXPECT_TRUE(FreeLibrary(loaded));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(loaded));  // once per load
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Lookup must stop at the given module. A plain dlsym on a handle also searches its dependencies,
// which would find dlopen. The names are mangled C++ names: the first is win::GetTickCount64(),
// the hidden one win::hooks::RecordSleep(unsigned int).
TEST(Modules, ExportsOfTheModuleItselfOnly) {
  HMODULE platform = PlatformModule();
  FARPROC f = GetProcAddress(platform, "_ZN3win14GetTickCount64Ev");
  EXPECT_EQ(reinterpret_cast<void*>(f), reinterpret_cast<void*>(&win::GetTickCount64));
  struct Case {
    const char* name;
    const char* symbol;
  };
  const Case refused[] = {
      {"hidden inside the library", "_ZN3win5hooks11RecordSleepEj"},
      {"exported by a dependency", "dlopen"},
      {"not there at all", "NoSuchFunction"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(platform, c.symbol), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  // Windows passes an ordinal as a small number in place of the name pointer, so it must be
  // recognised before the pointer is read as text.
  EXPECT_EQ(GetProcAddress(platform, reinterpret_cast<const char*>(1)), nullptr);  // an ordinal
  EXPECT_EQ(GetProcAddress(nullptr, "dlopen"), nullptr);
}

TEST(Modules, LoadAndUnloadARealLibrary) {
  const fs::path path = TestModulePath();
  ASSERT_TRUE(fs::exists(path)) << path;
  ASSERT_FALSE(IsLoaded(path));
  HMODULE first = LoadLibraryW(U16(path).c_str());
  ASSERT_NE(first, nullptr);
  HMODULE second = LoadLibraryW(U16(path).c_str());
  // Loading again returns the same handle and raises its count, so the two frees below can both
  // pass first.
  EXPECT_EQ(second, first);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(first, "KestTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Code and data addresses must both lead back to the handle. They are looked up before the
  // frees, since the unload makes them dangle.
  EXPECT_EQ(ModuleFromAddress(reinterpret_cast<const void*>(answer)), first);
  auto* counter = reinterpret_cast<int*>(GetProcAddress(first, "kestTestModuleCounter"));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(ModuleFromAddress(counter), first);
  EXPECT_EQ(U8(ModuleFileName(first)), fs::canonical(path).string());

  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(IsLoaded(path));  // one load is still held
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_FALSE(IsLoaded(path));
  // The count is used up, so a stale handle must be refused and not passed on.
  EXPECT_FALSE(FreeLibrary(first));
}

TEST(Modules, LoadFailures) {
  hooks::ResetAll();
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(U16(kest::test::BuildLibDir() / "libnothing-here.so").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);

  // The position counts from this call, so the very next load fails although two loads have
  // already been made. The one after it succeeds.
  hooks::FailNthCall("LoadLibraryW", 1, ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(U16(TestModulePath()).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(IsLoaded(TestModulePath()));
  HMODULE m = LoadLibraryW(U16(TestModulePath()).c_str());
  EXPECT_NE(m, nullptr);
  EXPECT_TRUE(FreeLibrary(m));
  // Counts since ResetAll: the missing file, the null name, the injected failure and the
  // successful load. Refused calls count too.
  EXPECT_EQ(hooks::CallCount("LoadLibraryW"), 4);
  hooks::ResetAll();
}

// Eight threads make 400 load and free pairs, so the count may drop to zero and rise again while
// others are loading.
TEST(Modules, ConcurrentLoadsAndFreesBalance) {
  const std::u16string path = U16(TestModulePath());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        HMODULE m = LoadLibraryW(path.c_str());
        auto answer = m ? reinterpret_cast<int (*)()>(GetProcAddress(m, "KestTestModuleAnswer")) : nullptr;
        // The order matters: the function is called before FreeLibrary, because the code may be
        // unmapped once this thread's load is gone.
        if (!answer || answer() != 42 || !FreeLibrary(m)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(IsLoaded(TestModulePath()));
}

TEST(Modules, ModuleFileNameTruncatesAsWindows) {
  const std::u16string full = ModuleFileName(PlatformModule());
  const DWORD len = static_cast<DWORD>(full.size());
  ASSERT_GT(len, 10u);
  // The spare room keeps buffer[chars] inside the vector for every size tried, so the fill
  // character there can reveal an overrun.
  std::vector<char16_t> buffer(len + 8, u'#');

  SetLastError(0);
  // Room for the text and its NUL. The result counts the text alone, and the last error stays as
  // it was.
  EXPECT_EQ(GetModuleFileNameW(PlatformModule(), buffer.data(), len + 1), len);
  EXPECT_EQ(std::u16string(buffer.data()), full);
  EXPECT_EQ(GetLastError(), 0u);

  // When cut, the result equals the buffer size and the text holds one character fewer, to leave
  // room for the NUL. Size 5 gives four characters, size 1 gives an empty string, and size len
  // loses just the last character.
  for (DWORD chars : {len, DWORD{5}, DWORD{1}}) {
    SCOPED_TRACE(chars);
    std::fill(buffer.begin(), buffer.end(), u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(PlatformModule(), buffer.data(), chars), chars);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buffer.data()), full.substr(0, chars - 1));
    EXPECT_EQ(buffer[chars], u'#');  // nothing past the buffer
  }
  SetLastError(0);
  // With no room even for a NUL the result is 0, so the error code has to tell the caller what
  // happened.
  EXPECT_EQ(GetModuleFileNameW(PlatformModule(), buffer.data(), 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // The executable, by NULL.
  char16_t exe[4096];
  DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
  EXPECT_EQ(std::u16string(exe, n), U16(fs::read_symlink("/proc/self/exe")));
  EXPECT_TRUE(DisableThreadLibraryCalls(PlatformModule()));
}
