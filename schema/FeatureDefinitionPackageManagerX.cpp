/*
 * Writes a schema package into a folder: the exported schema document, a layer file for each valid
 * leaf, a layer file for each top-level layer and, last, the index that ties them together.
 * CreateFeatureDefinitionPackage keeps the extras on the object and hands over to WritePackage,
 * which reads the enumerator twice, once for the top-level list and once for the leaves.
 * SaveLayerFile builds each file in a fresh repository that CollectGroupSublayers fills from the
 * leaves upward. The lists of file paths run parallel to the layer lists. A stop by the tracker
 * ends the work with S_FALSE and leaves the layer files already written.
 */
#include "schema/FeatureDefinitionPackageManagerX.h"

#include <new>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/objects/PropertySet.h"
#include "host/plotvane/MapX.h"
#include "platform/fileapi.h"
#include "schema/ConnectionFile.h"
#include "schema/LayerAccess.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// The schema document of the first valid layer's geodatabase, exported into outFolder. S_OK
// with the path it was exported under, or with "" when that layer's data gives no geodatabase;
// the exporter's failure.
HRESULT ExportSchema(const FeatureDefinitionPackageManagerX::LayerList& valid, const host::String& outFolder,
                     host::String* schemaText) {
  // Emptied first, so that the caller reads "" on every return that comes before a finished
  // export.
  schemaText->Empty();
  if (valid.Count() == 0) return win::S_OK;
  host::IMELayer* first = *valid.At(0);
  ComPtr<host::ICIMDefinition> definition;
  ComPtr<host::IDataConnection> connection;
  ComPtr<win::IUnknown> workspace;
  // Each step needs the result of the one before: layer, definition, data connection, workspace.
  // The MapX calls must answer exactly S_OK, so S_FALSE from them also means there is no
  // geodatabase. None of this is an error: the package is then written without a schema document.
  if (!first || win::FAILED(first->GetDefinition(definition.put())) || !definition ||
      host::MapX::GetDataConnectionFromDataElement(definition.get(), connection.put()) != win::S_OK || !connection ||
      host::MapX::GetWorkspaceFromDataConn(connection.get(), workspace.put()) != win::S_OK || !workspace)
    return win::S_OK;
  ComPtr<host::IXMLWorkspaceExport> exporter;
  HRESULT hr = host::QvCreateInstance(host::CLSID_XMLWorkspaceExporter, &exporter);
  if (win::FAILED(hr)) return hr;
  if (!exporter) return win::E_FAIL;
  // The name can differ from "dbschema.xml" when the folder already holds one, which is why the
  // path is handed back instead of being assumed by the index.
  const host::String path = schema::FreeFilePath(outFolder, u"dbschema", u".xml");
  if (win::FAILED(hr = exporter->ExportWorkspace(workspace.get(), path.c_str(), nullptr, win::VARIANT_FALSE)))
    return hr;
  *schemaText = path;
  return win::S_OK;
}

// A layer file that was not written is a failure of the package, whatever the writer said.
HRESULT Written(HRESULT hr) { return hr == win::S_OK ? hr : win::FAILED(hr) ? hr : win::E_FAIL; }

// A NULL BSTR is a legal empty string, while WritePackage takes plain text pointers.
const char16_t* OrEmpty(win::BSTR text) { return text ? text : u""; }

}  // namespace

// Checks the arguments and turns them into what WritePackage needs. The extras are members because
// SaveLayerFile reads them for each file; they stay after the call until the next one replaces
// them, and even a call that ends in E_INVALIDARG does so.
HRESULT FeatureDefinitionPackageManagerX::CreateFeatureDefinitionPackage(
    win::BSTR outFolder, host::IEnumMELayer* layers, win::BSTR name, win::BSTR description, win::BSTR category,
    win::BSTR tags, win::VARIANT_BOOL reserved, kestTerrixVersion version, host::IArray* extraObjects,
    host::IStringArray* extraNames, host::ITrackCancel* trackCancel) {
  extraObjects_ = ComPtr<host::IArray>(extraObjects);
  extraNames_ = ComPtr<host::IStringArray>(extraNames);
  // SysStringLen answers 0 for NULL as well, so this one test covers both a missing and an empty
  // folder.
  if (win::SysStringLen(outFolder) == 0 || !layers) return win::E_INVALIDARG;
  try {
    return WritePackage(host::String(outFolder), layers, OrEmpty(name), OrEmpty(description), OrEmpty(category),
                        OrEmpty(tags), reserved, version, trackCancel);
  } catch (...) {
    // No C++ exception may cross the COM boundary; whatever is thrown below is reported as a lack
    // of memory.
    return win::E_OUTOFMEMORY;
  }
}

// Works in a fixed order: collect layers, export the schema, save the leaves, save the top-level
// layers, write the index. The index comes last because it needs the paths of all the others. The
// first failure is returned at once, and files saved before it are not removed.
HRESULT FeatureDefinitionPackageManagerX::WritePackage(const host::String& outFolder, host::IEnumMELayer* layers,
                                                       const char16_t* name, const char16_t* description,
                                                       const char16_t* category, const char16_t* tags,
                                                       win::VARIANT_BOOL reserved, kestTerrixVersion version,
                                                       host::ITrackCancel* trackCancel) {
  // The lists point at the layers; these references keep them alive for the call, whatever
  // the enumerator does with its own.
  std::vector<ComPtr<host::IMELayer>> held;
  LayerList top;
  layers->Reset();
  ComPtr<host::IMELayer> layer;
  while (layers->Next(layer.put()) == win::S_OK) {
    held.push_back(layer);
    if (!top.Add(layer.get())) return win::E_OUTOFMEMORY;
  }
  LayerList valid;
  // The second pass may be handed other objects than the first, so its layers are held as well.
  layers->Reset();
  while (layers->Next(layer.put()) == win::S_OK) {
    held.push_back(layer);
    if (!CollectValidLayers(layer.get(), valid)) return win::E_OUTOFMEMORY;
  }
  layer = nullptr;

  host::String schemaText;
  HRESULT hr = ExportSchema(valid, outFolder, &schemaText);
  if (win::FAILED(hr)) return hr;
  if (!schema::Continues(trackCancel)) return win::S_FALSE;

  host::StringArray flatLayerFiles;
  for (int32_t i = 0; i < valid.Count(); ++i) {
    host::IMELayer* leaf = *valid.At(i);
    if (!schema::IsLayerObject(leaf)) {
      // The empty entry keeps this list as long as valid, so that position i means the same layer
      // in both.
      flatLayerFiles.Add(u"");
    } else {
      // The path is chosen right before the save, so the files saved earlier in this loop already
      // count as taken: two layers named "Roads" end up in two files.
      host::String path = schema::FreeFilePath(outFolder, schema::LayerName(leaf), u".lyrx");
      host::BString pathText(path);
      if (win::FAILED(hr = Written(SaveLayerFile(pathText.get(), leaf, version)))) return hr;
      flatLayerFiles.Add(path);
    }
    if (!schema::Continues(trackCancel)) return win::S_FALSE;
  }

  const host::String topFolder = host::FileSystemPath(outFolder).Joined(schema::kLayerFolderName).GetPathString();
  // An existing folder is used as it is, and files in it are kept, since FreeFilePath avoids their
  // names. CreateDirectoryW makes one level only, so outFolder itself must already exist.
  if (!host::File::IsDirectory(topFolder.c_str()) && !win::CreateDirectoryW(topFolder.c_str(), nullptr))
    return win::E_FAIL;
  host::StringArray topLayerFiles;
  for (int32_t i = 0; i < top.Count(); ++i) {
    host::IMELayer* item = *top.At(i);
    if (!IsLayerSupported(item)) {
      topLayerFiles.Add(u"");
    } else {
      host::String path = schema::FreeFilePath(topFolder, schema::LayerName(item), u".lyrx");
      host::BString pathText(path);
      if (win::FAILED(hr = Written(SaveLayerFile(pathText.get(), item, version)))) return hr;
      topLayerFiles.Add(path);
    }
    if (!schema::Continues(trackCancel)) return win::S_FALSE;
  }

  // The index goes in under a name of its own and takes its place only once the package is
  // complete: a stop leaves no index, and an index already there is replaced only by a whole one.
  const host::String index = host::FileSystemPath(outFolder).Joined(schema::kConnectionFileName).GetPathString();
  const host::String pending = host::GenerateFileName(outFolder.u16(), schema::kConnectionFileName, u".kestpart");
  // WriteConnectionFile is given the folder and the file name separately, so only the last part of
  // the pending path is passed on.
  const host::String pendingName = host::FileSystemPath(pending).GetFileName();
  host::String written;
  hr = WriteConnectionFile(&written, valid, top, outFolder, schemaText, flatLayerFiles, topLayerFiles, name,
                           description, category, tags, reserved, trackCancel, pendingName.c_str());
  // Besides failures this passes on the S_FALSE of a stop during the writing.
  if (hr != win::S_OK) return hr;
  // The last point at which a stop counts; after the move the package is complete.
  if (!schema::Continues(trackCancel)) {
    win::DeleteFileW(written.c_str());
    return win::S_FALSE;
  }
  if (!win::MoveFileExW(written.c_str(), index.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    // The error is read before DeleteFileW, which may overwrite the thread's last error.
    hr = win::HResultFromLastError();
    win::DeleteFileW(written.c_str());
    // A last error of 0 converts to a success code, and a failed move must not be reported as one.
    return win::FAILED(hr) ? hr : win::E_FAIL;
  }
  return win::S_OK;
}

// Walks the tree depth first and adds the leaves that pass. False is kept for a list that cannot
// grow; a null, too deep, unreadable or invalid layer is skipped and the walk goes on. A group of
// A, an invalid B and C therefore adds A and C and returns true.
bool FeatureDefinitionPackageManagerX::CollectValidLayers(host::IMELayer* layer, LayerList& valid, int depth) {
  if (!layer || depth > schema::kMaxLayerDepth) return true;
  if (schema::IsGroupLayer(layer)) {
    ComPtr<host::ICompositeLayer> composite;
    layer->QueryInterface(composite.put());
    // IsGroupLayer has already proved the composite interface. The count stays 0 if it cannot be
    // read, which makes the group count as empty.
    win::LONG count = 0;
    composite->get_Count(&count);
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<host::IMELayer> child;
      if (win::SUCCEEDED(composite->get_Layer(i, child.put())) && child &&
          !CollectValidLayers(child.get(), valid, depth + 1))
        return false;
    }
    return true;
  }
  if (!schema::IsLayerObject(layer)) return true;
  ComPtr<host::ICIMDefinition> definition;
  // A leaf is taken only when its definition can be read, the validity call succeeds and the
  // answer is not zero.
  short isValid = 0;
  if (win::SUCCEEDED(layer->GetDefinition(definition.put())) && definition &&
      win::SUCCEEDED(host::MapX::IsLayerValid(definition.get(), &isValid)) && isValid)
    return valid.Add(layer);
  return true;
}

bool FeatureDefinitionPackageManagerX::IsLayerSupported(host::IMELayer* layer, int depth) {
  // Past the depth limit the answer is true, so a tree without end does not keep its layer out.
  if (!layer || depth > schema::kMaxLayerDepth) return true;
  if (schema::IsGroupLayer(layer)) {
    ComPtr<host::ICompositeLayer> composite;
    layer->QueryInterface(composite.put());
    win::LONG count = 0;
    composite->get_Count(&count);
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<host::IMELayer> child;
      if (win::SUCCEEDED(composite->get_Layer(i, child.put())) && child && !IsLayerSupported(child.get(), depth + 1))
        return false;
    }
  }
  return true;
}

// Fills a new repository with the extras, the file's document and the layer tree, then has MapX
// write it to path. That write is the last call, so a failure before it returns without a file
// having been written.
HRESULT FeatureDefinitionPackageManagerX::SaveLayerFile(win::BSTR path, host::IMELayer* layer,
                                                        kestTerrixVersion version) {
  if (!path) return win::E_POINTER;
  if (win::SysStringLen(path) == 0) return win::S_FALSE;
  // Names and titles the document, and is the name offered to GetURI for the document and for
  // every definition in the tree.
  const host::BString baseName(host::FileSystemPath(path).GetBaseName());

  ComPtr<host::IDefinitionRepository> repository;
  HRESULT hr = host::QvCreateInstance(host::CLSID_DefinitionRepository, &repository);
  if (win::FAILED(hr)) return hr;
  if (!repository) return win::E_FAIL;

  // The extras go into the file only as matching pairs.
  win::LONG objects = 0, names = 0;
  // With 2 objects and 2 names both pairs go in; with 2 and 1 none does, and the layer file is
  // still written.
  if (extraObjects_ && extraNames_ && win::SUCCEEDED(extraObjects_->get_Count(&objects)) &&
      win::SUCCEEDED(extraNames_->get_Count(&names)) && objects == names && objects >= 1) {
    for (win::LONG i = 0; i < objects; ++i) {
      ComPtr<win::IUnknown> object;
      host::BString name;
      if (win::FAILED(hr = extraObjects_->get_Element(i, object.put()))) return hr;
      if (win::FAILED(hr = extraNames_->get_Element(i, name.put()))) return hr;
      if (win::FAILED(hr = repository->AddObject(name.c_str(), object.get()))) return hr;
    }
  }

  ComPtr<host::ILayerFileDocument> document;
  if (win::FAILED(hr = host::QvCreateInstance(host::CLSID_LayerFileDocument, &document))) return hr;
  if (!document) return win::E_FAIL;
  document->put_Name(baseName.c_str());
  // These interfaces are optional: a document that lacks one is stored without those settings.
  if (auto info = document.As<host::ILayerFileDocumentInfo>()) {
    info->put_ReadOnly(win::VARIANT_FALSE);
    info->put_Title(baseName.c_str());
    info->put_Title(baseName.c_str());
  }
  if (auto order = document.As<host::ILayerFileDocumentOrder>()) order->put_Position(0);
  host::BString documentUri;
  // The URI comes first because StoreObject files the document under it.
  if (win::FAILED(hr = repository->GetURI(document.get(), baseName.c_str(), documentUri.put()))) return hr;
  if (win::FAILED(hr = repository->StoreObject(documentUri.c_str(), document.get()))) return hr;

  if (!layer) return win::E_FAIL;
  ComPtr<host::IMELayer> stored;
  if (win::FAILED(hr = CollectGroupSublayers(repository.get(), baseName.get(), layer, stored.put()))) return hr;

  // Holds the root definition alone; the sublayers are reached through the URIs it lists, which
  // the repository can resolve.
  ComPtr<host::IArray> definitions;
  if (win::FAILED(hr = host::QvCreateInstance(host::CLSID_Array, &definitions))) return hr;
  if (!definitions) return win::E_FAIL;
  ComPtr<host::ICIMDefinition> storedDefinition;
  if (!stored || win::FAILED(stored->GetDefinition(storedDefinition.put())) || !storedDefinition) return win::E_FAIL;
  if (win::FAILED(hr = definitions->Add(storedDefinition.get()))) return hr;

  ComPtr<host::IPropertySet> properties;
  if (win::FAILED(hr = host::QvCreateInstance(host::CLSID_PropertySet, &properties))) return hr;
  if (!properties) return win::E_FAIL;
  host::Variant versionText(host::XmlNamespaceUtil::GetJSONDocumentVersion(version).c_str());
  if (win::FAILED(hr = properties->SetProperty(u"version", *versionText.get()))) return hr;

  // The writer takes the repository through this interface, so without it there is nothing to
  // write from.
  ComPtr<host::ICIMRepository2> asRepository = repository.As<host::ICIMRepository2>();
  if (!asRepository) return win::E_FAIL;
  return host::MapX::CreateLayersJSONFile(asRepository.get(), definitions.get(), path, properties.get());
}

// Stores the children before their parent, because the parent's copy must list the URIs the
// children got. For a group G with A and B, A and B are stored first, then G with their two URIs
// in that order.
HRESULT FeatureDefinitionPackageManagerX::CollectGroupSublayers(host::IDefinitionRepository* repository,
                                                                win::BSTR baseName, host::IMELayer* layer,
                                                                host::IMELayer** stored, int depth) {
  if (!stored) return win::E_POINTER;
  *stored = nullptr;
  // Too deep a tree is a failure here, unlike in the walks above, which pass over it: skipping
  // would write a group with part of its content missing.
  if (!repository || !layer || depth > schema::kMaxLayerDepth) return win::E_FAIL;

  ComPtr<host::IStringArray> childUris;
  HRESULT hr = host::QvCreateInstance(host::CLSID_StringArray, &childUris);
  if (win::FAILED(hr)) return hr;
  if (!childUris) return win::E_FAIL;
  ComPtr<host::ICompositeLayer> composite;
  // Asks for the composite interface alone, so a composite layer that is not a group has its
  // children stored too.
  const bool hasChildren = win::SUCCEEDED(layer->QueryInterface(composite.put())) && composite;
  if (hasChildren) {
    win::LONG count = 0;
    if (win::FAILED(hr = composite->get_Count(&count))) return hr;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<host::IMELayer> child;
      if (win::FAILED(hr = composite->get_Layer(i, child.put()))) return hr;
      ComPtr<host::ITransientLayer> transient;
      // A null or transient child is left out of the URI list, while a child that cannot be
      // fetched fails the whole save.
      if (!child || (win::SUCCEEDED(child->QueryInterface(transient.put())) && transient)) continue;
      ComPtr<host::IMELayer> storedChild;
      if (win::FAILED(hr = CollectGroupSublayers(repository, baseName, child.get(), storedChild.put(), depth + 1)))
        return hr;
      ComPtr<host::ICIMDefinition> childDefinition;
      host::BString uri;
      if (!storedChild || win::FAILED(storedChild->GetDefinition(childDefinition.put())) || !childDefinition)
        return win::E_FAIL;
      // Read from the stored child and not from the caller's layer, since the stored definition is
      // the one the parent has to name.
      if (win::FAILED(hr = childDefinition->get_URI(uri.put()))) return hr;
      if (win::FAILED(hr = childUris->Add(uri.c_str()))) return hr;
    }
  }

  ComPtr<host::ICIMDefinition> original;
  if (win::FAILED(layer->GetDefinition(original.put())) || !original) return win::E_FAIL;
  // The file is written from a copy: the caller's definition keeps its own sublayer list.
  ComPtr<host::ICIMDefinition> definition = original;
  ComPtr<host::IClone> cloneable;
  ComPtr<host::IClone> copy;
  if (win::SUCCEEDED(original->QueryInterface(cloneable.put())) && cloneable &&
      win::SUCCEEDED(cloneable->Clone(copy.put())) && copy)
    definition = copy.As<host::ICIMDefinition>();
  if (!definition) return win::E_FAIL;
  win::LONG kind = 0;
  // Only a definition of the group kind receives the new list; other composite layers keep the
  // sublayers their definition came with.
  if (hasChildren && win::SUCCEEDED(definition->get_LayerKind(&kind)) && kind == host::kLayerKindGroup &&
      win::FAILED(hr = definition->put_Sublayers(childUris.get())))
    return hr;

  host::BString uri;
  if (win::FAILED(hr = repository->GetURI(definition.get(), baseName, uri.put()))) return hr;
  if (win::FAILED(hr = repository->StoreObject(uri.c_str(), definition.get()))) return hr;
  // The layer handed out stands for the stored definition: the level above reads its URI, and
  // SaveLayerFile reads the root definition from it.
  return repository->CreateStoredLayer(uri.c_str(), stored);
}

}  // namespace kest
