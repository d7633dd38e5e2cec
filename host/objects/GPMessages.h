#pragma once

// The host's geoprocessing messages: a message object, a list of them, and the message
// interface of the geoprocessing utilities object, through which errors and warnings are raised
// to the running tool. Everything raised through that interface, by any object, and every
// message added to a list is recorded process-wide so that tests can check what a run reported.
//
// Texts of the message tables: group 100 holds 210 ("Failed to create the folder %1."), 354
// ("The name contains characters that are not allowed in a file name."), 1461 ("Failed to
// generate the tile cache."), 1824 ("The tool did not run successfully.") and 3713 ("The tile
// package would exceed its size limit."); any other message is "Message %code% of group
// %group%." with its arguments after it.
//
// Hookable operations: "GPMessages.Add", "GPMessageReporter.AddError",
// "GPMessageReporter.AddWarning", "GPMessageReporter.AddErrorFromHResult".

#include <string>
#include <vector>

#include "host/export.h"
#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

inline constexpr win::LONG kGPMessageInformative = 0;
inline constexpr win::LONG kGPMessageWarning = 50;
inline constexpr win::LONG kGPMessageError = 100;

struct IGPMessage : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00B0)
  virtual win::HRESULT get_Type(win::LONG* type) = 0;
  virtual win::HRESULT put_Type(win::LONG type) = 0;
  virtual win::HRESULT get_ErrorCode(win::LONG* code) = 0;
  virtual win::HRESULT put_ErrorCode(win::LONG code) = 0;
  virtual win::HRESULT get_Description(win::BSTR* text) = 0;
  virtual win::HRESULT put_Description(win::LPCOLESTR text) = 0;
};

struct IGPMessages : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00B1)
  virtual win::HRESULT Add(IGPMessage* message) = 0;  // one reference held; E_POINTER for null
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT GetMessage(win::LONG index, IGPMessage** message) = 0;  // DISP_E_BADINDEX outside
  virtual win::HRESULT RemoveAll() = 0;
};

// The message interface of the geoprocessing utilities object.
struct IGPMessageReporter : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x00B2)
  virtual win::HRESULT AddMessage(IGPMessage* message) = 0;
  // Message `code` of `group` with its arguments: VT_EMPTY (none), VT_BSTR (one), or a
  // VT_ARRAY of VT_BSTR or VT_VARIANT texts.
  virtual win::HRESULT AddError(win::LONG group, win::LONG code, const win::VARIANT& arguments) = 0;
  virtual win::HRESULT AddWarning(win::LONG group, win::LONG code, const win::VARIANT& arguments) = 0;
  // An error whose text is the error-text lookup's text for hr; E_FAIL (nothing raised) when
  // the lookup has none.
  virtual win::HRESULT AddErrorFromHResult(win::LONG group, win::HRESULT hr) = 0;
};

inline constexpr win::CLSID CLSID_GPMessage = detail::HostObjectClassId(0x00B0);
inline constexpr win::CLSID CLSID_GPMessages = detail::HostObjectClassId(0x00B1);
// The geoprocessing utilities object; also serves as the geoprocessing messages object.
inline constexpr win::CLSID CLSID_GPUtilities = detail::HostObjectClassId(0x00B2);

// One message raised through IGPMessageReporter.
struct RaisedGPMessage {
  win::LONG type = 0;   // kGPMessageError, kGPMessageWarning, ...
  win::LONG group = 0;  // 0 for messages added as objects
  win::LONG code = 0;   // message number, or the message object's error code
  std::vector<std::u16string> arguments;
  std::u16string text;  // the formatted text
  win::HRESULT hr = 0;  // for AddErrorFromHResult
};

KEST_HOST_API std::vector<RaisedGPMessage> RaisedGPMessages();
KEST_HOST_API void ClearRaisedGPMessages();
// Every message added to a message list (IGPMessages::Add), as it was when added (group 0).
KEST_HOST_API std::vector<RaisedGPMessage> ListedGPMessages();
KEST_HOST_API void ClearListedGPMessages();
// The table text of a message with its arguments inserted.
KEST_HOST_API std::u16string GPMessageText(win::LONG group, win::LONG code, const std::vector<std::u16string>& arguments);

}  // namespace host
