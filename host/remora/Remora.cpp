// CSharingLogger and ServiceUtilities.

#include <mutex>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KestOSDir.h"
#include "host/objects/Hooks.h"
#include "host/objects/json/Members.h"
#include "host/remora/ServiceUtilities.h"

#include "host/portal/MessageConnection.h"
#include "host/portal/PortalAdmin.h"
#include "host/portal/PortalServices.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {

using Json = nlohmann::ordered_json;
using win::HRESULT;

namespace {

// Allocated once and never deleted, like the list below, so recording still works while other
// static objects are being destroyed at exit.
std::mutex& PortalMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<PortalRequest>& PortalRequests() {
  static auto* r = new std::vector<PortalRequest>;
  return *r;
}
// A null argument is recorded as empty text, which keeps the later arguments at their positions.
// The entry is built before the lock is taken, so the lock covers just the append.
void RecordPortal(const char16_t* operation, std::initializer_list<const char16_t*> args) {
  PortalRequest r;
  r.operation = operation;
  for (const char16_t* a : args) r.arguments.emplace_back(a ? a : u"");
  std::lock_guard<std::mutex> lock(PortalMutex());
  PortalRequests().push_back(std::move(r));
}

std::string Utf8(const char16_t* text) { return win::ToUtf8(text ? text : u""); }

// UTC with zero-padded parts, so comparing two log times as text also orders them in time.
std::string TimeText() {
  win::SYSTEMTIME t;
  win::GetSystemTime(&t);
  return win::ToUtf8(win::Format(u"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                 t.wSecond, t.wMilliseconds));
}

// A plain file name: no folder part, not "." or "..", nothing Windows refuses in a name.
bool IsPlainFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // A name is plain when the repair has nothing to change in it, so RepairFileName alone decides
  // which characters are allowed.
  return RepairFileName(name).u16() == name;
}

}  // namespace

// ---- SharingInfo --------------------------------------------------------------------------------

void InitSharingInfo(SharingInfo* info) {
  // For a struct that owns nothing yet: the pointers are overwritten, not freed. Use
  // ClearSharingInfo on a filled one, and never on one that was not initialised, as it frees
  // whatever the pointers hold.
  if (!info) return;
  info->jobId = info->jobType = info->serviceName = info->portalUrl = info->logFile = nullptr;
  info->tags = nullptr;
  info->version = 0;
}

// Frees what InitializeSharingLogger allocated. Every pointer is set to null afterwards, so
// clearing twice does no harm.
void ClearSharingInfo(SharingInfo* info) {
  if (!info) return;
  for (win::BSTR* b : {&info->jobId, &info->jobType, &info->serviceName, &info->portalUrl, &info->logFile}) {
    win::SysFreeString(*b);
    *b = nullptr;
  }
  if (info->tags) win::SafeArrayDestroy(info->tags);
  info->tags = nullptr;
  info->version = 0;
}

// ---- CSharingLogger -----------------------------------------------------------------------------

void CSharingLogger::Reset() {
  logPath_.Empty();
  jobId_.Empty();
}

// Only remembers the path and the job; the file is opened by each Write.
void CSharingLogger::Connect(const String& logPath, const String& jobId) {
  logPath_ = logPath;
  jobId_ = jobId;
}

// Passing the address marks the code as present, so a code of 0 is logged and not left out.
HRESULT CSharingLogger::Log(const char16_t* name, win::LONG entryType, win::LONG status, uint32_t code,
                            const char16_t* detail, bool flag, const char16_t* source) {
  return Write(name, entryType, status, &code, nullptr, detail, flag, source);
}

HRESULT CSharingLogger::Log(const char16_t* name, win::LONG entryType, win::LONG status, const char16_t* message,
                            const char16_t* detail, bool flag, const char16_t* source) {
  return Write(name, entryType, status, nullptr, message, detail, flag, source);
}

// Shared by both Log overloads: a null code, message or detail leaves its member out, while a null
// name or source is written as empty text. Broken UTF-8 is replaced in the output, where the
// serialiser would otherwise throw.
HRESULT CSharingLogger::Write(const char16_t* name, win::LONG entryType, win::LONG status, const uint32_t* code,
                              const char16_t* message, const char16_t* detail, bool flag, const char16_t* source) {
  // S_FALSE tells the caller that nothing was written, yet it passes SUCCEEDED, so logging without
  // a connection does not look like a failure.
  if (!IsConnected()) return win::S_FALSE;
  Json e = Json::object();
  // Json is the ordered kind, so the members appear in each line in the order they are set here.
  e["time"] = TimeText();
  e["job"] = jobId_.ToUtf8();
  e["name"] = Utf8(name);
  e["type"] = entryType;
  e["status"] = status;
  if (code) e["code"] = *code;
  if (message) e["message"] = Utf8(message);
  if (detail) e["detail"] = Utf8(detail);
  e["flag"] = flag;
  e["source"] = Utf8(source);
  // One line per entry; the serialiser escapes line breaks inside texts.
  std::string line = e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Opened anew for each entry and closed on return, so the logger holds no handle between
  // entries.
  File f;
  if (!f.Open(logPath_.c_str(), File::Mode::Append) || !f.Write(line)) return win::HResultFromLastError();
  return win::S_OK;
}

// ---- ServiceUtilities ---------------------------------------------------------------------------

bool ServiceUtilities::InitializeSharingLogger(const char16_t* infoFile, CSharingLogger& logger, SharingInfo* info) {
  win::HRESULT hookHr;
  if (hooks::ShouldFail("ServiceUtilities.InitializeSharingLogger", &hookHr)) return false;
  if (!infoFile || !*infoFile) return false;
  std::string bytes;
  if (!File::ReadAll(infoFile, &bytes)) return false;
  // Parsing without exceptions gives a discarded value for bad JSON, which the object test below
  // turns into false.
  Json j = Json::parse(bytes, nullptr, false);
  if (!j.is_object()) return false;
  auto text = [&](const char* key) { return win::FromUtf8(MemberOr(j, key, std::string())); };
  std::u16string jobId = text("jobId");
  if (jobId.empty()) return false;
  std::u16string logName = u"SharingLog.txt";
  if (j.contains("logFile")) {
    if (!j["logFile"].is_string()) return false;
    logName = text("logFile");
    // The name is appended to the information file's folder, so a folder part or ".." would place
    // the log somewhere else.
    if (!IsPlainFileName(logName)) return false;
  }
  FileSystemPath logPath(FileSystemPath(infoFile).GetPath(false));
  logPath.Append(logName);
  {
    File f;  // the job's folder must take the log
    if (!f.Open(logPath.c_str(), File::Mode::Append)) return false;
  }
  logger.Connect(logPath.GetPathString(), String(jobId));
  // The fields are overwritten without being freed, so info must come in initialised or cleared.
  // The caller then owns the strings and the array and releases them with ClearSharingInfo.
  if (info) {
    info->jobId = win::SysAllocString(jobId.c_str());
    info->jobType = win::SysAllocString(text("jobType").c_str());
    info->serviceName = win::SysAllocString(text("serviceName").c_str());
    info->portalUrl = win::SysAllocString(text("portalUrl").c_str());
    info->logFile = win::SysAllocString(logPath.c_str());
    auto tags = j.find("tags");
    if (tags != j.end() && tags->is_array()) {
      // Collected first because the array is created at its final size. Entries that are not text
      // are skipped: "a", 5, "b" gives an array of two.
      std::vector<std::u16string> list;
      for (const Json& t : *tags)
        if (t.is_string()) list.push_back(win::FromUtf8(t.get<std::string>()));
      info->tags = win::SafeArrayCreateVector(win::VT_BSTR, 0, static_cast<win::ULONG>(list.size()));
      for (win::LONG i = 0; info->tags && i < static_cast<win::LONG>(list.size()); ++i) {
        // SafeArrayPutElement stores its own copy of the BSTR, so b can free the original at the
        // end of the pass.
        BString b(list[i]);
        win::SafeArrayPutElement(info->tags, &i, b.get());
      }
    }
    auto version = j.find("version");
    // Only a JSON integer counts; a version of 2.5 or "3" is read as 0.
    info->version = version != j.end() && version->is_number_integer() ? version->get<win::LONG>() : 0;
  }
  return true;
}

String ServiceUtilities::GlobalProfilePath() {
  std::u16string set = win::GetEnvironmentText("KEST_GLOBAL_PROFILE");
  if (!set.empty()) return String(set);
  String base = KestOSDir::GetAppDataLocalDir(u"KEST/Settings");
  if (base.IsEmpty()) return String();
  FileSystemPath p(base);
  p.Append(u"GlobalProfile.ini");
  return p.GetPathString();
}

// Reads the file again on each call, so edits take effect at once. The first matching key wins,
// even if the section appears several times, and a key with nothing after "=" returns empty text,
// not the default.
String ServiceUtilities::GetGlobalProfileString(const char16_t* section, const char16_t* key,
                                                const char16_t* defaultValue) {
  String fallback(defaultValue);
  String path = GlobalProfilePath();
  std::string bytes;
  if (path.IsEmpty() || !section || !key || !File::ReadAll(path.c_str(), &bytes)) return fallback;
  String text = String::FromUtf8(bytes);
  bool inSection = false;
  int32_t pos = 0;
  // A last line without a newline ends at the text's length: for "a=1" end is 3 and pos becomes 4,
  // which stops the loop.
  while (pos <= text.GetLength()) {
    int32_t end = text.Find(u'\n', pos);
    if (end < 0) end = text.GetLength();
    String line = text.Mid(pos, end - pos);
    pos = end + 1;
    line.Trim();
    if (line.IsEmpty() || line[0] == u';' || line[0] == u'#') continue;
    if (line[0] == u'[') {
      int32_t close = line.Find(u']');
      // For "[ab]" close is 3 and Mid(1, 2) gives "ab"; text after the bracket is ignored. A
      // header without "]" gets an empty name, which ends the section before it.
      String name = close > 0 ? line.Mid(1, close - 1) : String();
      name.Trim();
      inSection = name.EqualsNoCase(section);
      continue;
    }
    if (!inSection) continue;
    int32_t eq = line.Find(u'=');
    // Skips lines with no "=" or with nothing before it. Only the first "=" splits, so "a=b=c" has
    // the value "b=c".
    if (eq <= 0) continue;
    String k = line.Left(eq);
    k.Trim();
    if (!k.EqualsNoCase(key)) continue;
    String v = line.Mid(eq + 1);
    v.Trim();
    return v;
  }
  return fallback;
}

// Like the other portal operations, records the request before passing it on, so requests that
// fail are in the record too.
HRESULT ServiceUtilities::UpdateCategories(const char16_t* portalUrl, const char16_t* itemId,
                                           const char16_t* categoriesJson) {
  RecordPortal(u"UpdateCategories", {portalUrl, itemId, categoriesJson});
  return portal::UpdateCategories(portalUrl, itemId, categoriesJson);
}

bool ServiceUtilities::CreateServiceDataURL(const char16_t* portalUrl, const char16_t* itemText, win::BSTR* dataUrl,
                                            win::BSTR* itemUrl) {
  RecordPortal(u"CreateServiceDataURL", {portalUrl, itemText});
  return portal::CreateServiceDataURL(portalUrl, itemText, dataUrl, itemUrl);
}

// The output is null on every failure once the pointer itself is given. QueryInterface adds the
// caller's reference, and found releases its own on return.
bool ServiceUtilities::GetMessageConnection(const char16_t* portalUrl, const char16_t* text, win::IUnknown** connection) {
  RecordPortal(u"GetMessageConnection", {portalUrl, text});
  if (!connection) return false;
  *connection = nullptr;
  win::ComPtr<IMessageConnection> found;
  if (!portal::GetMessageConnection(portalUrl, text, found.put()) || !found) return false;
  return win::SUCCEEDED(found->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(connection)));
}

IPvnServerObjectAdmin* ServiceUtilities::GetPvnServerObjectAdmin(win::HWND window) {
  RecordPortal(u"GetPvnServerObjectAdmin", {});
  IPvnServerObjectAdmin* admin = nullptr;
  if (win::FAILED(portal::GetPvnServerObjectAdmin(window, &admin))) return nullptr;
  return admin;  // the caller owns the reference
}

std::vector<PortalRequest> RecordedPortalRequests() {
  std::lock_guard<std::mutex> lock(PortalMutex());
  return PortalRequests();
}

void ClearRecordedPortalRequests() {
  std::lock_guard<std::mutex> lock(PortalMutex());
  PortalRequests().clear();
}

HRESULT ServiceUtilities::GetDownloadAndUnpackingLocation(const char16_t* locationType, win::BSTR* path) {
  if (!path) return win::E_POINTER;
  *path = nullptr;
  static const struct {
    const char16_t* type;
    const char16_t* folder;
  } kTypes[] = {
      {u"LocationTypeUnpacking", u"KEST/Packages"},
      {u"LocationTypeUnpackingPPKX", u"KEST/ProjectPackages"},
      {u"LocationTypeDownload", u"KEST/Downloads"},
  };
  const char16_t* folder = nullptr;
  // Matches ignoring case. A null type matches nothing and so ends in E_INVALIDARG, which also
  // means that locationType is not null when it serves as the key below.
  for (const auto& t : kTypes)
    if (locationType && win::EqualsIgnoreCase(locationType, t.type)) folder = t.folder;
  if (!folder) return win::E_INVALIDARG;
  // A key that is present but empty counts as unset and leads to the default folder. The caller's
  // spelling can be used for the lookup because keys ignore case.
  String chosen = GetGlobalProfileString(u"PackageLocations", locationType, u"");
  if (chosen.IsEmpty()) chosen = KestOSDir::GetAppDataLocalDir(folder);
  if (chosen.IsEmpty()) return win::E_FAIL;
  FileSystemPath p(chosen);
  p.RemoveTrailingSeparator();
  *path = p.GetPathString().AllocSysString();
  return *path ? win::S_OK : win::E_OUTOFMEMORY;
}

win::ComPtr<IJSONObject> ServiceUtilities::ReadJSONFile(const char16_t* path) {
  std::string bytes;
  if (!path || !*path || !File::ReadAll(path, &bytes)) return nullptr;
  // Drops the UTF-8 byte order mark, so the parser's text starts with the JSON itself.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  win::ComPtr<IJSONObject> object;
  if (win::FAILED(win::CoCreate(CLSID_JSONObject, &object))) return nullptr;
  if (win::FAILED(object->Parse(win::FromUtf8(bytes).c_str()))) return nullptr;
  return object;
}

HRESULT ServiceUtilities::WriteJSONToFile(IJSONObject* object, const char16_t* path) {
  KEST_HOST_HOOK("ServiceUtilities.WriteJSONToFile");
  if (!object) return win::E_POINTER;
  if (!path || !*path) return win::E_INVALIDARG;
  BString text;
  HRESULT hr = object->Serialize(kJSONIndented, text.put());
  if (win::FAILED(hr)) return hr;
  std::u16string target(path);
  // Written beside the target and then moved over it, so a failed write leaves the old file as it
  // was and never half replaced.
  std::u16string temp = target + u".kestsave";
  if (!File::WriteAll(temp.c_str(), win::ToUtf8(text.view()) + "\n") ||
      !win::MoveFileExW(temp.c_str(), target.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    // Taken before the temporary file is deleted, as that call can set a last error of its own.
    hr = win::HResultFromLastError();
    win::DeleteFileW(temp.c_str());
    return hr;
  }
  return win::S_OK;
}

// Any failure to open or read the value, and any other type, counts as a switch that is off.
bool ServiceUtilities::CheckRegistryFlag(const char16_t* name) {
  if (!name || !*name) return false;
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Settings", 0, win::KEY_READ, &key) !=
      win::ERROR_SUCCESS)
    return false;
  win::BYTE data[256] = {};
  // The query may fill at most 254 bytes. A longer value fails with ERROR_MORE_DATA and so reads
  // as false.
  win::DWORD type = 0, bytes = sizeof(data) - 2;
  win::LSTATUS rc = win::RegQueryValueExW(key, name, nullptr, &type, data, &bytes);
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS) return false;
  if (type == win::REG_DWORD && bytes == 4) {
    win::DWORD v;
    std::memcpy(&v, data, 4);
    return v != 0;
  }
  if (type == win::REG_SZ) {
    // The byte count includes a terminator if one was stored: "true" with its NUL is 10 bytes, so
    // 5 units, and the loop below strips the last. A text stored without one works as well.
    std::u16string s(reinterpret_cast<const char16_t*>(data), bytes / 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return win::EqualsIgnoreCase(s, u"true") || s == u"1";
  }
  return false;
}

bool ServiceUtilities::IsPNGFormat(const char16_t* path) {
  static const unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  File f;
  if (!path || !f.Open(path, File::Mode::Read)) return false;
  unsigned char head[8] = {};
  win::DWORD read = 0;
  // The count is checked as well, so a file shorter than eight bytes is no PNG.
  return f.Read(head, 8, &read) && read == 8 && std::memcmp(head, kSignature, 8) == 0;
}

String ServiceUtilities::kestTerrixVersion2String(uint32_t code) {
  static const char16_t* const kTen[] = {u"10.0", u"10.1", u"10.3", u"10.4", u"10.5", u"10.6", u"10.7", u"10.8"};
  if (code == 3) return String(u"9.3");
  // The code less 4 is the table index: 6 gives index 2 and "10.3", as the table has no "10.2".
  if (code >= 4 && code <= 11) return String(kTen[code - 4]);
  if (code >= 100 && code <= 104) return String::Formatted(u"11.%u", code - 100);
  if (code >= 200 && code <= 209) return String::Formatted(u"12.%u", code - 200);
  // Integer division drops the last digit, so ten codes share a version: 300 to 309 give "13.0",
  // and 374 gives 74 / 10 = 7 and "13.7".
  if (code >= 300 && code <= 379) return String::Formatted(u"13.%u", (code - 300) / 10);
  return String(u"13.7");
}

}  // namespace host
