/*
 * Offers an XML document as COM objects on top of a libxml2 tree. The tree lives in a shared
 * DocState, and each wrapper or list holds a reference to that state beside raw node pointers, so
 * nodes stay valid as long as a wrapper is left. Wrappers are made on demand by Wrap and hold no
 * data of their own, so two of them for one node see the same content. Loading builds a new
 * DocState and leaves the old one to the wrappers that still use it. Editing methods accept only
 * nodes of their own state and unlink replaced nodes without freeing them.
 */
#include "host/objects/xml/XMLDOM.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <memory>
#include <mutex>
#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/xml/XmlText.h"
#include "platform/text.h"

namespace host {
namespace {

using win::HRESULT;
using win::LONG;
using win::LPCOLESTR;

// The pointer is into s, so a temporary string passed here lasts only to the end of the calling
// expression.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::u16string U(const xmlChar* s) { return s ? win::FromUtf8(reinterpret_cast<const char*>(s)) : std::u16string(); }

// Nothing outside the document is ever read: every external entity or DTD that libxml2 might
// ask for is refused, whatever the options of a parse.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }
void IgnoreError(void*, xmlErrorPtr) {}

void InitLibxml() {
  static std::once_flag once;
  // The entity loader is global to libxml2, so it is set once per process, before the first
  // document is created.
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalEntity);
  });
}

// One tree and the nodes that hang outside it: nodes created and not (yet) linked, and nodes
// unlinked by a replacement. Wrappers may still point at those, so they live as long as the
// tree and are freed with it.
struct DocState {
  xmlDocPtr doc = nullptr;
  bool hadDeclaration = false;
  // An entry stays here after its node is linked into the tree; the parent pointer at destruction
  // decides who frees it.
  std::vector<xmlNodePtr> loose;

  ~DocState() {
    // Decide first which loose nodes are roots: freeing one frees what hangs below it.
    std::vector<xmlNodePtr> roots;
    for (xmlNodePtr node : loose)
      if (!node->parent) roots.push_back(node);
    // Loose nodes go before the document, because xmlFreeNode looks into the node's document for
    // its string dictionary. Entries that have a parent are freed with that parent or with the
    // tree.
    for (xmlNodePtr node : roots) xmlFreeNode(node);
    if (doc) xmlFreeDoc(doc);
  }
};
using DocPtr = std::shared_ptr<DocState>;

DocPtr NewDocState() {
  auto state = std::make_shared<DocState>();
  state->doc = xmlNewDoc(X("1.0"));
  if (!state->doc) return nullptr;
  return state;
}

// Maps libxml2's node types to DOM ones. The 0 for the rest, such as declarations inside a DTD,
// means "not shown": child lists, sibling steps and XPath results leave such nodes out.
LONG NodeType(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE: return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
    case XML_TEXT_NODE: return NODE_TEXT;
    case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
    case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE: return NODE_COMMENT;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return NODE_DOCUMENT;
    case XML_DTD_NODE:
    case XML_DOCUMENT_TYPE_NODE: return NODE_DOCUMENT_TYPE;
    default: return 0;
  }
}

// Children that a DOM shows: an entity reference's children are the entity's own content,
// which is never shown (no entity is expanded).
xmlNodePtr FirstChild(xmlNodePtr node) {
  if (node->type == XML_ENTITY_REF_NODE || node->type == XML_ATTRIBUTE_DECL || node->type == XML_ENTITY_DECL)
    return nullptr;
  if (node->type == XML_DTD_NODE) return nullptr;
  return node->children;
}

// *value := a VT_BSTR of the UTF-8 text (overwritten, not cleared: the caller has cleared it).
HRESULT TextVariant(const std::string& utf8, win::VARIANT* value) {
  win::BSTR b = nullptr;
  HRESULT hr = detail::OutBstr(win::FromUtf8(utf8), &b);
  if (win::FAILED(hr)) return hr;
  // Set only once the string exists, so a failure leaves the VARIANT as the caller prepared it,
  // VT_EMPTY or VT_NULL.
  value->vt = win::VT_BSTR;
  value->bstrVal = b;
  return win::S_OK;
}

// Appends text and CDATA in document order, going down through elements. For
// <a>x<b>y</b><!--z--></a> the result is "xy": comments, processing instructions and entity
// references add nothing.
void GatherText(xmlNodePtr node, std::string* out) {
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    if (node->content) out->append(reinterpret_cast<const char*>(node->content));
    return;
  }
  if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE && node->type != XML_ATTRIBUTE_NODE)
    return;
  for (xmlNodePtr child = FirstChild(node); child; child = child->next) GatherText(child, out);
}

// Climbs from node to the top of its tree. appendChild uses it to refuse a node that already
// contains the target, which would close a cycle and hang every later walk.
bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr node) {
  for (xmlNodePtr p = node; p; p = p->parent)
    if (p == candidate) return true;
  return false;
}

// Links child as the last child of parent by hand: libxml2's own functions merge adjacent text
// nodes and free the merged one, which would leave a wrapper pointing at freed memory.
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

// Declared early because lists and node methods hand out wrappers, while the wrapper classes are
// built on top of those methods.
HRESULT Wrap(const DocPtr& state, xmlNodePtr node, IXMLDOMNode** out);

// A snapshot of the nodes found when it was made: later changes to the tree neither add nor remove
// entries. Its state reference keeps even nodes that have since been unlinked alive.
class NodeList final : public ComObject<NodeList, IXMLDOMNodeList> {
 public:
  NodeList(DocPtr state, std::vector<xmlNodePtr> nodes) : state_(std::move(state)), nodes_(std::move(nodes)) {}

  HRESULT get_length(LONG* length) override {
    if (!length) return win::E_POINTER;
    *length = static_cast<LONG>(nodes_.size());
    return win::S_OK;
  }
  HRESULT get_item(LONG index, IXMLDOMNode** node) override {
    if (!node) return win::E_POINTER;
    *node = nullptr;
    // An index out of range, negative ones included, is no error: it gives S_FALSE and a null
    // node.
    if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return win::S_FALSE;
    return Wrap(state_, nodes_[index], node);
  }
  HRESULT nextNode(IXMLDOMNode** node) override {
    if (!node) return win::E_POINTER;
    *node = nullptr;
    if (cursor_ >= nodes_.size()) return win::S_FALSE;
    // Only nextNode moves the cursor; get_item leaves it alone, so both can be mixed.
    return Wrap(state_, nodes_[cursor_++], node);
  }
  HRESULT reset() override {
    cursor_ = 0;
    return win::S_OK;
  }

 private:
  DocPtr state_;
  std::vector<xmlNodePtr> nodes_;
  size_t cursor_ = 0;
};

HRESULT MakeList(const DocPtr& state, std::vector<xmlNodePtr> nodes, IXMLDOMNodeList** out) {
  auto list = MakeObject<NodeList>(state, std::move(nodes));
  if (!list) return win::E_OUTOFMEMORY;
  *out = list.Detach();
  return win::S_OK;
}

// Answered (through QueryInterface with its id) by every node wrapper of this file: gives the
// document state and the node. Not a COM interface: Access undoes the reference at once.
struct INodeAccess {
  static constexpr win::GUID kAccessIID = detail::HostObjectInterfaceId(0x007F);
  virtual DocState* State() = 0;
  virtual xmlNodePtr Node() = 0;

 protected:
  ~INodeAccess() = default;
};

// The wrapper behind a node of this file, or NULL; the caller holds the node.
INodeAccess* Access(win::IUnknown* node) {
  void* p = nullptr;
  if (!node || win::FAILED(node->QueryInterface(INodeAccess::kAccessIID, &p)) || !p) return nullptr;
  // Gives back the reference that QueryInterface added. The pointer stays usable only because the
  // caller holds the node meanwhile.
  node->Release();
  return static_cast<INodeAccess*>(p);
}

// The IXMLDOMNode part shared by every wrapper; Base is the wrapper's most derived interface.
template <class Base>
class NodeImpl : public Base, public INodeAccess {
 public:
  DocState* State() override { return state_.get(); }
  xmlNodePtr Node() override { return node_; }

  HRESULT get_nodeName(win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    std::u16string text;
    switch (node_->type) {
      case XML_TEXT_NODE: text = u"#text"; break;
      case XML_CDATA_SECTION_NODE: text = u"#cdata-section"; break;
      case XML_COMMENT_NODE: text = u"#comment"; break;
      case XML_DOCUMENT_NODE: text = u"#document"; break;
      case XML_ELEMENT_NODE:
      case XML_ATTRIBUTE_NODE:
        // xmlAttr and xmlNode share their layout up to ns, so this read holds for attributes as
        // well. With prefix "a" and name "b" the result is "a:b"; without a prefix it is "b".
        if (node_->ns && node_->ns->prefix) text = U(node_->ns->prefix) + u":";
        text += U(node_->name);
        break;
      default: text = U(node_->name); break;
    }
    return detail::OutBstr(text, name);
  }
  HRESULT get_nodeValue(win::VARIANT* value) override {
    if (!value) return win::E_POINTER;
    win::VariantClear(value);
    std::string text;
    switch (node_->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        if (node_->content) text = reinterpret_cast<const char*>(node_->content);
        break;
      case XML_ATTRIBUTE_NODE: GatherText(node_, &text); break;
      // Elements, documents and the remaining kinds have no value of their own: VT_NULL with S_OK,
      // not an empty string.
      default: value->vt = win::VT_NULL; return win::S_OK;
    }
    return TextVariant(text, value);
  }
  HRESULT get_nodeType(LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = NodeType(node_);
    return win::S_OK;
  }
  HRESULT get_parentNode(IXMLDOMNode** parent) override { return Out(node_->parent, parent); }
  HRESULT get_childNodes(IXMLDOMNodeList** children) override {
    if (!children) return win::E_POINTER;
    *children = nullptr;
    std::vector<xmlNodePtr> nodes;
    // Walks the raw sibling chain and drops the nodes that NodeType does not show, as
    // get_firstChild and get_nextSibling do, so both ways of walking meet the same children.
    for (xmlNodePtr child = FirstChild(node_); child; child = child->next)
      if (NodeType(child)) nodes.push_back(child);
    return MakeList(state_, std::move(nodes), children);
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override {
    xmlNodePtr first = FirstChild(node_);
    while (first && !NodeType(first)) first = first->next;
    return Out(first, child);
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
    xmlNodePtr next = node_->type == XML_DOCUMENT_NODE ? nullptr : node_->next;
    while (next && !NodeType(next)) next = next->next;
    return Out(next, sibling);
  }
  HRESULT get_text(win::BSTR* text) override {
    if (!text) return win::E_POINTER;
    std::string utf8;
    // GatherText skips comments and processing instructions, so that they do not leak into an
    // element's text; asked directly, they give their own content.
    if (node_->type == XML_COMMENT_NODE || node_->type == XML_PI_NODE) {
      if (node_->content) utf8 = reinterpret_cast<const char*>(node_->content);
    } else {
      GatherText(node_, &utf8);
    }
    return detail::OutBstr(win::FromUtf8(utf8), text);
  }
  HRESULT put_text(LPCOLESTR text) override {
    std::string utf8 = detail::XmlSafeUtf8(detail::Text(text));
    if (node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE || node_->type == XML_COMMENT_NODE) {
      // Changes the content inside the same node, so other wrappers of it stay valid and see the
      // new text.
      xmlNodeSetContentLen(node_, X(utf8), static_cast<int>(utf8.size()));
      return win::S_OK;
    }
    if (node_->type != XML_ELEMENT_NODE) return win::E_FAIL;
    // Created before the old children are unlinked, so that running out of memory leaves the
    // element as it was.
    xmlNodePtr textNode = xmlNewDocTextLen(state_->doc, X(utf8), static_cast<int>(utf8.size()));
    if (!textNode) return win::E_OUTOFMEMORY;
    // The old children are unlinked, not freed: wrappers may still hold them.
    while (xmlNodePtr child = node_->children) {
      // Unlinking moves node_->children on to the next child, which ends the loop, and clears the
      // child's parent, which lets DocState free it as a root.
      xmlUnlinkNode(child);
      state_->loose.push_back(child);
    }
    LinkLast(node_, textNode);
    return win::S_OK;
  }
  HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) override {
    KEST_HOST_HOOK("DOMNode.appendChild");
    if (appended) *appended = nullptr;
    if (!child) return win::E_INVALIDARG;
    INodeAccess* access = Access(child);
    // A node of another state is refused because each DocState frees its own tree; a node linked
    // across would be freed by one while the other still used it. Nodes obtained before a reload
    // therefore no longer fit the reloaded document.
    if (!access || access->State() != state_.get()) return win::E_INVALIDARG;
    xmlNodePtr node = access->Node();
    bool allowedChild = node->type == XML_ELEMENT_NODE || node->type == XML_TEXT_NODE ||
                        node->type == XML_CDATA_SECTION_NODE || node->type == XML_COMMENT_NODE ||
                        node->type == XML_PI_NODE;
    if (!allowedChild || IsAncestorOrSelf(node, node_)) return win::E_INVALIDARG;
    if (node_->type == XML_DOCUMENT_NODE) {
      // A document takes no text and at most one root element; comments and processing
      // instructions may stand beside the root.
      if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) return win::E_INVALIDARG;
      if (node->type == XML_ELEMENT_NODE && xmlDocGetRootElement(state_->doc)) return win::E_INVALIDARG;
    } else if (node_->type != XML_ELEMENT_NODE) {
      return win::E_INVALIDARG;
    }
    // A node already in a tree is moved, not copied. LinkLast would otherwise leave its former
    // neighbours pointing at it.
    if (node->parent) xmlUnlinkNode(node);
    LinkLast(node_, node);
    if (appended) {
      *appended = child;
      child->AddRef();
    }
    return win::S_OK;
  }
  HRESULT selectSingleNode(LPCOLESTR xpath, IXMLDOMNode** node) override {
    if (!node) return win::E_POINTER;
    *node = nullptr;
    std::vector<xmlNodePtr> nodes;
    HRESULT hr = Select(xpath, &nodes);
    if (win::FAILED(hr)) return hr;
    // No match is S_FALSE with a null node; a bad expression is a failure from Select.
    if (nodes.empty()) return win::S_FALSE;
    return Wrap(state_, nodes.front(), node);
  }
  HRESULT selectNodes(LPCOLESTR xpath, IXMLDOMNodeList** list) override {
    KEST_HOST_HOOK("DOMNode.selectNodes");
    if (!list) return win::E_POINTER;
    *list = nullptr;
    std::vector<xmlNodePtr> nodes;
    HRESULT hr = Select(xpath, &nodes);
    if (win::FAILED(hr)) return hr;
    return MakeList(state_, std::move(nodes), list);
  }
  HRESULT get_xml(win::BSTR* xml) override {
    if (!xml) return win::E_POINTER;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return win::E_OUTOFMEMORY;
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
    if (!save) {
      xmlBufferFree(buffer);
      return win::E_OUTOFMEMORY;
    }
    if (node_->type == XML_DOCUMENT_NODE)
      xmlSaveDoc(save, reinterpret_cast<xmlDocPtr>(node_));
    else
      xmlSaveTree(save, node_);
    // Closing flushes the writer into the buffer, so the content may be read only after it.
    xmlSaveClose(save);
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return detail::OutBstr(win::FromUtf8(text), xml);
  }

 protected:
  NodeImpl() = default;
  virtual ~NodeImpl() = default;

  HRESULT Out(xmlNodePtr node, IXMLDOMNode** out) {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    // The common exit for parent, child and sibling steps: running off the tree gives S_FALSE and
    // null, so a caller can loop until it sees that.
    if (!node || !NodeType(node)) return win::S_FALSE;
    return Wrap(state_, node, out);
  }

  HRESULT Select(LPCOLESTR xpath, std::vector<xmlNodePtr>* nodes) {
    if (!xpath || !*xpath) return win::E_INVALIDARG;
    std::string expression = win::ToUtf8(xpath);
    xmlXPathContextPtr context = xmlXPathNewContext(state_->doc);
    if (!context) return win::E_OUTOFMEMORY;
    // Relative expressions start at this node, while a leading "/" starts at the document. No
    // namespace prefixes are registered, so an expression that uses one fails.
    context->node = node_;
    // Without a handler of its own the context would report a bad expression through libxml2's
    // default output.
    context->error = IgnoreError;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(expression), context);
    HRESULT hr = win::S_OK;
    // Only node sets count: an expression such as count(item) evaluates to a number and is
    // answered with E_INVALIDARG.
    if (!result || result->type != XPATH_NODESET) {
      hr = win::E_INVALIDARG;
    } else if (result->nodesetval) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlNodePtr n = result->nodesetval->nodeTab[i];
        // Namespace nodes are not xmlNode records; they are never handed out.
        if (n && n->type != XML_NAMESPACE_DECL && NodeType(n)) nodes->push_back(n);
      }
    }
    // Frees the result set but not the tree nodes in it, so the pointers collected above stay
    // good.
    if (result) xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return hr;
  }

  DocPtr state_;
  xmlNodePtr node_ = nullptr;
};

// A wrapper object; Base is its most derived interface, IXMLDOMNode and the node access are
// answered besides.
template <class Derived, class Base>
class NodeObject : public ComObject<Derived, NodeImpl<Base>> {
 public:
  NodeObject() = default;
  NodeObject(DocPtr state, xmlNodePtr node) {
    this->state_ = std::move(state);
    this->node_ = node;
  }
  // Each cast picks the exact base before the pointer becomes void*. The two bases lie at
  // different addresses in the object, and Access casts the void* straight back to INodeAccess.
  void* QueryOther(win::REFIID iid) {
    if (iid == IXMLDOMNode::kIID) return static_cast<IXMLDOMNode*>(this);
    if (iid == INodeAccess::kAccessIID) return static_cast<INodeAccess*>(this);
    return nullptr;
  }
};

// A new wrapper of class T for the node, handed out as I.
template <class T, class I>
HRESULT NewWrapper(const DocPtr& state, xmlNodePtr node, I** out) {
  auto p = MakeObject<T>(state, node);
  if (!p) return win::E_OUTOFMEMORY;
  *out = p.Detach();
  return win::S_OK;
}

class DOMNode final : public NodeObject<DOMNode, IXMLDOMNode> {
 public:
  using NodeObject::NodeObject;
};

class DOMText final : public NodeObject<DOMText, IXMLDOMText> {
 public:
  using NodeObject::NodeObject;
};

class DOMElement final : public NodeObject<DOMElement, IXMLDOMElement> {
 public:
  using NodeObject::NodeObject;

  HRESULT get_tagName(win::BSTR* name) override { return get_nodeName(name); }
  HRESULT getAttribute(LPCOLESTR name, win::VARIANT* value) override {
    if (!value) return win::E_POINTER;
    win::VariantClear(value);
    // Set before the lookups, so a missing name or attribute leaves VT_NULL in the caller's
    // VARIANT.
    value->vt = win::VT_NULL;
    if (!name) return win::E_INVALIDARG;
    xmlAttrPtr attribute = xmlHasProp(node_, X(win::ToUtf8(name)));
    // xmlHasProp can also answer with a default declared in the DTD, which is a declaration and
    // not an attribute node; it counts as missing.
    if (!attribute || attribute->type != XML_ATTRIBUTE_NODE) return win::S_FALSE;
    // Only the attribute's own text: an entity reference inside it is not expanded.
    std::string text;
    for (xmlNodePtr child = attribute->children; child; child = child->next)
      if (child->type == XML_TEXT_NODE && child->content) text += reinterpret_cast<const char*>(child->content);
    return TextVariant(text, value);
  }
  HRESULT setAttribute(LPCOLESTR name, const win::VARIANT& value) override {
    std::string attributeName = win::ToUtf8(name);
    if (attributeName.empty() || xmlValidateName(X(attributeName), 0) != 0) return win::E_INVALIDARG;
    win::VARIANT text;
    win::VariantInit(&text);
    // Lets callers pass numbers and other simple values: a VT_I4 of 5 is stored as "5". A value
    // with no string form fails here, before the element is touched.
    HRESULT hr = win::VariantChangeType(&text, &value, 0, win::VT_BSTR);
    if (win::FAILED(hr)) return hr;
    std::string utf8 = detail::XmlSafeUtf8(detail::Text(text.bstrVal));
    win::VariantClear(&text);
    return xmlSetProp(node_, X(attributeName), X(utf8)) ? win::S_OK : win::E_OUTOFMEMORY;
  }
};

// Makes a new wrapper on each call, so interface pointers cannot be compared to tell whether two
// nodes are the same. A document node reached through get_parentNode comes back as a plain
// DOMNode, not as a DOMDocument.
HRESULT Wrap(const DocPtr& state, xmlNodePtr node, IXMLDOMNode** out) {
  *out = nullptr;
  if (node->type == XML_ELEMENT_NODE) return NewWrapper<DOMElement>(state, node, out);
  if (node->type == XML_TEXT_NODE) return NewWrapper<DOMText>(state, node, out);
  return NewWrapper<DOMNode>(state, node, out);
}

// Looks at the raw bytes, because the parsed tree does not plainly tell whether a declaration was
// written; save uses the answer to write one or leave it out.
bool StartsWithDeclaration(const std::vector<uint8_t>& bytes) {
  size_t i = 0;
  // Skips a UTF-8 mark. i is 3 only when there are at least 3 bytes, so the subtraction below
  // cannot wrap.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  static const char kDecl[] = "<?xml";
  if (bytes.size() - i >= 5 && std::equal(kDecl, kDecl + 5, bytes.begin() + static_cast<std::ptrdiff_t>(i)))
    return true;
  // UTF-16 text with a byte order mark and a declaration.
  if (bytes.size() >= 12 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    // lo is the place of the low byte in each pair: 0 after FF FE, 1 after FE FF. The 12 bytes
    // asked for are the mark and five pairs, so in little endian "<" must be 3C 00 at bytes 2 and
    // 3.
    size_t lo = bytes[0] == 0xFF ? 0 : 1;
    for (size_t k = 0; k < 5; ++k)
      if (bytes[2 + 2 * k + lo] != static_cast<uint8_t>(kDecl[k]) || bytes[2 + 2 * k + (1 - lo)] != 0) return false;
    return true;
  }
  return false;
}

class DOMDocument final : public NodeObject<DOMDocument, IXMLDOMDocument> {
 public:
  DOMDocument() {
    InitLibxml();
    state_ = NewDocState();
    // The document acts as a node itself, so the shared node methods run on it; each change of
    // state_ has to reset node_ too.
    node_ = state_ ? reinterpret_cast<xmlNodePtr>(state_->doc) : nullptr;
  }

  HRESULT get_documentElement(IXMLDOMElement** element) override {
    if (!element) return win::E_POINTER;
    *element = nullptr;
    xmlNodePtr root = xmlDocGetRootElement(state_->doc);
    if (!root) return win::S_FALSE;
    return NewWrapper<DOMElement>(state_, root, element);
  }
  HRESULT putref_documentElement(IXMLDOMElement* element) override {
    if (!element) return win::E_INVALIDARG;
    INodeAccess* access = Access(element);
    if (!access || access->State() != state_.get()) return win::E_INVALIDARG;
    xmlNodePtr node = access->Node();
    if (node->type != XML_ELEMENT_NODE) return win::E_INVALIDARG;
    xmlNodePtr old = xmlDocGetRootElement(state_->doc);
    if (old == node) return win::S_OK;
    // The new root may sit below the old one, so it is taken out first. If b inside root a becomes
    // the root, a is set aside without b.
    if (node->parent) xmlUnlinkNode(node);
    if (old) {
      xmlReplaceNode(old, node);
      // xmlReplaceNode unlinks the old root but does not free it, so from here on the state owns
      // it.
      state_->loose.push_back(old);
    } else {
      LinkLast(node_, node);
    }
    return win::S_OK;
  }
  HRESULT createElement(LPCOLESTR tagName, IXMLDOMElement** element) override {
    KEST_HOST_HOOK("DOMDocument.createElement");
    if (!element) return win::E_POINTER;
    *element = nullptr;
    std::string name = win::ToUtf8(tagName);
    // Refuses names that XML does not allow, such as "1a" or "a b", which would make the saved
    // file unreadable.
    if (name.empty() || xmlValidateName(X(name), 0) != 0) return win::E_INVALIDARG;
    xmlNodePtr node = xmlNewDocNode(state_->doc, nullptr, X(name), nullptr);
    if (!node) return win::E_OUTOFMEMORY;
    // Registered before the wrapper is made: if that fails, the node is still freed with the tree.
    state_->loose.push_back(node);
    return NewWrapper<DOMElement>(state_, node, element);
  }
  HRESULT createTextNode(LPCOLESTR text, IXMLDOMText** node) override {
    if (!node) return win::E_POINTER;
    *node = nullptr;
    std::string utf8 = detail::XmlSafeUtf8(detail::Text(text));
    xmlNodePtr textNode = xmlNewDocTextLen(state_->doc, X(utf8), static_cast<int>(utf8.size()));
    if (!textNode) return win::E_OUTOFMEMORY;
    state_->loose.push_back(textNode);
    return NewWrapper<DOMText>(state_, textNode, node);
  }
  HRESULT load(const win::VARIANT& source, win::VARIANT_BOOL* loaded) override {
    KEST_HOST_HOOK("DOMDocument.load");
    if (loaded) *loaded = win::VARIANT_FALSE;
    const win::VARIANT* v = &source;
    // Follows one level of reference, the form in which script callers often pass a variable.
    if (v->vt == (win::VT_VARIANT | win::VT_BYREF) && v->pvarVal) v = v->pvarVal;
    if (v->vt != win::VT_BSTR || !v->bstrVal || !*v->bstrVal) return win::E_INVALIDARG;
    std::vector<uint8_t> bytes;
    // An unreadable file counts as a failed load: S_FALSE and an empty document. A wrong argument,
    // refused above, leaves the current document alone.
    if (win::FAILED(detail::ReadWholeFile(v->bstrVal, &bytes))) return Reset(loaded);
    return Parse(bytes, nullptr, loaded);
  }
  HRESULT loadXML(LPCOLESTR xml, win::VARIANT_BOOL* loaded) override {
    KEST_HOST_HOOK("DOMDocument.loadXML");
    if (loaded) *loaded = win::VARIANT_FALSE;
    std::string utf8 = win::ToUtf8(xml);
    std::vector<uint8_t> bytes(utf8.begin(), utf8.end());
    // The text is UTF-16 whatever its declaration says; it reaches libxml2 as UTF-8.
    return Parse(bytes, "UTF-8", loaded);
  }
  HRESULT save(const win::VARIANT& destination) override {
    KEST_HOST_HOOK("DOMDocument.save");
    const win::VARIANT* v = &destination;
    if (v->vt == (win::VT_VARIANT | win::VT_BYREF) && v->pvarVal) v = v->pvarVal;
    if (v->vt != win::VT_BSTR || !v->bstrVal || !*v->bstrVal) return win::E_INVALIDARG;
    if (!xmlDocGetRootElement(state_->doc)) return win::E_UNEXPECTED;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return win::E_OUTOFMEMORY;
    // A document that came without a declaration, or was built from nothing, is saved without one.
    // The output is UTF-8 whatever encoding was loaded.
    int options = XML_SAVE_AS_XML | (state_->hadDeclaration ? 0 : XML_SAVE_NO_DECL);
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", options);
    if (!save) {
      xmlBufferFree(buffer);
      return win::E_OUTOFMEMORY;
    }
    long rc = xmlSaveDoc(save, state_->doc);
    xmlSaveClose(save);
    // The file is touched only after the whole document was serialised, so a failure before this
    // point leaves it unchanged.
    HRESULT hr = rc < 0 ? win::E_FAIL
                        : detail::WriteWholeFile(v->bstrVal, xmlBufferContent(buffer),
                                                 static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return hr;
  }
  HRESULT put_async(win::VARIANT_BOOL value) override {
    // Only stored for get_async: load and loadXML finish parsing before they return, whatever the
    // value.
    async_ = value;
    return win::S_OK;
  }
  HRESULT get_async(win::VARIANT_BOOL* value) override {
    if (!value) return win::E_POINTER;
    *value = async_;
    return win::S_OK;
  }
  HRESULT put_preserveWhiteSpace(win::VARIANT_BOOL value) override {
    // Turns any nonzero value into VARIANT_TRUE. It takes effect at the next load, not on the tree
    // already there.
    preserveWhiteSpace_ = value ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT get_preserveWhiteSpace(win::VARIANT_BOOL* value) override {
    if (!value) return win::E_POINTER;
    *value = preserveWhiteSpace_;
    return win::S_OK;
  }

 private:
  // A failed load leaves an empty document, as the DOM does.
  HRESULT Reset(win::VARIANT_BOOL* loaded) {
    DocPtr fresh = NewDocState();
    if (!fresh) return win::E_OUTOFMEMORY;
    // Replaces only this object's reference; wrappers of the former document keep their tree
    // through their own.
    state_ = fresh;
    node_ = reinterpret_cast<xmlNodePtr>(state_->doc);
    if (loaded) *loaded = win::VARIANT_FALSE;
    return win::S_FALSE;
  }

  HRESULT Parse(const std::vector<uint8_t>& bytes, const char* encoding, win::VARIANT_BOOL* loaded) {
    // No DTD loading, no entity substitution, no network; errors stay quiet (the caller only
    // learns that the load failed).
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Drops text nodes made of nothing but white space, such as the indentation between elements,
    // so get_firstChild reaches the first element directly.
    if (!preserveWhiteSpace_) options |= XML_PARSE_NOBLANKS;
    // xmlReadMemory takes the size as an int, so larger input is refused rather than cut by the
    // cast.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return Reset(loaded);
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                  nullptr, encoding, options);
    if (!doc || !xmlDocGetRootElement(doc)) {
      if (doc) xmlFreeDoc(doc);
      return Reset(loaded);
    }
    auto state = std::make_shared<DocState>();
    state->doc = doc;
    // Noted now because the bytes are gone by the time save runs.
    state->hadDeclaration = StartsWithDeclaration(bytes);
    state_ = state;
    node_ = reinterpret_cast<xmlNodePtr>(doc);
    if (loaded) *loaded = win::VARIANT_TRUE;
    return win::S_OK;
  }

  win::VARIANT_BOOL async_ = win::VARIANT_TRUE;
  win::VARIANT_BOOL preserveWhiteSpace_ = win::VARIANT_FALSE;
};

}  // namespace

KEST_HOST_CLASS(CLSID_DOMDocument, DOMDocument)

}  // namespace host
