#pragma once

// The host's portal sign-in object: the active portal and who is signed in to it.
//
// Someone is signed in to the active portal (KEST_PORTAL_URL) when a user name
// (KEST_PORTAL_USER) and a token (KEST_PORTAL_TOKEN_FILE or KEST_PORTAL_TOKEN) are set. The
// sign-in text names that sign-in ("<user> @ <origin>"); it never holds the token.
//
// Hookable operations: "PortalSignIn.GetActivePortalUrl", "PortalSignIn.GetSignedInUser".

#include "host/portal/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IPortalSignIn : win::IUnknown {
  KEST_PORTAL_IID(0x03)
  // S_OK with the active portal's base URL; S_FALSE with "" when none is set (or the setting is
  // not an http(s) URL ending with "/").
  virtual win::HRESULT GetActivePortalUrl(win::BSTR* url) = 0;
  // For the portal at portalUrl (NULL or empty: the active portal): S_OK with the signed-in
  // user's name and the sign-in text; S_FALSE with two empty texts when nobody is signed in
  // there (another origin, no user, no token). E_INVALIDARG for a portal text that is not an
  // http(s) URL ending with "/"; E_ACCESSDENIED when the token file is refused; E_POINTER.
  virtual win::HRESULT GetSignedInUser(win::BSTR portalUrl, win::BSTR* userName, win::BSTR* signInText) = 0;
};

inline constexpr win::CLSID CLSID_PortalSignIn = detail::PortalClassId(0x02);

}  // namespace host
