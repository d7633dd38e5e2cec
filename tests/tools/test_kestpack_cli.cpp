// kestpack's conventions as a person meets them, each run a process of its own: help, version,
// usage errors and their exit statuses; the table of bad inputs (each with its status, the file
// named in the message, and nothing left behind); the registry verbs; interrupts; and the proof
// that reading a local package never loads the transfer library.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;
using kest::tools_test::Entries;
using kest::tools_test::Kestpack;
using kest::tools_test::Outcome;
using kest::tools_test::RunOptions;
using kest::tools_test::ScratchTree;

// The samples folder is compiled in through KEST_SAMPLES_DIR, so the tests find it from any
// working directory.
fs::path Samples() { return fs::path(KEST_SAMPLES_DIR); }
std::string SampleProject() { return (Samples() / "City" / "City.tprx").string(); }

// Needed for paths spliced into a command line for kest::test::Run, where a space or quote would
// otherwise split or end the word. Arguments given to Kestpack as a vector are passed without it.
std::string Quote(const std::string& s) { return kest::tools_test::ShellQuoted(s); }

// A small project of one map and one layer whose data file is given by path (relative to the
// project's folder).
std::string OneLayerProject(const std::string& dataPath) {
  // dataPath goes between the two raw strings as it stands, with no JSON escaping, so callers must
  // pass a path free of quotes and backslashes. The map and layer URIs each appear twice and must
  // stay equal, since they tie the item to the map and the map to the layer. The names Roads and
  // Downtown are also expected in the message for a missing data source.
  return R"({"type": "KestProject",
  "maps": [{"uri": "kest:map/downtown", "name": "Downtown", "layers": ["kest:layer/roads"]}],
  "definitions": [{"uri": "kest:layer/roads", "type": "layer", "kind": "feature", "name": "Roads",
                   "dataSource": {"path": ")" +
         dataPath + R"("}}],
  "items": [{"type": "Map", "name": "Downtown", "map": "kest:map/downtown"}]})";
}

// Each test starts with a successful run of the register verb, so no test depends on another
// having run first.
class KestpackCli : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a failed registration shows up
  // once, here, and not as a string of later mismatches.
  void SetUp() override { ASSERT_EQ(Kestpack({"register"}).status, 0); }
};

// The help test looks up each of these in the general help and then asks for its own help in four
// ways; a new verb gets that coverage only when it is added here.
const char* const kVerbs[] = {"project", "map",   "locator", "task",     "model",      "tiles",    "offline",
                              "add-locators", "sd-info", "schema", "rebuild", "info", "unpack", "register",
                              "unregister", "registry", "create"};

TEST_F(KestpackCli, HelpAndVersionGoToStandardOutputAndExitZero) {
  std::string first;
  // A pipeline's status is that of its last command, so the zero here is head's. The exit status
  // of kestpack itself is checked by the runs below.
  ASSERT_EQ(kest::test::Run(Quote((kest::test::BuildBinDir() / "kestpack").string()) + " --help | head -1", &first), 0);
  EXPECT_EQ(first, "usage: kestpack [--version] [--help] VERB [OPTIONS] [ARGUMENTS]\n");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    Outcome r = Kestpack(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The line break and two spaces before the verb, and the space after it, pin the match to the
    // start of a listing line. Without them "info" would be found inside "sd-info".
    for (const char* verb : kVerbs) EXPECT_NE(r.out.find(std::string("\n  ") + verb + " "), std::string::npos) << verb;
  }
  for (const char* verb : kVerbs) {
    // The last form shows that help wins over the argument count: "info a.ppkx b.ppkx" is a usage
    // error in the next test, yet info with six arguments and --help must exit with 0.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {verb, "--help"}, {verb, "-h"}, {"help", verb}, {verb, "a", "b", "c", "d", "e", "f", "--help"}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      Outcome r = Kestpack(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      ASSERT_FALSE(r.lines.empty());
      // rfind with position 0 can match only at the start of the string, so this is a "begins
      // with" test; the same idiom is used on error texts further down.
      EXPECT_EQ(r.lines[0].rfind(std::string("usage: kestpack ") + verb, 0), 0u) << r.lines[0];
    }
  }

  Outcome version = Kestpack({"--version"});
  EXPECT_EQ(version.status, 0);
  // Fatal on purpose, because both lines are indexed below.
  ASSERT_EQ(version.lines.size(), 2u) << version.out;
  EXPECT_TRUE(std::regex_match(version.lines[0], std::regex(R"(kestpack \d+\.\d+\.\d+)"))) << version.lines[0];
  // substr(9) drops "kestpack " (eight letters and a space), so "kestpack 1.2.3" must be followed
  // by "component 1.2.3 (...)": program and component have to report the same version. canonical
  // resolves symbolic links, so the path printed has to be the resolved one.
  EXPECT_EQ(version.lines[1],
            "component " + version.lines[0].substr(9) + " (" +
                fs::canonical(kest::test::BuildLibDir() / "libkestGeoprocessing.so").string() + ")");
}

TEST_F(KestpackCli, WrongUsageExitsWithTwoAndSaysWhy) {
  // One wrong command line and the complete first line expected on standard error.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "kestpack: no verb given"},
      {{"frobnicate"}, "kestpack: unknown verb frobnicate"},
      {{"--frobnicate"}, "kestpack: unknown option --frobnicate"},
      {{"info", "--bogus", "x.ppkx"}, "kestpack: unknown option --bogus"},
      {{"info"}, "kestpack: missing arguments for info"},
      {{"info", "a.ppkx", "b.ppkx"}, "kestpack: too many arguments for info: b.ppkx"},
      {{"unpack"}, "kestpack: missing arguments for unpack"},
      {{"project", "only.tprx"}, "kestpack: missing arguments for project"},
      {{"project", "a.tprx", "b.ppkx", "--summary"}, "kestpack: --summary takes TEXT"},
      {{"project", "a.tprx", "b.ppkx", "--token", "abc"}, "kestpack: unknown option --token"},
      {{"register", "extra"}, "kestpack: too many arguments for register: extra"},
      {{"create"}, "kestpack: missing arguments for create"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = Kestpack(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The added line break makes the whole first line count: "missing arguments for info" followed
    // by more words would not pass. The usage text is then looked for anywhere in the output.
    EXPECT_EQ(r.err.rfind(c.message + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: kestpack"), std::string::npos) << r.err;
  }
  // "--" ends the options: what follows is an argument, even when it begins with "-".
  TempDir dir;
  // The file is named relative to this folder while the message must give the absolute path.
  // Status 1 and not 2 shows that "-odd.ppkx" was taken as an argument and the failure came from
  // looking for the file.
  RunOptions inDir;
  inDir.workingDirectory = dir.path();
  Outcome r = Kestpack({"info", "--", "-odd.ppkx"}, inDir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestpack: info failed: package not found: " + (dir / "-odd.ppkx").string() + " (0x80070002)\n");
}

TEST_F(KestpackCli, BadInputsFailBeforeAnyWorkNamingTheFileAndLeaveNothingBehind) {
  TempDir work;
  const fs::path w = work.path();
  fs::create_directories(w / "out");
  // A folder with a project's extension, so that the name alone gives no reason to refuse it;
  // dir.ppkx below does the same for an output path.
  fs::create_directories(w / "folder.tprx");
  fs::create_directories(w / "out" / "dir.ppkx");
  fs::create_directories(w / "ro");
  // Mode 0555 lets the folder be listed and entered but takes away write permission.
  ASSERT_EQ(::chmod((w / "ro").c_str(), 0555), 0);
  WriteFile(w / "empty.tprx", "");
  WriteFile(w / "bad.tprx", "{\"type\": \"KestProject\", \"maps\": [");
  fs::create_directories(w / "lost" / "Downtown");
  // The project sits one level down, so "../data/roads.geojson" resolves to
  // lost/data/roads.geojson, which is not created. The message must show both the path as written
  // and the place it led to.
  WriteFile(w / "lost" / "Downtown" / "Lost.tprx", OneLayerProject("../data/roads.geojson"));
  WriteFile(w / "notes.txt", "just some notes\n");
  WriteFile(w / "text.ppkx", "not an archive at all\n");
  WriteFile(w / "empty.ppkx", "");
  // Zipped from inside the City folder so the entry is plain "City.tprx". The result is a valid
  // archive under a package's name, which gets it past the archive check and leaves the absent
  // item file as the reason to fail.
  ASSERT_EQ(kest::test::Run("cd " + Quote((Samples() / "City").string()) + " && zip -qr " +
                            Quote((w / "plain.ppkx").string()) + " City.tprx"),
            0);
  // These bytes are no archive, so the later 7z test can succeed only if the file was really
  // replaced.
  WriteFile(w / "out" / "old.ppkx", "the bytes of an earlier package");

  // One run against the shared folder w. With status 1 the failure line is matched against named;
  // with status 2 named is not read and stays empty.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string named;       // in the failure line
    std::string changed = "";  // the one entry the run may add or change below w
  };
  const std::string out = (w / "out").string();
  // The cases run in order on the same files, so each relies on the earlier ones having left w as
  // it was. Many of them aim at out/x.ppkx, which must not exist after any of them.
  const Case cases[] = {
      {"a missing project", {"project", (w / "missing.tprx").string(), out + "/x.ppkx"}, 1,
       "project not found: " + (w / "missing.tprx").string()},
      {"a folder as the project", {"project", (w / "folder.tprx").string(), out + "/x.ppkx"}, 1,
       "project is a folder, not a file: " + (w / "folder.tprx").string()},
      {"an empty project file", {"project", (w / "empty.tprx").string(), out + "/x.ppkx"}, 1,
       (w / "empty.tprx").string()},
      {"malformed JSON", {"project", (w / "bad.tprx").string(), out + "/x.ppkx"}, 1, (w / "bad.tprx").string()},
      {"a missing data source", {"project", (w / "lost" / "Downtown" / "Lost.tprx").string(), out + "/x.ppkx"}, 1,
       "data source not found: ../data/roads.geojson (layer \"Roads\" of Downtown), looked for at " +
           (w / "lost" / "data" / "roads.geojson").string()},
      {"an output folder that does not exist", {"project", SampleProject(), (w / "nowhere" / "x.ppkx").string()}, 1,
       "the output folder does not exist: " + (w / "nowhere").string()},
      {"an output path that is a folder", {"project", SampleProject(), out + "/dir.ppkx"}, 1,
       "the package path is a folder: " + out + "/dir.ppkx"},
      {"a read-only output folder", {"project", SampleProject(), (w / "ro" / "x.ppkx").string()}, 1,
       "the output folder is read-only: " + (w / "ro").string()},
      {"a package of another kind's extension", {"project", SampleProject(), out + "/City.zip"}, 1,
       "a project package must end in .ppkx, or the package cannot be read back: " + out + "/City.zip"},
      {"an existing output is replaced", {"project", SampleProject(), out + "/old.ppkx"}, 0, "", "out/old.ppkx"},
      {"info of a text file", {"info", (w / "notes.txt").string()}, 1,
       "not a package or item file (its extension is none of theirs): " + (w / "notes.txt").string()},
      {"info of text in a package's name", {"info", (w / "text.ppkx").string()}, 1,
       "not a 7z or zip archive: " + (w / "text.ppkx").string()},
      {"info of an empty file", {"info", (w / "empty.ppkx").string()}, 1,
       "the file is empty, not a package: " + (w / "empty.ppkx").string()},
      {"info of a plain zip", {"info", (w / "plain.ppkx").string()}, 1,
       "the archive holds no item file (kestinfo/item.pkinfo): " + (w / "plain.ppkx").string()},
      {"info of a folder", {"info", out}, 1, "package is a folder, not a file: " + out},
      {"unpack of a text file", {"unpack", (w / "notes.txt").string(), out}, 1, (w / "notes.txt").string()},
      {"unpack of text in a package's name", {"unpack", (w / "text.ppkx").string(), out}, 1,
       "not a 7z or zip archive: " + (w / "text.ppkx").string()},
      {"unpack of an empty file", {"unpack", (w / "empty.ppkx").string(), out}, 1,
       "the file is empty, not a package: " + (w / "empty.ppkx").string()},
      {"unpack of a plain zip", {"unpack", (w / "plain.ppkx").string(), out}, 1,
       "the archive holds no item file (kestinfo/item.pkinfo): " + (w / "plain.ppkx").string()},
      {"unpack into a file", {"unpack", (w / "plain.ppkx").string(), (w / "notes.txt").string()}, 1,
       "not a folder: " + (w / "notes.txt").string()},
      {"an unknown verb", {"frobnicate", (w / "notes.txt").string()}, 2, ""},
      {"an unknown option", {"project", SampleProject(), out + "/x.ppkx", "--colour"}, 2, ""},
      {"a missing argument", {"project", SampleProject()}, 2, ""},
  };
  // Snapshots cover the whole scratch root and not only w, so a staging folder dropped elsewhere
  // below it is noticed too.
  const fs::path scratch = kest::test::ScratchRoot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> before = ScratchTree(scratch);
    Outcome r = Kestpack(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::set<std::string> after = ScratchTree(scratch);
    // Snapshot entries are relative to the scratch root while c.changed is relative to w, hence
    // the conversion.
    const std::string changed = c.changed.empty() ? "" : fs::relative(w / c.changed, scratch).string();
    // Erased from both sets because the permitted entry may be in either: out/old.ppkx is there
    // before and after, while a new file would be only in the second.
    before.erase(changed);
    after.erase(changed);
    EXPECT_EQ(after, before) << "left behind or removed";
    // A successful run must be silent on standard error and leave an archive that 7z can test
    // without error; the failure checks below do not apply to it.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(kest::test::Run("7z t " + Quote((w / c.changed).string()) + " > /dev/null"), 0);
      continue;
    }
    EXPECT_EQ(r.out, "");
    // Usage errors have no "failed" line or code, so they leave the loop before the pattern is
    // tried.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: kestpack"), std::string::npos) << r.err;
      continue;
    }
    // "kestpack: <verb> failed: <what, naming the file> (0x........)", one line.
    std::smatch m;
    // The dot does not match a line break in this regex grammar and the pattern must cover the
    // whole text, so a message spread over two lines fails. It is fatal because m is read right
    // after.
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex("kestpack: (\\w+) failed: (.*) \\((0x[0-9A-F]{8})\\)\n")))
        << r.err;
    EXPECT_EQ(m[1].str(), c.args[0]);
    // A substring is enough, since some cases, such as the empty project and the malformed JSON,
    // fix only the path and leave the wording open.
    EXPECT_NE(m[2].str().find(c.named), std::string::npos) << r.err;
  }
  ::chmod((w / "ro").c_str(), 0755);
}

TEST_F(KestpackCli, RegistrySetAndDeleteTheSettingsOfTheDocs) {
  const std::string key = "HKCU\\SOFTWARE\\KEST\\Terrix Packager\\Settings";
  // A value to set and how it must be shown; the same text serves for the reply to set and for the
  // key's listing.
  struct Case {
    std::vector<std::string> set;  // NAME TYPE VALUE
    std::string listed;            // its line in the listing
  };
  // What is typed and what is listed may differ: "qword" with 0x10 comes back as REG_QWORD and 16.
  // In the REG_MULTI_SZ row the C++ escape yields a backslash and a zero digit, not a null
  // character, so the list separator travels as two plain characters.
  const Case cases[] = {
      {{"DebugLog", "REG_DWORD", "1"}, key + " | DebugLog | REG_DWORD | 1"},
      {{"Big", "qword", "0x10"}, key + " | Big | REG_QWORD | 16"},
      {{"Name", "REG_SZ", "a b"}, key + " | Name | REG_SZ | a b"},
      {{"Path", "REG_EXPAND_SZ", "%HOME%/x"}, key + " | Path | REG_EXPAND_SZ | %HOME%/x"},
      {{"List", "REG_MULTI_SZ", "one\\0two"}, key + " | List | REG_MULTI_SZ | one\\0two"},
      {{"Bytes", "REG_BINARY", "00ff10"}, key + " | Bytes | REG_BINARY | 00ff10"},
      {{"(default)", "REG_SZ", "d"}, key + " | (default) | REG_SZ | d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set[0]);
    Outcome r = Kestpack({"registry", "set", key, c.set[0], c.set[1], c.set[2]});
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing whole vectors also demands that the reply is this one line and nothing more.
    EXPECT_EQ(r.lines, std::vector<std::string>{"set " + c.listed});
  }
  // A separate process reads all the values at once, which shows that they outlive the runs that
  // set them and do not overwrite one another.
  Outcome listing = Kestpack({"registry", key});
  ASSERT_EQ(listing.status, 0) << listing.err;
  for (const Case& c : cases) EXPECT_NE(listing.out.find(c.listed + "\n"), std::string::npos) << c.listed;

  // The setting works: DebugLog on writes the packager log.
  TempDir out;
  // This has to come before the delete below, while DebugLog is still 1.
  ASSERT_EQ(Kestpack({"project", SampleProject(), (out / "City.ppkx").string()}).status, 0);
  // The path is built from this test process's own KEST_LOCALAPPDATA, so the check holds only if
  // the kestpack run used the same value.
  EXPECT_TRUE(fs::is_regular_file(fs::path(std::getenv("KEST_LOCALAPPDATA")) / "KEST" / "Package" / "PackagerLog.txt"));

  // With a name after the key only that value is deleted; without one, as in the last step of this
  // test, the key itself goes.
  Outcome deleted = Kestpack({"registry", "delete", key, "DebugLog"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.lines, std::vector<std::string>{"deleted " + key + " | DebugLog"});
  EXPECT_EQ(Kestpack({"registry", key}).out.find("DebugLog"), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 1 is for a well-formed request whose key or value is absent, 2 for a request that is
  // malformed or not allowed. The first row relies on DebugLog having just been deleted.
  // 4294967296 is 2^32, one more than 32 bits can hold; "abc" has three digits, which do not pair
  // up into bytes; and "--" lets -1 arrive as a value instead of an option.
  const Refusal refusals[] = {
      {{"registry", "delete", key, "DebugLog"}, 1, "kestpack: registry failed: no value DebugLog in " + key},
      {{"registry", "delete", "HKCU"}, 2, "kestpack: a whole root is never deleted"},
      {{"registry", "set", key, "X", "REG_WORD", "1"}, 2, "kestpack: unknown value type REG_WORD"},
      {{"registry", "set", key, "X", "REG_DWORD", "--", "-1"}, 2, "kestpack: REG_DWORD takes a whole number"},
      {{"registry", "set", key, "X", "REG_DWORD", "4294967296"}, 2, "kestpack: REG_DWORD takes a whole number"},
      {{"registry", "set", key, "X", "REG_BINARY", "abc"}, 2, "kestpack: REG_BINARY takes hexadecimal digits"},
      {{"registry", "set", "HKXX\\A", "X", "REG_SZ", "1"}, 2, "kestpack: unknown registry root"},
      {{"registry", "set", key, "X", "REG_SZ"}, 2, "kestpack: registry set takes KEY NAME TYPE VALUE"},
      {{"registry", "HKCU\\No\\Such\\Key"}, 1, "kestpack: registry failed: no such key: HKCU\\No\\Such\\Key"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.message);
    Outcome r = Kestpack(c.args);
    EXPECT_EQ(r.status, c.status);
    // Only the beginning is compared, with no line break added, so a code or usage text may follow
    // the message.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }

  // A key goes with everything below it.
  ASSERT_EQ(Kestpack({"registry", "set", key + "\\PPKX", "IncludeQDX", "REG_DWORD", "0"}).status, 0);
  // The key was written with backslashes and is deleted with forward slashes, so both spellings
  // must reach the same key. This is the parent of Settings, so Settings and its PPKX subkey have
  // to go with it.
  Outcome gone = Kestpack({"registry", "delete", "HKCU/SOFTWARE/KEST/Terrix Packager"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(Kestpack({"registry", key}).status, 1);
}

// A project whose data file takes a while to package: 48 MiB that do not compress.
fs::path SlowProject(const fs::path& folder) {
  fs::create_directories(folder / "data");
  std::ofstream data(folder / "data" / "big.bin", std::ios::binary);
  // A fixed seed gives the same bytes on every run, and random bytes leave a compressor nothing to
  // shorten.
  std::mt19937_64 rng(7);
  // 65536 words of 8 bytes are 512 KiB, and 96 such blocks make the 48 MiB.
  std::vector<uint64_t> block(1 << 16);
  for (int i = 0; i < 96; ++i) {
    for (uint64_t& v : block) v = rng();
    data.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  // Closed here so that buffered bytes are on disk before kestpack, a separate process, reads the
  // file.
  data.close();
  WriteFile(folder / "Slow.tprx", OneLayerProject("data/big.bin"));
  return folder / "Slow.tprx";
}

TEST_F(KestpackCli, AnInterruptCancelsTheCallAndLeavesNoStagingFolderOrPackage) {
  TempDir source;
  const fs::path project = SlowProject(source.path());
  // The statuses follow the shell convention of 128 plus the signal number: SIGINT is 2, giving
  // 130, and SIGTERM is 15, giving 143. The project is built once and shared, while each signal
  // gets a fresh output folder.
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    TempDir out;
    RunOptions run;
    // Interrupted as soon as the staging folder exists: in the middle of the work.
    run.whileRunning = [&, signal = signal](pid_t pid, const std::function<std::string()>&) {
      while (Entries(out.path()).empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      ::kill(pid, signal);
    };
    Outcome r = Kestpack({"project", project.string(), (out / "Slow.ppkx").string()}, run);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kestpack: project interrupted"), std::string::npos) << r.err;
    // The wait above saw an entry here, so an empty folder now means it was removed again and not
    // that the run never got that far.
    EXPECT_EQ(Entries(out.path()), std::vector<std::string>{}) << "no staging folder, no package";
  }
}

TEST_F(KestpackCli, ASecondInterruptEndsTheProcessAtOnce) {
  TempDir source, out;
  const fs::path project = SlowProject(source.path());
  RunOptions run;
  run.whileRunning = [&](pid_t pid, const std::function<std::string()>& errors) {
    while (Entries(out.path()).empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGINT);
    // Pending signals of the same kind merge into one, so a second SIGINT sent too soon could be
    // lost in the first. The notice on standard error shows that the first was handled.
    while (errors().find("interrupt again") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGINT);
  };
  Outcome r = Kestpack({"project", project.string(), (out / "Slow.ppkx").string()}, run);
  // Nothing is asserted about the output folder, unlike after a single interrupt: ending at once
  // leaves no promise of cleaning up.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kestpack: stopping; interrupt again to end at once"), std::string::npos) << r.err;
}

// The dynamic loader's own account of the files it maps (LD_DEBUG=files, on standard error).
std::string LoadedFiles(const std::vector<std::string>& args) {
  // The loader's report shares standard error with kestpack's own messages, so callers should
  // search the result for names and not expect it to be empty.
  RunOptions run;
  run.environment = {{"LD_DEBUG", "files"}};
  Outcome r = Kestpack(args, run);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

TEST_F(KestpackCli, ReadingALocalPackageLoadsNeitherTheTransferNorThePictureNorTheDatabaseLibraries) {
  TempDir out;
  // The package is made outside LoadedFiles, so libraries needed for packaging do not count
  // against reading it.
  ASSERT_EQ(Kestpack({"project", SampleProject(), (out / "City.ppkx").string()}).status, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", (out / "City.ppkx").string()}, {"unpack", (out / "City.ppkx").string(), (out / "x").string()}}) {
    SCOPED_TRACE(args[0]);
    const std::string loaded = LoadedFiles(args);
    // The account is there: the component itself was loaded.
    EXPECT_NE(loaded.find("libkestGeoprocessing.so"), std::string::npos);
    // Names are given without suffix or version, so any version of a library is caught, as is one
    // pulled in by another library.
    for (const char* library : {"libcurl", "libssl", "libsqlite3", "libpng", "libjpeg"})
      EXPECT_EQ(loaded.find(library), std::string::npos) << library;
  }
}

}  // namespace
