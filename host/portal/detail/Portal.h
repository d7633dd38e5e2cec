#pragma once

// The machinery shared by the host's portal objects (internal to the host library): the portal
// settings and the signed-in user's token, requests to the portal, their answers as HRESULTs,
// and the record of calls.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/objects/PropertySet.h"
#include "host/objects/detail/Util.h"
#include "host/portal/HttpClient.h"
#include "host/portal/PortalCalls.h"
#include "platform/oleauto.h"

namespace host::portal::detail {

// Settings, read anew at every call (see host/README.md, "Portal").
inline constexpr const char* kPortalUrlSetting = "KEST_PORTAL_URL";
inline constexpr const char* kPortalUserSetting = "KEST_PORTAL_USER";
inline constexpr const char* kTokenFileSetting = "KEST_PORTAL_TOKEN_FILE";
inline constexpr const char* kTokenSetting = "KEST_PORTAL_TOKEN";

// A portal base URL as the portal objects accept it: an absolute http(s) URL ending with "/".
bool IsPortalBaseUrl(std::u16string_view url);

// The active portal's base URL; empty when the setting is missing or not a portal base URL.
std::u16string ActivePortalUrl();

// The token: S_OK with it (empty when none is configured); E_ACCESSDENIED for a token file that
// is not a regular file of this user or that group or others may read; the open error for a
// missing file; E_INVALIDARG for a token holding a character that cannot travel in a header.
win::HRESULT LoadToken(std::u16string* token);

struct SignIn {
  std::u16string portalUrl;  // the active portal's base URL
  std::u16string origin;
  std::u16string user;
  std::u16string token;
};

// The sign-in for the portal at portalUrl (empty: the active portal). S_OK when someone is
// signed in there (a user and a token); S_FALSE when not (another origin, no user, no token);
// E_INVALIDARG for a portal text that is not a portal base URL; the token's failure;
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND) when a portal is named or
// configured but the transfer library cannot be loaded (no portal could be reached).
win::HRESULT GetSignIn(std::u16string_view portalUrl, SignIn* signIn);

// E_ACCESSDENIED, with a description saying that no one is signed in to that portal (or the
// active one) and which settings sign in.
win::HRESULT NotSignedIn(std::u16string_view portalUrl);

// The text that names a sign-in to its callers (never the token).
std::u16string SignInText(const SignIn& signIn);

// portal + "sharing/rest/" + tail (tail already encoded).
std::u16string RestUrl(const SignIn& signIn, std::u16string_view tail);
// "content/users/<user>[/<folder>]/" + tail, each segment percent-encoded.
std::u16string UserContentUrl(const SignIn& signIn, std::u16string_view user, std::u16string_view folderId,
                              std::u16string_view tail);

// Sends the request with the sign-in's token (to its origin only) and reads the answer as JSON.
// S_OK for a 2xx answer that is a JSON object without an "error" member; E_ABORT when cancelled;
// E_ACCESSDENIED for 401 and 403 (also as an "error" code) and for a refused transfer; the Win32
// code of a local file failure; E_FAIL for everything else.
win::HRESULT SendToPortal(const SignIn& signIn, HttpRequest& request, HttpResponse* response, nlohmann::json* json,
                          TransferProgress* progress = nullptr);

// The fields of a property set as form fields: texts as they are, booleans "true"/"false",
// numbers as their text; E_INVALIDARG for any other value.
win::HRESULT FieldsFromPropertySet(IPropertySet* set, std::vector<HttpField>* fields);

// A text argument up to its NUL (BSTRs and plain texts alike; NULL is ""), and a new BSTR of
// every unit of a text.
using host::detail::OutBstr;
using host::detail::Text;
std::u16string FromJsonText(const std::string& utf8);

// Adds one call to the record and returns its result.
class CallRecorder {
 public:
  explicit CallRecorder(const char* operation) : call_{operation, {}, 0} {}
  CallRecorder& Arg(const char* name, std::u16string value) {
    call_.arguments.emplace_back(name, std::move(value));
    return *this;
  }
  win::HRESULT Done(win::HRESULT hr);

 private:
  PortalCall call_;
};

}  // namespace host::portal::detail
