/*
 * Loads a library at the first lookup in it, keeps the handle for good and finds functions by
 * name; a failure ends the process.
 */
#include "host/delayload/DelayLoad.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host::delayload {
namespace {

[[noreturn]] void Missing(const char* soname, const char* what) {
  std::fprintf(stderr, "kest host: %s: %s (a dependency of the host library; tools/setup.sh installs it)\n", soname,
               what ? what : "cannot be loaded");
  std::abort();
}

// One lock serves every Library, held only while loading.
std::mutex g_loading;

}  // namespace

void* Library::Function(const char* name) {
  void* handle = handle_.load(std::memory_order_acquire);
  if (!handle) {
    std::lock_guard<std::mutex> lock(g_loading);
    // Another thread may have loaded the library while this one waited for the lock, so look
    // again.
    handle = handle_.load(std::memory_order_relaxed);
    if (!handle) {
      // Local: nothing else in the process resolves to it by accident. Never closed.
      handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (!handle) Missing(soname_, ::dlerror());
      handle_.store(handle, std::memory_order_release);
    }
  }
  void* address = ::dlsym(handle, name);
  if (!address) Missing(soname_, ::dlerror());
  return address;
}

}  // namespace host::delayload
