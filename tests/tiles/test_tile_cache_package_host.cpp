// What the host gives the tile package from a cache: the test for a traditional cache, cache
// folders opened as raster datasets (through a name, a raster workspace or the CRF opener), the
// image service description of a dataset, its data connection and the layer definitions made
// from it, and map documents written as ".mxd".

#include <gtest/gtest.h>

#include "host/baldrin/Variant.h"
#include "host/chartel/CacheUtils.h"
#include "host/chartel/MapCooker.h"
#include "host/chartel/RasterCache.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/pentrow/ServiceDescriptions.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/MapX.h"
#include "host/strativ/Layers.h"
#include "tests/tiles/test_tile_cache_package_fixtures.h"

namespace {

using namespace kest::tiles_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Both codes wrap a Win32 error, so the tests compare with one exact value and not just with
// failure. The first is expected where a description or document is found but its content is not
// accepted, the second where the place holds nothing that can be opened.
const win::HRESULT kInvalidData = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
const win::HRESULT kPathNotFound = win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);

// Returns the result of Open unchecked, so that a test can expect a failure as well as a success.
// The pointer passed in may still hold the dataset of an earlier call, as it does when a test
// opens several folders in turn.
win::HRESULT OpenByName(const fs::path& folder, win::ComPtr<host::IRasterDataset>* dataset) {
  win::ComPtr<host::IRasterDatasetName> name;
  EXPECT_EQ(win::CoCreate(host::CLSID_RasterDatasetName, &name), win::S_OK);
  name->put_Path(U16(folder).c_str());
  return name->Open(dataset->put());
}

// What a test compares of a dataset. The extent is in the order xmin, ymin, xmax, ymax; a value
// the dataset does not give stays zero, so a missing spatial reference shows as code 0.
struct Facts {
  std::string compression;
  win::LONG code = 0;
  double extent[4] = {0, 0, 0, 0};
};

// The compression comes from the raster interface, the reference and extent from the geographic
// one of the same object. Each of these two is used only after its getter gave S_OK, so a dataset
// without them yields the zeros of Facts.
Facts FactsOf(host::IRasterDataset* dataset) {
  Facts f;
  host::BString compression;
  dataset->get_CompressionType(compression.put());
  f.compression = kest::test::U8(compression.ToString().u16());
  auto view = win::ComPtr<host::IRasterDataset>(dataset).As<host::IGeoDataset>();
  win::ComPtr<host::ISpatialReference> reference;
  if (view && view->get_SpatialReference(reference.put()) == win::S_OK) reference->get_FactoryCode(&f.code);
  win::ComPtr<host::IEnvelope> extent;
  if (view && view->get_Extent(extent.put()) == win::S_OK)
    extent->QueryCoords(&f.extent[0], &f.extent[1], &f.extent[2], &f.extent[3]);
  return f;
}

// The framework makes a new fixture object for each test, and with it a new TempDir, so tests may
// use the same cache name, such as "Roads", without meeting each other's files.
class CacheHost : public testing::Test {
 protected:
  TempDir in;
};

// Lays out all the folders first, then asks about each in one table. The negative layouts spoil
// one of the two conditions at a time: a regular scheme file, and a real level folder beside it.
TEST_F(CacheHost, ATraditionalCacheHoldsItsSchemeFileBesideItsLevels) {
  const fs::path cache = WriteTraditionalCache(in.path());
  const fs::path capitals = in / "Capitals";
  // Neither name here has the letter case the fixtures write, so on a file system that tells cases
  // apart the check has to compare the names of the folder's entries without regard to case.
  fs::create_directories(capitals / "_AllLayers");
  WriteText(capitals / "CONF.XML", "<CacheInfo/>");
  const fs::path onlyScheme = in / "OnlyScheme";
  WriteText(onlyScheme / "conf.xml", "<CacheInfo/>");
  const fs::path onlyLevels = in / "OnlyLevels";
  fs::create_directories(onlyLevels / "_alllayers" / "L05");
  const fs::path schemeFolder = in / "SchemeFolder";
  // Here the level folder is in order, so only the kind of the entry "conf.xml", a folder and not
  // a file, can make the answer false. LevelsFile below is the reverse: a good scheme file beside
  // a plain file named as the level folder.
  fs::create_directories(schemeFolder / "conf.xml");
  fs::create_directories(schemeFolder / "_alllayers");
  const fs::path levelsFile = in / "LevelsFile";
  WriteText(levelsFile / "conf.xml", "<CacheInfo/>");
  WriteText(levelsFile / "_alllayers", "a file");
  const fs::path linkedLevels = in / "LinkedLevels";
  WriteText(linkedLevels / "conf.xml", "<CacheInfo/>");
  // The link leads to the real level folder of the first cache, so a check that followed it would
  // answer true. The expected false means that the entry itself has to be a folder.
  fs::create_directory_symlink(cache / "_alllayers", linkedLevels / "_alllayers");
  // This cache has a "conf.xml" at its top as well, but its levels are in "tile", so it shows that
  // the scheme file does not settle the question.
  const fs::path compact = WriteCompactCache(in.path(), "Compact");

  const struct {
    const char* name;
    std::u16string path;
    bool traditional;
  } cases[] = {
      {"a cooked cache", U16(cache), true},
      {"the same with a trailing separator", U16(cache) + u"/", true},
      {"names in other letter cases", U16(capitals), true},
      {"a scheme file alone", U16(onlyScheme), false},
      {"level folders alone", U16(onlyLevels), false},
      {"a folder named as the scheme file", U16(schemeFolder), false},
      {"a file named as the level folder", U16(levelsFile), false},
      {"a link for the level folder", U16(linkedLevels), false},
      {"a cache in the compact tile layout", U16(compact), false},
      {"the scheme file itself", U16(cache / "conf.xml"), false},
      {"a folder that is not there", U16(in / "Missing"), false},
      {"no path", u"", false},
  };
  // EXPECT lets the loop go on after a wrong row, and the row's name says which layout failed.
  for (const auto& c : cases) EXPECT_EQ(host::CacheUtils::IsTraditionalCache(c.path.c_str()), c.traditional) << c.name;
  // Null stands outside the table because a std::u16string must not be made from a null pointer;
  // it is a different input from the empty path in the last row.
  EXPECT_FALSE(host::CacheUtils::IsTraditionalCache(nullptr));
}

// Goes from a traditional cache to compact stages, rewriting "tile/root.json" in the same stage
// folder between the openings. Each opening therefore has to read the file as it is then, and a
// result kept from an earlier one would fail the next check.
TEST_F(CacheHost, ACacheFolderOpensAsARasterDataset) {
  // A traditional cache reads its scheme file and the extent it records, with or without levels.
  const fs::path cache = WriteTraditionalCache(in.path(), "Roads", u"JPEG");
  // With the bundles gone, only "conf.xml" and "conf.cdi" are left to answer: the first records
  // the format, the second the extent and its code.
  fs::remove_all(cache / "_alllayers");
  win::ComPtr<host::IRasterDataset> dataset;
  ASSERT_EQ(OpenByName(cache, &dataset), win::S_OK);
  Facts f = FactsOf(dataset.get());
  EXPECT_EQ(f.compression, "JPEG");
  EXPECT_EQ(f.code, 3857);
  // Exact comparison of doubles works here because the fixture writes whole numbers: 946000.0
  // becomes "946000.000000" and reads back as the same value.
  EXPECT_EQ(f.extent[0], 946000.0);
  EXPECT_EQ(f.extent[3], 6010000.0);

  // A compact stage is described by "tile/root.json" before a "root.json" beside "tile".
  const fs::path stage = in / "Stage";
  // The values show which source was read. The outer description would give JPEG, and the inner
  // one's "initialExtent" still begins at 946000, so LERC with 947000 can only come from the
  // "fullExtent" of "tile/root.json".
  Json root = RootDescription("Stage", "LERC");
  root["fullExtent"]["xmin"] = 947000.0;
  WriteJsonFile(stage / "tile" / "root.json", root);
  WriteJsonFile(stage / "root.json", RootDescription("Stage", "JPEG"));
  ASSERT_EQ(OpenByName(stage, &dataset), win::S_OK);
  f = FactsOf(dataset.get());
  EXPECT_EQ(f.compression, "LERC");
  EXPECT_EQ(f.code, 3857);
  EXPECT_EQ(f.extent[0], 947000.0);
  win::ComPtr<host::ICacheInfo> described;
  ASSERT_EQ(dataset->get_CacheInfo(described.put()), win::S_OK);
  // RootDescription writes levels 0 to 7, both ends included, which makes eight.
  EXPECT_EQ(LevelCount(described.get()), 8);

  // Without a scheme the spatial reference is the one the extent is given in.
  Json noScheme{{"name", "Stage"}, {"tileImageInfo", Json{{"format", "PNG"}}}, {"initialExtent", CacheExtent()}};
  // This description has neither "tileInfo" nor "fullExtent", so code and extent must both come
  // from "initialExtent". The code 4326 differs from the 3857 used elsewhere, and the coordinates
  // are not converted to it: xmax stays 956000.
  noScheme["initialExtent"]["spatialReference"]["code"] = 4326;
  WriteJsonFile(stage / "tile" / "root.json", noScheme);
  ASSERT_EQ(OpenByName(stage, &dataset), win::S_OK);
  f = FactsOf(dataset.get());
  EXPECT_EQ(f.compression, "PNG");
  EXPECT_EQ(f.code, 4326);
  EXPECT_EQ(f.extent[2], 956000.0);

  // A description whose members have other types does not read; nothing else happens.
  for (const char* text : {R"({"tileImageInfo": "PNG"})", R"({"tileInfo": {"lods": 5, "origin": {"x": 0, "y": 0}}})",
                           R"({"tileInfo": {"format": 7}})", R"({"storageInfo": {"storageFormat": []}})"}) {
    SCOPED_TRACE(text);
    // Each text is valid JSON with one member of the wrong type, for example a number where the
    // list of levels belongs. The parser accepts it, so the reader has to check types itself and
    // answer with an error code.
    WriteText(stage / "tile" / "root.json", text);
    EXPECT_EQ(OpenByName(stage, &dataset), kInvalidData);
  }
  // A stage without "tile" or a description is no cache.
  EXPECT_EQ(OpenByName(in / "Roads" / "conf.cdi", &dataset), kPathNotFound);
  fs::create_directories(in / "Empty");
  EXPECT_EQ(OpenByName(in / "Empty", &dataset), kPathNotFound);
}

// Reaches one cache by two routes: by its folder name within a workspace, and by its full path
// through the opener. The failing calls between them show that a workspace is a folder and that
// its datasets must be there.
TEST_F(CacheHost, WorkspacesAndTheCrfOpenerOpenCachesByTheirPlace) {
  const fs::path crf = WriteTraditionalCache(in.path(), "Elevation.crf", u"LERC");
  win::ComPtr<host::IRasterWorkspaceFactory> factory;
  ASSERT_EQ(win::CoCreate(host::CLSID_RasterWorkspaceFactory, &factory), win::S_OK);
  win::ComPtr<win::IUnknown> opened;
  EXPECT_EQ(factory->OpenFromFile(U16(crf / "conf.xml").c_str(), opened.put()), kPathNotFound);
  ASSERT_EQ(factory->OpenFromFile(U16(in.path()).c_str(), opened.put()), win::S_OK);
  // The factory hands out a plain IUnknown, so the raster interface has to be asked for and
  // checked before it is used.
  auto workspace = opened.As<host::IRasterWorkspace>();
  ASSERT_TRUE(workspace);
  win::ComPtr<host::IRasterDataset> dataset;
  ASSERT_EQ(workspace->OpenRasterDataset(u"Elevation.crf", dataset.put()), win::S_OK);
  host::BString name;
  dataset->get_Name(name.put());
  // The name is the whole folder name: the ending ".crf" is not cut off as a file extension.
  EXPECT_EQ(name.view(), u"Elevation.crf");
  EXPECT_EQ(workspace->OpenRasterDataset(u"Missing", dataset.put()), kPathNotFound);

  win::ComPtr<host::ICrfRasterOpener> opener;
  ASSERT_EQ(win::CoCreate(host::CLSID_CrfRasterOpener, &opener), win::S_OK);
  ASSERT_EQ(opener->Open(U16(crf).c_str(), dataset.put()), win::S_OK);
  EXPECT_EQ(FactsOf(dataset.get()).compression, "LERC");
  host::BString path;
  ASSERT_EQ(dataset->get_Path(path.put()), win::S_OK);
  EXPECT_EQ(path.view(), U16(crf));
  // A closed dataset answers nothing more.
  EXPECT_EQ(dataset->Close(), win::S_OK);
  // The pointer still holds the object, so the call itself is valid and the error comes from the
  // closed state: the same getter gave S_OK just before Close.
  EXPECT_EQ(dataset->get_Path(path.put()), win::E_UNEXPECTED);
}

// Runs the generator once for an elevation format and once for a picture format. The order of
// calls matters: Generate refuses until a dataset is set, and the refused object in between does
// not count as one.
TEST_F(CacheHost, AnImageServiceDescribesTheDataset) {
  const struct {
    const char16_t* format;
    const char* cacheType;
  } cases[] = {{u"LERC", "Elevation"}, {u"PNG", "Map"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheType);
    // Both rows use the name "Cache", so the first one's files have to go. This removes the
    // temporary folder too; WriteTraditionalCache creates it again with the cache.
    fs::remove_all(in.path());
    const fs::path cache = WriteTraditionalCache(in.path(), "Cache", c.format);
    win::ComPtr<host::IRasterDataset> dataset;
    ASSERT_EQ(OpenByName(cache, &dataset), win::S_OK);
    win::ComPtr<host::IImageServiceDescriptionGenerator> generator;
    ASSERT_EQ(win::CoCreate(host::CLSID_ImageServiceDescriptionGenerator, &generator), win::S_OK);
    win::ComPtr<host::IJSONObject> json;
    EXPECT_EQ(generator->Generate(json.put()), win::E_UNEXPECTED);
    win::ComPtr<host::IJSONObject> other = HostJson(Json::object());
    // A JSON object is a valid COM object but no raster dataset, so the setter has to test the
    // interface and not only for null.
    EXPECT_EQ(generator->putref_Dataset(other.get()), win::E_INVALIDARG);
    ASSERT_EQ(generator->put_DatasetPath(U16(cache).c_str()), win::S_OK);
    ASSERT_EQ(generator->putref_Dataset(dataset.get()), win::S_OK);
    ASSERT_EQ(generator->Generate(json.put()), win::S_OK);
    host::BString text;
    ASSERT_EQ(json->Serialize(host::kJSONCompact, text.put()), win::S_OK);
    Json service = Json::parse(kest::test::U8(text.ToString().u16()));
    EXPECT_EQ(service["type"], "ImageServer");
    EXPECT_EQ(service["contents"]["cacheType"], c.cacheType);
    EXPECT_EQ(service["contents"]["tileInfo"]["format"], kest::test::U8(c.format));
    // The format is turned into a string first, since comparing two char16_t pointers would
    // compare addresses. The LERC error is expected for that format and must be absent for PNG.
    EXPECT_EQ(service["contents"]["tileInfo"].contains("lercError"), std::u16string(c.format) == u"LERC");
    EXPECT_EQ(service["contents"]["fullExtent"]["xmin"], 946000.0);
    EXPECT_EQ(service["resourceInfo"]["datasetPath"], kest::test::U8(U16(cache)));
    // The service description uses the short name of the storage format, while a root description
    // has "kestMapCacheStorageModeCompactV2"; the merge of the two translates it.
    EXPECT_EQ(service["resourceInfo"]["cacheInfo"]["storageInfo"]["storageFormat"], "compactV2");
  }
}

// Follows the data from dataset to connection to layer definition. The maker gets only the
// connection and the repository, never the dataset, so the properties checked first must be enough
// to find the cache again.
TEST_F(CacheHost, ADatasetsConnectionMakesItsLayerDefinition) {
  const fs::path cache = WriteTraditionalCache(in.path());
  win::ComPtr<host::IRasterDataset> dataset;
  ASSERT_EQ(OpenByName(cache, &dataset), win::S_OK);
  win::ComPtr<host::IPropertySet> connection;
  ASSERT_EQ(host::MapX::GetDataConnectionFromDataset(dataset.get(), connection.put()), win::S_OK);
  auto text = [&](const char16_t* key) {
    host::Variant v;
    connection->GetProperty(key, v.put());
    return v.TextValue().u16();
  };
  // The place is recorded twice: as the full path, and split into the parent folder and the
  // folder's name, here "Roads".
  EXPECT_EQ(text(u"Path"), U16(cache));
  EXPECT_EQ(text(u"WorkspacePath"), U16(in.path()));
  EXPECT_EQ(text(u"Dataset"), u"Roads");
  EXPECT_EQ(text(u"DatasetType"), u"TileCache");
  host::Variant code;
  connection->GetProperty(u"SpatialReference", code.put());
  EXPECT_EQ(code.LongValue(), 3857);
  win::ComPtr<host::IPropertySet> none;
  // An object of another kind and a null pointer have different codes, so a caller can tell a
  // wrong argument from a missing one.
  EXPECT_EQ(host::MapX::GetDataConnectionFromDataset(connection.get(), none.put()), win::E_INVALIDARG);
  EXPECT_EQ(host::MapX::GetDataConnectionFromDataset(nullptr, none.put()), win::E_POINTER);

  win::ComPtr<host::ICIMLayerMaker> maker;
  win::ComPtr<host::ICIMRepository> repository;
  ASSERT_EQ(win::CoCreate(host::CLSID_CIMLayerMaker, &maker), win::S_OK);
  ASSERT_EQ(win::CoCreate(host::CLSID_CIMRepository, &repository), win::S_OK);
  win::ComPtr<host::IArray> definitions;
  ASSERT_EQ(maker->MakeLayerDefinitions(connection.get(), repository.get(), definitions.put()), win::S_OK);
  win::LONG count = 0;
  definitions->get_Count(&count);
  ASSERT_EQ(count, 1);
  win::ComPtr<win::IUnknown> first;
  definitions->get_Element(0, first.put());
  auto definition = first.As<host::ICIMDefinition>();
  ASSERT_TRUE(definition);
  host::BString uri, name;
  definition->get_URI(uri.put());
  definition->get_Name(name.put());
  EXPECT_EQ(name.view(), u"Roads");
  // Registered in the repository, which gives it back.
  win::ComPtr<host::ICIMDefinition> stored;
  // The URI is the key: the maker has put the definition into the repository passed to it, so
  // nothing has to be added by hand here.
  EXPECT_EQ(repository->GetDefinition(uri.c_str(), stored.put()), win::S_OK);
  auto view = first.As<host::IGeoDataset>();
  win::ComPtr<host::IEnvelope> extent;
  ASSERT_EQ(view->get_Extent(extent.put()), win::S_OK);
  double e[4];
  extent->QueryCoords(&e[0], &e[1], &e[2], &e[3]);
  // Index 1 is ymin, the 6000000 of CacheExtent, so the extent has come from the cache through the
  // connection to the definition.
  EXPECT_EQ(e[1], 6000000.0);
}

// Builds the document in the order the writer needs: New gives it a path, the map is then named
// and filled, and Save writes it. The result is then read by the helper and, once converted, by a
// map server.
TEST_F(CacheHost, AMapDocumentCanBeWrittenAsMxd) {
  const fs::path cache = WriteTraditionalCache(in.path());
  win::ComPtr<host::IRasterDataset> dataset;
  ASSERT_EQ(OpenByName(cache, &dataset), win::S_OK);
  win::ComPtr<host::ILayerFactory> factory;
  win::ComPtr<host::IArray> layers;
  ASSERT_EQ(win::CoCreate(host::CLSID_LayerFactory, &factory), win::S_OK);
  ASSERT_EQ(factory->CreateLayersFromName(dataset.get(), layers.put()), win::S_OK);
  win::ComPtr<win::IUnknown> first;
  layers->get_Element(0, first.put());
  auto layer = first.As<host::IMELayer>();

  const fs::path document = in / "Temp.mxd";
  win::ComPtr<host::IMapDocumentWriter> writer;
  ASSERT_EQ(win::CoCreate(host::CLSID_MapDocumentWriter, &writer), win::S_OK);
  ASSERT_EQ(writer->New(U16(document).c_str()), win::S_OK);
  win::ComPtr<host::IMapEditor> map;
  ASSERT_EQ(writer->get_Map(map.put()), win::S_OK);
  map->put_Name(u"Roads");
  ASSERT_EQ(map->AddLayer(layer.get()), win::S_OK);
  ASSERT_EQ(writer->Save(), win::S_OK);
  // The file parses as JSON in spite of its ending, and its "type" member marks it as a map.
  EXPECT_EQ(ReadJson(document)["type"], "KestMap");

  // It opens as a map document and turns into a map service document a map server loads.
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(U16(document).c_str()), win::S_OK);
  host::BString mapName;
  helper.GetMapName(mapName.put());
  EXPECT_EQ(mapName.view(), u"Roads");
  const fs::path service = in / "Temp.msd";
  ASSERT_EQ(helper.SaveMapAs(U16(service).c_str(), 5, win::VARIANT_TRUE, 0), win::S_OK);
  helper.CloseMap(370);
  win::ComPtr<host::IMapServer> server;
  ASSERT_EQ(win::CoCreate(host::CLSID_MapServer, &server), win::S_OK);
  EXPECT_EQ(server->LoadDocument(U16(service).c_str()), win::S_OK);

  // A ".mxd" holding another kind of document does not open as a map.
  WriteText(in / "Layers.mxd", R"({"type": "KestLayerFile", "layers": [], "definitions": []})");
  // The text below is valid JSON under the right extension, so only its "type" can be the reason
  // for the refusal.
  host::LayerMapHelperClass other;
  EXPECT_EQ(other.OpenMap(U16(in / "Layers.mxd").c_str()), kInvalidData);
}

}  // namespace
