#pragma once

// libcurl, loaded on first use (internal to the host library). The host library does not link
// libcurl: most processes never transfer anything, and libcurl with its TLS, Kerberos, LDAP and
// SSH dependencies would otherwise be loaded and relocated at every process start. The portal
// client calls it through this table, filled by dlopen and dlsym the first time it is needed.
//
// The library is the file named by the KEST_CURL_LIBRARY setting, else "libcurl.so.4" as the
// dynamic loader finds it. It is tried once per process; once loaded it stays loaded.

#include <curl/curl.h>

#include "platform/types.h"

namespace host::portal::detail {

inline constexpr const char* kCurlLibrarySetting = "KEST_CURL_LIBRARY";
inline constexpr const char* kCurlLibraryDefault = "libcurl.so.4";

// The functions of libcurl the portal client calls; their types are those of the headers.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_data_cb) mime_data_cb;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The table, loading the library at the first call (thread-safe). Null when the library cannot
// be loaded (*error := ERROR_MOD_NOT_FOUND) or lacks one of the functions
// (*error := ERROR_PROC_NOT_FOUND); error may be null.
const CurlApi* Curl(win::DWORD* error = nullptr);

// The table for a transfer: as Curl, and curl_global_init has run (once per process, at the
// first transfer).
const CurlApi* CurlForTransfer(win::DWORD* error);

}  // namespace host::portal::detail
