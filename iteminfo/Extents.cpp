/*
 * Turns layers, datasets and document definitions into WGS 1984 envelopes, and finds the spatial
 * reference a layer or map service document carries. Extents pass through one recursive routine
 * that picks a branch by the interfaces an object answers, projects copies of what it finds and
 * unites them into a fresh envelope. Item lists run that routine once per item and gather the
 * results in a single envelope. The reference lookups stop at the first hit and use the
 * out-pointer itself as the "found" flag, so it has to be null before a search starts. Missing
 * data mostly leads to an empty envelope or a null reference with a success code, not to a
 * failure.
 */
#include "iteminfo/Extents.h"

#include <cmath>

#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/String.h"
#include "host/documents/Documents.h"
#include "host/plotvane/CIM.h"

namespace kest {
namespace {

using win::ComPtr;

// Group layers nest; a tree deeper than this is taken to loop back on itself.
constexpr int kMaxLayerDepth = 64;

// Every way of not getting the environment, including success with a null pointer, becomes E_FAIL,
// so callers need only one test.
win::HRESULT MakeFactory(ComPtr<host::ISpatialReferenceFactory>* factory) {
  if (win::FAILED(host::QvCreateInstance(host::CLSID_SpatialReferenceEnvironment, factory)) || !*factory)
    return win::E_FAIL;
  return win::S_OK;
}

// An empty envelope in WGS 1984, with the factory that made the coordinate system.
win::HRESULT MakeEmptyWgs84(ComPtr<host::ISpatialReferenceFactory>* factory, ComPtr<host::ISpatialReference>* wgs84,
                            ComPtr<host::IEnvelope>* envelope) {
  win::HRESULT hr = MakeFactory(factory);
  if (win::FAILED(hr)) return hr;
  ComPtr<host::IGeographicCoordinateSystem> gcs;
  hr = (*factory)->CreateGeographicCoordinateSystem(kWGS1984, gcs.put());
  if (win::FAILED(hr)) return hr;
  if (!gcs) return win::E_FAIL;
  *wgs84 = gcs.As<host::ISpatialReference>();
  hr = host::QvCreateInstance(host::CLSID_Envelope, envelope);
  if (win::FAILED(hr)) return hr;
  if (!*envelope) return win::E_FAIL;
  // The result of setting the reference is the function's result, so on success the envelope is
  // already tagged as 4326 and projected parts can be united into it directly.
  return (*envelope)->putref_SpatialReference(wgs84->get());
}

// The flag starts as true and a null geometry or a failed call also counts as empty, so callers
// skip whatever they cannot ask about.
bool IsEmpty(host::IGeometry* geometry) {
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  return !geometry || win::FAILED(geometry->get_IsEmpty(&empty)) || empty != win::VARIANT_FALSE;
}

bool IsFinite(host::IEnvelope* envelope) {
  // The NAN start values make a coordinate that the call leaves unwritten count as not finite.
  double xmin = NAN, ymin = NAN, xmax = NAN, ymax = NAN;
  if (win::FAILED(envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax))) return false;
  return std::isfinite(xmin) && std::isfinite(ymin) && std::isfinite(xmax) && std::isfinite(ymax);
}

// A copy of source projected into WGS 1984 is united into target; an extent that is empty,
// cannot be copied or projected (no spatial reference, outside what the projection covers) is
// left out.
void UniteProjected(host::IEnvelope* source, host::ISpatialReference* wgs84, host::IEnvelope* target) {
  if (IsEmpty(source)) return;
  // Project changes the envelope it is called on, so the work is done on a clone and the source
  // keeps its own coordinates and reference.
  ComPtr<host::IClone> original;
  if (win::FAILED(source->QueryInterface(original.put()))) return;
  ComPtr<host::IClone> copy;
  if (win::FAILED(original->Clone(copy.put())) || !copy) return;
  ComPtr<host::IEnvelope> projected = copy.As<host::IEnvelope>();
  // Emptiness and finiteness are tested again after projecting, because a projection can succeed
  // and still give unusable coordinates, and one such part would spoil the whole union.
  if (!projected || win::FAILED(projected->Project(wgs84)) || IsEmpty(projected.get()) || !IsFinite(projected.get()))
    return;
  target->Union(projected.get());
}

// A definition's dataset: its extent in the spatial reference of its factory code.
void UniteDefinition(host::ICIMDefinition* definition, host::ISpatialReferenceFactory* factory,
                     host::ISpatialReference* wgs84, host::IEnvelope* target) {
  double xmin = NAN, ymin = NAN, xmax = NAN, ymax = NAN;
  // Only S_OK counts as having an extent; S_FALSE, though a success code, leaves the definition
  // out.
  if (definition->GetExtent(&xmin, &ymin, &xmax, &ymax) != win::S_OK) return;
  win::LONG code = 0;
  // Code 0 means there is no reference to build, and without one the coordinates could not be
  // projected.
  if (win::FAILED(definition->get_SpatialReferenceCode(&code)) || code == 0) return;
  ComPtr<host::ISpatialReference> reference;
  if (win::FAILED(factory->CreateSpatialReference(code, reference.put())) || !reference) return;
  ComPtr<host::IEnvelope> extent;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Envelope, &extent)) || !extent) return;
  if (win::FAILED(extent->PutCoords(xmin, ymin, xmax, ymax))) return;
  extent->putref_SpatialReference(reference.get());
  UniteProjected(extent.get(), wgs84, target);
}

// depth is 0 for the caller's object and grows by one per group level. Each level builds its own
// factory and envelope, so a failing sublayer cannot leave a half-united result in its parent's
// envelope.
win::HRESULT ExtentInWGS84(win::IUnknown* object, int depth, host::IEnvelope** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  ComPtr<host::ISpatialReferenceFactory> factory;
  ComPtr<host::ISpatialReference> wgs84;
  ComPtr<host::IEnvelope> envelope;
  win::HRESULT hr = MakeEmptyWgs84(&factory, &wgs84, &envelope);
  if (win::FAILED(hr)) return hr;
  if (!object) return envelope.CopyTo(out);

  ComPtr<host::ICompositeLayer> group;
  ComPtr<host::IGeoDataset> dataset;
  ComPtr<host::ICIMDefinition> definition;
  ComPtr<host::IEnumCIMDefinition> definitions;
  // The group test comes first, so an object that is both a group and a dataset is measured
  // through its sublayers and not through its own dataset extent.
  if (win::SUCCEEDED(object->QueryInterface(group.put())) && group) {
    win::LONG count = 0;
    // Groups at depths 0 to 63 are opened; one at depth 64 returns its still empty envelope with
    // success, and the parent then skips it as empty. This ends the recursion on a tree that
    // contains itself.
    if (depth < kMaxLayerDepth && win::SUCCEEDED(group->get_Count(&count))) {
      for (win::LONG i = 0; i < count; ++i) {
        ComPtr<host::IMELayer> child;
        if (win::FAILED(group->get_Layer(i, child.put())) || !child) continue;
        ComPtr<host::IEnvelope> part;
        if (win::FAILED(ExtentInWGS84(child.get(), depth + 1, part.put())) || IsEmpty(part.get())) continue;
        envelope->Union(part.get());
      }
    }
  } else if (win::SUCCEEDED(object->QueryInterface(dataset.put())) && dataset) {
    ComPtr<host::IEnvelope> extent;
    if (win::SUCCEEDED(dataset->get_Extent(extent.put())) && extent)
      UniteProjected(extent.get(), wgs84.get(), envelope.get());
  } else if (win::SUCCEEDED(object->QueryInterface(definition.put())) && definition) {
    UniteDefinition(definition.get(), factory.get(), wgs84.get(), envelope.get());
  } else if (win::SUCCEEDED(object->QueryInterface(definitions.put())) && definitions) {
    // The enumeration may arrive partly read, so it is rewound first; afterwards it is left where
    // the loop stopped.
    definitions->Reset();
    ComPtr<host::ICIMDefinition> next;
    while (definitions->Next(next.put()) == win::S_OK && next)
      UniteDefinition(next.get(), factory.get(), wgs84.get(), envelope.get());
  }
  return envelope.CopyTo(out);
}

// *out must be null on entry, since the loop below runs only while it is. The result is S_OK
// whether or not anything was found, so callers look at *out. Unlike the extent search, the
// layer's own dataset view is asked before its sublayers.
win::HRESULT FindReference(win::IUnknown* layer, int depth, host::ISpatialReference** out) {
  ComPtr<host::IGeoDataset> dataset;
  if (win::SUCCEEDED(layer->QueryInterface(dataset.put())) && dataset) {
    ComPtr<host::ISpatialReference> reference;
    if (win::SUCCEEDED(dataset->get_SpatialReference(reference.put())) && reference) {
      *out = reference.Detach();
      return win::S_OK;
    }
  }
  ComPtr<host::ICompositeLayer> group;
  if (depth >= kMaxLayerDepth || win::FAILED(layer->QueryInterface(group.put())) || !group) return win::S_OK;
  win::LONG count = 0;
  if (win::FAILED(group->get_Count(&count))) return win::S_OK;
  for (win::LONG i = 0; i < count && !*out; ++i) {
    ComPtr<host::IMELayer> child;
    if (win::SUCCEEDED(group->get_Layer(i, child.put())) && child) FindReference(child.get(), depth + 1, out);
  }
  return win::S_OK;
}

}  // namespace

win::HRESULT GetExtentInWGS84(win::IUnknown* object, host::IEnvelope** extent) {
  return ExtentInWGS84(object, 0, extent);
}

win::HRESULT AddItemExtentsInWGS84(host::IArray* items, host::IEnvelope* envelope) {
  if (!items || !envelope) return win::E_INVALIDARG;
  win::LONG count = 0;
  win::HRESULT hr = items->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  // Null items count in neither number, and an item with an empty extent counts as tried but not
  // failed. With one null item and two that fail, tried and failed are both 2 and the first
  // failure is returned; had one of the two worked, 1 against 2 would give S_OK.
  int tried = 0, failed = 0;
  win::HRESULT firstFailure = win::S_OK;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> item;
    hr = items->get_Element(i, item.put());
    // Items united before this point stay in the caller's envelope.
    if (win::FAILED(hr)) return hr;
    if (!item) continue;
    ++tried;
    ComPtr<host::IEnvelope> part;
    hr = GetExtentInWGS84(item.get(), part.put());
    // hr takes over the result of the union, so an item that has an extent but cannot be united
    // counts as failed too.
    if (win::SUCCEEDED(hr) && !IsEmpty(part.get())) hr = envelope->Union(part.get());
    if (win::FAILED(hr) && failed++ == 0) firstFailure = hr;
  }
  return tried > 0 && failed == tried ? firstFailure : win::S_OK;
}

win::HRESULT GetUnionExtentInWGS84(host::IArray* items, host::IEnvelope** extent) {
  if (!extent) return win::E_POINTER;
  *extent = nullptr;
  if (!items) return win::E_INVALIDARG;
  ComPtr<host::ISpatialReferenceFactory> factory;
  ComPtr<host::ISpatialReference> wgs84;
  ComPtr<host::IEnvelope> envelope;
  win::HRESULT hr = MakeEmptyWgs84(&factory, &wgs84, &envelope);
  if (win::FAILED(hr)) return hr;
  hr = AddItemExtentsInWGS84(items, envelope.get());
  if (win::FAILED(hr)) return hr;
  *extent = envelope.Detach();
  return win::S_OK;
}

win::HRESULT GetMsdSpatialReference(const char16_t* path, host::ISpatialReference** reference) {
  if (!reference) return win::E_POINTER;
  *reference = nullptr;
  // The text is looked for anywhere in the path, not only at its end.
  if (!path || !*path || !host::String(path).ContainsNoCase(u".msd")) return win::S_OK;

  ComPtr<host::IMapDocument> document;
  win::HRESULT hr = host::QvCreateInstance(host::CLSID_MapServiceDocument, &document);
  if (win::FAILED(hr)) return hr;
  if (!document) return win::E_FAIL;
  // Once the document is open, nothing below returns early, so the Close at the end is always
  // reached.
  hr = document->Open(path, host::kDocumentOpenRead);
  if (win::FAILED(hr)) return hr;

  ComPtr<host::ICIMRepository2> repository;
  if (win::SUCCEEDED(document->get_Repository(repository.put())) && repository) {
    // The first map's own spatial reference.
    ComPtr<host::IArray> maps;
    ComPtr<host::ISpatialReferenceFactory> factory;
    win::LONG mapCount = 0;
    if (win::SUCCEEDED(repository->GetDefinitions(host::kCIMMapDefinition, maps.put())) && maps &&
        win::SUCCEEDED(maps->get_Count(&mapCount)) && mapCount > 0 && win::SUCCEEDED(MakeFactory(&factory))) {
      ComPtr<win::IUnknown> first;
      ComPtr<host::ICIMDefinition> map;
      win::LONG code = 0;
      if (win::SUCCEEDED(maps->get_Element(0, first.put())) && first &&
          win::SUCCEEDED(first->QueryInterface(map.put())) && map &&
          win::SUCCEEDED(map->get_SpatialReferenceCode(&code)) && code != 0)
        factory->CreateSpatialReference(code, reference);
    }
    // Otherwise the first layer whose dataset view has one.
    ComPtr<host::IArray> layers;
    win::LONG layerCount = 0;
    // Layers are searched only if the map gave no reference, whether because there was no map, its
    // code was 0 or the factory made nothing from it.
    if (!*reference && win::SUCCEEDED(repository->GetDefinitions(host::kCIMLayerDefinition, layers.put())) &&
        layers && win::SUCCEEDED(layers->get_Count(&layerCount))) {
      for (win::LONG i = 0; i < layerCount && !*reference; ++i) {
        ComPtr<win::IUnknown> element;
        ComPtr<host::ICIMDefinition> definition;
        ComPtr<win::IUnknown> object;
        ComPtr<host::IGeoDataset> dataset;
        // A layer that fails at any of these steps is passed over and the next one is tried;
        // resolving has to give exactly S_OK.
        if (win::FAILED(layers->get_Element(i, element.put())) || !element ||
            win::FAILED(element->QueryInterface(definition.put())) || !definition ||
            repository->ResolveObject(definition.get(), object.put()) != win::S_OK || !object ||
            win::FAILED(object->QueryInterface(dataset.put())) || !dataset)
          continue;
        dataset->get_SpatialReference(reference);
      }
    }
  }
  document->Close();
  return win::S_OK;
}

win::HRESULT FindLayerSpatialReference(win::IUnknown* layer, host::ISpatialReference** reference) {
  if (!layer) return win::E_INVALIDARG;
  if (!reference) return win::E_POINTER;
  *reference = nullptr;
  // The search relies on the pointer having just been cleared.
  return FindReference(layer, 0, reference);
}

}  // namespace kest
