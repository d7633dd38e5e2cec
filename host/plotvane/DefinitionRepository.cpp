// The definition repository and the layer document of a layer file.

#include "host/plotvane/DefinitionRepository.h"

#include "host/baldrin/BString.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/RepositoryContents.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {

namespace {

using win::ComPtr;
using win::HRESULT;

// Private bridge that lets docs::ContentsOf reach the C++ contents of a repository it holds as a
// bare win::IUnknown. Contents returns a reference into the live object, so it is valid only while
// the caller holds the repository.
struct IRepositoryAccess : win::IUnknown {
  KEST_SCHEMA_IID(0x00F2)
  virtual const docs::RepositoryContents& Contents() = 0;
};

// A failed get_URI and a definition without a URI both come back as the empty string, so GetURI
// gives either one a fresh URI.
std::u16string UriOf(ICIMDefinition* definition) {
  BString uri;
  if (win::FAILED(definition->get_URI(uri.put()))) return {};
  return std::u16string(uri.view());
}

// One object behind three interfaces, all reading and writing the same fields. The setters check
// nothing and take a null string as empty, so the getters find a value even before any put.
class LayerFileDocument final
    : public ComObject<LayerFileDocument, ILayerFileDocument, ILayerFileDocumentInfo, ILayerFileDocumentOrder> {
 public:
  HRESULT get_Name(win::BSTR* name) override { return docs::OutText(name_, name); }
  HRESULT put_Name(win::LPCOLESTR name) override {
    name_ = name ? name : u"";
    return win::S_OK;
  }
  HRESULT get_URI(win::BSTR* uri) override { return docs::OutText(uri_, uri); }
  HRESULT put_URI(win::LPCOLESTR uri) override {
    uri_ = uri ? uri : u"";
    return win::S_OK;
  }
  HRESULT get_ReadOnly(win::VARIANT_BOOL* value) override {
    if (!value) return win::E_POINTER;
    *value = readOnly_;
    return win::S_OK;
  }
  HRESULT put_ReadOnly(win::VARIANT_BOOL value) override {
    // Any nonzero input is stored as VARIANT_TRUE, so callers comparing against that constant get
    // the right answer.
    readOnly_ = value ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT get_Title(win::BSTR* title) override { return docs::OutText(title_, title); }
  HRESULT put_Title(win::LPCOLESTR title) override {
    title_ = title ? title : u"";
    return win::S_OK;
  }
  HRESULT get_Position(win::LONG* position) override {
    if (!position) return win::E_POINTER;
    *position = position_;
    return win::S_OK;
  }
  HRESULT put_Position(win::LONG position) override {
    position_ = position;
    return win::S_OK;
  }

 private:
  std::u16string name_, uri_, title_;
  win::VARIANT_BOOL readOnly_ = win::VARIANT_FALSE;
  win::LONG position_ = 0;
};

// Stored definitions live in two places: contents_ is the list searched and written out, inner_ is
// the repository that builds layers from them. StoreObject is the one method that feeds both, so a
// new way of storing must do the same.
class DefinitionRepository final
    : public ComObject<DefinitionRepository, IDefinitionRepository, ICIMRepository2, IRepositoryAccess> {
 public:
  // The result of the creation is not reported here; instead StoreObject and CreateStoredLayer
  // test inner_ and return E_FAIL when it is null.
  DefinitionRepository() { win::CoCreate(CLSID_CIMRepository, &inner_); }

  // Extras are keyed by name, not by URI, and stay out of inner_ and of Find, so they can be
  // neither fetched as stored definitions nor made into layers.
  HRESULT AddObject(win::LPCOLESTR name, win::IUnknown* object) override {
    KEST_HOST_HOOK("DefinitionRepository.AddObject");
    if (!name || !object) return win::E_POINTER;
    if (!*name) return win::E_INVALIDARG;
    ComPtr<ICIMDefinition> definition;
    // Supporting the interface is not enough: a definition for which DefinitionJson yields nothing
    // is refused too.
    if (win::FAILED(object->QueryInterface(ICIMDefinition::kIID, definition.put_void())) || !definition ||
        !docs::DefinitionJson(definition.get()))
      return win::E_INVALIDARG;
    for (auto& [n, d] : contents_.extras)
      if (n == name) {
        // Replacing in place keeps the entry's position in the list and keeps names unique.
        d = definition;
        return win::S_OK;
      }
    contents_.extras.emplace_back(name, definition);
    return win::S_OK;
  }

  // Only proposes a URI and reserves nothing: two calls with no StoreObject between them return
  // the same candidate.
  HRESULT GetURI(win::IUnknown* object, win::LPCOLESTR baseName, win::BSTR* uri) override {
    if (!object || !uri) return win::E_POINTER;
    *uri = nullptr;
    const std::u16string base = baseName ? baseName : u"";
    ComPtr<ICIMDefinition> definition;
    if (win::SUCCEEDED(object->QueryInterface(ICIMDefinition::kIID, definition.put_void())) && definition) {
      std::u16string own = UriOf(definition.get());
      if (!own.empty()) return docs::OutText(own, uri);
      win::LONG type = 0;
      definition->get_DefinitionType(&type);
      const std::u16string prefix = (type == kCIMTableDefinition ? u"kest:table/" : u"kest:layer/") + base + u"/";
      // Takes the lowest free number. With base "roads" and "kest:layer/roads/1" already stored,
      // the first candidate is found and "kest:layer/roads/2" is returned. The loop ends because
      // the stored list is finite.
      for (int64_t n = 1;; ++n) {
        std::u16string candidate = prefix + win::IntToText(n);
        if (!Find(candidate)) return docs::OutText(candidate, uri);
      }
    }
    ComPtr<ILayerFileDocument> document;
    if (win::SUCCEEDED(object->QueryInterface(ILayerFileDocument::kIID, document.put_void())) && document)
      return docs::OutText(u"kest:document/" + base, uri);
    return win::E_INVALIDARG;
  }

  HRESULT StoreObject(win::LPCOLESTR uri, win::IUnknown* object) override {
    KEST_HOST_HOOK("DefinitionRepository.StoreObject");
    if (!uri || !object) return win::E_POINTER;
    if (!*uri) return win::E_INVALIDARG;
    ComPtr<ICIMDefinition> definition;
    if (win::SUCCEEDED(object->QueryInterface(ICIMDefinition::kIID, definition.put_void())) && definition) {
      if (!inner_) return win::E_FAIL;
      // Register is handed the definition alone, so the URI has to be set on it first. contents_
      // changes only after both calls succeed, which keeps it from listing a definition that
      // inner_ did not accept.
      HRESULT hr = definition->put_URI(uri);
      if (win::SUCCEEDED(hr)) hr = inner_->Register(definition.get());
      if (win::FAILED(hr)) return hr;
      for (auto& [u, d] : contents_.definitions)
        if (u == uri) {
          d = definition;
          return win::S_OK;
        }
      contents_.definitions.emplace_back(uri, definition);
      return win::S_OK;
    }
    ComPtr<ILayerFileDocument> document;
    if (win::SUCCEEDED(object->QueryInterface(ILayerFileDocument::kIID, document.put_void())) && document) {
      HRESULT hr = document->put_URI(uri);
      if (win::FAILED(hr)) return hr;
      // There is a single document slot, so a second document replaces the first even under a
      // different URI.
      contents_.document = document;
      return win::S_OK;
    }
    return win::E_INVALIDARG;
  }

  HRESULT GetStoredDefinition(win::LPCOLESTR uri, ICIMDefinition** definition) override {
    if (!definition) return win::E_POINTER;
    *definition = nullptr;
    ICIMDefinition* found = Find(uri ? uri : u"");
    if (!found) return win::S_FALSE;
    // Find lends its pointer without counting it; this AddRef is the reference the caller must
    // release.
    found->AddRef();
    *definition = found;
    return win::S_OK;
  }

  HRESULT CreateStoredLayer(win::LPCOLESTR uri, IMELayer** layer) override {
    if (!layer) return win::E_POINTER;
    *layer = nullptr;
    // Checked before inner_ is asked, so an unknown URI gives E_INVALIDARG even when inner_ is
    // null.
    if (!uri || !Find(uri)) return win::E_INVALIDARG;
    if (!inner_) return win::E_FAIL;
    return inner_->CreateLayer(uri, layer);
  }

  // Lists the definitions of exactly this type in stored order. When none match, the result is an
  // empty array with S_OK, not a null.
  HRESULT GetDefinitions(win::LONG type, IArray** definitions) override {
    if (!definitions) return win::E_POINTER;
    *definitions = nullptr;
    ComPtr<IArray> list;
    HRESULT hr = win::CoCreate(CLSID_Array, &list);
    if (win::FAILED(hr)) return hr;
    for (auto& [u, d] : contents_.definitions) {
      win::LONG t = 0;
      d->get_DefinitionType(&t);
      if (t == type) list->Add(d.get());
    }
    *definitions = list.Detach();
    return win::S_OK;
  }

  HRESULT ResolveObject(ICIMDefinition* definition, win::IUnknown** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (!definition) return win::E_POINTER;
    const std::u16string uri = UriOf(definition);
    win::LONG type = 0;
    definition->get_DefinitionType(&type);
    // Compares object identity, not just the URI: a second definition carrying the URI of a stored
    // one gets S_FALSE, because the layer would be made from the stored one instead. Tables also
    // end here.
    if (Find(uri) != definition || type != kCIMLayerDefinition) return win::S_FALSE;
    ComPtr<IMELayer> layer;
    HRESULT hr = CreateStoredLayer(uri.c_str(), layer.put());
    if (win::FAILED(hr)) return hr;
    *object = layer.Detach();
    return win::S_OK;
  }

  const docs::RepositoryContents& Contents() override { return contents_; }

 private:
  // Linear, case-sensitive search. The pointer is borrowed and lasts only while the entry keeps
  // that definition, so a caller that hands it on must AddRef it.
  ICIMDefinition* Find(const std::u16string& uri) {
    for (auto& [u, d] : contents_.definitions)
      if (u == uri) return d.get();
    return nullptr;
  }

  ComPtr<ICIMRepository> inner_;  // makes the layer objects
  docs::RepositoryContents contents_;
};

KEST_HOST_CLASS(CLSID_DefinitionRepository, DefinitionRepository)
KEST_HOST_CLASS(CLSID_LayerFileDocument, LayerFileDocument)

}  // namespace

// Copies the lists but shares the definitions in them: a later StoreObject does not show in the
// copy, while a change to a definition does. On false, contents is left untouched.
bool docs::ContentsOf(win::IUnknown* repository, RepositoryContents* contents) {
  if (!repository) return false;
  ComPtr<IRepositoryAccess> access;
  if (win::FAILED(repository->QueryInterface(IRepositoryAccess::kIID, access.put_void())) || !access) return false;
  *contents = access->Contents();
  return true;
}

}  // namespace host
