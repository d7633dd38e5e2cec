// Layer packages of layers loaded from layer files, as a host hands them over: what the package
// holds with its data and for older releases, the schema-only form with one schema package per
// release folder, the item's description, and what a user keeps when a build is refused, fails
// or is stopped half-way.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/LayerFiles.h"
#include "engine/Settings.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/objects/Hooks.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/plotvane/CIM.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;
using win::ComPtr;
using Json = nlohmann::json;

fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// The text of the first element of that name in an item file ("" when it has none).
std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// Every file below root with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).generic_string()] = e.is_regular_file() ? ReadFile(e.path()) : "/";
  return out;
}

// The top-level folders of a package's file names.
std::set<std::string> TopFolders(const std::set<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names)
    if (n.find('/') != std::string::npos) out.insert(n.substr(0, n.find('/')));
  return out;
}

std::string VersionText(kest::kestTerrixVersion release) {
  return host::XmlNamespaceUtil::GetJSONDocumentVersion(release).ToUtf8();
}

// The layers of a parcel survey on the sample's geodatabase, described and credited.
const char* kParcelsFile = R"({"type": "KestLayerFile", "layers": ["kest:layer/parcels"], "definitions": [
  {"uri": "kest:layer/parcels", "type": "layer", "kind": "feature", "name": "Parcels",
   "description": "Parcels of the old town.", "credits": "City survey",
   "dataSource": {"path": "../data/city.geodatabase", "dataset": "parcels"}, "spatialReference": 4326,
   "extent": {"xmin": 8.531, "ymin": 47.361, "xmax": 8.545, "ymax": 47.373}}]})";
const char* kRoadsFile = R"({"type": "KestLayerFile", "layers": ["kest:layer/roads"], "definitions": [
  {"uri": "kest:layer/roads", "type": "layer", "kind": "feature", "name": "Roads", "description": "Main roads.",
   "credits": "Road office", "dataSource": {"path": "../data/roads.geojson"}, "spatialReference": 4326,
   "extent": {"xmin": 8.528, "ymin": 47.36, "xmax": 8.56, "ymax": 47.384}}]})";

class LayerPackage : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    RegisterSystemLibrary();
    host::ClearRecordedConsolidations();
    CopySample(copy.path());
    WriteText(parcels, kParcelsFile);
    WriteText(roads, kRoadsFile);
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // The top-level layers of the layer files, in order, as a host loads them.
  ComPtr<host::IArray> LayersOf(const std::vector<fs::path>& files) {
    ComPtr<host::IArray> all;
    EXPECT_EQ(win::CoCreate(host::CLSID_Array, &all), win::S_OK);
    for (const fs::path& file : files) {
      ComPtr<host::IArray> top, flat;
      EXPECT_EQ(kest::LoadLayerFileDefinitions(host::String(U16(file)), top.put(), flat.put(), nullptr, nullptr, false,
                                               nullptr, nullptr, nullptr),
                win::S_OK)
          << file;
      win::LONG n = 0;
      if (top) top->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        ComPtr<win::IUnknown> layer;
        top->get_Element(i, layer.put());
        all->Add(layer.get());
      }
    }
    return all;
  }
  ComPtr<host::IArray> TwoLayerFiles() { return LayersOf({transit, parcels}); }

  win::HRESULT Package(host::IArray* layers, host::IPropertySet* options, host::ITrackCancel* tracker = nullptr,
                       const fs::path& path = {}) {
    return b.Interface()->PackageLayers(layers, B(path.empty() ? package : path).get(), options, tracker);
  }

  win::ComPtr<host::IPropertySet> SchemaOnly(std::initializer_list<win::LONG> releases) {
    auto options = NewOptions();
    SetBool(options.get(), u"SchemaOnly", win::VARIANT_TRUE);
    SetObject(options.get(), u"Versions", Releases(releases).get());
    return options;
  }

  // The package holds only what it was built from: no staging folder of either stage is left,
  // and nothing new in the temporary folder.
  void ExpectOnlyThePackage() {
    EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{package.filename().string()});
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  TempDir copy, out, x;
  fs::path transit = copy / "City" / "Transit.lyrx";
  fs::path parcels = copy / "City" / "Parcels.lyrx";
  fs::path roads = copy / "City" / "Roads.lyrx";
  fs::path package = out / "Layers.lpkx";
  Object b;
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

}  // namespace

// The layers and their data, for the current release and, when asked, for an older one that
// has a folder of its own. Neither the release list an existing "LPK" key gives ([4]) nor one
// the caller gives leaves a package without its layers.
TEST_F(LayerPackage, TwoLayerFilesArePackagedWithTheirData) {
  struct Case {
    const char* name;
    std::function<ComPtr<host::IPropertySet>()> options;
    const char* folder;  // the release folder that holds the layer files
  } cases[] = {
      {"options", [] { return NewOptions(); }, "p30"},
      {"release list [4]",
       [] {
         auto o = NewOptions();
         SetObject(o.get(), u"Versions", Releases({4}).get());
         return o;
       },
       "p30"},
      {"release list [101]",
       [] {
         auto o = NewOptions();
         SetObject(o.get(), u"Versions", Releases({101}).get());
         return o;
       },
       "p11"},
      {"no options, an LPK key without values",
       [] {
         MakeUserKey(kest::kLayerPackageSettingsKey);
         return ComPtr<host::IPropertySet>();
       },
       "p30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(x.path() / "unpacked");
    auto options = c.options();
    ASSERT_EQ(Package(TwoLayerFiles().get(), options.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    ExpectOnlyThePackage();

    const std::set<std::string> names = ArchiveFileNames(package);
    const std::string folder = c.folder;
    EXPECT_EQ(TopFolders(names), (std::set<std::string>{"kestinfo", "commondata", folder}));
    for (const std::string& name : {folder + "/Transit stops.lyrx", folder + "/Parcels.lyrx",
                                    std::string("commondata/city.geodatabase"), std::string("commondata/stops.csv"),
                                    std::string("commondata/stops_1.csv"), std::string("kestinfo/item.pkinfo"),
                                    std::string("kestinfo/iteminfo.xml")})
      EXPECT_EQ(names.count(name), 1u) << name;

    // Unpacked, the layer files open and their layers draw from the package's own data.
    ASSERT_TRUE(ExtractArchive(package, x.path() / "unpacked"));
    const fs::path root = fs::canonical(x.path() / "unpacked");
    for (const char* file : {"Transit stops.lyrx", "Parcels.lyrx"}) {
      ComPtr<host::IArray> top, flat;
      ASSERT_EQ(kest::LoadLayerFileDefinitions(host::String(U16(root / folder / file)), top.put(), flat.put(), nullptr,
                                               nullptr, false, nullptr, nullptr, nullptr),
                win::S_OK);
      win::LONG n = 0;
      flat->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        ComPtr<win::IUnknown> layer;
        flat->get_Element(i, layer.put());
        auto data = layer.As<host::IDataLayer>();
        if (!data) continue;  // the group
        host::BString path;
        data->get_DataSourcePath(path.put());
        const fs::path source = fs::weakly_canonical(path.ToString().ToUtf8());
        EXPECT_EQ(source.string().rfind((root / "commondata").string(), 0), 0u) << source;
        EXPECT_TRUE(fs::exists(source)) << source;
      }
    }
    EXPECT_EQ(Element(ReadFile(root / "kestinfo" / "item.pkinfo"), "type"), "Layer Package");
  }
}

// Without options the "LPK" key chooses the schema-only variant with "SchemaOnlyPackage" 1 only.
TEST_F(LayerPackage, TheRegistryChoosesTheSchemaOnlyVariant) {
  for (win::DWORD value : {1u, 2u}) {
    SCOPED_TRACE(value);
    SetUserDword(kest::kLayerPackageSettingsKey, u"SchemaOnlyPackage", value);
    ASSERT_EQ(Package(TwoLayerFiles().get(), nullptr), win::S_OK);
    const std::set<std::string> names = ArchiveFileNames(package);
    EXPECT_EQ(names.count("p30/Connection.lut"), value == 1 ? 1u : 0u);
    EXPECT_EQ(names.count("commondata/city.geodatabase"), value == 1 ? 0u : 1u);
  }
}

// Schema-only: one schema package per release folder, written for that folder's release, the
// current release's folder too unless a release of the list wrote it; the current folder goes
// when the list names no release of the current generation. The data, and the stage it was
// consolidated into, are gone; the caller's user files come along.
TEST_F(LayerPackage, SchemaOnlyWritesOneSchemaPackagePerReleaseFolder) {
  struct Case {
    const char* name;
    std::initializer_list<win::LONG> releases;
    std::map<std::string, kest::kestTerrixVersion> folders;  // folder -> the release its files are for
  } cases[] = {
      {"[101]", {101}, {{"p11", 101}}},
      {"[101, 370]", {101, 370}, {{"p11", 101}, {"p30", 370}}},
      {"[301]: the current folder, written once", {301}, {{"p30", 301}}},
      {"[200, 205, 101]: one package per folder, the first code wins", {200, 205, 101}, {{"p20", 200}, {"p11", 101}}},
  };
  const std::string sourceGeodatabase = ReadFile(copy / "data" / "city.geodatabase");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(x.path() / "unpacked");
    auto options = SchemaOnly(c.releases);
    ComPtr<host::IStringArray> userData;
    ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
    userData->Add(U16(copy / "data" / "parks.csv").c_str());
    SetObject(options.get(), u"UserData", userData.get());

    ASSERT_EQ(Package(TwoLayerFiles().get(), options.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    ExpectOnlyThePackage();

    const std::set<std::string> names = ArchiveFileNames(package);
    std::set<std::string> expectedTop{"kestinfo", "commondata"};
    for (const auto& [folder, release] : c.folders) expectedTop.insert(folder);
    EXPECT_EQ(TopFolders(names), expectedTop);
    // No data: the only file beside the release folders is the caller's.
    for (const std::string& name : names)
      EXPECT_TRUE(name.rfind("commondata/", 0) != 0 || name == "commondata/userdata/parks.csv") << name;

    ASSERT_TRUE(ExtractArchive(package, x.path() / "unpacked"));
    for (const auto& [folder, release] : c.folders) {
      SCOPED_TRACE(folder);
      const fs::path root = x.path() / "unpacked" / folder;
      EXPECT_EQ(TreeOf(root), (std::set<std::string>{"dbschema.xml", "Parcels.lyrx", "GSLayers/",
                                                     "GSLayers/Parcels.lyrx", "GSLayers/Transit stops.lyrx",
                                                     "Connection.lut"}));
      // The schema of the parcels' geodatabase, exported from its empty copy.
      const std::string schema = ReadFile(root / "dbschema.xml");
      EXPECT_NE(schema.find("name=\"parcels\""), std::string::npos);
      EXPECT_NE(schema.find("name=\"owners\""), std::string::npos);
      for (const fs::path& file : {root / "Parcels.lyrx", root / "GSLayers" / "Parcels.lyrx",
                                   root / "GSLayers" / "Transit stops.lyrx"})
        EXPECT_EQ(Json::parse(ReadFile(file)).value("version", ""), VersionText(release)) << file;
    }
  }
  EXPECT_EQ(ReadFile(copy / "data" / "city.geodatabase"), sourceGeodatabase);
}

// The description: the first layer's; for several layers that are not uploaded the caller's
// "PackageDescription"; the caller's own text over either. Credits are the first layer's. An
// uploaded package keeps the first layer's description in its item files and gives the portal
// item none.
TEST_F(LayerPackage, TheDescriptionComesFromTheFirstLayerOrTheCaller) {
  kest::test::TestPortal portal;
  portal.SignInThroughEnvironment();
  win::hooks::UseTestClock(1700000000000);  // the status polls
  struct Case {
    const char* name;
    bool threeLayers;
    bool upload;
    std::optional<std::u16string> packageDescription;
    const char16_t* override;
    const char* description;        // in the item files
    const char* portalDescription;  // of the portal item, when uploaded
  } cases[] = {
      {"one layer", false, false, u"Given", u"", "Parcels of the old town.", nullptr},
      {"three layers, none given", true, false, std::nullopt, u"", "", nullptr},
      {"three layers, given", true, false, u"Given", u"", "Given", nullptr},
      {"three layers, set on the object", true, false, u"Given", u"Set", "Set", nullptr},
      {"three layers, uploaded", true, true, u"Given", u"", "Parcels of the old town.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(x.path() / "unpacked");
    Object object;
    host::BString override(c.override);
    object->put_Description(override.get());
    auto options = NewOptions();
    if (c.packageDescription) SetText(options.get(), u"PackageDescription", *c.packageDescription);
    if (c.upload) {
      SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
      SetText(options.get(), u"TargetURL", kest::test::U16(portal.BaseUrl()));
      SetText(options.get(), u"UserName", u"portal.user");
    }
    auto layers = c.threeLayers ? LayersOf({parcels, roads, transit}) : LayersOf({parcels});
    ASSERT_EQ(object.Interface()->PackageLayers(layers.get(), B(package).get(), options.get(), nullptr), win::S_OK);

    fs::path archive = package;
    if (c.upload) {
      ASSERT_EQ(portal.Items().size(), 1u);
      const auto item = portal.Items().back();
      EXPECT_EQ(item.type, 1);
      EXPECT_EQ(item.fields.at("description"), c.portalDescription);
      EXPECT_EQ(item.fields.at("accessInformation"), "City survey");
      archive = x.path() / "uploaded.lpkx";
      kest::test::WriteFile(archive, item.bytes);
    }
    ASSERT_TRUE(ExtractArchive(archive, x.path() / "unpacked"));
    const std::string info = ReadFile(x.path() / "unpacked" / "kestinfo" / "iteminfo.xml");
    EXPECT_EQ(Element(info, "description"), c.description);
    EXPECT_EQ(Element(info, "accessinformation"), "City survey");
    EXPECT_EQ(Element(info, "title"), "Layers");
  }
}

// A package path that is a file the build reads is refused before anything is written: a layer
// file, another spelling or a hard link of it, a data source, a user file; so is one without a
// base name.
TEST_F(LayerPackage, NoPackageIsWrittenOverWhatTheLayersAreReadFrom) {
  fs::create_hard_link(transit, copy / "City" / "Transit link.lyrx");
  const struct {
    const char* name;
    fs::path target;
  } cases[] = {
      {"a layer file", parcels},
      {"the other layer file, spelled otherwise", copy / "City" / ".." / "City" / "Transit.lyrx"},
      {"a hard link of a layer file", copy / "City" / "Transit link.lyrx"},
      {"a data source", copy / "data" / "bus" / "stops.csv"},
      {"a geodatabase", copy / "data" / "city.geodatabase"},
      {"a user file", copy / "data" / "parks.csv"},
      {"no base name", copy / "City" / ".lpkx"},
  };
  const auto before = Snapshot(copy.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    ComPtr<host::IStringArray> userData;
    ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
    userData->Add(U16(copy / "data" / "parks.csv").c_str());
    SetObject(options.get(), u"UserData", userData.get());
    EXPECT_EQ(Package(TwoLayerFiles().get(), options.get(), nullptr, c.target), win::E_INVALIDARG);
    EXPECT_EQ(Snapshot(copy.path()), before);
  }
  EXPECT_TRUE(host::RecordedConsolidations().empty());
  EXPECT_EQ(Package(nullptr, NewOptions().get()), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageLayers(TwoLayerFiles().get(), nullptr, NewOptions().get(), nullptr),
            win::E_INVALIDARG);
}

// A build that fails keeps the package an earlier build left at its path, and removes every
// staging folder it made, the schema packages' second stage and the consolidation's first.
TEST_F(LayerPackage, AFailedBuildKeepsTheEarlierPackageAndLeavesNoStage) {
  ASSERT_EQ(Package(TwoLayerFiles().get(), NewOptions().get()), win::S_OK);
  const std::string earlier = ReadFile(package);
  struct Case {
    const char* name;
    bool schemaOnly;
    std::function<void()> arm;
    win::HRESULT expected;
  } cases[] = {
      {"the consolidation fails", false,
       [] { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateLayers", 1, host::E_CONSOLIDATE_COPY_FAILED); },
       host::E_CONSOLIDATE_COPY_FAILED},
      {"the schema package writer cannot be made", true,
       [] { win::hooks::FailClassCreation(kest::CLSID_FeatureDefinitionPackageManagerX, win::E_OUTOFMEMORY); },
       win::E_FAIL},
      {"the schema package writer fails", true,
       [] {
         host::hooks::FailNthCall("XMLWorkspaceExporter.ExportWorkspace", 1,
                                  win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
       },
       win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = c.schemaOnly ? SchemaOnly({101}) : NewOptions();
    if (!c.schemaOnly) SetObject(options.get(), u"Versions", Releases({101}).get());
    c.arm();
    EXPECT_EQ(Package(TwoLayerFiles().get(), options.get()), c.expected);
    win::hooks::ResetAll();
    EXPECT_TRUE(ReadFile(package) == earlier) << "the earlier package changed";
    ExpectOnlyThePackage();
  }
}

// Stopped at any question of the tracker, a build ends with E_ABORT and leaves nothing of its
// own: no staging folder of either stage, nothing in the temporary folder, and the package an
// earlier build left at its path as it was.
TEST_F(LayerPackage, AnInterruptAtAnyPointLeavesNothing) {
  for (bool schemaOnly : {false, true}) {
    SCOPED_TRACE(schemaOnly ? "schema only" : "with data");
    auto options = [&] { return schemaOnly ? SchemaOnly({101}) : NewOptions(); };
    Tracker whole;
    ASSERT_EQ(Package(TwoLayerFiles().get(), options().get(), whole.tracker.get()), win::S_OK);
    const std::string earlier = ReadFile(package);
    const int questions = whole.tracker->QuestionCount();
    ASSERT_GT(questions, 10);
    for (int k = 1; k <= questions; ++k) {
      SCOPED_TRACE(k);
      Tracker t;
      t.tracker->AnswerAt(k, win::VARIANT_FALSE);
      EXPECT_EQ(Package(TwoLayerFiles().get(), options().get(), t.tracker.get()), win::E_ABORT);
      ExpectOnlyThePackage();
      EXPECT_TRUE(ReadFile(package) == earlier) << "the earlier package changed";
    }
  }
}

// A user file that cannot be carried into the schema packages' stage fails the build.
TEST_F(LayerPackage, AUserFileThatCannotBeCarriedFailsASchemaOnlyBuild) {
  auto options = SchemaOnly({});
  ComPtr<host::IStringArray> userData;
  ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
  userData->Add(U16(copy / "data" / "parks.csv").c_str());
  SetObject(options.get(), u"UserData", userData.get());
  ASSERT_EQ(Package(TwoLayerFiles().get(), options.get()), win::S_OK);
  const int copies = win::hooks::CallCount("CopyFileW");
  fs::remove(package);
  // The last copy of a build is the user file's into the second stage.
  win::hooks::ResetAll();
  win::hooks::FailNthCall("CopyFileW", copies, win::ERROR_DISK_FULL);
  EXPECT_EQ(Package(TwoLayerFiles().get(), options.get()), win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
}

// The build's entries in the sharing log of a sharing job, in order.
TEST_F(LayerPackage, TheSharingLogFollowsTheBuild) {
  TempDir job;
  WriteText(job / "SharingInfo.json", R"({"jobId": "job-7"})");
  auto entries = [&] {
    std::vector<std::pair<Json, Json>> list;  // code or message, status
    std::string log = ReadFile(job / "SharingLog.txt");
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      Json entry = Json::parse(log.substr(start, end - start));
      if (entry["source"] == "Bundlewright::PackageLayers()")
        list.emplace_back(entry.contains("code") ? entry["code"] : entry["message"], entry["status"]);
      start = end == std::string::npos ? log.size() : end + 1;
    }
    fs::remove(job / "SharingLog.txt");
    return list;
  };
  auto options = NewOptions();
  SetText(options.get(), u"CallingModule", u"SharingService");
  SetText(options.get(), u"SharingFolder", U16(job.path()));
  ASSERT_EQ(Package(TwoLayerFiles().get(), options.get()), win::S_OK);
  const std::vector<std::pair<Json, Json>> built{{10150, 3}, {10139, 3}, {10151, 3}, {10160, 3},
                                                 {10152, 3}, {10153, 3}, {10057, 3}, {10148, 3}};
  EXPECT_EQ(entries(), built);

  host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateLayers", 1, host::E_CONSOLIDATE_DATA_NOT_FOUND);
  EXPECT_EQ(Package(TwoLayerFiles().get(), options.get()), host::E_CONSOLIDATE_DATA_NOT_FOUND);
  const auto failed = entries();
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed.back().first, "A data source that the document references was not found.");
  EXPECT_EQ(failed.back().second, 6);
}

// The portal item's extent: the union of the layers' extents in WGS 1984, or for a schema-only
// package, which has no data to measure, the caller's "Extent" (none: all zero).
TEST_F(LayerPackage, TheUploadedItemTakesTheLayersOrTheCallersExtent) {
  kest::test::TestPortal portal;
  portal.SignInThroughEnvironment();
  win::hooks::UseTestClock(1700000000000);  // the status polls
  ComPtr<host::IEnvelope> given;
  ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &given), win::S_OK);
  ASSERT_EQ(given->PutCoords(8.5, 47.3, 8.6, 47.4), win::S_OK);
  ComPtr<host::ISpatialReferenceFactory> factory;
  ComPtr<host::ISpatialReference> wgs84;
  ASSERT_EQ(win::CoCreate(host::CLSID_SpatialReferenceFactory, &factory), win::S_OK);
  ASSERT_EQ(factory->CreateSpatialReference(4326, wgs84.put()), win::S_OK);
  ASSERT_EQ(given->putref_SpatialReference(wgs84.get()), win::S_OK);
  struct Case {
    const char* name;
    bool schemaOnly;
    bool extent;
    std::vector<double> expected;
  } cases[] = {
      {"with data", false, false, {8.531, 47.361, 8.548, 47.377}},
      {"schema only, an extent given", true, true, {8.5, 47.3, 8.6, 47.4}},
      {"schema only, no extent", true, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = c.schemaOnly ? SchemaOnly({}) : NewOptions();
    SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
    SetText(options.get(), u"TargetURL", kest::test::U16(portal.BaseUrl()));
    SetText(options.get(), u"UserName", u"portal.user");
    if (c.extent) SetObject(options.get(), u"Extent", given.get());
    ASSERT_EQ(Package(TwoLayerFiles().get(), options.get()), win::S_OK);
    const std::string extent = portal.Items().back().fields.at("extent");
    std::vector<double> got;
    for (size_t start = 0; start <= extent.size();) {
      size_t comma = extent.find(',', start);
      got.push_back(std::stod(extent.substr(start, comma - start)));
      start = comma == std::string::npos ? extent.size() + 1 : comma + 1;
    }
    ASSERT_EQ(got.size(), 4u) << extent;
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << extent;
  }
}

// A schema-only consolidation stages each geodatabase the layers use as an empty copy of its
// schema, once, and the staged layer files point at it; no other data is staged.
TEST_F(LayerPackage, TheSchemaOnlyConsolidationStagesEmptyGeodatabases) {
  auto layers = LayersOf({parcels, transit, roads});
  host::ConsolidateProjectClass consolidation;
  const win::VARIANT_BOOL T = win::VARIANT_TRUE, F = win::VARIANT_FALSE;
  const fs::path stage = x.path() / "stage";
  ASSERT_EQ(consolidation.ConsolidateLayers(layers.get(), T, T, U16(stage).c_str(), nullptr, F, F, T, F, F, F, u"", F,
                                            nullptr, nullptr, nullptr, nullptr),
            win::S_OK);
  EXPECT_EQ(TreeOf(stage / "commondata"), std::set<std::string>{"city.geodatabase"});
  // The tables of a geodatabase with their row counts (python3's sqlite3 as the checker).
  auto tables = [](const fs::path& geodatabase) {
    std::string rows;
    EXPECT_EQ(kest::test::Run("python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                              "print(sorted((t, c.execute('select count(*) from \\\"%s\\\"' % t).fetchone()[0]) "
                              "for (t,) in c.execute(\\\"select name from sqlite_master where type = 'table' "
                              "and name not like 'KEST_%'\\\")))\" " +
                                  Quote(geodatabase),
                              &rows),
              0)
        << rows;
    return rows;
  };
  const std::string source = tables(copy / "data" / "city.geodatabase");
  ASSERT_NE(source.find("('parcels', "), std::string::npos) << source;
  std::string empty = source;
  for (size_t at = 0; (at = empty.find("', ", at)) != std::string::npos;) {
    at += 3;
    empty.replace(at, empty.find(')', at) - at, "0");
  }
  EXPECT_NE(empty, source);  // the source has rows to leave out
  EXPECT_EQ(tables(stage / "commondata" / "city.geodatabase"), empty);
  const Json staged = Json::parse(ReadFile(stage / "p30" / "Parcels.lyrx"));
  const Json& reference = staged["definitions"][0]["dataSource"];
  EXPECT_EQ(reference["path"], "../commondata/city.geodatabase");
  EXPECT_EQ(reference["dataset"], "parcels");
  EXPECT_EQ(reference.value("schemaOnly", false), true);
}
