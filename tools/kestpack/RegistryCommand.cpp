// registry [KEY]: one line per value, "path | name | type | data", and one line "path" per key
// without values, keys in name order (ignoring case) depth first, values by name. The default
// value is named "(default)". Data: texts as they are, REG_MULTI_SZ texts joined by "\0",
// REG_DWORD and REG_QWORD in decimal, anything else in hexadecimal.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"

namespace kestpack {
namespace {

struct Root {
  win::HKEY key;
  const char* shortName;
  const char* longName;
};

const Root kRoots[] = {
    {win::HKEY_CLASSES_ROOT, "HKCR", "HKEY_CLASSES_ROOT"},
    {win::HKEY_CURRENT_USER, "HKCU", "HKEY_CURRENT_USER"},
    {win::HKEY_LOCAL_MACHINE, "HKLM", "HKEY_LOCAL_MACHINE"},
};

constexpr win::LSTATUS kSuccess = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

struct Value {
  std::u16string name;
  win::DWORD type;
  std::vector<win::BYTE> data;
};

std::string Hex(const std::vector<win::BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (win::BYTE b : data) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

std::u16string Text(const std::vector<win::BYTE>& data) {
  std::u16string text(data.size() / 2, u'\0');
  if (!text.empty()) std::copy_n(data.data(), text.size() * 2, reinterpret_cast<win::BYTE*>(text.data()));
  return text;
}

std::string DataText(const Value& v) {
  switch (v.type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ: {
      std::u16string text = Text(v.data);
      return win::ToUtf8(text.substr(0, text.find(u'\0')));
    }
    case win::REG_MULTI_SZ: {
      std::u16string text = Text(v.data);
      std::string out;
      size_t start = 0;
      while (start < text.size() && text[start] != u'\0') {
        size_t end = text.find(u'\0', start);
        if (end == std::u16string::npos) end = text.size();
        if (!out.empty()) out += "\\0";
        out += win::ToUtf8(text.substr(start, end - start));
        start = end + 1;
      }
      return out;
    }
    case win::REG_DWORD:
      if (v.data.size() == 4) {
        uint32_t n;
        std::copy_n(v.data.data(), 4, reinterpret_cast<win::BYTE*>(&n));
        return std::to_string(n);
      }
      break;
    case win::REG_QWORD:
      if (v.data.size() == 8) {
        uint64_t n;
        std::copy_n(v.data.data(), 8, reinterpret_cast<win::BYTE*>(&n));
        return std::to_string(n);
      }
      break;
    default:
      break;
  }
  return Hex(v.data);
}

const char* TypeName(win::DWORD type) {
  switch (type) {
    case win::REG_NONE: return "REG_NONE";
    case win::REG_SZ: return "REG_SZ";
    case win::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case win::REG_BINARY: return "REG_BINARY";
    case win::REG_DWORD: return "REG_DWORD";
    case win::REG_MULTI_SZ: return "REG_MULTI_SZ";
    case win::REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

bool ReadValues(win::HKEY key, std::vector<Value>* values) {
  win::DWORD count = 0, maxName = 0, maxData = 0;
  if (win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData,
                            nullptr, nullptr) != kSuccess)
    return false;
  for (win::DWORD i = 0; i < count; ++i) {
    std::vector<char16_t> name(maxName + 2);
    std::vector<win::BYTE> data(maxData + 2);
    win::DWORD nameChars = static_cast<win::DWORD>(name.size());
    win::DWORD bytes = static_cast<win::DWORD>(data.size());
    win::DWORD type = 0;
    if (win::RegEnumValueW(key, i, name.data(), &nameChars, nullptr, &type, data.data(), &bytes) != kSuccess)
      return false;
    data.resize(bytes);
    values->push_back(Value{std::u16string(name.data(), nameChars), type, std::move(data)});
  }
  std::stable_sort(values->begin(), values->end(),
                   [](const Value& a, const Value& b) { return win::CompareIgnoreCase(a.name, b.name) < 0; });
  return true;
}

bool ReadSubkeys(win::HKEY key, std::vector<std::u16string>* names) {
  std::vector<char16_t> name(256);
  for (win::DWORD i = 0;;) {
    win::DWORD chars = static_cast<win::DWORD>(name.size());
    win::LSTATUS status = win::RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) break;
    if (status == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
      name.resize(name.size() * 2);
      continue;
    }
    if (status != kSuccess) return false;
    names->emplace_back(name.data(), chars);
    ++i;
  }
  std::stable_sort(names->begin(), names->end(),
                   [](const std::u16string& a, const std::u16string& b) { return win::CompareIgnoreCase(a, b) < 0; });
  return true;
}

// Lists key (shown as path); the key itself gets a line of its own only when it is below the
// listed one (listed is false for the key asked for).
bool List(win::HKEY key, const std::string& path, bool listed) {
  std::vector<Value> values;
  std::vector<std::u16string> subkeys;
  if (!ReadValues(key, &values) || !ReadSubkeys(key, &subkeys)) {
    PrintError("cannot read " + path);
    return false;
  }
  if (values.empty() && listed) std::printf("%s\n", path.c_str());
  for (const Value& v : values) {
    std::string name = v.name.empty() ? "(default)" : win::ToUtf8(v.name);
    std::printf("%s | %s | %s | %s\n", path.c_str(), name.c_str(), TypeName(v.type), DataText(v).c_str());
  }
  bool ok = true;
  for (const std::u16string& name : subkeys) {
    win::HKEY child = nullptr;
    if (win::RegOpenKeyExW(key, name.c_str(), 0, win::KEY_READ, &child) != kSuccess) {
      PrintError("cannot open " + path + "\\" + win::ToUtf8(name));
      ok = false;
      continue;
    }
    ok = List(child, path + "\\" + win::ToUtf8(name), true) && ok;
    win::RegCloseKey(child);
  }
  return ok;
}

}  // namespace

int RunRegistry(const Arguments& args) {
  if (args.size() > 1) {
    PrintError("registry takes at most one key");
    return 2;
  }
  if (args.empty()) {
    bool ok = true;
    for (const Root& root : kRoots) ok = List(root.key, root.shortName, false) && ok;
    return ok ? 0 : 1;
  }
  std::string text = args[0];
  std::replace(text.begin(), text.end(), '/', '\\');
  size_t separator = text.find('\\');
  std::string rootName = text.substr(0, separator);
  std::string below = separator == std::string::npos ? "" : text.substr(separator + 1);
  while (!below.empty() && below.back() == '\\') below.pop_back();
  const Root* root = nullptr;
  for (const Root& r : kRoots)
    if (win::EqualsIgnoreCase(win::FromUtf8(rootName), win::FromUtf8(r.shortName)) ||
        win::EqualsIgnoreCase(win::FromUtf8(rootName), win::FromUtf8(r.longName)))
      root = &r;
  if (!root) {
    PrintError("unknown registry root " + rootName + " (HKCR, HKCU or HKLM)");
    return 2;
  }
  std::string shown = below.empty() ? root->shortName : std::string(root->shortName) + "\\" + below;
  win::HKEY key = nullptr;
  win::LSTATUS status = win::RegOpenKeyExW(root->key, win::FromUtf8(below).c_str(), 0, win::KEY_READ, &key);
  if (status != kSuccess) {
    PrintError("cannot open " + shown + " (error " + std::to_string(status) + ")");
    return 1;
  }
  bool ok = List(key, shown, false);
  if (key != root->key) win::RegCloseKey(key);
  return ok ? 0 : 1;
}

}  // namespace kestpack
