/*
 * Derives the user's language from environment variables and uses it to find a module's translated
 * resource library. Every query goes through GetUserLanguageTag, which reads the environment anew
 * and keeps nothing between calls. An empty tag means no usable setting: the name and locale
 * queries then fall back to US English, while GetUserLanguage returns "" and LoadLocalizedRes
 * loads nothing.
 */
#include "host/baldrin/KESTLocale.h"

#include <cstdlib>
#include <vector>

#include "host/baldrin/FileSystemPath.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The setting that decides the user's language: the first one that is set and not empty.
std::string LanguageSetting() {
  for (const char* name : {"KEST_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The first non-empty value decides even if it yields no tag: LC_ALL=C gives an empty tag
    // although LANG may name a language.
    if (v && *v) return v;
  }
  return std::string();
}

}  // namespace

// Accepts a language of two or three letters with an optional region and rejects the rest whole,
// not in part. "de_at.UTF-8@euro" is cut to "de_at" and becomes "de-AT"; "zh_Hans" gives ""
// because its second part is no region.
std::u16string KESTLocale::TagFromPosixLocale(const std::string& posix) {
  std::string s = posix;
  s = s.substr(0, s.find('@'));  // "@euro", "@latin": modifiers are not part of the tag
  s = s.substr(0, s.find('.'));  // ".UTF-8": the code set neither
  if (s.empty() || s == "C" || s == "POSIX") return std::u16string();
  std::string language = s;
  std::string region;
  size_t cut = s.find_first_of("_-");
  if (cut != std::string::npos) {
    language = s.substr(0, cut);
    region = s.substr(cut + 1);
    // A dangling separator, as in "de_", is malformed and not read as plain "de".
    if (region.empty()) return std::u16string();
  }
  if (language.size() < 2 || language.size() > 3) return std::u16string();
  for (char& c : language) {
    if (!IsAsciiLetter(c)) return std::u16string();
    c = Lower(c);
  }
  if (!region.empty()) {
    bool letters = region.size() == 2 && IsAsciiLetter(region[0]) && IsAsciiLetter(region[1]);
    // Three digits are an area code, as in "es-419".
    bool digits = region.size() == 3 && IsAsciiDigit(region[0]) && IsAsciiDigit(region[1]) && IsAsciiDigit(region[2]);
    if (!letters && !digits) return std::u16string();
    for (char& c : region) c = Upper(c);
  }
  std::string tag = region.empty() ? language : language + "-" + region;
  return win::FromUtf8(tag);
}

std::u16string KESTLocale::GetUserLanguageTag() { return TagFromPosixLocale(LanguageSetting()); }

std::u16string KESTLocale::GetUserLanguage() {
  std::u16string tag = GetUserLanguageTag();
  // Without a dash find returns npos, and substr then yields the whole tag.
  return tag.substr(0, tag.find(u'-'));
}

std::u16string KESTLocale::GetUserLocaleName() {
  std::u16string tag = GetUserLanguageTag();
  return tag.empty() ? std::u16string(u"en-US") : tag;
}

KESTLocale::Locale KESTLocale::GetLocale() {
  std::u16string tag = GetUserLanguageTag();
  if (tag.empty()) return Locale{u"en", u"US"};
  size_t dash = tag.find(u'-');
  if (dash == std::u16string::npos) return Locale{tag, std::u16string()};
  return Locale{tag.substr(0, dash), tag.substr(dash + 1)};
}

win::HMODULE KESTLocale::LoadLocalizedRes(win::HINSTANCE module) {
  std::u16string tag = GetUserLanguageTag();
  if (tag.empty()) return nullptr;
  FileSystemPath self(win::ModuleFileName(module));
  String folder = self.GetPath(false);
  String name = self.GetFileName();
  if (folder.IsEmpty() || name.IsEmpty()) return nullptr;
  if (name.EndsWith(u".so")) name = name.Left(name.GetLength() - 3);
  std::vector<std::u16string> tags{tag};
  std::u16string language = tag.substr(0, tag.find(u'-'));
  // A tag without a region equals its language and would otherwise be tried twice.
  if (language != tag) tags.push_back(language);
  for (const std::u16string& t : tags) {
    FileSystemPath candidate(folder);
    candidate.Append(u"resources").Append(t).Append((name + u".res.so").u16());
    // The first library that exists and loads wins; one that does not load is passed over.
    if (!win::PathFileExistsW(candidate.c_str())) continue;
    if (win::HMODULE h = win::LoadLibraryW(candidate.c_str())) return h;
  }
  return nullptr;
}

}  // namespace host
