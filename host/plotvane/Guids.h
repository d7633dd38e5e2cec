#pragma once

// Identifiers of the document, layer, consolidation and geodatabase stand-ins (host/plotvane,
// host/documents, host/geodatabase): made from a small number on a base of their own, so that
// they never collide with the ids of host/objects.

#include "platform/types.h"

namespace host::detail {

constexpr win::GUID DocumentInterfaceId(uint32_t n) {
  return win::GUID{0x6B5D0000u + n, 0x3C17, 0x4F0A, {0x8E, 0x52, 0x07, 0x4B, 0x91, 0x2D, 0x6A, 0x33}};
}
constexpr win::GUID DocumentClassId(uint32_t n) {
  return win::GUID{0x6B5C0000u + n, 0x3C17, 0x4F0A, {0x8E, 0x52, 0x07, 0x4B, 0x91, 0x2D, 0x6A, 0x33}};
}

}  // namespace host::detail

#define KEST_DOCUMENT_IID(n) static constexpr ::win::GUID kIID = ::host::detail::DocumentInterfaceId(n);
