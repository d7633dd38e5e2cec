// registry [KEY]: one line per value, "path | name | type | data", and one line "path" per key
// without values, keys in name order (ignoring case) depth first, values by name. The default
// value is named "(default)". Data: texts as they are, REG_MULTI_SZ texts joined by "\0",
// REG_DWORD and REG_QWORD in decimal, anything else in hexadecimal.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Output.h"

namespace kestpack {
namespace {

// Lists, sets and deletes registry keys and values from the command line. RunRegistry picks the
// form by the first word; ParseKey then splits the key argument into one of three roots and a path
// below it. Listing reads a key's values and subkeys, sorts them and recurses, while setting turns
// text into raw bytes by type. DataText is the common way back from bytes to text, used for listed
// values and for the value just written. Usage errors are found before a key is opened.
struct Root {
  win::HKEY key;
  const char* shortName;
  const char* longName;
};

// Serves both as the names ParseKey accepts, short or long, and as the order in which all roots
// are listed. Output shows the short name even when the long one was typed.
const Root kRoots[] = {
    {win::HKEY_CLASSES_ROOT, "HKCR", "HKEY_CLASSES_ROOT"},
    {win::HKEY_CURRENT_USER, "HKCU", "HKEY_CURRENT_USER"},
    {win::HKEY_LOCAL_MACHINE, "HKLM", "HKEY_LOCAL_MACHINE"},
};

constexpr win::LSTATUS kSuccess = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

// A value as the registry holds it: data is raw, so a text in it may lack its ending null or have
// an odd number of bytes. An empty name is the key's default value.
struct Value {
  std::u16string name;
  win::DWORD type;
  std::vector<win::BYTE> data;
};

// High half first: the bytes 10 and 255 give "0aff". No data gives an empty text.
std::string Hex(const std::vector<win::BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (win::BYTE b : data) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// Copies whole pairs of bytes, so 5 bytes give 2 characters and the odd one is dropped. Nulls in
// the data stay in the result; the callers cut at them. Copying rather than casting avoids reading
// 16-bit units from an unaligned address.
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
      // Cuts at the first null; without one, find returns npos and substr keeps the whole text.
      return win::ToUtf8(text.substr(0, text.find(u'\0')));
    }
    case win::REG_MULTI_SZ: {
      std::u16string text = Text(v.data);
      std::string out;
      size_t start = 0;
      // An empty text ends the list, so "a", null, "b", null, null is shown as a\0b, with a
      // backslash and a zero as two visible characters.
      while (start < text.size() && text[start] != u'\0') {
        size_t end = text.find(u'\0', start);
        // Data that ends without a null still gives its last text; start then passes the size and
        // the loop stops.
        if (end == std::u16string::npos) end = text.size();
        if (!out.empty()) out += "\\0";
        out += win::ToUtf8(text.substr(start, end - start));
        start = end + 1;
      }
      return out;
    }
    case win::REG_DWORD:
      // A number of the wrong size is not guessed at: it leaves the switch and is shown in
      // hexadecimal, byte by byte.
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

// TypeFromName also relies on these names and skips their first four characters, so a settable
// type's name has to begin with "REG_".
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

// Returns false at the first failed call, and the caller then ignores what was gathered so far.
bool ReadValues(win::HKEY key, std::vector<Value>* values) {
  win::DWORD count = 0, maxName = 0, maxData = 0;
  if (win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData,
                            nullptr, nullptr) != kSuccess)
    return false;
  for (win::DWORD i = 0; i < count; ++i) {
    // The reported maximum name length leaves out the ending null, so the buffer needs more than
    // maxName. The extra bytes also keep the data buffer from being empty when all values are.
    std::vector<char16_t> name(maxName + 2);
    std::vector<win::BYTE> data(maxData + 2);
    // Both sizes are in and out: they go in as the buffer's room and come back as the length used,
    // so they are set afresh for each value.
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

// Key names are read with a buffer that grows on demand, so no maximum is asked for first.
bool ReadSubkeys(win::HKEY key, std::vector<std::u16string>* names) {
  std::vector<char16_t> name(256);
  // i moves on only after a name was stored. On ERROR_MORE_DATA the buffer doubles, from 256 to
  // 512 and so on, and the same index is asked again, so a long name is not skipped.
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
  // Both lists are read before anything is printed, so a key that cannot be read gives an error
  // and no partial lines.
  std::vector<Value> values;
  std::vector<std::u16string> subkeys;
  if (!ReadValues(key, &values) || !ReadSubkeys(key, &subkeys)) {
    PrintError("registry failed: cannot read " + Printable(path));
    return false;
  }
  // path itself stays unescaped because it is extended for the children; escaping it here and
  // again below would double the escapes.
  const std::string shownPath = Printable(path);
  if (values.empty() && listed) std::printf("%s\n", shownPath.c_str());
  for (const Value& v : values) {
    std::string name = v.name.empty() ? "(default)" : Printable(v.name);
    std::printf("%s | %s | %s | %s\n", shownPath.c_str(), name.c_str(), TypeName(v.type), Printable(DataText(v)).c_str());
  }
  // One unreadable subkey makes the result false but does not stop the listing of its siblings.
  bool ok = true;
  for (const std::u16string& name : subkeys) {
    win::HKEY child = nullptr;
    if (win::RegOpenKeyExW(key, name.c_str(), 0, win::KEY_READ, &child) != kSuccess) {
      PrintError("registry failed: cannot open " + Printable(path + "\\" + win::ToUtf8(name)));
      ok = false;
      continue;
    }
    // List stands left of &&, so it runs even when ok is already false. The other way round, one
    // failure would silently skip the remaining subkeys.
    ok = List(child, path + "\\" + win::ToUtf8(name), true) && ok;
    win::RegCloseKey(child);
  }
  return ok;
}

// "HKCU\SOFTWARE\KEST" (or with "/"): the root and the path below it; false for an unknown root.
bool ParseKey(const std::string& argument, const Root** root, std::string* below, std::string* shown) {
  // "HKCU/SOFTWARE/KEST/" becomes root name "HKCU", below "SOFTWARE\KEST" and shown
  // "HKCU\SOFTWARE\KEST". Without a separator the whole text is the root name and below is empty.
  std::string text = argument;
  std::replace(text.begin(), text.end(), '/', '\\');
  size_t separator = text.find('\\');
  std::string rootName = text.substr(0, separator);
  *below = separator == std::string::npos ? "" : text.substr(separator + 1);
  while (!below->empty() && below->back() == '\\') below->pop_back();
  *root = nullptr;
  for (const Root& r : kRoots)
    if (win::EqualsIgnoreCase(win::FromUtf8(rootName), win::FromUtf8(r.shortName)) ||
        win::EqualsIgnoreCase(win::FromUtf8(rootName), win::FromUtf8(r.longName)))
      *root = &r;
  // shown is not written in this case, so callers build their message from the argument as typed.
  if (!*root) return false;
  *shown = below->empty() ? (*root)->shortName : std::string((*root)->shortName) + "\\" + *below;
  return true;
}

std::string UnknownRoot(const std::string& key) {
  return "unknown registry root in " + Printable(key) + " (HKCR, HKCU or HKLM)";
}

// The reverse of the "(default)" that List prints, matched exactly as written. An empty name also
// reaches the default value.
std::u16string ValueName(const std::string& name) { return name == "(default)" ? u"" : win::FromUtf8(name); }

// Adds the ending null that registry texts carry: the vector starts zeroed and one character
// longer than the text, so "ab" gives 6 bytes.
std::vector<win::BYTE> TextBytes(const std::u16string& text) {
  std::vector<win::BYTE> out((text.size() + 1) * 2, 0);
  std::copy_n(reinterpret_cast<const win::BYTE*>(text.data()), text.size() * 2, out.data());
  return out;
}

// The data of a value written as text for its type; false when the text has not the type's form.
bool ValueData(win::DWORD type, const std::string& text, std::vector<win::BYTE>* data) {
  // Accepts plain digits, or hexadecimal after 0x, up to limit; *out is written on success alone.
  // "0x1F" gives 31, while a bare "0x" is too short to count as hexadecimal and fails on its x.
  auto whole = [&](uint64_t limit, uint64_t* out) {
    if (text.empty()) return false;
    // strtoull sets errno on overflow but does not reset it, so an older ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull itself would accept leading spaces and a sign, and turn "-1" into a huge number, so
    // other characters are refused first.
    if (text.find_first_not_of(hex ? "0123456789abcdefABCDEFxX" : "0123456789") != std::string::npos) return false;
    // The base is given outright, so "010" is ten, not octal eight.
    unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // *end catches a second x, which the character test lets through: "0x1x2" stops after the 1.
    // The limit holds a DWORD to 32 bits.
    if (errno == ERANGE || *end != '\0' || value > limit) return false;
    *out = value;
    return true;
  };
  switch (type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      *data = TextBytes(win::FromUtf8(text));
      return true;
    case win::REG_MULTI_SZ: {
      // Texts joined by "\0", as the listing shows them; ends with an empty text.
      std::u16string all;
      size_t start = 0;
      while (true) {
        size_t cut = text.find("\\0", start);
        // a\0b is split at the two characters backslash and zero, and each piece gets a null.
        // TextBytes adds the last one, making 5 characters, or 10 bytes.
        all += win::FromUtf8(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        all += u'\0';
        if (cut == std::string::npos) break;
        start = cut + 2;
      }
      *data = TextBytes(all);
      return true;
    }
    case win::REG_DWORD: {
      uint64_t value = 0;
      if (!whole(0xFFFFFFFFull, &value)) return false;
      uint32_t n = static_cast<uint32_t>(value);
      // Stores the bytes in memory order, the same order DataText copies them back in.
      data->assign(reinterpret_cast<const win::BYTE*>(&n), reinterpret_cast<const win::BYTE*>(&n) + 4);
      return true;
    }
    case win::REG_QWORD: {
      uint64_t n = 0;
      if (!whole(~0ull, &n)) return false;
      data->assign(reinterpret_cast<const win::BYTE*>(&n), reinterpret_cast<const win::BYTE*>(&n) + 8);
      return true;
    }
    case win::REG_BINARY: {
      // Checked in full before conversion, so stoul below gets two valid digits each time and
      // cannot throw. An empty text passes and gives a value without data.
      if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
      data->clear();
      for (size_t i = 0; i < text.size(); i += 2) data->push_back(static_cast<win::BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
      return true;
    }
    default:
      return false;
  }
}

// "REG_DWORD" or "dword" (any case): the type; REG_NONE for an unknown name.
win::DWORD TypeFromName(const std::string& name) {
  std::u16string wanted = win::FromUtf8(name);
  // The prefix is optional; after it is removed, "dword" and "REG_DWORD" compare alike with the
  // name from TypeName less its first four characters.
  if (win::StartsWithIgnoreCase(wanted, u"REG_")) wanted = wanted.substr(4);
  for (win::DWORD type : {win::REG_SZ, win::REG_EXPAND_SZ, win::REG_MULTI_SZ, win::REG_DWORD, win::REG_QWORD,
                          win::REG_BINARY})
    if (win::EqualsIgnoreCase(wanted, win::FromUtf8(TypeName(type) + 4))) return type;
  // REG_NONE can mean "unknown" because it is not among the types tried, so typing REG_NONE is
  // refused as well.
  return win::REG_NONE;
}

// Completes the "takes ..." message of RunSet. ValueData accepts any text for the three text
// types, so that message arises for the number and binary types.
const char* ExpectedData(win::DWORD type) {
  switch (type) {
    case win::REG_DWORD: return "a whole number from 0 to 4294967295 (or 0x hexadecimal)";
    case win::REG_QWORD: return "a whole number from 0 to 18446744073709551615 (or 0x hexadecimal)";
    case win::REG_BINARY: return "hexadecimal digits, two per byte";
    default: return "a text";
  }
}

int RunList(const Invocation& in) {
  if (in.positional.empty()) {
    bool ok = true;
    // List comes first here for the same reason as in its own recursion: a root that fails must
    // not keep the next ones from being listed.
    for (const Root& root : kRoots) ok = List(root.key, root.shortName, false) && ok;
    return ok ? kExitDone : kExitFailed;
  }
  const Root* root = nullptr;
  std::string below, shown;
  if (!ParseKey(in.positional[0], &root, &below, &shown)) return UsageError(RegistryVerb(), UnknownRoot(in.positional[0]));
  win::HKEY key = nullptr;
  win::LSTATUS status = win::RegOpenKeyExW(root->key, win::FromUtf8(below).c_str(), 0, win::KEY_READ, &key);
  if (status != kSuccess) {
    // Status 2 is ERROR_FILE_NOT_FOUND, which gets the plainer wording; the code itself goes into
    // the message either way.
    PrintFailure("registry", win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(status)),
                 (status == 2 ? "no such key: " : "cannot open ") + Printable(shown));
    return kExitFailed;
  }
  bool ok = List(key, shown, false);
  // For an empty path the open may hand back the root's own predefined handle, which is not this
  // function's to close.
  if (key != root->key) win::RegCloseKey(key);
  return ok ? kExitDone : kExitFailed;
}

int RunSet(const Invocation& in) {
  const std::vector<std::string>& p = in.positional;
  // The word "set" is p[0], so four arguments make a size of 5 and the key is p[1].
  if (p.size() != 5) return UsageError(RegistryVerb(), "registry set takes KEY NAME TYPE VALUE");
  const Root* root = nullptr;
  std::string below, shown;
  if (!ParseKey(p[1], &root, &below, &shown)) return UsageError(RegistryVerb(), UnknownRoot(p[1]));
  // Type and value are both worked out before the key is created, so a typing mistake leaves no
  // empty key behind.
  win::DWORD type = TypeFromName(p[3]);
  if (type == win::REG_NONE)
    return UsageError(RegistryVerb(), "unknown value type " + Printable(p[3]) +
                                          " (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or REG_BINARY)");
  std::vector<win::BYTE> data;
  if (!ValueData(type, p[4], &data))
    return UsageError(RegistryVerb(), std::string(TypeName(type)) + " takes " + ExpectedData(type) + ", not \"" +
                                          Printable(p[4]) + "\"");
  win::HKEY key = nullptr;
  // Opens the key when it exists and makes it, with missing parents, when it does not.
  win::LSTATUS status = win::RegCreateKeyExW(root->key, win::FromUtf8(below).c_str(), 0, nullptr, 0, win::KEY_WRITE,
                                             nullptr, &key, nullptr);
  if (status == kSuccess) {
    status = win::RegSetValueExW(key, ValueName(p[2]).c_str(), 0, type, data.data(), static_cast<win::DWORD>(data.size()));
    if (key != root->key) win::RegCloseKey(key);
  }
  if (status != kSuccess) {
    PrintFailure("registry", win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(status)),
                 "cannot set " + Printable(p[2]) + " in " + Printable(shown));
    return kExitFailed;
  }
  // The confirmation is made from the bytes stored, not from the text typed: 0x10 as a REG_DWORD
  // is shown as 16.
  Value written{ValueName(p[2]), type, data};
  std::printf("set %s | %s | %s | %s\n", Printable(shown).c_str(), Printable(p[2].empty() ? "(default)" : p[2]).c_str(),
              TypeName(type), Printable(DataText(written)).c_str());
  return kExitDone;
}

int RunDelete(const Invocation& in) {
  const std::vector<std::string>& p = in.positional;
  if (p.size() < 2 || p.size() > 3) return UsageError(RegistryVerb(), "registry delete takes KEY and an optional NAME");
  const Root* root = nullptr;
  std::string below, shown;
  if (!ParseKey(p[1], &root, &below, &shown)) return UsageError(RegistryVerb(), UnknownRoot(p[1]));
  win::LSTATUS status;
  // With a NAME one value is deleted and the key stays; without one the code below removes the key
  // and what lies under it.
  if (p.size() == 3) {
    win::HKEY key = nullptr;
    status = win::RegOpenKeyExW(root->key, win::FromUtf8(below).c_str(), 0, win::KEY_SET_VALUE, &key);
    if (status == kSuccess) {
      status = win::RegDeleteValueW(key, ValueName(p[2]).c_str());
      if (key != root->key) win::RegCloseKey(key);
    }
    if (status != kSuccess) {
      PrintFailure("registry", win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(status)),
                   (status == 2 ? "no value " : "cannot delete ") + Printable(p[2]) + " in " + Printable(shown));
      return kExitFailed;
    }
    std::printf("deleted %s | %s\n", Printable(shown).c_str(), Printable(p[2]).c_str());
    return kExitDone;
  }
  // Guards the recursive delete: with an empty path it would be aimed at the root itself. Deleting
  // a single value directly in a root has already returned above and is allowed.
  if (below.empty()) return UsageError(RegistryVerb(), "a whole root is never deleted: name a key below it");
  status = win::RegDeleteTreeW(root->key, win::FromUtf8(below).c_str());
  if (status != kSuccess) {
    PrintFailure("registry", win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(status)),
                 (status == 2 ? "no such key: " : "cannot delete ") + Printable(shown));
    return kExitFailed;
  }
  std::printf("deleted %s\n", Printable(shown).c_str());
  return kExitDone;
}

int RunRegistry(const Invocation& in) {
  // "set" and "delete" are matched in lower case as written. They cannot hide a key, since a key
  // argument has to begin with a root name.
  const std::string first = in.positional.empty() ? "" : in.positional[0];
  if (first == "set") return RunSet(in);
  if (first == "delete") return RunDelete(in);
  // The verb lets up to five arguments through for the sake of set, so the limit for listing is
  // checked here.
  if (in.positional.size() > 1) return UsageError(RegistryVerb(), "registry takes at most one key to list");
  return RunList(in);
}

}  // namespace

// The limits 0 and 5 span all three forms; RunRegistry, RunSet and RunDelete check the count that
// fits their own.
const Verb& RegistryVerb() {
  static const Verb verb{
      "registry",
      "[KEY] | set KEY NAME TYPE VALUE | delete KEY [NAME]",
      "list, set or delete registry keys and values",
      "KEY is HKCR, HKCU or HKLM, or a path below one such as HKCU\\SOFTWARE\\KEST (\"/\" may stand\n"
      "for \"\\\"); NAME \"(default)\" is the key's default value. Paths are taken as written (no\n"
      "installation redirection).\n"
      "\n"
      "  registry [KEY]                  one line \"path | name | type | data\" per value and one\n"
      "                                  line \"path\" per key without values, below KEY or every root\n"
      "  registry set KEY NAME TYPE VALUE  sets a value (the key is made when missing); TYPE is\n"
      "                                  REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (texts joined by \\0),\n"
      "                                  REG_DWORD, REG_QWORD (decimal or 0x hexadecimal) or\n"
      "                                  REG_BINARY (hexadecimal)\n"
      "  registry delete KEY [NAME]      deletes a value, or the key with everything below it\n"
      "\n"
      "For example: kestpack registry set 'HKCU\\SOFTWARE\\KEST\\Terrix Packager\\Settings' DebugLog\n"
      "REG_DWORD 1 (docs/settings.md lists the settings).\n",
      {},
      0,
      5,
      &RunRegistry};
  return verb;
}

}  // namespace kestpack
