#pragma once

// The XML DOM subset that the system reads item files, cache records and schema connection
// files with, and builds connection files with: load from a file or a text, the document
// element, child nodes, node names, values and texts, attributes, XPath 1.0 selection, element
// and text creation, appending, save.
//
// Loading is safe for files from anywhere: no external DTD or entity is loaded, no entity is
// expanded (a reference to one stays an entity-reference node whose text is empty) and nothing
// is fetched from the network. A document that cannot be read or parsed loads as false
// (S_FALSE), not as an error.
//
// Nodes are views into their document: they keep it alive. A later load replaces the
// document's tree; nodes taken before keep the old tree.
//
// Hookable operations: "DOMDocument.load", "DOMDocument.loadXML", "DOMDocument.save",
// "DOMDocument.createElement", "DOMNode.appendChild", "DOMNode.selectNodes".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Node types (the DOM's numbering).
inline constexpr win::LONG NODE_ELEMENT = 1;
inline constexpr win::LONG NODE_ATTRIBUTE = 2;
inline constexpr win::LONG NODE_TEXT = 3;
inline constexpr win::LONG NODE_CDATA_SECTION = 4;
inline constexpr win::LONG NODE_ENTITY_REFERENCE = 5;
inline constexpr win::LONG NODE_PROCESSING_INSTRUCTION = 7;
inline constexpr win::LONG NODE_COMMENT = 8;
inline constexpr win::LONG NODE_DOCUMENT = 9;
inline constexpr win::LONG NODE_DOCUMENT_TYPE = 10;

struct IXMLDOMNodeList;
struct IXMLDOMElement;
struct IXMLDOMText;

// Getters of a node that may be missing answer S_FALSE with NULL.
struct IXMLDOMNode : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0070)
  // "#text", "#comment", "#cdata-section", "#document", or the element's qualified name.
  virtual win::HRESULT get_nodeName(win::BSTR* name) = 0;
  // VT_BSTR for text, CDATA, comment, processing-instruction and attribute nodes; VT_NULL else.
  virtual win::HRESULT get_nodeValue(win::VARIANT* value) = 0;
  virtual win::HRESULT get_nodeType(win::LONG* type) = 0;
  virtual win::HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
  virtual win::HRESULT get_childNodes(IXMLDOMNodeList** children) = 0;
  virtual win::HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  virtual win::HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
  // The node's text: the text and CDATA content of the node and all its descendants, in
  // document order (entity references contribute nothing).
  virtual win::HRESULT get_text(win::BSTR* text) = 0;
  // Replaces the node's children with one text node (elements), or sets the value (text nodes).
  virtual win::HRESULT put_text(win::LPCOLESTR text) = 0;
  // Appends a node made by the same document (or moves it there); E_INVALIDARG for a node of
  // another document or an ancestor of this node. *appended (may be NULL) gets the node.
  virtual win::HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) = 0;
  // XPath 1.0 relative to this node. selectSingleNode answers S_FALSE with NULL when nothing
  // matches; an invalid expression gives E_INVALIDARG.
  virtual win::HRESULT selectSingleNode(win::LPCOLESTR xpath, IXMLDOMNode** node) = 0;
  virtual win::HRESULT selectNodes(win::LPCOLESTR xpath, IXMLDOMNodeList** nodes) = 0;
  // The node serialised as XML text.
  virtual win::HRESULT get_xml(win::BSTR* xml) = 0;
};

struct IXMLDOMNodeList : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0071)
  virtual win::HRESULT get_length(win::LONG* length) = 0;
  // S_FALSE with NULL for an index outside the list.
  virtual win::HRESULT get_item(win::LONG index, IXMLDOMNode** node) = 0;
  virtual win::HRESULT nextNode(IXMLDOMNode** node) = 0;  // S_FALSE with NULL at the end
  virtual win::HRESULT reset() = 0;
};

struct IXMLDOMElement : IXMLDOMNode {
  KEST_HOST_OBJECT_IID(0x0072)
  virtual win::HRESULT get_tagName(win::BSTR* name) = 0;
  // VT_BSTR, or S_FALSE with VT_NULL when the attribute is absent.
  virtual win::HRESULT getAttribute(win::LPCOLESTR name, win::VARIANT* value) = 0;
  // The value is turned into text (VariantChangeType to VT_BSTR).
  virtual win::HRESULT setAttribute(win::LPCOLESTR name, const win::VARIANT& value) = 0;
};

struct IXMLDOMText : IXMLDOMNode {
  KEST_HOST_OBJECT_IID(0x0073)
};

struct IXMLDOMDocument : IXMLDOMNode {
  KEST_HOST_OBJECT_IID(0x0074)
  virtual win::HRESULT get_documentElement(IXMLDOMElement** element) = 0;
  // Makes the element (created by this document) the root, replacing any root before.
  virtual win::HRESULT putref_documentElement(IXMLDOMElement* element) = 0;
  virtual win::HRESULT createElement(win::LPCOLESTR tagName, IXMLDOMElement** element) = 0;
  virtual win::HRESULT createTextNode(win::LPCOLESTR text, IXMLDOMText** node) = 0;
  // source: VT_BSTR, a file path. S_OK and *loaded VARIANT_TRUE when parsed, S_FALSE and
  // VARIANT_FALSE when the file is missing or not well-formed (the tree is then empty).
  virtual win::HRESULT load(const win::VARIANT& source, win::VARIANT_BOOL* loaded) = 0;
  virtual win::HRESULT loadXML(win::LPCOLESTR xml, win::VARIANT_BOOL* loaded) = 0;
  // destination: VT_BSTR, a file path. UTF-8; an XML declaration only when the loaded text had
  // one. A failed write leaves no file behind.
  virtual win::HRESULT save(const win::VARIANT& destination) = 0;
  // Loading always runs to completion before it returns; the flag is kept for callers.
  virtual win::HRESULT put_async(win::VARIANT_BOOL value) = 0;
  virtual win::HRESULT get_async(win::VARIANT_BOOL* value) = 0;
  // False (the default): text nodes of blanks only are dropped at load time.
  virtual win::HRESULT put_preserveWhiteSpace(win::VARIANT_BOOL value) = 0;
  virtual win::HRESULT get_preserveWhiteSpace(win::VARIANT_BOOL* value) = 0;
};

inline constexpr win::CLSID CLSID_DOMDocument = detail::HostObjectClassId(0x0070);

}  // namespace host
