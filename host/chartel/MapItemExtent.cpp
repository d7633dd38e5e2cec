// The map document's extent of one of its maps.

#include "host/chartel/MapItemExtent.h"

#include <functional>

#include "host/layers/MELayer.h"
#include "host/plotvane/CIM.h"
#include "platform/com.h"

namespace host {

// Finds the combined extent of the layers of one map in a document. The item must be a map
// definition that the document's repository resolves to a live map frame. The recursive lambda
// then walks the frame's layers, projects each extent it finds and joins it into one shared
// envelope, which reaches the caller only at the end.
win::HRESULT MapDocumentItems::GetItemExtent(IMapDocument* document, win::IUnknown* item, IEnvelope** extent) {
  if (!document || !item || !extent) return win::E_POINTER;
  *extent = nullptr;
  win::ComPtr<ICIMRepository2> repository;
  KEST_TRY(document->get_Repository(repository.put()));
  win::ComPtr<ICIMDefinition> definition;
  win::LONG type = 0;
  if (win::FAILED(item->QueryInterface(ICIMDefinition::kIID, definition.put_void())) ||
      win::FAILED(definition->get_DefinitionType(&type)) || type != kCIMMapDefinition)
    return win::E_INVALIDARG;
  win::ComPtr<win::IUnknown> resolved;
  win::ComPtr<IMapFrame> map;
  if (repository->ResolveObject(definition.get(), resolved.put()) != win::S_OK || !resolved ||
      win::FAILED(resolved->QueryInterface(IMapFrame::kIID, map.put_void())))
    return win::E_INVALIDARG;

  // Stays null when the item offers no spatial reference; the extents are then joined as they are,
  // without projection.
  win::ComPtr<ISpatialReference> mapReference;
  win::ComPtr<IGeoDataset> mapView;
  if (win::SUCCEEDED(item->QueryInterface(IGeoDataset::kIID, mapView.put_void())))
    mapView->get_SpatialReference(mapReference.put());

  // A layer's own extent, else (a group) those of its sublayers.
  win::ComPtr<IEnvelope> joined;
  std::function<void(IMELayer*, int)> add = [&](IMELayer* layer, int depth) {
    win::ComPtr<IGeoDataset> view;
    win::ComPtr<IEnvelope> own;
    win::VARIANT_BOOL empty = win::VARIANT_TRUE;
    // A layer with a non-empty extent of its own ends here. Its sublayers are not visited, even if
    // the projection fails.
    if (win::SUCCEEDED(layer->QueryInterface(IGeoDataset::kIID, view.put_void())) &&
        view->get_Extent(own.put()) == win::S_OK && own && win::SUCCEEDED(own->get_IsEmpty(&empty)) && !empty) {
      if (mapReference && win::FAILED(own->Project(mapReference.get()))) return;
      if (!joined)
        joined = own;
      else
        joined->Union(own.get());
      return;
    }
    win::ComPtr<ICompositeLayer> group;
    win::LONG count = 0;
    // Top layers start at depth 0, so groups open down to depth 64, which bounds the recursion.
    if (depth > 64 || win::FAILED(layer->QueryInterface(ICompositeLayer::kIID, group.put_void())) ||
        win::FAILED(group->get_Count(&count)))
      return;
    for (win::LONG i = 0; i < count; ++i) {
      win::ComPtr<IMELayer> child;
      if (win::SUCCEEDED(group->get_Layer(i, child.put())) && child) add(child.get(), depth + 1);
    }
  };
  win::LONG count = 0;
  KEST_TRY(map->get_LayerCount(&count));
  for (win::LONG i = 0; i < count; ++i) {
    win::ComPtr<IMELayer> layer;
    if (win::SUCCEEDED(map->get_Layer(i, layer.put())) && layer) add(layer.get(), 0);
  }
  // Nothing was joined, and *extent is still the null set above.
  if (!joined) return win::S_FALSE;
  *extent = joined.Detach();
  return win::S_OK;
}

}  // namespace host
