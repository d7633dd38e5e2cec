// The host document object and the project items.

#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/documents/Documents.h"
#include "host/documents/detail/DocumentObjects.h"
#include "host/objects/Hooks.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/DocumentParts.h"
#include "platform/com.h"

namespace host {
namespace {

using docs::Json;
using docs::OutText;
using win::HRESULT;

// The internal interface through which this library reaches an item's JSON.
struct IItemAccess : win::IUnknown {
  // Access returns a pointer into the item itself, not a copy: writes through it change the item,
  // and it is good only while the caller keeps the item alive. Answering this IID is also how an
  // item of this library is told from a foreign IProjectItem.
  KEST_DOCUMENT_IID(0x00F2)
  virtual Json* Access() = 0;
};

// Keeps the item's whole JSON object and reads and writes single members of it, so members that
// IProjectItem has no property for survive from Open to Save. The map pointer is set at
// construction and is not tied to the JSON afterwards.
class ProjectItem final : public ComObject<ProjectItem, IProjectItem, IClone, IItemAccess> {
 public:
  ProjectItem() : json_(Json::object()) {}
  ProjectItem(Json json, win::ComPtr<IMapFrame> map) : json_(std::move(json)), map_(std::move(map)) {}

  HRESULT get_Type(win::BSTR* v) override { return OutText(docs::StringMember(json_, "type"), v); }
  HRESULT put_Type(win::LPCOLESTR v) override { return Put("type", v); }
  HRESULT get_Name(win::BSTR* v) override { return OutText(docs::StringMember(json_, "name"), v); }
  HRESULT put_Name(win::LPCOLESTR v) override { return Put("name", v); }
  HRESULT get_Path(win::BSTR* v) override { return OutText(docs::StringMember(json_, "path"), v); }
  HRESULT put_Path(win::LPCOLESTR v) override { return Put("path", v); }
  HRESULT get_Description(win::BSTR* v) override { return OutText(docs::StringMember(json_, "description"), v); }
  HRESULT put_Description(win::LPCOLESTR v) override { return Put("description", v); }
  HRESULT get_IsDefault(win::VARIANT_BOOL* v) override {
    if (!v) return win::E_POINTER;
    *v = host::MemberOr(json_, "default", false) ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  // Any nonzero value counts as true. Clearing the flag stores false under the key instead of
  // removing it.
  HRESULT put_IsDefault(win::VARIANT_BOOL v) override {
    json_["default"] = v != 0;
    return win::S_OK;
  }
  HRESULT get_Map(IMapFrame** map) override {
    if (!map) return win::E_POINTER;
    *map = nullptr;
    // S_FALSE is a success code that comes with a null map, so callers must compare with S_OK;
    // SUCCEEDED alone would let them use the null pointer.
    if (!map_) return win::S_FALSE;
    return map_.CopyTo(map);
  }
  HRESULT Clone(IClone** copy) override {
    KEST_HOST_HOOK("Clone.Clone");
    if (!copy) return win::E_POINTER;
    // The JSON is copied by value, so editing the clone leaves this item alone, while both go on
    // sharing the same map object.
    auto c = MakeObject<ProjectItem>(json_, map_);
    if (!c) return win::E_OUTOFMEMORY;
    *copy = static_cast<IClone*>(c.Detach());
    return win::S_OK;
  }
  Json* Access() override { return &json_; }

 private:
  HRESULT Put(const char* name, win::LPCOLESTR v) {
    // operator[] creates the member when it is missing. A null text is stored like an empty one
    // and does not remove the member.
    json_[name] = docs::U8(v ? v : u"");
    return win::S_OK;
  }
  Json json_;
  win::ComPtr<IMapFrame> map_;
};

// Holds its own copy of the version text with no link to the document, so it can outlive it. A
// change made here counts only after putref_DocumentObject has read it back.
class DocumentVersion final : public ComObject<DocumentVersion, IDocumentVersion> {
 public:
  explicit DocumentVersion(std::u16string v = u"") : v_(std::move(v)) {}
  HRESULT get_Version(win::BSTR* v) override { return OutText(v_, v); }
  HRESULT put_Version(win::LPCOLESTR v) override {
    v_ = v ? v : u"";
    return win::S_OK;
  }

 private:
  std::u16string v_;
};

// An item's JSON: this library's items directly, foreign ones through their interface.
Json ItemJson(IProjectItem* item) {
  win::ComPtr<IItemAccess> access;
  // The result is a copy of everything the item holds, including members without a getter. A
  // foreign item, below, can give only the five properties of IProjectItem.
  if (win::SUCCEEDED(item->QueryInterface(IItemAccess::kIID, access.put_void()))) return *access->Access();
  Json j = Json::object();
  BString t, n, p, d;
  item->get_Type(t.put());
  item->get_Name(n.put());
  item->get_Path(p.put());
  item->get_Description(d.put());
  win::VARIANT_BOOL def = 0;
  item->get_IsDefault(&def);
  j["type"] = docs::U8(t.view());
  j["name"] = docs::U8(n.view());
  // Type and name are written in any case, the other three only when they hold something. A
  // foreign item with just a type and a name thus yields an object of two members.
  if (!p.IsEmpty()) j["path"] = docs::U8(p.view());
  if (!d.IsEmpty()) j["description"] = docs::U8(d.view());
  if (def) j["default"] = true;
  return j;
}

// One class behind all the document ids. doc_ holds the loaded JSON, repo_ serves its maps, and
// items_ is the live list of project items, which Write puts back into the JSON. open_ tells
// whether these three describe a document. IHostDocument is a base twice, through IMapDocument and
// through IProjectDocument, and the single set of overrides here serves both.
class HostDocumentObject final : public ComObject<HostDocumentObject, IMapDocument>, public IProjectDocument {
 public:
  HostDocumentObject() = default;
  explicit HostDocumentObject(bool projectOnly) : projectOnly_(projectOnly) {}

  // IProjectDocument stands outside ComObject's interface list and brings its own IUnknown
  // methods. These three overrides route them to ComObject, so that both bases share one reference
  // count and one identity.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    // The cast goes through IMapDocument because IHostDocument is an ambiguous base; naming one
    // path gives the same pointer on each call.
    if (iid == IHostDocument::kIID) return static_cast<IHostDocument*>(static_cast<IMapDocument*>(this));
    // The answer depends on state: an object not made as a project document answers
    // IProjectDocument only between opening a project and closing it.
    if (iid == IProjectDocument::kIID && (projectOnly_ || (open_ && doc_.kind == docs::Kind::Project)))
      return static_cast<IProjectDocument*>(this);
    return nullptr;
  }

  HRESULT Open(win::LPCOLESTR path, win::LONG) override {
    KEST_HOST_HOOK("HostDocument.Open");
    // Closing comes before any check, so an Open that fails, even for an empty path, leaves
    // nothing open instead of the former document.
    Close();
    if (!path || !*path) return win::E_INVALIDARG;
    // Loaded into a local first, so doc_ stays empty until the kind has been accepted.
    docs::Document doc;
    HRESULT hr = docs::LoadDocument(path, &doc);
    if (win::FAILED(hr)) return hr;
    if (!docs::HoldsMaps(doc.kind)) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    if (projectOnly_ && doc.kind != docs::Kind::Project) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    doc_ = std::move(doc);
    // The repository has to exist before the items are read, because MapByUri looks up each item's
    // map in it.
    repo_ = docs::MakeRepository(doc_);
    if (!repo_) return win::E_OUTOFMEMORY;
    auto rel = doc_.json.find("release");
    // Only an integer is taken: a missing release, or one written as text or as a fraction, gives
    // 370. This also replaces a value set through put_Release before the document was opened.
    release_ = rel != doc_.json.end() && rel->is_number_integer() ? rel->get<win::LONG>() : 370;
    versionOverride_.clear();
    items_.clear();
    auto items = doc_.json.find("items");
    if (items != doc_.json.end() && items->is_array()) {
      for (const Json& it : *items) {
        // Entries that are no objects get no item, so item indexes count objects only: in [{...},
        // 5, {...}] the second object has index 1.
        if (!it.is_object()) continue;
        win::ComPtr<IMapFrame> map;
        std::u16string uri = docs::StringMember(it, "map");
        // A reference that cannot be resolved leaves map null. The item is still listed, and its
        // get_Map answers S_FALSE.
        if (!uri.empty()) map = MapByUri(uri);
        items_.push_back(win::ComPtr<IProjectItem>(MakeObject<ProjectItem>(it, map).get()));
      }
    }
    // Set last, so each early return above leaves the document closed for the methods that test
    // open_.
    open_ = true;
    return win::S_OK;
  }
  HRESULT Save(win::LONG) override {
    KEST_HOST_HOOK("HostDocument.Save");
    if (!open_) return win::E_UNEXPECTED;
    // Write takes the document by value, so the item list it fills in goes to the file and not
    // into doc_.
    return Write(doc_.path, doc_);
  }
  HRESULT SaveCopyAs(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("HostDocument.SaveCopyAs");
    if (!open_) return win::E_UNEXPECTED;
    if (!path || !*path) return win::E_INVALIDARG;
    docs::Document copy = doc_;
    // A relative target is resolved against the process's current directory, not against the open
    // document's folder.
    std::u16string target = docs::ResolveReference(CurrentDirectory::Get().u16(), path);
    // A copy named as another kind of map document is written as that kind.
    docs::Kind kind = docs::KindFromPath(target);
    // An unknown extension keeps the open document's kind. A known, different one must be
    // convertible: a map document with maps can become a map service document, but a map document
    // saved under a project's extension ends in E_INVALIDARG.
    if (kind != docs::Kind::Unknown && kind != doc_.kind) {
      bool hasMap = !host::MemberOr(doc_.json, "maps", Json::array()).empty();
      if (kind == docs::Kind::MapService && hasMap)
        copy.json = docs::MapServiceDocumentOf(doc_.json);
      else if (kind == docs::Kind::Map && hasMap)
        copy.json = docs::MapDocumentOf(doc_.json, 0);
      else if (kind == docs::Kind::LayerFile)
        copy.json = docs::LayerFileOf(doc_.json);
      else
        return win::E_INVALIDARG;
      // Write goes by the kind: once a project copy has become a map, it must no longer count as a
      // project, or the item list would be put into the map's JSON.
      copy.kind = kind;
    }
    docs::RebaseReferences(copy, FileSystemPath(target).GetPath(false).u16());
    return Write(target, copy);
  }
  // Can be called at any time, also twice or with nothing open. The release and the version
  // override stay until the next successful Open sets them anew.
  HRESULT Close() override {
    open_ = false;
    doc_ = docs::Document();
    repo_ = nullptr;
    items_.clear();
    return win::S_OK;
  }
  HRESULT get_Path(win::BSTR* path) override { return OutText(open_ ? doc_.path : u"", path); }
  HRESULT get_Release(win::LONG* release) override {
    if (!release) return win::E_POINTER;
    *release = release_;
    return win::S_OK;
  }
  HRESULT put_Release(win::LONG release) override {
    // Only remembered here; it reaches the file with the next Save or SaveCopyAs.
    release_ = release;
    return win::S_OK;
  }
  HRESULT get_DocumentObject(win::IUnknown** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (!open_) return win::E_UNEXPECTED;
    // Each call makes a new object from the loaded JSON, so a text set on one is not seen through
    // another.
    auto v = MakeObject<DocumentVersion>(docs::StringMember(doc_.json, "version"));
    if (!v) return win::E_OUTOFMEMORY;
    *object = v.Detach();
    return win::S_OK;
  }
  HRESULT putref_DocumentObject(win::IUnknown* object) override {
    if (!object) return win::E_POINTER;
    win::ComPtr<IDocumentVersion> v;
    HRESULT hr = object->QueryInterface(IDocumentVersion::kIID, v.put_void());
    if (win::FAILED(hr)) return hr;
    BString text;
    v->get_Version(text.put());
    // The text is copied and the object is not kept, so a later change to it needs another
    // hand-back. Open clears the override, so this must follow Open to have an effect.
    versionOverride_ = text.view();
    return win::S_OK;
  }
  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return win::E_POINTER;
    *extent = nullptr;
    auto maps = doc_.json.find("maps");
    // Reads the first map straight from the JSON, without resolving it through the repository. No
    // open document, no maps and a map without an extent all end in S_FALSE.
    if (!open_ || maps == doc_.json.end() || !maps->is_array() || maps->empty()) return win::S_FALSE;
    *extent = docs::ExtentOf((*maps)[0]).Detach();
    return *extent ? win::S_OK : win::S_FALSE;
  }

  HRESULT get_Repository(ICIMRepository2** repository) override {
    if (!repository) return win::E_POINTER;
    *repository = nullptr;
    if (!open_) return win::E_UNEXPECTED;
    return repo_->QueryInterface(ICIMRepository2::kIID, reinterpret_cast<void**>(repository));
  }
  HRESULT get_MapCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(Maps().size());
    return win::S_OK;
  }
  HRESULT GetMap(win::LONG index, IMapFrame** map) override {
    if (!map) return win::E_POINTER;
    *map = nullptr;
    // The list is built anew on each call and is empty when nothing is open, so every index then
    // gives DISP_E_BADINDEX.
    auto maps = Maps();
    if (index < 0 || index >= static_cast<win::LONG>(maps.size())) return win::DISP_E_BADINDEX;
    return Resolve(maps[index].get(), map);
  }

  HRESULT get_ItemCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(items_.size());
    return win::S_OK;
  }
  HRESULT GetItem(win::LONG index, IProjectItem** item) override {
    if (!item) return win::E_POINTER;
    *item = nullptr;
    if (index < 0 || index >= static_cast<win::LONG>(items_.size())) return win::DISP_E_BADINDEX;
    return items_[index].CopyTo(item);
  }
  HRESULT GetItems(IArray** items) override {
    if (!items) return win::E_POINTER;
    *items = nullptr;
    win::ComPtr<IArray> a;
    HRESULT hr = win::CoCreate(CLSID_Array, &a);
    if (win::FAILED(hr)) return hr;
    // The array is new but holds the document's own item objects: editing an item changes what
    // gets saved, while adding or removing elements does nothing until PutItems.
    for (auto& i : items_) a->Add(i.get());
    *items = a.Detach();
    return win::S_OK;
  }
  HRESULT PutItems(IArray* items) override {
    if (!items) return win::E_POINTER;
    // Collected apart and swapped in only after every element has passed, so a failure midway
    // leaves the old list whole. The item objects are shared, not copied, so later edits by the
    // caller are saved too.
    std::vector<win::ComPtr<IProjectItem>> list;
    win::LONG n = 0;
    HRESULT hr = items->get_Count(&n);
    if (win::FAILED(hr)) return hr;
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<win::IUnknown> e;
      hr = items->get_Element(i, e.put());
      if (win::FAILED(hr)) return hr;
      auto item = e.As<IProjectItem>();
      if (!item) return win::E_INVALIDARG;
      list.push_back(item);
    }
    items_ = std::move(list);
    return win::S_OK;
  }
  HRESULT get_DefaultToolbox(win::BSTR* path) override {
    auto tb = doc_.json.find("defaultToolbox");
    std::u16string p = tb != doc_.json.end() ? docs::StringMember(*tb, "path") : u"";
    // The text is handed out before the result is chosen, so the caller gets an empty string along
    // with S_FALSE. An error from OutText takes precedence.
    HRESULT hr = OutText(p, path);
    return win::FAILED(hr) ? hr : p.empty() ? win::S_FALSE : win::S_OK;
  }
  HRESULT put_DefaultToolbox(win::LPCOLESTR path) override {
    if (!open_) return win::E_UNEXPECTED;
    // An empty path removes the entry. Any other replaces the entire object, so further members of
    // the old entry do not remain.
    if (!path || !*path)
      doc_.json.erase("defaultToolbox");
    else
      doc_.json["defaultToolbox"] = Json{{"path", docs::U8(path)}};
    return win::S_OK;
  }

 private:
  // The repository's map definitions in its order. Failures give an empty list rather than an
  // error, and elements that are no definitions are left out.
  std::vector<win::ComPtr<ICIMDefinition>> Maps() {
    std::vector<win::ComPtr<ICIMDefinition>> out;
    if (!open_) return out;
    win::ComPtr<ICIMRepository2> r2 = repo_.As<ICIMRepository2>();
    win::ComPtr<IArray> defs;
    if (!r2 || win::FAILED(r2->GetDefinitions(kCIMMapDefinition, defs.put()))) return out;
    win::LONG n = 0;
    defs->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<win::IUnknown> e;
      defs->get_Element(i, e.put());
      if (auto d = e.As<ICIMDefinition>()) out.push_back(d);
    }
    return out;
  }
  // Needs repo_ to be set. A success code other than S_OK becomes E_FAIL, so callers do not take
  // an unresolved object for a map.
  HRESULT Resolve(ICIMDefinition* def, IMapFrame** map) {
    win::ComPtr<ICIMRepository2> r2 = repo_.As<ICIMRepository2>();
    win::ComPtr<win::IUnknown> obj;
    HRESULT hr = r2->ResolveObject(def, obj.put());
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
    return obj->QueryInterface(IMapFrame::kIID, reinterpret_cast<void**>(map));
  }
  win::ComPtr<IMapFrame> MapByUri(const std::u16string& uri) {
    win::ComPtr<ICIMDefinition> def;
    if (repo_->GetDefinition(uri.c_str(), def.put()) != win::S_OK) return nullptr;
    win::ComPtr<IMapFrame> map;
    // The result may be ignored because map stays null when resolving fails, and null is how this
    // method reports that.
    Resolve(def.get(), map.put());
    return map;
  }
  // For a project, items_ decides what is written: the list is rebuilt from it and replaces the
  // one in the JSON, which may be out of date after PutItems or edits to items.
  HRESULT Write(const std::u16string& path, docs::Document doc) {
    if (doc.kind == docs::Kind::Project) {
      Json list = Json::array();
      for (auto& i : items_) list.push_back(ItemJson(i.get()));
      // A copy keeps its references resolvable: items handed in through PutItems hold paths as
      // seen from the open document's folder.
      if (doc.folder != doc_.folder) {
        // RebaseReferences works on a document, so the list is wrapped in a temporary one that
        // starts in the open document's folder. Save has equal folders and skips this.
        docs::Document items;
        items.folder = doc_.folder;
        items.json = Json{{"items", list}};
        docs::RebaseReferences(items, doc.folder);
        list = items.json["items"];
      }
      doc.json["items"] = list;
    }
    return docs::SaveJson(doc.json, path, static_cast<uint32_t>(release_), versionOverride_);
  }

  bool open_ = false;
  bool projectOnly_ = false;  // made as a project document: opens projects only
  docs::Document doc_;
  win::ComPtr<ICIMRepository> repo_;
  win::LONG release_ = 370;
  std::u16string versionOverride_;
  std::vector<win::ComPtr<IProjectItem>> items_;
};

KEST_HOST_CLASS(CLSID_HostDocument, HostDocumentObject)
struct MoreDocumentClasses {
  // Runs during static initialisation of the library, so the classes are registered before
  // ordinary calls can ask for them.
  MoreDocumentClasses() {
    RegisterHostClass(CLSID_MapDocument, &CreateHostObject<HostDocumentObject>);
    RegisterHostClass(CLSID_MapServiceDocument, &CreateHostObject<HostDocumentObject>);
    // Needs a factory of its own because the object must be constructed with projectOnly_ set. It
    // captures nothing, so it can be passed as a plain function.
    RegisterHostClass(CLSID_ProjectDocument, [](win::REFIID iid, void** out) -> HRESULT {
      if (!out) return win::E_POINTER;
      *out = nullptr;
      auto doc = MakeObject<HostDocumentObject>(true);
      if (!doc) return win::E_OUTOFMEMORY;
      // QueryInterface takes the caller's reference and the local one ends on return, so an object
      // that lacks the requested interface is destroyed here.
      return doc->QueryInterface(iid, out);
    });
  }
} moreDocumentClasses;
KEST_HOST_CLASS(CLSID_ProjectItem, ProjectItem)

}  // namespace

namespace docs {
// Null for a null item and for foreign items. The pointer is borrowed: access is released on
// return, so the caller's own reference to the item must keep the JSON alive.
Json* ProjectItemJson(IProjectItem* item) {
  if (!item) return nullptr;
  win::ComPtr<IItemAccess> access;
  if (win::FAILED(item->QueryInterface(IItemAccess::kIID, access.put_void()))) return nullptr;
  return access->Access();
}
}  // namespace docs

}  // namespace host
