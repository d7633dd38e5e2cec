// kestpack project as a person runs it: the component registered into the test's own registry,
// the sample packaged in a process of its own, the package checked with 7z alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "tests/support/PackageReferences.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ReadFile;
using kest::test::TempDir;

fs::path Samples() { return fs::path(KEST_SAMPLES_DIR); }

std::string Quote(const std::string& s) { return kest::tools_test::ShellQuoted(s); }

using kest::tools_test::Outcome;
using kest::tools_test::Element;
using kest::tools_test::RunOptions;

// Splits a command line of the tests' own into arguments: single quotes group, nothing else is
// special.
std::vector<std::string> Words(const std::string& line) {
  // any tells a word that has begun from none at all: '' yields an empty argument, while several
  // blanks in a row yield nothing. Quoted and bare parts without a blank between them join, so
  // --tags='a, b' becomes one argument.
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' ) {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

// Words takes off the quotes that the tests put round their paths, so that a path with blanks
// stays one argument.
Outcome Kestpack(const std::string& arguments, const RunOptions& options = {}) {
  return kest::tools_test::Kestpack(Words(arguments), options);
}

// Hidden names are listed too, so a leftover that starts with a dot is seen.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The first-level entries of an archive as 7z lists them.
std::set<std::string> TopLevel(const fs::path& archive) {
  std::string out;
  std::set<std::string> names;
  // A listing that fails gives an empty set, which no expectation below accepts.
  if (kest::test::Run("7z l -slt -ba " + Quote(archive.string()), &out) != 0) return names;
  std::istringstream lines(out);
  // Takes the part between "Path = ", which is 7 characters long, and the first slash. In "Path =
  // kestinfo/item.pkinfo" the slash is at 15, so 8 characters are taken: kestinfo. Without a slash
  // the count is huge and substr stops at the end of the line.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Path = ", 0) == 0) names.insert(line.substr(7, line.find('/', 7) - 7));
  return names;
}

class KestpackProject : public testing::Test {
 protected:
  // Registration comes first because the project verb creates the packaging object through it; the
  // last test takes it away and sees the run fail.
  void SetUp() override { ASSERT_EQ(Kestpack("register").status, 0); }

  // Packages the sample into out/<name> with the given options; the package unpacked into x.
  Outcome PackageSample(const std::string& options = "", const std::string& name = "City.ppkx",
                        const RunOptions& run = {}) {
    package = out / name;
    // The options follow the two paths, so a case can pass them as one string.
    Outcome r = Kestpack("project " + Quote((Samples() / "City" / "City.tprx").string()) + " " +
                         Quote(package.string()) + " " + options, run);
    // A run that failed may leave no archive, so testing and unpacking wait for status 0, and x
    // stays empty otherwise.
    if (r.status == 0) {
      EXPECT_EQ(kest::test::Run("7z t " + Quote(package.string()) + " > /dev/null"), 0);
      EXPECT_EQ(kest::test::Run("7z x -y -o" + Quote(x.path().string()) + " " + Quote(package.string()) + " > /dev/null"),
                0);
    }
    return r;
  }

  TempDir out, x;
  fs::path package;
};

TEST_F(KestpackProject, PackagesTheSampleAndDrawsTheProgressOnATerminalOnly) {
  RunOptions terminal;
  terminal.terminal = true;
  Outcome r = PackageSample("", "City.ppkx", terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output holds the result alone.
  EXPECT_EQ(r.lines, std::vector<std::string>{"packaged " + package.string()});
  EXPECT_EQ(Entries(out.path()), std::set<std::string>{"City.ppkx"});

  // On the terminal: each phase in order, the percentage never running backwards.
  std::vector<std::string> phases;
  int last = -1;
  // Progress goes to standard error. A line such as "[##  ] 45% Preparing data" is cut apart: stoi
  // starts behind the bracket, skips blanks and stops at the percent sign, giving 45, and the
  // message starts two characters after the start of that sign.
  for (const std::string& line : kest::tools_test::DrawnLines(r.err)) {
    ASSERT_EQ(line[0], '[') << line;
    int percent = std::stoi(line.substr(line.find(']') + 1));
    EXPECT_GE(percent, last) << line;
    last = percent;
    std::string message = line.substr(line.find('%') + 2);
    // Repeated lines of one phase are folded into one entry, so a phase that came back later would
    // show as an extra one.
    if (phases.empty() || phases.back() != message) phases.push_back(message);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"Preparing to package", "Preparing data", "Making package info files",
                                              "Compressing package", "Finishing package"}));
  // The check in the loop allows equal percentages and an early stop, so reaching the end is
  // checked apart.
  EXPECT_EQ(last, 100);

  for (const char* file : {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "kestinfo/thumbnail/thumbnail.png",
                           "p30/City.tprx"})
    EXPECT_TRUE(fs::is_regular_file(x / file)) << file;
  // Every data file of the sample, byte for byte.
  std::multiset<std::string> staged, sources;
  // Contents are compared, not names, so a file staged under another name still counts. Multisets
  // also count equal files: two sources of the same bytes must be staged twice.
  for (const auto& e : fs::directory_iterator(x / "commondata")) staged.insert(ReadFile(e.path()));
  for (const auto& e : fs::recursive_directory_iterator(Samples() / "data"))
    if (e.is_regular_file()) sources.insert(ReadFile(e.path()));
  EXPECT_EQ(staged, sources);

  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "description"), "A small sample map of a fictional old town.");
  EXPECT_EQ(Element(info, "accessinformation"), "Sample data made by the sample script.");
  EXPECT_EQ(Element(info, "licenseinfo"), "Free to use for tests.");
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Project Package");

  // -q on a terminal, and no terminal at all: no progress, the result line alone.
  for (const auto& [options, onTerminal] : {std::pair{"-q", true}, {"", false}}) {
    SCOPED_TRACE(std::string(options) + (onTerminal ? " on a terminal" : " without a terminal"));
    RunOptions run;
    run.terminal = onTerminal;
    Outcome again = Kestpack(std::string(options) + " project " + Quote((Samples() / "City" / "City.tprx").string()) +
                                 " " + Quote(package.string()),
                             run);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.lines, std::vector<std::string>{"packaged " + package.string()});
    EXPECT_EQ(kest::tools_test::DrawnLines(again.err), std::vector<std::string>{});
  }
}

TEST_F(KestpackProject, OptionsAndAccessorsReachThePackage) {
  TempDir mine;
  kest::test::WriteFile(mine / "notes.txt", "my notes");
  kest::test::WriteFile(mine / "more.csv", "a,b\n");
  // The two files show both spellings of an option with a value, "--user-data FILE" and
  // "--user-data=FILE", and that giving it twice adds up. Versions=[4] leaves v10 as the one
  // release folder in the package.
  Outcome r = PackageSample(
      "--option Versions=[4] --template --summary 'A summary' --tags 'a, b' --credits 'Us' "
      "--use-limitations 'None at all' --description 'Our words' --portal-title 'Portal title' --public "
      "--groups g1 --categories '[\"/Categories/Roads\"]' --user-data " +
          Quote((mine / "notes.txt").string()) + " --user-data=" + Quote((mine / "more.csv").string()),
      "City.tptx");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"commondata", "kestinfo", "v10"}));
  EXPECT_EQ(ReadFile(x / "commondata" / "userdata" / "notes.txt"), "my notes");
  EXPECT_EQ(ReadFile(x / "commondata" / "userdata" / "more.csv"), "a,b\n");
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Project Template");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "summary"), "A summary");
  EXPECT_EQ(Element(info, "tags"), "a, b");
  EXPECT_EQ(Element(info, "description"), "Our words");
  EXPECT_EQ(Element(info, "accessinformation"), "Us");
  EXPECT_EQ(Element(info, "licenseinfo"), "None at all");
  EXPECT_EQ(Element(info, "title"), "Portal title");
  EXPECT_NE(info.find("<typekeyword>tptx</typekeyword>"), std::string::npos);
}

TEST_F(KestpackProject, APackageForAnOlderReleaseOnlyOpensThereWithItsData) {
  Outcome r = PackageSample("--option Versions=[4]");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"commondata", "kestinfo", "v10"}));
  TempDir unpacked;
  Outcome u = Kestpack("unpack " + Quote(package.string()) + " " + Quote(unpacked.path().string()));
  ASSERT_EQ(u.status, 0) << u.err;
  std::vector<std::string> mainFiles;
  // "main file: " is 11 characters long, so the rest of the line is the path.
  for (const std::string& line : u.lines)
    if (line.rfind("main file: ", 0) == 0) mainFiles.push_back(line.substr(11));
  ASSERT_EQ(mainFiles.size(), 1u) << u.out;
  const fs::path project = mainFiles[0];
  EXPECT_EQ(project.parent_path().filename(), "v10");

  // The project opens from there, and every data source it names is in the unpacked package.
  win::CoInitialize(nullptr);
  std::vector<kest::test::DocumentReference> references;
  ASSERT_TRUE(kest::test::ReadDocumentReferences(project, &references));
  int dataSources = 0;
  for (const auto& ref : references) {
    // what begins with the kind of the reference; kinds other than data sources are left out of
    // the check.
    if (ref.what.rfind("data source", 0) != 0) continue;
    ++dataSources;
    EXPECT_TRUE(kest::test::LiesInside(ref.path, unpacked.path())) << ref.what << ": " << ref.path;
  }
  // The fixed count keeps the loop from passing because it found nothing to check.
  EXPECT_EQ(dataSources, 7);
  win::CoUninitialize();
}

TEST_F(KestpackProject, RelativePathsThumbnailAndRelease) {
  TempDir work;
  fs::create_directories(work / "images");
  fs::create_directories(work / "out");
  // Any image file is copied as the thumbnail; its bytes are taken as they are.
  fs::copy_file(Samples() / "data" / "elevation.png", work / "images" / "mine.png");
  fs::copy(Samples(), work / "samples", fs::copy_options::recursive);
  RunOptions inWork;
  inWork.workingDirectory = work.path();
  // The paths are relative to the working directory given to the process, and the project path
  // goes through ".." as well. The result line is still expected to be absolute.
  Outcome r = Kestpack("project samples/City/../City/City.tprx out/City.ppkx --thumbnail images/mine.png --release 104",
                       inWork);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"packaged " + (work / "out" / "City.ppkx").string()});
  ASSERT_EQ(kest::test::Run("7z x -y -o" + Quote(x.path().string()) + " " + Quote((work / "out" / "City.ppkx").string()) +
                            " > /dev/null"),
            0);
  EXPECT_EQ(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png"), ReadFile(work / "images" / "mine.png"));
  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");

  TempDir plain;
  // A second package without --release serves as the comparison. It is unpacked into the folder it
  // lies in, so its item file is found right below plain.
  Outcome again = Kestpack("project " + Quote((Samples() / "City" / "City.tprx").string()) + " " +
                           Quote((plain / "City.ppkx").string()));
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(kest::test::Run("7z x -y -o" + Quote(plain.path().string()) + " " + Quote((plain / "City.ppkx").string()) +
                            " > /dev/null"),
            0);
  // The release written for the item differs from the default one.
  EXPECT_NE(Element(pkinfo, "version"), Element(ReadFile(plain / "kestinfo" / "item.pkinfo"), "version"));
}

TEST_F(KestpackProject, OptionsOfTheWrongFormAreRefusedAndUnknownNamesWarnedAbout) {
  struct Case {
    std::string options;
    int status;
    std::string message;  // on standard error
  };
  // Status 2 is a refusal of the command line, status 0 a run that went through with or without a
  // warning. The refused cases have to stay ahead of the others: they share one output folder, and
  // each refused one expects it to be empty.
  const Case cases[] = {
      {"--option Versions=4,370", 2, "--option Versions takes a bracketed list of release codes, such as [4,370]"},
      {"--option Versions=4", 2, "--option Versions takes a bracketed list of release codes"},
      {"--option UserData=notes.txt", 2, "--option UserData takes files: give each with --user-data FILE"},
      {"--option IncludeAllData=1", 2, "--option IncludeAllData takes true or false, not \"1\""},
      {"--option MinScale=big", 2, "--option MinScale takes a number"},
      {"--option Extent=0,0,1,1", 2, "--option Extent takes a host object"},
      {"--option ConvertComplexLayers=true", 2, "--option ConvertComplexLayers takes nothing: it is obsolete"},
      {"--release x", 2, "--release takes a release code"},
      {"--option novalue", 2, "--option takes NAME=VALUE"},
      {"--categories '{}'", 2, "--categories takes a JSON array"},
      {"--version 104", 2, "unknown option --version"},
      // Known names are passed on whatever letter case; unknown ones and those of other kinds warned about.
      {"--option includeallDATA=true", 0, ""},
      {"--option Vershions=[4]", 0, "warning: the component reads no option Vershions"},
      {"--option PackageSummary=x", 0, "warning: the option PackageSummary is not read by project packages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Outcome r = PackageSample(c.options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty message asks for silence, so a stray warning about a known name in mixed case would
    // fail.
    if (c.message.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find("kestpack: " + c.message), std::string::npos) << r.err;
    if (c.status == 2) {
      EXPECT_TRUE(r.lines.empty());
      EXPECT_NE(r.err.find("usage: kestpack project PROJECT PACKAGE"), std::string::npos) << r.err;
      // Not even a staging folder may be there after a refusal.
      EXPECT_TRUE(Entries(out.path()).empty());
    }
  }
}

TEST_F(KestpackProject, WithoutRegistrationThereIsNoPackagingObject) {
  ASSERT_EQ(Kestpack("unregister").status, 0);
  Outcome r = PackageSample();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kestpack: project failed: cannot create the packaging object"), std::string::npos) << r.err;
  // 0x80040154 is the COM code for a class that is not registered.
  EXPECT_NE(r.err.find("(0x80040154)"), std::string::npos) << r.err;
}

}  // namespace
