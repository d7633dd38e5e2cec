#pragma once

// The host's message connection to a portal: sends one request as the signed-in user and hands
// back the answer.
//
// A connection belongs to one portal and one user. It sends only to URLs on that portal's
// origin (anything else is refused before a byte goes out), always as a POST with the form
// fields in the body and the token in the Authorization header.
//
// Hookable operations: "MessageConnection.SendRequest".

#include "host/export.h"
#include "host/objects/PropertySet.h"
#include "host/portal/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IMessageResponse : win::IUnknown {
  KEST_PORTAL_IID(0x07)
  virtual win::HRESULT get_Status(win::LONG* status) = 0;  // HTTP status; 0 when no answer came
  virtual win::HRESULT get_Body(win::BSTR* body) = 0;      // the answer's text
};

struct IMessageConnection : win::IUnknown {
  KEST_PORTAL_IID(0x08)
  virtual win::HRESULT get_PortalUrl(win::BSTR* url) = 0;
  virtual win::HRESULT get_UserName(win::BSTR* userName) = 0;
  // POSTs to url (absolute, on the portal's origin; sent as given) with the query values (or
  // NULL) added to its query and the form fields (or NULL) in the body; texts as they are,
  // booleans "true"/"false", numbers as their text. *response (or NULL) receives the answer
  // whenever one came. S_OK for a 2xx JSON answer without "error"; E_ACCESSDENIED for a URL
  // elsewhere, for 401 and 403; E_INVALIDARG for a field of another type; E_FAIL otherwise.
  virtual win::HRESULT SendRequest(win::BSTR url, IPropertySet* query, IPropertySet* form,
                                   IMessageResponse** response) = 0;
};

namespace portal {
// A connection to the portal at portalUrl (empty: the active portal) as userName (empty: the
// signed-in user). False, with *connection NULL, when nobody is signed in there, when userName
// is not the signed-in user (ignoring case) or the portal text is not a base URL.
KEST_HOST_API bool GetMessageConnection(const char16_t* portalUrl, const char16_t* userName,
                                        IMessageConnection** connection);
}  // namespace portal

}  // namespace host
