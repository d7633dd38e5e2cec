// MapX, LayerUtil, Iterators and GISProjectUtil.

#include <set>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/GISProjectUtil.h"
#include "host/plotvane/LayerUtil.h"
#include "host/plotvane/MapX.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/com.h"

namespace host {
namespace {

using win::HRESULT;

// Reads layer files into definition objects, searches and enumerates those definitions, and
// follows the file references between documents. ReadLayerFile makes one definition per entry,
// registers it with the caller's repository and keeps it in a LayerDocument, which hands
// definitions, URIs and dependencies out as fresh arrays. A definition array can go through
// ArrayToEnumerator to get the form FindLayerDefinition searches. The enumerator's position is
// state its users share, so a search moves it for everyone holding it.
class DefinitionEnumerator final : public ComObject<DefinitionEnumerator, IEnumCIMDefinition> {
 public:
  explicit DefinitionEnumerator(std::vector<win::ComPtr<ICIMDefinition>> items) : items_(std::move(items)) {}
  HRESULT Next(ICIMDefinition** definition) override {
    if (!definition) return win::E_POINTER;
    *definition = nullptr;
    if (next_ >= items_.size()) return win::S_FALSE;
    return items_[next_++].CopyTo(definition);
  }
  HRESULT Reset() override {
    next_ = 0;
    return win::S_OK;
  }

 private:
  std::vector<win::ComPtr<ICIMDefinition>> items_;
  size_t next_ = 0;
};

// Entries that are not strings are dropped, and a list that is no array gives an empty result.
// Null means only that the array object could not be created, which Out relies on.
win::ComPtr<IStringArray> TextArray(const docs::Json& list) {
  win::ComPtr<IStringArray> a;
  if (win::FAILED(win::CoCreate(CLSID_StringArray, &a))) return nullptr;
  if (list.is_array())
    for (const auto& u : list)
      if (u.is_string()) a->Add(docs::U16(u.get<std::string>()).c_str());
  return a;
}

class LayerDocument final : public ComObject<LayerDocument, ILayerDocument> {
 public:
  LayerDocument(std::u16string path, docs::Json layers, docs::Json dependencies,
                std::vector<win::ComPtr<ICIMDefinition>> defs)
      : path_(std::move(path)), layers_(std::move(layers)), deps_(std::move(dependencies)), defs_(std::move(defs)) {}
  HRESULT get_Path(win::BSTR* path) override {
    if (!path) return win::E_POINTER;
    *path = win::SysAllocString(path_.c_str());
    return win::S_OK;
  }
  HRESULT GetLayerURIs(IStringArray** uris) override { return Out(TextArray(layers_), uris); }
  HRESULT GetDependencies(IStringArray** names) override { return Out(TextArray(deps_), names); }
  // Builds a new array per call, so a caller may change the array without touching defs_, but the
  // definitions in it are the same objects.
  HRESULT GetDefinitions(IArray** definitions) override {
    if (!definitions) return win::E_POINTER;
    *definitions = nullptr;
    win::ComPtr<IArray> a;
    HRESULT hr = win::CoCreate(CLSID_Array, &a);
    if (win::FAILED(hr)) return hr;
    for (auto& d : defs_) a->Add(d.get());
    *definitions = a.Detach();
    return win::S_OK;
  }

 private:
  // Takes over the reference held by a. A null from TextArray reaches the caller as E_OUTOFMEMORY,
  // whatever the creation failure was.
  static HRESULT Out(win::ComPtr<IStringArray> a, IStringArray** out) {
    if (!out) return win::E_POINTER;
    *out = a.Detach();
    return *out ? win::S_OK : win::E_OUTOFMEMORY;
  }
  std::u16string path_;
  docs::Json layers_, deps_;
  std::vector<win::ComPtr<ICIMDefinition>> defs_;
};

}  // namespace

HRESULT MapX::ReadLayerFile(ICIMRepository* repository, const char16_t* path, IPropertySet*, ILayerDocument** document) {
  KEST_HOST_HOOK("MapX.ReadLayerFile");
  if (!document) return win::E_POINTER;
  *document = nullptr;
  if (!repository) return win::E_POINTER;
  if (!path || !*path) return win::E_INVALIDARG;
  docs::Document doc;
  HRESULT hr = docs::LoadDocument(path, &doc);
  if (win::FAILED(hr)) return hr;
  // LoadDocument accepts the other document kinds too, so a readable map or project has to be
  // turned away here.
  if (doc.kind != docs::Kind::LayerFile) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  std::vector<win::ComPtr<ICIMDefinition>> defs;
  auto list = doc.json.find("definitions");
  // A missing or non-array "definitions" is no error: the layer document then simply holds none.
  if (list != doc.json.end() && list->is_array()) {
    for (const auto& d : *list) {
      // The base folder is the layer file's own, against which relative data sources in the
      // definition resolve.
      auto def = docs::MakeDefinition(d, doc.folder, "layer", doc.path);
      hr = repository->Register(def.get());
      if (win::FAILED(hr)) return hr;
      defs.push_back(def);
    }
  }
  auto made = MakeObject<LayerDocument>(doc.path, host::MemberOr(doc.json, "layers", docs::Json::array()),
                                        host::MemberOr(doc.json, "dependencies", docs::Json::array()), std::move(defs));
  if (!made) return win::E_OUTOFMEMORY;
  *document = made.Detach();
  return win::S_OK;
}

// Returns S_FALSE with a null result when no URI matches. The comparison is exact, and a null uri
// searches for an empty one.
HRESULT LayerUtil::FindLayerDefinition(const char16_t* uri, IEnumCIMDefinition* definitions, ICIMDefinition** found) {
  if (!found) return win::E_POINTER;
  *found = nullptr;
  if (!definitions) return win::E_POINTER;
  std::u16string wanted = uri ? uri : u"";
  // Without the rewind, definitions already passed by an earlier reader would be missed. After a
  // match the position stays just behind the found definition.
  definitions->Reset();
  win::ComPtr<ICIMDefinition> def;
  while (definitions->Next(def.put()) == win::S_OK) {
    BString u;
    def->get_URI(u.put());
    if (u.view() == wanted) {
      *found = def.Detach();
      return win::S_OK;
    }
  }
  return win::S_FALSE;
}

HRESULT LayerUtil::GetByReferenceSublayers(ICIMDefinition* definition, IStringArray** uris) {
  if (!uris) return win::E_POINTER;
  *uris = nullptr;
  if (!definition) return win::E_POINTER;
  // Stays 0 if the kind cannot be read.
  win::LONG kind = 0;
  definition->get_LayerKind(&kind);
  if (kind != kLayerKindGroup) return win::S_FALSE;
  return definition->get_Sublayers(uris);
}

// Takes a snapshot: elements added to the array later do not appear in the enumerator.
HRESULT Iterators::ArrayToEnumerator(IArray* definitions, IEnumCIMDefinition** enumerator) {
  if (!enumerator) return win::E_POINTER;
  *enumerator = nullptr;
  if (!definitions) return win::E_POINTER;
  std::vector<win::ComPtr<ICIMDefinition>> items;
  win::LONG n = 0;
  HRESULT hr = definitions->get_Count(&n);
  if (win::FAILED(hr)) return hr;
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<win::IUnknown> e;
    hr = definitions->get_Element(i, e.put());
    if (win::FAILED(hr)) return hr;
    auto def = e.As<ICIMDefinition>();
    // Elements that are not definitions are skipped, so the enumerator can yield fewer items than
    // the array's count.
    if (def) items.push_back(def);
  }
  auto made = MakeObject<DefinitionEnumerator>(std::move(items));
  if (!made) return win::E_OUTOFMEMORY;
  *enumerator = made.Detach();
  return win::S_OK;
}

String GISProjectUtil::GetRelativePath(const char16_t* folder, const char16_t* path) {
  // RelativeReference needs absolute, normalised paths, hence the resolving against the root. For
  // example, folder "a/maps" becomes "/a/maps", and with path "/a/data/x.csv" the result is
  // "../data/x.csv".
  std::u16string f = docs::ResolveReference(u"/", folder ? folder : u"");
  std::u16string p = docs::ResolveReference(u"/", path ? path : u"");
  return String(docs::RelativeReference(f, p));
}

String GISProjectUtil::GetAbsolutePath(const char16_t* folder, const char16_t* reference) {
  return String(docs::ResolveReference(folder ? folder : u"", reference ? reference : u""));
}

namespace {

bool ReadForReferences(docs::Kind kind) {
  switch (kind) {
    case docs::Kind::Project:
    case docs::Kind::Map:
    case docs::Kind::MapService:
    case docs::Kind::LayerFile:
    case docs::Kind::Toolbox:
    case docs::Kind::Locator:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Appends to files without clearing it, and a file referenced twice is listed twice. The starting
// document appears only if something refers back to it.
void GISProjectUtil::GetReferencedFiles(const char16_t* documentPath, std::vector<String>* files) {
  if (!documentPath || !*documentPath || !files) return;
  std::vector<std::u16string> queue{documentPath};
  std::set<std::u16string> seen;
  while (!queue.empty()) {
    // Taken from the back, so the most recently found reference is followed first.
    std::u16string path = std::move(queue.back());
    queue.pop_back();
    // Ends cycles: if a.mapx refers to b.mapx and b.mapx back to a.mapx, files receives b, then a,
    // and the second visit to a stops here.
    if (!seen.insert(path).second) continue;
    // Only documents are read for their own references, never data.
    if (!ReadForReferences(docs::KindFromPath(path))) continue;
    docs::Document doc;
    // An unreadable document ends only its own branch; it was already listed when its reference
    // was found.
    if (win::FAILED(docs::LoadDocument(path, &doc))) continue;
    docs::ForEachReference(doc.json, [&](docs::Json& holder) {
      std::u16string ref = docs::StringMember(holder, "path");
      // References containing "://" are not file paths and are neither listed nor followed.
      if (ref.empty() || ref.find(u"://") != std::u16string::npos) return;
      // Resolved against the folder of the document holding the reference, not that of the
      // starting document.
      std::u16string resolved = docs::ResolveReference(doc.folder, ref);
      files->push_back(String(resolved));
      queue.push_back(resolved);
    });
  }
}

}  // namespace host
