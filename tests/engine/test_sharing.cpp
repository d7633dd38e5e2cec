// The sharing context of a packaging call and the host's profile switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "host/baldrin/BString.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "platform/testhooks.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::engine_test::Object;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;

namespace {

// Checks what a packaging call takes from its options when a sharing service is the caller, and
// what it then writes to the sharing log. The fixture writes the job's SharingInfo.json first, and
// JobOptions builds a property set that points at that folder. InitializeSharingContext reads the
// set, connects the logger and fills the service fields; LogSharingEntry and CompressPackage add
// entries, which the tests find by reading the log back. The same call settles deletePackageFile
// from the profile named by KEST_GLOBAL_PROFILE, while InitializeMapSharingContext leaves that
// field alone.
win::ComPtr<host::IPropertySet> Options(std::initializer_list<std::pair<const char16_t*, host::Variant>> values) {
  win::ComPtr<host::IPropertySet> set;
  EXPECT_EQ(host::QvCreateInstance(host::CLSID_PropertySet, &set), win::S_OK);
  for (const auto& [name, value] : values) set->SetProperty(name, *value.get());
  return set;
}

// Stores the raw VARIANT_BOOL, so a test can also pass 1, which is not the VARIANT_TRUE value of
// -1.
host::Variant Bool(win::VARIANT_BOOL b) {
  host::Variant v;
  v.get()->vt = win::VT_BOOL;
  v.get()->boolVal = b;
  return v;
}

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::hooks::ResetAll();
    // The serviceName here differs from the ParcelService in JobOptions, so a test can tell that
    // the context takes its name from the options.
    WriteFile(job / "SharingInfo.json", R"({"jobId": "job-7", "serviceName": "Parcels", "tags": ["a"]})");
    ::setenv("KEST_GLOBAL_PROFILE", (dir / "profile.ini").c_str(), 1);
  }
  void TearDown() override { win::hooks::ResetAll(); }

  win::ComPtr<host::IPropertySet> JobOptions(const char16_t* callingModule) {
    return Options({{u"CallingModule", host::Variant(callingModule)},
                    {u"SharingFolder", host::Variant(host::String(U16(job)))},
                    {u"IsSubService", Bool(win::VARIANT_TRUE)},
                    {u"ServiceName", host::Variant(u"ParcelService")},
                    {u"ServiceTitle", host::Variant(u"Parcel service")}});
  }

  TempDir dir;
  // Must stay below dir: members are initialised in the order of their declaration, and this one
  // is built from dir.
  fs::path job = dir / "job";
  host::BString packagePath{u"/out/Parcels.ppkx"};
};

}  // namespace

TEST_F(SharingTest, ASharingJobTurnsTheContextOnAndNamesItsEntries) {
  // The lower-case spelling here and the SharingService used below both match, so the caller's
  // name is compared without regard to case.
  for (const char16_t* caller : {u"sharingservice", u"GPStageServiceFunction"}) {
    Object b;
    b->InitializeSharingContext(JobOptions(caller).get(), packagePath.get());
    EXPECT_TRUE(b->sharingContextOn);
    EXPECT_TRUE(b->isSubService);
    EXPECT_EQ(b->serviceName, host::String(u"ParcelService"));
    EXPECT_EQ(b->serviceTitle, host::String(u"Parcel service"));
    EXPECT_TRUE(b->sharingLogger.IsConnected());
  }
  Object b;
  b->InitializeSharingContext(JobOptions(u"SharingService").get(), packagePath.get());
  fs::path log = fs::path(b->sharingLogger.LogPath().ToUtf8());
  // Only the text added after this point is searched; otherwise content already in the log could
  // satisfy the finds below.
  std::string before = kest::test::ReadFile(log);
  b->LogSharingEntry(3, 10137, u"Bundlewright::PackageProject()");
  std::string after = kest::test::ReadFile(log);
  ASSERT_GT(after.size(), before.size());
  std::string entry = after.substr(before.size());
  EXPECT_NE(entry.find("10137"), std::string::npos) << entry;
  EXPECT_NE(entry.find("ParcelService"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Bundlewright::PackageProject()"), std::string::npos) << entry;
}

TEST_F(SharingTest, OtherCallsLeaveTheContextOffWithoutReadingAnyJobFile) {
  struct Case {
    const char* name;
    win::ComPtr<host::IPropertySet> options;
    bool withPath;
  };
  // SharingServiceX starts with an accepted name, so a match on the beginning alone would wrongly
  // turn the context on. The number 1 covers a value of the wrong variant type. The last row has
  // valid options and shows that a null package path is enough to keep the context off.
  const Case cases[] = {
      {"no calling module", Options({{u"SharingFolder", host::Variant(host::String(U16(job)))}}), true},
      {"another module", JobOptions(u"SharingServiceX"), true},
      {"a calling module that is no text", Options({{u"CallingModule", host::Variant(int32_t{1})}}), true},
      {"no options", nullptr, true},
      {"no package path", JobOptions(u"SharingService"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::hooks::ResetAll();
    Object b;
    b->InitializeSharingContext(c.options.get(), c.withPath ? packagePath.get() : nullptr);
    EXPECT_FALSE(b->sharingContextOn);
    EXPECT_FALSE(b->isSubService);
    EXPECT_TRUE(b->serviceName.IsEmpty() && b->serviceTitle.IsEmpty());
    EXPECT_EQ(win::hooks::CallCount("ServiceUtilities.InitializeSharingLogger"), 0);
  }
}

TEST_F(SharingTest, AJobWhoseLogCannotBeSetUpIsPackagedWithoutIt) {
  // Replaces the fixture's file. With an empty jobId the logger cannot be set up, and the service
  // name from the options is then not kept either.
  WriteFile(job / "SharingInfo.json", R"({"jobId": ""})");
  Object b;
  b->InitializeSharingContext(JobOptions(u"SharingService").get(), packagePath.get());
  EXPECT_FALSE(b->sharingContextOn);
  EXPECT_TRUE(b->serviceName.IsEmpty());
  b->LogSharingEntry(6, 10140, u"Bundlewright::PackageProject()");
  // Nothing to write to: the job folder keeps only its information file.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(job)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"SharingInfo.json"});
  EXPECT_FALSE(b->sharingLogger.IsConnected());
}

TEST_F(SharingTest, AnEntryWithLineBreaksStaysOneLine) {
  Object b;
  b->InitializeSharingContext(JobOptions(u"SharingService").get(), packagePath.get());
  ASSERT_TRUE(b->sharingLogger.IsConnected());
  fs::path log = fs::path(b->sharingLogger.LogPath().ToUtf8());
  // The log may not exist yet after the connection, in which case the whole file is the new entry.
  const std::string before = fs::exists(log) ? kest::test::ReadFile(log) : "";
  b->LogSharingEntry(6, 10140, u"Bundlewright::PackageProject()", u"/out/a\nb\r\nc.ppkx");
  const std::string entry = kest::test::ReadFile(log).substr(before.size());
  EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << entry;
  EXPECT_EQ(entry.find('\r'), std::string::npos) << entry;
  // Each break is written as a backslash and a letter, so the CR LF pair becomes four characters.
  // The single newline counted above is the one that ends the entry.
  EXPECT_NE(entry.find("/out/a\\nb\\r\\nc.ppkx"), std::string::npos) << entry;
}

TEST_F(SharingTest, ASecondCallWithoutSharingOptionsResetsEverything) {
  Object b;
  b->InitializeSharingContext(JobOptions(u"SharingService").get(), packagePath.get());
  ASSERT_TRUE(b->sharingContextOn);
  // The other initialiser, given an empty set, still clears what the first call left behind,
  // including the logger's connection.
  b->InitializeMapSharingContext(Options({}).get(), packagePath.get());
  EXPECT_FALSE(b->sharingContextOn);
  EXPECT_FALSE(b->isSubService);
  EXPECT_TRUE(b->serviceName.IsEmpty());
  EXPECT_FALSE(b->sharingLogger.IsConnected());
}

TEST_F(SharingTest, SubServiceNeedsExactlyTrue) {
  auto options = JobOptions(u"SharingService");
  options->SetProperty(u"IsSubService", *Bool(1).get());
  Object b;
  b->InitializeSharingContext(options.get(), packagePath.get());
  EXPECT_TRUE(b->sharingContextOn);
  EXPECT_FALSE(b->isSubService);
}

TEST_F(SharingTest, TheProfileDecidesWhetherAnUploadedPackageIsDeleted) {
  struct Case {
    const char* profile;  // nullptr: no profile file
    bool deleted;
  };
  // Deleting is the default when the file is missing or the key stands in another section. Once
  // the key is found, true is accepted in capitals and with spaces around the equals sign, while
  // any other word tried here, such as yes, means false.
  const Case cases[] = {
      {nullptr, true},
      {"[Sharing]\nDeleteSDFileAfterUploading = TRUE\n", true},
      {"[Sharing]\nDeleteSDFileAfterUploading=false\n", false},
      {"[Sharing]\nDeleteSDFileAfterUploading=yes\n", false},
      {"[Other]\nDeleteSDFileAfterUploading=false\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "none");
    fs::remove(dir / "profile.ini");
    if (c.profile) WriteFile(dir / "profile.ini", c.profile);
    Object b;
    // Seeded with the opposite of the expected value, so the check passes only if the call writes
    // the field, even with null options.
    b->deletePackageFile = !c.deleted;
    b->InitializeSharingContext(nullptr, nullptr);
    EXPECT_EQ(b->deletePackageFile, c.deleted);
    // The map builders read the switch themselves.
    b->deletePackageFile = !c.deleted;
    b->InitializeMapSharingContext(nullptr, nullptr);
    EXPECT_EQ(b->deletePackageFile, !c.deleted);
  }
}

TEST_F(SharingTest, CompressionWritesItsEntryWhileTheContextIsOn) {
  Object b;
  b->InitializeSharingContext(JobOptions(u"SharingService").get(), packagePath.get());
  b->packagePath = host::FileSystemPath(U16(dir / "out" / "Parcels.ppkx"));
  // Derives the output folder from packagePath, so the path has to be assigned before this call.
  b->PrepareOutputFolder();
  fs::create_directories(dir / "out");
  ASSERT_EQ(b->CreateStageLocation(false), win::S_OK);
  WriteFile(fs::path(b->stageLocation.ToUtf8()) / "a.txt", "a");
  ASSERT_EQ(b->CompressPackage(true, true), win::S_OK);
  std::string log = kest::test::ReadFile(fs::path(b->sharingLogger.LogPath().ToUtf8()));
  EXPECT_NE(log.find("10109"), std::string::npos) << log;
  EXPECT_NE(log.find("Bundlewright::::CompressPackage()"), std::string::npos) << log;
}
