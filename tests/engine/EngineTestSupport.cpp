#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "host/com/Object.h"
#include "module/Registry.h"
#include "platform/registry.h"
#include "tests/support/TestEnv.h"

namespace kest::engine_test {

Object::Object() : p_(new win::atl::ComObject<Bundlewright>()) { p_->AddRef(); }
Object::~Object() { p_->Release(); }

Tracker::Tracker() {
  tracker = host::MakeObject<host::CancelTracker>();
  progressor = host::MakeObject<host::StepProgressor>();
  tracker->putref_Progressor(progressor.get());
}

void SetUserValue(const char16_t* key, const char16_t* name, win::DWORD type, const void* data, win::DWORD bytes) {
  win::HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyRedirected(win::HKEY_CURRENT_USER, key, 0, nullptr, 0, win::KEY_WRITE, nullptr, &k, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExW(k, name, 0, type, static_cast<const win::BYTE*>(data), bytes), win::ERROR_SUCCESS);
  win::RegCloseKey(k);
}

void SetUserDword(const char16_t* key, const char16_t* name, win::DWORD value) {
  SetUserValue(key, name, win::REG_DWORD, &value, sizeof(value));
}

void SetUserText(const char16_t* key, const char16_t* name, win::DWORD type, const std::u16string& text) {
  SetUserValue(key, name, type, text.c_str(), static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t)));
}

namespace {

std::string Quote(const fs::path& p) {
  std::string s = p.string(), out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::set<std::string> ArchiveFileNames(const fs::path& archive, bool* ok) {
  std::string out;
  int rc = test::Run("7z l -slt -ba " + Quote(archive) + " 2>&1", &out);
  if (ok) *ok = rc == 0;
  std::set<std::string> names;
  if (rc != 0) return names;
  std::istringstream lines(out);
  std::string line, path;
  bool folder = false;
  auto flush = [&] {
    if (!path.empty() && !folder) names.insert(path);
    path.clear();
    folder = false;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Path = ", 0) == 0) {
      flush();
      path = line.substr(7);
    } else if (line.rfind("Folder = +", 0) == 0 || (line.rfind("Attributes = D", 0) == 0)) {
      folder = true;
    }
  }
  flush();
  return names;
}

bool SevenZipAccepts(const fs::path& archive) { return test::Run("7z t " + Quote(archive) + " > /dev/null 2>&1") == 0; }

std::string ArchiveType(const fs::path& archive) {
  std::string out;
  if (test::Run("7z l -slt " + Quote(archive) + " 2>&1", &out) != 0) return "";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("Type = ", 0) == 0) return line.substr(7);
  return "";
}

std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

std::u16string U16(const fs::path& path) { return test::U16(path); }

}  // namespace kest::engine_test

void host::PrintTo(const String& text, std::ostream* out) { *out << '"' << text.ToUtf8() << '"'; }
