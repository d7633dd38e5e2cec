// Projection of known points between WGS 1984 (4326), Pseudo-Mercator (3857) and the UTM zones,
// checked against values computed independently here (published Pseudo-Mercator values, the
// meridian arc by numerical integration, and the classic power series of the transverse
// Mercator projection), and the envelope's empty states and union.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;

// Tests coordinate projection and the envelope by comparing the host objects' answers with known
// values or with formulas worked out here. ProjectPoint sends one coordinate pair through a point
// object and overwrites the caller's variables with the result, so tests copy their inputs before
// calling it. MeridianArc supplies the northing on a central meridian, and SeriesUtm builds on it
// for points away from one. The envelope tests read corners back through Coords and take systems
// from Reference. The helpers check with EXPECT, so a failed creation is recorded without ending
// the test.
constexpr double kDegreeTolerance = 1e-6;  // what the item files need
// The WGS 84 ellipsoid: semi-major axis in metres and flattening. They are repeated here so that
// the expected values do not depend on the constants of the code under test.
constexpr double kA = 6378137.0, kF = 1 / 298.257223563;
// First eccentricity squared, derived from the flattening: f(2 - f) is about 0.00669438.
const double kE2 = kF * (2 - kF);
// Scale on a UTM central meridian. It multiplies both the easting offset and the northing, but not
// the false easting or false northing.
constexpr double kK0 = 0.9996;
constexpr double kDeg = std::numbers::pi / 180;

// Gives the caller an owning pointer. Where a test passes Reference(code).get(), the temporary
// lives until the end of that statement, which covers the call it is passed to.
ComPtr<host::ISpatialReference> Reference(LONG code) {
  ComPtr<host::ISpatialReferenceFactory> factory;
  EXPECT_EQ(CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory), S_OK);
  ComPtr<host::ISpatialReference> reference;
  EXPECT_EQ(factory->CreateSpatialReference(code, reference.put()), S_OK);
  return reference;
}

// x, y projected from one system into another through a point geometry.
bool ProjectPoint(LONG from, LONG to, double* x, double* y) {
  ComPtr<host::IPoint> point;
  EXPECT_EQ(CoCreate(host::CLSID_Point, &point), S_OK);
  // For 4326 the pair is longitude, then latitude, in degrees; for the projected systems it is
  // easting, then northing, in metres.
  point->PutCoords(*x, *y);
  point->putref_SpatialReference(Reference(from).get());
  // On a refused projection the function returns before QueryCoords, so the caller's x and y keep
  // their input values.
  if (point->Project(Reference(to).get()) != S_OK) return false;
  point->QueryCoords(x, y);
  return true;
}

// The meridian arc from the equator to phi, by Simpson's rule on its defining integral.
double MeridianArc(double phi) {
  // Simpson's rule needs an even number of intervals, so keep n even if it is changed.
  const int n = 20000;
  // The integrand is the ellipsoid's radius of curvature along the meridian, in metres per radian,
  // so integrating it over latitude gives a length.
  auto f = [](double p) { return kA * (1 - kE2) / std::pow(1 - kE2 * std::sin(p) * std::sin(p), 1.5); };
  // A southern latitude makes h negative, and with it the whole arc. Callers rely on that sign:
  // they add the southern false northing to a negative arc. The two end points enter the sum with
  // weight 1.
  double h = phi / n, sum = f(0) + f(phi);
  // Interior points alternate between weight 4 at odd indexes and weight 2 at even ones.
  for (int i = 1; i < n; ++i) sum += f(i * h) * (i % 2 ? 4 : 2);
  return sum * h / 3;
}

// The power series of the transverse Mercator projection (accurate to about a millimetre
// within a few degrees of the central meridian): an independent formula to compare with.
void SeriesUtm(double lon, double lat, int zone, bool south, double* x, double* y) {
  // A zone's central meridian is zone * 6 - 183 degrees: 3 for zone 31, 177 for zone 60, -177 for
  // zone 1. At longitude 179.9 in zone 60, dl is therefore 2.9 degrees, turned into radians as the
  // series requires.
  double phi = lat * kDeg, dl = (lon - (zone * 6.0 - 183.0)) * kDeg;
  // Second eccentricity squared, which the series uses beside the first.
  double ep2 = kE2 / (1 - kE2);
  // Radius of curvature across the meridian at this latitude; it scales the series terms from
  // radians to metres.
  double n = kA / std::sqrt(1 - kE2 * std::sin(phi) * std::sin(phi));
  // The usual abbreviations of the series: t and c depend on latitude alone, while a is the
  // longitude offset shrunk by cos(phi). On the central meridian a is 0, which leaves x = 500000
  // and y = kK0 * m.
  double t = std::tan(phi) * std::tan(phi), c = ep2 * std::cos(phi) * std::cos(phi), a = dl * std::cos(phi);
  double m = MeridianArc(phi);
  *x = 500000 + kK0 * n *
                    (a + (1 - t + c) * std::pow(a, 3) / 6 +
                     (5 - 18 * t + t * t + 72 * c - 58 * ep2) * std::pow(a, 5) / 120);
  *y = kK0 * (m + n * std::tan(phi) *
                      (a * a / 2 + (5 - t + 9 * c + 4 * c * c) * std::pow(a, 4) / 24 +
                       (61 - 58 * t + t * t + 600 * c - 330 * ep2) * std::pow(a, 6) / 720));
  // The false northing keeps southern values positive. At latitude -45 on a central meridian, kK0
  // * m is about -4982950, so y becomes about 5017050.
  if (south) *y += 10000000;
}

// Longitude 180 maps to pi * 6378137 = 20037508.34 m, and latitude 85.0511 is where y reaches that
// same value, which makes the projected world a square.
TEST(Projection, PseudoMercatorKnownPoints) {
  struct Case {
    double lon, lat, x, y;
  } cases[] = {
      {0, 0, 0, 0},
      {180, 0, 20037508.342789244, 0},
      {-180, 0, -20037508.342789244, 0},
      {0, 45, 0, 5621521.486192066},
      {0, 85.05112877980659, 0, 20037508.342789244},
      {13.405, -60, 1492237.774083832, -8399737.88981836},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lon) + " " + std::to_string(c.lat));
    double x = c.lon, y = c.lat;
    ASSERT_TRUE(ProjectPoint(4326, 3857, &x, &y));
    EXPECT_NEAR(x, c.x, 1e-3);
    EXPECT_NEAR(y, c.y, 1e-3);
    // The way back starts from the tabulated metres, not from the forward result, so matching
    // errors in the two directions cannot cancel out.
    double lon = c.x, lat = c.y;
    ASSERT_TRUE(ProjectPoint(3857, 4326, &lon, &lat));
    EXPECT_NEAR(lon, c.lon, kDegreeTolerance);
    EXPECT_NEAR(lat, c.lat, kDegreeTolerance);
  }
  // Beyond the square extent the latitude is brought to its limit, never to infinity.
  double x = 10, y = 89.9;
  ASSERT_TRUE(ProjectPoint(4326, 3857, &x, &y));
  EXPECT_NEAR(y, 20037508.342789244, 1e-3);
}

// Each longitude is exactly its zone's central meridian, so the series terms vanish: the easting
// must be the false easting of 500000 and the northing the scaled arc. For example, 32723 is zone
// 23, and 23 * 6 - 183 = -45.
TEST(Projection, UtmOnTheCentralMeridianFollowsTheMeridianArc) {
  struct Case {
    LONG code;
    double lon, lat;
  } cases[] = {{32631, 3, 0}, {32631, 3, 45}, {32633, 15, 70.5}, {32723, -45, -23}, {32701, -177, -80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    double x = c.lon, y = c.lat;
    ASSERT_TRUE(ProjectPoint(4326, c.code, &x, &y));
    // Codes above 32700 are the southern zones. Their arc is negative here, so adding 10000000
    // gives the distance counted up from the false origin.
    double expected = kK0 * MeridianArc(c.lat * kDeg) + (c.code > 32700 ? 10000000 : 0);
    EXPECT_NEAR(x, 500000, 1e-6);
    EXPECT_NEAR(y, expected, 1e-4);
  }
}

TEST(Projection, UtmNorthAndSouthAgreeWithTheSeriesAndComeBack) {
  struct Case {
    LONG code;
    double lon, lat;
  } cases[] = {
      {32617, -79.387139, 43.642567},   // north, west of the central meridian
      {32632, 11.9, 57.7},              // north, near the zone edge
      {32633, 16.37, 48.21},            // north
      {32723, -43.2, -22.9},            // south
      {32756, 151.2093, -33.8688},      // south
      {32760, 179.9, -45.0},            // south, last zone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The last two digits of the code are the zone: 32617 gives 17 and 32756 gives 56.
    int zone = c.code % 100;
    bool south = c.code > 32700;
    double x = c.lon, y = c.lat;
    ASSERT_TRUE(ProjectPoint(4326, c.code, &x, &y));
    double sx = 0, sy = 0;
    SeriesUtm(c.lon, c.lat, zone, south, &sx, &sy);
    // 1e-6 degrees is about 0.11 m; the two formulas agree far closer than that.
    EXPECT_NEAR(x, sx, 0.01);
    EXPECT_NEAR(y, sy, 0.01);
    // The inverse starts from the projected result itself, so this measures the round trip alone.
    // Its limit of 1e-9 degrees is about 0.1 mm on the ground, much tighter than the comparison
    // with the series.
    double lon = x, lat = y;
    ASSERT_TRUE(ProjectPoint(c.code, 4326, &lon, &lat));
    EXPECT_NEAR(lon, c.lon, 1e-9);
    EXPECT_NEAR(lat, c.lat, 1e-9);
  }
}

// Longitude 5.9 lies near the border of zones 31 and 32, 2.9 degrees from one central meridian and
// 3.1 from the other. Going through zone 31 must give the same result as projecting straight from
// 4326.
TEST(Projection, BetweenZonesAndFromUtmToPseudoMercator) {
  double lon = 5.9, lat = 50.1;
  double x31 = lon, y31 = lat, x32 = lon, y32 = lat, xm = lon, ym = lat;
  ASSERT_TRUE(ProjectPoint(4326, 32631, &x31, &y31));
  ASSERT_TRUE(ProjectPoint(4326, 32632, &x32, &y32));
  ASSERT_TRUE(ProjectPoint(4326, 3857, &xm, &ym));
  double x = x31, y = y31;
  ASSERT_TRUE(ProjectPoint(32631, 32632, &x, &y));
  EXPECT_NEAR(x, x32, 1e-4);
  EXPECT_NEAR(y, y32, 1e-4);
  // ProjectPoint has overwritten x and y with zone 32 values, so the zone 31 coordinates are put
  // back before the next projection.
  x = x31, y = y31;
  ASSERT_TRUE(ProjectPoint(32631, 3857, &x, &y));
  EXPECT_NEAR(x, xm, 1e-4);
  EXPECT_NEAR(y, ym, 1e-4);
  // The transverse projection folds over 90 degrees away from its meridian: refused.
  x = -120, y = 10;
  // Zone 31 is centred on 3 degrees, so longitude -120 is 123 degrees away from it.
  EXPECT_FALSE(ProjectPoint(4326, 32631, &x, &y));
}

// This goes through CLSID_SpatialReferenceFactory while Reference uses
// CLSID_SpatialReferenceEnvironment; both class ids must yield the factory interface.
TEST(SpatialReference, FactoryKnowsItsCodesAndNames) {
  ComPtr<host::ISpatialReferenceFactory> factory;
  ASSERT_EQ(CoCreate(host::CLSID_SpatialReferenceFactory, &factory), S_OK);
  ComPtr<host::IGeographicCoordinateSystem> gcs;
  ASSERT_EQ(factory->CreateGeographicCoordinateSystem(4326, gcs.put()), S_OK);
  BSTR name = nullptr;
  gcs->get_Name(&name);
  EXPECT_EQ(std::u16string(name), u"WGS 84");
  SysFreeString(name);
  ComPtr<host::IProjectedCoordinateSystem> pcs;
  ASSERT_EQ(factory->CreateProjectedCoordinateSystem(32756, pcs.put()), S_OK);
  pcs->get_Name(&name);
  EXPECT_EQ(std::u16string(name), u"WGS 84 / UTM zone 56S");
  SysFreeString(name);
  // A code must match the kind of system asked for: 3857 is projected and 4326 geographic, so each
  // is refused by the other method. 32661 would be zone 61, and the zones end at 60.
  EXPECT_EQ(factory->CreateGeographicCoordinateSystem(3857, gcs.put()), E_INVALIDARG);
  EXPECT_EQ(factory->CreateProjectedCoordinateSystem(32661, pcs.put()), E_INVALIDARG);
  EXPECT_EQ(factory->CreateProjectedCoordinateSystem(4326, pcs.put()), E_INVALIDARG);
}

TEST(UnitConverter, MetresToDegreesOnTheEquator) {
  ComPtr<host::IUnitConverter> converter;
  ASSERT_EQ(CoCreate(host::CLSID_UnitConverter, &converter), S_OK);
  double degrees = 0;
  // One degree of the equator is pi * 6378137 / 180 = 111319.49 m.
  ASSERT_EQ(converter->ConvertUnits(111319.49079327357, host::kUnitMeters, host::kUnitDecimalDegrees, &degrees),
            S_OK);
  EXPECT_NEAR(degrees, 1.0, 1e-12);
  EXPECT_EQ(converter->ConvertUnits(1, 9, 99, &degrees), E_INVALIDARG);
}

// ---- envelopes ----------------------------------------------------------------------------

ComPtr<host::IEnvelope> NewEnvelope() {
  ComPtr<host::IEnvelope> envelope;
  EXPECT_EQ(CoCreate(host::CLSID_Envelope, &envelope), S_OK);
  return envelope;
}

bool IsEmpty(host::IGeometry* g) {
  VARIANT_BOOL empty = VARIANT_FALSE;
  g->get_IsEmpty(&empty);
  return empty == VARIANT_TRUE;
}

// Returns xmin, ymin, xmax, ymax. Tests may compare the array exactly where the values were only
// stored or sorted; projected values need a tolerance.
std::array<double, 4> Coords(host::IEnvelope* e) {
  std::array<double, 4> c{};
  e->QueryCoords(&c[0], &c[1], &c[2], &c[3]);
  return c;
}

TEST(Envelope, EmptyStates) {
  auto e = NewEnvelope();
  EXPECT_TRUE(IsEmpty(e.get()));
  // Starting from -1 shows that get_Width really wrote the 0. An empty envelope has zero width
  // although its coordinates read as NaN.
  double w = -1;
  e->get_Width(&w);
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(std::isnan(Coords(e.get())[0]));
  // Each axis is sorted by itself: x 10 and 0 become 0 to 10, y 20 and 5 become 5 to 20.
  e->PutCoords(10, 20, 0, 5);  // given in the wrong order
  EXPECT_FALSE(IsEmpty(e.get()));
  EXPECT_EQ(Coords(e.get()), (std::array<double, 4>{0, 5, 10, 20}));
  // A single NaN coordinate makes the whole envelope empty, even though the other three are valid.
  e->PutCoords(std::numeric_limits<double>::quiet_NaN(), 0, 1, 1);
  EXPECT_TRUE(IsEmpty(e.get()));
  // The envelope is filled again first, because SetEmpty on one that is already empty would prove
  // nothing.
  e->PutCoords(0, 0, 1, 1);
  e->SetEmpty();
  EXPECT_TRUE(IsEmpty(e.get()));
  // Projecting an empty envelope only assigns the target, and needs no source system.
  EXPECT_EQ(e->Project(Reference(3857).get()), S_OK);
  ComPtr<host::ISpatialReference> reference;
  ASSERT_EQ(e->get_SpatialReference(reference.put()), S_OK);
  LONG code = 0;
  reference->get_FactoryCode(&code);
  EXPECT_EQ(code, 3857);
  // A non-empty one without a system cannot be projected.
  auto bare = NewEnvelope();
  bare->PutCoords(0, 0, 1, 1);
  EXPECT_EQ(bare->Project(Reference(3857).get()), E_UNEXPECTED);
}

TEST(Envelope, Union) {
  auto wgs84 = Reference(4326);
  struct Case {
    const char* name;
    bool thisEmpty, otherEmpty;
    std::array<double, 4> expected;
  } cases[] = {
      {"both set", false, false, {-10, -5, 20, 30}},
      {"other empty: unchanged", false, true, {0, -5, 20, 10}},
      {"this empty: a copy of the other", true, false, {-10, 0, 5, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewEnvelope(), b = NewEnvelope();
    a->putref_SpatialReference(wgs84.get());
    b->putref_SpatialReference(wgs84.get());
    // The union takes the lower minimum and the higher maximum on each axis: {0, -5, 20, 10} with
    // {-10, 0, 5, 30} gives {-10, -5, 20, 30}. An envelope left without coordinates is the empty
    // one.
    if (!c.thisEmpty) a->PutCoords(0, -5, 20, 10);
    if (!c.otherEmpty) b->PutCoords(-10, 0, 5, 30);
    ASSERT_EQ(a->Union(b.get()), S_OK);
    EXPECT_EQ(Coords(a.get()), c.expected);
  }
  // Two empty envelopes stay empty, and no spatial reference is needed for that.
  auto a = NewEnvelope(), b = NewEnvelope();
  a->Union(b.get());
  EXPECT_TRUE(IsEmpty(a.get()));
  EXPECT_EQ(a->Union(nullptr), E_POINTER);
}

TEST(Envelope, UnionProjectsTheOtherIntoThisSystemAndLeavesTheOtherAlone) {
  auto a = NewEnvelope(), b = NewEnvelope();
  a->putref_SpatialReference(Reference(4326).get());
  a->PutCoords(0, 0, 1, 1);
  b->putref_SpatialReference(Reference(3857).get());
  b->PutCoords(1000000, 1000000, 2000000, 2000000);  // about 9 to 18 degrees
  ASSERT_EQ(a->Union(b.get()), S_OK);
  auto c = Coords(a.get());
  // The other's upper corner becomes about 17.97 by 17.68 degrees, beyond this envelope's 1 by 1,
  // so it must set the new maximum.
  double lon = 2000000, lat = 2000000;
  ProjectPoint(3857, 4326, &lon, &lat);
  EXPECT_NEAR(c[2], lon, kDegreeTolerance);
  EXPECT_NEAR(c[3], lat, kDegreeTolerance);
  // The other must still hold its metres: the projection has to work on a copy.
  EXPECT_EQ(Coords(b.get()), (std::array<double, 4>{1000000, 1000000, 2000000, 2000000}));
}

// Projecting the four corners is not enough. Northern parallels curve upwards away from the
// central meridian, here 9 degrees, so the lowest northing of the 40 degree edge lies at longitude
// 9, between the corners at 0 and 12.
TEST(Envelope, AProjectedEnvelopeEnclosesTheProjectedOutline) {
  auto e = NewEnvelope();
  e->putref_SpatialReference(Reference(4326).get());
  e->PutCoords(0, 40, 12, 60);  // wider than a zone: the edges bow in the zone's projection
  ASSERT_EQ(e->Project(Reference(32632).get()), S_OK);
  auto c = Coords(e.get());
  // Walks the upper and lower edges in half-degree steps. 0.5 is exact in binary, so the loop does
  // reach 12.
  for (double lon = 0; lon <= 12; lon += 0.5) {
    for (double lat : {40.0, 60.0}) {
      double x = lon, y = lat;
      ProjectPoint(4326, 32632, &x, &y);
      EXPECT_LE(c[0] - 1e-6, x);
      EXPECT_GE(c[2] + 1e-6, x);
      EXPECT_LE(c[1] - 1e-6, y);
      EXPECT_GE(c[3] + 1e-6, y);
    }
  }
}

TEST(Envelope, CloneIsIndependent) {
  auto e = NewEnvelope();
  e->PutCoords(1, 2, 3, 4);
  ComPtr<host::IClone> clone;
  ASSERT_EQ(e.As<host::IClone>()->Clone(clone.put()), S_OK);
  auto copy = clone.As<host::IEnvelope>();
  ASSERT_TRUE(copy);
  // Emptying the original after cloning shows that the two share no coordinates.
  e->SetEmpty();
  EXPECT_EQ(Coords(copy.get()), (std::array<double, 4>{1, 2, 3, 4}));
}

TEST(GeometryJSONConverter, WritesEnvelopesAndSpatialReferences) {
  ComPtr<host::IGeometryJSONConverter> converter;
  ASSERT_EQ(CoCreate(host::CLSID_GeometryJSONConverter, &converter), S_OK);
  auto e = NewEnvelope();
  e->putref_SpatialReference(Reference(4326).get());
  struct Case {
    bool empty;
    LONG mode;
    const char* json;
  } cases[] = {
      {false, 0, R"({"xmin":-1.5,"ymin":2.0,"xmax":3.0,"ymax":4.25,"spatialReference":{"code":4326}})"},
      {true, 0, R"({"xmin":null,"ymin":null,"xmax":null,"ymax":null,"spatialReference":{"code":4326}})"},
      {false, 1,
       R"({"xmin":-1.5,"ymin":2.0,"xmax":3.0,"ymax":4.25,"spatialReference":{"code":4326,"name":"WGS 84"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The converter and the envelope serve all the cases in turn, so each case sets both the mode
    // and the coordinates. SetEmpty must leave the spatial reference in place, since the empty
    // case still expects code 4326.
    converter.As<host::IGeometryJSONConverterOptions>()->put_Mode(c.mode);
    if (c.empty)
      e->SetEmpty();
    else
      e->PutCoords(-1.5, 2, 3, 4.25);
    ComPtr<host::IJSONObject> json;
    ASSERT_EQ(CoCreate(host::CLSID_JSONObject, &json), S_OK);
    ASSERT_EQ(converter->GeometryToJSON(e.get(), json.get()), S_OK);
    BSTR text = nullptr;
    json->Serialize(host::kJSONCompact, &text);
    EXPECT_EQ(kest::test::U8(text), c.json);
    SysFreeString(text);
  }
}

}  // namespace
