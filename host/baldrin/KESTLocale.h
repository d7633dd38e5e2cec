#pragma once

// The user's language and the language library of a module.
//
// The user's language comes from $KEST_LANGUAGE, else from the first non-empty of $LC_ALL,
// $LC_MESSAGES and $LANG; "C" and "POSIX" mean no language. A POSIX locale name becomes a
// language tag: "de_DE.UTF-8@euro" gives "de-DE". Everything is read on every call.

#include <string>

#include "host/export.h"
#include "platform/types.h"

namespace host {

class KEST_HOST_API KESTLocale {
 public:
  // The language library of module for the user's language, loaded with win::LoadLibraryW, or
  // NULL when there is no language or no library. Candidates, the first existing one wins:
  //   <folder of module>/resources/<tag>/<module file name without ".so">.res.so   ("de-DE")
  //   <folder of module>/resources/<language>/<same name>                          ("de")
  // The caller frees the library with win::FreeLibrary.
  static win::HMODULE LoadLocalizedRes(win::HINSTANCE module);

  // The user's language tag ("de-DE", "fr"), or "" when none is set.
  static std::u16string GetUserLanguageTag();
  // The language part of the tag ("de"), or "".
  static std::u16string GetUserLanguage();
  // The user's locale name for stored documents: the language tag, or "en-US" when none is set.
  static std::u16string GetUserLocaleName();

  // The user's locale as ISO 639 language and ISO 3166 country names ("de", "DE"); "en", "US"
  // when no language is set; the country is "" when the setting names a language only.
  struct Locale {
    std::u16string language;
    std::u16string country;
  };
  static Locale GetLocale();

  // A POSIX locale name (or a tag) as a language tag: "de_DE.UTF-8@euro" -> "de-DE",
  // "fr" -> "fr", "pt-br" -> "pt-BR"; "C", "POSIX", "" and anything that is not a plain
  // language (2 or 3 letters) with an optional region (2 letters or 3 digits) -> "", so that
  // no setting can steer the library search outside the resources folder.
  static std::u16string TagFromPosixLocale(const std::string& posix);
};

}  // namespace host
