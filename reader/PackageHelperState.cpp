/*
 * Relays download events to an optional wrapped callback while keeping a continue and a completed
 * flag that other threads can read. A transfer runs through OnStart, OnProgress and OnFinish;
 * BeginCall resets the flags before that. No lock is held while the wrapped callback runs, so it
 * may query either flag without deadlock.
 */
#include "reader/PackageHelperState.h"

#include <mutex>

namespace kest {
namespace {

// Shared by every helper object of the process.
std::mutex& ContinueMutex() {
  // A function-local static is built on first use, and C++ makes that safe between threads.
  static std::mutex m;
  return m;
}
std::mutex& CompletedMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

int CInternalPackageHelper::OnStart(win::LONGLONG expectedBytes, win::LONGLONG doneBytes,
                                    win::LONGLONG secondsLeft) {
  {
    std::lock_guard<std::mutex> lock(ContinueMutex());
    continue_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(CompletedMutex());
    completed_ = false;
  }
  if (wrappedCallback) wrappedCallback->OnStart(expectedBytes, doneBytes, secondsLeft);
  return 0;
}

int CInternalPackageHelper::OnFinish(bool ok) {
  {
    std::lock_guard<std::mutex> lock(CompletedMutex());
    completed_ = ok;
  }
  if (wrappedCallback) wrappedCallback->OnFinish(IsCompleted());
  return 0;
}

int CInternalPackageHelper::OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft,
                                       win::LONGLONG bytesPerSecond, bool* keepGoing) {
  // Stays true when there is no wrapped callback or it leaves the value alone, so the transfer
  // goes on by default.
  bool goOn = true;
  if (wrappedCallback) wrappedCallback->OnProgress(doneBytes, secondsLeft, bytesPerSecond, &goOn);
  if (keepGoing) *keepGoing = goOn;
  std::lock_guard<std::mutex> lock(ContinueMutex());
  continue_ = goOn;
  return 0;
}

bool CInternalPackageHelper::ContinueFlag() const {
  std::lock_guard<std::mutex> lock(ContinueMutex());
  return continue_;
}

bool CInternalPackageHelper::IsCompleted() const {
  std::lock_guard<std::mutex> lock(CompletedMutex());
  return completed_;
}

void CInternalPackageHelper::BeginCall() {
  // Results of the last unpack, such as mainFiles and itemId, are kept.
  archiveFormat = 0;
  itemInfoIsJson = false;
  {
    std::lock_guard<std::mutex> lock(ContinueMutex());
    continue_ = true;
  }
  std::lock_guard<std::mutex> lock(CompletedMutex());
  // True until OnStart clears it, so a call that downloads nothing reads as completed.
  completed_ = true;
}

}  // namespace kest
