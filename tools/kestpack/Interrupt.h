#pragma once

// SIGINT and SIGTERM. While a cancellable call runs (an InterruptScope exists), the first signal
// asks it to stop: the tracker kestpack hands the component answers its next question with
// false, and a transfer's progress callback stops the transfer, so the call cleans up as any
// cancel does. A second signal ends the process at once. Outside a scope a signal ends the
// process at once, as by default.

#include <atomic>
#include <mutex>

#include "host/com/Object.h"
#include "host/objects/TrackCancel.h"

namespace kestpack {

// Installs the handlers; called once at the start.
void InstallInterruptHandlers();

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// The signal that asked the running call to stop (0 when none did).
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }
// 128 + the signal.
int InterruptedExitStatus();

// The cancel tracker kestpack hands the component: Continue answers false once a signal asked
// to stop (even where the component turned its cancel display off: the person asked), and
// otherwise true. Its progressor is whatever is put in.
class InterruptibleTracker final : public host::ComObject<InterruptibleTracker, host::ITrackCancel>,
                                   public host::ITrackCancelUI {
 public:
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }
  ~InterruptibleTracker() override;

  win::HRESULT Continue(win::VARIANT_BOOL* keepGoing) override;
  win::HRESULT Cancel() override;
  win::HRESULT Reset() override;
  win::HRESULT get_Progressor(host::IProgressor** progressor) override;
  win::HRESULT putref_Progressor(host::IProgressor* progressor) override;
  win::HRESULT SetCancelEnabled(win::BOOL) override { return win::S_OK; }

  void* QueryOther(win::REFIID iid);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  win::ComPtr<host::IProgressor> progressor_;
};

}  // namespace kestpack
