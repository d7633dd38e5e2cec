// The renames of one rebuild and the parcel parts the flat form looks for: the string map, and
// the target's parcel datasets and parcel layers found for an index's names.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "schema/StringMap.h"
#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::schema_test;
using kest::StringMap;
using kest::test::TempDir;

TEST(StringMap, KeysMatchExactlyAndAnEqualKeyTakesTheNewValue) {
  // "Ab" and "BA" share a hash (h * 33 + c); many more keys share the 17 buckets.
  ASSERT_EQ(StringMap::Hash(u"Ab"), StringMap::Hash(u"BA"));
  StringMap map;
  // Worked out, "Ab" gives 65 * 33 + 98 = 2243 and "BA" gives 66 * 33 + 65 = 2243. Both keys must
  // still be kept apart, so a lookup has to compare the text and not just the hash.
  map.Insert(u"Ab", u"first");
  map.Insert(u"BA", u"second");
  map.Insert(u"Roads", u"Roads_1");
  for (int i = 0; i < 60; ++i) map.Insert(host::String(u"Name") + host::String::FromInt(i), host::String::FromInt(i));
  // An insert with a known key replaces its value. The count is therefore 3 + 60 = 63 and not 64.
  map.Insert(u"Roads", u"Roads_2");
  EXPECT_EQ(map.Count(), 63);

  struct Case {
    const char16_t* key;
    const char16_t* value;  // NULL: absent
  } cases[] = {{u"Ab", u"first"}, {u"BA", u"second"}, {u"Roads", u"Roads_2"}, {u"roads", nullptr},
               {u"ROADS", nullptr}, {u"Name0", u"0"}, {u"Name59", u"59"}, {u"Name60", nullptr}, {u"", nullptr}};
  // Name59 is the last key inserted and Name60 the first one missing. For absent keys only the
  // false result is checked, not what value holds.
  for (const Case& c : cases) {
    host::String value;
    EXPECT_EQ(map.Lookup(c.key, &value), c.value != nullptr) << kest::test::U8(c.key);
    if (c.value) {
      EXPECT_EQ(value.u16(), c.value);
    }
  }
}

TEST(ParcelParts, AnIndexNameFindsThePartOfTheTargetsParcelDatasetUnderItsNewName) {
  TempDir dir;
  const fs::path gdb = dir / "Target.gdb";
  // Only the parcel datasets are created. Their parts, such as Fabric_Lines, are not listed here
  // and have to be derived from the dataset's name and a suffix.
  MakeGeodatabase(gdb, {{u"Cad", host::kDatasetFeatureDataset},
                        {u"Fabric", host::kDatasetParcelTables, u"Cad"},
                        {u"Fabric_1", host::kDatasetParcelTables, u"Cad"},
                        {u"Lots", host::kDatasetParcelLayer, u"Cad", host::kShapePolygon}});
  auto workspace = OpenWorkspace(gdb);
  // Both Fabric and Fabric_1 exist, so a lookup that ignored the map would still find a
  // Fabric_Parcels and go unnoticed without the name check. The map holds the dataset's name, not
  // the part's: Fabric_Parcels becomes Fabric_1 plus _Parcels.
  StringMap renamed;  // the schema's "Fabric" became "Fabric_1" in this target
  renamed.Insert(u"Fabric", u"Fabric_1");
  StringMap none;

  // An empty dataset means the top level. The rows with "cad", "lots" and "CAD" expect a match
  // that ignores case and returns the name as the target spells it.
  struct Case {
    const char16_t* dataset;
    const char16_t* featureClass;
    StringMap* map;
    const char16_t* found;  // NULL: none
    win::LONG type;
    win::LONG shape;
  } cases[] = {
      {u"Cad", u"Fabric_Lines", &none, u"Fabric_Lines", host::kDatasetFeatureClass, host::kShapePolyline},
      {u"cad", u"Fabric_LinePoints", &none, u"Fabric_LinePoints", host::kDatasetFeatureClass, host::kShapePoint},
      {u"Cad", u"Fabric_Parcels", &renamed, u"Fabric_1_Parcels", host::kDatasetFeatureClass, host::kShapePolygon},
      {u"Cad", u"Fabric", &none, u"Fabric", host::kDatasetParcelTables, host::kShapeNone},
      {u"Cad", u"lots", &none, u"Lots", host::kDatasetParcelLayer, host::kShapePolygon},
      {u"", u"CAD", &none, u"Cad", host::kDatasetFeatureDataset, host::kShapeNone},
      {u"Cad", u"Other_Lines", &none, nullptr, 0, 0},
      {u"Elsewhere", u"Fabric_Lines", &none, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.featureClass));
    ComPtr<host::IDatasetName> name;
    const bool found = kest::FeatureDefinitionPackageManagerX::OpenTargetParcelDataset(
        workspace.get(), c.dataset, c.featureClass, *c.map, name.put());
    ASSERT_EQ(found, c.found != nullptr);
    if (!found) {
      // A miss must leave the output pointer empty as well as return false.
      EXPECT_FALSE(name);
      continue;
    }
    host::BString text;
    name->get_Name(text.put());
    EXPECT_EQ(text.ToString().u16(), c.found);
    win::LONG type = 0;
    name->get_Type(&type);
    EXPECT_EQ(type, c.type);
    // The name opens the target's dataset.
    ComPtr<win::IUnknown> opened;
    EXPECT_EQ(name.As<host::IName>()->Open(opened.put()), win::S_OK);
    auto asClass = name.As<host::IFeatureClassName>();
    // Names that are not feature class names end here, so their shape value in the table is not
    // compared.
    if (!asClass) continue;
    win::LONG shape = -1;
    asClass->get_ShapeType(&shape);
    EXPECT_EQ(shape, c.shape);
    host::BString field;
    asClass->get_ShapeFieldName(field.put());
    EXPECT_EQ(field.ToString().u16(), u"Shape");
  }
}

}  // namespace
