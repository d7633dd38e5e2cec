// task TOOLBOX PACKAGE and model FILE... PACKAGE: a toolbox with the data its tools use into a
// geoprocessing package, the files of a deep-learning model into a deep-learning package.

#include <cstdint>
#include <filesystem>

#include "host/baldrin/BString.h"
#include "host/com/ErrorInfo.h"
#include "host/gptools/GPTools.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Both kinds below carry kTaskKind and differ in the name, the ending and the last flag. The same
// constant goes to the option table, the request reader, the input check and the call, so these
// agree on what is packaged.
const PackageKind kTaskPackage{"task", kTaskKind, "geoprocessing package", ".gpkx", nullptr, nullptr};
// The package reader has no deep-learning packages.
const PackageKind kModelPackage{"model", kTaskKind, "deep-learning package", ".dlpk", nullptr, nullptr, false};

// Reads the request, opens the toolbox, checks the inputs against the request, and leaves the rest
// to RunPackagingCall. The toolbox is opened first so that a broken one is reported before any
// packaging starts.
int RunTask(const Invocation& in) {
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kTaskPackage, in.positional[1], &request);
  if (!error.empty()) return UsageError(TaskVerb(), error);

  const std::u16string path = AbsolutePath(in.positional[0]);
  std::string why;
  win::HRESULT hr = win::S_OK;
  if (!IsInputFile(path, "toolbox", {".ttbx", ".tbx"}, "toolbox (.ttbx, .tbx)", &hr, &why))
    return Failed("task", hr, why);
  win::ComPtr<host::IGPToolbox> toolbox;
  // Cleared before the object is created, so that FailureText below cannot pick up a description
  // from an earlier call.
  host::ClearErrorDescription();
  hr = win::CoCreate(host::CLSID_GPToolbox, &toolbox);
  // Setting the path is what opens the toolbox, so its result decides whether the file is usable.
  // It is skipped when the object could not be created, which keeps that first error in hr.
  if (win::SUCCEEDED(hr) && toolbox) hr = toolbox->put_PathName(path.c_str());
  if (win::FAILED(hr) || !toolbox)
    return Failed("task", win::FAILED(hr) ? hr : win::E_FAIL,
                  FailureText(hr, "the toolbox does not open: " + Printable(path)));
  if (win::FAILED(hr = CheckPackagingInputs(request, kTaskPackage, {path}, &why))) return Failed("task", hr, why);

  return RunPackagingCall(
      in, kTaskPackage, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* options, host::ITrackCancel* tracker) {
        // The lambda adds only what is particular to this verb, the toolbox; the bundle, the
        // package name, the options and the tracker come from RunPackagingCall. The toolbox is
        // captured by reference and must outlive that call, which it does as a local of RunTask.
        return bundle->PackageTask(toolbox.get(), package, options, tracker);
      });
}

// Builds two lists in one pass: inputs holds the FILE arguments as absolute paths for the checks,
// files holds what the package is to take. They differ once a model definition is given, as that
// one is replaced in files by the entries it leads to.
int RunModel(const Invocation& in) {
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kModelPackage, in.positional.back(), &request);
  if (!error.empty()) return UsageError(ModelVerb(), error);

  // The model's files as the package takes them: every file by its absolute path, and after a
  // model definition (".emd") the files it names, relative to it, as it writes them.
  win::ComPtr<host::IStringArray> files;
  win::HRESULT hr = win::CoCreate(host::CLSID_StringArray, &files);
  if (win::FAILED(hr) || !files) return Failed("model", win::FAILED(hr) ? hr : win::E_FAIL, "cannot make a list");
  std::vector<std::u16string> inputs;
  std::string why;
  // The last positional is the package and is left out. The verb asks for two at least, so there
  // is one file or more.
  for (size_t i = 0; i + 1 < in.positional.size(); ++i) {
    const std::u16string path = AbsolutePath(in.positional[i]);
    if (!IsExistingFile(path, "model file", &hr, &why)) return Failed("model", hr, why);
    // Each goes to the top under its own name.
    const std::u16string name = win::FromUtf8(fs::path(win::ToUtf8(path)).filename().string());
    // Compared with every earlier file, ignoring case, because they meet in one folder of the
    // package: /a/Model.pth and /b/model.PTH would land on the same name where case does not
    // count. The whole check is done before anything is packaged.
    for (const std::u16string& earlier : inputs)
      if (win::EqualsIgnoreCase(win::FromUtf8(fs::path(win::ToUtf8(earlier)).filename().string()), name))
        return Failed("model", win::E_INVALIDARG,
                      "two model files of one name: " + Printable(earlier) + " and " + Printable(path));
    // Added only after the comparison, or the file would clash with itself.
    inputs.push_back(path);
    if (!win::EndsWithIgnoreCase(path, u".emd")) {
      files->Add(path.c_str());
      continue;
    }
    win::ComPtr<host::IStringArray> named;
    // The definition's own path is not added here: files receives exactly the entries this call
    // returns, in their order. An unreadable definition ends the verb, as the package would
    // otherwise lack files the model needs.
    hr = host::ModelDefinition::ListModelFiles(path.c_str(), named.put());
    if (win::FAILED(hr) || !named)
      return Failed("model", win::FAILED(hr) ? hr : win::E_FAIL, "not a readable model definition: " + Printable(path));
    // Stays 0 if the count cannot be read, and the loop then adds nothing.
    win::LONG count = 0;
    named->get_Count(&count);
    for (win::LONG n = 0; n < count; ++n) {
      host::BString entry;
      if (win::SUCCEEDED(named->get_Element(n, entry.put()))) files->Add(entry.c_str());
    }
  }
  // Done once all files are known, with the FILE arguments and not the entries read from
  // definitions.
  if (win::FAILED(hr = CheckPackagingInputs(request, kModelPackage, inputs, &why))) return Failed("model", hr, why);

  return RunPackagingCall(
      in, kModelPackage, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* options, host::ITrackCancel* tracker) {
        return bundle->PackageDeepLearning(files.get(), package, options, tracker);
      });
}

}  // namespace

const Verb& TaskVerb() {
  // Static because the verb below is given a pointer to its characters, which must stay valid as
  // long as the verb does. It is declared first so that it is built before the verb.
  static const std::string description =
      std::string(
          "The toolbox (.ttbx, or .tbx) and the data and scripts its tools use are consolidated into\n"
          "a staging folder beside PACKAGE (\".gpkx\"), described and compressed. Prints\n"
          "\"packaged PACKAGE\", and \"uploaded item ID\" after an upload.\n\n") +
      kPackagingHelp;
  // Exactly two positionals, which lets RunTask use indexes 0 and 1 directly. The options come
  // from the same kind that RunTask reads its request with.
  static const Verb verb{"task",
                         "TOOLBOX PACKAGE [OPTIONS]",
                         "package a toolbox (.ttbx) into a geoprocessing package (.gpkx)",
                         description.c_str(),
                         PackagingOptionSpecs(kTaskPackage),
                         2,
                         2,
                         &RunTask};
  return verb;
}

const Verb& ModelVerb() {
  // Kept static for the same reason as in TaskVerb, with the shared packaging help at its end.
  static const std::string description =
      std::string(
          "The model's files go into PACKAGE (\".dlpk\"): each FILE at the top under its own name, and\n"
          "after a model definition (.emd) the files it names, in the folders it names them in. Two\n"
          "files of one name, or a definition naming a file outside its folder, are refused before\n"
          "anything is made. The package reader has no deep-learning packages: 'info' and 'unpack'\n"
          "do not read them. Prints \"packaged PACKAGE\", and \"uploaded item ID\" after an upload.\n\n") +
      kPackagingHelp;
  // No upper bound on the files. With two positionals as the minimum, RunModel can take the last
  // as the package and still have a file to pack.
  static const Verb verb{"model",
                         "FILE... PACKAGE [OPTIONS]",
                         "package the files of a deep-learning model (.emd, ...) into a deep-learning package (.dlpk)",
                         description.c_str(),
                         PackagingOptionSpecs(kModelPackage),
                         2,
                         SIZE_MAX,
                         &RunModel};
  return verb;
}

}  // namespace kestpack
