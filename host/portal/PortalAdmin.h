#pragma once

// The host's portal administration object, for the signed-in user of the active portal.
//
// Its administration interface answers the property "foldersAndIDs" of "userContent" (names
// compared ignoring case): the user's folders as one VT_BSTR, "<title>><id>><created>" per
// folder, the folders joined by "<" (created in milliseconds since 1970). A folder whose title
// holds "<" or ">" cannot be told apart in that text and is left out.
//
// Hookable operations: "PortalAdmin.GetProperty".

#include "host/export.h"
#include "host/portal/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IPvnServerObjectAdmin : win::IUnknown {
  KEST_PORTAL_IID(0x05)
  // The portal and user it administers; S_FALSE with "" when nobody is signed in.
  virtual win::HRESULT get_PortalUrl(win::BSTR* url) = 0;
  virtual win::HRESULT get_UserName(win::BSTR* userName) = 0;
};

// The administration interface of the object.
struct IPortalAdministration : win::IUnknown {
  KEST_PORTAL_IID(0x06)
  // *value (cleared first) receives the property. E_INVALIDARG for an object or property it does
  // not know; E_ACCESSDENIED when nobody is signed in or the portal refuses; E_FAIL for any other
  // failure of the request.
  virtual win::HRESULT GetProperty(win::BSTR objectName, win::BSTR propertyName, win::VARIANT* value) = 0;
};

inline constexpr win::CLSID CLSID_PortalAdmin = detail::PortalClassId(0x04);

namespace portal {
// The administration object (created by its class id); the window is not used.
KEST_HOST_API win::HRESULT GetPvnServerObjectAdmin(win::HWND window, IPvnServerObjectAdmin** admin);
}  // namespace portal

}  // namespace host
