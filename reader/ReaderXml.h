#pragma once

// Loading the reader's XML files (item files, item descriptions, cache records) through the
// host's DOM, which never loads a DTD, expands an entity or touches the network.

#include "host/baldrin/String.h"
#include "host/objects/xml/XMLDOM.h"
#include "platform/unknown.h"

namespace kest {

// The document at path, loaded synchronously, blanks kept when preserveWhiteSpace; null when the
// DOM cannot be created or the file does not load.
win::ComPtr<host::IXMLDOMDocument> LoadXmlFile(const char16_t* path, bool preserveWhiteSpace);

// The node's name ("" when it has none).
host::String NodeName(host::IXMLDOMNode* node);
// The node value of the node's first child as text; false when there is no first child.
bool FirstChildValue(host::IXMLDOMNode* node, host::String* value);
// The text of the first node xpath selects below node; false when nothing matches.
bool SelectText(host::IXMLDOMNode* node, const char16_t* xpath, host::String* text);

}  // namespace kest
