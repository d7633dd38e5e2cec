// map MAP PACKAGE and offline MAP... FOLDER: one map into a map, basemap, mobile map or mobile
// scene package, chosen by the package's extension; maps into an offline folder. Both may carry a
// locator, as a locator object (--locator) or as a locator package (--locator-package).

#include "tools/kestpack/MapCommands.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/baldrin/BString.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Locators.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// These five are shared constants that ChooseMapKind returns by address; a caller that needs
// another verb name changes a copy.
const PackageKind kMapPackage{"map", kMapKind, "map package", ".mpkx", nullptr, nullptr};
// Has the same extension as a map package, so the extension alone cannot tell the two apart: the
// --basemap flag or the PackageBasemap option does.
const PackageKind kBasemapPackage{"map", kMapKind, "basemap package", ".mpkx", nullptr, nullptr};
const PackageKind kMobileMapPackage{"map", kMapKind, "mobile map package", ".mmpk", nullptr, nullptr};
const PackageKind kMobileScenePackage{"map", kMapKind, "mobile scene package", ".mspk", nullptr, nullptr};
// The empty extension goes with an output that is a folder, not a file.
const PackageKind kOfflineMap{"offline", kOfflineMapKind, "offline map", "", nullptr, nullptr};

// A named constant because the same entry serves the option tables of both verbs and, through its
// name, the lookups in the argument list.
const OptionSpec kLocatorOption{"--locator", "FOLDER", "a locator to add: a locator folder or its .loc"};
const OptionSpec kLocatorPackageOption{"--locator-package", "FILE",
                                       "a locator package (.gcpk) to add (by reference with LocatorByRef)"};

// The locator the options name, into "Locator": an object, or a locator package's path (which
// *locatorPackage receives, for the checks of the package path). S_OK when there is none.
win::HRESULT SetLocatorOption(const Invocation& in, host::IPropertySet* options, std::u16string* locatorPackage,
                              std::string* why) {
  win::HRESULT hr = win::S_OK;
  // --locator is looked at first and would win over --locator-package, but both callers refuse the
  // pair before they come here.
  if (const std::string* folder = in.Last(kLocatorOption.name)) {
    win::ComPtr<host::ILocator> locator;
    hr = OneLocatorAt(AbsolutePath(*folder), &locator, why);
    if (win::FAILED(hr)) return hr;
    // The cast to IUnknown makes the option carry an object, where the branch below stores a path
    // as text under the same "Locator" name.
    return SetOption(options, "Locator", *host::Variant(static_cast<win::IUnknown*>(locator.get())).get());
  }
  if (const std::string* file = in.Last(kLocatorPackageOption.name)) {
    *locatorPackage = AbsolutePath(*file);
    // On false, hr already holds the failure that IsInputFile chose, so it is returned as it is.
    if (!IsInputFile(*locatorPackage, "locator package", {".gcpk"}, "locator package (.gcpk)", &hr, why)) return hr;
    return SetOption(options, "Locator", *host::Variant(locatorPackage->c_str()).get());
  }
  return win::S_OK;
}

// The kind of map package the extension asks for, with the option set made to say the same;
// nullptr with *why when the extension or the options say otherwise.
const PackageKind* ChooseMapKind(const PackagingRequest& request, bool basemapFlag, std::string* why) {
  host::IPropertySet* options = request.options.get();
  // An optional keeps three cases apart: given as true, given as false, and not given. Only a
  // given value can contradict the extension; a missing one takes the value the extension implies.
  const std::optional<bool> mobile = GivenSwitch(options, "PackageForMobile");
  const std::optional<bool> scene = GivenSwitch(options, "IsMobileScenePackage");
  // Either source is enough to ask for a basemap.
  const bool basemap = basemapFlag || GivenSwitch(options, "PackageBasemap").value_or(false);
  const std::string shown = Printable(request.package);
  auto endsWith = [&](const char16_t* extension) { return win::EndsWithIgnoreCase(request.package, extension); };

  // Tested ahead of the general extension check, which would refuse .bpk as well but without
  // pointing to --basemap.
  if (endsWith(u".bpk")) {
    *why = "the package reader reads no .bpk: a basemap package is written as .mpkx with --basemap: " + shown;
    return nullptr;
  }
  const bool mobileExtension = endsWith(u".mmpk") || endsWith(u".mspk");
  if (!endsWith(u".mpkx") && !mobileExtension) {
    *why =
        "a map package must end in .mpkx (a basemap package too, with --basemap), a mobile map package in .mmpk, "
        "a mobile scene package in .mspk, or the package cannot be read back: " +
        shown;
    return nullptr;
  }
  // Must come before the mobile checks: for city.mmpk with --basemap the person is told that the
  // extension does not fit a basemap, and no mobile option is written.
  if (mobileExtension && basemap) {
    *why = "a basemap package must end in .mpkx, not " +
           Printable(fs::path(win::ToUtf8(request.package)).extension().string()) + ": " + shown;
    return nullptr;
  }
  if (!mobileExtension) {
    // A missing switch and an explicit false both pass here; only PackageForMobile=true
    // contradicts .mpkx.
    if (mobile.value_or(false)) {
      *why = "PackageForMobile makes a mobile package, which must end in .mmpk (.mspk for a scene): " + shown;
      return nullptr;
    }
    return basemap ? &kBasemapPackage : &kMapPackage;
  }
  const bool sceneExtension = endsWith(u".mspk");
  // PackageForMobile counts as true when missing, so only an explicit false is refused. For .mmpk
  // sceneExtension is false: a missing IsMobileScenePackage becomes false and passes, while a
  // given true differs and is refused. For .mspk it is the other way round.
  if (!mobile.value_or(true) || scene.value_or(sceneExtension) != sceneExtension) {
    *why = std::string("the options make another kind of package than a ") +
           (sceneExtension ? kMobileScenePackage.noun : kMobileMapPackage.noun) + " (" +
           (sceneExtension ? ".mspk" : ".mmpk") + "): " + shown;
    return nullptr;
  }
  // Both switches are written out even when the person gave neither, so the component is told
  // outright what the extension means: true and false for .mmpk, true and true for .mspk.
  SetOption(options, "PackageForMobile", *host::Variant(true).get());
  SetOption(options, "IsMobileScenePackage", *host::Variant(sceneExtension).get());
  return sceneExtension ? &kMobileScenePackage : &kMobileMapPackage;
}

int RunMap(const Invocation& in) {
  return RunMapPackaging(in, MapVerb(),
                         [](kest::IBundlewright* bundle, const std::vector<std::u16string>& maps, win::BSTR package,
                            host::IPropertySet* options, host::ITrackCancel* tracker) {
                           // maps holds exactly one entry, since the verb takes two arguments and
                           // the last is the package. The BString keeps the path alive during the
                           // call.
                           host::BString mapPath(maps[0]);
                           return bundle->PackageMap(mapPath.get(), package, options, tracker);
                         });
}

int RunOffline(const Invocation& in) {
  // All but the last argument. The end() - 1 needs at least one argument, which the verb's minimum
  // of two ensures.
  const std::vector<std::string> mapArguments(in.positional.begin(), in.positional.end() - 1);
  const std::u16string folder = AbsolutePath(in.positional.back());
  PackagingRequest request;
  // The folder stands in for the package path at this point; request.package is set to the real
  // destination further down, once the first map's name is known.
  std::string error = ReadPackagingRequest(in, kOfflineMap, in.positional.back(), &request);
  if (!error.empty()) return UsageError(OfflineVerb(), error);
  // A usage error, so it is settled before any file is looked at.
  if (in.Has(kLocatorOption.name) && in.Has(kLocatorPackageOption.name))
    return UsageError(OfflineVerb(), "--locator and --locator-package each give the one locator: give one of them");

  std::string why;
  win::HRESULT hr = win::S_OK;
  std::vector<std::u16string> maps;
  for (const std::string& argument : mapArguments) {
    maps.push_back(AbsolutePath(argument));
    // Stops at the first map that does not pass, so the message names one file.
    if (!IsInputFile(maps.back(), "map", {".mapx"}, "map document (.mapx)", &hr, &why))
      return Failed("offline", hr, why);
  }
  // Tests the output folder itself; the next check tests its parent, because the call writes to
  // both.
  if (win::FAILED(hr = CheckOutputFolder(folder, &why))) return Failed("offline", hr, why);
  // The staging folder is made beside the output folder.
  const fs::path parent = fs::path(win::ToUtf8(folder)).parent_path();
  if (win::FAILED(hr = CheckOutputFolder(win::FromUtf8(parent.string()), &why))) return Failed("offline", hr, why);

  // The offline map is the folder named after the first map, which replaces what is there.
  const std::u16string base = host::FileSystemPath(maps[0]).GetBaseName().u16();
  // For a first map /m/City.mapx and the folder /out this gives /out/City, when RepairFileName
  // leaves the name as it is. Later maps have no part in the name.
  const std::u16string destination =
      win::FromUtf8((fs::path(win::ToUtf8(folder)) / win::ToUtf8(host::RepairFileName(base).u16())).string());
  // Every map is tested, not just the first: with the destination /out/City, an input
  // /out/City/Roads.mapx would be lost when the folder is replaced.
  for (const std::u16string& m : maps)
    if (LiesWithin(m, destination))
      return Failed("offline", win::E_INVALIDARG,
                    "the offline map would replace the folder of an input: " + Printable(m));
  std::u16string locatorPackage;
  if (win::FAILED(hr = SetLocatorOption(in, request.options.get(), &locatorPackage, &why)))
    return Failed("offline", hr, why);
  // The same rule for a locator package. The path is empty unless --locator-package was given,
  // hence the first test.
  if (!locatorPackage.empty() && LiesWithin(locatorPackage, destination))
    return Failed("offline", win::E_INVALIDARG,
                  "the offline map would replace the folder of an input: " + Printable(locatorPackage));

  std::error_code ec;
  // Has to be asked before the call, which makes the folder when it is missing; afterwards the two
  // cases look alike. The overload with ec reports trouble without throwing.
  const bool folderExisted = fs::exists(fs::path(win::ToUtf8(folder)), ec);
  // From here the request names the map's own folder, while CreateOfflineMap is given the folder
  // above it. That is why the lambda leaves its package argument unnamed and builds output from
  // folder.
  request.package = destination;
  const int status = RunPackagingCall(
      in, kOfflineMap, request,
      [&](kest::IBundlewright* bundle, win::BSTR, host::IPropertySet* options, host::ITrackCancel* tracker) {
        win::ComPtr<host::IStringArray> list;
        win::HRESULT made = win::CoCreate(host::CLSID_StringArray, &list);
        if (win::FAILED(made) || !list) return win::FAILED(made) ? made : win::E_FAIL;
        // Order counts: the destination was worked out from maps[0], so that map must stay first
        // in the list.
        for (const std::u16string& m : maps) list->Add(m.c_str());
        host::BString output(folder);
        return bundle->CreateOfflineMap(list.get(), output.get(), options, tracker);
      });
  // An output folder made for a call that failed goes again (when nothing else came into it).
  if (status != kExitDone && !folderExisted) fs::remove(fs::path(win::ToUtf8(folder)), ec);
  return status;
}

}  // namespace

// The common path for verbs that put maps into one package. The verb supplies its name and usage
// text, and call receives the checked map paths and makes the component call; RunMap passes a
// lambda around PackageMap.
int RunMapPackaging(const Invocation& in, const Verb& verb, const MapPackagingCall& call) {
  PackagingRequest request;
  // kMapPackage serves only for reading the options; the true kind is known after ChooseMapKind,
  // which needs the request that is read here.
  std::string error = ReadPackagingRequest(in, kMapPackage, in.positional.back(), &request);
  if (!error.empty()) return UsageError(verb, error);
  if (in.Has(kLocatorOption.name) && in.Has(kLocatorPackageOption.name))
    return UsageError(verb, "--locator and --locator-package each give the one locator: give one of them");
  // Written before ChooseMapKind runs, so the flag and the option agree by the time the kind is
  // chosen.
  if (in.Has("--basemap")) SetOption(request.options.get(), "PackageBasemap", *host::Variant(true).get());

  std::string why;
  win::HRESULT hr = win::S_OK;
  std::vector<std::u16string> maps;
  // The last argument is the package and is left out. Writing i + 1 < size() rather than i <
  // size() - 1 avoids unsigned wrap-around if the list were empty.
  for (size_t i = 0; i + 1 < in.positional.size(); ++i) {
    maps.push_back(AbsolutePath(in.positional[i]));
    if (!IsInputFile(maps.back(), "map", {".mapx"}, "map document (.mapx)", &hr, &why))
      return Failed(verb.name, hr, why);
  }
  // Also writes the mobile switches into the request's options, so it has to run before the
  // packaging call.
  const PackageKind* chosen = ChooseMapKind(request, in.Has("--basemap"), &why);
  if (!chosen) return Failed(verb.name, win::E_INVALIDARG, why);
  // A copy, because the verb name is replaced on the next line and the chosen constant is shared.
  PackageKind kind = *chosen;
  kind.verb = verb.name;
  std::u16string locatorPackage;
  if (win::FAILED(hr = SetLocatorOption(in, request.options.get(), &locatorPackage, &why)))
    return Failed(verb.name, hr, why);
  // The locator package is a file the call reads, so it joins the maps in the check against the
  // package path.
  std::vector<std::u16string> inputs = maps;
  if (!locatorPackage.empty()) inputs.push_back(locatorPackage);
  if (win::FAILED(hr = CheckPackagingInputs(request, kind, inputs, &why))) return Failed(verb.name, hr, why);

  // call, maps and the rest are captured by reference, so they must live until RunPackagingCall
  // returns, which the return statement ensures.
  return RunPackagingCall(in, kind, request,
                          [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* options,
                              host::ITrackCancel* tracker) { return call(bundle, maps, package, options, tracker); });
}

std::vector<OptionSpec> MapPackagingOptionSpecs() {
  std::vector<OptionSpec> specs = PackagingOptionSpecs(kMapPackage);
  // The three map options go in from the third place on, which needs at least two common specs
  // ahead of them. The specs are built from kMapPackage for every kind, since the kind is not
  // known when the help is shown.
  specs.insert(specs.begin() + 2, {kLocatorOption,
                                   kLocatorPackageOption,
                                   {"--basemap", nullptr, "a basemap package (PackageBasemap), into a .mpkx"}});
  return specs;
}

const char kMapPackagingHelp[] =
    "PACKAGE's extension chooses the kind: .mpkx a map package (a basemap package with\n"
    "--basemap), .mmpk a mobile map package, .mspk a mobile scene package (the options\n"
    "PackageBasemap, PackageForMobile and IsMobileScenePackage may say the same, never\n"
    "otherwise). A locator goes in with --locator (a folder of one locator, or a .loc) or\n"
    "--locator-package (a .gcpk: copied in, or referred to by its item id with\n"
    "--option LocatorByRef=true). Prints \"packaged PACKAGE\", and \"uploaded item ID\" after an\n"
    "upload.\n";

const Verb& MapVerb() {
  // Static so that the c_str() given to the verb stays valid; it is declared ahead of the verb so
  // that it is built first.
  static const std::string description =
      std::string(
          "The map and its data are consolidated into a staging folder beside PACKAGE, described and\n"
          "compressed into PACKAGE. ") +
      kMapPackagingHelp + "\n" + kPackagingHelp;
  static const std::vector<OptionSpec> options = MapPackagingOptionSpecs();
  // Exactly two arguments, so RunMapPackaging finds one map and one package.
  static const Verb verb{"map",
                         "MAP PACKAGE [OPTIONS]",
                         "package a map (.mapx) into a map, basemap, mobile map or mobile scene package",
                         description.c_str(),
                         options,
                         2,
                         2,
                         &RunMap};
  return verb;
}

const Verb& OfflineVerb() {
  // Lists its own three options in place of the common packaging specs, since an offline map has
  // no item files and no upload. At least one map and the folder are needed; there is no upper
  // limit on maps.
  static const Verb verb{
      "offline",
      "MAP... FOLDER [OPTIONS]",
      "consolidate maps (.mapx) for use offline into FOLDER/<name of the first map>",
      "The maps' data are consolidated read-only (VectorData, Network and BasemapOutput through\n"
      "--option say how) into a staging folder beside FOLDER, which is made when missing, then\n"
      "moved into FOLDER/<base name of the first map>; a folder of that name is replaced once the\n"
      "new one is complete. A locator goes in with --locator or --locator-package, as for 'map'.\n"
      "No item files are written and nothing is compressed or uploaded. Prints \"packaged FOLDER/NAME\".\n",
      {{"--option", "NAME=VALUE", "an option of the call (repeatable; docs/options.md)"},
       kLocatorOption,
       kLocatorPackageOption},
      2,
      SIZE_MAX,
      &RunOffline};
  return verb;
}

}  // namespace kestpack
