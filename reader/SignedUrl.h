#pragma once

// The URL every download of the package reader uses: the portal's own URLs carry the signed-in
// user's token as the query parameter "token"; every other URL goes as it is.

#include <string>
#include <string_view>

#include "platform/types.h"

namespace kest {

// S_OK with *signedUrl: url with "token=<token>" joined to its query (percent-encoded, before
// any fragment) when url has the origin of the portal the host's portal connection names for it
// and a token is given for that portal; url unchanged otherwise. E_FAIL, before any token is
// asked for, when url is not an absolute http(s) URL; E_FAIL when the portal connection cannot
// be created or fails. The result is a secret: it is never logged or written anywhere.
win::HRESULT MakeSignedUrl(std::u16string_view url, std::u16string* signedUrl);

}  // namespace kest
