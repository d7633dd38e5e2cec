#pragma once

// An enumerator over a fixed list of interface pointers, handed out as EnumInterface (for layers:
// IEnumMELayer over IMELayer pointers). It owns a copy of its creator's array; with addRefItems
// it also holds one reference on every item for its whole life, otherwise the creator keeps the
// items alive at least as long as the enumerator.

#include <new>

#include "host/layers/MELayer.h"
#include "module/BaseArray.h"
#include "module/Unknown.h"

namespace kest {

template <class EnumInterface, class Item, const win::IID& EnumIid>
class SimpleEnumerator final : public Unknown, public EnumInterface {
 public:
  // One reference, the creator's. std::bad_alloc when the copy of items cannot be made.
  SimpleEnumerator(const BaseArray<Item>& items, bool addRefItems) : items_(items), addRefItems_(addRefItems) {
    if (addRefItems_)
      for (int32_t i = 0; i < items_.Count(); ++i)
        if (*items_.At(i)) (*items_.At(i))->AddRef();
  }
  ~SimpleEnumerator() override {
    if (addRefItems_)
      for (int32_t i = 0; i < items_.Count(); ++i)
        if (*items_.At(i)) (*items_.At(i))->Release();
  }

  // A new enumerator as EnumInterface in *out (one reference, the caller's); E_OUTOFMEMORY when
  // it cannot be made.
  static win::HRESULT Create(const BaseArray<Item>& items, bool addRefItems, EnumInterface** out) noexcept {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    try {
      *out = static_cast<EnumInterface*>(new SimpleEnumerator(items, addRefItems));
      return win::S_OK;
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
  }

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override {
    if (out && iid == EnumIid) {
      *out = static_cast<EnumInterface*>(this);
      Unknown::AddRef();
      return win::S_OK;
    }
    return Unknown::QueryInterface(iid, out);
  }
  win::ULONG AddRef() override { return Unknown::AddRef(); }
  win::ULONG Release() override { return Unknown::Release(); }
  const char16_t* GetTypeName() override { return u"ENUM_TYPE"; }

  // One item per call: S_OK with a new reference, or S_FALSE and NULL past the end (until Reset).
  win::HRESULT Next(Item* item) override {
    if (!item) return win::E_POINTER;
    *item = nullptr;
    if (index_ >= static_cast<win::ULONG>(items_.Count())) return win::S_FALSE;
    *item = *items_.At(static_cast<int32_t>(index_++));
    if (*item) (*item)->AddRef();
    return win::S_OK;
  }
  win::HRESULT Reset() override {
    index_ = 0;
    return win::S_OK;
  }

 private:
  win::ULONG index_ = 0;
  BaseArray<Item> items_;
  bool addRefItems_;
};

// The layer enumerator that carries layer lists between the layer packages and the schema
// packages.
using LayerEnumerator = SimpleEnumerator<host::IEnumMELayer, host::IMELayer*, host::IEnumMELayer::kIID>;

}  // namespace kest
