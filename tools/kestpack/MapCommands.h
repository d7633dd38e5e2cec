#pragma once

// What the verbs that package maps share (MAP... PACKAGE [OPTIONS]): the packaging options with
// --locator, --locator-package and --basemap, the checks of the maps, the kind of package chosen by
// PACKAGE's extension, the locator handed on, and the call with its progress and outcome. A verb
// over several maps is its Verb entry with a call of its own.

#include <functional>
#include <string>
#include <vector>

#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "kestGeoprocessing.h"
#include "tools/kestpack/Cli.h"

namespace kestpack {

// The packaging call over the maps (absolute, in the order given).
using MapPackagingCall =
    std::function<win::HRESULT(kest::IBundlewright* bundle, const std::vector<std::u16string>& maps, win::BSTR package,
                               host::IPropertySet* options, host::ITrackCancel* tracker)>;

// Runs a map verb: every positional argument but the last is a map, the last the package.
int RunMapPackaging(const Invocation& in, const Verb& verb, const MapPackagingCall& call);
std::vector<OptionSpec> MapPackagingOptionSpecs();
// How the package's kind and its locator are chosen, for a map verb's help.
extern const char kMapPackagingHelp[];

}  // namespace kestpack
