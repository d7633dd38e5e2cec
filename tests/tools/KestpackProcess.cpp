/*
 * Runs the kestpack binary as a child process, gathers its output and exit status, and offers
 * small readers for what a run leaves: terminal text, folders, XML and archive listings.
 * Kestpack() forks, then one thread drains both streams while the calling thread waits for the
 * child; an optional second thread runs the caller's hook. Reader and hook share the growing
 * Outcome under one mutex, and both are joined before its fields are used without it.
 */
#include "tests/tools/KestpackProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/TestEnv.h"

namespace kest::tools_test {
namespace {

// Reads what the two descriptors give until both end.
void Drain(int outFd, int errFd, std::string* out, std::string* err, std::mutex* mutex) {
  std::vector<pollfd> fds;
  if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
  if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
  char buffer[4096];
  while (!fds.empty()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      // Hang-ups and errors also set revents though only POLLIN was asked for, so a closed stream
      // gets to read() and is dropped there.
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(*mutex);
        (fds[i].fd == outFd ? out : err)->append(buffer, static_cast<size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        // End of the stream (on a pseudo-terminal, EIO once the child is gone).
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
}

}  // namespace

Outcome Kestpack(const std::vector<std::string>& arguments, const RunOptions& options) {
  const std::string program = (kest::test::BuildBinDir() / "kestpack").string();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cargs;
  // The pointers go into argv's strings, so argv must be complete before this loop; a later insert
  // could move them.
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int outPipe[2];
  // O_CLOEXEC closes the original descriptors at execv; the copies dup2 makes in the child do not
  // carry the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int errPipe[2] = {-1, -1};
  int master = -1;
  pid_t pid;
  if (options.terminal) {
    // forkpty puts the child's three standard streams on the terminal; the child then moves only
    // standard output to its pipe.
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
  }
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The child: standard output to its pipe; standard error to its pipe or the terminal.
    ::dup2(outPipe[1], 1);
    if (!options.terminal) {
      ::dup2(errPipe[1], 2);
      int nothing = ::open("/dev/null", O_RDONLY);
      ::dup2(nothing, 0);
    }
    // A child that cannot start still ends with a status: 126 when the folder cannot be entered,
    // 127 when execv fails.
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execv(program.c_str(), cargs.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  // While the parent held a write end, the reader would see no end of the stream and its join
  // would hang.
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  const int errFd = options.terminal ? master : errPipe[0];

  Outcome r;
  std::mutex mutex;
  std::thread reader([&] { Drain(outPipe[0], errFd, &r.out, &r.err, &mutex); });
  std::thread watcher;
  if (options.whileRunning) {
    watcher = std::thread([&] {
      options.whileRunning(pid, [&] {
        // The reader may be appending at this moment, so the hook gets a copy made under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        return r.err;
      });
    });
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (watcher.joinable()) watcher.join();
  reader.join();
  ::close(outPipe[0]);
  ::close(errFd);
  // A child ended by SIGTERM (15) gives 143.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  return r;
}

std::vector<std::string> DrawnLines(const std::string& terminalText) {
  std::string text = terminalText;
  // Clearing sequences go first, so a stretch holding nothing else counts as empty:
  // "10%\r\033[K20%\r\n" gives "10%" and "20%".
  for (const std::string erase : {"\033[K"}) {
    for (size_t at; (at = text.find(erase)) != std::string::npos;) text.erase(at, erase.size());
  }
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> Entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> ScratchTree(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  const std::string privateTemp = "tmp/kest-" + std::to_string(::getuid());
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string relative = std::filesystem::relative(it->path(), root).string();
    // The first test is on the prefix, so all names starting with "registry" drop out; the second
    // drops one exact entry, such as "tmp/kest-1000", while what lies in it is still listed.
    if (relative.rfind("registry", 0) == 0 || relative == privateTemp) continue;
    out.insert(relative);
  }
  return out;
}

std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // Skips the name and its two brackets. Only a tag without attributes matches, and without a
  // closing tag the rest of the text is returned.
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

std::set<std::string> ArchiveNames(const std::filesystem::path& archive) {
  std::string out;
  std::set<std::string> names;
  if (kest::test::Run("7z l -slt -ba " + ShellQuoted(archive.string()), &out) != 0) return names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Path = ", 0) == 0) names.insert(line.substr(7));
  return names;
}

}  // namespace kest::tools_test
