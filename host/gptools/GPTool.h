#pragma once

// The host's geoprocessing tools as the system runs them: a tool is found by name in the tool
// library, its parameters get values made by their data types from texts, and it runs with a
// message list and an optional cancel tracker. Tools: host/README.md, "Geoprocessing tools".
//
// Hookable operations: "GPToolLibrary.GetTool", "<tool name>.Execute".

#include "host/geodatabase/MobileGuids.h"
#include "host/objects/Arrays.h"
#include "host/objects/GPMessages.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IGPValue : win::IUnknown {
  KEST_MOBILE_IID(0x0060)
  virtual win::HRESULT GetAsText(win::BSTR* text) = 0;
};

struct IGPDataType : win::IUnknown {
  KEST_MOBILE_IID(0x0061)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;  // "Workspace", "Boolean"
  // A value of this type from its text: a workspace from a non-empty path; a boolean from
  // "true" or "false" (ignoring case). E_INVALIDARG for any other text.
  virtual win::HRESULT CreateValue(win::LPCOLESTR text, IGPValue** value) = 0;
};

struct IGPParameter : win::IUnknown {
  KEST_MOBILE_IID(0x0062)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT get_DataType(IGPDataType** type) = 0;
  virtual win::HRESULT get_Value(IGPValue** value) = 0;  // S_FALSE with NULL before one is put
  // A value of this parameter's data type (E_INVALIDARG for another); NULL clears it.
  virtual win::HRESULT put_Value(IGPValue* value) = 0;
};

struct IGPTool : win::IUnknown {
  KEST_MOBILE_IID(0x0063)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  // The tool's parameters in order (the tool's own objects: values put on them are what the
  // tool runs with when they are handed back to Execute).
  virtual win::HRESULT get_ParameterInfo(IArray** parameters) = 0;
  // Runs with the parameters (an array of IGPParameter in the tool's order). messages gets the
  // tool's messages (may be NULL); tracker may be NULL. E_INVALIDARG for a required parameter
  // without a value; E_ABORT when the tracker stops it before it starts; the tool's failure.
  virtual win::HRESULT Execute(IArray* parameters, ITrackCancel* tracker, IGPMessages* messages) = 0;
};

struct IGPToolLibrary : win::IUnknown {
  KEST_MOBILE_IID(0x0064)
  // A new tool object; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a name the library lacks.
  virtual win::HRESULT GetTool(win::LPCOLESTR name, IGPTool** tool) = 0;
};

inline constexpr win::CLSID CLSID_GPToolLibrary = detail::MobileClassId(0x0064);

}  // namespace host
