#pragma once

// Fixtures of the schema package tests: the manager object as its class factory makes it, small
// file geodatabases with layers over them, the writer and the reader called as a host calls
// them, and the independent checker of the geodatabases written (python3's sqlite3 module).

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/geodatabase/Datasets.h"
#include "host/layers/MELayer.h"
#include "host/objects/Arrays.h"
#include "host/objects/TrackCancel.h"
#include "kestGeoprocessing.h"
#include "platform/atl.h"
#include "platform/unknown.h"
#include "schema/FeatureDefinitionPackageManagerX.h"
#include "tests/builders/BuildersTestSupport.h"

namespace kest::schema_test {

namespace fs = std::filesystem;
using win::ComPtr;
using Layers = std::vector<ComPtr<host::IMELayer>>;

// A manager object with one reference held by the caller's pointer.
class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  FeatureDefinitionPackageManagerX* operator->() const { return p_; }
  IFeatureDefinitionPackageManagerX* Interface() const { return p_; }

 private:
  win::atl::ComObject<FeatureDefinitionPackageManagerX>* p_;
};

// One dataset of a fixture geodatabase (parent: "" or a feature dataset).
struct Dataset {
  using Fields = std::vector<std::pair<std::u16string, std::u16string>>;  // name, type
  Dataset(std::u16string name, win::LONG type, std::u16string parent = u"", win::LONG shape = host::kShapeNone,
          Fields fields = {}, win::LONG spatialReference = 0)
      : name(std::move(name)), type(type), parent(std::move(parent)), shape(shape), fields(std::move(fields)),
        spatialReference(spatialReference) {}
  std::u16string name;
  win::LONG type;
  std::u16string parent;
  win::LONG shape;
  Fields fields;
  win::LONG spatialReference;
};

// A new file geodatabase at path (a ".gdb" folder) holding the datasets, in order.
void MakeGeodatabase(const fs::path& path, const std::vector<Dataset>& datasets);
// folder/City.gdb: the feature dataset "Transport" with "Roads" (lines, field "Name" TEXT) and
// "Rail" (lines); "Stops" (points, field "Code" INTEGER, Web Mercator) and the table "Owners"
// (field "Owner" TEXT) at the top level.
fs::path MakeCityGeodatabase(const fs::path& folder);
ComPtr<host::IDatasetWorkspace> OpenWorkspace(const fs::path& gdb);

// Layer definitions (JSON texts, host/README.md): a feature layer on a dataset of a geodatabase
// (a path relative to the layer file), and a group holding its sublayers by reference.
std::string LayerOn(const std::string& uri, const std::string& name, const std::string& gdb,
                    const std::string& dataset);
std::string GroupOf(const std::string& uri, const std::string& name, const std::vector<std::string>& sublayers);
// A layer file with these top-level URIs and definitions; its top-level layers, loaded.
Layers LayerFileLayers(const fs::path& path, const std::vector<std::string>& top,
                       const std::vector<std::string>& definitions);
// The city's layers, from folder/city.lyrx over folder/City.gdb (made by the caller):
// "Transport" (a group of "Roads" and "Rail"), "Stops", and "Gone" (on a dataset City.gdb lacks).
Layers CityLayers(const fs::path& folder);

// A layer enumerator over the layers, as the layer package builder makes one.
ComPtr<host::IEnumMELayer> Enumerate(const Layers& layers);
// Every layer an enumerator gives, in order.
Layers Drain(host::IEnumMELayer* layers);

// CreateFeatureDefinitionPackage with NULL texts and no extras.
win::HRESULT WritePackage(const Manager& manager, const fs::path& folder, const Layers& layers,
                          host::ITrackCancel* tracker = nullptr);

struct Rebuilt {
  win::HRESULT hr = win::E_UNEXPECTED;
  Layers layers;
  ComPtr<host::IArray> references;
  ComPtr<host::IStringArray> referencePaths;
};
Rebuilt Rebuild(const Manager& manager, const fs::path& fileInPackage, win::IUnknown* target = nullptr,
                win::IUnknown* spatialReference = nullptr);

std::string NameOf(host::IMELayer* layer);
// Where a layer's data is: its workspace path and dataset.
struct Source {
  std::string workspace, dataset;
};
Source SourceOf(host::IMELayer* layer);
// The child layers of a group, in order.
Layers ChildrenOf(host::IMELayer* group);

// The tables of the geodatabase at gdb (a ".gdb" folder) as python3's sqlite3 module reads
// them, the catalog left out: "name rows column:type,column:type", by name.
std::vector<std::string> SqliteTables(const fs::path& gdb);
// The rows of a query over the geodatabase, as python3 prints them ("a|b" per row).
std::vector<std::string> SqliteRows(const fs::path& gdb, const std::string& query);

using builders_test::TreeOf;     // every path below a root, folders with a trailing "/"
using builders_test::WriteText;  // a text file, its folders made
std::string ReadText(const fs::path& path);
fs::path GoldenDir();

std::u16string U16(const fs::path& path);

}  // namespace kest::schema_test
