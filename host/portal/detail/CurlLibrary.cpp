/*
 * Loads libcurl at run time and hands out a table of its functions. Curl goes through Library,
 * which runs Load once and keeps the outcome, good or bad, for the life of the process.
 * CurlForTransfer adds libcurl's global initialisation on top, which callers that only parse URLs
 * do not trigger.
 */
#include "host/portal/detail/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/hresult.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host::portal::detail {
namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  // Preset so that Load can simply return when the setting cannot be read or the library does not
  // open.
  win::DWORD error = win::ERROR_MOD_NOT_FOUND;
};

// F is deduced from the slot, so each address takes the type declared in the libcurl headers. A
// missing symbol leaves the slot unchanged.
template <typename F>
bool Bind(void* library, const char* name, F* slot) {
  void* address = ::dlsym(library, name);
  if (!address) return false;
  *slot = reinterpret_cast<F>(address);
  return true;
}

void Load(Loaded* out) {
  std::string file;
  try {
    file = win::ToUtf8(win::GetEnvironmentText(kCurlLibrarySetting));
  } catch (...) {
    // An exception leaving here would make call_once run Load again at the next call; returning
    // makes the failure final.
    return;
  }
  if (file.empty()) file = kCurlLibraryDefault;
  // Local: nothing else in the process, least of all the 7-Zip library, may resolve to it.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  CurlApi& a = out->api;
  bool all = Bind(library, "curl_global_init", &a.global_init) && Bind(library, "curl_easy_init", &a.easy_init) &&
             Bind(library, "curl_easy_setopt", &a.easy_setopt) &&
             Bind(library, "curl_easy_perform", &a.easy_perform) &&
             Bind(library, "curl_easy_getinfo", &a.easy_getinfo) &&
             Bind(library, "curl_easy_cleanup", &a.easy_cleanup) &&
             Bind(library, "curl_slist_append", &a.slist_append) &&
             Bind(library, "curl_slist_free_all", &a.slist_free_all) &&
             Bind(library, "curl_mime_init", &a.mime_init) && Bind(library, "curl_mime_addpart", &a.mime_addpart) &&
             Bind(library, "curl_mime_name", &a.mime_name) &&
             Bind(library, "curl_mime_filename", &a.mime_filename) &&
             Bind(library, "curl_mime_type", &a.mime_type) && Bind(library, "curl_mime_data", &a.mime_data) &&
             Bind(library, "curl_mime_data_cb", &a.mime_data_cb) && Bind(library, "curl_mime_free", &a.mime_free) &&
             Bind(library, "curl_url", &a.url) && Bind(library, "curl_url_cleanup", &a.url_cleanup) &&
             Bind(library, "curl_url_set", &a.url_set) && Bind(library, "curl_url_get", &a.url_get) &&
             Bind(library, "curl_free", &a.free);
  if (!all) {
    ::dlclose(library);
    // Clears the pointers already bound, which would otherwise point into the closed library.
    out->api = CurlApi{};
    out->error = win::ERROR_PROC_NOT_FOUND;
    return;
  }
  // Never closed: curl keeps global state (its TLS back end) for the rest of the process.
  out->ok = true;
  out->error = 0;
}

const Loaded& Library() {
  static Loaded loaded;
  static std::once_flag once;
  // Threads that arrive during the first load wait for it, so none sees a half-filled table.
  std::call_once(once, [] { Load(&loaded); });
  return loaded;
}

}  // namespace

const CurlApi* Curl(win::DWORD* error) {
  const Loaded& l = Library();
  if (error) *error = l.error;
  return l.ok ? &l.api : nullptr;
}

const CurlApi* CurlForTransfer(win::DWORD* error) {
  const CurlApi* api = Curl(error);
  if (!api) return nullptr;
  static std::once_flag once;
  // A flag of its own, because the library may have been loaded much earlier for URL parsing
  // alone.
  std::call_once(once, [api] { api->global_init(CURL_GLOBAL_DEFAULT); });
  return api;
}

}  // namespace host::portal::detail
