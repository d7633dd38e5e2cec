// The host documents and their model: opening, describing, re-saving with rebased references,
// layer files with by-reference sublayers, the repository's definition kinds, the project
// document with its metadata and thumbnail.

#include <gtest/gtest.h>

#include <cmath>

#include "host/documents/Documents.h"
#include "host/objects/PropertySet.h"
#include "host/objects/picture/Picture.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/GISProjectUtil.h"
#include "host/plotvane/LayerUtil.h"
#include "host/plotvane/MapX.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/testhooks.h"
#include "tests/host/test_documents_support.h"

namespace fs = std::filesystem;
using namespace win;
using host::BString;
using kest::test::Json;
using kest::test::SamplesDir;
using kest::test::TempDir;
using kest::test::Texts;
using kest::test::U16;

namespace {

// The path is returned by value, so the pointer from c_str() lasts until the end of the calling
// statement and must not be kept. The file is the shared sample; tests that change a document in
// place first make a copy with CopySample.
std::u16string Sample(const char* relative) { return U16(SamplesDir() / relative); }

// Reads a layer's name through its properties interface. An object without that interface gives
// "?", which makes a comparison fail readably instead of crashing. The layer pointer itself must
// not be null.
std::u16string NameOf(IUnknown* layer) {
  ComPtr<host::ILayerProperties> props;
  if (layer->QueryInterface(host::ILayerProperties::kIID, props.put_void()) != S_OK) return u"?";
  BString name;
  props->get_Name(name.put());
  return std::u16string(name.view());
}

// Reads the sample project through the helper alone, from the map list down to the layers, their
// datasets, the metadata and the spatial reference.
TEST(DocumentsModel, ProjectDescribesItsMapsLayersAndMetadata) {
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(Sample("City/City.tprx").c_str()), S_OK);

  ComPtr<host::IStringArray> maps;
  ASSERT_EQ(helper.GetMaps(maps.put()), S_OK);
  EXPECT_EQ(Texts(maps.get()), (std::vector<std::u16string>{u"Downtown", u"Transit"}));

  ComPtr<host::IStringArray> layers;
  ASSERT_EQ(helper.GetLayers(u"Transit", layers.put()), S_OK);
  // The list is flat and in document order, a group before its members. A member is named by its
  // path from the top, joined with a backslash, so the bus stops appear as "Transit stops\Bus
  // stops" and not by their bare name.
  EXPECT_EQ(Texts(layers.get()), (std::vector<std::u16string>{u"Transit stops", u"Transit stops\\Bus stops",
                                                               u"Transit stops\\Tram stops", u"Roads"}));
  EXPECT_EQ(helper.GetLayers(u"Nowhere", layers.put()), E_INVALIDARG);

  struct Case {
    const char16_t* layer;
    HRESULT hr;
    const char16_t* dataset;
  } cases[] = {
      {u"Parcels", S_OK, u"parcels"},        // a geodatabase dataset
      {u"Roads", S_OK, u"roads"},            // a file: its base name
      {u"Transit stops", S_FALSE, u""},      // a group has no data source of its own
      {u"Missing", E_INVALIDARG, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.layer));
    // A new string for each row keeps a name left by the previous layer from passing as this
    // one's.
    BString name;
    EXPECT_EQ(helper.GetLayerDatasetName(c.layer, name.put()), c.hr);
    // A null dataset in the table means that the call is expected to fail and its output is not
    // examined. The group differs: S_FALSE counts as success and must give empty text.
    if (c.dataset) {
      EXPECT_EQ(name.view(), c.dataset);
    }
  }

  ComPtr<host::IPropertySet> info;
  ASSERT_EQ(helper.GetDocumentInfo(info.put()), S_OK);
  VARIANT v;
  VariantInit(&v);
  // Metadata is addressed by a path of element names joined with slashes, not by a flat property
  // name.
  ASSERT_EQ(info->GetProperty(u"dataIdInfo/idCitation/resTitle", &v), S_OK);
  BString title;
  ASSERT_EQ(host::LayerMapHelperClass::RetrieveStringData(v, title.put()), S_OK);
  EXPECT_EQ(title.view(), u"City");
  // The caller owns what the variant holds. It is cleared after the title has been converted into
  // a string of its own.
  VariantClear(&v);

  ComPtr<host::ISpatialReference> sr;
  ASSERT_EQ(helper.GetSpatialRef(VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, sr.put()), S_OK);
  LONG code = 0;
  sr->get_FactoryCode(&code);
  EXPECT_EQ(code, 4326);
}

// Three kinds of refusal are kept apart: nothing to open, which includes a folder, contents that
// do not fit, and an empty path. Each row uses a fresh helper, so no earlier document can hide a
// failed open.
TEST(DocumentsModel, OpenRefusesWhatIsNoHostDocument) {
  TempDir dir;
  kest::test::WriteFile(dir / "broken.mapx", "{ not json");
  // This is well-formed JSON with a known type, but the type belongs to a layer file while the
  // name ends in .mapx.
  kest::test::WriteFile(dir / "layers.mapx", R"({"type": "KestLayerFile"})");
  // This parses too, but its root is an array, so there are no members to look up.
  kest::test::WriteFile(dir / "list.mapx", "[1, 2]");
  struct Case {
    std::u16string path;
    HRESULT hr;
  } cases[] = {
      {U16(dir / "missing.mapx"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {dir.u16(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},  // a folder
      {U16(dir / "broken.mapx"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {U16(dir / "layers.mapx"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},  // type does not fit the name
      {U16(dir / "list.mapx"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {u"", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.path));
    host::LayerMapHelperClass helper;
    EXPECT_EQ(helper.OpenMap(c.path.c_str()), c.hr);
    EXPECT_FALSE(helper.IsOpen());
    ComPtr<host::IStringArray> maps;
    // After a failed open the helper must behave as if it had never been given a document: it
    // reports itself closed and answers queries with E_UNEXPECTED.
    EXPECT_EQ(helper.GetMaps(maps.put()), E_UNEXPECTED);
  }
}

// Saving into another folder keeps every reference pointing at the same file; the new file
// carries the release it was written for.
TEST(DocumentsModel, SavingElsewhereRebasesReferencesAndStampsTheRelease) {
  TempDir dir;
  kest::test::CopySample(dir.path());
  // The target lies two levels below the temporary folder and the data folder lies directly in it,
  // so a relative reference written here has to begin with "../../data/".
  fs::path elsewhere = dir / "out" / "deeper";
  fs::create_directories(elsewhere);
  fs::path absoluteData = dir / "data" / "parks.csv";
  // One reference absolute: it must stay as it was written.
  Json doc = kest::test::ReadJson(dir / "City" / "Downtown.mapx");
  for (auto& d : doc["definitions"])
    if (d["uri"] == "kest:layer/parks") d["dataSource"]["path"] = absoluteData.string();
  // The edited document is kept in doc and compared with the file at the end, to show that none of
  // the saves wrote back to it.
  kest::test::WriteJson(dir / "City" / "Downtown.mapx", doc);

  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(U16(dir / "City" / "Downtown.mapx").c_str()), S_OK);
  // One open document is written three times, as a map, a map service and a layer file, each for
  // another release. A save must therefore leave the references in memory alone, or the next one
  // would rebase paths that were already rebased.
  ASSERT_EQ(helper.SaveMapAsJSON(U16(elsewhere / "Downtown.mapx").c_str(), VARIANT_FALSE, nullptr, 104, VARIANT_FALSE), S_OK);
  ASSERT_EQ(helper.SaveMapAs(U16(elsewhere / "Downtown.msd").c_str(), 370, VARIANT_TRUE, 0), S_OK);
  ASSERT_EQ(helper.SaveLayersAsJSON(U16(elsewhere / "Downtown.lyrx").c_str(), 209, VARIANT_FALSE), S_OK);

  struct Saved {
    const char* file;
    int release;
    const char* version;
  } saved[] = {{"Downtown.mapx", 104, "V1.4.0"}, {"Downtown.msd", 370, "V3.7.0"}, {"Downtown.lyrx", 209, "V2.9.0"}};
  for (const auto& s : saved) {
    SCOPED_TRACE(s.file);
    Json out = kest::test::ReadJson(elsewhere / s.file);
    EXPECT_EQ(out["release"], s.release);
    // The release number and the version text must agree: 104 gives V1.4.0, 209 gives V2.9.0 and
    // 370 gives V3.7.0.
    EXPECT_EQ(out["version"], s.version);
    int checked = 0;
    for (const auto& d : out["definitions"]) {
      // A definition without a data source has no reference to rebase.
      if (!d.contains("dataSource")) continue;
      std::string ref = d["dataSource"]["path"];
      if (d["uri"] == "kest:layer/parks") {
        EXPECT_EQ(ref, absoluteData.string());
      } else {
        // Searching backwards from position 0 can match at the very start only, so this is a test
        // for the prefix. The next check then proves that the rebased path leads to a file and
        // does not just look right.
        EXPECT_EQ(ref.rfind("../../data/", 0), 0u) << ref;
        EXPECT_TRUE(fs::exists(elsewhere / ref)) << ref;
      }
      ++checked;
    }
    // Without this the loop would pass on a document whose definitions had lost their data
    // sources.
    EXPECT_GE(checked, 3);
    // The saved document opens again and its layers find their data.
    host::LayerMapHelperClass again;
    ASSERT_EQ(again.OpenMap(U16(elsewhere / s.file).c_str()), S_OK);
    ComPtr<host::IArray> layers;
    ASSERT_EQ(again.GetLayers(layers.put()), S_OK);
    LONG n = 0;
    layers->get_Count(&n);
    EXPECT_EQ(n, 4);
    for (LONG i = 0; i < n; ++i) {
      ComPtr<IUnknown> layer;
      layers->get_Element(i, layer.put());
      auto data = layer.As<host::IDataLayer>();
      // All top-level layers of this map are data layers. A group would have no such interface and
      // would stop the test here.
      ASSERT_TRUE(data);
      BString path;
      data->get_DataSourcePath(path.put());
      // Here the path comes from the layer object, so this covers the way back: the reopened
      // document resolves its references against its new folder.
      EXPECT_TRUE(fs::exists(path.ToString().ToUtf8())) << path.ToString().ToUtf8();
    }
  }
  // The open document itself was not touched.
  EXPECT_EQ(kest::test::ReadJson(dir / "City" / "Downtown.mapx"), doc);
}

// An envelope passed to the save replaces the extent stored in the map. The project has two maps,
// and the file written must hold one.
TEST(DocumentsModel, SaveMapAsJsonTakesTheGivenExtent) {
  TempDir dir;
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(Sample("City/City.tprx").c_str()), S_OK);
  ComPtr<host::IEnvelope> env;
  ASSERT_EQ(CoCreate(host::CLSID_Envelope, &env), S_OK);
  // The order is xmin, ymin, xmax, ymax. Four different numbers are used so that swapped
  // coordinates would show in the saved extent.
  env->PutCoords(1, 2, 3, 4);
  ASSERT_EQ(helper.SaveMapAsJSON(U16(dir / "m.mapx").c_str(), VARIANT_FALSE, env.get(), 370, VARIANT_FALSE), S_OK);
  Json out = kest::test::ReadJson(dir / "m.mapx");
  ASSERT_EQ(out["maps"].size(), 1u);  // the current map only, with only the definitions it uses
  EXPECT_EQ(out["maps"][0]["name"], "Downtown");
  EXPECT_EQ(out["maps"][0]["extent"], (Json{{"xmin", 1.0}, {"ymin", 2.0}, {"xmax", 3.0}, {"ymax", 4.0}}));
  EXPECT_EQ(out["definitions"].size(), 5u);
}

// The layer-file road of the layer loaders: read the file, find each top-level definition,
// build by-reference sublayers; the repository makes the group with its sublayers in order.
TEST(DocumentsModel, LayerFileWithByReferenceSublayers) {
  ComPtr<host::ICIMRepository> repo;
  ASSERT_EQ(CoCreate(host::CLSID_CIMRepository, &repo), S_OK);
  ComPtr<host::ILayerDocument> doc;
  // The repository is handed in because reading fills it: CreateLayer further down is given
  // nothing but a URI and has to find the definitions from this file there.
  ASSERT_EQ(host::MapX::ReadLayerFile(repo.get(), Sample("City/Transit.lyrx").c_str(), nullptr, doc.put()), S_OK);

  ComPtr<host::IStringArray> uris;
  ASSERT_EQ(doc->GetLayerURIs(uris.put()), S_OK);
  // The document lists its top-level layer alone. The two sublayers are found among the
  // definitions and are reached through the group's own list of URIs.
  ASSERT_EQ(Texts(uris.get()), (std::vector<std::u16string>{u"kest:layer/stops"}));
  ComPtr<host::IArray> defs;
  ASSERT_EQ(doc->GetDefinitions(defs.put()), S_OK);
  ComPtr<host::IEnumCIMDefinition> all;
  // This one enumerator serves all three searches below.
  ASSERT_EQ(host::Iterators::ArrayToEnumerator(defs.get(), all.put()), S_OK);

  ComPtr<host::ICIMDefinition> group;
  ASSERT_EQ(host::LayerUtil::FindLayerDefinition(u"kest:layer/stops", all.get(), group.put()), S_OK);
  ComPtr<host::IStringArray> subs;
  ASSERT_EQ(host::LayerUtil::GetByReferenceSublayers(group.get(), subs.put()), S_OK);
  EXPECT_EQ(Texts(subs.get()), (std::vector<std::u16string>{u"kest:layer/bus", u"kest:layer/tram"}));

  ComPtr<host::ICIMDefinition> bus;
  ASSERT_EQ(host::LayerUtil::FindLayerDefinition(u"kest:layer/bus", all.get(), bus.put()), S_OK);
  // A plain layer has no sublayers, which is an answer and not an error: S_FALSE with no list.
  // Until this call subs held the group's two URIs, so the next check also shows that no old
  // result is left behind.
  EXPECT_EQ(host::LayerUtil::GetByReferenceSublayers(bus.get(), subs.put()), S_FALSE);
  EXPECT_FALSE(subs);
  ComPtr<host::ICIMDefinition> none;
  // An unknown URI gives S_FALSE, which passes a SUCCEEDED test. A caller has to compare with S_OK
  // before it uses the definition.
  EXPECT_EQ(host::LayerUtil::FindLayerDefinition(u"kest:layer/none", all.get(), none.put()), S_FALSE);

  ComPtr<host::IMELayer> layer;
  ASSERT_EQ(repo->CreateLayer(u"kest:layer/stops", layer.put()), S_OK);
  auto composite = layer.As<host::ICompositeLayer>();
  ASSERT_TRUE(composite);
  // The interfaces tell the kinds of layer apart: a group offers ICompositeLayer and no
  // IDataLayer, while its first member, checked below, offers no ICompositeLayer.
  EXPECT_FALSE(layer.As<host::IDataLayer>());
  LONG n = 0;
  composite->get_Count(&n);
  ASSERT_EQ(n, 2);
  ComPtr<host::IMELayer> first;
  ASSERT_EQ(composite->get_Layer(0, first.put()), S_OK);
  // The order of the group's URI list is kept, so index 0 is the bus layer.
  EXPECT_EQ(NameOf(first.get()), u"Bus stops");
  EXPECT_FALSE(first.As<host::ICompositeLayer>());
  // Indexes start at 0, so with two sublayers 2 is the first one out of range.
  EXPECT_EQ(composite->get_Layer(2, first.put()), DISP_E_BADINDEX);

  // The map definition the loaders make and bind layers to.
  ComPtr<host::ICIMDefinition> map;
  ASSERT_EQ(CoCreate(host::CLSID_CIMMapDefinition, &map), S_OK);
  map->put_Name(u"Map");
  // The definition was given a name but no URI. After registering it has one, of which the test
  // fixes just the nine characters of the prefix "kest:map/".
  ASSERT_EQ(repo->Register(map.get()), S_OK);
  BString mapUri;
  map->get_URI(mapUri.put());
  EXPECT_EQ(mapUri.view().substr(0, 9), u"kest:map/");
  EXPECT_EQ(repo->BindLayer(layer.get(), map.get()), S_OK);
  // Binding the same layer again succeeds with S_FALSE and adds nothing, as the list below still
  // holds the URI once.
  EXPECT_EQ(repo->BindLayer(layer.get(), map.get()), S_FALSE);
  ComPtr<host::IStringArray> bound;
  ASSERT_EQ(map->get_Sublayers(bound.put()), S_OK);
  EXPECT_EQ(Texts(bound.get()), (std::vector<std::u16string>{u"kest:layer/stops"}));
}

// Group a names b as its sublayer and b names a. Following the URIs without remembering the way
// would not end.
TEST(DocumentsModel, SublayersInACircleFailInsteadOfRecursingForever) {
  TempDir dir;
  kest::test::WriteJson(dir / "loop.lyrx", Json::parse(R"({"type": "KestLayerFile", "layers": ["a"], "definitions": [
      {"uri": "a", "type": "layer", "kind": "group", "name": "A", "sublayers": ["b"]},
      {"uri": "b", "type": "layer", "kind": "group", "name": "B", "sublayers": ["a"]}]})"));
  ComPtr<host::ICIMRepository> repo;
  ASSERT_EQ(CoCreate(host::CLSID_CIMRepository, &repo), S_OK);
  ComPtr<host::ILayerDocument> doc;
  // Reading succeeds because sublayers are mere URIs at this stage. The circle shows when the
  // layers are built from them.
  ASSERT_EQ(host::MapX::ReadLayerFile(repo.get(), U16(dir / "loop.lyrx").c_str(), nullptr, doc.put()), S_OK);
  ComPtr<host::IMELayer> layer;
  // The failure must cover the whole layer: no half-built group is handed out. The last line of
  // the test keeps this apart from a URI that is simply unknown, which is an argument error.
  EXPECT_EQ(repo->CreateLayer(u"a", layer.put()), E_FAIL);
  EXPECT_FALSE(layer);
  EXPECT_EQ(repo->CreateLayer(u"zzz", layer.put()), E_INVALIDARG);
}

// The file gives a number where the definition's type belongs and an array where its kind belongs.
// Reading must not fail on them.
TEST(DocumentsModel, DefinitionMembersThatAreNoTextReadAsMissing) {
  TempDir dir;
  kest::test::WriteJson(dir / "odd.lyrx", Json::parse(R"({"type": "KestLayerFile", "layers": ["a"], "definitions": [
      {"uri": "a", "type": 7, "kind": ["group"], "name": "A"}]})"));
  ComPtr<host::ICIMRepository> repo;
  ASSERT_EQ(CoCreate(host::CLSID_CIMRepository, &repo), S_OK);
  ComPtr<host::ILayerDocument> doc;
  ASSERT_EQ(host::MapX::ReadLayerFile(repo.get(), U16(dir / "odd.lyrx").c_str(), nullptr, doc.put()), S_OK);
  ComPtr<host::IArray> defs;
  ASSERT_EQ(doc->GetDefinitions(defs.put()), S_OK);
  ComPtr<IUnknown> element;
  ASSERT_EQ(defs->get_Element(0, element.put()), S_OK);
  auto definition = element.As<host::ICIMDefinition>();
  ASSERT_TRUE(definition);
  LONG type = 0, kind = 0;
  EXPECT_EQ(definition->get_DefinitionType(&type), S_OK);
  // Both members fall back to defaults, as if they were absent: the definition counts as a layer,
  // and the layer as a feature layer. The kind is not taken from the "group" inside the array.
  EXPECT_EQ(type, host::kCIMLayerDefinition);
  EXPECT_EQ(definition->get_LayerKind(&kind), S_OK);
  EXPECT_EQ(kind, host::kLayerKindFeature);
}

// A project is saved as a map service document and opened through the document class itself. The
// repository then hands out its definitions by kind, which the counts below check.
TEST(DocumentsModel, MapServiceDocumentSortsMapsAndLayersByKind) {
  TempDir dir;
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(Sample("City/City.tprx").c_str()), S_OK);
  ASSERT_EQ(helper.SaveMapAs(U16(dir / "City.msd").c_str(), 370, VARIANT_TRUE, 0), S_OK);

  ComPtr<host::IMapDocument> msd;
  ASSERT_EQ(CoCreate(host::CLSID_MapServiceDocument, &msd), S_OK);
  ASSERT_EQ(msd->Open(U16(dir / "City.msd").c_str(), host::kDocumentOpenRead), S_OK);
  // Offering the project interface is how a document shows that it is a project, so a map service
  // must not offer it.
  EXPECT_FALSE(msd.As<host::IProjectDocument>());  // not a project
  ComPtr<host::ICIMRepository2> repo;
  ASSERT_EQ(msd->get_Repository(repo.put()), S_OK);
  ComPtr<host::IArray> maps, layers, tables;
  ASSERT_EQ(repo->GetDefinitions(host::kCIMMapDefinition, maps.put()), S_OK);
  ASSERT_EQ(repo->GetDefinitions(host::kCIMLayerDefinition, layers.put()), S_OK);
  ASSERT_EQ(repo->GetDefinitions(host::kCIMTableDefinition, tables.put()), S_OK);
  LONG nm = 0, nl = 0, nt = 0;
  maps->get_Count(&nm);
  layers->get_Count(&nl);
  tables->get_Count(&nt);
  // Both maps of the project are in the file, unlike the save as a single map, which writes one.
  EXPECT_EQ(nm, 2);
  EXPECT_EQ(nl, 7);
  EXPECT_EQ(nt, 1);

  // Each layer definition resolves to a layer whose dataset view has the extent and spatial
  // reference of its definition.
  ComPtr<IUnknown> first;
  layers->get_Element(0, first.put());
  ComPtr<IUnknown> object;
  // Resolving turns a definition into a live object. The test takes the first layer definition and
  // asks the result for its view as a dataset.
  ASSERT_EQ(repo->ResolveObject(first.As<host::ICIMDefinition>().get(), object.put()), S_OK);
  auto view = object.As<host::IGeoDataset>();
  ASSERT_TRUE(view);
  ComPtr<host::IEnvelope> extent;
  ASSERT_EQ(view->get_Extent(extent.put()), S_OK);
  double x0, y0, x1, y1;
  extent->QueryCoords(&x0, &y0, &x1, &y1);
  EXPECT_DOUBLE_EQ(x0, 8.528);
  EXPECT_DOUBLE_EQ(y1, 47.384);
  ComPtr<host::ISpatialReference> sr;
  // The spatial reference is asked of the envelope and not of the layer, so the extent must carry
  // it along.
  ASSERT_EQ(extent->get_SpatialReference(sr.put()), S_OK);

  ComPtr<host::IMapFrame> map;
  ASSERT_EQ(msd->GetMap(0, map.put()), S_OK);
  LONG n = 0;
  map->get_LayerCount(&n);
  // The count for the first map covers its top level, whereas the seven layer definitions above
  // belong to both maps together.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(msd->GetMap(2, map.put()), DISP_E_BADINDEX);
}

// What the project builder asks of the host before it packs a project.
TEST(DocumentsModel, ProjectDocumentGivesItsFirstItemsTextsAndThumbnail) {
  ComPtr<host::IProjectDocument> project;
  ASSERT_EQ(CoCreate(host::CLSID_ProjectDocument, &project), S_OK);
  ASSERT_EQ(project->Open(Sample("City/City.tprx").c_str(), 0), S_OK);
  LONG count = 0;
  project->get_ItemCount(&count);
  // The count is asserted before any item is taken, and it gives the zero expected after closing
  // its meaning.
  ASSERT_EQ(count, 4);
  ComPtr<host::IProjectItem> item;
  ASSERT_EQ(project->GetItem(0, item.put()), S_OK);

  ComPtr<host::IMetadata> metadata;
  ComPtr<host::IMetadataSynchronizer> sync;
  ASSERT_EQ(CoCreate(host::CLSID_Metadata, &metadata), S_OK);
  ASSERT_EQ(CoCreate(host::CLSID_MetadataSynchronizer, &sync), S_OK);
  // The synchronizer fills the metadata object passed as the last argument, and the texts are then
  // read from that object, not from the item.
  ASSERT_EQ(sync->Synchronize(item.get(), -1, VARIANT_FALSE, metadata.get()), S_OK);
  BString description, credits, limits;
  metadata->get_Description(description.put());
  metadata->get_Credits(credits.put());
  metadata->get_UseLimitations(limits.put());
  EXPECT_EQ(description.view(), u"A small sample map of a fictional old town.");
  EXPECT_EQ(credits.view(), u"Sample data made by the sample script.");
  EXPECT_EQ(limits.view(), u"Free to use for tests.");

  ComPtr<host::IThumbnailMaker> maker;
  ASSERT_EQ(CoCreate(host::CLSID_ThumbnailMaker, &maker), S_OK);
  ComPtr<host::IHostPicture> picture;
  // The size of the picture is fixed by the host's constants and does not depend on the item
  // drawn.
  ASSERT_EQ(maker->DrawItem(item.get(), picture.put()), S_OK);
  LONG w = 0, h = 0;
  picture->get_Width(&w);
  picture->get_Height(&h);
  EXPECT_EQ(w, host::kThumbnailWidth);
  EXPECT_EQ(h, host::kThumbnailHeight);
  // The layers were drawn: some pixel differs from the background.
  int drawn = 0;
  // Every second pixel in each direction is looked at, a quarter of the picture, which is enough
  // to tell a drawing from an empty background.
  for (LONG y = 0; y < h; y += 2)
    for (LONG x = 0; x < w; x += 2) {
      DWORD argb = 0;
      picture->GetPixel(x, y, &argb);
      // The comparison adds 1 for a pixel of another colour and 0 for one of the background
      // colour. The limit below asks for more than 20 such pixels, so a few stray ones do not
      // count as a drawing.
      drawn += argb != 0xFFF4F1EAu;
    }
  EXPECT_GT(drawn, 20);
  TempDir dir;
  ASSERT_EQ(picture->SaveToFile(U16(dir / "thumb.png").c_str()), S_OK);
  // The format is checked on the written file, so saving must really encode a PNG and not just use
  // the name.
  EXPECT_TRUE(host::ServiceUtilities::IsPNGFormat(U16(dir / "thumb.png").c_str()));

  ASSERT_EQ(project->Close(), S_OK);
  project->get_ItemCount(&count);
  // Closing drops the items, and the closed object still answers the question with zero instead of
  // failing. The variable held 4 before, so the getter must have written it.
  EXPECT_EQ(count, 0);
  // A project document opens projects only.
  EXPECT_EQ(project->Open(Sample("City/Downtown.mapx").c_str(), 0), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

// The older-release road: the inner object takes a version text, items are replaced and the
// project saved over itself for the release.
TEST(DocumentsModel, ProjectSavedForAnOlderReleaseWithNewItems) {
  TempDir dir;
  kest::test::CopySample(dir.path());
  std::u16string path = U16(dir / "City" / "City.tprx");
  ComPtr<host::IProjectDocument> project;
  ASSERT_EQ(CoCreate(host::CLSID_HostDocument, &project), E_NOINTERFACE);  // nothing open yet
  ComPtr<host::IHostDocument> doc;
  ASSERT_EQ(CoCreate(host::CLSID_HostDocument, &doc), S_OK);
  ASSERT_EQ(doc->Open(path.c_str(), host::kDocumentOpenReadWrite), S_OK);
  // The project interface could not be had from the new object above; it appears once a project is
  // open. It has to be asked for after Open for that reason.
  project = doc.As<host::IProjectDocument>();
  ASSERT_TRUE(project);

  ComPtr<IUnknown> inner;
  ASSERT_EQ(doc->get_DocumentObject(inner.put()), S_OK);
  // The version text is set on the inner object, which is then handed back to the document. Both
  // it and the release number set further down must end up in the file.
  inner.As<host::IDocumentVersion>()->put_Version(u"V1.0.0");
  ASSERT_EQ(doc->putref_DocumentObject(inner.get()), S_OK);

  ComPtr<host::IToolboxWorkspace> workspace;
  ASSERT_EQ(CoCreate(host::CLSID_ToolboxWorkspace, &workspace), S_OK);
  BString toolbox;
  ASSERT_EQ(workspace->CreateToolbox(U16(dir / "City").c_str(), u"CityTools", 100, toolbox.put()), S_OK);
  // For release 100 the toolbox gets the ending .tbx. The call is given a bare name and returns
  // the full path, from which the file name is taken.
  EXPECT_EQ(fs::path(toolbox.ToString().ToUtf8()).filename(), "CityTools.tbx");

  ComPtr<host::IArray> items;
  ASSERT_EQ(CoCreate(host::CLSID_Array, &items), S_OK);
  ComPtr<host::IProjectItem> map;
  project->GetItem(0, map.put());
  ComPtr<host::IClone> copy;
  // The map item comes from the project whose list is about to be replaced, so a clone goes into
  // the new list and not the project's own object.
  ASSERT_EQ(map.As<host::IClone>()->Clone(copy.put()), S_OK);
  items->Add(copy.get());
  ComPtr<host::IProjectItem> gp;
  ASSERT_EQ(CoCreate(host::CLSID_ProjectItem, &gp), S_OK);
  gp->put_Type(u"GP");
  gp->put_Name(u"CityTools");
  // The path is written relative to the project's folder, which is where the toolbox was created,
  // so it is the bare file name.
  gp->put_Path(u"CityTools.tbx");
  gp->put_IsDefault(VARIANT_TRUE);
  items->Add(gp.get());
  // This replaces the whole list instead of adding to it: the saved project has exactly the two
  // items gathered here.
  ASSERT_EQ(project->PutItems(items.get()), S_OK);
  ASSERT_EQ(project->put_DefaultToolbox(u"CityTools.tbx"), S_OK);
  ASSERT_EQ(doc->put_Release(100), S_OK);
  // The document is saved over its own file. The saved release is 100, from the line above, so the
  // 4 passed here is not taken as the release.
  ASSERT_EQ(doc->Save(4), S_OK);
  doc->Close();

  Json saved = kest::test::ReadJson(dir / "City" / "City.tprx");
  EXPECT_EQ(saved["release"], 100);
  EXPECT_EQ(saved["version"], "V1.0.0");
  ASSERT_EQ(saved["items"].size(), 2u);
  EXPECT_EQ(saved["items"][0]["map"], "kest:map/downtown");
  // Whole objects are compared, so a member missing or added in the item fails the test. The
  // VARIANT_TRUE given above has become a JSON true.
  EXPECT_EQ(saved["items"][1], (Json{{"type", "GP"}, {"name", "CityTools"}, {"path", "CityTools.tbx"}, {"default", true}}));
  EXPECT_EQ(saved["defaultToolbox"]["path"], "CityTools.tbx");
}

// A copy saved by the document object elsewhere still finds its data and toolbox.
TEST(DocumentsModel, DocumentCopyElsewhereKeepsItsReferencesResolvable) {
  TempDir dir;
  ComPtr<host::IHostDocument> doc;
  ASSERT_EQ(CoCreate(host::CLSID_HostDocument, &doc), S_OK);
  ASSERT_EQ(doc->Open(Sample("City/City.tprx").c_str(), host::kDocumentOpenRead), S_OK);
  // The copy goes to a folder unrelated to the samples, so a reference copied as plain text would
  // lead nowhere.
  fs::path copy = dir / "a" / "b" / "City.tprx";
  fs::create_directories(copy.parent_path());
  ASSERT_EQ(doc->SaveCopyAs(U16(copy).c_str()), S_OK);
  BString path;
  doc->get_Path(path.put());
  EXPECT_EQ(path.view(), Sample("City/City.tprx"));  // the open document keeps its own path
  // Every reference of the copy leads to the file the original's reference leads to.
  auto targets = [](const fs::path& file) {
    Json j = kest::test::ReadJson(file);
    std::vector<std::string> refs;
    for (const auto& d : j["definitions"])
      if (d.contains("dataSource")) refs.push_back(d["dataSource"]["path"]);
    for (const auto& i : j["items"])
      if (i.contains("path")) refs.push_back(i["path"]);
    // References are gathered in a fixed order, definitions, items, then the default toolbox, so
    // the two lists can be compared entry by entry.
    refs.push_back(j["defaultToolbox"]["path"]);
    std::vector<fs::path> out;
    // Each reference is taken from the folder of the file it stands in, and an absolute one
    // replaces that folder when joined. Canonical form removes the ".." parts, so different texts
    // for the same file compare equal.
    for (const auto& r : refs) out.push_back(fs::weakly_canonical(file.parent_path() / r));
    return out;
  };
  auto copied = targets(copy);
  EXPECT_EQ(copied, targets(SamplesDir() / "City" / "City.tprx"));
  // The two lists would also be equal if both were empty; the count rules that out.
  ASSERT_EQ(copied.size(), 10u);
  for (const auto& t : copied) EXPECT_TRUE(fs::exists(t)) << t;
}

// The host's document object saves a map as a map service document by its name.
TEST(DocumentsModel, DocumentCopyTakesTheKindItsNameAsks) {
  TempDir dir;
  ComPtr<host::IHostDocument> doc;
  ASSERT_EQ(CoCreate(host::CLSID_HostDocument, &doc), S_OK);
  ASSERT_EQ(doc->Open(Sample("City/Downtown.mapx").c_str(), host::kDocumentOpenRead), S_OK);
  ASSERT_EQ(doc->SaveCopyAs(U16(dir / "Downtown.msd").c_str()), S_OK);
  // The same open document is copied again, now as a layer file, so the first copy must not have
  // changed its kind.
  ASSERT_EQ(doc->SaveCopyAs(U16(dir / "Downtown.lyrx").c_str()), S_OK);
  // A single map cannot become a project, and the name is refused as an argument instead of being
  // written with contents that do not fit.
  EXPECT_EQ(doc->SaveCopyAs(U16(dir / "Downtown.tprx").c_str()), E_INVALIDARG);
  EXPECT_EQ(kest::test::ReadJson(dir / "Downtown.msd")["type"], "KestMapService");
  EXPECT_EQ(kest::test::ReadJson(dir / "Downtown.lyrx")["layers"].size(), 4u);
  host::LayerMapHelperClass helper;
  EXPECT_EQ(helper.OpenMap(U16(dir / "Downtown.msd").c_str()), S_OK);
  // The same helper opens a second document without being closed in between.
  EXPECT_EQ(helper.OpenMap(U16(dir / "Downtown.lyrx").c_str()), S_OK);
}

// The hook is armed for the first OpenMap call, so the first attempt fails and the second, with
// the same path and helper, goes through. A failed open must leave the helper usable.
TEST(DocumentsModel, HookedOpenFailsWithTheArmedCode) {
  hooks::ResetAll();
  // The armed code is already an HRESULT and has to come back unchanged, so it is cast here just
  // to fit the parameter.
  hooks::FailNthCall("LayerMapHelperClass.OpenMap", 1, static_cast<DWORD>(E_ACCESSDENIED));
  host::LayerMapHelperClass helper;
  EXPECT_EQ(helper.OpenMap(Sample("City/City.tprx").c_str()), E_ACCESSDENIED);
  EXPECT_EQ(helper.OpenMap(Sample("City/City.tprx").c_str()), S_OK);
  hooks::ResetAll();
}

// From /a/b to /a/x/c.csv the common part is /a: one ".." leaves b, then x/c.csv follows. Paths
// are tidied first, so /a/b/../y/./c.csv counts as /a/y/c.csv. A trailing slash on the folder
// changes nothing, and backslashes come out as forward slashes.
TEST(DocumentsModel, RelativePaths) {
  struct Case {
    const char16_t* folder;
    const char16_t* path;
    const char16_t* relative;
  } cases[] = {
      {u"/a/b", u"/a/b/c.csv", u"c.csv"},
      {u"/a/b/", u"/a/x/c.csv", u"../x/c.csv"},
      {u"/a/b", u"/a/b/../y/./c.csv", u"../y/c.csv"},
      {u"\\a\\b", u"\\a\\c.csv", u"../c.csv"},
      {u"/a/b", u"/z/c.csv", u"/z/c.csv"},  // nothing in common below the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.path));
    EXPECT_EQ(host::GISProjectUtil::GetRelativePath(c.folder, c.path).u16(), c.relative);
  }
  // The way back: "../c/./d.csv" below /a/b steps up to /a and gives /a/c/d.csv.
  EXPECT_EQ(host::GISProjectUtil::GetAbsolutePath(u"/a/b", u"../c/./d.csv").u16(), u"/a/c/d.csv");
  // An absolute path ignores the folder but is still tidied, so /x/../y.csv becomes /y.csv.
  EXPECT_EQ(host::GISProjectUtil::GetAbsolutePath(u"/a/b", u"/x/../y.csv").u16(), u"/y.csv");
}

// An empty variant is valid and gives empty text, whereas an object cannot be shown as text and is
// a type mismatch. For that row the null text means that the output is not examined.
TEST(DocumentsModel, RetrieveStringDataConvertsMetadataValues) {
  struct Case {
    VARTYPE vt;
    double number;
    HRESULT hr;
    const char16_t* text;
  } cases[] = {{VT_EMPTY, 0, S_OK, u""}, {VT_I4, 42, S_OK, u"42"}, {VT_R8, 2.5, S_OK, u"2.5"},
               {VT_BOOL, -1, S_OK, u"True"}, {VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vt);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    // The number column feeds the integer and the double. The Boolean row sets VARIANT_TRUE
    // directly, and its -1 merely shows the value in the table.
    if (c.vt == VT_I4) v.lVal = static_cast<LONG>(c.number);
    if (c.vt == VT_R8) v.dblVal = c.number;
    if (c.vt == VT_BOOL) v.boolVal = VARIANT_TRUE;
    // None of these variants owns a string or an object, the pointer here being null, so the loop
    // needs no VariantClear.
    if (c.vt == VT_UNKNOWN) v.punkVal = nullptr;
    BString text;
    EXPECT_EQ(host::LayerMapHelperClass::RetrieveStringData(v, text.put()), c.hr);
    if (c.text) {
      EXPECT_EQ(text.view(), c.text);
    }
  }
}

}  // namespace
