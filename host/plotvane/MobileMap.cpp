// The map document object with its layer and table members, the document translator and the
// mobile exporter.

#include "host/plotvane/MobileMap.h"

#include <map>
#include <memory>
#include <tuple>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "host/plotvane/detail/MapMembers.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace {

using docs::Json;
using win::ComPtr;
using win::HRESULT;

// The internal interfaces through which this library reaches its own objects.
struct IMapDocumentState;
// Lets the map document recognise a translator of this library and work on its parsed JSON
// directly, without a round trip through IJSONObject.
struct ITranslatorAccess : win::IUnknown {
  KEST_MOBILE_IID(0x00F0)
  virtual bool Initialized() const = 0;
  // Changes doc in place. The translator itself stays as it is, so one translator can serve
  // several loads and saves.
  virtual HRESULT Translate(Json& doc) const = 0;
};

// "V3.7.0" -> (3, 7, 0); false for any other text.
bool ParseVersion(std::u16string_view text, std::tuple<long, long, long>* out) {
  std::string s = win::ToUtf8(text);
  if (s.size() < 2 || s[0] != 'V') return false;
  long parts[3] = {0, 0, 0};
  size_t i = 1;
  // For "V3.7.0" the rounds read 3, 7 and 0, stepping over a dot after the first two. A round that
  // finds no digit fails, so "V3..0" is refused.
  for (int p = 0; p < 3; ++p) {
    // Each number takes up to six digits, which keeps it at 999999 or below and within a 32-bit
    // long. A seventh digit is left standing where a dot or the end must follow, and the text is
    // refused.
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 6) parts[p] = parts[p] * 10 + (s[i++] - '0');
    if (i == start) return false;
    if (p < 2) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Anything after the third number makes the text invalid, as in "V3.7.0b".
  if (i != s.size()) return false;
  *out = {parts[0], parts[1], parts[2]};
  return true;
}

// Looked up on the first call and kept, so callers can hold the reference for the life of the
// process.
const std::u16string& CurrentVersion() {
  static const std::u16string v = XmlNamespaceUtil::CurrentJSONDocumentVersion().u16();
  return v;
}

// Release and build are set together, here 370 and 37000, so that the two do not disagree in a
// document.
void StampCurrent(Json& doc) {
  docs::StampRelease(doc, 370);
  doc["build"] = DocumentBuildOfRelease(370);
}

// Rewrites the version marks of a document for a target version and leaves its content alone.
// Initialize has to come first; until then Translate succeeds without changing anything.
class DocumentTranslator final : public ComObject<DocumentTranslator, IDocumentTranslator, ITranslatorAccess> {
 public:
  HRESULT Initialize(win::LPCOLESTR version, win::LONG build, win::LPCOLESTR target, IJSONObject*) override {
    KEST_HOST_HOOK("DocumentTranslator.Initialize");
    std::tuple<long, long, long> t;
    // The target is checked before a field is touched, so a failed Initialize leaves an earlier
    // setup in force.
    if (!target || !ParseVersion(target, &t)) return win::E_INVALIDARG;
    // A source version that cannot be read becomes -1, which sorts below every version
    // ParseVersion accepts. Such a document therefore does not count as newer than the target.
    if (!ParseVersion(detail::Text(version), &from_)) from_ = {-1, 0, 0};
    to_ = t;
    target_ = target;
    build_ = build;
    initialized_ = true;
    return win::S_OK;
  }
  HRESULT get_IsInitialized(win::VARIANT_BOOL* initialized) override {
    if (!initialized) return win::E_POINTER;
    *initialized = initialized_ ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  bool Initialized() const override { return initialized_; }
  // A document newer than the target cannot be read back into an older form.
  HRESULT Translate(Json& doc) const override {
    if (!initialized_) return win::S_OK;
    // The numbers are compared from left to right as numbers: (3, 10, 0) is above (3, 9, 0), which
    // a comparison of the texts would get wrong. The source is the version given to Initialize,
    // not the one in doc.
    if (from_ > to_) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    // For the current version the build given to Initialize is ignored in favour of the one
    // derived from the release. Other targets take the caller's build as it is.
    if (target_ == CurrentVersion()) {
      StampCurrent(doc);
    } else {
      doc["version"] = docs::U8(target_);
      doc["build"] = build_;
    }
    return win::S_OK;
  }

 private:
  bool initialized_ = false;
  std::tuple<long, long, long> from_{}, to_{};
  std::u16string target_;
  win::LONG build_ = 0;
};

// ---- the document and its members ---------------------------------------------------------------

struct DocState {
  // The document and the members it hands out share one DocState. Members keep a URI and look
  // their JSON up on each call instead of holding pointers into this tree, which a change of the
  // document could invalidate.
  Json doc = Json::object();
  std::u16string baseFolder, baseName;
  // Kept beside the JSON, so SaveToJSON does not write these references; the mobile exporter reads
  // them from here.
  std::map<std::string, std::u16string> references;  // URI -> service item workspace
  bool loaded = false;

  // Call this once loaded is true. On an empty document the indexing would create "maps" and its
  // first entry instead of failing.
  Json& Map() { return doc["maps"][0]; }
  Json* Definition(const std::string& uri) { return docs::FindDefinition(doc, uri); }
};

// The "no id" value removes the member rather than storing it, so a cleared id looks the same in
// the JSON as one that was not given. A NULL object means the URI or index no longer leads to
// anything.
HRESULT PutId(Json* object, const char* member, win::LONG id) {
  if (!object) return win::E_UNEXPECTED;
  if (id == kNoServiceId)
    object->erase(member);
  else
    (*object)[member] = id;
  return win::S_OK;
}

// Reading is more lenient than PutId: a definition that is gone gives kNoServiceId with S_OK. A
// member that is missing or no 32-bit integer gives the -1 of IdOf.
HRESULT GetId(const Json* object, const char* member, win::LONG* id) {
  if (!id) return win::E_POINTER;
  *id = object ? docs::IdOf(*object, member) : kNoServiceId;
  return win::S_OK;
}

HRESULT GetName(const Json* object, win::BSTR* name) {
  return detail::OutBstr(object ? docs::StringMember(*object, "name") : u"", name);
}

// One member of a layer's own "members" list.
class OwnMember final : public ComObject<OwnMember, IServiceLayerMember> {
 public:
  // Identified by the layer's URI and a position in its list, so the object follows the position:
  // if the list changes, it speaks for whatever stands there then.
  OwnMember(std::shared_ptr<DocState> s, std::string uri, size_t index) : s_(std::move(s)), uri_(std::move(uri)), i_(index) {}
  HRESULT get_Name(win::BSTR* name) override { return GetName(Self(), name); }
  HRESULT get_ServiceLayerID(win::LONG* id) override { return GetId(Self(), docs::kServiceLayerIdMember, id); }
  HRESULT put_ServiceLayerID(win::LONG id) override { return PutId(Self(), docs::kServiceLayerIdMember, id); }

 private:
  Json* Self() {
    Json* def = s_->Definition(uri_);
    // The tests depend on their order. Indexing a missing "members" would insert it into the
    // definition, so its presence is checked first, then its type, then the range.
    if (!def || !def->contains("members") || !(*def)["members"].is_array() || i_ >= (*def)["members"].size()) return nullptr;
    Json& m = (*def)["members"][i_];
    return m.is_object() ? &m : nullptr;
  }
  std::shared_ptr<DocState> s_;
  std::string uri_;
  size_t i_;
};

// A URI without an entry gives an empty text and success, not an error.
HRESULT GetReference(DocState& s, const std::string& uri, win::BSTR* reference) {
  auto it = s.references.find(uri);
  return detail::OutBstr(it == s.references.end() ? u"" : it->second, reference);
}

// NULL and "" both remove the entry, so the map holds no empty references. The exporter relies on
// this when it takes the mere presence of an entry as a reference.
HRESULT PutReference(DocState& s, const std::string& uri, win::LPCOLESTR reference) {
  if (!reference || !*reference)
    s.references.erase(uri);
  else
    s.references[uri] = reference;
  return win::S_OK;
}

// A view of one layer of the shared document. ILayerMembers stands outside the ComObject base
// because it is answered for some layers only, depending on the definition at the time of the
// query.
class LayerMember final : public ComObject<LayerMember, IServiceLayerMember, IServiceItemWorkspaceMember>,
                          public ILayerMembers {
 public:
  LayerMember(std::shared_ptr<DocState> s, std::string uri) : s_(std::move(s)), uri_(std::move(uri)) {}
  // ILayerMembers brings a second set of the IUnknown methods. Forwarding all three to ComObject
  // makes both sides share one reference count and one identity.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  // Only layers whose definition lists members of their own answer ILayerMembers.
  void* QueryOther(win::REFIID iid) {
    if (iid != ILayerMembers::kIID) return nullptr;
    Json* def = s_->Definition(uri_);
    return def && def->contains("members") && (*def)["members"].is_array() ? static_cast<ILayerMembers*>(this) : nullptr;
  }

  HRESULT get_Name(win::BSTR* name) override { return GetName(s_->Definition(uri_), name); }
  HRESULT get_ServiceLayerID(win::LONG* id) override {
    return GetId(s_->Definition(uri_), docs::kServiceLayerIdMember, id);
  }
  HRESULT put_ServiceLayerID(win::LONG id) override {
    return PutId(s_->Definition(uri_), docs::kServiceLayerIdMember, id);
  }
  HRESULT get_ServiceItemWorkspace(win::BSTR* reference) override { return GetReference(*s_, uri_, reference); }
  HRESULT put_ServiceItemWorkspace(win::LPCOLESTR reference) override { return PutReference(*s_, uri_, reference); }

  HRESULT get_MemberCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    Json* def = s_->Definition(uri_);
    *count = def && def->contains("members") && (*def)["members"].is_array()
                 ? static_cast<win::LONG>((*def)["members"].size())
                 : 0;
    return win::S_OK;
  }
  HRESULT get_Member(win::LONG index, win::IUnknown** member) override {
    if (!member) return win::E_POINTER;
    *member = nullptr;
    win::LONG count = 0;
    get_MemberCount(&count);
    // Checked against the count of this moment, 0 for a layer without a list. An element in range
    // that is no object still gives a member, which then has an empty name and refuses a new id.
    if (index < 0 || index >= count) return win::DISP_E_BADINDEX;
    return MakeObjectAs<OwnMember>(member, s_, uri_, static_cast<size_t>(index));
  }

 private:
  std::shared_ptr<DocState> s_;
  std::string uri_;
};

// The counterpart of LayerMember for standalone tables. It keeps its id under the table id member
// and has no list of own members.
class TableMember final : public ComObject<TableMember, IStandaloneTableMember, IServiceItemWorkspaceMember> {
 public:
  TableMember(std::shared_ptr<DocState> s, std::string uri) : s_(std::move(s)), uri_(std::move(uri)) {}
  HRESULT get_Name(win::BSTR* name) override { return GetName(s_->Definition(uri_), name); }
  HRESULT get_ServiceTableID(win::LONG* id) override {
    return GetId(s_->Definition(uri_), docs::kServiceTableIdMember, id);
  }
  HRESULT put_ServiceTableID(win::LONG id) override {
    return PutId(s_->Definition(uri_), docs::kServiceTableIdMember, id);
  }
  HRESULT get_ServiceItemWorkspace(win::BSTR* reference) override { return GetReference(*s_, uri_, reference); }
  HRESULT put_ServiceItemWorkspace(win::LPCOLESTR reference) override { return PutReference(*s_, uri_, reference); }

 private:
  std::shared_ptr<DocState> s_;
  std::string uri_;
};

// The set and order of members are fixed when the collection is made. The members themselves still
// read and write the shared document.
class MemberCollection final : public ComObject<MemberCollection, IMapMemberCollection> {
 public:
  explicit MemberCollection(std::vector<ComPtr<win::IUnknown>> members) : members_(std::move(members)) {}
  HRESULT get_Count(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(members_.size());
    return win::S_OK;
  }
  HRESULT get_Member(win::LONG index, win::IUnknown** member) override {
    if (!member) return win::E_POINTER;
    *member = nullptr;
    if (index < 0 || index >= static_cast<win::LONG>(members_.size())) return win::DISP_E_BADINDEX;
    return members_[index].CopyTo(member);
  }

 private:
  std::vector<ComPtr<win::IUnknown>> members_;
};

class MapSettings final : public ComObject<MapSettings, ICIMMapDefinitionSettings> {
 public:
  explicit MapSettings(std::shared_ptr<DocState> s) : s_(std::move(s)) {}
  HRESULT get_UseServiceLayerIDs(win::VARIANT_BOOL* use) override {
    if (!use) return win::E_POINTER;
    // loaded is tested first because Map() would otherwise add an entry to the empty document.
    // Before a load the answer is therefore false, while the setter below refuses with
    // E_UNEXPECTED.
    const bool given = s_->loaded && host::MemberOr(s_->Map(), "useServiceLayerIds", false);
    *use = given ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT put_UseServiceLayerIDs(win::VARIANT_BOOL use) override {
    if (!s_->loaded) return win::E_UNEXPECTED;
    s_->Map()["useServiceLayerIds"] = use != win::VARIANT_FALSE;
    return win::S_OK;
  }

 private:
  std::shared_ptr<DocState> s_;
};

// Gives the exporter the parsed document and its references behind a map document pointer. An
// object of another kind does not answer it and is refused there.
struct IMapDocumentState : win::IUnknown {
  KEST_MOBILE_IID(0x00F1)
  virtual std::shared_ptr<DocState> State() = 0;
};

// No property set, no "Translator", a value of another type and an object that is not this
// library's translator all give NULL. Callers then go on without translating and report no error.
ComPtr<ITranslatorAccess> TranslatorOf(IPropertySet* properties) {
  if (!properties) return nullptr;
  Variant value;
  if (win::FAILED(properties->GetProperty(u"Translator", value.put())) || !value.Is(win::VT_UNKNOWN) ||
      !value.UnknownValue())
    return nullptr;
  ComPtr<ITranslatorAccess> access;
  value.UnknownValue()->QueryInterface(ITranslatorAccess::kIID, access.put_void());
  return access;
}

std::u16string TextProperty(IPropertySet* properties, const char16_t* name) {
  if (!properties) return {};
  Variant value;
  if (win::FAILED(properties->GetProperty(name, value.put())) || !value.Is(win::VT_BSTR)) return {};
  return value.TextValue().u16();
}

// Owns the current DocState. Loading puts a new one in its place, and saving works on a copy, so
// neither changes the JSON behind members already handed out.
class CIMMapDocument final : public ComObject<CIMMapDocument, ICIMMapDocument, IMapDocumentState> {
 public:
  HRESULT get_Version(win::BSTR* version) override { return detail::OutBstr(CurrentVersion(), version); }

  HRESULT LoadFromJSON(IJSONObject* json, IPropertySet* properties) override {
    KEST_HOST_HOOK("CIMMapDocument.LoadFromJSON");
    if (!json) return win::E_POINTER;
    BString text;
    KEST_TRY(json->Serialize(kJSONCompact, text.put()));
    // Parsed without exceptions: broken text gives a value that is no object and is turned away by
    // the next check. The text copy also makes the document independent of the caller's JSON
    // object.
    Json doc = Json::parse(win::ToUtf8(text.view()), nullptr, false);
    const HRESULT invalid = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    if (!doc.is_object() || host::MemberOr(doc, "type", std::string()) != docs::TypeText(docs::Kind::Map))
      return invalid;
    auto maps = doc.find("maps");
    // Establishes what DocState::Map() relies on, a first map that is an object. Further maps in
    // the array are not looked at.
    if (maps == doc.end() || !maps->is_array() || maps->empty() || !(*maps)[0].is_object()) return invalid;
    // Runs before the new state is put in place, so a refused translation leaves the document
    // loaded earlier as it was.
    if (auto translator = TranslatorOf(properties)) KEST_TRY(translator->Translate(doc));
    auto state = std::make_shared<DocState>();
    state->doc = std::move(doc);
    state->baseFolder = TextProperty(properties, u"RelativePath");
    state->baseName = TextProperty(properties, u"BaseName");
    state->loaded = true;
    // The pointer is exchanged, not the content. Layers, tables and settings obtained before this
    // load keep the old state alive and go on working on it, so they must be fetched again to see
    // the new document.
    s_ = std::move(state);
    return win::S_OK;
  }

  HRESULT SaveToJSON(IJSONObject* json, IPropertySet* properties) override {
    KEST_HOST_HOOK("CIMMapDocument.SaveToJSON");
    if (!json) return win::E_POINTER;
    if (!s_->loaded) return win::E_UNEXPECTED;
    Json out = s_->doc;
    // The current stamp goes on first, so that a translator can replace it with its target
    // version. In the opposite order the stamp would undo the translation.
    StampCurrent(out);
    if (auto translator = TranslatorOf(properties)) KEST_TRY(translator->Translate(out));
    return json->Parse(docs::U16(out.dump()).c_str());
  }

  HRESULT get_Layers(IMapMemberCollection** layers) override {
    if (!layers) return win::E_POINTER;
    *layers = nullptr;
    if (!s_->loaded) return win::E_UNEXPECTED;
    std::vector<ComPtr<win::IUnknown>> members;
    // The list is flat, with each group followed by its sublayers; the parent index is dropped
    // here.
    for (const docs::MapMember& m : docs::MapLayers(s_->doc, s_->Map())) {
      auto made = MakeObject<LayerMember>(s_, m.uri);
      if (!made) return win::E_OUTOFMEMORY;
      // LayerMember reaches IUnknown through several interfaces, so the conversion has to name one
      // of them to be unambiguous.
      members.push_back(ComPtr<win::IUnknown>(static_cast<IServiceLayerMember*>(made.get())));
    }
    return MakeObjectAs<MemberCollection>(layers, std::move(members));
  }

  HRESULT get_StandaloneTables(IMapMemberCollection** tables) override {
    if (!tables) return win::E_POINTER;
    *tables = nullptr;
    if (!s_->loaded) return win::E_UNEXPECTED;
    std::vector<ComPtr<win::IUnknown>> members;
    for (const docs::MapMember& m : docs::MapTables(s_->doc, s_->Map())) {
      auto made = MakeObject<TableMember>(s_, m.uri);
      if (!made) return win::E_OUTOFMEMORY;
      members.push_back(ComPtr<win::IUnknown>(static_cast<IStandaloneTableMember*>(made.get())));
    }
    return MakeObjectAs<MemberCollection>(tables, std::move(members));
  }

  HRESULT get_MapDefinition(ICIMMapDefinitionSettings** settings) override {
    return MakeObjectAs<MapSettings>(settings, s_);
  }

  std::shared_ptr<DocState> State() override { return s_; }

 private:
  std::shared_ptr<DocState> s_ = std::make_shared<DocState>();
};

// ---- the mobile exporter ------------------------------------------------------------------------

std::string Quoted(const Json& def) { return "\"" + host::MemberOr(def, "name", std::string()) + "\""; }

// Builds the mobile form of a loaded map as a new JSON object and collects the warnings as text,
// one per line. The two public methods share one path and differ in the scene flag.
class MobileExporter final : public ComObject<MobileExporter, IMobileExporter> {
 public:
  HRESULT put_Options(IPropertySet* options) override {
    // Replaces the earlier value each time: options without a BaseName, or NULL options, bring
    // back the map's own name.
    baseName_ = TextProperty(options, u"BaseName");
    return win::S_OK;
  }
  HRESULT ExportMobileMap(win::IUnknown* mapDocument, ICIMRepository2* repository, win::BSTR* warnings,
                          IJSONObject** json) override {
    KEST_HOST_HOOK("MobileExporter.ExportMobileMap");
    return Export(mapDocument, repository, false, warnings, json);
  }
  HRESULT ExportMobileScene(win::IUnknown* mapDocument, ICIMRepository2* repository, win::BSTR* warnings,
                            IJSONObject** json) override {
    KEST_HOST_HOOK("MobileExporter.ExportMobileScene");
    return Export(mapDocument, repository, true, warnings, json);
  }

 private:
  HRESULT Export(win::IUnknown* mapDocument, ICIMRepository2* repository, bool scene, win::BSTR* warnings,
                 IJSONObject** json) {
    // The out-arguments are tested and cleared before the other arguments, so a failure from there
    // on leaves both NULL.
    if (!warnings || !json) return win::E_POINTER;
    *warnings = nullptr;
    *json = nullptr;
    if (!mapDocument || !repository) return win::E_POINTER;
    ComPtr<IMapDocumentState> access;
    if (win::FAILED(mapDocument->QueryInterface(IMapDocumentState::kIID, access.put_void()))) return win::E_INVALIDARG;
    std::shared_ptr<DocState> s = access->State();
    if (!s || !s->loaded) return win::E_UNEXPECTED;

    std::string text;
    const Json& map = s->Map();
    // A map without "viewingMode" counts as a plain map. A mismatch with the requested kind adds a
    // warning and does not stop the export.
    const std::string mode = host::MemberOr(map, "viewingMode", std::string("map"));
    if (scene && mode == "map")
      text += "Map " + Quoted(map) + " is not a scene; it is exported as a local scene.\n";
    else if (!scene && mode != "map")
      text += "Map " + Quoted(map) + " is a scene; it is exported as a map.\n";

    std::vector<docs::MapMember> layers = docs::MapLayers(s->doc, map);
    std::vector<Json> entries(layers.size());
    // MapLayers puts a parent ahead of its sublayers, so kept[parent] is settled before a sublayer
    // asks for it and one forward pass is enough. A skipped layer stays false, which carries the
    // omission down through nested groups.
    std::vector<bool> kept(layers.size(), false);
    for (size_t i = 0; i < layers.size(); ++i) {
      // The lookup cannot come back NULL, because MapLayers lists a URI just when the document has
      // a definition for it.
      const Json& def = *s->Definition(layers[i].uri);
      const std::string kind = host::MemberOr(def, "kind", std::string("feature"));
      if (layers[i].parent >= 0 && !kept[layers[i].parent]) continue;  // within a group left out
      if (kind == "raster") {
        text += "Layer " + Quoted(def) + ": raster layers are not supported in mobile maps; it was left out.\n";
        continue;
      }
      kept[i] = true;
      entries[i] = Entry(*s, layers[i].uri, def, docs::kServiceLayerIdMember, &text, "Layer ");
      entries[i]["kind"] = kind;
      if (kind == "group") entries[i]["layers"] = Json::array();
      if (def.contains("members") && def["members"].is_array()) {
        Json members = Json::array();
        for (const Json& m : def["members"])
          if (m.is_object())
            members.push_back(Json{{"name", host::MemberOr(m, "name", std::string())},
                                   {"serviceLayerId", docs::IdOf(m, docs::kServiceLayerIdMember)}});
        entries[i]["members"] = std::move(members);
      }
    }
    // Sublayers into their groups, from the deepest up, so that each group is complete when it
    // moves into its own parent.
    Json top = Json::array();
    // Going backwards and inserting at the front restores the original order. With group G at 0
    // and its sublayers A at 1 and B at 2, B goes in first, A goes ahead of it, and G then moves
    // to the top level holding A, B. Moving G earlier would leave its entry emptied before its
    // sublayers arrive.
    for (size_t k = layers.size(); k-- > 0;) {
      if (!kept[k]) continue;
      if (layers[k].parent >= 0)
        entries[layers[k].parent]["layers"].insert(entries[layers[k].parent]["layers"].begin(), std::move(entries[k]));
      else
        top.insert(top.begin(), std::move(entries[k]));
    }
    Json tables = Json::array();
    for (const docs::MapMember& t : docs::MapTables(s->doc, map))
      tables.push_back(Entry(*s, t.uri, *s->Definition(t.uri), docs::kServiceTableIdMember, &text, "Table "));

    Json out = Json::object();
    out["type"] = scene ? "KestMobileScene" : "KestMobileMap";
    out["version"] = docs::U8(CurrentVersion());
    // BaseName replaces the outer name only; the map inside keeps the name from its definition.
    out["name"] = baseName_.empty() ? host::MemberOr(map, "name", std::string()) : docs::U8(baseName_);
    Json m = Json::object();
    m["name"] = host::MemberOr(map, "name", std::string());
    // A scene keeps its own mode unless that is "map", which becomes "local" as the warning above
    // says. A map export writes "map" whatever the source has.
    m["viewingMode"] = scene ? (mode == "map" ? std::string("local") : mode) : std::string("map");
    for (const char* k : {"spatialReference", "extent"})
      if (map.contains(k)) m[k] = map[k];
    m["useServiceLayerIds"] = host::MemberOr(map, "useServiceLayerIds", false);
    m["layers"] = std::move(top);
    m["tables"] = std::move(tables);
    out["map"] = std::move(m);

    ComPtr<IJSONObject> made;
    KEST_TRY(win::CoCreate(CLSID_JSONObject, &made));
    KEST_TRY(made->Parse(docs::U16(out.dump()).c_str()));
    // Both results are handed over after the last step that can return an error, so the caller
    // does not get warnings without a document. Without warnings the text is empty.
    BString w(docs::U16(text));
    *warnings = w.Detach();
    *json = made.Detach();
    return win::S_OK;
  }

  static Json Entry(DocState& s, const std::string& uri, const Json& def, const char* idMember, std::string* warnings,
                    const char* what) {
    Json e = Json::object();
    e["name"] = host::MemberOr(def, "name", std::string());
    // Written even when the definition has no id, as -1, so each entry carries the member.
    e[idMember] = docs::IdOf(def, idMember);
    auto ds = def.find("dataSource");
    // A data source without a path counts as no data. Groups and other entries without data
    // therefore cause no warning below.
    const bool hasData = ds != def.end() && ds->is_object() && !docs::StringMember(*ds, "path").empty();
    if (hasData && ds->contains("dataset")) e["dataset"] = (*ds)["dataset"];
    // A service item workspace set on the member decides first and silences the warning. An entry
    // with data but no such reference is still exported and just reported.
    auto ref = s.references.find(uri);
    if (ref != s.references.end()) {
      e["serviceItemWorkspace"] = docs::U8(ref->second);
    } else if (hasData) {
      *warnings += std::string(what) + Quoted(def) + " does not draw from a mobile geodatabase of the package.\n";
    }
    return e;
  }

  std::u16string baseName_;
};

KEST_HOST_CLASS(CLSID_CIMMapDocument, CIMMapDocument)
KEST_HOST_CLASS(CLSID_DocumentTranslator, DocumentTranslator)
KEST_HOST_CLASS(CLSID_MobileExporter, MobileExporter)

}  // namespace

// Release 370 gives build 37000.
win::LONG DocumentBuildOfRelease(uint32_t release) { return static_cast<win::LONG>(release) * 100; }

}  // namespace host
