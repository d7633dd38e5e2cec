#pragma once

// Loading the reader's XML files (item files, item descriptions, cache records) through the
// host's DOM, which never loads a DTD, expands an entity or touches the network.

#include <cstddef>
#include <string>

#include "host/baldrin/String.h"
#include "host/objects/xml/XMLDOM.h"
#include "platform/unknown.h"

namespace kest {

// The reader's documents are small, with a handful of attributes per element. A file larger
// than kMaxItemFileBytes (PackageInfoReader.h), or with more attributes on one element than this,
// is refused before it is parsed; libxml2 then parses with its own limits on (no huge-text
// option).
inline constexpr size_t kMaxXmlAttributesPerElement = 256;

// The document at path, loaded synchronously, blanks kept when preserveWhiteSpace; null when the
// DOM cannot be created, the file is refused by the limits above, or it does not load.
win::ComPtr<host::IXMLDOMDocument> LoadXmlFile(const char16_t* path, bool preserveWhiteSpace);

// True when no element of the document text has more than maxAttributes attributes (namespace
// declarations count as attributes). UTF-8 or, with its byte-order mark, UTF-16.
bool AttributesWithinLimit(const std::string& bytes, size_t maxAttributes);

// The node's name ("" when it has none).
host::String NodeName(host::IXMLDOMNode* node);
// The node value of the node's first child as text; false when there is no first child.
bool FirstChildValue(host::IXMLDOMNode* node, host::String* value);
// The text of the first node xpath selects below node; false when nothing matches.
bool SelectText(host::IXMLDOMNode* node, const char16_t* xpath, host::String* text);

}  // namespace kest
