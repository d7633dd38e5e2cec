#pragma once

// The record of the installation the system runs in, and registry access without redirection.

#include <string>

#include "host/export.h"
#include "platform/types.h"

namespace host {

class KEST_HOST_API KESTSxS {
 public:
  struct Installation {
    std::u16string name;      // $KEST_INSTALL_NAME, "" when unset
    std::u16string version;   // $KEST_INSTALL_VERSION, "" when unset
    std::u16string location;  // the folder of the host library
  };

  // Fills *out from the environment (read on every call); false only when out is NULL.
  static bool GetCurrentInstallation(Installation* out);
  // Whether registry keys carry the installation's version: $KEST_INSTALL_VERSIONED_KEYS is "1".
  static bool InstallUsesVersionedRegKeys();
};

class KEST_HOST_API KESTNoSxS {
 public:
  // Opens subKey of root exactly as written (no per-installation redirection), through
  // win::RegOpenKeyExW; the result is its Win32 code.
  static win::LSTATUS KEST_RegOpenKeyExW(win::HKEY root, win::LPCWSTR subKey, win::DWORD options,
                                         win::REGSAM access, win::PHKEY out);
};

}  // namespace host
