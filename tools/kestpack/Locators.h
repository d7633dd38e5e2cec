#pragma once

// The locators a person names on the command line: a locator folder (the ".loc" files in it and in
// its direct subfolders, as the host's locator workspace lists them) or one ".loc" file.

#include <string>
#include <vector>

#include "host/locators/Locators.h"
#include "platform/types.h"

namespace kestpack {

// The locators at path (absolute): S_OK with at least one, else the code and *why, naming the
// path (not found, no locator in the folder, not a locator file).
win::HRESULT LocatorsAt(const std::u16string& path, std::vector<win::ComPtr<host::ILocator>>* out, std::string* why);

// The one locator at path, for what takes a single locator: a folder of several is refused,
// naming them, so that the person names the ".loc" instead.
win::HRESULT OneLocatorAt(const std::u16string& path, win::ComPtr<host::ILocator>* out, std::string* why);

}  // namespace kestpack
