#pragma once

// The host's portal uploader: adds a package to the signed-in user's content and shares,
// updates and categorises the item. The requests are those of host/README.md, "Portal".
//
// Common to every operation:
// - portalUrl: the portal's base URL, used as given (an http(s) URL ending with "/"); NULL or
//   empty: the active portal. userName: whose content; NULL or empty: the signed-in user.
//   signInText: the text the sign-in object gave, or NULL; it is recorded and not otherwise used.
// - The token of the user signed in at that portal goes with every request, and only to the
//   portal's origin. Nobody signed in there: E_ACCESSDENIED before anything is sent.
// - Results: S_OK; E_ACCESSDENIED when the portal refuses the token or the user (401, 403);
//   E_ABORT when the progress callback stops an upload; the Win32 code of a file that cannot be
//   read; E_INVALIDARG for a missing item id or a portal text that is no base URL; E_FAIL for
//   any other failure (network, server error, an answer that is not what the protocol says).
//
// Hookable operations: "PortalUploader.GetUploadLimit", "PortalUploader.UploadItem",
// "PortalUploader.GetItemStatus", "PortalUploader.ShareItem", "PortalUploader.UpdateItem",
// "PortalUploader.SetCategories".

#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "host/objects/PropertySet.h"
#include "host/portal/Ids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IPortalUploader : win::IUnknown {
  KEST_PORTAL_IID(0x04)
  // The portal's limits: *count is how many limits it sets (0: none), *limitBytes the largest
  // file it accepts (0 when it sets none).
  virtual win::HRESULT GetUploadLimit(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText,
                                      win::LONG* count, win::LONGLONG* limitBytes) = 0;
  // Uploads filePath as a new item of the given type code into the folder (folderId empty: the
  // user's root). The thumbnail goes along when that file exists. overwrite: an item of the same
  // file name in that folder is replaced and keeps its id. *result receives the portal's answer
  // (JSON text; also for a refused upload when one came), *itemId the new item's id ("" when the
  // portal gave none). progress (or NULL) hears OnStart, OnProgress with the bytes sent, and
  // OnFinish.
  virtual win::HRESULT UploadItem(IPvnlInternetFileCallbackX* progress, win::BSTR portalUrl, win::BSTR userName,
                                  win::BSTR signInText, win::LONG typeCode, win::BSTR summary,
                                  win::BSTR description, win::BSTR credits, win::BSTR tags, win::BSTR filePath,
                                  win::BSTR folderId, win::BSTR thumbnailPath, double xmin, double ymin, double xmax,
                                  double ymax, win::VARIANT_BOOL overwrite, win::BSTR* result,
                                  win::BSTR* itemId) = 0;
  // The item's processing status as the portal states it ("processing", "completed",
  // "failed", ...).
  virtual win::HRESULT GetItemStatus(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText,
                                     win::BSTR itemId, win::BSTR* status) = 0;
  // Shares the item with everyone, the organisation and the groups (a comma list; empty: none).
  virtual win::HRESULT ShareItem(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText, win::BSTR itemId,
                                 win::BSTR folderId, win::VARIANT_BOOL everyone, win::VARIANT_BOOL organization,
                                 win::BSTR groupIds) = 0;
  // Updates the item's properties with the fields of the set (texts; numbers and booleans are
  // sent as their text). E_INVALIDARG for a value of another type.
  virtual win::HRESULT UpdateItem(win::BSTR portalUrl, win::BSTR userName, win::BSTR signInText, win::BSTR itemId,
                                  win::BSTR folderId, IPropertySet* fields) = 0;
  // Replaces the item's categories with the JSON array text.
  virtual win::HRESULT SetCategories(win::BSTR portalUrl, win::BSTR signInText, win::BSTR itemId,
                                     win::BSTR categoriesJson) = 0;
};

inline constexpr win::CLSID CLSID_PortalUploader = detail::PortalClassId(0x03);

}  // namespace host
