// Finding and loading the 7-Zip library.

#include <gtest/gtest.h>

#include <sstream>

#include "archive/C7ZipReader.h"
#include "archive/C7ZipWriter.h"
#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::archive_test;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::U8;
using kest::test::WriteFile;
using kestSevenZip::C7ZipBase;
using kestSevenZip::C7ZipReader;
using kestSevenZip::C7ZipWriter;

// These three product keys, each looked up under the current user and then the local machine, make
// up the six registry candidates.
const char16_t* const kTerrixPro = u"SOFTWARE\\Kest\\TerrixPro";
const char16_t* const kHarlowe = u"SOFTWARE\\Kest\\Harlowe (64-bit)";
const char16_t* const kServer = u"SOFTWARE\\Kest\\Terrix_SXS_Server";

// Stores the bytes exactly as given, with no terminator added and no check against the type, so
// that malformed values can be set up. A failed ASSERT leaves only this helper, not the calling
// test.
void SetRawValue(win::HKEY root, const char16_t* key, win::DWORD type, const std::string& bytes) {
  win::HKEY k = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(root, key, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &k, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExW(k, u"InstallDir", 0, type, reinterpret_cast<const win::BYTE*>(bytes.data()),
                                static_cast<win::DWORD>(bytes.size())),
            win::ERROR_SUCCESS);
  win::RegCloseKey(k);
}

// The bytes of a UTF-16 text, with its terminating NUL unless told otherwise.
std::string TextBytes16(const std::u16string& text, bool terminated = true) {
  // Works on a copy so the NUL can be appended; "/a" gives 6 bytes, or 4 when unterminated.
  std::u16string t = text;
  if (terminated) t.push_back(u'\0');
  return std::string(reinterpret_cast<const char*>(t.data()), t.size() * 2);
}

void SetInstallDir(win::HKEY root, const char16_t* key, const fs::path& folder) {
  SetRawValue(root, key, win::REG_SZ, TextBytes16(U16(folder)));
}

// Writes one raw value per case and checks both the returned flag and the path, because a refusal
// must also leave the caller's string alone.
TEST(ArchiveLibrary, InstallDirValuesAreReadAsWrittenAndOnlyAbsoluteTextsCount) {
  // A null subfolder is expected to end up as "bin". The explicit lengths 5 and 4 in the rows keep
  // embedded NULs that a plain literal would lose, and the odd case is 29 bytes: 14 code units and
  // one stray byte.
  struct Case {
    const char* label;
    win::DWORD type;
    std::string bytes;
    const char16_t* subfolder;
    const char* expected;  // null: refused
  } cases[] = {
      {"text", win::REG_SZ, TextBytes16(u"/opt/kest/pro"), nullptr, "/opt/kest/pro/bin/7z.so"},
      {"trailing separator", win::REG_SZ, TextBytes16(u"/opt/kest/pro/"), u"bin64", "/opt/kest/pro/bin64/7z.so"},
      {"expandable, kept as stored", win::REG_EXPAND_SZ, TextBytes16(u"/opt/%KEST%"), nullptr,
       "/opt/%KEST%/bin/7z.so"},
      {"subfolder with backslashes", win::REG_SZ, TextBytes16(u"/srv/x"), u"framework\\runtime\\Terrix\\bin",
       "/srv/x/framework/runtime/Terrix/bin/7z.so"},
      {"text up to its first NUL", win::REG_SZ, TextBytes16(std::u16string(u"/a\0/b", 5)), nullptr, "/a/bin/7z.so"},
      {"number", win::REG_DWORD, std::string("\x01\x00\x00\x00", 4), nullptr, nullptr},
      {"binary", win::REG_BINARY, TextBytes16(u"/opt/kest/pro"), nullptr, nullptr},
      {"odd byte count", win::REG_SZ, TextBytes16(u"/opt/kest/pro") + "x", nullptr, nullptr},
      {"no final NUL", win::REG_SZ, TextBytes16(u"/opt/kest/pro", false), nullptr, nullptr},
      {"zero bytes", win::REG_SZ, "", nullptr, nullptr},
      {"empty text", win::REG_SZ, TextBytes16(u""), nullptr, nullptr},
      // A relative folder would be looked up in, and loaded from, the current folder.
      {"relative", win::REG_SZ, TextBytes16(u"opt/kest"), nullptr, nullptr},
      {"Windows drive", win::REG_SZ, TextBytes16(u"C:\\Program Files\\Kest"), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kest::test::UseFreshRegistry();
    SetRawValue(win::HKEY_CURRENT_USER, kTerrixPro, c.type, c.bytes);
    // Preset so that a refused value which still wrote to the output would show.
    std::u16string path = u"untouched";
    bool found = C7ZipBase::FindLibraryInInstallDir(win::HKEY_CURRENT_USER, kTerrixPro, &path, c.subfolder);
    EXPECT_EQ(found, c.expected != nullptr);
    EXPECT_EQ(U8(path), c.expected ? c.expected : "untouched");
  }
  kest::test::UseFreshRegistry();
  std::u16string path;
  // With no value stored at all, the lookup must fail as well.
  EXPECT_FALSE(C7ZipBase::FindLibraryInInstallDir(win::HKEY_CURRENT_USER, kTerrixPro, &path, nullptr));
}

// Registers all six candidates at once and then removes their files one by one, so that each
// becomes the answer only after those before it are gone.
TEST(ArchiveLibrary, RegistryCandidatesAreTriedInOrderThenTheConfiguredPath) {
  TempDir dir;
  kest::test::UseFreshRegistry();
  const fs::path real = U8(C7ZipBase::ConfiguredLibraryPath());
  // The order of the rows is the expected search order, and subfolder is what the search must add
  // to InstallDir for that product.
  struct Product {
    win::HKEY root;
    const char16_t* key;
    const char* folder;
    const char* subfolder;
  } products[] = {
      {win::HKEY_CURRENT_USER, kTerrixPro, "cu-pro", "bin"},
      {win::HKEY_LOCAL_MACHINE, kTerrixPro, "lm-pro", "bin"},
      {win::HKEY_CURRENT_USER, kHarlowe, "cu-harlowe", "bin64"},
      {win::HKEY_LOCAL_MACHINE, kHarlowe, "lm-harlowe", "bin64"},
      {win::HKEY_CURRENT_USER, kServer, "cu-server", "framework/runtime/Terrix/bin"},
      {win::HKEY_LOCAL_MACHINE, kServer, "lm-server", "framework/runtime/Terrix/bin"},
  };
  std::vector<fs::path> files;
  for (const Product& p : products) {
    fs::path file = dir / p.folder / p.subfolder / "7z.so";
    fs::create_directories(file.parent_path());
    // Links to the real library rather than dummy files, because one of them is loaded at the end.
    fs::create_symlink(real, file);
    files.push_back(file);
    SetInstallDir(p.root, p.key, dir / p.folder);
  }
  // A registered product whose folder lacks the file is passed over.
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(U8(C7ZipBase::LocateLibrary()), file.string());
    // Only the file goes while the registry value stays: once cu-pro has lost its file, lm-pro
    // must be found next.
    fs::remove(file);
  }
  EXPECT_EQ(C7ZipBase::LocateLibrary(), C7ZipBase::ConfiguredLibraryPath());

  // A candidate that is found is also what gets loaded.
  fs::create_symlink(real, files[3]);
  C7ZipWriter writer;
  EXPECT_EQ(writer.Initialize(nullptr), win::S_OK);
}

// The first candidates lie beside and above the running program: a copy of a probe program is
// run from prepared folders.
struct ProbeResult {
  std::string path;
  // Keeps -1 when the output ends after the path, so a missing count cannot pass for zero opens.
  int registryOpens = -1;
};

ProbeResult RunProbe(const fs::path& copy) {
  std::string out;
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(RunCommand(Quote(copy.string()), &out), 0) << out;
  std::istringstream in(out);
  ProbeResult r;
  // Read as a whole line because a path may hold spaces, as "Common Files" does.
  std::getline(in, r.path);
  in >> r.registryOpens;
  return r;
}

// Places one candidate at a time around a copied probe and checks which path it prints. The folder
// layout is product/bin below the temporary folder, so the candidates above the program stay
// inside that folder too.
TEST(ArchiveLibrary, CandidatesBesideAndAboveTheProgramComeFirst) {
  TempDir dir;
  kest::test::UseFreshRegistry();
  const fs::path exeFolder = dir / "product/bin";
  fs::create_directories(exeFolder);
  // The probe is copied because the search starts from the folder of the running program, which
  // for the test itself is fixed.
  fs::copy_file(KEST_LOCATE_PROBE, exeFolder / "host");
  fs::permissions(exeFolder / "host", fs::perms::owner_all);
  const fs::path g = dir.path();  // two levels above the program's folder

  // An empty file is enough: the probe prints the path it finds and does not load it.
  WriteFile(exeFolder / "7z.so", "");
  ProbeResult beside = RunProbe(exeFolder / "host");
  EXPECT_EQ(beside.path, (exeFolder / "7z.so").string());
  EXPECT_EQ(beside.registryOpens, 0);  // found before any registry key is opened
  // Removed so that the next candidate in line can be seen.
  fs::remove(exeFolder / "7z.so");

  WriteFile(g / "Terrix/bin/7z.so", "");
  EXPECT_EQ(RunProbe(exeFolder / "host").path, (g / "Terrix/bin/7z.so").string());
  fs::remove(g / "Terrix/bin/7z.so");

  WriteFile(g / "Terrix/ThirdParty/bin/7z.so", "");
  EXPECT_EQ(RunProbe(exeFolder / "host").path, (g / "Terrix/ThirdParty/bin/7z.so").string());
  // With a Common Files folder the third candidate lies inside it instead.
  fs::create_directories(g / "Terrix/Common Files");
  ProbeResult none = RunProbe(exeFolder / "host");
  // The file in Terrix/ThirdParty/bin still exists here, but the new folder has moved the third
  // candidate, so the search runs on to the configured path.
  EXPECT_EQ(none.path, U8(C7ZipBase::ConfiguredLibraryPath()));
  // Three product keys under two roots.
  EXPECT_EQ(none.registryOpens, 6);
  WriteFile(g / "Terrix/Common Files/Terrix/ThirdParty/bin/7z.so", "");
  EXPECT_EQ(RunProbe(exeFolder / "host").path, (g / "Terrix/Common Files/Terrix/ThirdParty/bin/7z.so").string());
}

// Module properties as a library might report them.
kestSevenZip::PROPVARIANT g_reported{};
// Globals, because the two functions below are passed as plain function pointers and have no other
// way to receive the case at hand.
win::HRESULT g_reportedResult = win::S_OK;
int g_clears = 0;
win::HRESULT ReportModuleProp(kestSevenZip::PROPID id, kestSevenZip::PROPVARIANT* value) {
  *value = kestSevenZip::PROPVARIANT{};
  // Other property ids get an empty value, so asking for the wrong one would fail the accepted
  // case.
  if (id == kestSevenZip::kModulePropInterfaceType) *value = g_reported;
  return g_reportedResult;
}
win::HRESULT CountClear(kestSevenZip::PROPVARIANT* value) {
  ++g_clears;
  // Nothing is freed here; the string case below carries a null string.
  value->vt = kestSevenZip::kVtEmpty;
  return win::S_OK;
}

// A virtual destructor takes up vtable slots and so shifts the methods after it; calls through
// interfaces declared without one would then land in the wrong method. Only an unsigned 32-bit 0,
// returned with S_OK, may pass.
TEST(ArchiveLibrary, OnlyTheInterfaceTypeWithoutVirtualDestructorIsAccepted) {
  struct Case {
    const char* label;
    kestSevenZip::VARTYPE vt;
    uint32_t value;
    win::HRESULT result;
    bool accepted;
  } cases[] = {
      {"type 0", kestSevenZip::kVtUi4, 0, win::S_OK, true},
      {"type 1: virtual destructors", kestSevenZip::kVtUi4, 1, win::S_OK, false},
      {"no answer", kestSevenZip::kVtEmpty, 0, win::S_OK, false},
      {"another type", kestSevenZip::kVtUi8, 0, win::S_OK, false},
      {"a string", kestSevenZip::kVtBstr, 0, win::S_OK, false},
      {"failure", kestSevenZip::kVtUi4, 0, win::E_FAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Zeroed first so that no bytes of the previous case remain in the union.
    g_reported = kestSevenZip::PROPVARIANT{};
    g_reported.vt = c.vt;
    g_reported.ulVal = c.value;
    g_reportedResult = c.result;
    g_clears = 0;
    EXPECT_EQ(kestSevenZip::IsInterfaceTypeSupported(&ReportModuleProp, &CountClear), c.accepted);
    // Only a string owns memory, so it must be cleared exactly once even though it is refused.
    EXPECT_EQ(g_clears, c.vt == kestSevenZip::kVtBstr ? 1 : 0);
  }
  // Stands for a library that does not export the property function.
  EXPECT_FALSE(kestSevenZip::IsInterfaceTypeSupported(nullptr, nullptr));
}

// Tries a missing file, a file that is no library and two fake libraries. After a failed
// Initialize the other calls must fail too, without creating a file or reporting to the sink.
TEST(ArchiveLibrary, UnusableLibrariesAreRefusedEveryTime) {
  TempDir dir;
  kest::test::UseFreshRegistry();
  WriteFile(dir / "text.so", "not a shared library");
  WriteFile(dir / "a.7z", "");
  const fs::path candidates[] = {dir / "missing/7z.so", dir / "text.so", KEST_FAKE7Z_NOPROP, KEST_FAKE7Z_WRONGTYPE};
  // The configured path is shared by the whole process, so it is saved here and put back after the
  // loop. The checks inside the loop are EXPECTs, which do not return early and skip that.
  const std::u16string configured = C7ZipBase::ConfiguredLibraryPath();
  for (const fs::path& candidate : candidates) {
    SCOPED_TRACE(candidate.string());
    C7ZipBase::SetConfiguredLibraryPath(U16(candidate));
    // Declared before the writer and therefore destroyed after it, so the writer's pointer to it
    // stays valid.
    RecordingSink sink;
    C7ZipWriter writer;
    EXPECT_EQ(writer.Initialize(&sink), win::E_FAIL);
    // Repeated to show that a failed attempt is not remembered as a loaded library.
    EXPECT_EQ(writer.Initialize(&sink), win::E_FAIL);
    EXPECT_EQ(writer.Create(Bstr(U16(dir / "p.7z"))), win::E_FAIL);
    EXPECT_FALSE(fs::exists(dir / "p.7z"));
    EXPECT_EQ(writer.Compress({U16(dir / "a.7z")}, U16(dir.path()).c_str(), true, false, nullptr), win::E_FAIL);
    C7ZipReader reader;
    EXPECT_EQ(reader.Initialize(nullptr), win::E_FAIL);
    EXPECT_EQ(reader.Open(Bstr(U16(dir / "a.7z"))), win::E_FAIL);
    uint32_t count = 0;
    EXPECT_EQ(reader.GetItemCount(&count), win::E_FAIL);
    EXPECT_EQ(sink.finishedCalls, 0);
  }
  C7ZipBase::SetConfiguredLibraryPath(configured);
}

TEST(ArchiveLibrary, ALaterInitializeKeepsTheLibraryAndReplacesTheSink) {
  TempDir dir;
  kest::test::UseFreshRegistry();
  WriteFile(dir / "stage/a.txt", TextBytes(100000));
  RecordingSink first, second;
  C7ZipWriter writer;
  ASSERT_EQ(writer.Initialize(&first), win::S_OK);
  // The library is not searched for again.
  const std::u16string configured = C7ZipBase::ConfiguredLibraryPath();
  // A new search would be led to this missing file, so S_OK from the next Initialize shows that
  // the loaded library is kept.
  C7ZipBase::SetConfiguredLibraryPath(U16(dir / "missing/7z.so"));
  ASSERT_EQ(writer.Initialize(&second), win::S_OK);
  ASSERT_EQ(writer.Create(Bstr(U16(dir / "p.zip"))), win::S_OK);
  ASSERT_EQ(writer.Compress({U16(dir / "stage/a.txt")}, U16(dir / "stage").c_str(), false, false, nullptr), win::S_OK);
  // The first sink has been replaced before any work began, so the single Finished call belongs to
  // the second.
  EXPECT_EQ(first.finishedCalls, 0);
  EXPECT_EQ(second.finishedCalls, 1);
  // A null sink is accepted as well and takes the place of the second.
  ASSERT_EQ(writer.Initialize(nullptr), win::S_OK);
  C7ZipBase::SetConfiguredLibraryPath(configured);
}

}  // namespace
