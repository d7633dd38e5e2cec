// kestpack info and kestpack unpack as a person runs them: separate processes that know only the
// registry (or, unregistered, the component's file), with their output and exit status. Their
// refusals of bad inputs are in test_kestpack_cli.cpp.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/portal/TestPortal.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/KestpackProcess.h"

namespace fs = std::filesystem;
using kest::reader_test::MakeSamplePackage;
using kest::reader_test::PkinfoXml;
using kest::reader_test::SampleSpec;
using kest::reader_test::UnpackRoot;
using kest::test::TempDir;
using kest::test::TestPortal;
using kest::test::WriteFile;

namespace {

using kest::tools_test::Kestpack;
using kest::tools_test::Outcome;
using kest::tools_test::RunOptions;

// Keeps the lines that start with prefix, in their order and with the prefix cut off: for "entry:
// ", the line "entry: p30/City.tprx" becomes "p30/City.tprx" and the line "name: City" is dropped.
std::vector<std::string> Prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// Taken from a default SampleSpec, the same one MakeSamplePackage(dir) builds from when no spec is
// passed, so the expected id follows the sample if it changes.
const std::string kId = kest::reader_test::U8(SampleSpec{}.id);

}  // namespace

TEST(KestpackReader, InfoPrintsTheItemFileFieldsThenTheEntries) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  // The unregistered round has to come first, because nothing in the loop takes the registration
  // back. Both rounds must print the same.
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "not registered");
    if (registered) {
      ASSERT_EQ(Kestpack({"register"}).status, 0);
    }
    Outcome r = Kestpack({"info", package.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Guards the begin() + 9 below, which would run past the end of a shorter output.
    ASSERT_GE(r.lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 9),
              (std::vector<std::string>{"id: " + kId, "version: 13.7", "pkinfolocation: ", "created: -1",
                                        "name: City", "type: Project Package", "size: -1", "unpacked: ",
                                        "packagelocation: "}));
    // The count shows that each line after the nine fields is an entry line; one stray line would
    // make the two sizes differ.
    std::vector<std::string> entries = Prefixed(r.lines, "entry: ");
    EXPECT_EQ(entries.size(), r.lines.size() - 9);
    std::set<std::string> names(entries.begin(), entries.end());
    // Looks for five known names only, so the sample may gain further entries without breaking
    // this test.
    for (const char* expected : {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "p30/City.tprx",
                                 "commondata/roads.geojson", "commondata/userdata/readme.txt"})
      EXPECT_EQ(names.count(expected), 1u) << expected;
  }
}

TEST(KestpackReader, InfoOfAPackageUrlDownloadsItOnce) {
  TestPortal portal;
  portal.SignInThroughEnvironment();
  TempDir dir;
  portal.AddFile("City.ppkx", kest::test::ReadFile(MakeSamplePackage(dir.path())));
  Outcome r = Kestpack({"info", portal.FileUrl("City.ppkx")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly nine lines: for a URL the item's fields are printed but no entry lines follow.
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[0], "id: " + kId);
  EXPECT_EQ(r.lines[4], "name: City");
  // A second fetch of the package would show up here as a second "file" request.
  EXPECT_EQ(portal.Requests("file").size(), 1u);
}

TEST(KestpackReader, InfoOfAnItemFileHasNoEntries) {
  TempDir dir;
  WriteFile(dir / "roads.pkinfo",
            PkinfoXml({{"ID", "abc"}, {"name", "Roads"}, {"created", "1700000000999"}, {"size", "42"},
                       {"packagelocation", "https://portal.example/r.lpkx"}}));
  Outcome r = Kestpack({"info", (dir / "roads.pkinfo").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The item file gives created as 1700000000999 and 1700000000 is printed: the last three digits
  // are cut off, not rounded, since rounding would give 1700000001.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"id: abc", "version: 9.3.1", "pkinfolocation: ",
                                               "created: 1700000000", "name: Roads", "type: Layer Package",
                                               "size: 42", "unpacked: ",
                                               "packagelocation: https://portal.example/r.lpkx"}));
}

TEST(KestpackReader, WhatAPackageHoldsIsPrintedWithItsControlCharactersEscaped) {
  TempDir dir;
  // An item file whose texts carry a carriage return, a line break and the one-character control
  // sequence introducer (XML allows them), and a package whose entry names carry an escape
  // sequence.
  WriteFile(dir / "odd.pkinfo", PkinfoXml({{"ID", "abc"}, {"name", "Roads&#13;\xC2\x9B" "2J"},
                                           {"packagelocation", "https://portal.example/r.lpkx&#10;&#x85;x"}}));
  Outcome item = Kestpack({"info", (dir / "odd.pkinfo").string()});
  ASSERT_EQ(item.status, 0) << item.err;
  // The location holds a line feed, which would split its line and make ten if it were printed
  // raw.
  ASSERT_EQ(item.lines.size(), 9u) << item.out;
  // The bytes C2 9B are the UTF-8 form of the single character U+009B, so one escape, \x9b, stands
  // for both. The source literal is split before "2J" because the 2 would otherwise be read as
  // part of the hexadecimal escape.
  EXPECT_EQ(item.lines[4], "name: Roads\\r\\x9b2J");
  EXPECT_EQ(item.lines[8], "packagelocation: https://portal.example/r.lpkx\\n\\x85x");

  SampleSpec spec;
  // An escape byte followed by "[2J" would clear a terminal if an entry name were printed as it
  // stands.
  spec.files["p30/data/\x1b[2Jgone.txt"] = "x";
  const fs::path package = MakeSamplePackage(dir.path(), spec);
  Outcome r = Kestpack({"info", package.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> entries = Prefixed(r.lines, "entry: ");
  EXPECT_NE(std::find(entries.begin(), entries.end(), "p30/data/\\x1b[2Jgone.txt"), entries.end())
      << testing::PrintToString(entries);
  // Searches the whole output rather than the entry lines alone, so the raw byte may not slip out
  // anywhere else either.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(KestpackReader, UnpackPrintsTheFolderAndTheMainFilesAndReusesIt) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  // The folder is printed with a slash at its end, so the main file's expected path is made by
  // adding "City.tprx" directly.
  const std::string folder = (UnpackRoot(u"Project Package") / "City_783422" / "p30").string() + "/";
  Outcome first = Kestpack({"unpack", package.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.lines, (std::vector<std::string>{"folder: " + folder, "main file: " + folder + "City.tprx"}));
  EXPECT_EQ(first.err, "");
  // A marker for the second run. Unpacking afresh would print the same lines, so only the survival
  // of this file tells reuse from replacement.
  WriteFile(fs::path(folder) / "added.txt", "mine");
  Outcome second = Kestpack({"unpack", package.string()});
  EXPECT_EQ(second.lines, first.lines);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "added.txt"));

  Outcome into = Kestpack({"unpack", package.string(), (dir / "chosen").string()});
  ASSERT_EQ(into.status, 0) << into.err;
  // The host's copy exists, so it is reused whatever folder is asked for.
  EXPECT_EQ(into.lines, first.lines);
}

TEST(KestpackReader, UnpackIntoARelativeFolderThatDoesNotExistYet) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  // The child runs inside dir, so both the bare package name and "new/dir" are resolved there and
  // not against the folder the tests run in.
  RunOptions inDir;
  inDir.workingDirectory = dir.path();
  Outcome into = Kestpack({"unpack", package.filename().string(), "new/dir"}, inDir);
  ASSERT_EQ(into.status, 0) << into.err;
  // The argument was relative, yet the full path is expected in the output. Neither "new" nor
  // "dir" exists beforehand, so both levels have to be created.
  const std::string folder = (dir / "new" / "dir" / "City_783422" / "p30").string() + "/";
  EXPECT_EQ(into.lines, (std::vector<std::string>{"folder: " + folder, "main file: " + folder + "City.tprx"}));
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "City.tprx"));
}
