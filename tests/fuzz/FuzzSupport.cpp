/*
 * Prepares the process once before any input runs, and gives the targets their file and failure
 * helpers.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/text.h"
#include "tests/support/TestEnv.h"

namespace kest::fuzz {

// Being weak, this gives way at link time to a target's own definition.
__attribute__((weak)) void Prepare() {}

const std::filesystem::path& Scratch() { return test::ScratchRoot(); }

void ReplaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path partial = path.string() + ".part";
  {
    std::ofstream f(partial, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + partial.string());
  }
  // The inner scope has closed the stream by now, which flushes it before the file takes its final
  // name.
  std::filesystem::rename(partial, path);
}

std::u16string U16(const std::filesystem::path& path) { return win::FromUtf8(path.string()); }

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace kest::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kest::test::IsolateProcess();
  // Isolation comes before Prepare, since fixtures are written into the scratch folder.
  std::atexit(kest::test::CleanupProcess);
  kest::fuzz::Prepare();
  return 0;
}
