// Any bytes read as a layer file (".lyrx"): by the host's layer-file reader into a repository
// whose layers are then made and walked, and by the system's loader of layer files.

#include "engine/LayerFiles.h"
#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/MapX.h"
#include "platform/com.h"
#include "tests/fuzz/DocumentWalk.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = kest::fuzz::Scratch() / "in" / "layers.lyrx";
  kest::fuzz::ReplaceFile(file, kest::fuzz::Bytes(data, size));
  const std::u16string path = kest::fuzz::U16(file);

  // The repository is new for each input, so definitions read from an earlier one cannot answer
  // the lookups below.
  win::ComPtr<host::ICIMRepository> repository;
  if (win::CoCreate(host::CLSID_CIMRepository, &repository) != win::S_OK) kest::fuzz::Fail("no repository");
  win::ComPtr<host::ILayerDocument> document;
  if (host::MapX::ReadLayerFile(repository.get(), path.c_str(), nullptr, document.put()) == win::S_OK && document) {
    win::ComPtr<host::IStringArray> uris;
    // The document only lists the URIs; the layers are made by the repository that ReadLayerFile
    // was given. A URI that cannot be read or made into a layer is skipped and the rest are still
    // tried.
    if (document->GetLayerURIs(uris.put()) == win::S_OK && uris) {
      win::LONG n = 0;
      uris->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        host::BString uri;
        if (uris->get_Element(i, uri.put()) != win::S_OK) continue;
        win::ComPtr<host::IMELayer> layer;
        if (repository->CreateLayer(uri.get(), layer.put()) == win::S_OK) kest::fuzz::TouchLayer(layer.get());
      }
    }
    win::ComPtr<host::IArray> definitions;
    // Walks the definitions as the document hands them out, without making layers from them
    // through the repository.
    if (document->GetDefinitions(definitions.put()) == win::S_OK) kest::fuzz::TouchArray(definitions.get());
    win::ComPtr<host::IStringArray> dependencies;
    document->GetDependencies(dependencies.put());
  }

  // The second loader reads the same file whether or not the first accepted it. Unlike the two
  // result arrays, extraObjects and extraNames are passed in as existing objects, so they are
  // created beforehand.
  win::ComPtr<host::IArray> layers, all, extraObjects;
  win::ComPtr<host::IStringArray> extraNames;
  win::CoCreate(host::CLSID_Array, &extraObjects);
  win::CoCreate(host::CLSID_StringArray, &extraNames);
  if (kest::LoadLayerFileDefinitions(host::String(path), layers.put(), all.put(), extraObjects.get(), extraNames.get(),
                                     false, nullptr, nullptr, nullptr) == win::S_OK) {
    kest::fuzz::TouchArray(layers.get());
    kest::fuzz::TouchArray(all.get());
    kest::fuzz::TouchArray(extraObjects.get());
  }
  return 0;
}
