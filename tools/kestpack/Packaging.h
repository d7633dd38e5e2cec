#pragma once

// What every packaging verb shares: its options on the command line, the checks made before any
// work, the option set and the accessors handed to the packaging object, the progress display,
// interrupts, and what is printed after the call. A verb adds its own inputs and the one call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "kestGeoprocessing.h"
#include "tools/kestpack/Cli.h"

namespace kestpack {

// A kind of package a verb makes.
struct PackageKind {
  const char* verb;               // "project"
  unsigned kind;                  // its bit of OptionTable.h (kProjectKind)
  const char* noun;               // "project package"
  const char* extension;          // ".ppkx"
  const char* templateNoun;       // "project template", or nullptr when the kind has none
  const char* templateExtension;  // ".tptx"
  bool readBack = true;           // whether the package reader reads the kind back
};

// The options of a packaging verb of this kind, for its Verb entry.
std::vector<OptionSpec> PackagingOptionSpecs(const PackageKind& kind);
// The part of a packaging verb's help that explains --option and the release codes.
extern const char kPackagingHelp[];

struct PackagingRequest {
  std::u16string package;  // absolute
  win::ComPtr<host::IPropertySet> options;  // always one, empty when no option is given
  bool upload = false;
  bool templateOutput = false;
  bool createsOutputFolder = false;  // UseProvidedStagingFolder
  std::vector<std::u16string> userData;  // absolute
  struct Accessors {
    std::optional<std::u16string> thumbnail;  // absolute
    std::optional<std::string> summary, tags, groups, categories, description, credits, useLimitations, portalTitle;
    bool isPublic = false;
    bool shareWithOrganization = false;
    std::optional<kest::kestTerrixVersion> release;
  } accessors;
};

// Reads the packaging options of the invocation; package is the package argument. "" on
// success, else the usage error. Options the component does not read for this kind are warned
// about on standard error and passed on.
std::string ReadPackagingRequest(const Invocation& in, const PackageKind& kind, const std::string& package,
                                 PackagingRequest* out);

// The checks before any work, given the call's input files (absolute): S_OK, or the code of what
// is wrong with *why naming the file. The package path: no folder, an existing output folder that
// is not read-only (unless the call makes it, or the package is only uploaded), the kind's
// extension, not one of the inputs. The thumbnail and each user-data file: an existing regular file.
win::HRESULT CheckPackagingInputs(const PackagingRequest& request, const PackageKind& kind,
                                  const std::vector<std::u16string>& inputs, std::string* why);

// The call a verb makes on the packaging object: its inputs are the verb's, then the package
// path, the option set and the tracker.
using PackagingCall = std::function<win::HRESULT(kest::IBundlewright* bundle, win::BSTR package,
                                                 host::IPropertySet* options, host::ITrackCancel* tracker)>;

// Creates the packaging object, sets the accessors, runs the call with the progress display and
// the interrupt handling, and prints the outcome: "packaged <path>" when the package (a file, or
// the folder of an offline map) is there, and the same for each of alsoMade that is (the further
// parts of a package); "uploaded item <id>" after an upload; on failure the failure line, and the
// staging folder and package a failed call kept. Returns the exit status.
int RunPackagingCall(const Invocation& in, const PackageKind& kind, const PackagingRequest& request,
                     const PackagingCall& call, const std::function<std::vector<std::u16string>()>& alsoMade = {});

// Runs a call that takes a cancel tracker: the tracker kestpack hands the component, its step
// progressor drawn as the progress display (unless quiet), signals turned into a cancel while it
// runs. The thread's error description is cleared first. The call's result; Interrupted() tells
// whether a signal asked it to stop.
win::HRESULT RunTrackedCall(bool quiet, const std::function<win::HRESULT(host::ITrackCancel*)>& call);

// Prints the failure line (PrintFailure) and returns kExitFailed.
int Failed(const std::string& verb, win::HRESULT hr, const std::string& text);

// Whether the path names an existing regular file; *why says what it is instead ("not found",
// "is a folder", ...), after the role ("thumbnail", "project") and the path.
bool IsExistingFile(const std::u16string& path, const std::string& role, win::HRESULT* hr, std::string* why);

// IsExistingFile, and its extension one of extensions (ignoring case): else E_INVALIDARG with
// "not a <what>: <path>" (what: "project document (.tprx)").
bool IsInputFile(const std::u16string& path, const std::string& role, const std::vector<const char*>& extensions,
                 const std::string& what, win::HRESULT* hr, std::string* why);

// The checks of an output folder that a call writes into (made when missing, below a parent that
// exists): S_OK, or the code with *why naming the folder: a file in its place, no parent, a
// read-only folder (or parent, when it is to be made).
win::HRESULT CheckOutputFolder(const std::u16string& folder, std::string* why);

// Whether inner is outer or lies below it, by the components of the paths (absolute, normal).
bool LiesWithin(const std::u16string& inner, const std::u16string& outer);

// A switch option as the option set holds it: nullopt when it is not given as VT_BOOL.
std::optional<bool> GivenSwitch(host::IPropertySet* options, const char* name);
win::HRESULT SetOption(host::IPropertySet* options, const char* name, const win::VARIANT& value);

}  // namespace kestpack
