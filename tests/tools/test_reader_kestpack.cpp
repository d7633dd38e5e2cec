// kestpack info and kestpack unpack as a person runs them: separate processes that know only the
// registry (or, unregistered, the component's file), with their output and exit status.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::reader_test::MakeSamplePackage;
using kest::reader_test::PkinfoXml;
using kest::reader_test::SampleSpec;
using kest::reader_test::UnpackRoot;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

struct Result {
  int status;
  std::vector<std::string> lines;  // standard output
  std::string errors;
};

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Result Kestpack(const std::string& arguments) {
  TempDir scratch;
  const fs::path errors = scratch / "stderr.txt";
  std::string out;
  // Run adds "2>&1" to the whole command: the subshell keeps the two streams apart.
  int status = kest::test::Run("(" + Quote((kest::test::BuildBinDir() / "kestpack").string()) + " " + arguments +
                                   " 2>" + Quote(errors.string()) + ")",
                               &out);
  Result r{status, {}, kest::test::ReadFile(errors)};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  return r;
}

std::vector<std::string> Prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

const std::string kId = kest::reader_test::U8(SampleSpec{}.id);

}  // namespace

TEST(KestpackReader, InfoPrintsTheItemFileFieldsThenTheEntries) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "not registered");
    if (registered) {
      ASSERT_EQ(Kestpack("register").status, 0);
    }
    Result r = Kestpack("info " + Quote(package.string()));
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_GE(r.lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 9),
              (std::vector<std::string>{"id: " + kId, "version: 13.7", "pkinfolocation: ", "created: -1",
                                        "name: City", "type: Project Package", "size: -1", "unpacked: ",
                                        "packagelocation: "}));
    std::vector<std::string> entries = Prefixed(r.lines, "entry: ");
    EXPECT_EQ(entries.size(), r.lines.size() - 9);
    std::set<std::string> names(entries.begin(), entries.end());
    for (const char* expected : {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "p30/City.tprx",
                                 "commondata/roads.geojson", "commondata/userdata/readme.txt"})
      EXPECT_EQ(names.count(expected), 1u) << expected;
  }
}

TEST(KestpackReader, InfoOfAnItemFileHasNoEntries) {
  TempDir dir;
  WriteFile(dir / "roads.pkinfo",
            PkinfoXml({{"ID", "abc"}, {"name", "Roads"}, {"created", "1700000000999"}, {"size", "42"},
                       {"packagelocation", "https://portal.example/r.lpkx"}}));
  Result r = Kestpack("info " + Quote((dir / "roads.pkinfo").string()));
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"id: abc", "version: 9.3.1", "pkinfolocation: ",
                                               "created: 1700000000", "name: Roads", "type: Layer Package",
                                               "size: 42", "unpacked: ",
                                               "packagelocation: https://portal.example/r.lpkx"}));
}

TEST(KestpackReader, InfoFailures) {
  TempDir dir;
  WriteFile(dir / "text.ppkx", "not an archive");
  struct Case {
    std::string arguments;
    int status;
  };
  const Case cases[] = {
      {"info " + Quote((dir / "text.ppkx").string()), 1},
      {"info " + Quote((dir / "missing.pkinfo").string()), 1},
      {"info " + Quote((dir / "notes.txt").string()), 1},
      {"info", 2},
      {"info a.ppkx b.ppkx", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Result r = Kestpack(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.errors.rfind("kestpack: ", 0), 0u) << r.errors;
  }
}

TEST(KestpackReader, UnpackPrintsTheFolderAndTheMainFilesAndReusesIt) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  const std::string folder = (UnpackRoot(u"Project Package") / "City_783422" / "p30").string() + "/";
  Result first = Kestpack("unpack " + Quote(package.string()));
  ASSERT_EQ(first.status, 0) << first.errors;
  EXPECT_EQ(first.lines, (std::vector<std::string>{"folder: " + folder, "main file: " + folder + "City.tprx"}));
  WriteFile(fs::path(folder) / "added.txt", "mine");
  Result second = Kestpack("unpack " + Quote(package.string()));
  EXPECT_EQ(second.lines, first.lines);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "added.txt"));

  Result into = Kestpack("unpack " + Quote(package.string()) + " " + Quote((dir / "chosen").string()));
  ASSERT_EQ(into.status, 0) << into.errors;
  // The host's copy exists, so it is reused whatever folder is asked for.
  EXPECT_EQ(into.lines, first.lines);
}

TEST(KestpackReader, UnpackIntoAFolderAndFailures) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  Result into = Kestpack("unpack " + Quote(package.string()) + " " + Quote((dir / "chosen").string()));
  ASSERT_EQ(into.status, 0) << into.errors;
  const std::string folder = (dir / "chosen" / "City_783422" / "p30").string() + "/";
  EXPECT_EQ(into.lines, (std::vector<std::string>{"folder: " + folder, "main file: " + folder + "City.tprx"}));

  WriteFile(dir / "text.ppkx", "not an archive");
  for (const std::string& arguments : {"unpack " + Quote((dir / "text.ppkx").string()),
                                       "unpack " + Quote((dir / "notes.txt").string())}) {
    Result r = Kestpack(arguments);
    EXPECT_EQ(r.status, 1) << arguments;
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.errors.rfind("kestpack: cannot unpack", 0), 0u) << r.errors;
  }
  EXPECT_EQ(Kestpack("unpack").status, 2);
  EXPECT_EQ(Kestpack("unpack a b c").status, 2);
}
