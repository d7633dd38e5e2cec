/*
 * Builds the inputs of the schema package tests, runs the package writer and reader on them, and
 * turns the results into plain values a test can compare. Data goes from a file geodatabase
 * through a JSON layer file to loaded layers, then through an enumerator into a package and back
 * out as a Rebuilt. The geodatabase must exist on disk before a test relies on the layers over it,
 * since the layer file holds only paths. Tables are checked apart from the host code, by a Python
 * script run on the SQLite file.
 */
#include "tests/schema/SchemaTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/LayerFiles.h"
#include "host/baldrin/BString.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/MapX.h"
#include "module/SimpleEnumerator.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace kest::schema_test {

// The explicit AddRef is the one reference this class owns. The destructor's Release pairs with
// it, so p_ is valid for the whole life of the Manager and must not be deleted directly.
Manager::Manager() : p_(new win::atl::ComObject<FeatureDefinitionPackageManagerX>()) { p_->AddRef(); }
Manager::~Manager() { p_->Release(); }

std::u16string U16(const fs::path& path) { return test::U16(path); }

// The ASSERT macros return from this function only. The caller carries on after a failure, with
// the test already marked as failed.
void MakeGeodatabase(const fs::path& path, const std::vector<Dataset>& datasets) {
  ComPtr<host::IGeodatabaseFactory> factory;
  ASSERT_EQ(win::CoCreate(host::CLSID_FileGeodatabaseFactory, &factory), win::S_OK);
  ComPtr<host::IWorkspaceName> name;
  ASSERT_EQ(factory->Create(U16(path.parent_path()).c_str(), U16(path.filename()).c_str(), nullptr, nullptr,
                            name.put()),
            win::S_OK);
  ComPtr<host::IDatasetWorkspace> workspace = OpenWorkspace(path);
  ASSERT_TRUE(workspace);
  // Datasets are created in list order, so a feature dataset is listed ahead of the classes that
  // name it as parent.
  for (const Dataset& d : datasets) {
    ASSERT_EQ(workspace->CreateDataset(d.name.c_str(), d.type, d.parent.c_str(), host::kFeatureSimple, d.shape,
                                       d.spatialReference),
              win::S_OK)
        << test::U8(d.name);
    // Fields are added by dataset name alone, without the parent, once the dataset itself has been
    // created.
    for (const auto& [field, type] : d.fields)
      ASSERT_EQ(workspace->AddField(d.name.c_str(), field.c_str(), type.c_str()), win::S_OK);
  }
}

fs::path MakeCityGeodatabase(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path gdb = folder / "City.gdb";
  using host::kDatasetFeatureClass;
  // Roads and Rail sit inside Transport through their third value, while u"" puts Stops and Owners
  // at the top level. Only Stops passes a spatial reference, 3857; the others keep the default 0.
  MakeGeodatabase(gdb, {
                           {u"Transport", host::kDatasetFeatureDataset},
                           {u"Roads", kDatasetFeatureClass, u"Transport", host::kShapePolyline, {{u"Name", u"TEXT"}}},
                           {u"Rail", kDatasetFeatureClass, u"Transport", host::kShapePolyline},
                           {u"Stops", kDatasetFeatureClass, u"", host::kShapePoint, {{u"Code", u"INTEGER"}}, 3857},
                           {u"Owners", host::kDatasetTable, u"", host::kShapeNone, {{u"Owner", u"TEXT"}}},
                       });
  return gdb;
}

ComPtr<host::IDatasetWorkspace> OpenWorkspace(const fs::path& gdb) {
  ComPtr<host::IDatasetWorkspace> workspace;
  // EXPECT is used because ASSERT cannot return from a function that has a value to give back.
  // Callers therefore have to check the pointer, as MakeGeodatabase does.
  EXPECT_EQ(host::OpenGeodatabase(U16(gdb).c_str(), workspace.put()), win::S_OK);
  return workspace;
}

// The texts are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string LayerOn(const std::string& uri, const std::string& name, const std::string& gdb,
                    const std::string& dataset) {
  return "{\"uri\": \"" + uri + "\", \"type\": \"layer\", \"kind\": \"feature\", \"name\": \"" + name +
         "\", \"dataSource\": {\"path\": \"" + gdb + "\", \"dataset\": \"" + dataset + "\"}}";
}

namespace {

// With quote set the items become JSON strings, as {"a", "b"} gives ["a", "b"]. Without it they go
// in as they are, which suits items that are already JSON objects. An empty list gives [].
std::string JsonList(const std::vector<std::string>& items, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + (quote ? "\"" + items[i] + "\"" : items[i]);
  return out + "]";
}

}  // namespace

std::string GroupOf(const std::string& uri, const std::string& name, const std::vector<std::string>& sublayers) {
  return "{\"uri\": \"" + uri + "\", \"type\": \"layer\", \"kind\": \"group\", \"name\": \"" + name +
         "\", \"sublayers\": " + JsonList(sublayers, true) + "}";
}

Layers LayerFileLayers(const fs::path& path, const std::vector<std::string>& top,
                       const std::vector<std::string>& definitions) {
  // The top-level URIs are written as strings and the definitions as raw objects. A definition
  // that is not in top is reached only through a group that names its URI.
  WriteText(path, "{\"type\": \"KestLayerFile\", \"layers\": " + JsonList(top, true) +
                      ", \"definitions\": " + JsonList(definitions, false) + ", \"dependencies\": []}");
  ComPtr<host::IArray> list, all;
  EXPECT_EQ(LoadLayerFileDefinitions(host::String(U16(path)), list.put(), all.put(), nullptr, nullptr, false, nullptr,
                                     nullptr, nullptr),
            win::S_OK);
  Layers out;
  win::LONG n = 0;
  // When loading gave no array, n stays 0 and the result is empty, so the failed EXPECT above is
  // reported without a null call here.
  if (list) list->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<win::IUnknown> element;
    list->get_Element(i, element.put());
    out.push_back(element.As<host::IMELayer>());
  }
  return out;
}

Layers CityLayers(const fs::path& folder) {
  // Five definitions but three top-level URIs: Roads and Rail come in as children of Transport, so
  // the result is Transport, Stops, Gone in that order. The data source paths are relative, which
  // is why city.lyrx has to lie beside City.gdb.
  return LayerFileLayers(folder / "city.lyrx", {"kest:layer/transport", "kest:layer/stops", "kest:layer/gone"},
                         {GroupOf("kest:layer/transport", "Transport", {"kest:layer/roads", "kest:layer/rail"}),
                          LayerOn("kest:layer/roads", "Roads", "City.gdb", "Roads"),
                          LayerOn("kest:layer/rail", "Rail", "City.gdb", "Rail"),
                          LayerOn("kest:layer/stops", "Stops", "City.gdb", "Stops"),
                          LayerOn("kest:layer/gone", "Gone", "City.gdb", "Gone")});
}

// The true makes the enumerator hold its own references, in contrast to the false in the class id
// test, so it may outlive both the local list and the caller's layers.
ComPtr<host::IEnumMELayer> Enumerate(const Layers& layers) {
  BaseArray<host::IMELayer*> list;
  for (const auto& l : layers) list.Add(l.get());
  ComPtr<host::IEnumMELayer> out;
  EXPECT_EQ(LayerEnumerator::Create(list, true, out.put()), win::S_OK);
  return out;
}

Layers Drain(host::IEnumMELayer* layers) {
  Layers out;
  if (!layers) return out;
  // Starting from Reset gives the full list even when the enumerator was already read. The loop
  // then stops at the first result other than S_OK, whether that is the end or a failure.
  layers->Reset();
  ComPtr<host::IMELayer> layer;
  while (layers->Next(layer.put()) == win::S_OK) out.push_back(layer);
  return out;
}

// The HRESULT is returned unchecked so that tests can also expect failures. 370 is the release
// code that the class id test writes to its "p30" folder.
win::HRESULT WritePackage(const Manager& manager, const fs::path& folder, const Layers& layers,
                          host::ITrackCancel* tracker) {
  host::BString out(U16(folder));
  ComPtr<host::IEnumMELayer> enumerator = Enumerate(layers);
  return manager.Interface()->CreateFeatureDefinitionPackage(out.get(), enumerator.get(), nullptr, nullptr, nullptr,
                                                             nullptr, win::VARIANT_FALSE, 370, nullptr, nullptr,
                                                             tracker);
}

Rebuilt Rebuild(const Manager& manager, const fs::path& fileInPackage, win::IUnknown* target,
                win::IUnknown* spatialReference) {
  Rebuilt r;
  host::BString file(U16(fileInPackage));
  ComPtr<host::IEnumMELayer> layers;
  r.hr = manager.Interface()->ExtractFeatureDefinitionPackage(file.get(), target, spatialReference,
                                                              r.references.put(), r.referencePaths.put(),
                                                              layers.put());
  // Draining happens whatever hr says. A failed call that gave no enumerator leaves layers empty,
  // so tests should look at hr first.
  r.layers = Drain(layers.get());
  return r;
}

std::string NameOf(host::IMELayer* layer) {
  auto properties = ComPtr<host::IMELayer>(layer).As<host::ILayerProperties>();
  host::BString name;
  // A layer without ILayerProperties gives an empty name, not a failure.
  if (properties) properties->get_Name(name.put());
  return test::U8(std::u16string(name.view()));
}

Source SourceOf(host::IMELayer* layer) {
  Source out;
  ComPtr<host::ICIMDefinition> definition;
  ComPtr<host::IDataConnection> connection;
  // The order matters: the definition has to be filled before the data connection is asked of it.
  // A null layer, a failed definition or a missing connection, as for a layer without a data
  // source, gives two empty strings.
  if (!layer || win::FAILED(layer->GetDefinition(definition.put())) ||
      host::MapX::GetDataConnectionFromDataElement(definition.get(), connection.put()) != win::S_OK)
    return out;
  host::BString workspace, dataset;
  connection->get_WorkspacePath(workspace.put());
  connection->get_Dataset(dataset.put());
  out.workspace = test::U8(std::u16string(workspace.view()));
  out.dataset = test::U8(std::u16string(dataset.view()));
  return out;
}

Layers ChildrenOf(host::IMELayer* group) {
  Layers out;
  auto composite = ComPtr<host::IMELayer>(group).As<host::ICompositeLayer>();
  win::LONG n = 0;
  // Anything that is not a composite layer leaves n at 0, so the loop never touches the null
  // pointer and the result is empty.
  if (composite) composite->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<host::IMELayer> child;
    composite->get_Layer(i, child.put());
    out.push_back(child);
  }
  return out;
}

namespace {

// The checker: an independent reader of the SQLite file inside a file geodatabase.
const char* kTablesScript = R"py(import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
if sys.argv[2] == "tables":
    tables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'KEST%' ORDER BY name"
    for (name,) in db.execute(tables):
        quoted = '"' + name.replace('"', '""') + '"'
        rows = db.execute("SELECT count(*) FROM " + quoted).fetchone()[0]
        columns = ",".join(c[1] + ":" + c[2] for c in db.execute("PRAGMA table_info(" + quoted + ")"))
        print(name, rows, columns)
else:
    for row in db.execute(sys.argv[2]):
        print("|".join(str(v) for v in row))
)py";

// The word "tables" selects the listing and any other text is executed as a query. It is passed to
// the shell in double quotes, so a query may use single quotes but no double quotes, dollar signs
// or backticks.
std::vector<std::string> RunChecker(const fs::path& gdb, const std::string& what) {
  const fs::path script = test::ScratchRoot() / "sqlite_checker.py";
  // The script is written once and then shared by later calls; a copy already in the scratch
  // folder is kept as it is.
  if (!fs::exists(script)) test::WriteFile(script, kTablesScript);
  std::string out;
  const std::string command = "python3 '" + script.string() + "' '" + (gdb / "geodatabase.sqlite").string() + "' \"" +
                              what + "\"";
  EXPECT_EQ(test::Run(command, &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  // Blank lines are dropped, so a row that prints as nothing does not show up in the result. A
  // NULL value does, because Python prints it as None.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// A table without rows and with a single column reads, for example, "Roads 0 OBJECTID:INTEGER".
std::vector<std::string> SqliteTables(const fs::path& gdb) { return RunChecker(gdb, "tables"); }
std::vector<std::string> SqliteRows(const fs::path& gdb, const std::string& query) { return RunChecker(gdb, query); }

std::string ReadText(const fs::path& path) { return test::ReadFile(path); }

fs::path GoldenDir() { return fs::path(KEST_SCHEMA_GOLDEN_DIR); }

}  // namespace kest::schema_test
