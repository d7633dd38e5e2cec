/*
 * Records what a feature service made from a staged map would publish, and compresses the
 * geodatabases that staged maps draw on. CreateServiceItems saves a .mapx as a map service
 * document, has the host export a "FeatureServer" description from it, reads that JSON back and
 * lets CollectServiceItemRows turn it into rows, which then go into a table inside the geodatabase
 * holding each layer's data. The same pass fills the caller's map from service layer id to
 * geodatabase reference. RunCompressFileGeodatabaseData is a separate entry: it gathers
 * geodatabase paths from the .mapx files below a folder and runs the host's tool on them. Both
 * ways act only on geodatabases that IsStageGeodatabase accepts.
 */
#include "tiles/ServiceItems.h"

#include <utility>

#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/FeatureService.h"
#include "host/gptools/GPTool.h"
#include "host/objects/GPMessages.h"
#include "host/objects/PropertySet.h"
#include "host/objects/streams/Streams.h"
#include "host/plotvane/GISProjectUtil.h"
#include "host/plotvane/LayerInterfaces.h"
#include "host/plotvane/MapX.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/text.h"
#include "platform/url.h"

namespace kest {

namespace {

using host::BString;
using host::String;
using win::ComPtr;
using win::HRESULT;

constexpr win::LONG kNameLength = 1024;
// Width of the two JSON columns; a layer's whole serialized "contents" has to fit into one field.
constexpr win::LONG kJsonLength = 100000000;
// Containers hold one another only a few levels deep; a longer chain is a circle.
constexpr int kMaxContainerDepth = 64;

// Read on first use and kept for the life of the process.
bool AllowUpdateCapabilities() {
  static const bool allow = host::ServiceUtilities::CheckRegistryFlag(u"AllowUpdateCapabilities");
  return allow;
}

// Every value is stored as text, so flags are passed as "true" rather than as a boolean. *out is
// set only after all entries are stored; on failure it keeps what it held.
HRESULT TextProperties(std::initializer_list<std::pair<const char16_t*, String>> entries,
                       ComPtr<host::IPropertySet>* out) {
  ComPtr<host::IPropertySet> set;
  KEST_TRY(win::CoCreate(host::CLSID_PropertySet, &set));
  for (const auto& [name, value] : entries) {
    host::Variant v(value);
    KEST_TRY(set->SetProperty(name, *v.get()));
  }
  *out = std::move(set);
  return win::S_OK;
}

// A null list or a failing count gives an empty vector. Elements that cannot be read are left out,
// so positions in the result need not match positions in the list.
std::vector<String> Texts(host::IStringArray* list) {
  std::vector<String> out;
  win::LONG n = 0;
  if (!list || win::FAILED(list->get_Count(&n))) return out;
  for (win::LONG i = 0; i < n; ++i) {
    BString t;
    if (win::SUCCEEDED(list->get_Element(i, t.put()))) out.push_back(t.ToString());
  }
  return out;
}

// The path text a workspace object tells (either workspace interface of the host).
String WorkspacePathOf(win::IUnknown* workspace) {
  BString path;
  if (!workspace) return String();
  // IWorkspace is asked for first, and IDatasetWorkspace only when the object does not offer it.
  // An object with neither gives "", as a null one does.
  if (auto ws = ComPtr<win::IUnknown>(workspace).As<host::IWorkspace>())
    ws->get_PathName(path.put());
  else if (auto dws = ComPtr<win::IUnknown>(workspace).As<host::IDatasetWorkspace>())
    dws->get_PathName(path.put());
  return path.ToString();
}

// The absolute path of the geodatabase that holds the dataset: the workspace of its outermost
// container. "" when it cannot be told.
String DatasetWorkspacePath(host::IServiceDataset* dataset) {
  ComPtr<host::IServiceDataset> current(dataset);
  // Climbs until a dataset has no container. For a dataset A inside B, current goes from A to B, B
  // reports none, and the workspace is asked of B. In a circle the climb ends after
  // kMaxContainerDepth steps, at whichever dataset it has reached.
  for (int depth = 0; current && depth < kMaxContainerDepth; ++depth) {
    ComPtr<host::IServiceDataset> container;
    if (current->get_Container(container.put()) != win::S_OK || !container) break;
    current = container;
  }
  ComPtr<host::IWorkspace> workspace;
  if (!current || win::FAILED(current->get_Workspace(workspace.put())) || !workspace) return String();
  return WorkspacePathOf(workspace.get());
}

// The reference the definition carries: the path as seen from the map's folder, in the form
// the shell's URL conversion gives it back.
String ReferenceText(const String& mapFolder, const String& workspacePath) {
  // An unknown workspace gives no reference, and CollectServiceItemRows leaves out a layer whose
  // reference is empty.
  if (workspacePath.IsEmpty()) return String();
  const String relative = host::GISProjectUtil::GetRelativePath(mapFolder.c_str(), workspacePath.c_str());
  char16_t buffer[2048];
  win::DWORD chars = 2048;
  // A path whose URL form does not fit the buffer also ends here as "", so its layer gets no row.
  if (win::FAILED(win::UrlCreateFromPathW(relative.c_str(), buffer, &chars, 0))) return String();
  // The conversion writes a space as %20, and this turns it back. Unescaped text is never longer
  // than the escaped text, so it can be done in the same buffer.
  win::UrlUnescapeW(buffer, nullptr, nullptr, win::URL_UNESCAPE_INPLACE);
  return String(buffer);
}

// "owner.parcels" -> "parcels"; a name without a point stays whole.
String UnqualifiedName(const String& name) {
  // The search runs from the end, so "db.owner.parcels" also gives "parcels".
  const int32_t point = name.ReverseFind(u'.');
  return point < 0 ? name : name.Mid(point + 1);
}

// The first element of "advancedDrawingInfos" for the layer id, without its "id", as text;
// "" when there is none.
HRESULT AdvancedDrawingInfoText(host::IJSONArray* infos, win::LONGLONG id, String* text) {
  // Emptied first, so that each return without a match leaves "" and not an earlier text.
  text->Empty();
  win::LONG n = 0;
  if (!infos || win::FAILED(infos->get_Count(&n))) return win::S_OK;
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<host::IJSONObject> info;
    if (infos->GetObject(i, info.put()) != win::S_OK || !info) continue;
    win::LONGLONG infoId = -1;
    // An entry without an integer "id" is passed over like one for another layer.
    if (info->GetInteger(u"id", &infoId) != win::S_OK || infoId != id) continue;
    // The row keeps the id in its ItemId column, so the stored text goes without it.
    KEST_TRY(info->RemoveMember(u"id"));
    BString serialized;
    KEST_TRY(info->Serialize(host::kJSONCompact, serialized.put()));
    *text = serialized.ToString();
    return win::S_OK;
  }
  return win::S_OK;
}

// The layers resource of the description: the first resource named "layers" (ignoring case).
HRESULT LayersResource(host::IJSONArray* resources, ComPtr<host::IJSONObject>* out) {
  // E_FAIL when nothing matches makes CollectServiceItemRows fail as a whole, unlike a "layers"
  // resource that merely has no "resources" of its own, which counts as a map without rows.
  win::LONG n = 0;
  KEST_TRY(resources->get_Count(&n));
  if (n == 0) return win::E_FAIL;
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<host::IJSONObject> resource;
    if (resources->GetObject(i, resource.put()) != win::S_OK || !resource) continue;
    BString name;
    if (resource->GetString(u"name", name.put()) == win::S_OK && win::EqualsIgnoreCase(name.view(), u"layers")) {
      *out = std::move(resource);
      return win::S_OK;
    }
  }
  return win::E_FAIL;
}

// Looks the column up by name for each value, so a table that was already in the geodatabase may
// have its columns in a different order from kFields.
HRESULT PutValue(host::ITable* table, host::IRow* row, const char16_t* field, const host::Variant& value) {
  win::LONG index = -1;
  KEST_TRY(table->FindField(field, &index));
  return row->put_Value(index, *value.get());
}

// The row is stored by the last call only; when setting any value fails, the method returns before
// Store.
HRESULT StoreRow(host::ITable* table, const ServiceItemRow& item, int mapIndex) {
  ComPtr<host::IRow> row;
  KEST_TRY(table->CreateRow(row.put()));
  if (!row) return win::E_FAIL;
  KEST_TRY(PutValue(table, row.get(), u"DatasetName", host::Variant(item.datasetName)));
  // Layers and standalone tables alike get the type 1.
  KEST_TRY(PutValue(table, row.get(), u"ItemType", host::Variant(int32_t{1})));
  KEST_TRY(PutValue(table, row.get(), u"ItemId", host::Variant(item.idText)));
  KEST_TRY(PutValue(table, row.get(), u"ItemInfo", host::Variant(item.itemInfo)));
  // Without advanced drawing info the column is not touched, rather than set to an empty text.
  if (!item.advancedDrawingInfo.IsEmpty())
    KEST_TRY(PutValue(table, row.get(), u"AdvancedDrawingInfo", host::Variant(item.advancedDrawingInfo)));
  KEST_TRY(PutValue(table, row.get(), u"MapName", host::Variant(item.mapName)));
  KEST_TRY(PutValue(table, row.get(), u"MapId", host::Variant(int32_t{mapIndex})));
  return row->Store();
}

// Step 10: one row per entry, into the geodatabase of the stage that holds its layer's data.
HRESULT WriteServiceItemRows(const String& stage, const std::vector<ServiceItemRow>& rows, int mapIndex) {
  ComPtr<host::IWorkspaceOpener> opener;
  KEST_TRY(win::CoCreate(host::CLSID_WorkspaceOpener, &opener));
  // Holds the last failure to open a geodatabase or its table; such a failure does not stop the
  // loop. With three rows, where the second one's geodatabase does not open, the first and third
  // are still stored and the second's error is returned.
  HRESULT result = win::S_OK;
  for (const ServiceItemRow& item : rows) {
    // Data outside the stage is skipped without an error, so a map may refer to such data and
    // still succeed.
    if (!IsStageGeodatabase(item.workspacePath, stage)) continue;
    ComPtr<host::IName> name;
    ComPtr<win::IUnknown> workspace;
    HRESULT hr = opener->GetWorkspaceName(item.workspacePath.c_str(), name.put());
    if (win::SUCCEEDED(hr) && name) hr = name->Open(workspace.put());
    if (win::FAILED(hr) || !workspace) {
      if (win::FAILED(hr)) result = hr;
      continue;
    }
    ComPtr<host::ITable> table;
    // Opened afresh for each row: the first row for a geodatabase may create the table, and later
    // ones find it there.
    hr = OpenOrCreateServiceItemsTable(workspace.get(), table.put());
    if (win::FAILED(hr) || !table) {
      if (win::FAILED(hr)) result = hr;
      continue;
    }
    // Unlike a failed open, a failed write ends the loop at once; rows stored before it stay.
    KEST_TRY(StoreRow(table.get(), item, mapIndex));
  }
  return result;
}

// The member layer paths of the group at layerPath: the layers one level below it.
std::vector<String> GroupMemberPaths(host::LayerMapHelperClass& helper, const String& layerPath) {
  std::vector<String> members;
  // The separator at the end keeps a group "Map\Road" from claiming the layers of "Map\Roads".
  const String prefix = layerPath + u"\\";
  ComPtr<host::IStringArray> maps;
  if (win::FAILED(helper.GetMaps(maps.put()))) return members;
  for (const String& map : Texts(maps.get())) {
    ComPtr<host::IStringArray> layers;
    if (win::FAILED(helper.GetLayers(map.c_str(), layers.put()))) continue;
    for (const String& path : Texts(layers.get())) {
      // For the group "Map\G", "Map\G\Roads" leaves "Roads" and is taken. "Map\G\Sub\Roads" leaves
      // "Sub\Roads", which still has a separator, and is dropped; the caller reaches it when it
      // descends into "Map\G\Sub".
      if (!path.StartsWith(prefix.u16()) || path.Mid(prefix.GetLength()).Find(u'\\') >= 0) continue;
      bool listed = false;
      for (const String& m : members) listed = listed || m == path;
      if (!listed) members.push_back(path);
    }
  }
  return members;
}

// True as well when the attributes cannot be read, so a step that does not exist is refused in the
// same way as a link.
bool IsLink(const String& path) {
  const win::DWORD a = win::GetFileAttributesW(path.c_str());
  return a == win::INVALID_FILE_ATTRIBUTES || (a & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Runs the compression tool on each geodatabase in turn; the failure of the last run that
// failed, or of getting the tool.
HRESULT CompressGeodatabases(const std::vector<String>& geodatabases) {
  ComPtr<host::IGPToolLibrary> library;
  KEST_TRY(win::CoCreate(host::CLSID_GPToolLibrary, &library));
  ComPtr<host::IGPTool> tool;
  KEST_TRY(library->GetTool(u"CompressFileGeodatabaseData", tool.put()));
  ComPtr<host::IArray> parameters;
  KEST_TRY(tool->get_ParameterInfo(parameters.put()));
  // Gives null when the tool has no parameter at that index; setValue turns this null into
  // E_UNEXPECTED.
  auto parameter = [&](win::LONG index) {
    ComPtr<win::IUnknown> element;
    parameters->get_Element(index, element.put());
    return element ? element.As<host::IGPParameter>() : ComPtr<host::IGPParameter>();
  };
  // A value made by the parameter's own data type from a text.
  auto setValue = [](host::IGPParameter* p, const char16_t* text) -> HRESULT {
    if (!p) return win::E_UNEXPECTED;
    ComPtr<host::IGPDataType> type;
    ComPtr<host::IGPValue> value;
    KEST_TRY(p->get_DataType(type.put()));
    KEST_TRY(type->CreateValue(text, value.put()));
    return p->put_Value(value.get());
  };
  ComPtr<host::IGPParameter> input = parameter(0);
  // Set once for all runs. Only the input parameter changes from one geodatabase to the next, and
  // every run shares the same parameter array.
  KEST_TRY(setValue(parameter(1).get(), u"false"));

  HRESULT last = win::S_OK;
  for (const String& path : geodatabases) {
    HRESULT hr = setValue(input.get(), path.c_str());
    if (win::SUCCEEDED(hr)) {
      ComPtr<host::IGPMessages> messages;
      // Each run gets a message object of its own, so messages of one geodatabase do not mix with
      // those of another.
      hr = win::CoCreate(host::CLSID_GPMessages, &messages);
      if (win::SUCCEEDED(hr)) hr = tool->Execute(parameters.get(), nullptr, messages.get());
    }
    // A failure is noted and the loop goes on, so one geodatabase that cannot be compressed does
    // not keep the rest from being tried.
    if (win::FAILED(hr)) last = hr;
  }
  return last;
}

}  // namespace

// Decides whether path is an existing .geodatabase file strictly below folder, reached without
// passing a link. Both must be absolute; an empty or relative one gives false.
bool IsStageGeodatabase(const String& path, const String& folder) {
  if (path.IsEmpty() || folder.IsEmpty()) return false;
  if (!host::FileSystemPath(path).GetExtension().EqualsNoCase(u".geodatabase")) return false;
  if (!host::FileSystemPath(path).IsAbsolute() || !host::FileSystemPath(folder).IsAbsolute()) return false;
  // Both paths go through the same call before they are compared as text, so that they are in the
  // same form.
  const String file = host::GISProjectUtil::GetAbsolutePath(u"/", path.c_str());
  String root = host::GISProjectUtil::GetAbsolutePath(u"/", folder.c_str());
  while (root.GetLength() > 1 && root[root.size() - 1] == u'/') root = root.Left(root.GetLength() - 1);
  // With the separator added, the stage "/stage" does not match "/stage2/a.geodatabase". The root
  // "/" already ends in one and must not get a second.
  const String prefix = root == u"/" ? root : root + u"/";
  if (!file.StartsWith(prefix.u16()) || file.GetLength() == prefix.GetLength()) return false;
  // Every step below the stage must be a real folder, and the last a file: a link could lead out.
  String current = root;
  const String rest = file.Mid(prefix.GetLength());
  int32_t start = 0;
  // Rebuilds the path one part at a time. For the root "/stage" and the rest "data/a.geodatabase"
  // it tests "/stage/data" and then "/stage/data/a.geodatabase". The root itself is not tested.
  while (start <= rest.GetLength()) {
    int32_t slash = rest.Find(u'/', start);
    const String part = slash < 0 ? rest.Mid(start) : rest.Mid(start, slash - start);
    current = current == u"/" ? current + part : current + u"/" + part;
    if (IsLink(current)) return false;
    if (slash < 0) break;
    start = slash + 1;
  }
  return host::FileSystemPath(current).IsFile();
}

// *paths must come in null or hold an array to append to. The array is made at the first match, so
// *paths stays null when there is no .mapx file. The calls for subfolders share it, so all levels
// add to one list.
win::HRESULT CollectMapxFiles(const char16_t* folder, host::IStringArray** paths) {
  if (!paths) return win::E_POINTER;
  if (!folder || !*folder) return win::E_INVALIDARG;
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      KEST_TRY(CollectMapxFiles(cursor.GetFullPath().c_str(), paths));
      continue;
    }
    if (!cursor.IsFile() || !host::FileSystemPath(cursor.GetName()).GetExtension().EqualsNoCase(u".mapx")) continue;
    if (!*paths) {
      ComPtr<host::IStringArray> made;
      KEST_TRY(win::CoCreate(host::CLSID_StringArray, &made));
      *paths = made.Detach();
    }
    KEST_TRY((*paths)->Add(cursor.GetFullPath().c_str()));
  }
  // Next ends the loop both at the end of the folder and on an error; only this test tells them
  // apart. Paths found before the error stay in *paths.
  if (cursor.Failed()) return win::HRESULT_FROM_WIN32(cursor.Error());
  return win::S_OK;
}

// Deletes just the files that Reserve made itself, and passes over those that are already gone.
ServiceItemTempFiles::~ServiceItemTempFiles() {
  for (const String& path : paths_)
    if (host::FileSystemPath(path).IsFile()) win::DeleteFileW(path.c_str());
}

// Tries "featureserver.json", then "featureserver_1.json" and so on up to "_9999". The file is
// left behind empty to hold the name until its real content is written. Returns "" when no name
// could be had.
String ServiceItemTempFiles::Reserve(const String& folder, const String& baseName, const char16_t* extension) {
  for (int n = 0; n < 10000; ++n) {
    String name = baseName;
    if (n > 0) name += u"_" + String::FromInt(n);
    name += extension;
    const String path = host::FileSystemPath(folder).Joined(name.u16()).GetPathString();
    // Made exclusively, so that a staged file of that name is never taken over.
    win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != win::INVALID_HANDLE_VALUE) {
      // Opened without sharing, so the handle must be closed before others can write to the file
      // by its path.
      win::CloseHandle(file);
      // Noted only after the file was made here, so the destructor cannot delete a file that was
      // there before.
      paths_.push_back(path);
      return path;
    }
    const win::DWORD error = win::GetLastError();
    // Only a taken name is worth another number; any other error, such as a missing folder, would
    // come back for each one.
    if (error != win::ERROR_FILE_EXISTS && error != win::ERROR_ALREADY_EXISTS) return String();
  }
  return String();
}

win::HRESULT CreateField(const char16_t* name, const char16_t* alias, win::LONG type, win::LONG length,
                         host::IField** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  ComPtr<host::IFieldEdit> field;
  KEST_TRY(win::CoCreate(host::CLSID_Field, &field));
  KEST_TRY(field->put_Name(name));
  KEST_TRY(field->put_AliasName(alias));
  KEST_TRY(field->put_Type(type));
  // A length of 0 means that none is set, as for the integer and object id columns.
  if (length > 0) KEST_TRY(field->put_Length(length));
  return field->QueryInterface(host::IField::kIID, reinterpret_cast<void**>(out));
}

// Returns the table with a reference the caller owns, or null in *table when it returns early with
// an error. A workspace that is null or is no feature workspace gives E_INVALIDARG.
win::HRESULT OpenOrCreateServiceItemsTable(win::IUnknown* workspace, host::ITable** table) {
  if (!table) return win::E_POINTER;
  *table = nullptr;
  ComPtr<host::IFeatureWorkspace> features;
  if (!workspace || win::FAILED(workspace->QueryInterface(host::IFeatureWorkspace::kIID, features.put_void())) ||
      !features)
    return win::E_INVALIDARG;
  ComPtr<host::ITable> existing;
  // Any failure to open is taken to mean that the table is not there yet, and leads on to creating
  // it.
  if (win::SUCCEEDED(features->OpenTable(kServiceItemsTableName, existing.put())) && existing) {
    *table = existing.Detach();
    return win::S_OK;
  }
  // StoreRow writes by these names, except for OBJECTID; a column renamed here must be renamed
  // there too.
  static const struct {
    const char16_t* name;
    win::LONG type;
    win::LONG length;
  } kFields[] = {
      {u"OBJECTID", host::kFieldTypeOID, 0},           {u"DatasetName", host::kFieldTypeString, kNameLength},
      {u"ItemType", host::kFieldTypeInteger, 0},       {u"ItemId", host::kFieldTypeInteger, 0},
      {u"ItemInfo", host::kFieldTypeString, kJsonLength}, {u"AdvancedDrawingInfo", host::kFieldTypeString, kJsonLength},
      {u"MapName", host::kFieldTypeString, kNameLength}, {u"MapId", host::kFieldTypeInteger, 0},
  };
  ComPtr<host::IFieldsEdit> fields;
  KEST_TRY(win::CoCreate(host::CLSID_Fields, &fields));
  for (const auto& f : kFields) {
    ComPtr<host::IField> field;
    KEST_TRY(CreateField(f.name, f.name, f.type, f.length, field.put()));
    KEST_TRY(fields->AddField(field.get()));
  }
  ComPtr<host::ITable> created;
  const HRESULT hr = features->CreateTable(kServiceItemsTableName, fields.As<host::IFields>().get(), nullptr, nullptr,
                                           u"", created.put());
  if (win::SUCCEEDED(hr)) {
    if (auto edit = features.As<host::IWorkspaceEdit>()) {
      edit->StartEditing();
      edit->StopEditing(win::VARIANT_TRUE);
    }
  }
  *table = created.Detach();
  return hr;
}

// Rows are gathered in a local list and handed over at the end, so *rows is empty after a failure.
// layerGdbServiceItemWorkspace is filled along the way and keeps the entries made before a
// failure.
win::HRESULT CollectServiceItemRows(host::IJSONObject* root, host::IFeatureServiceGenerator* generator,
                                    const String& mapName, const String& mapFolder,
                                    LayerGdbServiceItemWorkspace& layerGdbServiceItemWorkspace,
                                    std::vector<ServiceItemRow>* rows) {
  if (!root || !generator || !rows) return win::E_POINTER;
  rows->clear();
  ComPtr<host::IJSONObject> resourceInfo;
  ComPtr<host::IJSONArray> resources, drawingInfos, layerResources;
  if (root->GetObject(u"resourceInfo", resourceInfo.put()) != win::S_OK || !resourceInfo) return win::E_FAIL;
  // Without "advancedDrawingInfos" every row is still written, with no advanced drawing info.
  if (resourceInfo->GetArray(u"advancedDrawingInfos", drawingInfos.put()) != win::S_OK) drawingInfos = nullptr;
  if (root->GetArray(u"resources", resources.put()) != win::S_OK || !resources) return win::E_FAIL;
  ComPtr<host::IJSONObject> layers;
  KEST_TRY(LayersResource(resources.get(), &layers));
  // A description that lists no layers is a success with no rows.
  if (layers->GetArray(u"resources", layerResources.put()) != win::S_OK || !layerResources) return win::S_OK;

  const String cimVersion = host::XmlNamespaceUtil::CurrentJSONDocumentVersion();
  std::vector<ServiceItemRow> collected;
  win::LONG count = 0;
  KEST_TRY(layerResources->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<host::IJSONObject> resource, contents;
    if (layerResources->GetObject(i, resource.put()) != win::S_OK || !resource) continue;
    // An element that is no object is skipped, but a layer resource without "contents" fails the
    // whole map.
    if (resource->GetObject(u"contents", contents.put()) != win::S_OK || !contents) return win::E_FAIL;
    if (!AllowUpdateCapabilities()) {
      // Unless the registry flag allows more, whatever capabilities the export wrote are replaced
      // by "Query" alone. The old member is removed first so that the new one takes its place.
      KEST_TRY(contents->RemoveMember(u"capabilities"));
      KEST_TRY(contents->AddString(u"capabilities", u"Query"));
    }
    KEST_TRY(contents->RemoveMember(u"cimVersion"));
    KEST_TRY(contents->AddString(u"cimVersion", cimVersion.c_str()));
    win::LONGLONG id = -1;
    if (contents->GetInteger(u"id", &id) != win::S_OK) id = -1;
    const win::LONG layerId = static_cast<win::LONG>(id);

    ComPtr<host::IFeatureServiceLayer> layer;
    bool isTable = false;
    // The id may belong to a layer or to a standalone table, and the generator has a separate call
    // for each. An id that neither knows gets no row.
    if (generator->GetLayer(mapName.c_str(), layerId, layer.put()) != win::S_OK || !layer) {
      layer = nullptr;
      if (generator->GetStandaloneTable(mapName.c_str(), layerId, layer.put()) != win::S_OK || !layer) continue;
      isTable = true;
    }
    auto data = layer.As<host::IFeatureServiceDataLayer>();
    if (!data) continue;
    win::LONG serviceLayerId = -1;
    layer->get_ServiceLayerID(&serviceLayerId);
    ComPtr<host::IServiceDataset> dataset;
    if (data->get_Dataset(dataset.put()) != win::S_OK) dataset = nullptr;

    const String workspacePath = dataset ? DatasetWorkspacePath(dataset.get()) : String();
    const String reference = ReferenceText(mapFolder, workspacePath);
    // Also covers a missing dataset: its workspace path is "", and so is the reference. The code
    // below relies on this when it uses dataset without another test.
    if (reference.IsEmpty()) continue;

    // A negative service layer id is only logged; the layer gets no reference but still gets its
    // row.
    if (serviceLayerId < 0) {
      WritePackagerLog(String::Formatted(u"Out of range condition in Bundlewright::CreateServiceItems(...) serviceLayerID = "
                                         u"%d size of layerGdbServiceItemWorkspace = %d",
                                         serviceLayerId, static_cast<int>(layerGdbServiceItemWorkspace.size())));
    } else {
      layerGdbServiceItemWorkspace[serviceLayerId] = reference;
    }
    if (!isTable) {
      // Each enclosing group takes the reference of the first layer that reaches it. If layer 3
      // lies in group 2, and that in group 1, then 3, 2 and 1 all get its reference. A later layer
      // 4 of group 2 with data elsewhere sets its own entry and leaves 2 and 1 as they are.
      ComPtr<host::IFeatureServiceLayer> current = layer;
      for (int depth = 0; depth < kMaxContainerDepth; ++depth) {
        ComPtr<host::IFeatureServiceLayer> group;
        if (current->get_ParentGroup(group.put()) != win::S_OK || !group) break;
        win::LONG groupId = -1;
        group->get_ServiceLayerID(&groupId);
        if (groupId != -1 && !layerGdbServiceItemWorkspace.count(groupId)) layerGdbServiceItemWorkspace[groupId] = reference;
        current = group;
      }
    }

    ServiceItemRow row;
    row.workspacePath = workspacePath;
    BString datasetName;
    dataset->get_Name(datasetName.put());
    row.datasetName = UnqualifiedName(datasetName.ToString());
    // This is the "id" of the layer's contents, which also picks its advanced drawing info; the
    // reference map is keyed by the service layer id instead.
    row.idText = String(win::IntToText(id));
    BString info;
    // Serialized after the changes above, so the stored text carries the new "capabilities" and
    // "cimVersion".
    KEST_TRY(contents->Serialize(host::kJSONCompact, info.put()));
    row.itemInfo = info.ToString();
    KEST_TRY(AdvancedDrawingInfoText(drawingInfos.get(), id, &row.advancedDrawingInfo));
    row.mapName = mapName;
    collected.push_back(std::move(row));
  }
  *rows = std::move(collected);
  return win::S_OK;
}

// Runs the steps for one map; mapIndex ends up in the MapId column. Any failing step returns at
// once, and the temporary files go whichever way it ends.
win::HRESULT CreateServiceItems(const char16_t* stageFolder, const char16_t* mapxPath, int mapIndex,
                                LayerGdbServiceItemWorkspace& layerGdbServiceItemWorkspace) {
  if (!mapxPath || !*mapxPath) return win::E_INVALIDARG;
  // Declared before the host objects, so it is destroyed after them: the generator, stream and
  // reader let go before their files are deleted.
  ServiceItemTempFiles temp;
  const host::FileSystemPath mapx(mapxPath);
  const String mapFolder = mapx.GetPath(true);

  // 1. The map as a map service document of its own beside it.
  const String msd = temp.Reserve(mapFolder, mapx.GetBaseName(), u".msd");
  if (msd.IsEmpty()) return win::E_FAIL;
  {
    // The helper lives only in this block and is gone before the generator is given the file it
    // saved.
    host::LayerMapHelperClass helper;
    helper.OpenMap(mapxPath);
    helper.SaveMapAs(msd.c_str(), 370, win::VARIANT_TRUE, 0);
    helper.CloseMap(370);
  }

  // 3. The service generator and the map's name.
  ComPtr<host::IFeatureServiceGenerator> generator;
  KEST_TRY(win::CoCreate(host::CLSID_FeatureServiceGenerator, &generator));
  ComPtr<host::IPropertySet> generatorProperties;
  KEST_TRY(TextProperties({{u"FilePath", msd}, {u"ensureUniqueRelationshipIds", String(u"true")}}, &generatorProperties));
  KEST_TRY(generator->Initialize(generatorProperties.get()));
  BString mapName;
  generator->get_MapName(mapName.put());

  // 4. The feature service description.
  ComPtr<host::IServiceDescriptionExporter> exporter;
  KEST_TRY(win::CoCreate(host::CLSID_ServiceDescriptionExporter, &exporter));
  ComPtr<host::IPropertySet> exporterProperties;
  KEST_TRY(TextProperties({{u"cimVersion", host::XmlNamespaceUtil::CurrentJSONDocumentVersion()},
                           {u"allowMultiColumnRenderer", String(u"true")},
                           {u"isUsedForPackaging", String(u"true")}},
                          &exporterProperties));
  KEST_TRY(exporter->Initialize(generator.get(), exporterProperties.get()));
  win::SAFEARRAY* bytes = nullptr;
  KEST_TRY(exporter->Export(u"FeatureServer", &bytes));

  // 5. Into the feature service file.
  const String serviceFile = temp.Reserve(mapFolder, u"featureserver", u".json");
  const bool written = !serviceFile.IsEmpty() && WriteSafeArrayToFile(bytes, serviceFile);
  // The array belongs to this method. It is freed before the result is looked at, so a failed
  // write does not leak it.
  win::SafeArrayDestroy(bytes);
  if (!written) return win::E_FAIL;

  // 6. Read back through the host's stream and reader.
  ComPtr<host::IFileStream> file;
  KEST_TRY(win::CoCreate(host::CLSID_FileStream, &file));
  KEST_TRY(file->Open(serviceFile.c_str(), host::kFileStreamRead));
  ComPtr<host::IJSONReader> reader;
  KEST_TRY(win::CoCreate(host::CLSID_JSONReader, &reader));
  auto stream = file.As<win::IStream>();
  if (!stream) return win::E_NOINTERFACE;
  KEST_TRY(reader->Attach(stream.get()));
  ComPtr<host::IJSONObject> root;
  KEST_TRY(win::CoCreate(host::CLSID_JSONObject, &root));
  KEST_TRY(root->LoadFromReader(reader.get()));
  file->Close();

  // 7 to 9. The rows and the references.
  std::vector<ServiceItemRow> rows;
  // References are made relative to the folder of the .mapx, where the temporary document lies
  // too.
  KEST_TRY(CollectServiceItemRows(root.get(), generator.get(), mapName.ToString(), mapFolder,
                                  layerGdbServiceItemWorkspace, &rows));
  // 10.
  return WriteServiceItemRows(String(stageFolder), rows, mapIndex);
}

win::HRESULT CollectMapGeodatabases(const char16_t* folder, host::IStringArray* list) {
  ComPtr<host::IStringArray> documents;
  KEST_TRY(CollectMapxFiles(folder, documents.put()));
  // CollectMapxFiles leaves the list null when it finds no document, so there is nothing to gather
  // and no error.
  if (!documents) return win::S_OK;
  for (const String& path : Texts(documents.get())) {
    host::LayerMapHelperClass helper;
    helper.OpenMap(path.c_str());
    ComPtr<host::IStringArray> maps;
    win::LONG count = 0;
    // A document without a readable map fails the whole collection, while a map whose layers
    // cannot be listed is merely skipped below.
    if (win::FAILED(helper.GetMaps(maps.put())) || !maps || win::FAILED(maps->get_Count(&count)) || count == 0)
      return win::E_FAIL;
    for (const String& map : Texts(maps.get())) {
      ComPtr<host::IStringArray> layers;
      if (win::FAILED(helper.GetLayers(map.c_str(), layers.put()))) continue;
      for (const String& layer : Texts(layers.get())) CollectLayerGeodatabases(layer.c_str(), helper, list);
    }
  }
  return win::S_OK;
}

// Adds the geodatabase behind one layer to list, or those of all members when the layer is a
// group. A layer whose definition, connection or workspace cannot be had adds nothing and reports
// nothing.
void CollectLayerGeodatabases(const char16_t* layerPath, host::LayerMapHelperClass& helper, host::IStringArray* list) {
  if (!list) return;
  ComPtr<host::ICIMDefinition> definition;
  if (win::FAILED(helper.GetCIMDefinitionFromLayerPath(layerPath, definition.put())) || !definition) return;
  win::LONG kind = 0;
  definition->get_LayerKind(&kind);
  if (kind == host::kLayerKindGroup) {
    for (const String& member : GroupMemberPaths(helper, String(layerPath)))
      CollectLayerGeodatabases(member.c_str(), helper, list);
    return;
  }
  ComPtr<host::IDataConnection> connection;
  if (host::MapX::GetDataConnectionFromDataElement(definition.get(), connection.put()) != win::S_OK || !connection)
    return;
  ComPtr<win::IUnknown> workspace;
  if (host::MapX::GetWorkspaceFromDataConn(connection.get(), workspace.put()) != win::S_OK || !workspace) return;
  // The layer's flag: its data can be reached.
  short valid = 0;
  host::MapX::IsLayerValid(definition.get(), &valid);
  // valid starts at 0, so a check that fails without setting it also drops the layer.
  if (!valid) return;
  const String path = WorkspacePathOf(workspace.get());
  // A rough filter: it accepts the text anywhere in the path, such as "/stage/a.geodatabase/x".
  // RunCompressFileGeodatabaseData applies the strict test later.
  if (!path.ContainsNoCase(u".geodatabase")) return;
  // Compared without regard to case, and the first spelling stays. This also absorbs a layer met
  // twice, once by itself and once through its group.
  for (const String& listed : Texts(list))
    if (listed.EqualsNoCase(path.u16())) return;
  list->Add(path.c_str());
}

// folder serves both as the place to search for maps and as the stage that the geodatabases must
// lie in.
win::HRESULT RunCompressFileGeodatabaseData(Bundlewright& bundle, const char16_t* folder) {
  bundle.ReleaseStageGeodatabases();
  ComPtr<host::IStringArray> list;
  KEST_TRY(win::CoCreate(host::CLSID_StringArray, &list));
  KEST_TRY(CollectMapGeodatabases(folder, list.get()));
  std::vector<String> geodatabases;
  // A null folder does not get this far, since CollectMapxFiles has already refused it with
  // E_INVALIDARG.
  for (const String& path : Texts(list.get()))
    if (IsStageGeodatabase(path, String(folder))) geodatabases.push_back(path);
  if (geodatabases.empty()) return win::S_OK;

  const HRESULT hr = CompressGeodatabases(geodatabases);
  // Runs whether or not a compression failed, which is why hr is kept and returned only
  // afterwards.
  bundle.ReleaseStageGeodatabases();
  return hr;
}

}  // namespace kest
