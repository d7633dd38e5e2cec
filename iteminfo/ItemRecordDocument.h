#pragma once

// What the item record takes from a document through the host's map helper.

#include "host/baldrin/String.h"
#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

// Opens the document, takes its document-info property set (NULL when it has none) and closes
// the document again. The host's failure when the document does not open.
win::HRESULT OpenDocumentInfo(const char16_t* documentPath, win::ComPtr<host::IPropertySet>* info);

// The text of a metadata value; false when the value is not one that has a text.
bool MetadataText(const win::VARIANT& value, host::String* text);

}  // namespace kest
