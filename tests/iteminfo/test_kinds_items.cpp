// The per-kind item files: type keywords, document types, item-information kinds, spatial
// reference texts, scales and the vector tile item files made from an option set.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine/Bundlewright.h"
#include "host/baldrin/File.h"
#include "host/baldrin/Variant.h"
#include "host/com/Object.h"
#include "host/objects/Arrays.h"
#include "host/objects/Names.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/picture/Picture.h"
#include "host/plotvane/CIM.h"
#include "host/remora/ServiceUtilities.h"
#include "iteminfo/ItemKinds.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::TempDir;
using kest::test::U16;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// ---- fixtures ---------------------------------------------------------------------------------

// A layer definition that tells its layer kind and nothing else.
class FakeDefinition final : public host::ComObject<FakeDefinition, host::ICIMDefinition> {
 public:
  // The getters here use the comma operator: the out pointer is set first and the result code
  // after the comma is returned. A getter that fails therefore still leaves null behind, so a
  // caller that frees or tests the pointer afterwards meets no stale value.
  explicit FakeDefinition(LONG kind) : kind_(kind) {}
  HRESULT get_URI(BSTR* uri) override { return *uri = nullptr, E_NOTIMPL; }
  HRESULT put_URI(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT get_Name(BSTR* name) override { return *name = nullptr, E_NOTIMPL; }
  HRESULT put_Name(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT get_DefinitionType(LONG* type) override { return *type = host::kCIMLayerDefinition, S_OK; }
  HRESULT get_LayerKind(LONG* kind) override { return *kind = kind_, S_OK; }
  // The chained assignment clears both out strings before the failure code is returned, so a
  // caller may free either one.
  HRESULT GetDataSource(BSTR* path, BSTR* dataset) override { return *path = *dataset = nullptr, E_NOTIMPL; }
  HRESULT GetDataSourceFullPath(BSTR* path) override { return *path = nullptr, E_NOTIMPL; }
  HRESULT get_BaseFolder(BSTR* folder) override { return *folder = nullptr, E_NOTIMPL; }
  HRESULT put_BaseFolder(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT get_Sublayers(host::IStringArray** uris) override { return *uris = nullptr, E_NOINTERFACE; }
  HRESULT put_Sublayers(host::IStringArray*) override { return E_NOTIMPL; }
  HRESULT get_DisplayCacheMode(LONG* mode) override { return *mode = 0, S_OK; }
  HRESULT put_DisplayCacheMode(LONG) override { return E_NOTIMPL; }
  HRESULT get_SpatialReferenceCode(LONG* code) override { return *code = 0, S_OK; }
  // S_FALSE counts as success for SUCCEEDED, yet the four coordinates stay untouched. A caller has
  // to compare with S_OK before it reads them.
  HRESULT GetExtent(double*, double*, double*, double*) override { return S_FALSE; }
  HRESULT ToJSON(BSTR* json) override { return *json = nullptr, E_NOTIMPL; }

 private:
  LONG kind_;
};

// A layer of a kind (feature, raster) with a spatial reference or none.
class FakeLayer final : public host::ComObject<FakeLayer, host::IMELayer, host::IGeoDataset> {
 public:
  // A referenceCode of 0 means that the layer has no spatial reference; another value is handed to
  // the reference factory as it stands.
  FakeLayer(LONG kind, LONG referenceCode) : kind_(kind), code_(referenceCode) {}
  // Each call makes a new definition. Detach gives up the smart pointer's reference without
  // releasing it, so the caller owns the object and must release it.
  HRESULT GetDefinition(host::ICIMDefinition** definition) override {
    *definition = host::MakeObject<FakeDefinition>(kind_).Detach();
    return S_OK;
  }
  HRESULT get_Extent(host::IEnvelope** extent) override { return *extent = nullptr, S_FALSE; }
  HRESULT get_SpatialReference(host::ISpatialReference** reference) override {
    *reference = nullptr;
    // Reported as S_FALSE with a null pointer, not as an error, so code under test that looks only
    // at SUCCEEDED would go on to use null.
    if (!code_) return S_FALSE;
    ComPtr<host::ISpatialReferenceFactory> factory;
    CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory);
    // The factory's own result is passed on, so a code that it refuses shows up as a failure of
    // this getter.
    return factory->CreateSpatialReference(code_, reference);
  }

 private:
  LONG kind_, code_;
};

// A group has no IGeoDataset in its interface list, unlike FakeLayer, so it can give a kind but no
// spatial reference. It reports zero children, which is why get_Layer refuses whatever index it is
// given.
class FakeGroup final : public host::ComObject<FakeGroup, host::IMELayer, host::ICompositeLayer> {
 public:
  HRESULT GetDefinition(host::ICIMDefinition** definition) override {
    *definition = host::MakeObject<FakeDefinition>(host::kLayerKindGroup).Detach();
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override { return *count = 0, S_OK; }
  HRESULT get_Layer(LONG, host::IMELayer** layer) override { return *layer = nullptr, DISP_E_BADINDEX; }
};

// The default code 0 makes a layer without a spatial reference; Feature(3857) makes one that has
// it.
ComPtr<IUnknown> Feature(LONG code = 0) { return host::MakeObject<FakeLayer>(host::kLayerKindFeature, code).As<IUnknown>(); }
ComPtr<IUnknown> Raster(LONG code = 0) { return host::MakeObject<FakeLayer>(host::kLayerKindRaster, code).As<IUnknown>(); }
ComPtr<IUnknown> GroupLayer() { return host::MakeObject<FakeGroup>().As<IUnknown>(); }

// EXPECT is used and not ASSERT because a fatal gtest assertion returns without a value and so
// does not compile in a function that returns one. The same holds for StringArray below.
ComPtr<IUnknown> DocumentName(const char16_t* path) {
  ComPtr<host::IDocumentName> name;
  EXPECT_EQ(CoCreate(host::CLSID_DocumentName, &name), S_OK);
  name->put_Path(path);
  return name.As<IUnknown>();
}

// The array belongs to the returned smart pointer. Passing StringArray({...}).get() straight into
// a call works because the temporary lives until the end of the full expression, but keeping that
// raw pointer in a variable would leave it dangling.
ComPtr<host::IStringArray> StringArray(std::initializer_list<const char16_t*> texts) {
  ComPtr<host::IStringArray> array;
  EXPECT_EQ(CoCreate(host::CLSID_StringArray, &array), S_OK);
  for (const char16_t* t : texts) array->Add(t);
  return array;
}

// Copies the array into UTF-8 strings so that a whole list can be compared at once. The count
// starts at 0, so a get_Count that fails without writing gives an empty list.
Strings Read(host::IStringArray* array) {
  Strings out;
  LONG n = 0;
  array->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    BSTR t = nullptr;
    array->get_Element(i, &t);
    // A null BSTR is the usual form of an empty string in COM, so it is turned into empty text
    // before the conversion. The element is ours to free afterwards, and SysFreeString accepts
    // null.
    out.push_back(kest::test::U8(t ? t : u""));
    SysFreeString(t);
  }
  return out;
}

// A packaging object with a stage, an id and a package path.
struct Bundle {
  // The order of the members matters: stage is built from dir, and dir is destroyed after the
  // destructor body has released the packaging object.
  TempDir dir;
  // The object is made with plain new and kept alive by the AddRef in the constructor; the Release
  // in the destructor gives that one reference back. It must not be deleted directly.
  win::atl::ComObject<kest::Bundlewright>* p = new win::atl::ComObject<kest::Bundlewright>();
  kest::Bundlewright& b = *p;
  fs::path stage = dir / "Stage";

  // The package name matters to some tests: a layer item without a title is called "Harbour" after
  // "Harbour.mpkx", and "City.mmpk" leads to a "City.info" file in the stage.
  explicit Bundle(const std::string& packageName = "Harbour.mpkx") {
    p->AddRef();
    fs::create_directories(stage);
    // The stage location ends with a separator here. A test further down passes the same folder
    // without one through the options, to show that it is completed.
    b.stageLocation = U16(stage) + u"/";
    b.packagePath = host::FileSystemPath(U16(dir / "out" / packageName));
    b.packageId = u"11111111-2222-3333-4444-555555555555";
  }
  ~Bundle() { p->Release(); }

  // A null entry is added like the others; one test relies on this to show that a null content
  // item is passed over.
  void Content(std::initializer_list<ComPtr<IUnknown>> items) {
    for (const auto& item : items) b.contentItems->Add(item.get());
  }
  void Documents(std::initializer_list<const char16_t*> paths) {
    for (const char16_t* path : paths) b.inputDocuments->Add(DocumentName(path).get());
  }

  fs::path ItemInfo() const { return stage / "kestinfo" / "iteminfo.xml"; }
  fs::path Pkinfo() const { return stage / "kestinfo" / "item.pkinfo"; }
  std::string ItemInfoText() const { return kest::test::ReadFile(ItemInfo()); }
  std::string PkinfoText() const { return kest::test::ReadFile(Pkinfo()); }
};

// The texts of every <tag> element of an item file.
Strings Elements(const std::string& xml, const std::string& tag) {
  Strings out;
  // The closing bracket must follow the tag name directly, so "documenttype" does not match the
  // wrapper "documenttypes". Elements with attributes, child elements or the short form <tag/> are
  // not found, and entities are not decoded. The tag goes into the pattern unescaped, so it must
  // hold no regex characters.
  std::regex element("<" + tag + ">([^<]*)</" + tag + ">");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}
// Expects exactly one match. Otherwise it returns a text such as "<0 elements>", which cannot
// equal a real element text because those hold no "<". The comparison then fails and shows the
// count.
std::string Element(const std::string& xml, const std::string& tag) {
  Strings all = Elements(xml, tag);
  return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " elements>";
}

// Starts with the thirteen flags off, lets the callback switch some on by their Flag index, and
// passes them on in order. Without a callback the item is made with no flag set.
HRESULT MakeMapItem(kest::Bundlewright& b, std::function<void(bool*)> flags = nullptr, host::IPropertySet* locators = nullptr,
                    host::IStringArray* extra = nullptr) {
  // servable, referenceOnly, transportationNetwork, locator, published, mobileMapKind3,
  // mobileMapKind5, versionPointOne, mobileSceneKind2, versionStep, versionStepTwo,
  // mobileMapKind4, mobileMapKind6
  bool f[13] = {};
  // The callback must run before the call below, which reads the array entry by entry.
  if (flags) flags(f);
  return kest::MakeItemInfo(b, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12],
                            locators, extra);
}
// The positions must match the parameter order of MakeItemInfo: kPointOne is 7 and kMap4 is 11,
// for example. The parameters are passed as plain bools, so the compiler would not notice two that
// were swapped.
enum Flag { kServable, kReferenceOnly, kTransportation, kLocator, kPublished, kMap3, kMap5, kPointOne, kScene2,
            kStep, kStepTwo, kMap4, kMap6 };

// ---- type keywords and document types ---------------------------------------------------------

TEST(ItemKinds, TypeKeywordsFollowTheKindAndItsFlags) {
  const Strings map = {"Map Package", "Map", "2D", "Terrix Pro", "mpkx"};
  // Each case sets up the members it needs and calls one of the item makers. The expected list is
  // the full set of keywords in file order, so a missing, extra or moved keyword fails.
  struct Case {
    const char* what;
    std::function<HRESULT(Bundle&)> run;
    Strings expected;
  } cases[] = {
      {"map package", [](Bundle& x) { x.b.itemType = u"Map Package"; return MakeMapItem(x.b); },
       {"Feature Layer", "Map Package", "Map", "2D", "Terrix Pro", "mpkx"}},
      {"map package, every keyword flag and extra keywords",
       [](Bundle& x) {
         x.b.itemType = u"Map Package";
         // Four flags are set but only three show in the result. Reference Only follows the
         // package type, while Transportation Network and Locator come after the extension and
         // before the caller's extra keywords. The published flag adds nothing to a plain map
         // package; it does for the mobile kinds below.
         return MakeMapItem(x.b, [](bool* f) { f[kReferenceOnly] = f[kTransportation] = f[kLocator] = f[kPublished] = true; },
                            nullptr, StringArray({u"x", u"y"}).get());
       },
       {"Feature Layer", "Map Package", "Reference Only", "Map", "2D", "Terrix Pro", "mpkx", "Transportation Network",
        "Locator", "x", "y"}},
      {"an empty item type is a map package",
       [](Bundle& x) {
         // The result is kept so that the side effects can be checked first: the default type is
         // written back to the member and also reaches item.pkinfo.
         HRESULT hr = MakeMapItem(x.b);
         EXPECT_EQ(x.b.itemType.ToUtf8(), "Map Package");
         EXPECT_EQ(Element(x.PkinfoText(), "type"), "Map Package");
         return hr;
       },
       {"Feature Layer", "Map Package", "Map", "2D", "Terrix Pro", "mpkx"}},
      {"mobile map package",
       [](Bundle& x) {
         x.b.itemType = u"Mobile Map Package";
         x.b.mapViewingMode = 1;  // never "ViewingMode-Local" for a map
         // The published keyword depends on the kind: the same flag gives "Published Map" here and
         // "Published Scene" for a mobile scene package.
         return MakeMapItem(x.b, [](bool* f) { f[kReferenceOnly] = f[kPublished] = true; });
       },
       {"Feature Layer", "Mobile Map Package", "Reference Only", "Map", "2D", "Terrix Pro", "mmpk", "Mobile",
        "Published Map"}},
      {"mobile scene package in local viewing mode",
       [](Bundle& x) {
         x.b.itemType = u"Mobile Scene Package";
         // The same value as in the mobile map case above, but a scene does turn it into a last
         // keyword, "ViewingMode-Local".
         x.b.mapViewingMode = 1;
         return MakeMapItem(x.b, [](bool* f) { f[kPublished] = true; });
       },
       {"Feature Layer", "Mobile Scene Package", "Scene", "3D", "Terrix Pro", "mspk", "Mobile", "Published Scene",
        "ViewingMode-Local"}},
      {"basemap package ignores reference only",
       [](Bundle& x) {
         x.b.itemType = u"Basemap Package";
         return MakeMapItem(x.b, [](bool* f) { f[kReferenceOnly] = true; });
       },
       {"Feature Layer", "Basemap Package", "Basemap", "Map", "2D", "Terrix Pro", "bpk"}},
      {"service definition",
       [](Bundle& x) {
         x.b.itemType = u"Service Definition";
         // The caller's extra keywords come last for this kind too, after ".sd".
         return MakeMapItem(x.b, nullptr, nullptr, StringArray({u"Extra"}).get());
       },
       {"Feature Layer", "Terrix", "Service Definition", ".sd", "Extra"}},
      {"another type has no kind keywords; the text is compared with its case",
       [](Bundle& x) {
         x.b.itemType = u"map package";
         // The flag's keyword is still added although the type is not recognised, so flag keywords
         // do not depend on a known kind.
         return MakeMapItem(x.b, [](bool* f) { f[kLocator] = true; });
       },
       {"Feature Layer", "Locator"}},
      {"tile package", [](Bundle& x) { return kest::MakeTileItemInfo(x.b, nullptr, nullptr, nullptr); },
       {"Feature Layer", "Data", "Tile Package", "Dovlin", "Spindrel", "tpk"}},
      {"compact tile package",
       [](Bundle& x) {
         // In this case the package is named Harbour.mpkx and no JSON object is passed, and the
         // item file is written. The test further down with Tiles.tpkx and a JSON object expects
         // no file at all.
         x.b.createTpk2 = true;
         return kest::MakeTileItemInfo(x.b, nullptr, nullptr, nullptr);
       },
       {"Feature Layer", "Compact Tile Package", "Tile Package", "tpkx"}},
      {"vector tile package", [](Bundle& x) { return kest::MakeVectorTileItemInfo(x.b, u"", nullptr, nullptr); },
       {"Feature Layer", "Data", "Vector Tile Package", "vtpk"}},
      {"layer package", [](Bundle& x) { return kest::MakeLayerItemInfo(x.b, false, nullptr); },
       {"Feature Layer", "Layer Package", "Data", "Terrix Pro", "Terrix Explorer", "lpkx"}},
      {"schema-only layer package", [](Bundle& x) { return kest::MakeLayerItemInfo(x.b, true, nullptr); },
       {"Feature Layer", "Schema Package", "Data", "Terrix Pro", "Terrix Explorer", "lpkx"}},
      {"vector tile item files from options: no content keywords",
       [](Bundle& x) {
         ComPtr<host::IPropertySet> options;
         CoCreate(host::CLSID_PropertySet, &options);
         // The stage and the title are the two options that this call cannot do without; the
         // refusal test below shows the error for each.
         host::Variant stage{host::String(x.b.stageLocation)}, title{u"Harbour"};
         options->SetProperty(u"PackageStageBase", *stage.get());
         options->SetProperty(u"PackagePvnTitle", *title.get());
         return kest::CreateVectorTileItemInfo(x.b, options.get());
       },
       {"Data", "Vector Tile Package", "vtpk"}},
  };
  // A new Bundle per case keeps item types, flags and files of one case out of the next. The trace
  // names the case when an assertion fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle x;
    // Content keywords: once each without regard to case, none for a group layer.
    x.Content({Feature(), GroupLayer(), Feature()});
    // The three content items lead to a single "Feature Layer": the second feature layer repeats
    // the first, and the group gives nothing. ASSERT ends the test here, because after a failure
    // there may be no file to read.
    ASSERT_EQ(c.run(x), S_OK);
    EXPECT_EQ(Elements(x.ItemInfoText(), "typekeyword"), c.expected);
  }
}

TEST(ItemKinds, ContentKeywordsAreAddedOnceWithoutRegardToCase) {
  Bundle x;
  // The five items cover a new kind, a repeated kind, a kind without a keyword and a null entry.
  x.Content({Feature(), Raster(), GroupLayer(), Feature(), nullptr});
  // The array already holds the feature keyword in capitals. Neither feature layer adds a second
  // spelling, the existing text keeps its case, and only "Raster Layer" is appended.
  auto keywords = StringArray({u"FEATURE LAYER"});
  ASSERT_EQ(kest::AddItemKeywords(x.b, keywords.get()), S_OK);
  EXPECT_EQ(Read(keywords.get()), (Strings{"FEATURE LAYER", "Raster Layer"}));
}

TEST(ItemKinds, DocumentTypesAreCollectedOnceEachInTheOrderFirstMet) {
  struct Case {
    // The path is searched as a whole and not just by its extension: "/data/old.msd/map.mapx"
    // counts as msd because of its folder. Case is ignored and the type is written in lower case,
    // so c.lyrx, d.MSD, e.msd and f.LYRX give lyrx, then msd. Map and project documents give no
    // type.
    std::vector<const char16_t*> documents;
    Strings expected;
  } cases[] = {
      {{u"/maps/a.msd", u"/maps/b.msd"}, {"msd"}},
      {{u"/layers/roads.lyrx"}, {"lyrx"}},
      {{u"/data/old.msd/map.mapx"}, {"msd"}},
      {{u"/layers/c.lyrx", u"/maps/d.MSD", u"/maps/e.msd", u"/layers/f.LYRX"}, {"lyrx", "msd"}},
      {{u"/maps/city.mapx", u"/project/p.tprx"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.documents.size() << " documents, " << c.expected.size() << " types");
    // Through the map item's item.pkinfo, and directly.
    Bundle x;
    // Documents takes an initializer list, which cannot be made from a vector at run time, so the
    // paths are added one at a time.
    for (const char16_t* d : c.documents) x.Documents({d});
    ASSERT_EQ(MakeMapItem(x.b), S_OK);
    EXPECT_EQ(Elements(x.PkinfoText(), "documenttype"), c.expected);
    // The wrapper element must be missing altogether when there are no types, not merely empty.
    // Both sides are bools, so one line checks presence and absence.
    EXPECT_EQ(x.PkinfoText().find("<documenttypes") != std::string::npos, !c.expected.empty());
    auto types = StringArray({});
    ASSERT_EQ(kest::CollectDocumentTypes(x.b, types.get()), S_OK);
    EXPECT_EQ(Read(types.get()), c.expected);
  }
  // Tile and vector tile items have the one type "Lyr", whatever their inputs.
  for (int vector = 0; vector < 2; ++vector) {
    // The document is an msd, so a type taken from the inputs would show up here as "msd" instead
    // of "Lyr".
    Bundle x;
    x.Documents({u"/maps/a.msd"});
    ASSERT_EQ(vector ? kest::MakeVectorTileItemInfo(x.b, nullptr, nullptr, nullptr)
                     : kest::MakeTileItemInfo(x.b, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Elements(x.PkinfoText(), "documenttype"), (Strings{"Lyr"}));
  }
}

TEST(ItemKinds, AnInputThatIsNoDocumentFailsBeforeAnyItemFile) {
  Bundle x;
  x.Documents({u"/maps/a.msd"});
  // A layer object stands where a document name is expected. The valid document before it makes
  // sure that the failure comes from looking at each input and not just the first.
  x.b.inputDocuments->Add(Feature().get());
  EXPECT_EQ(MakeMapItem(x.b), E_FAIL);
  EXPECT_EQ(kest::MakeLayerItemInfo(x.b, false, nullptr), E_FAIL);
  // Checked after both calls, so neither maker may leave one of the two files behind when it
  // fails.
  EXPECT_FALSE(fs::exists(x.Pkinfo()));
  EXPECT_FALSE(fs::exists(x.ItemInfo()));
}

// ---- item-information kinds -------------------------------------------------------------------

TEST(ItemKinds, MobileFlagsChooseTheItemInformationKind) {
  // For a mobile map, kMap4 wins over kMap3 and kMap5 (2.3), kMap5 wins over kMap3 and kMap6
  // (4.0), and kMap6 alone gives 1.0. With no flag the version is 2.2; kStep raises it to 3.0, and
  // kStepTwo with it to 4.0. Scenes ignore the map flags and start at 1.0, so both steps give 3.0.
  // A plain map package stays at 1.0 whatever is set.
  struct Case {
    const char16_t* type;
    std::vector<Flag> flags;
    const char* version;
  } cases[] = {
      {u"Mobile Map Package", {}, "2.2"},
      {u"Mobile Map Package", {kMap3}, "3.0"},
      {u"Mobile Map Package", {kMap3, kMap5}, "4.0"},
      {u"Mobile Map Package", {kMap5}, "4.0"},
      {u"Mobile Map Package", {kMap3, kMap5, kMap4}, "2.3"},
      {u"Mobile Map Package", {kMap6}, "1.0"},
      {u"Mobile Map Package", {kMap5, kMap6}, "4.0"},
      {u"Mobile Map Package", {kStep}, "3.0"},
      {u"Mobile Map Package", {kStep, kStepTwo}, "4.0"},
      {u"Mobile Map Package", {kPointOne, kStep}, "3.1"},
      {u"Mobile Scene Package", {kMap3, kMap4, kMap5, kMap6}, "1.0"},
      {u"Mobile Scene Package", {kScene2}, "2.0"},
      {u"Mobile Scene Package", {kStep, kStepTwo}, "3.0"},
      {u"Map Package", {kMap3, kMap4, kScene2}, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kest::test::U8(c.type) << " with " << c.flags.size() << " flags, "
                                    << c.version);
    // The file stem decides the name of the mirror that is looked for below: "City.mmpk" gives
    // "City.info" in the stage folder.
    Bundle x("City.mmpk");
    x.b.itemType = c.type;
    ASSERT_EQ(MakeMapItem(x.b, [&](bool* f) {
                // Each enum value is used directly as an index into the flag array.
                for (Flag flag : c.flags) f[flag] = true;
              }),
              S_OK);
    EXPECT_EQ(Element(x.ItemInfoText(), "version"), c.version);
    // Only mobile items get the mirror.
    const bool mobile = std::u16string(c.type) != u"Map Package";
    EXPECT_EQ(fs::exists(x.stage / "City.info"), mobile);
  }
}

// ---- spatial reference texts, scales, times -----------------------------------------------------

// A map service document (host/README.md) whose one map has the spatial reference.
void WriteMapService(const fs::path& path, int code) {
  // The code is written as a JSON number, not as text. The layer and definition lists stay empty,
  // since only the spatial reference of the map is of interest here.
  kest::test::WriteFile(path, R"({"type": "KestMapService", "maps": [{"uri": "kest:map/1", "name": "Harbour",
      "spatialReference": )" + std::to_string(code) + R"(, "layers": []}], "definitions": []})");
}

TEST(ItemKinds, SpatialReferenceTextComesFromTheRightSource) {
  struct Case {
    const char* what;
    std::function<HRESULT(Bundle&)> run;
    const char* expected;
  } cases[] = {
      {"map: the member's text",
       [](Bundle& x) {
         // A document is present too, so this also shows that the member's text is used in spite
         // of an input.
         x.b.spatialReferenceName = u"Custom";
         x.Documents({u"/maps/a.mapx"});
         return MakeMapItem(x.b);
       },
       "Custom"},
      {"map: no input document", [](Bundle& x) { return MakeMapItem(x.b); }, "None"},
      {"map: a first document that is no map service document",
       [](Bundle& x) {
         x.Documents({u"/maps/a.mapx"});
         return MakeMapItem(x.b);
       },
       "None"},
      {"map: the first document's map service spatial reference",
       [](Bundle& x) {
         // This file has to exist on disk, since the reference is read from its contents. The
         // made-up "/maps/..." paths in the neighbouring cases lead to "None".
         WriteMapService(x.dir / "Harbour.msd", 3857);
         x.b.inputDocuments->Add(DocumentName(U16(x.dir / "Harbour.msd").c_str()).get());
         // A second document without a reference follows, so a lookup that took the last document
         // would give "None" instead of the Pseudo-Mercator name.
         x.Documents({u"/maps/b.mapx"});
         return MakeMapItem(x.b);
       },
       "WGS 84 / Pseudo-Mercator"},
      {"tile: the first document's as well",
       [](Bundle& x) {
         WriteMapService(x.dir / "Harbour.msd", 32633);
         x.b.inputDocuments->Add(DocumentName(U16(x.dir / "Harbour.msd").c_str()).get());
         return kest::MakeTileItemInfo(x.b, nullptr, nullptr, nullptr);
       },
       "WGS 84 / UTM zone 33N"},
      {"tile: never the member's text",
       [](Bundle& x) {
         // The same member text that wins for a map item is ignored here. There is no input
         // document either, so the result falls to "None".
         x.b.spatialReferenceName = u"Custom";
         return kest::MakeTileItemInfo(x.b, nullptr, nullptr, nullptr);
       },
       "None"},
      {"vector tile: the argument's name",
       [](Bundle& x) {
         ComPtr<host::ISpatialReferenceFactory> factory;
         CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory);
         ComPtr<host::ISpatialReference> reference;
         factory->CreateSpatialReference(3857, reference.put());
         return kest::MakeVectorTileItemInfo(x.b, nullptr, reference.get(), nullptr);
       },
       "WGS 84 / Pseudo-Mercator"},
      {"vector tile: none", [](Bundle& x) { return kest::MakeVectorTileItemInfo(x.b, nullptr, nullptr, nullptr); },
       "None"},
      {"layer: the first content item's that has one",
       [](Bundle& x) {
         // The first layer has code 0 and answers S_FALSE, so it is skipped. The raster's 32633 is
         // used, and the 3857 behind it shows that the search stops at the first hit.
         x.Content({Feature(), Raster(32633), Feature(3857)});
         return kest::MakeLayerItemInfo(x.b, false, nullptr);
       },
       "WGS 84 / UTM zone 33N"},
      {"layer: none", [](Bundle& x) { return kest::MakeLayerItemInfo(x.b, false, nullptr); }, "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle x;
    ASSERT_EQ(c.run(x), S_OK);
    // A missing reference is written as the word "None", so the element is there in each of these
    // cases.
    EXPECT_EQ(Element(x.ItemInfoText(), "spatialreference"), c.expected);
  }
}

TEST(ItemKinds, TileAndLayerItemsKeepTheDefaultScalesAndNoTime) {
  struct Case {
    const char* what;
    std::function<HRESULT(kest::Bundlewright&)> run;
    // True when the maker writes the scales and the time stored in the packaging object, false
    // when it writes the defaults.
    bool fromMembers;
  } cases[] = {
      {"map", [](kest::Bundlewright& b) { return MakeMapItem(b); }, true},
      {"vector tile", [](kest::Bundlewright& b) { return kest::MakeVectorTileItemInfo(b, nullptr, nullptr, nullptr); },
       true},
      {"tile", [](kest::Bundlewright& b) { return kest::MakeTileItemInfo(b, nullptr, nullptr, nullptr); }, false},
      {"layer", [](kest::Bundlewright& b) { return kest::MakeLayerItemInfo(b, false, nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle x;
    // These are scale denominators, so the minimum scale is the larger number. Both differ from
    // the defaults, which makes it clear where the written values came from.
    x.b.minScale = 50000;
    x.b.maxScale = 250;
    x.b.lastModifiedTime = u"1700000000";
    ASSERT_EQ(c.run(x.b), S_OK);
    std::string xml = x.ItemInfoText();
    EXPECT_EQ(Element(xml, "minScale"), c.fromMembers ? "50000" : "591657527.591555");
    EXPECT_EQ(Element(xml, "maxScale"), c.fromMembers ? "250" : "1128.497176");
    // For the tile and layer makers this only says that the member's time is not written; it does
    // not say that the element is missing.
    EXPECT_EQ(xml.find("<created>1700000000</created>") != std::string::npos, c.fromMembers);
  }
}

TEST(ItemKinds, TheTitleIsThePortalTitleExceptForLayerPackages) {
  for (bool layer : {false, true}) {
    SCOPED_TRACE(layer ? "layer" : "map");
    Bundle x;
    x.b.portalTitle = u"Portal Title";
    // With the description title empty, a layer item cannot take its title from there. It uses the
    // stem of Harbour.mpkx and passes over the portal title, which the map item does use.
    x.b.itemDescription.title = u"";
    ASSERT_EQ(layer ? kest::MakeLayerItemInfo(x.b, false, nullptr) : MakeMapItem(x.b), S_OK);
    EXPECT_EQ(Element(x.ItemInfoText(), "title"), layer ? "Harbour" : "Portal Title");
  }
}

TEST(ItemKinds, TheCallersThumbnailFileIsCopiedAsItIs) {
  Bundle x;
  fs::path mine = x.dir / "mine.png";
  // The length 17 is the eight bytes of the PNG signature plus the nine of "any bytes". What
  // follows the signature is no valid image, so the file can only come out equal if its bytes are
  // copied without being decoded.
  kest::test::WriteFile(mine, std::string("\x89PNG\r\n\x1A\nany bytes", 17));
  x.b.thumbnailPath = host::FileSystemPath(U16(mine));
  ComPtr<host::IHostPicture> picture;
  CoCreate(host::CLSID_HostPicture, &picture);
  // A real picture is supplied as well, so drawing it by mistake would give a file with other
  // bytes.
  picture->Create(4, 4, 0xFF000000);
  x.b.thumbnailPicture = picture;  // the file wins
  ASSERT_EQ(MakeMapItem(x.b), S_OK);
  EXPECT_EQ(kest::test::ReadFile(x.stage / "kestinfo" / "thumbnail" / "thumbnail.png"), kest::test::ReadFile(mine));
  EXPECT_EQ(kest::GetThumbnailPath(x.b).view(), U16(x.stage / "kestinfo" / "thumbnail" / "thumbnail.png"));
}

TEST(ItemKinds, ACompactTilePackageWritesNoItemFileAndFillsTheCallersObject) {
  Bundle x("Tiles.tpkx");
  x.b.createTpk2 = true;
  ComPtr<host::IJSONObject> json;
  ASSERT_EQ(CoCreate(host::CLSID_JSONObject, &json), S_OK);
  ASSERT_EQ(kest::MakeTileItemInfo(x.b, nullptr, nullptr, json.get()), S_OK);
  EXPECT_EQ(std::u16string(x.b.itemType.c_str()), u"Compact Tile Package");
  // The whole kestinfo folder must be missing, not only the two item files. The type still reaches
  // the member and the JSON object.
  EXPECT_FALSE(fs::exists(x.stage / "kestinfo"));
  BSTR type = nullptr;
  ASSERT_EQ(json->GetString(u"type", &type), S_OK);
  EXPECT_EQ(std::u16string(type), u"Compact Tile Package");
  // The string returned through the out pointer belongs to the caller, so it is freed here.
  SysFreeString(type);
}

// ---- vector tile item files from options -------------------------------------------------------

struct VectorTileOptions {
  ComPtr<host::IPropertySet> set;
  VectorTileOptions() { EXPECT_EQ(CoCreate(host::CLSID_PropertySet, &set), S_OK); }
  // Returns the object itself, as Number and Object do, so that several options can be set in one
  // chained statement.
  VectorTileOptions& Text(const char16_t* name, const std::u16string& value) {
    host::Variant v{host::String(value)};
    set->SetProperty(name, *v.get());
    return *this;
  }
  VectorTileOptions& Number(const char16_t* name, double value) {
    host::Variant v(value);
    set->SetProperty(name, *v.get());
    return *this;
  }
  // A null value is allowed and sets the option with no object in it. One test uses this to clear
  // an extent that was already set.
  VectorTileOptions& Object(const char16_t* name, IUnknown* value) {
    host::Variant v(value);
    set->SetProperty(name, *v.get());
    return *this;
  }
};

TEST(VectorTileItemInfo, KeywordsMissingFromTheTagsAreAppendedToThem) {
  struct Case {
    // A keyword counts as present when its text occurs somewhere in the tags, whatever its case.
    // With "VTPK,data" both vtpk and Data are found, so only "Vector Tile Package" is added. Empty
    // tags get no leading comma.
    const char16_t* tags;
    const char* expected;
  } cases[] = {
      {u"roads", "roads,Data,Vector Tile Package,vtpk"},
      {u"", "Data,Vector Tile Package,vtpk"},
      {u"metadata", "metadata,Vector Tile Package,vtpk"},  // "Data" is inside "metadata"
      {u"VTPK,data", "VTPK,data,Vector Tile Package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Bundle x;
    VectorTileOptions o;
    o.Text(u"PackageStageBase", x.b.stageLocation.u16()).Text(u"PackagePvnTitle", u"Roads").Text(u"PackageTags", c.tags);
    ASSERT_EQ(kest::CreateVectorTileItemInfo(x.b, o.set.get()), S_OK);
    // The completed tags must be stored back in the member as well as written to the file.
    EXPECT_EQ(x.b.itemDescription.tags.ToUtf8(), c.expected);
    EXPECT_EQ(Element(x.ItemInfoText(), "tags"), c.expected);
  }
}

TEST(VectorTileItemInfo, TakesItsRecordFromTheOptions) {
  Bundle x;
  // Set to a value that must not be used: the checks below expect the text for 102 and also that
  // it differs from the text for 370, so the two cannot pass by being equal.
  x.b.packageVersion = 370;
  x.b.packageId = u"";
  ComPtr<host::IEnvelope> extent;
  CoCreate(host::CLSID_Envelope, &extent);
  // Four different numbers, so that swapped coordinates would show: xmin is read back as 1 and
  // ymax as 4.
  extent->PutCoords(1, 2, 3, 4);
  ComPtr<host::ISpatialReferenceFactory> factory;
  CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory);
  ComPtr<host::ISpatialReference> wgs84;
  factory->CreateSpatialReference(4326, wgs84.put());
  extent->putref_SpatialReference(wgs84.get());
  ComPtr<host::IHostPicture> picture;
  CoCreate(host::CLSID_HostPicture, &picture);
  picture->Create(3, 3, 0xFF00FF00);

  VectorTileOptions o;
  // A base without a trailing separator is completed.
  o.Text(u"PackageStageBase", U16(x.stage))
      .Text(u"PackagePvnTitle", u"Roads.Main")
      .Text(u"PackageSummary", u"Sum")
      .Text(u"PackageDescription", u"Desc")
      .Text(u"PackageCredits", u"Credits")
      .Text(u"PackageAccess", u"Limits")
      .Text(u"PackageSpatialReferenceName", u"WGS 84")
      .Number(u"PackageMinScale", 70000)
      .Number(u"PackageMaxScale", 100)
      .Object(u"PackageExtent", extent.get())
      .Object(u"PackageThumbnail", picture.get());
  o.set->SetProperty(u"PackageTags", *host::Variant(int32_t{5}).get());  // another type: ignored
  ASSERT_EQ(kest::CreateVectorTileItemInfo(x.b, o.set.get()), S_OK);

  EXPECT_EQ(std::u16string(x.b.itemType.c_str()), u"Vector Tile Package");
  // 32 hexadecimal digits and 4 hyphens make 36, so the id has no braces around it.
  EXPECT_EQ(x.b.packageId.GetLength(), 36);  // a new id
  std::string pkinfo = x.PkinfoText(), xml = x.ItemInfoText();
  // "Roads.Main" loses ".Main" as if it were a file extension, while the title element keeps the
  // full text.
  EXPECT_EQ(Element(pkinfo, "name"), "Roads");  // the title taken as a path
  EXPECT_EQ(Element(pkinfo, "type"), "Vector Tile Package");
  EXPECT_EQ(Element(pkinfo, "version"), host::ServiceUtilities::kestTerrixVersion2String(102).ToUtf8());
  EXPECT_NE(Element(pkinfo, "version"), host::ServiceUtilities::kestTerrixVersion2String(370).ToUtf8());
  EXPECT_EQ(Element(pkinfo, "servable"), "false");
  EXPECT_EQ(Element(pkinfo, "ID"), x.b.packageId.ToUtf8());
  EXPECT_EQ(Element(xml, "name"), "Roads");
  EXPECT_EQ(Element(xml, "title"), "Roads.Main");
  EXPECT_EQ(Element(xml, "summary"), "Sum");
  EXPECT_EQ(Element(xml, "description"), "Desc");
  EXPECT_EQ(Element(xml, "accessinformation"), "Credits");
  EXPECT_EQ(Element(xml, "licenseinfo"), "Limits");
  // The number given as tags was ignored, so the list starts empty and consists of the appended
  // keywords alone.
  EXPECT_EQ(Element(xml, "tags"), "Data,Vector Tile Package,vtpk");
  EXPECT_EQ(Element(xml, "spatialreference"), "WGS 84");
  EXPECT_EQ(Element(xml, "minScale"), "70000");
  EXPECT_EQ(Element(xml, "maxScale"), "100");
  EXPECT_EQ(Element(xml, "xmin"), "1");
  EXPECT_EQ(Element(xml, "ymax"), "4");
  EXPECT_TRUE(fs::exists(x.stage / "kestinfo" / "thumbnail" / "thumbnail.png"));

  // An option object that is no picture drops the picture; no extent object drops the extent.
  Bundle y;
  VectorTileOptions p;
  p.Text(u"PackageStageBase", y.b.stageLocation.u16()).Text(u"PackagePvnTitle", u"Roads")
      .Object(u"PackageThumbnail", extent.get()).Object(u"PackageExtent", nullptr);
  // Both members are filled beforehand, so the checks below prove that the call cleared them and
  // not that they were empty from the start.
  y.b.thumbnailPicture = picture;
  y.b.extent = extent;
  ASSERT_EQ(kest::CreateVectorTileItemInfo(y.b, p.set.get()), S_OK);
  EXPECT_FALSE(y.b.thumbnailPicture);
  EXPECT_FALSE(y.b.extent);
  // This option set names no spatial reference and the extent is gone, so the text falls back to
  // "None".
  EXPECT_EQ(Element(y.ItemInfoText(), "spatialreference"), "None");
  EXPECT_EQ(Elements(y.ItemInfoText(), "xmin").size(), 0u);
}

TEST(VectorTileItemInfo, RefusesOptionsWithoutStageOrTitle) {
  Bundle x;
  EXPECT_EQ(kest::CreateVectorTileItemInfo(x.b, nullptr), E_INVALIDARG);
  // Without a staging folder nothing is written, not even into the current folder.
  kest::test::TempDir current;
  host::CurrentDirectory inCurrent;
  // A relative path built from an empty stage would end up in the current folder. Pointing that at
  // an empty temporary folder makes such a stray file visible. The setup is asserted, because
  // otherwise the emptiness checks would look at the wrong place.
  ASSERT_TRUE(host::CurrentDirectory::Set(U16(current.path()).c_str()));
  // Three ways to have no usable stage: the option is missing, it is empty text, or it holds a
  // number instead of text. Each one has a title, so the stage is the only reason for the refusal.
  VectorTileOptions none, empty, wrongType;
  none.Text(u"PackagePvnTitle", u"Roads");
  empty.Text(u"PackageStageBase", u"").Text(u"PackagePvnTitle", u"Roads");
  wrongType.Number(u"PackageStageBase", 1).Text(u"PackagePvnTitle", u"Roads");
  for (VectorTileOptions* o : {&none, &empty, &wrongType}) {
    EXPECT_EQ(kest::CreateVectorTileItemInfo(x.b, o->set.get()), E_INVALIDARG);
    EXPECT_TRUE(fs::is_empty(current.path()));
  }
  VectorTileOptions noTitle;
  noTitle.Text(u"PackageStageBase", x.b.stageLocation.u16());
  // The portal title is emptied as well, so no title is left in either place. The result is
  // E_PENDING, which differs from the E_INVALIDARG for a missing stage.
  x.b.portalTitle = u"";
  EXPECT_EQ(kest::CreateVectorTileItemInfo(x.b, noTitle.set.get()), E_PENDING);
  EXPECT_FALSE(fs::exists(x.Pkinfo()));
  EXPECT_FALSE(fs::exists(x.ItemInfo()));
}

TEST(VectorTileItemInfo, TheMapsMetadataRefillsTheTextsAndTheOverridesWin) {
  // The vector tile package builder's routine without a map keeps the member texts; the
  // overrides replace tags and summary.
  Bundle x;
  x.b.itemDescription.summary = u"Old summary";
  x.b.itemDescription.tags = u"old";
  x.b.tagsOverride = u"new,tags";
  // The empty path means that there is no map. The old tags give way to the override, while the
  // summary stays because no override for it is set.
  ASSERT_EQ(kest::MakeVectorTileItemInfo(x.b, u"", nullptr, nullptr), S_OK);
  std::string xml = x.ItemInfoText();
  EXPECT_EQ(Element(xml, "tags"), "new,tags");
  EXPECT_EQ(Element(xml, "summary"), "Old summary");
  EXPECT_EQ(Element(x.PkinfoText(), "version"), host::ServiceUtilities::kestTerrixVersion2String(102).ToUtf8());

  // With a map: its metadata replaces the texts it has, the thumbnail maker draws its layers.
  Bundle y;
  y.b.itemDescription.summary = u"Old summary";
  y.b.itemDescription.description = u"Old description";
  y.b.tagsOverride = u"new,tags";
  // The map's metadata has a purpose and search keys but no description, so one run shows both a
  // text that is replaced and one that is kept.
  const fs::path map = y.dir / "Roads.mapx";
  kest::test::WriteFile(map, R"({"type": "KestMap", "maps": [{"uri": "kest:map/1", "name": "Roads", "layers": []}],
      "definitions": [], "metadata": {"dataIdInfo/idPurp": "From the map", "dataIdInfo/searchKeys": "map,tags"}})");
  ASSERT_EQ(kest::MakeVectorTileItemInfo(y.b, U16(map).c_str(), nullptr, nullptr), S_OK);
  xml = y.ItemInfoText();
  EXPECT_EQ(Element(xml, "summary"), "From the map");
  EXPECT_EQ(Element(xml, "description"), "Old description");
  // The tags have three sources in play: the map's "map,tags" would refill the member, but the
  // override is applied after that and wins.
  EXPECT_EQ(Element(xml, "tags"), "new,tags");
  EXPECT_TRUE(fs::exists(y.stage / "kestinfo" / "thumbnail" / "thumbnail.png"));
}

}  // namespace
