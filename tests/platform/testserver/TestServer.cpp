// A small in-process server for the COM runtime's tests. It exports exactly DllGetClassObject
// and DllCanUnloadNow (the build hides everything else) and links nothing of ours, so that the
// runtime alone loads it, finds its class and unloads it.

#include <atomic>
#include <new>

#include "tests/platform/testserver/TestServer.h"

namespace {

using win::HRESULT;
using win::LONG;
using win::REFIID;
using win::ULONG;

std::atomic<LONG> g_locks{0};

class Widget final : public kest::test::ITestWidget {
 public:
  explicit Widget(win::IUnknown* outer) : outer_(outer ? outer : &inner_) {
    inner_.self = this;
    ++g_locks;
  }

  // The non-delegating IUnknown: the identity of the object, handed to an aggregating outer.
  win::IUnknown* Inner() { return &inner_; }

  // ITestWidget's IUnknown delegates to the outer object when aggregated.
  HRESULT QueryInterface(REFIID iid, void** out) override { return outer_->QueryInterface(iid, out); }
  ULONG AddRef() override { return outer_->AddRef(); }
  ULONG Release() override { return outer_->Release(); }

  HRESULT SetValue(LONG value) override {
    value_ = value;
    return win::S_OK;
  }
  HRESULT GetValue(LONG* value) override {
    if (!value) return win::E_POINTER;
    *value = value_;
    return win::S_OK;
  }
  HRESULT GetServerLocks(LONG* locks) override {
    if (!locks) return win::E_POINTER;
    *locks = g_locks.load();
    return win::S_OK;
  }

 private:
  struct InnerUnknown final : win::IUnknown {
    HRESULT QueryInterface(REFIID iid, void** out) override {
      if (!out) return win::E_POINTER;
      *out = nullptr;
      if (iid == win::IID_IUnknown) {
        *out = static_cast<win::IUnknown*>(this);
        AddRef();
        return win::S_OK;
      }
      if (iid == win::uuidof<kest::test::ITestWidget>()) {
        auto* p = static_cast<kest::test::ITestWidget*>(self);
        p->AddRef();  // through the outer object when aggregated
        *out = p;
        return win::S_OK;
      }
      return win::E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      ULONG n = --refs;
      if (n == 0) delete self;
      return n;
    }
    Widget* self = nullptr;
    std::atomic<ULONG> refs{1};
  };

  ~Widget() { --g_locks; }

  InnerUnknown inner_;
  win::IUnknown* outer_;
  LONG value_ = 0;
};

// A class object holds a lock on the server while a client holds it.
class WidgetFactory final : public win::IClassFactory {
 public:
  WidgetFactory() { ++g_locks; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (iid != win::IID_IUnknown && iid != win::IID_IClassFactory) return win::E_NOINTERFACE;
    *out = static_cast<win::IClassFactory*>(this);
    AddRef();
    return win::S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT CreateInstance(win::IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (outer && iid != win::IID_IUnknown) return win::CLASS_E_NOAGGREGATION;
    auto* widget = new (std::nothrow) Widget(outer);
    if (!widget) return win::E_OUTOFMEMORY;
    win::IUnknown* inner = widget->Inner();
    HRESULT hr = inner->QueryInterface(iid, out);
    inner->Release();  // the creation reference; the caller's one remains on success
    return hr;
  }
  HRESULT LockServer(win::BOOL lock) override {
    if (lock)
      ++g_locks;
    else
      --g_locks;
    return win::S_OK;
  }

 private:
  ~WidgetFactory() { --g_locks; }
  std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(win::REFCLSID clsid, REFIID iid,
                                                                            void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (clsid != kest::test::CLSID_TestWidget) return win::CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) WidgetFactory;
  if (!factory) return win::E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_locks.load() == 0 ? win::S_OK : win::S_FALSE;
}
