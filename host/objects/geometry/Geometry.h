#pragma once

// The host's geometry: points, envelopes and polygons (one ring) with their spatial reference;
// the spatial references WGS 1984 (factory code 4326), its Pseudo-Mercator projection (3857)
// and the UTM zones on WGS 1984 (32601 to 32660 north, 32701 to 32760 south); projection
// between them by formula; the spatial reference factory; a unit converter; the conversion of
// geometries and spatial references into JSON.
//
// A geometry is empty until its coordinates are set. Projecting an empty geometry only changes
// its spatial reference. Latitudes beyond the Pseudo-Mercator limit (85.0511287798 degrees) are
// brought to it when projecting into 3857. Envelopes are projected through points along their
// edges, so that the result encloses the projected outline.
//
// Polygons also answer the two adjustments a consolidation extent gets (IGeometryDensify,
// IGeometryNormalize); every call of either is recorded (RecordedGeometryAdjustments).
//
// Hookable operations: "Geometry.Project", "Envelope.Union", "Clone.Clone",
// "SpatialReferenceFactory.Create", "GeometryJSONConverter.GeometryToJSON".

#include <string>
#include <vector>

#include "host/export.h"
#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IEnvelope;
struct IJSONObject;
struct ISpatialReference;

inline constexpr win::LONG kGeometryPoint = 1;
inline constexpr win::LONG kGeometryPolygon = 4;
inline constexpr win::LONG kGeometryEnvelope = 5;

struct IGeometry : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0080)
  virtual win::HRESULT get_GeometryType(win::LONG* type) = 0;
  virtual win::HRESULT get_IsEmpty(win::VARIANT_BOOL* empty) = 0;
  virtual win::HRESULT SetEmpty() = 0;
  // S_FALSE with NULL when the geometry has none.
  virtual win::HRESULT get_SpatialReference(ISpatialReference** reference) = 0;
  // Assigns without projecting (null: none).
  virtual win::HRESULT putref_SpatialReference(ISpatialReference* reference) = 0;
  // Projects the coordinates into the target. E_POINTER for a null target; E_UNEXPECTED for a
  // non-empty geometry without a spatial reference; E_INVALIDARG when a coordinate lies outside
  // what the projection covers (the geometry is then unchanged).
  virtual win::HRESULT Project(ISpatialReference* target) = 0;
  // A new envelope around the geometry, in its spatial reference (empty for an empty geometry).
  virtual win::HRESULT get_Envelope(IEnvelope** envelope) = 0;
};

struct IPoint : IGeometry {
  KEST_HOST_OBJECT_IID(0x0081)
  virtual win::HRESULT PutCoords(double x, double y) = 0;
  virtual win::HRESULT QueryCoords(double* x, double* y) = 0;  // NaN for an empty point
  virtual win::HRESULT get_X(double* x) = 0;
  virtual win::HRESULT get_Y(double* y) = 0;
};

// xmin <= xmax and ymin <= ymax always hold for a non-empty envelope: PutCoords orders them.
struct IEnvelope : IGeometry {
  KEST_HOST_OBJECT_IID(0x0082)
  virtual win::HRESULT PutCoords(double xmin, double ymin, double xmax, double ymax) = 0;  // a NaN empties it
  virtual win::HRESULT QueryCoords(double* xmin, double* ymin, double* xmax, double* ymax) = 0;  // NaN when empty
  virtual win::HRESULT get_XMin(double* value) = 0;
  virtual win::HRESULT get_YMin(double* value) = 0;
  virtual win::HRESULT get_XMax(double* value) = 0;
  virtual win::HRESULT get_YMax(double* value) = 0;
  virtual win::HRESULT get_Width(double* value) = 0;   // 0 when empty
  virtual win::HRESULT get_Height(double* value) = 0;  // 0 when empty
  // Grows this envelope to cover the other one (projected into this one's spatial reference
  // first when both have one and they differ). An empty other changes nothing; an empty this
  // becomes a copy of the other (taking its spatial reference when this has none).
  virtual win::HRESULT Union(IEnvelope* other) = 0;
};

// One closed ring; the closing point is implied.
struct IPolygon : IGeometry {
  KEST_HOST_OBJECT_IID(0x0083)
  virtual win::HRESULT AddPoint(double x, double y) = 0;
  virtual win::HRESULT get_PointCount(win::LONG* count) = 0;
  virtual win::HRESULT GetPoint(win::LONG index, double* x, double* y) = 0;
};

// Points put into the long segments of an outline, so that it keeps its shape when it is
// projected: no segment stays longer than maxSegmentLength (in the geometry's units); a length
// that is not positive takes a hundredth of the larger side of its envelope. maxDeviation is
// accepted (outlines here are straight segments). An empty geometry stays as it is.
struct IGeometryDensify : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x008E)
  virtual win::HRESULT Densify(double maxSegmentLength, double maxDeviation) = 0;
};

// The outline in its plain form: repeated consecutive points (the closing one too) go, and a
// ring runs clockwise.
struct IGeometryNormalize : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x008F)
  virtual win::HRESULT Normalize() = 0;
};

// One call of an adjustment, for tests: "Densify" with its two values, or "Normalize".
struct GeometryAdjustment {
  std::u16string operation;
  std::vector<double> values;
};
KEST_HOST_API std::vector<GeometryAdjustment> RecordedGeometryAdjustments();
KEST_HOST_API void ClearRecordedGeometryAdjustments();

// A deep copy: coordinates copied, spatial reference shared.
struct IClone : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0084)
  virtual win::HRESULT Clone(IClone** copy) = 0;
};

struct ISpatialReference : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0085)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;  // "WGS 84", "WGS 84 / UTM zone 33N", ...
  virtual win::HRESULT get_FactoryCode(win::LONG* code) = 0;
};

struct IGeographicCoordinateSystem : ISpatialReference {
  KEST_HOST_OBJECT_IID(0x0086)
  // Radians per unit of the coordinates (degrees: pi / 180).
  virtual win::HRESULT get_AngularUnitFactor(double* radiansPerUnit) = 0;
};

struct IProjectedCoordinateSystem : ISpatialReference {
  KEST_HOST_OBJECT_IID(0x0087)
  virtual win::HRESULT get_LinearUnitFactor(double* metersPerUnit) = 0;  // 1 for metres
  virtual win::HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem** geographic) = 0;
};

// Resolution and tolerance settings that a spatial reference carries along (the projections do
// not use them). Defaults: resolution 1e-9 degrees or 0.0001 metres, tolerance ten times that.
struct ISpatialReferencePrecision : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0088)
  virtual win::HRESULT put_HighPrecision(win::VARIANT_BOOL value) = 0;
  virtual win::HRESULT get_HighPrecision(win::VARIANT_BOOL* value) = 0;
  // standardUnits is accepted and has no effect: values are in the reference's own unit.
  // E_INVALIDARG for a value that is not positive and finite.
  virtual win::HRESULT SetXYResolution(win::VARIANT_BOOL standardUnits, double value) = 0;
  virtual win::HRESULT GetXYResolution(win::VARIANT_BOOL standardUnits, double* value) = 0;
  virtual win::HRESULT SetDefaultXYResolution() = 0;
  virtual win::HRESULT SetDefaultZResolution() = 0;
  virtual win::HRESULT SetDefaultXYTolerance() = 0;
  virtual win::HRESULT GetXYTolerance(double* value) = 0;
};

// Answered by the spatial reference environment and the spatial reference factory classes.
// E_INVALIDARG for a code this host does not know or of the other kind.
struct ISpatialReferenceFactory : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0089)
  virtual win::HRESULT CreateGeographicCoordinateSystem(win::LONG code, IGeographicCoordinateSystem** reference) = 0;
  virtual win::HRESULT CreateProjectedCoordinateSystem(win::LONG code, IProjectedCoordinateSystem** reference) = 0;
  virtual win::HRESULT CreateSpatialReference(win::LONG code, ISpatialReference** reference) = 0;
};

// Unit codes of the unit converter.
inline constexpr win::LONG kUnitFeet = 3;
inline constexpr win::LONG kUnitMeters = 9;
inline constexpr win::LONG kUnitKilometers = 10;
inline constexpr win::LONG kUnitDecimalDegrees = 11;

// Lengths between units; degrees count as arcs of the WGS 1984 equator (1 degree =
// 111319.49079327357 metres). E_INVALIDARG for an unknown code.
struct IUnitConverter : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x008A)
  virtual win::HRESULT ConvertUnits(double value, win::LONG fromUnit, win::LONG toUnit, double* result) = 0;
};

// Geometries and spatial references as JSON members, added to the given object:
//   point     {"x", "y", "spatialReference"}
//   envelope  {"xmin", "ymin", "xmax", "ymax", "spatialReference"} (the four null when empty)
//   polygon   {"rings": [[[x, y], ...]], "spatialReference"} (the ring closed)
//   spatial reference {"code": factory code}; in mode 1 also "name".
// A geometry without a spatial reference gets no "spatialReference" member. Members of the
// same names that the object already has are replaced.
struct IGeometryJSONConverter : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x008B)
  virtual win::HRESULT GeometryToJSON(IGeometry* geometry, IJSONObject* target) = 0;
  virtual win::HRESULT SpatialReferenceToJSON(ISpatialReference* reference, IJSONObject* target) = 0;
};

// The converter's option interface.
struct IGeometryJSONConverterOptions : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x008C)
  virtual win::HRESULT put_Mode(win::LONG mode) = 0;  // 0 (the default) or 1; E_INVALIDARG else
  virtual win::HRESULT get_Mode(win::LONG* mode) = 0;
};

inline constexpr win::CLSID CLSID_Point = detail::HostObjectClassId(0x0081);
inline constexpr win::CLSID CLSID_Envelope = detail::HostObjectClassId(0x0082);
inline constexpr win::CLSID CLSID_Polygon = detail::HostObjectClassId(0x0083);
inline constexpr win::CLSID CLSID_SpatialReferenceEnvironment = detail::HostObjectClassId(0x0089);
inline constexpr win::CLSID CLSID_SpatialReferenceFactory = detail::HostObjectClassId(0x008D);
inline constexpr win::CLSID CLSID_UnitConverter = detail::HostObjectClassId(0x008A);
inline constexpr win::CLSID CLSID_GeometryJSONConverter = detail::HostObjectClassId(0x008B);

}  // namespace host
