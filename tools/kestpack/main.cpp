// kestpack: a small command-line host for the packaging component.

#include <cstdio>
#include <string>

#include "platform/com.h"
#include "platform/system.h"
#include "tools/kestpack/Cli.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Interrupt.h"
#include "tools/kestpack/Output.h"

namespace {

using namespace kestpack;

// Goes to stderr, so a usage mistake leaves stdout empty, whereas requested help is printed to
// stdout.
void PrintShortUsage() {
  std::fputs("usage: kestpack [--version] [--help] VERB [OPTIONS] [ARGUMENTS]\nTry 'kestpack --help'.\n", stderr);
}

// kestpack's version, and the component's as its DllGetVersion reports it.
int PrintVersion() {
  std::printf("kestpack %s\n", KEST_VERSION);
  const std::u16string path = SystemLibraryPath();
  win::HMODULE library = win::LoadLibraryW(path.c_str());
  // A component that won't load is reported as part of the answer, not as a failure: kestpack's
  // own version is already printed and the exit status stays kExitDone.
  if (!library) {
    std::printf("component: cannot be loaded from %s (error %u)\n", Printable(path).c_str(),
                static_cast<unsigned>(win::GetLastError()));
    return kExitDone;
  }
  auto getVersion = reinterpret_cast<win::DllGetVersionFn>(win::GetProcAddress(library, "DllGetVersion"));
  win::DLLVERSIONINFO info{};
  // DllGetVersion reads cbSize to learn which version of the structure the caller passed, so it
  // must be set before the call.
  info.cbSize = sizeof info;
  if (getVersion && win::SUCCEEDED(getVersion(&info)))
    std::printf("component %u.%u.%u (%s)\n", static_cast<unsigned>(info.dwMajorVersion),
                static_cast<unsigned>(info.dwMinorVersion), static_cast<unsigned>(info.dwBuildNumber),
                Printable(path).c_str());
  else
    std::printf("component of unknown version (%s)\n", Printable(path).c_str());
  // Unloaded only after the last use of getVersion, which points into the library.
  win::FreeLibrary(library);
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  InstallInterruptHandlers();
  const Arguments all(argv + 1, argv + argc);
  size_t at = 0;
  bool quiet = false;
  // Handles the options before the verb and stops at the first other argument; what follows the
  // verb is left to ParseArguments. --help and --version act as soon as they are met, so later
  // arguments aren't looked at.
  for (; at < all.size(); ++at) {
    const std::string& a = all[at];
    if (a == "--help" || a == "-h") {
      PrintMainHelp(stdout);
      return kExitDone;
    }
    if (a == "--version") return PrintVersion();
    if (a == "-q" || a == "--quiet") {
      quiet = true;
      continue;
    }
    // A lone "-" is not taken as an option; it falls through and is looked up as a verb.
    if (a.size() > 1 && a[0] == '-') {
      PrintError("unknown option " + Printable(a));
      PrintShortUsage();
      return kExitUsage;
    }
    break;
  }
  if (at == all.size()) {
    PrintError("no verb given");
    PrintShortUsage();
    return kExitUsage;
  }
  std::string name = all[at];
  Arguments rest(all.begin() + static_cast<long>(at) + 1, all.end());
  // "kestpack help [VERB]" is "kestpack [VERB] --help".
  if (name == "help") {
    if (rest.empty()) {
      PrintMainHelp(stdout);
      return kExitDone;
    }
    name = rest[0];
    // Replaces all remaining words, so "help tiles extra" becomes "tiles --help".
    rest = {"--help"};
  }
  const Verb* verb = FindVerb(name);
  if (!verb) {
    PrintError("unknown verb " + Printable(name));
    PrintShortUsage();
    return kExitUsage;
  }
  Invocation invocation;
  bool help = false;
  std::string error = ParseArguments(*verb, rest, &invocation, &help);
  // Tested before the error, so asking for help works even when the other arguments are wrong or
  // incomplete.
  if (help) {
    PrintVerbHelp(*verb, stdout);
    return kExitDone;
  }
  if (!error.empty()) return UsageError(*verb, error);
  // -q counts whether it was given before the verb or set by the verb's own parsing.
  invocation.quiet = invocation.quiet || quiet;

  // COM is set up only once a verb is really going to run, and closed after run has returned, when
  // the interface pointers held in its local variables have been released.
  win::CoInitialize(nullptr);
  int status = verb->run(invocation);
  win::CoUninitialize();
  std::fflush(stdout);
  return status;
}
