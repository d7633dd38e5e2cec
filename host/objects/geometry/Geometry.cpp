/*
 * Implements the geometry side of the host as COM objects: spatial references and their factory,
 * points, envelopes, polygons, a unit converter and a JSON writer. Geometries keep their
 * coordinates next to a spatial reference; projecting looks both systems up by factory code,
 * transforms a copy and stores new coordinates and reference only on success. Empty points and
 * envelopes hold NaN coordinates, while an empty polygon has no points. Densify and Normalize also
 * log their calls to one process-wide list behind a mutex, which the two functions after the
 * unnamed namespace copy and clear.
 */
#include "host/objects/geometry/Geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/objects/geometry/Projection.h"
#include "host/objects/json/JSON.h"

namespace host {
namespace {

using win::HRESULT;
using win::LONG;
using win::VARIANT_BOOL;

// Marks an empty Point or Envelope. NaN compares unequal even to itself, so emptiness has to be
// tested with std::isnan and not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Allocated once and not deleted, as is the list below, so both stay usable while other static
// objects are being destroyed at exit. This lock covers the list alone; the geometries themselves
// take none.
std::mutex& AdjustmentLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<GeometryAdjustment>& Adjustments() {
  static auto* r = new std::vector<GeometryAdjustment>;
  return *r;
}
void RecordAdjustment(const char16_t* operation, std::vector<double> values) {
  std::lock_guard<std::mutex> lock(AdjustmentLock());
  Adjustments().push_back(GeometryAdjustment{operation, std::move(values)});
}

// A densified outline may hold at most this many points.
constexpr size_t kMaxDensifiedPoints = size_t{1} << 20;

// ---- spatial references --------------------------------------------------------------------

HRESULT NewSpatialReference(int code, ISpatialReference** out);

// The resolution and tolerance settings every spatial reference carries.
struct Precision {
  explicit Precision(bool geographic) : geographic(geographic) { Defaults(); }
  // Tolerance is derived from resolution, so resolution comes first: 1e-9 and 1e-8 for a
  // geographic system, 0.0001 and 0.001 for a projected one.
  void Defaults() {
    resolution = geographic ? 1e-9 : 0.0001;
    tolerance = resolution * 10;
  }
  bool geographic;
  VARIANT_BOOL highPrecision = win::VARIANT_TRUE;
  double resolution = 0, tolerance = 0;
};

// A new coordinate system object of class T on crs, handed out as I.
template <class T, class I>
HRESULT NewSystem(const geo::Crs& crs, I** out) {
  // Out of memory leaves *out untouched, so callers set it to null beforehand. On success Detach
  // passes the object's reference on to the caller.
  auto p = MakeObject<T>(crs);
  if (!p) return win::E_OUTOFMEMORY;
  *out = p.Detach();
  return win::S_OK;
}

// What both kinds of coordinate system share: the system and its precision settings, the name
// and factory code, ISpatialReference answered through the system's own interface, and Clone.
template <class Derived, class System>
class CoordinateSystem : public ComObject<Derived, System, ISpatialReferencePrecision, IClone> {
 public:
  void* QueryOther(win::REFIID iid) {
    if (iid == ISpatialReference::kIID) return static_cast<ISpatialReference*>(this);
    return nullptr;
  }

  HRESULT put_HighPrecision(VARIANT_BOOL value) override {
    // Whatever nonzero value comes in is stored as VARIANT_TRUE, so 1 reads back as -1 and callers
    // may compare the result with VARIANT_TRUE.
    precision_.highPrecision = value ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  HRESULT get_HighPrecision(VARIANT_BOOL* value) override {
    if (!value) return win::E_POINTER;
    *value = precision_.highPrecision;
    return win::S_OK;
  }
  HRESULT SetXYResolution(VARIANT_BOOL, double value) override {
    // The finite test is needed for NaN, for which value <= 0 is false. A new resolution does not
    // touch the tolerance, which follows only when SetDefaultXYTolerance is called afterwards.
    if (!std::isfinite(value) || value <= 0) return win::E_INVALIDARG;
    precision_.resolution = value;
    return win::S_OK;
  }
  HRESULT GetXYResolution(VARIANT_BOOL, double* value) override {
    if (!value) return win::E_POINTER;
    *value = precision_.resolution;
    return win::S_OK;
  }
  HRESULT SetDefaultXYResolution() override {
    precision_.resolution = precision_.geographic ? 1e-9 : 0.0001;
    return win::S_OK;
  }
  // No Z resolution is stored, so the call succeeds without effect.
  HRESULT SetDefaultZResolution() override { return win::S_OK; }
  HRESULT SetDefaultXYTolerance() override {
    // Works from the current resolution, not the built-in one: after SetXYResolution with 0.5 the
    // tolerance becomes 5. To get both defaults back, call SetDefaultXYResolution first.
    precision_.tolerance = precision_.resolution * 10;
    return win::S_OK;
  }
  HRESULT GetXYTolerance(double* value) override {
    if (!value) return win::E_POINTER;
    *value = precision_.tolerance;
    return win::S_OK;
  }
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(crs_.name, name); }
  HRESULT get_FactoryCode(LONG* code) override {
    if (!code) return win::E_POINTER;
    *code = crs_.code;
    return win::S_OK;
  }

  HRESULT Clone(IClone** copy) override {
    KEST_HOST_HOOK("Clone.Clone");
    if (!copy) return win::E_POINTER;
    auto p = MakeObject<Derived>(crs_);
    if (!p) return win::E_OUTOFMEMORY;
    // The copy was built from the coordinate system alone and so starts with default settings;
    // without this line changed resolution, tolerance and precision flag would be lost.
    p->precision_ = precision_;
    *copy = static_cast<IClone*>(p.Detach());
    return win::S_OK;
  }

 protected:
  CoordinateSystem(geo::Crs crs, bool geographic) : crs_(std::move(crs)), precision_(geographic) {}

  geo::Crs crs_;
  Precision precision_;
};

class GeographicSystem final : public CoordinateSystem<GeographicSystem, IGeographicCoordinateSystem> {
 public:
  // The flag selects the geographic resolution defaults, which are in degrees here, as the angular
  // unit factor below shows.
  explicit GeographicSystem(geo::Crs crs) : CoordinateSystem(std::move(crs), true) {}

  HRESULT get_AngularUnitFactor(double* radiansPerUnit) override {
    if (!radiansPerUnit) return win::E_POINTER;
    *radiansPerUnit = std::numbers::pi / 180.0;
    return win::S_OK;
  }
};

class ProjectedSystem final : public CoordinateSystem<ProjectedSystem, IProjectedCoordinateSystem> {
 public:
  explicit ProjectedSystem(geo::Crs crs) : CoordinateSystem(std::move(crs), false) {}

  HRESULT get_LinearUnitFactor(double* metersPerUnit) override {
    // A factor of 1.0 means that coordinates of a projected system count as metres.
    if (!metersPerUnit) return win::E_POINTER;
    *metersPerUnit = 1.0;
    return win::S_OK;
  }
  HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem** geographic) override {
    if (!geographic) return win::E_POINTER;
    *geographic = nullptr;
    // The answer is WGS 84 (code 4326) whatever the projected system is. Each call makes a new
    // object, so precision settings changed on one result do not show in the next.
    geo::Crs wgs84;
    geo::LookUpCrs(4326, &wgs84);
    return NewSystem<GeographicSystem>(wgs84, geographic);
  }
};

HRESULT NewSpatialReference(int code, ISpatialReference** out) {
  *out = nullptr;
  geo::Crs crs;
  if (!geo::LookUpCrs(code, &crs)) return win::E_INVALIDARG;
  // The kind decides the class, and anything that is not geographic becomes a ProjectedSystem. An
  // unknown code fails with *out already null.
  if (crs.kind == geo::CrsKind::Geographic) return NewSystem<GeographicSystem>(crs, out);
  return NewSystem<ProjectedSystem>(crs, out);
}

// The system behind any spatial reference, by its factory code.
HRESULT CrsOf(ISpatialReference* reference, geo::Crs* crs) {
  // Asks through the interface, so the reference need not be one of the classes above. Only the
  // code counts: precision settings have no influence on a projection or on whether two systems
  // are taken as equal.
  LONG code = 0;
  HRESULT hr = reference->get_FactoryCode(&code);
  if (win::FAILED(hr)) return hr;
  return geo::LookUpCrs(code, crs) ? win::S_OK : win::E_INVALIDARG;
}

class SpatialReferenceFactory final : public ComObject<SpatialReferenceFactory, ISpatialReferenceFactory> {
 public:
  HRESULT CreateGeographicCoordinateSystem(LONG code, IGeographicCoordinateSystem** reference) override {
    KEST_HOST_HOOK("SpatialReferenceFactory.Create");
    if (!reference) return win::E_POINTER;
    *reference = nullptr;
    geo::Crs crs;
    // A known code of the wrong kind is refused like an unknown one, so the caller does not
    // receive a system that lacks the interface it asked for. CreateProjectedCoordinateSystem
    // applies the opposite test, and CreateSpatialReference accepts either kind.
    if (!geo::LookUpCrs(code, &crs) || crs.kind != geo::CrsKind::Geographic) return win::E_INVALIDARG;
    return NewSystem<GeographicSystem>(crs, reference);
  }
  HRESULT CreateProjectedCoordinateSystem(LONG code, IProjectedCoordinateSystem** reference) override {
    KEST_HOST_HOOK("SpatialReferenceFactory.Create");
    if (!reference) return win::E_POINTER;
    *reference = nullptr;
    geo::Crs crs;
    if (!geo::LookUpCrs(code, &crs) || crs.kind == geo::CrsKind::Geographic) return win::E_INVALIDARG;
    return NewSystem<ProjectedSystem>(crs, reference);
  }
  HRESULT CreateSpatialReference(LONG code, ISpatialReference** reference) override {
    KEST_HOST_HOOK("SpatialReferenceFactory.Create");
    if (!reference) return win::E_POINTER;
    return NewSpatialReference(code, reference);
  }
};

// ---- geometries ------------------------------------------------------------------------------

// What every geometry shares: its spatial reference and the projection of its coordinates.
class GeometryCore {
 public:
  HRESULT GetReference(ISpatialReference** reference) {
    if (!reference) return win::E_POINTER;
    *reference = reference_.get();
    // A missing reference is S_FALSE with a null pointer, which SUCCEEDED accepts, so callers have
    // to test the pointer. Otherwise the caller receives a counted reference of its own to
    // release.
    if (!reference_) return win::S_FALSE;
    reference_->AddRef();
    return win::S_OK;
  }
  HRESULT SetReference(ISpatialReference* reference) {
    // Replaces the reference without converting coordinates, unlike ProjectPoints; null removes
    // it.
    reference_ = win::ComPtr<ISpatialReference>(reference);
    return win::S_OK;
  }
  // Transforms the points in place (all or none) and takes the target as the reference.
  HRESULT ProjectPoints(ISpatialReference* target, std::vector<std::pair<double, double>>* points) {
    if (!target) return win::E_POINTER;
    geo::Crs to;
    // The target is resolved first, even for an empty geometry, so an unknown code fails before
    // anything has changed.
    HRESULT hr = CrsOf(target, &to);
    if (win::FAILED(hr)) return hr;
    // With no points there is nothing to transform, so an empty geometry needs no source system
    // and simply takes the new reference. Points without a reference cannot be placed and give
    // E_UNEXPECTED.
    if (!points->empty()) {
      if (!reference_) return win::E_UNEXPECTED;
      geo::Crs from;
      hr = CrsOf(reference_.get(), &from);
      if (win::FAILED(hr)) return hr;
      // Worked on as a copy: if the third of five points cannot be transformed, the caller's list
      // still holds all five original points.
      std::vector<std::pair<double, double>> moved = *points;
      for (auto& [x, y] : moved)
        if (!geo::Transform(from, to, &x, &y)) return win::E_INVALIDARG;
      *points = std::move(moved);
    }
    // Set last, so that a failed projection keeps the old reference along with the old coordinates
    // it describes.
    reference_ = win::ComPtr<ISpatialReference>(target);
    return win::S_OK;
  }
  const win::ComPtr<ISpatialReference>& Reference() const { return reference_; }

 private:
  win::ComPtr<ISpatialReference> reference_;
};

HRESULT NewEnvelope(ISpatialReference* reference, double xmin, double ymin, double xmax, double ymax,
                    IEnvelope** out);

// The smallest box around points (at least one).
void BoundsOf(const std::vector<std::pair<double, double>>& points, double* x0, double* y0, double* x1, double* y1) {
  *x0 = *x1 = points[0].first;
  *y0 = *y1 = points[0].second;
  // Both corners were seeded from the first point, so no artificial start value can leak into the
  // result. Points (2, 5) and (-1, 7) give x from -1 to 2 and y from 5 to 7.
  for (const auto& [x, y] : points) {
    *x0 = std::min(*x0, x);
    *x1 = std::max(*x1, x);
    *y0 = std::min(*y0, y);
    *y1 = std::max(*y1, y);
  }
}

// The geometry interface Shape with what every geometry shares: its type, its spatial reference,
// emptiness (Derived::Empty), IGeometry answered through Shape, and Clone (Derived::CopyShape
// copies the coordinates; the spatial reference is shared).
template <class Derived, class Shape, LONG kType>
class GeometryObject : public ComObject<Derived, Shape, IClone> {
 public:
  HRESULT get_GeometryType(LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = kType;
    return win::S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override { return core_.GetReference(reference); }
  HRESULT putref_SpatialReference(ISpatialReference* reference) override { return core_.SetReference(reference); }
  HRESULT get_IsEmpty(VARIANT_BOOL* empty) override {
    if (!empty) return win::E_POINTER;
    *empty = static_cast<const Derived*>(this)->Empty() ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    return win::S_OK;
  }
  void* QueryOther(win::REFIID iid) {
    if (iid == IGeometry::kIID) return static_cast<IGeometry*>(this);
    return nullptr;
  }

  HRESULT Clone(IClone** copy) override {
    KEST_HOST_HOOK("Clone.Clone");
    if (!copy) return win::E_POINTER;
    auto p = MakeObject<Derived>();
    if (!p) return win::E_OUTOFMEMORY;
    p->CopyShape(static_cast<const Derived&>(*this));
    // Both geometries now point to the same reference object, so a resolution set on it later
    // shows through either. Projecting one of them replaces only its own pointer.
    p->core_.SetReference(core_.Reference().get());
    *copy = static_cast<IClone*>(p.Detach());
    return win::S_OK;
  }

 protected:
  GeometryCore core_;
};

class Point final : public GeometryObject<Point, IPoint, kGeometryPoint> {
 public:
  bool Empty() const { return std::isnan(x_) || std::isnan(y_); }
  void CopyShape(const Point& other) {
    x_ = other.x_;
    y_ = other.y_;
  }

  HRESULT SetEmpty() override {
    x_ = y_ = kNaN;
    return win::S_OK;
  }
  HRESULT Project(ISpatialReference* target) override {
    KEST_HOST_HOOK("Geometry.Project");
    std::vector<std::pair<double, double>> points;
    // An empty point passes an empty list, so ProjectPoints changes its reference while the
    // coordinates stay NaN.
    if (!Empty()) points.emplace_back(x_, y_);
    HRESULT hr = core_.ProjectPoints(target, &points);
    if (win::SUCCEEDED(hr) && !points.empty()) std::tie(x_, y_) = points[0];
    return hr;
  }
  HRESULT get_Envelope(IEnvelope** envelope) override {
    if (!envelope) return win::E_POINTER;
    // The box has no width or height. For an empty point the NaN coordinates go through as they
    // are, and Envelope::PutCoords turns them into an empty envelope.
    return NewEnvelope(core_.Reference().get(), x_, y_, x_, y_, envelope);
  }
  HRESULT PutCoords(double x, double y) override {
    // NaN in either coordinate is the accepted way to empty the point. An infinite value without
    // NaN also empties it but reports E_INVALIDARG: (infinity, 3) fails, (infinity, NaN) succeeds,
    // and in both cases the previous coordinates are gone.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      x_ = y_ = kNaN;
      return std::isnan(x) || std::isnan(y) ? win::S_OK : win::E_INVALIDARG;
    }
    x_ = x;
    y_ = y;
    return win::S_OK;
  }
  HRESULT QueryCoords(double* x, double* y) override {
    if (!x || !y) return win::E_POINTER;
    *x = x_;
    *y = y_;
    return win::S_OK;
  }
  HRESULT get_X(double* x) override {
    if (!x) return win::E_POINTER;
    *x = x_;
    return win::S_OK;
  }
  HRESULT get_Y(double* y) override {
    if (!y) return win::E_POINTER;
    *y = y_;
    return win::S_OK;
  }
 private:
  double x_ = kNaN, y_ = kNaN;
};

class Envelope final : public GeometryObject<Envelope, IEnvelope, kGeometryEnvelope> {
 public:
  bool Empty() const { return std::isnan(xmin_) || std::isnan(ymin_) || std::isnan(xmax_) || std::isnan(ymax_); }
  void CopyShape(const Envelope& other) {
    xmin_ = other.xmin_;
    ymin_ = other.ymin_;
    xmax_ = other.xmax_;
    ymax_ = other.ymax_;
  }

  HRESULT SetEmpty() override {
    xmin_ = ymin_ = xmax_ = ymax_ = kNaN;
    return win::S_OK;
  }
  HRESULT Project(ISpatialReference* target) override {
    KEST_HOST_HOOK("Geometry.Project");
    // The outline, densified, so that the result encloses the projected shape of the box.
    constexpr int kSteps = 32;
    std::vector<std::pair<double, double>> points;
    if (!Empty()) {
      for (int i = 0; i <= kSteps; ++i) {
        double t = static_cast<double>(i) / kSteps;
        // A straight edge can bend outwards when projected, beyond its projected corners, so
        // points along all four sides are taken. The 33 steps give 132 points with each corner in
        // twice, which does no harm because BoundsOf ignores order and duplicates. For x from 0 to
        // 64, step 1 lies at 2.
        double x = xmin_ + (xmax_ - xmin_) * t, y = ymin_ + (ymax_ - ymin_) * t;
        points.emplace_back(x, ymin_);
        points.emplace_back(x, ymax_);
        points.emplace_back(xmin_, y);
        points.emplace_back(xmax_, y);
      }
    }
    HRESULT hr = core_.ProjectPoints(target, &points);
    // An empty envelope stops here with its new reference, since BoundsOf needs at least one
    // point.
    if (win::FAILED(hr) || points.empty()) return hr;
    BoundsOf(points, &xmin_, &ymin_, &xmax_, &ymax_);
    return win::S_OK;
  }
  HRESULT get_Envelope(IEnvelope** envelope) override {
    if (!envelope) return win::E_POINTER;
    return NewEnvelope(core_.Reference().get(), xmin_, ymin_, xmax_, ymax_, envelope);
  }
  HRESULT PutCoords(double xmin, double ymin, double xmax, double ymax) override {
    // NaN is tested before infinity, so a mix of both empties the box and succeeds. Infinity alone
    // is refused and the old box stays, which differs from Point::PutCoords.
    if (std::isnan(xmin) || std::isnan(ymin) || std::isnan(xmax) || std::isnan(ymax)) return SetEmpty();
    if (!std::isfinite(xmin) || !std::isfinite(ymin) || !std::isfinite(xmax) || !std::isfinite(ymax))
      return win::E_INVALIDARG;
    // Corners may come in either order: 10 and 2 are stored as minimum 2 and maximum 10, so width
    // and height are not negative.
    xmin_ = std::min(xmin, xmax);
    xmax_ = std::max(xmin, xmax);
    ymin_ = std::min(ymin, ymax);
    ymax_ = std::max(ymin, ymax);
    return win::S_OK;
  }
  HRESULT QueryCoords(double* xmin, double* ymin, double* xmax, double* ymax) override {
    if (!xmin || !ymin || !xmax || !ymax) return win::E_POINTER;
    *xmin = xmin_;
    *ymin = ymin_;
    *xmax = xmax_;
    *ymax = ymax_;
    return win::S_OK;
  }
  HRESULT get_XMin(double* v) override { return Get(xmin_, v); }
  HRESULT get_YMin(double* v) override { return Get(ymin_, v); }
  HRESULT get_XMax(double* v) override { return Get(xmax_, v); }
  HRESULT get_YMax(double* v) override { return Get(ymax_, v); }
  // Empty boxes report 0 for width and height, whereas the four getters above and QueryCoords hand
  // out NaN.
  HRESULT get_Width(double* v) override { return Get(Empty() ? 0.0 : xmax_ - xmin_, v); }
  HRESULT get_Height(double* v) override { return Get(Empty() ? 0.0 : ymax_ - ymin_, v); }

  HRESULT Union(IEnvelope* other) override {
    KEST_HOST_HOOK("Envelope.Union");
    if (!other) return win::E_POINTER;
    VARIANT_BOOL otherEmpty = win::VARIANT_TRUE;
    HRESULT hr = other->get_IsEmpty(&otherEmpty);
    if (win::FAILED(hr)) return hr;
    // An empty envelope adds nothing, and its spatial reference is not taken over either.
    if (otherEmpty) return win::S_OK;
    win::ComPtr<ISpatialReference> otherReference;
    other->get_SpatialReference(otherReference.put());
    double x0, y0, x1, y1;
    hr = other->QueryCoords(&x0, &y0, &x1, &y1);
    if (win::FAILED(hr)) return hr;
    // Only when both sides have a reference are the systems compared. If just this envelope has
    // one, the other's coordinates are taken as already being in that system. The failing returns
    // come before any change to this envelope, so a failed Union leaves it as it was.
    if (core_.Reference() && otherReference) {
      geo::Crs mine, theirs;
      if (win::FAILED(hr = CrsOf(core_.Reference().get(), &mine)) ||
          win::FAILED(hr = CrsOf(otherReference.get(), &theirs)))
        return hr;
      if (mine.code != theirs.code) {
        // A projected copy: the other envelope stays as it is.
        win::ComPtr<IEnvelope> copy;
        hr = NewEnvelope(otherReference.get(), x0, y0, x1, y1, copy.put());
        if (win::SUCCEEDED(hr)) hr = copy->Project(core_.Reference().get());
        if (win::SUCCEEDED(hr)) hr = copy->QueryCoords(&x0, &y0, &x1, &y1);
        if (win::FAILED(hr)) return hr;
      }
    } else if (!core_.Reference()) {
      // With no reference of its own, this envelope adopts the other's, which may be null as well.
      // Coordinates it already holds are kept unconverted.
      core_.SetReference(otherReference.get());
    }
    // Handled apart because std::min and std::max with a NaN first argument return that NaN, so an
    // empty box could not grow. Otherwise x from 0 to 4 joined with 2 to 9 gives 0 to 9.
    if (Empty()) {
      xmin_ = x0;
      ymin_ = y0;
      xmax_ = x1;
      ymax_ = y1;
    } else {
      xmin_ = std::min(xmin_, x0);
      ymin_ = std::min(ymin_, y0);
      xmax_ = std::max(xmax_, x1);
      ymax_ = std::max(ymax_, y1);
    }
    return win::S_OK;
  }

  void Set(ISpatialReference* reference, double xmin, double ymin, double xmax, double ymax) {
    core_.SetReference(reference);
    // NaN corners, as passed for an empty point or polygon, make this an empty envelope.
    PutCoords(xmin, ymin, xmax, ymax);
  }

 private:
  static HRESULT Get(double value, double* out) {
    if (!out) return win::E_POINTER;
    *out = value;
    return win::S_OK;
  }

  double xmin_ = kNaN, ymin_ = kNaN, xmax_ = kNaN, ymax_ = kNaN;
};

HRESULT NewEnvelope(ISpatialReference* reference, double xmin, double ymin, double xmax, double ymax,
                    IEnvelope** out) {
  *out = nullptr;
  // The out pointer has been written by now, so callers check it for null first. The reference
  // itself may be null.
  auto p = MakeObject<Envelope>();
  if (!p) return win::E_OUTOFMEMORY;
  p->Set(reference, xmin, ymin, xmax, ymax);
  *out = p.Detach();
  return win::S_OK;
}

class Polygon final : public GeometryObject<Polygon, IPolygon, kGeometryPolygon>,
                      public IGeometryDensify,
                      public IGeometryNormalize {
 public:
  bool Empty() const { return points_.empty(); }
  void CopyShape(const Polygon& other) { points_ = other.points_; }

  void* QueryOther(win::REFIID iid) {
    // The base answers for IGeometry; the two further interfaces are separate bases of this class,
    // so each needs its own cast to give a pointer to the right subobject.
    if (void* p = GeometryObject::QueryOther(iid)) return p;
    if (iid == IGeometryDensify::kIID) return static_cast<IGeometryDensify*>(this);
    if (iid == IGeometryNormalize::kIID) return static_cast<IGeometryNormalize*>(this);
    return nullptr;
  }
  // The extra interfaces bring in their own IUnknown methods. Forwarding all three to the one
  // implementation gives the object a single reference count, whichever interface pointer is used.
  HRESULT QueryInterface(win::REFIID iid, void** out) override { return GeometryObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return GeometryObject::AddRef(); }
  win::ULONG Release() override { return GeometryObject::Release(); }

  HRESULT Densify(double maxSegmentLength, double maxDeviation) override {
    // Logged before the checks, so calls that change nothing or fail are recorded too. The
    // deviation is recorded but does not affect the result.
    RecordAdjustment(u"Densify", {maxSegmentLength, maxDeviation});
    if (points_.size() < 2) return win::S_OK;
    double length = maxSegmentLength;
    // Written as a negated comparison to catch NaN as well as zero and negative lengths. The
    // fallback is a hundredth of the longer side of the bounds: 2 for a box of 200 by 50. If all
    // points coincide it is 0, and the polygon is left alone.
    if (!(length > 0) || !std::isfinite(length)) {
      double x0, y0, x1, y1;
      BoundsOf(points_, &x0, &y0, &x1, &y1);
      length = std::max(x1 - x0, y1 - y0) / 100;
      if (!(length > 0)) return win::S_OK;
    }
    std::vector<std::pair<double, double>> out;
    const size_t n = points_.size();
    for (size_t i = 0; i < n; ++i) {
      const auto [ax, ay] = points_[i];
      // The index wraps so that the edge from the last point back to the first is divided too.
      const auto [bx, by] = points_[(i + 1) % n];
      out.emplace_back(ax, ay);
      // An edge of length 10 with a limit of 3 gives 4 pieces, hence new points at 2.5, 5 and 7.5.
      // An edge of length zero gives 0 pieces and adds no points. The count stays a double, so a
      // huge or infinite one can be compared with the limit before anything is converted or
      // allocated.
      const double pieces = std::ceil(std::hypot(bx - ax, by - ay) / length);
      if (pieces > static_cast<double>(kMaxDensifiedPoints) || out.size() + pieces > kMaxDensifiedPoints)
        return win::E_INVALIDARG;
      for (double j = 1; j < pieces; ++j) out.emplace_back(ax + (bx - ax) * j / pieces, ay + (by - ay) * j / pieces);
    }
    // Replaced only once the whole outline is built, so the return for too many points leaves the
    // polygon as it was.
    points_ = std::move(out);
    return win::S_OK;
  }

  HRESULT Normalize() override {
    RecordAdjustment(u"Normalize", {});
    std::vector<std::pair<double, double>> out;
    // Drops runs of exactly equal points; the loop after it drops closing points equal to the
    // first, because the ring is treated as closed without them. Points that differ only slightly
    // are kept.
    for (const auto& p : points_)
      if (out.empty() || out.back() != p) out.push_back(p);
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    // The shoelace sum gives the signed double area. For (0,0), (1,0), (1,1), (0,1) the terms are
    // 0, 1, 1 and 0, so the sum is 2; positive means counter-clockwise with y pointing up.
    double twiceArea = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& [ax, ay] = out[i];
      const auto& [bx, by] = out[(i + 1) % out.size()];
      twiceArea += ax * by - bx * ay;
    }
    // Makes the ring clockwise. The square above becomes (0,1), (1,1), (1,0), (0,0), so the
    // starting point changes as well. A zero area, as for fewer than three points, leaves the
    // order alone.
    if (twiceArea > 0) std::reverse(out.begin(), out.end());
    points_ = std::move(out);
    return win::S_OK;
  }

  HRESULT SetEmpty() override {
    // Only the points go; the spatial reference is kept for points added later.
    points_.clear();
    return win::S_OK;
  }
  HRESULT Project(ISpatialReference* target) override {
    KEST_HOST_HOOK("Geometry.Project");
    return core_.ProjectPoints(target, &points_);
  }
  HRESULT get_Envelope(IEnvelope** envelope) override {
    if (!envelope) return win::E_POINTER;
    // BoundsOf reads the first point, so an empty polygon has to take this way, which yields an
    // empty envelope with the same reference.
    if (points_.empty()) return NewEnvelope(core_.Reference().get(), kNaN, kNaN, kNaN, kNaN, envelope);
    double x0, y0, x1, y1;
    BoundsOf(points_, &x0, &y0, &x1, &y1);
    return NewEnvelope(core_.Reference().get(), x0, y0, x1, y1, envelope);
  }
  HRESULT AddPoint(double x, double y) override {
    // Keeps NaN and infinity out of the list. Equal neighbours and a repeated first point are
    // allowed and stay until Normalize removes them.
    if (!std::isfinite(x) || !std::isfinite(y)) return win::E_INVALIDARG;
    try {
      points_.emplace_back(x, y);
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  HRESULT get_PointCount(LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<LONG>(points_.size());
    return win::S_OK;
  }
  HRESULT GetPoint(LONG index, double* x, double* y) override {
    if (!x || !y) return win::E_POINTER;
    // The sign is tested before the cast, which would turn -1 into a huge index. In an empty
    // polygon no index is valid.
    if (index < 0 || static_cast<size_t>(index) >= points_.size()) return win::DISP_E_BADINDEX;
    *x = points_[index].first;
    *y = points_[index].second;
    return win::S_OK;
  }
 private:
  std::vector<std::pair<double, double>> points_;
};

// ---- unit converter --------------------------------------------------------------------------

// Metres per unit; degrees as arcs of the WGS 1984 equator.
bool MetersPerUnit(LONG unit, double* meters) {
  switch (unit) {
    case kUnitFeet: *meters = 0.3048; return true;
    case kUnitMeters: *meters = 1.0; return true;
    case kUnitKilometers: *meters = 1000.0; return true;
    // Comes to about 111319.49 metres. It holds along the equator only, so a conversion from
    // degrees does not depend on latitude.
    case kUnitDecimalDegrees: *meters = 6378137.0 * std::numbers::pi / 180.0; return true;
    default: return false;
  }
}

class UnitConverter final : public ComObject<UnitConverter, IUnitConverter> {
 public:
  HRESULT ConvertUnits(double value, LONG fromUnit, LONG toUnit, double* result) override {
    if (!result) return win::E_POINTER;
    double from = 0, to = 0;
    // Both units are checked even if they are the same, so an unknown unit fails instead of
    // passing the value through.
    if (!MetersPerUnit(fromUnit, &from) || !MetersPerUnit(toUnit, &to)) return win::E_INVALIDARG;
    *result = fromUnit == toUnit ? value : value * from / to;
    return win::S_OK;
  }
};

// ---- JSON ------------------------------------------------------------------------------------

class GeometryJSONConverter final
    : public ComObject<GeometryJSONConverter, IGeometryJSONConverter, IGeometryJSONConverterOptions> {
 public:
  HRESULT GeometryToJSON(IGeometry* geometry, IJSONObject* target) override {
    KEST_HOST_HOOK("GeometryJSONConverter.GeometryToJSON");
    if (!geometry || !target) return win::E_POINTER;
    HRESULT hr = win::S_OK;
    VARIANT_BOOL empty = win::VARIANT_TRUE;
    if (win::FAILED(hr = geometry->get_IsEmpty(&empty))) return hr;
    // The first interface the geometry answers decides the layout: envelope, point, then polygon.
    // A failure part way does not take back members already added to the target.
    if (auto envelope = win::ComPtr<IGeometry>(geometry).As<IEnvelope>()) {
      double x0, y0, x1, y1;
      if (win::FAILED(hr = envelope->QueryCoords(&x0, &y0, &x1, &y1))) return hr;
      const char16_t* names[] = {u"xmin", u"ymin", u"xmax", u"ymax"};
      double values[] = {x0, y0, x1, y1};
      for (int i = 0; i < 4 && win::SUCCEEDED(hr); ++i)
        hr = empty ? target->AddNull(names[i]) : target->AddNumber(names[i], values[i]);
    } else if (auto point = win::ComPtr<IGeometry>(geometry).As<IPoint>()) {
      double x, y;
      if (win::FAILED(hr = point->QueryCoords(&x, &y))) return hr;
      hr = empty ? target->AddNull(u"x") : target->AddNumber(u"x", x);
      if (win::SUCCEEDED(hr)) hr = empty ? target->AddNull(u"y") : target->AddNumber(u"y", y);
    } else if (auto polygon = win::ComPtr<IGeometry>(geometry).As<IPolygon>()) {
      win::ComPtr<IJSONArray> rings, ring;
      if (win::FAILED(hr = target->AddNewArray(u"rings", rings.put()))) return hr;
      LONG count = 0;
      if (win::FAILED(hr = polygon->get_PointCount(&count))) return hr;
      // An empty polygon ends up with an empty rings array. The test also keeps the remainder by
      // count below from dividing by zero.
      if (count > 0) {
        if (win::FAILED(hr = rings->AddNewArray(ring.put()))) return hr;
        // Runs one step past the last point: with 3 points the indexes written are 0, 1, 2 and 0,
        // making 4 pairs.
        for (LONG i = 0; i <= count && win::SUCCEEDED(hr); ++i) {
          double x, y;
          hr = polygon->GetPoint(i % count, &x, &y);  // the ring closes on its first point
          win::ComPtr<IJSONArray> xy;
          if (win::SUCCEEDED(hr)) hr = ring->AddNewArray(xy.put());
          if (win::SUCCEEDED(hr)) hr = xy->AddNumber(x);
          if (win::SUCCEEDED(hr)) hr = xy->AddNumber(y);
        }
      }
    } else {
      return win::E_INVALIDARG;
    }
    if (win::FAILED(hr)) return hr;
    win::ComPtr<ISpatialReference> reference;
    geometry->get_SpatialReference(reference.put());
    // A geometry without a reference simply gets no spatialReference member.
    if (!reference) return win::S_OK;
    win::ComPtr<IJSONObject> member;
    if (win::FAILED(hr = target->AddNewObject(u"spatialReference", member.put()))) return hr;
    return SpatialReferenceToJSON(reference.get(), member.get());
  }
  HRESULT SpatialReferenceToJSON(ISpatialReference* reference, IJSONObject* target) override {
    if (!reference || !target) return win::E_POINTER;
    LONG code = 0;
    HRESULT hr = reference->get_FactoryCode(&code);
    if (win::SUCCEEDED(hr)) hr = target->AddInteger(u"code", code);
    // Mode 1 adds the name to the code; mode 0, the default, writes the code alone. GeometryToJSON
    // comes through here as well, so the mode applies to its nested object too.
    if (win::SUCCEEDED(hr) && mode_ == 1) {
      win::BSTR name = nullptr;
      hr = reference->get_Name(&name);
      if (win::SUCCEEDED(hr)) hr = target->AddString(u"name", name);
      // Freed whether or not AddString succeeded. SysFreeString accepts null, so a failed get_Name
      // needs no separate path.
      win::SysFreeString(name);
    }
    return hr;
  }
  HRESULT put_Mode(LONG mode) override {
    if (mode != 0 && mode != 1) return win::E_INVALIDARG;
    mode_ = mode;
    return win::S_OK;
  }
  HRESULT get_Mode(LONG* mode) override {
    if (!mode) return win::E_POINTER;
    *mode = mode_;
    return win::S_OK;
  }

 private:
  LONG mode_ = 0;
};

}  // namespace

std::vector<GeometryAdjustment> RecordedGeometryAdjustments() {
  std::lock_guard<std::mutex> lock(AdjustmentLock());
  // The copy is made while the lock is still held, so the caller can go through it while further
  // adjustments are being recorded.
  return Adjustments();
}

void ClearRecordedGeometryAdjustments() {
  std::lock_guard<std::mutex> lock(AdjustmentLock());
  Adjustments().clear();
}

// The classes above live in the unnamed namespace, so other code reaches them by class id and
// interface. GeographicSystem and ProjectedSystem have no id here: they need a coordinate system
// at construction and are made through the factory.
KEST_HOST_CLASS(CLSID_Point, Point)
KEST_HOST_CLASS(CLSID_Envelope, Envelope)
KEST_HOST_CLASS(CLSID_Polygon, Polygon)
KEST_HOST_CLASS(CLSID_SpatialReferenceEnvironment, SpatialReferenceFactory)
KEST_HOST_CLASS(CLSID_UnitConverter, UnitConverter)
KEST_HOST_CLASS(CLSID_GeometryJSONConverter, GeometryJSONConverter)
// The same class under the factory's own id.
static detail::HostClassRegistrar kestHostClass_SpatialReferenceFactory_second_{
    CLSID_SpatialReferenceFactory, &CreateHostObject<SpatialReferenceFactory>};

}  // namespace host
