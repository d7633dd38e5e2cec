#include "reader/ReaderXml.h"

#include "host/baldrin/BString.h"
#include "host/baldrin/QvCreateDOMDocument.h"
#include "host/baldrin/Variant.h"

namespace kest {

win::ComPtr<host::IXMLDOMDocument> LoadXmlFile(const char16_t* path, bool preserveWhiteSpace) {
  win::ComPtr<host::IXMLDOMDocument> document;
  if (!path || !*path) return nullptr;
  if (win::FAILED(host::QvCreateDOMDocument(1, document.put())) || !document) return nullptr;
  document->put_preserveWhiteSpace(preserveWhiteSpace ? win::VARIANT_TRUE : win::VARIANT_FALSE);
  document->put_async(win::VARIANT_FALSE);
  host::Variant source(path);
  win::VARIANT_BOOL loaded = win::VARIANT_FALSE;
  if (document->load(*source.get(), &loaded) != win::S_OK || loaded != win::VARIANT_TRUE) return nullptr;
  return document;
}

host::String NodeName(host::IXMLDOMNode* node) {
  host::BString name;
  if (!node || win::FAILED(node->get_nodeName(name.put()))) return host::String();
  return name.ToString();
}

bool FirstChildValue(host::IXMLDOMNode* node, host::String* value) {
  win::ComPtr<host::IXMLDOMNode> child;
  if (!node || node->get_firstChild(child.put()) != win::S_OK || !child) return false;
  host::Variant v;
  if (win::FAILED(child->get_nodeValue(v.put()))) return false;
  if (v.Is(win::VT_BSTR)) {
    *value = v.TextValue();
  } else if (v.Is(win::VT_NULL) || v.IsEmpty()) {
    value->Empty();
  } else if (win::SUCCEEDED(v.ChangeType(win::VT_BSTR))) {
    *value = v.TextValue();
  } else {
    value->Empty();
  }
  return true;
}

bool SelectText(host::IXMLDOMNode* node, const char16_t* xpath, host::String* text) {
  win::ComPtr<host::IXMLDOMNode> found;
  if (!node || node->selectSingleNode(xpath, found.put()) != win::S_OK || !found) return false;
  host::BString value;
  if (win::FAILED(found->get_text(value.put()))) return false;
  *text = value.ToString();
  return true;
}

}  // namespace kest
