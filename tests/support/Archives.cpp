/*
 * Builds 7z command lines, passes them to Run and turns exit codes and listing text into plain
 * answers. Two further functions walk real folders and return sorted name sets that compare
 * directly with expected ones. Archive and folder paths go through ShellQuote first, and nothing
 * is kept between calls.
 */
#include "tests/support/Archives.h"

#include <sstream>

#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace kest::test {

// An inner quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool SevenZipAccepts(const fs::path& archive) { return Run("7z t " + ShellQuote(archive) + " > /dev/null 2>&1") == 0; }

std::set<std::string> ArchiveFileNames(const fs::path& archive, bool* ok) {
  std::string out;
  const int rc = Run("7z l -slt -ba " + ShellQuote(archive) + " 2>&1", &out);
  if (ok) *ok = rc == 0;
  std::set<std::string> names;
  if (rc != 0) return names;
  std::istringstream lines(out);
  std::string line, path;
  bool folder = false;
  // The folder marks come after the Path line they belong to, so a name is settled only at the
  // next Path line or at the end of the listing.
  auto flush = [&] {
    if (!path.empty() && !folder) names.insert(path);
    path.clear();
    folder = false;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Path = ", 0) == 0) {
      flush();
      path = line.substr(7);
    } else if (line.rfind("Folder = +", 0) == 0 || line.rfind("Attributes = D", 0) == 0) {
      folder = true;
    }
  }
  flush();
  return names;
}

std::string ArchiveType(const fs::path& archive) {
  std::string out;
  // Runs without -ba, because the Type line stands in the header that -ba leaves out.
  if (Run("7z l -slt " + ShellQuote(archive) + " 2>&1", &out) != 0) return "";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("Type = ", 0) == 0) return line.substr(7);
  return "";
}

bool ExtractArchive(const fs::path& archive, const fs::path& folder) {
  return Run("7z x -y -o" + ShellQuote(folder) + " " + ShellQuote(archive) + " > /dev/null") == 0;
}

std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // is_directory follows links, so a link to a folder is ruled out here and gets no slash.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

std::set<std::string> EntriesOf(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace kest::test
