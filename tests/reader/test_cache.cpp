// The package cache: records of earlier unpacks, the release subfolder of an unpacked package,
// the item-file cache and the signed URLs it downloads with.

#include <gtest/gtest.h>

#include "host/baldrin/Variant.h"
#include "host/portal/PortalConnection.h"
#include "platform/testhooks.h"
#include "reader/PackageCache.h"
#include "reader/PackageInfoReader.h"
#include "reader/SignedUrl.h"
#include "tests/portal/TestPortal.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::reader_test::Bstr;
using kest::reader_test::Helper;
using kest::reader_test::PkinfoXml;
using kest::reader_test::Tree;
using kest::reader_test::U16;
using kest::reader_test::U8;
using kest::test::TempDir;
using kest::test::TestPortal;
using kest::test::WriteFile;

namespace {

fs::path CacheRoot() { return fs::path(U8(kest::PackageCacheRoot().u16())); }

// The whole file name is the caller's choice, since the lookup goes by name and id in it. The
// values are inserted as they are, which lets a test write blank or malformed ones.
void WriteRecord(const std::string& fileName, const std::string& created, const std::string& location) {
  fs::create_directories(CacheRoot());
  WriteFile(CacheRoot() / fileName, "<?xml version=\"1.0\"?>\n<KEST_PackageCacheInformation>\n<Created>" + created +
                                        "</Created>\n<UnpackedLocation>" + location +
                                        "</UnpackedLocation>\n</KEST_PackageCacheInformation>\n");
}

struct Found {
  bool found;
  int32_t created;
  std::u16string location;
};

// The created time goes in and out through the same variable, so a lookup that changes nothing
// hands back the caller's value. Each call uses a new Helper, which keeps one lookup's state out
// of the next.
Found Find(const std::u16string& name, const std::u16string& id, int32_t created) {
  Helper helper;
  host::String location;
  Found f{false, created, u""};
  f.found = kest::FindPackageCacheInfo(helper.State(), name, id, &f.created, &location);
  f.location = location.u16();
  return f;
}

}  // namespace

TEST(ReaderCache, RecordsOfEarlierUnpacks) {
  TempDir dir;
  const std::string folder = (dir / "unpacked").string();
  fs::create_directories(folder);
  // The text "2024 " stands before the item name on purpose: the cases below ask for "Roads" and
  // must still find this record.
  WriteRecord("2024 Roads_abc.cacheinfo", "100", folder);
  struct Case {
    const char* label;
    std::u16string name;
    std::u16string id;
    int32_t created;
    bool found;
    int32_t createdAfter;
  };
  // The record says 100. A package created at 99 or 100 may use it, one created at 101 may not,
  // and -1 skips the comparison and receives 100. "oads" matches because the file name ends in
  // "oads_abc.cacheinfo"; "R*ads" would match only if the star reached a file pattern as a
  // wildcard.
  const Case cases[] = {
      {"newer than the package", u"Roads", u"abc", 99, true, 100},
      {"made at the package's time", u"Roads", u"abc", 100, true, 100},
      {"stale", u"Roads", u"abc", 101, false, 101},
      {"no created value", u"Roads", u"abc", -1, true, 100},
      {"another id", u"Roads", u"abd", -1, false, -1},
      {"a star in the name is no wildcard", u"R*ads", u"abc", -1, false, -1},
      {"any prefix before the name", u"oads", u"abc", -1, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Found f = Find(c.name, c.id, c.created);
    EXPECT_EQ(f.found, c.found);
    EXPECT_EQ(f.created, c.createdAfter);
    if (c.found) {
      EXPECT_EQ(f.location, U16(folder));
    }
  }
}

TEST(ReaderCache, UnusableRecords) {
  struct Case {
    const char* label;
    std::string created;
    std::string location;
  };
  // The lookups pass -1 for the created time, so none of these records can be turned down for
  // being stale. 99999999999 is well-formed but above the 32-bit maximum of 2147483647.
  const Case cases[] = {
      {"empty location", "100", ""},
      {"blank location", "100", "   "},
      {"created is no integer", "soon", "/x"},
      {"created is no 32-bit integer", "99999999999", "/x"},
      {"created is empty", "", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's record, so that the lookup can meet only the one under test.
    fs::remove_all(CacheRoot());
    WriteRecord("Roads_abc.cacheinfo", c.created, c.location);
    EXPECT_FALSE(Find(u"Roads", u"abc", -1).found);
  }
  fs::remove_all(CacheRoot());
  fs::create_directories(CacheRoot());
  // The file name matches and the content does not parse, which has to count as not found instead
  // of raising an error.
  WriteFile(CacheRoot() / "Roads_abc.cacheinfo", "not xml");
  EXPECT_FALSE(Find(u"Roads", u"abc", -1).found);
}

TEST(ReaderCache, PropertySevenNamesAnEarlierUnpackThatStillExists) {
  TempDir dir;
  fs::path item = dir / "roads.pkinfo";
  // The item file counts in units a thousand times finer than the record: 100000 / 1000 = 100,
  // which equals the record's 100 and so is not stale. The later value 101000 gives 101 and is.
  WriteFile(item, PkinfoXml({{"ID", "abc"}, {"name", "Roads"}, {"created", "100000"}}));
  const fs::path unpacked = dir / "Roads unpacked";
  WriteRecord("Roads_abc.cacheinfo", "100", unpacked.string());
  Helper helper;
  Bstr path(item);
  host::Variant value;
  EXPECT_EQ(helper->GetPackageProperty(path, 7, value.put()), win::S_OK);
  // A missing folder still gives S_OK with an empty value, so callers have to look at the value
  // and not only at the result.
  EXPECT_TRUE(value.IsEmpty());  // recorded, but gone
  fs::create_directories(unpacked);
  // The same helper is asked again and now sees the folder, so its earlier empty answer was not
  // kept.
  EXPECT_EQ(helper->GetPackageProperty(path, 7, value.put()), win::S_OK);
  EXPECT_EQ(value.TextValue().u16(), U16(unpacked));
  // A record made before the package was created is stale.
  WriteFile(item, PkinfoXml({{"ID", "abc"}, {"name", "Roads"}, {"created", "101000"}}));
  EXPECT_EQ(helper->GetPackageProperty(path, 7, value.put()), win::S_OK);
  EXPECT_TRUE(value.IsEmpty());
}

TEST(ReaderCache, ReleaseSubfolderOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> folders;
    std::string chosen;  // "" for the package folder itself
  };
  // The p-folders rank before the v-folders, and within each group the higher number wins: p14
  // beats p1, and v108 beats v101 and v10. "p31" is not among the names looked for, so that
  // package falls back to its own folder.
  const Case cases[] = {
      {"current release first", {"v101", "p30", "p20"}, "p30"},
      {"then the newest older one", {"v101", "p14", "p1", "v10"}, "p14"},
      {"p13 before p12", {"p12", "p13"}, "p13"},
      {"v-folders newest first", {"v10", "v101", "v108"}, "v108"},
      {"names ignore case", {"P30"}, "P30"},
      {"none", {"data", "p31"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const std::string& f : c.folders) fs::create_directories(dir / "pkg" / f);
    Helper helper;
    host::String folder = U16(dir / "pkg");
    // The string is both input and result. The call returns true even when no release folder
    // exists, as long as the package folder does.
    EXPECT_TRUE(kest::FindVersionedSubfolder(helper.State(), &folder));
    // The result ends in a slash in every case, including the fallback to the package folder.
    const std::string expected = (dir / "pkg").string() + "/" + (c.chosen.empty() ? "" : c.chosen + "/");
    EXPECT_EQ(U8(folder.u16()), expected);
    // Holds after the lookup whichever folder was chosen, even when none matched.
    EXPECT_EQ(helper.State().currentVersion, u"13.7");
  }
  TempDir dir;
  // A plain file called p30 would win by name, so reaching p20 shows that only folders count.
  WriteFile(dir / "pkg" / "p30", "a file, not a release folder");
  fs::create_directories(dir / "pkg" / "p20");
  Helper helper;
  host::String folder = U16(dir / "pkg");
  EXPECT_TRUE(kest::FindVersionedSubfolder(helper.State(), &folder));
  EXPECT_EQ(U8(folder.u16()), (dir / "pkg" / "p20").string() + "/");
  host::String missing = U16(dir / "gone");
  EXPECT_FALSE(kest::FindVersionedSubfolder(helper.State(), &missing));
  // On failure the path stays exactly as given, without an added slash.
  EXPECT_EQ(missing, U16(dir / "gone"));
}

TEST(ReaderCache, SignedUrlsCarryTheTokenOnlyToThePortalsOrigin) {
  TestPortal portal;
  portal.SignInThroughEnvironment();
  const std::u16string token = U16(portal.Token());
  const std::u16string base = U16(portal.BaseUrl());
  struct Case {
    std::u16string url;
    std::u16string signedUrl;
  };
  // The token joins the query with "?" or, when there already is one, with "&". It has to stand
  // before "#", because a fragment is not sent to the server.
  const Case cases[] = {
      {base + u"files/a.pkinfo", base + u"files/a.pkinfo?token=" + token},
      {base + u"files/a.pkinfo?f=json", base + u"files/a.pkinfo?f=json&token=" + token},
      {base + u"files/a.pkinfo#part", base + u"files/a.pkinfo?token=" + token + u"#part"},
      {base + u"files/a.pkinfo?f=json#part", base + u"files/a.pkinfo?f=json&token=" + token + u"#part"},
      // Another port is another origin.
      {u"http://127.0.0.1:1/portal/files/a.pkinfo", u"http://127.0.0.1:1/portal/files/a.pkinfo"},
      {u"https://elsewhere.example/a.pkinfo", u"https://elsewhere.example/a.pkinfo"},
  };
  for (const Case& c : cases) {
    std::u16string signedUrl;
    EXPECT_EQ(kest::MakeSignedUrl(c.url, &signedUrl), win::S_OK) << U8(c.url);
    EXPECT_EQ(signedUrl, c.signedUrl);
  }
  // Anything that is not an http(s) URL is refused before a token is asked for.
  win::hooks::ResetAll();
  // The reset just above also clears the call counts, so the zeros checked after this loop cover
  // these four URLs alone.
  for (const std::u16string& url : {std::u16string(u"file:///etc/passwd"), std::u16string(u"/local/item.pkinfo"),
                                    std::u16string(u"ftp://127.0.0.1/x"), std::u16string(u"")}) {
    // Filled beforehand, so the empty string below proves that a refusal clears the output.
    std::u16string signedUrl = u"unchanged";
    EXPECT_EQ(kest::MakeSignedUrl(url, &signedUrl), win::E_FAIL) << U8(url);
    EXPECT_EQ(signedUrl, u"");
  }
  EXPECT_EQ(win::hooks::CallCount("PortalConnection.GetToken"), 0);
  EXPECT_EQ(win::hooks::CallCount("PortalConnection.GetPortalForUrl"), 0);
}

TEST(ReaderCache, SigningFailsWhenThePortalConnectionDoes) {
  TestPortal portal;
  portal.SignInThroughEnvironment();
  std::u16string signedUrl;
  // Two separate failures follow, first in creating the connection object and then in asking it
  // for a token. Both come out as plain E_FAIL; the underlying code is not passed on.
  win::hooks::FailClassCreation(host::CLSID_PortalConnection, win::E_OUTOFMEMORY);
  EXPECT_EQ(kest::MakeSignedUrl(U16(portal.FileUrl("a")), &signedUrl), win::E_FAIL);
  // Without this reset the creation failure would still be active and the token call would never
  // be reached.
  win::hooks::ResetAll();
  win::hooks::FailNthCall("PortalConnection.GetToken", 1, static_cast<win::DWORD>(win::E_ACCESSDENIED));
  EXPECT_EQ(kest::MakeSignedUrl(U16(portal.FileUrl("a")), &signedUrl), win::E_FAIL);
  win::hooks::ResetAll();
}

TEST(ReaderCache, ItemFilesOnThePortalAreCachedByUrl) {
  TestPortal portal;
  portal.SignInThroughEnvironment();
  const std::string first = PkinfoXml({{"ID", "abc"}, {"name", "Roads"}, {"type", "Layer Package"}});
  portal.AddFile("roads.pkinfo", first);
  const std::u16string url = U16(portal.FileUrl("roads.pkinfo"));

  host::String copy;
  // An ASSERT, because the folder and file checks that follow make no sense without a copy.
  ASSERT_TRUE(kest::FetchCachedPkinfo(url, &copy));
  const fs::path folder(U8(kest::CachedPkinfoFolder(url).u16()));
  // The folder is derived from the URL and the file name is fixed, so the URL alone decides where
  // a copy lives.
  EXPECT_EQ(fs::path(U8(copy.u16())), folder / "cached.pkinfo");
  EXPECT_EQ(kest::test::ReadFile(folder / "cached.pkinfo"), first);
  EXPECT_EQ(Tree(folder), std::set<std::string>{"cached.pkinfo"});  // no download file left
  auto requests = portal.Requests("file");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tokenPlace, "query");
  EXPECT_TRUE(requests[0].tokenValid);

  // A failed download serves the earlier copy; a good one replaces it.
  portal.FailNext("file", 500);
  // The portal fails only the next request. This fetch uses that failure up, and the later one
  // succeeds again.
  ASSERT_TRUE(kest::FetchCachedPkinfo(url, &copy));
  EXPECT_EQ(kest::test::ReadFile(folder / "cached.pkinfo"), first);
  const std::string second = PkinfoXml({{"ID", "abc"}, {"name", "Roads 2"}});
  portal.AddFile("roads.pkinfo", second);
  // The changed text arrives although a copy exists, so a fetch asks the portal each time and uses
  // the copy only as a fallback.
  ASSERT_TRUE(kest::FetchCachedPkinfo(url, &copy));
  EXPECT_EQ(kest::test::ReadFile(folder / "cached.pkinfo"), second);
  EXPECT_EQ(Tree(folder), std::set<std::string>{"cached.pkinfo"});

  // Through slot 11 an item file's URL reads the same way.
  Helper helper;
  Bstr path(url);
  host::Variant name;
  EXPECT_EQ(helper->GetPackageProperty(path, 4, name.put()), win::S_OK);
  EXPECT_EQ(name.TextValue().u16(), u"Roads 2");

  // Nothing ever cached, and nothing to download: no copy.
  EXPECT_FALSE(kest::FetchCachedPkinfo(U16(portal.FileUrl("missing.pkinfo")), &copy));
  // With no copy to fall back on, the property read fails too, unlike a missing unpack folder,
  // which gives S_OK and an empty value.
  EXPECT_EQ(helper->GetPackageProperty(Bstr(U16(portal.FileUrl("missing.pkinfo"))), 4, name.put()), win::E_FAIL);
}

TEST(ReaderCache, AnotherOriginNeverSeesTheToken) {
  TestPortal portal;
  portal.SignInThroughEnvironment();
  TestPortal::Options options;
  // The second portal is given the first one's token, so it could recognise that token if it ever
  // arrived.
  options.token = portal.Token();
  TestPortal other(options);
  other.AddFile("roads.pkinfo", PkinfoXml({{"ID", "abc"}, {"name", "Roads"}}));
  host::String copy;
  // The fetch must still succeed: another origin is asked without a token, not refused.
  ASSERT_TRUE(kest::FetchCachedPkinfo(U16(other.FileUrl("roads.pkinfo")), &copy));
  EXPECT_EQ(other.Requests("file").size(), 1u);
  EXPECT_FALSE(other.TokenEverArrived());
}
