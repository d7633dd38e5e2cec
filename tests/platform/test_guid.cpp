// GUID text and new GUIDs, task memory, the process heap and critical sections.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "platform/text.h"

using namespace win;

namespace {

// The shared sample for the text tests. Data4 prints in array order with a dash after its second
// byte, so B3 1D 00 DD ... reads as B31D-00DD010662DA. The bytes 0x00, 0x01 and 0x06 make a lost
// leading zero visible.
const GUID kKnown{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

// Formats into exactly 39 characters: 38 of text and the terminator, which the returned count
// includes. A wrong count is recorded as a failure, but the helper still goes on to convert the
// buffer.
std::string Text(REFGUID g) {
  char16_t buf[39];
  EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
  return ToUtf8(buf);
}

// ---- GUID text -----------------------------------------------------------------------------
TEST(GuidText, KnownGuidInBracedUpperCase) {
  EXPECT_EQ(Text(kKnown), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(Text(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
  char16_t small[39];
  // With every byte at 0x55, an untouched char16_t reads as 0x5555, so a write to the first
  // character shows up below.
  std::memset(small, 0x55, sizeof small);
  // 38 characters would hold the text but not its terminator, which makes this the largest size
  // that must still be refused.
  EXPECT_EQ(StringFromGUID2(kKnown, small, 38), 0);
  EXPECT_EQ(small[0], 0x5555);  // nothing written when it does not fit

  // The next two calls allocate the text themselves and pass ownership to the caller, so each
  // result goes to CoTaskMemFree before the pointer is used again.
  LPOLESTR task = nullptr;
  ASSERT_EQ(StringFromCLSID(kKnown, &task), S_OK);
  EXPECT_EQ(ToUtf8(task), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  CoTaskMemFree(task);
  ASSERT_EQ(StringFromIID(IID_IUnknown, &task), S_OK);
  EXPECT_EQ(ToUtf8(task), "{00000000-0000-0000-C000-000000000046}");
  CoTaskMemFree(task);
  EXPECT_EQ(StringFromCLSID(kKnown, nullptr), E_INVALIDARG);
}

TEST(GuidText, ParsesEitherCaseAndRoundTrips) {
  GUID g{};
  ASSERT_EQ(CLSIDFromString(u"{6b29fc40-ca47-1067-b31d-00dd010662da}", &g), S_OK);
  EXPECT_TRUE(g == kKnown);
  ASSERT_EQ(IIDFromString(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", &g), S_OK);
  EXPECT_TRUE(g == kKnown);
  // Fresh GUIDs put varied digits through both directions, so a mistake that the fixed sample
  // happens to hide, such as swapped bytes in one field, has many chances to show.
  for (int i = 0; i < 50; ++i) {
    GUID made{};
    ASSERT_EQ(CoCreateGuid(&made), S_OK);
    char16_t buf[39];
    StringFromGUID2(made, buf, 39);
    GUID back{};
    ASSERT_EQ(CLSIDFromString(buf, &back), S_OK);
    EXPECT_TRUE(back == made) << ToUtf8(buf);
  }
}

TEST(GuidText, RefusesMalformedText) {
  const char16_t* bad[] = {
      u"",
      u"6B29FC40-CA47-1067-B31D-00DD010662DA",     // no braces
      u"{6B29FC40-CA47-1067-B31D-00DD010662DA",    // no closing brace
      u"{6B29FC40-CA47-1067-B31D-00DD010662D}",    // one digit short
      u"{6B29FC40-CA47-1067-B31D-00DD010662DA}x",  // trailing text
      u"{6B29FC40-CA47-1067-B31D00-DD010662DA}",   // dash out of place
      u"{6B29FC40-CA47-1067-B31D-00DD010662DG}",   // not hex
      u"{6B29FC40 CA47 1067 B31D 00DD010662DA}",
      u"{+B29FC40-CA47-1067-B31D-00DD010662DA}",
      u"(6B29FC40-CA47-1067-B31D-00DD010662DA)",
      u"kestGeoprocessing.Bundlewright",
  };
  for (const char16_t* text : bad) {
    SCOPED_TRACE(ToUtf8(text));
    // Starting from a known value instead of zeros catches a parser that clears or half fills its
    // output before it rejects the text.
    GUID g = kKnown;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_TRUE(g == kKnown);  // left as it was
  }
  GUID g{};
  // A null text counts as malformed text and gets the same code as the table above, whereas a null
  // output pointer in StringFromCLSID gives E_INVALIDARG.
  EXPECT_EQ(CLSIDFromString(nullptr, &g), CO_E_CLASSSTRING);
}

TEST(NewGuid, RandomVersionFourAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The top four bits of Data3 carry the version, and 4 stands for a random GUID.
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The top two bits of this byte carry the variant. They must be binary 10, so the byte lies
    // between 0x80 and 0xBF and masks to 0x80.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(Text(g));
  }
  // The set drops duplicates, so a size of 1000 means that no two texts were equal.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

// ---- task memory and the process heap ------------------------------------------------------
TEST(TaskMemory, ReallocKeepsContent) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(p, nullptr);
  // Three letters and the terminator fill the block exactly, so the comparison after growing needs
  // all four old bytes.
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // frees
  CoTaskMemFree(nullptr);
  // A request for zero bytes still yields a block that has to be freed, so a null result keeps its
  // meaning of failure.
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}

TEST(ProcessHeap, ZeroMemoryOnAllocAndOnlyOnTheNewTailOfReAlloc) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
  // Overwrites the zeros with a pattern, so that the loops after the reallocation can tell the 64
  // kept bytes from the cleared tail.
  std::memset(p, 0xAB, 64);
  p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0xAB) << i;
  for (int i = 64; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, 16));  // shrink keeps the start
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[15], 0xAB);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  // Unlike realloc in C, a null block is not taken as a request for a new one.
  EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 8), nullptr);
}

TEST(ProcessHeap, HookedAllocationFails) {
  // The hook below fails the second call and the test later expects a count of three, so counting
  // has to start from here.
  hooks::ResetAll();
  hooks::FailNthCall("HeapAlloc", 2, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE heap = GetProcessHeap();
  void* first = HeapAlloc(heap, 0, 8);
  EXPECT_NE(first, nullptr);
  // Clears the thread's error code, so the value read below must come from the failing allocation.
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  void* third = HeapAlloc(heap, 0, 8);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(hooks::CallCount("HeapAlloc"), 3);
  HeapFree(heap, 0, first);
  HeapFree(heap, 0, third);
  // Removes the hook and its count, so that later tests do not inherit them.
  hooks::ResetAll();
}

TEST(ProcessHeapDeathTest, FreeingTwiceStopsTheProcess) {
#ifdef KEST_SANITIZER_BUILD
  // The check reads the freed block, which the sanitizers report before it can answer.
  GTEST_SKIP() << "frees twice on purpose: ordinary build only";
#endif
  // The statement runs in a child process, so the abort does not end the test run. The text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        void* p = HeapAlloc(GetProcessHeap(), 0, 32);
        HeapFree(GetProcessHeap(), 0, p);
        HeapFree(GetProcessHeap(), 0, p);
      },
      "not a live block");
}

// ---- critical sections ---------------------------------------------------------------------
TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  ASSERT_NE(cs.mutex, nullptr);
  {
    // Both guards live in one thread, so a mutex that is not recursive would block for ever at the
    // second. They leave in reverse order, inner first.
    CriticalSectionLock outer(&cs);
    CriticalSectionLock inner(&cs);  // the owner may enter again
  }
  int64_t counter = 0;  // not atomic: only the section keeps the increments whole
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        EnterCriticalSection(&cs);
        counter = counter + 1;
        LeaveCriticalSection(&cs);
      }
    });
  }
  // All threads must have ended before the counter is read and the section deleted, since a
  // running thread could still be inside it.
  for (auto& t : threads) t.join();
  // Four threads times 100000 rounds. One lost update would give a smaller number.
  EXPECT_EQ(counter, 400000);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(cs.mutex, nullptr);
}

}  // namespace
