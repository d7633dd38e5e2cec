#include "engine/PackagerLog.h"

#include <mutex>
#include <vector>

#include "engine/Settings.h"
#include "host/baldrin/File.h"
#include "host/baldrin/KestOSDir.h"
#include "host/baldrin/String816Helper.h"
#include "host/com/ErrorInfo.h"
#include "module/Module.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/hresult.h"
#include "platform/system.h"

namespace kest {

namespace {

struct LogState {
  std::mutex mutex;
  bool enabled = false;
  bool failed = false;
  host::File file;
};

std::mutex& StateMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

LogState* NewState() {
  auto* s = new LogState();
  std::optional<win::DWORD> value = ReadUserDword(kPackagerSettingsKey, u"DebugLog");
  s->enabled = value && *value != 0;
  return s;
}

LogState*& Current() {
  static LogState* state = nullptr;
  return state;
}

// Never destroyed: objects released while the process ends may still write a line.
LogState& State() {
  std::lock_guard<std::mutex> lock(StateMutex());
  if (!Current()) Current() = NewState();
  return *Current();
}

// One message is one line: a line break inside it is written as the two characters "\r" or "\n".
std::u16string OneLine(const host::String& message) {
  std::u16string out;
  out.reserve(message.size());
  for (char16_t c : message.u16()) {
    if (c == u'\r')
      out += u"\\r";
    else if (c == u'\n')
      out += u"\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

void ForgetPackagerLogState() {
  std::lock_guard<std::mutex> lock(StateMutex());
  // The old state is left to whoever may still hold it (kept in a list that lives as long as the
  // process, as the state itself does); tests call this between their cases.
  static auto* retired = new std::vector<LogState*>();
  if (LogState* old = Current()) {
    std::lock_guard<std::mutex> inner(old->mutex);
    old->file.Close();
    old->enabled = false;
    retired->push_back(old);
  }
  Current() = nullptr;
}

host::String PackagerLogPath() {
  host::String folder = host::KestOSDir::GetAppDataLocalDir(u"KEST\\Package");
  if (folder.IsEmpty()) return {};
  return folder + u"/PackagerLog.txt";
}

void WritePackagerLog(const char16_t* message) {
  try {
    LogState& state = State();
    if (!state.enabled) return;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.failed) return;
      if (!state.file.IsOpen()) {
        host::String folder = host::KestOSDir::GetAppDataLocalDir(u"KEST\\Package");
        if (folder.IsEmpty() || (!host::File::IsDirectory(folder.c_str()) &&
                                 win::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) != 0)) {
          state.failed = true;
          return;
        }
        if (!state.file.Create((folder + u"/PackagerLog.txt").c_str())) return;
      }
    }
    host::String text(message ? message : u"");
    text.TrimRight();
    host::String line(OneLine(text) + u"\r\n");
    std::string bytes = host::String816Helper::convert(line);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.file.IsOpen()) state.file.Write(bytes);
  } catch (...) {
    // The log never fails its caller.
  }
}

win::ComPtr<host::IStepProgressor> GetStepProgressor(host::ITrackCancel* tracker) {
  if (!tracker) return {};
  win::ComPtr<host::IProgressor> progressor;
  if (win::FAILED(tracker->get_Progressor(progressor.put())) || !progressor) return {};
  return progressor.As<host::IStepProgressor>();
}

void ShowProgressText(host::ITrackCancel* tracker, win::UINT messageId) {
  win::ComPtr<host::IStepProgressor> step = GetStepProgressor(tracker);
  if (!step) return;
  std::u16string text = LoadMessage(messageId);
  step->put_Message(text.c_str());
  step->Show();
  step->Step();
}

win::HRESULT CheckCancelAndDiskSpace(host::ITrackCancel* tracker, const host::String& folder, bool checkDisk) {
  if (!tracker) return win::S_OK;
  if (win::ComPtr<host::IStepProgressor> step = GetStepProgressor(tracker)) step->Step();
  if (checkDisk && !folder.IsEmpty()) {
    win::ULONGLONG freeToCaller = 0, total = 0, totalFree = 0;
    if (!win::GetDiskFreeSpaceExW(folder.c_str(), &freeToCaller, &total, &totalFree))
      return win::HRESULT_FROM_WIN32(win::GetLastError());
    if (freeToCaller < kMinimumFreeStagingBytes)
      return ReportFullDisk(win::STG_E_MEDIUMFULL, u"less than " + FormatByteSize(kMinimumFreeStagingBytes).u16() +
                                                       u" free in " + folder.u16());
  }
  win::VARIANT_BOOL keepGoing = win::VARIANT_FALSE;
  win::HRESULT hr = tracker->Continue(&keepGoing);
  if (win::FAILED(hr)) return hr;
  return keepGoing == win::VARIANT_TRUE ? win::S_OK : win::E_ABORT;
}

win::HRESULT ReportFullDisk(win::HRESULT hr, std::u16string_view what) {
  return host::ReportError(hr, u"the disk is full: " + std::u16string(what), u"kestGeoprocessing");
}

host::String FormatByteSize(uint64_t bytes) {
  constexpr uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  win::UINT id;
  uint64_t value;
  auto rounded = [&](uint64_t unit) { return bytes / unit + (bytes % unit >= unit / 2 ? 1 : 0); };
  if (bytes < kKB) {
    id = IDS_SIZE_BYTES;
    value = bytes;
  } else if (bytes < kMB) {
    id = IDS_SIZE_KB;
    value = rounded(kKB);
  } else if (bytes < kGB) {
    id = IDS_SIZE_MB;
    value = rounded(kMB);
  } else {
    id = IDS_SIZE_GB;
    value = rounded(kGB);
  }
  // The texts hold one "%d" for the number; it is filled here rather than by printf, so that a
  // translated text can never make the formatting read arguments that are not there.
  host::String text(LoadMessage(id));
  int32_t at = text.Find(u"%d");
  host::String number = host::String::FromInt(static_cast<int64_t>(value));
  if (at < 0) return text + number;
  return text.Left(at) + number + text.Mid(at + 2);
}

}  // namespace kest
