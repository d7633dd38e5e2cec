#pragma once

// Identifiers of the stand-ins that mobile map packages use: the feature workspace and its
// tables and rows, the feature service generator and its description exporter, the map
// document object with its translator and mobile exporter, and the geoprocessing tools. A base
// of their own, so that they never collide with the ids of the other host folders.

#include "platform/types.h"

namespace host::detail {

constexpr win::GUID MobileInterfaceId(uint32_t n) {
  return win::GUID{0x4D0B0000u + n, 0x61A8, 0x4E3F, {0xB2, 0x17, 0x6C, 0x0E, 0x93, 0x5A, 0xD4, 0x21}};
}
constexpr win::GUID MobileClassId(uint32_t n) {
  return win::GUID{0x4D0A0000u + n, 0x61A8, 0x4E3F, {0xB2, 0x17, 0x6C, 0x0E, 0x93, 0x5A, 0xD4, 0x21}};
}

}  // namespace host::detail

#define KEST_MOBILE_IID(n) static constexpr ::win::GUID kIID = ::host::detail::MobileInterfaceId(n);
