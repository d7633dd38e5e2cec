// Mobile map and mobile scene packages of several maps: the mobile definitions and service items
// of vector data, the item-information version the consolidation's capability flags choose,
// locators listed by their place in the package, transportation networks prepared in every
// geodatabase of the stage, and the current-release folder of each kind.

#include "tests/builders/test_multimap_fixtures.h"

#include <functional>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Builds packages of several maps through PackageMaps and inspects the finished archives from
// outside: 7z names the archive type, the extracted JSON and XML are parsed, and the geodatabases
// are queried with SQLite. What the host was asked to do is read from its recorded calls and
// messages. Those records and the armed failures outlive a single build, so a test that builds
// more than once clears or resets them where a later check depends on it. Later builds within a
// test use a new builder object.
constexpr win::VARIANT_BOOL T = win::VARIANT_TRUE;

// Cuts the value out of the first "Type = " line of the 7z listing. With the marker at 10 and the
// line end at 20, the text starts at 17 and is 20 - 10 - 7 = 3 characters long, as in "zip". A
// listing without the marker gives an empty string, which fails the comparison in the caller.
std::string ArchiveType(const fs::path& archive) {
  std::string listing;
  kest::test::Run("7z l -slt " + Quote(archive), &listing);
  const size_t at = listing.find("Type = ");
  return at == std::string::npos ? "" : listing.substr(at + 7, listing.find('\n', at) - at - 7);
}

// "p30/Parks.mapx" counts as "p30". A file at the root has no slash, so find returns npos and the
// whole name is kept. The set folds the many files of one folder into one entry.
std::set<std::string> TopLevel(const fs::path& archive) {
  std::set<std::string> out;
  for (const std::string& name : ArchiveFileNames(archive)) out.insert(name.substr(0, name.find('/')));
  return out;
}

// The first address locator the host offers in folder.
win::ComPtr<host::ILocator> AddressLocator(const fs::path& folder) {
  win::ComPtr<host::ILocatorWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory), win::S_OK);
  win::ComPtr<host::ILocatorWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(folder).c_str(), workspace.put()), win::S_OK);
  win::ComPtr<host::IArray> all;
  EXPECT_EQ(workspace->GetLocators(host::kLocatorKindSingle, u"Address", all.put()), win::S_OK);
  win::ComPtr<win::IUnknown> first;
  // The result of get_Element is not looked at: with an empty array first stays null and the
  // function returns a null pointer, which the callers assert on before use.
  if (all) all->get_Element(0, first.put());
  return first ? first.As<host::ILocator>() : win::ComPtr<host::ILocator>();
}

// Writes a locator definition together with the data file it names. stem() drops just the last
// extension, so "Main.local.loc" is paired with "Main.local.lox". Format 2 stands for the newer
// format in the version check further down.
void WriteLocator(const fs::path& path, const std::string& name, int format = 1) {
  WriteText(path, Json{{"type", "KestLocator"}, {"name", name}, {"role", "Address"}, {"format", format},
                       {"files", Json::array({Json{{"path", path.stem().string() + ".lox"}}})}}
                      .dump());
  WriteText(path.parent_path() / (path.stem().string() + ".lox"), "b\t1\t2\na\t3\t4\n");
}

// Takes plain IUnknown pointers so that a list can also hold an object that is no locator.
win::ComPtr<host::IArray> Objects(const std::vector<win::IUnknown*>& objects) {
  win::ComPtr<host::IArray> array;
  EXPECT_EQ(win::CoCreate(host::CLSID_Array, &array), win::S_OK);
  for (win::IUnknown* o : objects) array->Add(o);
  return array;
}

using MultiMapMobile = MultiMapTest;

TEST_F(MultiMapMobile, AMobileMapPackageOfVectorData) {
  package = out / "Town.mmpk";
  // Vector data 3 is what brings the mobile definitions and the zip format; the other values tried
  // below give a 7z archive without definitions.
  ASSERT_EQ(Package(MobileOptions(3).get()), win::S_OK);
  EXPECT_EQ(ArchiveType(package), "zip");
  // Read from its root: the maps with their definitions, one geodatabase, the mirror file.
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"Downtown.mapx", "Downtown.mmap", "Parks.mapx", "Parks.mmap",
                                                      "Downtown.geodatabase", "commondata", "kestinfo", "Town.info"}));
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // The mirror file has to begin directly with its JSON object, with no byte order mark or other
  // prefix.
  EXPECT_EQ(ReadFile(x / "Town.info").front(), '{');
  const Json definition = Json::parse(ReadFile(x / "Parks.mmap"));
  EXPECT_EQ(definition["type"], "KestMobileMap");
  // The Parks map points at "Downtown.geodatabase" because both maps share the one stage
  // geodatabase, which carries the first map's name.
  EXPECT_EQ(definition["map"]["layers"][0]["serviceItemWorkspace"], "Downtown.geodatabase");
  // Both maps' layers and tables have their service items, each map under its index.
  EXPECT_EQ(QueryDatabase(x / "Downtown.geodatabase",
                          "SELECT DatasetName, MapName, MapId FROM GDB_ServiceItems ORDER BY OBJECTID"),
            Json::parse(R"([["roads", "Downtown", 0], ["parks", "Downtown", 0], ["parcels", "Downtown", 0],
                            ["owners", "Downtown", 0], ["parks", "Parks", 1], ["roads", "Parks", 1]])"));
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Mobile Map Package");
  const std::vector<std::string> keywords = TypeKeywords(info);
  // Compares the last six keywords, in order; what comes before them is left open. The iterator
  // arithmetic needs a list of at least six.
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 6, keywords.end()),
            (std::vector<std::string>{"Mobile Map Package", "Map", "2D", "Terrix Pro", "mmpk", "Mobile"}));
  EXPECT_EQ(OnlyConsolidation().keyword, u"OLM:VECTORONLY:BASEMAP:DELETEFIELDS:READONLY");

  // The exporter's warning about the raster layer went to the host as one warning message.
  std::vector<host::RaisedGPMessage> warnings;
  for (const auto& m : host::ListedGPMessages())
    if (m.code == 24089) warnings.push_back(m);
  // The raster layer belongs to one of the two maps, so a second warning would mean that it was
  // reported twice.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].type, host::kGPMessageWarning);
  EXPECT_NE(warnings[0].text.find(u"Layer \"Elevation\""), std::u16string::npos);
  // The package has to be the sole entry of the output folder: nothing of the staging may stay
  // beside it.
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Town.mmpk"});
}

TEST_F(MultiMapMobile, AMobileScenePackageOfVectorData) {
  package = out / "Town.mspk";
  auto options = MobileOptions(3);
  SetBool(options.get(), u"IsMobileScenePackage", T);
  // Adds the seventh keyword, "Published Scene", at the end of the list checked below.
  SetBool(options.get(), u"PublishedMap", T);
  ASSERT_EQ(Package(options.get()), win::S_OK);
  EXPECT_EQ(ArchiveType(package), "zip");
  const std::set<std::string> top = TopLevel(package);
  // The definitions of a scene package end in ".mscene" and take the place of the ".mmap" files,
  // rather than being added to them.
  EXPECT_TRUE(top.count("Downtown.mscene") && top.count("Parks.mscene") && !top.count("Parks.mmap"));
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(Json::parse(ReadFile(x / "Parks.mscene"))["type"], "KestMobileScene");
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Mobile Scene Package");
  const std::vector<std::string> keywords = TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml"));
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 7, keywords.end()),
            (std::vector<std::string>{"Mobile Scene Package", "Scene", "3D", "Terrix Pro", "mspk", "Mobile",
                                      "Published Scene"}));
  EXPECT_TRUE(fs::exists(x / "Town.info"));
}

TEST_F(MultiMapMobile, OtherVectorDataNeedsNoDefinitionsAndTheirFailureNeverDecides) {
  // Has to be set before the builds, because the two log lines checked at the end of the test are
  // collected while the cases run.
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  struct Case {
    const char* name;
    int vectorData;
    std::function<void()> arm;
    // The format follows the vector data asked for, not the outcome: when the definitions fail to
    // load, the archive is still a zip, merely without the ".mmap" files.
    std::string archive;
    bool definitions;
  };
  const Case cases[] = {
      {"vector data 1", 1, [] {}, "7z", false},
      {"vector data 0", 0, [] {}, "7z", false},
      {"the definitions fail", 3, [] { host::hooks::FailEveryCall("CIMMapDocument.LoadFromJSON", win::E_OUTOFMEMORY); },
       "zip", false},
      {"the vector data cannot be compressed", 3,
       [] { host::hooks::FailEveryCall("CompressFileGeodatabaseData.Execute", win::E_ACCESSDENIED); }, "zip", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    const fs::path target = place / "Town.mmpk";
    c.arm();
    Object fresh;
    ASSERT_EQ(Package(fresh, {downtown, parks}, target, MobileOptions(c.vectorData).get()), win::S_OK);
    // Disarms the case's failure before the next build; FailEveryCall would otherwise carry over
    // into the following case.
    win::hooks::ResetAll();
    EXPECT_EQ(ArchiveType(target), c.archive);
    EXPECT_EQ(TopLevel(target).count("Parks.mmap"), c.definitions ? 1u : 0u);
    // The geodatabase is expected in all four cases, including the one where its compression was
    // refused.
    EXPECT_EQ(TopLevel(target).count("Downtown.geodatabase"), 1u);
  }
  // Both failures leave the build successful, so the log is where they can be seen.
  const std::string log = ReadFile(fs::path(kest::PackagerLogPath().ToUtf8()));
  EXPECT_NE(log.find("Unable to create GDB_ServiceItems table\r\n"), std::string::npos);
  EXPECT_NE(log.find("Unable to compress vector data\r\n"), std::string::npos);
}

TEST_F(MultiMapMobile, TheCapabilityFlagsChooseTheItemInformationVersion) {
  // Flag n of the consolidation goes to MakeItemInfo as: 1 mobileMapKind6, 2 mobileMapKind4,
  // 3 versionStepTwo, 4 versionStep, 5 mobileSceneKind2, 6 mobileMapKind3.
  struct Case {
    const char* name;
    bool scene;
    std::vector<int> flags;
    // For maps, flag 2 outranks 1, and 1 outranks 6. Without any of them the version starts at
    // 2.2; flag 4 moves it to 3.0, and 3 together with 4 to 4.0. Scenes start at 1.0 and step to
    // 2.0 and 3.0, unless flag 5 fixes them at 2.0.
    std::string version;
  };
  const Case cases[] = {
      {"a map, no flag", false, {}, "2.2"},
      {"1: kind 6", false, {1}, "1.0"},
      {"2: kind 4", false, {2}, "2.3"},
      {"3 alone takes no step", false, {3}, "2.2"},
      {"4: one step", false, {4}, "3.0"},
      {"3 and 4: the second step", false, {3, 4}, "4.0"},
      {"5 is for scenes", false, {5}, "2.2"},
      {"6: kind 3", false, {6}, "3.0"},
      {"6 and the steps: kind 3 takes none", false, {6, 3, 4}, "3.0"},
      {"6 and 1: kind 6", false, {6, 1}, "1.0"},
      {"2 wins over 1 and 6", false, {1, 2, 6}, "2.3"},
      {"a scene, no flag", true, {}, "1.0"},
      {"a scene, 4: one step", true, {4}, "2.0"},
      {"a scene, 3 and 4: two steps", true, {3, 4}, "3.0"},
      {"a scene, 5: kind 2, no step", true, {5, 3, 4}, "2.0"},
      {"a scene ignores the map flags", true, {1, 2, 6}, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<bool, 6> flags{};
    // The flags are numbered from 1 and the array from 0: {3, 4} sets elements 2 and 3.
    for (int f : c.flags) flags[f - 1] = true;
    // Replaces the flags of the previous case as a whole, so none leak from case to case; TearDown
    // withdraws them after the test.
    host::SetMapCapabilities(flags);
    auto options = MobileOptions(1);
    if (c.scene) SetBool(options.get(), u"IsMobileScenePackage", T);
    TempDir place, read;
    Object fresh;
    ASSERT_EQ(Package(fresh, {downtown, parks}, place / "Town.pkg", options.get()), win::S_OK);
    ASSERT_TRUE(ExtractArchive(place / "Town.pkg", read.path()));
    EXPECT_EQ(Element(ReadFile(read / "kestinfo" / "iteminfo.xml"), "version"), c.version);
  }
}

TEST_F(MultiMapMobile, LocatorsOfOneNameBothArriveAndAreListedByTheirPlace) {
  // The sample's locator from two copies of the sample: two locators named "Streets".
  TempDir a, b2;
  CopySample(a.path());
  CopySample(b2.path());
  auto first = AddressLocator(a / "City" / "locators");
  auto second = AddressLocator(b2 / "City" / "locators");
  ASSERT_TRUE(first && second);
  // A folder of two address locators: the one handed over of the newer format, the other with
  // ".loc" inside its name.
  const fs::path town = in / "locators" / "Town";
  // The second argument is the name inside the definition, the file name is independent of it. The
  // package folder below is called "Town" and the files in it keep their own names.
  WriteLocator(town / "Alpha.loc", "Town", 2);
  WriteLocator(town / "Main.local.loc", "Main");
  auto third = AddressLocator(town);
  ASSERT_TRUE(third);
  // Placed between two real locators in the list to show that a foreign object is passed over
  // without failing the build or stopping the ones after it.
  win::ComPtr<host::IPropertySet> notALocator = NewOptions();

  package = out / "Town.mmpk";
  // The maps' own flags aside, the locator's format alone chooses the kind.
  host::SetMapCapabilities(std::array<bool, 6>{});
  auto options = MobileOptions(1);
  // The order matters: the first locator keeps the folder "Streets", and the second of that name
  // becomes "Streets1".
  auto locators = Objects({first.get(), notALocator.get(), second.get(), third.get()});
  SetObject(options.get(), u"Locator", locators.get());
  ASSERT_EQ(Package(options.get()), win::S_OK);
  const std::set<std::string> names = ArchiveFileNames(package);
  for (const char* name : {"locator/Streets/v101/Streets.loc", "locator/Streets/v101/Streets.locr",
                           "locator/Streets1/v101/Streets.loc", "locator/Streets1/v101/Streets.locr",
                           "locator/Town/v101/Alpha.locr", "locator/Town/v101/Main.local.locr"})
    EXPECT_TRUE(names.count(name)) << name;
  // Three locators are handed over but four are prepared, because the "Town" folder brings both of
  // its files along.
  EXPECT_EQ(host::RecordedLocatorPreparations().size(), 4u);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // Each locator under its folder's name; of one folder the later locator's place.
  const Json mirror = Json::parse(ReadFile(x / "Town.info"));
  EXPECT_EQ(mirror["locators"], Json::parse(R"([
      {"locatorName": "Streets", "locatorPath": "file:./locator/Streets/v101/Streets.loc"},
      {"locatorName": "Streets1", "locatorPath": "file:./locator/Streets1/v101/Streets.loc"},
      {"locatorName": "Town", "locatorPath": "file:./locator/Town/v101/Main.local.loc"}])"));
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(TypeKeywords(info).back(), "Locator");
  // A locator of the newer format makes a mobile map of kind 2 one of kind 5.
  EXPECT_EQ(Element(info, "version"), "4.0");
  // No clip without "ClipFeatures".
  for (const auto& call : host::RecordedConsolidations()) {
    if (call.method == u"ConsolidateLocator") {
      EXPECT_FALSE(call.extent);
    }
  }

  // "ClipFeatures" clips each locator to the caller's extent; a map package takes no locator.
  win::ComPtr<host::IEnvelope> box;
  ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &box), win::S_OK);
  box->PutCoords(8.5, 47.3, 8.6, 47.4);
  win::ComPtr<host::ISpatialReferenceFactory> references;
  ASSERT_EQ(win::CoCreate(host::CLSID_SpatialReferenceFactory, &references), win::S_OK);
  win::ComPtr<host::ISpatialReference> wgs84;
  ASSERT_EQ(references->CreateSpatialReference(4326, wgs84.put()), win::S_OK);
  // The coordinates are degrees, so the box is tied to WGS 84 (4326) before it is handed over as
  // the extent.
  box->putref_SpatialReference(wgs84.get());
  struct Case {
    const char* name;
    bool mobile;
    size_t locatorCalls;
  };
  for (const Case& c : {Case{"clipped", true, 1}, Case{"a map package", false, 0}}) {
    SCOPED_TRACE(c.name);
    auto o = c.mobile ? MobileOptions(1) : NewOptions();
    SetObject(o.get(), u"Locator", Objects({first.get()}).get());
    SetObject(o.get(), u"Extent", box.get());
    SetBool(o.get(), u"ClipFeatures", T);
    // The first build of this test recorded locator consolidations too; they would spoil the
    // counts below.
    host::ClearRecordedConsolidations();
    TempDir place;
    Object fresh;
    ASSERT_EQ(Package(fresh, {downtown}, place / "One.pkg", o.get()), win::S_OK);
    std::vector<host::ConsolidationCall> calls;
    for (const auto& call : host::RecordedConsolidations())
      if (call.method == u"ConsolidateLocator") calls.push_back(call);
    // A map package is expected to succeed with the locator option present and simply ignore it,
    // hence a count of 0 and no failure.
    ASSERT_EQ(calls.size(), c.locatorCalls);
    // Guards the index in the case where no call is expected.
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].extentBox, (std::vector<double>{8.5, 47.3, 8.6, 47.4}));
    }
  }
}

// Covers a failure while the locator is copied and one while it is prepared. In both, the injected
// code must come out of PackageMaps unchanged and nothing may remain on disk.
TEST_F(MultiMapMobile, ALocatorThatFailsEndsTheBuildWithItsCleanup) {
  auto locator = AddressLocator(in / "City" / "locators");
  ASSERT_TRUE(locator);
  package = out / "Town.mmpk";
  struct Case {
    const char* name;
    std::string hook;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"the consolidation", "ConsolidateProjectClass.ConsolidateLocator", host::E_CONSOLIDATE_COPY_FAILED},
      {"the preparation", "FileWorkspaceFactory.PrepareDataset", win::E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = MobileOptions(1);
    SetObject(options.get(), u"Locator", Objects({locator.get()}).get());
    // The same code is injected and expected, so a builder that replaced it with a general one
    // would fail the check.
    host::hooks::FailNthCall(c.hook, 1, c.expected);
    Object fresh;
    EXPECT_EQ(Package(fresh, {downtown, parks}, package, options.get()), c.expected);
    ExpectNothingLeft();
    win::hooks::ResetAll();
  }
  // A runtime folder that does not open has nothing to prepare.
  auto options = MobileOptions(1);
  SetObject(options.get(), u"Locator", Objects({locator.get()}).get());
  // Unlike a failed preparation, a folder that cannot be opened is tolerated: the build succeeds
  // with no preparation recorded.
  host::hooks::FailNthCall("FileWorkspaceFactory.OpenFromFile", 1, win::E_ACCESSDENIED);
  ASSERT_EQ(Package(options.get()), win::S_OK);
  EXPECT_TRUE(host::RecordedLocatorPreparations().empty());
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // The mirror file then has no "locators" key at all, rather than an empty list.
  EXPECT_FALSE(Json::parse(ReadFile(x / "Town.info")).contains("locators"));
}

// Two maps, each drawing from a whole geodatabase with a street network: the sample's, and a
// copy whose network is built from a table it lacks (listed first in the stage).
class MultiMapNetworks : public MultiMapTest {
 protected:
  // The base constructor has already copied the sample into in, so the geodatabase to duplicate
  // exists by now.
  MultiMapNetworks() {
    fs::copy_file(in / "data" / "city.geodatabase", in / "data" / "branch.geodatabase");
    // Only the copy is changed, and QueryDatabase commits the change. Preparing this network then
    // fails on the missing "tracks" table, without any hook.
    QueryDatabase(in / "data" / "branch.geodatabase", "UPDATE KEST_Networks SET sources = 'tracks'");
    // No dataset is named, so the layer's source is the geodatabase as a whole, and its network
    // comes along into the stage.
    WriteMapJson(city, "City", Json::array({Layer("Streets", "../data/city.geodatabase")}));
    WriteMapJson(rail, "Rail", Json::array({Layer("Rails", "../data/branch.geodatabase")}));
  }
  win::ComPtr<host::IPropertySet> NetworkOptions() {
    auto o = MobileOptions(1);
    SetInt(o.get(), u"Network", 1);
    return o;
  }
  fs::path city = in / "City" / "CityNet.mapx", rail = in / "City" / "RailNet.mapx";
};

TEST_F(MultiMapNetworks, EveryGeodatabaseIsPreparedAndTheLastFailureDecides) {
  package = out / "Town.mmpk";
  // The sample's network alone: prepared, and the item says it carries one.
  ASSERT_EQ(Package(b, {city, downtown}, package, NetworkOptions().get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // "prepared > 0" turns the stored value into 1 or 0, so the check does not depend on what
  // exactly was written.
  EXPECT_EQ(QueryDatabase(x / "commondata" / "city.geodatabase", "SELECT name, prepared > 0 FROM KEST_Networks"),
            Json::parse(R"([["StreetNetwork", 1]])"));
  EXPECT_EQ(TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml")).back(), "Transportation Network");
  // OnlyConsolidation expects a single recorded ConsolidateMaps call, so this check has to come
  // before the further builds of this test. The network option shows up as the NETWORKONLY part of
  // the keyword.
  EXPECT_EQ(OnlyConsolidation().keyword, u"OLM:VECTORONLY:NETWORKONLY:BASEMAP:DELETEFIELDS:READONLY");
  bool told = false;
  for (const auto& m : host::RaisedGPMessages()) told = told || m.text.find(u"StreetNetwork") != std::u16string::npos;
  EXPECT_TRUE(told);

  // The broken network first, then the sample's: both are tried, the failure ends the build.
  host::ClearRecordedNetworkPreparations();
  host::ClearRaisedGPMessages();
  // The finished package of the first build has to go, or ExpectNothingLeft would find it in the
  // output folder.
  fs::remove(package);
  Object second;
  // The sample's network succeeds after the broken one, and that success must not wipe out the
  // earlier failure.
  EXPECT_EQ(Package(second, {rail, city}, package, NetworkOptions().get()), host::E_NETWORK_SOURCE_MISSING);
  ExpectNothingLeft();
  const auto prepared = host::RecordedNetworkPreparations();
  // Two entries prove that the loop went on after the first failure; their order is that of the
  // stage.
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_NE(prepared[0].find(u"branch.geodatabase"), std::u16string::npos);
  EXPECT_NE(prepared[1].find(u"city.geodatabase"), std::u16string::npos);
  // The tool's own error, then the failure in the host's words.
  std::vector<host::RaisedGPMessage> errors;
  for (const auto& m : host::RaisedGPMessages())
    if (m.type == host::kGPMessageError) errors.push_back(m);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].text.find(u"tracks"), std::u16string::npos);
  EXPECT_EQ(errors[1].group, 100);
  EXPECT_EQ(errors[1].hr, host::E_NETWORK_SOURCE_MISSING);

  // Two failures: the last one is the result; a code the host has no text for is told as
  // "The tool did not run successfully.".
  const win::HRESULT unknown = static_cast<win::HRESULT>(0x8004F00D);
  // The first call is the broken network, which fails by itself; the hook makes the second fail as
  // well. The result must therefore be the code of the second, not E_NETWORK_SOURCE_MISSING.
  host::hooks::FailNthCall("NetworkPreparationTool.Prepare", 2, unknown);
  host::ClearRaisedGPMessages();
  Object third;
  EXPECT_EQ(Package(third, {rail, city}, package, NetworkOptions().get()), unknown);
  ExpectNothingLeft();
  const auto raised = host::RaisedGPMessages();
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back().group, 100);
  EXPECT_EQ(raised.back().code, 1824);

  // A map package never prepares networks.
  win::hooks::ResetAll();
  host::ClearRecordedNetworkPreparations();
  auto map = NewOptions();
  SetInt(map.get(), u"Network", 1);
  Object fourth;
  // The broken network is among the maps again, yet the build succeeds, since the network option
  // has no effect without PackageForMobile.
  ASSERT_EQ(Package(fourth, {rail, city}, out / "Town.mpkx", map.get()), win::S_OK);
  EXPECT_TRUE(host::RecordedNetworkPreparations().empty());
}

// Reads the release folders off the archive's top level for five option sets. "p30" holds the
// current maps and "v10" those of the older release. An older release replaces "p30" unless the
// data is referenced, in which case both are present.
TEST_F(MultiMapMobile, TheCurrentReleaseFolderOfEachKind) {
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    std::set<std::string> folders;  // the release folders of the package
  };
  const Case cases[] = {
      {"a map package", [](host::IPropertySet*) {}, {"p30"}},
      {"a map package for an older release", [](host::IPropertySet* o) { SetObject(o, u"Versions", Releases({4}).get()); },
       {"v10"}},
      {"a map package by reference for an older release",
       [](host::IPropertySet* o) {
         SetBool(o, u"ReferenceAllData", T);
         SetObject(o, u"Versions", Releases({4}).get());
       },
       {"p30", "v10"}},
      {"a mobile package", [](host::IPropertySet* o) { SetBool(o, u"PackageForMobile", T); }, {}},
      {"a mobile package by reference keeps its maps",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         SetBool(o, u"ReferenceAllData", T);
       },
       {"p30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    // The target name below is the same ".pkg" in all cases, so the kind is decided by these
    // options and not by the extension.
    c.set(options.get());
    TempDir place;
    Object fresh;
    ASSERT_EQ(Package(fresh, {downtown, parks}, place / "Town.pkg", options.get()), win::S_OK);
    std::set<std::string> folders;
    // Other top-level names are ignored. A mobile package has neither folder, because its maps lie
    // at the root, and so its expected set is empty.
    for (const std::string& top : TopLevel(place / "Town.pkg"))
      if (top == "p30" || top == "v10") folders.insert(top);
    EXPECT_EQ(folders, c.folders);
    // Where the folder exists it must hold the second map as well, not just the first.
    if (folders.count("p30")) {
      EXPECT_EQ(ArchiveFileNames(place / "Town.pkg").count("p30/Parks.mapx"), 1u);
    }
  }
}

}  // namespace
