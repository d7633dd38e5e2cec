// Owners of partial files: process id, start time and process space.

#include "platform/owner.h"

#include "platform/fileapi.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace win {
namespace {

// FNV-1a, enough to tell two process spaces apart.
uint32_t Fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The boot and the pid namespace of this process; never 0.
uint32_t ThisSpace() {
  static const uint32_t space = [] {
    std::string identity = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    char link[256] = {};
    ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n > 0) identity.append(link, static_cast<size_t>(n));
    uint32_t hash = Fnv1a(identity);
    return hash ? hash : 1u;
  }();
  return space;
}

// State and start time of a process from /proc/<pid>/stat; false when there is none.
bool ReadStat(uint32_t pid, char* state, uint64_t* startTicks) {
  if (pid == 0) return false;
  const std::string text = ReadSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str());
  // The command name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 is the state; field 22 the start time.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3) *state = field.empty() ? '?' : field[0];
    if (index == 22) {
      errno = 0;
      char* end = nullptr;
      unsigned long long value = std::strtoull(field.c_str(), &end, 10);
      if (errno != 0 || *end != '\0') return false;
      *startTicks = value;
      return true;
    }
  }
  return false;
}

bool ParseNumber(std::u16string_view text, size_t* at, int base, uint64_t* value, size_t maxDigits) {
  uint64_t result = 0;
  size_t digits = 0;
  while (*at < text.size() && digits < maxDigits) {
    char16_t c = text[*at];
    int digit = -1;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    if (digit < 0) break;
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    ++digits;
    ++*at;
  }
  *value = result;
  return digits > 0;
}

}  // namespace

ProcessOwner CurrentProcessOwner() {
  static const ProcessOwner self = [] {
    ProcessOwner owner;
    ProcessOwnerOf(static_cast<uint32_t>(::getpid()), &owner);
    return owner;
  }();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  if (self.pid == pid) return self;
  // A child made by fork after the first call is an owner of its own.
  ProcessOwner child;
  ProcessOwnerOf(pid, &child);
  return child;
}

bool ProcessOwnerOf(uint32_t pid, ProcessOwner* owner) {
  char state = '?';
  uint64_t start = 0;
  if (!ReadStat(pid, &state, &start)) return false;
  *owner = ProcessOwner{pid, start, ThisSpace()};
  return true;
}

std::u16string OwnerTag(const ProcessOwner& owner) {
  char text[64];
  std::snprintf(text, sizeof text, "%u-%llu-%08x", owner.pid, static_cast<unsigned long long>(owner.startTicks),
                owner.space);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

bool ParseOwnerTag(std::u16string_view text, ProcessOwner* owner, size_t* length) {
  size_t at = 0;
  uint64_t pid = 0, start = 0, space = 0;
  if (!ParseNumber(text, &at, 10, &pid, 10) || pid > 0xFFFFFFFFu) return false;
  if (at >= text.size() || text[at++] != u'-') return false;
  if (!ParseNumber(text, &at, 10, &start, 20)) return false;
  if (at >= text.size() || text[at++] != u'-') return false;
  const size_t spaceAt = at;
  if (!ParseNumber(text, &at, 16, &space, 8) || at - spaceAt != 8) return false;
  if (owner) *owner = ProcessOwner{static_cast<uint32_t>(pid), start, static_cast<uint32_t>(space)};
  if (length) *length = at;
  return true;
}

bool OwnerMayLive(const ProcessOwner& owner) {
  if (owner.space != ThisSpace()) return true;
  char state = '?';
  uint64_t start = 0;
  if (!ReadStat(owner.pid, &state, &start)) {
    // Unreadable is not missing: /proc may hide other users' processes.
    if (owner.pid == 0 || owner.pid >= 0x40000000u) return false;
    return ::kill(static_cast<pid_t>(owner.pid), 0) == 0 || errno == EPERM;
  }
  if (start != owner.startTicks) return false;  // the id went to another process
  return state != 'Z' && state != 'X';
}

std::vector<std::u16string> OrphanedEntries(std::u16string_view folder, std::u16string_view prefix) {
  std::vector<std::u16string> orphans;
  if (folder.empty() || prefix.empty()) return orphans;
  std::u16string base(folder);
  while (base.size() > 1 && (base.back() == u'/' || base.back() == u'\\')) base.pop_back();
  const std::u16string pattern = base + u"/" + std::u16string(prefix) + u"*";
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return orphans;
  do {
    const std::u16string_view name(found.cFileName);
    // The pattern ignores case; the prefix does not.
    if (name.substr(0, prefix.size()) != prefix) continue;
    ProcessOwner owner;
    if (ParseOwnerTag(name.substr(prefix.size()), &owner) && !OwnerMayLive(owner))
      orphans.push_back(base + u"/" + std::u16string(name));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return orphans;
}

}  // namespace win
