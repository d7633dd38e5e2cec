#pragma once

// The schema index "Connection.lut": an XML document without declaration, attributes or
// namespaces, every value the text of an element (an absent value an element with empty text).
//
//   Connection
//     SupportGroupLayers ("true"), DBSchema, Name, Description, Category, Tags
//     Layers                       one "Layer" per valid leaf layer (flat form)
//       Layer: Name, Description, Tags, LayerFile, Type, FeatureClass, Dataset
//     LayerFile                    one per top-level layer
//       FileName                   its file in "GSLayers"
//       Layers/Layer               the layer in tree form: Name, Description, Tags, Type,
//                                  FeatureClass, Dataset, and for a group Layers/Layer...

#include "host/baldrin/String.h"
#include "host/layers/MELayer.h"
#include "host/objects/xml/XMLDOM.h"

namespace kest::schema {

inline constexpr const char16_t* kConnectionFileName = u"Connection.lut";
// The folder of the top-level layers' files.
inline constexpr const char16_t* kLayerFolderName = u"GSLayers";
// The schema document a reader takes when the index names none in the package folder.
inline constexpr const char16_t* kSchemaFileName = u"DBSchema.xml";

// Creates name with a text node of text (NULL reads as "") and appends it to parent, only when
// both were made.
void AppendTextElement(host::IXMLDOMNode* parent, const char16_t* name, host::IXMLDOMDocument* document,
                       const char16_t* text);
// The text of the node's first child of that name, "" when there is none.
void SelectNodeText(host::String& text, host::IXMLDOMNode* node, const char16_t* childName);
// The layer's type text, from the resource module: by the feature type and shape type of its
// feature class (feature type 1 and shape type 0 without one).
host::String LayerTypeText(host::IMELayer* layer);

}  // namespace kest::schema
