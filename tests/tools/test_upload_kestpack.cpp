// kestpack project uploading the sample to the loopback portal, as a person runs it: the
// component registered into the test's own registry, kestpack in a process of its own, signed in
// through a token file of mode 0600. Each upload polls on the real clock (three seconds a
// round), so the portal answers "completed" early.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileapi.h"
#include "platform/registry.h"
#include "tests/portal/TestPortal.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace {

namespace fs = std::filesystem;
using kest::test::PortalItem;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::TestPortal;

fs::path Samples() { return fs::path(KEST_SAMPLES_DIR); }
fs::path TempFolder() { return fs::path(kest::test::U8(win::TempFolder())); }

std::string Quote(const std::string& s) { return kest::tools_test::ShellQuoted(s); }

using kest::tools_test::Kestpack;
using kest::tools_test::Outcome;
using kest::tools_test::RunOptions;

// The names directly inside folder, without what lies deeper. The folder must exist, since the
// iterator throws otherwise.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The private folders packages that are to be uploaded are assembled in.
std::vector<fs::path> TemporaryPackageFolders() {
  // The name must begin with "kest-package-"; finding it further along does not count.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(TempFolder()))
    if (e.is_directory() && e.path().filename().string().rfind("kest-package-", 0) == 0) out.push_back(e.path());
  return out;
}

// Every regular file below root, but `except`, whose bytes hold text.
std::vector<fs::path> FilesHolding(const fs::path& root, const std::string& text, const fs::path& except) {
  std::vector<fs::path> out;
  // Errors in opening or advancing the walk land here and end the loop instead of throwing.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Links are passed over before anything is read. The test that links to the token file would
    // otherwise have the token found a second time under the link's name.
    if (it->is_symlink() || !it->is_regular_file() || it->path() == except) continue;
    if (ReadFile(it->path()).find(text) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

// The messages of the progress display on the terminal, each once in a row.
std::vector<std::string> Phases(const Outcome& r) {
  std::vector<std::string> phases;
  for (const std::string& line : kest::tools_test::DrawnLines(r.err)) {
    if (line.empty() || line[0] != '[') continue;
    // Skips the percent sign and the space after it: a line ending in "40% Compressing package"
    // gives "Compressing package".
    std::string message = line.substr(line.find('%') + 2);
    // Only neighbours are merged, so a message that comes back after another one is listed again.
    if (phases.empty() || phases.back() != message) phases.push_back(message);
  }
  return phases;
}

// Creates the key when it is missing, so it works on the test's fresh registry. The value is
// stored as a DWORD under the current user.
void SetPackagerSwitch(const char16_t* name, win::DWORD value) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix Packager\\Settings", 0, nullptr, 0,
                                 win::KEY_WRITE, nullptr, &key, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExW(key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), sizeof value),
            win::ERROR_SUCCESS);
  win::RegCloseKey(key);
}

// Each test starts with the component registered and a token file in place, and goes through
// Upload, which records every run. TearDown then searches those runs, the scratch files and the
// portal's requests for a leaked token, so a new test gets these checks without asking for them.
class KestpackUpload : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Kestpack({"register"}).status, 0);
    // PackagerLog reads the log this switch turns on, so it has to be set before a test starts its
    // upload.
    SetPackagerSwitch(u"DebugLog", 1);
    // Signed in through a token file only its owner may read.
    kest::test::WriteFile(tokenFile, portal.Token() + "\n");
    // The mode is set explicitly because kestpack refuses a token file others may read, as
    // ARefusedTokenFileSaysWhy shows.
    ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
    ::setenv("KEST_PORTAL_URL", portal.BaseUrl().c_str(), 1);
    ::setenv("KEST_PORTAL_USER", portal.User().c_str(), 1);
    ::setenv("KEST_PORTAL_TOKEN_FILE", tokenFile.c_str(), 1);
    ::unsetenv("KEST_PORTAL_TOKEN");
    ::setenv("KEST_GLOBAL_PROFILE", (settings / "GlobalProfile.ini").c_str(), 1);
    // Taken last, after the registering run, so that a later comparison shows only what the test
    // itself left. Entries that were there before do not matter.
    tempBefore = Entries(TempFolder());
  }

  void TearDown() override {
    // The token is in no file written, in no output, and it only ever went to the portal.
    EXPECT_TRUE(FilesHolding(kest::test::ScratchRoot(), portal.Token(), tokenFile).empty())
        << testing::PrintToString(FilesHolding(kest::test::ScratchRoot(), portal.Token(), tokenFile));
    // Holds the runs made through Upload; a test that calls Kestpack directly is not covered by
    // this search.
    for (const Outcome& r : runs) {
      EXPECT_EQ(r.out.find(portal.Token()), std::string::npos);
      EXPECT_EQ(r.err.find(portal.Token()), std::string::npos);
    }
    // A token sent in the address or the body would have another place than "header" and fail
    // here, even if the portal accepted it.
    for (const auto& request : portal.Requests()) {
      EXPECT_EQ(request.tokenPlace, "header") << request.target;
      EXPECT_TRUE(request.tokenValid) << request.target;
    }
  }

  // The extra options come last, so one of them can repeat an option given here. The case with
  // another user relies on that: its "--user someone.else" follows the fixture's own --user and is
  // the one that counts.
  Outcome Upload(const std::vector<std::string>& options, const RunOptions& run = {}) {
    std::vector<std::string> args = {"project", (Samples() / "City" / "City.tprx").string(), package.string(),
                                     "--upload", "--portal", portal.BaseUrl(), "--user", portal.User()};
    args.insert(args.end(), options.begin(), options.end());
    runs.push_back(Kestpack(args, run));
    return runs.back();
  }

  // KEST_LOCALAPPDATA must be set, since its value goes straight into a path.
  std::string PackagerLog() {
    return ReadFile(fs::path(std::getenv("KEST_LOCALAPPDATA")) / "KEST" / "Package" / "PackagerLog.txt");
  }

  TestPortal portal;
  // Declared before tokenFile and package, whose initial values are built from these folders;
  // members are initialised in the order of their declaration.
  TempDir out, secrets, settings;
  fs::path tokenFile = secrets / "token";
  fs::path package = out / "City.ppkx";
  std::set<std::string> tempBefore;
  std::vector<Outcome> runs;
};

TEST_F(KestpackUpload, UploadsPollsSharesCategorisesAndPrintsTheItemId) {
  // Two answers make kestpack ask twice: the first keeps it polling, the second lets it go on to
  // sharing.
  portal.SetStatusSequence({"processing", "completed"});
  RunOptions terminal;
  // Phases reads the progress display that is drawn on a terminal, so this run needs one.
  terminal.terminal = true;
  Outcome r = Upload({"--folder", "f1", "--groups", "g1,g2", "--public", "--categories", "[\"/Categories/Water\"]",
                      "--summary", "Old town"},
                     terminal);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<PortalItem> items = portal.Items();
  ASSERT_EQ(items.size(), 1u);
  const PortalItem& item = items[0];
  EXPECT_EQ(r.lines.back(), "uploaded item " + item.id);
  EXPECT_EQ(item.type, 23);
  EXPECT_EQ(item.name, "City.ppkx");
  EXPECT_EQ(item.folderId, "f1");
  EXPECT_EQ(item.fields.at("snippet"), "Old town");
  EXPECT_EQ(item.statusQueries, 2u);
  EXPECT_EQ(item.everyone, std::optional<bool>(true));
  // False, not empty: --public also has to say expressly that the item is not shared with the
  // organization alone.
  EXPECT_EQ(item.organization, std::optional<bool>(false));
  EXPECT_EQ(item.groups, "g1,g2");
  ASSERT_TRUE(item.categories.has_value());
  // Both sides are parsed, so spacing in the JSON that was sent makes no difference.
  EXPECT_EQ(nlohmann::json::parse(*item.categories), nlohmann::json::parse(R"(["/Categories/Water"])"));
  std::vector<std::string> operations;
  for (const auto& request : portal.Requests()) operations.push_back(request.operation);
  // The order matters as much as the names: the limits are asked for before anything is sent, and
  // sharing and categories wait until the second status has said "completed".
  EXPECT_EQ(operations, (std::vector<std::string>{"limits", "addItem", "status", "status", "share", "categories"}));

  // The portal got a whole package.
  TempDir received;
  kest::test::WriteFile(received / "City.ppkx", item.bytes);
  // Testing the archive makes 7z read every entry and check it, so a truncated upload would give a
  // status other than 0.
  EXPECT_EQ(kest::test::Run("7z t " + Quote((received / "City.ppkx").string()) + " > /dev/null"), 0);

  // By default no local package stays: not at the path given, not in a temporary folder.
  EXPECT_TRUE(Entries(out.path()).empty());
  EXPECT_EQ(Entries(TempFolder()), tempBefore);

  std::vector<std::string> phases = Phases(r);
  // Gives the place of the first such phase, or phases.size() when there is none, so a missing
  // phase counts as coming after all others.
  auto at = [&](const char* phase) { return std::find(phases.begin(), phases.end(), phase) - phases.begin(); };
  // Needed before the comparison below, which a missing upload phase would pass because its place
  // would be the end.
  ASSERT_LT(at("Uploading package"), static_cast<long>(phases.size())) << testing::PrintToString(phases);
  EXPECT_LT(at("Compressing package"), at("Uploading package"));
  EXPECT_LT(at("Uploading package"), at("Finishing package"));
  // The upload's progress counts the package's bytes against the package's size: it ends at
  // "<size> of <size>".
  std::string last;
  // Each match replaces the one before, so the last progress message stays.
  for (const std::string& phase : phases)
    if (phase.find(" of ") != std::string::npos) last = phase;
  ASSERT_FALSE(last.empty()) << testing::PrintToString(phases);
  // For "5 MB of 5 MB, ..." done is "5 MB", and the message must then start with "5 MB of 5 MB,".
  // Had the count stopped at 4 MB, the expected start would be "4 MB of 4 MB," and would not
  // match.
  const std::string done = last.substr(0, last.find(" of "));
  EXPECT_EQ(last.rfind(done + " of " + done + ",", 0), 0u) << last;

  const std::string log = PackagerLog();
  EXPECT_NE(log.find("Starting upload to Terrix Online\r\n"), std::string::npos);
  EXPECT_NE(log.find("Finished upload, deleted local package\r\n"), std::string::npos);
}

TEST_F(KestpackUpload, AKeptPackageHasTheBytesThePortalReceived) {
  // SetUp already points KEST_GLOBAL_PROFILE at this path, so writing the file before the run is
  // enough to switch the deletion off.
  kest::test::WriteFile(settings / "GlobalProfile.ini", "[Sharing]\nDeleteSDFileAfterUploading=false\n");
  // The portal sends its limit query on to another origin, which must never see the token.
  TestPortal other(TestPortal::Options{portal.User(), portal.Token()});
  portal.Redirect("sharing/rest/portals/self/limits", other.BaseUrl() + "sharing/rest/portals/self/limits");
  Outcome r = Upload({"--share-organization"});
  // The upload succeeds although its limit query is redirected, and the counts at the end show
  // that the redirect was not followed.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(portal.Items().size(), 1u);
  const PortalItem item = portal.Items()[0];
  EXPECT_EQ(item.organization, std::optional<bool>(true));
  EXPECT_EQ(item.everyone, std::optional<bool>(false));

  std::vector<fs::path> folders = TemporaryPackageFolders();
  ASSERT_EQ(folders.size(), 1u);
  // Only the package is kept; the staging folder beside it must be gone.
  EXPECT_EQ(Entries(folders[0]), std::set<std::string>{"City.ppkx"});
  EXPECT_EQ(kest::test::Sha256Hex(ReadFile(folders[0] / "City.ppkx")), item.sha256);
  // The kept package stays in the temporary folder and is not moved to the path given on the
  // command line.
  EXPECT_TRUE(Entries(out.path()).empty());

  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_FALSE(other.TokenEverArrived());
  // Removed by hand because other tests count these folders and expect an exact number.
  fs::remove_all(folders[0]);
}

TEST_F(KestpackUpload, FailedUploadsSayWhyAndWhatTheyKept) {
  struct Case {
    const char* name;
    // Prepares the portal before the upload; the settings it changes are put back at the end of
    // each round.
    std::function<void(TestPortal&)> script;
    std::vector<std::string> options;
    const char* failure;  // the failure line
    bool stageAndPackageStay;
  };
  // The first two are refusals by the portal and leave nothing behind. The third needs nothing
  // from the portal's script, because the failure comes from the user named in the options; there
  // the package and its staging folder both stay.
  const Case cases[] = {
      {"over the portal's limit", [](TestPortal& p) { p.SetUploadLimit(1, 1000); }, {}, "(0x80044102)", false},
      {"processing fails", [](TestPortal& p) { p.SetStatusSequence({"failed"}); }, {}, "(0x80044100)", false},
      {"another user is signed in", [](TestPortal&) {}, {"--user", "someone.else"}, "(0x80004005)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(portal);
    Outcome r = Upload(c.options);
    EXPECT_EQ(r.status, 1);
    // The failure goes to standard error alone, so a script reading the output gets nothing it
    // could take for an item id.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kestpack: project failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
    EXPECT_TRUE(Entries(out.path()).empty());
    std::vector<fs::path> folders = TemporaryPackageFolders();
    if (c.stageAndPackageStay) {
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(Entries(folders[0]), (std::set<std::string>{"City", "City.ppkx"}));
      // kestpack says where they are.
      EXPECT_NE(r.err.find("kestpack: the package is kept: " + (folders[0] / "City.ppkx").string() + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("kestpack: the staging folder is kept: " + (folders[0] / "City").string() + "\n"),
                std::string::npos)
          << r.err;
      // The next round counts the folders again and would otherwise find this one too.
      fs::remove_all(folders[0]);
    } else {
      EXPECT_TRUE(folders.empty());
      EXPECT_EQ(r.err.find("is kept"), std::string::npos) << r.err;
    }
    // One portal serves all the rounds, so a limit or a failing status left in place would decide
    // the next case as well.
    portal.SetUploadLimit(0, 0);
    portal.SetStatusSequence({"completed"});
  }

  // The portal options take a value; a token is never taken from the command line.
  for (const std::vector<std::string>& usage :
       std::vector<std::vector<std::string>>{{"--portal"}, {"--user"}, {"--folder"}, {"--token", "abc"}}) {
    SCOPED_TRACE(usage[0]);
    // The option is put last, so "--portal" has nothing after it that could be taken as its value.
    std::vector<std::string> args = {"project", "a.tprx", "b.ppkx"};
    args.insert(args.end(), usage.begin(), usage.end());
    Outcome r = Kestpack(args);
    // Wrong usage gives 2, while an upload that was tried and failed gives 1.
    EXPECT_EQ(r.status, 2) << r.err;
  }
}

TEST_F(KestpackUpload, ARefusedTokenFileSaysWhy) {
  // The cases run in order and share the token file and the environment, so each spoil starts from
  // what the one before it left.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string why;
  };
  const fs::path link = secrets / "link";
  const Case cases[] = {
      {"others may read it", [&] { ::chmod(tokenFile.c_str(), 0644); },
       "the token file " + tokenFile.string() + " has mode 0644: others may read it; it must be 0600 or 0400"},
      {"a symbolic link", [&] {
         ::chmod(tokenFile.c_str(), 0600);
         // The file behind the link has mode 0600 again, so being a link is the only reason left
         // for the refusal.
         fs::create_symlink(tokenFile, link);
         ::setenv("KEST_PORTAL_TOKEN_FILE", link.c_str(), 1);
       },
       "the token file " + link.string() + " (KEST_PORTAL_TOKEN_FILE) is a symbolic link"},
      {"missing", [&] { ::setenv("KEST_PORTAL_TOKEN_FILE", (secrets / "none").c_str(), 1); },
       "cannot open the token file " + (secrets / "none").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Outcome r = Upload({});
    EXPECT_EQ(r.status, 1);
    // The reason must follow the failure prefix directly, so a message that only mentions it later
    // does not pass.
    EXPECT_NE(r.err.find("kestpack: project failed: " + c.why), std::string::npos) << r.err;
    // Shows that the refusal comes before any item is created on the portal.
    EXPECT_TRUE(portal.Items().empty());
    for (const fs::path& folder : TemporaryPackageFolders()) fs::remove_all(folder);
  }
}

TEST_F(KestpackUpload, AnUploadLoadsTheTransferLibrary) {
  // The counterpart of the lazy load: the same account that shows no transfer library for a
  // local read shows it here.
  RunOptions run;
  // Makes the dynamic loader of glibc report the libraries it loads on standard error, which is
  // where the check below looks.
  run.environment = {{"LD_DEBUG", "files"}};
  Outcome r = Upload({}, run);
  ASSERT_EQ(r.status, 0) << r.err;
  // The name is matched without a version, so a different release of the library still passes.
  EXPECT_NE(r.err.find("libcurl"), std::string::npos);
  ASSERT_EQ(portal.Items().size(), 1u);
}

}  // namespace
