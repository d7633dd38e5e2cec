// The two adjustments of an outline that a consolidation extent gets: points put into its long
// segments, and its plain form; both recorded, and answered by polygons only.

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "host/objects/geometry/Geometry.h"
#include "platform/com.h"

namespace {

using Points = std::vector<std::pair<double, double>>;

win::ComPtr<host::IPolygon> Ring(const Points& points) {
  win::ComPtr<host::IPolygon> polygon;
  EXPECT_EQ(win::CoCreate(host::CLSID_Polygon, &polygon), win::S_OK);
  for (auto [x, y] : points) polygon->AddPoint(x, y);
  return polygon;
}

Points PointsOf(host::IPolygon* polygon) {
  Points out;
  win::LONG n = 0;
  polygon->get_PointCount(&n);
  for (win::LONG i = 0; i < n; ++i) {
    double x, y;
    polygon->GetPoint(i, &x, &y);
    out.emplace_back(x, y);
  }
  return out;
}

// The longest segment of the closed ring.
double LongestSegment(const Points& p) {
  double longest = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const auto& [ax, ay] = p[i];
    const auto& [bx, by] = p[(i + 1) % p.size()];
    longest = std::max(longest, std::hypot(bx - ax, by - ay));
  }
  return longest;
}

TEST(GeometryAdjustments, DensifyKeepsTheOutlineWithShorterSegments) {
  struct Case {
    const char* name;
    double length;
    double longest;  // the longest segment afterwards, at most
    size_t points;
  };
  // A 10 by 4 rectangle.
  const Case cases[] = {
      {"a length of its own", 2.5, 2.5, 4 + 3 + 1 + 3 + 1},
      {"a length longer than every segment", 20, 10, 4},
      {"-1: a hundredth of the larger side", -1, 0.1, 4 + 99 + 39 + 99 + 39},
      {"0 counts as no length", 0, 0.1, 4 + 99 + 39 + 99 + 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = Ring({{0, 0}, {10, 0}, {10, 4}, {0, 4}});
    auto densify = ring.As<host::IGeometryDensify>();
    ASSERT_TRUE(densify);
    ASSERT_EQ(densify->Densify(c.length, 0.0), win::S_OK);
    const Points after = PointsOf(ring.get());
    EXPECT_EQ(after.size(), c.points);
    EXPECT_LE(LongestSegment(after), c.longest + 1e-9);
    // Every new point lies on the rectangle's edge, and the corners stay first in their place.
    EXPECT_EQ(after.front(), (std::pair<double, double>{0, 0}));
    for (auto [x, y] : after) EXPECT_TRUE(x == 0 || x == 10 || y == 0 || y == 4) << x << ", " << y;
  }
  // Too many points for a length that small: refused, the outline as it was.
  auto ring = Ring({{0, 0}, {10, 0}, {10, 4}});
  EXPECT_EQ(ring.As<host::IGeometryDensify>()->Densify(1e-9, 0.0), win::E_INVALIDARG);
  EXPECT_EQ(PointsOf(ring.get()).size(), 3u);
}

TEST(GeometryAdjustments, NormalizeDropsRepeatedPointsAndRunsClockwise) {
  struct Case {
    const char* name;
    Points before, after;
  };
  const Case cases[] = {
      {"counter-clockwise with a repeated and a closing point", {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}},
       {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
      {"clockwise already", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = Ring(c.before);
    ASSERT_EQ(ring.As<host::IGeometryNormalize>()->Normalize(), win::S_OK);
    EXPECT_EQ(PointsOf(ring.get()), c.after);
  }
}

TEST(GeometryAdjustments, OnlyPolygonsAnswerAndEveryCallIsRecorded) {
  host::ClearRecordedGeometryAdjustments();
  win::ComPtr<host::IEnvelope> envelope;
  ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &envelope), win::S_OK);
  EXPECT_FALSE(envelope.As<host::IGeometryDensify>());
  EXPECT_FALSE(envelope.As<host::IGeometryNormalize>());
  auto ring = Ring({{0, 0}, {1, 0}, {1, 1}});
  // The polygon stays one object behind all its interfaces.
  EXPECT_EQ(ring.As<host::IGeometryDensify>().As<host::IPolygon>().get(), ring.get());
  ring.As<host::IGeometryDensify>()->Densify(-1.0, 0.0);
  ring.As<host::IGeometryNormalize>()->Normalize();
  const auto recorded = host::RecordedGeometryAdjustments();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].operation, u"Densify");
  EXPECT_EQ(recorded[0].values, (std::vector<double>{-1.0, 0.0}));
  EXPECT_EQ(recorded[1].operation, u"Normalize");
  // A copy is a polygon of its own with the same points.
  win::ComPtr<host::IClone> copy;
  ASSERT_EQ(ring.As<host::IClone>()->Clone(copy.put()), win::S_OK);
  EXPECT_EQ(PointsOf(copy.As<host::IPolygon>().get()), PointsOf(ring.get()));
}

}  // namespace
