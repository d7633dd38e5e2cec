/*
 * Upgrades every staged map document in place and exports a mobile definition beside it.
 * CreateMobileMapDefinitions lists the documents and runs WriteDefinition on each, passing one id
 * counter and one set of taken ids through the loop. Within a map the order is fixed: ids are
 * assigned, the document is saved, the service items are made from the saved file, and the ids
 * then serve as keys that put workspace text on the members before the export.
 */
#include "tiles/MobileDefinitions.h"

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/objects/PropertySet.h"
#include "host/plotvane/CIM.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/com.h"

namespace kest {

namespace {

using host::BString;
using host::String;
using win::ComPtr;
using win::HRESULT;

// The id a member keeps, or the lowest counter value not taken yet; recorded as taken.
int32_t UniqueId(int32_t id, int32_t* nextId, std::set<int32_t>* usedIds) {
  // Ids go out in visit order, so a member visited later can find the id it carries already taken.
  // With *nextId at 0 and {0, 1} taken, a member carrying 1 draws 0 and 1, gets 2, and leaves the
  // counter at 3.
  if (id == host::kNoServiceId || usedIds->count(id)) {
    do {
      id = (*nextId)++;
    } while (usedIds->count(id));
  }
  usedIds->insert(id);
  return id;
}

// A member's id: a layer's service layer id, else a table's table id; false for anything else.
bool MemberId(win::IUnknown* member, win::LONG* id) {
  ComPtr<win::IUnknown> m(member);
  // The layer interface decides: when its getter fails the answer is false, and the table
  // interface is not tried.
  if (auto layer = m.As<host::IServiceLayerMember>()) return win::SUCCEEDED(layer->get_ServiceLayerID(id));
  if (auto table = m.As<host::IStandaloneTableMember>()) return win::SUCCEEDED(table->get_ServiceTableID(id));
  return false;
}

// Collects the members with a reference held to each. A null collection or a failed count gives an
// empty list, and a member that cannot be fetched is left out, so positions here may differ from
// those in the collection.
std::vector<ComPtr<win::IUnknown>> Members(host::IMapMemberCollection* collection) {
  std::vector<ComPtr<win::IUnknown>> out;
  win::LONG n = 0;
  if (!collection || win::FAILED(collection->get_Count(&n))) return out;
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<win::IUnknown> m;
    if (win::SUCCEEDED(collection->get_Member(i, m.put())) && m) out.push_back(m);
  }
  return out;
}

// The property set the map document reads and writes with.
HRESULT DocumentProperties(win::IUnknown* translator, const host::FileSystemPath& mapx,
                           ComPtr<host::IPropertySet>* out) {
  ComPtr<host::IPropertySet> set;
  KEST_TRY(win::CoCreate(host::CLSID_PropertySet, &set));
  host::Variant t(translator), folder(mapx.GetPath(true)), base(mapx.GetBaseName());
  KEST_TRY(set->SetProperty(u"Translator", *t.get()));
  KEST_TRY(set->SetProperty(u"RelativePath", *folder.get()));
  KEST_TRY(set->SetProperty(u"BaseName", *base.get()));
  *out = std::move(set);
  return win::S_OK;
}

HRESULT WriteDefinition(const String& stage, const String& path, int index, bool isScene, int32_t* nextId,
                        std::set<int32_t>* usedIds, String* warnings) {
  const host::FileSystemPath mapx(path);
  ComPtr<host::ICIMMapDocument> document;
  KEST_TRY(win::CoCreate(host::CLSID_CIMMapDocument, &document));
  ComPtr<host::IJSONObject> json = host::ServiceUtilities::ReadJSONFile(path.c_str());
  if (!json) return win::E_FAIL;
  BString version, target;
  win::LONGLONG build = 0;
  json->GetString(u"version", version.put());
  // Anything but S_OK counts as no build number, including success codes such as S_FALSE that a
  // test for failure would let through.
  if (json->GetInteger(u"build", &build) != win::S_OK) build = 0;
  // Asked before the load, while the document is still new, so this is the version a fresh
  // document reports and not that of the file.
  KEST_TRY(document->get_Version(target.put()));

  // Read through a translator that brings the document to the current version.
  ComPtr<host::IDocumentTranslator> reading;
  KEST_TRY(win::CoCreate(host::CLSID_DocumentTranslator, &reading));
  KEST_TRY(reading->Initialize(version.c_str(), static_cast<win::LONG>(build), target.c_str(), json.get()));
  ComPtr<host::IPropertySet> readProperties;
  KEST_TRY(DocumentProperties(reading.get(), mapx, &readProperties));
  KEST_TRY(document->LoadFromJSON(json.get(), readProperties.get()));

  ComPtr<host::IMapMemberCollection> layers, tables;
  document->get_Layers(layers.put());
  document->get_StandaloneTables(tables.put());
  // Layers and tables draw from one id space because both are later looked up in the same
  // references map. Layers go first, so a table carrying the same number as a layer is the one
  // renumbered. A collection that could not be fetched is null and is skipped.
  AssignUniqueIds(layers.get(), nextId, usedIds);
  AssignUniqueIds(tables.get(), nextId, usedIds);
  ComPtr<host::ICIMMapDefinitionSettings> settings;
  if (win::SUCCEEDED(document->get_MapDefinition(settings.put())) && settings)
    settings->put_UseServiceLayerIDs(win::VARIANT_TRUE);

  // Written back with a fresh translator: the current version.
  ComPtr<host::IDocumentTranslator> writing;
  KEST_TRY(win::CoCreate(host::CLSID_DocumentTranslator, &writing));
  ComPtr<host::IPropertySet> writeProperties;
  KEST_TRY(DocumentProperties(writing.get(), mapx, &writeProperties));
  ComPtr<host::IJSONObject> saved;
  KEST_TRY(win::CoCreate(host::CLSID_JSONObject, &saved));
  KEST_TRY(document->SaveToJSON(saved.get(), writeProperties.get()));
  // The file has to hold the new ids by now: CreateServiceItems gets its path, not the document,
  // and its references are looked up by those ids.
  KEST_TRY(host::ServiceUtilities::WriteJSONToFile(saved.get(), path.c_str()));

  // The service items are a part of the package that may fail on its own; the definition is
  // written either way (its members then carry no geodatabase reference).
  LayerGdbServiceItemWorkspace references;
  CreateServiceItems(stage.c_str(), path.c_str(), index, references);
  // Applied after the save, so the workspace text reaches the export but not the ".mapx" written
  // above.
  ApplyIdStrings(layers.get(), references);
  ApplyIdStrings(tables.get(), references);

  ComPtr<host::IMobileExporter> exporter;
  KEST_TRY(win::CoCreate(host::CLSID_MobileExporter, &exporter));
  exporter->put_Options(writeProperties.get());
  ComPtr<host::ICIMRepository2> repository;
  if (win::FAILED(win::CoCreate(host::CLSID_CIMRepository, &repository)) || !repository) return win::E_FAIL;

  host::FileSystemPath output(mapx);
  output.SetExtension(isScene ? u"mscene" : u"mmap");
  BString exportWarnings;
  ComPtr<host::IJSONObject> exported;
  // The export's own result is not looked at: an export that gives nothing fails the write.
  if (isScene)
    exporter->ExportMobileScene(document.get(), repository.get(), exportWarnings.put(), exported.put());
  else
    exporter->ExportMobileMap(document.get(), repository.get(), exportWarnings.put(), exported.put());
  *warnings += exportWarnings.view();
  return host::ServiceUtilities::WriteJSONToFile(exported.get(), output.c_str());
}

}  // namespace

void AssignUniqueIds(host::IMapMemberCollection* members, int32_t* nextId, std::set<int32_t>* usedIds) {
  if (!members || !nextId || !usedIds) return;
  for (const auto& member : Members(members)) {
    win::LONG id = host::kNoServiceId;
    if (auto layer = member.As<host::IServiceLayerMember>()) {
      layer->get_ServiceLayerID(&id);
      // The layer claims its id before its own members do: if both carry a free 3, the layer keeps
      // it and the member is renumbered. A failed read leaves kNoServiceId, which draws a new id.
      layer->put_ServiceLayerID(UniqueId(id, nextId, usedIds));
      // A layer with members of its own: each member gets an id the same way.
      auto own = member.As<host::ILayerMembers>();
      win::LONG count = 0;
      if (!own || win::FAILED(own->get_MemberCount(&count))) continue;
      for (win::LONG i = 0; i < count; ++i) {
        ComPtr<win::IUnknown> m;
        if (win::FAILED(own->get_Member(i, m.put())) || !m) continue;
        auto sub = m.As<host::IServiceLayerMember>();
        if (!sub) continue;
        win::LONG subId = host::kNoServiceId;
        sub->get_ServiceLayerID(&subId);
        sub->put_ServiceLayerID(UniqueId(subId, nextId, usedIds));
      }
    } else if (auto table = member.As<host::IStandaloneTableMember>()) {
      table->get_ServiceTableID(&id);
      // Tested after the layer interface, as in MemberId, so the id read back later is the one
      // assigned here.
      table->put_ServiceTableID(UniqueId(id, nextId, usedIds));
    }
  }
}

void ApplyIdStrings(host::IMapMemberCollection* members, const LayerGdbServiceItemWorkspace& layerGdbServiceItemWorkspace) {
  if (!members) return;
  for (const auto& member : Members(members)) {
    win::LONG id = host::kNoServiceId;
    if (!MemberId(member.get(), &id) || id == host::kNoServiceId) continue;
    auto entry = layerGdbServiceItemWorkspace.find(id);
    if (entry == layerGdbServiceItemWorkspace.end()) continue;
    if (auto target = member.As<host::IServiceItemWorkspaceMember>()) target->put_ServiceItemWorkspace(entry->second.c_str());
  }
}

win::HRESULT CreateMobileMapDefinitions(const char16_t* stageLocation, win::VARIANT_BOOL isScene, win::BSTR* warnings) {
  if (!warnings) return win::E_POINTER;
  ComPtr<host::IStringArray> paths;
  KEST_TRY(CollectMapxFiles(stageLocation, paths.put()));
  if (!paths) return win::E_FAIL;
  // Declared outside the loop so that ids stay unique across maps. If the first map's three
  // members carry no ids they get 0, 1 and 2, and a layer of the second map that carries 1 becomes
  // 3.
  int32_t nextId = 0;
  std::set<int32_t> usedIds;
  String collected;
  win::LONG count = 0;
  KEST_TRY(paths->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    BString path;
    KEST_TRY(paths->get_Element(i, path.put()));
    KEST_TRY(WriteDefinition(String(stageLocation), path.ToString(), static_cast<int>(i), isScene != win::VARIANT_FALSE,
                             &nextId, &usedIds, &collected));
  }
  // Detach gives the string up to the caller, who then has to free it.
  BString text(collected);
  *warnings = text.Detach();
  return win::S_OK;
}

}  // namespace kest
