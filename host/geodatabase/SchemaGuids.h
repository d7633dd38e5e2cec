#pragma once

// Identifiers of the geodatabase schema stand-ins (datasets, names, data connections, schema
// documents) and of the document-model objects the schema packages use: a base of their own, so
// that they never collide with the ids of the other host folders.

#include "platform/types.h"

namespace host::detail {

constexpr win::GUID SchemaInterfaceId(uint32_t n) {
  return win::GUID{0x5E1A0000u + n, 0x7C21, 0x4B8E, {0x9A, 0x43, 0x2F, 0x60, 0xD1, 0x8B, 0x35, 0x7C}};
}
constexpr win::GUID SchemaClassId(uint32_t n) {
  return win::GUID{0x5E1B0000u + n, 0x7C21, 0x4B8E, {0x9A, 0x43, 0x2F, 0x60, 0xD1, 0x8B, 0x35, 0x7C}};
}

}  // namespace host::detail

#define KEST_SCHEMA_IID(n) static constexpr ::win::GUID kIID = ::host::detail::SchemaInterfaceId(n);
