#pragma once

// URL helpers of the portal client. Every decision about where a request goes (its origin, the
// target of a redirect) is taken with libcurl's own URL parser, so that the check and the
// transfer read a URL the same way. libcurl is loaded on the first text that may be an http(s)
// URL; when it cannot be loaded, no text is one.

#include <string>
#include <string_view>

#include "host/export.h"

namespace host::portal {

// Percent-encodes text as a URL path segment or query value: its UTF-8 bytes, keeping only
// letters, digits and "-._~" (a lone surrogate becomes U+FFFD first).
KEST_HOST_API std::u16string EncodeUrlComponent(std::u16string_view text);

// An absolute http or https URL taken apart; the host in lower case, the port explicit.
struct UrlParts {
  std::u16string scheme;  // "http" or "https"
  std::u16string host;    // an IPv6 address keeps its brackets
  int port = 0;
  std::u16string path;    // as written (still percent-encoded), at least "/"
  std::u16string query;   // without "?"; empty when none
};
// False for anything that is not an absolute http or https URL that libcurl accepts.
KEST_HOST_API bool ParseHttpUrl(std::u16string_view url, UrlParts* parts);

// "scheme://host:port" of an absolute http(s) URL (lower case, the default port written out);
// empty for anything else.
KEST_HOST_API std::u16string OriginOf(std::u16string_view url);
// Both URLs are http(s) URLs of one origin.
KEST_HOST_API bool IsSameOrigin(std::u16string_view a, std::u16string_view b);

// url with name=value added to its query ("?" or "&" as needed, before any "#"), both
// percent-encoded.
KEST_HOST_API std::u16string AppendQueryParameter(std::u16string_view url, std::u16string_view name,
                                                  std::u16string_view value);
// Whether the query of url holds a parameter of that name (compared after decoding).
KEST_HOST_API bool HasQueryParameter(std::u16string_view url, std::u16string_view name);

// reference (absolute or relative, as a Location header gives it) resolved against base;
// empty when either cannot be read.
KEST_HOST_API std::u16string ResolveUrl(std::u16string_view base, std::u16string_view reference);

// The URL without its query and fragment, for messages: a signed URL carries the token there.
KEST_HOST_API std::u16string UrlForDisplay(std::u16string_view url);

}  // namespace host::portal
