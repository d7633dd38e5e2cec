/*
 * Turns a verb's arguments into an Invocation and prints the help and usage texts. ParseArguments
 * matches each option against the verb's own table first and then the shared --help and --quiet,
 * and reports a problem as text instead of printing it. Parsed options point into those tables, so
 * the tables must outlive the Invocation.
 */
#include "tools/kestpack/Cli.h"

#include <algorithm>

#include "tools/kestpack/Output.h"

namespace kestpack {

bool Invocation::Has(const char* name) const { return Last(name) != nullptr; }

// Searches from the back, so a repeated option's last use wins. A switch yields a pointer to an
// empty string, which is how Has tells it from an absent one. The pointer refers into options and
// is invalid once that vector changes.
const std::string* Invocation::Last(const char* name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (std::string(it->spec->name) == name) return &it->value;
  return nullptr;
}

std::vector<std::string> Invocation::All(const char* name) const {
  std::vector<std::string> out;
  for (const ParsedOption& o : options)
    if (std::string(o.spec->name) == name) out.push_back(o.value);
  return out;
}

const Verb* FindVerb(const std::string& name) {
  for (const Verb* v : Verbs())
    if (name == v->name) return v;
  return nullptr;
}

namespace {

// The options of every verb.
const OptionSpec kHelp{"--help", nullptr, "show this help and exit", 'h'};
const OptionSpec kQuiet{"--quiet", nullptr, "draw no progress display", 'q'};

// Returns the address of the table entry or of the shared constant; ParseArguments recognizes help
// and quiet by that address, not by name.
const OptionSpec* FindLong(const Verb& verb, const std::string& name) {
  for (const OptionSpec& o : verb.options)
    if (name == o.name) return &o;
  if (name == kHelp.name) return &kHelp;
  if (name == kQuiet.name) return &kQuiet;
  return nullptr;
}

const OptionSpec* FindShort(const Verb& verb, char c) {
  for (const OptionSpec& o : verb.options)
    if (o.shortName == c) return &o;
  if (c == kHelp.shortName) return &kHelp;
  if (c == kQuiet.shortName) return &kQuiet;
  return nullptr;
}

}  // namespace

std::string ParseArguments(const Verb& verb, const Arguments& args, Invocation* out, bool* help) {
  *help = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are positional, as is everything after "--", including a
    // second "--".
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::string value;
    bool inlineValue = false;
    if (a[1] == '-') {
      // Splits at the first "=", so "--name=a=b" has the value "a=b". Without one, find gives npos
      // and substr takes the whole argument.
      size_t equals = a.find('=');
      spec = FindLong(verb, a.substr(0, equals));
      if (equals != std::string::npos) {
        value = a.substr(equals + 1);
        inlineValue = true;
      }
      if (!spec) return "unknown option " + Printable(a.substr(0, equals));
    } else {
      // Short options stand alone: "-qh" is unknown, not "-q" and "-h" together.
      if (a.size() != 2 || !(spec = FindShort(verb, a[1]))) return "unknown option " + Printable(a);
    }
    if (spec->valueName) {
      // "--name=" counts as an inline empty value and does not take the next argument. Otherwise
      // the next argument is taken whatever it looks like, even with a leading dash.
      if (!inlineValue) {
        if (i + 1 >= args.size()) return std::string(spec->name) + " takes " + spec->valueName;
        value = args[++i];
      }
    } else if (inlineValue) {
      return std::string(spec->name) + " takes no value";
    }
    // Help and quiet set flags and are not added to options, so Has does not find them.
    if (spec == &kHelp) {
      *help = true;
    } else if (spec == &kQuiet) {
      out->quiet = true;
    } else {
      out->options.push_back({spec, value});
    }
  }
  // Comes before the counts, so help works without the required arguments. A bad option still
  // wins, since it has already returned.
  if (*help) return "";
  if (out->positional.size() < verb.minPositional) return std::string("missing arguments for ") + verb.name;
  if (out->positional.size() > verb.maxPositional)
    return std::string("too many arguments for ") + verb.name + ": " + Printable(out->positional[verb.maxPositional]);
  return "";
}

void PrintUsageLine(const Verb& verb, std::FILE* out) {
  // An empty synopsis drops the separating space too; the pointer itself must not be null.
  std::fprintf(out, "usage: kestpack %s%s%s\n", verb.name, *verb.synopsis ? " " : "", verb.synopsis);
}

void PrintVerbHelp(const Verb& verb, std::FILE* out) {
  PrintUsageLine(verb, out);
  std::fprintf(out, "\n%s\n", verb.summary);
  std::vector<const OptionSpec*> all;
  for (const OptionSpec& o : verb.options) all.push_back(&o);
  all.push_back(&kQuiet);
  all.push_back(&kHelp);
  std::fputs("\noptions:\n", out);
  for (const OptionSpec* o : all) {
    // Four spaces take the room of "-q, ", which keeps the long names in one column.
    std::string left = o->shortName ? std::string("-") + o->shortName + ", " : std::string("    ");
    left += o->name;
    if (o->valueName) left += std::string(" ") + o->valueName;
    std::fprintf(out, "  %-28s %s\n", left.c_str(), o->help);
  }
  // Printed without a newline added, so a description has to end with its own.
  if (verb.description) std::fprintf(out, "\n%s", verb.description);
}

void PrintMainHelp(std::FILE* out) {
  std::fputs(
      "usage: kestpack [--version] [--help] VERB [OPTIONS] [ARGUMENTS]\n"
      "\n"
      "A command-line host of the packaging component: it packages projects, maps, locators,\n"
      "toolboxes, models and map tiles, writes offline maps and schema packages, reads and unpacks\n"
      "packages, and registers the component.\n"
      "\n"
      "verbs:\n",
      out);
  for (const Verb* v : Verbs()) std::fprintf(out, "  %-12s %s\n", v->name, v->summary);
  std::fputs(
      "\n"
      "Every verb takes --help (-h) and -q (no progress display); \"--\" ends the options.\n"
      "The progress display goes to standard error, and only on a terminal; standard output holds\n"
      "the results alone.\n"
      "\n"
      "exit status: 0 done, 1 failed, 2 wrong usage, 130 interrupted (SIGINT; 143 for SIGTERM)\n"
      "\n"
      "The component is $KEST_GEOPROCESSING_LIBRARY, else ../lib/libkestGeoprocessing.so beside\n"
      "kestpack's folder. See 'kestpack VERB --help' for each verb.\n",
      out);
}

// Returns the status so that a verb can report and leave in one statement.
int UsageError(const Verb& verb, const std::string& message) {
  PrintError(message);
  PrintUsageLine(verb, stderr);
  std::fprintf(stderr, "Try 'kestpack %s --help'.\n", verb.name);
  return kExitUsage;
}

}  // namespace kestpack
