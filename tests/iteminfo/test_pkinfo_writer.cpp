// The item file item.pkinfo: its exact content, its required fields and its failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Hooks.h"
#include "host/objects/xml/XMLWriter.h"
#include "iteminfo/ItemPkinfo.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::PackageItemInfo;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

namespace {

// The golden folder comes from a macro the build must define; it is not set in these sources.
const fs::path kGolden = KEST_ITEMINFO_GOLDEN_DIR;

// Gives a test its own temporary folder with kestinfo already in it, so the writer under test
// finds the parent folder of item.pkinfo in place. The constructor body runs after the members are
// initialised, so dir is ready when the folder is created.
class PkinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Armed failures are global state. Clearing them here and in TearDown keeps one test's
    // failures out of the next. The two variables below fix the language and portal host, so the
    // output does not depend on the machine's settings.
    win::hooks::ResetAll();
    ::setenv("KEST_LANGUAGE", "de-CH", 1);
    ::setenv("KEST_PORTAL_WEB_HOST", "portal.kest.example", 1);
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // A project package record with one document type and no locators.
  void Fill(PackageItemInfo& r) {
    r.itemId = u"3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    r.packagePath = host::FileSystemPath(U16(dir / "out" / "Parcels.ppkx"));
    r.pkinfoPath = host::FileSystemPath(U16(file));
    r.itemType = u"Project Package";
    // ASSERT_EQ returns from Fill alone, not from the test that called it. The array must exist
    // before Add is called through the pointer.
    ASSERT_EQ(host::QvCreateInstance(host::CLSID_StringArray, &r.documentTypes), win::S_OK);
    r.documentTypes->Add(u"msd");
  }

  TempDir dir;
  // Must stay below dir: members are initialised in the order of their declaration, and this path
  // is built from dir.
  fs::path file = dir / "kestinfo" / "item.pkinfo";

 public:
  PkinfoTest() { fs::create_directories(dir / "kestinfo"); }
};

// Exit code 0 means the file is well-formed XML. The nonet option keeps xmllint from fetching over
// the network. The path stands in single quotes, so it may hold blanks but no single quote.
bool XmlLintAccepts(const fs::path& file) {
  return kest::test::Run("xmllint --noout --nonet '" + file.string() + "' 2>&1") == 0;
}

}  // namespace

// Compares the whole text, so a change in element order, line breaks or escaping shows up here. A
// wanted change of the format needs a new golden file too.
TEST_F(PkinfoTest, ProjectRecordMatchesTheGoldenFile) {
  PackageItemInfo r;
  Fill(r);
  ASSERT_EQ(kest::WriteItemPkinfo(r), win::S_OK);
  EXPECT_EQ(ReadFile(file), ReadFile(kGolden / "pkinfo_project.xml"));
  EXPECT_TRUE(XmlLintAccepts(file));
}

TEST_F(PkinfoTest, EachMissingRequiredFieldLeavesAnExistingFileUntouched) {
  struct Case {
    const char* name;
    // Applied after Fill, so a case differs from a complete record in just one field.
    std::function<void(PackageItemInfo&)> clear;
  };
  const Case cases[] = {
      {"item id", [](PackageItemInfo& r) { r.itemId.Empty(); }},
      {"package path", [](PackageItemInfo& r) { r.packagePath = host::FileSystemPath(); }},
      {"file path", [](PackageItemInfo& r) { r.pkinfoPath = host::FileSystemPath(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so a file damaged in one pass cannot affect the next.
    WriteFile(file, "earlier");
    PackageItemInfo r;
    Fill(r);
    c.clear(r);
    // A record that lacks a required field is refused with E_PENDING, before the earlier content
    // is replaced.
    EXPECT_EQ(kest::WriteItemPkinfo(r), win::E_PENDING);
    EXPECT_EQ(ReadFile(file), "earlier");
  }
}

TEST_F(PkinfoTest, WriterFailuresAreReturnedAndLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    win::HRESULT expected;
  };
  // The failures hit different stages: creating the writer, the third element, the boolean value,
  // the save call, and the disk writes beneath it. The code that comes back must be the one that
  // was armed, not a general failure.
  const Case cases[] = {
      {"an element", [] { host::hooks::FailNthCall("XMLWriter.WriteStartElement", 3, win::E_OUTOFMEMORY); },
       win::E_OUTOFMEMORY},
      {"the boolean", [] { host::hooks::FailNthCall("XMLWriter.WriteBoolean", 1, win::E_UNEXPECTED); },
       win::E_UNEXPECTED},
      {"the save refused", [] { host::hooks::FailNthCall("XMLStream.SaveToFile", 1, win::STG_E_MEDIUMFULL); },
       win::STG_E_MEDIUMFULL},
      {"the disk full while saving", [] { win::hooks::FailEveryCall("WriteFile", win::ERROR_DISK_FULL); },
       win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)},
      {"no writer", [] { win::hooks::FailClassCreation(host::CLSID_XMLWriter, win::REGDB_E_CLASSNOTREG); },
       win::REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::hooks::ResetAll();
    WriteFile(file, "earlier");
    // Armed after the earlier text is in place. Fill still works afterwards, because the class
    // creation that is made to fail is CLSID_XMLWriter, while Fill creates a CLSID_StringArray.
    c.arm();
    PackageItemInfo r;
    Fill(r);
    EXPECT_EQ(kest::WriteItemPkinfo(r), c.expected);
    // Disarmed before the checks, so that reading the result runs without armed failures.
    win::hooks::ResetAll();
    EXPECT_EQ(ReadFile(file), "earlier");
    // One entry means item.pkinfo alone, so a failed save leaves no partial or temporary file
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(PkinfoTest, NameIsThePackageFileNameWithoutItsLastExtension) {
  PackageItemInfo r;
  Fill(r);
  // A share path with two dots in its file name: My.Map.mpkx must lose .mpkx and keep the inner
  // dot, giving My.Map.
  r.packagePath = host::FileSystemPath(u"\\\\server\\share\\My.Map.mpkx");
  ASSERT_EQ(kest::WriteItemPkinfo(r), win::S_OK);
  EXPECT_NE(ReadFile(file).find("<name>My.Map</name>\n"), std::string::npos);
}

TEST_F(PkinfoTest, LocatorsWriteTheirPathsButNeverTheirNames) {
  PackageItemInfo r;
  Fill(r);
  // A null list is a valid state and leaves out the whole documenttypes element.
  r.documentTypes = nullptr;
  r.servable = true;
  // 104 is expected as 11.4 further down, so the text is not simply the number with a point before
  // its last digit.
  r.version = 104;
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_PropertySet, &r.locators), win::S_OK);
  r.locators->SetProperty(u"StreetFinder", *host::Variant(u"locator\\Streets").get());
  r.locators->SetProperty(u"ParcelLookup", *host::Variant(u"locator\\Parcel finder").get());
  ASSERT_EQ(kest::WriteItemPkinfo(r), win::S_OK);
  std::string text = ReadFile(file);
  // The locators appear in the order they were set, without line breaks between them. The two
  // location elements are empty although the record holds both paths.
  EXPECT_NE(text.find("<servable>true</servable>\n<packagelocation/>\n<pkinfolocation/>\n<locators>\n"
                      "<locator>locator\\Streets</locator><locator>locator\\Parcel finder</locator></locators>\n"
                      "</pkinfo>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("StreetFinder"), std::string::npos);
  EXPECT_EQ(text.find("ParcelLookup"), std::string::npos);
  EXPECT_EQ(text.find("documenttypes"), std::string::npos);
  EXPECT_NE(text.find("<version>11.4</version>"), std::string::npos);
  EXPECT_TRUE(XmlLintAccepts(file));
}

TEST_F(PkinfoTest, EmptyListsAreNotWritten) {
  PackageItemInfo r;
  Fill(r);
  // The list object still exists but has no entries, which must give the same output as a null
  // list.
  r.documentTypes->RemoveAll();
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_PropertySet, &r.locators), win::S_OK);
  ASSERT_EQ(kest::WriteItemPkinfo(r), win::S_OK);
  std::string text = ReadFile(file);
  EXPECT_EQ(text.find("documenttypes"), std::string::npos);
  EXPECT_EQ(text.find("locators"), std::string::npos);
  EXPECT_NE(text.find("<pkinfolocation/>\n</pkinfo>\n"), std::string::npos);
}

TEST_F(PkinfoTest, TextsXmlCannotHoldBecomeReplacementCharacters) {
  PackageItemInfo r;
  Fill(r);
  std::u16string type = u"Map";
  // Appended as a number because C++ does not allow a universal character name for a surrogate.
  type += char16_t{0xD800};  // a lone surrogate
  type += u'\x01';
  type += u"<&>";
  r.itemType = host::String(type);
  r.documentTypes->Add(u"\uFFFF");
  ASSERT_EQ(kest::WriteItemPkinfo(r), win::S_OK);
  std::string text = ReadFile(file);
  // The surrogate and the control character each become U+FFFD, which is EF BF BD in UTF-8. The
  // markup characters are valid text and are escaped instead.
  EXPECT_NE(text.find("<type>Map\xEF\xBF\xBD\xEF\xBF\xBD&lt;&amp;&gt;</type>"), std::string::npos) << text;
  EXPECT_NE(text.find("<documenttype>\xEF\xBF\xBD</documenttype>"), std::string::npos);
  EXPECT_TRUE(XmlLintAccepts(file));
  EXPECT_EQ(kest::XmlSafeText(u"a\U0001F600b").u16(), std::u16string(u"a\U0001F600b"));  // pairs stay
}

TEST_F(PkinfoTest, PortalHostSettingMustBeAPlainHostName) {
  struct Case {
    const char* setting;
    const char16_t* host;
  };
  // A name with an optional numeric port is accepted. An empty setting, markup or slashes, a user
  // part, or a port that is not a number gives the default host.
  const Case cases[] = {
      {"maps.kest.example", u"maps.kest.example"},
      {"localhost:8443", u"localhost:8443"},
      {"", kest::kDefaultPortalWebHost},
      {"evil.example/\"?><x/><?", kest::kDefaultPortalWebHost},
      {"user@evil.example", kest::kDefaultPortalWebHost},
      {"host:port", kest::kDefaultPortalWebHost},
  };
  for (const Case& c : cases) {
    ::setenv("KEST_PORTAL_WEB_HOST", c.setting, 1);
    EXPECT_EQ(kest::PortalWebHost(), host::String(c.host)) << c.setting;
  }
  ::unsetenv("KEST_PORTAL_WEB_HOST");
  // With the variable unset the default host is used, and the path is appended to it as given.
  EXPECT_EQ(kest::PortalWebUrl(u"/home/pkinfostylesheet.xsl"),
            host::String(u"https://www.kest.example/home/pkinfostylesheet.xsl"));
}

TEST_F(PkinfoTest, CultureIsLanguageAndCountry) {
  struct Case {
    const char* language;
    const char16_t* culture;
  };
  // The underscore becomes a hyphen and the encoding after the point is dropped, so fr_CA.UTF-8
  // gives fr-CA. A language without a country stays as it is.
  const Case cases[] = {{"fr_CA.UTF-8", u"fr-CA"}, {"", u"en-US"}, {"nl", u"nl"}};
  // The usual locale variables are removed as well, so they cannot supply a language in the case
  // where KEST_LANGUAGE is empty.
  for (const Case& c : cases) {
    ::setenv("KEST_LANGUAGE", c.language, 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    EXPECT_EQ(kest::ItemCultureName(), host::String(c.culture)) << c.language;
  }
}
