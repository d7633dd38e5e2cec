#pragma once

// The progress display: one line on standard error, redrawn in place, drawn only when standard
// error is a terminal and -q was not given. Standard output never holds any of it.

#include <cstdio>
#include <mutex>
#include <string>

#include "host/com/Object.h"
#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "host/objects/TrackCancel.h"
#include "kestGeoprocessing.h"

namespace kestpack {

// True when progress is to be drawn: not quiet and standard error a terminal.
bool ShowsProgress(bool quiet);

// The step progressor of one call as a bar, its percentage and the phase text. The percentage
// never runs backwards within the call, although the component starts a new range for some
// phases (the compression, the upload): the phase text beside it tells where the work is.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled);
  void OnEvent(const host::ProgressEvent& e);
  // Clears the line; called before the results are printed.
  void Finish();

 private:
  void DrawLocked();

  std::mutex mutex_;
  bool enabled_;
  bool drawn_ = false;
  std::string message_;
  win::LONG min_ = 0, max_ = 100, position_ = 0;
  int shown_ = 0;  // the percentage drawn last; never decreases
  std::string lastLine_;
};

// The callback of an unpack: draws the bytes a download moved so far and, as the package's
// second interface asks, how far the extraction is ("extracting: 40% (12 MiB of 30 MiB)"); stops
// either once a signal asked to.
class TransferDisplay final : public host::ComObject<TransferDisplay, host::IPvnlInternetFileCallbackX>,
                              public kest::IUnpackProgress {
 public:
  explicit TransferDisplay(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {}
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }

  win::HRESULT OnStart() override;
  win::HRESULT OnFinish(win::VARIANT_BOOL completed) override;
  win::HRESULT OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                          win::VARIANT_BOOL* keepGoing) override;
  win::HRESULT OnExtractStart(win::LONGLONG totalBytes) override;
  win::HRESULT OnExtractProgress(win::LONGLONG doneBytes, win::VARIANT_BOOL* keepGoing) override;
  win::HRESULT OnExtractFinish(win::VARIANT_BOOL ok) override;
  // Clears the line.
  void Finish();
  void* QueryOther(win::REFIID iid);

 private:
  void DrawLocked(const std::string& line);

  std::mutex mutex_;
  bool enabled_;
  bool drawn_ = false;
  std::string label_;
  win::LONGLONG extractTotal_ = 0;
  int extractShown_ = -1;  // the percentage drawn last
};

// "1.5 MiB", "312 KiB", "12 B".
std::string ByteText(int64_t bytes);

}  // namespace kestpack
