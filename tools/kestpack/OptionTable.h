#pragma once

// The one table of the option names the component reads from a packaging call's option set:
// each name's type (which decides how "--option NAME=VALUE" is turned into a value), its default
// and the kinds of package that read it. docs/options.md lists the same table for people.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestpack {

enum class OptionType {
  Switch,       // "true" or "false" (VT_BOOL)
  Text,         // the text as it is (VT_BSTR)
  Folder,       // a folder's path, made absolute (VT_BSTR)
  File,         // a file's path, made absolute (VT_BSTR)
  WholeNumber,  // a whole number that fits in 32 bits (VT_I4)
  Number,       // a decimal number (VT_R8)
  Releases,     // a bracketed list of release codes, "[4,370]" (a host integer array)
  Files,        // a list of files: given with --user-data FILE, never with --option
  SwitchOrText, // "true" or "false" (VT_BOOL), any other text as it is (VT_BSTR)
  HostObject,   // a host object (geometry, picture, ...): no command line can give one
  Obsolete,     // any value: the component refuses the call
  Output,       // written by the component into the set, never read
};

// Kinds of package, as a mask.
inline constexpr unsigned kProjectKind = 1u << 0;
inline constexpr unsigned kMapKind = 1u << 1;      // map, multi-map, mobile and basemap packages
inline constexpr unsigned kLayerKind = 1u << 2;
inline constexpr unsigned kLocatorKind = 1u << 3;
inline constexpr unsigned kTaskKind = 1u << 4;     // geoprocessing task and deep-learning packages
inline constexpr unsigned kOfflineMapKind = 1u << 5;
inline constexpr unsigned kTileKind = 1u << 6;     // tile packages, classic and compact
inline constexpr unsigned kServiceDefinitionKind = 1u << 7;  // the item files of a service definition

struct PackagingOption {
  const char* name;
  OptionType type;
  unsigned kinds;            // the kinds whose builders read it
  const char* defaultValue;  // as docs/options.md shows it
  const char* meaning;
};

const std::vector<PackagingOption>& PackagingOptions();
// The entry of a name, ignoring letter case (the option set does); nullptr when none.
const PackagingOption* FindPackagingOption(std::string_view name);
// "a switch (true or false)", ...: what the type expects, for messages.
const char* ExpectedForm(OptionType type);
const char* TypeName(OptionType type);

}  // namespace kestpack
