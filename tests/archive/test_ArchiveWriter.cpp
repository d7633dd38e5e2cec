// The archive writer over the real 7-Zip library, checked with independent tools.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "archive/C7ZipReader.h"
#include "archive/C7ZipWriter.h"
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
using kestSevenZip::C7ZipWriter;

// "Key = value" blocks of `7z l -slt`, the archive's own block first.
std::vector<std::map<std::string, std::string>> ListTechnical(const fs::path& archive) {
  std::string out;
  // A failing tool is recorded but parsing goes on, so the caller may get an empty list. Callers
  // check the size or emptiness before they index into it.
  EXPECT_EQ(RunCommand("7z l -slt " + Quote(archive.string()), &out), 0) << out;
  std::vector<std::map<std::string, std::string>> blocks;
  std::istringstream in(out);
  std::string line;
  bool started = false;
  while (std::getline(in, line)) {
    // The short rule comes before the archive's properties and the long one before the items.
    // Until the first rule the output is the tool's banner, which started keeps out of the blocks.
    if (line == "--" || line == "----------") {
      started = true;
      blocks.emplace_back();
      continue;
    }
    if (line.empty()) {
      // A blank line ends a block. The emptiness check keeps several blank lines in a row from
      // opening several blocks.
      if (started && !blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    // Splits at the first " = ": for "Path = a/b.txt" eq is 4, so the key is the first 4
    // characters and the value starts at 7. Later equals signs stay part of the value.
    size_t eq = line.find(" = ");
    if (started && eq != std::string::npos) blocks.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // A rule or a closing blank line can leave a block with nothing in it. Dropping these makes the
  // size exactly one more than the number of items, which the tests rely on when they expect 2.
  std::erase_if(blocks, [](const auto& b) { return b.empty(); });
  return blocks;
}

std::string Python(const std::string& code, const fs::path& archive, int* rc) {
  std::string out;
  *rc = RunCommand("python3 -c " + Quote(code) + " " + Quote(archive.string()), &out);
  // The text is returned even when the exit code is not 0, so a test can print the script's output
  // in its failure message.
  return out;
}

// Checks the 7z package with the 7z command line tool instead of the project's reader, so a
// mistake that writer and reader share cannot hide.
TEST(ArchiveWriter, SevenZipPackagePassesTheToolsAndIsLzmaWithoutSolidBlocks) {
  TempDir dir;
  Stage stage(dir / "stage");
  fs::path archive = dir / "package.7z";
  ASSERT_EQ(Pack(archive, stage.root, stage.listed, true), win::S_OK);

  std::string out;
  EXPECT_EQ(RunCommand("7z t " + Quote(archive.string()), &out), 0) << out;
  EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;

  auto blocks = ListTechnical(archive);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0]["Type"], "7z");
  // A minus sign is the tool's answer for "not solid".
  EXPECT_EQ(blocks[0]["Solid"], "-");
  std::map<std::string, std::map<std::string, std::string>> items;
  // Block 0 is the archive itself, so items start at 1. Keying them by path frees the checks from
  // the order in the archive.
  for (size_t i = 1; i < blocks.size(); ++i) items[blocks[i]["Path"]] = blocks[i];
  for (const auto& [name, data] : stage.files) EXPECT_TRUE(items.count(name)) << name;
  EXPECT_TRUE(items.count("emptydir"));
  // The tool prints the dictionary size as a power of two, so 22 means 4 MiB. The file has 5 MiB,
  // so its size gives no cause to trim the dictionary below that.
  EXPECT_EQ(items["big.bin"]["Method"], "LZMA:22");
  EXPECT_EQ(items["big.bin"]["Size"], std::to_string(5 << 20));
  EXPECT_EQ(items["docs/sub/empty.txt"]["Size"], "0");
  // The POSIX mode travels in the attributes.
  EXPECT_NE(items["tool.sh"]["Attributes"].find("-rwxr-xr-x"), std::string::npos) << items["tool.sh"]["Attributes"];
  EXPECT_NE(items["ro.txt"]["Attributes"].find("R"), std::string::npos) << items["ro.txt"]["Attributes"];
  EXPECT_NE(items["emptydir"]["Attributes"].find("D"), std::string::npos);

  // And it reads back whole.
  TempDir out2;
  ASSERT_EQ(RunCommand("7z x -y -o" + Quote(out2.path().string()) + " " + Quote(archive.string()), &out), 0) << out;
  for (const auto& [name, data] : stage.files) EXPECT_EQ(ReadFile(out2 / name), data) << name;
}

// Reads the zip with Python's zipfile for the raw header fields and with unzip for what lands on
// disk. Neither depends on the 7-Zip library.
TEST(ArchiveWriter, ZipPackageIsStoredWithSlashNamesAndUnzipsReadable) {
  TempDir dir;
  Stage stage(dir / "stage");
  fs::path archive = dir / "package.zip";
  ASSERT_EQ(Pack(archive, stage.root, stage.listed, false), win::S_OK);

  int rc = 0;
  // Prints one line per item: compression method, the flag bit that marks a UTF-8 name, the POSIX
  // mode from the upper half of the external attributes, and the name. The name comes last because
  // it may contain spaces.
  std::string report = Python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print('testzip', z.testzip())\n"
      "for i in z.infolist():\n"
      "    print('item', i.compress_type, i.flag_bits & 0x800, oct(i.external_attr >> 16), i.filename)\n",
      archive, &rc);
  ASSERT_EQ(rc, 0) << report;
  // testzip gives the first entry with a bad checksum, or None when every entry passes.
  EXPECT_NE(report.find("testzip None"), std::string::npos) << report;
  std::istringstream lines(report);
  std::string line;
  std::map<std::string, std::string> modes;
  int items = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("item ", 0) != 0) continue;
    ++items;
    std::istringstream fields(line.substr(5));
    int method = -1, utf8 = -1;
    std::string mode, name;
    fields >> method >> utf8 >> mode;
    // Skips the blank before the name and then takes the rest of the line, so a name with spaces
    // stays in one piece.
    std::getline(fields >> std::ws, name);
    SCOPED_TRACE(name);
    EXPECT_EQ(method, 0);  // stored
    EXPECT_EQ(name.find('\\'), std::string::npos);
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The flag must match the name in both directions: set for a name with a byte of 0x80 or
    // above, and clear for plain ASCII.
    EXPECT_EQ(utf8 != 0, !ascii);
    modes[name] = mode;
  }
  EXPECT_EQ(items, static_cast<int>(stage.files.size()) + 1);
  EXPECT_EQ(modes["docs/readme.txt"], "0o100644");
  EXPECT_EQ(modes["tool.sh"], "0o100755");
  EXPECT_EQ(modes["ro.txt"], "0o100444");
  // A folder's name ends in a slash inside a zip. Its mode is 040755, which oct prints without a
  // leading zero after the prefix, hence one digit fewer than the file modes above.
  EXPECT_EQ(modes["emptydir/"], "0o40755");

  std::string out;
  EXPECT_EQ(RunCommand("unzip -t " + Quote(archive.string()), &out), 0) << out;
  TempDir unpacked;
  ASSERT_EQ(RunCommand("unzip -q " + Quote(archive.string()) + " -d " + Quote(unpacked.path().string()), &out), 0)
      << out;
  for (const auto& [name, data] : stage.files) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((unpacked / name).c_str(), &st), 0);
    // The mode stored in the zip decides what unzip sets. An entry written without one could come
    // out unreadable for its owner.
    EXPECT_TRUE(st.st_mode & S_IRUSR);
    EXPECT_EQ(ReadFile(unpacked / name), data);
  }
  struct stat tool {};
  ASSERT_EQ(::stat((unpacked / "tool.sh").c_str(), &tool), 0);
  // unzip applies the stored mode, so the execute bit returns here, whereas the project's reader
  // leaves it off.
  EXPECT_TRUE(tool.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::is_directory(unpacked / "emptydir"));
}

TEST(ArchiveWriter, MethodAndLevelReachTheLibrary) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", TextBytes(50000));
  std::vector<std::u16string> files{U16(dir / "stage/a.txt")};

  ASSERT_EQ(Pack(dir / "lzma2.7z", dir / "stage", files, true, nullptr, u"LZMA2"), win::S_OK);
  auto blocks = ListTechnical(dir / "lzma2.7z");
  // One block for the archive and one for its single file, which makes blocks[1] the item.
  ASSERT_EQ(blocks.size(), 2u);
  // The dictionary size follows the colon and may vary, so the check stops at the method's name.
  EXPECT_EQ(blocks[1]["Method"].rfind("LZMA2:", 0), 0u) << blocks[1]["Method"];
  // A method that takes no dictionary setting is refused rather than written some other way.
  EXPECT_EQ(Pack(dir / "ppmd.7z", dir / "stage", files, true, nullptr, u"PPMd"), win::E_FAIL);

  // With the last argument true a zip is deflated. The packages above, made without it, are
  // stored.
  ASSERT_EQ(Pack(dir / "max.zip", dir / "stage", files, false, nullptr, nullptr, true), win::S_OK);
  blocks = ListTechnical(dir / "max.zip");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["Method"], "Deflate");
}

TEST(ArchiveWriter, NamesAreTakenBelowTheBaseFolderWhateverItsSeparators) {
  TempDir dir;
  WriteFile(dir / "stage/a/b.txt", "b");
  // The base with a trailing separator, or with "\" throughout, gives the same names.
  std::u16string base = U16(dir / "stage");
  // Only the separators change, so this names the same folder in Windows style.
  std::u16string backslashed = base;
  for (char16_t& c : backslashed)
    if (c == u'/') c = u'\\';
  struct Case {
    std::u16string base;
    std::u16string file;
  } cases[] = {
      {base, base + u"/a/b.txt"},
      {base + u"/", base + u"/a/b.txt"},
      {backslashed + u"\\", backslashed + u"\\a\\b.txt"},
      {base, base + u"//a/b.txt"},
      {base, base + u"/./a/b.txt"},
  };
  for (const Case& c : cases) {
    // The cases add a trailing separator, a doubled one, backslashes or a "." part to the base or
    // the file. A plain text comparison of the two would give a wrong name or a refusal.
    SCOPED_TRACE(U8(c.base) + " | " + U8(c.file));
    C7ZipWriter writer;
    ASSERT_EQ(writer.Create(Bstr(U16(dir / "names.zip"))), win::S_OK);
    ASSERT_EQ(writer.Compress({c.file}, c.base.c_str(), false, false, nullptr), win::S_OK);
    auto blocks = ListTechnical(dir / "names.zip");
    // Every case writes to the same path, so two blocks also mean that the previous archive was
    // replaced and not added to.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1]["Path"], "a/b.txt");
  }
}

TEST(ArchiveWriter, RefusesBadArgumentsAndOrder) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  WriteFile(dir / "other/x.txt", "x");
  const std::u16string base = U16(dir / "stage");
  const std::u16string file = U16(dir / "stage/a.txt");

  C7ZipWriter notCreated;
  ASSERT_EQ(notCreated.Initialize(nullptr), win::S_OK);
  // Initialize alone gives the writer no place to write to. Compress needs a successful Create
  // before it.
  EXPECT_EQ(notCreated.Compress({file}, base.c_str(), true, false, nullptr), win::E_FAIL);

  C7ZipWriter writer;
  EXPECT_EQ(writer.Create(nullptr), win::E_INVALIDARG);
  EXPECT_EQ(writer.Create(Bstr(u"")), win::E_INVALIDARG);
  // The writer does not make missing folders, so the failure already shows at Create and not after
  // the packing.
  EXPECT_EQ(writer.Create(Bstr(U16(dir / "missing/folder/p.7z"))), win::E_FAIL);
  ASSERT_EQ(writer.Create(Bstr(U16(dir / "p.7z"))), win::S_OK);
  // These refusals do not use up the writer. The same one goes on to take every bad path in the
  // loop below.
  EXPECT_EQ(writer.Compress({}, base.c_str(), true, false, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(writer.Compress({file}, nullptr, true, false, nullptr), win::E_INVALIDARG);

  // Paths that are not strictly below the base folder, with nothing written.
  const std::u16string outside[] = {
      U16(dir / "other/x.txt"),
      base,
      base + u"/",
      base + u"/../other/x.txt",
      base + u"x/a.txt",  // a sibling whose name continues the base's
      u"stage/a.txt",     // relative against an absolute base
  };
  for (const std::u16string& path : outside) {
    SCOPED_TRACE(U8(path));
    // A good file stands before the bad path, so the whole call must be refused, not just the
    // entry that is out of place.
    EXPECT_EQ(writer.Compress({file, path}, base.c_str(), true, false, nullptr), win::E_INVALIDARG);
    EXPECT_FALSE(fs::exists(dir / "p.7z"));
  }
}

// The folder's entries besides the stage.
std::set<std::string> BesideTheStage(const fs::path& dir) {
  std::set<std::string> names;
  // The iterator also lists names that begin with a dot, so a temporary file left behind by a
  // writer would appear in the set.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "stage") names.insert(e.path().filename().string());
  return names;
}

// The writer works in a temporary file and takes the final path by a rename at the end. Each case
// breaks one step of that, for both formats, and must leave the earlier file unchanged with
// nothing beside it.
TEST(ArchiveWriter, AnEarlierFileIsReplacedOnlyByAFinishedArchive) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  WriteFile(dir / "stage/b.bin", RandomBytes(2 << 20, 3));
  const std::vector<std::u16string> files = {U16(dir / "stage/a.txt"), U16(dir / "stage/b.bin")};
  const std::string earlier = "an earlier package";
  struct Case {
    const char* label;
    // Sets up the failure, or is null where the file list or the sink brings it about.
    std::function<void()> arm;
    std::vector<std::u16string> files;
    // The progress report at which the sink says stop; 0 in the cases that do not cancel.
    int stopAtCall;
  };
  const Case cases[] = {
      {"a listed file that is gone", nullptr, {files[0], U16(dir / "stage/gone.txt")}, 0},
      {"a file that cannot be read", [&] { win::hooks::LockPath(files[1]); }, files, 0},
      {"a cancel", nullptr, files, 1},
      {"a full disk", [] { win::hooks::FailEveryCall("WriteFile", win::ERROR_DISK_FULL); }, files, 0},
      {"the rename", [] { win::hooks::FailNthCall("MoveFileExW", 1, win::ERROR_ACCESS_DENIED); }, files, 0},
  };
  for (bool use7z : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(use7z ? "7z, " : "zip, ") + c.label);
      // Clears what the previous case armed. Otherwise its lock or its failing call would also hit
      // the file written next.
      win::hooks::ResetAll();
      WriteFile(dir / "p.pkg", earlier);
      RecordingSink sink;
      sink.stopAtCall = c.stopAtCall;
      C7ZipWriter writer;
      ASSERT_EQ(writer.Initialize(&sink), win::S_OK);
      ASSERT_EQ(writer.Create(Bstr(U16(dir / "p.pkg"))), win::S_OK);
      EXPECT_EQ(ReadFile(dir / "p.pkg"), earlier);  // untouched while the archive is written
      // Armed after Create, so the failure strikes inside Compress.
      if (c.arm) c.arm();
      // The codes differ with the cause, such as file not found for the missing one and E_FAIL for
      // the cancel, so just failure as such is required.
      EXPECT_TRUE(win::FAILED(writer.Compress(c.files, U16(dir / "stage").c_str(), use7z, false, nullptr)));
      win::hooks::ResetAll();
      EXPECT_EQ(ReadFile(dir / "p.pkg"), earlier);
      // The writer is still alive here, so the unfinished file must already be removed by the
      // failing Compress, not later by the destructor.
      EXPECT_EQ(BesideTheStage(dir.path()), std::set<std::string>{"p.pkg"});
    }
    // Success: the archive takes the path, and nothing else is left.
    ASSERT_EQ(Pack(dir / "p.pkg", dir / "stage", files, use7z), win::S_OK);
    std::string out;
    EXPECT_EQ(RunCommand("7z t " + Quote((dir / "p.pkg").string()), &out), 0) << out;
    EXPECT_EQ(BesideTheStage(dir.path()), std::set<std::string>{"p.pkg"});
  }
}

TEST(ArchiveWriter, TwoWritersOfOnePathAtOnceNeverShareAFile) {
  TempDir dir;
  WriteFile(dir / "stage/big.bin", RandomBytes(1 << 20, 9));
  WriteFile(dir / "stage/small.txt", "small");
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    const Bstr path(U16(dir / "p.pkg"));
    C7ZipWriter first, second;
    // Both Create calls come before either Compress, so the two unfinished files exist at the same
    // time. If their names depended on the target path alone, the writers would share one file.
    ASSERT_EQ(first.Create(path), win::S_OK);
    ASSERT_EQ(second.Create(path), win::S_OK);
    ASSERT_EQ(first.Compress({U16(dir / "stage/big.bin")}, U16(dir / "stage").c_str(), use7z, false, nullptr),
              win::S_OK);
    ASSERT_EQ(second.Compress({U16(dir / "stage/small.txt")}, U16(dir / "stage").c_str(), use7z, false, nullptr),
              win::S_OK);
    // The last one finished holds the path, whole.
    std::string out;
    EXPECT_EQ(RunCommand("7z t " + Quote((dir / "p.pkg").string()), &out), 0) << out;
    auto blocks = ListTechnical(dir / "p.pkg");
    // A mix of the two archives would list more than one item or fail the tool's test above. Two
    // blocks and the second writer's name show a clean takeover.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1]["Path"], "small.txt");
    EXPECT_EQ(BesideTheStage(dir.path()), std::set<std::string>{"p.pkg"});
  }
}

TEST(ArchiveWriter, AListedFileThatIsMissingFailsBeforeAnythingIsWritten) {
  TempDir dir;
  WriteFile(dir / "stage/kept.txt", "kept");
  for (bool use7z : {true, false}) {
    RecordingSink sink;
    // The missing file comes first and an existing one follows, so the list is not cut down to
    // what can be found. The caller gets the precise code and not a plain E_FAIL.
    EXPECT_EQ(Pack(dir / "p.pkg", dir / "stage", {U16(dir / "stage/gone.txt"), U16(dir / "stage/kept.txt")}, use7z,
                   &sink),
              win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
    // The sink heard no totals, so the check ran before the library was put to work.
    EXPECT_EQ(sink.totals, 0);
    EXPECT_EQ(BesideTheStage(dir.path()), std::set<std::string>{});
  }
}

TEST(ArchiveWriter, TheFinishedArchiveCanBeLeftUnderItsTemporaryName) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  WriteFile(dir / "p.pkg", "earlier");
  std::u16string finished;
  {
    // The inner scope destroys the writer before the checks, so whatever is found afterwards
    // outlived it.
    C7ZipWriter writer;
    // Chosen before Create. It leaves out the final rename, so p.pkg keeps its earlier content
    // although Compress succeeds.
    writer.KeepFinishedArchive();
    ASSERT_EQ(writer.Create(Bstr(U16(dir / "p.pkg"))), win::S_OK);
    ASSERT_EQ(writer.Compress({U16(dir / "stage/a.txt")}, U16(dir / "stage").c_str(), true, false, nullptr),
              win::S_OK);
    // Taking the path also takes over the file: from here on the caller has to rename or delete
    // it. The path is handed out once, and a second call gives an empty string.
    finished = writer.TakeFinishedArchive();
    EXPECT_TRUE(writer.TakeFinishedArchive().empty());
  }
  // Hidden, in the archive's own folder, and kept after the writer went.
  ASSERT_FALSE(finished.empty());
  const fs::path file(U8(finished));
  EXPECT_EQ(file.parent_path(), dir.path());
  // The leading dot hides the file in ordinary listings. Being in the same folder as the target
  // means a later rename stays on one file system.
  EXPECT_EQ(file.filename().string()[0], '.');
  EXPECT_EQ(ReadFile(dir / "p.pkg"), "earlier");
  std::string out;
  EXPECT_EQ(RunCommand("7z t " + Quote(file.string()), &out), 0) << out;

  // A writer that is not asked for it removes its unfinished file when it goes.
  {
    C7ZipWriter writer;
    // Nothing is compressed, so this writer goes away with an archive that was begun but not
    // finished.
    ASSERT_EQ(writer.Create(Bstr(U16(dir / "q.pkg"))), win::S_OK);
  }
  // No trace of q.pkg under any name, while the archive taken from the first writer is still
  // there.
  EXPECT_EQ(BesideTheStage(dir.path()), (std::set<std::string>{"p.pkg", file.filename().string()}));
}

TEST(ArchiveWriter, SymbolicLinksAndSpecialFilesAreNeverPacked) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  WriteFile(dir / "secret/key.txt", "outside the stage");
  fs::create_symlink(dir / "secret/key.txt", dir / "stage/link.txt");
  fs::create_directory_symlink(dir / "secret", dir / "stage/linkdir");
  // Opening a pipe for reading blocks until something opens it for writing, so the type has to be
  // checked before the open or the test would hang here.
  ASSERT_EQ(::mkfifo((dir / "stage/pipe").c_str(), 0644), 0);
  // A file reached through a linked folder lies outside the stage as much as the link does.
  for (const char* name : {"link.txt", "linkdir", "linkdir/key.txt", "pipe"}) {
    SCOPED_TRACE(name);
    for (bool use7z : {true, false}) {
      RecordingSink sink;
      fs::path archive = dir / (use7z ? "p.7z" : "p.zip");
      // The ordinary file ahead of the special one shows that the list is checked as a whole
      // before packing starts.
      EXPECT_EQ(Pack(archive, dir / "stage", {U16(dir / "stage/a.txt"), U16(dir / "stage" / name)}, use7z, &sink),
                win::E_FAIL);
      EXPECT_FALSE(fs::exists(archive));  // refused before anything is written
      EXPECT_EQ(sink.totals, 0);
    }
  }
}

// Unlike a missing file, a locked one passes the check of the list and fails when the library asks
// for its data. By then the sink is involved, so it must hear exactly one finish, with false.
TEST(ArchiveWriter, FileThatCannotBeOpenedFailsTheCompression) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  WriteFile(dir / "stage/locked.txt", "held open elsewhere");
  win::hooks::LockPath(U16(dir / "stage/locked.txt"));
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    RecordingSink sink;
    EXPECT_EQ(Pack(dir / (use7z ? "p.7z" : "p.zip"), dir / "stage",
                   {U16(dir / "stage/a.txt"), U16(dir / "stage/locked.txt")}, use7z, &sink),
              win::E_FAIL);
    EXPECT_EQ(sink.finishedCalls, 1);
    EXPECT_FALSE(sink.lastFinishedValue);
  }
  // The lock was set through the hooks and does not end with any object of this test, so it is
  // lifted by hand.
  win::hooks::UnlockPath(U16(dir / "stage/locked.txt"));
}

// The writer's three ways of packing.
struct Writer {
  const char* label;
  bool use7z;
  bool maxLevel;
};
// The last flag decides between the two zip forms: false stores the files, true deflates them.
// Stored and deflated zips are both needed because they run the library's threads differently.
constexpr Writer kWriters[] = {{"7z", true, false}, {"zip stored", false, false}, {"zip deflated", false, true}};

TEST(ArchiveWriter, CancelThroughTheSinkFailsAndIsNotAskedAgain) {
  TempDir dir;
  std::vector<std::u16string> files;
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    // Random data does not shrink, and every file has its own seed, so each of the six gives the
    // library real work and several chances to report.
    WriteFile(dir / "stage" / name, RandomBytes(3 << 20, 100 + i));
    files.push_back(U16(dir / "stage" / name));
  }
  // Deflate runs one worker per file, and the workers keep reporting after the first stop.
  for (const Writer& c : kWriters) {
    SCOPED_TRACE(c.label);
    RecordingSink sink;
    sink.stopAtCall = 2;
    EXPECT_EQ(Pack(dir / (c.use7z ? "p.7z" : "p.zip"), dir / "stage", files, c.use7z, &sink, nullptr, c.maxLevel),
              win::E_FAIL);
    EXPECT_EQ(sink.completions, 2);  // once stopped, the writer answers the library itself
    EXPECT_EQ(sink.callsAfterStop, 0);
    EXPECT_EQ(sink.finishedCalls, 1);
    EXPECT_FALSE(sink.lastFinishedValue);
  }
}

TEST(ArchiveWriter, SinkHearsTotalsAndFinishAndOneCallAtATime) {
  TempDir dir;
  std::vector<std::u16string> files;
  for (int i = 0; i < 8; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    WriteFile(dir / "stage" / name, i % 2 ? TextBytes(2 << 20) : RandomBytes(2 << 20, i));
    files.push_back(U16(dir / "stage" / name));
  }
  for (const Writer& c : kWriters) {
    SCOPED_TRACE(c.label);
    RecordingSink sink;
    sink.holdMicroseconds = 200;
    ASSERT_EQ(Pack(dir / (c.use7z ? "p.7z" : "p.zip"), dir / "stage", files, c.use7z, &sink, nullptr, c.maxLevel),
              win::S_OK);
    EXPECT_GE(sink.totals, 1);
    // The total counts the listed files, so progress can be shown against the number the caller
    // passed in.
    EXPECT_EQ(sink.lastItems, files.size());
    EXPECT_GT(sink.completions, 0);
    EXPECT_EQ(sink.overlaps, 0);
    EXPECT_EQ(sink.finishedCalls, 1);
    EXPECT_TRUE(sink.lastFinishedValue);
    for (const std::u16string& path : sink.paths) {
      // A report may come without a path. Where there is one, it has to be the name below the base
      // folder, which starts with f here; a full path would start with a slash.
      if (!path.empty()) {
        EXPECT_EQ(U8(path).rfind("f", 0), 0u) << U8(path);
      }
    }
  }

  // The sink may turn the outcome into a failure.
  RecordingSink refusing;
  refusing.failInFinished = true;
  EXPECT_EQ(Pack(dir / "p.zip", dir / "stage", files, false, &refusing), win::E_FAIL);
}

// A library whose workers report at the same time: the sink still hears one call at a time.
TEST(ArchiveWriter, ReportsFromTheLibrarysThreadsReachTheSinkOneAtATime) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  // The library path is a setting of the class, shared by all readers and writers. It is saved
  // here so that later tests get the real library back.
  const std::u16string configured = kestSevenZip::C7ZipBase::ConfiguredLibraryPath();
  kestSevenZip::C7ZipBase::SetConfiguredLibraryPath(U16(fs::path(KEST_FAKE7Z_THREADS)));
  RecordingSink sink;
  sink.holdMicroseconds = 100;
  win::HRESULT hr = Pack(dir / "p.7z", dir / "stage", {U16(dir / "stage/a.txt")}, true, &sink);
  kestSevenZip::C7ZipBase::SetConfiguredLibraryPath(configured);
  ASSERT_EQ(hr, win::S_OK);
  EXPECT_EQ(ReadFile(dir / "p.7z").substr(0, 12), "fake archive");
  EXPECT_GE(sink.threads.size(), 2u);  // the library did call from two threads
  // All 400 reports must arrive. The writer has to make a second thread wait its turn, not drop
  // its report, and the two threads seen above are what make that a real test.
  EXPECT_EQ(sink.completions, 400);
  EXPECT_EQ(sink.overlaps, 0);
}

}  // namespace
