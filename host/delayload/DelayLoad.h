#pragma once

// Libraries the host loads at the first call of one of their functions (internal to the host
// library), as a delay-loaded import does: the host does not link SQLite, libpng or libjpeg,
// since most processes (reading a package's item file, unpacking it) never call them, and
// loading and relocating them at every start would cost more than the work itself. Each
// function is defined here with the signature of the library's own header and forwards to the
// library's function, found by dlsym at its first call. The definitions are hidden: nothing
// outside the host library, least of all the 7-Zip library, resolves to them.
//
// These libraries are installed dependencies (tools/setup.sh): when one cannot be loaded, or
// lacks a function, the process ends with a message naming it.

#include <atomic>

namespace host::delayload {

class Library {
 public:
  explicit constexpr Library(const char* soname) : soname_(soname) {}
  // The address of the library's function; ends the process when there is none.
  void* Function(const char* name);

  template <class F>
  F Resolve(const char* name) {
    return reinterpret_cast<F>(Function(name));
  }

 private:
  const char* soname_;
  std::atomic<void*> handle_{nullptr};
};

}  // namespace host::delayload

// Defines the function `name` of a delay-loaded library: its result type, its parameters with
// names and the arguments passed on. A signature that differs from the header's does not build.
#define KEST_DELAY_LOADED(library, result, name, parameters, arguments) \
  extern "C" result name parameters {                                    \
    static const auto real = (library).Resolve<decltype(&::name)>(#name); \
    return real arguments;                                               \
  }
