/*
 * Decides whether a download URL gets the portal's token. The URL is parsed, the connection names
 * the portal for it and the origins are compared, in that order, so no token is requested for a
 * URL outside the portal.
 */
#include "reader/SignedUrl.h"

#include "host/baldrin/BString.h"
#include "host/portal/PortalConnection.h"
#include "host/portal/Url.h"
#include "platform/com.h"

namespace kest {

win::HRESULT MakeSignedUrl(std::u16string_view url, std::u16string* signedUrl) {
  if (!signedUrl) return win::E_POINTER;
  // Cleared before anything can fail, so an older URL does not survive an error. The url argument
  // must therefore not be a view into *signedUrl.
  signedUrl->clear();
  host::portal::UrlParts parts;
  if (!host::portal::ParseHttpUrl(url, &parts)) return win::E_FAIL;

  win::ComPtr<host::IPortalConnection> connection;
  if (win::FAILED(win::CoCreate(host::CLSID_PortalConnection, &connection)) || !connection) return win::E_FAIL;
  win::ComPtr<host::IPortalAddress> address = connection.As<host::IPortalAddress>();
  if (!address) return win::E_FAIL;

  host::BString urlText(url);
  host::BString portal;
  if (win::FAILED(address->GetPortalForUrl(urlText, portal.put()))) return win::E_FAIL;
  // Only the portal's own origin ever sees the token, whatever the connection answers.
  if (portal.IsEmpty() || !host::portal::IsSameOrigin(url, portal.view())) {
    *signedUrl = std::u16string(url);
    return win::S_OK;
  }
  host::BString token;
  if (win::FAILED(connection->GetToken(portal, token.put()))) return win::E_FAIL;
  *signedUrl = token.IsEmpty() ? std::u16string(url) : host::portal::AppendQueryParameter(url, u"token", token.view());
  return win::S_OK;
}

}  // namespace kest
