#pragma once

// Identifiers of the host object model: every interface and class id of host/objects is made
// here from a small number, so that the ids stay fixed and never collide with each other.

#include "platform/types.h"

namespace host::detail {

constexpr win::GUID HostObjectInterfaceId(uint32_t n) {
  return win::GUID{0x6B5F0000u + n, 0x4A21, 0x4C7E, {0x9D, 0x30, 0x11, 0x6E, 0x2A, 0x5C, 0x4B, 0x07}};
}
constexpr win::GUID HostObjectClassId(uint32_t n) {
  return win::GUID{0x6B5E0000u + n, 0x4A21, 0x4C7E, {0x9D, 0x30, 0x11, 0x6E, 0x2A, 0x5C, 0x4B, 0x07}};
}

}  // namespace host::detail

#define KEST_HOST_OBJECT_IID(n) static constexpr ::win::GUID kIID = ::host::detail::HostObjectInterfaceId(n);
