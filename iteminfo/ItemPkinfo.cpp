/*
 * Builds the item file's XML in a stream and puts it on disk only as the last step, so a failure
 * on the way touches no file. WriteItemPkinfo drives the work: it ties an XML writer to the
 * stream, writes the prolog and the root element, then the fields in a fixed order. PkinfoWriter
 * wraps that writer, and the list helpers write through it, passing back the first failure. Text
 * reaches the XML through XmlSafeText, while the stylesheet line goes in raw and relies on the
 * host name check behind PortalWebUrl.
 */
#include "iteminfo/ItemPkinfo.h"

#include <vector>

#include "archive/PrivateFiles.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/KESTLocale.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/xml/XMLWriter.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/system.h"

namespace kest {

namespace {

// ASCII only, so accented letters, '_', '/', '@', '%' and quotes are all refused.
bool IsHostNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-';
}

// A host name with an optional port, nothing that could leave the URL's authority.
bool IsPlainWebHost(std::u16string_view text) {
  // The limit covers the whole text, port included.
  if (text.empty() || text.size() > 253) return false;
  size_t colon = text.find(u':');
  // Without a colon, substr runs to the end and the whole text is the name.
  std::u16string_view name = text.substr(0, colon);
  if (name.empty() || name.front() == u'.' || name.front() == u'-') return false;
  for (char16_t c : name)
    if (!IsHostNameChar(c)) return false;
  if (colon == std::u16string_view::npos) return true;
  // A second colon lands in the port and fails the digit test: "a:80:90" gives the port "80:90".
  std::u16string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char16_t c : port)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// The text of a locator value: a BSTR as it is, another type converted when it can be.
host::String LocatorValueText(const win::VARIANT& value) {
  if (value.vt == win::VT_BSTR) return host::String(value.bstrVal);
  host::Variant text;
  if (win::SUCCEEDED(win::VariantChangeType(text.put(), &value, 0, win::VT_BSTR)) && text.Is(win::VT_BSTR))
    return host::String(text.get()->bstrVal);
  // A value that cannot be converted becomes empty text, so WriteLocators still writes an empty
  // element for it.
  return {};
}

// Holds a plain pointer and no reference, so the caller's ComPtr must outlive this object.
class PkinfoWriter {
 public:
  explicit PkinfoWriter(host::IXMLWriter* writer) : w_(writer) {}

  win::HRESULT NewLine() { return w_->WriteNewLine(); }
  win::HRESULT Start(const char16_t* name, host::IXMLAttributes* attributes = nullptr) {
    return w_->WriteStartElement(name, nullptr, attributes, win::VARIANT_FALSE);
  }
  win::HRESULT End() { return w_->WriteEndElement(); }
  win::HRESULT Text(std::u16string_view text) {
    if (text.empty()) return win::S_OK;
    // The named local keeps the buffer behind c_str() alive during the call.
    host::String safe = XmlSafeText(text);
    return w_->WriteText(safe.c_str());
  }
  // start, text (when there is one), end, line break
  win::HRESULT Element(const char16_t* name, std::u16string_view text) {
    // Each step runs only if the one before succeeded, so the first failure is the one returned.
    win::HRESULT hr = Start(name);
    if (win::SUCCEEDED(hr)) hr = Text(text);
    if (win::SUCCEEDED(hr)) hr = End();
    if (win::SUCCEEDED(hr)) hr = NewLine();
    return hr;
  }
  win::HRESULT BooleanElement(const char16_t* name, bool value) {
    win::HRESULT hr = Start(name);
    if (win::SUCCEEDED(hr)) hr = w_->WriteBoolean(value ? win::VARIANT_TRUE : win::VARIANT_FALSE);
    if (win::SUCCEEDED(hr)) hr = End();
    if (win::SUCCEEDED(hr)) hr = NewLine();
    return hr;
  }

 private:
  host::IXMLWriter* w_;
};

// A list that is missing, empty or cannot be counted leaves the element out and counts as success;
// a failure to read an entry is returned.
win::HRESULT WriteDocumentTypes(PkinfoWriter& out, host::IStringArray* types) {
  if (!types) return win::S_OK;
  win::LONG count = 0;
  if (win::FAILED(types->get_Count(&count)) || count <= 0) return win::S_OK;
  KEST_TRY(out.Start(u"documenttypes"));
  KEST_TRY(out.NewLine());
  for (win::LONG i = 0; i < count; ++i) {
    host::BString text;
    KEST_TRY(types->get_Element(i, text.put()));
    KEST_TRY(out.Element(u"documenttype", text.view()));
  }
  KEST_TRY(out.End());
  return out.NewLine();
}

win::HRESULT WriteLocators(PkinfoWriter& out, host::IPropertySet* locators) {
  if (!locators) return win::S_OK;
  win::LONG count = 0;
  if (win::FAILED(locators->get_Count(&count)) || count <= 0) return win::S_OK;
  // GetAllProperties hands back both arrays, but only the values are written; locator names do not
  // reach the file.
  host::Variant names, values;
  KEST_TRY(locators->GetAllProperties(names.put(), values.put()));
  if (!values.Is(win::VT_ARRAY | win::VT_VARIANT) || !values.get()->parray) return win::E_UNEXPECTED;
  win::SAFEARRAY* array = values.get()->parray;
  // Both bounds are inclusive and the lower one need not be 0: bounds 1 and 2 give two values.
  win::LONG lower = 0, upper = -1;
  KEST_TRY(win::SafeArrayGetLBound(array, 1, &lower));
  KEST_TRY(win::SafeArrayGetUBound(array, 1, &upper));
  // The values are gathered before the start tag is written, so an empty array leaves no
  // "locators" element.
  std::vector<host::String> texts;
  for (win::LONG i = lower; i <= upper; ++i) {
    host::Variant value;
    KEST_TRY(win::SafeArrayGetElement(array, &i, value.put()));
    texts.push_back(LocatorValueText(*value.get()));
  }
  if (texts.empty()) return win::S_OK;
  KEST_TRY(out.Start(u"locators"));
  KEST_TRY(out.NewLine());
  for (const host::String& text : texts) {
    // Element is not used here because it would add a line break after each locator; these follow
    // one another on one line.
    KEST_TRY(out.Start(u"locator"));
    KEST_TRY(out.Text(text.u16()));
    KEST_TRY(out.End());
  }
  KEST_TRY(out.End());
  return out.NewLine();
}

}  // namespace

host::String XmlSafeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // A valid pair is copied whole and ++i skips its second half: D83D DE00 stays as it is. For
    // D83D followed by 'A', only D83D is replaced, and 'A' is examined on the next pass.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        out.push_back(c);
        out.push_back(text[++i]);
      } else {
        out.push_back(u'\uFFFD');
      }
      continue;
    }
    // A low surrogate that gets here has no partner and falls in the gap between the two ranges,
    // so it is replaced.
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
    out.push_back(allowed ? c : u'\uFFFD');
  }
  return host::String(std::move(out));
}

host::String PortalWebHost() {
  // Read on each call, so a changed setting applies to the next file written.
  std::u16string configured = win::GetEnvironmentText("KEST_PORTAL_WEB_HOST");
  if (IsPlainWebHost(configured)) return host::String(configured);
  return host::String(kDefaultPortalWebHost);
}

// The path is appended without escaping, so the caller must pass it ready for use in a URL.
host::String PortalWebUrl(std::u16string_view path) {
  host::String url(u"https://");
  url += PortalWebHost().u16();
  url += path;
  return url;
}

host::String ItemCultureName() {
  host::KESTLocale::Locale locale = host::KESTLocale::GetLocale();
  host::String culture(locale.language);
  // A setting that names a language only has no country to add.
  if (!locale.country.empty()) {
    culture += u'-';
    culture += locale.country;
  }
  return culture;
}

win::HRESULT WriteItemPkinfo(PackageItemInfo& info) {
  if (info.itemId.IsEmpty() || info.packagePath.IsEmpty() || info.pkinfoPath.IsEmpty()) return win::E_PENDING;

  win::ComPtr<host::IXMLWriter> writer;
  win::ComPtr<host::IXMLStream> stream;
  win::HRESULT hr = host::QvCreateInstance(host::CLSID_XMLWriter, &writer);
  if (win::FAILED(hr)) return hr;
  // A success code with a null pointer is still treated as failure, before the pointer is used.
  if (!writer) return win::E_FAIL;
  hr = host::QvCreateInstance(host::CLSID_XMLStream, &stream);
  if (win::FAILED(hr)) return hr;
  if (!stream) return win::E_FAIL;
  // The writer needs the IStream interface of the same object that SaveToFile is later called on.
  win::ComPtr<win::IStream> output = stream.As<win::IStream>();
  if (!output) return win::E_FAIL;
  KEST_TRY(writer->WriteTo(output.get()));

  PkinfoWriter out(writer.get());
  KEST_TRY(writer->WriteXMLDeclaration());
  KEST_TRY(out.NewLine());
  // WriteRaw does no escaping, so the quotes and brackets must be right here. The instruction has
  // to stand after the XML declaration and before the root element.
  host::String stylesheet = u"<?xml-stylesheet type=\"text/xsl\" href=\"" +
                            PortalWebUrl(u"/home/pkinfostylesheet.xsl") + u"\"?>";
  KEST_TRY(writer->WriteRaw(stylesheet.c_str()));
  KEST_TRY(out.NewLine());

  win::ComPtr<host::IXMLAttributes> attributes;
  hr = host::QvCreateInstance(host::CLSID_XMLAttributes, &attributes);
  if (win::FAILED(hr)) return hr;
  if (!attributes) return win::E_FAIL;
  // Attributes do not pass through PkinfoWriter::Text, so the culture is cleaned here.
  host::String culture = XmlSafeText(ItemCultureName().u16());
  KEST_TRY(attributes->AddAttribute(u"Culture", nullptr, culture.c_str()));
  KEST_TRY(out.Start(u"pkinfo", attributes.get()));
  KEST_TRY(out.NewLine());

  KEST_TRY(out.Element(u"ID", info.itemId.u16()));
  KEST_TRY(out.Element(u"name", info.packagePath.GetBaseName().u16()));
  KEST_TRY(out.Element(u"version", host::ServiceUtilities::kestTerrixVersion2String(info.version).u16()));
  KEST_TRY(out.Element(u"size", u"-1"));
  // Empty text still gives a start and an end tag, so the element is present without content.
  KEST_TRY(out.Element(u"created", u""));
  KEST_TRY(out.Element(u"type", info.itemType.u16()));
  KEST_TRY(out.BooleanElement(u"servable", info.servable));
  KEST_TRY(out.Element(u"packagelocation", u""));
  KEST_TRY(out.Element(u"pkinfolocation", u""));
  KEST_TRY(WriteDocumentTypes(out, info.documentTypes.get()));
  KEST_TRY(WriteLocators(out, info.locators.get()));
  KEST_TRY(out.End());
  KEST_TRY(out.NewLine());

  // An item file that cannot be saved whole leaves the one before it.
  return ReplaceFileWhole(info.pkinfoPath.GetPathString().u16(),
                          [&](const std::u16string& temporary) { return stream->SaveToFile(temporary.c_str()); });
}

}  // namespace kest
