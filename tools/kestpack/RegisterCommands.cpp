// register and unregister: load the system library and call its registration entry points.

#include <cstdio>

#include "kestGeoprocessing.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"

namespace kestpack {
namespace {

int CallRegistrationEntry(const Arguments& args, const char* entry, const char* done) {
  if (!args.empty()) {
    PrintError(std::string("too many arguments for ") + done);
    return 2;
  }
  std::u16string path = SystemLibraryPath();
  std::string shown = win::ToUtf8(path);
  win::HMODULE library = win::LoadLibraryW(path.c_str());
  if (!library) {
    PrintError("cannot load " + shown + " (error " + std::to_string(win::GetLastError()) + ")");
    return 1;
  }
  auto function = reinterpret_cast<kest::DllRegisterServerFn>(win::GetProcAddress(library, entry));
  if (!function) {
    PrintError(shown + " has no entry point " + entry);
    win::FreeLibrary(library);
    return 1;
  }
  win::HRESULT hr = function();
  win::FreeLibrary(library);
  if (win::FAILED(hr)) {
    PrintError(std::string(entry) + " failed: " + HResultText(hr));
    return 1;
  }
  std::printf("%s %s\n", done, shown.c_str());
  return 0;
}

}  // namespace

int RunRegister(const Arguments& args) {
  return CallRegistrationEntry(args, kest::kRegisterServerEntry, "registered");
}

int RunUnregister(const Arguments& args) {
  return CallRegistrationEntry(args, kest::kUnregisterServerEntry, "unregistered");
}

}  // namespace kestpack
