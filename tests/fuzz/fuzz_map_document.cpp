// Any bytes read as a map document (".mapx") by the host's document object: its maps and their
// layers walked, every definition of its repository resolved, and a copy saved elsewhere (which
// rebases the references the document holds).

#include "host/baldrin/BString.h"
#include "host/documents/Documents.h"
#include "host/objects/Arrays.h"
#include "host/plotvane/CIM.h"
#include "platform/com.h"
#include "tests/fuzz/DocumentWalk.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = kest::fuzz::Scratch() / "in" / "Map.mapx";
  kest::fuzz::ReplaceFile(file, kest::fuzz::Bytes(data, size));

  win::ComPtr<host::IMapDocument> document;
  if (win::CoCreate(host::CLSID_MapDocument, &document) != win::S_OK) kest::fuzz::Fail("no map document");
  // A refused input ends here, since everything below needs an open document.
  if (document->Open(kest::fuzz::U16(file).c_str(), host::kDocumentOpenRead) != win::S_OK) return 0;

  win::LONG maps = 0;
  document->get_MapCount(&maps);
  for (win::LONG i = 0; i < maps; ++i) {
    win::ComPtr<host::IMapFrame> map;
    // A map that cannot be had is skipped, so one damaged map does not keep the others from being
    // walked.
    if (document->GetMap(i, map.put()) != win::S_OK || !map) continue;
    host::BString name;
    map->get_Name(name.put());
    win::ComPtr<host::ICIMDefinition> definition;
    // The pointer may be passed on untested because TouchDefinition returns at once on null, as
    // TouchLayer does.
    if (map->get_Definition(definition.put()) == win::S_OK) kest::fuzz::TouchDefinition(definition.get());
    win::LONG layers = 0;
    map->get_LayerCount(&layers);
    for (win::LONG k = 0; k < layers; ++k) {
      win::ComPtr<host::IMELayer> layer;
      if (map->get_Layer(k, layer.put()) == win::S_OK) kest::fuzz::TouchLayer(layer.get());
    }
  }
  win::ComPtr<host::IEnvelope> extent;
  document->get_Extent(extent.put());

  win::ComPtr<host::ICIMRepository2> repository;
  if (document->get_Repository(repository.put()) == win::S_OK && repository) {
    // The repository is asked for one type at a time, and a type that yields no array does not
    // stop the next.
    for (win::LONG type : {host::kCIMMapDefinition, host::kCIMLayerDefinition, host::kCIMTableDefinition}) {
      win::ComPtr<host::IArray> definitions;
      if (repository->GetDefinitions(type, definitions.put()) != win::S_OK || !definitions) continue;
      // The array is gone through twice: here the definitions are read as they stand, and below
      // each one is resolved to the object it describes.
      kest::fuzz::TouchArray(definitions.get());
      win::LONG n = 0;
      definitions->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        win::ComPtr<win::IUnknown> element;
        definitions->get_Element(i, element.put());
        auto definition = element.As<host::ICIMDefinition>();
        win::ComPtr<win::IUnknown> object;
        // A resolved object without the layer interface, as may be the case for a map or a table,
        // is released without a walk.
        if (definition && repository->ResolveObject(definition.get(), object.put()) == win::S_OK)
          if (auto layer = object.As<host::IMELayer>()) kest::fuzz::TouchLayer(layer.get());
      }
    }
  }

  // The copy lies two folders below the scratch folder and the input one folder below it, so a
  // reference to a neighbour of the input, such as "a.gdb", would have to become "../../in/a.gdb"
  // to reach the same place.
  const auto copy = kest::fuzz::Scratch() / "out" / "deeper" / "Copy.mapx";
  std::filesystem::create_directories(copy.parent_path());
  // Saved before Close, while the document still holds what it read. The result is ignored, since
  // an input may well hold something that cannot be saved.
  document->SaveCopyAs(kest::fuzz::U16(copy).c_str());
  document->Close();
  return 0;
}
