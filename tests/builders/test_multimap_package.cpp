// The several-maps package from end to end: two maps in one map package, what the options hand
// the consolidation (the configuration keyword, the spatial reference, the extent), where the
// item's description, spatial reference and viewing mode come from, the sharing log, the
// consolidate-only mode, and that every way to fail leaves what the user had.

#include "tests/builders/test_multimap_fixtures.h"

#include <cmath>
#include <functional>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

constexpr win::VARIANT_BOOL T = win::VARIANT_TRUE;
// Also serves as the injected failure: a run that returns this code has got as far as the hooked
// consolidation call and ended there.
constexpr win::HRESULT kNotFound = host::E_CONSOLIDATE_DATA_NOT_FOUND;

// Builds the reference from its factory code, so the tests can hand one in as an option and also
// derive expected names from it.
win::ComPtr<host::ISpatialReference> Reference(win::LONG code) {
  win::ComPtr<host::ISpatialReferenceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_SpatialReferenceFactory, &factory), win::S_OK);
  win::ComPtr<host::ISpatialReference> reference;
  EXPECT_EQ(factory->CreateSpatialReference(code, reference.put()), win::S_OK);
  return reference;
}

// Expected names are read from the reference itself, so the tests compare with whatever the host
// calls 3857 or 4326 and hold no literal names.
std::string NameOf(host::ISpatialReference* reference) {
  host::BString name;
  reference->get_Name(name.put());
  return name.ToString().ToUtf8();
}

// Gives xmin, ymin, xmax, ymax. A null envelope and an empty one both come back as an empty
// vector, so a test that must tell them apart checks the pointer first.
std::vector<double> Box(host::IEnvelope* envelope) {
  if (!envelope) return {};
  double b[4];
  envelope->QueryCoords(&b[0], &b[1], &b[2], &b[3]);
  // An empty envelope is recognised by a NaN xmin. It has to become an empty vector because NaN is
  // unequal to itself, and a vector of NaNs would fail any EXPECT_EQ.
  return std::isnan(b[0]) ? std::vector<double>{} : std::vector<double>(b, b + 4);
}

// A null array gives -1, which keeps it distinct from an array that exists and holds nothing.
win::LONG Count(host::IArray* array) {
  win::LONG n = -1;
  if (array) array->get_Count(&n);
  return n;
}

using Entries = std::vector<std::tuple<std::string, int, bool>>;

using MultiMapPackage = MultiMapTest;

// One successful run is looked at from each side: the archive, the extracted files, the progress
// messages and the arguments of the recorded consolidation.
TEST_F(MultiMapPackage, TwoMapsInOneMapPackage) {
  ASSERT_EQ(Package(NewOptions().get(), t.tracker.get()), win::S_OK);
  // The staging folder "0", which the recorded call names further down, lay in this same folder,
  // so finding the package alone also shows that the stage was removed.
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Town.mpkx"});
  // 7z, as the independent checker reads it.
  std::string listing;
  ASSERT_EQ(kest::test::Run("7z l -slt " + Quote(package), &listing), 0);
  EXPECT_NE(listing.find("Type = 7z"), std::string::npos);
  std::set<std::string> names = ArchiveFileNames(package);
  for (const char* name : {"p30/Downtown.mapx", "p30/Parks.mapx", "commondata/parks.csv", "commondata/roads.geojson",
                           "commondata/city.geodatabase", "kestinfo/item.pkinfo", "kestinfo/iteminfo.xml",
                           "kestinfo/thumbnail/thumbnail.png"})
    EXPECT_TRUE(names.count(name)) << name;
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  // Shared data once, reached by both staged maps.
  EXPECT_EQ(ReadFile(x / "commondata" / "parks.csv"), ReadFile(in / "data" / "parks.csv"));
  // The staged maps lie in p30, so a path that starts with ../commondata leads to the shared
  // folder wherever the package is extracted.
  for (const char* map : {"Downtown.mapx", "Parks.mapx"})
    EXPECT_NE(ReadFile(x / "p30" / map).find("../commondata/parks.csv"), std::string::npos) << map;

  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "type"), "Map Package");
  // The id in the file must be the one the builder object holds, so a caller can match the two
  // after the run.
  EXPECT_EQ(Element(pkinfo, "ID"), b->packageId.ToUtf8());
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  // The last map describes the item; the package names it.
  EXPECT_EQ(Element(info, "title"), "Town");
  EXPECT_EQ(Element(info, "summary"), "Green spaces of the old town.");
  EXPECT_EQ(Element(info, "description"), "About Green spaces of the old town.");
  const std::vector<std::string> keywords = TypeKeywords(info);
  // Stops the test here when there are fewer than five keywords, because end() - 5 would then
  // point before the start of the vector.
  ASSERT_GE(keywords.size(), 5u);
  // Only the tail is compared: keywords that come before these five may change without breaking
  // the test, but their order and their place at the end may not.
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 5, keywords.end()),
            (std::vector<std::string>{"Map Package", "Map", "2D", "Terrix Pro", "mpkx"}));
  EXPECT_FALSE(fs::exists(x / "Town.info"));

  std::vector<std::u16string> phases;
  // Folds runs of the same message into one: A, A, B, A becomes A, B, A. Repeated reports within a
  // phase are accepted, while a return to an earlier phase still shows as an extra entry.
  for (const std::u16string& m : t.progressor->Messages())
    if (phases.empty() || phases.back() != m) phases.push_back(m);
  EXPECT_EQ(phases, (std::vector<std::u16string>{u"Preparing to package", u"Preparing data", u"Making package info files",
                                                  u"Compressing package", u"Finishing package"}));

  const auto call = OnlyConsolidation();
  // The consolidation is given the user's own map paths, in the order of the call, and not the
  // staged copies.
  EXPECT_EQ(call.inputs, (std::vector<std::u16string>{U16(downtown), U16(parks)}));
  // The stage is a numbered folder beside the package, passed with a trailing slash.
  EXPECT_EQ(call.stage, U16(out / "0") + u"/");
  // includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, referenceOnlineContent,
  // schemaOnly, false, false, supportRuntime, fromGPTool, preserveSQLite, consolidateToOneFGDB.
  EXPECT_EQ(call.flags, (std::vector<bool>{true, true, false, false, false, false, false, false, false, false, false,
                                           false}));
  EXPECT_EQ(call.keyword, u"");
  // "ALL" is what this argument holds when no TextureType is set; the next test sets JPEG and
  // finds that in its place.
  EXPECT_EQ(call.text, u"ALL");
  // Options without an Extent pass none. This differs from a run with null options, where the
  // maps' own extents are collected.
  EXPECT_FALSE(call.extent);
  EXPECT_FALSE(call.spatialReference);
  EXPECT_TRUE(call.tracker);
  EXPECT_EQ(Count(b->inputDocuments.get()), 2);
}

// Each option is set against the value seen in the default run, so an option that lands in the
// wrong position changes the expected list.
TEST_F(MultiMapPackage, TheOptionsReachTheConsolidationInTheirPlaces) {
  auto o = NewOptions();
  for (const char16_t* key : {u"SelectRelatedTables", u"ReferenceOnlineContent", u"SchemaOnly", u"FromGPTool",
                              u"PreserveSQLite", u"ConsolidateToOneFGDB", u"ApplyExtentQDXOnly"})
    SetBool(o.get(), key, T);
  // The one option here that is switched off: includeAllData is true by default, so only false can
  // show that the option is read.
  SetBool(o.get(), u"IncludeAllData", win::VARIANT_FALSE);
  SetText(o.get(), u"TextureType", u"JPEG");
  // The helper that lists maps makes any list of paths; here it carries a user file.
  auto user = MapList({in / "data" / "tram" / "stops.csv"});
  SetObject(o.get(), u"UserData", user.get());
  ASSERT_EQ(Package(o.get()), win::S_OK);
  const auto call = OnlyConsolidation();
  // Compared with the default run, the first flag turns false and seven others turn true. The
  // second keeps its true, and the seventh to ninth stay false because nothing set here reaches
  // them.
  EXPECT_EQ(call.flags, (std::vector<bool>{false, true, true, true, true, true, false, false, false, true, true, true}));
  EXPECT_EQ(call.text, u"JPEG");
  EXPECT_EQ(call.userData, std::vector<std::u16string>{U16(in / "data" / "tram" / "stops.csv")});
  // The user file keeps its name but loses its tram folder when it is staged.
  EXPECT_TRUE(ArchiveFileNames(package).count("commondata/userdata/stops.csv"));
}

TEST_F(MultiMapPackage, TheKindDecidesTheKeywordAndTheSpatialReference) {
  // A map without a spatial reference of its own first, so that the maps' is the second map's.
  const fs::path bare = in / "City" / "Bare.mapx";
  WriteMapJson(bare, "Bare", Json::array({Layer("Parks", "../data/parks.csv")}), "map", Json::object(), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(host::IPropertySet*)> set;
    std::u16string keyword;
    win::LONG consolidationReference;  // its factory code; 0 for none
    // The name kept on the builder for the item, which is separate from the reference given to the
    // consolidation: the map package case expects code 0 and still the option's name.
    std::string referenceName;
  };
  const std::string mercator = NameOf(Reference(3857).get()), wgs84 = NameOf(Reference(4326).get());
  // The option uses 3857 while Downtown has 4326, so the code in the recorded call tells which of
  // the two sources won.
  auto sr = [](host::IPropertySet* o) { SetObject(o, u"SpatialReference", Reference(3857).get()); };
  const Case cases[] = {
      {"mobile map", [](host::IPropertySet* o) { SetBool(o, u"PackageForMobile", T); },
       u"OLM:VECTORONLY:BASEMAP:DELETEFIELDS:READONLY", 4326, ""},
      {"basemap with a keyword and clipped features",
       [](host::IPropertySet* o) {
         // Shows the order in which the keyword is joined: the user's DEFAULTS first, then the
         // parts for the kind of package, and CLIPFEATURES last.
         SetBool(o, u"PackageBasemap", T);
         SetText(o, u"ConfigKeyword", u"DEFAULTS");
         SetBool(o, u"ClipFeatures", T);
       },
       u"DEFAULTS:OLM:VECTORONLY:BASEMAP:DELETEFIELDS:READONLY:CLIPFEATURES", 4326, ""},
      {"map package: the keyword as given, no reference, the option's name",
       [&](host::IPropertySet* o) {
         sr(o);
         SetText(o, u"ConfigKeyword", u"DEFAULTS");
         // Network and VectorData are set to show that they add nothing for a plain map package;
         // the keyword stays DEFAULTS.
         SetInt(o, u"Network", 1);
         SetInt(o, u"VectorData", 3);
       },
       u"DEFAULTS", 0, mercator},
      {"mobile without vector restriction, the network as a number",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         // VectorData 0 takes VECTORONLY out and Network 1 puts NETWORKONLY in its place; the
         // remaining parts are the same as for any mobile map.
         SetInt(o, u"VectorData", 0);
         SetInt(o, u"Network", 1);
       },
       u"OLM:NETWORKONLY:BASEMAP:DELETEFIELDS:READONLY", 4326, ""},
      {"the network as a flag does not count",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         // The same option stored as a boolean instead of an integer is ignored, so the keyword is
         // that of a mobile map with no Network option.
         SetBool(o, u"Network", T);
       },
       u"OLM:VECTORONLY:BASEMAP:DELETEFIELDS:READONLY", 4326, ""},
      {"mobile map: the maps' reference wins, the option names the item",
       [&](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         // The two uses of the reference part here: the consolidation gets the maps' 4326, while
         // the item is named after the option's 3857.
         sr(o);
       },
       u"OLM:VECTORONLY:BASEMAP:DELETEFIELDS:READONLY", 4326, mercator},
      {"mobile scene: the option wins and names the item",
       [&](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         // The scene flag adds SCENEBASEMAP right after BASEMAP and also reverses the precedence,
         // so that the option's 3857 reaches the consolidation.
         SetBool(o, u"IsMobileScenePackage", T);
         sr(o);
       },
       u"OLM:VECTORONLY:BASEMAP:SCENEBASEMAP:DELETEFIELDS:READONLY", 3857, mercator},
      {"mobile scene without the option: the maps' reference names the item",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         // Without the option both values fall back to Downtown's reference. A mobile map in the
         // same position gets 4326 too but leaves the name empty.
         SetBool(o, u"IsMobileScenePackage", T);
       },
       u"OLM:VECTORONLY:BASEMAP:SCENEBASEMAP:DELETEFIELDS:READONLY", 4326, wgs84},
      {"for the platform", [](host::IPropertySet* o) { SetBool(o, u"SupportTerrixPlatform", T); }, u"OLM", 4326, ""},
  };
  // The consolidation is only asked: each case ends there.
  host::hooks::FailEveryCall("ConsolidateProjectClass.ConsolidateMaps", kNotFound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    c.set(options.get());
    // Recorded calls pile up from run to run, so the list is cleared to leave just the call of
    // this case.
    host::ClearRecordedConsolidations();
    Object fresh;
    // The map without a reference comes first, so each 4326 in the table also shows that the
    // search goes on to the second map.
    EXPECT_EQ(Package(fresh, {bare, downtown}, package, options.get()), kNotFound);
    const auto call = OnlyConsolidation();
    EXPECT_EQ(call.keyword, c.keyword);
    // A code of 0 in the table stands for no reference object at all, so presence and code are
    // checked separately.
    EXPECT_EQ(call.spatialReference, c.consolidationReference != 0);
    EXPECT_EQ(call.spatialReferenceCode, c.consolidationReference);
    EXPECT_EQ(fresh->spatialReferenceName.ToUtf8(), c.referenceName);
    ExpectNothingLeft();
  }
  // Without a map that has one and without the option, a mobile package is consolidated to none.
  auto options = NewOptions();
  SetBool(options.get(), u"PackageForMobile", T);
  host::ClearRecordedConsolidations();
  EXPECT_EQ(Package(b, {bare}, package, options.get()), kNotFound);
  EXPECT_FALSE(OnlyConsolidation().spatialReference);
}

// Three rules choose from the same list of maps: the last one given supplies the description, the
// first with a spatial reference supplies the reference, and that same map supplies the viewing
// mode.
TEST_F(MultiMapPackage, DescriptionViewingModeAndReferenceComeFromTheirMaps) {
  // In order: nothing, a local scene without a spatial reference, Downtown (2D, WGS 1984), a
  // global scene, nothing.
  const fs::path local = in / "City" / "Local.mapx", global = in / "City" / "Global.mapx";
  WriteMapJson(local, "Local", Json::array({Layer("Parks", "../data/parks.csv")}), "local", Metadata("Local scene."),
               std::nullopt);
  // Global has a reference of its own, 3857, but comes after Downtown. Picking the last reference
  // instead of the first would therefore show as 3857.
  WriteMapJson(global, "Global", Json::array({Layer("Roads", "../data/roads.geojson")}), "global",
               Metadata("Global scene."), 3857);
  auto options = NewOptions();
  SetBool(options.get(), u"PackageForMobile", T);
  SetBool(options.get(), u"IsMobileScenePackage", T);
  package = out / "Town.mspk";
  // Empty paths stand at both ends, so neither "first" nor "last" can be taken simply by position
  // in the list.
  ASSERT_EQ(Package(b, {fs::path(), local, downtown, global, fs::path()}, package, options.get()), win::S_OK);
  // The last map that is given describes the item.
  EXPECT_EQ(b->itemDescription.summary.ToUtf8(), "Global scene.");
  // Downtown is the first that opens with a spatial reference: its own and its viewing mode.
  EXPECT_EQ(b->spatialReferenceName.ToUtf8(), NameOf(Reference(4326).get()));
  // 0 is the value for Downtown's 2D map; the local scene further down gives 1.
  EXPECT_EQ(b->mapViewingMode, 0u);
  EXPECT_EQ(OnlyConsolidation().spatialReferenceCode, 4326);
  // Empty entries make no input document.
  EXPECT_EQ(Count(b->inputDocuments.get()), 3);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  const std::vector<std::string> keywords = TypeKeywords(ReadFile(x / "kestinfo" / "iteminfo.xml"));
  // The local scene is in the package but has no reference, so it is passed over when the viewing
  // mode is chosen and must leave no keyword.
  EXPECT_EQ(std::count(keywords.begin(), keywords.end(), "ViewingMode-Local"), 0);
  // In this scene package the maps lie at the root, not in p30 as in the map package.
  EXPECT_TRUE(fs::exists(x / "Local.mapx") && fs::exists(x / "Downtown.mapx") && fs::exists(x / "Global.mapx"));

  // A local scene that is the first with a spatial reference makes a local scene package.
  WriteMapJson(local, "Local", Json::array({Layer("Parks", "../data/parks.csv")}), "local", Metadata("Local scene."));
  Object second;
  TempDir again;
  // The same options are used with a new builder and a new folder, so the only cause of the
  // changed mode is that Local now has a reference and comes first.
  ASSERT_EQ(Package(second, {local, downtown}, again / "Town.mspk", options.get()), win::S_OK);
  EXPECT_EQ(second->mapViewingMode, 1u);
  ASSERT_TRUE(ExtractArchive(again / "Town.mspk", again / "x"));
  const std::vector<std::string> local2 = TypeKeywords(ReadFile(again / "x" / "kestinfo" / "iteminfo.xml"));
  EXPECT_EQ(local2.back(), "ViewingMode-Local");
}

TEST_F(MultiMapPackage, WithoutOptionsTheRegistrySaysWhetherTheMapsExtentsCount) {
  // The maps' extents: Downtown's layers and map, and the two layers of Parks.
  ASSERT_EQ(Package(nullptr), win::S_OK);
  // Null options are not the same as default options: includeAllData is false here, while a run
  // with NewOptions has it true.
  auto call = OnlyConsolidation();
  // includeAllData false, includeQDX true, applyExtentQDXOnly = includeQDX.
  EXPECT_EQ(std::vector<bool>(call.flags.begin(), call.flags.begin() + 3), (std::vector<bool>{false, true, true}));
  ASSERT_TRUE(call.extent);
  EXPECT_EQ(call.extentBox, (std::vector<double>{8.525, 47.355, 8.565, 47.385}));
  // The union is also kept on the builder as the item's extent, not just passed on to the
  // consolidation.
  EXPECT_EQ(Box(b->extent.get()), call.extentBox);
  EXPECT_EQ(call.keyword, u"");
  EXPECT_FALSE(call.spatialReference);

  // The extent of every map counts, in the union.
  const fs::path far = in / "City" / "Far.mapx";
  // Far lies north-east of Downtown. Its box starts at 9, 48 and ends at 9.5, 48.5, so the union
  // must take its lower corner, 8.525, 47.355, from Downtown and its upper corner from Far.
  WriteMapJson(far, "Far", Json::array({Json{{"uri", "kest:layer/far"}, {"type", "layer"}, {"kind", "feature"},
                                             {"name", "Far"}, {"dataSource", {{"path", "../data/parks.csv"}}},
                                             {"spatialReference", 4326},
                                             {"extent", {{"xmin", 9}, {"ymin", 48}, {"xmax", 9.5}, {"ymax", 48.5}}}}}));
  host::ClearRecordedConsolidations();
  Object second;
  TempDir other;
  // The empty entry between the two maps is skipped and does not end the collecting of extents.
  ASSERT_EQ(Package(second, {downtown, fs::path(), far}, other / "Two.mpkx", nullptr), win::S_OK);
  EXPECT_EQ(OnlyConsolidation().extentBox, (std::vector<double>{8.525, 47.355, 9.5, 48.5}));

  // IncludeQDX 0: an empty envelope, and the extent only where the data says.
  SetUserDword(kest::kMapPackageSettingsKey, u"IncludeQDX", 0);
  host::ClearRecordedConsolidations();
  Object third;
  TempDir third_out;
  ASSERT_EQ(Package(third, {downtown, parks}, third_out / "Three.mpkx", nullptr), win::S_OK);
  call = OnlyConsolidation();
  // The one registry value drives both the second and the third flag, so 0 turns them off
  // together.
  EXPECT_EQ(std::vector<bool>(call.flags.begin(), call.flags.begin() + 3), (std::vector<bool>{false, false, false}));
  // An extent object is passed even now, but an empty one; flag and box are checked apart because
  // an empty box alone could also mean no object.
  EXPECT_TRUE(call.extent);
  EXPECT_TRUE(call.extentBox.empty());
  // The pointer has to be checked first, since Box gives the same empty vector for a null
  // envelope.
  ASSERT_TRUE(third->extent);
  EXPECT_TRUE(Box(third->extent.get()).empty());
}

TEST_F(MultiMapPackage, TheExtentOptionDescribesTheItemAndIsAdjustedForTheHost) {
  win::ComPtr<host::IPolygon> area;
  ASSERT_EQ(win::CoCreate(host::CLSID_Polygon, &area), win::S_OK);
  // The polygon gets its reference before its points, and the caller keeps hold of it, which lets
  // the test look at the same object after the run.
  area->putref_SpatialReference(Reference(4326).get());
  // Counter-clockwise, with a repeated point.
  for (auto [px, py] : {std::pair{8.53, 47.36}, {8.56, 47.36}, {8.56, 47.36}, {8.56, 47.38}, {8.53, 47.38}})
    area->AddPoint(px, py);
  auto options = NewOptions();
  SetObject(options.get(), u"Extent", area.get());
  SetText(options.get(), u"LastModifiedTime", u"1700000000");
  SetInt(options.get(), u"MinScale", 50000);
  SetInt(options.get(), u"MaxScale", 500);
  ASSERT_EQ(Package(options.get()), win::S_OK);
  // The item gets the bounding box of the polygon, not its shape.
  EXPECT_EQ(Box(b->extent.get()), (std::vector<double>{8.53, 47.36, 8.56, 47.38}));
  const auto adjustments = host::RecordedGeometryAdjustments();
  // Exactly two adjustments are expected, in this order; the assertion also guards the indexing
  // below.
  ASSERT_EQ(adjustments.size(), 2u);
  EXPECT_EQ(adjustments[0].operation, u"Densify");
  EXPECT_EQ(adjustments[0].values, (std::vector<double>{-1.0, 0.0}));
  EXPECT_EQ(adjustments[1].operation, u"Normalize");
  EXPECT_TRUE(adjustments[1].values.empty());
  // The consolidation gets the caller's geometry, adjusted: denser, no repeated point, clockwise.
  const auto call = OnlyConsolidation();
  // Densifying puts new points on the existing edges, so the bounding box stays what it was.
  EXPECT_EQ(call.extentBox, (std::vector<double>{8.53, 47.36, 8.56, 47.38}));
  win::LONG points = 0;
  area->get_PointCount(&points);
  // The polygon began with five points. Counting on the caller's own object shows that it is
  // adjusted in place and not in a copy.
  EXPECT_GT(points, 100);
  double x1, y1, x2, y2;
  area->GetPoint(0, &x1, &y1);
  area->GetPoint(1, &x2, &y2);
  EXPECT_EQ(x1, 8.53);
  // From the lower left corner a clockwise ring goes up the left edge, so x stays at 8.53 while y
  // grows. The original order would have gone right, with x growing towards 8.56.
  EXPECT_EQ(x2, 8.53);
  EXPECT_GT(y2, y1);
  EXPECT_EQ(b->lastModifiedTime.ToUtf8(), "1700000000");
  EXPECT_EQ(b->minScale, 50000);
  EXPECT_EQ(b->maxScale, 500);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "xmax"), "8.56");
  EXPECT_EQ(Element(info, "minScale"), "50000");

  // An envelope answers neither adjustment; it is the item's extent itself. One scale alone
  // leaves the range as it was.
  win::ComPtr<host::IEnvelope> box;
  ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &box), win::S_OK);
  box->PutCoords(8.5, 47.3, 8.6, 47.4);
  box->putref_SpatialReference(Reference(4326).get());
  auto second = NewOptions();
  SetObject(second.get(), u"Extent", box.get());
  // MinScale is set without MaxScale on purpose: the pair counts only when both are there, so 9
  // must not appear on the builder.
  SetInt(second.get(), u"MinScale", 9);
  host::ClearRecordedGeometryAdjustments();
  Object other;
  TempDir elsewhere;
  ASSERT_EQ(Package(other, {downtown}, elsewhere / "One.mpkx", second.get()), win::S_OK);
  EXPECT_TRUE(host::RecordedGeometryAdjustments().empty());
  // Compares pointers, not coordinates: the builder holds the caller's envelope object itself.
  EXPECT_EQ(other->extent.get(), box.get());
  // A newly made builder supplies the expected defaults, so the test does not depend on their
  // numbers.
  EXPECT_EQ(other->minScale, Object()->minScale);
  EXPECT_EQ(other->maxScale, Object()->maxScale);
  EXPECT_EQ(other->lastModifiedTime.ToUtf8(), "");
}

TEST_F(MultiMapPackage, TheSharingLogTellsEachRunAsItWent) {
  // The entries shared by the runs that consolidate the maps; each case adds its own tail. Staging
  // by reference writes 10140 instead of 10141 and 10160, so that case spells out its whole list.
  const Entries start = {{"10138", 3, false}, {"10139", 3, false}, {"10141", 3, false}, {"10160", 3, true}};
  auto with = [&](Entries tail) {
    Entries all = start;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    // Runs after the options have joined the sharing job, and may change the options, arm a
    // failure or prepare the disk.
    std::function<void(host::IPropertySet*)> arm;
    win::HRESULT expected;
    Entries entries;
  };
  const Case cases[] = {
      {"success", [](host::IPropertySet*) {}, win::S_OK,
       with({{"10142", 3, false}, {"10144", 3, true}, {"10148", 3, true}})},
      {"the consolidation fails",
       [](host::IPropertySet*) { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateMaps", 1, kNotFound); },
       kNotFound, with({{kest::test::U8(host::LookUpErrorText(kNotFound)), 6, true}})},
      {"the compression fails", [&](host::IPropertySet*) { fs::create_directories(package); },
       kest::E_PACKAGE_COMPRESS_FAILED, with({{"10142", 3, false}, {"10144", 3, true}, {"10145", 6, true}})},
      {"staged by reference",
       [](host::IPropertySet* o) { SetBool(o, u"ReferenceAllData", T); }, win::S_OK,
       Entries{{"10138", 3, false}, {"10139", 3, false}, {"10140", 3, true}, {"10144", 3, true}, {"10148", 3, true}}},
      {"the vector data cannot be compressed",
       [](host::IPropertySet* o) {
         SetBool(o, u"PackageForMobile", T);
         SetInt(o, u"VectorData", 3);
         // This failure does not end the run: it adds 10143 with status 3, not 6, and the package
         // is still finished with S_OK.
         host::hooks::FailEveryCall("CompressFileGeodatabaseData.Execute", win::E_ACCESSDENIED);
       },
       win::S_OK, with({{"10142", 3, false}, {"10143", 3, true}, {"10144", 3, true}, {"10148", 3, true}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = NewOptions();
    JoinSharingJob(options.get());
    c.arm(options.get());
    Object fresh;
    EXPECT_EQ(Package(fresh, {downtown, parks}, package, options.get()), c.expected);
    EXPECT_EQ(SharingEntries(), c.entries);
    // The log is removed so that the next case is compared with its own entries alone.
    fs::remove(job / "SharingLog.txt");
    // The compression case puts a folder where the package should go, so the cleanup must remove a
    // folder as well as a file.
    fs::remove_all(package);
    win::hooks::ResetAll();
  }
}

TEST_F(MultiMapPackage, ConsolidateOnlyFillsTheCallersFolderAndNothingElse) {
  auto options = NewOptions();
  SetBool(options.get(), u"ConsolidateOnly", T);
  // Asks for an upload as well, to show that ConsolidateOnly wins: the expected log goes from
  // 10142 straight to 10148.
  SetBool(options.get(), u"SaveToTerrixOnline", T);
  JoinSharingJob(options.get());
  // A folder that is missing is made, with its parents.
  const fs::path folder = out / "deep" / "Town";
  ASSERT_EQ(Package(b, {downtown, parks}, folder, options.get()), win::S_OK);
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"deep"});
  // There is no kestinfo folder, because the item files are not made in this mode.
  EXPECT_EQ(EntriesOf(folder), (std::set<std::string>{"commondata", "p30"}));
  EXPECT_TRUE(fs::exists(folder / "p30" / "Parks.mapx"));
  // The caller's folder takes the place of the numbered staging folder, with the same trailing
  // slash.
  EXPECT_EQ(b->stageLocation.u16(), U16(folder) + u"/");
  EXPECT_EQ(OnlyConsolidation().stage, U16(folder) + u"/");
  EXPECT_EQ(SharingEntries(), (Entries{{"10138", 3, false}, {"10139", 3, false}, {"10141", 3, false},
                                       {"10160", 3, true}, {"10142", 3, false}, {"10148", 3, true}}));

  // An empty folder serves; it stays the caller's folder.
  const fs::path empty = out / "empty";
  fs::create_directories(empty);
  Object second;
  ASSERT_EQ(Package(second, {downtown}, empty, options.get()), win::S_OK);
  EXPECT_TRUE(fs::exists(empty / "p30" / "Downtown.mapx"));
  EXPECT_FALSE(fs::exists(empty / "kestinfo"));
}

TEST_F(MultiMapPackage, ConsolidateOnlyNeverTakesWhatIsThereAndTakesBackOnlyWhatItWrote) {
  auto options = NewOptions();
  SetBool(options.get(), u"ConsolidateOnly", T);
  // A folder that holds files, and a file: refused before anything is written.
  const fs::path full = out / "full";
  WriteText(full / "mine.txt", "mine");
  // A dot file beside the visible one; neither may be touched by the refused run.
  WriteText(full / ".hidden", "hidden");
  WriteText(out / "file.mpkx", "a file");
  // This snapshot is compared twice: after the refusals, and at the end after all the failing
  // runs.
  const std::set<std::string> before = TreeOf(out.path());
  EXPECT_EQ(Package(b, {downtown}, full, options.get()), win::E_INVALIDARG);
  EXPECT_EQ(Package(b, {downtown}, out / "file.mpkx", options.get()), win::E_INVALIDARG);
  EXPECT_EQ(TreeOf(out.path()), before);
  EXPECT_EQ(ReadFile(full / "mine.txt"), "mine");
  EXPECT_EQ(ReadFile(out / "file.mpkx"), "a file");
  EXPECT_TRUE(host::RecordedConsolidations().empty());

  // A failure after the consolidation wrote: an empty folder is left empty, a folder the call
  // made is gone, the parent it made too.
  struct Case {
    const char* name;
    std::function<void()> arm;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"the consolidation", [] { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateMaps", 1, kNotFound); },
       kNotFound},
      {"the networks",
       [] { host::hooks::FailEveryCall("NetworkPreparationTool.Prepare", win::E_ACCESSDENIED); }, win::E_ACCESSDENIED},
  };
  auto mobile = MobileOptions(1);
  SetBool(mobile.get(), u"ConsolidateOnly", T);
  // Given as a number, the form that counts for a mobile package, so that the network step is
  // reached and can fail.
  SetInt(mobile.get(), u"Network", 1);
  // The maps draw from the whole sample geodatabase, with its street network.
  const fs::path network = in / "City" / "Network.mapx";
  WriteMapJson(network, "Network", Json::array({Layer("Streets", "../data/city.geodatabase")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path empty = out / "empty";
    fs::create_directories(empty);
    c.arm();
    Object fresh;
    EXPECT_EQ(Package(fresh, {network}, empty, mobile.get()), c.expected);
    EXPECT_TRUE(fs::is_directory(empty));
    // The folder itself must survive because the caller made it; just its contents are taken back.
    EXPECT_TRUE(EntriesOf(empty).empty()) << testing::PrintToString(TreeOf(empty));
    win::hooks::ResetAll();
    // Armed again for the second run, since a failure set for the first call is used up by the run
    // before.
    c.arm();
    Object again;
    EXPECT_EQ(Package(again, {network}, out / "made" / "Town", mobile.get()), c.expected);
    // Looks at the upper of the two missing folders, so it also shows that the parent made by the
    // call was removed.
    EXPECT_FALSE(fs::exists(out / "made"));
    win::hooks::ResetAll();
    // Makes way for the next case, and lets the final comparison with the snapshot hold.
    fs::remove_all(empty);
  }
  EXPECT_EQ(TreeOf(out.path()), before);
}

TEST_F(MultiMapPackage, ThePackageNeverReplacesWhatItIsMadeFromNorWhatWasThere) {
  // Over an input map, over one of its data files, over a user file: refused, nothing written.
  auto user = MapList({in / "data" / "bus" / "stops.csv"});
  auto options = NewOptions();
  SetObject(options.get(), u"UserData", user.get());
  // The road data is not an argument of the call: the builder can know of it only through the
  // maps, so the check has to reach the data they draw from.
  for (const fs::path& input : {parks, in / "data" / "roads.geojson", in / "data" / "bus" / "stops.csv"}) {
    SCOPED_TRACE(input.string());
    const std::string bytes = ReadFile(input);
    Object fresh;
    EXPECT_EQ(Package(fresh, {downtown, parks}, input, options.get()), win::E_INVALIDARG);
    EXPECT_EQ(ReadFile(input), bytes);
  }
  // The refusals come before the consolidation is called at all.
  EXPECT_TRUE(host::RecordedConsolidations().empty());

  // An earlier package stays as it was through every failure after the stage exists, and
  // through a stop half-way.
  ASSERT_EQ(Package(NewOptions().get()), win::S_OK);
  const std::string earlier = ReadFile(package);
  struct Case {
    const char* name;
    std::function<void()> arm;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"the consolidation", [] { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateMaps", 1, kNotFound); },
       kNotFound},
      {"the item files", [] { host::hooks::FailNthCall("Picture.GetEncodedBytes", 1, win::E_OUTOFMEMORY); },
       win::E_OUTOFMEMORY},
      {"the older releases",
       [] { host::hooks::FailNthCall("GeoprocessingUtil.CreateDirectoryW", 1, win::E_ACCESSDENIED); },
       win::E_ACCESSDENIED},
      {"a stop half-way", [] {}, win::E_ABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = NewOptions();
    // Set in each case, so that the runs differ only in what is made to fail.
    SetObject(o.get(), u"Versions", Releases({4}).get());
    c.arm();
    Object fresh;
    Tracker stopping;
    // The stop comes at the eighth question the run puts to the tracker, by which time work is
    // under way.
    stopping.tracker->StopAtQuestion(8);
    // Only the stop case passes the tracker; the others get null, so the stop cannot hide the
    // failure they are about.
    EXPECT_EQ(Package(fresh, {downtown, parks}, package, o.get(),
                      c.expected == win::E_ABORT ? stopping.tracker.get() : nullptr),
              c.expected);
    EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"Town.mpkx"});
    // The temporary folder is compared with its listing from before the test, so a package
    // half-built there would be noticed.
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
    EXPECT_EQ(ReadFile(package), earlier);
    win::hooks::ResetAll();
  }
}

TEST_F(MultiMapPackage, ArgumentsAndFailuresBeforeTheStage) {
  EXPECT_EQ(b.Interface()->PackageMaps(nullptr, B(package).get(), nullptr, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageMaps(MapList({downtown}).get(), nullptr, nullptr, nullptr), win::E_INVALIDARG);
  auto obsolete = NewOptions();
  SetBool(obsolete.get(), u"ConvertComplexLayers", T);
  EXPECT_EQ(Package(obsolete.get()), win::E_INVALIDARG);
  win::hooks::FailClassCreation(host::CLSID_Envelope, win::E_OUTOFMEMORY);
  // The caller sees the general E_FAIL, not the out-of-memory code that the class creation
  // returned.
  EXPECT_EQ(Package(NewOptions().get()), win::E_FAIL);
  win::hooks::ResetAll();
  // A map whose extent cannot be had ends a run without options before anything is staged.
  EXPECT_EQ(Package(b, {downtown, in / "City" / "missing.mapx"}, package, nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  // The first folder creation is the stage itself; its Win32 error is replaced by the builder's
  // own code.
  win::hooks::FailNthCall("SHCreateDirectoryExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Package(NewOptions().get()), kest::E_STAGE_LOCATION_FAILED);
  win::hooks::ResetAll();
  // One check covers all the failures above, since none of them may have left anything behind.
  ExpectNothingLeft();
  EXPECT_TRUE(host::RecordedConsolidations().empty());

  // Staging by reference that fails ends the run where it is: the staging folder stays.
  auto byReference = NewOptions();
  SetBool(byReference.get(), u"ReferenceAllData", T);
  // The first creation must succeed so that a stage exists; the second then fails while staging by
  // reference is under way.
  win::hooks::FailNthCall("SHCreateDirectoryExW", 2, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Package(byReference.get()), win::E_FAIL);
  // Unlike the earlier failures, this one leaves the numbered staging folder beside where the
  // package would have been.
  EXPECT_EQ(EntriesOf(out.path()), std::set<std::string>{"0"});
}

}  // namespace
