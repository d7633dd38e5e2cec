#pragma once

// Where a cache keeps its tiles, and the bundle file format (host/README.md, "Tile caches"):
//   exploded  L<level, 2 digits>/R<row, 8 hex digits>/C<column, 8 hex digits>.png (or .jpg)
//   bundles   L<level, 2 digits>/R<row of the bundle's first tile, 4 hex>C<its column, 4 hex>.bundle
// Hex digits are lower case. A bundle holds packetSize x packetSize tiles: the header
// "KESTBNDL", then little-endian u32 version (1), u32 packet size, u32 number of tiles stored,
// u32 0, then one (u32 offset, u32 size) entry per tile, row by row (size 0: no tile), then
// the tiles' encoded bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"
#include "platform/oleauto.h"

namespace host {

// "L05"
KEST_HOST_API std::u16string LevelFolderName(win::LONG level);
// "R0080C0100.bundle" for the bundle holding (row, column) with that packet size.
KEST_HOST_API std::u16string BundleFileName(win::LONG row, win::LONG column, win::LONG packetSize);
// "R0000002a/C0000001f.png" below the level folder.
KEST_HOST_API std::u16string ExplodedTileName(win::LONG row, win::LONG column, bool jpeg);

// One tile of a bundle file, by its row and column (absolute, as the bundle's name counts them).
// S_OK with the bytes; S_FALSE with none when the bundle holds no such tile;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a file that is no bundle; the read's failure.
KEST_HOST_API win::HRESULT ReadBundleTile(const char16_t* bundlePath, win::LONG row, win::LONG column,
                                          std::string* bytes);
// The (row, column) of every tile a bundle holds, row by row.
KEST_HOST_API win::HRESULT ListBundleTiles(const char16_t* bundlePath, std::vector<std::pair<win::LONG, win::LONG>>* tiles);

}  // namespace host
