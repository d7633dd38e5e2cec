#pragma once

// The portal operations of the host's sharing services: an item's data URL and its categories.
// (The message connection and the administration object have headers of their own.)

#include <string>

#include "host/export.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace host::portal {

// The URLs of an item: "<portal>sharing/rest/content/items/<id>/data" (its data) and
// "<portal>sharing/rest/content/items/<id>" (the item), the id percent-encoded and the portal
// used as given. False, with both texts emptied, for a missing id or a portal text that is not
// an http(s) URL ending with "/". Nothing is sent.
KEST_HOST_API bool CreateServiceDataURL(const char16_t* portalUrl, const char16_t* itemId, std::u16string* dataUrl,
                                        std::u16string* itemUrl);
// The same as new BSTRs (either out may be NULL; each is set to NULL first).
KEST_HOST_API bool CreateServiceDataURL(const char16_t* portalUrl, const char16_t* itemId, win::BSTR* dataUrl,
                                        win::BSTR* itemUrl);

// Replaces the item's categories with the array (any JSON array; usually texts such as
// "/Categories/Water"), as the user signed in at that portal (empty: the active portal).
// S_FALSE and nothing sent for a NULL array; otherwise as IPortalUploader::SetCategories.
KEST_HOST_API win::HRESULT UpdateCategories(const char16_t* portalUrl, const char16_t* itemId,
                                            IJSONArray* categories);
// The same with the array as JSON text; S_FALSE and nothing sent for NULL, E_INVALIDARG for a
// text that is not a JSON array.
KEST_HOST_API win::HRESULT UpdateCategories(const char16_t* portalUrl, const char16_t* itemId,
                                            const char16_t* categoriesJson);

}  // namespace host::portal
