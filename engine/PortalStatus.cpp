// The wait for the portal to process an uploaded item before it can be shared.

#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/portal/PortalUploader.h"
#include "platform/system.h"

namespace kest {

namespace {

constexpr win::DWORD kStatusPollIntervalMs = 3000;
// 3000 rounds of three seconds: two and a half hours at most.
constexpr win::LONG kStatusPollRounds = 3000;

}  // namespace

win::HRESULT Bundlewright::WaitForPortalItemStatus(host::IPortalUploader* uploader, win::BSTR portalUrl,
                                                   win::BSTR userName, win::BSTR itemId) {
  if (!uploader) return win::E_FAIL;
  // A bar that moves one step per round; its message is whatever the upload left there.
  win::ComPtr<host::IStepProgressor> step = GetStepProgressor(trackCancel.get());
  if (step) {
    step->put_MaxRange(kStatusPollRounds);
    step->put_StepValue(1);
    step->put_Position(0);
  }
  for (win::LONG round = 0; round < kStatusPollRounds; ++round) {
    // The portal needs a moment for even the smallest item: the first query comes after a wait.
    win::Sleep(kStatusPollIntervalMs);
    if (step) step->Step();
    host::BString status;
    if (win::FAILED(uploader->GetItemStatus(portalUrl, userName, nullptr, itemId, status.put()))) return win::E_FAIL;
    const host::String text = status.ToString();
    if (text.IsEmpty() || text.EqualsNoCase(u"failed")) return win::E_FAIL;
    if (text.EqualsNoCase(u"completed")) return win::S_OK;
  }
  return win::E_FAIL;
}

}  // namespace kest
