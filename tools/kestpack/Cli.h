#pragma once

// kestpack's command line: the verbs, their options and the conventions every verb shares:
// "--help" and "-h", "-q" (no progress display), "--" ending the options, "--name=value" as well
// as "--name value". Usage errors exit with 2 and say what was wrong and the verb's usage.

#include <cstdio>
#include <string>
#include <vector>

namespace kestpack {

using Arguments = std::vector<std::string>;

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// An interrupted call ends with 128 + the signal: 130 for SIGINT, 143 for SIGTERM.

struct OptionSpec {
  const char* name;       // "--thumbnail"
  const char* valueName;  // "FILE"; nullptr for a switch
  const char* help;       // one line
  char shortName = 0;     // 'q' for "-q"
};

struct ParsedOption {
  const OptionSpec* spec;
  std::string value;  // empty for a switch
};

struct Invocation {
  std::vector<std::string> positional;
  std::vector<ParsedOption> options;  // in the order given
  bool quiet = false;

  bool Has(const char* name) const;
  // The value of the last use of the option; nullptr when it is not given.
  const std::string* Last(const char* name) const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> All(const char* name) const;
};

struct Verb {
  const char* name;
  const char* synopsis;     // "PROJECT PACKAGE [OPTIONS]"
  const char* summary;      // one line, for kestpack --help
  const char* description;  // the verb's own help text below its options (or nullptr)
  std::vector<OptionSpec> options;
  size_t minPositional;
  size_t maxPositional;
  int (*run)(const Invocation&);
};

// Every verb, in the order kestpack --help lists them.
const std::vector<const Verb*>& Verbs();
const Verb* FindVerb(const std::string& name);

// Parses a verb's arguments. "" on success (with *help set when --help or -h was given), else
// what is wrong.
std::string ParseArguments(const Verb& verb, const Arguments& args, Invocation* out, bool* help);

void PrintUsageLine(const Verb& verb, std::FILE* out);  // "usage: kestpack VERB SYNOPSIS"
void PrintVerbHelp(const Verb& verb, std::FILE* out);
void PrintMainHelp(std::FILE* out);
// Says what is wrong, the verb's usage and where its help is; returns kExitUsage.
int UsageError(const Verb& verb, const std::string& message);

}  // namespace kestpack
