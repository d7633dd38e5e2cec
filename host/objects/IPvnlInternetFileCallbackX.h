#pragma once

// The host's transfer progress interface. The uploader and the downloader call it from their
// transfer thread: OnStart once, OnProgress as bytes move (the callee sets *keepGoing to
// VARIANT_TRUE to go on, anything else stops the transfer), OnFinish once with the outcome.

#include "host/objects/Guids.h"
#include "platform/unknown.h"

namespace host {

struct IPvnlInternetFileCallbackX : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0030)
  virtual win::HRESULT OnStart() = 0;
  virtual win::HRESULT OnFinish(win::VARIANT_BOOL ok) = 0;
  // secondsLeft is negative while no estimate exists.
  virtual win::HRESULT OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                                  win::VARIANT_BOOL* keepGoing) = 0;
};

}  // namespace host
