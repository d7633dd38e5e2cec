/*
 * Reads what a loaded input turned into and throws the values away; what matters is that each
 * getter runs on it. The array walk passes each element to the layer walk or the definition walk.
 * The layer walk reads a layer's own definition through the definition walk first, then goes down
 * into the children if the layer is a group. Nothing is reported back, so a getter that fails does
 * not stop the ones after it.
 */
#include "tests/fuzz/DocumentWalk.h"

#include "host/baldrin/BString.h"
#include "platform/unknown.h"

namespace kest::fuzz {

void TouchDefinition(host::ICIMDefinition* definition) {
  if (!definition) return;
  host::BString uri, name, path, dataset, full, base, json;
  definition->get_URI(uri.put());
  definition->get_Name(name.put());
  win::LONG type = 0, kind = 0, mode = 0, code = 0;
  definition->get_DefinitionType(&type);
  definition->get_LayerKind(&kind);
  definition->GetDataSource(path.put(), dataset.put());
  definition->GetDataSourceFullPath(full.put());
  definition->get_BaseFolder(base.put());
  win::ComPtr<host::IStringArray> sublayers;
  if (definition->get_Sublayers(sublayers.put()) == win::S_OK && sublayers) {
    win::LONG n = 0;
    sublayers->get_Count(&n);
    // The count starts at 0, so a get_Count that fails without writing to it leaves the loop with
    // nothing to do.
    for (win::LONG i = 0; i < n; ++i) {
      host::BString element;
      sublayers->get_Element(i, element.put());
    }
  }
  definition->get_DisplayCacheMode(&mode);
  definition->get_SpatialReferenceCode(&code);
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  definition->GetExtent(&xmin, &ymin, &xmax, &ymax);
  definition->ToJSON(json.put());
}

namespace {

void TouchLayerAt(host::IMELayer* layer, int depth) {
  if (!layer) return;
  win::ComPtr<host::ICIMDefinition> definition;
  if (win::SUCCEEDED(layer->GetDefinition(definition.put()))) TouchDefinition(definition.get());
  win::ComPtr<host::IGeoDataset> view;
  if (win::SUCCEEDED(layer->QueryInterface(view.put())) && view) {
    win::ComPtr<host::IEnvelope> extent;
    view->get_Extent(extent.put());
    win::ComPtr<host::ISpatialReference> reference;
    view->get_SpatialReference(reference.put());
  }
  win::ComPtr<host::ICompositeLayer> group;
  // The top layer has depth 0. A layer at depth 64 still has its children visited, while one at
  // depth 65 has its definition and extent read and goes no further, which bounds the recursion
  // for groups nested very deeply or inside themselves.
  if (depth > 64 || win::FAILED(layer->QueryInterface(group.put())) || !group) return;
  win::LONG n = 0;
  group->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<host::IMELayer> child;
    if (group->get_Layer(i, child.put()) == win::S_OK) TouchLayerAt(child.get(), depth + 1);
  }
}

}  // namespace

void TouchLayer(host::IMELayer* layer) { TouchLayerAt(layer, 0); }

void TouchArray(host::IArray* array) {
  if (!array) return;
  win::LONG n = 0;
  array->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<win::IUnknown> element;
    if (win::FAILED(array->get_Element(i, element.put())) || !element) continue;
    // The layer interface is tried first because that walk also reads the layer's definition. An
    // element with neither interface is passed over.
    if (auto layer = element.As<host::IMELayer>())
      TouchLayer(layer.get());
    else if (auto definition = element.As<host::ICIMDefinition>())
      TouchDefinition(definition.get());
  }
}

}  // namespace kest::fuzz
