#pragma once

// Identifiers of the host's portal objects. They come from a family of their own so that they
// never collide with the ids of host/objects.

#include "platform/types.h"

namespace host::detail {

constexpr win::GUID PortalInterfaceId(uint32_t n) {
  return win::GUID{0x3D7A5100u + n, 0x61C2, 0x4F0E, {0xA4, 0x17, 0x5B, 0x2E, 0x90, 0x6C, 0x3A, 0xD1}};
}
constexpr win::GUID PortalClassId(uint32_t n) {
  return win::GUID{0x3D7A5200u + n, 0x61C2, 0x4F0E, {0xA4, 0x17, 0x5B, 0x2E, 0x90, 0x6C, 0x3A, 0xD1}};
}

}  // namespace host::detail

#define KEST_PORTAL_IID(n) static constexpr ::win::GUID kIID = ::host::detail::PortalInterfaceId(n);
