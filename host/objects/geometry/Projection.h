#pragma once

// The coordinate systems the host knows and the formulas between them (internal).

#include <string>

namespace host::geo {

enum class CrsKind { Geographic, WebMercator, Utm };

struct Crs {
  int code = 0;
  CrsKind kind = CrsKind::Geographic;
  int zone = 0;        // UTM: 1 to 60
  bool south = false;  // UTM: false easting 500 km, false northing 10000 km in the south
  std::u16string name;
};

// The system of a factory code: 4326, 3857, 32601 to 32660, 32701 to 32760.
bool LookUpCrs(int code, Crs* crs);

// Longitude and latitude in degrees (WGS 1984) from and to the system's coordinates; false
// when the point lies outside what the system covers (it is then unchanged).
bool ToGeographic(const Crs& crs, double* x, double* y);
bool FromGeographic(const Crs& crs, double* x, double* y);
// Through geographic coordinates; true for the same system without change.
bool Transform(const Crs& from, const Crs& to, double* x, double* y);

// The latitude limit of the Pseudo-Mercator projection (its square extent), in degrees.
inline constexpr double kWebMercatorMaxLatitude = 85.05112877980659;

}  // namespace host::geo
