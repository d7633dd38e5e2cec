/*
 * Parses, compares, encodes and extends the portal client's URLs. Questions about where a URL
 * leads go through ParseAbsolute, which screens the text by its first letters and then has libcurl
 * read it into a handle. ParseHttpUrl takes the parts from that handle, OriginOf and IsSameOrigin
 * build on those parts, and ResolveUrl applies a second URL to such a handle. The functions for
 * encoding, query parameters and display work on the text alone and do not need libcurl.
 */
#include "host/portal/Url.h"

#include <memory>

#include "host/portal/detail/CurlLibrary.h"
#include "platform/text.h"

namespace host::portal {
namespace {

using detail::CurlApi;

// Only called with a handle, hence with the library loaded.
const CurlApi& Api() { return *detail::Curl(); }

// unique_ptr skips its deleter for null, which lets ParseAbsolute return null when libcurl is
// missing.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { Api().url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Owns a text that libcurl allocated. It has to go back through libcurl's own free, and the
// destructor sees to that even if copying the text throws.
struct CurlText {
  char* p = nullptr;
  ~CurlText() {
    if (p) Api().free(p);
  }
};

// On false *out is untouched, so a caller can treat an optional part that is absent as empty.
bool Get(CURLU* u, CURLUPart part, unsigned flags, std::string* out) {
  CurlText t;
  if (Api().url_get(u, part, &t.p, flags) != CURLUE_OK || !t.p) return false;
  *out = t.p;
  return true;
}

// Changes only A to Z whatever the locale, so the bytes of UTF-8 sequences pass unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether text begins with "http:" or "https:" in any case. libcurl reads a scheme only at the
// very start of a URL, so nothing else can be an absolute http(s) URL to it; such texts (local
// paths above all, which the package reader asks about) are answered without loading libcurl.
bool BeginsWithHttpScheme(std::u16string_view text) {
  size_t i = 0;
  for (char16_t expected : std::u16string_view(u"http")) {
    // Bit 0x20 is what separates the cases of an ASCII letter: H is 0x48 and becomes 0x68, which
    // is h.
    if (i >= text.size() || (text[i] | 0x20) != expected) return false;
    ++i;
  }
  if (i < text.size() && (text[i] | 0x20) == u's') ++i;
  return i < text.size() && text[i] == u':';
}

// An absolute http(s) URL as libcurl reads it; null otherwise, and when libcurl is missing.
CurlUrl ParseAbsolute(std::u16string_view url) {
  if (!BeginsWithHttpScheme(url)) return nullptr;
  const CurlApi* api = detail::Curl();
  if (!api) return nullptr;
  CurlUrl u(api->url());
  if (!u) return nullptr;
  std::string text = win::ToUtf8(url);
  // libcurl takes a C string and would stop at the null character, thus reading a shorter URL than
  // the one passed in.
  if (text.find('\0') != std::string::npos) return nullptr;
  if (api->url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  std::string scheme;
  // Read back from the handle so that libcurl's reading decides, not the prefix test above.
  if (!Get(u.get(), CURLUPART_SCHEME, 0, &scheme)) return nullptr;
  scheme = LowerAscii(scheme);
  if (scheme != "http" && scheme != "https") return nullptr;
  return u;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Collects bytes and converts them at the end, because one character may span several escapes:
// "%C3%A9" is two bytes but one letter. Escapes are tried before "+", so "%2B" gives a plus sign
// and not a space. A "%" without two hex digits after it stays as it is.
std::u16string DecodeComponent(std::u16string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (text[i] == u'+') {
      bytes += ' ';
      continue;
    }
    bytes += win::ToUtf8(text.substr(i, 1));
  }
  return win::FromUtf8(bytes);
}

}  // namespace

std::u16string EncodeUrlComponent(std::u16string_view text) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::string bytes = win::ToUtf8(text);
  std::u16string out;
  out.reserve(bytes.size() * 3);
  // The byte must be unsigned for the shift below to give an index from 0 to 15: 0xC3 yields
  // "%C3". A space becomes "%20", not "+".
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char16_t>(c);
    } else {
      out += u'%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool ParseHttpUrl(std::u16string_view url, UrlParts* parts) {
  CurlUrl u = ParseAbsolute(url);
  if (!u) return false;
  std::string scheme, host, port, path, query;
  // CURLU_DEFAULT_PORT makes libcurl supply 80 or 443; without it a URL that names no port would
  // fail here.
  if (!Get(u.get(), CURLUPART_SCHEME, 0, &scheme) || !Get(u.get(), CURLUPART_HOST, 0, &host) ||
      !Get(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port) || !Get(u.get(), CURLUPART_PATH, 0, &path))
    return false;
  // The result is ignored because a URL need not have a query.
  Get(u.get(), CURLUPART_QUERY, 0, &query);
  if (host.empty()) return false;
  int portNumber = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    portNumber = portNumber * 10 + (c - '0');
    // Tested at each digit so that a long row of digits cannot overflow the int; 65536 is refused
    // at its last digit.
    if (portNumber > 65535) return false;
  }
  // Filled only after everything has been read, so a failure leaves *parts as it was. A null parts
  // just asks whether the URL is valid.
  if (parts) {
    parts->scheme = win::FromUtf8(LowerAscii(scheme));
    parts->host = win::FromUtf8(LowerAscii(host));
    parts->port = portNumber;
    parts->path = win::FromUtf8(path.empty() ? "/" : path);
    parts->query = win::FromUtf8(query);
  }
  return true;
}

std::u16string OriginOf(std::u16string_view url) {
  UrlParts p;
  if (!ParseHttpUrl(url, &p)) return std::u16string();
  return p.scheme + u"://" + p.host + u":" + win::IntToText(p.port);
}

bool IsSameOrigin(std::u16string_view a, std::u16string_view b) {
  std::u16string oa = OriginOf(a);
  // The empty test matters: two unreadable texts both have an empty origin and would otherwise
  // count as the same.
  return !oa.empty() && oa == OriginOf(b);
}

std::u16string AppendQueryParameter(std::u16string_view url, std::u16string_view name, std::u16string_view value) {
  size_t hash = url.find(u'#');
  std::u16string head(url.substr(0, hash));
  std::u16string tail = hash == std::u16string_view::npos ? std::u16string() : std::u16string(url.substr(hash));
  if (head.find(u'?') == std::u16string::npos)
    head += u'?';
  else if (head.back() != u'?' && head.back() != u'&')
    head += u'&';
  head += EncodeUrlComponent(name);
  head += u'=';
  head += EncodeUrlComponent(value);
  return head + tail;
}

bool HasQueryParameter(std::u16string_view url, std::u16string_view name) {
  size_t q = url.find(u'?');
  if (q == std::u16string_view::npos) return false;
  std::u16string_view query = url.substr(q + 1);
  query = query.substr(0, query.find(u'#'));
  while (!query.empty()) {
    size_t amp = query.find(u'&');
    std::u16string_view pair = query.substr(0, amp);
    // A pair without "=" is taken whole as a name, so "?token" holds the parameter token.
    if (DecodeComponent(pair.substr(0, pair.find(u'='))) == name) return true;
    // Needed to end the loop: npos + 1 wraps to 0, and the same text would be searched forever.
    if (amp == std::u16string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return false;
}

std::u16string ResolveUrl(std::u16string_view base, std::u16string_view reference) {
  CurlUrl u = ParseAbsolute(base);
  if (!u) return std::u16string();
  std::string ref = win::ToUtf8(reference);
  if (ref.find('\0') != std::string::npos) return std::u16string();
  // The handle already holds base, so libcurl resolves a relative reference against it, while an
  // absolute one replaces it.
  if (Api().url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::u16string();
  std::string out;
  if (!Get(u.get(), CURLUPART_URL, 0, &out)) return std::u16string();
  return win::FromUtf8(out);
}

std::u16string UrlForDisplay(std::u16string_view url) {
  size_t cut = url.find_first_of(u"?#");
  return std::u16string(url.substr(0, cut));
}

}  // namespace host::portal
