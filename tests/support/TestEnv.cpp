/*
 * Gives a test process its own scratch folder and redirects the environment variables for
 * settings, documents and temporary files into it. IsolateProcess must run first, because TempDir
 * and UseFreshRegistry build their paths on the g_root it sets; CleanupProcess removes that tree
 * at the end. The remaining functions keep no state and serve files, text conversion, build
 * folders and shell commands.
 */
#include "tests/support/TestEnv.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace kest::test {
namespace {

fs::path g_root;
// Shared by TempDir and UseFreshRegistry, so a number is used once per process: t0, then
// registry1, then t2. Atomic, so that threads cannot draw the same one.
std::atomic<int> g_counter{0};

void SetEnv(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

void IsolateProcess() {
  const char* base = std::getenv("TMPDIR");
  fs::path parent = base && *base ? fs::path(base) : fs::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / ("kest-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name taken by another
    // process leads to a new random number instead of a shared folder.
    if (fs::create_directory(candidate, ec)) {
      g_root = candidate;
      break;
    }
  }
  if (g_root.empty()) throw std::runtime_error("cannot create the test scratch folder");
  fs::create_directories(g_root / "registry");
  fs::create_directories(g_root / "localappdata");
  fs::create_directories(g_root / "documents");
  fs::create_directories(g_root / "config");
  fs::create_directories(g_root / "tmp");
  SetEnv("KEST_REGISTRY_DIR", g_root / "registry");
  SetEnv("KEST_LOCALAPPDATA", g_root / "localappdata");
  SetEnv("XDG_DATA_HOME", g_root / "localappdata");
  SetEnv("KEST_DOCUMENTS", g_root / "documents");
  SetEnv("XDG_CONFIG_HOME", g_root / "config");
  // Comes after the parent folder was chosen from the old TMPDIR; from here on temp_directory_path
  // and child processes use the scratch folder.
  SetEnv("TMPDIR", g_root / "tmp");
}

void CleanupProcess() {
  if (g_root.empty() || std::getenv("KEST_KEEP_TEST_FILES")) return;
  std::error_code ec;
  // Tests may leave read-only files behind; give write permission back before removing.
  for (auto it = fs::recursive_directory_iterator(g_root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so links are skipped to keep files outside the scratch
    // folder as they are. A folder gets its permissions before the iterator descends into it.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(g_root, ec);
}

const fs::path& ScratchRoot() { return g_root; }

TempDir::TempDir() {
  path_ = g_root / ("t" + std::to_string(g_counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  if (std::getenv("KEST_KEEP_TEST_FILES")) return;
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::u16string TempDir::u16() const { return U16(path_); }

void UseFreshRegistry() {
  fs::path dir = g_root / ("registry" + std::to_string(g_counter++));
  fs::create_directories(dir);
  SetEnv("KEST_REGISTRY_DIR", dir);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  // A missing file is no error here: it reads as an empty string, just like an empty file.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::u16string U16(const fs::path& path) { return win::FromUtf8(path.string()); }
std::u16string U16(const std::string& utf8) { return win::FromUtf8(utf8); }
std::string U8(const std::u16string& text) { return win::ToUtf8(text); }

fs::path ExecutableDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path BuildBinDir() { return ExecutableDir(); }
fs::path BuildLibDir() { return ExecutableDir().parent_path() / "lib"; }

int Run(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The pipe is read to its end first; a child with more output than the pipe holds would
  // otherwise block.
  int status = ::pclose(p);
  if (out) *out = text;
  // A command that exits with 2 gives 2; a shell ended by a signal gives -1, as does a failed
  // popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kest::test
