// Any bytes opened as a package archive through the 7-Zip library: listed, looked up, each of the
// first items extracted into memory and the whole extracted into a folder. Nothing may come out
// anywhere but below that folder, whatever names, links or damage the archive holds.

#include <filesystem>
#include <string>
#include <vector>

#include "archive/C7ZipCallback.h"
#include "archive/C7ZipReader.h"
#include "host/baldrin/BString.h"
#include "platform/atl.h"
#include "platform/unknown.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

namespace fs = std::filesystem;

// Stops an extraction once it has written more than a few megabytes, as a person would cancel
// one that runs too long: a small input can hold a large expansion.
class Budget final : public kest::C7ZipCallback {
 public:
  win::HRESULT SetTotal(uint32_t, uint64_t) override { return win::S_OK; }
  win::HRESULT Finished(bool*) override { return win::S_OK; }
  win::HRESULT SetCompleted(uint32_t, win::BSTR, uint64_t completed, bool* continueFlag) override {
    if (completed > kLimit) *continueFlag = false;
    return win::S_OK;
  }
  static constexpr uint64_t kLimit = 8u << 20;
};

// A stream that keeps nothing.
class Discard final : public win::ISequentialStream {
 public:
  win::HRESULT QueryInterface(const win::IID& iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (iid != win::IID_IUnknown && iid != win::ISequentialStream::kIID) return win::E_NOINTERFACE;
    *out = static_cast<win::ISequentialStream*>(this);
    return win::S_OK;
  }
  win::ULONG AddRef() override { return 2; }
  win::ULONG Release() override { return 1; }
  win::HRESULT Read(void*, win::ULONG, win::ULONG* read) override {
    if (read) *read = 0;
    return win::S_OK;
  }
  win::HRESULT Write(const void*, win::ULONG size, win::ULONG* written) override {
    if (written) *written = size;
    return win::S_OK;
  }
};

// Every path below root but the input, the target folder and what lies below it, and the empty
// folder "outside" (where a link in the archive pointing out of the target could lead).
std::vector<fs::path> Strays(const fs::path& root, const fs::path& allowed, const fs::path& input) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == input || p == allowed || p == root / "outside") continue;
    const auto rel = p.lexically_relative(allowed);
    if (rel.empty() || *rel.begin() == "..") out.push_back(p);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = kest::fuzz::Scratch() / "run";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "outside");
  const fs::path input = root / "input.pkg";
  kest::fuzz::ReplaceFile(input, kest::fuzz::Bytes(data, size));

  Budget budget;
  kestSevenZip::C7ZipReader reader;
  if (reader.Initialize(&budget) != win::S_OK) kest::fuzz::Fail("the 7-Zip library does not load");
  host::BString path(kest::fuzz::U16(input));
  if (reader.Open(path.get()) != win::S_OK) return 0;

  const std::vector<std::u16string> paths = reader.GetItemPaths();
  for (const std::u16string& item : paths) {
    reader.FindItemIndex(item.c_str());
    kestSevenZip::C7ZipReader::IsPathInsideFolder(item, u"/stage");
  }
  uint32_t count = 0;
  reader.GetItemCount(&count);
  Discard sink;
  for (uint32_t i = 0; i < count && i < 4; ++i) {
    win::BSTR itemPath = nullptr;
    reader.ExtractItemToStream(i, &sink, &itemPath);
    win::SysFreeString(itemPath);
  }

  const fs::path out = root / "out";
  reader.ExtractAll(kest::fuzz::U16(out).c_str());
  reader.Close();
  const std::vector<fs::path> strays = Strays(root, out, input);
  for (const fs::path& p : strays) std::fprintf(stderr, "written outside the target: %s\n", p.c_str());
  KEST_FUZZ_CHECK(strays.empty());
  return 0;
}
