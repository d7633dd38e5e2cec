#pragma once

// Helpers shared by the test programs. Test data is made at run time in private folders.

#include <filesystem>
#include <string>

namespace kest::test {

// Creates the process's scratch folder and sets KEST_REGISTRY_DIR, KEST_LOCALAPPDATA,
// KEST_DOCUMENTS, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR below it. Called by the test main.
void IsolateProcess();
// Removes the scratch folder unless KEST_KEEP_TEST_FILES is set.
void CleanupProcess();
// The process's scratch folder.
const std::filesystem::path& ScratchRoot();

// A fresh empty folder below the scratch root, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::u16string u16() const;  // the path as UTF-16
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points the registry at a fresh folder for the rest of the test (a new empty registry).
void UseFreshRegistry();

// Small file helpers.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
std::u16string U16(const std::filesystem::path& path);
std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& text);

// Folder of the running test program, and of the build's bin and lib folders.
std::filesystem::path ExecutableDir();
std::filesystem::path BuildLibDir();
std::filesystem::path BuildBinDir();

// Runs a shell command; returns its exit status, output in *out when given.
int Run(const std::string& command, std::string* out = nullptr);

}  // namespace kest::test
