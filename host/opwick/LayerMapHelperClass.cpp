/*
 * Answers questions about one open map or layer document held as JSON, and writes parts of it out
 * as new documents. State keeps the open flag, the parsed document and a repository built from it:
 * OpenMap fills them, CloseMap clears them, and queries on the document check the flag first.
 * Layers are found by following URIs from a "layers" list into the document's "definitions", which
 * Walk turns into backslash-joined paths. Definition and layer objects come from the repository,
 * so SetSpatialRef rebuilds it after editing the JSON. The Save methods derive a separate JSON
 * document and pass it to State::Write.
 */
#include "host/opwick/LayerMapHelperClass.h"

#include <functional>
#include <map>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/objects/Hooks.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/MobileMap.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/DocumentParts.h"
#include "platform/com.h"

namespace host {

using docs::Json;
using docs::OutText;
using win::HRESULT;

// repo is built from doc, so code that changes doc.json has to build repo again, or queries
// answered by the repository would differ from those read from the JSON.
struct LayerMapHelperClass::State {
  bool open = false;
  docs::Document doc;
  win::ComPtr<ICIMRepository> repo;

  // nullptr when "maps" is missing, is no array or is empty. The pointer leads into doc.json and
  // must not be kept across OpenMap or CloseMap, which replace the document.
  Json* CurrentMap() {
    auto maps = doc.json.find("maps");
    if (maps == doc.json.end() || !maps->is_array() || maps->empty()) return nullptr;
    return &(*maps)[0];
  }
  // The name has to match exactly, including case; when two maps share a name, the first one is
  // returned.
  Json* MapNamed(const char16_t* name) {
    if (!name || !*name) return CurrentMap();
    auto maps = doc.json.find("maps");
    if (maps == doc.json.end() || !maps->is_array()) return nullptr;
    for (Json& m : *maps)
      if (docs::StringMember(m, "name") == name) return &m;
    return nullptr;
  }
  // A linear search in which the first definition with the URI wins. The result points into
  // doc.json and is nullptr for a URI without a definition, which callers have to expect unless
  // Walk supplied the URI.
  const Json* Definition(const std::string& uri) const {
    auto defs = doc.json.find("definitions");
    if (defs == doc.json.end() || !defs->is_array()) return nullptr;
    for (const Json& d : *defs)
      if (d.is_object() && host::MemberOr(d, "uri", std::string()) == uri) return &d;
    return nullptr;
  }
  // The top-level layer URIs of a map, or of a layer file.
  std::vector<std::string> TopLayers(const Json* map) const {
    // A null map selects the "layers" list at the document's root, where a layer file keeps its
    // layers. A missing list counts as empty.
    const Json list =
        map ? host::MemberOr(*map, "layers", Json::array()) : host::MemberOr(doc.json, "layers", Json::array());
    std::vector<std::string> out;
    for (const Json& u : list)
      if (u.is_string()) out.push_back(u.get<std::string>());
    return out;
  }
  // Every layer below the roots as (path, uri), groups before their sublayers.
  void Walk(const std::vector<std::string>& roots, const std::u16string& prefix, int depth,
            const std::function<void(const std::u16string&, const std::string&)>& visit) const {
    // Stops a group that lists itself, directly or through its sublayers, from recursing until the
    // stack runs out. Roots are depth 0, so levels 0 to 64 are visited.
    if (depth > 64) return;
    for (const auto& uri : roots) {
      const Json* def = Definition(uri);
      // A URI without a definition is skipped together with whatever would be below it, so visit
      // can rely on Definition(uri) being non-null.
      if (!def) continue;
      // With the prefix "Roads" and a definition named "Main" the path is "Roads\Main"; with an
      // empty prefix it is just "Main".
      std::u16string path = prefix.empty() ? docs::StringMember(*def, "name") : prefix + u"\\" + docs::StringMember(*def, "name");
      visit(path, uri);
      std::vector<std::string> subs;
      for (const Json& s : host::MemberOr(*def, "sublayers", Json::array()))
        if (s.is_string()) subs.push_back(s.get<std::string>());
      Walk(subs, path, depth + 1, visit);
    }
  }
  // Searches map after map in document order, not just the current map, so a path that occurs in
  // two maps gives the first map's layer. An empty result means that no layer matched.
  std::string UriOfPath(const char16_t* layerPath) const {
    std::string found;
    std::u16string wanted = layerPath ? layerPath : u"";
    // CurrentMap is not const because SetSpatialRef edits through it; here its result is only
    // compared with null.
    const Json* map = doc.kind == docs::Kind::LayerFile ? nullptr : const_cast<State*>(this)->CurrentMap();
    auto maps = doc.json.find("maps");
    std::vector<const Json*> scopes;
    if (doc.kind == docs::Kind::LayerFile || !map) scopes.push_back(nullptr);
    else if (maps != doc.json.end())
      for (const Json& m : *maps) scopes.push_back(&m);
    for (const Json* scope : scopes) {
      Walk(TopLayers(scope), u"", 0, [&](const std::u16string& p, const std::string& uri) {
        // Walk cannot be stopped from inside, so the first match is kept and later layers with the
        // same path are ignored.
        if (found.empty() && p == wanted) found = uri;
      });
      if (!found.empty()) break;
    }
    return found;
  }
  HRESULT Write(Json part, docs::Kind kind, const char16_t* path, win::LONG release) {
    if (!path || !*path) return win::E_INVALIDARG;
    docs::Document out;
    out.kind = kind;
    // The references in the part are still relative to the open document's folder.
    // RebaseReferences needs this as the starting point, with the target's folder as the
    // destination.
    out.folder = doc.folder;
    out.json = std::move(part);
    // A relative path is taken from the host's current directory, not from the open document's
    // folder.
    std::u16string target = docs::ResolveReference(CurrentDirectory::Get().u16(), path);
    docs::RebaseReferences(out, FileSystemPath(target).GetPath(false).u16());
    return docs::SaveJson(out.json, target, static_cast<uint32_t>(release));
  }
};

// Returns from the enclosing method, so it fits only methods that return HRESULT. Methods that
// null their out pointer do so before this check, so the caller gets NULL along with E_UNEXPECTED.
#define KEST_REQUIRE_OPEN() \
  if (!s_->open) return win::E_UNEXPECTED

LayerMapHelperClass::LayerMapHelperClass() : s_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
LayerMapHelperClass::~LayerMapHelperClass() = default;

bool LayerMapHelperClass::IsOpen() const { return s_->open; }

HRESULT LayerMapHelperClass::OpenMap(const char16_t* path) {
  KEST_HOST_HOOK("LayerMapHelperClass.OpenMap");
  // Closing comes before any check, so a failed open, even one with an empty path, leaves nothing
  // open instead of the previous document.
  CloseMap(370);
  if (!path || !*path) return win::E_INVALIDARG;
  docs::Document doc;
  HRESULT hr = docs::LoadDocument(path, &doc);
  if (win::FAILED(hr)) return hr;
  if (!docs::HoldsMaps(doc.kind)) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  // The repository is built from the local document and the flag is set last, so a null repository
  // leaves the helper closed.
  s_->repo = docs::MakeRepository(doc);
  if (!s_->repo) return win::E_OUTOFMEMORY;
  s_->doc = std::move(doc);
  s_->open = true;
  return win::S_OK;
}

// May be called when nothing is open; it just resets the state again and returns S_OK.
HRESULT LayerMapHelperClass::CloseMap(win::LONG) {
  s_->open = false;
  s_->doc = docs::Document();
  s_->repo = nullptr;
  return win::S_OK;
}

HRESULT LayerMapHelperClass::GetMaps(IStringArray** names) {
  if (!names) return win::E_POINTER;
  *names = nullptr;
  KEST_REQUIRE_OPEN();
  win::ComPtr<IStringArray> a;
  HRESULT hr = win::CoCreate(CLSID_StringArray, &a);
  if (win::FAILED(hr)) return hr;
  // A document without "maps" gives an empty array and S_OK, not an error.
  for (const Json& m : host::MemberOr(s_->doc.json, "maps", Json::array()))
    a->Add(docs::StringMember(m, "name").c_str());
  *names = a.Detach();
  return win::S_OK;
}

HRESULT LayerMapHelperClass::GetLayers(const char16_t* mapName, IStringArray** layerPaths) {
  if (!layerPaths) return win::E_POINTER;
  *layerPaths = nullptr;
  KEST_REQUIRE_OPEN();
  const Json* map = nullptr;
  // For a layer file the map name is ignored and map stays null, which makes TopLayers read the
  // document's own list.
  if (s_->doc.kind != docs::Kind::LayerFile) {
    map = s_->MapNamed(mapName);
    if (!map) return win::E_INVALIDARG;
  }
  win::ComPtr<IStringArray> a;
  HRESULT hr = win::CoCreate(CLSID_StringArray, &a);
  if (win::FAILED(hr)) return hr;
  s_->Walk(s_->TopLayers(map), u"", 0, [&](const std::u16string& p, const std::string&) { a->Add(p.c_str()); });
  *layerPaths = a.Detach();
  return win::S_OK;
}

HRESULT LayerMapHelperClass::GetLayers(IArray** layers) {
  if (!layers) return win::E_POINTER;
  *layers = nullptr;
  KEST_REQUIRE_OPEN();
  win::ComPtr<IArray> a;
  HRESULT hr = win::CoCreate(CLSID_Array, &a);
  if (win::FAILED(hr)) return hr;
  std::vector<std::string> uris;
  if (s_->doc.kind == docs::Kind::LayerFile) {
    uris = s_->TopLayers(nullptr);
  } else {
    for (const Json& m : host::MemberOr(s_->doc.json, "maps", Json::array()))
      for (auto& u : s_->TopLayers(&m)) uris.push_back(u);
  }
  for (auto& u : uris) {
    win::ComPtr<ICIMDefinition> def;
    std::u16string uri = docs::U16(u);
    // Any result but S_OK, S_FALSE included, passes over this layer. A failure of CreateLayer
    // below ends the whole call instead, and the caller's pointer stays NULL.
    if (s_->repo->GetDefinition(uri.c_str(), def.put()) != win::S_OK) continue;
    win::ComPtr<IMELayer> layer;
    hr = s_->repo->CreateLayer(uri.c_str(), layer.put());
    if (win::FAILED(hr)) return hr;
    a->Add(layer.get());
  }
  *layers = a.Detach();
  return win::S_OK;
}

HRESULT LayerMapHelperClass::GetMapName(win::BSTR* name) {
  if (!name) return win::E_POINTER;
  *name = nullptr;
  KEST_REQUIRE_OPEN();
  const Json* map = s_->CurrentMap();
  HRESULT hr = OutText(map ? docs::StringMember(*map, "name") : u"", name);
  // A failure to produce the text comes first. A map whose name is empty still gives S_OK, because
  // only a missing map is S_FALSE.
  return win::FAILED(hr) ? hr : map ? win::S_OK : win::S_FALSE;
}

HRESULT LayerMapHelperClass::GetMapDocPath(win::BSTR* path) {
  if (!path) return win::E_POINTER;
  *path = nullptr;
  KEST_REQUIRE_OPEN();
  return OutText(s_->doc.path, path);
}

HRESULT LayerMapHelperClass::GetExtent(IEnvelope** extent) {
  if (!extent) return win::E_POINTER;
  *extent = nullptr;
  KEST_REQUIRE_OPEN();
  const Json* map = s_->CurrentMap();
  if (!map) return win::S_FALSE;
  *extent = docs::ExtentOf(*map).Detach();
  return *extent ? win::S_OK : win::S_FALSE;
}

HRESULT LayerMapHelperClass::GetSpatialRef(win::VARIANT_BOOL, win::VARIANT_BOOL, win::VARIANT_BOOL,
                                           ISpatialReference** reference) {
  if (!reference) return win::E_POINTER;
  *reference = nullptr;
  KEST_REQUIRE_OPEN();
  win::LONG code = 0;
  if (const Json* map = s_->CurrentMap()) {
    code = host::MemberOr(*map, "spatialReference", 0);
  } else {
    // Without a map the walk covers sublayers too, and the first non-zero code in depth-first
    // order wins. A code of 0 means no spatial reference.
    s_->Walk(s_->TopLayers(nullptr), u"", 0, [&](const std::u16string&, const std::string& uri) {
      if (!code) code = host::MemberOr(*s_->Definition(uri), "spatialReference", 0);
    });
  }
  if (!code) return win::S_FALSE;
  *reference = docs::SpatialReferenceOf(code).Detach();
  // A code is recorded but no object could be made for it, which is a failure and not the S_FALSE
  // of a missing reference.
  return *reference ? win::S_OK : win::E_FAIL;
}

HRESULT LayerMapHelperClass::SetSpatialRef(ISpatialReference* reference) {
  KEST_REQUIRE_OPEN();
  Json* map = s_->CurrentMap();
  if (!map) return win::E_UNEXPECTED;
  if (!reference) {
    // The extent keeps its numbers. If a reference is set later, they count as being in that one
    // already, because the code before is then 0.
    map->erase("spatialReference");
  } else {
    win::LONG code = 0;
    HRESULT hr = reference->get_FactoryCode(&code);
    if (win::FAILED(hr)) return hr;
    // The map's extent is kept in the map's spatial reference: it is projected with it (and
    // dropped when it cannot be, rather than left in the wrong units). An extent of a map
    // without a spatial reference is taken as being in the new one already.
    const win::LONG before = host::MemberOr(*map, "spatialReference", 0);
    // Going from 4326 to 3857 projects the extent; setting 4326 again, or setting a first
    // reference, leaves its numbers alone.
    if (map->contains("extent") && before != 0 && before != code) {
      win::ComPtr<IEnvelope> extent = docs::ExtentOf(*map);
      double e[4];
      win::VARIANT_BOOL empty = win::VARIANT_TRUE;
      // Project has to run before QueryCoords, which then reads the projected corners. The first
      // step that fails, or an empty result, leads to the branch that drops the extent.
      if (extent && win::SUCCEEDED(extent->Project(reference)) &&
          win::SUCCEEDED(extent->get_IsEmpty(&empty)) && !empty &&
          win::SUCCEEDED(extent->QueryCoords(&e[0], &e[1], &e[2], &e[3])))
        (*map)["extent"] = Json{{"xmin", e[0]}, {"ymin", e[1]}, {"xmax", e[2]}, {"ymax", e[3]}};
      else
        map->erase("extent");
    }
    (*map)["spatialReference"] = code;
  }
  // Lets later definition and layer queries see the edited JSON. The change stays in memory until
  // one of the Save methods writes it to a file.
  s_->repo = docs::MakeRepository(s_->doc);
  return s_->repo ? win::S_OK : win::E_OUTOFMEMORY;
}

HRESULT LayerMapHelperClass::GetMapViewingMode(win::LONG* mode) {
  if (!mode) return win::E_POINTER;
  KEST_REQUIRE_OPEN();
  const Json* map = s_->CurrentMap();
  // A document without a map, a map without the member and any unrecognised text all come out as
  // the plain map mode.
  std::string m = map ? host::MemberOr(*map, "viewingMode", std::string("map")) : "map";
  *mode = m == "global" ? kMapViewingModeGlobalScene : m == "local" ? kMapViewingModeLocalScene : kMapViewingModeMap;
  return win::S_OK;
}

HRESULT LayerMapHelperClass::GetLayerDatasetName(const char16_t* layerPath, win::BSTR* name) {
  if (!name) return win::E_POINTER;
  *name = nullptr;
  KEST_REQUIRE_OPEN();
  std::string uri = s_->UriOfPath(layerPath);
  if (uri.empty()) return win::E_INVALIDARG;
  // Not null here: UriOfPath only returns URIs that Walk has resolved to a definition.
  const Json* def = s_->Definition(uri);
  auto ds = def->find("dataSource");
  std::u16string dataset, path;
  if (ds != def->end()) {
    dataset = docs::StringMember(*ds, "dataset");
    path = docs::StringMember(*ds, "path");
  }
  if (dataset.empty() && !path.empty()) dataset = FileSystemPath(path).GetBaseName().u16();
  HRESULT hr = OutText(dataset, name);
  return win::FAILED(hr) ? hr : dataset.empty() ? win::S_FALSE : win::S_OK;
}

HRESULT LayerMapHelperClass::GetCIMDefinitionFromLayerPath(const char16_t* layerPath, ICIMDefinition** definition) {
  if (!definition) return win::E_POINTER;
  *definition = nullptr;
  KEST_REQUIRE_OPEN();
  std::string uri = s_->UriOfPath(layerPath);
  if (uri.empty()) return win::E_INVALIDARG;
  HRESULT hr = s_->repo->GetDefinition(docs::U16(uri).c_str(), definition);
  // Every result other than S_OK is turned into E_INVALIDARG, so the repository's own code does
  // not reach the caller.
  return hr == win::S_OK ? hr : win::E_INVALIDARG;
}

HRESULT LayerMapHelperClass::GetCIMDefinitionFromMapPath(const char16_t* mapName, ICIMDefinition** definition) {
  if (!definition) return win::E_POINTER;
  *definition = nullptr;
  KEST_REQUIRE_OPEN();
  const Json* map = s_->MapNamed(mapName);
  if (!map) return win::E_INVALIDARG;
  HRESULT hr = s_->repo->GetDefinition(docs::StringMember(*map, "uri").c_str(), definition);
  return hr == win::S_OK ? hr : win::E_INVALIDARG;
}

// Asks only the definition that is passed in, so it works without an open document.
HRESULT LayerMapHelperClass::GetDatasetFromCIMDefinition(ICIMDefinition* definition, win::BSTR* dataPath) {
  if (!dataPath) return win::E_POINTER;
  *dataPath = nullptr;
  if (!definition) return win::E_POINTER;
  return definition->GetDataSourceFullPath(dataPath);
}

HRESULT LayerMapHelperClass::GetDocumentInfo(IPropertySet** info) {
  if (!info) return win::E_POINTER;
  *info = nullptr;
  KEST_REQUIRE_OPEN();
  const Json* texts = nullptr;
  auto own = s_->doc.json.find("metadata");
  // An empty "metadata" object does not count as the document's own, so the current map's texts
  // are used then.
  if (own != s_->doc.json.end() && own->is_object() && !own->empty()) texts = &*own;
  const Json* map = s_->CurrentMap();
  // contains has to come first: operator[] on a const JSON object is undefined for a missing key.
  if (!texts && map && map->contains("metadata") && (*map)["metadata"].is_object()) texts = &(*map)["metadata"];
  if (!texts) return win::S_FALSE;
  win::ComPtr<IPropertySet> set;
  HRESULT hr = win::CoCreate(CLSID_PropertySet, &set);
  if (win::FAILED(hr)) return hr;
  for (auto it = texts->begin(); it != texts->end(); ++it) {
    if (!it.value().is_string()) continue;
    std::u16string key = docs::U16(it.key());
    BString value(docs::U16(it.value().get<std::string>()));
    win::VARIANT v;
    v.vt = win::VT_BSTR;
    // The variant only borrows the string that value owns. It is not cleared, since that would
    // free the string a second time.
    v.bstrVal = value.get();
    hr = set->SetProperty(key.c_str(), v);
    if (win::FAILED(hr)) return hr;
  }
  *info = set.Detach();
  return win::S_OK;
}

HRESULT LayerMapHelperClass::RetrieveStringData(const win::VARIANT& value, win::BSTR* text) {
  if (!text) return win::E_POINTER;
  *text = nullptr;
  if (value.vt == win::VT_EMPTY || value.vt == win::VT_NULL) return OutText(u"", text);
  // A null BSTR is a valid empty string by COM convention and is treated as one.
  if (value.vt == win::VT_BSTR) return OutText(value.bstrVal ? value.bstrVal : u"", text);
  win::VARIANT v;
  win::VariantInit(&v);
  // VARIANT_ALPHABOOL turns a boolean into a word such as "True" instead of "-1". Every conversion
  // failure is reported as a type mismatch.
  HRESULT hr = win::VariantChangeType(&v, &value, win::VARIANT_ALPHABOOL, win::VT_BSTR);
  if (win::FAILED(hr)) return win::DISP_E_TYPEMISMATCH;
  *text = v.bstrVal;  // ownership moves to the caller
  return win::S_OK;
}

HRESULT LayerMapHelperClass::OpenMapDoc(IMapDocument** document) {
  if (!document) return win::E_POINTER;
  *document = nullptr;
  KEST_REQUIRE_OPEN();
  win::ComPtr<IMapDocument> doc;
  HRESULT hr = win::CoCreate(CLSID_MapDocument, &doc);
  if (win::FAILED(hr)) return hr;
  // Opens the file by its path, so a spatial reference set here but not saved is not in the
  // returned document.
  hr = doc->Open(s_->doc.path.c_str(), kDocumentOpenRead);
  if (win::FAILED(hr)) return hr;
  *document = doc.Detach();
  return win::S_OK;
}

HRESULT LayerMapHelperClass::SaveMapAs(const char16_t* path, win::LONG release, win::VARIANT_BOOL, win::LONG) {
  KEST_HOST_HOOK("LayerMapHelperClass.SaveMapAs");
  KEST_REQUIRE_OPEN();
  if (!s_->CurrentMap()) return win::E_UNEXPECTED;
  return s_->Write(docs::MapServiceDocumentOf(s_->doc.json), docs::Kind::MapService, path, release);
}

HRESULT LayerMapHelperClass::SaveMapAsJSON(const char16_t* path, win::VARIANT_BOOL, IEnvelope* extent, win::LONG release,
                                           win::VARIANT_BOOL) {
  KEST_HOST_HOOK("LayerMapHelperClass.SaveMapAsJSON");
  KEST_REQUIRE_OPEN();
  if (!s_->CurrentMap()) return win::E_UNEXPECTED;
  // Index 0 is the current map. The part is a separate JSON value, so the extent and build set
  // below do not alter the open document.
  Json part = docs::MapDocumentOf(s_->doc.json, 0);
  if (extent) {
    double x0, y0, x1, y1;
    win::VARIANT_BOOL empty = win::VARIANT_TRUE;
    // empty starts as true, so if this call fails the given extent is ignored and the map keeps
    // its own.
    extent->get_IsEmpty(&empty);
    if (!empty && win::SUCCEEDED(extent->QueryCoords(&x0, &y0, &x1, &y1))) {
      Json& map = part["maps"][0];
      map["extent"] = Json{{"xmin", x0}, {"ymin", y0}, {"xmax", x1}, {"ymax", y1}};
      win::ComPtr<ISpatialReference> sr;
      win::LONG code = 0;
      // The comparison with S_OK keeps a success code that comes without an object from reaching
      // sr. Without a non-zero code the map keeps its recorded reference.
      if (extent->get_SpatialReference(sr.put()) == win::S_OK && win::SUCCEEDED(sr->get_FactoryCode(&code)) && code)
        map["spatialReference"] = code;
    }
  }
  part["build"] = DocumentBuildOfRelease(static_cast<uint32_t>(release));
  return s_->Write(std::move(part), docs::Kind::Map, path, release);
}

HRESULT LayerMapHelperClass::SaveLayersAsJSON(const char16_t* path, win::LONG release, win::VARIANT_BOOL) {
  KEST_HOST_HOOK("LayerMapHelperClass.SaveLayersAsJSON");
  KEST_REQUIRE_OPEN();
  return s_->Write(docs::LayerFileOf(s_->doc.json), docs::Kind::LayerFile, path, release);
}

}  // namespace host
