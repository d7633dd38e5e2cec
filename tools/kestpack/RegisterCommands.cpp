// register and unregister: load the system library and call its registration entry points.

#include <cstdio>

#include "kestGeoprocessing.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Output.h"

namespace kestpack {
namespace {

// Loads the component library, finds one of its two registration functions by name, runs it and
// prints a line with the library's path. Both verbs share this path and differ in the verb name,
// the entry point and the word printed. The library is released after the entry point is looked up
// or run, whatever the result, and the confirmation is printed only after the function reported no
// failure.
int CallRegistrationEntry(const char* verb, const char* entry, const char* done) {
  std::u16string path = SystemLibraryPath();
  std::string shown = Printable(path);
  win::HMODULE library = win::LoadLibraryW(path.c_str());
  if (!library) {
    // Read straight after the failed load, before another call can replace the thread's last
    // error.
    win::DWORD error = win::GetLastError();
    PrintFailure(verb, win::HRESULT_FROM_WIN32(error), "cannot load the component " + shown);
    return kExitFailed;
  }
  auto function = reinterpret_cast<kest::DllRegisterServerFn>(win::GetProcAddress(library, entry));
  if (!function) {
    PrintFailure(verb, win::HRESULT_FROM_WIN32(win::ERROR_PROC_NOT_FOUND),
                 shown + " has no entry point " + entry);
    win::FreeLibrary(library);
    return kExitFailed;
  }
  win::HRESULT hr = function();
  // hr is a plain number, so it stays valid after the unload; function must not be called from
  // here on.
  win::FreeLibrary(library);
  if (win::FAILED(hr)) {
    PrintFailure(verb, hr, std::string(entry) + " of " + shown + ": " + FailureText(hr));
    return kExitFailed;
  }
  std::printf("%s %s\n", done, shown.c_str());
  return kExitDone;
}

int RunRegister(const Invocation&) {
  return CallRegistrationEntry("register", kest::kRegisterServerEntry, "registered");
}

int RunUnregister(const Invocation&) {
  return CallRegistrationEntry("unregister", kest::kUnregisterServerEntry, "unregistered");
}

}  // namespace

// Takes no arguments: the component's path comes from SystemLibraryPath, not from the user.
const Verb& RegisterVerb() {
  static const Verb verb{"register", "", "register the component's classes (HKEY_CLASSES_ROOT)",
                         "Prints \"registered <library path>\".\n", {}, 0, 0, &RunRegister};
  return verb;
}

const Verb& UnregisterVerb() {
  static const Verb verb{"unregister", "", "remove the component's registration",
                         "Prints \"unregistered <library path>\".\n", {}, 0, 0, &RunUnregister};
  return verb;
}

}  // namespace kestpack
