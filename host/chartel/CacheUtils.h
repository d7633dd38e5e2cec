#pragma once

// Chartel's tile cache utilities: whether a folder is a traditional cache, the antialiasing
// modes by name, and the set-up of the multithreaded map cooker.

#include <string>

#include "host/chartel/MapCooker.h"
#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "platform/oleauto.h"

namespace host {

// Antialiasing modes of the drawing (kAntialiasNone is the host's default for no text).
inline constexpr win::LONG kAntialiasNone = 0;
inline constexpr win::LONG kAntialiasFastest = 1;
inline constexpr win::LONG kAntialiasFast = 2;
inline constexpr win::LONG kAntialiasNormal = 3;
inline constexpr win::LONG kAntialiasBest = 4;
// Text antialiasing modes (kTextAntialiasNormal is the default for no text).
inline constexpr win::LONG kTextAntialiasNormal = 0;
inline constexpr win::LONG kTextAntialiasForce = 1;
inline constexpr win::LONG kTextAntialiasOff = 2;

class KEST_HOST_API CacheUtils {
 public:
  // A cache folder as the cooker writes one: the scheme file "conf.xml" beside the level folder
  // "_alllayers" (each name in any letter case; a link counts as neither). A cache in the compact
  // tile layout (level folders in "tile"), or a folder with only one of the two, is not.
  static bool IsTraditionalCache(const char16_t* path);
  // "None", "Fastest", "Fast", "Normal", "Best" (letter case ignored); any other text, or none,
  // gives kAntialiasNone.
  static win::LONG String2VrkAA(const char16_t* text);
  // "Normal", "Force", "Off" (letter case ignored); any other text, or none, kTextAntialiasNormal.
  static win::LONG String2VrkTextAA(const char16_t* text);
  // The file of part n (2 or more) of a multi-part package whose first part is first:
  // "<base>.part<n><extension>" beside it ("Tiles.tpkx" -> "Tiles.part2.tpkx"); first itself
  // for n below 2.
  static std::u16string PackagePartPath(const char16_t* first, win::LONG n);
  // A multithreaded cooker for the map of the document msdPath, drawing with `instances` workers
  // (at most 8 run at once) the levels over the area into the cache that `cooker` was set up
  // with (its scheme from the cache writing interface). With a package path the result is a
  // compact tile package instead (the tiles' bundles, "tile/root.json", with json the item
  // "tile/iteminfo.json" and a "thumbnail.png" drawn from the map); with multiPart the package
  // is split into parts of at most partSizeLimit bytes: packagePath, then PackagePartPath 2, 3,
  // ... (every part a zip archive of its own, a bundle never split). The parts are written under
  // private names beside them (".kest-package-<owner>-<hex>") and put in place together once all
  // are complete, so a failure leaves the files there as they were.
  // multiPartTwice is the second flag position and is taken as multiPart. layers is accepted.
  // E_POINTER for a NULL cooker or out; E_INVALIDARG for no instances, an empty map name or a
  // missing area or level list; E_UNEXPECTED for a cooker that has no scheme yet.
  static win::HRESULT PrepareMultithreadedMapCooker(const char16_t* mapName, IMapCooker* cooker,
                                                    const char16_t* contentFolder, const char16_t* msdPath,
                                                    IGeometry* area, IIntegerArray* levels, win::LONG updateMode,
                                                    win::LONG instances, win::LONG antialiasingMode,
                                                    win::LONG textAntialiasingMode, const char16_t* packagePath,
                                                    win::VARIANT_BOOL multiPart, win::VARIANT_BOOL multiPartTwice,
                                                    double partSizeLimit, IJSONObject* json, IArray* layers,
                                                    IMultithreadedMapCooker** out);
};

}  // namespace host
