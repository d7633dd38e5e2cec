// Process attach and detach of the shared library: run DllMain when the library is loaded and
// unloaded, with the library's own module handle (its load address).
//
// A static object rather than constructor and destructor functions: its destructor is queued
// with the library's other static destructors, so at process exit it runs before those of the
// libraries it depends on (the platform's module and string tables among them), and at dlclose
// before the library is unmapped.

#include "module/Frame.h"
#include "platform/system.h"

namespace {

win::HINSTANCE ThisLibrary() {
  static const char anchor = 0;
  return win::ModuleFromAddress(&anchor);
}

class LibraryLifetime {
 public:
  LibraryLifetime() : instance_(ThisLibrary()) { DllMain(instance_, win::DLL_PROCESS_ATTACH, nullptr); }
  ~LibraryLifetime() { DllMain(instance_, win::DLL_PROCESS_DETACH, nullptr); }
  LibraryLifetime(const LibraryLifetime&) = delete;
  LibraryLifetime& operator=(const LibraryLifetime&) = delete;

 private:
  win::HINSTANCE instance_;
};

LibraryLifetime g_lifetime;

}  // namespace
