// The map document object that mobile definitions are made from, its translator and the mobile
// exporter; the build number the map documents carry.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/objects/PropertySet.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/MobileMap.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace {

using Json = nlohmann::ordered_json;
using host::BString;
using kest::test::TempDir;
using kest::test::U16;
using win::ComPtr;
using win::HRESULT;

// Loads map documents from JSON, changes or translates them through their interfaces, and compares
// the JSON that comes out. One sample map feeds the tests, and two helpers turn it into the host's
// JSON object and back. The same document object serves its layer and table collections and the
// mobile exporter, so an id or workspace reference put on a member is seen by a later save or
// export. A document has to be loaded before its members can be asked for, saved or exported.
ComPtr<host::IJSONObject> JsonObject(const Json& json) {
  ComPtr<host::IJSONObject> o;
  EXPECT_EQ(win::CoCreate(host::CLSID_JSONObject, &o), win::S_OK);
  EXPECT_EQ(o->Parse(U16(json.dump()).c_str()), win::S_OK);
  return o;
}

// Serializes and parses again, so the tests compare JSON values and do not depend on the spacing
// of the text.
Json Parsed(host::IJSONObject* o) {
  BString text;
  EXPECT_EQ(o->Serialize(host::kJSONCompact, text.put()), win::S_OK);
  return Json::parse(kest::test::U8(std::u16string(text.view())));
}

// A map with a group "G" holding "A" and "B" (B also listed at the top), a raster, a layer with
// members of its own and a table.
Json SampleMap(const std::string& version = "V3.7.0", const std::string& mode = "map") {
  // The tests reach into "definitions" by position: 1 is A, 4 is U and 5 is T. A new definition
  // therefore belongs at the end, or those indexes must move with it.
  return Json::parse(R"({"type": "KestMap", "version": ")" + version + R"(", "release": 300, "keep": {"x": 1},
    "maps": [{"uri": "kest:map/m", "name": "M", "viewingMode": ")" + mode + R"(",
              "layers": ["kest:layer/g", "kest:layer/b", "kest:layer/e", "kest:layer/u"], "tables": ["kest:table/t"]}],
    "definitions": [
      {"uri": "kest:layer/g", "type": "layer", "kind": "group", "name": "G", "sublayers": ["kest:layer/a", "kest:layer/b"]},
      {"uri": "kest:layer/a", "type": "layer", "kind": "feature", "name": "A", "serviceLayerId": 4,
       "dataSource": {"path": "data/x.geodatabase", "dataset": "a"}},
      {"uri": "kest:layer/b", "type": "layer", "kind": "feature", "name": "B", "dataSource": {"path": "b.csv"}},
      {"uri": "kest:layer/e", "type": "layer", "kind": "raster", "name": "E", "dataSource": {"path": "e.png"}},
      {"uri": "kest:layer/u", "type": "layer", "kind": "feature", "name": "U", "serviceLayerId": 9,
       "members": [{"name": "U1", "serviceLayerId": 1}, {"name": "U2"}]},
      {"uri": "kest:table/t", "type": "table", "name": "T", "serviceTableId": 2,
       "dataSource": {"path": "data/x.geodatabase", "dataset": "t"}}]})");
}

// Takes the expected result because a refused load is a case of its own; the document is returned
// either way, and after a refusal it holds nothing to save.
ComPtr<host::ICIMMapDocument> Load(const Json& json, win::IUnknown* translator = nullptr, HRESULT expected = win::S_OK) {
  ComPtr<host::ICIMMapDocument> doc;
  EXPECT_EQ(win::CoCreate(host::CLSID_CIMMapDocument, &doc), win::S_OK);
  ComPtr<host::IPropertySet> props;
  win::CoCreate(host::CLSID_PropertySet, &props);
  // The translator travels as a property of the load options; without one the property is not set
  // at all.
  if (translator) {
    host::Variant t(translator);
    props->SetProperty(u"Translator", *t.get());
  }
  EXPECT_EQ(doc->LoadFromJSON(JsonObject(json).get(), props.get()), expected);
  return doc;
}

std::vector<std::string> Names(host::IMapMemberCollection* members) {
  std::vector<std::string> out;
  win::LONG n = 0;
  members->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    ComPtr<win::IUnknown> m;
    members->get_Member(i, m.put());
    BString name;
    // One helper serves both collections: each member is asked for the layer and the table
    // interface, and the one it has supplies the name.
    if (auto l = m.As<host::IServiceLayerMember>()) l->get_Name(name.put());
    if (auto t = m.As<host::IStandaloneTableMember>()) t->get_Name(name.put());
    out.push_back(kest::test::U8(std::u16string(name.view())));
  }
  return out;
}

TEST(MobileMapDocument, MembersAreEveryLayerDepthFirstAndTheTables) {
  auto doc = Load(SampleMap());
  ComPtr<host::IMapMemberCollection> layers, tables;
  ASSERT_EQ(doc->get_Layers(layers.put()), win::S_OK);
  ASSERT_EQ(doc->get_StandaloneTables(tables.put()), win::S_OK);
  // B is listed by the group and at the top: it counts once, where it is first met.
  EXPECT_EQ(Names(layers.get()), (std::vector<std::string>{"G", "A", "B", "E", "U"}));
  EXPECT_EQ(Names(tables.get()), (std::vector<std::string>{"T"}));

  // Only the layer with members of its own answers for them.
  for (win::LONG i = 0; i < 5; ++i) {
    // Position 4 is U, the last in the depth-first order G, A, B, E, U and the only definition
    // with "members".
    ComPtr<win::IUnknown> m;
    layers->get_Member(i, m.put());
    EXPECT_EQ(static_cast<bool>(m.As<host::ILayerMembers>()), i == 4) << i;
  }
  ComPtr<win::IUnknown> u, member;
  layers->get_Member(4, u.put());
  auto own = u.As<host::ILayerMembers>();
  win::LONG count = 0;
  own->get_MemberCount(&count);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(own->get_Member(1, member.put()), win::S_OK);
  EXPECT_EQ(own->get_Member(2, member.put()), win::DISP_E_BADINDEX);
  // Fetched again because the failed call above was given the same pointer to write to, and what
  // that call leaves in it is not relied on.
  own->get_Member(1, member.put());
  win::LONG id = 0;
  member.As<host::IServiceLayerMember>()->get_ServiceLayerID(&id);
  // U2 has no "serviceLayerId" in the sample, and a missing id is read as kNoServiceId.
  EXPECT_EQ(id, host::kNoServiceId);
  // This is the 7 looked for below at definitions[4], members[1]: a change to a member of a layer
  // goes into that layer's definition.
  member.As<host::IServiceLayerMember>()->put_ServiceLayerID(7);

  // Ids put on members are in the saved document; a removed id leaves no member; references
  // stay with the object.
  ComPtr<win::IUnknown> a, t;
  layers->get_Member(1, a.put());
  // A starts with id 4. Putting kNoServiceId takes the member out of the JSON instead of writing a
  // marker value.
  a.As<host::IServiceLayerMember>()->put_ServiceLayerID(host::kNoServiceId);
  a.As<host::IServiceItemWorkspaceMember>()->put_ServiceItemWorkspace(u"data/x.geodatabase");
  tables->get_Member(0, t.put());
  t.As<host::IStandaloneTableMember>()->put_ServiceTableID(12);
  ComPtr<host::ICIMMapDefinitionSettings> settings;
  ASSERT_EQ(doc->get_MapDefinition(settings.put()), win::S_OK);
  // The settings object is not handed back to the document; what is put on it still shows in the
  // map when the document is saved.
  settings->put_UseServiceLayerIDs(win::VARIANT_TRUE);
  ComPtr<host::IJSONObject> saved;
  win::CoCreate(host::CLSID_JSONObject, &saved);
  ASSERT_EQ(doc->SaveToJSON(saved.get(), nullptr), win::S_OK);
  Json out = Parsed(saved.get());
  EXPECT_FALSE(out["definitions"][1].contains("serviceLayerId"));
  EXPECT_EQ(out["definitions"][4]["members"][1]["serviceLayerId"], 7);
  EXPECT_EQ(out["definitions"][5]["serviceTableId"], 12);
  EXPECT_EQ(out["maps"][0]["useServiceLayerIds"], true);
  EXPECT_EQ(out["keep"], Json({{"x", 1}})) << "members the object does not know are kept";
  // Searches the whole text because the reference must not turn up anywhere in the saved document,
  // while the object itself still answers with it below.
  EXPECT_EQ(out.dump().find("serviceItemWorkspace"), std::string::npos);
  BString reference;
  a.As<host::IServiceItemWorkspaceMember>()->get_ServiceItemWorkspace(reference.put());
  EXPECT_EQ(reference.view(), u"data/x.geodatabase");
}

TEST(MobileMapDocument, OnlyMapDocumentsLoad) {
  ComPtr<host::ICIMMapDocument> doc;
  ASSERT_EQ(win::CoCreate(host::CLSID_CIMMapDocument, &doc), win::S_OK);
  ComPtr<host::IMapMemberCollection> layers;
  // Before a load the document has no members to give, which is E_UNEXPECTED and not an empty
  // collection.
  EXPECT_EQ(doc->get_Layers(layers.put()), win::E_UNEXPECTED);
  ComPtr<host::IJSONObject> out;
  win::CoCreate(host::CLSID_JSONObject, &out);
  EXPECT_EQ(doc->SaveToJSON(out.get(), nullptr), win::E_UNEXPECTED);
  EXPECT_EQ(doc->LoadFromJSON(nullptr, nullptr), win::E_POINTER);
  // Each of the two documents differs from the good sample in one point, the type or the empty
  // list of maps, so that point is what gets it refused.
  Json layerFile = SampleMap();
  layerFile["type"] = "KestLayerFile";
  Json noMap = SampleMap();
  noMap["maps"] = Json::array();
  for (const Json& j : {layerFile, noMap})
    EXPECT_EQ(doc->LoadFromJSON(JsonObject(j).get(), nullptr), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA));
  BString version;
  // No load on this object has succeeded, and yet it answers with a version.
  doc->get_Version(version.put());
  EXPECT_EQ(version.view(), u"V3.7.0");
}

TEST(MobileMapDocument, TheTranslatorBringsOlderDocumentsUpAndRefusesNewerOnes) {
  struct {
    std::string version;
    HRESULT hr;
  } cases[] = {
      {"V3.5.0", win::S_OK},
      {"V1.4.0", win::S_OK},
      {"not a version", win::S_OK},  // read as the oldest
      {"V3.7.0", win::S_OK},
      {"V3.8.0", win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)},
      {"V10.0.0", win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ComPtr<host::IDocumentTranslator> translator;
    ASSERT_EQ(win::CoCreate(host::CLSID_DocumentTranslator, &translator), win::S_OK);
    const Json json = SampleMap(c.version);
    ASSERT_EQ(translator->Initialize(U16(c.version).c_str(), 35000, u"V3.7.0", JsonObject(json).get()), win::S_OK);
    // The refusal of a newer version comes from the load, not from Initialize, which succeeds for
    // every row of the table.
    auto doc = Load(json, translator.get(), c.hr);
    // A refused document has nothing to save, so the rest is for the rows that load.
    if (c.hr != win::S_OK) continue;
    ComPtr<host::IJSONObject> saved;
    win::CoCreate(host::CLSID_JSONObject, &saved);
    ASSERT_EQ(doc->SaveToJSON(saved.get(), nullptr), win::S_OK);
    Json out = Parsed(saved.get());
    EXPECT_EQ(out["version"], "V3.7.0");
    // The sample carries release 300 and no build. After translation the release is 370 and a
    // build is there, even for the row that was at V3.7.0 already.
    EXPECT_EQ(out["release"], 370);
    EXPECT_EQ(out["build"], 37000);
  }
  ComPtr<host::IDocumentTranslator> translator;
  win::CoCreate(host::CLSID_DocumentTranslator, &translator);
  EXPECT_EQ(translator->Initialize(u"V3.0.0", 0, u"3.7", nullptr), win::E_INVALIDARG);
  // Starts as true so that a call that wrote nothing would fail the check: a refused Initialize
  // must leave the translator not initialized.
  win::VARIANT_BOOL initialized = win::VARIANT_TRUE;
  translator->get_IsInitialized(&initialized);
  EXPECT_EQ(initialized, win::VARIANT_FALSE);
}

TEST(MobileExporter, GroupsHoldTheirLayersAndWhatCannotGoIsWarnedOf) {
  // The viewing mode "global" makes the map a scene, which brings the first warning below and
  // comes out as "map".
  auto doc = Load(SampleMap("V3.7.0", "global"));
  ComPtr<host::IMapMemberCollection> layers;
  doc->get_Layers(layers.put());
  ComPtr<win::IUnknown> a;
  layers->get_Member(1, a.put());
  // This reference is what spares A a warning. T has the same geodatabase as its data source but
  // gets no reference, and it is warned of.
  a.As<host::IServiceItemWorkspaceMember>()->put_ServiceItemWorkspace(u"data/x.geodatabase");

  ComPtr<host::IMobileExporter> exporter;
  ASSERT_EQ(win::CoCreate(host::CLSID_MobileExporter, &exporter), win::S_OK);
  ComPtr<host::IPropertySet> options;
  win::CoCreate(host::CLSID_PropertySet, &options);
  // The base name becomes the "name" of the result, in place of the map's own name "M".
  host::Variant base(u"Old Town");
  options->SetProperty(u"BaseName", *base.get());
  exporter->put_Options(options.get());
  ComPtr<host::ICIMRepository2> repository;
  ASSERT_EQ(win::CoCreate(host::CLSID_CIMRepository, &repository), win::S_OK);
  BString warnings;
  ComPtr<host::IJSONObject> json;
  ASSERT_EQ(exporter->ExportMobileMap(doc.get(), repository.get(), warnings.put(), json.put()), win::S_OK);
  Json out = Parsed(json.get());
  EXPECT_EQ(out["name"], "Old Town");
  EXPECT_EQ(out["map"]["viewingMode"], "map");
  const Json& top = out["map"]["layers"];
  ASSERT_EQ(top.size(), 2u);  // G (with A and B), U; E is left out
  EXPECT_EQ(top[0]["name"], "G");
  ASSERT_EQ(top[0]["layers"].size(), 2u);
  EXPECT_EQ(top[0]["layers"][0]["name"], "A");
  EXPECT_EQ(top[0]["layers"][0]["serviceItemWorkspace"], "data/x.geodatabase");
  // B is exported once, inside its group, although the map's top list names it as well. Its
  // warning does not keep it out.
  EXPECT_EQ(top[0]["layers"][1]["name"], "B");
  EXPECT_EQ(top[1]["name"], "U");
  EXPECT_EQ(top[1]["members"][0], Json({{"name", "U1"}, {"serviceLayerId", 1}}));
  EXPECT_EQ(out["map"]["tables"][0]["serviceTableId"], 2);
  // The warnings run in document order: the map, the layers depth first, then the tables, each
  // ending in a newline. U has no data source of its own and draws no warning.
  EXPECT_EQ(std::u16string(warnings.view()),
            u"Map \"M\" is a scene; it is exported as a map.\n"
            u"Layer \"B\" does not draw from a mobile geodatabase of the package.\n"
            u"Layer \"E\": raster layers are not supported in mobile maps; it was left out.\n"
            u"Table \"T\" does not draw from a mobile geodatabase of the package.\n");

  // What the exporter refuses.
  ComPtr<host::ICIMMapDocument> empty;
  win::CoCreate(host::CLSID_CIMMapDocument, &empty);
  EXPECT_EQ(exporter->ExportMobileScene(empty.get(), repository.get(), warnings.put(), json.put()), win::E_UNEXPECTED);
  // The variable held the first export's result, so this shows that a refused export does not
  // leave the old JSON behind.
  EXPECT_FALSE(json);
  // A live object of the wrong kind is E_INVALIDARG, while the null repository below is E_POINTER.
  EXPECT_EQ(exporter->ExportMobileScene(repository.get(), repository.get(), warnings.put(), json.put()), win::E_INVALIDARG);
  EXPECT_EQ(exporter->ExportMobileMap(doc.get(), nullptr, warnings.put(), json.put()), win::E_POINTER);
}

TEST(MobileMapDocument, MapDocumentsAreWrittenWithTheirBuild) {
  TempDir dir;
  kest::test::WriteFile(dir / "m.mapx", SampleMap().dump());
  host::LayerMapHelperClass helper;
  ASSERT_EQ(helper.OpenMap(U16(dir / "m.mapx").c_str()), win::S_OK);
  ASSERT_EQ(helper.SaveMapAsJSON(U16(dir / "copy.mapx").c_str(), win::VARIANT_TRUE, nullptr, 300, win::VARIANT_FALSE),
            win::S_OK);
  Json copy = Json::parse(kest::test::ReadFile(dir / "copy.mapx"));
  // The sample has no "build", so the value comes from saving. It is 100 times the release asked
  // for, 300, just as 37000 goes with 370 in the translator's test.
  EXPECT_EQ(copy["build"], 30000);
  EXPECT_EQ(copy["release"], 300);
  // Compared with a fresh sample to show that members and ids pass unchanged through opening and
  // saving.
  EXPECT_EQ(copy["definitions"][4]["members"], SampleMap()["definitions"][4]["members"]);
  EXPECT_EQ(copy["definitions"][5]["serviceTableId"], 2);
}

}  // namespace
