#pragma once

// A small COM object base for objects the library makes with new and hands out as interface
// pointers (the layer enumerator). Unlike the three COM classes its reference count is atomic.
// It answers IUnknown, IClassID through a tear-off, and ISupportErrorInfo only for a subclass
// whose SupportsErrorInfo says so (none does). Every object holds a lock on the module while it
// lives, so the library is not unloaded under it.

#include <atomic>

#include "host/com/IClassID.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace kest {

// The virtual operations of the base, in slot order after IUnknown's.
struct IKESTInternalUnknown : win::IUnknown {
  virtual const char16_t* GetTypeName() = 0;
  virtual ~IKESTInternalUnknown() = default;
  // The object's class id; an object that knows none leaves *clsid as it was and gives S_OK.
  virtual win::HRESULT GetClassID(win::GUID* clsid) = 0;
  // Runs just before the object is destroyed.
  virtual void FinalRelease() = 0;
};

class UnknownErrorBase {
 public:
  // Non-zero when the object offers ISupportErrorInfo.
  virtual int SupportsErrorInfo() { return 0; }
  virtual int ErrorInfoReserved() { return 0; }

 protected:
  ~UnknownErrorBase() = default;
};

class Unknown : public IKESTInternalUnknown, public UnknownErrorBase {
 public:
  // One reference, the creator's.
  Unknown();
  ~Unknown() override;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override;
  // At zero: FinalRelease, then the object is deleted.
  win::ULONG Release() override;

  const char16_t* GetTypeName() override { return u"Unknown"; }
  win::HRESULT GetClassID(win::GUID*) override { return win::S_OK; }
  void FinalRelease() override {}

  // The object whose IUnknown every interface of the object answers with.
  win::IUnknown* ControllingUnknown() const { return controlling_; }

 private:
  win::IUnknown* controlling_;
  std::atomic<win::ULONG> refCount_{1};
};

// The IClassID tear-off of an Unknown: one reference on its owner, its own atomic count.
class ClassIDImpl final : public host::IClassID {
 public:
  explicit ClassIDImpl(Unknown* owner);
  ~ClassIDImpl();
  ClassIDImpl(const ClassIDImpl&) = delete;
  ClassIDImpl& operator=(const ClassIDImpl&) = delete;

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override;
  win::ULONG Release() override;
  // E_POINTER for NULL; else GUID_NULL, filled in by the owner when it knows its class id.
  win::HRESULT GetCLSID(win::CLSID* clsid) override;
  // E_POINTER for NULL; E_FAIL when the owner's class id fails; else the ProgID lookup's result.
  win::HRESULT GetProgID(win::BSTR* progId) override;

 private:
  Unknown* owner_;
  std::atomic<win::ULONG> refCount_{1};
};

// The ISupportErrorInfo tear-off of an Unknown whose SupportsErrorInfo is non-zero.
class ErrorInfoImpl final : public win::ISupportErrorInfo {
 public:
  explicit ErrorInfoImpl(Unknown* owner);
  ~ErrorInfoImpl();
  ErrorInfoImpl(const ErrorInfoImpl&) = delete;
  ErrorInfoImpl& operator=(const ErrorInfoImpl&) = delete;

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override;
  win::ULONG Release() override;
  win::HRESULT InterfaceSupportsErrorInfo(win::REFIID) override { return win::S_OK; }

 private:
  Unknown* owner_;
  std::atomic<win::ULONG> refCount_{1};
};

}  // namespace kest
