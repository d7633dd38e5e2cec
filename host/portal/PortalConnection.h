#pragma once

// The host's portal connection: which portal a URL belongs to, and the signed-in user's token
// for it. The package reader signs its download URLs with it.
//
// One portal is known: the active portal of the settings (KEST_PORTAL_URL, an http(s) URL ending
// with "/"). A URL belongs to it when it has the portal's origin (scheme, host and port). The
// token (KEST_PORTAL_TOKEN_FILE, a file only its owner may read, else KEST_PORTAL_TOKEN) is only
// ever handed out for that origin.
//
// Hookable operations: "PortalConnection.GetToken", "PortalConnection.GetPortalForUrl".

#include "host/portal/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IPortalConnection : win::IUnknown {
  KEST_PORTAL_IID(0x01)
  // The token for the portal at portalUrl: S_OK with the signed-in user's token when portalUrl
  // has the active portal's origin and a user and token are set; S_OK with "" when portalUrl is
  // empty, lies elsewhere or nobody is signed in. E_INVALIDARG for a portalUrl that is not an
  // absolute http(s) URL; E_ACCESSDENIED for a token file that others may read or that is no
  // regular file of this user; E_INVALIDARG for a token that holds blanks or control
  // characters; E_POINTER.
  virtual win::HRESULT GetToken(win::BSTR portalUrl, win::BSTR* token) = 0;
  // The active portal's base URL and the signed-in user's name; S_FALSE with "" when not set.
  virtual win::HRESULT get_PortalUrl(win::BSTR* url) = 0;
  virtual win::HRESULT get_UserName(win::BSTR* userName) = 0;
};

// The second interface of the connection: a URL mapped to its portal.
struct IPortalAddress : win::IUnknown {
  KEST_PORTAL_IID(0x02)
  // S_OK with the active portal's base URL when url has its origin; S_FALSE with "" when it has
  // another; E_INVALIDARG for a url that is not an absolute http(s) URL; E_POINTER.
  virtual win::HRESULT GetPortalForUrl(win::BSTR url, win::BSTR* portalUrl) = 0;
};

inline constexpr win::CLSID CLSID_PortalConnection = detail::PortalClassId(0x01);

}  // namespace host
