// The feature service generator over a map service document, its layers, tables and datasets,
// and the feature service description exporter.

#include "host/geodatabase/FeatureService.h"

#include <memory>
#include <set>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/Variant.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/FeatureWorkspace.h"
#include "host/geodatabase/detail/Catalog.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "host/plotvane/detail/MapMembers.h"
#include "platform/text.h"

namespace host {
namespace {

using docs::Json;
using win::ComPtr;
using win::HRESULT;

// One layer or table of the service, with its feature service id.
struct ServiceEntry {
  docs::MapMember member;
  int index = -1;  // in the map's layer list (for tables: in its table list)
  int32_t id = -1;
};

// Initialize fills this once through a non-const pointer. After that the generator, its layer
// objects and the exporter share it as const, so it can be read without copying and lives as long
// as its last user.
struct GeneratorState {
  docs::Document doc;
  // Groups stay in this list because a member's parent is an index into it; filtering it would
  // make get_ParentGroup return the wrong layer.
  std::vector<docs::MapMember> layers;  // every layer of the map, groups included
  std::vector<docs::MapMember> tables;
  std::vector<ServiceEntry> service;  // the service's layers, then its tables

  // Needs a "maps" array with at least one element. Initialize checks this before it publishes the
  // state, which is why there is no check here.
  const Json& Map() const { return doc.json["maps"][0]; }
  // The result of the lookup is dereferenced unchecked, so pass only members whose uri has a
  // definition in this document, as the ones kept in this state's lists are expected to have.
  const Json& Definition(const docs::MapMember& m) const { return *docs::FindDefinition(doc.json, m.uri); }
  std::u16string MapName() const { return docs::StringMember(Map(), "name"); }
};

// Feature layers (not groups, not rasters) and tables are the service's layers. Ids the
// document gives win in order; a missing or repeated one gets the lowest id not taken.
void NumberService(GeneratorState& s) {
  // Layers go in before tables, and both in map order. That order decides who wins a repeated id
  // and how the exported lists are sorted.
  for (size_t i = 0; i < s.layers.size(); ++i) {
    const std::string kind = s.Definition(s.layers[i]).value("kind", std::string("feature"));
    if (kind != "group" && kind != "raster") s.service.push_back(ServiceEntry{s.layers[i], static_cast<int>(i), -1});
  }
  for (size_t i = 0; i < s.tables.size(); ++i) s.service.push_back(ServiceEntry{s.tables[i], static_cast<int>(i), -1});
  // One set serves layers and tables alike, so an id is unique across the whole service and not
  // just within its kind.
  std::set<int32_t> taken;
  for (ServiceEntry& e : s.service) {
    int32_t own = docs::IdOf(s.Definition(e.member), e.member.table ? docs::kServiceTableIdMember : docs::kServiceLayerIdMember);
    // The insert fails for a number already claimed, which leaves the later entry at -1 for the
    // second pass.
    if (own >= 0 && taken.insert(own).second) e.id = own;
  }
  // Filling waits until all the document's own ids are claimed, or a filler could take a number
  // that a later entry states. With ids 3, 3, none, 0 the first pass leaves 3, -1, -1, 0 and this
  // one completes them to 3, 1, 2, 0.
  int32_t next = 0;
  for (ServiceEntry& e : s.service) {
    if (e.id >= 0) continue;
    while (taken.count(next)) ++next;
    e.id = next;
    taken.insert(next);
  }
}

// Holds names and a path but no open database, so it stays valid after the lookup that made it has
// closed its own. The geodatabase is opened again when the workspace is asked for.
class ServiceDataset final : public ComObject<ServiceDataset, IServiceDataset> {
 public:
  ServiceDataset(std::u16string name, std::u16string workspace, std::u16string container)
      : name_(std::move(name)), workspace_(std::move(workspace)), container_(std::move(container)) {}
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(name_, name); }
  HRESULT get_Container(IServiceDataset** container) override {
    if (!container) return win::E_POINTER;
    *container = nullptr;
    if (container_.empty()) return win::S_FALSE;
    // The container lies in the same geodatabase and gets an empty container of its own, so asking
    // it for a further container ends with S_FALSE.
    return MakeObjectAs<ServiceDataset>(container, container_, workspace_, std::u16string());
  }
  HRESULT get_Workspace(IWorkspace** workspace) override {
    if (!workspace) return win::E_POINTER;
    *workspace = nullptr;
    // Each call opens a new workspace with its own connection; nothing is cached, so edits started
    // on one result are not part of another's transaction.
    ComPtr<IFeatureWorkspace> opened;
    KEST_TRY(OpenFeatureWorkspace(workspace_.c_str(), opened.put()));
    return opened->QueryInterface(IWorkspace::kIID, reinterpret_cast<void**>(workspace));
  }

 private:
  std::u16string name_, workspace_, container_;
};

// A light view of one map member: it keeps the shared state alive and looks its definition up on
// each call. The data layer interface is a separate base because not every layer may answer it.
class ServiceLayer final : public ComObject<ServiceLayer, IFeatureServiceLayer>, public IFeatureServiceDataLayer {
 public:
  ServiceLayer(std::shared_ptr<const GeneratorState> s, docs::MapMember member)
      : s_(std::move(s)), member_(std::move(member)) {}
  // Both interface bases bring their own IUnknown methods. These forwarders override the two sets
  // at once, so a pointer to either interface counts on the same object.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  // Offers the data layer interface only when the definition has a dataSource object with a
  // non-empty path. A group layer without one therefore refuses the interface instead of failing
  // later in get_Dataset.
  void* QueryOther(win::REFIID iid) {
    if (iid != IFeatureServiceDataLayer::kIID) return nullptr;
    return DataPath().empty() ? nullptr : static_cast<IFeatureServiceDataLayer*>(this);
  }

  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(docs::StringMember(Def(), "name"), name); }
  HRESULT get_ServiceLayerID(win::LONG* id) override {
    if (!id) return win::E_POINTER;
    *id = docs::IdOf(Def(), member_.table ? docs::kServiceTableIdMember : docs::kServiceLayerIdMember);
    return win::S_OK;
  }
  HRESULT get_ParentGroup(IFeatureServiceLayer** group) override {
    if (!group) return win::E_POINTER;
    *group = nullptr;
    if (member_.table || member_.parent < 0) return win::S_FALSE;
    return MakeObjectAs<ServiceLayer>(group, s_, s_->layers[member_.parent]);
  }

  HRESULT get_Dataset(IServiceDataset** dataset) override {
    if (!dataset) return win::E_POINTER;
    *dataset = nullptr;
    // A relative path is resolved against the folder of the map service document, not the current
    // directory.
    const std::u16string path = docs::ResolveReference(s_->doc.folder, DataPath());
    // Addresses with a scheme and paths that are no geodatabase are answered before the existence
    // test, so a plain file or a remote source gives S_FALSE rather than a file error.
    if (path.find(u"://") != std::u16string::npos || !IsGeodatabasePath(path.c_str())) return win::S_FALSE;
    if (!File::Exists(path.c_str())) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
    // Indexing is fine without a check because a caller gets this interface only when dataSource
    // is an object with a path.
    const Json& source = Def()["dataSource"];
    const std::u16string name = docs::StringMember(source, "dataset");
    if (name.empty()) return E_DATASET_NOT_FOUND;
    std::shared_ptr<gdb::Database> db;
    KEST_TRY(gdb::Database::Open(path, &db));
    gdb::Item item;
    HRESULT hr = db->Find(name, &item);
    // Success codes other than S_OK also mean that the item was not found, so they are turned into
    // a real error and not passed on as success.
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : E_DATASET_NOT_FOUND;
    std::u16string container = docs::StringMember(source, "featureDataset");
    // The container named in the document wins; the database is asked only when the document is
    // silent.
    if (container.empty()) container = db->FeatureDatasetOf(name);
    return MakeObjectAs<ServiceDataset>(dataset, name, path, container);
  }

 private:
  const Json& Def() const { return s_->Definition(member_); }
  std::u16string DataPath() const {
    auto ds = Def().find("dataSource");
    return ds != Def().end() && ds->is_object() ? docs::StringMember(*ds, "path") : u"";
  }
  std::shared_ptr<const GeneratorState> s_;
  docs::MapMember member_;
};

// A private way from the exporter to the generator's state. It passes a C++ shared_ptr, so it
// works only between objects built into the same library, and it lets the exporter turn away
// foreign generators by a failed QueryInterface.
struct IGeneratorAccess : win::IUnknown {
  KEST_MOBILE_IID(0x00F2)
  virtual std::shared_ptr<const GeneratorState> State() = 0;
};

class FeatureServiceGenerator final : public ComObject<FeatureServiceGenerator, IFeatureServiceGenerator, IGeneratorAccess> {
 public:
  HRESULT Initialize(IPropertySet* properties) override {
    KEST_HOST_HOOK("FeatureServiceGenerator.Initialize");
    if (!properties) return win::E_POINTER;
    Variant path;
    if (win::FAILED(properties->GetProperty(u"FilePath", path.put())) || !path.Is(win::VT_BSTR) ||
        path.TextValue().IsEmpty())
      return win::E_INVALIDARG;
    // Everything is built in a local state and assigned to the member at the end. A failed second
    // Initialize thus leaves the earlier document in use, and layers handed out before keep the
    // state they were made with.
    auto state = std::make_shared<GeneratorState>();
    KEST_TRY(docs::LoadDocument(path.TextValue().u16(), &state->doc));
    // These checks establish what Map() relies on, so they must come before the first call that
    // uses it. Only the first map of the document is served.
    auto maps = state->doc.json.find("maps");
    if (state->doc.kind != docs::Kind::MapService || maps == state->doc.json.end() || !maps->is_array() ||
        maps->empty() || !(*maps)[0].is_object())
      return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    state->layers = docs::MapLayers(state->doc.json, state->Map());
    state->tables = docs::MapTables(state->doc.json, state->Map());
    // Must follow the two lists above, since it walks them to build the service entries.
    NumberService(*state);
    s_ = std::move(state);
    return win::S_OK;
  }
  HRESULT get_MapName(win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    if (!s_) return win::E_UNEXPECTED;
    return detail::OutBstr(s_->MapName(), name);
  }
  HRESULT GetLayer(win::LPCOLESTR mapName, win::LONG id, IFeatureServiceLayer** layer) override {
    return Find(mapName, id, false, layer);
  }
  HRESULT GetStandaloneTable(win::LPCOLESTR mapName, win::LONG id, IFeatureServiceLayer** table) override {
    return Find(mapName, id, true, table);
  }
  std::shared_ptr<const GeneratorState> State() override { return s_; }

 private:
  // Looks up by the assigned id in the service entries. Since groups and rasters have no entry,
  // their ids give S_FALSE, and so does a table's id asked for as a layer. The map name must match
  // exactly, including case.
  HRESULT Find(win::LPCOLESTR mapName, win::LONG id, bool table, IFeatureServiceLayer** out) {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (!s_) return win::E_UNEXPECTED;
    if (detail::Text(mapName) != s_->MapName()) return win::S_FALSE;
    for (const ServiceEntry& e : s_->service)
      if (e.member.table == table && e.id == id) return MakeObjectAs<ServiceLayer>(out, s_, e.member);
    return win::S_FALSE;
  }
  std::shared_ptr<const GeneratorState> s_;
};

// Builds the detailed entry for one layer or table. Texts missing from the definition are written
// as empty strings, while a missing spatial reference or extent is left out altogether.
Json ServiceLayerContents(const GeneratorState& s, const ServiceEntry& e, const std::string& cimVersion) {
  const Json& def = s.Definition(e.member);
  Json c = Json::object();
  c["id"] = e.id;
  c["name"] = def.value("name", std::string());
  c["type"] = e.member.table ? "Table" : "Feature Layer";
  c["description"] = def.value("description", std::string());
  c["copyrightText"] = def.value("credits", std::string());
  // The same list is written for the service as a whole in FeatureServiceJson; change both
  // together.
  c["capabilities"] = "Query,Create,Update,Delete,Editing";
  c["cimVersion"] = cimVersion;
  // The stored value is wrapped in an object with one member, so 4326 becomes an object whose code
  // is 4326.
  if (def.contains("spatialReference")) c["spatialReference"] = Json{{"code", def["spatialReference"]}};
  if (def.contains("extent")) c["extent"] = def["extent"];
  return c;
}

// One pass over the entries feeds four arrays: the short layer and table lists, the full contents
// under resources, and the drawing information. They all use the assigned id, so they can be
// matched with each other.
Json FeatureServiceJson(const GeneratorState& s, const std::string& cimVersion) {
  Json layerList = Json::array(), tableList = Json::array(), resources = Json::array(), drawing = Json::array();
  for (const ServiceEntry& e : s.service) {
    const Json& def = s.Definition(e.member);
    Json entry{{"id", e.id}, {"name", def.value("name", std::string())}};
    (e.member.table ? tableList : layerList).push_back(entry);
    resources.push_back(Json{{"name", def.value("name", std::string())}, {"contents", ServiceLayerContents(s, e, cimVersion)}});
    if (!e.member.table && def.contains("drawingInfo") && def["drawingInfo"].is_object())
      drawing.push_back(Json{{"id", e.id}, {"drawingInfo", def["drawingInfo"]}});
  }
  const Json& map = s.Map();
  Json contents = Json::object();
  contents["mapName"] = map.value("name", std::string());
  contents["serviceDescription"] = "";
  // The description stays an empty string unless the map has a metadata object with this text.
  if (map.contains("metadata") && map["metadata"].is_object())
    contents["serviceDescription"] = map["metadata"].value("dataIdInfo/idAbs", std::string());
  contents["capabilities"] = "Query,Create,Update,Delete,Editing";
  if (map.contains("spatialReference")) contents["spatialReference"] = Json{{"code", map["spatialReference"]}};
  contents["layers"] = std::move(layerList);
  contents["tables"] = std::move(tableList);
  Json resourceInfo{{"cimVersion", cimVersion}};
  // Advanced drawing information exists only for layers that draw with one of their own.
  if (!drawing.empty()) resourceInfo["advancedDrawingInfos"] = std::move(drawing);
  return Json{{"type", "FeatureServer"},
              {"contents", std::move(contents)},
              {"resourceInfo", std::move(resourceInfo)},
              {"resources", Json::array({Json{{"name", "layers"}, {"resources", std::move(resources)}},
                                         Json{{"name", "relationships"}, {"resources", Json::array()}}})}};
}

// Takes the state from a generator once and then works without it. Initialising the generator
// again with another document does not change what this exporter writes until its own Initialize
// is called again.
class ServiceDescriptionExporter final : public ComObject<ServiceDescriptionExporter, IServiceDescriptionExporter> {
 public:
  HRESULT Initialize(win::IUnknown* generator, IPropertySet* properties) override {
    KEST_HOST_HOOK("ServiceDescriptionExporter.Initialize");
    ComPtr<IGeneratorAccess> access;
    // A generator that was never initialised has no state yet and is refused here like a foreign
    // object, so Export can rely on a complete document.
    if (!generator || win::FAILED(generator->QueryInterface(IGeneratorAccess::kIID, access.put_void())) ||
        !access->State())
      return win::E_INVALIDARG;
    s_ = access->State();
    // Cleared first so that a second Initialize without the property does not keep the version of
    // the first. A missing or non-text value is no error and is exported as an empty string.
    cimVersion_.clear();
    if (properties) {
      Variant v;
      if (win::SUCCEEDED(properties->GetProperty(u"cimVersion", v.put())) && v.Is(win::VT_BSTR))
        cimVersion_ = win::ToUtf8(v.TextValue().u16());
    }
    return win::S_OK;
  }
  HRESULT Export(win::LPCOLESTR kind, win::SAFEARRAY** bytes) override {
    KEST_HOST_HOOK("ServiceDescriptionExporter.Export");
    if (!bytes) return win::E_POINTER;
    *bytes = nullptr;
    if (!s_) return win::E_UNEXPECTED;
    if (detail::Text(kind) != u"FeatureServer") return win::E_INVALIDARG;
    // Indented by two spaces. The bytes are copied without a terminating zero, so the array's
    // length is the length of the text.
    const std::string text = FeatureServiceJson(*s_, cimVersion_).dump(2);
    *bytes = detail::MakeByteArray(std::vector<uint8_t>(text.begin(), text.end()));
    return *bytes ? win::S_OK : win::E_OUTOFMEMORY;
  }

 private:
  std::shared_ptr<const GeneratorState> s_;
  std::string cimVersion_;
};

// Only these two can be created by class id. Layers and datasets need a loaded document and are
// reached through the generator.
KEST_HOST_CLASS(CLSID_FeatureServiceGenerator, FeatureServiceGenerator)
KEST_HOST_CLASS(CLSID_ServiceDescriptionExporter, ServiceDescriptionExporter)

}  // namespace
}  // namespace host
