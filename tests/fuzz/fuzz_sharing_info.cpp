// Any bytes read as a sharing job's "SharingInfo.json": whatever it names, the job's log is
// opened in the job's own folder and nowhere else.

#include <filesystem>

#include "host/baldrin/FileSystemPath.h"
#include "host/remora/ServiceUtilities.h"
#include "host/remora/SharingLogger.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path job = kest::fuzz::Scratch() / "job";
  std::error_code ec;
  fs::remove_all(job, ec);
  const fs::path file = job / "SharingInfo.json";
  kest::fuzz::ReplaceFile(file, kest::fuzz::Bytes(data, size));

  host::CSharingLogger logger;
  host::SharingInfo info;
  host::InitSharingInfo(&info);
  const bool connected = host::ServiceUtilities::InitializeSharingLogger(kest::fuzz::U16(file).c_str(), logger, &info);
  KEST_FUZZ_CHECK(connected == logger.IsConnected());
  if (connected) {
    KEST_FUZZ_CHECK(!logger.JobId().IsEmpty());
    KEST_FUZZ_CHECK(host::FileSystemPath(logger.LogPath()).GetPath(false) == host::FileSystemPath(kest::fuzz::U16(file)).GetPath(false));
    const uint32_t code = 0;
    logger.Log(u"", 1, host::kSharingStatusProgress, code, u"detail", false, u"fuzz");
  }
  host::ClearSharingInfo(&info);
  // Only files directly in the job's folder.
  for (const auto& entry : fs::recursive_directory_iterator(job, ec)) KEST_FUZZ_CHECK(entry.path().parent_path() == job);
  return 0;
}
