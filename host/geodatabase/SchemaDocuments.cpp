// The XML workspace exporter and importer, the name mapping between them, and the schema copy
// of a geodatabase.

#include "host/geodatabase/SchemaDocuments.h"

#include <algorithm>
#include <map>
#include <set>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateDOMDocument.h"
#include "host/baldrin/Variant.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/geodatabase/detail/Objects.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "host/plotvane/detail/CimObjects.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace host {

namespace {

using gdb::Database;
using gdb::Field;
using gdb::Item;
using win::ComPtr;
using win::HRESULT;

// The writer gives the root element this name, and the reader refuses a document whose root is
// named otherwise.
constexpr const char16_t* kRoot = u"GeodatabaseSchema";

struct ErrorTexts {
  ErrorTexts() { SetErrorText(E_SCHEMA_DOCUMENT_INVALID, u"The schema document cannot be used."); }
} errorTexts;

// Makes the keys of the name sets and maps below, so that lookups in them ignore case. A key added
// or looked up without it would miss.
std::u16string Lower(std::u16string_view text) { return win::ToLower(text); }

// ---- the document ---------------------------------------------------------------------------

HRESULT SetAttribute(IXMLDOMElement* element, const char16_t* name, const std::u16string& value) {
  Variant v(value.c_str());
  return element->setAttribute(name, *v.get());
}

// Builds the whole tree in memory and saves it as the last step, so a failure while building
// leaves a file already at path untouched. Attributes without a meaningful value are left out, and
// ReadSchema accepts their absence.
HRESULT WriteSchema(const std::vector<Item>& items, const char16_t* path) {
  ComPtr<IXMLDOMDocument> doc;
  HRESULT hr = QvCreateDOMDocument(1, doc.put());
  if (win::FAILED(hr)) return hr;
  ComPtr<IXMLDOMElement> root;
  if (win::FAILED(hr = doc->createElement(kRoot, root.put()))) return hr;
  if (win::FAILED(hr = SetAttribute(root.get(), u"version", u"1"))) return hr;
  if (win::FAILED(hr = doc->putref_documentElement(root.get()))) return hr;
  for (const Item& item : items) {
    ComPtr<IXMLDOMElement> e;
    if (win::FAILED(hr = doc->createElement(u"Dataset", e.put()))) return hr;
    SetAttribute(e.get(), u"name", item.name);
    SetAttribute(e.get(), u"type", win::IntToText(item.type));
    if (!item.parent.empty()) SetAttribute(e.get(), u"parent", item.parent);
    if (item.IsFeatureClass()) {
      SetAttribute(e.get(), u"featureType", win::IntToText(item.featureType));
      SetAttribute(e.get(), u"shapeType", win::IntToText(item.shapeType));
      SetAttribute(e.get(), u"shapeField", item.shapeField);
    }
    // Zero means that the dataset has no spatial reference. Leaving it out lets ImportWorkspace
    // fill in the caller's default later.
    if (item.spatialReference) SetAttribute(e.get(), u"spatialReference", win::IntToText(item.spatialReference));
    for (const Field& f : item.fields) {
      ComPtr<IXMLDOMElement> fe;
      if (win::FAILED(hr = doc->createElement(u"Field", fe.put()))) return hr;
      SetAttribute(fe.get(), u"name", f.name);
      SetAttribute(fe.get(), u"type", f.type);
      // Only a true flag is written; the reader takes a missing attribute as false.
      if (f.primaryKey) SetAttribute(fe.get(), u"primaryKey", u"true");
      if (win::FAILED(hr = e->appendChild(fe.get(), nullptr))) return hr;
    }
    if (win::FAILED(hr = root->appendChild(e.get(), nullptr))) return hr;
  }
  Variant destination(path);
  return doc->save(*destination.get());
}

// On false, *value is left as it was, so callers can ignore the result for an optional attribute
// and keep the initial value. The comparison with S_OK is deliberate: an absent attribute is
// reported as S_FALSE, which counts as a success code.
bool Attribute(IXMLDOMNode* node, const char16_t* name, std::u16string* value) {
  ComPtr<IXMLDOMElement> element;
  if (win::FAILED(node->QueryInterface(IXMLDOMElement::kIID, element.put_void())) || !element) return false;
  Variant v;
  if (element->getAttribute(name, v.put()) != win::S_OK || !v.Is(win::VT_BSTR)) return false;
  *value = v.get()->bstrVal ? v.get()->bstrVal : u"";
  return true;
}

// A whole decimal number of at most nine digits, optionally negative.
bool ParseNumber(const std::u16string& text, win::LONG* value) {
  // Ten characters leave room for a minus sign and nine digits; the second check counts the digits
  // alone. So "-" and "1234567890" are refused, and the largest value, 999999999, fits a 32-bit
  // LONG. For "-12", i starts at 1, v goes 1 then 12, and the result is -12.
  if (text.empty() || text.size() > 10) return false;
  size_t i = text[0] == u'-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 9) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + (text[i] - u'0');
  }
  *value = static_cast<win::LONG>(text[0] == u'-' ? -v : v);
  return true;
}

// Appends the matches to out without clearing it. The plain element names passed in select direct
// children of node only, so a nested element of the same name is not picked up.
HRESULT NodeList(IXMLDOMNode* node, const char16_t* xpath, std::vector<ComPtr<IXMLDOMNode>>* out) {
  ComPtr<IXMLDOMNodeList> list;
  HRESULT hr = node->selectNodes(xpath, list.put());
  if (win::FAILED(hr)) return hr;
  win::LONG n = 0;
  if (list) list->get_length(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<IXMLDOMNode> item;
    if (list->get_item(i, item.put()) == win::S_OK && item) out->push_back(item);
  }
  return win::S_OK;
}

// Reads and checks a schema document: every dataset with a name, a known type and fields the
// catalog accepts. Parents are checked when the datasets are created.
HRESULT ReadSchema(const char16_t* path, std::vector<Item>* items) {
  // Datasets are added as they pass their checks, so after a failure the list can hold part of the
  // document. Callers must test the result before they use it.
  items->clear();
  if (!path || !*path) return win::E_INVALIDARG;
  ComPtr<IXMLDOMDocument> doc;
  HRESULT hr = QvCreateDOMDocument(1, doc.put());
  if (win::FAILED(hr)) return hr;
  Variant source(path);
  win::VARIANT_BOOL loaded = win::VARIANT_FALSE;
  hr = doc->load(*source.get(), &loaded);
  if (win::FAILED(hr)) return hr;
  // The load call can succeed as a call and still report that nothing was loaded. The file check
  // then separates a document that exists but does not parse from a path with no file.
  if (!loaded) {
    return FileStat(path).IsFile() ? E_SCHEMA_DOCUMENT_INVALID : win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  }
  ComPtr<IXMLDOMElement> root;
  if (doc->get_documentElement(root.put()) != win::S_OK || !root) return E_SCHEMA_DOCUMENT_INVALID;
  BString rootName;
  root->get_nodeName(rootName.put());
  if (rootName.view() != kRoot) return E_SCHEMA_DOCUMENT_INVALID;
  std::vector<ComPtr<IXMLDOMNode>> nodes;
  if (win::FAILED(hr = NodeList(root.get(), u"Dataset", &nodes))) return hr;
  std::set<std::u16string> names;
  for (const auto& node : nodes) {
    Item item;
    std::u16string text;
    if (!Attribute(node.get(), u"name", &item.name) || !IsValidDatasetName(item.name)) return E_SCHEMA_DOCUMENT_INVALID;
    // Names are compared in lower case, so "Roads" and "ROADS" in one document are duplicates and
    // the document is refused.
    if (!names.insert(Lower(item.name)).second) return E_SCHEMA_DOCUMENT_INVALID;
    if (!Attribute(node.get(), u"type", &text) || !ParseNumber(text, &item.type)) return E_SCHEMA_DOCUMENT_INVALID;
    // A missing parent attribute is not an error: the dataset then stays at the top level.
    Attribute(node.get(), u"parent", &item.parent);
    // The numeric attributes from here on are optional, but one that is present must parse.
    // Absent, the item keeps its initial value; "abc" refuses the document.
    if (Attribute(node.get(), u"featureType", &text) && !ParseNumber(text, &item.featureType))
      return E_SCHEMA_DOCUMENT_INVALID;
    if (Attribute(node.get(), u"shapeType", &text) && !ParseNumber(text, &item.shapeType))
      return E_SCHEMA_DOCUMENT_INVALID;
    Attribute(node.get(), u"shapeField", &item.shapeField);
    if (Attribute(node.get(), u"spatialReference", &text) && !ParseNumber(text, &item.spatialReference))
      return E_SCHEMA_DOCUMENT_INVALID;
    std::vector<ComPtr<IXMLDOMNode>> fields;
    if (win::FAILED(hr = NodeList(node.get(), u"Field", &fields))) return hr;
    for (const auto& f : fields) {
      Field field;
      std::u16string key;
      if (!Attribute(f.get(), u"name", &field.name) || !Attribute(f.get(), u"type", &field.type) ||
          !gdb::IsValidFieldName(field.name) || !gdb::IsKnownFieldType(field.type))
        return E_SCHEMA_DOCUMENT_INVALID;
      field.primaryKey = Attribute(f.get(), u"primaryKey", &key) && key == u"true";
      item.fields.push_back(std::move(field));
    }
    items->push_back(std::move(item));
  }
  return win::S_OK;
}

// Parents before what they hold: feature datasets first, the rest in document order.
std::vector<Item> CreationOrder(std::vector<Item> items) {
  // The stable form keeps the document order within both groups. With feature dataset Net, the
  // order Roads, Net, Signs becomes Net, Roads, Signs.
  std::stable_partition(items.begin(), items.end(), [](const Item& i) { return i.type == kDatasetFeatureDataset; });
  return items;
}

// The parent is looked up by its name in the document, so this has to be asked before any
// renaming. A parent that is not in the list gives false, which leaves the item in the import for
// the creation step to judge.
bool IsParcelPart(const Item& item, const std::vector<Item>& all) {
  if (item.parent.empty()) return false;
  for (const Item& i : all)
    if (gdb::EqualNames(i.name, item.parent)) return i.type == kDatasetParcelTables;
  return false;
}

// A dataset list that cannot be read gives an empty set, the same as a geodatabase without
// datasets.
std::set<std::u16string> NamesOf(Database& db) {
  std::set<std::u16string> out;
  std::vector<Item> items;
  if (win::SUCCEEDED(db.Items(&items)))
    for (const Item& i : items) out.insert(Lower(i.name));
  return out;
}

// The names a dataset takes in a geodatabase under a given name: its own and, for a parcel
// dataset, its parts'.
std::vector<std::u16string> TakenNames(const Item& item, const std::u16string& name) {
  // A parcel dataset called Land takes "Land" and also "Land_" followed by each part's name.
  // Conflict checks and suggestions both go through here, so they agree on what counts as taken.
  std::vector<std::u16string> out{name};
  if (item.type == kDatasetParcelTables)
    for (const char16_t* part : gdb::kParcelParts) out.push_back(name + u"_" + part);
  return out;
}

// ---- the name mapping -------------------------------------------------------------------------

class Mapping;

// Every entry of one mapping, so that a suggestion avoids the others' names.
struct MappingSet {
  // These pointers do not own the entries: each Mapping adds itself when built and removes itself
  // when destroyed. The entries share ownership of the set, so it outlives them all.
  std::vector<Mapping*> entries;
  std::set<std::u16string> targetNames;  // the target's names when the mapping was made, lower case
};

// Each list has its own position, but the entries are shared objects. A target name set through
// one list is therefore seen through every other list that holds the entry.
class MappingList final : public ComObject<MappingList, IEnumNameMapping> {
 public:
  explicit MappingList(std::vector<ComPtr<INameMapping>> items) : items_(std::move(items)) {}
  HRESULT Next(INameMapping** mapping) override {
    if (!mapping) return win::E_POINTER;
    *mapping = nullptr;
    if (next_ >= items_.size()) return win::S_FALSE;
    return items_[next_++].CopyTo(mapping);
  }
  HRESULT Reset() override {
    next_ = 0;
    return win::S_OK;
  }
  const std::vector<ComPtr<INameMapping>>& Items() const { return items_; }

 private:
  std::vector<ComPtr<INameMapping>> items_;
  size_t next_ = 0;
};

// The internal interface through which the importer reads a mapping of this library.
struct IMappingAccess : win::IUnknown {
  KEST_SCHEMA_IID(0x00F1)
  virtual const Item& Source() = 0;
  virtual const std::u16string& Target() = 0;
  virtual std::vector<ComPtr<INameMapping>> ChildEntries() = 0;
};

// Pairs a dataset of the document with the name it will get. The source item does not change; only
// the target name does, and conflicts and suggestions are worked out from it on each call, so they
// follow a rename at once.
class Mapping final : public ComObject<Mapping, INameMapping, IMappingAccess> {
 public:
  // target_ is initialised from item_, which works because item_ is declared first and members are
  // built in declaration order. Swapping the two declarations would read an item_ that does not
  // exist yet.
  Mapping(Item item, std::shared_ptr<MappingSet> set) : item_(std::move(item)), target_(item_.name), set_(std::move(set)) {
    set_->entries.push_back(this);
  }
  // Without this, GetSuggestedName on a surviving entry would follow a pointer to a destroyed one.
  ~Mapping() override { std::erase(set_->entries, this); }

  void SetChildren(std::vector<ComPtr<INameMapping>> children) { children_ = std::move(children); }

  HRESULT get_NameConflict(win::VARIANT_BOOL* conflict) override {
    if (!conflict) return win::E_POINTER;
    bool taken = false;
    // Compares with the target's names as they were when the mapping was made. Two entries that
    // were given the same target name are not reported here.
    for (const std::u16string& n : TakenNames(item_, target_)) taken = taken || set_->targetNames.count(Lower(n));
    *conflict = taken ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT GetSuggestedName(win::IUnknown* targetName, win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    // Works on a copy, as the names added below serve this one suggestion and must not reach the
    // shared set.
    std::set<std::u16string> taken = set_->targetNames;
    // The workspace as it is now, when the name opens it.
    ComPtr<IName> opener;
    ComPtr<win::IUnknown> opened;
    // Opening the workspace is optional. If targetName is null, is no IName or does not open, the
    // names from the time of the mapping are used alone.
    if (targetName && win::SUCCEEDED(targetName->QueryInterface(IName::kIID, opener.put_void())) && opener &&
        win::SUCCEEDED(opener->Open(opened.put())))
      if (auto db = gdb::DatabaseOf(opened.get())) taken.merge(NamesOf(*db));
    // The other entries count with their current target names, so a suggestion already applied to
    // one of them is not offered again.
    for (Mapping* other : set_->entries)
      if (other != this)
        for (const std::u16string& n : TakenNames(other->item_, other->target_)) taken.insert(Lower(n));
    // With target name Roads and "roads_1" taken, n = 1 fails and n = 2 gives "Roads_2". The
    // suffix goes on the current target name, so asking again after applying it starts at
    // "Roads_2_1". The loop ends because the set of taken names is finite. The entry itself is not
    // changed; the caller passes the result to put_TargetName.
    for (int64_t n = 1;; ++n) {
      std::u16string candidate = target_ + u"_" + win::IntToText(n);
      bool free = true;
      // For a parcel dataset the candidate is free only if the names of all its parts are free as
      // well.
      for (const std::u16string& t : TakenNames(item_, candidate)) free = free && !taken.count(Lower(t));
      if (free) return docs::OutText(candidate, name);
    }
  }
  HRESULT get_TargetName(win::BSTR* name) override { return docs::OutText(target_, name); }
  HRESULT put_TargetName(win::LPCOLESTR name) override {
    // Only a null or empty name is refused here. A name that is taken is accepted, and
    // get_NameConflict reports it when asked.
    if (!name || !*name) return win::E_INVALIDARG;
    target_ = name;
    return win::S_OK;
  }
  HRESULT get_SourceName(win::IUnknown** name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    auto made = gdb::MakeDatasetName(item_, nullptr);
    if (!made) return win::E_OUTOFMEMORY;
    return made->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(name));
  }
  HRESULT get_Children(IEnumNameMapping** children) override {
    if (!children) return win::E_POINTER;
    *children = nullptr;
    // A feature dataset that holds nothing still answers S_OK, with an empty list.
    if (item_.type != kDatasetFeatureDataset) return win::S_FALSE;
    auto list = MakeObject<MappingList>(children_);
    if (!list) return win::E_OUTOFMEMORY;
    *children = list.Detach();
    return win::S_OK;
  }

  const Item& Source() override { return item_; }
  const std::u16string& Target() override { return target_; }
  std::vector<ComPtr<INameMapping>> ChildEntries() override { return children_; }

 private:
  Item item_;
  std::u16string target_;
  std::shared_ptr<MappingSet> set_;
  std::vector<ComPtr<INameMapping>> children_;
};

// Gives an entry to each top-level dataset and hangs the members of a feature dataset under it.
// Items with another kind of parent get no entry; the parts of a parcel dataset are covered by the
// check on the dataset's own names.
HRESULT MakeMapping(const std::vector<Item>& items, Database& target, IEnumNameMapping** out, bool* conflicts) {
  auto set = std::make_shared<MappingSet>();
  set->targetNames = NamesOf(target);
  std::vector<ComPtr<INameMapping>> top;
  *conflicts = false;
  // Every entry, child or top-level, is made through this helper, so a clash on a child also sets
  // *conflicts.
  auto add = [&](const Item& item) -> ComPtr<INameMapping> {
    auto m = MakeObject<Mapping>(item, set);
    if (!m) return nullptr;
    win::VARIANT_BOOL c = win::VARIANT_FALSE;
    m->get_NameConflict(&c);
    *conflicts = *conflicts || c != 0;
    return ComPtr<INameMapping>(static_cast<INameMapping*>(m.get()));
  };
  for (const Item& item : items) {
    if (!item.parent.empty()) continue;
    ComPtr<INameMapping> entry = add(item);
    if (!entry) return win::E_OUTOFMEMORY;
    if (item.type == kDatasetFeatureDataset) {
      std::vector<ComPtr<INameMapping>> children;
      for (const Item& child : items)
        if (gdb::EqualNames(child.parent, item.name)) {
          ComPtr<INameMapping> c = add(child);
          if (!c) return win::E_OUTOFMEMORY;
          children.push_back(c);
        }
      // The downcast is valid because add makes nothing but Mapping objects.
      static_cast<Mapping*>(static_cast<INameMapping*>(entry.get()))->SetChildren(std::move(children));
    }
    top.push_back(entry);
  }
  auto list = MakeObject<MappingList>(std::move(top));
  if (!list) return win::E_OUTOFMEMORY;
  *out = list.Detach();
  return win::S_OK;
}

// Source name (lower case) -> target name, from every entry of a mapping of this library.
void CollectTargets(IEnumNameMapping* list, std::map<std::u16string, std::u16string>* out, int depth) {
  // The top list is at depth 0 and its children at 1, which is as deep as MakeMapping nests. The
  // limit also ends the recursion for a caller's own mapping that keeps returning children.
  if (!list || depth > 2) return;
  // The caller may already have walked the list, for instance to rename entries, so reading starts
  // from the beginning. The reset at the end leaves the list ready to be walked again.
  list->Reset();
  ComPtr<INameMapping> entry;
  while (list->Next(entry.put()) == win::S_OK && entry) {
    ComPtr<IMappingAccess> access;
    if (win::SUCCEEDED(entry->QueryInterface(IMappingAccess::kIID, access.put_void())) && access) {
      (*out)[Lower(access->Source().name)] = access->Target();
    } else {
      // A mapping of another kind: its source name's name and its target name.
      ComPtr<win::IUnknown> source;
      ComPtr<IDatasetName> sourceName;
      BString from, to;
      if (win::SUCCEEDED(entry->get_SourceName(source.put())) && source &&
          win::SUCCEEDED(source->QueryInterface(IDatasetName::kIID, sourceName.put_void())) && sourceName &&
          win::SUCCEEDED(sourceName->get_Name(from.put())) && win::SUCCEEDED(entry->get_TargetName(to.put())))
        (*out)[Lower(from.view())] = std::u16string(to.view());
    }
    ComPtr<IEnumNameMapping> children;
    // S_FALSE means that there are no children and is a success code, so the result is compared
    // with S_OK itself.
    if (entry->get_Children(children.put()) == win::S_OK && children) CollectTargets(children.get(), out, depth + 1);
  }
  list->Reset();
}

class XMLWorkspaceExporter final : public ComObject<XMLWorkspaceExporter, IXMLWorkspaceExport> {
 public:
  HRESULT ExportWorkspace(win::IUnknown* workspace, win::LPCOLESTR path, win::IUnknown*, win::VARIANT_BOOL) override {
    KEST_HOST_HOOK("XMLWorkspaceExporter.ExportWorkspace");
    if (!workspace) return win::E_POINTER;
    if (!path || !*path) return win::E_INVALIDARG;
    std::shared_ptr<Database> db = gdb::DatabaseOf(workspace);
    if (!db) return win::E_INVALIDARG;
    // The dataset list is read in full before the document is written, so a read failure does not
    // touch the file at path.
    std::vector<Item> items;
    HRESULT hr = db->Items(&items);
    if (win::FAILED(hr)) return hr;
    return WriteSchema(items, path);
  }
};

class XMLWorkspaceImporter final : public ComObject<XMLWorkspaceImporter, IXMLWorkspaceImport> {
 public:
  HRESULT GenerateNameMapping(win::LPCOLESTR schemaPath, win::IUnknown* target, IEnumNameMapping** mapping,
                              win::VARIANT_BOOL* conflicts) override {
    KEST_HOST_HOOK("XMLWorkspaceImporter.GenerateNameMapping");
    if (!mapping || !conflicts) return win::E_POINTER;
    *mapping = nullptr;
    *conflicts = win::VARIANT_FALSE;
    // The target is checked before the document is read, so a bad target is reported even when the
    // document is bad too.
    std::shared_ptr<Database> db = gdb::DatabaseOf(target);
    if (!db) return win::E_INVALIDARG;
    std::vector<Item> items;
    HRESULT hr = ReadSchema(schemaPath, &items);
    if (win::FAILED(hr)) return hr;
    bool any = false;
    if (win::FAILED(hr = MakeMapping(items, *db, mapping, &any))) return hr;
    *conflicts = any ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }

  HRESULT ImportWorkspace(win::LPCOLESTR schemaPath, IEnumNameMapping* mapping, win::IUnknown* target,
                          win::VARIANT_BOOL, ISpatialReference* spatialReference) override {
    KEST_HOST_HOOK("XMLWorkspaceImporter.ImportWorkspace");
    std::shared_ptr<Database> db = gdb::DatabaseOf(target);
    if (!db) return win::E_INVALIDARG;
    std::vector<Item> items;
    HRESULT hr = ReadSchema(schemaPath, &items);
    if (win::FAILED(hr)) return hr;
    std::map<std::u16string, std::u16string> targets;
    // A null mapping leaves the map empty, and renamed then returns each name unchanged.
    CollectTargets(mapping, &targets, 0);
    auto renamed = [&](const std::u16string& name) {
      auto it = targets.find(Lower(name));
      return it == targets.end() ? name : it->second;
    };
    win::LONG defaultCode = 0;
    // The code stays 0 when no spatial reference is passed, and datasets without one in the
    // document then remain without one.
    if (spatialReference) spatialReference->get_FactoryCode(&defaultCode);

    std::vector<Item> create;
    // Feature datasets come first, so a parent stands in the create list ahead of its members.
    for (const Item& source : CreationOrder(items)) {
      if (IsParcelPart(source, items)) continue;  // made again with their dataset, under its name
      Item item = source;
      item.name = renamed(source.name);
      // The parent goes through the same map as the dataset itself. If Net becomes Net_1, its
      // member Roads must name Net_1 as parent, or it would refer to a dataset that this import
      // does not create.
      if (!item.parent.empty()) item.parent = renamed(source.parent);
      if (!item.spatialReference) item.spatialReference = defaultCode;
      item.enabled = false;
      create.push_back(item);
      // The parts are generated from the new name and the final spatial reference, so this must
      // come after both have been set on item.
      if (item.type == kDatasetParcelTables)
        for (Item& part : gdb::ParcelParts(item.name, item.spatialReference)) {
          part.enabled = false;
          create.push_back(std::move(part));
        }
    }
    // Everything goes in through one call, so the outcome covers the whole batch. E_INVALIDARG is
    // translated because the refused items come from the document and the mapping; other failures
    // are passed on as they are.
    hr = db->AddItems(create);
    return hr == win::E_INVALIDARG ? E_SCHEMA_DOCUMENT_INVALID : hr;
  }
};

KEST_HOST_CLASS(CLSID_XMLWorkspaceExporter, XMLWorkspaceExporter)
KEST_HOST_CLASS(CLSID_XMLWorkspaceImporter, XMLWorkspaceImporter)

}  // namespace

// Reads the source completely before it creates the target, so an unreadable source leaves nothing
// behind. Names are kept, and parcel parts are copied as ordinary items, since the whole list is
// taken over and none are generated here.
HRESULT CopyGeodatabaseSchema(const char16_t* source, const char16_t* target) {
  if (!source || !target || !IsGeodatabasePath(source) || !IsGeodatabasePath(target)) return win::E_INVALIDARG;
  std::shared_ptr<Database> from;
  HRESULT hr = Database::Open(source, &from);
  if (win::FAILED(hr)) return hr;
  std::vector<Item> items;
  if (win::FAILED(hr = from->Items(&items))) return hr;
  std::shared_ptr<Database> to;
  if (win::FAILED(hr = Database::Create(target, &to))) return hr;
  hr = to->AddItems(CreationOrder(items));
  if (win::FAILED(hr)) {
    // The handle is let go first, so this function no longer holds the database while its files
    // are deleted. The target can be a directory or a single file, hence the two ways to remove
    // it. This point is reached only after Create succeeded, so a target that Create refused is
    // not deleted.
    to.reset();
    if (File::IsDirectory(target))
      File::DeleteDirectory(target);
    else
      win::DeleteFileW(target);
  }
  return hr;
}

}  // namespace host
