/*
 * Reads a layer file into a fresh repository and builds its layers, sublayers before the groups
 * that name them. The load finds the definition behind each listed URI, builds it by recursion,
 * binds the layer to one map definition and collects it into a top-level array and a flat one.
 * Both arrays are handed over only at the very end, so an early return releases them. Drawing a
 * picture and gathering dependencies are extras whose failure does not fail the load.
 */
#include "engine/LayerFiles.h"

#include <set>
#include <string>

#include "host/baldrin/BString.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/plotvane/Iterators.h"
#include "host/plotvane/LayerUtil.h"
#include "host/plotvane/MapX.h"
#include "platform/hresult.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// A display cache mode of 3 is kept when a layer is built from a layer file; every other one
// goes back to 0.
constexpr win::LONG kKeptDisplayCacheMode = 3;

// A failed read gives the same empty string as a definition without a URI; the circle check in
// BuildLayer leaves such definitions out.
std::u16string UriOf(host::ICIMDefinition* definition) {
  host::BString uri;
  if (win::FAILED(definition->get_URI(uri.put()))) return {};
  return std::u16string(uri.view());
}

// building holds the URIs of the layers whose build is under way on this path of the recursion:
// a sublayer that names one of them closes a circle.
HRESULT BuildLayer(host::ICIMRepository* repository, host::IEnumCIMDefinition* definitions,
                   host::ICIMDefinition* definition, std::set<std::u16string>& building, host::IMELayer** layer) {
  if (!layer) return win::E_POINTER;
  *layer = nullptr;
  if (!repository || !definitions || !definition) return win::E_FAIL;

  const std::u16string uri = UriOf(definition);
  // If A lists B and B lists A, the set holds A and B when A comes up again; the insert is refused
  // and the recursion ends here instead of running forever.
  if (!uri.empty() && !building.insert(uri).second) return win::E_FAIL;
  // Takes the URI out again on every return below, so only layers still being built are in the set
  // and two groups may share a sublayer. The refused insert above returns before this object
  // exists, which keeps the outer call's entry in place.
  struct Leave {
    std::set<std::u16string>& set;
    const std::u16string& uri;
    ~Leave() {
      if (!uri.empty()) set.erase(uri);
    }
  } leave{building, uri};

  ComPtr<host::IStringArray> sublayers;
  KEST_TRY(host::LayerUtil::GetByReferenceSublayers(definition, sublayers.put()));
  if (sublayers) {
    // Collects the URIs of the sublayers that were really built. A list of A, B, C where B has no
    // definition becomes A, C.
    ComPtr<host::IStringArray> built;
    KEST_TRY(host::QvCreateInstance(host::CLSID_StringArray, &built));
    if (!built) return win::E_FAIL;
    win::LONG count = 0;
    KEST_TRY(sublayers->get_Count(&count));
    for (win::LONG i = 0; i < count; ++i) {
      host::BString sublayerUri;
      KEST_TRY(sublayers->get_Element(i, sublayerUri.put()));
      ComPtr<host::ICIMDefinition> sublayer;
      KEST_TRY(host::LayerUtil::FindLayerDefinition(sublayerUri.c_str(), definitions, sublayer.put()));
      if (!sublayer) continue;  // not in this file: left out of the group
      // The child is built for what the call leaves in the repository, its registered and stored
      // definition. The layer object itself is released at the end of each pass.
      ComPtr<host::IMELayer> child;
      KEST_TRY(BuildLayer(repository, definitions, sublayer.get(), building, child.put()));
      KEST_TRY(built->Add(UriOf(sublayer.get()).c_str()));
    }
    // The list must be set before the definition is stored below, so that the group is stored with
    // the sublayers that exist. It is replaced even when none was found.
    KEST_TRY(definition->put_Sublayers(built.get()));
  }

  KEST_TRY(repository->Register(definition));
  KEST_TRY(repository->Store(definition));
  win::LONG mode = 0;
  // A mode that cannot be read is left alone, and a failed reset does not stop the build.
  if (win::SUCCEEDED(definition->get_DisplayCacheMode(&mode)) && mode != kKeptDisplayCacheMode)
    definition->put_DisplayCacheMode(0);
  // The URI is read afresh, not taken from the copy made at the start, so the lookup uses whatever
  // the definition carries after registering and storing.
  return repository->CreateLayer(UriOf(definition).c_str(), layer);
}

// Compares exactly, case included. Entries that cannot be read are passed over, and an unreadable
// count gives false, so the name then passes for a new one.
bool HoldsName(host::IStringArray* names, std::u16string_view name) {
  win::LONG count = 0;
  if (win::FAILED(names->get_Count(&count))) return false;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString entry;
    if (win::SUCCEEDED(names->get_Element(i, entry.put())) && entry.view() == name) return true;
  }
  return false;
}

void AddDependencies(host::ILayerDocument* document, host::ICIMRepository* repository, host::IArray* extraObjects,
                     host::IStringArray* extraNames) {
  ComPtr<host::IStringArray> dependencies;
  if (win::FAILED(document->GetDependencies(dependencies.put())) || !dependencies) return;
  win::LONG count = 0;
  if (win::FAILED(dependencies->get_Count(&count))) return;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString name;
    // Names appended below land in the same list this test reads, so a dependency listed twice is
    // added once.
    if (win::FAILED(dependencies->get_Element(i, name.put())) || HoldsName(extraNames, name.view())) continue;
    ComPtr<host::ICIMDefinition> object;
    // Only S_OK counts as found: a success code such as S_FALSE skips the name.
    if (repository->GetDefinition(name.c_str(), object.put()) != win::S_OK || !object) continue;
    // The name follows only once its object is in the array, so a failed append leaves no name
    // without an object.
    if (win::SUCCEEDED(extraObjects->Add(object.get()))) extraNames->Add(name.c_str());
  }
}

}  // namespace

HRESULT FindLayerDefinitionRecursive(host::ICIMRepository* repository, host::ICIMDefinition* /*map*/,
                                     host::IEnumCIMDefinition* definitions, host::ICIMDefinition* definition,
                                     host::IMELayer** layer) {
  // Each call starts with an empty set, so circles are looked for within one top-level layer and
  // its sublayers, not across separate calls.
  std::set<std::u16string> building;
  return BuildLayer(repository, definitions, definition, building, layer);
}

HRESULT CollectByReferenceSublayers(host::IMELayer* layer, host::IArray* list) {
  if (!layer || !list) return win::E_INVALIDARG;
  ComPtr<host::ICIMDefinition> definition;
  KEST_TRY(layer->GetDefinition(definition.put()));
  ComPtr<host::IStringArray> sublayers;
  if (definition) KEST_TRY(host::LayerUtil::GetByReferenceSublayers(definition.get(), sublayers.put()));
  ComPtr<host::ICompositeLayer> group;
  // Children are visited only when the definition gave a by-reference list; a group without one is
  // appended alone. A failure further down returns at once and leaves the entries appended so far
  // in list.
  if (sublayers && win::SUCCEEDED(layer->QueryInterface(group.put())) && group) {
    win::LONG count = 0;
    KEST_TRY(group->get_Count(&count));
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<host::IMELayer> child;
      KEST_TRY(group->get_Layer(i, child.put()));
      if (child) KEST_TRY(CollectByReferenceSublayers(child.get(), list));
    }
  }
  return list->Add(layer);
}

HRESULT LoadLayerFileDefinitions(const host::String& path, host::IArray** layers, host::IArray** allLayers,
                                 host::IArray* extraObjects, host::IStringArray* extraNames, bool /*flag*/,
                                 host::IThumbnailMaker* maker, host::IEnvelope* envelope,
                                 host::IHostPicture** picture) {
  if (path.IsEmpty()) return win::E_INVALIDARG;
  if (!layers) return win::E_POINTER;
  *layers = nullptr;
  if (allLayers) *allLayers = nullptr;

  ComPtr<host::IArray> top, flat;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Array, &top)) || !top ||
      win::FAILED(host::QvCreateInstance(host::CLSID_Array, &flat)) || !flat)
    return win::S_FALSE;
  ComPtr<host::ICIMRepository> repository;
  ComPtr<host::ICIMDefinition> map;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_CIMRepository, &repository)) || !repository ||
      win::FAILED(host::QvCreateInstance(host::CLSID_CIMMapDefinition, &map)) || !map)
    return win::E_FAIL;
  KEST_TRY(map->put_Name(u"Map"));
  // The map is registered before the file is read into the same repository; every layer built
  // below is bound to it.
  KEST_TRY(repository->Register(map.get()));

  ComPtr<host::ILayerDocument> document;
  KEST_TRY(host::MapX::ReadLayerFile(repository.get(), path.c_str(), nullptr, document.put()));
  if (!document) return win::E_FAIL;
  ComPtr<host::IStringArray> uris;
  KEST_TRY(document->GetLayerURIs(uris.put()));
  ComPtr<host::IArray> definitionList;
  KEST_TRY(document->GetDefinitions(definitionList.put()));
  ComPtr<host::IEnumCIMDefinition> definitions;
  KEST_TRY(host::Iterators::ArrayToEnumerator(definitionList.get(), definitions.put()));

  win::LONG count = 0;
  // Without a URI list the count stays 0, and the load succeeds with empty arrays.
  if (uris) KEST_TRY(uris->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    host::BString uri;
    KEST_TRY(uris->get_Element(i, uri.put()));
    ComPtr<host::ICIMDefinition> definition;
    KEST_TRY(host::LayerUtil::FindLayerDefinition(uri.c_str(), definitions.get(), definition.put()));
    if (!definition) continue;  // a layer the file lists but does not define
    ComPtr<host::IMELayer> layer;
    KEST_TRY(FindLayerDefinitionRecursive(repository.get(), map.get(), definitions.get(), definition.get(),
                                                 layer.put()));
    if (!layer) return win::E_FAIL;
    KEST_TRY(repository->BindLayer(layer.get(), map.get()));
    KEST_TRY(top->Add(layer.get()));
    // For a file with group G, holding A and B by reference, and then layer C, top becomes G, C
    // and flat becomes A, B, G, C.
    KEST_TRY(CollectByReferenceSublayers(layer.get(), flat.get()));
  }

  win::LONG flatCount = 0;
  // The flat array is passed to the maker before it is detached below. If drawing fails, *picture
  // keeps the value the caller gave it.
  if (maker && envelope && picture && win::SUCCEEDED(flat->get_Count(&flatCount)) && flatCount > 0) {
    ComPtr<host::IHostPicture> drawn;
    if (win::SUCCEEDED(maker->DrawLayers(flat.get(), envelope, drawn.put())) && drawn) *picture = drawn.Detach();
  }
  if (extraObjects && extraNames) AddDependencies(document.get(), repository.get(), extraObjects, extraNames);

  *layers = top.Detach();
  // Detach hands the reference to the caller. When allLayers is NULL, flat keeps its reference and
  // releases the array on return.
  if (allLayers) *allLayers = flat.Detach();
  return win::S_OK;
}

}  // namespace kest
