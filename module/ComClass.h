#pragma once

// The base of the library's three COM classes: single-thread reference counting, aggregation,
// QueryInterface for IUnknown, the class's own interface and IClassID (a tear-off made anew on
// every request), the class's registry hook and its entry in the module's class table.

#include "host/com/IClassID.h"
#include "module/Registration.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"

namespace kest {

// The IClassID tear-off of a class of the library: it reports the class id of Owner's class and
// the ProgID registered for it.
template <class Owner>
class ClassIDImplT final : public win::atl::TearOff<ClassIDImplT<Owner>, Owner, host::IClassID> {
  using Base = win::atl::TearOff<ClassIDImplT<Owner>, Owner, host::IClassID>;

 public:
  explicit ClassIDImplT(Owner* owner) : Base(owner) {}

  win::HRESULT GetCLSID(win::CLSID* clsid) override {
    if (!clsid) return win::E_INVALIDARG;
    *clsid = Owner::GetObjectCLSID();
    return win::S_OK;
  }

  // The registered (versioned) ProgID; the lookup's failure, such as REGDB_E_CLASSNOTREG for a
  // class that is not registered, is passed on.
  win::HRESULT GetProgID(win::BSTR* progId) override {
    if (!progId) return win::E_INVALIDARG;
    *progId = nullptr;
    win::CLSID clsid;
    win::HRESULT hr = GetCLSID(&clsid);
    if (win::FAILED(hr)) return hr;
    win::LPOLESTR text = nullptr;
    hr = win::ProgIDFromCLSID(clsid, &text);
    if (win::FAILED(hr)) return hr;
    *progId = win::SysAllocString(text);
    win::CoTaskMemFree(text);
    return *progId ? win::S_OK : win::E_OUTOFMEMORY;
  }
};

// Derived defines `static constexpr const char16_t* kRegistrationName` (its registry name).
template <class Derived, const win::CLSID& Clsid, class Interface>
class ComClass : public win::atl::ObjectImpl<Derived, Interface> {
 public:
  static const win::CLSID& GetObjectCLSID() { return Clsid; }

  static win::HRESULT UpdateRegistry(win::BOOL doRegister) {
    return UpdateClassRegistration(doRegister, Derived::kRegistrationName, Clsid);
  }
  // No class of the library lists component categories of its own: RegisterComClass writes
  // the one they belong to.
  static const win::CATID* const* GetCategoryMap() { return nullptr; }
  static void ObjectMain(bool) {}

  // The tear-off; ObjectImpl asks for interfaces it does not list itself.
  win::HRESULT QueryOther(win::REFIID iid, void** out) {
    if (iid == host::IClassID::kIID) return ClassIDImplT<Derived>::Create(static_cast<Derived*>(this), out);
    return win::E_NOINTERFACE;
  }

  static constexpr win::atl::ObjectMapEntry MapEntry() {
    return win::atl::ObjectMapEntry{&Clsid,
                                    &ComClass::UpdateRegistry,
                                    &win::atl::CreateClassFactory,
                                    &win::atl::CreateObjectInstance<Derived>,
                                    nullptr,
                                    &ComClass::GetCategoryMap,
                                    &ComClass::ObjectMain};
  }

 protected:
  ComClass() = default;
  ~ComClass() = default;
};

}  // namespace kest
