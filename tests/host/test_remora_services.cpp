// The sharing and portal services: the sharing log, global profile strings, JSON files, the
// PNG test, registry flags, package locations, release texts and the portal requests that
// wait for a portal.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/objects/json/JSON.h"
#include "host/portal/PortalAdmin.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/registry.h"
#include "tests/host/test_documents_support.h"

namespace fs = std::filesystem;
using namespace win;
using host::BString;
using host::ServiceUtilities;
using kest::test::Json;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;

namespace {

// Reads a log holding one JSON document per line, with a missing file giving an empty list. The
// loop relies on each entry, the last included, ending in a line break: for "{}\n{}\n" start goes
// 0, 3, 6 and stops at the text's size. A raw line break inside an entry would split it and make
// the parse throw.
std::vector<Json> LogLines(const fs::path& path) {
  std::vector<Json> lines;
  std::string text = fs::exists(path) ? ReadFile(path) : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Codes 3 to 11 are looked up singly, 100 to 104 and 200 to 209 give 11.n and 12.n from the last
// digit, and from 300 to 379 the tens digit counts, so 309 is still "13.0" and 310 is "13.1".
// Everything else tested gives "13.7", including 105, 210 and 380 just past the ranges and a value
// too large for a signed 32-bit integer.
TEST(RemoraServices, ReleaseCodesToVersionTexts) {
  struct Case {
    uint32_t code;
    const char16_t* text;
  } cases[] = {{3, u"9.3"},    {4, u"10.0"},  {5, u"10.1"},  {6, u"10.3"},  {7, u"10.4"},  {11, u"10.8"},
               {100, u"11.0"}, {104, u"11.4"}, {200, u"12.0"}, {209, u"12.9"}, {300, u"13.0"}, {309, u"13.0"},
               {310, u"13.1"}, {370, u"13.7"}, {379, u"13.7"}, {0, u"13.7"},  {2, u"13.7"},  {12, u"13.7"},
               {105, u"13.7"}, {210, u"13.7"}, {380, u"13.7"}, {4000000000u, u"13.7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ServiceUtilities::kestTerrixVersion2String(c.code).u16(), c.text);
  }
}

// A job file is accepted only if it parses, has a non-empty job id and, where it names a log file,
// gives a plain file name as text. A refused file leaves the logger disconnected, and Log then
// returns S_FALSE, which is still a success code, so callers testing with FAILED carry on without
// a log.
TEST(RemoraServices, SharingLoggerWritesOnlyOnceAWellFormedJobFileAcceptedIt) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string info;  // "" for no file
    bool accepted;
    const char* logFile;
  } cases[] = {
      {"no file", "", false, nullptr},
      {"no JSON", "{", false, nullptr},
      {"no job id", R"({"serviceName": "x"})", false, nullptr},
      {"empty job id", R"({"jobId": ""})", false, nullptr},
      {"log file with a folder", R"({"jobId": "j", "logFile": "../escape.txt"})", false, nullptr},
      {"log file dots", R"({"jobId": "j", "logFile": ".."})", false, nullptr},
      {"log file not a text", R"({"jobId": "j", "logFile": 5})", false, nullptr},
      {"default log file", R"({"jobId": "j1", "serviceName": "Parcels"})", true, "SharingLog.txt"},
      {"named log file", R"({"jobId": "j2", "logFile": "job.log", "tags": ["a", "b"], "version": 2})", true, "job.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, since the log is written beside the job file and entries from
    // one case would upset the line count of another.
    fs::path folder = dir / c.name;
    fs::create_directories(folder);
    if (!c.info.empty()) kest::test::WriteFile(folder / "SharingInfo.json", c.info);
    host::CSharingLogger logger;
    host::SharingInfo info;
    // The structure must be initialised first, because refused cases later expect a null job id
    // and clear the same structure.
    host::InitSharingInfo(&info);
    bool ok = ServiceUtilities::InitializeSharingLogger(U16(folder / "SharingInfo.json").c_str(), logger, &info);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(logger.IsConnected(), c.accepted);
    EXPECT_EQ(logger.Log(u"", 1, 3, 10137u, nullptr, false, u"Bundlewright::PackageProject()"), c.accepted ? S_OK : S_FALSE);
    if (c.accepted) {
      auto lines = LogLines(folder / c.logFile);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["code"], 10137);
      EXPECT_EQ(lines[0]["status"], 3);
      EXPECT_EQ(lines[0]["source"], "Bundlewright::PackageProject()");
      EXPECT_NE(info.jobId, nullptr);
      // The structure holds the full path of the log, not the bare name from the job file.
      EXPECT_EQ(std::u16string(info.logFile), U16(folder / c.logFile));
    } else {
      EXPECT_EQ(info.jobId, nullptr);
    }
    // Clearing must work for accepted and refused cases alike, and it resets the pointers to null.
    host::ClearSharingInfo(&info);
    EXPECT_EQ(info.jobId, nullptr);
    EXPECT_EQ(info.tags, nullptr);
    // Seen from the case's folder, "../escape.txt" would land directly in dir, so that is where
    // its absence is checked.
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  }
}

// Log takes either a message text or a numeric code. A text entry carries no "code" field and a
// null detail leaves out "detail", so readers of the log must test for both fields before using
// them.
TEST(RemoraServices, SharingLogEntriesAndReset) {
  TempDir dir;
  kest::test::WriteFile(dir / "SharingInfo.json", R"({"jobId": "job-7"})");
  host::CSharingLogger logger;
  // The structure is optional: with null the logger still connects.
  ASSERT_TRUE(ServiceUtilities::InitializeSharingLogger(U16(dir / "SharingInfo.json").c_str(), logger, nullptr));
  EXPECT_EQ(logger.Log(u"Parcels", 1, host::kSharingStatusFailure, u"line one\nline \"two\"", u"detail", true,
                       u"Bundlewright::PackageLayers()"),
            S_OK);
  EXPECT_EQ(logger.Log(u"", 4, 3, 10109u, nullptr, false, u"Bundlewright::::CompressPackage()"), S_OK);
  // Reset disconnects the logger, so the next Log returns S_FALSE and adds nothing; the two
  // earlier entries stay in the file.
  logger.Reset();
  EXPECT_EQ(logger.Log(u"", 1, 3, 10148u, nullptr, true, u"after reset"), S_FALSE);
  auto lines = LogLines(dir / "SharingLog.txt");
  ASSERT_EQ(lines.size(), 2u);  // a message with line breaks stays one entry
  EXPECT_EQ(lines[0]["job"], "job-7");
  EXPECT_EQ(lines[0]["name"], "Parcels");
  EXPECT_EQ(lines[0]["message"], "line one\nline \"two\"");
  EXPECT_FALSE(lines[0].contains("code"));
  EXPECT_EQ(lines[0]["flag"], true);
  EXPECT_EQ(lines[1]["type"], 4);
  EXPECT_EQ(lines[1]["code"], 10109);
  EXPECT_FALSE(lines[1].contains("detail"));
}

TEST(RemoraServices, GlobalProfileStringsComeFromTheSettingsFile) {
  TempDir dir;
  // Without a file every key gives its default.
  ::setenv("KEST_GLOBAL_PROFILE", (dir / "none.ini").c_str(), 1);
  // The default here differs from the "FALSE" written below, so the two sources can't be confused.
  EXPECT_EQ(ServiceUtilities::GetGlobalProfileString(u"Sharing", u"DeleteSDFileAfterUploading", u"true").u16(), u"true");
  // The same key stands in two sections, so a lookup that ignored sections would find "other"
  // first. Section and key match regardless of case and surrounding blanks, and the value loses
  // its blanks and "\r" but keeps its case. "Empty=" counts as present and gives an empty text
  // instead of the default, while the "#" line is skipped.
  kest::test::WriteFile(dir / "profile.ini",
                        "; settings\n[Other]\nDeleteSDFileAfterUploading = other\n[ sharing ]\n"
                        "deletesdfileafteruploading =  FALSE  \r\nEmpty=\n# Commented = x\n");
  ::setenv("KEST_GLOBAL_PROFILE", (dir / "profile.ini").c_str(), 1);
  // The variable is consulted again on a later call: it named another file at the first lookup,
  // and the new path takes effect at once.
  EXPECT_EQ(ServiceUtilities::GlobalProfilePath().u16(), U16(dir / "profile.ini"));
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {{u"Sharing", u"DeleteSDFileAfterUploading", u"FALSE"},
               {u"Other", u"DeleteSDFileAfterUploading", u"other"},
               {u"Sharing", u"Empty", u""},
               {u"Sharing", u"Commented", u"default"},
               {u"Missing", u"DeleteSDFileAfterUploading", u"default"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.key));
    EXPECT_EQ(ServiceUtilities::GetGlobalProfileString(c.section, c.key, u"default").u16(), c.value);
  }
  // The default location lies below the local application data folder.
  ::unsetenv("KEST_GLOBAL_PROFILE");
  // KEST_LOCALAPPDATA must be set before this test runs, because a path can't be built from a null
  // pointer.
  fs::path local = std::getenv("KEST_LOCALAPPDATA");
  EXPECT_EQ(ServiceUtilities::GlobalProfilePath().u16(), U16(local / "KEST" / "Settings" / "GlobalProfile.ini"));
}

TEST(RemoraServices, DownloadAndUnpackingLocations) {
  TempDir dir;
  fs::path local = std::getenv("KEST_LOCALAPPDATA");
  ::setenv("KEST_GLOBAL_PROFILE", (dir / "profile.ini").c_str(), 1);
  // Only the download location is configured, so the unpacking types show their defaults below the
  // local folder. The trailing slash is there on purpose: the result is expected without it.
  kest::test::WriteFile(dir / "profile.ini", "[PackageLocations]\nLocationTypeDownload = " + (dir / "dl/").string() + "\n");
  struct Case {
    const char16_t* type;
    HRESULT hr;
    fs::path path;
  } cases[] = {
      {u"LocationTypeUnpacking", S_OK, local / "KEST" / "Packages"},
      {u"LocationTypeUnpackingPPKX", S_OK, local / "KEST" / "ProjectPackages"},
      {u"locationtypeunpackingppkx", S_OK, local / "KEST" / "ProjectPackages"},
      {u"LocationTypeDownload", S_OK, dir / "dl"},
      {u"LocationTypeSomewhere", E_INVALIDARG, {}},
  };
  // Type names match regardless of case, and an unknown type is refused with E_INVALIDARG instead
  // of falling back to some folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.type));
    BString path;
    EXPECT_EQ(ServiceUtilities::GetDownloadAndUnpackingLocation(c.type, path.put()), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(path.view(), U16(c.path));
    }
  }
  // The type is valid here, so the missing output pointer alone causes the error.
  EXPECT_EQ(ServiceUtilities::GetDownloadAndUnpackingLocation(u"LocationTypeUnpacking", nullptr), E_POINTER);
  ::unsetenv("KEST_GLOBAL_PROFILE");
}

TEST(RemoraServices, JsonFilesRoundTrip) {
  TempDir dir;
  ComPtr<host::IJSONObject> object;
  ASSERT_EQ(CoCreate(host::CLSID_JSONObject, &object), S_OK);
  // The "ß" lies outside ASCII, so the round trip also covers the conversion between UTF-16 and
  // the file's encoding.
  object->AddString(u"name", u"Straße");
  object->AddInteger(u"count", 3);
  ASSERT_EQ(ServiceUtilities::WriteJSONToFile(object.get(), U16(dir / "a.json").c_str()), S_OK);
  auto back = ServiceUtilities::ReadJSONFile(U16(dir / "a.json").c_str());
  ASSERT_TRUE(back);
  BString name;
  back->GetString(u"name", name.put());
  EXPECT_EQ(name.view(), u"Straße");
  // Reading the file with the tests' own parser as well keeps matching mistakes in the writer and
  // the reader from cancelling out.
  EXPECT_EQ(kest::test::ReadJson(dir / "a.json")["count"], 3);

  // These three bytes are the UTF-8 byte order mark, which the reader has to skip before parsing.
  kest::test::WriteFile(dir / "bom.json", "\xEF\xBB\xBF{\"x\": 1}");
  // A list is valid JSON, but the reader returns an object, so any other top-level value gives
  // null, just as a broken or missing file does.
  kest::test::WriteFile(dir / "list.json", "[1]");
  kest::test::WriteFile(dir / "broken.json", "{");
  EXPECT_TRUE(ServiceUtilities::ReadJSONFile(U16(dir / "bom.json").c_str()));
  EXPECT_FALSE(ServiceUtilities::ReadJSONFile(U16(dir / "list.json").c_str()));
  EXPECT_FALSE(ServiceUtilities::ReadJSONFile(U16(dir / "broken.json").c_str()));
  EXPECT_FALSE(ServiceUtilities::ReadJSONFile(U16(dir / "none.json").c_str()));
  EXPECT_EQ(ServiceUtilities::WriteJSONToFile(nullptr, U16(dir / "b.json").c_str()), E_POINTER);
  // Missing folders are not created on the way; the write fails.
  EXPECT_TRUE(FAILED(ServiceUtilities::WriteJSONToFile(object.get(), U16(dir / "no" / "such" / "b.json").c_str())));
}

TEST(RemoraServices, PngBySignature) {
  TempDir dir;
  // The eight signature bytes decide, not the file's extension. "named.png" has the right name but
  // GIF content, and "short.png" stops after four matching bytes, so a partial match must not be
  // enough.
  kest::test::WriteFile(dir / "real.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  kest::test::WriteFile(dir / "named.png", "GIF89a....");
  kest::test::WriteFile(dir / "short.png", "\x89PNG");
  EXPECT_TRUE(ServiceUtilities::IsPNGFormat(U16(dir / "real.png").c_str()));
  EXPECT_FALSE(ServiceUtilities::IsPNGFormat(U16(dir / "named.png").c_str()));
  EXPECT_FALSE(ServiceUtilities::IsPNGFormat(U16(dir / "short.png").c_str()));
  EXPECT_FALSE(ServiceUtilities::IsPNGFormat(U16(dir / "none.png").c_str()));
  EXPECT_TRUE(ServiceUtilities::IsPNGFormat(U16(kest::test::SamplesDir() / "data" / "elevation.png").c_str()));
}

TEST(RemoraServices, RegistryFlags) {
  // A fresh registry keeps values set elsewhere from turning on a flag that is expected to be
  // missing. The first check below also runs before the settings key exists, which must read as
  // off.
  kest::test::UseFreshRegistry();
  EXPECT_FALSE(ServiceUtilities::CheckRegistryFlag(u"AllowUpdateCapabilities"));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  auto setDword = [&](const char16_t* name, DWORD v) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  };
  auto setText = [&](const char16_t* name, const std::u16string& v) {
    // The registry counts bytes, not characters, and the terminator is included: "TRUE" takes (4 +
    // 1) * 2 = 10.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
  };
  setDword(u"One", 1);
  setDword(u"Zero", 0);
  setDword(u"Two", 2);
  setText(u"TextTrue", u"TRUE");
  setText(u"TextOne", u"1");
  setText(u"TextNo", u"no");
  RegCloseKey(key);
  struct Case {
    const char16_t* name;
    bool on;
  } cases[] = {{u"One", true}, {u"one", true}, {u"Zero", false}, {u"Two", true}, {u"TextTrue", true},
               {u"TextOne", true}, {u"TextNo", false}, {u"Missing", false}};
  // A number is on when it is not zero, so 2 counts as well; a text is on for "TRUE" or "1" and
  // off for "no". Value names match regardless of case, and a missing value is off.
  for (const auto& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.name));
    EXPECT_EQ(ServiceUtilities::CheckRegistryFlag(c.name), c.on);
  }
}

// Without a signed-in portal every portal-facing operation fails, and each is recorded.
TEST(RemoraServices, PortalOperationsAreRecordedAndFailWithoutAPortal) {
  // The record outlives single calls and is shared, so it must be emptied first for the count of
  // four below to hold.
  host::ClearRecordedPortalRequests();
  EXPECT_TRUE(FAILED(ServiceUtilities::UpdateCategories(u"https://portal.invalid", u"item1", u"[\"/Categories/A\"]")));
  // Both texts start filled, so an empty url afterwards shows that the failing call cleared its
  // output and did not merely leave it alone.
  BString url = u"left", second = u"left";
  EXPECT_FALSE(ServiceUtilities::CreateServiceDataURL(u"https://portal.invalid", u"item1", url.put(), second.put()));
  EXPECT_TRUE(url.IsEmpty());
  ComPtr<IUnknown> connection;
  EXPECT_FALSE(ServiceUtilities::GetMessageConnection(u"https://portal.invalid", u"", connection.put()));
  EXPECT_FALSE(connection);
  // The administration object exists, but administers nobody until someone signs in.
  ComPtr<host::IPvnServerObjectAdmin> admin = ComPtr<host::IPvnServerObjectAdmin>::Attach(
      ServiceUtilities::GetPvnServerObjectAdmin(nullptr));
  ASSERT_TRUE(admin);
  BString user;
  // S_FALSE says that there is no user without reporting an error, so a caller checking only for
  // failure has to look at the text too.
  EXPECT_EQ(admin->get_UserName(user.put()), win::S_FALSE);
  auto requests = host::RecordedPortalRequests();
  // Each of the four service calls above left one entry, in call order, even though three of them
  // failed. Asking the administration object for its user adds none.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].operation, u"UpdateCategories");
  // Arguments are recorded as passed, so the category list stays one JSON text and is not split
  // up.
  EXPECT_EQ(requests[0].arguments, (std::vector<std::u16string>{u"https://portal.invalid", u"item1", u"[\"/Categories/A\"]"}));
  EXPECT_EQ(requests[3].operation, u"GetPvnServerObjectAdmin");
}

}  // namespace
