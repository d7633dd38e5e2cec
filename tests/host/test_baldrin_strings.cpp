// Text classes: the operations whose results other parts depend on.

#include <gtest/gtest.h>

#include <string>

#include "host/baldrin/BString.h"
#include "host/baldrin/DelimitedList.h"
#include "host/baldrin/Guid.h"
#include "host/baldrin/String.h"
#include "host/baldrin/String816Helper.h"
#include "host/baldrin/Variant.h"
#include "platform/oleauto.h"
#include "platform/resources.h"
#include "platform/system.h"

using host::BString;
using host::DelimitedList;
using host::String;

// Checks the exact results of trimming, slicing, searching, formatting and converting host text,
// then of the owning BSTR and VARIANT wrappers, the list splitter and the text form of a GUID.
// Tests with many inputs walk a table of cases, so a new case is one more row. No fixture is
// shared. The ownership tests read a count of live BSTRs before and after an inner scope, and the
// string-table test removes the entries it registers.
TEST(BaldrinString, TrimRightRemovesTrailingWhiteSpaceOnly) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"abc   ", u"abc"},
      {u"  abc \t\r\n", u"  abc"},
      {u"a b", u"a b"},
      {u"   ", u""},
      {u"", u""},
      {u"x\u00A0\u3000", u"x"},
  };
  for (const Case& c : cases) {
    String s(c.in);
    s.TrimRight();
    EXPECT_EQ(s.u16(), c.out);
  }
  // The packager log's line: "abc" and three blanks become the five bytes abc CR LF.
  String line(u"abc   ");
  line.TrimRight();
  line += u"\r\n";
  EXPECT_EQ(host::String816Helper::convert(line), std::string("abc\r\n"));
}

TEST(BaldrinString, PiecesAreClampedToTheText) {
  String s(u"Parcels");
  EXPECT_EQ(s.Left(3).u16(), u"Par");
  EXPECT_EQ(s.Left(99).u16(), u"Parcels");
  EXPECT_EQ(s.Left(-1).u16(), u"");
  EXPECT_EQ(s.Mid(3).u16(), u"cels");
  EXPECT_EQ(s.Mid(3, 2).u16(), u"ce");
  EXPECT_EQ(s.Mid(10, 2).u16(), u"");
  // A negative start moves to 0 and the count stays whole: the result is "Par", not the single "P"
  // left if positions -2 and -1 used up two of the three.
  EXPECT_EQ(s.Mid(-2, 3).u16(), u"Par");
  EXPECT_EQ(s.Right(4).u16(), u"cels");
  EXPECT_EQ(s.Right(40).u16(), u"Parcels");
  // Index 7 is one past the last of seven characters and reads as 0 instead of failing.
  EXPECT_EQ(s.GetAt(7), 0);
}

TEST(BaldrinString, FindAndReplace) {
  String s(u"a.MSD and b.msd");
  EXPECT_EQ(s.Find(u".msd"), 11);
  EXPECT_EQ(s.FindNoCase(u".msd"), 1);
  EXPECT_EQ(s.FindNoCase(u".msd", 2), 11);
  EXPECT_TRUE(s.ContainsNoCase(u".Msd"));
  EXPECT_EQ(s.Find(u"x"), -1);
  EXPECT_EQ(s.Find(u"a", 100), -1);

  // Replaced text is not scanned again.
  String r(u"aaa");
  EXPECT_EQ(r.Replace(u"a", u"aa"), 3);
  EXPECT_EQ(r.u16(), u"aaaaaa");
  String n(u"C:\\x\\y");
  EXPECT_EQ(n.Replace(u'\\', u'_'), 2);
  EXPECT_EQ(n.u16(), u"C:_x_y");
  String c(u"GP gp Gp");
  EXPECT_EQ(c.ReplaceNoCase(u"gp", u"X"), 3);
  EXPECT_EQ(c.u16(), u"X X X");
  // Empty search text counts as no match; taken literally it would match at every position.
  EXPECT_EQ(c.Replace(u"", u"y"), 0);
}

TEST(BaldrinString, ComparisonsIgnoringCase) {
  EXPECT_TRUE(String(u"GPHistory").EqualsNoCase(u"gphistory"));
  EXPECT_FALSE(String(u"GPHistory").EqualsNoCase(u"gphistor"));
  // The result is compared with -1 itself, so a merely negative number would not pass.
  EXPECT_EQ(String(u"abc").CompareNoCase(u"ABD"), -1);
  EXPECT_TRUE(String(u"x.PNG").EndsWithNoCase(u".png"));
  EXPECT_TRUE(String(u"software\\kest\\x").StartsWithNoCase(u"SOFTWARE\\KEST"));
}

TEST(BaldrinString, FormatAndNumbers) {
  EXPECT_EQ(String::Formatted(u"%s_%ld", u"Parcels", 2L).u16(), u"Parcels_2");
  String f;
  f.Format(u"Intersect Extent: %f, %f", 1.5, -2.0);
  EXPECT_EQ(f.u16(), u"Intersect Extent: 1.500000, -2.000000");
  EXPECT_EQ(String(u"  42abc").ToInt(), 42);
  EXPECT_EQ(String(u"1000.000000").ToDouble(), 1000.0);
  EXPECT_EQ(String(u"x").ToInt(), 0);
}

TEST(BaldrinString, FormatMessageFromAModuleTable) {
  // The address of a static variable identifies the module that contains it, here the one this
  // test is built into.
  static const int anchor = 0;
  win::HMODULE module = win::ModuleFromAddress(&anchor);
  ASSERT_NE(module, nullptr);
  const win::StringTableEntry texts[] = {{129, u"%1!s! of %2!s!, %3!d! hours at %4!d! kbps"}};
  win::RegisterStringTable(module, texts, 1);
  String s(u"unchanged");
  // The number in each insert picks the argument, counted from 1, so the order and types of this
  // list must fit the text.
  ASSERT_TRUE(s.FormatMessageW(module, 129, {std::u16string(u"2KB"), std::u16string(u"3MB"), int64_t{2}, int64_t{1500}}));
  EXPECT_EQ(s.u16(), u"2KB of 3MB, 2 hours at 1500 kbps");
  EXPECT_FALSE(s.FormatMessageW(module, 999, {}));
  EXPECT_EQ(s.u16(), u"2KB of 3MB, 2 hours at 1500 kbps");
  win::UnregisterStringTable(module);
}

TEST(BaldrinString, Utf8AtTheBoundary) {
  String s(u"Stra\u00DFe \U0001F30D");
  // The literal is split after \x9F because a hex escape swallows every hex digit that follows,
  // and the next letter, e, is one.
  EXPECT_EQ(s.ToUtf8(), "Stra\xC3\x9F" "e \xF0\x9F\x8C\x8D");
  EXPECT_EQ(String::FromUtf8(s.ToUtf8()), s);
  // A surrogate without its partner has no UTF-8 form; it becomes the three bytes of U+FFFD.
  std::u16string lone(1, static_cast<char16_t>(0xD800));
  EXPECT_EQ(host::String816Helper::convert(lone), "\xEF\xBF\xBD");
}

TEST(BaldrinBString, OwnsItsText) {
  int64_t before = win::LiveBstrCount();
  {
    BString a(u"text");
    BString b = a;
    BString c;
    EXPECT_TRUE(c.IsEmpty());
    ASSERT_NE(c.c_str(), nullptr);
    EXPECT_EQ(c.c_str()[0], 0);
    c = b;
    // The view points into the buffer being replaced, so the new text must be copied before the
    // old one is freed.
    c = std::u16string_view(c.view().substr(1));  // from its own text
    EXPECT_EQ(c.ToString().u16(), u"ext");
    win::BSTR out = nullptr;
    ASSERT_EQ(a.CopyTo(&out), win::S_OK);
    EXPECT_NE(out, a.get());
    win::SysFreeString(out);
    BString moved = std::move(a);
    // A move leaves the source null, so only one of the two objects frees the text.
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(moved == u"text");
  }
  EXPECT_EQ(win::LiveBstrCount(), before);
  EXPECT_EQ(BString().CopyTo(nullptr), win::E_POINTER);
}

TEST(BaldrinVariant, TypedValuesAndOwnership) {
  int64_t before = win::LiveBstrCount();
  {
    host::Variant text(String(u"abc"));
    EXPECT_EQ(text.Type(), win::VT_BSTR);
    EXPECT_EQ(text.TextValue().u16(), u"abc");
    EXPECT_EQ(text.LongValue(7), 7);  // another type gives the fallback
    host::Variant copy = text;
    // Two variants sharing one BSTR would free it twice.
    EXPECT_NE(copy.get()->bstrVal, text.get()->bstrVal);
    host::Variant flag(true);
    EXPECT_EQ(flag.get()->boolVal, win::VARIANT_TRUE);
    host::Variant none(static_cast<win::IUnknown*>(nullptr));
    EXPECT_EQ(none.Type(), win::VT_UNKNOWN);
    EXPECT_EQ(none.UnknownValue(), nullptr);
  }
  EXPECT_EQ(win::LiveBstrCount(), before);
}

// Trimming comes before the test for emptiness: the middle item of " a , ,b " is one blank,
// dropped when empty items are skipped and kept as "" otherwise. A trailing delimiter makes a last
// empty item, yet empty text makes no item at all.
TEST(BaldrinDelimitedList, Options) {
  struct Case {
    const char16_t* text;
    char16_t delimiter;
    bool skipEmpty;
    bool trim;
    std::vector<std::u16string> items;
  } cases[] = {
      {u"a,,b,", u',', false, false, {u"a", u"", u"b", u""}},
      {u"a,,b,", u',', true, false, {u"a", u"b"}},
      {u" a , ,b ", u',', true, true, {u"a", u"b"}},
      {u" a , ,b ", u',', false, true, {u"a", u"", u"b"}},
      {u"", u',', false, false, {}},
      {u"<Maps>id1>x<Other>id2>y", u'<', true, true, {u"Maps>id1>x", u"Other>id2>y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::String816Helper::convert(c.text));
    DelimitedList list(c.text, c.delimiter, c.skipEmpty, c.trim);
    ASSERT_EQ(list.GetCount(), static_cast<int32_t>(c.items.size()));
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(list[static_cast<int32_t>(i)].u16(), c.items[i]);
  }
}

TEST(BaldrinGuid, TextForm) {
  win::GUID g{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(host::KEST_StringFromGUID2(g).u16(), u"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  char16_t small[38];
  // The text has 38 characters and needs a 39th for the terminator. A buffer one short gets an
  // empty string and 0; the count returned on success includes the terminator.
  EXPECT_EQ(host::KEST_StringFromGUID2(g, small, 38), 0);
  EXPECT_EQ(small[0], 0);
  char16_t exact[39];
  EXPECT_EQ(host::KEST_StringFromGUID2(g, exact, 39), 39);
}
