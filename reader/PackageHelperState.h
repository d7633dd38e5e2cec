#pragma once

// The state of one package helper object: what its last unpack found, the per-call decisions
// (archive format, item description form) and the relay of download progress.

#include <cstdint>
#include <vector>

#include "host/baldrin/String.h"
#include "host/portal/HttpConnectionWinInetEx.h"
#include "kestGeoprocessing.h"

namespace kest {

// The archive format once a file was sniffed as a zip or 7z archive.
inline constexpr uint32_t kArchiveFormatArchive = 2;

// The relay's first link: downloads made for an unpack report here. The continue and completed
// flags are written by the transfer thread and read by the caller's; each has a process-wide
// mutex of its own, and no code holds both.
class CInternalPackageHelper : public host::CWinInetInternetFileCallback {
 public:
  CInternalPackageHelper() = default;
  ~CInternalPackageHelper() override = default;

  // continue := true, completed := false, then forward.
  int OnStart(win::LONGLONG expectedBytes, win::LONGLONG doneBytes, win::LONGLONG secondsLeft) override;
  // completed := ok, then forward the completed flag as read again.
  int OnFinish(bool ok) override;
  // Forward first, then continue := *keepGoing.
  int OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                 bool* keepGoing) override;

  bool ContinueFlag() const;
  bool IsCompleted() const;

  // A public call starts: the archive format, the JSON flag and both transfer flags go back to
  // their initial values, so nothing an earlier call saw decides this one.
  void BeginCall();

  std::vector<host::String> mainFiles;  // of the last unpack, in the order they were found
  host::String pkinfoLocation;          // of the last item file read with state filling
  host::String itemId;
  host::String currentVersion;          // "13.7" once a versioned subfolder was looked up
  int32_t created = 0;                  // seconds
  host::String packageVersion;
  // During an unpack with a client callback: the helper object's own callback base.
  host::CWinInetInternetFileCallback* wrappedCallback = nullptr;
  // During an unpack whose client callback answers IUnpackProgress: that interface (not owned).
  IUnpackProgress* extractionClient = nullptr;
  uint32_t archiveFormat = 0;  // kArchiveFormatArchive when the file sniffed last is an archive
  bool itemInfoIsJson = false;  // the item description read last came from "iteminfo.json"

 private:
  bool continue_ = true;   // mutex A
  bool completed_ = true;  // mutex B
};

using PackageHelperState = CInternalPackageHelper;

}  // namespace kest
