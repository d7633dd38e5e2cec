#pragma once

// File names made from user text, and unique names.

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host {

// name with every character that Windows refuses in a file name (< > : " / \ | ? *) and every
// control character (U+0000 to U+001F) replaced by replacement. A name that would be empty,
// "." or ".." becomes replacement alone, so the result is always one plain name: "../x" gives
// ".._x", "" gives "_".
KEST_HOST_API String RepairFileName(std::u16string_view name, char16_t replacement = u'_');

// A path in folder for baseName and extension (with or without its point; "" for none) that
// names nothing yet: folder/baseName.ext when that is free, else folder/baseName_1.ext,
// folder/baseName_2.ext, ... the first that is free. Nothing is created.
KEST_HOST_API String GenerateFileName(std::u16string_view folder, std::u16string_view baseName,
                                      std::u16string_view extension);

// A new path in the user's private temporary folder (KestOSDir::GetTempPathW):
// <temp>/<baseName>_<16 random hexadecimal digits>[.<extension>], naming nothing yet.
// extension is given without its point (a leading point is accepted). "" when the temporary
// folder is not usable. The random part comes from the system's random source, so two calls
// (in this process or another) do not collide; nothing is created.
KEST_HOST_API String GetTempName(std::u16string_view baseName, std::u16string_view extension);

}  // namespace host
