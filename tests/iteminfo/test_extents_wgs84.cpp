// Extents in WGS 1984 and the spatial references item files name: extents of layers in other
// projections come back in 4326 covering them all, an empty extent never counts as the point
// (0, 0), and the spatial reference of a layer tree is found depth first.

#include <gtest/gtest.h>

#include <cmath>

#include "host/com/Object.h"
#include "host/objects/Arrays.h"
#include "host/objects/Hooks.h"
#include "host/objects/geometry/Geometry.h"
#include "host/plotvane/CIM.h"
#include "iteminfo/Extents.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using host::IEnvelope;
using host::ISpatialReference;

// The EXPECT checks record a failure without ending the test; the streamed code tells which
// reference could not be made.
ComPtr<ISpatialReference> Reference(LONG code) {
  ComPtr<host::ISpatialReferenceFactory> factory;
  EXPECT_EQ(CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory), S_OK);
  ComPtr<ISpatialReference> reference;
  EXPECT_EQ(factory->CreateSpatialReference(code, reference.put()), S_OK) << code;
  return reference;
}

// Code 0 leaves the envelope without a spatial reference, which gives a test an extent that cannot
// be placed. Coordinates are in the units of the code: metres for 3857 and 32633, degrees for
// 4326.
ComPtr<IEnvelope> Envelope(LONG code, double xmin, double ymin, double xmax, double ymax) {
  ComPtr<IEnvelope> e;
  EXPECT_EQ(CoCreate(host::CLSID_Envelope, &e), S_OK);
  e->PutCoords(xmin, ymin, xmax, ymax);
  // The temporary pointer lives until the end of the statement, so get() stays valid for the whole
  // call.
  if (code) e->putref_SpatialReference(Reference(code).get());
  return e;
}

// PutCoords is left out, so the envelope stays empty while still having a spatial reference.
// Emptiness is then the one reason for it not to count.
ComPtr<IEnvelope> EmptyEnvelope(LONG code) {
  ComPtr<IEnvelope> e;
  EXPECT_EQ(CoCreate(host::CLSID_Envelope, &e), S_OK);
  e->putref_SpatialReference(Reference(code).get());
  return e;
}

// A layer with a dataset view: an extent (or none) and a spatial reference (or none).
class FakeLayer final : public host::ComObject<FakeLayer, host::IMELayer, host::IGeoDataset> {
 public:
  // Either pointer may be null, and the two are independent: a layer can name a spatial reference
  // and have no extent.
  FakeLayer(ComPtr<IEnvelope> extent, ComPtr<ISpatialReference> reference)
      : extent_(std::move(extent)), reference_(std::move(reference)) {}
  HRESULT GetDefinition(host::ICIMDefinition** definition) override {
    *definition = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_Extent(IEnvelope** extent) override {
    *extent = nullptr;
    // S_FALSE passes SUCCEEDED, so a caller has to look at the pointer, already null here, and not
    // at the result alone.
    if (!extent_) return S_FALSE;
    // A new envelope each time, as the host hands out.
    ComPtr<host::IClone> copy;
    // The copy matters because layers are used more than once: the first test gives the same two
    // to both functions, and projecting a shared envelope in place would change the input of the
    // second pass.
    extent_.As<host::IClone>()->Clone(copy.put());
    *extent = copy.As<IEnvelope>().Detach();
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    // The comma expression clears the out pointer before it yields S_FALSE, so the answer "none"
    // does not come with a stale pointer.
    return reference_ ? reference_.CopyTo(reference) : (*reference = nullptr, S_FALSE);
  }

 private:
  ComPtr<IEnvelope> extent_;
  ComPtr<ISpatialReference> reference_;
};

// A group has no dataset view, so its extent and spatial reference can come from its sublayers
// alone.
class FakeGroup final : public host::ComObject<FakeGroup, host::IMELayer, host::ICompositeLayer> {
 public:
  explicit FakeGroup(std::vector<ComPtr<host::IMELayer>> layers) : layers_(std::move(layers)) {}
  HRESULT GetDefinition(host::ICIMDefinition** definition) override {
    *definition = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_Count(LONG* count) override {
    *count = static_cast<LONG>(layers_.size());
    return S_OK;
  }
  HRESULT get_Layer(LONG index, host::IMELayer** layer) override {
    // With two layers, indexes 0 and 1 are served; -1 and 2 give DISP_E_BADINDEX and leave the out
    // pointer untouched.
    if (index < 0 || index >= static_cast<LONG>(layers_.size())) return DISP_E_BADINDEX;
    return layers_[index].CopyTo(layer);
  }

 private:
  // These references keep the sublayers alive, so tests can nest groups built from temporaries.
  std::vector<ComPtr<host::IMELayer>> layers_;
};

// referenceCode is the reference the layer itself names, 0 for none. It is separate from the one
// its extent carries.
ComPtr<host::IMELayer> Layer(ComPtr<IEnvelope> extent, LONG referenceCode = 0) {
  ComPtr<ISpatialReference> reference = referenceCode ? Reference(referenceCode) : nullptr;
  return host::MakeObject<FakeLayer>(std::move(extent), std::move(reference)).As<host::IMELayer>();
}

ComPtr<host::IMELayer> Group(std::vector<ComPtr<host::IMELayer>> layers) {
  return host::MakeObject<FakeGroup>(std::move(layers)).As<host::IMELayer>();
}

ComPtr<host::IArray> Items(std::initializer_list<ComPtr<host::IMELayer>> layers) {
  ComPtr<host::IArray> array;
  EXPECT_EQ(CoCreate(host::CLSID_Array, &array), S_OK);
  for (const auto& layer : layers) array->Add(layer.get());
  return array;
}

struct Bounds {
  double xmin, ymin, xmax, ymax;
};

// The bounds start at zero, so a failed query gives defined values beside the recorded failure.
Bounds BoundsOf(IEnvelope* e) {
  Bounds b{};
  EXPECT_EQ(e->QueryCoords(&b.xmin, &b.ymin, &b.xmax, &b.ymax), S_OK);
  return b;
}

// Gives 0 when the geometry has no spatial reference, so a comparison with 4326 fails instead of
// dereferencing null.
LONG CodeOf(host::IGeometry* g) {
  ComPtr<ISpatialReference> reference;
  g->get_SpatialReference(reference.put());
  LONG code = 0;
  if (reference) reference->get_FactoryCode(&code);
  return code;
}

// Starting from false makes a failed call read as "not empty", which the EXPECT_TRUE checks then
// catch.
bool IsEmpty(host::IGeometry* g) {
  VARIANT_BOOL empty = VARIANT_FALSE;
  g->get_IsEmpty(&empty);
  return empty != VARIANT_FALSE;
}

// Web Mercator metres of a longitude and latitude on the sphere of radius 6378137.
double MercatorX(double lon) { return 6378137.0 * lon * M_PI / 180.0; }
// lat * pi / 360 is half the latitude in radians. At the equator tan(pi / 4) is 1 and its
// logarithm 0, so y is 0; towards a pole y grows without bound.
double MercatorY(double lat) { return 6378137.0 * std::log(std::tan(M_PI / 4 + lat * M_PI / 360.0)); }

TEST(Extents, LayersInPseudoMercatorAndUtmComeBackInWgs84CoveringBoth) {
  // 10..11 E, 50..51 N in 3857, and a 20 km square on the central meridian (15 E) of UTM zone
  // 33N, about 47.86 to 48.04 N.
  auto mercator = Layer(Envelope(3857, MercatorX(10), MercatorY(50), MercatorX(11), MercatorY(51)));
  // UTM puts its central meridian at easting 500000, so 490000 to 510000 reaches 10 km to either
  // side of it.
  auto utm = Layer(Envelope(32633, 490000, 5300000, 510000, 5320000));
  // Both passes hold the same two layers, once as sublayers of a group and once as array items,
  // and must give the same bounds.
  for (bool asGroup : {false, true}) {
    SCOPED_TRACE(asGroup ? "a group layer of both" : "two content items");
    ComPtr<IEnvelope> result;
    if (asGroup)
      ASSERT_EQ(kest::GetExtentInWGS84(Group({mercator, utm}).get(), result.put()), S_OK);
    else
      ASSERT_EQ(kest::GetUnionExtentInWGS84(Items({mercator, utm}).get(), result.put()), S_OK);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodeOf(result.get()), 4326);
    Bounds b = BoundsOf(result.get());
    // The west and north bounds come from the Mercator layer, the east and south ones from the UTM
    // layer, so a result that lost either layer fails here.
    EXPECT_NEAR(b.xmin, 10.0, 1e-6);
    EXPECT_NEAR(b.ymax, 51.0, 1e-6);
    // The UTM square: 15 E +- about 0.134 degrees, from about 47.86 N.
    EXPECT_NEAR(b.xmax, 15.134, 0.002);
    EXPECT_NEAR(b.ymin, 47.86, 0.02);
  }
}

TEST(Extents, AnEmptyExtentNeverCountsAsThePointZeroZero) {
  auto empty = Layer(EmptyEnvelope(3857));
  auto none = Layer(nullptr);
  auto real = Layer(Envelope(4326, 5, 6, 7, 8));
  ComPtr<IEnvelope> result;
  // The empty layer stands both before and after the real one: it must neither seed the union nor
  // widen it later. Counted as (0, 0), it would pull xmin from 5 and ymin from 6 down to 0.
  ASSERT_EQ(kest::GetUnionExtentInWGS84(Items({empty, none, real, empty}).get(), result.put()), S_OK);
  Bounds b = BoundsOf(result.get());
  EXPECT_DOUBLE_EQ(b.xmin, 5);
  EXPECT_DOUBLE_EQ(b.ymin, 6);
  EXPECT_DOUBLE_EQ(b.xmax, 7);
  EXPECT_DOUBLE_EQ(b.ymax, 8);

  // Nothing with an extent: an empty envelope in 4326, not a failure.
  for (auto object : {empty, none, Group({}), Group({empty, none})}) {
    ComPtr<IEnvelope> nothing;
    ASSERT_EQ(kest::GetExtentInWGS84(object.get(), nothing.put()), S_OK);
    // S_OK does not promise bounds, so a caller has to ask whether the envelope is empty before
    // reading coordinates.
    EXPECT_TRUE(IsEmpty(nothing.get()));
    EXPECT_EQ(CodeOf(nothing.get()), 4326);
  }
  ComPtr<IEnvelope> unionOfNothing;
  ASSERT_EQ(kest::GetUnionExtentInWGS84(Items({empty, none}).get(), unionOfNothing.put()), S_OK);
  EXPECT_TRUE(IsEmpty(unionOfNothing.get()));
}

TEST(Extents, ASublayerWhoseExtentCannotBeProjectedIsLeftOut) {
  // No spatial reference: it cannot be placed in 4326.
  auto unplaced = Layer(Envelope(0, 100, 100, 200, 200));
  auto real = Layer(Envelope(4326, -1, -2, 1, 2));
  ComPtr<IEnvelope> result;
  // The unplaced layer comes first and the real one sits a level deeper, so the search must go on
  // past the first and descend into the inner group.
  ASSERT_EQ(kest::GetExtentInWGS84(Group({unplaced, Group({real})}).get(), result.put()), S_OK);
  Bounds b = BoundsOf(result.get());
  EXPECT_DOUBLE_EQ(b.xmin, -1);
  // Had the raw numbers 100 to 200 been taken as degrees, ymax would be 200.
  EXPECT_DOUBLE_EQ(b.ymax, 2);
}

TEST(Extents, FailuresOfTheEnvironmentAndOfTheItemsAreReturned) {
  ComPtr<IEnvelope> result;
  // Both arguments are null here and the answer is E_POINTER, so the missing out pointer takes
  // precedence.
  EXPECT_EQ(kest::GetExtentInWGS84(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(kest::GetUnionExtentInWGS84(nullptr, result.put()), E_INVALIDARG);
  EXPECT_EQ(kest::GetUnionExtentInWGS84(Items({}).get(), nullptr), E_POINTER);

  // With a single item there is nothing else to unite, so its failure becomes the result. The next
  // test has three items, and there one failure is passed over.
  auto items = Items({Layer(Envelope(4326, 0, 0, 1, 1))});
  host::hooks::FailNthCall("Array.get_Element", 1, E_OUTOFMEMORY);
  EXPECT_EQ(kest::GetUnionExtentInWGS84(items.get(), result.put()), E_OUTOFMEMORY);
  EXPECT_FALSE(result);
  // The first union places the layer's extent in its own envelope; the second, the one into the
  // result, fails.
  host::hooks::FailNthCall("Envelope.Union", 2, E_UNEXPECTED);
  EXPECT_EQ(kest::GetUnionExtentInWGS84(items.get(), result.put()), E_UNEXPECTED);
  // The out pointer stays null on failure; no half-built union is handed out.
  EXPECT_FALSE(result);

  hooks::FailClassCreation(host::CLSID_SpatialReferenceEnvironment, REGDB_E_CLASSNOTREG);
  // The failure to create the class is reported as E_FAIL and not as the code set above, even when
  // the object is null.
  EXPECT_EQ(kest::GetExtentInWGS84(nullptr, result.put()), E_FAIL);
  EXPECT_EQ(kest::GetUnionExtentInWGS84(items.get(), result.put()), E_FAIL);
  EXPECT_FALSE(result);
  // Without this the refusal would stay in force for tests that run later in the same process.
  hooks::ClearClassCreationFailures();
}

TEST(Extents, AnItemWhoseExtentCannotBeUnitedIsLeftOutAndTheRestCount) {
  // Calls 1 and 2 belong to the first item, 3 and 4 to the second, 5 and 6 to the third. The
  // second item lies far off at 50 to 60, so had it counted, xmax and ymax would be 60 and not 3.
  auto items = Items({Layer(Envelope(4326, 0, 0, 1, 1)), Layer(Envelope(4326, 50, 50, 60, 60)),
                      Layer(Envelope(4326, 2, 2, 3, 3))});
  // Each item: one union into its own envelope, then one into the result; the second item's fails.
  host::hooks::FailNthCall("Envelope.Union", 4, E_UNEXPECTED);
  ComPtr<IEnvelope> result;
  ASSERT_EQ(kest::GetUnionExtentInWGS84(items.get(), result.put()), S_OK);
  Bounds b = BoundsOf(result.get());
  EXPECT_DOUBLE_EQ(b.xmin, 0);
  EXPECT_DOUBLE_EQ(b.ymin, 0);
  EXPECT_DOUBLE_EQ(b.xmax, 3);
  EXPECT_DOUBLE_EQ(b.ymax, 3);
}

TEST(Extents, TheSpatialReferenceOfALayerTreeIsTheFirstFoundDepthFirst) {
  struct Case {
    const char* what;
    ComPtr<host::IMELayer> layer;
    LONG expected;  // 0: none
  } cases[] = {
      {"the layer's own", Layer(nullptr, 3857), 3857},
      {"first sublayer that has one, depth first",
       Group({Layer(nullptr), Group({Layer(nullptr), Layer(nullptr, 32633)}), Layer(nullptr, 3857)}), 32633},
      {"none in the tree", Group({Layer(nullptr), Group({})}), 0},
  };
  // In the second case the search passes the first sublayer, enters the inner group and finds
  // 32633 there. Going level by level would have met 3857 first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<ISpatialReference> reference;
    // A tree without any reference is still S_OK, so the null pointer is what tells "none".
    ASSERT_EQ(kest::FindLayerSpatialReference(c.layer.get(), reference.put()), S_OK);
    LONG code = 0;
    if (reference) reference->get_FactoryCode(&code);
    EXPECT_EQ(code, c.expected);
  }
  ComPtr<ISpatialReference> reference;
  EXPECT_EQ(kest::FindLayerSpatialReference(nullptr, reference.put()), E_INVALIDARG);
  EXPECT_EQ(kest::FindLayerSpatialReference(Layer(nullptr).get(), nullptr), E_POINTER);
}

TEST(Extents, APathWithoutMsdHasNoMapServiceSpatialReference) {
  // The third path has "msd" as a folder name, which must not count; the extension decides.
  for (const char16_t* path : {u"", u"/data/city.mapx", u"/data/msd/city.lyrx"}) {
    // The pointer starts out set, so the null check below shows that no earlier reference is left
    // in it.
    ComPtr<ISpatialReference> reference = Reference(4326);
    EXPECT_EQ(kest::GetMsdSpatialReference(path, reference.put()), S_OK);
    EXPECT_FALSE(reference);
  }
  EXPECT_EQ(kest::GetMsdSpatialReference(nullptr, nullptr), E_POINTER);
  // A map service document that does not open gives the document's failure.
  ComPtr<ISpatialReference> reference;
  // The upper-case extension counts as well: were it not recognised, the answer would be S_OK with
  // no reference, as for the paths above.
  EXPECT_TRUE(FAILED(kest::GetMsdSpatialReference(u"/nonexistent/city.MSD", reference.put())));
  EXPECT_FALSE(reference);
}

TEST(Extents, AMapServiceDocumentGivesItsMapsSpatialReferenceElseItsFirstLayersThatHasOne) {
  kest::test::TempDir dir;
  // The first layer has no reference and the last has a different one, so 32633 can come only from
  // skipping the first and stopping at the second.
  const char* layers = R"("definitions": [
      {"uri": "kest:layer/1", "type": "layer", "kind": "feature", "name": "Plain"},
      {"uri": "kest:layer/2", "type": "layer", "kind": "feature", "name": "Quays", "spatialReference": 32633},
      {"uri": "kest:layer/3", "type": "layer", "kind": "feature", "name": "Ferries", "spatialReference": 4326}])";
  struct Case {
    const char* what;
    const char* map;
    LONG expected;
  } cases[] = {
      {"the map's own", R"({"uri": "kest:map/1", "name": "Harbour", "spatialReference": 3857,
          "layers": ["kest:layer/1", "kest:layer/2", "kest:layer/3"]})", 3857},
      {"the first layer's that has one", R"({"uri": "kest:map/1", "name": "Harbour",
          "layers": ["kest:layer/1", "kest:layer/2", "kest:layer/3"]})", 32633},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "Harbour.msd";
    // The map text goes inside the "maps" array, which the "], " closes before the definitions
    // follow. Both cases write to the same path, so the second replaces the first.
    kest::test::WriteFile(path, std::string(R"({"type": "KestMapService", "maps": [)") + c.map + "], " + layers + "}");
    ComPtr<ISpatialReference> reference;
    ASSERT_EQ(kest::GetMsdSpatialReference(kest::test::U16(path).c_str(), reference.put()), S_OK);
    ASSERT_TRUE(reference);
    LONG code = 0;
    reference->get_FactoryCode(&code);
    EXPECT_EQ(code, c.expected);
  }
}

}  // namespace
