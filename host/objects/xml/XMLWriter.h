#pragma once

// The host's XML writer with its output stream and attribute set. The writer writes UTF-8 XML
// into the stream it is attached to, operation by operation: a start element, its text, its
// end, a line break. Texts are escaped; characters XML 1.0 cannot carry (control characters
// other than tab, line feed and carriage return, U+FFFE and U+FFFF, lone surrogates) are written
// as U+FFFD, so the output is always well-formed. Names must be XML names (E_INVALIDARG).
// Nothing is indented by the writer itself.
//
// Hookable operations: "XMLWriter.<method>" for every method below (for example
// "XMLWriter.WriteStartElement"), "XMLStream.SaveToFile", "XMLAttributes.AddAttribute".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Attributes of one start element, in the order added.
struct IXMLAttributes : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0060)
  // namespaceUri may be null or empty (no namespace).
  virtual win::HRESULT AddAttribute(win::LPCOLESTR name, win::LPCOLESTR namespaceUri, win::LPCOLESTR value) = 0;
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT GetAttribute(win::LONG index, win::BSTR* name, win::BSTR* namespaceUri, win::BSTR* value) = 0;
};

struct IXMLWriter : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0061)
  // Attaches the output (one reference held). E_POINTER for null.
  virtual win::HRESULT WriteTo(win::IStream* stream) = 0;
  // <?xml version="1.0" encoding="UTF-8"?> (no line break).
  virtual win::HRESULT WriteXMLDeclaration() = 0;
  // The text as it is, unescaped (a processing instruction, say).
  virtual win::HRESULT WriteRaw(win::LPCOLESTR text) = 0;
  // A namespace writes an xmlns attribute on the element; isEmpty ends the element at once.
  virtual win::HRESULT WriteStartElement(win::LPCOLESTR name, win::LPCOLESTR namespaceUri, IXMLAttributes* attributes,
                                         win::VARIANT_BOOL isEmpty) = 0;
  virtual win::HRESULT WriteText(win::LPCOLESTR text) = 0;
  virtual win::HRESULT WriteBoolean(win::VARIANT_BOOL value) = 0;  // "true" (non-zero) or "false"
  // The shortest text that reads back as the same double; E_INVALIDARG for NaN and infinities.
  virtual win::HRESULT WriteNumber(double value) = 0;
  virtual win::HRESULT WriteInteger(win::LONGLONG value) = 0;
  // Ends the innermost open element; E_UNEXPECTED when none is open.
  virtual win::HRESULT WriteEndElement() = 0;
  virtual win::HRESULT WriteNewLine() = 0;  // "\n"
};

// An in-memory output for the writer: it answers IStream, and saves what was written to a file.
struct IXMLStream : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0062)
  // Writes the whole content to the file (replacing it); a failed write leaves no file behind.
  virtual win::HRESULT SaveToFile(win::LPCOLESTR path) = 0;
  virtual win::HRESULT LoadFromFile(win::LPCOLESTR path) = 0;  // replaces the content
};

inline constexpr win::CLSID CLSID_XMLAttributes = detail::HostObjectClassId(0x0060);
inline constexpr win::CLSID CLSID_XMLWriter = detail::HostObjectClassId(0x0061);
inline constexpr win::CLSID CLSID_XMLStream = detail::HostObjectClassId(0x0062);

}  // namespace host
