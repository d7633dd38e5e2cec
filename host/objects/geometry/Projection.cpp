/*
 * Converts single points between WGS 1984 longitude and latitude, Pseudo-Mercator and the UTM
 * zones. A caller gets a Crs from LookUpCrs and hands two of them to Transform, which goes through
 * degrees in between: ToGeographic, then FromGeographic. The UTM cases add and remove the false
 * origin and the central meridian around one shared TransverseMercator, whose coefficients are the
 * same for all zones. Coordinates are changed in place, and only once a conversion has succeeded.
 */
#include "host/objects/geometry/Projection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/text.h"

namespace host::geo {
namespace {

// WGS 1984.
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kK0 = 0.9996;  // UTM scale on the central meridian

// Transverse Mercator by the Krueger series to the sixth order in n, which keeps the
// projection accurate to well below a millimetre across a UTM zone and far beyond it.
struct TransverseMercator {
  double e;        // eccentricity
  double bigA;     // the rectifying radius
  double alpha[7];  // forward coefficients, 1..6
  double beta[7];   // inverse coefficients, 1..6

  TransverseMercator() {
    // The third flattening, about 0.00168; its powers shrink so fast that six terms are enough.
    double n = kF / (2.0 - kF);
    double n2 = n * n, n3 = n2 * n, n4 = n3 * n, n5 = n4 * n, n6 = n5 * n;
    e = std::sqrt(kF * (2.0 - kF));
    bigA = kA / (1.0 + n) * (1.0 + n2 / 4.0 + n4 / 64.0 + n6 / 256.0);
    alpha[1] = n / 2 - 2 * n2 / 3 + 5 * n3 / 16 + 41 * n4 / 180 - 127 * n5 / 288 + 7891 * n6 / 37800;
    alpha[2] = 13 * n2 / 48 - 3 * n3 / 5 + 557 * n4 / 1440 + 281 * n5 / 630 - 1983433 * n6 / 1935360;
    alpha[3] = 61 * n3 / 240 - 103 * n4 / 140 + 15061 * n5 / 26880 + 167603 * n6 / 181440;
    alpha[4] = 49561 * n4 / 161280 - 179 * n5 / 168 + 6601661 * n6 / 7257600;
    alpha[5] = 34729 * n5 / 80640 - 3418889 * n6 / 1995840;
    alpha[6] = 212378941 * n6 / 319334400;
    beta[1] = n / 2 - 2 * n2 / 3 + 37 * n3 / 96 - n4 / 360 - 81 * n5 / 512 + 96199 * n6 / 604800;
    beta[2] = n2 / 48 + n3 / 15 - 437 * n4 / 1440 + 46 * n5 / 105 - 1118711 * n6 / 3870720;
    beta[3] = 17 * n3 / 480 - 37 * n4 / 840 - 209 * n5 / 4480 + 5569 * n6 / 90720;
    beta[4] = 4397 * n4 / 161280 - 11 * n5 / 504 - 830251 * n6 / 7257600;
    beta[5] = 4583 * n5 / 161280 - 108847 * n6 / 3991680;
    beta[6] = 20648693 * n6 / 638668800;
  }

  // Latitude and longitude offset from the central meridian (radians) to metres before the
  // false easting and northing.
  void Forward(double phi, double dlambda, double* east, double* north) const {
    double xiP, etaP;
    // At a pole atanh(sin(phi)) is infinite, so the limit is set directly. The sine terms below
    // then vanish and north becomes kK0 * bigA * pi / 2, about 9997965 m.
    if (std::fabs(phi) >= std::numbers::pi / 2) {
      xiP = std::copysign(std::numbers::pi / 2, phi);
      etaP = 0;
    } else {
      double s = std::sin(phi);
      // The tangent of the conformal latitude, which carries the ellipsoid over to a sphere; the
      // next two lines are the spherical transverse Mercator.
      double t = std::sinh(std::atanh(s) - e * std::atanh(e * s));
      xiP = std::atan2(t, std::cos(dlambda));
      etaP = std::atanh(std::sin(dlambda) / std::sqrt(1 + t * t));
    }
    double xi = xiP, eta = etaP;
    // The series terms take xiP and etaP, not the running sums, so the order of the terms does not
    // matter.
    for (int j = 1; j <= 6; ++j) {
      xi += alpha[j] * std::sin(2 * j * xiP) * std::cosh(2 * j * etaP);
      eta += alpha[j] * std::cos(2 * j * xiP) * std::sinh(2 * j * etaP);
    }
    *east = kK0 * bigA * eta;
    *north = kK0 * bigA * xi;
  }

  void Inverse(double east, double north, double* phi, double* dlambda) const {
    double xi = north / (kK0 * bigA), eta = east / (kK0 * bigA);
    double xiP = xi, etaP = eta;
    for (int j = 1; j <= 6; ++j) {
      xiP -= beta[j] * std::sin(2 * j * xi) * std::cosh(2 * j * eta);
      etaP -= beta[j] * std::cos(2 * j * xi) * std::sinh(2 * j * eta);
    }
    double sinhEta = std::sinh(etaP), cosXi = std::cos(xiP);
    *dlambda = std::atan2(sinhEta, cosXi);
    // tan of the conformal latitude, then the geodetic latitude by Newton's method on
    // tau' = tau * sqrt(1 + sigma^2) - sigma * sqrt(1 + tau^2).
    double tauP = std::sin(xiP) / std::hypot(sinhEta, cosXi);
    // First guess for the geodetic tangent; the Newton steps below usually need only a few rounds
    // from here, and the loop stops at eight in any case.
    double tau = tauP / (1 - e * e);
    for (int i = 0; i < 8; ++i) {
      double root = std::sqrt(1 + tau * tau);
      double sigma = std::sinh(e * std::atanh(e * tau / root));
      double f = tau * std::sqrt(1 + sigma * sigma) - sigma * root - tauP;
      double df = (std::sqrt(1 + sigma * sigma) * root - sigma * tau) * (1 - e * e) * root /
                  (1 + (1 - e * e) * tau * tau);
      double step = f / df;
      tau -= step;
      // The tolerance grows with tau, because near the poles tau is huge and an absolute 1e-15
      // could not be reached.
      if (std::fabs(step) < 1e-15 * std::max(1.0, std::fabs(tau))) break;
    }
    *phi = std::atan(tau);
  }
};

// Built on first use and shared from then on; its methods are const, so callers do not disturb
// each other.
const TransverseMercator& Tm() {
  static const TransverseMercator tm;
  return tm;
}

// In radians: zone 33 gives 33 * 6 - 183 = 15 degrees east, zone 1 gives 177 degrees west.
double CentralMeridian(int zone) { return (zone * 6.0 - 183.0) * kDeg; }

}  // namespace

// Fills a local Crs first, so an unknown code leaves the caller's untouched. Code 32733 gives
// south, zone 33 and the name "WGS 84 / UTM zone 33S".
bool LookUpCrs(int code, Crs* crs) {
  Crs c;
  c.code = code;
  if (code == 4326) {
    c.kind = CrsKind::Geographic;
    c.name = u"WGS 84";
  } else if (code == 3857) {
    c.kind = CrsKind::WebMercator;
    c.name = u"WGS 84 / Pseudo-Mercator";
  } else if ((code >= 32601 && code <= 32660) || (code >= 32701 && code <= 32760)) {
    c.kind = CrsKind::Utm;
    c.south = code >= 32701;
    c.zone = code - (c.south ? 32700 : 32600);
    c.name = u"WGS 84 / UTM zone " + win::IntToText(c.zone) + (c.south ? u"S" : u"N");
  } else {
    return false;
  }
  *crs = std::move(c);
  return true;
}

bool ToGeographic(const Crs& crs, double* x, double* y) {
  if (!std::isfinite(*x) || !std::isfinite(*y)) return false;
  switch (crs.kind) {
    case CrsKind::Geographic:
      // Only the latitude has a range here; longitudes beyond 180 degrees pass.
      return std::fabs(*y) <= 90.0;
    case CrsKind::WebMercator: {
      double lon = *x / kA / kDeg;
      double lat = std::atan(std::sinh(*y / kA)) / kDeg;
      *x = lon;
      *y = lat;
      return true;
    }
    case CrsKind::Utm: {
      double east = *x - 500000.0;
      double north = *y - (crs.south ? 10000000.0 : 0.0);
      double phi = 0, dlambda = 0;
      Tm().Inverse(east, north, &phi, &dlambda);
      // Far outside a zone the hyperbolic terms can overflow; x and y are written only after this
      // check.
      if (!std::isfinite(phi) || !std::isfinite(dlambda)) return false;
      *x = (CentralMeridian(crs.zone) + dlambda) / kDeg;
      *y = phi / kDeg;
      return true;
    }
  }
  return false;
}

bool FromGeographic(const Crs& crs, double* x, double* y) {
  if (!std::isfinite(*x) || !std::isfinite(*y) || std::fabs(*y) > 90.0) return false;
  switch (crs.kind) {
    case CrsKind::Geographic:
      return true;
    case CrsKind::WebMercator: {
      // At 90 degrees the tangent below would run off towards infinity. At the limit north is
      // about 20037508.34 m, the same as east at 180 degrees, which makes the extent square.
      double lat = std::clamp(*y, -kWebMercatorMaxLatitude, kWebMercatorMaxLatitude);
      double east = kA * *x * kDeg;
      double north = kA * std::log(std::tan(std::numbers::pi / 4 + lat * kDeg / 2));
      *x = east;
      *y = north;
      return true;
    }
    case CrsKind::Utm: {
      // The longitude relative to the zone's central meridian, brought into (-180, 180].
      double dlambda = std::remainder(*x * kDeg - CentralMeridian(crs.zone), 2 * std::numbers::pi);
      // Beyond 90 degrees from the central meridian the transverse projection folds over.
      if (std::fabs(dlambda) >= std::numbers::pi / 2) return false;
      double east = 0, north = 0;
      Tm().Forward(*y * kDeg, dlambda, &east, &north);
      if (!std::isfinite(east) || !std::isfinite(north)) return false;
      *x = east + 500000.0;
      *y = north + (crs.south ? 10000000.0 : 0.0);
      return true;
    }
  }
  return false;
}

bool Transform(const Crs& from, const Crs& to, double* x, double* y) {
  // The same system needs no formula and loses no digits; only finite values are asked for here,
  // no range.
  if (from.code == to.code) return std::isfinite(*x) && std::isfinite(*y);
  // Works on copies, so that x and y keep their values when the second step fails after the first
  // has succeeded.
  double px = *x, py = *y;
  if (!ToGeographic(from, &px, &py) || !FromGeographic(to, &px, &py)) return false;
  *x = px;
  *y = py;
  return true;
}

}  // namespace host::geo
