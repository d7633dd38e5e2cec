#pragma once

// Shared by the fuzz targets: the process gets a private scratch folder (registry, application
// data, documents and temporary folders point into it, as in the test programs), and an input
// can be handed to a reader as a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kest::fuzz {

// Every target linking this library gets its LLVMFuzzerInitialize from here: it isolates the
// process (its scratch folder goes at exit), then calls Prepare, which a target defines when it
// needs fixtures made once (the default does nothing).
void Prepare();
// The process's scratch folder.
const std::filesystem::path& Scratch();

// The input as text (bytes as they are).
inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Writes bytes to path as a new file (written beside it and renamed over it), so that a reader
// that keeps what it read by file identity sees a new file every time.
void ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

// The path as UTF-16, as the system's calls take it.
std::u16string U16(const std::filesystem::path& path);

// Stops the process with a message: an invariant of the code under test does not hold.
[[noreturn]] void Fail(const char* what);
#define KEST_FUZZ_CHECK(condition) \
  do {                             \
    if (!(condition)) ::kest::fuzz::Fail(#condition); \
  } while (0)

}  // namespace kest::fuzz
