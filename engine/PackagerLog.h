#pragma once

// The packager log ("PackagerLog.txt" in the user's local application data, folder
// KEST/Package), the progress helpers of the builders and the guard they call between phases.

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/objects/TrackCancel.h"
#include "platform/types.h"
#include "platform/unknown.h"

namespace kest {

// Free space below this on the staging drive stops a run.
inline constexpr uint64_t kMinimumFreeStagingBytes = 5000000;

// Appends the message as one line: trailing white space removed, a CR or LF within it written as
// the two characters "\r" or "\n", CR LF added, UTF-8. The log is
// on only when the per-user "DebugLog" setting was non-zero when the process wrote its first
// message; a log folder that cannot be made turns it off for the process. Never fails; safe
// from any thread.
void WritePackagerLog(const char16_t* message);
inline void WritePackagerLog(const host::String& message) { WritePackagerLog(message.c_str()); }

// The log file's path (whether or not the log is on).
host::String PackagerLogPath();

// For tests that share a process: closes the log and forgets whether it is on, so that the next
// message decides again from the setting.
void ForgetPackagerLogState();

// The step progressor of the tracker, or NULL.
win::ComPtr<host::IStepProgressor> GetStepProgressor(host::ITrackCancel* tracker);

// Announces a phase: the message text of id becomes the step progressor's message, which is
// shown and stepped once. Nothing without a step progressor.
void ShowProgressText(host::ITrackCancel* tracker, win::UINT messageId);

// Between phases: steps the progressor, checks the free space of folder (when checkDisk and
// folder is not empty) and asks the tracker whether to go on. S_OK; E_ABORT when the tracker's
// answer is not exactly VARIANT_TRUE; STG_E_MEDIUMFULL below kMinimumFreeStagingBytes; the
// failure of the free-space query (from its Win32 code) or of Continue. No tracker: S_OK.
win::HRESULT CheckCancelAndDiskSpace(host::ITrackCancel* tracker, const host::String& folder, bool checkDisk);

// "512B", "2KB", "3MB", "1GB": rounded to the nearest unit (half up).
host::String FormatByteSize(uint64_t bytes);

}  // namespace kest
