/*
 * Builds an XML index of map layers in memory and saves it into the output folder as the last
 * step, so a cancelled run writes no file. WriteConnectionFile puts the descriptive texts under a
 * "Connection" root, then a flat "Layers" list made from valid, then one "LayerFile" entry for
 * each layer of top. WriteLayerElement fills the tree of such an entry, calling itself for the
 * members of group layers. Both take type and dataset names from the same helpers. Losing the root
 * or the flat list ends the run with an error, whereas a smaller element that cannot be made is
 * left out and the work goes on.
 */
#include "schema/ConnectionFile.h"

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateDOMDocument.h"
#include "host/baldrin/Variant.h"
#include "host/geodatabase/Datasets.h"
#include "host/plotvane/LayerInterfaces.h"
#include "host/plotvane/MapX.h"
#include "module/Module.h"
#include "module/Strings.h"
#include "schema/FeatureDefinitionPackageManagerX.h"
#include "schema/LayerAccess.h"

namespace kest {

namespace schema {

using win::ComPtr;

// Best effort: when a step fails the element is missing and the caller is not told. The text is
// attached to the element before the element is attached to parent, so a failure between them
// leaves no half-made child. A null text gives an element with empty text. Since it goes in as a
// text node, the DOM escapes characters such as "&" when saving.
void AppendTextElement(host::IXMLDOMNode* parent, const char16_t* name, host::IXMLDOMDocument* document,
                       const char16_t* text) {
  if (!parent || !document) return;
  ComPtr<host::IXMLDOMElement> element;
  ComPtr<host::IXMLDOMText> node;
  if (win::FAILED(document->createElement(name, element.put())) || !element ||
      win::FAILED(document->createTextNode(text ? text : u"", node.put())) || !node)
    return;
  if (win::SUCCEEDED(element->appendChild(node.get(), nullptr))) parent->appendChild(element.get(), nullptr);
}

void SelectNodeText(host::String& text, host::IXMLDOMNode* node, const char16_t* childName) {
  text.Empty();
  ComPtr<host::IXMLDOMNode> child;
  // Compared with S_OK and not tested with FAILED, because selectSingleNode answers S_FALSE when
  // no node matches. The text was emptied before, so a missing child does not leave the caller an
  // earlier value.
  if (!node || node->selectSingleNode(childName, child.put()) != win::S_OK || !child) return;
  host::BString value;
  if (win::SUCCEEDED(child->get_text(value.put()))) text = value.ToString();
}

// The feature type is tested before the shape, so an annotation class with polygon shapes is
// reported as annotation, not as polygon. A null layer, or one without a feature class, keeps the
// two defaults and ends as the "other" type.
host::String LayerTypeText(host::IMELayer* layer) {
  win::LONG featureType = host::kFeatureSimple, shapeType = host::kShapeNone;
  ComPtr<host::IFeatureLayer> featureLayer;
  ComPtr<host::IFeatureClass> featureClass;
  if (layer && win::SUCCEEDED(layer->QueryInterface(featureLayer.put())) && featureLayer &&
      featureLayer->get_FeatureClass(featureClass.put()) == win::S_OK && featureClass) {
    featureClass->get_FeatureType(&featureType);
    featureClass->get_ShapeType(&shapeType);
  }
  win::UINT id = IDS_LAYER_TYPE_OTHER;
  if (featureType == host::kFeatureAnnotation)
    id = IDS_LAYER_TYPE_ANNOTATION;
  else if (featureType == host::kFeatureDimension)
    id = IDS_LAYER_TYPE_DIMENSION;
  else if (featureType == host::kFeatureRasterCatalog)
    id = IDS_LAYER_TYPE_RASTER_CATALOG;
  else if (shapeType == host::kShapePoint || shapeType == host::kShapeMultipoint)
    id = IDS_LAYER_TYPE_POINT;
  else if (shapeType == host::kShapePolyline)
    id = IDS_LAYER_TYPE_LINE;
  else if (shapeType == host::kShapePolygon)
    id = IDS_LAYER_TYPE_POLYGON;
  else if (shapeType == host::kShapeMultiPatch)
    id = IDS_LAYER_TYPE_MULTIPATCH;
  return host::String(LoadMessage(id));
}

namespace {

// Name, Description and an empty Tags, the three first children of every "Layer".
void AppendLayerTexts(host::IXMLDOMNode* element, host::IMELayer* layer, host::IXMLDOMDocument* document) {
  AppendTextElement(element, u"Name", document, LayerName(layer).c_str());
  AppendTextElement(element, u"Description", document, LayerDescription(layer).c_str());
  AppendTextElement(element, u"Tags", document, u"");
}

// A layer that is no layer object skips the lookup but still gets both elements, with empty text,
// so the shape of a "Layer" does not depend on the kind of layer.
void AppendDatasetTexts(host::IXMLDOMNode* element, host::IMELayer* layer, host::IXMLDOMDocument* document) {
  host::String featureClass, dataset;
  if (IsLayerObject(layer)) FeatureDefinitionPackageManagerX::GetLayerDatasetNames(layer, featureClass, dataset);
  AppendTextElement(element, u"FeatureClass", document, featureClass.c_str());
  AppendTextElement(element, u"Dataset", document, dataset.c_str());
}

// Returns null on failure, which callers must test. The new element belongs to the document but
// appears in the tree only once the caller appends it.
ComPtr<host::IXMLDOMElement> NewElement(host::IXMLDOMDocument* document, const char16_t* name) {
  ComPtr<host::IXMLDOMElement> element;
  if (win::FAILED(document->createElement(name, element.put()))) element = nullptr;
  return element;
}

// "out/Roads.lyr" becomes "Roads.lyr": the index names layer files without their folder.
host::String LastComponent(const host::String& path) { return host::FileSystemPath(path).GetFileName(); }

}  // namespace

}  // namespace schema

using win::ComPtr;
using win::HRESULT;

// The file lists run parallel to the layer lists: flatLayerFiles[i] belongs to valid[i] and
// topLayerFiles[j] to top[j]. A cancel returns S_FALSE, which SUCCEEDED also accepts, so a caller
// must test for S_OK or a non-empty *path to know that a file was written.
HRESULT FeatureDefinitionPackageManagerX::WriteConnectionFile(
    host::String* path, const LayerList& valid, const LayerList& top, const host::String& outFolder,
    const host::String& schemaText, const host::StringArray& flatLayerFiles, const host::StringArray& topLayerFiles,
    const char16_t* name, const char16_t* description, const char16_t* category, const char16_t* tags,
    win::VARIANT_BOOL, host::ITrackCancel* trackCancel, const char16_t* fileName) {
  if (!path) return win::E_POINTER;
  path->Empty();
  ComPtr<host::IXMLDOMDocument> document;
  HRESULT hr = host::QvCreateDOMDocument(1, document.put());
  if (win::FAILED(hr)) return hr;
  if (!document) return win::E_FAIL;
  // An index the DOM cannot even begin is no index: nothing is written.
  ComPtr<host::IXMLDOMElement> root = schema::NewElement(document.get(), u"Connection");
  if (!root || win::FAILED(document->putref_documentElement(root.get()))) return win::E_FAIL;
  schema::AppendTextElement(root.get(), u"SupportGroupLayers", document.get(), u"true");
  schema::AppendTextElement(root.get(), u"DBSchema", document.get(), schemaText.c_str());
  schema::AppendTextElement(root.get(), u"Name", document.get(), name);
  schema::AppendTextElement(root.get(), u"Description", document.get(), description);
  schema::AppendTextElement(root.get(), u"Category", document.get(), category);
  schema::AppendTextElement(root.get(), u"Tags", document.get(), tags);
  ComPtr<host::IXMLDOMElement> layers = schema::NewElement(document.get(), u"Layers");
  if (!layers || win::FAILED(root->appendChild(layers.get(), nullptr))) return win::E_FAIL;

  // The cancel state is asked once before the first layer and again after each one, so a cancel
  // takes effect between layers and not inside the tree of a group.
  bool keepGoing = schema::Continues(trackCancel);
  for (int32_t i = 0; keepGoing && i < valid.Count(); ++i) {
    host::IMELayer* layer = *valid.At(i);
    ComPtr<host::IXMLDOMElement> element = schema::NewElement(document.get(), u"Layer");
    if (element) {
      schema::AppendLayerTexts(element.get(), layer, document.get());
      // A file list shorter than the layer list gives an empty name instead of a read past its
      // end: with three layers and two files, the third "LayerFile" is empty.
      const host::String file = i < flatLayerFiles.GetCount() ? schema::LastComponent(flatLayerFiles[i]) : u"";
      schema::AppendTextElement(element.get(), u"LayerFile", document.get(), file.c_str());
      schema::AppendTextElement(element.get(), u"Type", document.get(), schema::LayerTypeText(layer).c_str());
      schema::AppendDatasetTexts(element.get(), layer, document.get());
      layers->appendChild(element.get(), nullptr);
    }
    keepGoing = schema::Continues(trackCancel);
  }
  for (int32_t j = 0; keepGoing && j < top.Count(); ++j) {
    // Unlike the text element of the same name in the flat list, this "LayerFile" is a container,
    // holding "FileName" and a nested "Layers".
    ComPtr<host::IXMLDOMElement> entry = schema::NewElement(document.get(), u"LayerFile");
    if (entry && win::SUCCEEDED(root->appendChild(entry.get(), nullptr))) {
      const host::String file = j < topLayerFiles.GetCount() ? schema::LastComponent(topLayerFiles[j]) : u"";
      schema::AppendTextElement(entry.get(), u"FileName", document.get(), file.c_str());
      ComPtr<host::IXMLDOMElement> tree = schema::NewElement(document.get(), u"Layers");
      if (tree && win::SUCCEEDED(entry->appendChild(tree.get(), nullptr)))
        WriteLayerElement(*top.At(j), tree.get(), document.get());
    }
    keepGoing = schema::Continues(trackCancel);
  }
  // Also catches a cancel noticed after the last layer, when the document is complete but not yet
  // saved.
  if (!keepGoing) return win::S_FALSE;

  host::FileSystemPath destination(outFolder);
  // Null and empty both select the default file name.
  destination.AppendFile(fileName && *fileName ? fileName : schema::kConnectionFileName);
  host::Variant target(destination.c_str());
  if (win::FAILED(hr = document->save(*target.get()))) return hr;
  *path = destination.GetPathString();
  return win::S_OK;
}

void FeatureDefinitionPackageManagerX::WriteLayerElement(host::IMELayer* layer, host::IXMLDOMNode* parent,
                                                         host::IXMLDOMDocument* document, int depth) {
  // The depth limit bounds the recursion; layers nested deeper are dropped without an error. A
  // layer exactly at the limit is still written.
  if (!layer || !parent || !document || depth > schema::kMaxLayerDepth) return;
  ComPtr<host::IXMLDOMElement> element = schema::NewElement(document, u"Layer");
  if (!element) return;
  schema::AppendLayerTexts(element.get(), layer, document);
  schema::AppendTextElement(element.get(), u"Type", document, schema::LayerTypeText(layer).c_str());
  schema::AppendDatasetTexts(element.get(), layer, document);
  if (win::FAILED(parent->appendChild(element.get(), nullptr))) return;
  // Only a group gets a "Layers" child, even when it has no members. For a group at depth 1
  // holding A and B, its own "Layer" comes first, then A and B are written at depth 2 inside that
  // child.
  if (!schema::IsGroupLayer(layer)) return;
  ComPtr<host::IXMLDOMElement> children = schema::NewElement(document, u"Layers");
  if (!children || win::FAILED(element->appendChild(children.get(), nullptr))) return;
  ComPtr<host::ICompositeLayer> composite;
  layer->QueryInterface(composite.put());
  win::LONG count = 0;
  composite->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<host::IMELayer> child;
    // A member that cannot be fetched is skipped and the rest are still written.
    if (win::SUCCEEDED(composite->get_Layer(i, child.put())) && child)
      WriteLayerElement(child.get(), children.get(), document, depth + 1);
  }
}

// featureClass receives the name of the dataset itself and dataset that of its parent: "Roads"
// inside "Transport" gives "Roads" and "Transport". Both are emptied first, so a layer without a
// data connection yields two empty strings.
void FeatureDefinitionPackageManagerX::GetLayerDatasetNames(host::IMELayer* layer, host::String& featureClass,
                                                            host::String& dataset) {
  featureClass.Empty();
  dataset.Empty();
  ComPtr<host::ICIMDefinition> definition;
  ComPtr<host::IDataConnection> connection;
  if (!layer || win::FAILED(layer->GetDefinition(definition.put())) || !definition ||
      host::MapX::GetDataConnectionFromDataElement(definition.get(), connection.put()) != win::S_OK || !connection)
    return;
  // The two lookups are independent: when one fails, its string stays empty and the other is still
  // filled.
  host::BString parent, name;
  if (win::SUCCEEDED(host::MapX::GetParentDatasetNameFromDataConnection(connection.get(), parent.put())))
    dataset = parent.ToString();
  if (win::SUCCEEDED(host::MapX::GetDatasetNameFromDataConnection(connection.get(), name.put())))
    featureClass = name.ToString();
}

}  // namespace kest
