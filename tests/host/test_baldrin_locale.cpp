// The user's language and the search for a module's language library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/baldrin/KESTLocale.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using host::KESTLocale;
using kest::test::TempDir;
using kest::test::U16;

namespace {

// Sets the four language settings; nullptr unsets one.
void SetLanguage(const char* kest, const char* lcAll, const char* lcMessages, const char* lang) {
  // Every call settles all four variables, so no setting of the machine or of an earlier test
  // leaks in. Null and "" differ: null removes the variable, while "" leaves it set but empty.
  auto set = [](const char* name, const char* v) {
    if (v)
      ::setenv(name, v, 1);
    else
      ::unsetenv(name);
  };
  set("KEST_LANGUAGE", kest);
  set("LC_ALL", lcAll);
  set("LC_MESSAGES", lcMessages);
  set("LANG", lang);
}

// An installation folder with a probe module and the language libraries asked for.
class Installation {
 public:
  // The probe is copied so that the search, which starts from the module's own folder, looks in
  // this installation's "resources" and not in the build folder.
  explicit Installation(bool withDeDE = true, bool withDe = true) {
    fs::path lib = kest::test::BuildLibDir();
    fs::copy_file(lib / KEST_PROBE_FILE, dir_ / "libprobe.so");
    if (withDeDE) Place(lib / KEST_LANGRES_DE_DE_FILE, dir_.path() / "resources" / "de-DE");
    if (withDe) Place(lib / KEST_LANGRES_DE_FILE, dir_.path() / "resources" / "de");
  }
  // The body runs before the members are destroyed, so the module is unloaded before dir_ removes
  // its file.
  ~Installation() {
    if (module_) win::FreeLibrary(module_);
  }

  // A language library carries the module's name with ".res.so" in place of ".so"; the folder
  // alone tells the language.
  void Place(const fs::path& library, const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(library, folder / "libprobe.res.so", fs::copy_options::overwrite_existing);
  }
  const fs::path& path() const { return dir_.path(); }
  // Loaded on first use and kept. The handle belongs to the Installation, so callers must not free
  // it.
  win::HMODULE Module() {
    if (!module_) module_ = win::LoadLibraryW(U16(dir_ / "libprobe.so").c_str());
    return module_;
  }

 private:
  TempDir dir_;
  win::HMODULE module_ = nullptr;
};

// The text 109 of the language library found, or "" when none was found.
std::u16string FoundLanguage(Installation& installation) {
  win::HMODULE module = installation.Module();
  EXPECT_NE(module, nullptr);
  // The search returns null when it finds nothing, and otherwise a handle the caller has to free.
  win::HMODULE res = KESTLocale::LoadLocalizedRes(module);
  if (!res) return u"";
  // The module itself must not come back as a substitute for a language library.
  EXPECT_NE(res, module);
  std::u16string text;
  EXPECT_TRUE(win::LoadStringText(res, 109, &text));
  win::FreeLibrary(res);
  return text;
}

}  // namespace

// The encoding after "." and the modifier after "@" are dropped, "_" becomes "-", and the case is
// set right: "pt-br" gives pt-BR. A region may be digits, as in es-419. What does not fit gives an
// empty tag: a path, a third part ("de_DE_x"), a language of one or four letters, or an empty
// region ("de_").
TEST(BaldrinLocale, TagsFromPosixNames) {
  struct Case {
    const char* posix;
    const char16_t* tag;
  } cases[] = {
      {"de_DE.UTF-8@euro", u"de-DE"}, {"de_DE", u"de-DE"}, {"fr", u"fr"},     {"pt-br", u"pt-BR"},
      {"es_419.UTF-8", u"es-419"},     {"sr_RS@latin", u"sr-RS"}, {"C", u""},  {"C.UTF-8", u""},
      {"POSIX", u""},                  {"", u""},             {"../de", u""}, {"de/../../x", u""},
      {"de_DE_x", u""},                {"d", u""},            {"deut_DE", u""}, {"de_", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posix);
    EXPECT_EQ(KESTLocale::TagFromPosixLocale(c.posix), c.tag);
  }
}

TEST(BaldrinLocale, FirstNonEmptySettingDecides) {
  // An empty LC_ALL is passed over like an unset one, so LC_MESSAGES decides ahead of LANG.
  SetLanguage(nullptr, "", "fr_FR.UTF-8", "de_DE.UTF-8");
  EXPECT_EQ(KESTLocale::GetUserLanguageTag(), u"fr-FR");
  // KEST_LANGUAGE comes before all the POSIX settings.
  SetLanguage("it_IT", "fr_FR", nullptr, "de_DE");
  EXPECT_EQ(KESTLocale::GetUserLanguageTag(), u"it-IT");
  // "C" names no language; it does not fall through to the next setting.
  SetLanguage(nullptr, "C", "fr_FR", "de_DE");
  EXPECT_EQ(KESTLocale::GetUserLanguageTag(), u"");
  // Without a tag, GetUserLocaleName and GetLocale fall back to en-US, while the tag itself stays
  // empty. Code that must know whether a language was chosen has to look at the tag.
  EXPECT_EQ(KESTLocale::GetUserLocaleName(), u"en-US");
  KESTLocale::Locale none = KESTLocale::GetLocale();
  EXPECT_EQ(none.language, u"en");
  EXPECT_EQ(none.country, u"US");
  SetLanguage(nullptr, nullptr, nullptr, "nl_BE.UTF-8");
  KESTLocale::Locale nl = KESTLocale::GetLocale();
  EXPECT_EQ(nl.language, u"nl");
  EXPECT_EQ(nl.country, u"BE");
  EXPECT_EQ(KESTLocale::GetUserLanguage(), u"nl");
}

TEST(BaldrinLocale, FindsTheFullTagBeforeTheLanguage) {
  Installation installation;
  // The tag becomes de-DE, which names the folder resources/de-DE; the text in that library reads
  // "de_DE". The settings are read at each search, so the same installation can answer differently
  // below.
  SetLanguage("de_DE.UTF-8@euro", nullptr, nullptr, nullptr);
  EXPECT_EQ(FoundLanguage(installation), u"de_DE");
  // A region without its own library falls back to the language alone.
  SetLanguage(nullptr, nullptr, nullptr, "de_AT.UTF-8");
  EXPECT_EQ(FoundLanguage(installation), u"de");
}

TEST(BaldrinLocale, LanguageAloneWhenOnlyThatExists) {
  Installation installation(/*withDeDE=*/false, /*withDe=*/true);
  // The tag is de-DE, but only resources/de exists, so the search drops the region and tries
  // again.
  SetLanguage(nullptr, nullptr, nullptr, "de_DE.UTF-8");
  EXPECT_EQ(FoundLanguage(installation), u"de");
}

TEST(BaldrinLocale, NullWithoutALibraryOrALanguage) {
  Installation installation;
  // Libraries are there, but none for French; no other language is put in its place.
  SetLanguage(nullptr, nullptr, nullptr, "fr_FR.UTF-8");
  EXPECT_EQ(FoundLanguage(installation), u"");
  SetLanguage(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(FoundLanguage(installation), u"");
  // "C" in KEST_LANGUAGE ends the choice with no language, so the German in LANG is not reached
  // although its library exists.
  SetLanguage("C", nullptr, nullptr, "de_DE.UTF-8");
  EXPECT_EQ(FoundLanguage(installation), u"");

  Installation bare(false, false);
  SetLanguage(nullptr, nullptr, nullptr, "de_DE.UTF-8");
  EXPECT_EQ(FoundLanguage(bare), u"");
}

TEST(BaldrinLocale, ASettingCannotLeaveTheResourcesFolder) {
  // resources/../de/libprobe.res.so exists; a language of "../de" must not reach it.
  Installation installation(false, false);
  installation.Place(kest::test::BuildLibDir() / KEST_LANGRES_DE_FILE, installation.path() / "de");
  SetLanguage("../de", nullptr, nullptr, nullptr);
  EXPECT_EQ(FoundLanguage(installation), u"");
}

TEST(BaldrinLocale, AFileThatIsNoLibraryIsPassedOver) {
  Installation installation(false, true);
  // The file exists under the right name but does not load. The search therefore has to go by
  // loading and not by existence, and moves on from de-DE to de.
  kest::test::WriteFile(installation.path() / "resources" / "de-DE" / "libprobe.res.so", "not a library");
  SetLanguage("de_DE", nullptr, nullptr, nullptr);
  EXPECT_EQ(FoundLanguage(installation), u"de");
}
