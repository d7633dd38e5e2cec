// The COM error object and the per-thread slot that holds it.

#include "platform/errorinfo.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/oleauto.h"
#include "platform/src/errorinfo_internal.h"

namespace win {
namespace {

// Keeps error details for COM callers: an object filled through ICreateErrorInfo and read through
// IErrorInfo, and one slot per thread that carries such an object from the failing code to the
// code that asks. A caller creates the object, fills it, queries it for IErrorInfo and gives that
// to SetErrorInfo, which takes its own reference; GetErrorInfo then empties the slot and passes
// that reference on. A mutex guards the object's fields, while the slot is thread-local and needs
// no lock.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
 public:
  // IUnknown, reached through either base.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Both bases carry an IUnknown, so one of them must answer for it each time: COM compares
    // IUnknown pointers to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_ICreateErrorInfo)
      *out = static_cast<ICreateErrorInfo*>(this);
    else if (iid == IID_IErrorInfo)
      *out = static_cast<IErrorInfo*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetGUID(REFGUID guid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR text) override { return Set(&source_, text); }
  HRESULT SetDescription(LPOLESTR text) override { return Set(&description_, text); }
  HRESULT SetHelpFile(LPOLESTR text) override { return Set(&helpFile_, text); }
  HRESULT SetHelpContext(DWORD context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    helpContext_ = context;
    return S_OK;
  }

  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override { return Get(source_, out); }
  HRESULT GetDescription(BSTR* out) override { return Get(description_, out); }
  HRESULT GetHelpFile(BSTR* out) override { return Get(helpFile_, out); }
  HRESULT GetHelpContext(DWORD* context) override {
    if (!context) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *context = helpContext_;
    return S_OK;
  }

 private:
  using Text = std::optional<std::u16string>;

  // The copy is made before the lock, so a failed allocation leaves the old text in place. Null
  // text clears the field.
  HRESULT Set(Text* field, LPOLESTR text) {
    Text value;
    try {
      if (text) value = std::u16string(text);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    field->swap(value);
    return S_OK;
  }

  HRESULT Get(const Text& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = nullptr;
    // A field never set, or cleared with null, gives a null BSTR and still succeeds.
    if (!field) return S_OK;
    *out = SysAllocStringLen(field->data(), static_cast<UINT>(field->size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Starts at 1, the reference that CreateErrorInfo hands to its caller.
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  GUID guid_ = GUID_NULL;
  Text source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The calling thread's error object; released when the thread ends.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot slot;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) ErrorObject;
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // Taken before the old object is released, so setting the object already in the slot cannot
  // destroy it.
  if (info) info->AddRef();
  IErrorInfo* old = slot.info;
  slot.info = info;
  // Released last: its Release may itself set or take the thread's error object.
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out) {
  if (reserved != 0 || !out) return E_INVALIDARG;
  *out = slot.info;
  // The slot's reference moves to the caller without an AddRef, so a second call in a row gives
  // S_FALSE and null.
  slot.info = nullptr;
  return *out ? S_OK : S_FALSE;
}

namespace detail {
void ReleaseThreadErrorInfo() { SetErrorInfo(0, nullptr); }
}  // namespace detail

}  // namespace win
