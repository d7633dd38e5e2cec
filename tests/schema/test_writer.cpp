// Writing a schema package: what a stop at each question leaves, the failures that end the call,
// the index already there, the file names made from layer names, the flat list of valid leaves,
// and the extras the layer files carry.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "host/baldrin/BString.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::schema_test;
using kest::test::TempDir;
using Names = std::vector<std::string>;
using Tree = std::set<std::string>;

// The texts of every element of that name, in document order.
Names Texts(const std::string& xml, const std::string& element) {
  Names out;
  const std::regex pattern("<" + element + ">([^<]*)</" + element + ">");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The flat list of the index (its "Layers" before the first "LayerFile" entry).
std::string FlatList(const std::string& xml) {
  const size_t begin = xml.find("<Layers>"), end = xml.find("</Layers>");
  return begin == std::string::npos || end == std::string::npos ? std::string() : xml.substr(begin, end - begin);
}

class Writer : public testing::Test {
 protected:
  void SetUp() override {
    MakeCityGeodatabase(source.path());
    layers = CityLayers(source.path());
    ASSERT_EQ(layers.size(), 3u);
  }
  fs::path NewPackageFolder() {
    fs::path folder = out / ("pkg" + std::to_string(++made));
    fs::create_directories(folder);
    return folder;
  }
  TempDir source, out;
  Layers layers;
  int made = 0;
};

// In the order the writer makes them: the schema document, the valid leaves' files (Roads,
// Rail, Stops), "GSLayers" and the top-level layers' files (Transport, Stops, Gone).
const Names kWriteOrder = {"dbschema.xml", "Roads.lyrx", "Rail.lyrx", "Stops.lyrx", "GSLayers/",
                           "GSLayers/Transport.lyrx", "GSLayers/Stops.lyrx", "GSLayers/Gone.lyrx"};

TEST_F(Writer, AStopAtEachQuestionLeavesWhatWasWrittenAndNoIndex) {
  // The questions: after the schema (1), after each valid leaf's file (2-4), after each top-level
  // file (5-7), in the index before its flat list (8), after each flat entry (9-11) and each
  // "LayerFile" entry (12-14), and once the index is written (15).
  struct Case {
    int question;
    size_t written;  // how many of kWriteOrder exist after the stop
  } cases[] = {{1, 1},  {2, 2},  {3, 3},  {4, 4},  {5, 6},  {6, 7},  {7, 8}, {8, 8},
               {9, 8},  {10, 8}, {11, 8}, {12, 8}, {13, 8}, {14, 8}, {15, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("stop at question " + std::to_string(c.question));
    Manager manager;
    auto tracker = host::MakeObject<host::CancelTracker>();
    tracker->StopAtQuestion(c.question);
    const fs::path folder = NewPackageFolder();
    EXPECT_EQ(WritePackage(manager, folder, layers, tracker.get()), win::S_FALSE);
    EXPECT_EQ(TreeOf(folder), Tree(kWriteOrder.begin(), kWriteOrder.begin() + static_cast<long>(c.written)));
  }

  // Unstopped, the same work asks fifteen questions and ends with the index.
  Manager manager;
  auto tracker = host::MakeObject<host::CancelTracker>();
  const fs::path folder = NewPackageFolder();
  ASSERT_EQ(WritePackage(manager, folder, layers, tracker.get()), win::S_OK);
  EXPECT_EQ(tracker->QuestionCount(), 15);
  Tree whole(kWriteOrder.begin(), kWriteOrder.end());
  whole.insert("Connection.lut");
  EXPECT_EQ(TreeOf(folder), whole);
}

TEST_F(Writer, AFailureEndsTheCallWithItsCodeAndWritesNoIndex) {
  const win::HRESULT diskFull = win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL);
  struct Case {
    const char* what;
    const char* operation;  // the host operation that fails, and on which call
    int call;
    bool gsLayersIsAFile;
    bool folderMissing;
    win::HRESULT expected;
    size_t written;  // how many of kWriteOrder exist afterwards
  } cases[] = {
      {"schema export", "XMLWorkspaceExporter.ExportWorkspace", 1, false, false, diskFull, 0},
      {"a leaf's layer file", "DefinitionRepository.StoreObject", 3, false, false, diskFull, 2},
      {"a top-level layer file", "DefinitionRepository.StoreObject", 9, false, false, diskFull, 5},
      {"the index (the second document saved)", "DOMDocument.save", 2, false, false, diskFull, 8},
      {"GSLayers cannot be made", nullptr, 0, true, false, win::E_FAIL, 4},
      {"the output folder is missing", nullptr, 0, false, true, win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win::hooks::ResetAll();
    Manager manager;
    fs::path folder = NewPackageFolder();
    if (c.gsLayersIsAFile) WriteText(folder / "GSLayers", "not a folder");
    if (c.folderMissing) fs::remove(folder);
    if (c.operation) host::hooks::FailNthCall(c.operation, c.call, diskFull);
    EXPECT_EQ(WritePackage(manager, folder, layers), c.expected);
    Tree expected(kWriteOrder.begin(), kWriteOrder.begin() + static_cast<long>(c.written));
    if (c.gsLayersIsAFile) expected.insert("GSLayers");
    EXPECT_EQ(TreeOf(folder), expected);
  }
}

TEST_F(Writer, AnIndexAlreadyThereIsReplacedOnlyByAWholeOne) {
  const fs::path folder = NewPackageFolder();
  Manager manager;
  ASSERT_EQ(WritePackage(manager, folder, {layers[1]}), win::S_OK);  // Stops alone
  const std::string first = ReadText(folder / "Connection.lut");

  // A later stop at the last question, and a later failure of its index, keep it as it was.
  auto tracker = host::MakeObject<host::CancelTracker>();
  tracker->StopAtQuestion(15);
  EXPECT_EQ(WritePackage(manager, folder, layers, tracker.get()), win::S_FALSE);
  EXPECT_EQ(ReadText(folder / "Connection.lut"), first);
  host::hooks::FailNthCall("DOMDocument.save", 2, win::E_FAIL);
  EXPECT_EQ(WritePackage(manager, folder, layers), win::E_FAIL);
  EXPECT_EQ(ReadText(folder / "Connection.lut"), first);

  // Nothing written before is overwritten: a success names new files and then replaces the index.
  ASSERT_EQ(WritePackage(manager, folder, layers), win::S_OK);
  const std::string last = ReadText(folder / "Connection.lut");
  EXPECT_EQ(Texts(last, "FileName"), (Names{"Transport_2.lyrx", "Stops_3.lyrx", "Gone_2.lyrx"}));
  EXPECT_EQ(Texts(last, "DBSchema"), (Names{(folder / "dbschema_3.xml").string()}));
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().extension().string().find("kestpart"), std::string::npos) << entry.path();
}

TEST_F(Writer, APackageWrittenBesideItsInputsLeavesThemAsTheyWere) {
  // A layer named like the source layer file, written into the folder that holds it and the
  // geodatabase.
  Layers inputs = layers;
  const Layers more = LayerFileLayers(source / "more.lyrx", {"kest:layer/c"}, {LayerOn("kest:layer/c", "city",
                                                                                       "City.gdb", "Stops")});
  inputs.push_back(more.at(0));
  const std::string layerFile = ReadText(source / "city.lyrx");
  const std::string database = ReadText(source / "City.gdb" / "geodatabase.sqlite");
  Manager manager;
  ASSERT_EQ(WritePackage(manager, source.path(), inputs), win::S_OK);
  EXPECT_EQ(ReadText(source / "city.lyrx"), layerFile);
  EXPECT_EQ(ReadText(source / "City.gdb" / "geodatabase.sqlite"), database);
  EXPECT_EQ(Texts(ReadText(source / "Connection.lut"), "LayerFile"),
            (Names{"Roads.lyrx", "Rail.lyrx", "Stops.lyrx", "city_1.lyrx"}));
}

TEST_F(Writer, LayerNamesBecomeRepairedFileNamesThatNeverClash) {
  struct Case {
    const char* layerName;
    const char* file;
  } cases[] = {
      {"Roads", "Roads.lyrx"}, {"Roads", "Roads_1.lyrx"}, {"roads", "roads_2.lyrx"},  // letter case counts as a clash
      {"../x", ".._x.lyrx"},  {"", "_.lyrx"},            {".", "__1.lyrx"},          {"a/b:c", "a_b_c.lyrx"},
  };
  std::vector<std::string> definitions, uris;
  for (size_t i = 0; i < std::size(cases); ++i) {
    uris.push_back("kest:layer/" + std::to_string(i));
    definitions.push_back(LayerOn(uris.back(), cases[i].layerName, "City.gdb", "Roads"));
  }
  const Layers named = LayerFileLayers(source / "named.lyrx", uris, definitions);
  ASSERT_EQ(named.size(), std::size(cases));
  const fs::path folder = NewPackageFolder();
  Manager manager;
  ASSERT_EQ(WritePackage(manager, folder, named), win::S_OK);

  const std::string index = ReadText(folder / "Connection.lut");
  Names files;
  for (const auto& c : cases) files.push_back(c.file);
  EXPECT_EQ(Texts(index, "LayerFile"), files);
  EXPECT_EQ(Texts(index, "FileName"), files);
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::is_regular_file(folder / c.file)) << c.file;
    EXPECT_TRUE(fs::is_regular_file(folder / "GSLayers" / c.file)) << c.file;
  }
  EXPECT_FALSE(fs::exists(out / "x.lyrx"));

  // The reader finds every one of them again.
  TempDir target;
  MakeGeodatabase(target / "T.gdb", {});
  auto workspace = OpenWorkspace(target / "T.gdb");
  const Rebuilt r = Rebuild(manager, folder / "Connection.lut", workspace.get());
  ASSERT_EQ(r.hr, win::S_OK);
  ASSERT_EQ(r.layers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(NameOf(r.layers[i].get()), cases[i].layerName);
    EXPECT_EQ(SourceOf(r.layers[i].get()).dataset, "Roads");
  }
}

TEST_F(Writer, TextsThatXmlCannotHoldAreReplacedAndTheIndexStaysWellFormed) {
  const Layers odd = LayerFileLayers(source / "odd.lyrx", {"kest:layer/o"},
                                     {LayerOn("kest:layer/o", "Bad\\u0001Name\\uffff", "City.gdb", "Stops")});
  const fs::path folder = NewPackageFolder();
  Manager manager;
  ASSERT_EQ(WritePackage(manager, folder, odd), win::S_OK);
  const std::string index = ReadText(folder / "Connection.lut");
  EXPECT_EQ(Texts(FlatList(index), "Name"), (Names{"Bad\xEF\xBF\xBDName\xEF\xBF\xBD"}));
  EXPECT_EQ(Texts(index, "LayerFile"), (Names{"Bad_Name_.lyrx"}));
  EXPECT_EQ(Texts(index, "FileName"), (Names{"Bad_Name_.lyrx"}));
  EXPECT_TRUE(fs::is_regular_file(folder / "GSLayers" / "Bad_Name_.lyrx"));
  EXPECT_EQ(kest::test::Run("xmllint --noout '" + (folder / "Connection.lut").string() + "'"), 0);

  // The reader finds the file and the layer's entry, and re-points it.
  TempDir target;
  MakeGeodatabase(target / "T.gdb", {});
  auto workspace = OpenWorkspace(target / "T.gdb");
  const Rebuilt r = Rebuild(manager, folder / "Connection.lut", workspace.get());
  ASSERT_EQ(r.hr, win::S_OK);
  ASSERT_EQ(r.layers.size(), 1u);
  EXPECT_EQ(fs::path(SourceOf(r.layers[0].get()).workspace), target / "T.gdb");
}

TEST_F(Writer, OnlyValidLeavesAreListedFlatWhileEveryTopLevelLayerGetsItsFile) {
  // A group of a valid and an invalid leaf, and an invalid leaf on its own.
  const Layers mixed = LayerFileLayers(source / "mixed.lyrx", {"kest:layer/g", "kest:layer/lost"},
                                       {GroupOf("kest:layer/g", "Group", {"kest:layer/ok", "kest:layer/bad"}),
                                        LayerOn("kest:layer/ok", "Ok", "City.gdb", "Rail"),
                                        LayerOn("kest:layer/bad", "Bad", "City.gdb", "Missing"),
                                        LayerOn("kest:layer/lost", "Lost", "Nowhere.gdb", "Roads")});
  const fs::path folder = NewPackageFolder();
  Manager manager;
  ASSERT_EQ(WritePackage(manager, folder, mixed), win::S_OK);
  EXPECT_EQ(TreeOf(folder), (Tree{"Connection.lut", "dbschema.xml", "GSLayers/", "GSLayers/Group.lyrx",
                                  "GSLayers/Lost.lyrx", "Ok.lyrx"}));
  const std::string index = ReadText(folder / "Connection.lut");
  EXPECT_EQ(Texts(FlatList(index), "Name"), (Names{"Ok"}));
  // The tree form keeps the whole group.
  EXPECT_EQ(Texts(index.substr(index.find("<LayerFile><FileName>")), "Name"),
            (Names{"Group", "Ok", "Bad", "Lost"}));
}

TEST_F(Writer, NoLayersGiveAnEmptyPackageWithItsIndex) {
  const fs::path folder = NewPackageFolder();
  Manager manager;
  ASSERT_EQ(WritePackage(manager, folder, {}), win::S_OK);
  EXPECT_EQ(TreeOf(folder), (Tree{"Connection.lut", "GSLayers/"}));
  const std::string index = ReadText(folder / "Connection.lut");
  EXPECT_NE(index.find("<DBSchema></DBSchema>"), std::string::npos) << index;
  EXPECT_NE(index.find("<Layers/></Connection>"), std::string::npos) << index;
}

TEST_F(Writer, ExtrasGoIntoEveryLayerFileOnlyAsMatchingPairsOfTheCallThatGaveThem) {
  // Binary references are definitions of the host; the layers' own serve.
  ComPtr<host::ICIMDefinition> a, b;
  ASSERT_EQ(layers[1]->GetDefinition(a.put()), win::S_OK);
  ASSERT_EQ(ChildrenOf(layers[0].get())[0]->GetDefinition(b.put()), win::S_OK);
  struct Case {
    std::vector<host::ICIMDefinition*> objects;
    Names names;
    Names carried;
  } cases[] = {
      {{a.get()}, {"kest:ref/a"}, {"kest:ref/a"}},
      {{a.get(), b.get()}, {"kest:ref/a", "kest:ref/b", "kest:ref/c"}, {}},  // counts differ
      {{}, {}, {}},                                                            // NULL lists
      {{a.get(), b.get()}, {"kest:ref/a", "kest:ref/b"}, {"kest:ref/a", "kest:ref/b"}},
  };
  Manager manager;  // one object for every call: a call carries only its own extras
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.names.size()) + " names");
    ComPtr<host::IArray> objects;
    ComPtr<host::IStringArray> names;
    if (!c.names.empty()) {
      ASSERT_EQ(win::CoCreate(host::CLSID_Array, &objects), win::S_OK);
      ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &names), win::S_OK);
      for (auto* o : c.objects) objects->Add(o);
      for (const auto& n : c.names) names->Add(kest::test::U16(n).c_str());
    }
    const fs::path folder = NewPackageFolder();
    host::BString outFolder(U16(folder));
    auto enumerator = Enumerate(layers);
    ASSERT_EQ(manager.Interface()->CreateFeatureDefinitionPackage(outFolder.get(), enumerator.get(), nullptr, nullptr,
                                                                  nullptr, nullptr, win::VARIANT_FALSE, 370,
                                                                  objects.get(), names.get(), nullptr),
              win::S_OK);
    for (const char* file : {"Roads.lyrx", "Stops.lyrx", "GSLayers/Transport.lyrx", "GSLayers/Gone.lyrx"}) {
      const auto json = nlohmann::json::parse(ReadText(folder / file));
      EXPECT_EQ(json.at("dependencies").get<Names>(), c.carried) << file;
    }
    if (c.carried.size() != 1) continue;
    // The reader hands the references of the layer files back, each once.
    TempDir target;
    MakeGeodatabase(target / "T.gdb", {});
    auto workspace = OpenWorkspace(target / "T.gdb");
    const Rebuilt r = Rebuild(manager, folder / "Connection.lut", workspace.get());
    ASSERT_EQ(r.hr, win::S_OK);
    win::LONG n = 0;
    r.referencePaths->get_Count(&n);
    ASSERT_EQ(n, 1);
    host::BString name;
    r.referencePaths->get_Element(0, name.put());
    EXPECT_EQ(name.ToString().u16(), u"kest:ref/a");
    r.references->get_Count(&n);
    EXPECT_EQ(n, 1);
  }
}

}  // namespace
