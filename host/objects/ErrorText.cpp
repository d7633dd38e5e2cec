/*
 * Finds a readable text for an HRESULT. A process-wide map of registered texts is asked first,
 * then a fixed table, so a registration overrides a built-in text until the map is cleared. The
 * COM class is a thin layer over the same lookup, and every access to the map takes its mutex.
 */
#include "host/objects/ErrorText.h"

#include <map>
#include <mutex>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/detail/Util.h"
#include "platform/hresult.h"

namespace host {
namespace {

struct Registered {
  std::mutex mutex;
  std::map<win::HRESULT, std::u16string> texts;
};

// A function-level static is initialised exactly once, even when several threads make the first
// call together.
Registered& registered() {
  static Registered* r = new Registered;  // never destroyed: asked during static destruction too
  return *r;
}

// Returns a string literal, which needs neither a lock nor freeing, or null for a code without a
// text, S_OK among them.
const char16_t* BuiltInText(win::HRESULT code) {
  using namespace win;
  switch (code) {
    case E_FAIL: return u"The operation failed for an unspecified reason.";
    case E_ABORT: return u"The operation was cancelled.";
    case E_ACCESSDENIED: return u"Access was denied.";
    case E_OUTOFMEMORY: return u"There is not enough memory to complete the operation.";
    case E_INVALIDARG: return u"An argument is not valid.";
    case E_POINTER: return u"A required pointer was not given.";
    case E_NOTIMPL: return u"The operation is not implemented.";
    case E_NOINTERFACE: return u"The object does not offer the interface asked for.";
    case E_UNEXPECTED: return u"The operation failed unexpectedly.";
    case E_PENDING: return u"Information needed for the operation is missing.";
    case STG_E_MEDIUMFULL: return u"There is not enough free space on the disk.";
    case REGDB_E_CLASSNOTREG: return u"The class is not registered.";
    case CLASS_E_CLASSNOTAVAILABLE: return u"The class is not available.";
    // A hexadecimal literal with the top bit set is unsigned, while an HRESULT is signed. The cast
    // gives the negative value that the switch compares with.
    case static_cast<HRESULT>(0x80044100): return u"The package could not be uploaded to the portal.";
    case static_cast<HRESULT>(0x80044101): return u"The package could not be compressed.";
    case static_cast<HRESULT>(0x80044102): return u"The package is larger than the portal accepts.";
    case static_cast<HRESULT>(0x80044104): return u"The staging folder could not be created.";
    case static_cast<HRESULT>(0x80040211): return u"An archive entry would be written outside the target folder.";
    case static_cast<HRESULT>(0x80048043):
      return u"An entry of the tile package is larger than a part may be, or the package larger than 4 GiB.";
    default: break;
  }
  // A second switch is needed because HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) has the same value
  // as E_ACCESSDENIED, 0x80070005, and one switch cannot hold two equal labels. The first switch
  // takes precedence.
  switch (code) {
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): return u"The file was not found.";
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND): return u"The path was not found.";
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): return u"Access to the file or folder was denied.";
    case HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION): return u"The file is in use by another process.";
    case HRESULT_FROM_WIN32(ERROR_FILE_EXISTS): return u"The file exists already.";
    case HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS): return u"The file or folder exists already.";
    case HRESULT_FROM_WIN32(ERROR_DISK_FULL): return u"The disk is full.";
    case HRESULT_FROM_WIN32(ERROR_INVALID_NAME): return u"The file name is not valid.";
    case HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY): return u"The folder is not empty.";
    case HRESULT_FROM_WIN32(ERROR_CANCELLED): return u"The operation was cancelled by the user.";
    case HRESULT_FROM_WIN32(ERROR_INVALID_DATA): return u"The data is not valid.";
    default: return nullptr;
  }
}

class ErrorDescription final : public ComObject<ErrorDescription, IErrorDescription> {
 public:
  win::HRESULT GetErrorText(win::HRESULT code, win::BSTR* text) override {
    if (!text) return win::E_POINTER;
    *text = nullptr;
    std::u16string found = LookUpErrorText(code);
    // An empty text means unknown, so registering an empty text for a code hides its built-in text
    // and leads to S_FALSE here.
    if (found.empty()) return win::S_FALSE;
    return detail::OutBstr(found, text);
  }
};

}  // namespace

void SetErrorText(win::HRESULT code, const std::u16string& text) {
  auto& r = registered();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.texts[code] = text;
}

void ClearErrorTexts() {
  auto& r = registered();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.texts.clear();
}

std::u16string LookUpErrorText(win::HRESULT code) {
  {
    auto& r = registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.texts.find(code);
    // The string is copied while the lock is still held; a reference into the map could be
    // invalidated by SetErrorText or ClearErrorTexts on another thread. The block then ends the
    // lock before the fixed table is read.
    if (it != r.texts.end()) return it->second;
  }
  const char16_t* text = BuiltInText(code);
  // Null becomes an empty string here, so callers test only for emptiness.
  return text ? text : u"";
}

KEST_HOST_CLASS(CLSID_ErrorDescription, ErrorDescription)

}  // namespace host
