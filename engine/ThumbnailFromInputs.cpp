#include "engine/ThumbnailFromInputs.h"

#include "engine/LayerFiles.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/documents/Documents.h"
#include "host/objects/Names.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/CIM.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr win::LONG kCloseRelease = 370;

// The path an input document names; "" when it names none.
host::String DocumentPath(win::IUnknown* document) {
  if (!document) return {};
  host::BString path;
  ComPtr<host::IDocumentName> name;
  ComPtr<host::IFileName> file;
  if (win::SUCCEEDED(document->QueryInterface(name.put())) && name)
    name->get_Path(path.put());
  else if (win::SUCCEEDED(document->QueryInterface(file.put())) && file)
    file->get_Path(path.put());
  return path.ToString();
}

// Layer files and map service definitions have steps of their own; the map helper would open
// them too, and their layers must not come in twice (nor a layer file's at all).
bool IsOtherDocumentKind(const host::String& path) {
  const host::String extension = host::FileSystemPath(path).GetExtension();
  return extension.EqualsNoCase(u".msd") || extension.EqualsNoCase(u".lyrx");
}

void CollectLayers(host::IArray* layers, host::IArray* contentItems) {
  if (!layers || !contentItems) return;
  win::LONG count = 0;
  if (win::FAILED(layers->get_Count(&count))) return;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    ComPtr<host::IMELayer> layer;
    if (win::FAILED(layers->get_Element(i, element.put())) || !element ||
        win::FAILED(element->QueryInterface(layer.put())) || !layer)
      continue;
    CollectByReferenceSublayers(layer.get(), contentItems);
  }
}

bool HasElements(host::IArray* array) {
  win::LONG count = 0;
  return array && win::SUCCEEDED(array->get_Count(&count)) && count > 0;
}

struct DocumentCloser {
  host::IHostDocument* document;
  ~DocumentCloser() { document->Close(); }
};

}  // namespace

win::HRESULT Bundlewright::CreateThumbnailFromInputs() {
  if (!inputDocuments) return win::S_OK;
  win::LONG count = 0;
  if (win::FAILED(inputDocuments->get_Count(&count))) return win::S_OK;

  // A picture is drawn only while none is there and the caller named no image file that exists.
  auto wantsDrawing = [&] { return !thumbnailPicture && !(!thumbnailPath.IsEmpty() && thumbnailPath.IsFile()); };
  auto draw = [&](host::IArray* layers) {
    ComPtr<host::IThumbnailMaker> maker;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker)) || !maker) return;
    ComPtr<host::IHostPicture> picture;
    if (win::SUCCEEDED(maker->DrawLayers(layers, extent.get(), picture.put())) && picture) thumbnailPicture = picture;
  };

  for (win::LONG i = 0; i < count; ++i) {
    HRESULT hr = CheckCancelAndDiskSpace(trackCancel.get(), host::String(), false);
    if (win::FAILED(hr)) return hr;
    ComPtr<win::IUnknown> document;
    if (win::FAILED(inputDocuments->get_Element(i, document.put()))) continue;
    const host::String path = DocumentPath(document.get());
    if (path.IsEmpty()) continue;

    // A map document: its layers become content items; the first that has any draws.
    if (!IsOtherDocumentKind(path)) {
      host::LayerMapHelperClass map;
      if (win::SUCCEEDED(map.OpenMap(path.c_str()))) {
        ComPtr<host::IArray> layers;
        if (win::SUCCEEDED(map.GetLayers(layers.put())) && layers) {
          CollectLayers(layers.get(), contentItems.get());
          if (HasElements(layers.get()) && wantsDrawing()) draw(layers.get());
        }
        map.CloseMap(kCloseRelease);
      }
    }

    // A map service definition: the layers of its first map.
    if (path.ContainsNoCase(u".msd")) {
      ComPtr<host::IHostDocument> service;
      if (win::FAILED(host::QvCreateInstance(host::CLSID_MapServiceDocument, &service)) || !service) return win::E_FAIL;
      hr = service->Open(path.c_str(), host::kDocumentOpenRead);
      if (win::FAILED(hr)) return hr;
      DocumentCloser closer{service.get()};
      ComPtr<host::IMapDocument> maps;
      ComPtr<host::IMapFrame> first;
      win::LONG mapCount = 0;
      if (win::FAILED(service->QueryInterface(maps.put())) || !maps || win::FAILED(maps->get_MapCount(&mapCount)) ||
          mapCount < 1 || win::FAILED(maps->GetMap(0, first.put())) || !first)
        return win::E_FAIL;
      ComPtr<host::IArray> layers;
      if (win::FAILED(host::QvCreateInstance(host::CLSID_Array, &layers)) || !layers) return win::E_FAIL;
      win::LONG layerCount = 0;
      if (win::SUCCEEDED(first->get_LayerCount(&layerCount))) {
        for (win::LONG k = 0; k < layerCount; ++k) {
          ComPtr<host::IMELayer> layer;
          if (win::SUCCEEDED(first->get_Layer(k, layer.put())) && layer) layers->Add(layer.get());
        }
      }
      CollectLayers(layers.get(), contentItems.get());
      if (HasElements(layers.get()) && wantsDrawing()) draw(layers.get());
    }

    // A layer file draws only while there is no picture; its layers are no content items.
    if (path.ContainsNoCase(u".lyrx") && !thumbnailPicture) {
      ComPtr<host::IThumbnailMaker> maker;
      host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker);
      ComPtr<host::IArray> layers, allLayers;
      ComPtr<host::IHostPicture> picture;
      hr = LoadLayerFileDefinitions(path, layers.put(), allLayers.put(), nullptr, nullptr, false, maker.get(),
                                    extent.get(), picture.put());
      if (win::FAILED(hr)) return hr;
      if (picture) thumbnailPicture = picture;
    }
  }
  return win::S_OK;
}

}  // namespace kest
