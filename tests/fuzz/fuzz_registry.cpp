// Any bytes read as a registry file: every key and value can be listed and read within the sizes
// the key reports, and a change written back keeps everything that was read.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

namespace fs = std::filesystem;

// One line per key and value below key: its path, and a value's name, type and bytes.
void Walk(win::HKEY key, const std::u16string& path, int depth, std::vector<std::u16string>* out) {
  win::DWORD subKeys = 0, maxKeyChars = 0, maxClassChars = 0, values = 0, maxValueChars = 0, maxValueBytes = 0;
  if (win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxKeyChars, &maxClassChars, &values,
                            &maxValueChars, &maxValueBytes, nullptr, nullptr) != win::ERROR_SUCCESS)
    return;
  out->push_back(u"key " + path);
  for (win::DWORD i = 0; i < values; ++i) {
    std::u16string name(maxValueChars + 1, u'\0');
    std::vector<win::BYTE> data(maxValueBytes + 1);
    win::DWORD nameChars = maxValueChars + 1, bytes = maxValueBytes, type = 0;
    // The sizes the key reported are enough for every value.
    KEST_FUZZ_CHECK(win::RegEnumValueW(key, i, name.data(), &nameChars, nullptr, &type, data.data(), &bytes) ==
                    win::ERROR_SUCCESS);
    KEST_FUZZ_CHECK(nameChars <= maxValueChars && bytes <= maxValueBytes);
    name.resize(nameChars);
    std::u16string line = u"value " + path + u"|" + name + u"|" + win::IntToText(type) + u"|";
    for (win::DWORD b = 0; b < bytes; ++b) line += win::IntToText(data[b]) + u",";
    out->push_back(line);
  }
  if (depth > 64) return;  // deeper keys are still read by the store; listing them adds nothing
  for (win::DWORD i = 0; i < subKeys; ++i) {
    std::u16string name(maxKeyChars + 1, u'\0');
    win::DWORD nameChars = maxKeyChars + 1;
    KEST_FUZZ_CHECK(win::RegEnumKeyExW(key, i, name.data(), &nameChars, nullptr, nullptr, nullptr, nullptr) ==
                    win::ERROR_SUCCESS);
    KEST_FUZZ_CHECK(nameChars <= maxKeyChars);
    name.resize(nameChars);
    win::HKEY child = nullptr;
    // Every name listed opens (names hold no separator).
    KEST_FUZZ_CHECK(win::RegOpenKeyExW(key, name.c_str(), 0, win::KEY_READ, &child) == win::ERROR_SUCCESS);
    Walk(child, path + u"\\" + name, depth + 1, out);
    win::RegCloseKey(child);
  }
}

constexpr std::u16string_view kWritten = u"fuzz-written";

// The line of the value the target writes at the root (its name in any case, since names
// ignore case and one of the file may take the write).
bool IsWritten(const std::u16string& line) {
  const std::u16string_view prefix = u"value |";
  if (!line.starts_with(prefix) || line.size() <= prefix.size() + kWritten.size()) return false;
  return win::EqualsIgnoreCase(line.substr(prefix.size(), kWritten.size()), kWritten) &&
         line[prefix.size() + kWritten.size()] == u'|';
}

bool WalkRoot(std::vector<std::u16string>* out) {
  win::HKEY root = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"", 0, win::KEY_READ, &root) != win::ERROR_SUCCESS) return false;
  Walk(root, u"", 0, out);
  win::RegCloseKey(root);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path folder = std::getenv("KEST_REGISTRY_DIR");
  kest::fuzz::ReplaceFile(folder / "HKEY_CURRENT_USER.kreg", kest::fuzz::Bytes(data, size));
  std::vector<std::u16string> before;
  if (!WalkRoot(&before)) return 0;

  // A change re-reads the file, applies itself and writes the whole file anew.
  win::HKEY root = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"", 0, win::KEY_ALL_ACCESS, &root) != win::ERROR_SUCCESS) return 0;
  const win::DWORD one = 1;
  const win::LSTATUS written = win::RegSetValueExW(root, std::u16string(kWritten).c_str(), 0, win::REG_DWORD,
                                                   reinterpret_cast<const win::BYTE*>(&one), sizeof one);
  win::RegCloseKey(root);
  if (written != win::ERROR_SUCCESS) return 0;
  std::vector<std::u16string> after;
  KEST_FUZZ_CHECK(WalkRoot(&after));
  std::erase_if(after, IsWritten);
  std::erase_if(before, IsWritten);
  KEST_FUZZ_CHECK(before == after);
  return 0;
}
