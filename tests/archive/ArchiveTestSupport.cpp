/*
 * Makes the archives and helper objects the archive tests run on. MakeArchive drives the library's
 * own archive handler, which pulls names, attributes and times from TestUpdateCallback by index
 * and reads contents through a BufferInStream; MakeZipWithPython hands the work to a python3
 * process, and MakeHostileArchive chooses between the two. Callback and stream refer to the
 * caller's entries without copying them, so these must stay unchanged until the call returns.
 * RecordingSink brackets its progress methods with Enter and Leave to notice overlapping or late
 * calls, while MemoryTarget collects written bytes and can simulate failures.
 */
#include "tests/archive/ArchiveTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "archive/C7ZipBase.h"
#include "archive/C7ZipWriter.h"
#include "archive/FileStreams.h"
#include "platform/fileapi.h"
#include "platform/oleauto.h"
#include "tests/support/TestEnv.h"

namespace kest::archive_test {

using namespace kestSevenZip;

namespace {

class BufferInStream final : public LibraryObject<BufferInStream, ISequentialInStream> {
 public:
  explicit BufferInStream(const std::string& data) : data_(data) {}
  HRESULT Read(void* out, uint32_t size, uint32_t* processed) noexcept override {
    // Clamped to what is left: 5 bytes read in chunks of 4 give 4, 1, then 0. S_OK with zero bytes
    // is how the library recognises the end of the data.
    size_t n = std::min<size_t>(size, data_.size() - position_);
    std::memcpy(out, data_.data() + position_, n);
    position_ += n;
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }

 private:
  const std::string& data_;
  size_t position_ = 0;
};

// Serves the entries as they are, names included.
class TestUpdateCallback final : public LibraryObject<TestUpdateCallback, IArchiveUpdateCallback> {
 public:
  explicit TestUpdateCallback(const std::vector<Entry>& entries) : entries_(entries) {}
  // IProgress is a base of the update callback, so a request for it gets this same object; other
  // ids are declined with null.
  void* QueryOther(const GUID& iid) { return iid == IProgress::kIID ? static_cast<IProgress*>(this) : nullptr; }

  HRESULT SetTotal(uint64_t) noexcept override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) noexcept override { return win::S_OK; }
  // New data, new properties and the index 0xFFFFFFFF (no counterpart in an older archive) make
  // the library ask GetProperty and GetStream for the item.
  HRESULT GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps, uint32_t* index) noexcept override {
    if (newData) *newData = 1;
    if (newProps) *newProps = 1;
    if (index) *index = 0xFFFFFFFFu;
    return win::S_OK;
  }
  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) noexcept override {
    // An index past the entries makes at() throw, which ends the process because the method is
    // noexcept.
    const Entry& e = entries_.at(index);
    *value = PROPVARIANT{};
    switch (id) {
      case kpidPath:
        // Without a path the value stays empty from the reset above, yet the call still succeeds.
        if (!e.noPath) {
          value->vt = kVtBstr;
          value->bstrVal = ToLibraryString(TheLibrary(), e.name);
        }
        break;
      case kpidIsDir:
        value->vt = kVtBool;
        value->boolVal = e.folder ? kVariantTrue : kVariantFalse;
        break;
      case kpidIsAnti:
        value->vt = kVtBool;
        value->boolVal = kVariantFalse;
        break;
      case kpidSize:
        value->vt = kVtUi8;
        value->uhVal = e.data.size();
        break;
      case kpidAttrib:
        value->vt = kVtUi4;
        // The upper 16 bits carry the Unix mode, valid because of the extension flag: 040755
        // becomes 0x41ED0000 and 0100644 becomes 0x81A40000. The lower bits are the Windows
        // attributes, 0x10 for a folder.
        value->ulVal = e.attrib ? *e.attrib
                                : (e.folder ? 0x10u | kAttribUnixExtension | (040755u << 16)
                                            : 0x20u | kAttribUnixExtension | (0100644u << 16));
        break;
      case kpidMTime:
        value->vt = kVtFileTime;
        // Low half first, then high: 2^63 gives 0 and 0x80000000.
        value->filetime = e.modified ? win::FILETIME{static_cast<uint32_t>(*e.modified),
                                                     static_cast<uint32_t>(*e.modified >> 32)}
                                     : win::FILETIME{0xD53E8000u, 0x01D9A7B5u};  // a fixed day in 2023
        break;
      default:
        break;
    }
    return win::S_OK;
  }
  HRESULT GetStream(uint32_t index, ISequentialInStream** in) noexcept override {
    *in = nullptr;
    const Entry& e = entries_.at(index);
    // A folder has no contents, so a null stream together with S_OK is the full answer.
    if (e.folder) return win::S_OK;
    *in = MakeLibraryObject<BufferInStream>(e.data).Detach();
    return win::S_OK;
  }
  HRESULT SetOperationResult(int32_t) noexcept override { return win::S_OK; }

 private:
  const std::vector<Entry>& entries_;
};

}  // namespace

Entry SymlinkEntry(const std::u16string& name, const std::string& target) {
  Entry e;
  e.name = name;
  e.data = target;
  // The mode shifts to 0xA1FF0000, whose file-type bits mark a link. folder stays false, so
  // GetStream serves the target text as the entry's data.
  e.attrib = 0x20u | kAttribUnixExtension | (0120777u << 16);
  return e;
}

const Library& TheLibrary() {
  // Located and loaded on the first call only. A later change of the configured path has no effect
  // here, and a null result is kept too, so each later call throws again.
  static const Library* library = LoadLibraryAt(C7ZipBase::LocateLibrary());
  if (!library) throw std::runtime_error("the 7-Zip library does not load");
  return *library;
}

win::HRESULT MakeArchive(const fs::path& file, bool use7z, const std::vector<Entry>& entries, bool solid) {
  const Library& library = TheLibrary();
  win::ComPtr<IOutArchive> archive;
  const GUID& format = use7z ? CLSID_Format7z : CLSID_FormatZip;
  HRESULT hr = library.CreateObject(&format, &IOutArchive::kIID, archive.put_void());
  if (hr != win::S_OK) return hr;
  win::ComPtr<ISetProperties> setter;
  // A handler without ISetProperties is used with its defaults, and solid then has no effect.
  if (archive->QueryInterface(ISetProperties::kIID, setter.put_void()) == win::S_OK) {
    PROPVARIANT value{};
    if (use7z) {
      const wchar_t* names[] = {L"s"};
      value.vt = kVtBool;
      value.boolVal = solid ? kVariantTrue : kVariantFalse;
      hr = setter->SetProperties(names, &value, 1);
    } else {
      // Level 0 stores zip entries uncompressed.
      const wchar_t* names[] = {L"x"};
      value.vt = kVtUi4;
      value.ulVal = 0;
      hr = setter->SetProperties(names, &value, 1);
    }
    if (hr != win::S_OK) return hr;
  }
  auto out = MakeLibraryObject<COutFileStream>();
  hr = out->Open(kest::test::U16(file), win::CREATE_ALWAYS);
  if (hr != win::S_OK) return hr;
  auto callback = MakeLibraryObject<TestUpdateCallback>(entries);
  hr = archive->UpdateItems(out.get(), static_cast<uint32_t>(entries.size()), callback.get());
  // Closed whether or not the update succeeded, so that the caller can open the file at once; the
  // result returned is that of UpdateItems.
  out->Close();
  return hr;
}

void MakeZipWithPython(const fs::path& file, const std::vector<ZipEntry>& entries) {
  // The entries go through a file of lines: hex name, hex data, mode.
  fs::path listing = file;
  // Appends to the file name itself: p.zip gives p.zip.entries beside it.
  listing += ".entries";
  {
    // The enclosing block closes the stream, and so flushes it, before python3 reads the file.
    std::ofstream f(listing);
    auto hex = [](const std::string& s) {
      static const char* digits = "0123456789abcdef";
      std::string out;
      for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      // An empty field would vanish in the script's split() and leave two fields instead of three,
      // so it is written as "-". The text "ok" becomes 6f6b.
      return out.empty() ? std::string("-") : out;
    };
    for (const ZipEntry& e : entries) f << hex(e.name) << ' ' << hex(e.data) << ' ' << e.mode << '\n';
  }
  fs::path script = file;
  script += ".py";
  {
    std::ofstream f(script);
    // create_system 3 means Unix, which makes the upper half of external_attr a mode. The mode
    // arrives in decimal (0120777 as 41471), and 0 leaves the attribute to zipfile.
    f << "import sys, zipfile\n"
         "def unhex(s):\n"
         "    return b'' if s == '-' else bytes.fromhex(s)\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
         "    for line in open(sys.argv[2]):\n"
         "        name, data, mode = line.split()\n"
         "        info = zipfile.ZipInfo(unhex(name).decode('utf-8'), date_time=(2023, 6, 1, 12, 0, 0))\n"
         "        info.create_system = 3\n"
         "        mode = int(mode)\n"
         "        if mode:\n"
         "            info.external_attr = mode << 16\n"
         "        z.writestr(info, unhex(data))\n";
  }
  std::string output;
  int rc = RunCommand("python3 " + Quote(script.string()) + " " + Quote(file.string()) + " " + Quote(listing.string()),
                      &output);
  // Both helper files go before the exit code is looked at, so a failed run leaves neither behind.
  fs::remove(script);
  fs::remove(listing);
  if (rc != 0) throw std::runtime_error("python3 zipfile failed: " + output);
}

void MakeHostileArchive(const fs::path& archive, bool use7z, const std::vector<HostileEntry>& entries) {
  if (use7z) {
    std::vector<Entry> items{{u"ok.txt", "ok"}};
    for (const HostileEntry& e : entries) {
      if (e.symlink) {
        items.push_back(SymlinkEntry(e.name, e.data));
      } else {
        Entry item{e.name, e.data};
        item.folder = e.folder;
        items.push_back(item);
      }
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(MakeArchive(archive, true, items), win::S_OK);
  } else {
    std::vector<ZipEntry> items{{"ok.txt", "ok"}};
    // Here a folder is expressed by a trailing slash on its name, and mode 0 leaves plain entries
    // with zipfile's default.
    for (const HostileEntry& e : entries)
      items.push_back({kest::test::U8(e.name) + (e.folder ? "/" : ""), e.data, e.symlink ? 0120777u : 0u});
    MakeZipWithPython(archive, items);
  }
}

std::u16string Backslashed(std::u16string path) {
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  return path;
}

Bstr::Bstr(const std::u16string& text)
    : p_(win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()))) {}
Bstr::~Bstr() { win::SysFreeString(p_); }

Stage::Stage(const fs::path& folder) : root(folder) {
  // 3 MiB of random bytes plus 2 MiB of text make 5 MiB, with both an incompressible and a
  // compressible stretch.
  files["big.bin"] = RandomBytes(3 << 20, 7) + TextBytes(2 << 20);
  files["docs/readme.txt"] = TextBytes(10000);
  files["docs/sub/empty.txt"] = "";
  // A hex escape swallows every hex digit after it, so a letter from a to f must not directly
  // follow one.
  files["\xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80.txt"] = "non-ASCII name, one character outside the BMP";
  files["tool.sh"] = "#!/bin/sh\necho packed\n";
  files["ro.txt"] = "read-only";
  // Permissions are changed after this loop, since ro.txt has to be writable while it is filled.
  // The map order makes listed sorted by name.
  for (const auto& [name, data] : files) {
    kest::test::WriteFile(root / name, data);
    listed.push_back(kest::test::U16(root / name));
  }
  ::chmod((root / "tool.sh").c_str(), 0755);
  ::chmod((root / "ro.txt").c_str(), 0444);
  fs::create_directories(root / "emptydir");
  // Only listed knows this folder; files has no entry for it because it has no content to compare.
  listed.push_back(kest::test::U16(root / "emptydir"));
}

win::HRESULT Pack(const fs::path& archive, const fs::path& base, const std::vector<std::u16string>& files, bool use7z,
                  kest::C7ZipCallback* sink, const char16_t* method, bool maxLevel) {
  C7ZipWriter writer;
  win::HRESULT hr = writer.Initialize(sink);
  if (hr != win::S_OK) return hr;
  // The temporary Bstr lives until the full expression ends, hence through the whole of Create.
  hr = writer.Create(Bstr(kest::test::U16(archive)));
  if (hr != win::S_OK) return hr;
  return writer.Compress(files, kest::test::U16(base).c_str(), use7z, maxLevel, method);
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int RunCommand(const std::string& command, std::string* out) { return kest::test::Run(command, out); }

std::set<std::string> ListTree(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a missing root gives an empty set instead of an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    names.insert(fs::relative(it->path(), root).generic_string());
  return names;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes on each platform.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(random() & 0xFF);
  return out;
}

std::string TextBytes(size_t size) {
  static const std::string line = "feature,42,Parcel boundary,12.5,-3.25,The quick brown fox\n";
  std::string out;
  out.reserve(size + line.size());
  // The running number keeps lines from being identical; whole lines overshoot the size and resize
  // cuts the last one.
  for (size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + "," + line;
  out.resize(size);
  return out;
}

// ---- RecordingSink ----------------------------------------------------------------------------

void RecordingSink::Enter() {
  // fetch_add returns the count before this call, so anything but 0 means another call is still
  // inside.
  if (inside_.fetch_add(1) != 0) ++overlaps;
  if (stopped_) ++callsAfterStop;
  std::lock_guard<std::mutex> lock(mutex_);
  threads.insert(std::this_thread::get_id());
}

// Must run on each way out of a method that called Enter, or later calls would count as overlaps.
void RecordingSink::Leave() { --inside_; }

win::HRESULT RecordingSink::SetTotal(uint32_t items, uint64_t bytes) {
  Enter();
  ++totals;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastItems = items;
    lastTotal = bytes;
  }
  Leave();
  return win::S_OK;
}

win::HRESULT RecordingSink::Finished(bool* succeeded) {
  ++finishedCalls;
  // Recorded before a possible flip, so tests see what the archive code reported. Finished skips
  // Enter and is therefore not counted as a call after the stop.
  lastFinishedValue = *succeeded;
  if (failInFinished) *succeeded = false;
  return win::S_OK;
}

win::HRESULT RecordingSink::SetCompleted(uint32_t, win::BSTR path, uint64_t, bool* continueFlag) {
  Enter();
  int n = ++completions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // SysStringLen gives 0 for a null BSTR, which is recorded as an empty path.
    paths.insert(std::u16string(path ? path : u"", win::SysStringLen(path)));
  }
  // Sleeps between Enter and Leave but outside the mutex, which widens the window for noticing a
  // second thread.
  if (holdMicroseconds) std::this_thread::sleep_for(std::chrono::microseconds(holdMicroseconds));
  if (!*continueFlag) ++overlaps;  // the flag must arrive true
  // With stopAtCall 3, reports 1 and 2 pass and the third says stop; a fourth would say stop again
  // and count in callsAfterStop.
  if (stopAtCall && n >= stopAtCall) {
    *continueFlag = false;
    stopped_ = true;
  }
  Leave();
  return win::S_OK;
}

// ---- MemoryTarget -----------------------------------------------------------------------------

win::HRESULT MemoryTarget::Read(void*, win::ULONG, win::ULONG* read) {
  if (read) *read = 0;
  return win::E_NOTIMPL;
}

win::HRESULT MemoryTarget::Write(const void* buffer, win::ULONG size, win::ULONG* written) {
  // Counts failed attempts too.
  ++writes;
  if (written) *written = 0;
  if (failWith != win::S_OK) return failWith;
  // A short write of 10 bytes stores and reports 9 yet returns S_OK. Size 0 is excluded because
  // the unsigned subtraction would wrap.
  win::ULONG n = shortWrite && size > 0 ? size - 1 : size;
  data.append(static_cast<const char*>(buffer), n);
  if (written) *written = n;
  return win::S_OK;
}

}  // namespace kest::archive_test
