/*
 * Screens XML files by size and attribute count, loads them into a DOM document and reads names
 * and text from its nodes. LoadXmlFile runs AttributesWithinLimit on the raw bytes before a
 * document is created, so a refused file never reaches the parser. That scan is a light pass over
 * the markup and does not check that the XML is well formed. The node helpers accept a null node
 * and turn DOM results into strings.
 */
#include "reader/ReaderXml.h"

#include <string_view>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateDOMDocument.h"
#include "host/baldrin/Variant.h"
#include "platform/text.h"
#include "reader/PackageInfoReader.h"

namespace kest {

namespace {

// The position must not lie past the end of text, or compare throws; here it comes from a
// successful find. Near the end the shorter rest simply does not match.
bool StartsWith(const std::string& text, size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// The text as UTF-8: UTF-16 with a byte-order mark is converted, anything else taken as it is.
std::string AsUtf8(const std::string& bytes) {
  if (bytes.size() < 2) return bytes;
  const unsigned char b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  const bool little = b0 == 0xFF && b1 == 0xFE;
  if (!little && !(b0 == 0xFE && b1 == 0xFF)) return bytes;
  std::u16string units;
  // Starts after the two mark bytes and joins pairs: FF FE 3C 00 gives the unit 003C, which is
  // "<". An odd last byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned char lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
    const unsigned char hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
    units.push_back(static_cast<char16_t>(hi << 8 | lo));
  }
  return win::ToUtf8(units);
}

}  // namespace

bool AttributesWithinLimit(const std::string& bytes, size_t maxAttributes) {
  const std::string text = AsUtf8(bytes);
  size_t at = 0;
  // Skips to just past the end marker, or to the end of the text when there is none.
  auto skipPast = [&](std::string_view end) {
    size_t found = text.find(end, at);
    at = found == std::string::npos ? text.size() : found + end.size();
  };
  while ((at = text.find('<', at)) != std::string::npos) {
    if (StartsWith(text, at, "<!--")) {
      // Stepping over the opener first keeps its own dashes from being read as part of the end
      // marker, as in "<!-->".
      at += 4;
      skipPast("-->");
    } else if (StartsWith(text, at, "<![CDATA[")) {
      at += 9;
      skipPast("]]>");
    } else if (StartsWith(text, at, "<?")) {
      at += 2;
      skipPast("?>");
    } else {
      // A tag (or a declaration): every '=' outside quotes is one attribute.
      size_t attributes = 0;
      // Holds the open quote character, or 0 outside a value, so "=" and ">" inside a value do not
      // count. The tag <a b="x>y=z" c='1'> has two attributes.
      char quote = 0;
      for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          // Exactly maxAttributes is still accepted: with 256, the 257th "=" refuses the text.
          if (++attributes > maxAttributes) return false;
        } else if (c == '>') {
          break;
        }
      }
    }
  }
  return true;
}

win::ComPtr<host::IXMLDOMDocument> LoadXmlFile(const char16_t* path, bool preserveWhiteSpace) {
  win::ComPtr<host::IXMLDOMDocument> document;
  if (!path || !*path) return nullptr;
  uint64_t size = 0;
  std::string bytes;
  // The length is asked first so that an oversized file is not read at all, and checked again on
  // the bytes read because the file may have grown in between.
  if (!host::File::GetLengthEx(path, &size) || size > kMaxItemFileBytes || !host::File::ReadAll(path, &bytes) ||
      bytes.size() > kMaxItemFileBytes || !AttributesWithinLimit(bytes, kMaxXmlAttributesPerElement))
    return nullptr;
  if (win::FAILED(host::QvCreateDOMDocument(1, document.put())) || !document) return nullptr;
  document->put_preserveWhiteSpace(preserveWhiteSpace ? win::VARIANT_TRUE : win::VARIANT_FALSE);
  // With async off, load returns only after parsing has ended, so its result can be judged right
  // away.
  document->put_async(win::VARIANT_FALSE);
  host::Variant source(path);
  win::VARIANT_BOOL loaded = win::VARIANT_FALSE;
  // A document that does not parse can come back as S_FALSE, which is a success code, so FAILED
  // alone would miss it.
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
  // No match is reported as S_FALSE with a null node, hence the comparison with S_OK. In that case
  // *text is left as it was.
  if (!node || node->selectSingleNode(xpath, found.put()) != win::S_OK || !found) return false;
  host::BString value;
  if (win::FAILED(found->get_text(value.put()))) return false;
  *text = value.ToString();
  return true;
}

}  // namespace kest
