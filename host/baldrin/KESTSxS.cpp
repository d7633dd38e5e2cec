/*
 * Describes the running installation from environment variables and from the path of the module
 * that holds this code, and passes registry opens straight to the platform. Nothing is cached
 * here, so a changed variable shows at the next call.
 */
#include "host/baldrin/KESTSxS.h"

#include <cstdlib>
#include <cstring>

#include "host/baldrin/FileSystemPath.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace host {

bool KESTSxS::GetCurrentInstallation(Installation* out) {
  if (!out) return false;
  out->name = win::GetEnvironmentText("KEST_INSTALL_NAME");
  out->version = win::GetEnvironmentText("KEST_INSTALL_VERSION");
  // The installation is where the host library lies.
  FileSystemPath self(win::ModuleFileName(win::ModuleFromAddress(reinterpret_cast<const void*>(&GetCurrentInstallation))));
  out->location = self.GetPath(false).u16();
  return true;
}

bool KESTSxS::InstallUsesVersionedRegKeys() {
  const char* v = std::getenv("KEST_INSTALL_VERSIONED_KEYS");
  // An unset variable counts as off, and so does any text other than exactly "1", such as "true"
  // or "01".
  return v && std::strcmp(v, "1") == 0;
}

win::LSTATUS KESTNoSxS::KEST_RegOpenKeyExW(win::HKEY root, win::LPCWSTR subKey, win::DWORD options, win::REGSAM access,
                                           win::PHKEY out) {
  return win::RegOpenKeyExW(root, subKey, options, access, out);
}

}  // namespace host
