// The map package from end to end on the sample map: what each kind of package holds and says,
// what the options hand the consolidation, staging by reference, and that every way to fail
// leaves what it promises.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builders/MapPackage.h"
#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "host/objects/geometry/Geometry.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The literal has its top bit set and so lies beyond a signed 32-bit range, hence the cast.
constexpr win::HRESULT kMediumFull = static_cast<win::HRESULT>(0x80030070);

// The map's layers draw from the folder "data" beside "City", so paths to its sources go through
// SamplesDir() / "data".
fs::path SampleMap() { return SamplesDir() / "City" / "Downtown.mapx"; }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

// Cuts each archive name at its first slash. A name without one gives npos, and substr then keeps
// it whole, so files at the archive's root are listed beside the folders; the set folds repeats.
std::set<std::string> TopLevel(const fs::path& archive) {
  std::set<std::string> out;
  for (const std::string& name : ArchiveFileNames(archive)) out.insert(name.substr(0, name.find('/')));
  return out;
}

// Reads width and height from the PNG header, at offsets 16 and 20, most significant byte first.
// The bytes 00 00 00 C8 give 200. Going through unsigned char keeps a byte of 0x80 or more from
// being sign-extended over the others.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes) {
  auto at = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3]));
  };
  // The length is checked first: at(20) reads up to byte 23, so 24 bytes are just enough, and
  // compare would throw on an empty string. Input that is no PNG, such as a missing thumbnail read
  // as empty, gives {0, 0} and fails the size check instead of crashing.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  return {at(16), at(20)};
}

// googletest builds a new fixture for each test, so folders, object and tracker start fresh. What
// outlives a fixture is the registry, the recorded consolidations and the armed hooks; SetUp and
// TearDown deal with those.
class MapPackage : public testing::Test {
 protected:
  // Builds read per-user settings and append to a record shared by the whole process. Without
  // this, a value or a call from an earlier test would change what the next one sees.
  void SetUp() override {
    kest::test::UseFreshRegistry();
    host::ClearRecordedConsolidations();
  }
  // Runs even after a failed ASSERT, so a failure armed in one test cannot strike in the next.
  void TearDown() override { win::hooks::ResetAll(); }

  // The strings made by B live until the end of the full expression, which covers the whole call;
  // the raw pointers must not be kept beyond it. The result is returned unchecked, since many
  // tests expect a failure.
  win::HRESULT Package(Object& object, const fs::path& map, const fs::path& target, host::IPropertySet* options,
                       host::ITrackCancel* tracker = nullptr) {
    return object.Interface()->PackageMap(B(map).get(), B(target).get(), options, tracker);
  }

  // Packages the sample map into package and unpacks it into x.
  void PackageAndExtract(host::IPropertySet* options) {
    // An ASSERT in a helper returns from the helper alone. After a failed build the calling test
    // goes on and reports further failures on files that were never unpacked; the first failure is
    // the one to read.
    ASSERT_EQ(Package(b, SampleMap(), package, options, t.tracker.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    ASSERT_TRUE(ExtractArchive(package, x.path()));
  }

  // The output folder must be empty, so a test that built a package earlier has to remove it
  // before calling this. The temp folder may hold entries of others and is therefore compared with
  // the snapshot taken at the start.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  // Expects exactly one consolidation since the record was last cleared. A test that builds more
  // than once must clear it in between, unless the other builds recorded none. With no call it
  // returns an empty one, so the caller's checks fail without reading past the end.
  host::ConsolidationCall OnlyConsolidation() {
    auto calls = host::RecordedConsolidations();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? host::ConsolidationCall() : calls[0];
  }

  // The order of these members matters, as they are initialised from top to bottom: package needs
  // out, and tempBefore comes last so that folders made for the members above it do not count as
  // leftovers.
  TempDir out, x;
  fs::path package = out / "Old Town.mpkx";
  Object b;
  Tracker t;
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

// Checks the package from the outside in: the output folder, the archive's names, the info files,
// then the state left on the object, the progress messages and the one recorded consolidation.
TEST_F(MapPackage, TheSampleMapHoldsItsDataAndDescribesItself) {
  PackageAndExtract(NewOptions().get());
  // A set of one name also proves that the stage folder, which is made beside the package, has
  // been removed.
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Old Town.mpkx"});
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"commondata", "kestinfo", "p30"}));
  std::set<std::string> names = ArchiveFileNames(package);
  for (const char* name : {"p30/Downtown.mapx", "commondata/roads.geojson", "commondata/parks.csv",
                           "commondata/city.geodatabase", "commondata/elevation.png", "kestinfo/item.pkinfo", "kestinfo/iteminfo.xml",
                           "kestinfo/thumbnail/thumbnail.png"})
    EXPECT_TRUE(names.count(name)) << name;
  // Compared byte for byte, so the data must be copied and not rewritten.
  EXPECT_EQ(ReadFile(x / "commondata" / "roads.geojson"), ReadFile(SamplesDir() / "data" / "roads.geojson"));

  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "ID"), b->packageId.ToUtf8());
  EXPECT_EQ(Element(pkinfo, "name"), "Old Town");
  EXPECT_EQ(Element(pkinfo, "type"), "Map Package");
  EXPECT_EQ(Element(pkinfo, "servable"), "false");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  // The package names the item; the map's metadata describes it.
  EXPECT_EQ(Element(info, "title"), "Old Town");
  EXPECT_EQ(Element(info, "summary"), "Streets, parks and parcels of the old town.");
  EXPECT_EQ(Element(info, "description"), "A small sample map of a fictional old town.");
  EXPECT_EQ(Element(info, "tags"), "sample, streets, parcels");
  EXPECT_EQ(Element(info, "licenseinfo"), "Free to use for tests.");
  // The order counts. The categories of the layers come first, then the package type, then the
  // fixed keywords, and last the extension without its dot.
  EXPECT_EQ(TypeKeywords(info), (std::vector<std::string>{"Feature Layer", "Raster Layer", "Map Package", "Map", "2D",
                                                          "Terrix Pro", "mpkx"}));
  EXPECT_NE(Element(info, "extent"), "");
  EXPECT_EQ(PngSize(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png")), (std::pair<uint32_t, uint32_t>{200, 133}));

  // The stage was numbered and is gone; no drawn picture stays on the object.
  EXPECT_EQ(b->stageLocation.u16(), U16(out / "0") + u"/");
  EXPECT_FALSE(b->thumbnailPicture);
  EXPECT_EQ(b->itemType.u16(), u"Map Package");
  std::vector<std::u16string> phases;
  // Folds neighbouring repeats alone. A phase that came back after another one would be listed
  // twice and fail the comparison, so the order of the phases is checked too.
  for (const std::u16string& m : t.progressor->Messages())
    if (phases.empty() || phases.back() != m) phases.push_back(m);
  EXPECT_EQ(phases, (std::vector<std::u16string>{u"Preparing to package", u"Preparing data", u"Making package info files",
                                                  u"Compressing package", u"Finishing package"}));

  // With plain options the consolidation gets the map and the tracker, but no keyword, extent or
  // spatial reference. The later tests show which options change that.
  const auto call = OnlyConsolidation();
  EXPECT_EQ(call.method, u"ConsolidateMap");
  EXPECT_EQ(call.inputs, std::vector<std::u16string>{U16(SampleMap())});
  EXPECT_EQ(call.keyword, u"");
  EXPECT_FALSE(call.extent);
  EXPECT_FALSE(call.spatialReference);
  EXPECT_TRUE(call.tracker);
}

// Builds the sample once per kind and compares four results that must agree: the type in
// item.pkinfo, the keywords in iteminfo.xml, the folder "Old Town.info", and the keyword handed to
// the consolidation.
TEST_F(MapPackage, TheKindDecidesTypeKeywordsMirrorAndWhatTheConsolidationHears) {
  struct Case {
    const char* name;
    // Applied to new options for each case, so a case lists just what sets it apart from a plain
    // map package.
    std::function<void(host::IPropertySet*)> set;
    const char* itemType;
    std::u16string keyword;
    std::vector<std::string> ownKeywords;  // after the content items' categories
    // Whether the unpacked package has an "Old Town.info" beside "kestinfo". The mobile kinds have
    // it; the basemap and the plain map packages do not.
    bool mirror;
    // The extension of the target file, which the build is given and does not choose. Cases that
    // leave it out get ".mpkx".
    const char* extension = ".mpkx";
  };
  // The keyword is put together from parts joined by colons. A caller's own keyword stands in
  // front, as in "DEFAULTS:OLM:...", and in the network case NETWORKONLY stands where the other
  // mobile cases have VECTORONLY. A plain package gets an empty string.
  const Case cases[] = {
      {"mobile map",
       [](host::IPropertySet* o) { SetBool(o, u"PackageForMobile", win::VARIANT_TRUE); },
       "Mobile Map Package", u"OLM:VECTORONLY:DELETEFIELDS:READONLY",
       {"Mobile Map Package", "Map", "2D", "Terrix Pro", "mmpk", "Mobile"}, true, ".mmpk"},
      {"mobile scene, published",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", win::VARIANT_TRUE);
         SetBool(o, u"IsMobileScenePackage", win::VARIANT_TRUE);
         // Adds "Published Scene" to the keywords here; the last case sets the same option and
         // gets no extra keyword.
         SetBool(o, u"PublishedMap", win::VARIANT_TRUE);
       },
       "Mobile Scene Package", u"OLM:VECTORONLY:DELETEFIELDS:READONLY",
       {"Mobile Scene Package", "Scene", "3D", "Terrix Pro", "mspk", "Mobile", "Published Scene"}, true, ".mspk"},
      {"basemap with a keyword of its own",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageBasemap", win::VARIANT_TRUE);
         SetBool(o, u"BasemapOutput", win::VARIANT_TRUE);
         SetText(o, u"ConfigKeyword", u"DEFAULTS");
       },
       "Basemap Package", u"DEFAULTS:OLM:BASEMAP:VECTORONLY:DELETEFIELDS:READONLY",
       // The reader's table has no ".bpk": a basemap package it unpacks is named as a map package.
       {"Basemap Package", "Basemap", "Map", "2D", "Terrix Pro", "bpk"}, false, ".mpkx"},
      {"mobile with its transportation network and no vector restriction",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", win::VARIANT_TRUE);
         // Both settings are needed for this case: the network is asked for, and the vector
         // restriction is switched off so that it does not appear in the keyword.
         SetInt(o, u"Network", 1);
         SetInt(o, u"VectorData", 0);
       },
       "Mobile Map Package", u"OLM:NETWORKONLY:DELETEFIELDS:READONLY",
       {"Mobile Map Package", "Map", "2D", "Terrix Pro", "mmpk", "Mobile", "Transportation Network"}, true, ".mmpk"},
      {"for the platform only",
       [](host::IPropertySet* o) {
         SetBool(o, u"SupportTerrixPlatform", win::VARIANT_TRUE);
         // The network is asked for here as well, yet the expected keyword stays "OLM" and no
         // network keyword is added, because the package is not a mobile one.
         SetInt(o, u"Network", 1);
       },
       "Map Package", u"OLM", {"Map Package", "Map", "2D", "Terrix Pro", "mpkx"}, false},
      {"published means nothing to a map package",
       [](host::IPropertySet* o) { SetBool(o, u"PublishedMap", win::VARIANT_TRUE); },
       "Map Package", u"", {"Map Package", "Map", "2D", "Terrix Pro", "mpkx"}, false},
  };
  RegisterSystemLibrary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.set(options.get());
    // OnlyConsolidation expects a single call, so the one of the previous case has to go first.
    host::ClearRecordedConsolidations();
    // A new object per case keeps the type and keywords of the previous package out of this one.
    Object fresh;
    TempDir unpacked, read;
    const fs::path package = out / (std::string("Old Town") + c.extension);
    ASSERT_EQ(Package(fresh, SampleMap(), package, options.get()), win::S_OK);
    ASSERT_TRUE(SevenZipAccepts(package));
    ASSERT_TRUE(ExtractArchive(package, unpacked.path()));
    EXPECT_EQ(Element(ReadFile(unpacked / "kestinfo" / "item.pkinfo"), "type"), c.itemType);
    EXPECT_TRUE(fs::exists(unpacked / "kestinfo" / "thumbnail" / "thumbnail.png"));
    // The package reader finds the map in it.
    const std::vector<std::u16string> mains = UnpackedMainFiles(package, read.path());
    ASSERT_EQ(mains.size(), 1u);
    EXPECT_EQ(fs::path(kest::test::U8(mains[0])).filename(), "Downtown.mapx");
    // Both categories stem from the sample's layers and are the same for all the kinds, so the
    // table leaves them out.
    std::vector<std::string> expected = {"Feature Layer", "Raster Layer"};
    expected.insert(expected.end(), c.ownKeywords.begin(), c.ownKeywords.end());
    EXPECT_EQ(TypeKeywords(ReadFile(unpacked / "kestinfo" / "iteminfo.xml")), expected);
    EXPECT_EQ(fs::exists(unpacked / "Old Town.info"), c.mirror);
    const auto call = OnlyConsolidation();
    EXPECT_EQ(call.keyword, c.keyword);
    // Mobile and basemap packages are consolidated to the map's spatial reference.
    EXPECT_EQ(call.spatialReference, std::string(c.itemType) != "Map Package");
    // Several cases share an extension; without this a later one would start with a package
    // already in its place.
    fs::remove(package);
  }
}

// Asks ConsolidationSpatialReference directly, without a build, since the recorded call tells just
// whether a reference was passed and not its resolution.
TEST_F(MapPackage, MobileAndBasemapPackagesAreConsolidatedToATenthOfAMetre) {
  TempDir maps;
  // Writes the smallest map the test needs. The reference is pasted in right after the name and so
  // must bring its own leading comma; an empty one leaves the map without a spatial reference.
  auto write = [&](const std::string& name, const std::string& reference) {
    WriteText(maps / (name + ".mapx"), "{\"type\": \"KestMap\", \"maps\": [{\"uri\": \"kest:map/m\", \"name\": \"" +
                                           name + "\"" + reference + ", \"layers\": []}], \"definitions\": []}");
    return maps / (name + ".mapx");
  };
  // The double nearest to 0.1f. Plain 0.1 differs from it by about 1.5e-9, far more than the
  // tolerance below allows.
  const double tenth = 0.10000000149011612;  // 0.1 in single precision
  // About 8.98e-7 degrees, a tenth of a metre along the equator.
  const double degrees = tenth / 111319.49079327357;  // the unit converter's degree of the equator
  struct Case {
    const char* name;
    std::string reference;
    double resolution;
  };
  const Case cases[] = {
      {"projected, in metres", ", \"spatialReference\": 32632", tenth},
      {"geographic, in degrees", ", \"spatialReference\": 4326", degrees * 0.017453292519944444 * (M_PI / 180)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write the same "m.mapx", the second over the first.
    auto reference = kest::ConsolidationSpatialReference(B(write("m", c.reference)).get());
    ASSERT_TRUE(reference);
    auto precision = reference.As<host::ISpatialReferencePrecision>();
    ASSERT_TRUE(precision);
    double value = 0;
    ASSERT_EQ(precision->GetXYResolution(win::VARIANT_TRUE, &value), win::S_OK);
    // The tolerance is relative, because the two expected values lie many orders of magnitude
    // apart. For the metre case it comes to about 1e-13.
    EXPECT_NEAR(value, c.resolution, c.resolution * 1e-12);
  }
  // A map that names no reference and a map that does not exist both give a null result, which
  // callers have to check for.
  EXPECT_FALSE(kest::ConsolidationSpatialReference(B(write("none", "")).get()));
  EXPECT_FALSE(kest::ConsolidationSpatialReference(B(maps / "missing.mapx").get()));
}

// Passes a null options pointer, so the settings come from the registry. SetUp has just emptied
// it, and the first build thus shows the defaults; the last one shows what a stored value changes.
TEST_F(MapPackage, WithoutOptionsThePerUserKeyDecides) {
  ASSERT_EQ(Package(b, SampleMap(), package, nullptr), win::S_OK);
  auto call = OnlyConsolidation();
  // includeAllData, includeQDX, applyExtentQDXOnly (which follows includeQDX).
  ASSERT_GE(call.flags.size(), 3u);
  EXPECT_FALSE(call.flags[0]);
  EXPECT_TRUE(call.flags[1]);
  EXPECT_TRUE(call.flags[2]);
  EXPECT_TRUE(call.extent);  // the new empty geometry
  EXPECT_EQ(call.keyword, u"");
  EXPECT_TRUE(SevenZipAccepts(package));
  // ExpectNothingLeft below wants an empty folder.
  fs::remove(package);

  // With "IncludeQDX" the map's extent in WGS 1984 is computed before anything is staged; when
  // that fails, the build ends there. With "IncludeQDX" 0 it is not computed.
  host::ClearRecordedConsolidations();
  // The injected failure serves as a probe: the build can only return it if it reaches the
  // computation of the extent.
  host::hooks::FailNthCall("SpatialReferenceFactory.Create", 1, win::E_OUTOFMEMORY);
  EXPECT_EQ(Package(b, SampleMap(), package, nullptr), win::E_OUTOFMEMORY);
  EXPECT_TRUE(host::RecordedConsolidations().empty());
  ExpectNothingLeft();
  win::hooks::ResetAll();

  // A stored 0 switches the flag off; with no value stored, as in the builds above, it counts as
  // on.
  SetUserDword(kest::kMapPackageSettingsKey, u"IncludeQDX", 0);
  host::hooks::FailNthCall("SpatialReferenceFactory.Create", 1, win::E_OUTOFMEMORY);
  // The result is ignored on purpose. The point is that the consolidation is reached although the
  // same failure is armed.
  Package(b, SampleMap(), package, nullptr);
  // No clearing is needed before this: the build that failed above recorded no call, so the one
  // found here belongs to the last build.
  call = OnlyConsolidation();
  ASSERT_GE(call.flags.size(), 3u);
  EXPECT_FALSE(call.flags[1]);
  EXPECT_FALSE(call.flags[2]);
  win::hooks::ResetAll();
  // As the result was not checked, a package or a stage may lie here or not. The folder is emptied
  // and made again, so that it exists as before.
  fs::remove_all(out.path());
  fs::create_directories(out.path());
}

// The consolidation takes a row of booleans, where a mix-up of places would still compile. The
// test sets options with known values and compares the whole row.
TEST_F(MapPackage, TheOptionsReachTheConsolidationInTheirPlaces) {
  auto options = NewOptions();
  SetBool(options.get(), u"IncludeAllData", win::VARIANT_FALSE);
  SetBool(options.get(), u"ApplyExtentQDXOnly", win::VARIANT_TRUE);
  SetBool(options.get(), u"SelectRelatedTables", win::VARIANT_TRUE);
  SetBool(options.get(), u"SupportTerrixRuntime", win::VARIANT_TRUE);
  SetBool(options.get(), u"FromGPTool", win::VARIANT_TRUE);
  win::ComPtr<host::IEnvelope> extent;
  ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &extent), win::S_OK);
  extent->PutCoords(8.5, 47.3, 8.6, 47.4);
  SetObject(options.get(), u"Extent", extent.get());
  TempDir extra;
  WriteText(extra / "readme.txt", "read me");
  win::ComPtr<host::IStringArray> userData;
  ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
  // User files are named by full path; in the package they land in commondata/userdata under their
  // file name.
  userData->Add(U16(extra / "readme.txt").c_str());
  SetObject(options.get(), u"UserData", userData.get());
  PackageAndExtract(options.get());

  const auto call = OnlyConsolidation();
  // includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, schemaOnly, two false
  // flags, supportRuntime, fromGPTool, two false flags.
  EXPECT_EQ(call.flags, (std::vector<bool>{false, true, true, true, false, false, false, true, true, false, false}));
  EXPECT_TRUE(call.extent);
  EXPECT_EQ(call.userData, std::vector<std::u16string>{U16(extra / "readme.txt")});
  EXPECT_EQ(call.stage, U16(out / "0") + u"/");
  EXPECT_EQ(ReadFile(x / "commondata" / "userdata" / "readme.txt"), "read me");
  // For the runtime platform the map is also a map service document, and the item servable.
  EXPECT_TRUE(fs::exists(x / "p30" / "Downtown.msd"));
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "servable"), "true");
}

// The counterpart of the test above: SupportTerrixRuntime is set again, but with release 104 as
// the one version asked for. The map service document must then be missing and the item not
// servable.
TEST_F(MapPackage, OlderReleasesAreWrittenAndTheRuntimeDocumentOnlyForTheCurrentGeneration) {
  auto options = NewOptions();
  SetBool(options.get(), u"PackageForMobile", win::VARIANT_TRUE);
  SetBool(options.get(), u"SupportTerrixRuntime", win::VARIANT_TRUE);
  SetObject(options.get(), u"Versions", Releases({104}).get());
  PackageAndExtract(options.get());
  // A mobile package's content lies outside the release folders and serves release 104 as it
  // is: no folder of its own, no empty one that would hide the map from the reader.
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"Downtown.geodatabase", "Downtown.mapx", "Old Town.info",
                                                      "commondata", "kestinfo"}));
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "servable"), "false");
  // Looks for the extension anywhere in the name, so a document in an unexpected folder is caught
  // as well.
  for (const std::string& name : ArchiveFileNames(package)) EXPECT_EQ(name.find(".msd"), std::string::npos) << name;
}

// With this option the map is staged without any consolidation, and its layers go on pointing at
// the original data. User files are still copied.
TEST_F(MapPackage, ReferenceAllDataStagesTheMapAloneOnlyForVariantTrue) {
  TempDir extra;
  WriteText(extra / "readme.txt", "read me");
  win::ComPtr<host::IStringArray> userData;
  ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
  userData->Add(U16(extra / "readme.txt").c_str());

  auto options = NewOptions();
  SetBool(options.get(), u"ReferenceAllData", win::VARIANT_TRUE);
  SetObject(options.get(), u"UserData", userData.get());
  PackageAndExtract(options.get());
  EXPECT_TRUE(host::RecordedConsolidations().empty());
  // The listing of the whole folder proves that none of the four data sources was packed along.
  EXPECT_EQ(EntriesOf(x / "commondata"), std::set<std::string>{"userdata"});  // no data copied
  EXPECT_TRUE(fs::exists(x / "p30" / "Downtown.mapx"));
  EXPECT_EQ(ReadFile(x / "commondata" / "userdata" / "readme.txt"), "read me");
  // The staged map still reaches the sample's data where it lies.
  const auto staged = nlohmann::json::parse(ReadFile(x / "p30" / "Downtown.mapx"));
  // The path is relative to the staged map, so it is resolved from the stage's p30 folder and not
  // from the place of unpacking. That stage is already deleted, hence weakly_canonical, which
  // accepts paths that do not exist.
  const std::string reference = staged["definitions"][0]["dataSource"]["path"];
  EXPECT_EQ(fs::weakly_canonical(out / "0" / "p30" / reference), fs::weakly_canonical(SamplesDir() / "data" / "roads.geojson"));
  EXPECT_EQ(TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml")),
            (std::vector<std::string>{"Feature Layer", "Raster Layer", "Map Package", "Reference Only", "Map", "2D",
                                      "Terrix Pro", "mpkx"}));

  // VT_BOOL 1 is not VARIANT_TRUE: the map is consolidated.
  fs::remove(package);
  auto one = NewOptions();
  // VARIANT_TRUE is -1. A test for non-zero would take this 1 for true as well and skip the
  // consolidation.
  SetBool(one.get(), u"ReferenceAllData", 1);
  Object fresh;
  ASSERT_EQ(Package(fresh, SampleMap(), package, one.get()), win::S_OK);
  // The first build recorded no call, so the single one expected here must come from this build.
  EXPECT_EQ(OnlyConsolidation().method, u"ConsolidateMap");
}

// Staging by reference has to read the map, which fails on this text. Unlike a failed
// consolidation, this way out does not remove the stage: folder "0" is expected to remain, while
// no package is written.
TEST_F(MapPackage, AFailedStagingByReferenceEndsTheBuildAndLeavesTheStage) {
  WriteText(out / "source" / "Broken.mapx", "not a map");
  auto options = NewOptions();
  SetBool(options.get(), u"ReferenceAllData", win::VARIANT_TRUE);
  EXPECT_EQ(Package(b, out / "source" / "Broken.mapx", out / "Broken.mpkx", options.get()),
            win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA));
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"0", "source"}));
  EXPECT_FALSE(fs::exists(out / "Broken.mpkx"));
}

// Builds twice: the first run counts how often the map is opened, the second fails the last open
// but one. If the count were 4, the third would fail. A change to the number of opens after the
// walk must be matched in "opens - 1".
TEST_F(MapPackage, TheNetworkWalkOverTheStagedMapFailsWithoutTheCleanup) {
  // The walk opens the staged map after the consolidation; the map opens once before it (the
  // spatial reference of a mobile package, then its metadata) and once after (the thumbnail).
  auto options = NewOptions();
  SetBool(options.get(), u"PackageForMobile", win::VARIANT_TRUE);
  SetInt(options.get(), u"Network", 1);
  Object counting;
  ASSERT_EQ(Package(counting, SampleMap(), package, options.get()), win::S_OK);
  const int opens = host::hooks::CallCount("LayerMapHelperClass.OpenMap");
  fs::remove(package);
  // Drops the counting of the first build before the second is armed, as the number is meant from
  // the start of the second.
  win::hooks::ResetAll();
  host::hooks::FailNthCall("LayerMapHelperClass.OpenMap", opens - 1, win::E_ACCESSDENIED);
  EXPECT_EQ(Package(b, SampleMap(), package, options.get()), win::E_ACCESSDENIED);
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"0"});
  // A mobile package's map is staged at the top of the stage and not under p30.
  EXPECT_TRUE(fs::exists(out / "0" / "Downtown.mapx"));
}

// Stops the build at its first question, then at its second, and so on, until k exceeds the number
// of questions and the build succeeds. Each point where the tracker is asked is thus tried without
// being listed here.
TEST_F(MapPackage, EveryStopOfTheTrackerCancelsAndLeavesNothing) {
  int stops = 0;
  std::set<std::u16string> phases;
  for (int k = 1; k < 1000; ++k) {
    Object fresh;
    Tracker stopping;
    stopping.tracker->StopAtQuestion(k);
    win::HRESULT hr = Package(fresh, SampleMap(), package, NewOptions().get(), stopping.tracker.get());
    // Has to come before the checks: a finished build leaves its package in the folder, which
    // ExpectNothingLeft would report.
    if (hr == win::S_OK) break;
    SCOPED_TRACE(k);
    ASSERT_EQ(hr, win::E_ABORT);
    ExpectNothingLeft();
    ++stops;
    // The last message tells in which phase the stop came.
    if (!stopping.progressor->Messages().empty()) phases.insert(stopping.progressor->Messages().back());
  }
  // The lower bound guards against a build that hardly asks the tracker. The upper one is the
  // loop's limit: 999 stops would mean that no build ever finished.
  EXPECT_GE(stops, 10);
  EXPECT_LT(stops, 999);
  // The opening and the finishing phase are absent, so no stop comes while one of their messages
  // is the latest.
  EXPECT_EQ(phases, (std::set<std::u16string>{u"Preparing data", u"Making package info files", u"Compressing package"}));
}

// Tries both sides of the limit: 4999999 bytes are too few, 5000000 are just enough.
TEST_F(MapPackage, LowFreeSpaceOnTheStagingDriveStopsTheBuild) {
  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(Package(b, SampleMap(), package, NewOptions().get(), t.tracker.get()), kMediumFull);
  ExpectNothingLeft();
  win::hooks::SetFreeSpace(5000000);
  EXPECT_EQ(Package(b, SampleMap(), package, NewOptions().get(), t.tracker.get()), win::S_OK);
}

// An earlier package lies at the target throughout. After each failure it must be unchanged byte
// for byte and alone in the folder, which shows that the target is not touched before the new
// package is complete.
TEST_F(MapPackage, FailuresAfterTheStageExistsCleanUpAndLeaveAnEarlierPackageAsItWas) {
  // Switched on before the first build, because the end of the test reads the log.
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  ASSERT_EQ(Package(b, SampleMap(), package, NewOptions().get()), win::S_OK);
  const std::string earlier = ReadFile(package);
  struct Case {
    const char* name;
    std::function<void()> arm;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"the consolidation",
       [] {
         host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateMap", 1, host::E_CONSOLIDATE_DATA_NOT_FOUND);
       },
       host::E_CONSOLIDATE_DATA_NOT_FOUND},
      {"the thumbnail", [] { host::hooks::FailNthCall("Picture.GetEncodedBytes", 1, win::E_OUTOFMEMORY); },
       win::E_OUTOFMEMORY},
      {"the older releases",
       [] { host::hooks::FailNthCall("GeoprocessingUtil.CreateDirectoryW", 1, win::E_ACCESSDENIED); },
       win::E_ACCESSDENIED},
      {"a stop half-way", [] {}, win::E_ABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    // Asking for an older release makes the build go through the step that the third case fails.
    SetObject(options.get(), u"Versions", Releases({4}).get());
    c.arm();
    Object fresh;
    Tracker stopping;
    // Takes effect in the last case alone; the others pass no tracker and so are never asked.
    stopping.tracker->StopAtQuestion(8);
    EXPECT_EQ(Package(fresh, SampleMap(), package, options.get(),
                      c.expected == win::E_ABORT ? stopping.tracker.get() : nullptr),
              c.expected);
    EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Old Town.mpkx"});
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
    EXPECT_EQ(ReadFile(package), earlier);
    // A hook left over from one case would fail the next at the wrong step.
    win::hooks::ResetAll();
  }
  const std::string log = ReadFile(fs::path(kest::PackagerLogPath().ToUtf8()));
  const std::u16string text = host::LookUpErrorText(host::E_CONSOLIDATE_DATA_NOT_FOUND);
  // The log gathers the lines of all the builds here, so the pair is searched for: the message
  // before the consolidation, directly followed by the text of the first case's error.
  EXPECT_NE(log.find("Ready to consolidate data\r\n" + kest::test::U8(text) + "\r\n"), std::string::npos) << log;
}

// These builds end before a stage folder is made, each for a different reason, so there must be no
// trace in the output or the temp folder.
TEST_F(MapPackage, FailuresBeforeTheStage) {
  EXPECT_EQ(Package(b, "", package, NewOptions().get()), win::E_INVALIDARG);
  EXPECT_EQ(Package(b, SampleMap(), "", NewOptions().get()), win::E_INVALIDARG);
  auto obsolete = NewOptions();
  // Setting this option is refused outright and not ignored.
  SetBool(obsolete.get(), u"ConvertComplexLayers", win::VARIANT_TRUE);
  EXPECT_EQ(Package(b, SampleMap(), package, obsolete.get()), win::E_INVALIDARG);
  // The caller gets a plain E_FAIL here, not the code of the failed class creation.
  win::hooks::FailClassCreation(host::CLSID_Envelope, win::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Package(b, SampleMap(), package, NewOptions().get()), win::E_FAIL);
  win::hooks::ResetAll();
  ExpectNothingLeft();

  // The function returns a Win32 code and no HRESULT. The build answers with its own error for the
  // stage location instead of passing the code on.
  win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Package(b, SampleMap(), package, NewOptions().get()), kest::E_STAGE_LOCATION_FAILED);
  win::hooks::ResetAll();
  ExpectNothingLeft();
}

// A target that is also a source must be refused before anything is staged or written, or the
// build would destroy its own input.
TEST_F(MapPackage, APackageNeverReplacesWhatItIsMadeFrom) {
  // Works on a copy of the sample, so that a broken check would overwrite the copy and not the
  // shared sample files.
  const fs::path city = CopySample(x.path()).parent_path();
  const fs::path map = city / "Downtown.mapx", data = city.parent_path() / "data";
  // A hard link has a path of its own but is the same file, so comparing paths, even normalised
  // ones, would miss it.
  fs::create_hard_link(map, out / "Linked.mapx");
  WriteText(out / "readme.txt", "read me");
  struct Case {
    const char* name;
    fs::path target;
    bool withUserData;
  };
  // The sources go beyond the map file: the data of its layers and the caller's user files are
  // covered too.
  const Case cases[] = {
      {"the map itself", map, false},
      {"the map by another spelling", city / ".." / "City" / "Downtown.mapx", false},
      {"a hard link of the map", out / "Linked.mapx", false},
      {"a data file of a layer", data / "roads.geojson", false},
      {"the geodatabase a layer draws from", data / "city.geodatabase", false},
      {"a user file", out / "readme.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(c.target);
    auto options = NewOptions();
    if (c.withUserData) {
      win::ComPtr<host::IStringArray> userData;
      ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &userData), win::S_OK);
      userData->Add(U16(out / "readme.txt").c_str());
      SetObject(options.get(), u"UserData", userData.get());
    }
    host::ClearRecordedConsolidations();
    Object fresh;
    EXPECT_EQ(Package(fresh, map, c.target, options.get()), win::E_INVALIDARG);
    EXPECT_EQ(ReadFile(c.target), before);
    EXPECT_TRUE(host::RecordedConsolidations().empty());
    // The stage would be made beside the target, so the missing "0" shows that staging had not
    // begun.
    EXPECT_FALSE(fs::exists(c.target.parent_path() / "0"));
  }
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"Linked.mapx", "readme.txt"}));
}

// Number 0 is taken, so the stage moves on to 1. Afterwards just the build's own folder is
// removed; the user's folder and its file stay.
TEST_F(MapPackage, AnExistingNumberedFolderIsLeftAlone) {
  WriteText(out / "0" / "mine.txt", "mine");
  ASSERT_EQ(Package(b, SampleMap(), package, NewOptions().get()), win::S_OK);
  EXPECT_EQ(b->stageLocation.u16(), U16(out / "1") + u"/");
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"0", "Old Town.mpkx"}));
  EXPECT_EQ(ReadFile(out / "0" / "mine.txt"), "mine");
}

// Metadata taken from the first map must not reach the second. What the caller sets on the object
// between the builds, here the summary, must on the other hand be kept.
TEST_F(MapPackage, ASecondMapOnTheSameObjectIsDescribedByItselfAlone) {
  PackageAndExtract(NewOptions().get());
  const std::string firstThumbnail = ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png");
  TempDir source, again;
  // Two feature layers and no raster: "Feature Layer" is expected once, and "Raster Layer" from
  // the first build must be gone.
  WriteMap(source / "Plain.mapx", "Plain", {"kest:layer/a", "kest:layer/b"},
           "[" + FeatureDefinition("kest:layer/a", "A", "", 6, 44) + ", " + FeatureDefinition("kest:layer/b", "B", "", 6.5, 44.2) +
               "]");
  host::BString summary(u"Caller's summary");
  b.Interface()->put_Summary(summary.get());
  ASSERT_EQ(Package(b, source / "Plain.mapx", out / "Plain.mpkx", NewOptions().get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(out / "Plain.mpkx", again.path()));
  const std::string info = ReadFile(again / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "summary"), "Caller's summary");
  EXPECT_EQ(Element(info, "description"), "");
  EXPECT_EQ(Element(info, "tags"), "");
  EXPECT_EQ(TypeKeywords(info), (std::vector<std::string>{"Feature Layer", "Map Package", "Map", "2D", "Terrix Pro", "mpkx"}));
  EXPECT_NE(ReadFile(again / "kestinfo" / "thumbnail" / "thumbnail.png"), firstThumbnail);
}

TEST_F(MapPackage, TheCallersThumbnailIsTakenAfterTheDrawing) {
  auto picture = NewPicture(10, 12, 0xFF336699u);
  // The size differs from the 200 by 133 of the drawn picture, so the size in the package tells
  // which of the two was used.
  auto options = NewOptions();
  SetObject(options.get(), u"PackageThumbnail", picture.get());
  PackageAndExtract(options.get());
  EXPECT_EQ(PngSize(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png")), (std::pair<uint32_t, uint32_t>{10, 12}));
  // The caller's picture stays on the object, and it is the same instance, not a copy; a drawn one
  // is not kept.
  EXPECT_EQ(b->thumbnailPicture.get(), picture.get());
}

TEST_F(MapPackage, ASharingJobGetsTheBuildsEntry) {
  TempDir job;
  WriteText(job / "SharingInfo.json", R"({"jobId": "job-4"})");
  auto options = NewOptions();
  // Both settings go together here: the calling module marks the build as part of a sharing job,
  // and the folder tells where its log is.
  SetText(options.get(), u"CallingModule", u"GPStageServiceFunction");
  SetText(options.get(), u"SharingFolder", U16(job.path()));
  ASSERT_EQ(Package(b, SampleMap(), package, options.get()), win::S_OK);
  const std::string log = ReadFile(job / "SharingLog.txt");
  // Each entry is one line of JSON, so the first line is parsed alone. Without a line break find
  // gives npos and the whole text is parsed.
  const nlohmann::json entry = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(entry["source"], "Bundlewright::PackageMap()");
  EXPECT_EQ(entry["code"], 10138);
  EXPECT_EQ(entry["status"], 3);
  EXPECT_EQ(entry["name"], "");
}

}  // namespace
