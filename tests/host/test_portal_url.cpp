// The URL rules the portal client decides with: what an origin is (the token's boundary),
// how path segments and query values are encoded, and how a redirect target is read.

#include <gtest/gtest.h>

#include <string>

#include "host/portal/Url.h"

namespace {

using namespace host::portal;

// Text is turned into UTF-8 first, and each byte outside letters, digits and "-_.~" then becomes
// an uppercase %XX: U+00E9 is the bytes C3 A9, so it gives "%C3%A9", and a surrogate pair gives
// four bytes, not two groups of three. Input is taken as raw text, so "%41" becomes "%2541";
// encoding a value twice would change it.
TEST(PortalUrl, EncodesSegmentsAndValuesAsUtf8KeepingOnlyUnreserved) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"plain-Name_1.2~", u"plain-Name_1.2~"},
      {u"a b", u"a%20b"},
      {u"a/b?c#d&e=f+g", u"a%2Fb%3Fc%23d%26e%3Df%2Bg"},
      {u"..", u".."},
      {u"%41", u"%2541"},
      {u"caf\u00E9", u"caf%C3%A9"},
      {u"\U0001F600", u"%F0%9F%98%80"},
      {std::u16string(1, u'\xD800'), u"%EF%BF%BD"},  // a lone surrogate travels as U+FFFD
      {u"line\r\nbreak", u"line%0D%0Abreak"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeUrlComponent(c.in), c.out);
}

TEST(PortalUrl, OriginIsSchemeHostAndPortWithDefaultsWrittenOut) {
  struct Case {
    std::u16string url, origin;
  } cases[] = {
      {u"http://127.0.0.1:8080/portal/", u"http://127.0.0.1:8080"},
      {u"HTTP://Example.ORG/a?b#c", u"http://example.org:80"},
      {u"https://example.org/", u"https://example.org:443"},
      {u"https://example.org:443/x", u"https://example.org:443"},
      {u"http://user:pw@example.org:81/", u"http://example.org:81"},
      {u"http://[::1]:9/", u"http://[::1]:9"},
      {u"ftp://example.org/", u""},
      {u"file://server/share/x", u""},
      {u"/relative/path", u""},
      {u"not a url", u""},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << std::string(c.url.begin(), c.url.end());
}

TEST(PortalUrl, SameOriginNeedsEqualSchemeHostAndPort) {
  EXPECT_TRUE(IsSameOrigin(u"http://h:1/a", u"http://H:1/b?c"));
  EXPECT_TRUE(IsSameOrigin(u"http://h/a", u"http://h:80/b"));
  EXPECT_FALSE(IsSameOrigin(u"http://h:1/a", u"http://h:2/a"));
  EXPECT_FALSE(IsSameOrigin(u"http://h/a", u"https://h/a"));
  EXPECT_FALSE(IsSameOrigin(u"http://h/a", u"http://h.evil/a"));
  // Here "h" is user info and the host is "evil", so comparing the text before the path would be
  // misleading.
  EXPECT_FALSE(IsSameOrigin(u"http://h@evil/a", u"http://h/a"));
  // Both origins are empty and thus equal as strings, yet URLs without an origin must not count as
  // matching.
  EXPECT_FALSE(IsSameOrigin(u"", u""));
}

TEST(PortalUrl, QueryParametersAreJoinedBeforeTheFragmentAndEncoded) {
  struct Case {
    std::u16string url, out;
  } cases[] = {
      {u"http://h/p", u"http://h/p?token=a%26b%3Dc"},
      {u"http://h/p?x=1", u"http://h/p?x=1&token=a%26b%3Dc"},
      {u"http://h/p?", u"http://h/p?token=a%26b%3Dc"},
      {u"http://h/p?x=1&", u"http://h/p?x=1&token=a%26b%3Dc"},
      {u"http://h/p#frag", u"http://h/p?token=a%26b%3Dc#frag"},
      {u"http://h/p?x#frag?y", u"http://h/p?x&token=a%26b%3Dc#frag?y"},
  };
  // The separator depends on what precedes the fragment: "?" without a query, "&" after one, and
  // none when the URL already ends in either. Encoding keeps "a&b=c" a single value.
  for (const Case& c : cases) EXPECT_EQ(AppendQueryParameter(c.url, u"token", u"a&b=c"), c.out);
}

TEST(PortalUrl, FindsAQueryParameterByItsDecodedName) {
  EXPECT_TRUE(HasQueryParameter(u"http://h/p?a=1&token=x", u"token"));
  // "%74" is "t", so the name matches only after decoding.
  EXPECT_TRUE(HasQueryParameter(u"http://h/p?%74oken=x", u"token"));
  EXPECT_TRUE(HasQueryParameter(u"http://h/p?token", u"token"));
  EXPECT_FALSE(HasQueryParameter(u"http://h/p?mytoken=x", u"token"));
  EXPECT_FALSE(HasQueryParameter(u"http://h/p#token=x", u"token"));
  EXPECT_FALSE(HasQueryParameter(u"http://h/token=x", u"token"));
}

// A relative target replaces the last segment of the base path, so "next?y=2" against "/a/b?q=1"
// gives "/a/next?y=2" and the base query is gone. A target starting with "//" takes over only the
// scheme.
TEST(PortalUrl, ResolvesRedirectTargetsAgainstTheRequest) {
  struct Case {
    std::u16string location, out;
  } cases[] = {
      {u"/other/x", u"http://h:1/other/x"},
      {u"next?y=2", u"http://h:1/a/next?y=2"},
      {u"//elsewhere:9/z", u"http://elsewhere:9/z"},
      {u"https://e.example/q", u"https://e.example/q"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveUrl(u"http://h:1/a/b?q=1", c.location), c.out);
  EXPECT_EQ(ResolveUrl(u"not absolute", u"/x"), u"");
}

TEST(PortalUrl, DisplayFormDropsQueryAndFragment) {
  EXPECT_EQ(UrlForDisplay(u"http://h/p?token=secret#f"), u"http://h/p");
  // The "?" after "#" belongs to the fragment, so the cut must come at whichever mark is first.
  EXPECT_EQ(UrlForDisplay(u"http://h/p#f?token=secret"), u"http://h/p");
  EXPECT_EQ(UrlForDisplay(u"http://h/p"), u"http://h/p");
}

TEST(PortalUrl, PartsOfAnHttpUrl) {
  UrlParts p;
  // The path stays percent-encoded, the query comes without its "?", and the missing port is
  // filled in from the scheme.
  ASSERT_TRUE(ParseHttpUrl(u"HTTPS://Host.Example/a%20b/c?x=1", &p));
  EXPECT_EQ(p.scheme, u"https");
  EXPECT_EQ(p.host, u"host.example");
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.path, u"/a%20b/c");
  EXPECT_EQ(p.query, u"x=1");
  EXPECT_FALSE(ParseHttpUrl(u"gopher://h/", &p));
  // Ports end at 65535, so this URL is refused as a whole.
  EXPECT_FALSE(ParseHttpUrl(u"http://h:99999/", &p));
}

}  // namespace
