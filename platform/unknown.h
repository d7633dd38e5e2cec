#pragma once

// IUnknown and the standard interfaces the system speaks, with their Windows IIDs, and
// ComPtr, the smart interface pointer used everywhere.
//
// Every interface declares its id as a static member kIID; uuidof<I>() reads it.
// Interfaces have no virtual destructor (as COM): objects delete themselves in Release.

#include <utility>

#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace win {

#define KEST_IID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  static constexpr ::win::GUID kIID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};

template <class I>
constexpr const GUID& uuidof() {
  return I::kIID;
}

struct IUnknown {
  KEST_IID(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  template <class I>
  HRESULT QueryInterface(I** out) {
    return QueryInterface(uuidof<I>(), reinterpret_cast<void**>(out));
  }

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  KEST_IID(0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

// Automation is not offered by any class here; the declaration exists for VT_DISPATCH.
struct IDispatch : IUnknown {
  KEST_IID(0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
};

struct ISupportErrorInfo : IUnknown {
  KEST_IID(0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

struct ISequentialStream : IUnknown {
  KEST_IID(0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D)
  // S_OK with *read < size at the end of the stream.
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
};

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;

struct STATSTG {
  LPOLESTR pwcsName;  // CoTaskMem; NULL with STATFLAG_NONAME
  DWORD type;
  ULONGLONG cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct IStream : ISequentialStream {
  KEST_IID(0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
  virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) = 0;
  virtual HRESULT SetSize(ULONGLONG newSize) = 0;
  virtual HRESULT CopyTo(IStream* target, ULONGLONG bytes, ULONGLONG* read, ULONGLONG* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULONGLONG offset, ULONGLONG bytes, DWORD type) = 0;
  virtual HRESULT UnlockRegion(ULONGLONG offset, ULONGLONG bytes, DWORD type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** out) = 0;
};

struct IPersist : IUnknown {
  KEST_IID(0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistStream : IPersist {
  KEST_IID(0x00000109, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
  virtual HRESULT GetSizeMax(ULONGLONG* size) = 0;
};

inline constexpr const GUID& IID_IUnknown = IUnknown::kIID;
inline constexpr const GUID& IID_IClassFactory = IClassFactory::kIID;
inline constexpr const GUID& IID_ISequentialStream = ISequentialStream::kIID;
inline constexpr const GUID& IID_IStream = IStream::kIID;
inline constexpr const GUID& IID_IPersist = IPersist::kIID;
inline constexpr const GUID& IID_IPersistStream = IPersistStream::kIID;
inline constexpr const GUID& IID_ISupportErrorInfo = ISupportErrorInfo::kIID;

// Owning interface pointer. put() releases what it holds and gives the slot for an out-argument.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(T* p) : p_(p) {  // takes a new reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      Reset();
      p_ = o.p_;
    }
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Adopts a reference the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  T** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // A new reference for an out-argument; S_OK, or E_POINTER for a null out.
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) {
      *out = nullptr;
      return E_POINTER;
    }
    return p_->QueryInterface(uuidof<U>(), out->put_void());
  }
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(uuidof<U>(), r.put_void());
    return r;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.get() == b.get();
}

}  // namespace win
