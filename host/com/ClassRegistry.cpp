/*
 * Wraps a plain creation function in a COM class object and registers it with the runtime, whose
 * later CreateInstance calls end in that function.
 */
#include "host/com/ClassRegistry.h"

#include "host/com/Object.h"

namespace host {
namespace {

// The class object the runtime keeps for one host class.
class HostClassFactory final : public ComObject<HostClassFactory, win::IClassFactory> {
 public:
  explicit HostClassFactory(CreateFunction create) : create_(create) {}

  win::HRESULT CreateInstance(win::IUnknown* outer, win::REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (outer) return win::CLASS_E_NOAGGREGATION;
    // No exception may cross the COM boundary, so whatever the creation throws becomes
    // E_OUTOFMEMORY.
    try {
      return create_(iid, out);
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
  }
  win::HRESULT LockServer(win::BOOL) override { return win::S_OK; }

 private:
  CreateFunction create_;
};

}  // namespace

win::HRESULT RegisterHostClass(const win::CLSID& clsid, CreateFunction create) {
  auto factory = MakeObject<HostClassFactory>(create);
  if (!factory) return win::E_OUTOFMEMORY;
  // The cookie is needed only to revoke the class, which nothing here does.
  win::DWORD cookie = 0;
  return win::CoRegisterClassObject(clsid, factory.get(), win::CLSCTX_INPROC_SERVER, win::REGCLS_MULTIPLEUSE,
                                    &cookie);
}

}  // namespace host
