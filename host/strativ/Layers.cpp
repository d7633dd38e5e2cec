// The tile cache layer, the layer factory, the layer file, the map document writer, the CIM
// layer maker and the extension helper.

#include "host/strativ/Layers.h"

#include <cmath>
#include <set>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/RasterCache.h"
#include "host/chartel/detail/CacheParts.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/strativ/ExtensionHelper.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace {

using docs::Json;
using win::HRESULT;

// ---- the tile cache layer ------------------------------------------------------------------------

struct CacheLayerState {
  // The whole state of a TileCacheLayer as plain values, so that it can be copied and changed
  // without touching the layer; LayerFile::Write does this to store other paths than the layer
  // holds.
  std::u16string name, description, copyright, cachePath, dataFolder;
  // Factory code of the spatial reference; 0 means the layer has none.
  int code = 0;
  // Says whether the four numbers below count. Their order is xmin, ymin, xmax, ymax.
  bool hasExtent = false;
  double extent[4] = {0, 0, 0, 0};

  // FromJson reads the same keys back, so a key changed here must change there too. A missing
  // extent is left out, while a missing spatial reference is written as 0.
  Json ToJson() const {
    Json j{{"kind", "tileCache"},          {"name", docs::U8(name)},           {"description", docs::U8(description)},
           {"copyrightText", docs::U8(copyright)}, {"cachePath", docs::U8(cachePath)}, {"dataFolder", docs::U8(dataFolder)},
           {"spatialReference", code}};
    if (hasExtent) j["extent"] = Json{{"xmin", extent[0]}, {"ymin", extent[1]}, {"xmax", extent[2]}, {"ymax", extent[3]}};
    return j;
  }
  // Reads into a local state and assigns it at the end, so a false result leaves this object as it
  // was. Apart from "kind", a missing member falls back to an empty text, 0 or no extent.
  bool FromJson(const Json& j) {
    if (!j.is_object() || host::MemberOr(j, "kind", std::string()) != "tileCache") return false;
    CacheLayerState s;
    s.name = docs::StringMember(j, "name");
    s.description = docs::StringMember(j, "description");
    s.copyright = docs::StringMember(j, "copyrightText");
    s.cachePath = docs::StringMember(j, "cachePath");
    s.dataFolder = docs::StringMember(j, "dataFolder");
    s.code = host::MemberOr(j, "spatialReference", 0);
    auto e = j.find("extent");
    if (e != j.end() && e->is_object()) {
      const char* k[4] = {"xmin", "ymin", "xmax", "ymax"};
      s.hasExtent = true;
      for (int i = 0; i < 4; ++i) {
        // An extent is taken whole or the record is refused: one with xmin 0, ymin 0 and xmax 10
        // but no ymax gives false at the fourth round.
        if (!e->contains(k[i]) || !(*e)[k[i]].is_number()) return false;
        s.extent[i] = (*e)[k[i]].get<double>();
      }
    }
    *this = std::move(s);
    return true;
  }
};

// Internal way from an interface pointer to the state behind it. An object that answers this
// interface is taken to be a TileCacheLayer, which is how CacheLayerOf tells it from other layers.
struct ICacheLayerAccess : win::IUnknown {
  KEST_TILE_IID(0x00F4)
  virtual CacheLayerState& State() = 0;
};

class TileCacheLayer final
    : public ComObject<TileCacheLayer, IMELayer, ITileCacheLayer, ILayerProperties, IGeoDataset, IDataLayer, ILayerEdit,
                       ILayerCopyright, win::IPersistStream, ICacheLayerAccess> {
 public:
  TileCacheLayer() = default;
  explicit TileCacheLayer(CacheLayerState s) : s_(std::move(s)) {}

  // IPersist is a base of IPersistStream but not in the class's interface list, so it is answered
  // here. The inner cast picks the base through which it is reached.
  void* QueryOther(win::REFIID iid) {
    return iid == win::IID_IPersist ? static_cast<win::IPersist*>(static_cast<win::IPersistStream*>(this)) : nullptr;
  }

  HRESULT GetDefinition(ICIMDefinition** definition) override {
    if (!definition) return win::E_POINTER;
    // Built anew from the current state at each call, so later changes to the layer do not reach a
    // definition already given out. The uri is the same for all tile cache layers;
    // MapEditor::Collect renames it when a document already has it.
    Json j{{"uri", "kest:layer/tilecache"}, {"type", "layer"}, {"kind", "raster"}, {"name", docs::U8(s_.name)},
           {"description", docs::U8(s_.description)}, {"credits", docs::U8(s_.copyright)}};
    j["dataSource"] = Json{{"path", docs::U8(s_.cachePath)}, {"dataset", docs::U8(s_.name)}};
    if (s_.code) j["spatialReference"] = s_.code;
    if (s_.hasExtent)
      j["extent"] = Json{{"xmin", s_.extent[0]}, {"ymin", s_.extent[1]}, {"xmax", s_.extent[2]}, {"ymax", s_.extent[3]}};
    *definition = docs::MakeDefinition(j, u"", "layer").Detach();
    return *definition ? win::S_OK : win::E_OUTOFMEMORY;
  }
  HRESULT get_CachePath(win::BSTR* path) override { return detail::OutBstr(s_.cachePath, path); }
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(s_.name, name); }
  HRESULT get_Description(win::BSTR* text) override { return detail::OutBstr(s_.description, text); }
  HRESULT get_Credits(win::BSTR* text) override { return detail::OutBstr(s_.copyright, text); }
  // A layer without an extent gives NULL with S_FALSE, which SUCCEEDED lets through, so callers
  // compare with S_OK before they use the envelope.
  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return win::E_POINTER;
    *extent = nullptr;
    if (!s_.hasExtent) return win::S_FALSE;
    win::ComPtr<IEnvelope> e;
    KEST_TRY(win::CoCreate(CLSID_Envelope, &e));
    KEST_TRY(e->PutCoords(s_.extent[0], s_.extent[1], s_.extent[2], s_.extent[3]));
    // The reference is an extra: when none can be made for the code, the envelope is still
    // returned without it.
    if (s_.code)
      if (auto reference = docs::SpatialReferenceOf(s_.code)) e->putref_SpatialReference(reference.get());
    *extent = e.Detach();
    return win::S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    if (!reference) return win::E_POINTER;
    *reference = s_.code ? docs::SpatialReferenceOf(s_.code).Detach() : nullptr;
    // Code 0 and a code for which no reference object can be made look the same to the caller:
    // NULL with S_FALSE.
    return *reference ? win::S_OK : win::S_FALSE;
  }
  HRESULT get_DataSourcePath(win::BSTR* path) override { return detail::OutBstr(s_.cachePath, path); }
  HRESULT get_DatasetName(win::BSTR* name) override { return detail::OutBstr(s_.name, name); }
  HRESULT put_DataFolder(win::LPCOLESTR folder) override {
    // NULL clears the text; the setters below do the same.
    s_.dataFolder = folder ? folder : u"";
    return win::S_OK;
  }
  HRESULT get_DataFolder(win::BSTR* folder) override { return detail::OutBstr(s_.dataFolder, folder); }
  HRESULT put_Name(win::LPCOLESTR name) override {
    s_.name = name ? name : u"";
    return win::S_OK;
  }
  HRESULT put_Description(win::LPCOLESTR text) override {
    s_.description = text ? text : u"";
    return win::S_OK;
  }
  HRESULT get_CopyrightText(win::BSTR* text) override { return detail::OutBstr(s_.copyright, text); }
  HRESULT put_CopyrightText(win::LPCOLESTR text) override {
    s_.copyright = text ? text : u"";
    return win::S_OK;
  }

  HRESULT GetClassID(win::CLSID* clsid) override {
    if (!clsid) return win::E_POINTER;
    *clsid = CLSID_TileCacheLayer;
    return win::S_OK;
  }
  HRESULT IsDirty() override { return win::S_FALSE; }
  HRESULT Load(win::IStream* stream) override {
    Json j;
    KEST_TRY(tiles::LoadJsonFromStream(stream, &j));
    // When the JSON is no tile cache layer, FromJson has changed nothing and the layer keeps its
    // earlier state.
    return s_.FromJson(j) ? win::S_OK : win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  }
  HRESULT Save(win::IStream* stream, win::BOOL) override { return tiles::SaveJsonToStream(stream, s_.ToJson()); }
  HRESULT GetSizeMax(win::ULONGLONG* size) override {
    if (!size) return win::E_POINTER;
    *size = s_.ToJson().dump().size() + 4;
    return win::S_OK;
  }

  CacheLayerState& State() override { return s_; }

 private:
  CacheLayerState s_;
};

// The state behind a tile cache layer, or nullptr for NULL and for other layers. The pointer is
// borrowed: the reference taken here is released on return, so it is valid just as long as the
// caller holds the layer.
CacheLayerState* CacheLayerOf(win::IUnknown* layer) {
  win::ComPtr<ICacheLayerAccess> access;
  if (!layer || win::FAILED(layer->QueryInterface(ICacheLayerAccess::kIID, access.put_void()))) return nullptr;
  return &access->State();
}

// ---- the layer factory -------------------------------------------------------------------------

class LayerFactory final : public ComObject<LayerFactory, ILayerFactory> {
 public:
  HRESULT CreateLayersFromName(win::IUnknown* name, IArray** layers) override {
    KEST_HOST_HOOK("LayerFactory.CreateLayersFromName");
    if (!name || !layers) return win::E_POINTER;
    *layers = nullptr;
    win::ComPtr<IRasterDataset> dataset;
    win::ComPtr<IRasterDatasetName> datasetName;
    // A name object is tried first and opened here; an object without that interface must itself
    // be the dataset. Both ways end with the dataset in the same pointer.
    if (win::SUCCEEDED(name->QueryInterface(IRasterDatasetName::kIID, datasetName.put_void())))
      KEST_TRY(datasetName->Open(dataset.put()));
    else if (win::FAILED(name->QueryInterface(IRasterDataset::kIID, dataset.put_void())))
      return win::E_INVALIDARG;
    CacheLayerState s;
    BString path, datasetTitle;
    KEST_TRY(dataset->get_Path(path.put()));
    KEST_TRY(dataset->get_Name(datasetTitle.put()));
    s.cachePath = path.view();
    s.name = datasetTitle.view();
    win::ComPtr<IGeoDataset> view;
    if (win::SUCCEEDED(dataset->QueryInterface(IGeoDataset::kIID, view.put_void()))) {
      win::ComPtr<ISpatialReference> reference;
      win::LONG code = 0;
      if (view->get_SpatialReference(reference.put()) == win::S_OK && reference &&
          win::SUCCEEDED(reference->get_FactoryCode(&code)))
        s.code = code;
      win::ComPtr<IEnvelope> extent;
      // The coordinates are read straight into the state. If a test fails they may be partly
      // filled, which does no harm because hasExtent stays false and the numbers are then ignored.
      if (view->get_Extent(extent.put()) == win::S_OK && extent &&
          win::SUCCEEDED(extent->QueryCoords(&s.extent[0], &s.extent[1], &s.extent[2], &s.extent[3])) &&
          std::isfinite(s.extent[0]))
        s.hasExtent = true;
    }
    win::ComPtr<IArray> list;
    KEST_TRY(win::CoCreate(CLSID_Array, &list));
    // The layer takes over the copied values and keeps no reference to the dataset, which is
    // released when this method returns.
    auto layer = MakeObject<TileCacheLayer>(std::move(s));
    if (!layer) return win::E_OUTOFMEMORY;
    // The cast names one of the layer's several interface bases; each has its own IUnknown, so a
    // direct conversion to that would be ambiguous.
    KEST_TRY(list->Add(static_cast<IMELayer*>(layer.get())));
    *layers = list.Detach();
    return win::S_OK;
  }
};

// ---- the layer file ------------------------------------------------------------------------------

class LayerFile final : public ComObject<LayerFile, ILayerFile> {
 public:
  HRESULT New(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("LayerFile.New");
    if (!path || !*path) return win::E_INVALIDARG;
    // The empty file is written before the members change, so when the write fails this object
    // still stands for the file and layer it had.
    KEST_TRY(Write(path, nullptr, 370));
    path_ = path;
    layer_ = nullptr;
    return win::S_OK;
  }
  HRESULT Open(win::LPCOLESTR path) override {
    if (!path || !*path) return win::E_INVALIDARG;
    std::vector<uint8_t> bytes;
    KEST_TRY(detail::ReadWholeFile(path, &bytes));
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // the next test turns it into ERROR_INVALID_DATA.
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || host::MemberOr(j, "type", std::string()) != "KestLayer")
      return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    win::ComPtr<IMELayer> layer;
    // A file whose "layer" is null, as New writes it, opens successfully without a layer;
    // get_Layer then answers S_FALSE.
    if (j.contains("layer") && j["layer"].is_object()) {
      CacheLayerState s;
      if (!s.FromJson(j["layer"])) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
      // Paths are kept relative to the file's folder: they resolve from where the file lies now.
      const std::u16string base = FileSystemPath(path).GetPath(false).u16();
      if (!s.cachePath.empty()) s.cachePath = docs::ResolveReference(base, s.cachePath);
      if (!s.dataFolder.empty()) s.dataFolder = docs::ResolveReference(base, s.dataFolder);
      auto made = MakeObject<TileCacheLayer>(std::move(s));
      if (!made) return win::E_OUTOFMEMORY;
      layer = win::ComPtr<IMELayer>(static_cast<IMELayer*>(made.get()));
    }
    // Reached after all checks have passed, so a failed Open keeps the earlier path and layer.
    path_ = path;
    layer_ = layer;
    return win::S_OK;
  }
  HRESULT get_Path(win::BSTR* path) override { return detail::OutBstr(path_, path); }
  HRESULT ReplaceContents(IMELayer* layer) override {
    if (!layer) return win::E_POINTER;
    // Write can store nothing but a CacheLayerState, so another kind of layer is refused here
    // rather than saved as an empty file.
    if (!CacheLayerOf(layer)) return win::E_INVALIDARG;
    // Holds the layer itself, not a copy: changes made to it between this call and Save are
    // written too. The file on disk stays as it is until Save.
    layer_ = win::ComPtr<IMELayer>(layer);
    return win::S_OK;
  }
  HRESULT get_Layer(IMELayer** layer) override {
    if (!layer) return win::E_POINTER;
    *layer = nullptr;
    if (!layer_) return win::S_FALSE;
    return layer_.CopyTo(layer);
  }
  HRESULT Save(win::LONG release) override {
    KEST_HOST_HOOK("LayerFile.Save");
    // The path is empty until New or Open has succeeded.
    if (path_.empty()) return win::E_UNEXPECTED;
    return Write(path_, layer_.get(), release);
  }

 private:
  // The cache and data folders are written relative to the file's folder, so that the file
  // and its cache can move together (into a package and out of it again).
  static HRESULT Write(const std::u16string& path, IMELayer* layer, win::LONG release) {
    Json j{{"type", "KestLayer"}};
    const CacheLayerState* s = layer ? CacheLayerOf(layer) : nullptr;
    if (s) {
      // A copy is changed, so the layer in memory keeps its absolute paths while the file gets
      // relative ones.
      CacheLayerState relative = *s;
      // The file's path may itself be relative, so its folder is first resolved from the current
      // directory; the step below needs an absolute base.
      const std::u16string base = docs::ResolveReference(CurrentDirectory::Get().u16(), FileSystemPath(path).GetPath(false).u16());
      // With the file in D:\job, a cache folder D:\job\cache is stored as "cache"; after both move
      // to E:\out, Open resolves it to E:\out\cache. Empty and already relative paths are written
      // unchanged.
      for (std::u16string* p : {&relative.cachePath, &relative.dataFolder})
        if (!p->empty() && docs::IsAbsoluteReference(*p))
          *p = docs::RelativeReference(base, docs::ResolveReference(u"", *p));
      j["layer"] = relative.ToJson();
    } else {
      // A JSON null marks the file as having no layer; Open accepts it.
      j["layer"] = Json();
    }
    return docs::SaveJson(j, path, static_cast<uint32_t>(release));
  }
  std::u16string path_;
  win::ComPtr<IMELayer> layer_;
};

// ---- the map document writer ---------------------------------------------------------------------

class MapEditor final : public ComObject<MapEditor, IMapEditor> {
 public:
  HRESULT put_Name(win::LPCOLESTR name) override {
    name_ = name ? name : u"";
    return win::S_OK;
  }
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(name_, name); }
  HRESULT AddLayer(IMELayer* layer) override {
    KEST_HOST_HOOK("MapEditor.AddLayer");
    if (!layer) return win::E_POINTER;
    win::ComPtr<ICIMDefinition> def;
    // The definition is taken now and Collect copies it, so changes made to the layer after this
    // call do not reach the document.
    KEST_TRY(layer->GetDefinition(def.put()));
    std::string uri;
    KEST_TRY(Collect(layer, def.get(), 0, &uri));
    // The uri as Collect settled it, which may differ from the layer's own; it must match the
    // stored definition for the map to find it.
    layers_.push_back(uri);
    return win::S_OK;
  }
  HRESULT get_LayerCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(layers_.size());
    return win::S_OK;
  }

  Json Document() const {
    Json map{{"uri", "kest:map/1"}, {"name", docs::U8(name_)}, {"viewingMode", "map"}};
    // The map takes the spatial reference and extent of its first layer that has them.
    for (const Json& d : definitions_)
      if (d.contains("spatialReference")) {
        // The extent is copied from the same definition as the reference, because its coordinates
        // are in that reference. A definition with an extent but no reference is passed over.
        map["spatialReference"] = d["spatialReference"];
        if (d.contains("extent")) map["extent"] = d["extent"];
        break;
      }
    // The map lists the uris of its top-level layers; the definitions, sublayers included, stand
    // beside the map in the document and are found by uri.
    map["layers"] = layers_;
    return Json{{"type", "KestMap"}, {"maps", Json::array({map})}, {"definitions", definitions_}};
  }

 private:
  // Stores the definition (and those of a group's sublayers) once each, with its data source
  // absolute so that the new document finds the data wherever it lies.
  HRESULT Collect(IMELayer* layer, ICIMDefinition* def, int depth, std::string* uri) {
    // Ends the recursion for groups nested too deeply or holding themselves. The failure passes up
    // through each level and makes AddLayer fail.
    if (depth > 64) return win::E_FAIL;
    Json* json = docs::DefinitionJson(def);
    if (!json) return win::E_INVALIDARG;
    // The path, uri and sublayers are changed below, and the caller's definition must not change
    // with them.
    Json copy = *json;
    std::u16string base = docs::DefinitionBaseFolder(def);
    if (auto ds = copy.find("dataSource"); ds != copy.end() && ds->is_object() && ds->contains("path")) {
      std::u16string p = docs::StringMember(*ds, "path");
      // A relative path counts from the definition's own base folder, which the new document does
      // not know, so it is resolved before it is stored. An empty path stays empty.
      if (!p.empty()) (*ds)["path"] = docs::U8(docs::ResolveReference(base, p));
    }
    *uri = host::MemberOr(copy, "uri", std::string());
    // Uris must be unique in the document. The first tile cache layer keeps
    // "kest:layer/tilecache"; for a second one uris_ has 1 entry, so n goes from 1 to 2 and it
    // becomes "kest:layer/2". A number already taken moves on to the next.
    if (uri->empty() || uris_.count(*uri)) {
      std::string made;
      int n = static_cast<int>(uris_.size());
      do made = "kest:layer/" + std::to_string(++n);
      while (uris_.count(made));
      *uri = made;
      copy["uri"] = made;
    }
    // Entered before the sublayers are visited, so that a child with the same uri as its group is
    // given a new one.
    uris_.insert(*uri);
    win::ComPtr<ICompositeLayer> group;
    if (win::SUCCEEDED(layer->QueryInterface(ICompositeLayer::kIID, group.put_void()))) {
      Json subs = Json::array();
      win::LONG n = 0;
      // If the count fails, n stays 0 and the group is stored with an empty sublayer list.
      group->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        win::ComPtr<IMELayer> child;
        win::ComPtr<ICIMDefinition> childDef;
        // A child that cannot be fetched or gives no definition is left out and the rest of the
        // group is kept, whereas a failure inside Collect ends the whole AddLayer.
        if (win::FAILED(group->get_Layer(i, child.put())) || win::FAILED(child->GetDefinition(childDef.put()))) continue;
        std::string childUri;
        KEST_TRY(Collect(child.get(), childDef.get(), depth + 1, &childUri));
        subs.push_back(childUri);
      }
      // Replaces the list the definition came with, since the children may have been renamed or
      // left out.
      copy["sublayers"] = subs;
    }
    // Comes after the recursion, so sublayers stand before their group in definitions_. Document
    // goes through them in this order when it looks for a spatial reference.
    definitions_.push_back(std::move(copy));
    return win::S_OK;
  }

  std::u16string name_ = u"Map";
  // Uris of the top-level layers, in the order they were added.
  Json layers_ = Json::array();
  Json definitions_ = Json::array();
  // The uris given out so far, against which Collect checks each new one; its size is also where
  // the numbering of made uris starts.
  std::set<std::string> uris_;
};

class MapDocumentWriter final : public ComObject<MapDocumentWriter, IMapDocumentWriter> {
 public:
  HRESULT New(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("MapDocumentWriter.New");
    if (!path || !*path) return win::E_INVALIDARG;
    // Checked now so that a bad folder shows before layers are added and not first at Save.
    if (!FileSystemPath(path).GetParent().IsDirectory()) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
    path_ = path;
    // Each New starts an empty map. An editor handed out before stays alive for its holder, but
    // Save no longer writes it.
    map_ = MakeObject<MapEditor>();
    return map_ ? win::S_OK : win::E_OUTOFMEMORY;
  }
  HRESULT get_Map(IMapEditor** map) override {
    if (!map) return win::E_POINTER;
    *map = nullptr;
    if (!map_) return win::E_UNEXPECTED;
    *map = win::ComPtr<IMapEditor>(map_.get()).Detach();
    return win::S_OK;
  }
  HRESULT Save() override {
    KEST_HOST_HOOK("MapDocumentWriter.Save");
    if (!map_) return win::E_UNEXPECTED;
    // The document is composed from the map as it is at this moment, so layers can be added after
    // a Save and a second Save writes them as well.
    return docs::SaveJson(map_->Document(), path_, 370);
  }
  HRESULT get_Path(win::BSTR* path) override { return detail::OutBstr(path_, path); }

 private:
  std::u16string path_;
  win::ComPtr<MapEditor> map_;
};

// ---- the CIM layer maker -------------------------------------------------------------------------

class CIMLayerMaker final : public ComObject<CIMLayerMaker, ICIMLayerMaker> {
 public:
  HRESULT MakeLayerDefinitions(IPropertySet* connection, ICIMRepository* repository, IArray** definitions) override {
    KEST_HOST_HOOK("CIMLayerMaker.MakeLayerDefinitions");
    if (!connection || !repository || !definitions) return win::E_POINTER;
    *definitions = nullptr;
    // The result of GetProperty is not looked at: a missing key leaves the variant empty and gives
    // an empty text, which for "Path" is refused below.
    auto text = [&](const char16_t* key) {
      Variant v;
      connection->GetProperty(key, v.put());
      return v.TextValue().u16();
    };
    // False for a missing key, a type other than VT_R8 or a value that is not finite.
    auto number = [&](const char16_t* key, double* value) {
      Variant v;
      if (win::FAILED(connection->GetProperty(key, v.put())) || !v.Is(win::VT_R8)) return false;
      *value = v.get()->dblVal;
      return std::isfinite(*value);
    };
    std::u16string path = text(u"Path"), dataset = text(u"Dataset");
    if (path.empty()) return win::E_INVALIDARG;
    Json j{{"type", "layer"}, {"kind", "raster"}, {"name", docs::U8(dataset)}};
    j["dataSource"] = Json{{"path", docs::U8(path)}, {"dataset", docs::U8(dataset)}};
    Variant code;
    // Accepts just a non-zero VT_I4, the form in which DataConnections puts the code; otherwise
    // the definition has no spatial reference.
    if (win::SUCCEEDED(connection->GetProperty(u"SpatialReference", code.put())) && code.Is(win::VT_I4) && code.LongValue())
      j["spatialReference"] = code.LongValue();
    double e[4];
    // The tests stop at the first coordinate that fails, so the extent is written with all four
    // numbers or not at all.
    if (number(u"XMin", &e[0]) && number(u"YMin", &e[1]) && number(u"XMax", &e[2]) && number(u"YMax", &e[3]))
      j["extent"] = Json{{"xmin", e[0]}, {"ymin", e[1]}, {"xmax", e[2]}, {"ymax", e[3]}};
    win::ComPtr<ICIMDefinition> def = docs::MakeDefinition(j, u"", "layer");
    if (!def) return win::E_OUTOFMEMORY;
    // The definition goes into the repository before the array is made, so once the caller has the
    // array its definition is already registered and stored.
    KEST_TRY(repository->Register(def.get()));
    KEST_TRY(repository->Store(def.get()));
    win::ComPtr<IArray> list;
    KEST_TRY(win::CoCreate(CLSID_Array, &list));
    KEST_TRY(list->Add(def.get()));
    *definitions = list.Detach();
    return win::S_OK;
  }
};

// Ties the class ids from Layers.h to the classes. MapEditor has none, as MapDocumentWriter::New
// makes it directly.
KEST_HOST_CLASS(CLSID_TileCacheLayer, TileCacheLayer)
KEST_HOST_CLASS(CLSID_LayerFactory, LayerFactory)
KEST_HOST_CLASS(CLSID_LayerFile, LayerFile)
KEST_HOST_CLASS(CLSID_MapDocumentWriter, MapDocumentWriter)
KEST_HOST_CLASS(CLSID_CIMLayerMaker, CIMLayerMaker)

}  // namespace

win::HRESULT ExtensionHelper::SetCopyrightText(win::IUnknown* layer, const char16_t* text) {
  if (!layer) return win::E_POINTER;
  win::ComPtr<ILayerCopyright> copyright;
  // A layer without the interface ends here with the failure of QueryInterface.
  KEST_TRY(layer->QueryInterface(ILayerCopyright::kIID, copyright.put_void()));
  return copyright->put_CopyrightText(text);
}

}  // namespace host
