// One archive operation per process, for bench/archive/run_bench.py:
//   archive_bench_driver pack7z  <folder> <archive>   the writer, as the stage compression calls it
//   archive_bench_driver packzip <folder> <archive>
//   archive_bench_driver extract <archive> <folder>   the reader's ExtractAll
// Exit status 0 on success; the HRESULT is printed otherwise.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/C7ZipReader.h"
#include "archive/C7ZipWriter.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// Every file below folder, in name order, as the stage walk hands them to the writer.
std::vector<std::u16string> ListFiles(const fs::path& folder) {
  std::vector<std::u16string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(win::FromUtf8(entry.path().string()));
  std::sort(files.begin(), files.end());
  return files;
}

int Report(const char* what, win::HRESULT hr) {
  if (hr == win::S_OK) return 0;
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return 1;
}

int Pack(const fs::path& folder, const fs::path& archive, bool use7z) {
  kestSevenZip::C7ZipWriter writer;
  if (int rc = Report("Initialize", writer.Initialize(nullptr))) return rc;
  win::BSTR path = win::SysAllocString(win::FromUtf8(archive.string()).c_str());
  win::HRESULT hr = writer.Create(path);
  win::SysFreeString(path);
  if (int rc = Report("Create", hr)) return rc;
  std::u16string base = win::FromUtf8(folder.string());
  return Report("Compress", writer.Compress(ListFiles(folder), base.c_str(), use7z, false, nullptr));
}

int Extract(const fs::path& archive, const fs::path& folder) {
  kestSevenZip::C7ZipReader reader;
  if (int rc = Report("Initialize", reader.Initialize(nullptr))) return rc;
  win::BSTR path = win::SysAllocString(win::FromUtf8(archive.string()).c_str());
  win::HRESULT hr = reader.Open(path);
  win::SysFreeString(path);
  if (int rc = Report("Open", hr)) return rc;
  return Report("ExtractAll", reader.ExtractAll(win::FromUtf8(folder.string()).c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s pack7z|packzip|extract <from> <to>\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "pack7z") == 0) return Pack(argv[2], argv[3], true);
  if (std::strcmp(argv[1], "packzip") == 0) return Pack(argv[2], argv[3], false);
  if (std::strcmp(argv[1], "extract") == 0) return Extract(argv[2], argv[3]);
  std::fprintf(stderr, "unknown operation %s\n", argv[1]);
  return 2;
}
