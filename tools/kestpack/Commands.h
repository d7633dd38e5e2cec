#pragma once

// kestpack's commands. Each takes the arguments after its name, prints its result on standard
// output (errors on standard error, beginning with "kestpack: ") and returns the exit status:
// 0 success, 1 failure, 2 wrong usage.

#include <string>
#include <vector>

#include "platform/types.h"

namespace kestpack {

using Arguments = std::vector<std::string>;

// register / unregister: the system library's own registration entry points.
int RunRegister(const Arguments& args);
int RunUnregister(const Arguments& args);
// registry [KEY]: the keys and values below KEY (all roots without one), sorted.
int RunRegistry(const Arguments& args);
// create CLASS: creates a class by ProgID or "{class id}" through the registry alone.
int RunCreate(const Arguments& args);
// project PROJECT PACKAGE [OPTIONS]: packages a project, drawing the progress as a bar.
int RunProject(const Arguments& args);

// The system library: $KEST_GEOPROCESSING_LIBRARY, else <kestpack's folder>/../lib/
// libkestGeoprocessing.so; made absolute, since its path is what registration writes.
std::u16string SystemLibraryPath();

// Messages.
void PrintError(const std::string& message);
std::string HResultText(win::HRESULT hr);  // "0x80004005"

}  // namespace kestpack
