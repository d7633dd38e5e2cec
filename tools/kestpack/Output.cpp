/*
 * Forms the texts the tool shows on stderr and the absolute paths it works with. A failure line is
 * built in steps: FailureText picks the best reason for an HRESULT, and PrintFailure adds the verb
 * and the code. Printable keeps control characters out of such texts by writing them as escapes.
 */
#include "tools/kestpack/Output.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/com/ErrorInfo.h"
#include "host/objects/ErrorText.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace kestpack {

std::string Printable(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // Covers U+0000 to U+001F and U+007F to U+009F. All lie below 0x100, so two hex digits are
    // enough: U+001B becomes "\x1b".
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      out += c;
      continue;
    }
    switch (c) {
      case u'\n': out += u"\\n"; break;
      case u'\r': out += u"\\r"; break;
      case u'\t': out += u"\\t"; break;
      default: {
        static const char16_t kHex[] = u"0123456789abcdef";
        out += u"\\x";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
      }
    }
  }
  return win::ToUtf8(out);
}

std::string Printable(std::string_view utf8) { return Printable(win::FromUtf8(utf8)); }

void PrintError(const std::string& message) { std::fprintf(stderr, "kestpack: %s\n", message.c_str()); }

void PrintWarning(const std::string& message) { std::fprintf(stderr, "kestpack: warning: %s\n", message.c_str()); }

std::string HResultText(win::HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Goes from the most specific reason to the least: the recorded description, the caller's
// fallback, the host's text for the code, the bare code.
std::string FailureText(win::HRESULT hr, const std::string& fallback) {
  std::u16string description = host::TakeErrorDescription();
  if (!description.empty()) return Printable(description);
  if (!fallback.empty()) return fallback;
  std::u16string known = host::LookUpErrorText(hr);
  if (!known.empty()) {
    // The host's texts are sentences; in the failure line they follow a colon.
    std::string text = win::ToUtf8(known);
    if (text.size() > 1 && text.back() == '.') text.pop_back();
    // "Access denied" becomes "access denied", but a second capital marks an abbreviation, so "URL
    // not found" stays.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
  }
  return "error " + HResultText(hr);
}

void PrintFailure(const std::string& verb, win::HRESULT hr, const std::string& text) {
  PrintError(verb + " failed: " + text + " (" + HResultText(hr) + ")");
}

// Reports the first folder whose disk has under 5,000,000 bytes free; empty when there is none.
std::string DiskFullNote(const std::vector<std::u16string>& folders) {
  constexpr win::ULONGLONG kGuard = 5000000;
  namespace fs = std::filesystem;
  for (const std::u16string& folder : folders) {
    if (folder.empty()) continue;
    fs::path at(win::ToUtf8(folder));
    std::error_code ec;
    // The output folder may not exist yet, so this climbs to the nearest existing one. The root is
    // its own parent, which ends the loop.
    while (!at.empty() && !fs::is_directory(at, ec) && at.has_parent_path() && at.parent_path() != at)
      at = at.parent_path();
    win::ULONGLONG freeBytes = 0, total = 0, totalFree = 0;
    if (!win::GetDiskFreeSpaceExW(win::FromUtf8(at.string()).c_str(), &freeBytes, &total, &totalFree)) continue;
    if (freeBytes < kGuard)
      return "the disk holding " + Printable(at.string()) + " is full (" + std::to_string(freeBytes) + " bytes free)";
  }
  return "";
}

std::u16string AbsolutePath(const std::string& path) { return win::FromUtf8(AbsolutePathText(path)); }

// "/data/x/../out/" becomes "/data/out", without resolving links; "/" keeps its only character.
std::string AbsolutePathText(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string text = absolute.lexically_normal().string();
  // A trailing separator is dropped: the path names the same file or folder without it.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace kestpack
