#pragma once

// Identifiers of the tile cache stand-ins (host/chartel, host/pentrow, host/strativ): made from a
// small number on a base of their own, so that they never collide with the other host ids.

#include "platform/types.h"

namespace host::detail {

constexpr win::GUID TileInterfaceId(uint32_t n) {
  return win::GUID{0x6B710000u + n, 0x52C4, 0x4D19, {0xA3, 0x6E, 0x1C, 0x75, 0x0B, 0x94, 0xE2, 0x58}};
}
constexpr win::GUID TileClassId(uint32_t n) {
  return win::GUID{0x6B700000u + n, 0x52C4, 0x4D19, {0xA3, 0x6E, 0x1C, 0x75, 0x0B, 0x94, 0xE2, 0x58}};
}

}  // namespace host::detail

#define KEST_TILE_IID(n) static constexpr ::win::GUID kIID = ::host::detail::TileInterfaceId(n);
