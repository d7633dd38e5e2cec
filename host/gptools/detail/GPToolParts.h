#pragma once

// Internal to the host library: the parts tools are made of (parameters of the two data types,
// reading their values back) and the registry of tools the tool library hands out.

#include <string>
#include <vector>

#include "host/gptools/GPTool.h"

namespace host::gptools {

// A new parameter of the data type "Workspace" or "Boolean".
win::ComPtr<IGPParameter> MakeParameter(const std::u16string& name, const std::u16string& dataType);

// The text of parameter index of the array; false when it is missing or has no value.
bool ParameterText(IArray* parameters, win::LONG index, std::u16string* text);

// Adds a message of that type (kGPMessageInformative, ...) to messages (which may be NULL).
void AddMessage(IGPMessages* messages, win::LONG type, const std::u16string& text);

// Makes a new tool object.
using ToolFactory = win::HRESULT (*)(IGPTool** tool);
// Registers a tool under its name (at library load).
void RegisterTool(const char16_t* name, ToolFactory factory);

}  // namespace host::gptools
