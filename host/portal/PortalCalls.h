#pragma once

// What the host's portal objects were asked, for tests that check the arguments a caller
// passed. Every operation of the uploader, the sign-in and administration objects, the message
// connection and the portal services adds one entry, also when it fails before sending anything.
// No entry ever holds a token.

#include <string>
#include <utility>
#include <vector>

#include "host/export.h"
#include "platform/types.h"

namespace host::portal {

struct PortalCall {
  std::string operation;  // "Uploader.UploadItem", "Uploader.ShareItem", "UpdateCategories", ...
  std::vector<std::pair<std::string, std::u16string>> arguments;  // in the order of the call
  win::HRESULT result = 0;

  // The argument of that name; empty when it is absent.
  std::u16string Argument(const std::string& name) const {
    for (const auto& a : arguments)
      if (a.first == name) return a.second;
    return std::u16string();
  }
};

KEST_HOST_API std::vector<PortalCall> RecordedPortalCalls();
KEST_HOST_API std::vector<PortalCall> RecordedPortalCalls(const std::string& operation);
KEST_HOST_API void ClearRecordedPortalCalls();

}  // namespace host::portal
