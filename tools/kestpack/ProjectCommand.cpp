// project PROJECT PACKAGE: what a host does to package a project: the packaging object created by
// class id through the registry, the accessors set, an option property set (always one, empty
// when no option is given) and a cancel tracker whose step progressor is drawn as a progress bar.

#include "host/baldrin/BString.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

const PackageKind kProject{"project", kProjectKind, "project package", ".ppkx", "project template", ".tptx"};

int Run(const Invocation& in) {
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kProject, in.positional[1], &request);
  if (!error.empty()) return UsageError(ProjectVerb(), error);

  const std::u16string project = AbsolutePath(in.positional[0]);
  std::string why;
  win::HRESULT hr = win::S_OK;
  if (!IsInputFile(project, "project", {".tprx"}, "project document (.tprx)", &hr, &why)) {
    PrintFailure(kProject.verb, hr, why);
    return kExitFailed;
  }
  hr = CheckPackagingInputs(request, kProject, {project}, &why);
  if (win::FAILED(hr)) {
    PrintFailure(kProject.verb, hr, why);
    return kExitFailed;
  }
  return RunPackagingCall(in, kProject, request,
                          [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* options,
                              host::ITrackCancel* tracker) {
                            host::BString projectPath(project);
                            return bundle->PackageProject(projectPath.get(), package, options, tracker);
                          });
}

}  // namespace

const Verb& ProjectVerb() {
  static const std::string description = std::string(
      "The project and its data are consolidated into a staging folder beside PACKAGE, described\n"
      "and compressed into PACKAGE (\".ppkx\"; \".tptx\" with --template). Prints \"packaged PACKAGE\",\n"
      "and \"uploaded item ID\" after an upload.\n\n") + kPackagingHelp;
  static const Verb verb{"project",
                         "PROJECT PACKAGE [OPTIONS]",
                         "package a project (.tprx) into a project package (.ppkx) or template",
                         description.c_str(),
                         PackagingOptionSpecs(kProject),
                         2,
                         2,
                         &Run};
  return verb;
}

}  // namespace kestpack
