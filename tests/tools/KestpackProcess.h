#pragma once

// kestpack as a person runs it: a process of its own, its standard output and standard error
// kept apart, optionally with standard error on a terminal (a pseudo-terminal, where the progress
// display is drawn), in a working folder, with signals sent while it runs.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kest::tools_test {

struct Outcome {
  int status = -1;                 // the exit status; 128 + the signal when one ended it
  std::string out;                 // standard output
  std::string err;                 // standard error
  std::vector<std::string> lines;  // standard output, line by line
};

struct RunOptions {
  bool terminal = false;                  // standard error (and input) on a pseudo-terminal
  std::filesystem::path workingDirectory;  // empty: the test's own
  std::vector<std::pair<std::string, std::string>> environment;  // added to the test's
  // Called (on a thread of its own) once the process runs, with its id and a function that tells
  // what it has written to standard error so far.
  std::function<void(pid_t, const std::function<std::string()>& errorsSoFar)> whileRunning;
};

// Runs build/bin/kestpack with the arguments (no shell between).
Outcome Kestpack(const std::vector<std::string>& arguments, const RunOptions& options = {});

// The lines a progress display drew on a terminal: the text between carriage returns, with the
// line-clearing sequences removed; empty ones left out.
std::vector<std::string> DrawnLines(const std::string& terminalText);

// The text in single quotes for a shell command line.
std::string ShellQuoted(const std::string& text);

// Entries directly in a folder, by name.
std::vector<std::string> Entries(const std::filesystem::path& folder);

// Every file and folder below root (relative), but the registry's files and the user's private
// temporary folder itself (made at its first use, and kept): what a run left behind shows here.
std::set<std::string> ScratchTree(const std::filesystem::path& root);

// The text of the first element of that name in an item file ("" when there is none).
std::string Element(const std::string& xml, const std::string& name);

// The entry names of an archive as 7z lists them; empty when 7z cannot list it.
std::set<std::string> ArchiveNames(const std::filesystem::path& archive);

}  // namespace kest::tools_test
