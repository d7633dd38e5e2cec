#include "archive/PrivateFiles.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/fileapi.h"
#include "platform/hresult.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {

namespace {

uint32_t HostHash() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = name; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  return hash;
}

// Field 22 of /proc/<pid>/stat; 0 when it cannot be read. The command name (field 2) may hold
// blanks and parentheses, so the fields are counted from its last ")".
uint64_t StartTicks(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    if (field == 22) {
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
      return ec == std::errc() && ptr == text.data() + end ? value : 0;
    }
    pos = end;
  }
  return 0;
}

std::u16string Join(const std::u16string& folder, std::u16string_view name) {
  std::u16string out = folder;
  while (out.size() > 1 && (out.back() == u'/' || out.back() == u'\\')) out.pop_back();
  if (!out.empty() && out.back() != u'/') out += u'/';
  out.append(name);
  return out;
}

std::string RandomHex() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
  return text;
}

template <class T>
bool ParseNumber(std::string_view text, T* out, int base = 10) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

FileOwner CurrentFileOwner() {
  static const FileOwner self = [] {
    FileOwner owner;
    owner.host = HostHash();
    owner.pid = static_cast<int64_t>(::getpid());
    owner.start = StartTicks(owner.pid);
    return owner;
  }();
  return self;
}

std::string FormatFileOwner(const FileOwner& owner) {
  char host[9];
  std::snprintf(host, sizeof host, "%08x", static_cast<unsigned>(owner.host));
  return std::string(host) + "-" + std::to_string(owner.pid) + "-" + std::to_string(owner.start);
}

bool ParseFileOwner(std::string_view text, FileOwner* owner) {
  size_t first = text.find('-');
  size_t second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (first != 8 || second == std::string_view::npos) return false;
  FileOwner parsed;
  if (!ParseNumber(text.substr(0, first), &parsed.host, 16) ||
      !ParseNumber(text.substr(first + 1, second - first - 1), &parsed.pid) ||
      !ParseNumber(text.substr(second + 1), &parsed.start) || parsed.pid <= 0)
    return false;
  *owner = parsed;
  return true;
}

bool FileOwnerIsGone(const FileOwner& owner) {
  if (owner.host != CurrentFileOwner().host || owner.pid <= 0) return false;
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
  // A process of that id lives: it is the owner unless it started at another time.
  uint64_t start = StartTicks(owner.pid);
  return start != 0 && owner.start != 0 && start != owner.start;
}

std::u16string CreatePrivateFile(const std::u16string& folder, std::u16string_view prefix) {
  const std::u16string owner = win::FromUtf8(FormatFileOwner(CurrentFileOwner()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::u16string path = Join(folder, std::u16string(prefix) + owner + u"-" + win::FromUtf8(RandomHex()));
    win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != win::INVALID_HANDLE_VALUE) {
      win::CloseHandle(file);
      return path;
    }
    if (win::GetLastError() != win::ERROR_FILE_EXISTS && win::GetLastError() != win::ERROR_ALREADY_EXISTS) break;
  }
  return {};
}

bool OwnerOfPrivateName(std::u16string_view name, std::u16string_view prefix, FileOwner* owner) {
  if (name.size() <= prefix.size() + 9 || name.substr(0, prefix.size()) != prefix) return false;
  std::u16string_view rest = name.substr(prefix.size());
  size_t dash = rest.rfind(u'-');
  if (dash == std::u16string_view::npos || rest.size() - dash - 1 != 8) return false;
  return ParseFileOwner(win::ToUtf8(rest.substr(0, dash)), owner);
}

void RemoveAbandonedPrivateFiles(const std::u16string& folder, std::u16string_view prefix) {
  if (folder.empty()) return;
  win::WIN32_FIND_DATAW data{};
  const std::u16string pattern = Join(folder, std::u16string(prefix) + u"*");
  win::HANDLE find = win::FindFirstFileW(pattern.c_str(), &data);
  if (find == win::INVALID_HANDLE_VALUE) return;
  do {
    FileOwner owner;
    if ((data.dwFileAttributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) ||
        !OwnerOfPrivateName(data.cFileName, prefix, &owner) || !FileOwnerIsGone(owner))
      continue;
    win::DeleteFileW(Join(folder, data.cFileName).c_str());
  } while (win::FindNextFileW(find, &data));
  win::FindClose(find);
}

win::HRESULT ReplaceFileWhole(const std::u16string& path,
                              const std::function<win::HRESULT(const std::u16string&)>& write) {
  std::u16string folder = path;
  size_t slash = folder.find_last_of(u"/\\");
  folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : folder.substr(0, slash);
  const std::u16string temporary = CreatePrivateFile(folder, kFileTempPrefix);
  if (temporary.empty()) return win::HResultFromLastError();
  win::HRESULT hr = write(temporary);
  if (win::SUCCEEDED(hr) && !win::MoveFileExW(temporary.c_str(), path.c_str(), win::MOVEFILE_REPLACE_EXISTING))
    hr = win::HResultFromLastError();
  if (win::FAILED(hr)) win::DeleteFileW(temporary.c_str());
  return hr;
}

}  // namespace kest
