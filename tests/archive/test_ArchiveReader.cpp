// The archive reader over the real 7-Zip library: opening, listing, extraction and its failures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "archive/C7ZipReader.h"
#include "platform/oleauto.h"
#include "platform/testhooks.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::archive_test;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::U8;
using kest::test::WriteFile;
using kestSevenZip::C7ZipReader;

// Changes one byte in place and keeps the file's length. XOR with a nonzero value gives a
// different byte, so the damage is certain, and a second call at the same offset would undo it.
// The file must exist and hold that offset: past the end the failed read leaves the stream in a
// fail state and nothing is written.
void FlipByte(const fs::path& file, uint64_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  // A file stream has one position for reading and writing, and the read moved it to offset + 1.
  // The seek goes back to the same byte and is also the repositioning a stream needs between a
  // read and a write.
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x5A));
}

// Compares at whole seconds, so a finer fraction lost in an archive does not matter. The zeroed
// struct makes a failed stat give 0.
int64_t MTimeSeconds(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mtime;
}

// Looks at the mode bits instead of trying a write, so root gets the same answer as any user. No
// write bit may be set for owner, group or others: 0444 & 0222 is 0, while 0644 & 0222 leaves
// 0200. lstat judges a link itself, not its target.
bool IsReadOnly(const fs::path& file) {
  struct stat st {};
  ::lstat(file.c_str(), &st);
  return (st.st_mode & 0222) == 0;
}

// Two small files in a 7z and a zip made by the writer.
struct TwoFiles {
  fs::path sevenZip, zip;
  // The sources must be on disk before Pack reads them. Names are taken below dir/src, so both
  // archives hold one.txt and sub/two.bin, the two items that later tests count and look up.
  explicit TwoFiles(const fs::path& dir) : sevenZip(dir / "two.7z"), zip(dir / "two.zip") {
    WriteFile(dir / "src/one.txt", TextBytes(40000));
    WriteFile(dir / "src/sub/two.bin", RandomBytes(30000, 2));
    std::vector<std::u16string> files{U16(dir / "src/one.txt"), U16(dir / "src/sub/two.bin")};
    // A fatal ASSERT returns from its function and does not compile in a constructor, so a failed
    // Pack is recorded here and the test goes on.
    EXPECT_EQ(Pack(sevenZip, dir / "src", files, true), win::S_OK);
    EXPECT_EQ(Pack(zip, dir / "src", files, false), win::S_OK);
  }
};

// Round trip through the project's own writer and reader, once per format. One reader is opened
// once and extracts twice, so the second pass also shows that an extraction does not use up the
// open archive.
TEST(ArchiveReader, WriterPackagesComeBackWhole) {
  TempDir dir;
  Stage stage(dir / "stage");
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    fs::path archive = dir / (use7z ? "p.7z" : "p.zip");
    ASSERT_EQ(Pack(archive, stage.root, stage.listed, use7z), win::S_OK);

    C7ZipReader reader;
    ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
    ASSERT_EQ(reader.Open(Bstr(U16(archive))), win::S_OK);
    uint32_t count = 0;
    ASSERT_EQ(reader.GetItemCount(&count), win::S_OK);
    // The extra item is the empty folder, which needs an entry of its own. Folders that hold
    // files, such as docs, add nothing to the count; they come into being from the paths of their
    // files.
    EXPECT_EQ(count, stage.files.size() + 1);
    EXPECT_EQ(reader.GetItemPaths().size(), count);

    fs::path out = dir / (use7z ? "out7z" : "outzip");  // missing: created
    ASSERT_EQ(reader.ExtractAll(U16(out).c_str()), win::S_OK);
    for (const auto& [name, data] : stage.files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadFile(out / name), data);
      EXPECT_EQ(MTimeSeconds(out / name), MTimeSeconds(stage.root / name));
    }
    EXPECT_TRUE(fs::is_directory(out / "emptydir"));
    EXPECT_TRUE(IsReadOnly(out / "ro.txt"));
    // Counterpart to the line before: without it, an extraction that made every file read-only
    // would pass.
    EXPECT_FALSE(IsReadOnly(out / "docs/readme.txt"));
    // No mode comes from the archive: the executable bit of tool.sh is not restored.
    struct stat st {};
    ASSERT_EQ(::stat((out / "tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);

    // A second extraction over the first replaces every file, the read-only one included.
    ASSERT_EQ(reader.ExtractAll(U16(out).c_str()), win::S_OK);
    EXPECT_EQ(ReadFile(out / "ro.txt"), "read-only");
  }
}

// Each bad file gets a fresh reader, so no earlier success or failure can colour the result.
// Afterwards one more reader shows that refused arguments do not spoil it for a later good Open.
TEST(ArchiveReader, OpenRefusesWhatIsNotAWholeArchive) {
  TempDir dir;
  TwoFiles two(dir.path());
  const std::string zip = ReadFile(two.zip);
  const std::string sevenZip = ReadFile(two.sevenZip);
  WriteFile(dir / "empty.zip", "");
  WriteFile(dir / "one.zip", "P");
  WriteFile(dir / "text.7z", "hello, not an archive");
  WriteFile(dir / "pk.zip", "PK this is only text");
  WriteFile(dir / "7z.7z", "7z this is only text");
  // A 7z file keeps its item headers at the end, and the start of the file says where they lie and
  // how long they are. With the last 20 bytes gone that range runs past the end of the file.
  WriteFile(dir / "cut.7z", sevenZip.substr(0, sevenZip.size() - 20));
  // The record that closes a zip takes 22 bytes when it has no comment. Cutting 10 leaves 12 of
  // them, so the signature is still there but the record is incomplete.
  WriteFile(dir / "cut10.zip", zip.substr(0, zip.size() - 10));
  // The cut falls in the file data, so the central directory is lost as a whole, unlike in the
  // case above where the directory itself survives.
  WriteFile(dir / "half.zip", zip.substr(0, zip.size() / 2));
  std::string out;
  // With -mhe=on the headers are encrypted too, so not even the item names can be read without the
  // password. That makes this an Open failure; the archive with -mhe=off in the next test opens
  // and fails later.
  ASSERT_EQ(RunCommand("cd " + Quote((dir / "src").string()) + " && 7z a -pSecret -mhe=on " +
                           Quote((dir / "headers.7z").string()) + " one.txt",
                       &out),
            0)
      << out;

  struct Case {
    const char* name;
    win::HRESULT expected;
  } cases[] = {
      {"missing.7z", win::E_FAIL}, {"empty.zip", win::E_FAIL}, {"one.zip", win::E_FAIL},
      {"text.7z", win::E_FAIL},    {"pk.zip", win::E_FAIL},    {"7z.7z", win::E_FAIL},
      {"cut.7z", win::E_FAIL},     {"cut10.zip", win::E_FAIL}, {"half.zip", win::E_FAIL},
      {"headers.7z", win::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    C7ZipReader reader;
    ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
    EXPECT_EQ(reader.Open(Bstr(U16(dir / c.name))), c.expected);
    // A failed Open offers no items.
    EXPECT_TRUE(reader.GetItemPaths().empty());
    EXPECT_FALSE(reader.ContainsItem(u"one.txt"));
    // Extraction after a failed Open must report an error too, rather than succeed with zero
    // items.
    EXPECT_EQ(reader.ExtractAll(U16(dir / "never").c_str()), win::E_FAIL);
    EXPECT_TRUE(ListTree(dir / "never").empty());
  }

  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  // A null or empty path is a caller's mistake and gets its own code, distinct from the E_FAIL of
  // a path that names no readable archive.
  EXPECT_EQ(reader.Open(nullptr), win::E_INVALIDARG);
  EXPECT_EQ(reader.Open(Bstr(u"")), win::E_INVALIDARG);
  // The format comes from the first bytes, not from the name.
  fs::copy_file(two.zip, dir / "zip-named.7z");
  fs::copy_file(two.sevenZip, dir / "7z-named.zip");
  EXPECT_EQ(reader.Open(Bstr(U16(dir / "zip-named.7z"))), win::S_OK);
  EXPECT_TRUE(reader.ContainsItem(u"one.txt"));
  // Opened over the previous archive with no Close between, so Open has to replace what it held.
  // Both archives list one.txt, which makes the S_OK the telling part.
  EXPECT_EQ(reader.Open(Bstr(U16(dir / "7z-named.zip"))), win::S_OK);
  EXPECT_TRUE(reader.ContainsItem(u"one.txt"));
}

// Three archives whose headers are intact, so Open succeeds and the fault shows when the data is
// read. Each goes through ExtractAll, ExtractFile and ExtractItemToStream, and none of the three
// may leave a file or hand over bytes that did not pass.
TEST(ArchiveReader, DamagedOrEncryptedDataFailsTheExtractionAndLeavesNoBadFile) {
  TempDir dir;
  const std::string data = RandomBytes(5000, 9);
  // A stored zip entry with one data byte changed: the library delivers it, then reports CRC.
  MakeZipWithPython(dir / "crc.zip", {{"good.txt", "fine"}, {"bad.bin", data}});
  const std::string zip = ReadFile(dir / "crc.zip");
  // The entry is stored, so its random bytes stand unchanged in the zip and their first 64 find
  // where they start. Byte 100 of 5000 is then well inside the data, which leaves the names and
  // sizes around it intact.
  size_t at = zip.find(data.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  FlipByte(dir / "crc.zip", at + 100);
  // A 7z whose packed data has one byte changed.
  WriteFile(dir / "src/big.txt", TextBytes(200000));
  ASSERT_EQ(Pack(dir / "data.7z", dir / "src", {U16(dir / "src/big.txt")}, true), win::S_OK);
  // Packed data follows the 32-byte start header and the item headers come last, so offset 2000
  // hits packed data as long as the text packs to more than that. With a much smaller source the
  // flip could land in the headers, and Open would fail instead of the extraction.
  FlipByte(dir / "data.7z", 2000);
  // A 7z with encrypted data and plain headers: it opens, and no password is ever given.
  std::string out;
  ASSERT_EQ(RunCommand("cd " + Quote((dir / "src").string()) + " && 7z a -pSecret -mhe=off " +
                           Quote((dir / "enc.7z").string()) + " big.txt",
                       &out),
            0)
      << out;

  struct Case {
    const char* archive;
    const char16_t* item;
    const char* file;  // what must not remain
  } cases[] = {
      {"crc.zip", u"bad.bin", "bad.bin"},
      {"data.7z", u"big.txt", "big.txt"},
      {"enc.7z", u"big.txt", "big.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    C7ZipReader reader;
    ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
    // Must succeed for all three: neither a wrong checksum nor encrypted data shows in the
    // headers. If it failed, the extractions below would test nothing.
    ASSERT_EQ(reader.Open(Bstr(U16(dir / c.archive))), win::S_OK);
    fs::path all = dir / (std::string("all-") + c.archive);
    EXPECT_EQ(reader.ExtractAll(U16(all).c_str()), win::E_FAIL);
    // The item may have been partly or wholly written before the library reported the fault, so
    // the reader has to remove the file again. The folder around it is not checked.
    EXPECT_FALSE(fs::exists(all / c.file));
    fs::path one = dir / (std::string("one-") + c.archive);
    EXPECT_EQ(reader.ExtractFile(c.item, U16(one).c_str()), win::E_FAIL);
    EXPECT_FALSE(fs::exists(one / c.file));
    int index = reader.FindItemIndex(c.item);
    ASSERT_GE(index, 0);
    auto target = host::MakeObject<MemoryTarget>();
    win::BSTR path = nullptr;
    // Zero writes means the stream is served after the item's result is known, not while it is
    // being unpacked. The path stays null on failure, so the caller has nothing to free.
    EXPECT_EQ(reader.ExtractItemToStream(static_cast<uint32_t>(index), target.get(), &path), win::E_FAIL);
    EXPECT_EQ(target->writes, 0);
    EXPECT_EQ(path, nullptr);
  }

  // The good entry of the damaged zip still comes out alone.
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "crc.zip"))), win::S_OK);
  ASSERT_EQ(reader.ExtractFile(u"good.txt", U16(dir / "good").c_str()), win::S_OK);
  EXPECT_EQ(ReadFile(dir / "good/good.txt"), "fine");
}

// Lookup ignores case and treats both separators alike, but it matches whole item paths. What
// lands on disk carries the archive's spelling, not the caller's.
TEST(ArchiveReader, ExtractFileFindsTheItemWithEitherSeparatorAndAnyCase) {
  TempDir dir;
  ASSERT_EQ(MakeArchive(dir / "p.zip", false,
                        {{u"kestinfo/item.pkinfo", "<pkinfo/>"},
                         {u"commondata/\u00DCber.txt", "umlaut"},
                         {u"other.txt", "other"}}),
            win::S_OK);
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "p.zip"))), win::S_OK);

  EXPECT_TRUE(reader.ContainsItem(u"kestinfo\\item.pkinfo"));
  EXPECT_TRUE(reader.ContainsItem(u"KESTINFO/ITEM.PKINFO"));
  // The stored name has a capital U umlaut and the query a small one, so folding limited to ASCII
  // letters would miss it.
  EXPECT_TRUE(reader.ContainsItem(u"commondata\\\u00FCBER.txt"));
  // A mere prefix of an item's path. The archive has no folder entry of this name, so there is no
  // item to find.
  EXPECT_FALSE(reader.ContainsItem(u"kestinfo"));
  EXPECT_FALSE(reader.ContainsItem(u""));
  EXPECT_FALSE(reader.ContainsItem(nullptr));

  ASSERT_EQ(reader.ExtractFile(u"KestInfo\\Item.PkInfo", U16(dir / "out").c_str()), win::S_OK);
  // The exact set shows two things: the parent folder was created from the item's path, and the
  // other two items stayed in the archive. The names are lower case although the request was not.
  EXPECT_EQ(ListTree(dir / "out"), (std::set<std::string>{"kestinfo", "kestinfo/item.pkinfo"}));
  EXPECT_EQ(ReadFile(dir / "out/kestinfo/item.pkinfo"), "<pkinfo/>");

  EXPECT_EQ(reader.ExtractFile(u"missing.txt", U16(dir / "out").c_str()), win::E_FAIL);
  // The destination is created one level deep only.
  EXPECT_EQ(reader.ExtractFile(u"other.txt", U16(dir / "deep/er").c_str()), win::E_FAIL);
  // The refusal must come before any folder is made, or the failed call would leave an empty one
  // behind.
  EXPECT_FALSE(fs::exists(dir / "deep"));

  C7ZipReader closed;
  ASSERT_EQ(closed.Initialize(nullptr), win::S_OK);
  // Initialize loads no archive, so extraction without an Open is an error and not an empty
  // success.
  EXPECT_EQ(closed.ExtractFile(u"other.txt", U16(dir / "closed").c_str()), win::E_FAIL);
}

// Builds a target folder that already holds a read-only file, a link to a file, a link to a folder
// and a real folder, each under a name some archive wants to write. Anything written through a
// link would show up in the outside folder, which is compared at the end.
TEST(ArchiveReader, ExistingEntriesInTheTargetAreReplacedOrRefusedButNeverFollowed) {
  TempDir dir;
  ASSERT_EQ(MakeArchive(dir / "p.7z", true, {{u"ro.txt", "new ro"}, {u"linked.txt", "new linked"}}), win::S_OK);
  ASSERT_EQ(MakeArchive(dir / "deep.zip", false, {{u"sub/x.txt", "x"}}), win::S_OK);
  ASSERT_EQ(MakeArchive(dir / "clash.zip", false, {{u"taken", "a file where a folder stands"}}), win::S_OK);
  WriteFile(dir / "outside/victim.txt", "untouched");
  WriteFile(dir / "target/ro.txt", "old");
  ::chmod((dir / "target/ro.txt").c_str(), 0444);
  fs::create_symlink(dir / "outside/victim.txt", dir / "target/linked.txt");
  fs::create_directory_symlink(dir / "outside", dir / "target/sub");
  fs::create_directories(dir / "target/taken");

  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "p.7z"))), win::S_OK);
  ASSERT_EQ(reader.ExtractAll(U16(dir / "target").c_str()), win::S_OK);
  // Mode 0444 would stop an ordinary user from opening the file for writing, so the old entry has
  // to be replaced and not overwritten in place.
  EXPECT_EQ(ReadFile(dir / "target/ro.txt"), "new ro");
  // The link itself gave way to a regular file. Writing through it would also have made the next
  // check pass, but with the new text in victim.txt.
  EXPECT_FALSE(fs::is_symlink(dir / "target/linked.txt"));
  EXPECT_EQ(ReadFile(dir / "target/linked.txt"), "new linked");

  ASSERT_EQ(reader.Open(Bstr(U16(dir / "deep.zip"))), win::S_OK);
  // The item sub/x.txt needs the folder sub, which here is a link to the outside folder. A link in
  // the middle of a path is refused, whereas the one at the end of a path was replaced.
  EXPECT_EQ(reader.ExtractAll(U16(dir / "target").c_str()), win::E_FAIL);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "clash.zip"))), win::S_OK);
  // A file item does not displace a folder, even an empty one, so this name clash ends in failure.
  EXPECT_EQ(reader.ExtractAll(U16(dir / "target").c_str()), win::E_FAIL);
  EXPECT_TRUE(fs::is_directory(dir / "target/taken"));

  EXPECT_EQ(ListTree(dir / "outside"), std::set<std::string>{"victim.txt"});
  EXPECT_EQ(ReadFile(dir / "outside/victim.txt"), "untouched");
}

TEST(ArchiveReader, OnlyReadOnlyIsTakenFromTheArchiveAndOnlyForFiles) {
  TempDir dir;
  // Marks attributes whose upper 16 bits hold a POSIX mode. The entries below shift their modes
  // there, next to the Windows attribute bits in the lower half.
  const uint32_t unix = kestSevenZip::kAttribUnixExtension;
  // Each entry sets a trap: 0x11 is folder plus read-only, 0x21 is an archive file plus read-only,
  // and 0104777 is a setuid file that everybody may write and run. The file inside the read-only
  // folder comes after that folder in the list.
  ASSERT_EQ(MakeArchive(dir / "p.7z", true,
                        {{u"locked", "", true, 0x11u | unix | (040555u << 16)},
                         {u"locked/inside.txt", "written into a read-only folder entry"},
                         {u"ro.txt", "ro", false, 0x21u | unix | (0100444u << 16)},
                         {u"wide.sh", "#!/bin/sh\n", false, 0x20u | unix | (0104777u << 16)}}),
            win::S_OK);
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "p.7z"))), win::S_OK);
  ASSERT_EQ(reader.ExtractAll(U16(dir / "out").c_str()), win::S_OK);
  EXPECT_EQ(ReadFile(dir / "out/locked/inside.txt"), "written into a read-only folder entry");
  // Had the folder been made read-only when its entry came up, an ordinary user could not have
  // created inside.txt in it.
  EXPECT_FALSE(IsReadOnly(dir / "out/locked"));
  EXPECT_TRUE(IsReadOnly(dir / "out/ro.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/wide.sh").c_str(), &st), 0);
  // One mask covers the three things that must not come through: setuid, any execute bit and write
  // access for others.
  EXPECT_EQ(st.st_mode & (S_ISUID | 0111 | S_IWOTH), 0u);
}

// An entry with no path property still has data worth keeping, so the reader gives it a fixed
// name. That name has to pass the same path check as any other item.
TEST(ArchiveReader, ItemWithoutAPathIsWrittenAsContent) {
  TempDir dir;
  Entry unnamed;
  unnamed.noPath = true;
  unnamed.data = "no name";
  ASSERT_EQ(MakeArchive(dir / "p.7z", true, {unnamed}), win::S_OK);
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "p.7z"))), win::S_OK);
  ASSERT_EQ(reader.ExtractAll(U16(dir / "out").c_str()), win::S_OK);
  EXPECT_EQ(ListTree(dir / "out"), std::set<std::string>{"[Content]"});
  EXPECT_EQ(ReadFile(dir / "out/[Content]"), "no name");
}

TEST(ArchiveReader, ItemCountComesFromTheRememberedPath) {
  TempDir dir;
  TwoFiles two(dir.path());
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  uint32_t count = 99;
  EXPECT_EQ(reader.GetItemCount(&count), win::E_FAIL);  // nothing remembered
  // The null pointer is reported even though no path is remembered, so the argument check comes
  // first.
  EXPECT_EQ(reader.GetItemCount(nullptr), win::E_POINTER);

  // Open fails on junk; the path is remembered, and counts once an archive stands there.
  WriteFile(dir / "later.7z", "junk");
  EXPECT_EQ(reader.Open(Bstr(U16(dir / "later.7z"))), win::E_FAIL);
  EXPECT_EQ(reader.GetItemCount(&count), win::E_FAIL);
  fs::copy_file(two.sevenZip, dir / "later.7z", fs::copy_options::overwrite_existing);
  // No Open has succeeded on this reader, so the count must come from reading the file anew at the
  // remembered path.
  ASSERT_EQ(reader.GetItemCount(&count), win::S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(reader.ContainsItem(u"one.txt"));  // the failed Open still offers no items

  EXPECT_EQ(reader.Close(), win::S_OK);
  // The archive still stands at that path. The failure therefore shows that Close forgets the
  // path, not merely the open archive.
  EXPECT_EQ(reader.GetItemCount(&count), win::E_FAIL);
}

// Runs over a solid 7z, a plain 7z and a zip. In a solid block the items before the wanted one
// have to be unpacked too, and their bytes must not reach the target.
TEST(ArchiveReader, ExtractItemToStreamDeliversExactlyThatItem) {
  TempDir dir;
  const std::string a = TextBytes(100000), b = RandomBytes(70000, 3), c = TextBytes(5000);
  for (bool solid : {true, false}) {
    for (bool use7z : {true, false}) {
      // Zip has no solid blocks, so this pair is left out and three combinations remain.
      if (solid && !use7z) continue;
      SCOPED_TRACE(std::string(use7z ? "7z" : "zip") + (solid ? " solid" : ""));
      fs::path archive = dir / (std::string(solid ? "s" : "n") + (use7z ? ".7z" : ".zip"));
      ASSERT_EQ(MakeArchive(archive, use7z,
                            {{u"a.txt", a}, {u"dir", "", true}, {u"dir/b.bin", b}, {u"c.txt", c}, {u"empty", ""}},
                            solid),
                win::S_OK);
      C7ZipReader reader;
      ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
      ASSERT_EQ(reader.Open(Bstr(U16(archive))), win::S_OK);
      std::map<std::string, std::string> expected{{"a.txt", a}, {"dir/b.bin", b}, {"c.txt", c}};
      for (const auto& [name, data] : expected) {
        SCOPED_TRACE(name);
        // The index is looked up because the order of items in the archive need not be the order
        // in which they were added.
        int index = reader.FindItemIndex(U16(name).c_str());
        ASSERT_GE(index, 0);
        auto target = host::MakeObject<MemoryTarget>();
        win::BSTR path = nullptr;
        ASSERT_EQ(reader.ExtractItemToStream(static_cast<uint32_t>(index), target.get(), &path), win::S_OK);
        EXPECT_EQ(target->data, data);
        // The item arrives as a single write, even at 100000 bytes, so a target does not have to
        // piece parts together.
        EXPECT_EQ(target->writes, 1);
        ASSERT_NE(path, nullptr);
        // The length comes from the BSTR itself. The path keeps the forward slash of the item
        // name.
        EXPECT_EQ(U8(std::u16string(path, win::SysStringLen(path))), name);
        // On success the path belongs to the caller, who has to free it.
        win::SysFreeString(path);
      }
      // An empty file and a folder have no bytes to deliver. That counts as success, but with no
      // write and no path, so S_OK alone does not mean that a string came back.
      for (const char16_t* nothing : {u"empty", u"dir"}) {
        int index = reader.FindItemIndex(nothing);
        ASSERT_GE(index, 0);
        auto target = host::MakeObject<MemoryTarget>();
        win::BSTR path = nullptr;
        EXPECT_EQ(reader.ExtractItemToStream(static_cast<uint32_t>(index), target.get(), &path), win::S_OK);
        EXPECT_EQ(target->writes, 0);
        EXPECT_EQ(path, nullptr);
      }
      // The handler itself has no bounds check.
      auto target = host::MakeObject<MemoryTarget>();
      win::BSTR path = nullptr;
      // Five items have the indexes 0 to 4, so 5 is the first one outside. The next line tries the
      // largest value, where adding one would wrap round to 0.
      EXPECT_EQ(reader.ExtractItemToStream(5, target.get(), &path), win::E_INVALIDARG);
      EXPECT_EQ(reader.ExtractItemToStream(0xFFFFFFFFu, target.get(), &path), win::E_INVALIDARG);
      EXPECT_EQ(reader.ExtractItemToStream(0, nullptr, &path), win::E_POINTER);
      EXPECT_EQ(reader.ExtractItemToStream(0, target.get(), nullptr), win::E_POINTER);
    }
  }
}

TEST(ArchiveReader, ExtractItemToStreamPassesOnTheTargetsFailure) {
  TempDir dir;
  ASSERT_EQ(MakeArchive(dir / "p.zip", false, {{u"a.txt", "payload"}}), win::S_OK);
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "p.zip"))), win::S_OK);
  win::BSTR path = nullptr;

  auto full = host::MakeObject<MemoryTarget>();
  full->failWith = win::STG_E_MEDIUMFULL;
  // The target's own error code comes back unchanged, so the caller can tell a full medium from a
  // damaged archive.
  EXPECT_EQ(reader.ExtractItemToStream(0, full.get(), &path), win::STG_E_MEDIUMFULL);
  auto shortTarget = host::MakeObject<MemoryTarget>();
  shortTarget->shortWrite = true;
  // This failure has no code of its own to pass on, so it becomes the general E_FAIL.
  EXPECT_EQ(reader.ExtractItemToStream(0, shortTarget.get(), &path), win::E_FAIL);
  EXPECT_EQ(path, nullptr);

  // No memory for the item.
  win::hooks::FailEveryCall("HeapAlloc", win::ERROR_NOT_ENOUGH_MEMORY);
  auto target = host::MakeObject<MemoryTarget>();
  EXPECT_EQ(reader.ExtractItemToStream(0, target.get(), &path), win::E_FAIL);
  // The hooks are cleared straight after the one call they are meant for. The same reader then
  // delivers the item, so none of the three failures spoiled the open archive.
  win::hooks::ResetAll();
  EXPECT_EQ(target->writes, 0);
  ASSERT_EQ(reader.ExtractItemToStream(0, target.get(), &path), win::S_OK);
  EXPECT_EQ(target->data, "payload");
  win::SysFreeString(path);
}

// The sink's answer is the way to stop an extraction. After it the reader must not ask again, must
// report the end once as a failure, and must remove the file it was writing.
TEST(ArchiveReader, CancelThroughTheSinkFailsAndRemovesTheUnfinishedFile) {
  TempDir dir;
  // Six MiB of random bytes do not shrink, which gives the library enough work to report progress
  // more than once before it is done.
  WriteFile(dir / "src/a.bin", RandomBytes(6 << 20, 4));
  WriteFile(dir / "src/b.bin", RandomBytes(6 << 20, 5));
  std::vector<std::u16string> files{U16(dir / "src/a.bin"), U16(dir / "src/b.bin")};
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    fs::path archive = dir / (use7z ? "p.7z" : "p.zip");
    ASSERT_EQ(Pack(archive, dir / "src", files, use7z), win::S_OK);
    RecordingSink sink;
    sink.stopAtCall = 2;
    C7ZipReader reader;
    ASSERT_EQ(reader.Initialize(&sink), win::S_OK);
    ASSERT_EQ(reader.Open(Bstr(U16(archive))), win::S_OK);
    fs::path out = dir / (use7z ? "out7z" : "outzip");
    EXPECT_EQ(reader.ExtractAll(U16(out).c_str()), win::E_FAIL);
    // The second report is the one answered with stop, so a count of exactly 2 means the sink was
    // left alone from then on.
    EXPECT_EQ(sink.completions, 2);
    EXPECT_EQ(sink.callsAfterStop, 0);
    EXPECT_EQ(sink.finishedCalls, 1);
    EXPECT_FALSE(sink.lastFinishedValue);
    // Whatever is left is whole; the file being written when the sink said stop is gone.
    for (const char* name : {"a.bin", "b.bin"}) {
      // Either file may be missing, depending on how far the library had got. A file that does
      // exist has to equal its source to the last byte.
      if (fs::exists(out / name)) {
        EXPECT_EQ(ReadFile(out / name), ReadFile(dir / "src" / name)) << name;
      }
    }
  }
}

TEST(ArchiveReader, SinkHearsEachExtractionOnceAndOneCallAtATime) {
  TempDir dir;
  std::vector<std::u16string> files;
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    WriteFile(dir / "src" / name, i % 2 ? TextBytes(3 << 20) : RandomBytes(3 << 20, i));
    files.push_back(U16(dir / "src" / name));
  }
  ASSERT_EQ(Pack(dir / "p.7z", dir / "src", files, true), win::S_OK);
  RecordingSink sink;
  // Holding each call for a moment widens the window in which a second thread could enter the
  // sink, so missing serialisation would show in overlaps.
  sink.holdMicroseconds = 200;
  C7ZipReader reader;
  ASSERT_EQ(reader.Initialize(&sink), win::S_OK);
  ASSERT_EQ(reader.Open(Bstr(U16(dir / "p.7z"))), win::S_OK);
  ASSERT_EQ(reader.ExtractAll(U16(dir / "out").c_str()), win::S_OK);
  EXPECT_EQ(sink.finishedCalls, 1);
  EXPECT_TRUE(sink.lastFinishedValue);
  EXPECT_GT(sink.completions, 0);
  EXPECT_EQ(sink.overlaps, 0);
  // The same sink serves a second extraction and its finish count goes from 1 to 2: one finish per
  // extraction, not per reader and not per file.
  ASSERT_EQ(reader.ExtractFile(u"f3.bin", U16(dir / "one").c_str()), win::S_OK);
  EXPECT_EQ(sink.finishedCalls, 2);
  EXPECT_EQ(ListTree(dir / "one"), std::set<std::string>{"f3.bin"});

  sink.failInFinished = true;
  // The same call succeeded a moment ago, so the sink's answer at the finish is what turns the
  // result into a failure.
  EXPECT_EQ(reader.ExtractFile(u"f3.bin", U16(dir / "one").c_str()), win::E_FAIL);
}

}  // namespace
