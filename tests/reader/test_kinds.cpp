// Package kinds by extension, the release test of the last package, and what the object answers
// before any unpack.

#include <gtest/gtest.h>

#include "reader/PackageKinds.h"
#include "tests/reader/ReaderTestSupport.h"

using kest::reader_test::Bstr;
using kest::reader_test::Helper;

TEST(ReaderKinds, KindByExtensionIgnoresCaseAndKnowsOnlyItsTable) {
  struct Case {
    const char16_t* path;
    win::LONG kind;
  };
  const Case cases[] = {
      {u"/data/Roads.LPKX", 2},          {u"roads.lpk", 2},
      {u"/m/City.mpkx", 4},              {u"a.MPK", 4},
      {u"field.mmpk", 4},                {u"tools.gpk", 6},
      {u"tools.gpkx", 6},                {u"streets.gcpk", 8},
      {u"streets.gcpkx", 8},             {u"tiles.tpk", 9},
      {u"tiles.TPKX", 9},                {u"item.pkinfo", 1},
      {u"item.PKINFOq2", 1},             {u"item.pkinfoBasemappe", 1},
      {u"vector.vtpk", 0},               {u"scene.slpk", 0},
      {u"project.ppkx", 0},              {u"scene.mspk", 0},
      {u"noextension", 0},               {u"", 0},
      {u"/folder.lpk/file", 0},          {u"C:\\dir.mpk\\name", 0},
      {u"archive.lpkx.bak", 0},          {u"http://h/x.lpk?download=1", 0},
  };
  Helper helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(kest::reader_test::U8(c.path));
    // No case expects -1, so a kind of 0 shows that the call wrote its answer and did not leave
    // the variable alone.
    win::LONG kind = -1;
    Bstr path(std::u16string(c.path));
    EXPECT_EQ(helper->GetPackageKind(path, &kind), win::S_OK);
    EXPECT_EQ(kind, c.kind);
  }
  win::LONG kind = -1;
  // A null path counts as a path without an extension and succeeds with kind 0. Only the null out
  // pointer is an error.
  EXPECT_EQ(helper->GetPackageKind(nullptr, &kind), win::S_OK);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(helper->GetPackageKind(nullptr, nullptr), win::E_POINTER);
}

// Neither list follows from the other: .mspk, .ppkx, .slpk and .vtpk can be unpacked although
// their kind is 0, while .gcpkx has kind 8 and cannot. Both functions want the extension with its
// dot and nothing after it, so "lpk" and ".lpk " are refused.
TEST(ReaderKinds, UnpackableExtensionsDifferFromTheKindTable) {
  using kest::IsPackageExtension;
  using kest::IsPkinfoExtension;
  for (const char16_t* e : {u".lpk", u".LPKX", u".mpk", u".mpkx", u".mmpk", u".mspk", u".ppkx", u".tptx", u".tpk",
                            u".tpkx", u".gpk", u".gpkx", u".gcpk", u".slpk", u".vtpk"})
    EXPECT_TRUE(IsPackageExtension(e)) << kest::reader_test::U8(e);
  for (const char16_t* e : {u".gcpkx", u".pkinfo", u".zip", u".7z", u"", u"lpk", u".lpk "})
    EXPECT_FALSE(IsPackageExtension(e)) << kest::reader_test::U8(e);
  for (const char16_t* e : {u".pkinfo", u".pkinfoq2", u".pkinfodv", u".pkinfosp", u".pkinfope", u".pkinfobasemap",
                            u".pkinfoBasemapdv", u".pkinfoBasemapsp", u".PKINFOBASEMAPPE"})
    EXPECT_TRUE(IsPkinfoExtension(e)) << kest::reader_test::U8(e);
  for (const char16_t* e : {u".pkinfox", u".pkinf", u".lpk", u""}) EXPECT_FALSE(IsPkinfoExtension(e));
  // The dot in the folder a.b does not count. A name that is nothing but an extension gives
  // itself, and among several dots the last one wins.
  EXPECT_EQ(kest::ExtensionOf(u"/a.b/c"), u"");
  EXPECT_EQ(kest::ExtensionOf(u"/a/.pkinfo"), u".pkinfo");
  EXPECT_EQ(kest::ExtensionOf(u"My.Map.mpkx"), u".mpkx");
}

// The part before the first '.' or ',' decides. Without a separator the answer is S_FALSE with a
// false result, even for "12". Letters in that part are no error: "x.1" gives false and "110x.0"
// gives true, both with S_OK.
TEST(ReaderKinds, ReleaseElevenOrLaterReadsTheMajorNumber) {
  struct Case {
    const char16_t* version;
    win::HRESULT hr;
    win::VARIANT_BOOL result;
  };
  const Case cases[] = {
      {u"11.0", win::S_OK, win::VARIANT_TRUE},   {u"13.7", win::S_OK, win::VARIANT_TRUE},
      {u"10.8", win::S_OK, win::VARIANT_FALSE},  {u"10,8", win::S_OK, win::VARIANT_FALSE},
      {u"11,0", win::S_OK, win::VARIANT_TRUE},   {u"12", win::S_FALSE, win::VARIANT_FALSE},
      {u"", win::S_OK, win::VARIANT_FALSE},  // no version: "9.3.1"
      {u"x.1", win::S_OK, win::VARIANT_FALSE},   {u"110x.0", win::S_OK, win::VARIANT_TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kest::reader_test::U8(c.version));
    Helper helper;
    // The version goes straight into the state, so the rule is tested without reading a package.
    helper.State().packageVersion = c.version;
    // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so the S_FALSE case also proves that the result
    // is written.
    win::VARIANT_BOOL result = 7;
    EXPECT_EQ(helper->IsVersion11OrLater(&result), c.hr);
    EXPECT_EQ(result, c.result);
  }
  Helper helper;
  EXPECT_EQ(helper->IsVersion11OrLater(nullptr), win::E_POINTER);
}

TEST(ReaderKinds, BeforeAnyUnpackTheGettersGiveTheirDefaults) {
  Helper helper;
  win::BSTR text = nullptr;
  // With nothing unpacked there is no main file, so index 0 is already out of range. The text
  // stays null and there is nothing to free.
  EXPECT_EQ(helper->GetMainFile(0, &text), win::E_INVALIDARG);
  EXPECT_EQ(helper->GetMainFile(-1, &text), win::E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(helper->Reserved5(), win::S_OK);

  struct Getter {
    const char* name;
    // A pointer to member lets one loop hold four getters to the same contract: S_OK with a string
    // that the caller frees, and E_POINTER for a null out pointer.
    win::HRESULT (kest::IPackageHelperX::*get)(win::BSTR*);
    const char16_t* value;
  };
  const Getter getters[] = {
      {"pkinfo location", &kest::IPackageHelperX::get_PkinfoLocation, u""},
      {"item id", &kest::IPackageHelperX::get_ItemId, u""},
      {"package version", &kest::IPackageHelperX::get_PackageVersion, u"9.3.1"},
      {"current version", &kest::IPackageHelperX::get_CurrentVersion, u""},
  };
  for (const Getter& g : getters) {
    SCOPED_TRACE(g.name);
    win::BSTR value = nullptr;
    ASSERT_EQ((helper.get()->*g.get)(&value), win::S_OK);
    // The stored length is used, not the first zero unit, so extra units behind a zero would show
    // as a difference.
    EXPECT_EQ(std::u16string(value, win::SysStringLen(value)), g.value);
    win::SysFreeString(value);
    EXPECT_EQ((helper.get()->*g.get)(nullptr), win::E_POINTER);
  }
  // The start value -5 shows that the 0 is written by the getter.
  win::LONG created = -5;
  EXPECT_EQ(helper->get_PackageCreated(&created), win::S_OK);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(helper->get_PackageCreated(nullptr), win::E_POINTER);
}
