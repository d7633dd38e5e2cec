// Definitions, the repository, and the layer and map objects made from them.

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/LayerInterfaces.h"
#include "host/plotvane/MapX.h"
#include "host/plotvane/detail/CimObjects.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host::docs {
namespace {

using win::HRESULT;

// The internal interface through which this library reaches a definition's JSON.
struct IDefinitionAccess : win::IUnknown {
  // Access hands out a pointer into the definition itself, not a copy. Writing through it changes
  // the definition at once, and the pointer is good only while someone holds a reference to the
  // definition.
  KEST_DOCUMENT_IID(0x00F1)
  virtual Json* Access() = 0;
  virtual std::u16string Base() = 0;
};

// IGeoDataset's answers from a definition: S_FALSE with NULL when it records none.
HRESULT OutExtent(const Json* json, IEnvelope** extent) {
  if (!extent) return win::E_POINTER;
  *extent = ExtentOf(*json).Detach();
  return *extent ? win::S_OK : win::S_FALSE;
}
HRESULT OutSpatialReference(ICIMDefinition* definition, ISpatialReference** reference) {
  if (!reference) return win::E_POINTER;
  // Starts at 0, so a definition that fails to answer counts as one without a spatial reference.
  win::LONG code = 0;
  definition->get_SpatialReferenceCode(&code);
  *reference = code ? SpatialReferenceOf(code).Detach() : nullptr;
  return *reference ? win::S_OK : win::S_FALSE;
}

// layers[index] with a reference; DISP_E_BADINDEX outside the list.
HRESULT OutLayer(const std::vector<win::ComPtr<IMELayer>>& layers, win::LONG index, IMELayer** layer) {
  if (!layer) return win::E_POINTER;
  *layer = nullptr;
  // The vector's own indexing checks nothing, so both ends are tested first. With three layers, 0
  // to 2 pass, while -1 and 3 give DISP_E_BADINDEX and leave *layer NULL.
  if (index < 0 || index >= static_cast<win::LONG>(layers.size())) return win::DISP_E_BADINDEX;
  return layers[index].CopyTo(layer);
}

// Empty when the class cannot be created. The HRESULT is dropped here, so callers have to test the
// pointer.
win::ComPtr<IStringArray> NewStringArray() {
  win::ComPtr<IStringArray> a;
  win::CoCreate(CLSID_StringArray, &a);
  return a;
}

// A definition is its JSON object plus two strings. Getters read the JSON on every call and
// setters write straight into it, so a change made by a setter or through Access shows in the next
// answer without any refresh step.
class Definition final
    : public host::ComObject<Definition, ICIMDefinition, IGeoDataset, IDefinitionAccess, IClone, ICIMDefinitionOrigin>,
      public ICIMLayerDefinition {
 public:
  Definition() : json_(Json::object()) {}
  Definition(const Json& json, std::u16string base, const char* type, std::u16string document = {})
      : json_(json), base_(std::move(base)), document_(std::move(document)) {
    // The members are looked up and set by name, which needs a JSON object; anything else is
    // replaced by an empty one.
    if (!json_.is_object()) json_ = Json::object();
    // "map" overrides what the JSON says, while any other type only fills a gap. A table read with
    // the type "layer" therefore keeps its own "type": "table".
    if (std::string(type) == "map" || !json_.contains("type")) json_["type"] = type;
  }
  // ICIMLayerDefinition is a second base with IUnknown methods of its own. Forwarding all three to
  // ComObject gives both bases one reference count and one set of answers.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  // Layer and table definitions answer ICIMLayerDefinition too.
  void* QueryOther(win::REFIID iid) {
    // Decided from the JSON at the time of the query: a definition of type "map" does not answer.
    if (iid == ICIMLayerDefinition::kIID && host::MemberOr(json_, "type", std::string()) != "map")
      return static_cast<ICIMLayerDefinition*>(this);
    return nullptr;
  }

  // IClone: the same definition, not yet in any repository's keeping.
  HRESULT Clone(IClone** copy) override {
    if (!copy) return win::E_POINTER;
    const std::string type = host::MemberOr(json_, "type", std::string("layer"));
    // The JSON is copied whole, with its "uri". Registering or storing the copy in the same
    // repository therefore takes the original's place, unless the copy gets another URI first. The
    // base folder and document path go along, so relative data sources still resolve from the same
    // folder.
    auto made = MakeObject<Definition>(json_, base_, type.c_str(), document_);
    *copy = made ? static_cast<IClone*>(made.Detach()) : nullptr;
    return *copy ? win::S_OK : win::E_OUTOFMEMORY;
  }

  // ICIMLayerDefinition (get_Name is ICIMDefinition's)
  HRESULT get_Description(win::BSTR* text) override { return OutText(StringMember(json_, "description"), text); }
  // 0 removes the member instead of writing it, which get_SpatialReferenceCode reads back as 0,
  // "none".
  HRESULT put_SpatialReferenceCode(win::LONG code) override {
    if (code)
      json_["spatialReference"] = code;
    else
      json_.erase("spatialReference");
    return win::S_OK;
  }
  HRESULT put_Extent(IEnvelope* extent) override {
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    // No envelope, a failed query and a NaN xmin all mean "no extent". The member is then removed,
    // so that GetExtent answers S_FALSE.
    if (!extent || win::FAILED(extent->QueryCoords(&xmin, &ymin, &xmax, &ymax)) || std::isnan(xmin)) {
      json_.erase("extent");
      return win::S_OK;
    }
    // Only the four numbers are kept. The envelope's own spatial reference is not read, so the
    // code has to be set separately with put_SpatialReferenceCode.
    json_["extent"] = Json{{"xmin", xmin}, {"ymin", ymin}, {"xmax", xmax}, {"ymax", ymax}};
    return win::S_OK;
  }

  HRESULT get_URI(win::BSTR* uri) override { return OutText(StringMember(json_, "uri"), uri); }
  HRESULT put_URI(win::LPCOLESTR uri) override {
    // The repository files a definition under the URI it had at Register or Store. A later change
    // here does not move that entry: storing the definition again then adds a second entry for the
    // same object.
    json_["uri"] = U8(uri ? uri : u"");
    return win::S_OK;
  }
  HRESULT get_Name(win::BSTR* name) override { return OutText(StringMember(json_, "name"), name); }
  HRESULT put_Name(win::LPCOLESTR name) override {
    json_["name"] = U8(name ? name : u"");
    return win::S_OK;
  }
  HRESULT get_DefinitionType(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    // Only "map" and "table" are told apart by name; a missing or unknown type counts as a layer.
    std::string t = host::MemberOr(json_, "type", std::string());
    *type = t == "map" ? kCIMMapDefinition : t == "table" ? kCIMTableDefinition : kCIMLayerDefinition;
    return win::S_OK;
  }
  HRESULT get_LayerKind(win::LONG* kind) override {
    if (!kind) return win::E_POINTER;
    win::LONG type = 0;
    get_DefinitionType(&type);
    // An unknown or missing "kind" of a layer falls through to the feature kind. Maps and tables
    // give 0 whatever their "kind" says.
    std::string k = host::MemberOr(json_, "kind", std::string());
    *kind = type != kCIMLayerDefinition ? 0
            : k == "group"              ? kLayerKindGroup
            : k == "raster"             ? kLayerKindRaster
                                        : kLayerKindFeature;
    return win::S_OK;
  }
  HRESULT GetDataSource(win::BSTR* path, win::BSTR* dataset) override {
    if (!path || !dataset) return win::E_POINTER;
    *path = nullptr;
    *dataset = nullptr;
    auto ds = json_.find("dataSource");
    std::u16string p, d;
    if (ds != json_.end()) {
      p = StringMember(*ds, "path");
      d = StringMember(*ds, "dataset");
    }
    HRESULT hr = OutText(p, path);
    if (win::SUCCEEDED(hr)) hr = OutText(d, dataset);
    if (win::FAILED(hr)) return hr;
    // The path alone decides: a dataset name written without a path is still handed out, but with
    // S_FALSE.
    return p.empty() ? win::S_FALSE : win::S_OK;
  }
  HRESULT GetDataSourceFullPath(win::BSTR* path) override {
    if (!path) return win::E_POINTER;
    auto ds = json_.find("dataSource");
    std::u16string p = ds != json_.end() ? StringMember(*ds, "path") : u"";
    HRESULT hr = OutText(ResolveReference(base_, p), path);
    if (win::FAILED(hr)) return hr;
    // Judged by the path as written, not by the resolved text, so the base folder has no part in
    // the answer.
    return p.empty() ? win::S_FALSE : win::S_OK;
  }
  HRESULT get_BaseFolder(win::BSTR* folder) override { return OutText(base_, folder); }
  HRESULT put_BaseFolder(win::LPCOLESTR folder) override {
    base_ = folder ? folder : u"";
    return win::S_OK;
  }
  HRESULT get_Sublayers(IStringArray** uris) override {
    if (!uris) return win::E_POINTER;
    *uris = nullptr;
    const char* member = SublayerMember();
    if (!member) return win::E_NOINTERFACE;
    auto a = NewStringArray();
    if (!a) return win::E_OUTOFMEMORY;
    auto it = json_.find(member);
    // A missing or malformed list gives an empty array with S_OK, and entries that are not strings
    // are skipped: ["a", 5, "b"] yields "a" and "b".
    if (it != json_.end() && it->is_array())
      for (const Json& u : *it)
        if (u.is_string()) a->Add(U16(u.get<std::string>()).c_str());
    *uris = a.Detach();
    return win::S_OK;
  }
  HRESULT put_Sublayers(IStringArray* uris) override {
    const char* member = SublayerMember();
    if (!member) return win::E_NOINTERFACE;
    // The new list is built apart and replaces the old one whole, so this sets the sublayers and
    // never appends. NULL leaves an empty list.
    Json list = Json::array();
    win::LONG n = 0;
    if (uris) uris->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      BString u;
      if (win::SUCCEEDED(uris->get_Element(i, u.put()))) list.push_back(U8(u.view()));
    }
    json_[member] = std::move(list);
    return win::S_OK;
  }
  HRESULT get_DisplayCacheMode(win::LONG* mode) override {
    if (!mode) return win::E_POINTER;
    // Only a JSON integer counts. The text "3" or the number 3.0 reads as 0, so the display cache
    // would not be kept.
    auto it = json_.find("displayCacheMode");
    *mode = it != json_.end() && it->is_number_integer() ? it->get<win::LONG>() : 0;
    return win::S_OK;
  }
  HRESULT put_DisplayCacheMode(win::LONG mode) override {
    json_["displayCacheMode"] = mode;
    return win::S_OK;
  }
  HRESULT get_SpatialReferenceCode(win::LONG* code) override {
    if (!code) return win::E_POINTER;
    auto it = json_.find("spatialReference");
    *code = it != json_.end() && it->is_number_integer() ? it->get<win::LONG>() : 0;
    return win::S_OK;
  }
  HRESULT GetExtent(double* xmin, double* ymin, double* xmax, double* ymax) override {
    if (!xmin || !ymin || !xmax || !ymax) return win::E_POINTER;
    *xmin = *ymin = *xmax = *ymax = std::nan("");
    auto it = json_.find("extent");
    if (it == json_.end() || !it->is_object()) return win::S_FALSE;
    // All four members are checked before the first is handed out. An extent without "ymax" thus
    // leaves four NaN values, not three numbers and a NaN.
    for (const char* k : {"xmin", "ymin", "xmax", "ymax"})
      if (!it->contains(k) || !(*it)[k].is_number()) return win::S_FALSE;
    *xmin = (*it)["xmin"].get<double>();
    *ymin = (*it)["ymin"].get<double>();
    *xmax = (*it)["xmax"].get<double>();
    *ymax = (*it)["ymax"].get<double>();
    return win::S_OK;
  }
  HRESULT ToJSON(win::BSTR* json) override { return OutText(U16(json_.dump()), json); }

  // The definition's own extent and spatial reference: the one dataset it stands for.
  HRESULT get_Extent(IEnvelope** extent) override { return OutExtent(&json_, extent); }
  HRESULT get_SpatialReference(ISpatialReference** reference) override { return OutSpatialReference(this, reference); }

  Json* Access() override { return &json_; }
  std::u16string Base() override { return base_; }

  HRESULT get_DocumentPath(win::BSTR* path) override {
    HRESULT hr = OutText(document_, path);
    // A failed allocation must not be hidden by S_FALSE, so the empty path is looked at only after
    // success.
    return win::SUCCEEDED(hr) && document_.empty() ? win::S_FALSE : hr;
  }

 private:
  // The JSON member that lists the sublayers: "layers" for a map, "sublayers" for a group layer.
  // NULL means the definition holds none, which get_Sublayers and put_Sublayers turn into
  // E_NOINTERFACE.
  const char* SublayerMember() const {
    std::string t = host::MemberOr(json_, "type", std::string());
    if (t == "map") return "layers";
    if (t == "layer" && host::MemberOr(json_, "kind", std::string()) == "group") return "sublayers";
    return nullptr;
  }

  Json json_;
  // Both strings are kept beside the JSON, so ToJSON does not write them and Clone has to pass
  // them on itself.
  std::u16string base_;
  std::u16string document_;
};

// ---- layer and map objects -------------------------------------------------------------------

class Layer final : public host::ComObject<Layer, IMELayer, ILayerProperties, IGeoDataset>,
                    public ICompositeLayer,
                    public IDataLayer,
                    public IGroupLayer,
                    public IFeatureLayer,
                    public ITransientLayer {
 public:
  // The children are fixed here. Later changes to the definition's sublayer list do not reach this
  // object, while name, extent and data source are read from the definition on each call.
  Layer(win::ComPtr<ICIMDefinition> def, std::vector<win::ComPtr<IMELayer>> children)
      : def_(std::move(def)), children_(std::move(children)) {
    win::LONG kind = 0;
    def_->get_LayerKind(&kind);
    // Read once, so the layer goes on answering the same group or data interfaces even if its
    // definition's "kind" is changed later.
    group_ = kind == kLayerKindGroup;
  }
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    // Group layers answer ICompositeLayer and IGroupLayer, the others IDataLayer, so no layer
    // answers both sides. A caller can use the query itself to tell them apart.
    if (group_ && iid == ICompositeLayer::kIID) return static_cast<ICompositeLayer*>(this);
    if (!group_ && iid == IDataLayer::kIID) return static_cast<IDataLayer*>(this);
    if (group_ && iid == IGroupLayer::kIID) return static_cast<IGroupLayer*>(this);
    // Looks for the literal "feature" instead of asking get_LayerKind, which also reports the
    // feature kind for a layer without a "kind". Such a layer does not answer IFeatureLayer.
    if (iid == IFeatureLayer::kIID && Json_() && host::MemberOr(*Json_(), "kind", std::string()) == "feature")
      return static_cast<IFeatureLayer*>(this);
    if (iid == ITransientLayer::kIID && Json_() && host::MemberOr(*Json_(), "transient", false))
      return static_cast<ITransientLayer*>(this);
    return nullptr;
  }

  HRESULT get_Expanded(win::VARIANT_BOOL* expanded) override {
    if (!expanded) return win::E_POINTER;
    *expanded = Json_() && host::MemberOr(*Json_(), "expanded", false) ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT get_FeatureClass(IFeatureClass** featureClass) override {
    if (!featureClass) return win::E_POINTER;
    *featureClass = nullptr;
    win::ComPtr<IDataConnection> connection;
    win::ComPtr<win::IUnknown> dataset;
    // Anything but S_OK means there is no connection to follow, S_FALSE included. Data that cannot
    // be opened gives S_FALSE with NULL, not an error, so callers must test the pointer.
    if (MapX::GetDataConnectionFromDataElement(def_.get(), connection.put()) != win::S_OK ||
        win::FAILED(MapX::GetDatasetFromDataConnection(connection.get(), dataset.put())) || !dataset)
      return win::S_FALSE;
    // A dataset that is not a feature class leaves this empty, which also ends in S_FALSE.
    auto found = dataset.As<IFeatureClass>();
    *featureClass = found.Detach();
    return *featureClass ? win::S_OK : win::S_FALSE;
  }

  // Hands out the layer's own definition, not a copy: what the caller changes in it shows in this
  // layer's later answers.
  HRESULT GetDefinition(ICIMDefinition** definition) override { return def_.CopyTo(definition); }

  HRESULT get_Name(win::BSTR* name) override { return def_->get_Name(name); }
  HRESULT get_Description(win::BSTR* text) override { return OutText(StringMember(*Json_(), "description"), text); }
  HRESULT get_Credits(win::BSTR* text) override { return OutText(StringMember(*Json_(), "credits"), text); }

  HRESULT get_Extent(IEnvelope** extent) override { return OutExtent(Json_(), extent); }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    return OutSpatialReference(def_.get(), reference);
  }

  HRESULT get_Count(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(children_.size());
    return win::S_OK;
  }
  HRESULT get_Layer(win::LONG index, IMELayer** layer) override { return OutLayer(children_, index, layer); }

  HRESULT get_DataSourcePath(win::BSTR* path) override { return def_->GetDataSourceFullPath(path); }
  HRESULT get_DatasetName(win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    BString path, dataset;
    def_->GetDataSource(path.put(), dataset.put());
    // Without a dataset name the file's base name stands in: "data/roads.shp" gives "roads".
    std::u16string n = dataset.IsEmpty() ? FileSystemPathBase(path.view()) : std::u16string(dataset.view());
    return OutText(n, name);
  }
  HRESULT put_DataFolder(win::LPCOLESTR folder) override {
    folder_ = folder ? folder : u"";
    return win::S_OK;
  }
  HRESULT get_DataFolder(win::BSTR* folder) override { return OutText(folder_, folder); }

 private:
  Json* Json_() { return DefinitionJson(def_.get()); }
  // The folder is cut off first, so a dot in a folder name does no harm: "a.b/c" gives "c". Only
  // the last extension goes ("x.y.shp" gives "x.y"), and a leading dot is kept, so ".shp" stays
  // whole.
  static std::u16string FileSystemPathBase(std::u16string_view path) {
    size_t slash = path.find_last_of(u"/\\");
    std::u16string name(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
    size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot > 0) name.resize(dot);
    return name;
  }

  win::ComPtr<ICIMDefinition> def_;
  std::vector<win::ComPtr<IMELayer>> children_;
  bool group_ = false;
  // Only recorded for the caller: get_DataSourcePath goes on resolving against the definition's
  // base folder.
  std::u16string folder_;
};

// Like a layer, a map holds the layer objects it was built with and reads its name, extent and
// spatial reference from the definition each time.
class MapFrame final : public host::ComObject<MapFrame, IMapFrame, IGeoDataset> {
 public:
  MapFrame(win::ComPtr<ICIMDefinition> def, std::vector<win::ComPtr<IMELayer>> layers)
      : def_(std::move(def)), layers_(std::move(layers)) {}
  HRESULT get_Name(win::BSTR* name) override { return def_->get_Name(name); }
  HRESULT get_LayerCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(layers_.size());
    return win::S_OK;
  }
  HRESULT get_Layer(win::LONG index, IMELayer** layer) override { return OutLayer(layers_, index, layer); }
  HRESULT get_Definition(ICIMDefinition** definition) override { return def_.CopyTo(definition); }
  HRESULT get_Extent(IEnvelope** extent) override { return OutExtent(DefinitionJson(def_.get()), extent); }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    return OutSpatialReference(def_.get(), reference);
  }

 private:
  win::ComPtr<ICIMDefinition> def_;
  std::vector<win::ComPtr<IMELayer>> layers_;
};

// ---- repository ------------------------------------------------------------------------------

class Repository final : public host::ComObject<Repository, ICIMRepository, ICIMRepository2> {
 public:
  HRESULT Register(ICIMDefinition* definition) override {
    KEST_HOST_HOOK("CIMRepository.Register");
    if (!definition) return win::E_POINTER;
    BString uri;
    definition->get_URI(uri.put());
    if (uri.IsEmpty()) {
      win::LONG type = 0;
      definition->get_DefinitionType(&type);
      const char16_t* prefix = type == kCIMMapDefinition ? u"kest:map/" : type == kCIMTableDefinition ? u"kest:table/" : u"kest:layer/";
      std::u16string made;
      // One counter serves all types, so a first map gets "kest:map/1" and a layer after it
      // "kest:layer/2". The loop steps over URIs already in use: if "kest:map/1" is registered, a
      // new repository's first unnamed map becomes "kest:map/2".
      do {
        made = prefix + win::IntToText(++counter_);
      } while (index_.count(made));
      // The URI is written into the definition as well, because ResolveObject and BindLayer later
      // ask the definition for it.
      definition->put_URI(made.c_str());
      uri = made;
    }
    Put(std::u16string(uri.view()), definition);
    return win::S_OK;
  }
  HRESULT Store(ICIMDefinition* definition) override {
    KEST_HOST_HOOK("CIMRepository.Store");
    if (!definition) return win::E_POINTER;
    BString uri;
    definition->get_URI(uri.put());
    if (uri.IsEmpty()) return win::E_INVALIDARG;
    // Put keeps a reference to the object, not a copy of its content, so later changes to it show
    // in the repository without another Store.
    Put(std::u16string(uri.view()), definition);
    return win::S_OK;
  }
  HRESULT GetDefinition(win::LPCOLESTR uri, ICIMDefinition** definition) override {
    if (!definition) return win::E_POINTER;
    *definition = nullptr;
    // NULL is looked up as "". No definition is ever filed under that URI, so the answer is
    // S_FALSE.
    auto it = index_.find(uri ? uri : u"");
    if (it == index_.end()) return win::S_FALSE;
    return defs_[it->second].CopyTo(definition);
  }
  HRESULT CreateLayer(win::LPCOLESTR uri, IMELayer** layer) override {
    KEST_HOST_HOOK("CIMRepository.CreateLayer");
    if (!layer) return win::E_POINTER;
    *layer = nullptr;
    // Only the requested URI is checked here. A missing one further down is found by Build and
    // gives E_FAIL instead.
    if (!uri || !index_.count(uri)) return win::E_INVALIDARG;
    std::set<std::u16string> path;
    win::ComPtr<IMELayer> made;
    HRESULT hr = Build(uri, path, &made);
    if (win::FAILED(hr)) return hr;
    *layer = made.Detach();
    return win::S_OK;
  }
  HRESULT BindLayer(IMELayer* layer, ICIMDefinition* map) override {
    if (!layer || !map) return win::E_POINTER;
    win::ComPtr<ICIMDefinition> def;
    HRESULT hr = layer->GetDefinition(def.put());
    if (win::FAILED(hr)) return hr;
    BString uri;
    def->get_URI(uri.put());
    win::ComPtr<IStringArray> list;
    hr = map->get_Sublayers(list.put());
    if (win::FAILED(hr)) return hr;
    win::LONG n = 0;
    list->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      BString u;
      list->get_Element(i, u.put());
      // Already listed: the map is left unchanged and S_FALSE tells the caller so.
      if (u == uri) return win::S_FALSE;
    }
    list->Add(uri.c_str());
    // get_Sublayers gave a new array, so the addition counts only once the list is written back.
    return map->put_Sublayers(list.get());
  }
  HRESULT get_Count(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(defs_.size());
    return win::S_OK;
  }

  HRESULT GetDefinitions(win::LONG type, IArray** definitions) override {
    if (!definitions) return win::E_POINTER;
    *definitions = nullptr;
    win::ComPtr<IArray> a;
    HRESULT hr = win::CoCreate(CLSID_Array, &a);
    if (win::FAILED(hr)) return hr;
    for (auto& d : defs_) {
      win::LONG t = 0;
      d->get_DefinitionType(&t);
      // The type is read from each definition now, not remembered from registration.
      if (t == type) a->Add(d.get());
    }
    *definitions = a.Detach();
    return win::S_OK;
  }
  HRESULT ResolveObject(ICIMDefinition* definition, win::IUnknown** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (!definition) return win::E_POINTER;
    BString uri;
    definition->get_URI(uri.put());
    auto it = index_.find(std::u16string(uri.view()));
    // The URI alone is not enough: the definition must be the very object held here. A clone with
    // the same URI gives S_FALSE.
    if (it == index_.end() || defs_[it->second].get() != definition) return win::S_FALSE;
    win::LONG type = 0;
    definition->get_DefinitionType(&type);
    if (type == kCIMLayerDefinition) {
      win::ComPtr<IMELayer> layer;
      HRESULT hr = CreateLayer(uri.c_str(), layer.put());
      if (win::FAILED(hr)) return hr;
      *object = layer.Detach();
      return win::S_OK;
    }
    if (type != kCIMMapDefinition) return win::S_FALSE;
    win::ComPtr<IStringArray> uris;
    definition->get_Sublayers(uris.put());
    std::vector<win::ComPtr<IMELayer>> layers;
    win::LONG n = 0;
    if (uris) uris->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      BString u;
      uris->get_Element(i, u.put());
      // Without this test CreateLayer would return E_INVALIDARG and the whole map would fail. It
      // covers top-level layers only; a group with a missing sublayer still fails the map with
      // E_FAIL.
      if (!index_.count(std::u16string(u.view()))) continue;  // a map may list a layer it lost
      win::ComPtr<IMELayer> layer;
      HRESULT hr = CreateLayer(u.c_str(), layer.put());
      if (win::FAILED(hr)) return hr;
      layers.push_back(layer);
    }
    auto map = MakeObject<MapFrame>(win::ComPtr<ICIMDefinition>(definition), std::move(layers));
    if (!map) return win::E_OUTOFMEMORY;
    // The query takes a reference for the caller, as the local one is released on return.
    return map->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(object));
  }

 private:
  // index_ holds positions in defs_, which stay right because entries are replaced or appended but
  // never removed. A definition that takes another's place therefore also keeps its place in the
  // order of GetDefinitions.
  void Put(const std::u16string& uri, ICIMDefinition* definition) {
    auto it = index_.find(uri);
    if (it != index_.end()) {
      defs_[it->second] = win::ComPtr<ICIMDefinition>(definition);
    } else {
      // The size has to be read before the append: with four definitions held, the new one is
      // filed as 4 and then lands at position 4.
      index_[uri] = defs_.size();
      defs_.emplace_back(definition);
    }
  }

  // Builds the children before their parent, depth first. path holds the URIs from the requested
  // layer down to this one, so if A lists B and B lists A, the second insert of A fails and the
  // build ends with E_FAIL.
  HRESULT Build(const std::u16string& uri, std::set<std::u16string>& path, win::ComPtr<IMELayer>* out) {
    auto it = index_.find(uri);
    if (it == index_.end()) return win::E_FAIL;
    if (!path.insert(uri).second) return win::E_FAIL;  // sublayers referring to each other in a circle
    win::ComPtr<ICIMDefinition> def = defs_[it->second];
    std::vector<win::ComPtr<IMELayer>> children;
    win::LONG kind = 0;
    def->get_LayerKind(&kind);
    if (kind == kLayerKindGroup) {
      win::ComPtr<IStringArray> uris;
      def->get_Sublayers(uris.put());
      win::LONG n = 0;
      if (uris) uris->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        BString u;
        uris->get_Element(i, u.put());
        win::ComPtr<IMELayer> child;
        HRESULT hr = Build(std::u16string(u.view()), path, &child);
        if (win::FAILED(hr)) return hr;
        children.push_back(child);
      }
    }
    // Taken off again so that only true circles fail. If A lists B and C, and both list D, D is
    // built twice, as two separate layer objects. The error returns above skip this because they
    // end the whole build.
    path.erase(uri);
    auto layer = MakeObject<Layer>(def, std::move(children));
    if (!layer) return win::E_OUTOFMEMORY;
    *out = win::ComPtr<IMELayer>(static_cast<IMELayer*>(layer.get()));
    return win::S_OK;
  }

  std::vector<win::ComPtr<ICIMDefinition>> defs_;
  std::map<std::u16string, size_t> index_;
  // The last number given out, so the first one made is 1.
  int64_t counter_ = 0;
};

// Creatable definitions: an empty map and an empty layer definition.
template <const char* Type>
HRESULT CreateEmptyDefinition(win::REFIID iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  auto d = MakeObject<Definition>(Json::object(), u"", Type);
  if (!d) return win::E_OUTOFMEMORY;
  // The local reference goes on return, so an interface the definition does not answer leaves no
  // object behind.
  return d->QueryInterface(iid, out);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kMapType[] = "map";
constexpr char kLayerType[] = "layer";

// The static object below runs this constructor during static initialisation, which makes the
// three classes creatable by CLSID without an explicit set-up call.
struct Registrations {
  Registrations() {
    RegisterHostClass(CLSID_CIMRepository, &CreateHostObject<Repository>);
    RegisterHostClass(CLSID_CIMMapDefinition, &CreateEmptyDefinition<kMapType>);
    RegisterHostClass(CLSID_CIMLayerDefinition, &CreateEmptyDefinition<kLayerType>);
  }
} registrations;

}  // namespace

// type is a fallback for JSON without a "type", except that "map" is enforced. The result is empty
// when the object cannot be made.
win::ComPtr<ICIMDefinition> MakeDefinition(const Json& json, std::u16string_view baseFolder, const char* type,
                                           std::u16string_view documentPath) {
  auto d = MakeObject<Definition>(json, std::u16string(baseFolder), type, std::u16string(documentPath));
  return win::ComPtr<ICIMDefinition>(d.get());
}

// NULL for no definition or for an object that does not answer the internal interface. The pointer
// outlives the local reference only because the caller keeps the definition alive.
Json* DefinitionJson(ICIMDefinition* definition) {
  if (!definition) return nullptr;
  win::ComPtr<IDefinitionAccess> access;
  if (win::FAILED(definition->QueryInterface(IDefinitionAccess::kIID, access.put_void()))) return nullptr;
  return access->Access();
}

std::u16string DefinitionBaseFolder(ICIMDefinition* definition) {
  if (!definition) return u"";
  win::ComPtr<IDefinitionAccess> access;
  if (win::FAILED(definition->QueryInterface(IDefinitionAccess::kIID, access.put_void()))) return u"";
  return access->Base();
}

// Maps are registered before the other definitions, which fixes both their order and the numbers
// of made URIs. Within the document, a later entry with a URI already seen replaces the earlier
// one. Missing lists are skipped, so an empty document gives an empty repository.
win::ComPtr<ICIMRepository> MakeRepository(const Document& doc) {
  auto repo = MakeObject<Repository>();
  if (!repo) return nullptr;
  auto maps = doc.json.find("maps");
  if (maps != doc.json.end() && maps->is_array())
    for (const Json& m : *maps) repo->Register(MakeDefinition(m, doc.folder, "map", doc.path).get());
  auto defs = doc.json.find("definitions");
  if (defs != doc.json.end() && defs->is_array())
    for (const Json& d : *defs) repo->Register(MakeDefinition(d, doc.folder, "layer", doc.path).get());
  return win::ComPtr<ICIMRepository>(repo.get());
}

// Empty for a NULL layer or one that fails to hand out its definition.
win::ComPtr<ICIMDefinition> LayerDefinition(IMELayer* layer) {
  win::ComPtr<ICIMDefinition> def;
  if (layer) layer->GetDefinition(def.put());
  return def;
}

win::HRESULT OutText(const std::u16string& text, win::BSTR* out) {
  if (!out) return win::E_POINTER;
  *out = win::SysAllocString(text.c_str());
  // An empty text still gets a string of its own, so NULL can only mean that the allocation
  // failed.
  return *out ? win::S_OK : win::E_OUTOFMEMORY;
}

// Empty when the factory cannot be created or makes nothing of the code; OutSpatialReference
// reports that as "none".
win::ComPtr<ISpatialReference> SpatialReferenceOf(win::LONG code) {
  win::ComPtr<ISpatialReferenceFactory> factory;
  win::ComPtr<ISpatialReference> reference;
  if (win::SUCCEEDED(win::CoCreate(CLSID_SpatialReferenceFactory, &factory)))
    factory->CreateSpatialReference(code, reference.put());
  return reference;
}

win::ComPtr<IEnvelope> ExtentOf(const Json& json) {
  auto it = json.find("extent");
  if (it == json.end() || !it->is_object()) return nullptr;
  // As in GetExtent, an incomplete extent counts as none; here no envelope is made for it.
  for (const char* k : {"xmin", "ymin", "xmax", "ymax"})
    if (!it->contains(k) || !(*it)[k].is_number()) return nullptr;
  win::ComPtr<IEnvelope> env;
  if (win::FAILED(win::CoCreate(CLSID_Envelope, &env))) return nullptr;
  env->PutCoords((*it)["xmin"].get<double>(), (*it)["ymin"].get<double>(), (*it)["xmax"].get<double>(),
                 (*it)["ymax"].get<double>());
  auto sr = json.find("spatialReference");
  if (sr != json.end() && sr->is_number_integer()) {
    auto reference = SpatialReferenceOf(sr->get<win::LONG>());
    // A code without a usable reference does not cost the extent: the envelope is returned with no
    // reference set.
    if (reference) env->putref_SpatialReference(reference.get());
  }
  return env;
}

}  // namespace host::docs
