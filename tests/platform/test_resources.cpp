// String tables per module (LoadStringW's buffer rules) and FormatMessage-style inserts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/system.h"
#include "platform/text.h"

using namespace win;

namespace {

// Any distinct addresses serve as module handles.
char g_moduleA, g_moduleB;
// Two separate objects have different addresses, so the handles are non-null and never equal.
HMODULE ModuleA() { return reinterpret_cast<HMODULE>(&g_moduleA); }
HMODULE ModuleB() { return reinterpret_cast<HMODULE>(&g_moduleB); }

class StringTables : public ::testing::Test {
 protected:
  // Each test starts with four texts in module A and nothing in module B.
  void SetUp() override {
    const StringTableEntry entries[] = {
        {109, u"Preparing to package"},
        {128, u"%1!s! of %2!s!, estimating time remaining"},
        {129, u"%1!s! of %2!s!, %3!d! hours at %4!d! kbps"},
        {134, u"%dKB"},
    };
    RegisterStringTable(ModuleA(), entries, std::size(entries));
  }
  // Withdraws both tables even if a test never registered B or already withdrew one, so no table
  // reaches the next test.
  void TearDown() override {
    UnregisterStringTable(ModuleA());
    UnregisterStringTable(ModuleB());
  }
};

TEST_F(StringTables, LoadStringBufferRules) {
  const std::u16string text = u"Preparing to package";  // 20 characters
  // The size counts characters including the NUL, and the result leaves the NUL out. Room for 1
  // therefore yields an empty string and 0, the same number as for a missing text.
  struct {
    int chars;
    int result;
    std::u16string buffer;
  } cases[] = {
      {64, 20, text},
      {21, 20, text},                // exactly room for the NUL
      {20, 19, text.substr(0, 19)},  // cut to chars - 1
      {2, 1, u"P"},
      {1, 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    // The buffer is longer than the largest size tried, 64, so the character just past the stated
    // size can be inspected. The filler also exposes a missing NUL, as the text would then run on
    // into "#".
    std::vector<char16_t> buf(70, u'#');
    EXPECT_EQ(LoadStringW(ModuleA(), 109, buf.data(), c.chars), c.result);
    EXPECT_EQ(ToUtf8(buf.data()), ToUtf8(c.buffer));
    EXPECT_EQ(buf[static_cast<size_t>(c.chars)], u'#');  // nothing written past the buffer
  }
}

TEST_F(StringTables, ZeroCharsGivesAPointerToTheText) {
  const char16_t* p = nullptr;
  // With size 0 the buffer argument is taken as the address of a pointer, hence the cast of &p.
  // Nothing is copied, and the result is the full length.
  EXPECT_EQ(LoadStringW(ModuleA(), 109, reinterpret_cast<LPWSTR>(&p), 0), 20);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ToUtf8(p), "Preparing to package");

  // The pointer stays good after the table is replaced or withdrawn.
  const StringTableEntry other[] = {{109, u"Other text"}};
  RegisterStringTable(ModuleA(), other, 1);
  UnregisterStringTable(ModuleA());
  EXPECT_EQ(ToUtf8(p), "Preparing to package");
}

TEST_F(StringTables, MissingTextsAndModules) {
  // Filled beforehand, so that the NUL found at the start must come from the failed call.
  char16_t buf[8] = u"junk";
  SetLastError(0);
  EXPECT_EQ(LoadStringW(ModuleA(), 999, buf, 8), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadStringW(ModuleB(), 109, buf, 8), 0);  // another module's table is not searched
  std::u16string text = u"untouched";
  // A missing text is told by the return value alone; the caller's string is not emptied.
  EXPECT_FALSE(LoadStringText(ModuleB(), 109, &text));
  EXPECT_EQ(ToUtf8(text), "untouched");
  EXPECT_EQ(LoadStringW(ModuleA(), 109, nullptr, 8), 0);
}

TEST_F(StringTables, RegistrationCopiesAndReplaces) {
  {
    std::u16string temporary = u"Kompressions-Paket";
    const StringTableEntry entries[] = {{111, temporary.c_str()}};
    RegisterStringTable(ModuleB(), entries, 1);
    // Overwrites the characters in place after registering. A table that had kept the pointer
    // would now show a row of x.
    temporary.assign(temporary.size(), u'x');
  }
  std::u16string text;
  ASSERT_TRUE(LoadStringText(ModuleB(), 111, &text));
  EXPECT_EQ(ToUtf8(text), "Kompressions-Paket");
  ASSERT_TRUE(LoadStringText(ModuleA(), 109, &text));  // modules keep their own tables
  EXPECT_EQ(ToUtf8(text), "Preparing to package");

  const StringTableEntry second[] = {{112, u"Finishing package"}};
  RegisterStringTable(ModuleB(), second, 1);
  EXPECT_FALSE(LoadStringText(ModuleB(), 111, &text));  // replaced, not merged
  EXPECT_TRUE(LoadStringText(ModuleB(), 112, &text));
  UnregisterStringTable(ModuleB());
  EXPECT_FALSE(LoadStringText(ModuleB(), 112, &text));
}

// ---- FormatMessage inserts -----------------------------------------------------------------
TEST(MessageInserts, Table) {
  // An insert is %n or %n!format!, counted from 1. The value's own type decides when it does not
  // match the format: 3.14159 under -6d prints as 3 padded to six places, and text under d stays
  // text. Inserts without an argument and unknown formats are left as written. %12 means the
  // twelfth argument, not the first followed by a 2.
  struct {
    const char16_t* pattern;
    std::initializer_list<MessageArg> args;
    const char* expected;
  } cases[] = {
      {u"%1!s! of %2!s!, estimating time remaining", {u"2KB", u"3MB"}, "2KB of 3MB, estimating time remaining"},
      {u"%1!s! of %2!s!, %3!d! hours at %4!d! kbps",
       {u"1MB", u"9MB", int64_t{2}, int64_t{1500}},
       "1MB of 9MB, 2 hours at 1500 kbps"},
      {u"%2 before %1", {u"one", u"two"}, "two before one"},
      {u"%1!5.2f!|%1!-6d!|", {3.14159}, " 3.14|3     |"},
      {u"%1!08lX!", {uint64_t{0xABCD}}, "0000ABCD"},
      {u"%1!ld!", {int64_t{5000000000}}, "5000000000"},  // the insert's own size
      {u"%1!I64u!", {uint64_t{18446744073709551615ull}}, "18446744073709551615"},
      {u"%1!d!", {int64_t{-5}}, "-5"},
      {u"%1!s!", {int64_t{-5}}, "-5"},
      {u"%1!d!", {u"text"}, "text"},
      {u"%1", {u"%2 is not read again"}, "%2 is not read again"},
      {u"100%% done%.", {}, "100% done."},
      {u"line%nnext", {}, "line\r\nnext"},
      {u"kept%0 dropped", {}, "kept"},
      {u"%3 and %3!d! stay", {u"a", u"b"}, "%3 and %3!d! stay"},
      {u"%1!q! stays", {u"a"}, "%1!q! stays"},
      {u"%12", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11", u"twelve"}, "twelve"},
      {u"%1!s!!", {u"x"}, "x!"},
      {u"tail %", {}, "tail %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.pattern));
    EXPECT_EQ(ToUtf8(FormatMessageText(c.pattern, c.args)), c.expected);
  }
  // A null pattern gives an empty text even when there are arguments.
  EXPECT_EQ(FormatMessageText(nullptr, {u"x"}), u"");
}

TEST_F(StringTables, FormatMessageFromModuleLoadsThePattern) {
  std::u16string out = u"untouched";
  ASSERT_TRUE(FormatMessageFromModule(ModuleA(), 129, {u"1KB", u"2KB", int64_t{3}, int64_t{4}}, &out));
  EXPECT_EQ(ToUtf8(out), "1KB of 2KB, 3 hours at 4 kbps");
  // When the pattern is not found, out keeps the result of the call before, so callers must check
  // the return value.
  EXPECT_FALSE(FormatMessageFromModule(ModuleA(), 777, {}, &out));
  EXPECT_EQ(ToUtf8(out), "1KB of 2KB, 3 hours at 4 kbps");
}

}  // namespace
