// Paths to URL texts and back: the round trip a geodatabase reference takes.

#include <gtest/gtest.h>

#include <string>

#include "platform/hresult.h"
#include "platform/text.h"
#include "platform/url.h"

using namespace win;

namespace {

// Checks turning paths into URL texts and URL texts back, both by direct tables and by sending one
// function's output through the other. Create and UnescapeInPlace wrap the buffer handling for
// that round trip. Relative and absolute paths follow different rules: a relative one stays a
// plain reference with little escaped, while an absolute one becomes a file URL. The size tests
// fix how the count argument changes meaning between success and a buffer that is too small.
std::string U8(const std::u16string& text) { return ToUtf8(text); }

// UrlCreateFromPathW into a buffer of 2048 characters, as the system calls it.
HRESULT Create(const std::u16string& path, std::u16string* url) {
  char16_t buffer[2048];
  // Carries the capacity in and the length without the NUL out.
  DWORD chars = 2048;
  HRESULT hr = UrlCreateFromPathW(path.c_str(), buffer, &chars, 0);
  // S_FALSE also counts as success, so text that was already a URL is handed back too. On failure
  // *url is left as it was.
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(chars, StrLen(buffer));
    *url = buffer;
  }
  return hr;
}

std::u16string UnescapeInPlace(std::u16string text) {
  // The text is a by-value copy that the call may overwrite. Unescaping can shorten it, so the
  // result is read up to the new NUL and not by the old size.
  text.push_back(u'\0');
  EXPECT_EQ(UrlUnescapeW(text.data(), nullptr, nullptr, URL_UNESCAPE_INPLACE), S_OK);
  return std::u16string(text.c_str());
}

TEST(UrlCreateFromPath, RelativeAbsoluteAndUrlTexts) {
  // A relative path gets forward slashes and has "%" escaped, but spaces stay. An absolute path
  // has its special characters escaped, with others written as UTF-8 bytes, so U+00E9 becomes
  // %C3%A9. Two leading slashes name a server, which takes the host position. Text that is already
  // a URL comes back unchanged with S_FALSE, so its %20 is not escaped twice.
  struct {
    std::u16string path;
    HRESULT hr;
    std::u16string url;
  } cases[] = {
      {u"../data/city.geodatabase", S_OK, u"../data/city.geodatabase"},
      {u"..\\data\\city.geodatabase", S_OK, u"../data/city.geodatabase"},
      {u"data/a b.geodatabase", S_OK, u"data/a b.geodatabase"},
      {u"data/100%25.geodatabase", S_OK, u"data/100%2525.geodatabase"},
      {u"/stage/a b#1.geodatabase", S_OK, u"file:///stage/a%20b%231.geodatabase"},
      {u"\\stage\\x\\y.geodatabase", S_OK, u"file:///stage/x/y.geodatabase"},
      {u"//server/share/x.geodatabase", S_OK, u"file://server/share/x.geodatabase"},
      {u"/stage/caf\u00E9%.geodatabase", S_OK, u"file:///stage/caf%C3%A9%25.geodatabase"},
      {u"file:///already/a%20b", S_FALSE, u"file:///already/a%20b"},
      {u"https://example.com/x", S_FALSE, u"https://example.com/x"},
      {u"c:relative", S_OK, u"c:relative"},
      {u"", S_OK, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.path));
    std::u16string url;
    EXPECT_EQ(Create(c.path, &url), c.hr);
    EXPECT_EQ(U8(url), U8(c.url));
  }
}

TEST(UrlCreateFromPath, UnescapingGivesThePathBack) {
  // Relative references come back exactly, "%" included; absolute ones as the file URL's path.
  struct {
    std::u16string path;
    std::u16string back;
  } cases[] = {
      {u"../data/city.geodatabase", u"../data/city.geodatabase"},
      {u"data/100%25 and %zz.geodatabase", u"data/100%25 and %zz.geodatabase"},
      {u"sub\\caf\u00E9 \U0001F600.geodatabase", u"sub/caf\u00E9 \U0001F600.geodatabase"},
      {u"/stage/a b#?.geodatabase", u"file:///stage/a b#?.geodatabase"},
      {u"/stage/\u00E9%41", u"file:///stage/\u00E9%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.path));
    std::u16string url;
    ASSERT_TRUE(SUCCEEDED(Create(c.path, &url)));
    EXPECT_EQ(U8(UnescapeInPlace(url)), U8(c.back));
  }
}

TEST(UrlCreateFromPath, ArgumentsAndBufferSize) {
  char16_t buffer[8];
  DWORD chars = 8;
  EXPECT_EQ(UrlCreateFromPathW(nullptr, buffer, &chars, 0), E_INVALIDARG);
  EXPECT_EQ(UrlCreateFromPathW(u"a", nullptr, &chars, 0), E_INVALIDARG);
  EXPECT_EQ(UrlCreateFromPathW(u"a", buffer, nullptr, 0), E_INVALIDARG);
  // Flags other than 0 are refused.
  EXPECT_EQ(UrlCreateFromPathW(u"a", buffer, &chars, 1), E_INVALIDARG);

  // "abcdefg" and its NUL fit in 8; one more character does not, and nothing is written.
  buffer[0] = u'#';
  // The count is not set again after the refused calls, so they must have left it at 8.
  EXPECT_EQ(UrlCreateFromPathW(u"abcdefg", buffer, &chars, 0), S_OK);
  EXPECT_EQ(chars, 7u);
  chars = 8;
  buffer[0] = u'#';
  EXPECT_EQ(UrlCreateFromPathW(u"abcdefgh", buffer, &chars, 0), E_POINTER);
  // When the buffer is too small the count is the size needed, NUL included: 8 + 1. On success
  // above it was the length without the NUL.
  EXPECT_EQ(chars, 9u);
  EXPECT_EQ(buffer[0], u'#');
}

TEST(UrlUnescape, RunsOfBytesAndWhatStaysAsWritten) {
  // Neighbouring escapes are decoded together as UTF-8, and a run that is not valid stays as
  // written instead of becoming U+FFFD. In "%g1%41" the bad escape stays while the good one after
  // it still becomes "A". With URL_DONT_UNESCAPE_EXTRA_INFO decoding stops at the first "?" or
  // "#".
  struct {
    std::u16string url;
    DWORD flags;
    std::u16string out;
  } cases[] = {
      {u"a%20b", 0, u"a b"},
      {u"%C3%A9t%C3%A9", 0, u"\u00E9t\u00E9"},
      {u"%F0%9F%98%80", 0, u"\U0001F600"},
      {u"%C3", 0, u"%C3"},            // a cut sequence stays
      {u"%C0%AF", 0, u"%C0%AF"},      // an overlong form stays
      {u"%ED%A0%80", 0, u"%ED%A0%80"},  // an encoded surrogate stays
      {u"100%", 0, u"100%"},
      {u"%4", 0, u"%4"},
      {u"%g1%41", 0, u"%g1A"},
      {u"a%20b?c%20d#e%20f", 0, u"a b?c d#e f"},
      {u"a%20b?c%20d", URL_DONT_UNESCAPE_EXTRA_INFO, u"a b?c%20d"},
      {u"a%20b#c%20d", URL_DONT_UNESCAPE_EXTRA_INFO, u"a b#c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.url));
    std::u16string in = c.url;
    char16_t out[64];
    DWORD chars = 64;
    EXPECT_EQ(UrlUnescapeW(in.data(), out, &chars, c.flags), S_OK);
    EXPECT_EQ(U8(out), U8(c.out));
    EXPECT_EQ(chars, c.out.size());
    EXPECT_EQ(U8(in), U8(c.url)) << "the input is left alone without URL_UNESCAPE_INPLACE";
    in.push_back(u'\0');
    // In-place mode needs neither an output buffer nor a count, and must give the same text as the
    // copying call.
    EXPECT_EQ(UrlUnescapeW(in.data(), nullptr, nullptr, c.flags | URL_UNESCAPE_INPLACE), S_OK);
    EXPECT_EQ(U8(in.c_str()), U8(c.out));
  }
}

TEST(UrlUnescape, ArgumentsAndBufferSize) {
  char16_t url[] = u"a%20bc";
  char16_t out[5];
  DWORD chars = 4;  // one short of what the answer needs
  EXPECT_EQ(UrlUnescapeW(nullptr, out, &chars, 0), E_INVALIDARG);
  EXPECT_EQ(UrlUnescapeW(url, nullptr, &chars, 0), E_INVALIDARG);
  EXPECT_EQ(UrlUnescapeW(url, out, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(UrlUnescapeW(url, out, &chars, 0x1), E_INVALIDARG);
  // "a bc" needs four characters and a NUL. A size of 4 fails and reports 5, and the retry with
  // exactly that size succeeds.
  EXPECT_EQ(UrlUnescapeW(url, out, &chars, 0), E_POINTER);
  EXPECT_EQ(chars, 5u);
  chars = 5;
  EXPECT_EQ(UrlUnescapeW(url, out, &chars, 0), S_OK);
  EXPECT_EQ(U8(out), "a bc");
}

}  // namespace
