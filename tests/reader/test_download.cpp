// Packages downloaded from the loopback portal for an unpack: the token goes only to the
// portal's origin, the download is kept or deleted by the user's switch, and a cancel, a refusal
// or a full disk leaves no file behind.

#include <gtest/gtest.h>

#include <functional>

#include "host/baldrin/Variant.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "reader/PackageCache.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::reader_test::Bstr;
using kest::reader_test::Helper;
using kest::reader_test::MakeSamplePackage;
using kest::reader_test::PkinfoXml;
using kest::reader_test::RecordingClient;
using kest::reader_test::SampleSpec;
using kest::reader_test::SetKeepDownloadFile;
using kest::reader_test::SetKeepDownloadFileText;
using kest::reader_test::Tree;
using kest::reader_test::U16;
using kest::reader_test::U8;
using kest::reader_test::Unpack;
using kest::reader_test::UnpackResult;
using kest::reader_test::UnpackRoot;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::TestPortal;
using kest::test::WriteFile;

namespace {

// Taken from the default spec, so hand-written item files carry the same id as the package they
// point to.
const std::u16string kId = SampleSpec{}.id;

// Gives each test a signed-in portal that serves one package, together with an empty unpacking
// location, cache and registry. The package bytes are kept in memory, so tests can compare a kept
// download with what was served.
class ReaderDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unpacking location and the cache lie outside the test's temporary folder, so they are
    // emptied here before each test.
    fs::remove_all(Root());
    fs::remove_all(U8(kest::PackageCacheRoot().u16()));
    // A fresh registry has no KeepDownloadFile value, so a test that sets nothing runs with
    // downloads being deleted.
    kest::test::UseFreshRegistry();
    win::hooks::ResetAll();
    portal.SignInThroughEnvironment();
    SampleSpec spec;
    // Large enough for several progress reports at the pace below.
    spec.files["commondata/photo.bin"] = kest::archive_test::RandomBytes(600000, 7);
    package = MakeSamplePackage(dir.path(), spec);
    packageBytes = ReadFile(package);
    portal.AddItem("item1", packageBytes, "City.ppkx");
  }
  // Runs even when an ASSERT ends a test early, so a hook or test clock set there cannot reach the
  // next test.
  void TearDown() override { win::hooks::ResetAll(); }

  static fs::path Root() { return UnpackRoot(u"Project Package"); }
  static fs::path Download() { return Root() / "City.package"; }
  // The long-name test below expects the same suffix with another item name and the same id.
  static fs::path Folder() { return Root() / "City_783422"; }

  // An item file of the package whose package location is url.
  fs::path ItemFile(const std::string& url) {
    // The path is the same at each call, so a second call replaces the first item file.
    fs::path item = dir / "city.pkinfo";
    WriteFile(item, PkinfoXml({{"ID", U8(kId)}, {"name", "City"}, {"type", "Project Package"},
                               {"size", std::to_string(packageBytes.size())}, {"packagelocation", url}}));
    return item;
  }

  // Nothing of a download or an unpack is left in the unpacking location.
  void ExpectNothingLeft() {
    // Stricter than Leftovers: even the record beside an unpack folder would fail this. A location
    // that was never created passes, since Tree gives an empty set for it.
    EXPECT_EQ(Tree(Root()), std::set<std::string>{}) << "in " << Root();
  }

  TempDir dir;
  TestPortal portal;
  fs::path package;
  std::string packageBytes;
};

}  // namespace

TEST_F(ReaderDownload, ThePackageOfAPortalItemFileIsDownloadedWithTheTokenAndUnpacked) {
  // The temporary Helper lives until the end of the full expression, which is long enough for
  // Unpack to read the main files from it.
  UnpackResult r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")));
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.folder, U16(Folder() / "p30") + u"/");
  EXPECT_EQ(r.mainFiles, std::vector<std::u16string>{U16(Folder() / "p30" / "City.tprx")});
  auto requests = portal.Requests("data");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tokenPlace, "query");
  EXPECT_TRUE(requests[0].tokenValid);
  EXPECT_EQ(requests[0].status, 200);
  // Records never show the token.
  EXPECT_EQ(requests[0].target.find(portal.Token()), std::string::npos);
  EXPECT_FALSE(fs::exists(Download()));  // KeepDownloadFile is missing
}

TEST_F(ReaderDownload, KeepDownloadFileDecidesWhetherTheDownloadStays) {
  struct Case {
    const char* label;
    std::function<void()> set;
    bool kept;
  };
  // Any nonzero REG_DWORD keeps the download. The text "1" does not count, because the value's
  // type is checked and not only its content.
  const Case cases[] = {
      {"missing", [] { SetKeepDownloadFile(std::nullopt); }, false},
      {"0", [] { SetKeepDownloadFile(0); }, false},
      {"1", [] { SetKeepDownloadFile(1); }, true},
      {"2", [] { SetKeepDownloadFile(2); }, true},
      {"a text", [] { SetKeepDownloadFileText(u"1"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the previous case's results; otherwise a download kept by case "1" or "2" would
    // still be there for the next case.
    fs::remove_all(Root());
    c.set();
    UnpackResult r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")));
    ASSERT_EQ(r.hr, win::S_OK);
    EXPECT_TRUE(fs::exists(Folder() / "p30" / "City.tprx"));
    EXPECT_EQ(fs::exists(Download()), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(Download()), packageBytes);
    }
    // Only the finished folder and the kept download are in the location.
    std::set<std::string> top;
    // Hidden entries are left out of this set because the record beside the unpack folder may
    // stay. Leftovers checks that nothing else hidden does.
    for (const auto& e : fs::directory_iterator(Root()))
      if (e.path().filename().string()[0] != '.') top.insert(e.path().filename().string());
    EXPECT_EQ(kest::reader_test::Leftovers(Root()), std::set<std::string>{});
    std::set<std::string> expected{"City_783422"};
    if (c.kept) expected.insert("City.package");
    EXPECT_EQ(top, expected);
  }
}

TEST_F(ReaderDownload, AnotherOriginGetsNoToken) {
  TestPortal::Options options;
  // The other portal knows this token, so TokenEverArrived would notice it.
  options.token = portal.Token();
  TestPortal other(options);
  other.AddFile("City.ppkx", packageBytes);
  UnpackResult r = Unpack(Helper(), ItemFile(other.FileUrl("City.ppkx")));
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(other.Requests("file").size(), 1u);
  EXPECT_FALSE(other.TokenEverArrived());
  // The item file was read from disk and the package came from the other origin, so the signed-in
  // portal was not contacted at all.
  EXPECT_EQ(portal.RequestCount(), 0u);

  // A signed download that the portal redirects to the other origin is not followed there.
  fs::remove_all(Root());
  // The redirect target would serve the package without a token, so the failure below comes from
  // not following the redirect and not from a missing file.
  portal.Redirect("sharing/rest/content/items/item1/data", other.FileUrl("City.ppkx"));
  r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")));
  EXPECT_EQ(r.hr, win::E_FAIL);
  ASSERT_EQ(portal.Requests("data").size(), 1u);
  EXPECT_EQ(portal.Requests("data")[0].status, 302);
  // Still the single request of the first half, so the redirect led to no second one.
  EXPECT_EQ(other.Requests("file").size(), 1u);
  EXPECT_FALSE(other.TokenEverArrived());
  ExpectNothingLeft();
}

TEST_F(ReaderDownload, TheClientHearsTheTransferThroughTheRelay) {
  // A client that never writes the flag must count as one that wants to go on, so both runs have
  // to finish alike.
  for (bool leaveFlagUnset : {false, true}) {
    SCOPED_TRACE(leaveFlagUnset ? "flag left as it was" : "flag set");
    fs::remove_all(Root());
    // The photo alone has 600000 random bytes, which hardly compress. At 65536 bytes a piece that
    // is more than nine pieces, enough for the client to hear of the transfer while it runs.
    portal.SetDownloadPacing(64 * 1024, std::chrono::milliseconds(2));
    auto client = host::MakeObject<RecordingClient>();
    client->leaveFlagUnset = leaveFlagUnset;
    UnpackResult r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")), u"", client.get());
    ASSERT_EQ(r.hr, win::S_OK);
    EXPECT_EQ(client->starts.load(), 1);
    EXPECT_GE(client->progress.load(), 1);
    // The last report has to carry the full size, so a client can show the transfer as complete.
    EXPECT_EQ(client->lastDone.load(), static_cast<win::LONGLONG>(packageBytes.size()));
    EXPECT_EQ(client->finishes.load(), 1);
    EXPECT_EQ(client->lastFinish.load(), win::VARIANT_TRUE);
  }
}

TEST_F(ReaderDownload, ACancelFromTheClientGivesAbortAndLeavesNoDownload) {
  // Smaller pieces than in the test above: 600000 / 32768 is over 18, so a second report can come
  // well before the end.
  portal.SetDownloadPacing(32 * 1024, std::chrono::milliseconds(3));
  // With the switch on, an empty location shows that a cancelled download is removed regardless of
  // the user's wish to keep downloads.
  SetKeepDownloadFile(1);
  struct Case {
    const char* label;
    int stopAt;  // the n-th progress report says stop; -1: only once every byte has arrived
  };
  for (const Case& c : {Case{"in the middle", 2}, Case{"after the last byte", -1}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Root());
    auto client = host::MakeObject<RecordingClient>();
    // For -1 the base class never stops by count; the derived client below decides by bytes
    // instead.
    client->stopAtProgress = c.stopAt > 0 ? c.stopAt : 0;
    if (c.stopAt < 0) {
      // Stop once the whole package is there.
      struct LastByteClient : RecordingClient {
        size_t total = 0;
        win::HRESULT OnProgress(win::LONGLONG done, win::LONGLONG left, win::LONGLONG rate,
                                win::VARIANT_BOOL* keepGoing) override {
          // The base call keeps the counters right. The flag it writes is then replaced by the
          // comparison with the total size.
          RecordingClient::OnProgress(done, left, rate, keepGoing);
          *keepGoing = static_cast<size_t>(done) >= total ? win::VARIANT_FALSE : win::VARIANT_TRUE;
          return win::S_OK;
        }
      };
      auto last = host::MakeObject<LastByteClient>();
      last->total = packageBytes.size();
      // From here on the derived object is used through the base type, and OnProgress being
      // virtual still reaches the override. The counters read below are therefore those of the
      // object that was called.
      client = win::ComPtr<RecordingClient>(last.get());
    }
    UnpackResult r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")), u"", client.get());
    EXPECT_EQ(r.hr, win::E_ABORT);
    // UnpackResult starts the count at -1, so 0 shows that the aborted call set it.
    EXPECT_EQ(r.count, 0);
    ExpectNothingLeft();
    // A cancel still ends in exactly one OnFinish, with VARIANT_FALSE, even when every byte had
    // already arrived.
    EXPECT_EQ(client->finishes.load(), 1);
    EXPECT_EQ(client->lastFinish.load(), win::VARIANT_FALSE);
  }
}

TEST_F(ReaderDownload, RefusedAndFailedDownloadsLeaveNoFile) {
  SetKeepDownloadFile(1);
  struct Case {
    const char* label;
    // Run inside the loop and not while the table is built, because FailNext and DropNext act on
    // the next request and must be set just before the unpack they are meant for.
    std::function<std::string()> arrange;  // the package location
    win::HRESULT hr;
  };
  const Case cases[] = {
      {"the portal refuses", [&] {
         portal.FailNext("data", 403);
         return portal.DataUrl("item1");
       }, win::E_FAIL},
      {"no such item", [&] { return portal.DataUrl("nothing"); }, win::E_FAIL},
      {"the connection drops", [&] {
         portal.DropNext("data");
         return portal.DataUrl("item1");
       }, win::E_FAIL},
      {"not an http URL", [] { return std::string("ftp://127.0.0.1/City.ppkx"); }, win::E_FAIL},
      {"not an archive", [&] {
         portal.AddItem("text", "just some text", "City.ppkx");
         return portal.DataUrl("text");
       }, win::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Root());
    // c.arrange() is evaluated before Unpack starts, so the portal is ready when the download
    // begins.
    UnpackResult r = Unpack(Helper(), ItemFile(c.arrange()));
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_FALSE(fs::exists(Folder()));
    // In that case the transfer itself succeeds and only the unpacking fails, with the keep switch
    // on. The test therefore asks only that no unpack folder exists.
    if (std::string(c.label) != "not an archive") {
      ExpectNothingLeft();
    }
  }
}

TEST_F(ReaderDownload, AFullDiskGivesThePositiveCode) {
  win::hooks::FailEveryCall("WriteFile", win::ERROR_DISK_FULL);
  UnpackResult r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")));
  // Lifted before the checks, so that nothing after the unpack runs with failing writes.
  win::hooks::ResetAll();
  // 112 is ERROR_DISK_FULL handed out as a bare positive number, not wrapped as a failing HRESULT.
  // A test for a negative value would take it for success, so callers need to compare with S_OK.
  EXPECT_EQ(r.hr, 112);
  EXPECT_EQ(r.folder, u"");
  ExpectNothingLeft();
}

TEST_F(ReaderDownload, AnItemFileOnThePortalIsReadThroughTheCache) {
  // This item file has no size element, unlike the one ItemFile writes, so the unpack must manage
  // without it.
  portal.AddFile("city.pkinfo", PkinfoXml({{"ID", U8(kId)}, {"name", "City"}, {"type", "Project Package"},
                                           {"packagelocation", portal.DataUrl("item1")}}));
  UnpackResult r = Unpack(Helper(), fs::path(portal.FileUrl("city.pkinfo")));
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(r.mainFiles, std::vector<std::u16string>{U16(Folder() / "p30" / "City.tprx")});
  // The cached item file outlives the unpack, whereas the downloaded package does not.
  EXPECT_TRUE(fs::exists(U8(kest::CachedPkinfoFolder(U16(portal.FileUrl("city.pkinfo"))).u16()) + "/cached.pkinfo"));
}

TEST_F(ReaderDownload, APackageUrlIsReadFromAPrivateTemporaryCopy) {
  // A snapshot from before the read; comparing against it means that files already in the
  // temporary folder do not matter.
  const auto before = Tree(fs::path(U8(win::TempFolder())));
  Helper helper;
  host::Variant id;
  const std::string plain = portal.FileUrl("City.ppkx");
  portal.AddFile("City.ppkx", packageBytes);
  ASSERT_EQ(helper->GetPackageProperty(Bstr(U16(plain)), 0, id.put()), win::S_OK);
  EXPECT_EQ(id.TextValue().u16(), kId);
  EXPECT_EQ(Tree(fs::path(U8(win::TempFolder()))), before);
}

TEST_F(ReaderDownload, TheFieldsOfAPackageUrlComeFromOneDownload) {
  portal.AddFile("City.ppkx", packageBytes);
  const Bstr url(U16(portal.FileUrl("City.ppkx")));
  // A fixed clock makes the age of what was read exact, however long the test itself takes.
  win::hooks::UseTestClock(1700000000000);
  Helper helper;
  // Nine reads through one helper must lead to a single request, so the first download answers the
  // other eight.
  for (win::LONG id = 0; id <= 8; ++id) {
    host::Variant value;
    EXPECT_EQ(helper->GetPackageProperty(url, id, value.put()), win::S_OK) << id;
  }
  EXPECT_EQ(portal.Requests("file").size(), 1u);
  // What was read stands for a minute; then the portal is asked again.
  host::Variant value;
  // The limit is inclusive: at an age of exactly 60000 ms the values still stand. The further 1000
  // ms make it 61000, and the next read downloads again.
  win::hooks::AdvanceClock(60000);
  ASSERT_EQ(helper->GetPackageProperty(url, 4, value.put()), win::S_OK);
  EXPECT_EQ(portal.Requests("file").size(), 1u);
  win::hooks::AdvanceClock(1000);
  ASSERT_EQ(helper->GetPackageProperty(url, 4, value.put()), win::S_OK);
  EXPECT_EQ(portal.Requests("file").size(), 2u);
  // Another object reads for itself.
  ASSERT_EQ(Helper()->GetPackageProperty(url, 0, value.put()), win::S_OK);
  // The clock has not moved since the second request, so the third comes only from the new helper
  // having nothing read yet.
  EXPECT_EQ(portal.Requests("file").size(), 3u);
}

TEST_F(ReaderDownload, ALongItemNameIsDownloadedAndKeptUnderANameThatFits) {
  SetKeepDownloadFile(1);
  std::string name;
  // Each of the 82 characters takes three bytes in UTF-8: 82 * 3 = 246, and "ab" makes 248.
  for (int i = 0; i < 82; ++i) name += "\xE5\x9C\xB0";
  name += "ab";  // 248 bytes: "<name>.package" would not fit
  WriteFile(dir / "long.pkinfo", PkinfoXml({{"ID", U8(kId)}, {"name", name}, {"type", "Project Package"},
                                            {"packagelocation", portal.DataUrl("item1")}}));
  UnpackResult r = Unpack(Helper(), dir / "long.pkinfo");
  ASSERT_EQ(r.hr, win::S_OK);
  // The folder keeps the full name: 248 + 7 bytes for "_783422" is 255, the usual limit of a file
  // name.
  EXPECT_EQ(r.mainFiles, std::vector<std::u16string>{U16(Root() / (name + "_783422") / "p30" / "City.tprx")});
  // ".package" adds 8 bytes, and 248 + 8 = 256 is one too many. Dropping the final "b" gives 247 +
  // 8 = 255 without cutting a multi-byte character.
  const std::string kept = name.substr(0, name.size() - 1) + ".package";
  EXPECT_EQ(ReadFile(Root() / kept), packageBytes);
  EXPECT_EQ(kest::reader_test::Leftovers(Root()), std::set<std::string>{});
}

TEST_F(ReaderDownload, ADownloadRemovesWhatKilledDownloadsLeftAndKeepsWhatLivingOnesWrite) {
  fs::create_directories(Root());
  const std::string gone = U8(kest::reader_test::GoneOwnerTag());
  const std::string own = U8(kest::reader_test::OwnTag());
  // These differ from the two living files only in the owner tag, so the tag alone decides what is
  // removed.
  WriteFile(Root() / (".kest-download-" + gone + "-0a1b2c3d.package"), "partial");
  WriteFile(Root() / (".kest-part-" + gone + "-0a1b2c3d.part"), "partial");
  const std::set<std::string> living = {".kest-download-" + own + "-0a1b2c3d.package",
                                        ".kest-part-" + own + "-0a1b2c3d.part"};
  for (const std::string& name : living) WriteFile(Root() / name, "partial");
  UnpackResult r = Unpack(Helper(), ItemFile(portal.DataUrl("item1")));
  ASSERT_EQ(r.hr, win::S_OK);
  // An exact comparison covers both directions: the files of the gone process have disappeared,
  // and those of this running process are untouched.
  EXPECT_EQ(kest::reader_test::Leftovers(Root()), living);
}
