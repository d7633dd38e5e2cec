// The waits for the portal to process an uploaded item: the builders' three-second poll and the
// hundred-millisecond poll of UploadPackageItem, on the test clock. The loopback portal answers
// the short sequences; a portal that never finishes is a stub uploader, so that thousands of
// rounds cost no requests. The stub also plays a portal that gives no item id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/com/Object.h"
#include "host/objects/TrackCancel.h"
#include "host/portal/PortalUploader.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::TempDir;
using kest::test::TestPortal;

// The value itself carries no meaning: the checks only compare the clock with this start plus the
// time slept.
constexpr int64_t kClockStart = 1700000000000;
// Thirty-two characters. The table test keeps the first 24 and appends the case's index, so that
// each case has an item of its own.
const std::string kItemId = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// A portal that takes every upload and never finishes processing it (or, when told, answers
// another status and gives another id).
class StubUploader final : public host::ComObject<StubUploader, host::IPortalUploader> {
 public:
  // The state below sits in function-local statics because the factory makes a new stub for each
  // request, and a test never holds the one the builder used. The methods take this lock when they
  // touch the state; tests set it before the call and read it after the call has returned.
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static int& StatusQueries() {
    static int n = 0;
    return n;
  }
  static std::vector<std::string>& UploadedFiles() {
    static std::vector<std::string> files;
    return files;
  }
  static std::u16string& Status() {
    static std::u16string status = u"processing";
    return status;
  }
  static std::u16string& NewItemId() {
    static std::u16string id = u"stub-item";
    return id;
  }
  // The statics outlive the fixture, so SetUp calls this for each test. Without it the "completed"
  // status and the empty id that one test sets would reach the next, and the query count would run
  // on.
  static void Forget() {
    std::lock_guard<std::mutex> lock(Lock());
    StatusQueries() = 0;
    UploadedFiles().clear();
    Status() = u"processing";
    NewItemId() = u"stub-item";
  }

  win::HRESULT GetUploadLimit(win::BSTR, win::BSTR, win::BSTR, win::LONG* count, win::LONGLONG* limit) override {
    *count = 0;
    *limit = 0;
    return win::S_OK;
  }
  // Keeps the path and not the content: the tests check the file's name and that the file is gone
  // after the call. Both strings are allocated here and belong to the caller, who frees them.
  win::HRESULT UploadItem(host::IPvnlInternetFileCallbackX*, win::BSTR, win::BSTR, win::BSTR, win::LONG, win::BSTR,
                          win::BSTR, win::BSTR, win::BSTR, win::BSTR filePath, win::BSTR, win::BSTR, double, double,
                          double, double, win::VARIANT_BOOL, win::BSTR* result, win::BSTR* itemId) override {
    std::lock_guard<std::mutex> lock(Lock());
    UploadedFiles().push_back(kest::test::U8(filePath));
    *result = win::SysAllocString(u"{}");
    *itemId = win::SysAllocString(NewItemId().c_str());
    return win::S_OK;
  }
  // Succeeds whatever the status text is. With "processing" left in place, only the caller's own
  // limit ends the wait, and the count shows that limit.
  win::HRESULT GetItemStatus(win::BSTR, win::BSTR, win::BSTR, win::BSTR, win::BSTR* status) override {
    std::lock_guard<std::mutex> lock(Lock());
    ++StatusQueries();
    *status = win::SysAllocString(Status().c_str());
    return win::S_OK;
  }
  win::HRESULT ShareItem(win::BSTR, win::BSTR, win::BSTR, win::BSTR, win::BSTR, win::VARIANT_BOOL, win::VARIANT_BOOL,
                         win::BSTR) override {
    return win::S_OK;
  }
  win::HRESULT UpdateItem(win::BSTR, win::BSTR, win::BSTR, win::BSTR, win::BSTR, host::IPropertySet*) override {
    return win::S_OK;
  }
  win::HRESULT SetCategories(win::BSTR, win::BSTR, win::BSTR, win::BSTR) override { return win::S_OK; }
};

class StubFactory final : public host::ComObject<StubFactory, win::IClassFactory> {
 public:
  // Each call makes a fresh stub. The temporary gives up its reference at the end of the
  // statement, so the reference that QueryInterface hands out is the one that keeps the stub
  // alive.
  win::HRESULT CreateInstance(win::IUnknown* outer, win::REFIID iid, void** out) override {
    if (outer) return win::CLASS_E_NOAGGREGATION;
    return host::MakeObject<StubUploader>()->QueryInterface(iid, out);
  }
  win::HRESULT LockServer(win::BOOL) override { return win::S_OK; }
};

// While it lives, the host's portal uploader class makes stubs.
class StubUploaderClass {
 public:
  // Must be made after SetUp has created the fixture's own uploader, which is meant to talk to the
  // loopback portal. The check is an EXPECT because gtest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  StubUploaderClass() {
    auto factory = host::MakeObject<StubFactory>();
    EXPECT_EQ(win::CoRegisterClassObject(host::CLSID_PortalUploader, factory.get(), win::CLSCTX_INPROC_SERVER,
                                         win::REGCLS_MULTIPLEUSE, &cookie_),
              win::S_OK);
  }
  // Without the revocation, the SetUp of a later test would get a stub in place of the real
  // uploader.
  ~StubUploaderClass() { win::CoRevokeClassObject(cookie_); }

 private:
  win::DWORD cookie_ = 0;
};

// The comparison adds 1 for a Step event and 0 for the others, so the range, step value and
// position events that set up the bar are not counted.
int StepsOf(const host::StepProgressor& progressor) {
  int steps = 0;
  for (const auto& e : progressor.Events()) steps += e.kind == host::ProgressEvent::Kind::Step;
  return steps;
}

class StatusPoll : public testing::Test {
 protected:
  // The uploader is created last, after the sign-in and the clock are in place. An ASSERT that
  // fails here keeps the test body from running with a null uploader.
  void SetUp() override {
    StubUploader::Forget();
    portal.SignInThroughEnvironment();
    win::hooks::UseTestClock(kClockStart);
    ASSERT_EQ(win::CoCreate(host::CLSID_PortalUploader, &uploader), win::S_OK);
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // Runs the wait with the real uploader against the loopback portal. The three strings are
  // locals, so they stay valid until the wait has returned.
  win::HRESULT Wait(const std::string& itemId) {
    host::BString portalUrl(kest::test::U16(portal.BaseUrl())), user(kest::test::U16(portal.User())),
        id(kest::test::U16(itemId));
    return b->WaitForPortalItemStatus(uploader.get(), portalUrl.get(), user.get(), id.get());
  }

  TestPortal portal;
  win::ComPtr<host::IPortalUploader> uploader;
  Object b;
  Tracker t;
};

TEST_F(StatusPoll, AsksEveryThreeSecondsUntilThePortalHasFinished) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    int failStatusWith;  // an HTTP status for the first query, or 0
    win::HRESULT expected;
    int queries;
  };
  // The status words are matched without regard to case, and only "processing" earns another
  // round. A failed query is not repeated: the 500 and the 401 each end the wait after one query,
  // although the portal would have said "completed" next.
  const Case cases[] = {
      {"two rounds of processing, then Completed", {"processing", "Processing", "Completed"}, 0, win::S_OK, 3},
      {"completed at once", {"completed"}, 0, win::S_OK, 1},
      {"FAILED in capitals", {"FAILED"}, 0, win::E_FAIL, 1},
      {"failed after processing", {"processing", "failed"}, 0, win::E_FAIL, 2},
      {"an empty status", {""}, 0, win::E_FAIL, 1},
      {"the query fails", {"completed"}, 500, win::E_FAIL, 1},
      {"the query is refused", {"completed"}, 401, win::E_FAIL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two calls together give each case a clock at the start value and no time slept, so the
    // totals below belong to this case alone.
    win::hooks::ResetAll();
    win::hooks::UseTestClock(kClockStart);
    portal.SetStatusSequence(c.statuses);
    // The pointer difference is the case's index: the third case polls
    // "a1b2c3d4e5f60718293a4b5c2".
    const std::string id = kItemId.substr(0, 24) + std::to_string(&c - cases);
    portal.AddItem(id, "bytes");
    if (c.failStatusWith) portal.FailNext("status", c.failStatusWith);
    t.progressor->ClearEvents();
    // The portal's request log runs on through all cases, so the queries of one case are the
    // growth of the log.
    const size_t queriesBefore = portal.Requests("status").size();
    b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());

    EXPECT_EQ(Wait(id), c.expected);
    EXPECT_EQ(static_cast<int>(portal.Requests("status").size() - queriesBefore), c.queries);
    // The first query comes three seconds after the call, each further one three seconds later.
    EXPECT_EQ(win::hooks::SleptMs(), 3000 * c.queries);
    EXPECT_EQ(win::hooks::TestClockNowMs(), kClockStart + 3000 * c.queries);

    // A bar of 3000 steps from 0, one step per query, and nothing else shown.
    std::vector<host::ProgressEvent> events = t.progressor->Events();
    // An ASSERT, because the lines below index the first three events.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, host::ProgressEvent::Kind::MaxRange);
    EXPECT_EQ(events[0].value, 3000);
    EXPECT_EQ(events[1].kind, host::ProgressEvent::Kind::StepValue);
    EXPECT_EQ(events[1].value, 1);
    EXPECT_EQ(events[2].kind, host::ProgressEvent::Kind::Position);
    EXPECT_EQ(events[2].value, 0);
    EXPECT_EQ(StepsOf(*t.progressor.get()), c.queries);
    // The first case ends with 3 + 3 = 6 events. A query that fails has its step too: the 500 case
    // has 3 + 1 = 4.
    EXPECT_EQ(events.size(), 3u + c.queries);
  }
  // Every query asked for the item as the user, with the token in its header.
  for (const auto& r : portal.Requests("status")) {
    EXPECT_EQ(r.segments.at(4), portal.User());
    EXPECT_EQ(r.tokenPlace, "header");
    EXPECT_TRUE(r.tokenValid);
  }
}

// The tracker is optional. In the first wait trackCancel is left unset, and two queries still take
// 2 * 3000 = 6000 ms.
TEST_F(StatusPoll, WithoutATrackerThePollRunsTheSame) {
  portal.SetStatusSequence({"processing", "completed"});
  portal.AddItem(kItemId, "bytes");
  EXPECT_EQ(Wait(kItemId), win::S_OK);
  EXPECT_EQ(portal.Requests("status").size(), 2u);
  EXPECT_EQ(win::hooks::SleptMs(), 6000);

  // A tracker without a step progressor, likewise.
  auto bare = host::MakeObject<host::CancelTracker>();
  b->trackCancel = win::ComPtr<host::ITrackCancel>(bare.get());
  portal.AddItem(kItemId + "2", "bytes");
  // Only the result is checked here, since the slept time and the request log still hold the first
  // wait.
  EXPECT_EQ(Wait(kItemId + "2"), win::S_OK);
}

// The limit is a number of queries, equal to the length of the bar, so the bar is full just when
// the wait gives up. The URL and the user may be null here because the stub ignores them.
TEST_F(StatusPoll, APortalThatNeverFinishesFailsAfter3000Queries) {
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  auto stub = host::MakeObject<StubUploader>();
  host::BString id(u"stub-item");
  EXPECT_EQ(b->WaitForPortalItemStatus(stub.get(), nullptr, nullptr, id.get()), win::E_FAIL);
  EXPECT_EQ(StubUploader::StatusQueries(), 3000);
  EXPECT_EQ(win::hooks::SleptMs(), int64_t{3000} * 3000);  // two and a half hours, on the test clock
  EXPECT_EQ(StepsOf(*t.progressor.get()), 3000);
  // Cancel is not asked meanwhile.
  EXPECT_EQ(t.tracker->QuestionCount(), 0);

  // A null uploader is answered with the same failure code, without a crash.
  EXPECT_EQ(b->WaitForPortalItemStatus(nullptr, nullptr, nullptr, id.get()), win::E_FAIL);
}

// This wait is separate from the three-second one: 10000 polls of 100 ms give up after 1,000,000
// ms, a little under 17 minutes. It is reached through the public interface, so the method creates
// its uploader itself and gets the stub.
TEST_F(StatusPoll, UploadPackageItemWaitsAtMost10000PollsOfATenthOfASecond) {
  TempDir folder;
  kest::test::WriteFile(folder / "Survey.ppkx", "package bytes");
  // Taken once the test's own folder exists, so that a difference at the end can only come from
  // what the upload left behind.
  const std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
  StubUploaderClass stubs;
  host::BString path(U16(folder / "Survey.ppkx")), name(u"Survey"), summary(u"s"), tags(u"t");
  win::BSTR itemId = nullptr;
  EXPECT_EQ(b.Interface()->UploadPackageItem(nullptr, path.get(), name.get(), nullptr, summary.get(), nullptr,
                                             tags.get(), win::VARIANT_FALSE, win::VARIANT_FALSE, nullptr, &itemId),
            win::E_FAIL);
  EXPECT_EQ(StubUploader::StatusQueries(), 10000);
  EXPECT_EQ(win::hooks::SleptMs(), 100 * 10000);
  // The id came before the wait and is the caller's.
  ASSERT_NE(itemId, nullptr);
  // The method returns E_FAIL and still hands over the id, so a caller has to free the string
  // after a failure as well.
  EXPECT_EQ(std::u16string(itemId), u"stub-item");
  win::SysFreeString(itemId);
  // The copy went up and is gone again, its folder too.
  ASSERT_EQ(StubUploader::UploadedFiles().size(), 1u);
  EXPECT_EQ(fs::path(StubUploader::UploadedFiles()[0]).filename(), "Survey.ppkx");
  EXPECT_FALSE(fs::exists(StubUploader::UploadedFiles()[0]));
  EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  // The stub took all the traffic; a request here would mean that the method had found the real
  // uploader.
  EXPECT_EQ(portal.RequestCount(), 0u);
}

TEST_F(StatusPoll, AnItemWithoutAnIdLeavesPackageItemIdUnsetButTheBuildSucceeds) {
  StubUploaderClass stubs;
  // Set after SetUp, whose Forget would put the defaults back. With "completed" no wait can run
  // through its rounds.
  StubUploader::Status() = u"completed";
  StubUploader::NewItemId() = u"";
  TempDir out;
  auto options = NewOptions();
  SetBool(options.get(), u"SaveToTerrixOnline", win::VARIANT_TRUE);
  EXPECT_EQ(b.Interface()->PackageProject(B(SamplesDir() / "City" / "City.tprx").get(), B(out / "City.ppkx").get(),
                                          options.get(), nullptr),
            win::S_OK);
  EXPECT_EQ(StubUploader::UploadedFiles().size(), 1u);
  host::Variant id;
  // A property that was never set does not answer S_OK, so an empty id must not be stored as an
  // empty value.
  EXPECT_NE(options->GetProperty(u"PackageItemID", id.put()), win::S_OK);
  // The package was uploaded, as the count above shows, and is not kept at the path that was asked
  // for.
  EXPECT_TRUE(EntriesOf(out.path()).empty());
}

}  // namespace
