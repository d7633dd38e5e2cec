// Reading a schema package: the schema imported into a target geodatabase, the layers of its
// layer files re-pointed to the target's datasets.

#include "engine/LayerFiles.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KestOSDir.h"
#include "host/baldrin/QvCreateDOMDocument.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/geometry/Geometry.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/MapX.h"
#include "iteminfo/ItemPkinfo.h"
#include "module/SimpleEnumerator.h"
#include "platform/fileapi.h"
#include "schema/ConnectionFile.h"
#include "schema/FeatureDefinitionPackageManagerX.h"
#include "schema/LayerAccess.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// The EPSG code of the geographic system WGS 1984, which CreateGeographicCoordinateSystem takes as
// its number.
constexpr win::LONG kWGS1984 = 4326;

// The file of that name in folder, found as Windows would find it (letter case ignored); the
// plain join when there is none.
host::String FileInFolder(const host::String& folder, std::u16string_view name) {
  // A path comes back even when nothing was found, so a missing file shows up later, when a caller
  // loads it or asks for its status.
  host::String path = host::FileSystemPath(folder).Joined(name).GetPathString();
  std::u16string found = win::FindPathIgnoringCase(path.c_str());
  return found.empty() ? path : host::String(found);
}

// The file an index entry names in folder: only one plain file name, found ignoring letter
// case. "" for an entry that names anything else, so that no index reaches outside the package.
host::String EntryInFolder(const host::String& folder, const host::String& entry) {
  // Callers read the empty result differently: the branch for group layers fails the package with
  // E_INVALIDARG, the branch for single layers skips the entry, and SchemaDocumentOf falls back to
  // the default name.
  if (!schema::IsPlainFileName(entry)) return {};
  return FileInFolder(folder, entry.u16());
}

// The schema document: the file "DBSchema" names by its last component when the package folder
// holds it, else "DBSchema.xml".
host::String SchemaDocumentOf(const host::String& packageFolder, host::IXMLDOMNode* connection) {
  host::String written;
  schema::SelectNodeText(written, connection, u"DBSchema");
  const std::u16string& text = written.u16();
  // Both separators count, so "out\Roads.xml" is cut at 3 and leaves "Roads.xml". Text without a
  // separator is taken whole.
  const size_t cut = text.find_last_of(u"/\\");
  const host::String last(cut == std::u16string::npos ? text : text.substr(cut + 1));
  const host::String named = EntryInFolder(packageFolder, last);
  // EntryInFolder also returns a path for a file that does not exist, hence the check on the disk
  // before the name is accepted.
  if (!named.IsEmpty() && host::FileStat(named.c_str()).IsFile()) return named;
  return FileInFolder(packageFolder, schema::kSchemaFileName);
}

// Names compared with the target's: qualified by its SQL syntax, with the database and owner of
// its connection when it has one.
class Qualifier {
 public:
  // Both interfaces are optional. Without ISQLSyntax, Table and Column give names back as they
  // came; without IConnectionInfo, the database and owner go into the qualified name empty.
  explicit Qualifier(win::IUnknown* target) {
    if (!target) return;
    target->QueryInterface(syntax_.put());
    ComPtr<host::IConnectionInfo> info;
    if (win::SUCCEEDED(target->QueryInterface(info.put())) && info) {
      info->get_Database(database_.put());
      info->get_Owner(owner_.put());
    }
  }
  host::String Table(const host::String& name) const {
    if (!syntax_) return name;
    host::BString out;
    // A name that cannot be qualified is compared as written, so the search still runs instead of
    // failing.
    if (win::FAILED(syntax_->QualifyTableName(database_.c_str(), owner_.c_str(), name.c_str(), out.put()))) return name;
    return out.ToString();
  }
  host::String Column(const host::String& table, const char16_t* column) const {
    if (!syntax_) return column;
    host::BString out;
    if (win::FAILED(syntax_->QualifyColumnName(table.c_str(), column, out.put()))) return column;
    return out.ToString();
  }

 private:
  ComPtr<host::ISQLSyntax> syntax_;
  host::BString database_, owner_;
};

// A null name gives empty text.
host::String NameOf(host::IDatasetName* name) {
  host::BString text;
  if (name) name->get_Name(text.put());
  return text.ToString();
}

// Walks names; the first that matches goes to *out.
template <class Match>
bool FirstName(host::IEnumDatasetName* names, Match&& match, host::IDatasetName** out) {
  // On a match the caller receives the reference and must release it. Without one *out is not
  // touched, so callers set it to null beforehand. A null enumerator counts as an empty one, which
  // lets DatasetNames and SubsetNames be passed in directly.
  if (!names) return false;
  names->Reset();
  ComPtr<host::IDatasetName> name;
  // The test is for S_OK, not SUCCEEDED: COM enumerators end with S_FALSE, which is a success code
  // too.
  while (names->Next(name.put()) == win::S_OK && name) {
    if (match(name.get())) {
      *out = name.Detach();
      return true;
    }
  }
  return false;
}

// Names at the top level of the workspace. The result is null when target is null or is no
// IDatasetWorkspace.
ComPtr<host::IEnumDatasetName> DatasetNames(win::IUnknown* target, win::LONG type) {
  ComPtr<host::IDatasetWorkspace> workspace;
  ComPtr<host::IEnumDatasetName> names;
  if (target && win::SUCCEEDED(target->QueryInterface(workspace.put())) && workspace)
    workspace->get_DatasetNames(type, names.put());
  return names;
}

// The same for what lies inside one container, such as a feature dataset; null when the name
// cannot list its contents.
ComPtr<host::IEnumDatasetName> SubsetNames(host::IDatasetName* container, win::LONG type) {
  ComPtr<host::IDatasetContainerName> listing;
  ComPtr<host::IEnumDatasetName> names;
  if (container && win::SUCCEEDED(container->QueryInterface(listing.put())) && listing)
    listing->get_SubsetNames(type, names.put());
  return names;
}

// A name without an entry was not renamed and passes through unchanged, so callers can apply this
// to names without asking first whether there was a conflict.
host::String Mapped(const StringMap& map, const host::String& name) {
  host::String value;
  return map.Lookup(name, &value) ? value : name;
}

// The dataset a name opens, switched on when it was off.
void OpenAndSwitchOn(host::IDatasetName* name) {
  // This is a best effort: a dataset that cannot be opened, or has no switch, is left alone and
  // the caller is not told. Writing happens only after the state was read as off.
  ComPtr<host::IName> opener;
  ComPtr<win::IUnknown> dataset;
  if (!name || win::FAILED(name->QueryInterface(opener.put())) || !opener || win::FAILED(opener->Open(dataset.put())) ||
      !dataset)
    return;
  ComPtr<host::IDatasetSwitch> onOff;
  win::VARIANT_BOOL enabled = win::VARIANT_TRUE;
  if (win::SUCCEEDED(dataset->QueryInterface(onOff.put())) && onOff && win::SUCCEEDED(onOff->get_Enabled(&enabled)) &&
      !enabled)
    onOff->put_Enabled(win::VARIANT_TRUE);
}

// The target's dataset of a (dataset, feature class) pair of the index, after the renames.
bool FindTargetName(win::IUnknown* target, const host::String& dataset, const host::String& featureClass,
                    StringMap& featureClassMap, host::IDatasetName** name) {
  using Manager = FeatureDefinitionPackageManagerX;
  // The ordinary feature class is tried first, and the parcel search runs only when that fails.
  // Both clear *name on entry and fill it only when they return true, so the second call
  // overwrites no reference.
  return Manager::OpenTargetFeatureClass(target, dataset, featureClass, name) ||
         Manager::OpenTargetParcelDataset(target, dataset, featureClass, featureClassMap, name);
}

// The documents folder's "Dovlin/Data", made level by level when missing; "" when it cannot be.
host::String DefaultTargetFolder() {
  const host::String documents = host::KestOSDir::GetDocumentsDir();
  if (documents.IsEmpty()) return {};
  host::FileSystemPath folder(documents);
  // CreateDirectoryW makes one level at a time and fails when the parent is missing, so the
  // documents folder comes first, then "Dovlin", then "Data" inside it.
  if (!host::File::Exists(folder.c_str()) && !win::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  for (const char16_t* level : {u"Dovlin", u"Data"}) {
    folder.Append(level);
    if (!host::File::Exists(folder.c_str()) && !win::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  }
  return folder.GetPathString();
}

// A new file geodatabase named after the package file (up to its first point) in folder, opened;
// NULL when one cannot be made or opened.
ComPtr<host::IDatasetWorkspace> NewTargetGeodatabase(const host::String& folder, const host::String& fileName) {
  host::String base = fileName;
  // "Roads.v2.pkg" has its first point at 5, so the geodatabase is based on "Roads". A name
  // without a point is used whole.
  const int32_t point = base.Find(u'.');
  if (point >= 0) base = base.Left(point);
  const host::FileSystemPath path(schema::FreeFilePath(folder, base, u".gdb"));
  ComPtr<host::IGeodatabaseFactory> factory;
  ComPtr<host::IWorkspaceName> workspaceName;
  ComPtr<host::IName> opener;
  ComPtr<win::IUnknown> workspace;
  // Create takes the parent folder and the file name separately and yields only a workspace name.
  // That name has to be opened through IName before there is a workspace to import into.
  if (win::FAILED(host::QvCreateInstance(host::CLSID_FileGeodatabaseFactory, &factory)) || !factory ||
      win::FAILED(factory->Create(path.GetPath(false).c_str(), path.GetFileName().c_str(), nullptr, nullptr,
                                  workspaceName.put())) ||
      !workspaceName || win::FAILED(workspaceName->QueryInterface(opener.put())) || !opener ||
      win::FAILED(opener->Open(workspace.put())) || !workspace)
    return nullptr;
  return workspace.As<host::IDatasetWorkspace>();
}

// WGS 1984 with the default precision, for a new target.
ComPtr<host::ISpatialReference> DefaultSpatialReference() {
  // Null when the system cannot be created. ExtractFeatureDefinitionPackage does not treat that as
  // an error and hands the null reference on to the import.
  ComPtr<host::ISpatialReferenceFactory> environment;
  ComPtr<host::IGeographicCoordinateSystem> wgs84;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_SpatialReferenceEnvironment, &environment)) || !environment ||
      win::FAILED(environment->CreateGeographicCoordinateSystem(kWGS1984, wgs84.put())) || !wgs84)
    return nullptr;
  // An object without the precision interface is still returned, with the settings the factory
  // gave it.
  if (auto precision = wgs84.As<host::ISpatialReferencePrecision>()) {
    precision->put_HighPrecision(win::VARIANT_TRUE);
    precision->SetDefaultXYResolution();
    precision->SetDefaultZResolution();
    precision->SetDefaultXYTolerance();
  }
  return wgs84.As<host::ISpatialReference>();
}

}  // namespace

// Any file in the package folder may be given: its folder is where the package is read from, and
// its name serves only to name a new geodatabase. A null target asks for that new geodatabase.
// S_OK with *layers null means that the package yielded no layers. The two arrays are handed out
// only on success, and the caller then owns them.
HRESULT FeatureDefinitionPackageManagerX::ExtractFeatureDefinitionPackage(win::BSTR fileInPackageFolder,
                                                                          win::IUnknown* target,
                                                                          win::IUnknown* spatialReference,
                                                                          host::IArray** binaryReferences,
                                                                          host::IStringArray** binaryReferencePaths,
                                                                          host::IEnumMELayer** layers) {
  // Cleared before the argument checks, so that an early return leaves no stale pointer, and the
  // handler at the end can tell whether there is an enumerator to release.
  if (layers) *layers = nullptr;
  if (!binaryReferences || !binaryReferencePaths || !layers) return win::E_POINTER;
  // SysStringLen gives 0 for a null BSTR as well, so this covers both null and empty.
  if (win::SysStringLen(fileInPackageFolder) == 0) return win::E_INVALIDARG;
  try {
    // What the caller gives is used only through the interfaces it is meant to answer.
    ComPtr<host::IDatasetWorkspace> workspace;
    ComPtr<host::ISpatialReference> reference;
    // A target that was given but is no workspace is refused; it is not replaced by a new
    // geodatabase, which is made only for a null target.
    if (target && (win::FAILED(target->QueryInterface(workspace.put())) || !workspace)) return win::E_INVALIDARG;
    if (spatialReference && (win::FAILED(spatialReference->QueryInterface(reference.put())) || !reference))
      return win::E_INVALIDARG;

    const host::FileSystemPath given(fileInPackageFolder);
    const host::String packageFolder = given.GetPath(true);
    if (!target) {
      const host::String folder = DefaultTargetFolder();
      if (folder.IsEmpty()) return win::E_FAIL;
      workspace = NewTargetGeodatabase(folder, given.GetFileName());
      if (!workspace) return win::E_FAIL;
      // The default applies only to a new geodatabase and only when the caller gave no reference.
      // For an existing target a null reference goes to the import as it is.
      if (!reference) reference = DefaultSpatialReference();
    }

    // These two fields are shared state: LoadLayerFileDefinitions receives them for each layer
    // file read during the call. They must exist before the rebuild starts, and they are made anew
    // so that nothing left by an earlier failed call gets into this result. Two calls running at
    // once on one object would mix their extras.
    extraObjects_ = nullptr;
    extraNames_ = nullptr;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_Array, &extraObjects_)) || !extraObjects_ ||
        win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, &extraNames_)) || !extraNames_)
      return win::E_FAIL;

    // The enumerator is set as the last step of the rebuild, so a failure returned here leaves
    // *layers null.
    HRESULT hr = RebuildFromConnectionFile(layers, packageFolder, workspace.get(), reference.get());
    if (win::FAILED(hr)) return hr;
    *binaryReferences = extraObjects_.Detach();
    *binaryReferencePaths = extraNames_.Detach();
    return win::S_OK;
  } catch (...) {
    // No exception may cross a COM interface, so whatever was thrown becomes an HRESULT here, and
    // an enumerator already stored is released first.
    if (*layers) (*layers)->Release();
    *layers = nullptr;
    return win::E_OUTOFMEMORY;
  }
}

// Works in three stages: load the index, import the schema, then load the layers and point them at
// the imported datasets. The import must come before the layers, because it creates the datasets
// they look up and fills the two rename maps used to find them.
HRESULT FeatureDefinitionPackageManagerX::RebuildFromConnectionFile(host::IEnumMELayer** layers,
                                                                    const host::String& packageFolder,
                                                                    host::IDatasetWorkspace* workspace,
                                                                    host::ISpatialReference* spatialReference) {
  win::IUnknown* target = workspace;
  ComPtr<host::IXMLDOMDocument> document;
  HRESULT hr = host::QvCreateDOMDocument(1, document.put());
  if (win::FAILED(hr)) return hr;
  host::Variant source(FileInFolder(packageFolder, schema::kConnectionFileName).c_str());
  win::VARIANT_BOOL loaded = win::VARIANT_FALSE;
  // MSXML reports a document it cannot read or parse with S_FALSE, which passes FAILED, so the
  // flag has to be checked as well.
  hr = document->load(*source.get(), &loaded);
  if (win::FAILED(hr)) return hr;
  if (!loaded) return win::E_FAIL;

  ComPtr<host::IXMLDOMNode> connection;
  document->selectSingleNode(u"//Connection", connection.put());

  // Both maps lead from the name in the package to the name in the target. They stay empty when
  // the import met no conflict, and names are then looked up as written.
  StringMap datasetMap(17), featureClassMap(17);
  hr = ImportSchema(target, spatialReference, SchemaDocumentOf(packageFolder, connection.get()), datasetMap,
                    featureClassMap);
  if (win::FAILED(hr)) return hr;
  if (!connection) return win::E_FAIL;
  host::String groups;
  // This text selects the branch below. With "true", in any letter case, whole layer files are
  // loaded and their group trees kept; otherwise each Layer entry brings its own layer file and
  // dataset.
  schema::SelectNodeText(groups, connection.get(), u"SupportGroupLayers");

  // The result holds one reference on every layer until the enumerator takes its own.
  std::vector<ComPtr<host::IMELayer>> result;
  // Returns false both for a failed query and for an empty list; the two branches answer either
  // with E_FAIL.
  auto nodesOf = [&](const char16_t* xpath, ComPtr<host::IXMLDOMNodeList>* nodes, win::LONG* count) {
    *count = 0;
    if (win::FAILED(document->selectNodes(xpath, nodes->put())) || !*nodes) return false;
    (*nodes)->get_length(count);
    return *count > 0;
  };

  if (groups.EqualsNoCase(u"true")) {
    const host::String layerFolder = FileInFolder(packageFolder, schema::kLayerFolderName);
    ComPtr<host::IXMLDOMNodeList> nodes;
    win::LONG count = 0;
    if (!nodesOf(u"//Connection/LayerFile", &nodes, &count)) return win::E_FAIL;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<host::IXMLDOMNode> node;
      // An entry that cannot be fetched is passed over, and the rest are still read.
      if (nodes->get_item(i, node.put()) != win::S_OK || !node) continue;
      host::String fileName;
      schema::SelectNodeText(fileName, node.get(), u"FileName");
      // The index names a file in "GSLayers", never a path that leads elsewhere.
      const host::String file = EntryInFolder(layerFolder, fileName);
      // One bad entry ends the whole call here, as does a layer file that cannot be loaded, while
      // the other branch just leaves the entry out.
      if (file.IsEmpty()) return win::E_INVALIDARG;
      ComPtr<host::IArray> list, all;
      hr = LoadLayerFileDefinitions(file, list.put(), all.put(), extraObjects_.get(), extraNames_.get(), false,
                                    nullptr, nullptr, nullptr);
      if (win::FAILED(hr)) return hr;
      if (!list) return win::E_INVALIDARG;
      win::LONG n = 0;
      list->get_Count(&n);
      std::vector<ComPtr<host::IMELayer>> fileLayers;
      for (win::LONG k = 0; k < n; ++k) {
        ComPtr<win::IUnknown> element;
        // Elements that are not map layers are dropped without an error.
        if (win::SUCCEEDED(list->get_Element(k, element.put())) && element)
          if (auto layer = element.As<host::IMELayer>()) fileLayers.push_back(layer);
      }
      for (auto& layer : fileLayers) {
        // RepointLayerTree answers S_FALSE when it finds no entry list or no target dataset. That
        // is a success code, so such a layer stays in the result with the connection it had; only
        // a true failure stops the call.
        hr = RepointLayerTree(layer.get(), node.get(), document.get(), target, datasetMap, featureClassMap);
        if (win::FAILED(hr)) return hr;
      }
      for (auto& layer : fileLayers) result.push_back(layer);
    }
  } else {
    ComPtr<host::IXMLDOMNodeList> nodes;
    win::LONG count = 0;
    if (!nodesOf(u"//Connection/Layers/Layer", &nodes, &count)) return win::E_FAIL;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<host::IXMLDOMNode> node;
      if (nodes->get_item(i, node.put()) != win::S_OK || !node) continue;
      host::String dataset, featureClass, layerFile;
      schema::SelectNodeText(dataset, node.get(), u"Dataset");
      schema::SelectNodeText(featureClass, node.get(), u"FeatureClass");
      // If the import had to rename "Roads" to "Roads_1", the index still says "Roads", and the
      // target must be searched for "Roads_1".
      dataset = Mapped(datasetMap, dataset);
      featureClass = Mapped(featureClassMap, featureClass);
      ComPtr<host::IDatasetName> name;
      // In this branch a layer is left out when its dataset is not in the target, its file name is
      // not plain or its file does not load. The other layers go on.
      if (!FindTargetName(target, dataset, featureClass, featureClassMap, name.put())) continue;
      // Comes before the layer file is read, so the dataset is switched on even if its layer is
      // then left out.
      OpenAndSwitchOn(name.get());
      schema::SelectNodeText(layerFile, node.get(), u"LayerFile");
      const host::String file = EntryInFolder(packageFolder, layerFile);
      if (file.IsEmpty()) continue;
      ComPtr<host::IArray> fileLayers;
      if (!LoadLayerFileLayers(file, name, fileLayers.put())) continue;
      win::LONG n = 0;
      fileLayers->get_Count(&n);
      for (win::LONG k = 0; k < n; ++k) {
        ComPtr<win::IUnknown> element;
        if (win::SUCCEEDED(fileLayers->get_Element(k, element.put())) && element)
          if (auto layer = element.As<host::IMELayer>()) result.push_back(layer);
      }
    }
  }

  // *layers is still null from the entry method, which is how the caller learns that there are no
  // layers.
  if (result.empty()) return win::S_OK;
  // The list holds bare pointers, so result has to stay alive until Create has returned.
  BaseArray<host::IMELayer*> list;
  for (auto& layer : result) list.Add(layer.get());
  return LayerEnumerator::Create(list, true, layers);
}

// The mapping ties the steps together: the importer generates it, CollectNameMappings writes the
// new names into it, and ImportWorkspace then creates the datasets under those names.
HRESULT FeatureDefinitionPackageManagerX::ImportSchema(win::IUnknown* target, host::ISpatialReference* spatialReference,
                                                       const host::String& schemaPath, StringMap& datasetMap,
                                                       StringMap& featureClassMap) {
  ComPtr<host::IXMLWorkspaceImport> importer;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_XMLWorkspaceImporter, &importer)) || !importer) return win::E_FAIL;
  ComPtr<host::IEnumNameMapping> mapping;
  win::VARIANT_BOOL conflicts = win::VARIANT_FALSE;
  HRESULT hr = importer->GenerateNameMapping(schemaPath.c_str(), target, mapping.put(), &conflicts);
  if (win::FAILED(hr)) return hr;
  if (conflicts) {
    ComPtr<host::IDataset> dataset;
    ComPtr<host::IName> targetName;
    // GetSuggestedName needs the target's own name object. When it cannot be had, the import goes
    // ahead with the mapping as generated and the rename maps stay empty.
    if (target && win::SUCCEEDED(target->QueryInterface(dataset.put())) && dataset &&
        win::SUCCEEDED(dataset->get_FullName(targetName.put())))
      CollectNameMappings(mapping.get(), targetName.get(), datasetMap, featureClassMap);
  }
  hr = importer->ImportWorkspace(schemaPath.c_str(), mapping.get(), target, win::VARIANT_TRUE, spatialReference);
  // Turns other success codes into plain S_OK.
  return win::FAILED(hr) ? hr : win::S_OK;
}

// Resolves each conflict with the name the importer suggests and records the change. Two levels
// are walked: the top entries and their direct children, such as a feature dataset and the classes
// in it.
HRESULT FeatureDefinitionPackageManagerX::CollectNameMappings(host::IEnumNameMapping* mapping,
                                                              win::IUnknown* targetName, StringMap& datasetMap,
                                                              StringMap& featureClassMap) {
  if (!mapping) return win::E_POINTER;
  auto rename = [&](host::INameMapping* entry) {
    win::VARIANT_BOOL conflict = win::VARIANT_FALSE;
    if (win::FAILED(entry->get_NameConflict(&conflict)) || !conflict) return;
    host::BString newName, oldName;
    // The order matters. The old name must be read before put_TargetName replaces it, and a map
    // entry is made only after the mapping has taken the new name, so the maps never promise a
    // name the import will not use.
    if (win::FAILED(entry->GetSuggestedName(targetName, newName.put())) ||
        win::FAILED(entry->get_TargetName(oldName.put())) || win::FAILED(entry->put_TargetName(newName.c_str())))
      return;
    ComPtr<win::IUnknown> source;
    ComPtr<host::IFeatureDatasetName> featureDataset;
    // The source name decides the map: a feature dataset goes to datasetMap, and everything else
    // to featureClassMap.
    const bool isDataset = win::SUCCEEDED(entry->get_SourceName(source.put())) && source &&
                           win::SUCCEEDED(source->QueryInterface(featureDataset.put())) && featureDataset;
    (isDataset ? datasetMap : featureClassMap).Insert(oldName.ToString(), newName.ToString());
  };
  mapping->Reset();
  ComPtr<host::INameMapping> entry;
  while (mapping->Next(entry.put()) == win::S_OK && entry) {
    rename(entry.get());
    ComPtr<host::IEnumNameMapping> children;
    if (entry->get_Children(children.put()) == win::S_OK && children) {
      children->Reset();
      ComPtr<host::INameMapping> child;
      while (children->Next(child.put()) == win::S_OK && child) rename(child.get());
    }
  }
  // Rewound because ImportWorkspace is given this same enumerator next and would otherwise start
  // at its end.
  mapping->Reset();
  return win::S_OK;
}

// Looks for the layer's name among the Layer nodes under element's "Layers". For a group the
// matching node becomes the element for its children, so the layer tree and the index tree are
// descended together. S_FALSE means that the layer was left as it was, which callers do not take
// as a failure.
HRESULT FeatureDefinitionPackageManagerX::RepointLayerTree(host::IMELayer* layer, host::IXMLDOMNode* element,
                                                           host::IXMLDOMDocument* document, win::IUnknown* target,
                                                           StringMap& datasetMap, StringMap& featureClassMap,
                                                           int depth) {
  if (!layer || !document || !element) return win::E_INVALIDARG;
  // Bounds the recursion for deeply nested groups; layers below the limit keep their connection.
  if (depth > schema::kMaxLayerDepth) return win::S_FALSE;
  // The index holds the name as XML could hold it.
  const host::String layerName = XmlSafeText(schema::LayerName(layer).u16());
  ComPtr<host::IXMLDOMNode> layersNode;
  if (element->selectSingleNode(u"Layers", layersNode.put()) != win::S_OK || !layersNode) return win::S_FALSE;
  ComPtr<host::IXMLDOMNodeList> nodes;
  win::LONG count = 0;
  if (win::FAILED(layersNode->selectNodes(u"Layer", nodes.put())) || !nodes ||
      win::FAILED(nodes->get_length(&count)) || count == 0)
    return win::S_FALSE;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<host::IXMLDOMNode> node;
    if (nodes->get_item(i, node.put()) != win::S_OK || !node) continue;
    host::String name;
    schema::SelectNodeText(name, node.get(), u"Name");
    // Letter case is ignored, and the first node with the name decides, since each path after this
    // line returns.
    if (!name.EqualsNoCase(layerName.u16())) continue;

    if (schema::IsGroupLayer(layer)) {
      ComPtr<host::ICompositeLayer> composite;
      layer->QueryInterface(composite.put());
      win::LONG children = 0;
      composite->get_Count(&children);
      for (win::LONG c = 0; c < children; ++c) {
        ComPtr<host::IMELayer> child;
        // The child's result is not passed up, so one layer without a dataset does not keep its
        // siblings from being repointed.
        if (win::SUCCEEDED(composite->get_Layer(c, child.put())) && child)
          RepointLayerTree(child.get(), node.get(), document, target, datasetMap, featureClassMap, depth + 1);
      }
      return win::S_OK;
    }
    host::String dataset, featureClass;
    schema::SelectNodeText(dataset, node.get(), u"Dataset");
    schema::SelectNodeText(featureClass, node.get(), u"FeatureClass");
    ComPtr<host::IDatasetName> datasetName;
    // Names go through the rename maps here, and featureClassMap is passed along too, because the
    // name of a parcel part is renamed through its prefix.
    if (!FindTargetName(target, Mapped(datasetMap, dataset), Mapped(featureClassMap, featureClass), featureClassMap,
                        datasetName.put()))
      return win::S_FALSE;
    OpenAndSwitchOn(datasetName.get());
    if (!schema::IsLayerObject(layer)) return win::S_FALSE;
    return win::SUCCEEDED(RepointLayerDataConnection(layer, datasetName.get())) ? win::S_OK : win::S_FALSE;
  }
  // No entry has this name: the layer stays as read, and that is no error.
  return win::S_OK;
}

// Searches by qualified name, ignoring letter case. With a dataset, only the classes inside
// feature datasets of that name are considered; a class of the same name at the top level does not
// match.
bool FeatureDefinitionPackageManagerX::OpenTargetFeatureClass(win::IUnknown* target, const host::String& dataset,
                                                              const host::String& featureClass,
                                                              host::IDatasetName** name) {
  if (!name) return false;
  *name = nullptr;
  const Qualifier q(target);
  const host::String wantedClass = q.Table(featureClass);
  // The name alone is not enough: the candidate must also be a feature class name, not another
  // kind of dataset.
  auto isClass = [&](host::IDatasetName* candidate) {
    ComPtr<host::IFeatureClassName> asClass;
    return win::SUCCEEDED(candidate->QueryInterface(asClass.put())) && asClass &&
           NameOf(candidate).EqualsNoCase(wantedClass.u16());
  };
  // An empty dataset stands for a class directly in the workspace.
  if (dataset.IsEmpty()) return FirstName(DatasetNames(target, host::kDatasetFeatureClass).get(), isClass, name);

  const host::String wantedDataset = q.Table(dataset);
  ComPtr<host::IEnumDatasetName> datasets = DatasetNames(target, host::kDatasetFeatureDataset);
  if (!datasets) return false;
  datasets->Reset();
  ComPtr<host::IDatasetName> candidate;
  while (datasets->Next(candidate.put()) == win::S_OK && candidate) {
    ComPtr<host::IFeatureDatasetName> featureDataset;
    if (win::FAILED(candidate->QueryInterface(featureDataset.put())) || !featureDataset ||
        !NameOf(candidate.get()).EqualsNoCase(wantedDataset.u16()))
      continue;
    ComPtr<host::IEnumDatasetName> classes;
    // When the class is not in this dataset, the walk continues with the next one instead of
    // giving up.
    if (win::SUCCEEDED(featureDataset->get_FeatureClassNames(classes.put())) &&
        FirstName(classes.get(), isClass, name))
      return true;
  }
  return false;
}

// Tries in turn, inside the feature dataset: a parcel layer of that name, a parcel dataset of that
// name, and one of the parts of a parcel dataset, for which a name object is built.
bool FeatureDefinitionPackageManagerX::OpenTargetParcelDataset(win::IUnknown* target, const host::String& dataset,
                                                               const host::String& featureClass,
                                                               StringMap& featureClassMap, host::IDatasetName** name) {
  if (!name) return false;
  *name = nullptr;
  const Qualifier q(target);
  const host::String wantedClass = q.Table(featureClass);
  // The returned lambda keeps a reference to wanted, so the string passed in must outlive it;
  // wantedClass does.
  auto named = [&](const host::String& wanted) {
    return [&wanted](host::IDatasetName* candidate) { return NameOf(candidate).EqualsNoCase(wanted.u16()); };
  };
  // With no dataset given, the name in featureClass is itself looked up as a feature dataset.
  if (dataset.IsEmpty())
    return FirstName(DatasetNames(target, host::kDatasetFeatureDataset).get(), named(wantedClass), name);

  struct Part {
    const char16_t* suffix;
    win::LONG shape;
  };
  // Each suffix goes with the geometry that the part's name object is given below.
  static constexpr Part kParts[] = {{u"Points", host::kShapePoint},
                                    {u"Lines", host::kShapePolyline},
                                    {u"LinePoints", host::kShapePoint},
                                    {u"Control", host::kShapePoint},
                                    {u"Parcels", host::kShapePolygon}};

  const host::String wantedDataset = q.Table(dataset);
  ComPtr<host::IEnumDatasetName> datasets = DatasetNames(target, host::kDatasetFeatureDataset);
  if (!datasets) return false;
  datasets->Reset();
  ComPtr<host::IDatasetName> container;
  while (datasets->Next(container.put()) == win::S_OK && container) {
    ComPtr<host::IDatasetContainerName> listing;
    if (win::FAILED(container->QueryInterface(listing.put())) || !listing ||
        !NameOf(container.get()).EqualsNoCase(wantedDataset.u16()))
      continue;
    if (FirstName(SubsetNames(container.get(), host::kDatasetParcelLayer).get(), named(wantedClass), name)) return true;

    ComPtr<host::IEnumDatasetName> fabrics = SubsetNames(container.get(), host::kDatasetParcelTables);
    if (!fabrics) continue;
    fabrics->Reset();
    ComPtr<host::IDatasetName> fabric;
    while (fabrics->Next(fabric.put()) == win::S_OK && fabric) {
      const host::String childName = NameOf(fabric.get());
      if (childName.EqualsNoCase(wantedClass.u16())) {
        *name = fabric.Detach();
        return true;
      }
      for (const Part& part : kParts) {
        // A part's name is its parcel dataset's, renamed or not, "_" and the suffix.
        host::String expected = featureClass;
        const std::u16string& text = featureClass.u16();
        const size_t found = text.rfind(part.suffix);
        // More than 1 guarantees at least one character before the "_", so the prefix is never
        // empty. A name without this suffix stays unqualified in expected and is compared as it
        // is.
        if (found != std::u16string::npos && found > 1) {
          const int32_t p = static_cast<int32_t>(found);
          // Take "Fabric_Points", with "Points" found at 7: Left(6) is "Fabric" and Right(13 - 7 +
          // 1) is "_Points". If "Fabric" became "Fabric_1", the name expected is
          // "Fabric_1_Points", then qualified. For "Fabric_LinePoints" the suffix "Points" is
          // found at 11 and leaves "Fabric_Lin", which names no match for "Fabric_Points"; the
          // suffix "LinePoints" at 7 then gives the right prefix.
          const host::String prefix = Mapped(featureClassMap, featureClass.Left(p - 1));
          expected = q.Table(prefix + featureClass.Right(featureClass.GetLength() - p + 1));
        }
        const host::String partName = childName + u"_" + part.suffix;
        if (!partName.EqualsNoCase(expected.u16())) continue;
        ComPtr<host::IDatasetName> made;
        // This name object is new, not taken from an enumeration, so it knows nothing yet:
        // workspace, shape field, shape type and name are all set here, the workspace copied from
        // the parcel dataset that the part belongs to.
        if (win::FAILED(host::QvCreateInstance(host::CLSID_FeatureClassName, &made)) || !made) return false;
        ComPtr<host::IWorkspaceName> workspace;
        fabric->get_WorkspaceName(workspace.put());
        made->putref_WorkspaceName(workspace.get());
        if (auto asClass = made.As<host::IFeatureClassName>()) {
          asClass->put_FeatureType(host::kFeatureSimple);
          asClass->put_ShapeFieldName(q.Column(partName, u"Shape").c_str());
          asClass->put_ShapeType(part.shape);
        }
        made->put_Name(partName.c_str());
        *name = made.Detach();
        return true;
      }
    }
  }
  return false;
}

// All or nothing: if one layer cannot be repointed, the result is false and *layers stays null, so
// the caller never gets a file's layers half repointed. On success the caller owns the array.
bool FeatureDefinitionPackageManagerX::LoadLayerFileLayers(const host::String& layerFilePath,
                                                           ComPtr<host::IDatasetName> name, host::IArray** layers) {
  if (!layers) return false;
  *layers = nullptr;
  ComPtr<host::IArray> list, all;
  if (win::FAILED(LoadLayerFileDefinitions(layerFilePath, list.put(), all.put(), extraObjects_.get(), extraNames_.get(),
                                           false, nullptr, nullptr, nullptr)))
    return false;
  if (!list || !name) return false;
  win::LONG count = 0;
  list->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    // An element that is no map layer also ends in false, because RepointLayerDataConnection
    // refuses a null layer.
    if (win::FAILED(list->get_Element(i, element.put())) || !element) return false;
    ComPtr<host::IMELayer> layer = element.As<host::IMELayer>();
    if (win::FAILED(RepointLayerDataConnection(layer.get(), name.get()))) return false;
  }
  *layers = list.Detach();
  return true;
}

// Moves a layer to another dataset through its definition: store the definition in a new
// repository, get a data connection for the dataset name, let the updater write it into the stored
// definition, then create a layer from that to confirm that it works.
HRESULT FeatureDefinitionPackageManagerX::RepointLayerDataConnection(host::IMELayer* layer, host::IDatasetName* name) {
  if (!layer || !name) return win::E_INVALIDARG;
  if (!schema::IsLayerObject(layer)) return win::E_FAIL;

  // The layer's own definition goes into the repository: what the updater writes into it is
  // what the layer uses from then on.
  ComPtr<host::IDefinitionRepository> repository;
  HRESULT hr = host::QvCreateInstance(host::CLSID_DefinitionRepository, &repository);
  if (win::FAILED(hr)) return hr;
  if (!repository) return win::E_FAIL;
  ComPtr<host::ICIMDefinition> definition;
  if (win::FAILED(hr = layer->GetDefinition(definition.put()))) return hr;
  if (!definition) return win::E_FAIL;
  const host::BString baseName(schema::LayerName(layer));
  host::BString uri;
  // The URI is the key for everything that follows: storing, fetching and creating the layer must
  // all use this one.
  if (win::FAILED(hr = repository->GetURI(definition.get(), baseName.c_str(), uri.put()))) return hr;
  if (win::FAILED(hr = repository->StoreObject(uri.c_str(), definition.get()))) return hr;

  ComPtr<host::ICIMDefinition> stored;
  ComPtr<host::ICIMLayerDefinition> storedLayer;
  if (repository->GetStoredDefinition(uri.c_str(), stored.put()) != win::S_OK || !stored ||
      win::FAILED(stored->QueryInterface(storedLayer.put())) || !storedLayer)
    return win::E_FAIL;
  ComPtr<host::IDataConnection> connection;
  if (win::FAILED(host::MapX::GetDataConnectionFromDatasetName(name, nullptr, connection.put())) || !connection)
    return win::E_FAIL;

  ComPtr<host::IDataConnectionUpdater> updater;
  if (win::FAILED(hr = host::QvCreateInstance(host::CLSID_DataConnectionUpdater, &updater))) return hr;
  if (!updater) return win::E_FAIL;
  if (win::FAILED(hr = updater->UpdateDataConnection(repository.get(), storedLayer.get(), connection.get()))) return hr;
  ComPtr<host::IMELayer> repointed;
  // This layer serves for the steps below and is released on return; callers go on with the one
  // they passed in.
  if (win::FAILED(hr = repository->CreateStoredLayer(uri.c_str(), repointed.put()))) return hr;

  // The dataset's spatial reference, else its extent, goes with the layer.
  ComPtr<win::IUnknown> dataset;
  ComPtr<host::IGeoDataset> geo;
  ComPtr<host::ICIMDefinition> repointedDefinition;
  ComPtr<host::ICIMLayerDefinition> target;
  // Everything in this condition is optional. A dataset without geographic information skips the
  // block and does not make the call fail.
  if (win::SUCCEEDED(host::MapX::GetDatasetFromDataConnection(connection.get(), dataset.put())) && dataset &&
      win::SUCCEEDED(dataset->QueryInterface(geo.put())) && geo && repointed &&
      win::SUCCEEDED(repointed->GetDefinition(repointedDefinition.put())) && repointedDefinition &&
      win::SUCCEEDED(repointedDefinition->QueryInterface(target.put())) && target) {
    ComPtr<host::ISpatialReference> reference;
    ComPtr<host::IEnvelope> extent;
    win::LONG code = 0;
    // A code of 0 identifies no system, so a custom spatial reference falls through to the extent.
    if (geo->get_SpatialReference(reference.put()) == win::S_OK && reference &&
        win::SUCCEEDED(reference->get_FactoryCode(&code)) && code)
      target->put_SpatialReferenceCode(code);
    else if (geo->get_Extent(extent.put()) == win::S_OK && extent)
      target->put_Extent(extent.get());
  }
  ComPtr<host::IMELayer> check;
  // Success requires that a layer was really created and answers IMELayer; check only holds the
  // reference that the query adds.
  return repointed ? repointed->QueryInterface(check.put()) : win::E_FAIL;
}

}  // namespace kest
