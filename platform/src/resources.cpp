// Per-module string tables and FormatMessage-style inserts.

#include "platform/resources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/system.h"
#include "platform/text.h"

namespace win {
namespace {

using Table = std::unordered_map<UINT, std::u16string>;

struct State {
  std::shared_mutex mutex;
  std::map<HMODULE, std::shared_ptr<const Table>> tables;
  // Tables replaced or withdrawn are kept: LoadStringW with chars 0 hands out pointers into them,
  // and a caller may still hold one.
  std::vector<std::shared_ptr<const Table>> retired;
};

State& state() {
  static State* s = new State;  // never destroyed: modules may withdraw tables during static destruction
  return *s;
}

// The text of an id, or NULL. The pointer stays valid for the life of the process.
const std::u16string* FindText(HMODULE module, UINT id) {
  auto& s = state();
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  auto it = s.tables.find(module);
  if (it == s.tables.end()) return nullptr;
  auto text = it->second->find(id);
  return text == it->second->end() ? nullptr : &text->second;
}

}  // namespace

void RegisterStringTable(HMODULE module, const StringTableEntry* entries, size_t count) {
  auto table = std::make_shared<Table>();
  for (size_t i = 0; entries && i < count; ++i)
    if (entries[i].text) table->emplace(entries[i].id, entries[i].text);  // the first of an id wins
  auto& s = state();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  auto& slot = s.tables[module];
  if (slot) s.retired.push_back(std::move(slot));
  slot = std::move(table);
}

void UnregisterStringTable(HMODULE module) {
  auto& s = state();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  auto it = s.tables.find(module);
  if (it == s.tables.end()) return;
  s.retired.push_back(std::move(it->second));
  s.tables.erase(it);
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int chars) {
  if (!buffer || chars < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string* text = FindText(module, id);
  if (!text) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (chars > 0) buffer[0] = 0;
    return 0;
  }
  if (chars == 0) {
    // buffer is really a const char16_t** that receives a read-only pointer to the text.
    const char16_t* p = text->c_str();
    std::memcpy(buffer, &p, sizeof p);
    return static_cast<int>(text->size());
  }
  size_t n = std::min(text->size(), static_cast<size_t>(chars - 1));
  std::memcpy(buffer, text->data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return static_cast<int>(n);
}

bool LoadStringText(HMODULE module, UINT id, std::u16string* text) {
  const std::u16string* found = FindText(module, id);
  if (!found) return false;
  if (text) *text = *found;
  return true;
}

// ---- FormatMessage inserts -----------------------------------------------------------------
namespace {

std::u16string ArgAsText(const MessageArg& arg) {
  if (auto* s = std::get_if<std::u16string>(&arg)) return *s;
  if (auto* i = std::get_if<int64_t>(&arg)) return IntToText(*i);
  if (auto* u = std::get_if<uint64_t>(&arg)) return UnsignedToText(*u);
  return DoubleToText(std::get<double>(arg));
}

int64_t ArgAsSigned(const MessageArg& arg) {
  if (auto* i = std::get_if<int64_t>(&arg)) return *i;
  if (auto* u = std::get_if<uint64_t>(&arg)) return static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&arg)) {
    if (!std::isfinite(*d)) return 0;
    double t = std::trunc(*d);
    if (t >= 9223372036854775807.0) return INT64_MAX;
    if (t <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(t);
  }
  return 0;
}

double ArgAsDouble(const MessageArg& arg) {
  if (auto* d = std::get_if<double>(&arg)) return *d;
  if (auto* i = std::get_if<int64_t>(&arg)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&arg)) return static_cast<double>(*u);
  return 0;
}

// Applies one printf format ("s", "d", "5.2f", "I64u", "08lX") to an insert; false when the format is
// not one this formatter takes (the insert is then written as it stands).
bool FormatInsert(std::u16string_view format, const MessageArg& arg, std::u16string* out) {
  if (format.empty()) return false;
  size_t i = 0;
  while (i < format.size() && std::u16string_view(u"-+ 0#").find(format[i]) != std::u16string_view::npos) ++i;
  while (i < format.size() && ((format[i] >= u'0' && format[i] <= u'9') || format[i] == u'.')) ++i;
  std::u16string head(format.substr(0, i));  // flags, width and precision; never '*'
  // A length modifier ("l", "ll", "h", "I64"...) is dropped: the insert's own type decides.
  while (i + 1 < format.size() && (std::u16string_view(u"hlLwIjztq").find(format[i]) != std::u16string_view::npos ||
                                 (format[i] >= u'0' && format[i] <= u'9')))
    ++i;
  if (i + 1 != format.size()) return false;
  char16_t conv = format[i];
  std::u16string fmt = u"%" + head;
  bool isString = std::holds_alternative<std::u16string>(arg);
  switch (conv) {
    case u's':
    case u'S': {
      std::u16string text = ArgAsText(arg);
      if (head.empty())
        *out += text;  // as it stands, embedded NULs included
      else
        *out += Format((fmt + u"s").c_str(), text.c_str());
      return true;
    }
    case u'd':
    case u'i':
      if (isString) {
        *out += Format((fmt + u"s").c_str(), std::get<std::u16string>(arg).c_str());
      } else if (auto* u = std::get_if<uint64_t>(&arg)) {
        *out += Format((fmt + u"llu").c_str(), static_cast<unsigned long long>(*u));
      } else {
        *out += Format((fmt + u"lld").c_str(), static_cast<long long>(ArgAsSigned(arg)));
      }
      return true;
    case u'u':
    case u'x':
    case u'X':
    case u'o':
      if (isString) {
        *out += Format((fmt + u"s").c_str(), std::get<std::u16string>(arg).c_str());
      } else {
        uint64_t v = std::holds_alternative<uint64_t>(arg) ? std::get<uint64_t>(arg)
                                                            : static_cast<uint64_t>(ArgAsSigned(arg));
        *out += Format((fmt + u"ll" + conv).c_str(), static_cast<unsigned long long>(v));
      }
      return true;
    case u'c':
    case u'C':
      if (isString) {
        const std::u16string& s = std::get<std::u16string>(arg);
        *out += Format((fmt + u"c").c_str(), s.empty() ? 0 : static_cast<int>(s[0]));
      } else {
        *out += Format((fmt + u"c").c_str(), static_cast<int>(static_cast<char16_t>(ArgAsSigned(arg))));
      }
      return true;
    case u'f':
    case u'F':
    case u'e':
    case u'E':
    case u'g':
    case u'G':
    case u'a':
    case u'A':
      if (isString) {
        *out += Format((fmt + u"s").c_str(), std::get<std::u16string>(arg).c_str());
      } else {
        *out += Format((fmt + conv).c_str(), ArgAsDouble(arg));
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

std::u16string FormatMessageText(const char16_t* pattern, std::initializer_list<MessageArg> args) {
  std::u16string out;
  if (!pattern) return out;
  const MessageArg* argv = args.begin();
  size_t argc = args.size();
  for (size_t i = 0; pattern[i];) {
    if (pattern[i] != u'%') {
      out += pattern[i++];
      continue;
    }
    size_t start = i++;
    char16_t c = pattern[i];
    if (c == 0) {  // a lone "%" at the end stays
      out += u'%';
      break;
    }
    if (c == u'0') break;  // "%0": the text ends here
    if (c == u'n') {
      out += u"\r\n";
      ++i;
      continue;
    }
    if (c == u'%' || c == u'.' || c == u'!' || c == u' ') {
      out += c;
      ++i;
      continue;
    }
    if (c < u'1' || c > u'9') {  // not an escape we know: keep it as written
      out += u'%';
      continue;
    }
    size_t number = static_cast<size_t>(c - u'0');
    ++i;
    if (pattern[i] >= u'0' && pattern[i] <= u'9') number = number * 10 + static_cast<size_t>(pattern[i++] - u'0');
    std::u16string_view format = u"s";
    if (pattern[i] == u'!') {
      const char16_t* close = pattern + i + 1;
      while (*close && *close != u'!') ++close;
      if (*close == u'!') {
        format = std::u16string_view(pattern + i + 1, static_cast<size_t>(close - (pattern + i + 1)));
        i = static_cast<size_t>(close - pattern) + 1;
      }
    }
    // An insert that has no argument, or a format the formatter does not take, stays as written.
    std::u16string text;
    if (number > argc || !FormatInsert(format, argv[number - 1], &text)) {
      out.append(pattern + start, i - start);
      continue;
    }
    out += text;
  }
  return out;
}

bool FormatMessageFromModule(HMODULE module, UINT id, std::initializer_list<MessageArg> args, std::u16string* out) {
  std::u16string pattern;
  if (!LoadStringText(module, id, &pattern)) return false;
  if (out) *out = FormatMessageText(pattern.c_str(), args);
  return true;
}

}  // namespace win
