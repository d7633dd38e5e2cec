/*
 * Turns signals into a flag that running calls poll. OnSignal stores the signal number in g_signal
 * while g_scopes is above zero, and InterruptibleTracker::Continue reads it through Interrupted()
 * whenever the component asks. Nothing sets g_signal back to 0, so after the first signal each
 * later Continue answers false, on any tracker.
 */
#include "tools/kestpack/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kestpack {
namespace {

std::atomic<int> g_signal{0};
std::atomic<int> g_scopes{0};

void OnSignal(int signal) {
  // _exit is used because a handler may call only async-signal-safe functions. SIGINT is 2, so the
  // status is 130.
  if (g_scopes.load() == 0 || g_signal.load() != 0) _exit(128 + signal);
  g_signal.store(signal);
  static const char kNote[] = "\nkestpack: stopping; interrupt again to end at once\n";
  ssize_t ignored = ::write(2, kNote, sizeof kNote - 1);
  (void)ignored;
}

}  // namespace

void InstallInterruptHandlers() {
  // A handler may touch an atomic only if it takes no lock.
  static_assert(std::atomic<int>::is_always_lock_free);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read or wait sees EINTR and goes on to ask whether to continue.
  for (int s : {SIGINT, SIGTERM}) ::sigaction(s, &action, nullptr);
}

// A count rather than a flag, so scopes may nest.
InterruptScope::InterruptScope() { ++g_scopes; }
InterruptScope::~InterruptScope() { --g_scopes; }

int InterruptSignal() { return g_signal.load(); }
int InterruptedExitStatus() { return 128 + g_signal.load(); }

InterruptibleTracker::~InterruptibleTracker() = default;

win::HRESULT InterruptibleTracker::Continue(win::VARIANT_BOOL* keepGoing) {
  if (!keepGoing) return win::E_POINTER;
  *keepGoing = Interrupted() || cancelled_.load() ? win::VARIANT_FALSE : win::VARIANT_TRUE;
  return win::S_OK;
}

win::HRESULT InterruptibleTracker::Cancel() {
  cancelled_.store(true);
  return win::S_OK;
}

// Clears only what Cancel set; a stored signal still stops the call.
win::HRESULT InterruptibleTracker::Reset() {
  cancelled_.store(false);
  return win::S_OK;
}

win::HRESULT InterruptibleTracker::get_Progressor(host::IProgressor** progressor) {
  if (!progressor) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  progressor_.CopyTo(progressor);
  // With no progressor, S_FALSE goes with a null pointer.
  return progressor_ ? win::S_OK : win::S_FALSE;
}

win::HRESULT InterruptibleTracker::putref_Progressor(host::IProgressor* progressor) {
  std::lock_guard<std::mutex> lock(mutex_);
  progressor_ = win::ComPtr<host::IProgressor>(progressor);
  return win::S_OK;
}

void* InterruptibleTracker::QueryOther(win::REFIID iid) {
  if (iid == win::uuidof<host::ITrackCancelUI>()) return static_cast<host::ITrackCancelUI*>(this);
  return nullptr;
}

}  // namespace kestpack
