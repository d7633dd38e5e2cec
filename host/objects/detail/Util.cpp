/*
 * Turns strings and byte vectors into Automation types, reads byte arrays back, and moves whole
 * files in and out of memory. A BSTR or SAFEARRAY handed out belongs to the caller, while file
 * handles and array locks are released before a function returns.
 */
#include "host/objects/detail/Util.h"

#include <algorithm>
#include <cstring>

#include "platform/fileapi.h"
#include "platform/system.h"

namespace host::detail {

win::HRESULT OutBstr(const std::u16string& text, win::BSTR* out) {
  if (!out) return win::E_POINTER;
  *out = win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()));
  return *out ? win::S_OK : win::E_OUTOFMEMORY;
}

win::SAFEARRAY* MakeByteArray(const std::vector<uint8_t>& bytes) {
  win::SAFEARRAY* array = win::SafeArrayCreateVector(win::VT_UI1, 0, static_cast<win::ULONG>(bytes.size()));
  if (!array) return nullptr;
  // An empty vector still gives an array, one with no elements, so NULL means failure alone.
  if (!bytes.empty()) {
    void* data = nullptr;
    if (win::FAILED(win::SafeArrayAccessData(array, &data))) {
      win::SafeArrayDestroy(array);
      return nullptr;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    win::SafeArrayUnaccessData(array);
  }
  return array;
}

win::HRESULT ReadByteArray(win::SAFEARRAY* array, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (!array) return win::E_POINTER;
  win::VARTYPE vt = win::VT_EMPTY;
  if (win::FAILED(win::SafeArrayGetVartype(array, &vt)) || (vt != win::VT_UI1 && vt != win::VT_I1) ||
      win::SafeArrayGetDim(array) != 1)
    return win::DISP_E_TYPEMISMATCH;
  win::LONG lower = 0, upper = -1;
  win::HRESULT hr = win::SafeArrayGetLBound(array, 1, &lower);
  if (win::SUCCEEDED(hr)) hr = win::SafeArrayGetUBound(array, 1, &upper);
  if (win::FAILED(hr)) return hr;
  // An array with no elements has its upper bound one below the lower, which is a success with no
  // bytes.
  if (upper < lower) return win::S_OK;
  void* data = nullptr;
  hr = win::SafeArrayAccessData(array, &data);
  if (win::FAILED(hr)) return hr;
  const auto* p = static_cast<const uint8_t*>(data);
  // Widened to 64 bits before the subtraction, since the span of two LONG bounds can overflow a
  // LONG. Bounds 2 and 5 give 4 bytes.
  bytes->assign(p, p + (static_cast<int64_t>(upper) - lower + 1));
  win::SafeArrayUnaccessData(array);
  return win::S_OK;
}

win::HRESULT ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                      win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return win::HResultFromLastError();
  win::HRESULT hr = win::S_OK;
  uint8_t buffer[65536];
  for (;;) {
    win::DWORD read = 0;
    if (!win::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
      // Taken before CloseHandle, which can overwrite the last error.
      hr = win::HResultFromLastError();
      break;
    }
    if (read == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + read);
  }
  win::CloseHandle(file);
  if (win::FAILED(hr)) bytes->clear();
  return hr;
}

win::HRESULT WriteWholeFile(const std::u16string& path, const uint8_t* data, size_t size) {
  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                      win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return win::HResultFromLastError();
  win::HRESULT hr = win::S_OK;
  size_t done = 0;
  while (done < size) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5.
    win::DWORD chunk = static_cast<win::DWORD>(std::min<size_t>(size - done, 1u << 30));
    win::DWORD written = 0;
    if (!win::WriteFile(file, data + done, chunk, &written, nullptr) || written == 0) {
      hr = win::HResultFromLastError();
      break;
    }
    done += written;
  }
  // A failed close counts as a failed write unless an earlier error is already held. The delete
  // has to follow the close, because the handle was opened without sharing and would block it.
  if (!win::CloseHandle(file) && win::SUCCEEDED(hr)) hr = win::HResultFromLastError();
  if (win::FAILED(hr)) win::DeleteFileW(path.c_str());
  return hr;
}

}  // namespace host::detail
