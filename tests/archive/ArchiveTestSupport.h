#pragma once

// Fixtures of the archive tests: archives made at run time (through the 7-Zip library with a
// test update callback, or with python3's zipfile), a recording progress sink, an in-memory
// target stream and the independent checkers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/C7ZipCallback.h"
#include "archive/SevenZipLibrary.h"
#include "host/com/Object.h"
#include "platform/unknown.h"

namespace kest::archive_test {

namespace fs = std::filesystem;

// One entry of an archive made by a test. name is written exactly as given (any separators).
struct Entry {
  std::u16string name;
  std::string data;
  bool folder = false;
  std::optional<uint32_t> attrib = std::nullopt;  // kpidAttrib; none: 0x20 / 0x10 with a plain mode
  bool noPath = false;             // kpidPath left empty
  std::optional<uint64_t> modified = std::nullopt;  // kpidMTime; none: a fixed day in 2023
};

// POSIX symbolic-link entry (mode 0120777), data = the link's target.
Entry SymlinkEntry(const std::u16string& name, const std::string& target);

// The library the wrapper would load.
const kestSevenZip::Library& TheLibrary();

// Writes entries through the library's handler (7z or zip), with the test's own update callback,
// so that names no writer of ours would produce can be tested. solid only matters for 7z.
win::HRESULT MakeArchive(const fs::path& file, bool use7z, const std::vector<Entry>& entries, bool solid = false);

// A zip written by python3's zipfile: (name, data, unix mode) with mode 0 for the default.
struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0;
};
void MakeZipWithPython(const fs::path& file, const std::vector<ZipEntry>& entries);

// An entry that tries to leave the folder it is extracted into.
struct HostileEntry {
  std::u16string name;
  bool folder = false;
  bool symlink = false;  // data is the link's target
  std::string data = "escaped";
};
// A harmless "ok.txt", then the entries: a 7z through the library, or a zip by python3's zipfile.
void MakeHostileArchive(const fs::path& archive, bool use7z, const std::vector<HostileEntry>& entries);
// The path with every "/" turned into a backslash.
std::u16string Backslashed(std::u16string path);

// A BSTR of ours for the length of a call.
class Bstr {
 public:
  explicit Bstr(const std::u16string& text);
  ~Bstr();
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator win::BSTR() const { return p_; }

 private:
  win::BSTR p_;
};

// A small stage of the kinds of files packages hold: a file above the 4 MiB dictionary, nested
// folders, an empty file, a name outside the BMP, an executable, a read-only file and a listed
// empty folder.
struct Stage {
  explicit Stage(const fs::path& folder);
  fs::path root;
  std::map<std::string, std::string> files;  // relative name -> content
  std::vector<std::u16string> listed;        // what is handed to Compress, "emptydir" included
};

// Writes files (below base) into archive with the writer under test.
win::HRESULT Pack(const fs::path& archive, const fs::path& base, const std::vector<std::u16string>& files, bool use7z,
                  kest::C7ZipCallback* sink = nullptr, const char16_t* method = nullptr, bool maxLevel = false);

// Shell-quotes a path or text for the checkers.
std::string Quote(const std::string& text);
// Runs a command; its exit code, output into *out.
int RunCommand(const std::string& command, std::string* out = nullptr);

// Every regular file, folder and link below root, as relative paths ("a/b"), sorted.
std::set<std::string> ListTree(const fs::path& root);

// Deterministic bytes: incompressible when random, else repetitive text.
std::string RandomBytes(size_t size, uint32_t seed);
std::string TextBytes(size_t size);

// Records what the archive code tells its progress sink. It can stop at the n-th progress report,
// flip the outcome in Finished, and notices calls that overlap or arrive after it said stop.
class RecordingSink : public kest::C7ZipCallback {
 public:
  win::HRESULT SetTotal(uint32_t items, uint64_t bytes) override;
  win::HRESULT Finished(bool* succeeded) override;
  win::HRESULT SetCompleted(uint32_t index, win::BSTR path, uint64_t completed, bool* continueFlag) override;

  int stopAtCall = 0;          // 0: never stop
  bool failInFinished = false;  // Finished sets the outcome to false
  // A pause inside each progress report, so that calls from several threads would overlap.
  int holdMicroseconds = 0;

  std::atomic<int> totals{0};
  std::atomic<int> completions{0};
  std::atomic<int> finishedCalls{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> callsAfterStop{0};
  std::atomic<bool> lastFinishedValue{false};
  uint32_t lastItems = 0;
  uint64_t lastTotal = 0;
  std::set<std::u16string> paths;
  std::set<std::thread::id> threads;

 private:
  void Enter();
  void Leave();
  std::atomic<int> inside_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
};

// A caller's target stream in memory; Write can be told to fail or to write less.
class MemoryTarget : public host::ComObject<MemoryTarget, win::ISequentialStream> {
 public:
  win::HRESULT Read(void*, win::ULONG, win::ULONG* read) override;
  win::HRESULT Write(const void* buffer, win::ULONG size, win::ULONG* written) override;
  void* QueryOther(win::REFIID) { return nullptr; }

  std::string data;
  win::HRESULT failWith = win::S_OK;
  bool shortWrite = false;
  int writes = 0;
};

}  // namespace kest::archive_test
