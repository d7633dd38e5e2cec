// MapX's data connections of layer definitions, the layer-file writer over a definition
// repository, and the data-connection updater.

#include <map>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/detail/Catalog.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/MapX.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/RepositoryContents.h"
#include "host/strativ/DataConnections.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {

namespace {

using win::ComPtr;
using win::HRESULT;

// Holds the three texts exactly as they are put, without checking or resolving them. A NULL put
// clears the field, so a getter gives the same text for a cleared field as for one that was not
// set.
class DataConnection final : public ComObject<DataConnection, IDataConnection> {
 public:
  HRESULT get_WorkspacePath(win::BSTR* path) override { return docs::OutText(workspace_, path); }
  HRESULT put_WorkspacePath(win::LPCOLESTR path) override { return Set(workspace_, path); }
  HRESULT get_Dataset(win::BSTR* name) override { return docs::OutText(dataset_, name); }
  HRESULT put_Dataset(win::LPCOLESTR name) override { return Set(dataset_, name); }
  HRESULT get_FeatureDataset(win::BSTR* name) override { return docs::OutText(featureDataset_, name); }
  HRESULT put_FeatureDataset(win::LPCOLESTR name) override { return Set(featureDataset_, name); }

 private:
  static HRESULT Set(std::u16string& field, win::LPCOLESTR value) {
    field = value ? value : u"";
    return win::S_OK;
  }
  std::u16string workspace_, dataset_, featureDataset_;
};

// Reads one property through a getter chosen by the caller. A NULL connection and a failing getter
// both give an empty text, so callers treat a failure like an absent value.
std::u16string Text(IDataConnection* connection, HRESULT (IDataConnection::*get)(win::BSTR*)) {
  BString text;
  if (!connection || win::FAILED((connection->*get)(text.put()))) return {};
  return std::u16string(text.view());
}

// Finds "://" at any position, not just after a leading scheme.
bool IsUrl(std::u16string_view path) { return path.find(u"://") != std::u16string_view::npos; }

// The newest release whose documents carry this version text.
uint32_t ReleaseOfVersion(const String& version) {
  // The ranges stand newest first and each is counted down, so the first match is the newest
  // release with that text. Codes between the ranges are not tried. The lowest bound is 3, so the
  // unsigned counter ends a range at 2 at the lowest and does not wrap. A text that matches
  // nothing falls through to 370.
  static const std::pair<uint32_t, uint32_t> ranges[] = {{300, 370}, {200, 209}, {100, 104}, {3, 11}};
  for (const auto& [first, last] : ranges)
    for (uint32_t code = last; code >= first; --code)
      if (XmlNamespaceUtil::GetJSONDocumentVersion(code) == version) return code;
  return 370;
}

// A definition's JSON as a layer file in folder holds it: relative references rebased, except
// the schema-only ones, which name a place in a package.
docs::Json DefinitionForFile(ICIMDefinition* definition, const std::u16string& folder) {
  // Worked on as a copy, because the rebased path belongs to the written file and the repository's
  // own definition must keep its reference.
  docs::Json json;
  if (docs::Json* own = docs::DefinitionJson(definition)) {
    json = *own;
  } else {
    // A definition whose JSON cannot be reached directly is serialized and parsed again. Parsing
    // runs without exceptions, and text that is not a JSON object yields an empty object rather
    // than failing the whole write.
    BString text;
    if (win::FAILED(definition->ToJSON(text.put()))) return docs::Json::object();
    json = docs::Json::parse(win::ToUtf8(text.view()), nullptr, false);
    if (!json.is_object()) return docs::Json::object();
  }
  auto ds = json.find("dataSource");
  if (ds == json.end() || !ds->is_object() || host::MemberOr(*ds, "schemaOnly", false)) return json;
  std::u16string ref = docs::StringMember(*ds, "path");
  // Rebasing needs an absolute start and an absolute target folder. If either is missing, or the
  // reference is empty, a URL or already absolute, it is kept as it stands. Otherwise the
  // reference is resolved against the definition's base folder and then expressed from the file's
  // folder, so data/a.shp under one folder still reaches the same data from another.
  std::u16string base = docs::DefinitionBaseFolder(definition);
  if (ref.empty() || IsUrl(ref) || docs::IsAbsoluteReference(ref) || !docs::IsAbsoluteReference(base) ||
      !docs::IsAbsoluteReference(folder))
    return json;
  (*ds)["path"] = docs::U8(docs::RelativeReference(docs::ResolveReference(u"/", folder),
                                                   docs::ResolveReference(base, ref)));
  return json;
}

// Changes the stored definition in place through its JSON, so whoever holds the same definition
// object sees the new data source.
class DataConnectionUpdater final : public ComObject<DataConnectionUpdater, IDataConnectionUpdater> {
 public:
  HRESULT UpdateDataConnection(win::IUnknown* repository, ICIMLayerDefinition* definition,
                               IDataConnection* connection) override {
    if (!repository || !definition || !connection) return win::E_POINTER;
    docs::RepositoryContents contents;
    if (!docs::ContentsOf(repository, &contents)) return win::E_INVALIDARG;
    ComPtr<ICIMDefinition> def;
    if (win::FAILED(definition->QueryInterface(ICIMDefinition::kIID, def.put_void())) || !def) return win::E_INVALIDARG;
    bool held = false;
    // Compares the object itself, not its URI: a separate copy of a definition with the same URI
    // counts as not held.
    for (auto& [uri, stored] : contents.definitions) held = held || stored.get() == def.get();
    docs::Json* json = docs::DefinitionJson(def.get());
    if (!held || !json) return win::E_INVALIDARG;
    // Built from an empty object and then put in place of the old data source, so members that are
    // not set here, "schemaOnly" among them, disappear. Dataset and feature dataset are left out
    // when empty, while "path" is written even if it is empty.
    docs::Json source = docs::Json::object();
    source["path"] = docs::U8(Text(connection, &IDataConnection::get_WorkspacePath));
    std::u16string dataset = Text(connection, &IDataConnection::get_Dataset);
    std::u16string featureDataset = Text(connection, &IDataConnection::get_FeatureDataset);
    if (!dataset.empty()) source["dataset"] = docs::U8(dataset);
    if (!featureDataset.empty()) source["featureDataset"] = docs::U8(featureDataset);
    (*json)["dataSource"] = std::move(source);
    return win::S_OK;
  }
};

KEST_HOST_CLASS(CLSID_DataConnection, DataConnection)
KEST_HOST_CLASS(CLSID_DataConnectionUpdater, DataConnectionUpdater)

HRESULT NewConnection(const std::u16string& workspace, const std::u16string& dataset,
                      const std::u16string& featureDataset, IDataConnection** connection) {
  // The out-argument is written after the object is complete, so running out of memory leaves it
  // as the caller set it. Detach passes the single reference on to the caller.
  auto made = MakeObject<DataConnection>();
  if (!made) return win::E_OUTOFMEMORY;
  made->put_WorkspacePath(workspace.c_str());
  made->put_Dataset(dataset.c_str());
  made->put_FeatureDataset(featureDataset.c_str());
  *connection = made.Detach();
  return win::S_OK;
}

}  // namespace

HRESULT MapX::IsLayerValid(ICIMDefinition* definition, short* valid) {
  if (!definition || !valid) return win::E_POINTER;
  *valid = 0;
  ComPtr<IDataConnection> connection;
  HRESULT hr = GetDataConnectionFromDataElement(definition, connection.put());
  // S_FALSE, for a definition without data source, ends here like a failure: the call itself
  // succeeds and the answer stays 0.
  if (hr != win::S_OK || !connection) return win::S_OK;
  const std::u16string path = Text(connection.get(), &IDataConnection::get_WorkspacePath);
  // A URL is accepted by its form alone and nothing is contacted. It has to be sorted out before
  // the tests below, which treat the text as a local path.
  if (IsUrl(path)) {
    *valid = 1;
    return win::S_OK;
  }
  // For a geodatabase the dataset itself is opened, so a workspace that exists but lacks the
  // dataset, or a connection without a dataset name, still gives 0. The failure code is not passed
  // on.
  if (IsGeodatabasePath(path.c_str())) {
    ComPtr<win::IUnknown> dataset;
    if (win::SUCCEEDED(GetDatasetFromDataConnection(connection.get(), dataset.put())) && dataset) *valid = 1;
    return win::S_OK;
  }
  if (File::Exists(path.c_str())) *valid = 1;
  return win::S_OK;
}

HRESULT MapX::GetDataConnectionFromDataElement(ICIMDefinition* definition, IDataConnection** connection) {
  if (!definition || !connection) return win::E_POINTER;
  *connection = nullptr;
  BString path, dataset;
  HRESULT hr = definition->GetDataSource(path.put(), dataset.put());
  if (win::FAILED(hr)) return hr;
  if (path.IsEmpty()) return win::S_FALSE;
  std::u16string workspace(path.view());
  // The resolved path replaces the stored one when resolving succeeds with a text. If it does not,
  // the connection carries the reference as the definition has it, possibly relative.
  if (!IsUrl(workspace)) {
    BString full;
    if (win::SUCCEEDED(definition->GetDataSourceFullPath(full.put())) && !full.IsEmpty())
      workspace = std::u16string(full.view());
  }
  std::u16string featureDataset;
  // GetDataSource gives just path and dataset, so the feature dataset is taken from the
  // definition's JSON. A definition that gives no JSON here leaves it empty.
  if (docs::Json* json = docs::DefinitionJson(definition)) {
    auto ds = json->find("dataSource");
    if (ds != json->end() && ds->is_object()) featureDataset = docs::StringMember(*ds, "featureDataset");
  }
  // A file such as roads.shp without a dataset gets the name "roads" below. A geodatabase or URL
  // without one keeps the empty name, which GetDatasetFromDataConnection later answers with
  // E_FAIL.
  std::u16string name(dataset.view());
  // File data is its own workspace; its dataset is the file's base name.
  if (name.empty() && !IsGeodatabasePath(workspace.c_str()) && !IsUrl(workspace))
    name = FileSystemPath(workspace).GetBaseName().u16();
  return NewConnection(workspace, name, featureDataset, connection);
}

HRESULT MapX::GetWorkspaceFromDataConn(IDataConnection* connection, win::IUnknown** workspace) {
  if (!connection || !workspace) return win::E_POINTER;
  *workspace = nullptr;
  const std::u16string path = Text(connection, &IDataConnection::get_WorkspacePath);
  // S_FALSE is a success code, so a caller that tests with FAILED alone must also check the
  // pointer.
  if (!IsGeodatabasePath(path.c_str())) return win::S_FALSE;
  ComPtr<IDatasetWorkspace> opened;
  HRESULT hr = OpenGeodatabase(path.c_str(), opened.put());
  if (win::FAILED(hr)) return hr;
  *workspace = opened.Detach();
  return win::S_OK;
}

HRESULT MapX::GetDatasetNameFromDataConnection(IDataConnection* connection, win::BSTR* name) {
  if (!connection || !name) return win::E_POINTER;
  return connection->get_Dataset(name);
}

HRESULT MapX::GetParentDatasetNameFromDataConnection(IDataConnection* connection, win::BSTR* name) {
  if (!connection || !name) return win::E_POINTER;
  std::u16string parent = Text(connection, &IDataConnection::get_FeatureDataset);
  const std::u16string path = Text(connection, &IDataConnection::get_WorkspacePath);
  // The catalog is opened just when the connection names no feature dataset itself. A geodatabase
  // that does not open is not reported: the parent stays empty and is handed out as "".
  if (parent.empty() && IsGeodatabasePath(path.c_str())) {
    std::shared_ptr<gdb::Database> db;
    if (win::SUCCEEDED(gdb::Database::Open(path, &db)))
      parent = db->FeatureDatasetOf(Text(connection, &IDataConnection::get_Dataset));
  }
  return docs::OutText(parent, name);
}

HRESULT MapX::GetDataConnectionFromDataset(win::IUnknown* dataset, IPropertySet** connection) {
  return DataConnections::GetDataConnectionFromDataset(dataset, connection);
}

HRESULT MapX::GetDataConnectionFromDatasetName(IDatasetName* name, IArray*, IDataConnection** connection) {
  if (!name || !connection) return win::E_POINTER;
  *connection = nullptr;
  ComPtr<IWorkspaceName> workspace;
  BString path, dataset, featureDataset;
  // The workspace name must come with exactly S_OK, so an S_FALSE answer counts as a name without
  // workspace. An empty path is refused as well.
  if (name->get_WorkspaceName(workspace.put()) != win::S_OK || !workspace ||
      win::FAILED(workspace->get_PathName(path.put())) || path.IsEmpty())
    return win::E_INVALIDARG;
  HRESULT hr = name->get_Name(dataset.put());
  if (win::FAILED(hr)) return hr;
  // Just names that answer IFeatureClassName are asked for a feature dataset. For other names,
  // tables for instance, the connection gets an empty one.
  ComPtr<IFeatureClassName> featureClass;
  if (win::SUCCEEDED(name->QueryInterface(IFeatureClassName::kIID, featureClass.put_void())) && featureClass)
    featureClass->get_FeatureDatasetName(featureDataset.put());
  return NewConnection(std::u16string(path.view()), std::u16string(dataset.view()),
                       std::u16string(featureDataset.view()), connection);
}

HRESULT MapX::GetDatasetFromDataConnection(IDataConnection* connection, win::IUnknown** dataset) {
  if (!connection || !dataset) return win::E_POINTER;
  *dataset = nullptr;
  ComPtr<win::IUnknown> opened;
  HRESULT hr = GetWorkspaceFromDataConn(connection, opened.put());
  // S_FALSE, for a workspace that is no geodatabase, passes this test with no object and becomes
  // E_FAIL at the check below. The same code is given for an empty dataset name, while failures of
  // opening keep their own codes.
  if (win::FAILED(hr)) return hr;
  const std::u16string name = Text(connection, &IDataConnection::get_Dataset);
  ComPtr<IDatasetWorkspace> workspace = opened.As<IDatasetWorkspace>();
  if (!workspace || name.empty()) return win::E_FAIL;
  ComPtr<IDataset> found;
  if (win::FAILED(hr = workspace->OpenDataset(name.c_str(), found.put()))) return hr;
  *dataset = found.Detach();
  return win::S_OK;
}

// Gathers the whole document in memory and saves it as the last step, so each refusal above that
// step leaves the file at path untouched.
HRESULT MapX::CreateLayersJSONFile(ICIMRepository2* repository, IArray* definitions, const char16_t* path,
                                   IPropertySet* properties) {
  if (!repository || !definitions || !path) return win::E_POINTER;
  if (!*path) return win::E_INVALIDARG;
  docs::RepositoryContents contents;
  if (!docs::ContentsOf(repository, &contents)) return win::E_INVALIDARG;

  docs::Json layers = docs::Json::array();
  win::LONG count = 0;
  HRESULT hr = definitions->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    if (win::FAILED(hr = definitions->get_Element(i, element.put()))) return hr;
    ComPtr<ICIMDefinition> definition = element ? element.As<ICIMDefinition>() : nullptr;
    // The URI written is the key under which the repository holds this very object, not one read
    // from the definition. A NULL element, an object without ICIMDefinition and a definition from
    // elsewhere all leave it NULL, and one such element refuses the whole call.
    const std::u16string* uri = nullptr;
    for (auto& [u, d] : contents.definitions)
      if (definition && d.get() == definition.get()) uri = &u;
    if (!uri) return win::E_INVALIDARG;
    layers.push_back(docs::U8(*uri));
  }

  const std::u16string folder = FileSystemPath(path).GetPath(false).u16();
  docs::Json defs = docs::Json::array();
  // Walks everything the repository holds, not just the top-level layers, so sublayers and tables
  // named by URI are found in the written file.
  for (auto& [uri, d] : contents.definitions) {
    win::LONG type = 0;
    d->get_DefinitionType(&type);
    if (type != kCIMLayerDefinition && type != kCIMTableDefinition) continue;
    defs.push_back(DefinitionForFile(d.get(), folder));
  }
  docs::Json dependencies = docs::Json::array();
  for (auto& [name, d] : contents.extras) {
    docs::Json json = DefinitionForFile(d.get(), folder);
    // The name in the repository replaces any "uri" in the object's own JSON, so that the entry in
    // "dependencies" matches its definition. The change is made to a copy.
    json["uri"] = docs::U8(name);
    defs.push_back(std::move(json));
    dependencies.push_back(docs::U8(name));
  }

  docs::Json file = docs::Json::object();
  file["type"] = docs::TypeText(docs::Kind::LayerFile);
  if (contents.document) {
    BString name, title;
    contents.document->get_Name(name.put());
    file["name"] = docs::U8(name.view());
    // The results of the getters below are not checked. These starting values are what is written
    // when a getter leaves its argument alone.
    win::VARIANT_BOOL readOnly = win::VARIANT_FALSE;
    win::LONG position = 0;
    if (auto info = contents.document.As<ILayerFileDocumentInfo>()) {
      info->get_Title(title.put());
      info->get_ReadOnly(&readOnly);
      file["title"] = docs::U8(title.view());
      file["readOnly"] = readOnly != 0;
    }
    if (auto order = contents.document.As<ILayerFileDocumentOrder>()) {
      order->get_Position(&position);
      file["position"] = position;
    }
  }
  file["layers"] = std::move(layers);
  file["definitions"] = std::move(defs);
  file["dependencies"] = std::move(dependencies);

  String version;
  if (properties) {
    Variant value;
    // A "version" property of another type than VT_BSTR is ignored, as if it were absent.
    if (win::SUCCEEDED(properties->GetProperty(u"version", value.put())) && value.Is(win::VT_BSTR))
      version = String(value.get()->bstrVal);
  }
  // The release and the text are passed on separately. Without a version this is 370 with an empty
  // text. A text that no release carries also gives 370, but the text itself still goes to
  // SaveJson.
  const uint32_t release = version.IsEmpty() ? 370 : ReleaseOfVersion(version);
  return docs::SaveJson(file, path, release, version.u16());
}

}  // namespace host
