/*
 * Inserts the current installation's key name into registry paths below SOFTWARE\KEST and runs the
 * Win32 registry calls on the result. The open, create and delete wrappers each pass a lambda to
 * WithRedirectedPath, which rewrites the path once and may run the lambda a second time under
 * HKEY_CURRENT_USER. The rewriting itself is a text operation that touches no key of the given
 * path.
 */
#include "module/Registry.h"

#include <new>
#include <string_view>

#include "host/baldrin/KESTSxS.h"
#include "platform/hresult.h"
#include "platform/text.h"

namespace kest {
namespace {

// Neither prefix ends in a backslash; BeginsWithComponent checks the boundary itself, so the bare
// key matches too.
constexpr std::u16string_view kPrefix = u"SOFTWARE\\KEST";
constexpr std::u16string_view kRootedPrefix = u"\\SOFTWARE\\KEST";

// True when text begins with head (ignoring case) and head ends a path component there.
bool BeginsWithComponent(std::u16string_view text, std::u16string_view head) {
  // Keeps the comparison and the index below within text. "SOFTWARE\KESTREL" passes the comparison
  // of 13 characters but is refused, because the next one is R and not a backslash.
  if (text.size() < head.size()) return false;
  if (win::CompareIgnoreCaseN(text.data(), head.data(), head.size()) != 0) return false;
  return text.size() == head.size() || text[head.size()] == u'\\';
}

std::u16string InstallationSuffix() {
  host::KESTSxS::Installation installation;
  host::KESTSxS::GetCurrentInstallation(&installation);  // on failure the strings stay empty
  if (host::KESTSxS::InstallUsesVersionedRegKeys()) return installation.name;
  // Joined without a separator: name and version form one key name, not two levels.
  return installation.name + installation.version;
}

// Runs one registry call on the rewritten path, and once more under HKEY_CURRENT_USER when a
// redirected machine-wide key failed.
template <class Call>
win::LSTATUS WithRedirectedPath(win::HKEY root, const char16_t* path, Call call) {
  try {
    std::u16string rewritten;
    bool redirected = RedirectRegistryPath(path, &rewritten);
    win::LSTATUS status = call(root, rewritten.c_str());
    // redirected is also true when there is no installation suffix, so an unchanged path below the
    // prefix gets the second try as well. The second status then replaces the first.
    if (status != static_cast<win::LSTATUS>(win::ERROR_SUCCESS) && root == win::HKEY_LOCAL_MACHINE && redirected)
      status = call(win::HKEY_CURRENT_USER, rewritten.c_str());
    return status;
  } catch (const std::bad_alloc&) {
    return static_cast<win::LSTATUS>(win::ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace

bool RedirectRegistryPath(const char16_t* source, std::u16string* destination) {
  // Clears before source is read, so source must not point into *destination.
  destination->clear();
  if (!source) return false;
  std::u16string_view text(source);
  std::u16string_view prefix = !text.empty() && text[0] == u'\\' ? kRootedPrefix : kPrefix;
  if (!BeginsWithComponent(text, prefix)) {
    destination->assign(text);
    return false;
  }
  std::u16string suffix = InstallationSuffix();
  if (suffix.empty()) {
    destination->assign(text);
    return true;
  }
  // The source's own letters for the prefix, then the installation's key.
  std::u16string head(text.substr(0, prefix.size()));
  head += u'\\';
  head += suffix;
  // Makes the rewrite repeatable. With suffix S, "Software\Kest\Tools" becomes
  // "Software\Kest\S\Tools", and rewriting that again leaves it alone.
  if (BeginsWithComponent(text, head)) {
    destination->assign(text);
    return false;
  }
  *destination = std::move(head);
  // The rest is empty or starts with its own backslash, so none is added.
  destination->append(text.substr(prefix.size()));
  return true;
}

bool RedirectRegistryPath(const char16_t* source, char16_t* destination, int destinationChars) {
  if (!destination || destinationChars <= 0) return false;
  destination[0] = 0;
  try {
    std::u16string result;
    bool redirected = RedirectRegistryPath(source, &result);
    // The extra 1 is the NUL: a result of 20 characters needs a buffer of 21.
    if (result.size() + 1 > static_cast<size_t>(destinationChars)) return false;
    result.copy(destination, result.size());
    // The string's copy writes no terminator, so it is added here.
    destination[result.size()] = 0;
    return redirected;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

win::LSTATUS RegOpenKeyRedirected(win::HKEY root, const char16_t* path, win::DWORD, win::REGSAM access,
                                  win::PHKEY out) {
  return WithRedirectedPath(root, path, [&](win::HKEY r, const char16_t* p) {
    return win::RegOpenKeyExW(r, p, 0, access, out);
  });
}

// After the fallback the new key may lie under HKEY_CURRENT_USER; the status does not tell the
// caller which root was used.
win::LSTATUS RegCreateKeyRedirected(win::HKEY root, const char16_t* path, win::DWORD reserved, win::LPWSTR keyClass,
                                    win::DWORD, win::REGSAM, const win::SECURITY_ATTRIBUTES*, win::PHKEY out,
                                    win::DWORD* disposition) {
  // Options, access and security of the caller are not used: our keys are always ordinary,
  // readable and writable ones.
  return WithRedirectedPath(root, path, [&](win::HKEY r, const char16_t* p) {
    return win::RegCreateKeyExW(r, p, reserved, keyClass, win::REG_OPTION_NON_VOLATILE,
                                win::KEY_READ | win::KEY_WRITE, nullptr, out, disposition);
  });
}

// Deletes under one root at most: once the first call succeeds, a key of the same path under
// HKEY_CURRENT_USER stays.
win::LSTATUS RegDeleteKeyRedirected(win::HKEY root, const char16_t* path) {
  return WithRedirectedPath(root, path, [](win::HKEY r, const char16_t* p) { return win::RegDeleteKeyW(r, p); });
}

}  // namespace kest
