// UTF-8 at the boundary, ordinal case folding, the printf-style formatter and number texts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/text.h"

using namespace win;

namespace {

// Checks conversion between UTF-16 and UTF-8, case mapping and comparison, the printf-style
// formatter and number texts, mostly through tables of input and expected output. Malformed text
// must turn into replacement characters in a fixed number, and formatting must respect the buffer
// it is given. Results are usually turned into UTF-8 before they are compared, so a failure prints
// readable text; Hex goes further and shows single bytes, which matters where characters look
// alike or cannot be printed.
std::string Hex(const std::string& bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
    out += ' ';
  }
  return out;
}

// ---- UTF-8 ---------------------------------------------------------------------------------
TEST(Utf8, RoundTripsEveryPlane) {
  // The rows cover the one, two, three and four byte forms and the upper limit U+10FFFF. U+FFFF is
  // a noncharacter but still valid, so it must survive. The last row is built with an explicit
  // length of 10, as a plain literal would end at the embedded NUL.
  struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"Parcels.ppkx", "Parcels.ppkx"},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\u0416\u20AC", "\xD0\x96\xE2\x82\xAC"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {u"a\U0010FFFFb", "a\xF4\x8F\xBF\xBF" "b"},
      {std::u16string(u"nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.utf8));
    EXPECT_EQ(Hex(ToUtf8(c.text)), Hex(c.utf8));
    EXPECT_TRUE(FromUtf8(c.utf8) == c.text);
  }
  // A null pointer counts as empty text. The cast selects the pointer overload.
  EXPECT_EQ(ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(Utf8, LoneSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"a" + std::u16string(1, 0xD83D) + u"b", "a" + fffd + "b"},   // high alone
      {u"a" + std::u16string(1, 0xDE00) + u"b", "a" + fffd + "b"},   // low alone
      {u"end" + std::u16string(1, 0xD83D), "end" + fffd},            // high at the end
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, fffd + fffd},  // reversed pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.utf8));
    EXPECT_EQ(Hex(ToUtf8(c.text)), Hex(c.utf8));
  }
}

TEST(Utf8, InvalidInputBecomesReplacementCharacters) {
  const std::u16string r = u"\uFFFD";
  // The number of replacements follows one rule: the longest start of a valid sequence gives one
  // U+FFFD, and a byte that cannot continue it is looked at afresh. E2 82 is a valid start, so it
  // gives one. E0 80 80 gives three, because after E0 the next byte must be at least A0, and
  // neither 80 can start a character.
  struct {
    std::string utf8;
    std::u16string text;
  } cases[] = {
      {"a\xFF" "b", u"a" + r + u"b"},
      {"\x80", r},                             // a continuation byte alone
      {"\xC0\xAF", r + r},                     // overlong "/"
      {"\xE0\x80\x80", r + r + r},             // overlong
      {"\xED\xA0\x80", r + r + r},             // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xE2\x82", r},                         // cut at the end: one for the valid start
      {"\xE2\x82" "A", r + u"A"},
      {"\xF0\x9F\x98" "x", r + u"x"},
      {"\xF5\x80", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.utf8));
    EXPECT_EQ(ToUtf8(FromUtf8(c.utf8)), ToUtf8(c.text));
  }
}

// ---- case ----------------------------------------------------------------------------------
TEST(CaseFolding, UpperAndLowerPairs) {
  // The distance between partners varies: 32 for U+0436, 80 for U+0451, 15 for U+04CF and 1 for
  // U+0101. Where pairs alternate, the capital may be the even code (U+0100) or the odd one
  // (U+0141), so no single offset or parity rule covers the table.
  struct {
    char16_t lower, upper;
  } pairs[] = {
      {u'a', u'A'},         {u'z', u'Z'},         {u'\u00E9', u'\u00C9'}, {u'\u00FE', u'\u00DE'},
      {u'\u00FF', u'\u0178'}, {u'\u0101', u'\u0100'}, {u'\u0142', u'\u0141'}, {u'\u017E', u'\u017D'},
      {u'\u014B', u'\u014A'}, {u'\u03C3', u'\u03A3'}, {u'\u03AC', u'\u0386'}, {u'\u03CE', u'\u038F'},
      {u'\u0436', u'\u0416'}, {u'\u0451', u'\u0401'}, {u'\u0491', u'\u0490'}, {u'\u04C2', u'\u04C1'},
      {u'\u04CF', u'\u04C0'},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(static_cast<int>(p.upper));
    EXPECT_EQ(ToUpperChar(p.lower), p.upper);
    EXPECT_EQ(ToLowerChar(p.upper), p.lower);
    // A character already in the wanted case must stay put, which catches a mapping that applies
    // its offset without checking the range.
    EXPECT_EQ(ToUpperChar(p.upper), p.upper);
    EXPECT_EQ(ToLowerChar(p.lower), p.lower);
  }
  // No simple case partner, or not a letter: unchanged.
  for (char16_t c : {u'1', u'_', u'\u00DF', u'\u00F7', u'\u00D7', u'\u0131', u'\u0138', u'\u4E2D'}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(ToUpperChar(c), c);
    EXPECT_EQ(ToLowerChar(c), c);
  }
  // One-way mapping: the capital goes back to U+03C3, as the table above shows, so upper then
  // lower does not restore a final sigma.
  EXPECT_EQ(ToUpperChar(u'\u03C2'), u'\u03A3');  // final sigma
  EXPECT_TRUE(ToUpper(u"kestinfo\\Item.PKINFO") == u"KESTINFO\\ITEM.PKINFO");
  EXPECT_TRUE(ToLower(u"\u0416\u0401X") == u"\u0436\u0451x");
}

TEST(CaseFolding, Comparisons) {
  // Only the sign is fixed, not the size of the result. "a" against "B" shows that folding comes
  // before ordering: by raw code 'a' (97) would sort after 'B' (66). In the sharp s row the first
  // difference is U+00DF against S, and the higher code wins.
  struct {
    std::u16string a, b;
    int sign;
  } cases[] = {
      {u"kestinfo", u"KESTINFO", 0},
      {u"Parcels.lpkx", u"parcels.LPKX", 0},
      {u"\u00C9t\u00E9", u"\u00E9T\u00C9", 0},
      {u"\u041C\u0410\u041F\u0410", u"\u043C\u0430\u043F\u0430", 0},
      {u"a", u"B", -1},
      {u"abc", u"abcd", -1},
      {u"", u"", 0},
      {u"", u"a", -1},
      {u"Stra\u00DFe", u"STRASSE", 1},  // no multi-character folding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.a) + " / " + ToUtf8(c.b));
    int r = CompareIgnoreCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // Swapping the arguments must flip the sign, which sorting and ordered containers depend on.
    int back = CompareIgnoreCase(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
  EXPECT_TRUE(EqualsIgnoreCase(u"Connection.LUT", u"connection.lut"));
  EXPECT_TRUE(StartsWithIgnoreCase(u"SOFTWARE\\KEST\\Settings", u"software\\kest"));
  // Text shorter than the prefix is no match, even if it agrees as far as it goes. The suffix
  // check below has the same limit.
  EXPECT_FALSE(StartsWithIgnoreCase(u"SOFT", u"software"));
  EXPECT_TRUE(EndsWithIgnoreCase(u"Parcels.PPKX", u".ppkx"));
  EXPECT_FALSE(EndsWithIgnoreCase(u"x", u".ppkx"));
}

TEST(CaseFolding, CompareNStopsAtCountAndNul) {
  EXPECT_EQ(CompareIgnoreCaseN(u"abcX", u"ABCy", 3), 0);
  EXPECT_NE(CompareIgnoreCaseN(u"abcX", u"ABCy", 4), 0);
  // The count is an upper limit: comparison ends at the shared NUL after two characters and must
  // not read on to ten.
  EXPECT_EQ(CompareIgnoreCaseN(u"ab", u"AB", 10), 0);  // both end before n
  EXPECT_LT(CompareIgnoreCaseN(u"ab", u"ABC", 10), 0);
  // Null is distinct from empty text here and sorts before it, while StrLen treats null as length
  // 0.
  EXPECT_LT(CompareIgnoreCaseN(nullptr, u"", 1), 0);  // NULL sorts first
  EXPECT_GT(CompareIgnoreCaseN(u"", nullptr, 1), 0);
  EXPECT_EQ(CompareIgnoreCaseN(nullptr, nullptr, 1), 0);
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrLen(u"seven!!"), 7u);
}

// ---- formatter -----------------------------------------------------------------------------
struct FormatCase {
  std::string expected;
  std::u16string actual;
};

TEST(Formatter, ConversionsTable) {
  LONG minusFive = -5;
  DWORD allBits = 0xFFFFFFFFu;
  // The zero bytes and small values in the last part show that %02X keeps leading zeros, without
  // which the GUID text would be too short.
  const GUID g{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  // Follows Windows conventions: %s takes UTF-16 text, %hs and %S take UTF-8, and I64 marks a
  // 64-bit integer. %hd keeps the low 16 bits, so 70000 prints as 4464 (70000 - 65536), and %hhd
  // turns 255 into -1. A star takes the width from the arguments, and a width too small for the
  // number does not cut it. Unknown conversions and a lone final % are copied as they stand.
  const FormatCase cases[] = {
      {"Parcels_3", Format(u"%s_%ld", u"Parcels", LONG{3})},
      {"folder12", Format(u"%s%d", u"folder", 12)},
      {"0000ABCD", Format(u"%08lX", DWORD{0xABCD})},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
       Format(u"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
              g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7])},
      {"Intersect Extent: 1.500000, -2.250000, 0.000000, 1000000.000000",
       Format(u"Intersect Extent: %f, %f, %f, %f", 1.5, -2.25, 0.0, 1e6)},
      {"12KB", Format(u"%dKB", 12)},
      {"kestGeoprocessing.Bundlewright.1", Format(u"%s.%s.%ld", u"kestGeoprocessing", u"Bundlewright", LONG{1})},
      {"Parcels_c0", Format(u"%s_c%d", u"Parcels", 0)},
      {"-5 4294967295", Format(u"%ld %lu", minusFive, allBits)},
      {"-9223372036854775808", Format(u"%I64d", std::numeric_limits<int64_t>::min())},
      {"18446744073709551615", Format(u"%llu", std::numeric_limits<uint64_t>::max())},
      {"12345678901", Format(u"%zd", static_cast<size_t>(12345678901ull))},
      {"4464 -1", Format(u"%hd %hhd", 70000, 255)},
      {"h\u00E9llo h\u00E9llo", Format(u"%hs %S", "h\xC3\xA9llo", "h\xC3\xA9llo")},
      {"\u00E9!", Format(u"%c%c", u'\u00E9', u'!')},
      {"[   ab|ab   |ab]", Format(u"[%5s|%-5s|%.2s]", u"ab", u"ab", u"abcdef")},
      {"[  42|42  |00042]", Format(u"[%4d|%-4d|%05d]", 42, 42, 42)},
      {"[   42][-42]", Format(u"[%*d][%-*d]", 5, 42, 2, -42)},
      {"+7  7 0xff 0XFF 017", Format(u"%+d % d %#x %#X %#o", 7, 7, 255, 255, 15)},
      {"1.234568e+04 1.2346E+04", Format(u"%e %.4E", 12345.678, 12345.678)},
      {"0.0001 1e+06 3.14", Format(u"%g %g %.3g", 0.0001, 1e6, 3.14159)},
      {"3.1 -0.50", Format(u"%.1f %.2f", 3.14159, -0.5)},
      {"  3.14|3.14  ", Format(u"%6.2f|%-6.2f", 3.14159, 3.14159)},
      {"100% done", Format(u"%d%% done", 100)},
      {"(null)", Format(u"%s", static_cast<const char16_t*>(nullptr))},
      {"%k stays", Format(u"%k stays")},
      {"\U0001F600x", Format(u"%s%hs", u"\U0001F600", "x")},
      {"cut %", Format(u"cut %")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.actual), c.expected);
}

// The form is fixed: no 0x prefix, and leading zeros up to 16 digits. Parsing it back must give
// the same address.
TEST(Formatter, PointerIsSixteenUpperCaseHexDigits) {
  int x = 0;
  std::u16string text = Format(u"%p", static_cast<void*>(&x));
  ASSERT_EQ(text.size(), 16u);
  for (char16_t c : text) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << ToUtf8(text);
  EXPECT_EQ(std::strtoull(ToUtf8(text).c_str(), nullptr, 16), reinterpret_cast<uintptr_t>(&x));
}

TEST(Formatter, PercentNWritesNothing) {
  int written = 12345;
  // The pointer is still taken from the argument list; otherwise %d would read it in place of the
  // 7.
  EXPECT_EQ(ToUtf8(Format(u"ab%ncd%d", &written, 7)), "abcd7");
  EXPECT_EQ(written, 12345);
}

TEST(Formatter, FormatToBufferFitsOrCuts) {
  char16_t buf[8];
  // The size includes the NUL while the result does not, so the six characters of "1536KB" need a
  // size of 7. A cut gives -1, not the length that would have been needed.
  EXPECT_EQ(FormatToBuffer(buf, 8, u"%dKB", 1536), 6);
  EXPECT_TRUE(std::u16string(buf) == u"1536KB");
  EXPECT_EQ(FormatToBuffer(buf, 7, u"%dKB", 1536), 6);  // exactly room for the NUL
  EXPECT_EQ(FormatToBuffer(buf, 6, u"%dKB", 1536), -1);
  EXPECT_TRUE(std::u16string(buf) == u"1536K");  // cut and terminated
  EXPECT_EQ(FormatToBuffer(buf, 1, u"x"), -1);
  EXPECT_EQ(buf[0], 0);
  buf[0] = u'q';
  EXPECT_EQ(FormatToBuffer(buf, 0, u"x"), -1);
  EXPECT_EQ(buf[0], u'q');  // nothing written without room
  // A surrogate pair is never cut in half.
  EXPECT_EQ(FormatToBuffer(buf, 3, u"a%s", u"\U0001F600"), -1);
  EXPECT_TRUE(std::u16string(buf) == u"a");
}

// ---- numbers -------------------------------------------------------------------------------
TEST(NumberText, IntegersAndShortestDoubles) {
  EXPECT_TRUE(IntToText(0) == u"0");
  EXPECT_TRUE(IntToText(-42) == u"-42");
  // The smallest value has no positive counterpart in 64 bits, so code that negates first would
  // overflow.
  EXPECT_TRUE(IntToText(std::numeric_limits<int64_t>::min()) == u"-9223372036854775808");
  EXPECT_TRUE(UnsignedToText(std::numeric_limits<uint64_t>::max()) == u"18446744073709551615");
  struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "1e+20"}, {5e-324, "5e-324"}, {-0.0, "-0"}, {370, "370"},
      {-180.0, "-180"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(DoubleToText(c.value)), c.text);
  // Needs float precision: widened to double, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(ToUtf8(FloatToText(0.1f)), "0.1");
  // Shortest text still reads back to the very same double.
  for (double v : {1.0 / 3.0, 2.0 / 3.0, 123456.789e-7, 6378137.0, -122.41941550000001, 1.7976931348623157e308}) {
    std::string text = ToUtf8(DoubleToText(v));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
