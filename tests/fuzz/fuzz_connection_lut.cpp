// Any bytes read as a schema package's index "Connection.lut": the package beside it (a schema
// document and layer files, written once by the schema package writer) is rebuilt into a new
// empty geodatabase and the layers walked. The package itself is never changed by a rebuild.

#include <filesystem>
#include <map>
#include <string>

#include "engine/LayerFiles.h"
#include "host/baldrin/BString.h"
#include "host/geodatabase/Datasets.h"
#include "module/SimpleEnumerator.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "schema/FeatureDefinitionPackageManagerX.h"
#include "tests/fuzz/DocumentWalk.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using win::ComPtr;

// Set once by WritePackage. Only the index inside this folder is replaced from input to input.
fs::path g_package;
// Created in Prepare and kept for the life of the process: the same object writes the package and
// later rebuilds it for each input.
win::atl::ComObject<kest::FeatureDefinitionPackageManagerX>* g_manager = nullptr;
std::map<fs::path, std::string> g_packageFiles;  // every file of the package but its index

// Used for the fixture steps, where a failure has nothing to do with the input; stopping at once
// keeps inputs from running against a half-made package.
void Require(bool ok, const char* what) {
  if (!ok) kest::fuzz::Fail(what);
}

// The name is given without its extension: Create takes u"City", and the result is then opened as
// "City.gdb" in the folder.
ComPtr<host::IDatasetWorkspace> NewGeodatabase(const fs::path& folder, const char16_t* name) {
  fs::create_directories(folder);
  ComPtr<host::IGeodatabaseFactory> factory;
  ComPtr<host::IWorkspaceName> made;
  Require(win::CoCreate(host::CLSID_FileGeodatabaseFactory, &factory) == win::S_OK, "no geodatabase factory");
  Require(factory->Create(kest::fuzz::U16(folder).c_str(), name, nullptr, nullptr, made.put()) == win::S_OK,
          "geodatabase not made");
  ComPtr<host::IDatasetWorkspace> workspace;
  Require(host::OpenGeodatabase(kest::fuzz::U16(folder / (std::u16string(name) + u".gdb")).c_str(),
                                workspace.put()) == win::S_OK,
          "geodatabase does not open");
  return workspace;
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The data
// source path is relative, and WritePackage puts the layer file in the same folder as City.gdb.
std::string Feature(const std::string& uri, const std::string& name, const std::string& dataset) {
  return "{\"uri\": \"" + uri + "\", \"type\": \"layer\", \"kind\": \"feature\", \"name\": \"" + name +
         "\", \"dataSource\": {\"path\": \"City.gdb\", \"dataset\": \"" + dataset + "\"}}";
}

// The package the seeds of the index describe: a group "Transport" of "Roads" and "Rail" in a
// feature dataset, and "Stops" at the top level, over a small file geodatabase.
void WritePackage() {
  const fs::path source = kest::fuzz::Scratch() / "source";
  auto city = NewGeodatabase(source, u"City");
  // The feature dataset is made first because Roads and Rail name it as their parent.
  Require(city->CreateDataset(u"Transport", host::kDatasetFeatureDataset, u"", host::kFeatureSimple,
                              host::kShapeNone, 0) == win::S_OK, "dataset");
  Require(city->CreateDataset(u"Roads", host::kDatasetFeatureClass, u"Transport", host::kFeatureSimple,
                              host::kShapePolyline, 0) == win::S_OK, "roads");
  Require(city->AddField(u"Roads", u"Name", u"TEXT") == win::S_OK, "field");
  Require(city->CreateDataset(u"Rail", host::kDatasetFeatureClass, u"Transport", host::kFeatureSimple,
                              host::kShapePolyline, 0) == win::S_OK, "rail");
  Require(city->CreateDataset(u"Stops", host::kDatasetFeatureClass, u"", host::kFeatureSimple, host::kShapePoint,
                              3857) == win::S_OK, "stops");
  // Gives up this reference to the geodatabase before the layer file that points at it is loaded.
  city = nullptr;
  // The definitions form one flat list tied together by URI: "layers" names only the top level, t
  // and s, and the group t brings in r and l through its sublayers.
  kest::test::WriteFile(source / "city.lyrx",
                        "{\"type\": \"KestLayerFile\", \"layers\": [\"t\", \"s\"], \"definitions\": ["
                        "{\"uri\": \"t\", \"type\": \"layer\", \"kind\": \"group\", \"name\": \"Transport\", "
                        "\"sublayers\": [\"r\", \"l\"]}, " +
                            Feature("r", "Roads", "Roads") + ", " + Feature("l", "Rail", "Rail") + ", " +
                            Feature("s", "Stops", "Stops") + "], \"dependencies\": []}");
  ComPtr<host::IArray> list, all;
  Require(kest::LoadLayerFileDefinitions(host::String(kest::fuzz::U16(source / "city.lyrx")), list.put(), all.put(),
                                         nullptr, nullptr, false, nullptr, nullptr, nullptr) == win::S_OK,
          "layer file does not load");
  kest::BaseArray<host::IMELayer*> layers;
  // Owns a reference to each layer until the function ends, so the raw pointers added to the other
  // array stay valid while the enumerator and the package writer use them.
  std::vector<ComPtr<host::IMELayer>> held;
  win::LONG n = 0;
  list->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<win::IUnknown> element;
    list->get_Element(i, element.put());
    held.push_back(element.As<host::IMELayer>());
    layers.Add(held.back().get());
  }
  ComPtr<host::IEnumMELayer> enumerator;
  Require(kest::LayerEnumerator::Create(layers, true, enumerator.put()) == win::S_OK, "enumerator");
  g_package = kest::fuzz::Scratch() / "package";
  fs::create_directories(g_package);
  host::BString out(kest::fuzz::U16(g_package));
  Require(g_manager->CreateFeatureDefinitionPackage(out.get(), enumerator.get(), nullptr, nullptr, nullptr, nullptr,
                                                    win::VARIANT_FALSE, 370, nullptr, nullptr, nullptr) == win::S_OK,
          "package not written");
  // The seeds name the schema document by its plain file name.
  for (const auto& entry : fs::directory_iterator(g_package))
    if (entry.path().extension() == ".xml") fs::rename(entry.path(), g_package / "dbschema.xml");
}

// Maps each path to the file's content, or to an empty string for a folder. Comparing two such
// maps therefore shows changed bytes as well as files or folders that were added, removed or
// renamed.
std::map<fs::path, std::string> PackageFiles() {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(g_package)) {
    // The index is left out because every input replaces it, so it would differ from the snapshot
    // each time.
    if (entry.path().filename() == "Connection.lut") continue;
    files[entry.path()] = entry.is_regular_file() ? kest::test::ReadFile(entry.path()) : std::string();
  }
  return files;
}

}  // namespace

// The order matters: WritePackage calls through g_manager, and the snapshot has to be taken after
// the schema document has been renamed.
void kest::fuzz::Prepare() {
  g_manager = new win::atl::ComObject<kest::FeatureDefinitionPackageManagerX>();
  g_manager->AddRef();
  WritePackage();
  g_packageFiles = PackageFiles();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::ReplaceFile(g_package / "Connection.lut", kest::fuzz::Bytes(data, size));
  const fs::path targets = kest::fuzz::Scratch() / "targets";
  std::error_code ec;
  // Removes the geodatabase of the previous input so that Target can be created anew. With the
  // error code overload a missing folder, as on the first run, does not throw.
  fs::remove_all(targets, ec);
  {
    // The surrounding block ends the life of the target, the layers and the references before the
    // package is compared and before the next input deletes the targets folder.
    ComPtr<host::IDatasetWorkspace> target = NewGeodatabase(targets, u"Target");
    host::BString index(kest::fuzz::U16(g_package / "Connection.lut"));
    ComPtr<host::IArray> references;
    ComPtr<host::IStringArray> referencePaths;
    ComPtr<host::IEnumMELayer> layers;
    if (g_manager->ExtractFeatureDefinitionPackage(index.get(), target.get(), nullptr, references.put(),
                                                   referencePaths.put(), layers.put()) == win::S_OK &&
        layers) {
      ComPtr<host::IMELayer> layer;
      while (layers->Next(layer.put()) == win::S_OK) kest::fuzz::TouchLayer(layer.get());
      // Walked only after a successful rebuild that gave layers; TouchArray accepts a null array,
      // so the references need no test of their own.
      kest::fuzz::TouchArray(references.get());
    }
  }
  // Checked whatever the rebuild returned, so an index that is refused halfway must leave the
  // package as it was too.
  KEST_FUZZ_CHECK(PackageFiles() == g_packageFiles);
  return 0;
}
