// Workspaces, datasets, their names and the geodatabase factories, over the catalog.

#include "host/geodatabase/Datasets.h"

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/geodatabase/detail/Objects.h"
#include "host/objects/Hooks.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/detail/CimObjects.h"
#include "platform/text.h"

namespace host::gdb {

namespace {

using win::ComPtr;
using win::HRESULT;

// Puts COM objects in front of a shared Database, which reads and writes the catalog.
// OpenGeodatabase opens a Database and wraps it in a Workspace; the datasets opened from there
// share it through a shared_ptr, so it lives as long as they need it. Name objects hold no
// Database: they keep a path or a copied catalog entry, and open the geodatabase again when they
// are opened or asked for children. A Dataset answers mostly from the entry copied when it was
// opened, but asks the Database for its enabled switch and its feature dataset.
HRESULT OutText(std::u16string_view text, win::BSTR* out) { return docs::OutText(std::u16string(text), out); }

// The internal interface through which a workspace of this library gives its catalog.
struct IWorkspaceAccess : win::IUnknown {
  KEST_SCHEMA_IID(0x00F0)
  virtual std::shared_ptr<Database> Db() = 0;
};

// Holds a list that was complete before the object was made, so later catalog changes do not show
// in it; Reset rewinds to the first name without reading anything again.
class NameList final : public ComObject<NameList, IEnumDatasetName> {
 public:
  explicit NameList(std::vector<ComPtr<IDatasetName>> names) : names_(std::move(names)) {}
  HRESULT Next(IDatasetName** name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    // S_FALSE counts as success, so a loop must test for S_OK or a null name, not for FAILED. The
    // index stays at the end, and further calls give S_FALSE until Reset.
    if (next_ >= names_.size()) return win::S_FALSE;
    return names_[next_++].CopyTo(name);
  }
  HRESULT Reset() override {
    next_ = 0;
    return win::S_OK;
  }

 private:
  std::vector<ComPtr<IDatasetName>> names_;
  size_t next_ = 0;
};

// The path is only stored here. Nothing is looked up until Open, so a name can be made, or
// changed, before its geodatabase exists.
class WorkspaceName final : public ComObject<WorkspaceName, IWorkspaceName, IName> {
 public:
  WorkspaceName() = default;
  explicit WorkspaceName(std::u16string path) : path_(std::move(path)) {}
  HRESULT get_PathName(win::BSTR* path) override { return OutText(path_, path); }
  HRESULT put_PathName(win::LPCOLESTR path) override {
    path_ = path ? path : u"";
    return win::S_OK;
  }
  HRESULT Open(win::IUnknown** object) override {
    KEST_HOST_HOOK("Name.Open");
    if (!object) return win::E_POINTER;
    *object = nullptr;
    ComPtr<IDatasetWorkspace> workspace;
    // Each call opens the geodatabase again and gives a new workspace object; a failure leaves
    // *object null.
    HRESULT hr = OpenGeodatabase(path_.c_str(), workspace.put());
    if (win::FAILED(hr)) return hr;
    *object = workspace.Detach();
    return win::S_OK;
  }

 private:
  std::u16string path_;
};

// The children of a dataset of a workspace, as names.
HRESULT ChildNames(IWorkspaceName* workspaceName, const std::u16string& parent, win::LONG type,
                   const std::u16string& featureDataset, IEnumDatasetName** names) {
  if (!names) return win::E_POINTER;
  *names = nullptr;
  std::vector<ComPtr<IDatasetName>> list;
  const std::u16string path = PathOf(workspaceName);
  // A name without a workspace or with an empty path has no catalog to ask, so the result is an
  // empty list and S_OK, not an error.
  if (!path.empty()) {
    std::shared_ptr<Database> db;
    HRESULT hr = Database::Open(path, &db);
    if (win::FAILED(hr)) return hr;
    std::vector<Item> items;
    if (win::FAILED(hr = db->Items(&items))) return hr;
    // Only direct children match. With parent "" and the type feature class, an entry whose parent
    // is "Roads" is left out, and so is a top-level table. featureDataset does not filter: it is
    // only written into the names made here.
    for (const Item& i : items)
      if (i.type == type && EqualNames(i.parent, parent)) list.push_back(MakeDatasetName(i, workspaceName, featureDataset));
  }
  *names = MakeNameList(std::move(list)).Detach();
  return *names ? win::S_OK : win::E_OUTOFMEMORY;
}

// The three interfaces outside the ComObject list are offered through QueryOther according to the
// type of the entry. COM expects an object's set of interfaces to stay the same, which holds
// because no method here changes item_.type.
class DatasetName final : public ComObject<DatasetName, IDatasetName, IName>,
                          public IFeatureClassName,
                          public IFeatureDatasetName,
                          public IDatasetContainerName {
 public:
  // A feature class name, as the class id makes it.
  DatasetName() { item_.type = kDatasetFeatureClass; item_.shapeField = u"Shape"; }
  DatasetName(const Item& item, IWorkspaceName* workspace, std::u16string featureDataset)
      : item_(item), workspace_(workspace), featureDataset_(std::move(featureDataset)) {}

  // The bases outside ComObject bring IUnknown methods of their own. These three overrides send
  // them all to ComObject, so there is one reference count; without them the class would stay
  // abstract.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  // The result goes out as void*, so each branch must cast to the very interface asked for: every
  // base has its own address within the object, and a bare this would give the caller the wrong
  // method table.
  void* QueryOther(win::REFIID iid) {
    if (item_.IsFeatureClass() && iid == IFeatureClassName::kIID) return static_cast<IFeatureClassName*>(this);
    if (item_.type == kDatasetFeatureDataset && iid == IFeatureDatasetName::kIID)
      return static_cast<IFeatureDatasetName*>(this);
    if ((item_.type == kDatasetFeatureDataset || item_.type == kDatasetParcelTables) &&
        iid == IDatasetContainerName::kIID)
      return static_cast<IDatasetContainerName*>(this);
    return nullptr;
  }

  // IDatasetName
  HRESULT get_Name(win::BSTR* name) override { return OutText(item_.name, name); }
  HRESULT put_Name(win::LPCOLESTR name) override {
    // Changes this name object only, not the catalog; a later Open looks for the new name.
    item_.name = name ? name : u"";
    return win::S_OK;
  }
  HRESULT get_Type(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = item_.type;
    return win::S_OK;
  }
  HRESULT get_WorkspaceName(IWorkspaceName** name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    if (!workspace_) return win::S_FALSE;
    return workspace_.CopyTo(name);
  }
  HRESULT putref_WorkspaceName(IWorkspaceName* name) override {
    // Null is allowed and detaches the name: Open then returns E_FAIL, and the child lists come
    // back empty.
    workspace_ = ComPtr<IWorkspaceName>(name);
    return win::S_OK;
  }

  // IName: the dataset, as its workspace's catalog has it.
  HRESULT Open(win::IUnknown** object) override {
    KEST_HOST_HOOK("Name.Open");
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (!workspace_) return win::E_FAIL;
    ComPtr<IDatasetWorkspace> workspace;
    HRESULT hr = OpenGeodatabase(PathOf(workspace_.get()).c_str(), workspace.put());
    if (win::FAILED(hr)) return hr;
    // The workspace object is released on return, but the dataset stays usable because it holds
    // its own share of the Database.
    ComPtr<IDataset> dataset;
    if (win::FAILED(hr = workspace->OpenDataset(item_.name.c_str(), dataset.put()))) return hr;
    *object = dataset.Detach();
    return win::S_OK;
  }

  // IFeatureClassName
  HRESULT get_FeatureType(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = item_.featureType;
    return win::S_OK;
  }
  HRESULT put_FeatureType(win::LONG type) override {
    item_.featureType = type;
    return win::S_OK;
  }
  HRESULT get_ShapeFieldName(win::BSTR* name) override { return OutText(item_.shapeField, name); }
  HRESULT put_ShapeFieldName(win::LPCOLESTR name) override {
    item_.shapeField = name ? name : u"";
    return win::S_OK;
  }
  HRESULT get_ShapeType(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = item_.shapeType;
    return win::S_OK;
  }
  HRESULT put_ShapeType(win::LONG type) override {
    item_.shapeType = type;
    return win::S_OK;
  }
  HRESULT get_FeatureDatasetName(win::BSTR* name) override { return OutText(featureDataset_, name); }
  HRESULT put_FeatureDatasetName(win::LPCOLESTR name) override {
    featureDataset_ = name ? name : u"";
    return win::S_OK;
  }

  // IFeatureDatasetName
  HRESULT get_FeatureClassNames(IEnumDatasetName** names) override {
    // The name is passed twice: first as the parent whose children are wanted, then as the feature
    // dataset that the resulting names report.
    return ChildNames(workspace_.get(), item_.name, kDatasetFeatureClass, item_.name, names);
  }
  // IDatasetContainerName
  HRESULT get_SubsetNames(win::LONG type, IEnumDatasetName** names) override {
    // A feature dataset passes on its own name, a parcel dataset the feature dataset it lies in.
    // For a parcel dataset "Lots" listed from "Survey", the children of "Lots" report "Survey",
    // not "Lots".
    std::u16string featureDataset = item_.type == kDatasetFeatureDataset ? item_.name : featureDataset_;
    return ChildNames(workspace_.get(), item_.name, type, featureDataset, names);
  }

 private:
  Item item_;
  ComPtr<IWorkspaceName> workspace_;
  std::u16string featureDataset_;
};

// IFeatureClass is kept out of the ComObject list so that QueryOther can withhold it from tables,
// feature datasets and parcel datasets.
class Dataset final : public ComObject<Dataset, IDataset, IGeoDataset, IDatasetSwitch>, public IFeatureClass {
 public:
  Dataset(std::shared_ptr<Database> db, Item item) : db_(std::move(db)), item_(std::move(item)) {}

  HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  void* QueryOther(win::REFIID iid) {
    if (item_.IsFeatureClass() && iid == IFeatureClass::kIID) return static_cast<IFeatureClass*>(this);
    return nullptr;
  }

  HRESULT get_Name(win::BSTR* name) override { return OutText(item_.name, name); }
  HRESULT get_Type(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = item_.type;
    return win::S_OK;
  }
  HRESULT get_FullName(IName** name) override {
    if (!name) return win::E_POINTER;
    // The name is built from the path and not tied to this Database, so it outlives this object
    // and opens the geodatabase by itself.
    auto workspace = MakeWorkspaceName(db_->Path());
    auto made = MakeDatasetName(item_, workspace.get(), db_->FeatureDatasetOf(item_.name));
    if (!made) return win::E_OUTOFMEMORY;
    // QueryInterface gives the caller a reference of its own; the one held by made ends with this
    // scope.
    return made->QueryInterface(IName::kIID, reinterpret_cast<void**>(name));
  }

  // IGeoDataset: an empty schema has no extent.
  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return win::E_POINTER;
    *extent = nullptr;
    return win::S_FALSE;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    // Zero in the entry means that there is no spatial reference. A number for which
    // SpatialReferenceOf yields null ends the same way, as S_FALSE with null.
    if (!reference) return win::E_POINTER;
    *reference = item_.spatialReference ? docs::SpatialReferenceOf(item_.spatialReference).Detach() : nullptr;
    return *reference ? win::S_OK : win::S_FALSE;
  }

  // IDatasetSwitch: read from the catalog each time, so two objects of one dataset agree.
  HRESULT get_Enabled(win::VARIANT_BOOL* enabled) override {
    if (!enabled) return win::E_POINTER;
    Item now;
    // A success code other than S_OK means that the catalog no longer has the dataset; the value
    // copied at opening is then the answer.
    HRESULT hr = db_->Find(item_.name, &now);
    if (win::FAILED(hr)) return hr;
    *enabled = (hr == win::S_OK ? now.enabled : item_.enabled) ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  // VARIANT_TRUE is -1, but any value other than zero switches the dataset on. The copy in item_
  // is not updated, so get_Enabled has to ask the catalog.
  HRESULT put_Enabled(win::VARIANT_BOOL enabled) override { return db_->SetEnabled(item_.name, enabled != 0); }

  // IFeatureClass
  HRESULT get_FeatureType(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = item_.featureType;
    return win::S_OK;
  }
  HRESULT get_ShapeType(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = item_.shapeType;
    return win::S_OK;
  }
  HRESULT get_ShapeFieldName(win::BSTR* name) override { return OutText(item_.shapeField, name); }
  HRESULT get_FeatureDatasetName(win::BSTR* name) override { return OutText(db_->FeatureDatasetOf(item_.name), name); }

 private:
  std::shared_ptr<Database> db_;
  Item item_;
};

// Acts both as the geodatabase and as a dataset of type kDatasetWorkspace. IWorkspaceAccess is
// there for DatabaseOf, which gets the Database back from a bare IUnknown.
class Workspace final
    : public ComObject<Workspace, IDatasetWorkspace, IDataset, ISQLSyntax, IWorkspaceAccess> {
 public:
  explicit Workspace(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  HRESULT get_PathName(win::BSTR* path) override { return OutText(db_->Path(), path); }
  HRESULT get_DatasetNames(win::LONG type, IEnumDatasetName** names) override {
    auto workspace = MakeWorkspaceName(db_->Path());
    // The empty parent selects the top level. Each listed name carries this workspace name, so it
    // can be opened later without this object.
    return ChildNames(workspace.get(), u"", type, u"", names);
  }
  HRESULT OpenDataset(win::LPCOLESTR name, IDataset** dataset) override {
    if (!dataset) return win::E_POINTER;
    *dataset = nullptr;
    if (!name || !*name) return win::E_INVALIDARG;
    Item item;
    HRESULT hr = db_->Find(name, &item);
    if (win::FAILED(hr)) return hr;
    // Find reports an unknown name with a success code other than S_OK, so the FAILED test alone
    // would let an unfilled item through.
    if (hr != win::S_OK) return E_DATASET_NOT_FOUND;
    auto made = MakeObject<Dataset>(db_, std::move(item));
    if (!made) return win::E_OUTOFMEMORY;
    *dataset = static_cast<IDataset*>(made.Detach());
    return win::S_OK;
  }
  HRESULT CreateDataset(win::LPCOLESTR name, win::LONG type, win::LPCOLESTR parent, win::LONG featureType,
                        win::LONG shapeType, win::LONG spatialReference) override {
    KEST_HOST_HOOK("DatasetWorkspace.CreateDataset");
    // The arguments are only copied, with null texts as empty ones; nothing is refused here, and
    // the result of AddItems is returned as it is.
    Item item;
    item.name = name ? name : u"";
    item.type = type;
    item.parent = parent ? parent : u"";
    item.featureType = featureType;
    item.shapeType = shapeType;
    // Must stay the name of the BLOB column that feature classes get.
    item.shapeField = item.IsFeatureClass() ? u"Shape" : u"";
    item.spatialReference = spatialReference;
    // The new dataset leads the list and any parts follow, all in one AddItems call: one entry for
    // a table, six for a parcel dataset with its five parts.
    std::vector<Item> items{item};
    if (type == kDatasetParcelTables)
      for (Item& part : ParcelParts(item.name, spatialReference)) items.push_back(std::move(part));
    return db_->AddItems(items);
  }
  HRESULT AddField(win::LPCOLESTR dataset, win::LPCOLESTR field, win::LPCOLESTR type) override {
    if (!dataset || !field || !type) return win::E_INVALIDARG;
    return db_->AddField(dataset, Field{field, type, false});
  }

  // IDataset: the workspace itself.
  HRESULT get_Name(win::BSTR* name) override { return OutText(FileSystemPath(db_->Path()).GetBaseName().u16(), name); }
  HRESULT get_Type(win::LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = kDatasetWorkspace;
    return win::S_OK;
  }
  HRESULT get_FullName(IName** name) override {
    if (!name) return win::E_POINTER;
    auto made = MakeWorkspaceName(db_->Path());
    if (!made) return win::E_OUTOFMEMORY;
    return made->QueryInterface(IName::kIID, reinterpret_cast<void**>(name));
  }

  // ISQLSyntax: these geodatabases have no owners, so a name is qualified only by what is given.
  HRESULT QualifyTableName(win::LPCOLESTR database, win::LPCOLESTR owner, win::LPCOLESTR table,
                           win::BSTR* qualified) override {
    // The dot is added only when something already precedes the part, so an empty part leaves no
    // stray dot: "", "gis" and "roads" give "gis.roads", and "roads" alone stays "roads".
    std::u16string out;
    for (win::LPCOLESTR part : {database, owner, table}) {
      if (!part || !*part) continue;
      if (!out.empty()) out += u'.';
      out += part;
    }
    return OutText(out, qualified);
  }
  // The table plays no part: "roads" and "id" give "id".
  HRESULT QualifyColumnName(win::LPCOLESTR, win::LPCOLESTR column, win::BSTR* qualified) override {
    return OutText(column ? column : u"", qualified);
  }

  std::shared_ptr<Database> Db() override { return db_; }

 private:
  std::shared_ptr<Database> db_;
};

// The flag only picks the extension in Create. Database::Create is given nothing but the path, so
// the extension is what tells the two kinds apart there; OpenFromFile does the same for both.
template <bool Mobile>
class GeodatabaseFactory final : public ComObject<GeodatabaseFactory<Mobile>, IGeodatabaseFactory> {
 public:
  HRESULT Create(win::LPCOLESTR parent, win::LPCOLESTR name, IPropertySet*, win::HWND,
                 IWorkspaceName** workspaceName) override {
    KEST_HOST_HOOK("GeodatabaseFactory.Create");
    if (!workspaceName) return win::E_POINTER;
    *workspaceName = nullptr;
    // A name that RepairFileName would change is refused, not repaired, so the caller does not get
    // a geodatabase under a name it did not ask for.
    std::u16string fileName = name ? name : u"";
    // One plain name: nothing of it may reach outside the folder.
    if (fileName.empty() || RepairFileName(fileName).u16() != fileName) return win::E_INVALIDARG;
    const char16_t* extension = Mobile ? u".geodatabase" : u".gdb";
    // For the file factory "City" becomes "City.gdb" and "City.GDB" stays, while
    // "City.geodatabase" becomes "City.geodatabase.gdb".
    if (!FileSystemPath(fileName).GetExtension().EqualsNoCase(extension)) fileName += extension;
    if (!parent || !*parent || !File::IsDirectory(parent)) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
    const std::u16string path = FileSystemPath(parent).Joined(fileName).GetPathString().u16();
    // Held only until return: the caller receives a name and opens the new geodatabase through it.
    std::shared_ptr<Database> db;
    HRESULT hr = Database::Create(path, &db);
    if (win::FAILED(hr)) return hr;
    *workspaceName = MakeWorkspaceName(path).Detach();
    return *workspaceName ? win::S_OK : win::E_OUTOFMEMORY;
  }
  HRESULT OpenFromFile(win::LPCOLESTR path, win::HWND, IDatasetWorkspace** workspace) override {
    KEST_HOST_HOOK("GeodatabaseFactory.OpenFromFile");
    return OpenGeodatabase(path, workspace);
  }
};

using FileGeodatabaseFactory = GeodatabaseFactory<false>;
using MobileGeodatabaseFactory = GeodatabaseFactory<true>;

// Objects made by class id start from the default constructor, which is why DatasetName and
// WorkspaceName have one beside the constructor that takes values.
KEST_HOST_CLASS(CLSID_FileGeodatabaseFactory, FileGeodatabaseFactory)
KEST_HOST_CLASS(CLSID_MobileGeodatabaseFactory, MobileGeodatabaseFactory)
KEST_HOST_CLASS(CLSID_FeatureClassName, DatasetName)
KEST_HOST_CLASS(CLSID_WorkspaceName, WorkspaceName)

}  // namespace

// Null means either no object or one that does not answer IWorkspaceAccess. Otherwise the caller
// shares ownership, and the Database stays open even after the workspace is released.
std::shared_ptr<Database> DatabaseOf(win::IUnknown* workspace) {
  if (!workspace) return nullptr;
  ComPtr<IWorkspaceAccess> access;
  if (win::FAILED(workspace->QueryInterface(IWorkspaceAccess::kIID, access.put_void())) || !access) return nullptr;
  return access->Db();
}

ComPtr<IDatasetWorkspace> MakeWorkspace(std::shared_ptr<Database> database) {
  auto made = MakeObject<Workspace>(std::move(database));
  // made drops its reference on return, so the result must hold one of its own. If the allocation
  // failed, the result is a null pointer, which callers turn into E_OUTOFMEMORY.
  return ComPtr<IDatasetWorkspace>(static_cast<IDatasetWorkspace*>(made.get()));
}

ComPtr<IWorkspaceName> MakeWorkspaceName(const std::u16string& path) {
  auto made = MakeObject<WorkspaceName>(path);
  return ComPtr<IWorkspaceName>(static_cast<IWorkspaceName*>(made.get()));
}

ComPtr<IDatasetName> MakeDatasetName(const Item& item, IWorkspaceName* workspace, const std::u16string& featureDataset) {
  auto made = MakeObject<DatasetName>(item, workspace, featureDataset);
  return ComPtr<IDatasetName>(static_cast<IDatasetName*>(made.get()));
}

ComPtr<IEnumDatasetName> MakeNameList(std::vector<ComPtr<IDatasetName>> names) {
  auto made = MakeObject<NameList>(std::move(names));
  return ComPtr<IEnumDatasetName>(static_cast<IEnumDatasetName*>(made.get()));
}

// A null name and a failed read both give "". ChildNames takes that as nothing to list, while
// DatasetName::Open passes it on to OpenGeodatabase.
std::u16string PathOf(IWorkspaceName* name) {
  if (!name) return {};
  BString path;
  if (win::FAILED(name->get_PathName(path.put()))) return {};
  return std::u16string(path.view());
}

}  // namespace host::gdb

namespace host {

bool IsGeodatabasePath(const char16_t* path) {
  if (!path || !*path) return false;
  const String extension = FileSystemPath(path).GetExtension();
  // "city.GDB" and "city.geodatabase" pass; "city.sqlite" does not, whatever it contains.
  return extension.EqualsNoCase(u".gdb") || extension.EqualsNoCase(u".geodatabase");
}

win::HRESULT OpenGeodatabase(const char16_t* path, IDatasetWorkspace** workspace) {
  if (!workspace) return win::E_POINTER;
  *workspace = nullptr;
  std::shared_ptr<gdb::Database> db;
  // A null path becomes an empty one, so Database::Open decides on both alike; on failure
  // *workspace is already null.
  win::HRESULT hr = gdb::Database::Open(path ? path : u"", &db);
  if (win::FAILED(hr)) return hr;
  *workspace = gdb::MakeWorkspace(std::move(db)).Detach();
  return *workspace ? win::S_OK : win::E_OUTOFMEMORY;
}

}  // namespace host
