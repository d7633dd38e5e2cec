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

// A run that kestpack is to refuse before any work: with status 2 (wrong usage: the verb's usage
// is shown) or 1, its failure line "kestpack: <verb> failed: <text> (0x........)" holding named
// (or, with whole, saying just that).
struct RefusedRun {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string named;
  bool whole = false;
};
// Runs each (a gtest failure for each way it differs), also expecting nothing on standard output
// and nothing made or removed in the test's scratch folder.
void ExpectRefused(const std::vector<RefusedRun>& runs, const RunOptions& options = {});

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

// The entries below a folder of an archive ("locator/" gives "locator/Streets/v101/Streets.loc", ...).
std::set<std::string> Below(const std::set<std::string>& names, const std::string& folder);

// The level folders ("L10", ...) that hold tiles below a folder of an archive.
std::set<std::string> Levels(const std::set<std::string>& names, const std::string& folder);

// Writes a tiling scheme file of Web Mercator holding the levels 10 to 12 only.
void WriteSchemeFile(const std::filesystem::path& path);

// One entry of an archive, as 7z extracts it ("" when it cannot).
std::string ArchiveFile(const std::filesystem::path& archive, const std::string& entry);

// A field of "kestpack info" ("type: Map Package" gives "Map Package"); "" when it is not printed.
std::string InfoField(const std::filesystem::path& package, const std::string& field);

}  // namespace kest::tools_test
