// locator LOCATOR-FOLDER PACKAGE and add-locators PACKAGE LOCATOR-FOLDER...: a locator into a
// locator package, and locators into a mobile package that exists.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "host/baldrin/BString.h"
#include "host/com/ErrorInfo.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Locators.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

const PackageKind kLocatorPackage{"locator", kLocatorKind, "locator package", ".gcpk", nullptr, nullptr};

// Finds the locator first, because the package path can be judged only once the locator's own
// document path is known.
int RunLocator(const Invocation& in) {
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kLocatorPackage, in.positional[1], &request);
  if (!error.empty()) return UsageError(LocatorVerb(), error);

  const std::u16string path = AbsolutePath(in.positional[0]);
  std::string why;
  win::ComPtr<host::ILocator> locator;
  // A folder that holds several locators fails here, with their paths in why, since one package
  // takes one locator.
  win::HRESULT hr = OneLocatorAt(path, &locator, &why);
  if (win::FAILED(hr)) return Failed("locator", hr, why);
  win::ComPtr<host::ILocatorName> name;
  host::BString document;
  // Packaging works on the locator's name object, not on the locator, so both the name and its
  // path must be had. A null name with a success code is reported as E_FAIL.
  if (win::FAILED(hr = locator->get_LocatorName(name.put())) || !name ||
      win::FAILED(hr = name->get_Path(document.put())))
    return Failed("locator", win::FAILED(hr) ? hr : win::E_FAIL, "the locator cannot be named: " + Printable(path));
  // The locator's folder is packaged whole: the package (and its staging folder beside it) may
  // not be made inside it.
  const std::u16string loc = document.ToString().u16();
  // The document path comes from the locator rather than the argument, which may be a folder above
  // it: for /d/loc/a.loc this gives /d/loc.
  const std::u16string locatorFolder = win::FromUtf8(fs::path(win::ToUtf8(loc)).parent_path().string());
  if (win::FAILED(hr = CheckPackagingInputs(request, kLocatorPackage, {loc}, &why))) return Failed("locator", hr, why);
  // With the locator in /d/loc, a package /d/loc/out.gcpk is refused and /d/out.gcpk is not.
  // Otherwise the staging folder would lie within the very folder being copied.
  if (LiesWithin(request.package, locatorFolder))
    return Failed(
        "locator", win::E_INVALIDARG,
        "the package would be made in the locator's folder, which goes into it: " + Printable(request.package));

  return RunPackagingCall(
      in, kLocatorPackage, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* options, host::ITrackCancel* tracker) {
        // name is held by reference and must outlive the call.
        return bundle->PackageLocator(name.get(), package, options, tracker);
      });
}

// Does without PackagingRequest and RunPackagingCall, since AddLocatorsToMobilePackage takes
// neither an option set nor a tracker. Creating the object, wording a failure and printing the
// result are therefore done here.
int RunAddLocators(const Invocation& in) {
  const std::u16string package = AbsolutePath(in.positional[0]);
  std::string why;
  win::HRESULT hr = win::S_OK;
  // On false, IsInputFile has filled both hr and why, which go straight into the message.
  if (!IsInputFile(package, "package", {".mmpk", ".mspk"}, "mobile map or mobile scene package (.mmpk, .mspk)", &hr,
                   &why))
    return Failed("add-locators", hr, why);
  // The package is rebuilt beside itself and renamed over itself.
  const fs::path folder = fs::path(win::ToUtf8(package)).parent_path();
  struct stat st {};
  // The mode bits are tested as well as access() because access() can grant root writing to a
  // folder of mode 0555; this refuses it for root too. X_OK is needed to make and rename entries
  // in a folder. If stat itself fails, the command goes on and the call reports the trouble.
  if (::stat(folder.c_str(), &st) == 0 && ((st.st_mode & 0222) == 0 || ::access(folder.c_str(), W_OK | X_OK) != 0))
    return Failed(
        "add-locators", win::E_ACCESSDENIED,
        "the package's folder is read-only (the package is rebuilt beside itself): " + Printable(folder.string()));

  win::ComPtr<host::IArray> locators;
  hr = win::CoCreate(host::CLSID_Array, &locators);
  if (win::FAILED(hr) || !locators)
    return Failed("add-locators", win::FAILED(hr) ? hr : win::E_FAIL, "cannot make a list");
  // Starts at 1 because argument 0 is the package.
  for (size_t i = 1; i < in.positional.size(); ++i) {
    std::vector<win::ComPtr<host::ILocator>> found;
    if (win::FAILED(hr = LocatorsAt(AbsolutePath(in.positional[i]), &found, &why)))
      return Failed("add-locators", hr, why);
    // All arguments feed one list: a folder of two locators and one .loc file make three entries.
    // Nothing removes duplicates, so a folder named twice is added twice.
    for (const auto& locator : found) locators->Add(locator.get());
  }

  win::ComPtr<kest::IBundlewright> bundle;
  hr = win::CoCreateInstance(kest::CLSID_Bundlewright, nullptr, win::CLSCTX_ALL, kest::IID_IBundlewright,
                             bundle.put_void());
  if (win::FAILED(hr))
    return Failed("add-locators", hr,
                  "cannot create the packaging object (is the component registered? 'kestpack register')");
  // The call asks no tracker, so it cannot be cancelled: an interrupt ends it at once, and the
  // package stays as it was (it is replaced only whole). What it left beside the package goes
  // with the next call.
  host::ClearErrorDescription();
  // Owns the BSTR for the length of the call.
  host::BString packagePath(package);
  hr = bundle->AddLocatorsToMobilePackage(packagePath.get(), locators.get(),
                                          in.Has("--keep") ? win::VARIANT_TRUE : win::VARIANT_FALSE);
  if (win::FAILED(hr)) {
    std::string text = FailureText(hr);
    // Looks at both places the work may fill, the package's folder and the temporary folder. A
    // note, when there is one, is added to the failure text after "; ", so the first cause stays
    // in front.
    std::string full = DiskFullNote({win::FromUtf8(folder.string()), win::TempFolder()});
    if (!full.empty()) text += "; " + full;
    return Failed("add-locators", hr, text);
  }
  std::printf("packaged %s\n", Printable(package).c_str());
  return kExitDone;
}

}  // namespace

const Verb& LocatorVerb() {
  // Kept static because the verb receives only its c_str().
  static const std::string description =
      std::string(
          "The locator (the one locator of LOCATOR-FOLDER and its subfolders, or a .loc file) and its\n"
          "files are consolidated into a staging folder beside PACKAGE (\".gcpk\"), described and\n"
          "compressed; with --option SupportTerrixRuntime=true its runtime index is prepared too.\n"
          "The item texts may also come from the options PackageSummary, PackageTags, ... (an empty one\n"
          "counts as absent). Prints \"packaged PACKAGE\", and \"uploaded item ID\" after an upload.\n\n") +
      kPackagingHelp;
  // Exactly two arguments, which lets RunLocator index positional[0] and positional[1] without a
  // check.
  static const Verb verb{"locator",
                         "LOCATOR-FOLDER PACKAGE [OPTIONS]",
                         "package an address locator into a locator package (.gcpk)",
                         description.c_str(),
                         PackagingOptionSpecs(kLocatorPackage),
                         2,
                         2,
                         &RunLocator};
  return verb;
}

const Verb& AddLocatorsVerb() {
  // Lists --keep alone and leaves out the common packaging help, because RunAddLocators reads no
  // other option. The minimum of two means a package and at least one locator argument.
  static const Verb verb{"add-locators",
                         "PACKAGE LOCATOR-FOLDER... [--keep]",
                         "add locators to a mobile map or mobile scene package (.mmpk, .mspk)",
                         "Every locator of each LOCATOR-FOLDER (its .loc files and those of its subfolders; or a .loc\n"
                         "file itself) goes into the package's \"locator\" folder, clipped to the package's extent\n"
                         "and prepared for the runtime; the locators it held go unless --keep keeps them. The package\n"
                         "is rebuilt beside itself and replaces itself only once complete: after a failure it is byte\n"
                         "for byte as it was. An interrupt ends the call at once (it asks no tracker). Prints\n"
                         "\"packaged PACKAGE\".\n",
                         {{"--keep", nullptr, "keep the locators the package holds"}},
                         2,
                         SIZE_MAX,
                         &RunAddLocators};
  return verb;
}

}  // namespace kestpack
