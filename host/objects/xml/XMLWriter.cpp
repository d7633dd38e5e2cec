/*
 * Produces UTF-8 XML piece by piece and pushes each piece into a stream as soon as it is made. A
 * caller attaches a stream first, then issues write calls; each call checks its arguments, lets
 * libxml2 append markup to a private memory buffer, and drains that buffer into the stream.
 * Attribute sets are filled separately and read back through their interface when a start element
 * is written. The memory stream can serve as the output and moves its bytes to and from files.
 */
#include "host/objects/xml/XMLWriter.h"

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cmath>
#include <vector>

#include "host/baldrin/detail/MemoryStreamObject.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/xml/XmlText.h"
#include "platform/text.h"

namespace host {
namespace {

using win::HRESULT;
using win::LPCOLESTR;

// The pointer stays valid only while the string lives. A temporary passed in a call lasts until
// that full expression ends, which is long enough for the libxml2 calls below.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// xmlValidateName returns 0 for a valid name, and its second argument of 0 forbids surrounding
// blanks. "a:b" passes because a Name may contain colons; "1a" does not.
bool IsXmlName(const std::string& name) { return !name.empty() && xmlValidateName(X(name), 0) == 0; }

class XMLAttributes final : public ComObject<XMLAttributes, IXMLAttributes> {
 public:
  struct Attribute {
    std::u16string name, namespaceUri, value;
  };

  HRESULT AddAttribute(LPCOLESTR name, LPCOLESTR namespaceUri, LPCOLESTR value) override {
    KEST_HOST_HOOK("XMLAttributes.AddAttribute");
    if (!IsXmlName(win::ToUtf8(name))) return win::E_INVALIDARG;
    try {
      // The strings are copied, so the caller's buffers need not outlive the call. An allocation
      // failure becomes an HRESULT here instead of an exception crossing the interface.
      attributes_.push_back(Attribute{detail::Text(name), detail::Text(namespaceUri), detail::Text(value)});
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  HRESULT get_Count(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(attributes_.size());
    return win::S_OK;
  }
  HRESULT GetAttribute(win::LONG index, win::BSTR* name, win::BSTR* namespaceUri, win::BSTR* value) override {
    if (!name || !namespaceUri || !value) return win::E_POINTER;
    *name = *namespaceUri = *value = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= attributes_.size()) return win::DISP_E_BADINDEX;
    const Attribute& a = attributes_[index];
    HRESULT hr = detail::OutBstr(a.name, name);
    if (win::SUCCEEDED(hr)) hr = detail::OutBstr(a.namespaceUri, namespaceUri);
    if (win::SUCCEEDED(hr)) hr = detail::OutBstr(a.value, value);
    if (win::FAILED(hr)) {
      win::SysFreeString(*name);
      win::SysFreeString(*namespaceUri);
      *name = *namespaceUri = nullptr;
    }
    return hr;
  }

 private:
  std::vector<Attribute> attributes_;
};

class XMLStream final : public detail::MemoryStreamObject<XMLStream, IXMLStream> {
 public:
  HRESULT SaveToFile(LPCOLESTR path) override {
    KEST_HOST_HOOK("XMLStream.SaveToFile");
    if (!path || !*path) return win::E_INVALIDARG;
    std::vector<uint8_t> content = Content();
    return detail::WriteWholeFile(path, content.data(), content.size());
  }
  HRESULT LoadFromFile(LPCOLESTR path) override {
    if (!path || !*path) return win::E_INVALIDARG;
    std::vector<uint8_t> content;
    // Read into a local vector first, so a failed read leaves the present content untouched.
    HRESULT hr = detail::ReadWholeFile(path, &content);
    if (win::FAILED(hr)) return hr;
    ReplaceContent(std::move(content));
    return win::S_OK;
  }
};

// libxml2's text writer builds the markup (escaping, element stack, attribute quoting) in a
// buffer; after every operation the buffer goes to the attached stream.
class XMLWriter final : public ComObject<XMLWriter, IXMLWriter> {
 public:
  XMLWriter() {
    buffer_ = xmlBufferCreate();
    if (buffer_) writer_ = xmlNewTextWriterMemory(buffer_, 0);
  }
  ~XMLWriter() override {
    // The writer goes first because freeing it can still flush pending output into the buffer.
    if (writer_) xmlFreeTextWriter(writer_);  // does not free the buffer
    if (buffer_) xmlBufferFree(buffer_);
  }

  HRESULT WriteTo(win::IStream* stream) override {
    KEST_HOST_HOOK("XMLWriter.WriteTo");
    if (!stream) return win::E_POINTER;
    if (!writer_) return win::E_OUTOFMEMORY;
    // Replaces any earlier stream. The element stack and the open count carry over, so later
    // output simply continues in the new stream.
    stream_ = win::ComPtr<win::IStream>(stream);
    return win::S_OK;
  }
  HRESULT WriteXMLDeclaration() override {
    KEST_HOST_HOOK("XMLWriter.WriteXMLDeclaration");
    // Written raw because xmlTextWriterStartDocument would add a line break after the declaration.
    return Run([&] { return xmlTextWriterWriteRaw(writer_, X("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")); });
  }
  HRESULT WriteRaw(LPCOLESTR text) override {
    KEST_HOST_HOOK("XMLWriter.WriteRaw");
    std::string utf8 = win::ToUtf8(text);
    // Empty text never reaches libxml2, so a pending start tag stays unclosed and can still end as
    // an empty-element tag. WriteText with empty text does close it.
    if (utf8.empty()) return CheckAttached();
    return Run([&] { return xmlTextWriterWriteRaw(writer_, X(utf8)); });
  }
  HRESULT WriteStartElement(LPCOLESTR name, LPCOLESTR namespaceUri, IXMLAttributes* attributes,
                            win::VARIANT_BOOL isEmpty) override {
    KEST_HOST_HOOK("XMLWriter.WriteStartElement");
    std::string element = win::ToUtf8(name);
    if (!IsXmlName(element)) return win::E_INVALIDARG;
    std::string ns = detail::XmlSafeUtf8(detail::Text(namespaceUri));
    struct Attr {
      std::string name, ns, value;
    };
    // All attributes are fetched and checked before libxml2 is touched, so a bad name or a failing
    // attribute set leaves the output unchanged.
    std::vector<Attr> attrs;
    if (attributes) {
      win::LONG count = 0;
      HRESULT hr = attributes->get_Count(&count);
      if (win::FAILED(hr)) return hr;
      for (win::LONG i = 0; i < count; ++i) {
        win::BSTR n = nullptr, u = nullptr, v = nullptr;
        hr = attributes->GetAttribute(i, &n, &u, &v);
        if (win::FAILED(hr)) return hr;
        attrs.push_back(Attr{win::ToUtf8(n), detail::XmlSafeUtf8(detail::Text(u)), detail::XmlSafeUtf8(detail::Text(v))});
        win::SysFreeString(n);
        win::SysFreeString(u);
        win::SysFreeString(v);
        // Tested only after the three strings are freed, so this return leaks nothing.
        if (!IsXmlName(attrs.back().name)) return win::E_INVALIDARG;
      }
    }
    // For a non-empty element libxml2 leaves the start tag open: its closing bracket reaches the
    // stream with the next operation that writes content or ends the element.
    HRESULT hr = Run([&] {
      int rc = ns.empty() ? xmlTextWriterStartElement(writer_, X(element))
                          : xmlTextWriterStartElementNS(writer_, nullptr, X(element), X(ns));
      for (size_t i = 0; rc >= 0 && i < attrs.size(); ++i) {
        const Attr& a = attrs[i];
        rc = a.ns.empty() ? xmlTextWriterWriteAttribute(writer_, X(a.name), X(a.value))
                          : xmlTextWriterWriteAttributeNS(writer_, X(std::string("ns") + std::to_string(i)),
                                                          X(a.name), X(a.ns), X(a.value));
      }
      // Ending the element while its start tag is still open yields the short empty form.
      if (rc >= 0 && isEmpty) rc = xmlTextWriterEndElement(writer_);
      return rc;
    });
    // Empty elements are already closed and do not count: after one at top level, open_ is still 0
    // and WriteEndElement answers E_UNEXPECTED.
    if (win::SUCCEEDED(hr) && !isEmpty) ++open_;
    return hr;
  }
  HRESULT WriteText(LPCOLESTR text) override {
    KEST_HOST_HOOK("XMLWriter.WriteText");
    std::string utf8 = detail::XmlSafeUtf8(detail::Text(text));
    return Run([&] { return xmlTextWriterWriteString(writer_, X(utf8)); });
  }
  HRESULT WriteBoolean(win::VARIANT_BOOL value) override {
    KEST_HOST_HOOK("XMLWriter.WriteBoolean");
    const char* text = value ? "true" : "false";
    return Run([&] { return xmlTextWriterWriteString(writer_, reinterpret_cast<const xmlChar*>(text)); });
  }
  HRESULT WriteNumber(double value) override {
    KEST_HOST_HOOK("XMLWriter.WriteNumber");
    // NaN and infinities are refused before anything is written.
    if (!std::isfinite(value)) return win::E_INVALIDARG;
    std::string text = win::ToUtf8(win::DoubleToText(value));
    return Run([&] { return xmlTextWriterWriteString(writer_, X(text)); });
  }
  HRESULT WriteInteger(win::LONGLONG value) override {
    KEST_HOST_HOOK("XMLWriter.WriteInteger");
    std::string text = std::to_string(value);
    return Run([&] { return xmlTextWriterWriteString(writer_, X(text)); });
  }
  HRESULT WriteEndElement() override {
    KEST_HOST_HOOK("XMLWriter.WriteEndElement");
    if (open_ == 0) return win::E_UNEXPECTED;
    HRESULT hr = Run([&] { return xmlTextWriterEndElement(writer_); });
    if (win::SUCCEEDED(hr)) --open_;
    return hr;
  }
  HRESULT WriteNewLine() override {
    KEST_HOST_HOOK("XMLWriter.WriteNewLine");
    return Run([&] { return xmlTextWriterWriteRaw(writer_, X("\n")); });
  }

 private:
  // Every write passes through here, so writing before WriteTo gives E_UNEXPECTED, and a libxml2
  // allocation that failed in the constructor shows up as E_OUTOFMEMORY.
  HRESULT CheckAttached() const {
    if (!writer_) return win::E_OUTOFMEMORY;
    return stream_ ? win::S_OK : win::E_UNEXPECTED;
  }

  // Runs one libxml2 operation and hands what it produced to the stream.
  template <class Op>
  HRESULT Run(Op op) {
    HRESULT hr = CheckAttached();
    if (win::FAILED(hr)) return hr;
    // The flush moves libxml2's own pending output into buffer_; without it the length read below
    // could miss part of this operation.
    if (op() < 0 || xmlTextWriterFlush(writer_) < 0) return win::E_FAIL;
    const xmlChar* content = xmlBufferContent(buffer_);
    int size = xmlBufferLength(buffer_);
    if (size > 0) {
      win::ULONG written = 0;
      hr = stream_->Write(content, static_cast<win::ULONG>(size), &written);
      // Emptied before the result is checked, so bytes of a failed write are not sent again with
      // the next operation.
      xmlBufferEmpty(buffer_);
      if (win::FAILED(hr)) return hr;
      // A stream may report success yet take fewer bytes; that counts as a failure too.
      if (written != static_cast<win::ULONG>(size)) return win::STG_E_WRITEFAULT;
    }
    return win::S_OK;
  }

  xmlBufferPtr buffer_ = nullptr;
  xmlTextWriterPtr writer_ = nullptr;
  win::ComPtr<win::IStream> stream_;
  // Elements started but not yet ended, kept beside libxml2's own stack so that an unmatched end
  // is refused before calling it.
  int open_ = 0;
};

}  // namespace

// The classes sit in an unnamed namespace, so other source files cannot name them and work with
// the CLSIDs and interfaces from the header.
KEST_HOST_CLASS(CLSID_XMLAttributes, XMLAttributes)
KEST_HOST_CLASS(CLSID_XMLWriter, XMLWriter)
KEST_HOST_CLASS(CLSID_XMLStream, XMLStream)

}  // namespace host
