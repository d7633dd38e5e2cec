#pragma once

// The small COM class library that in-process servers are written on: a module object with its
// lock count, critical section and class table; an object root (single-thread counts for
// objects, atomic ones for class objects); plain, aggregated and cached objects; a class factory
// with a server lock; tear-offs.
//
// Everything is header-only and hidden, so each library that uses it has its own current module
// (the one whose lock count its objects hold). No C++ exception leaves a creator or a factory:
// a failed allocation gives E_OUTOFMEMORY, any other exception of a constructor E_UNEXPECTED.
//
// A class written on it derives ObjectRoot (or ObjectRootEx<MultiThreadModel>) and its
// interfaces, and provides
//   IUnknown* GetUnknown();                              its identity (the first interface)
//   HRESULT InternalQueryInterface(REFIID, void** out);  AddRef'd interface or E_NOINTERFACE
//   HRESULT FinalConstruct(); void FinalRelease();      optional (ObjectRoot has empty ones)
// ObjectImpl<Derived, Interfaces...> provides the first two for a list of interfaces.

#include <exception>
#include <new>
#include <span>

#include "platform/com.h"
#include "platform/system.h"
#include "platform/unknown.h"

namespace win::atl {

class Module;

namespace detail {
// The module of the library being built; set by the module's constructor.
inline Module* g_currentModule __attribute__((visibility("hidden"))) = nullptr;
}  // namespace detail

inline Module* CurrentModule() { return detail::g_currentModule; }

// Creates an object (outer NULL: a plain one; else an aggregated one) and queries it for iid.
using CreatorFunction = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

// One COM class of a server library.
struct ObjectMapEntry {
  const CLSID* clsid;
  HRESULT (*UpdateRegistry)(BOOL doRegister);
  // Makes the class object for an instance creator (the cached class factory).
  HRESULT (*CreateClassObject)(CreatorFunction createInstance, REFIID iid, void** out);
  CreatorFunction CreateInstance;
  IUnknown* cachedClassObject;  // one reference, owned by the module; NULL until first asked for
  // Component categories of the class: a list ending with a NULL catid (may be NULL itself).
  const CATID* const* (*GetCategoryMap)();
  void (*ObjectMain)(bool starting);
};

// The module object: lock count (live objects plus server locks), the critical section under
// which class objects are made, instance and resource handles, the type library id and the
// class table. One per server library; its constructor makes it the library's current module.
class Module {
 public:
  Module() {
    if (!detail::g_currentModule) detail::g_currentModule = this;
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // At process attach: the class table, the library's own instance and its type library id.
  void Init(std::span<ObjectMapEntry> objects, HINSTANCE instance, const GUID& libId) {
    InitializeCriticalSection(&cs_);
    objects_ = objects;
    instance_ = instance;
    resourceInstance_ = instance;
    libId_ = libId;
    termCount_ = 0;
  }

  // At process detach: releases the cached class objects, runs the termination callbacks
  // (last added first) and deletes the critical section.
  void Term() {
    for (ObjectMapEntry& e : objects_) {
      IUnknown* cached = __atomic_exchange_n(&e.cachedClassObject, nullptr, __ATOMIC_ACQ_REL);
      if (cached) cached->Release();
      if (e.ObjectMain) e.ObjectMain(false);
    }
    while (termCount_ > 0) {
      TermFunction& t = terms_[--termCount_];
      t.function(t.data);
    }
    objects_ = {};
    DeleteCriticalSection(&cs_);
  }

  LONG Lock() { return InterlockedIncrement(&lockCount_); }
  LONG Unlock() { return InterlockedDecrement(&lockCount_); }
  LONG GetLockCount() const { return __atomic_load_n(&lockCount_, __ATOMIC_ACQUIRE); }

  CRITICAL_SECTION* CriticalSection() { return &cs_; }
  HINSTANCE ModuleInstance() const { return instance_; }
  HINSTANCE ResourceInstance() const { return __atomic_load_n(&resourceInstance_, __ATOMIC_ACQUIRE); }
  // Returns the previous resource instance.
  HINSTANCE SetResourceInstance(HINSTANCE module) { return InterlockedExchangePointer(&resourceInstance_, module); }
  const GUID& TypeLibId() const { return libId_; }
  std::span<ObjectMapEntry> Objects() const { return objects_; }

  // Runs at Term; false when the table of callbacks is full.
  bool AddTermFunc(void (*function)(void*), void* data) {
    CriticalSectionLock lock(&cs_);
    if (termCount_ >= kMaxTermFunctions) return false;
    terms_[termCount_++] = TermFunction{function, data};
    return true;
  }

  // The class object of clsid, made once (under the critical section, tested again inside it)
  // and kept; then queried for iid. CLASS_E_CLASSNOTAVAILABLE for a class not in the table.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (ObjectMapEntry& e : objects_) {
      if (!(*e.clsid == clsid)) continue;
      IUnknown* cached = __atomic_load_n(&e.cachedClassObject, __ATOMIC_ACQUIRE);
      if (!cached) {
        CriticalSectionLock lock(&cs_);
        cached = __atomic_load_n(&e.cachedClassObject, __ATOMIC_ACQUIRE);
        if (!cached) {
          HRESULT hr = e.CreateClassObject(e.CreateInstance, IID_IUnknown, reinterpret_cast<void**>(&cached));
          if (FAILED(hr)) return hr;
          __atomic_store_n(&e.cachedClassObject, cached, __ATOMIC_RELEASE);
        }
      }
      return cached->QueryInterface(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  }

 private:
  struct TermFunction {
    void (*function)(void*);
    void* data;
  };
  static constexpr int kMaxTermFunctions = 16;

  volatile LONG lockCount_ = 0;
  CRITICAL_SECTION cs_{};
  std::span<ObjectMapEntry> objects_{};
  HINSTANCE instance_ = nullptr;
  HINSTANCE resourceInstance_ = nullptr;
  GUID libId_ = GUID_NULL;
  TermFunction terms_[kMaxTermFunctions]{};
  int termCount_ = 0;
};

inline void LockModule() {
  if (Module* m = CurrentModule()) m->Lock();
}
inline void UnlockModule() {
  if (Module* m = CurrentModule()) m->Unlock();
}

// Reference counts: plain for objects used by one apartment thread, atomic for class objects,
// which any thread may ask for.
struct SingleThreadModel {
  static ULONG Increment(ULONG* count) { return ++*count; }
  static ULONG Decrement(ULONG* count) { return --*count; }
};
struct MultiThreadModel {
  static ULONG Increment(ULONG* count) { return __atomic_add_fetch(count, 1u, __ATOMIC_ACQ_REL); }
  static ULONG Decrement(ULONG* count) { return __atomic_sub_fetch(count, 1u, __ATOMIC_ACQ_REL); }
};

// The object root: the reference count and the controlling unknown (the object's own identity,
// or the outer object when aggregated).
template <class ThreadModel>
class ObjectRootEx {
 public:
  ULONG InternalAddRef() { return ThreadModel::Increment(&refCount_); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&refCount_); }
  IUnknown* GetControllingUnknown() const { return controlling_; }
  void SetControllingUnknown(IUnknown* unknown) { controlling_ = unknown; }
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

 protected:
  ObjectRootEx() = default;
  ~ObjectRootEx() = default;
  ObjectRootEx(const ObjectRootEx&) = delete;
  ObjectRootEx& operator=(const ObjectRootEx&) = delete;

 private:
  ULONG refCount_ = 0;
  IUnknown* controlling_ = nullptr;
};

using ObjectRoot = ObjectRootEx<SingleThreadModel>;

// The object root plus the interface lookup over a list of interfaces (the first is the
// identity).
// Derived may add interfaces or tear-offs with
//   HRESULT QueryOther(REFIID, void** out)   (E_NOINTERFACE when it has none)
template <class Derived, class ThreadModel, class First, class... Rest>
class ObjectImplEx : public ObjectRootEx<ThreadModel>, public First, public Rest... {
 public:
  IUnknown* GetUnknown() { return static_cast<First*>(static_cast<Derived*>(this)); }

  HRESULT InternalQueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    void* p = iid == IID_IUnknown ? static_cast<void*>(GetUnknown()) : Find<First, Rest...>(iid);
    if (!p) return static_cast<Derived*>(this)->QueryOther(iid, out);
    GetUnknown()->AddRef();
    *out = p;
    return S_OK;
  }

  HRESULT QueryOther(REFIID, void**) { return E_NOINTERFACE; }

 protected:
  ObjectImplEx() = default;
  ~ObjectImplEx() = default;

 private:
  template <class I, class... More>
  void* Find(REFIID iid) {
    if (iid == uuidof<I>()) return static_cast<I*>(static_cast<Derived*>(this));
    if constexpr (sizeof...(More) > 0)
      return Find<More...>(iid);
    else
      return nullptr;
  }
};

// The usual form: single-thread reference counting.
template <class Derived, class First, class... Rest>
using ObjectImpl = ObjectImplEx<Derived, SingleThreadModel, First, Rest...>;

// A plain (not aggregated) object of class T: it holds a lock on the module while it lives.
template <class T>
class ComObject final : public T {
 public:
  template <class... Args>
  explicit ComObject(Args&&... args) : T(static_cast<Args&&>(args)...) {
    LockModule();
    this->SetControllingUnknown(this->GetUnknown());
  }
  ~ComObject() {
    this->FinalRelease();
    UnlockModule();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override { return this->InternalQueryInterface(iid, out); }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
};

// T inside an aggregate: every IUnknown call goes to the outer object.
template <class T>
class ComContainedObject final : public T {
 public:
  explicit ComContainedObject(IUnknown* outer) { this->SetControllingUnknown(outer); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return this->GetControllingUnknown()->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return this->GetControllingUnknown()->AddRef(); }
  ULONG Release() override { return this->GetControllingUnknown()->Release(); }
};

// An aggregated object of class T: this is the inner, non-delegating IUnknown that the outer
// object keeps; the interfaces it hands out delegate to the outer object.
template <class T>
class ComAggObject final : public IUnknown {
 public:
  explicit ComAggObject(IUnknown* outer) : contained_(outer) { LockModule(); }
  ~ComAggObject() {
    contained_.FinalRelease();
    UnlockModule();
  }
  ComAggObject(const ComAggObject&) = delete;
  ComAggObject& operator=(const ComAggObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return contained_.InternalQueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override {
    ULONG n = --refCount_;
    if (n == 0) delete this;
    return n;
  }

  T& Contained() { return contained_; }
  HRESULT FinalConstruct() { return contained_.FinalConstruct(); }

 private:
  ULONG refCount_ = 0;
  ComContainedObject<T> contained_;
};

// A class object that the module keeps: the module's own reference does not lock the module,
// every further one does (a client's reference locks it while the client holds it).
template <class T>
class ComObjectCached final : public T {
 public:
  template <class... Args>
  explicit ComObjectCached(Args&&... args) : T(static_cast<Args&&>(args)...) {
    this->SetControllingUnknown(this->GetUnknown());
  }
  ~ComObjectCached() { this->FinalRelease(); }

  HRESULT QueryInterface(REFIID iid, void** out) override { return this->InternalQueryInterface(iid, out); }
  ULONG AddRef() override {
    ULONG n = this->InternalAddRef();
    if (n == 2) LockModule();
    return n;
  }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0)
      delete this;
    else if (n == 1)
      UnlockModule();
    return n;
  }
};

// Constructs Object (a ComObject<T> or ComAggObject<T>), runs its final construction under a
// guard reference, and queries it for iid; on any failure the object is destroyed.
template <class Object, class... Args>
HRESULT ConstructAndQuery(REFIID iid, void** out, Args&&... args) noexcept {
  Object* p = nullptr;
  try {
    p = new (std::nothrow) Object(static_cast<Args&&>(args)...);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
  if (!p) return E_OUTOFMEMORY;
  HRESULT hr;
  try {
    p->AddRef();  // keeps the object alive through FinalConstruct
    hr = p->FinalConstruct();
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr)) hr = p->QueryInterface(iid, out);
  p->Release();  // the guard; deletes the object when the query did not take a reference
  return hr;
}

// The instance creator of class T: a plain object, or, with an outer object, an aggregated
// one (which must be asked for IUnknown, COM's rule for aggregation).
template <class T>
HRESULT CreateObjectInstance(IUnknown* outer, REFIID iid, void** out) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!outer) return ConstructAndQuery<ComObject<T>>(iid, out);
  if (!(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return ConstructAndQuery<ComAggObject<T>>(iid, out, outer);
}

// The class factory of one class, bound to its instance creator.
class ClassFactory : public ObjectImplEx<ClassFactory, MultiThreadModel, IClassFactory> {
 public:
  explicit ClassFactory(CreatorFunction createInstance) : createInstance_(createInstance) {}

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return createInstance_(outer, iid, out);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      LockModule();
    else
      UnlockModule();
    return S_OK;
  }

 private:
  CreatorFunction createInstance_;
};

// ObjectMapEntry::CreateClassObject: a cached ClassFactory.
inline HRESULT CreateClassFactory(CreatorFunction createInstance, REFIID iid, void** out) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComObjectCached<ClassFactory>* p = new (std::nothrow) ComObjectCached<ClassFactory>(createInstance);
  if (!p) return E_OUTOFMEMORY;
  HRESULT hr = p->QueryInterface(iid, out);
  if (FAILED(hr)) delete p;
  return hr;
}

// A tear-off: a small object made on each QueryInterface for its interface. It keeps its own
// single-thread count and one reference on its owner's controlling unknown, and forwards
// QueryInterface to it. Derived implements the interface's own methods (owner_ is its owner).
template <class Derived, class Owner, class Interface>
class TearOff : public Interface {
 public:
  // A new tear-off with one reference, owned by *out.
  static HRESULT Create(Owner* owner, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    Derived* p = new (std::nothrow) Derived(owner);
    if (!p) return E_OUTOFMEMORY;
    *out = static_cast<Interface*>(p);
    return S_OK;
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return owner_->GetControllingUnknown()->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override {
    ULONG n = --refCount_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

 protected:
  explicit TearOff(Owner* owner) : owner_(owner) { owner_->GetControllingUnknown()->AddRef(); }
  virtual ~TearOff() { owner_->GetControllingUnknown()->Release(); }
  TearOff(const TearOff&) = delete;
  TearOff& operator=(const TearOff&) = delete;

  Owner* owner_;

 private:
  ULONG refCount_ = 1;
};

}  // namespace win::atl
