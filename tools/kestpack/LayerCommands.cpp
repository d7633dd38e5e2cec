// layers LAYER-FILE... PACKAGE: the top-level layers of layer files, with the data they use (or,
// schema-only, a schema package of them per release folder) in one layer package.

#include "host/baldrin/Variant.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/LayerFiles.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

const PackageKind kLayerPackage{"layers", kLayerKind, "layer package", ".lpkx", nullptr, nullptr};

// Refusals go from cheap to costly: the command line, then the input paths and the package path,
// then the layers themselves. LayersOfFiles is reached only once the paths have passed.
int RunLayers(const Invocation& in) {
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kLayerPackage, in.positional.back(), &request);
  if (!error.empty()) return UsageError(LayersVerb(), error);
  // Comes after ReadPackagingRequest, which fills the request whose option set is changed here.
  if (in.Has("--schema-only")) SetOption(request.options.get(), "SchemaOnly", *host::Variant(true).get());

  std::string why;
  win::HRESULT hr = win::S_OK;
  std::vector<std::u16string> files;
  if (win::FAILED(hr = InputFileArguments(in, "layer file", {".lyrx"}, "layer file (.lyrx)", &files, &why)))
    return Failed("layers", hr, why);
  if (win::FAILED(hr = CheckPackagingInputs(request, kLayerPackage, files, &why))) return Failed("layers", hr, why);

  std::vector<win::ComPtr<host::IMELayer>> found;
  if (win::FAILED(hr = LayersOfFiles(files, &found, &why))) return Failed("layers", hr, why);
  // Files can be read without failure and still give no layer, so this is tested apart from hr;
  // PackageLayers never gets an empty list.
  if (found.empty()) return Failed("layers", win::E_INVALIDARG, "the layer files hold no layer");
  win::ComPtr<host::IArray> layers;
  hr = win::CoCreate(host::CLSID_Array, &layers);
  // A success code with a null pointer counts as a failure too. E_FAIL stands in then, so that
  // Failed is not handed a success code.
  if (win::FAILED(hr) || !layers) return Failed("layers", win::FAILED(hr) ? hr : win::E_FAIL, "cannot make the layer list");
  // Keeps the order of found, which matters because the first layer describes the package.
  for (const auto& layer : found) layers->Add(layer.get());

  return RunPackagingCall(
      in, kLayerPackage, request,
      [&](kest::IBundlewright* bundle, win::BSTR package, host::IPropertySet* options, host::ITrackCancel* tracker) {
        // The lambda holds layers by reference, so the list must live until RunPackagingCall
        // returns.
        return bundle->PackageLayers(layers.get(), package, options, tracker);
      });
}

}  // namespace

const Verb& LayersVerb() {
  // Static because the verb is given description.c_str(): the text has to last as long as the verb
  // does.
  static const std::string description =
      std::string(
          "The top-level layers of each layer file (\".lyrx\"), in order, and the data they use are\n"
          "consolidated into a staging folder beside PACKAGE (\".lpkx\"), described by the first layer\n"
          "and compressed; Versions adds copies for older releases. With --schema-only the package holds,\n"
          "in place of the data, a schema package per release folder (its schema document, a layer file\n"
          "per layer and Connection.lut), which 'kestpack rebuild' makes again, empty. The description of\n"
          "two or more layers may also come from --option PackageDescription. Prints \"packaged PACKAGE\",\n"
          "and \"uploaded item ID\" after an upload.\n\n") +
      kPackagingHelp;
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> specs = PackagingOptionSpecs(kLayerPackage);
    // Inserting at begin() + 2 makes this the third option listed and needs PackagingOptionSpecs
    // to return at least two.
    specs.insert(specs.begin() + 2, {"--schema-only", nullptr, "the layers' schemas without their data (SchemaOnly)"});
    return specs;
  }();
  // At least two arguments, one layer file and the package; SIZE_MAX sets no upper bound.
  // RunLayers relies on this when it takes positional.back() as the package.
  static const Verb verb{"layers",
                         "LAYER-FILE... PACKAGE [OPTIONS]",
                         "package the layers of layer files (.lyrx) into a layer package (.lpkx)",
                         description.c_str(),
                         options,
                         2,
                         SIZE_MAX,
                         &RunLayers};
  return verb;
}

}  // namespace kestpack
