#pragma once

// Packaging options as a person writes them on the command line, turned into the option
// property set's VARIANTs.

#include <string>

#include "platform/oleauto.h"
#include "tools/kestpack/OptionTable.h"

namespace kestpack {

// The VARIANT of a value written as text (out is cleared first):
//   "true", "false"              VT_BOOL VARIANT_TRUE (-1), VARIANT_FALSE (0)
//   a whole number ("12", "-3")  VT_I4, when it fits in 32 bits; otherwise as the next row
//   another number ("1.5", "2e3") VT_R8
//   "[4,101]", "[ ]"             VT_UNKNOWN holding a host integer array of the whole numbers
//   anything else                VT_BSTR with the text as it is
// S_OK; the failure of making the array or the text.
win::HRESULT OptionValue(const std::string& text, win::VARIANT* out);

// The value of an option whose type is known (out is cleared first): S_OK, or E_INVALIDARG when
// the text is not of the type's form (ExpectedForm says which). A folder or file is made absolute. Files,
// host objects, obsolete and output options have no value from text: always E_INVALIDARG.
win::HRESULT TypedOptionValue(OptionType type, const std::string& text, win::VARIANT* out);

// "NAME=VALUE" split at its first "=": false when there is none or the name is empty.
bool SplitOption(const std::string& argument, std::string* name, std::string* value);

}  // namespace kestpack
