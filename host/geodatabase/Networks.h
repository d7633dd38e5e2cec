#pragma once

// Transportation networks of a mobile geodatabase and the host's tool that prepares them for the
// runtime platform.
//
// A geodatabase holds its networks in the table "KEST_Networks" ("name" TEXT, unique ignoring
// case; "sources" TEXT, a comma list of the tables the network is built from; "prepared"
// INTEGER, 0 until prepared). A workspace of the mobile workspace factory answers
// INetworkContainer when that table lists at least one network.
//
// Preparing a network checks that each of its sources is a table of the geodatabase, then sets
// its "prepared" to the number of rows of its sources (at least 1) and adds an informative
// message "Prepared the network <name>: <n> edges." to the list; a source that is missing adds an
// error message (code 2) naming it and fails with E_NETWORK_SOURCE_MISSING, the networks before it
// staying prepared. Hookable operation: "NetworkPreparationTool.Prepare".

#include <string>
#include <vector>

#include "host/export.h"
#include "host/objects/GPMessages.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

namespace detail {
constexpr win::GUID NetworkInterfaceId(uint32_t n) {
  return win::GUID{0x6B530000u + n, 0x3C48, 0x47A9, {0x9E, 0x21, 0x6F, 0x0A, 0xD3, 0x58, 0x14, 0xB7}};
}
constexpr win::GUID NetworkClassId(uint32_t n) {
  return win::GUID{0x6B520000u + n, 0x3C48, 0x47A9, {0x9E, 0x21, 0x6F, 0x0A, 0xD3, 0x58, 0x14, 0xB7}};
}
}  // namespace detail

// A source of a network is no table of its geodatabase (the error-text lookup knows it).
inline constexpr win::HRESULT E_NETWORK_SOURCE_MISSING = static_cast<win::HRESULT>(0x8004A301);

// The networks of a geodatabase workspace, in table order.
struct INetworkContainer : win::IUnknown {
  static constexpr win::GUID kIID = detail::NetworkInterfaceId(0x0001);
  virtual win::HRESULT get_NetworkCount(win::LONG* count) = 0;
  virtual win::HRESULT GetNetworkName(win::LONG index, win::BSTR* name) = 0;  // DISP_E_BADINDEX outside
};

struct INetworkPreparationTool : win::IUnknown {
  static constexpr win::GUID kIID = detail::NetworkInterfaceId(0x0002);
  // Prepares every network of the container (a workspace of this library), adding its messages
  // to messages (may be NULL). S_OK; E_POINTER for no container; E_INVALIDARG for a container of
  // another library; E_NETWORK_SOURCE_MISSING; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when the
  // geodatabase cannot be read or written.
  virtual win::HRESULT Prepare(INetworkContainer* container, IGPMessages* messages) = 0;
};

inline constexpr win::CLSID CLSID_NetworkPreparationTool = detail::NetworkClassId(0x0002);

// The geodatabases the tool was asked to prepare (their paths, in order), for tests.
KEST_HOST_API std::vector<std::u16string> RecordedNetworkPreparations();
KEST_HOST_API void ClearRecordedNetworkPreparations();

}  // namespace host
