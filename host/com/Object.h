#pragma once

// The host's own small COM object base: reference counting and QueryInterface over a list of
// interfaces. Host classes are made with MakeObject, or created by class id once registered
// (com/ClassRegistry.h).

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/unknown.h"

namespace host {

// Implements IUnknown for Derived, which derives from every interface in Interfaces.
// QueryInterface answers IUnknown (as the first interface) and each listed interface; a class
// that also answers a base interface (ISequentialStream of IStream, say) or a tear-off overrides
// QueryOther. Reference counts are atomic: the archive and transfer threads call some host
// objects. The object deletes itself when the count reaches 0.
template <class Derived, class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    void* p = nullptr;
    if (iid == win::IID_IUnknown)
      p = static_cast<win::IUnknown*>(static_cast<First*>(this));
    else
      p = Find<First, Rest...>(iid);
    if (!p) p = static_cast<Derived*>(this)->QueryOther(iid);
    if (!p) return win::E_NOINTERFACE;
    AddRef();
    *out = p;
    return win::S_OK;
  }
  win::ULONG AddRef() override { return ++refs_; }
  win::ULONG Release() override {
    win::ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

  // For tests that check references.
  win::ULONG RefCount() const { return refs_; }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Further interfaces; returns the interface pointer (without AddRef) or nullptr.
  void* QueryOther(win::REFIID) { return nullptr; }

 private:
  template <class I, class... More>
  void* Find(win::REFIID iid) {
    if (iid == win::uuidof<I>()) return static_cast<I*>(static_cast<Derived*>(this));
    if constexpr (sizeof...(More) > 0)
      return Find<More...>(iid);
    else
      return nullptr;
  }

  std::atomic<win::ULONG> refs_{1};
};

// A new object with one reference owned by the returned pointer; null when out of memory.
template <class T, class... Args>
win::ComPtr<T> MakeObject(Args&&... args) {
  T* p = new (std::nothrow) T(std::forward<Args>(args)...);
  return win::ComPtr<T>::Attach(p);
}

// A new object handed out as interface I through QueryInterface.
template <class T, class I, class... Args>
win::HRESULT MakeObjectAs(I** out, Args&&... args) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  auto obj = MakeObject<T>(std::forward<Args>(args)...);
  if (!obj) return win::E_OUTOFMEMORY;
  return obj->QueryInterface(win::uuidof<I>(), reinterpret_cast<void**>(out));
}

}  // namespace host
