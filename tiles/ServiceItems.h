#pragma once

// The service items of mobile packages: the "GDB_ServiceItems" table that a mobile geodatabase
// of the stage carries for the layers and tables of each staged map that draw from it, the
// search for staged map documents, the list of the mobile geodatabases the staged maps use,
// and their compression. The multi-map builder calls these after its consolidation; the mobile
// definitions (tiles/MobileDefinitions.h) call CreateServiceItems once per map.
//
// Only ".geodatabase" files inside the stage are ever written or compressed: a map whose data
// lies elsewhere (the user's own geodatabase, in a package built by reference) gets its
// references but its geodatabase is left as it is.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/baldrin/String.h"
#include "host/geodatabase/FeatureWorkspace.h"
#include "host/objects/Arrays.h"
#include "host/objects/json/JSON.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "platform/oleauto.h"

namespace host {
struct IFeatureServiceGenerator;
}

namespace kest {

class Bundlewright;

inline constexpr const char16_t* kServiceItemsTableName = u"GDB_ServiceItems";

// Service layer id -> the geodatabase reference text of that layer or table (a path relative to
// the map's folder, "/" between its parts).
using LayerGdbServiceItemWorkspace = std::map<int32_t, host::String>;

// Appends every file below folder, at any depth, whose extension is ".mapx" (ignoring case), in
// listing order (a subfolder's files where the subfolder is met). The array is created on the
// first hit; with none found *paths stays as it was (NULL) and the result is S_OK. E_POINTER for
// a NULL paths; E_INVALIDARG for an empty folder; a folder that cannot be listed gives its
// Win32 code (at any depth, at once).
win::HRESULT CollectMapxFiles(const char16_t* folder, host::IStringArray** paths);

// Writes the service items of the staged map document at mapxPath (the map's index among the
// stage's maps is mapIndex) into the mobile geodatabases of stageFolder it draws from, and
// fills layerGdbServiceItemWorkspace. The temporary map service document and feature service
// file get names of their own beside the map and are removed on every path. S_OK; the
// failure that ended the call (rows already stored stay); or the last failure of a row that
// was skipped.
win::HRESULT CreateServiceItems(const char16_t* stageFolder, const char16_t* mapxPath, int mapIndex,
                                LayerGdbServiceItemWorkspace& layerGdbServiceItemWorkspace);

// One row of the service items table, as collected from the feature service description.
struct ServiceItemRow {
  host::String workspacePath;  // absolute
  host::String datasetName;
  host::String idText;
  host::String itemInfo;
  host::String advancedDrawingInfo;  // "" when the layer has none
  host::String mapName;
};

// The rows of a feature service description (root), in the order of its layer resources, with
// the layers' and tables' references put into layerGdbServiceItemWorkspace. generator answers
// for the map mapName; mapFolder is the map document's folder. E_FAIL when the description
// lacks "resourceInfo", "resources", a "layers" resource or a layer's "contents" (no rows then);
// a missing "advancedDrawingInfos" leaves every row's advanced drawing info empty.
win::HRESULT CollectServiceItemRows(host::IJSONObject* root, host::IFeatureServiceGenerator* generator,
                                    const host::String& mapName, const host::String& mapFolder,
                                    LayerGdbServiceItemWorkspace& layerGdbServiceItemWorkspace,
                                    std::vector<ServiceItemRow>* rows);

// The existing "GDB_ServiceItems" of the workspace, or a new one with its eight fields.
// E_POINTER for a NULL table; E_INVALIDARG when the workspace is no feature workspace.
win::HRESULT OpenOrCreateServiceItemsTable(win::IUnknown* workspace, host::ITable** table);

// A new field; the length is set only when it is above 0. E_POINTER for a NULL out.
win::HRESULT CreateField(const char16_t* name, const char16_t* alias, win::LONG type, win::LONG length,
                         host::IField** out);

// The temporary files of one CreateServiceItems call: each is made empty under a name no file
// has yet, and deleted when the object goes, if it is still there.
class ServiceItemTempFiles {
 public:
  ServiceItemTempFiles() = default;
  ~ServiceItemTempFiles();
  ServiceItemTempFiles(const ServiceItemTempFiles&) = delete;
  ServiceItemTempFiles& operator=(const ServiceItemTempFiles&) = delete;
  // folder + baseName + extension, or with "_1", "_2", ... after the base name when that is
  // taken; "" when no such file can be made.
  host::String Reserve(const host::String& folder, const host::String& baseName, const char16_t* extension);

 private:
  std::vector<host::String> paths_;
};

// Every mobile geodatabase (a path holding ".geodatabase", ignoring case) that a layer of a map
// of a staged map document under folder draws from, each once (ignoring case), appended to
// list. S_OK, also when there are no maps; E_FAIL for a map document that lists no map.
win::HRESULT CollectMapGeodatabases(const char16_t* folder, host::IStringArray* list);

// The geodatabase of the layer at layerPath of the open document (of a group: of its members),
// when its data can be reached, appended to list unless it is there (ignoring case).
void CollectLayerGeodatabases(const char16_t* layerPath, host::LayerMapHelperClass& helper, host::IStringArray* list);

// Compresses the mobile geodatabases inside folder that the staged maps draw from, with the
// host's tool "CompressFileGeodatabaseData", releasing the stage's geodatabases before and
// after. S_OK; the failure of the last run that failed (the others still run).
win::HRESULT RunCompressFileGeodatabaseData(Bundlewright& bundle, const char16_t* folder);

// Whether path is a ".geodatabase" file inside folder (after "." and ".." are resolved, with
// no symbolic link on the way down from folder).
bool IsStageGeodatabase(const host::String& path, const host::String& folder);

}  // namespace kest
