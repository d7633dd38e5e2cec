/*
 * Builds layers from a layer file and hands a list of them out one by one. LayerFileLayers reads
 * the file into a repository of its own, then creates and binds one layer for each URI the
 * document lists. LayerList walks such a vector by an index that only Next advances and Reset sets
 * to zero.
 */
#include "tools/kestpack/LayerFiles.h"

#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/MapX.h"
#include "platform/com.h"

namespace kestpack {

using win::ComPtr;

win::HRESULT LayerFileLayers(const std::u16string& path, std::vector<ComPtr<host::IMELayer>>* out) {
  // The layers belong to a map of their own, as a layer file added to a new map is.
  ComPtr<host::ICIMRepository> repository;
  ComPtr<host::ICIMDefinition> map;
  win::HRESULT hr = win::CoCreate(host::CLSID_CIMRepository, &repository);
  if (win::SUCCEEDED(hr)) hr = win::CoCreate(host::CLSID_CIMMapDefinition, &map);
  if (win::FAILED(hr) || !repository || !map) return win::FAILED(hr) ? hr : win::E_FAIL;
  if (win::FAILED(hr = map->put_Name(u"Map")) || win::FAILED(hr = repository->Register(map.get()))) return hr;
  ComPtr<host::ILayerDocument> document;
  if (win::FAILED(hr = host::MapX::ReadLayerFile(repository.get(), path.c_str(), nullptr, document.put()))) return hr;
  if (!document) return win::E_FAIL;
  ComPtr<host::IStringArray> uris;
  if (win::FAILED(hr = document->GetLayerURIs(uris.put()))) return hr;
  win::LONG count = 0;
  if (uris) uris->get_Count(&count);
  // A failure part way leaves the layers already appended in *out: if the third of three fails,
  // two remain. A null or empty URI list gives S_OK and appends nothing.
  for (win::LONG i = 0; i < count; ++i) {
    host::BString uri;
    ComPtr<host::IMELayer> layer;
    if (win::FAILED(hr = uris->get_Element(i, uri.put())) ||
        win::FAILED(hr = repository->CreateLayer(uri.c_str(), layer.put())))
      return hr;
    if (win::FAILED(hr = repository->BindLayer(layer.get(), map.get()))) return hr;
    out->push_back(layer);
  }
  return win::S_OK;
}

win::HRESULT LayerList::Next(host::IMELayer** layer) {
  if (!layer) return win::E_POINTER;
  *layer = nullptr;
  // The end is S_FALSE with a null layer, and stays so until Reset.
  if (next_ >= layers_.size()) return win::S_FALSE;
  return layers_[next_++].CopyTo(layer);
}

win::HRESULT LayerList::Reset() {
  next_ = 0;
  return win::S_OK;
}

}  // namespace kestpack
