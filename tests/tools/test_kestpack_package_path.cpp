// kestpack project and the package path, as people run it: into one of its own inputs, several
// runs into one package at once, and a run killed halfway.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ReadFile;
using kest::test::TempDir;

// Wraps the text in single quotes for sh. A quote inside closes the string, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'. Quoting can be nested: the tests quote paths,
// join them into a script and quote that again for sh -c.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Kestpack() { return Quote((kest::test::BuildBinDir() / "kestpack").string()); }

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

using kest::tools_test::ArchiveNames;

class KestpackPackagePath : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kest::test::Run(Kestpack() + " register"), 0);
    // The tests work on a copy because the first one names the project file as its own output, and
    // a run that went ahead would overwrite the sample.
    fs::copy(fs::path(KEST_SAMPLES_DIR) / "City", copy / "City", fs::copy_options::recursive);
    fs::copy(fs::path(KEST_SAMPLES_DIR) / "data", copy / "data", fs::copy_options::recursive);
    // Enough data that compressing takes a while: runs overlap, and a kill meets one halfway.
    std::mt19937 random(5);
    // 8 << 20 is 8388608 bytes. Random bytes hardly compress, and the fixed seed gives the same
    // file in each run.
    std::string bytes(8 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    kest::test::WriteFile(copy / "data" / "parks.csv", bytes);
  }

  std::string Project() const { return Quote((copy / "City" / "City.tprx").string()); }

  TempDir copy, out;
  // Initialised from out, so it has to stay declared after it.
  fs::path package = out / "City.ppkx";
};

}  // namespace

TEST_F(KestpackPackagePath, AProjectIsNeverPackagedIntoItself) {
  const std::string before = ReadFile(copy / "City" / "City.tprx");
  std::string text;
  EXPECT_EQ(kest::test::Run(Kestpack() + " project " + Project() + " " + Project(), &text), 1) << text;
  EXPECT_EQ(ReadFile(copy / "City" / "City.tprx"), before);
  EXPECT_EQ(Entries(copy / "City"), (std::set<std::string>{"City.tprx", "Downtown.mapx", "Transit.lyrx", "locators",
                                                           "toolboxes"}));
}

TEST_F(KestpackPackagePath, RunsIntoOnePackageAtOnceEachWriteTheirOwnFile) {
  ASSERT_EQ(kest::test::Run(Kestpack() + " project " + Project() + " " + Quote((out / "Alone.ppkx").string())), 0);
  const std::set<std::string> whole = ArchiveNames(out / "Alone.ppkx");
  ASSERT_FALSE(whole.empty());
  // Removed so that the last check can ask for City.ppkx and nothing else in out.
  fs::remove(out / "Alone.ppkx");

  // wait without operands returns 0 whatever the jobs returned, so each run writes its own exit
  // code to a file. Logs and codes go into copy, which keeps the listing of out down to what
  // kestpack left there.
  std::string script;
  for (int i = 0; i < 4; ++i)
    script += "(" + Kestpack() + " project " + Project() + " " + Quote(package.string()) + " > " +
              Quote((copy / ("log" + std::to_string(i))).string()) + " 2>&1; echo $? > " +
              Quote((copy / ("rc" + std::to_string(i))).string()) + ") & ";
  ASSERT_EQ(kest::test::Run("sh -c " + Quote(script + "wait")), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadFile(copy / ("rc" + std::to_string(i))), "0\n") << ReadFile(copy / ("log" + std::to_string(i)));
  }
  // Whichever renamed last: a whole package of one run, and nothing else left beside it.
  std::string report;
  EXPECT_EQ(kest::test::Run("7z t " + Quote(package.string()), &report), 0) << report;
  EXPECT_EQ(ArchiveNames(package), whole);
  EXPECT_EQ(Entries(out.path()), std::set<std::string>{"City.ppkx"});
}

TEST_F(KestpackPackagePath, TheNextRunRemovesWhatAKilledRunLeft) {
  // Killed once its staging folder is there (and marked as its own).
  const fs::path mark = out / "City" / ".kest-stage-owner";
  // The loop polls until the mark has content and gives up after 3000 sleeps of 0.01 s, about 30
  // seconds, so a run that makes no mark cannot hang the test.
  const std::string script = Kestpack() + " project " + Project() + " " + Quote(package.string()) +
                             " > /dev/null 2>&1 & pid=$!; n=0; while [ ! -s " + Quote(mark.string()) +
                             " ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; kill -9 $pid; wait $pid";
  // The status is not checked, since wait passes on that of the killed run.
  kest::test::Run("sh -c " + Quote(script));
  ASSERT_TRUE(fs::exists(out / "City")) << "the run ended before it could be killed";
  EXPECT_FALSE(fs::exists(package));

  ASSERT_EQ(kest::test::Run(Kestpack() + " project " + Project() + " " + Quote(package.string())), 0);
  EXPECT_EQ(Entries(out.path()), std::set<std::string>{"City.ppkx"});
}
