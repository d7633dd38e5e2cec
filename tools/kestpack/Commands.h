#pragma once

// kestpack's verbs. Each prints its results on standard output (anything else on standard error,
// after "kestpack: ") and returns the exit status (Cli.h).

#include <string>

#include "tools/kestpack/Cli.h"

namespace kestpack {

const Verb& RegisterVerb();
const Verb& UnregisterVerb();
const Verb& RegistryVerb();
const Verb& CreateVerb();
const Verb& ProjectVerb();
const Verb& InfoVerb();
const Verb& UnpackVerb();
const Verb& MapVerb();
const Verb& OfflineVerb();
const Verb& LocatorVerb();
const Verb& AddLocatorsVerb();
const Verb& TaskVerb();
const Verb& ModelVerb();
const Verb& TilesVerb();
const Verb& SdInfoVerb();
const Verb& SchemaVerb();
const Verb& RebuildVerb();

// The system library: $KEST_GEOPROCESSING_LIBRARY, else <kestpack's folder>/../lib/
// libkestGeoprocessing.so; made absolute, since its path is what registration writes.
std::u16string SystemLibraryPath();

}  // namespace kestpack
