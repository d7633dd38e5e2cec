/*
 * Creates a DOM document by class id, makes its loading synchronous and passes the reference to
 * the caller. The first parameter is ignored.
 */
#include "host/baldrin/QvCreateDOMDocument.h"

#include "host/baldrin/QvCreateInstance.h"

namespace host {

win::HRESULT QvCreateDOMDocument(int32_t, IXMLDOMDocument** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  win::ComPtr<IXMLDOMDocument> document;
  win::HRESULT hr = QvCreateInstance(CLSID_DOMDocument, nullptr, win::CLSCTX_INPROC_SERVER,
                                     win::uuidof<IXMLDOMDocument>(), document.put_void());
  if (win::FAILED(hr)) return hr;
  // Guards the call below against a creation that reports success without an object.
  if (!document) return win::E_NOINTERFACE;
  document->put_async(win::VARIANT_FALSE);
  *out = document.Detach();
  return win::S_OK;
}

}  // namespace host
