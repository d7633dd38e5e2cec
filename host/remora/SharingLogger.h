#pragma once

// Remora's sharing-job log. A logger writes nothing until ServiceUtilities::InitializeSharingLogger
// has connected it to a job's log file (named by the job's "SharingInfo.json"); every entry is
// then one JSON line appended to that file (format: host/README.md).

#include <cstdint>

#include "host/baldrin/String.h"
#include "host/export.h"
#include "platform/oleauto.h"

namespace host {

// The host's record of a sharing job, filled from "SharingInfo.json". Its empty state is all
// NULL and 0; whoever filled it frees its texts and array (ClearSharingInfo does both).
struct SharingInfo {
  win::BSTR jobId;
  win::BSTR jobType;
  win::BSTR serviceName;
  win::BSTR portalUrl;
  win::BSTR logFile;   // the log file's full path
  win::SAFEARRAY* tags;  // VT_BSTR vector, or NULL
  win::LONG version;
};
KEST_HOST_API void InitSharingInfo(SharingInfo* info);
KEST_HOST_API void ClearSharingInfo(SharingInfo* info);

// Sharing-log entry statuses the system writes.
inline constexpr win::LONG kSharingStatusProgress = 3;
inline constexpr win::LONG kSharingStatusFailure = 6;

class KEST_HOST_API CSharingLogger {
 public:
  CSharingLogger() = default;
  CSharingLogger(const CSharingLogger&) = delete;
  CSharingLogger& operator=(const CSharingLogger&) = delete;

  // Forgets the job log: later entries are not written until the logger is connected again.
  void Reset();
  bool IsConnected() const { return !logPath_.IsEmpty(); }
  const String& LogPath() const { return logPath_; }
  const String& JobId() const { return jobId_; }

  // One entry with a status code (name: the sub-service's name or ""; source: the method text).
  // S_OK when written, S_FALSE when the logger is not connected, the write's failure otherwise.
  win::HRESULT Log(const char16_t* name, win::LONG entryType, win::LONG status, uint32_t code, const char16_t* detail,
                   bool flag, const char16_t* source);
  // The same with a message text in place of the code.
  win::HRESULT Log(const char16_t* name, win::LONG entryType, win::LONG status, const char16_t* message,
                   const char16_t* detail, bool flag, const char16_t* source);

  // Connects the logger to a log file of a job (ServiceUtilities does this).
  void Connect(const String& logPath, const String& jobId);

 private:
  win::HRESULT Write(const char16_t* name, win::LONG entryType, win::LONG status, const uint32_t* code,
                     const char16_t* message, const char16_t* detail, bool flag, const char16_t* source);
  String logPath_;
  String jobId_;
};

}  // namespace host
