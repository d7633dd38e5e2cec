/*
 * Reads document metadata through the host's map helper: one function keeps a map open just long
 * enough to fetch its property set, the other turns a variant into text.
 */
#include "iteminfo/ItemRecordDocument.h"

#include "host/baldrin/BString.h"
#include "host/opwick/LayerMapHelperClass.h"

namespace kest {

win::HRESULT OpenDocumentInfo(const char16_t* documentPath, win::ComPtr<host::IPropertySet>* info) {
  *info = nullptr;
  host::LayerMapHelperClass helper;
  win::HRESULT hr = helper.OpenMap(documentPath);
  if (win::FAILED(hr)) return hr;
  // The caller tests *info as well as the result: it was cleared above and stays NULL when nothing
  // is fetched.
  helper.GetDocumentInfo(info->put());
  helper.CloseMap(370);
  return win::S_OK;
}

bool MetadataText(const win::VARIANT& value, host::String* text) {
  host::BString converted;
  if (win::FAILED(host::LayerMapHelperClass::RetrieveStringData(value, converted.put()))) return false;
  *text = converted.ToString();
  return true;
}

}  // namespace kest
