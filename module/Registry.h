#pragma once

// Registry access for side-by-side installations. Several releases keep their settings in keys
// of their own below SOFTWARE\KEST, so every key of ours below it is rewritten for the
// installation we belong to before it is opened, created or deleted.
//
// The rewrite: a path that begins with the component "SOFTWARE\KEST" (or "\SOFTWARE\KEST"),
// compared ignoring case, gets "\" + suffix inserted after it, where the suffix is the
// installation's name, followed by its version unless the installation keeps versioned keys
// under its name alone. A path already below that key, or outside the prefix, stays as it is.
// With no installation (an empty suffix) the path stays as it is but counts as redirected.

#include <string>

#include "platform/registry.h"
#include "platform/types.h"

namespace kest {

// The rewritten path (true) or a copy of the source (false) in *destination; a NULL source
// gives "" and false. Nothing here throws except std::bad_alloc.
bool RedirectRegistryPath(const char16_t* source, std::u16string* destination);

// The same into a buffer of destinationChars characters (the NUL included). It never writes
// past the buffer: when the result does not fit, the buffer receives "" and the result is
// false (callers with fixed buffers use the form above for paths of unknown length).
bool RedirectRegistryPath(const char16_t* source, char16_t* destination, int destinationChars);

// RegOpenKeyExW of the rewritten path (options 0, the caller's access mask). A redirected path
// that fails to open under HKEY_LOCAL_MACHINE is tried once more under HKEY_CURRENT_USER.
// Returns the Win32 status of the last call.
win::LSTATUS RegOpenKeyRedirected(win::HKEY root, const char16_t* path, win::DWORD options, win::REGSAM access,
                                  win::PHKEY out);

// RegCreateKeyExW of the rewritten path with the caller's class text, but always options 0
// (non-volatile), access KEY_READ | KEY_WRITE and no security attributes; the same fallback.
win::LSTATUS RegCreateKeyRedirected(win::HKEY root, const char16_t* path, win::DWORD reserved, win::LPWSTR keyClass,
                                    win::DWORD options, win::REGSAM access,
                                    const win::SECURITY_ATTRIBUTES* security, win::PHKEY out,
                                    win::DWORD* disposition);

// RegDeleteKeyW of the rewritten path; the same fallback.
win::LSTATUS RegDeleteKeyRedirected(win::HKEY root, const char16_t* path);

}  // namespace kest
