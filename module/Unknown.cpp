/*
 * Implements reference counting and interface lookup for heap-made COM objects, with two helper
 * objects that serve extra interfaces on demand. Each helper holds a reference on its owner, so
 * the owner, and with it the module lock, outlasts the helper.
 */
#include "module/Unknown.h"

#include <new>

#include "module/Module.h"
#include "platform/com.h"

namespace kest {

Unknown::Unknown() : controlling_(static_cast<IKESTInternalUnknown*>(this)) { TheModule().Lock(); }

Unknown::~Unknown() { TheModule().Unlock(); }

win::HRESULT Unknown::QueryInterface(win::REFIID iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  // One fixed cast path gives the same IUnknown pointer each time, which COM uses to compare
  // object identity.
  if (iid == win::IID_IUnknown) {
    *out = static_cast<win::IUnknown*>(static_cast<IKESTInternalUnknown*>(this));
    AddRef();
    return win::S_OK;
  }
  if (iid == win::IID_ISupportErrorInfo) {
    if (!SupportsErrorInfo()) return win::E_NOINTERFACE;
    // A new helper is made per query. It starts with a count of 1, which becomes the caller's
    // reference, so no AddRef follows.
    ErrorInfoImpl* tearOff = new (std::nothrow) ErrorInfoImpl(this);
    if (!tearOff) return win::E_OUTOFMEMORY;
    *out = static_cast<win::ISupportErrorInfo*>(tearOff);
    return win::S_OK;
  }
  if (iid == host::IClassID::kIID) {
    ClassIDImpl* tearOff = new (std::nothrow) ClassIDImpl(this);
    if (!tearOff) return win::E_OUTOFMEMORY;
    *out = static_cast<host::IClassID*>(tearOff);
    return win::S_OK;
  }
  return win::E_NOINTERFACE;
}

win::ULONG Unknown::AddRef() { return ++refCount_; }

win::ULONG Unknown::Release() {
  // The count is kept in a local because the object may be gone by the return.
  win::ULONG n = --refCount_;
  if (n == 0) {
    // Runs while the derived object is still whole, so an override can use its members.
    FinalRelease();
    delete this;
  }
  return n;
}

ClassIDImpl::ClassIDImpl(Unknown* owner) : owner_(owner) { owner_->AddRef(); }
ClassIDImpl::~ClassIDImpl() { owner_->Release(); }

// Forwarding keeps COM identity: IUnknown asked of the helper is the owner's.
win::HRESULT ClassIDImpl::QueryInterface(win::REFIID iid, void** out) { return owner_->QueryInterface(iid, out); }
win::ULONG ClassIDImpl::AddRef() { return ++refCount_; }
win::ULONG ClassIDImpl::Release() {
  win::ULONG n = --refCount_;
  // The destructor gives back the owner's reference, which may delete the owner too.
  if (n == 0) delete this;
  return n;
}

win::HRESULT ClassIDImpl::GetCLSID(win::CLSID* clsid) {
  if (!clsid) return win::E_POINTER;
  *clsid = win::GUID_NULL;
  // An owner without a class id succeeds and writes nothing, so the preset GUID_NULL is what the
  // caller gets.
  return owner_->GetClassID(clsid);
}

win::HRESULT ClassIDImpl::GetProgID(win::BSTR* progId) {
  if (!progId) return win::E_POINTER;
  *progId = nullptr;
  win::CLSID clsid = win::GUID_NULL;
  if (win::FAILED(owner_->GetClassID(&clsid))) return win::E_FAIL;
  win::LPOLESTR text = nullptr;
  win::HRESULT hr = win::ProgIDFromCLSID(clsid, &text);
  if (win::FAILED(hr)) return hr;
  *progId = win::SysAllocString(text);
  // The lookup's text belongs to the task allocator, so it is freed here, after the copy into a
  // BSTR that the caller owns.
  win::CoTaskMemFree(text);
  return *progId ? win::S_OK : win::E_OUTOFMEMORY;
}

// Lives by the same rules as ClassIDImpl: own count, one reference on the owner, queries
// forwarded.
ErrorInfoImpl::ErrorInfoImpl(Unknown* owner) : owner_(owner) { owner_->AddRef(); }
ErrorInfoImpl::~ErrorInfoImpl() { owner_->Release(); }

win::HRESULT ErrorInfoImpl::QueryInterface(win::REFIID iid, void** out) { return owner_->QueryInterface(iid, out); }
win::ULONG ErrorInfoImpl::AddRef() { return ++refCount_; }
win::ULONG ErrorInfoImpl::Release() {
  win::ULONG n = --refCount_;
  if (n == 0) delete this;
  return n;
}

}  // namespace kest
