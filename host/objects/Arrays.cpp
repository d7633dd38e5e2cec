/*
 * Implements four COM collections on top of std::vector. The two that store objects own one
 * reference per stored object and give it back on removal, clearing or destruction; the text and
 * integer arrays store plain values. Since releasing an object can run foreign code that calls
 * back in, entries leave the vector before they are released. The set also keeps a walking
 * position, which has to stay in step with removals.
 */
#include "host/objects/Arrays.h"

#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"

namespace host {
namespace {

// The sign is tested before the cast, so the unsigned comparison sees only non-negative values.
// With size 3, indexes 0 to 2 pass while -1 and 3 fail; with size 0 every index fails.
bool InRange(win::LONG index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

class ObjectArray final : public ComObject<ObjectArray, IArray> {
 public:
  ~ObjectArray() override { Clear(); }

  win::HRESULT get_Count(win::LONG* count) override {
    KEST_HOST_HOOK("Array.get_Count");
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(items_.size());
    return win::S_OK;
  }
  win::HRESULT get_Element(win::LONG index, win::IUnknown** element) override {
    KEST_HOST_HOOK("Array.get_Element");
    if (!element) return win::E_POINTER;
    *element = nullptr;
    if (!InRange(index, items_.size())) return win::DISP_E_BADINDEX;
    *element = items_[index];
    // The caller gets a reference of its own, so the object outlives a later Remove of this entry.
    if (*element) (*element)->AddRef();
    return win::S_OK;
  }
  win::HRESULT Add(win::IUnknown* element) override {
    KEST_HOST_HOOK("Array.Add");
    try {
      // The entry is stored before AddRef: if the vector cannot grow, the object's reference count
      // is still untouched.
      items_.push_back(element);
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    if (element) element->AddRef();
    return win::S_OK;
  }
  win::HRESULT Remove(win::LONG index) override {
    if (!InRange(index, items_.size())) return win::DISP_E_BADINDEX;
    win::IUnknown* item = items_[index];
    // The slot goes first and the reference last, because Release may destroy the object and
    // re-enter this array. Later entries move down by one index.
    items_.erase(items_.begin() + index);
    if (item) item->Release();
    return win::S_OK;
  }
  win::HRESULT RemoveAll() override {
    KEST_HOST_HOOK("Array.RemoveAll");
    Clear();
    return win::S_OK;
  }

 private:
  void Clear() {
    // Released after the array is emptied: a release may reach back into this array.
    std::vector<win::IUnknown*> items;
    items.swap(items_);
    for (auto* item : items)
      if (item) item->Release();
  }

  std::vector<win::IUnknown*> items_;
};

class TextArray final : public ComObject<TextArray, IStringArray> {
 public:
  win::HRESULT get_Count(win::LONG* count) override {
    KEST_HOST_HOOK("StringArray.get_Count");
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(items_.size());
    return win::S_OK;
  }
  win::HRESULT get_Element(win::LONG index, win::BSTR* element) override {
    KEST_HOST_HOOK("StringArray.get_Element");
    if (!element) return win::E_POINTER;
    *element = nullptr;
    if (!InRange(index, items_.size())) return win::DISP_E_BADINDEX;
    return detail::OutBstr(items_[index], element);
  }
  win::HRESULT Add(win::LPCOLESTR element) override {
    KEST_HOST_HOOK("StringArray.Add");
    // Both the conversion to a string and the growth of the vector can throw, so both sit inside
    // the try; no exception may leave a COM method.
    try {
      items_.push_back(detail::Text(element));
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  win::HRESULT Remove(win::LONG index) override {
    if (!InRange(index, items_.size())) return win::DISP_E_BADINDEX;
    items_.erase(items_.begin() + index);
    return win::S_OK;
  }
  win::HRESULT RemoveAll() override {
    KEST_HOST_HOOK("StringArray.RemoveAll");
    items_.clear();
    return win::S_OK;
  }

 private:
  std::vector<std::u16string> items_;
};

class IntegerArray final : public ComObject<IntegerArray, IIntegerArray> {
 public:
  win::HRESULT get_Count(win::LONG* count) override {
    KEST_HOST_HOOK("IntegerArray.get_Count");
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(items_.size());
    return win::S_OK;
  }
  win::HRESULT get_Element(win::LONG index, win::LONG* element) override {
    KEST_HOST_HOOK("IntegerArray.get_Element");
    if (!element) return win::E_POINTER;
    // A bad index returns without writing to *element, whereas the object and text arrays set it
    // to null first.
    if (!InRange(index, items_.size())) return win::DISP_E_BADINDEX;
    *element = items_[index];
    return win::S_OK;
  }
  win::HRESULT Add(win::LONG element) override {
    KEST_HOST_HOOK("IntegerArray.Add");
    try {
      items_.push_back(element);
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  win::HRESULT Remove(win::LONG index) override {
    if (!InRange(index, items_.size())) return win::DISP_E_BADINDEX;
    items_.erase(items_.begin() + index);
    return win::S_OK;
  }
  win::HRESULT RemoveAll() override {
    items_.clear();
    return win::S_OK;
  }

 private:
  std::vector<win::LONG> items_;
};

// Entries are non-null identity pointers, and cursor_ is the index of the entry Next returns, at
// most items_.size(). Lookup is a linear search.
class ObjectSet final : public ComObject<ObjectSet, ISet> {
 public:
  ~ObjectSet() override { Clear(); }

  win::HRESULT Add(win::IUnknown* element) override {
    KEST_HOST_HOOK("Set.Add");
    win::IUnknown* identity = Identity(element);
    if (!identity) return win::E_POINTER;
    if (IndexOf(identity) >= 0) {
      // The set holds its own reference already, so the one Identity just took is given back.
      identity->Release();
      return win::S_FALSE;
    }
    try {
      items_.push_back(identity);  // keeps the identity reference
    } catch (...) {
      identity->Release();
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  win::HRESULT Remove(win::IUnknown* element) override {
    win::IUnknown* identity = Identity(element);
    if (!identity) return win::E_POINTER;
    int index = IndexOf(identity);
    // If the object was found, the set's own reference still keeps it alive after this release.
    identity->Release();
    if (index < 0) return win::S_FALSE;
    win::IUnknown* item = items_[index];
    items_.erase(items_.begin() + index);
    // Keeps the walk on the same next object. With A, B, C and cursor_ 2, C is next; removing A
    // moves C to index 1, and cursor_ follows to 1. Without this step C would be skipped.
    if (static_cast<size_t>(index) < cursor_) --cursor_;
    item->Release();
    return win::S_OK;
  }
  win::HRESULT RemoveAll() override {
    Clear();
    return win::S_OK;
  }
  win::HRESULT Find(win::IUnknown* element, win::VARIANT_BOOL* found) override {
    if (!found) return win::E_POINTER;
    *found = win::VARIANT_FALSE;
    win::IUnknown* identity = Identity(element);
    // Null, or an object that does not give its identity, counts as not found, while Add and
    // Remove answer E_POINTER for it.
    if (!identity) return win::S_OK;
    if (IndexOf(identity) >= 0) *found = win::VARIANT_TRUE;
    identity->Release();
    return win::S_OK;
  }
  win::HRESULT get_Count(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(items_.size());
    return win::S_OK;
  }
  win::HRESULT Next(win::IUnknown** element) override {
    if (!element) return win::E_POINTER;
    *element = nullptr;
    // The size is checked on each call, so an object added during a walk is still reached, even
    // after an earlier S_FALSE.
    if (cursor_ >= items_.size()) return win::S_FALSE;
    *element = items_[cursor_++];
    (*element)->AddRef();
    return win::S_OK;
  }
  win::HRESULT Reset() override {
    cursor_ = 0;
    return win::S_OK;
  }

 private:
  // The object's IUnknown, with a reference; NULL for null.
  static win::IUnknown* Identity(win::IUnknown* element) {
    // COM requires an object to return the same pointer for IID_IUnknown whichever of its
    // interfaces is asked, so comparing these pointers compares objects. A non-null result must be
    // released or stored by the caller.
    if (!element) return nullptr;
    win::IUnknown* identity = nullptr;
    if (win::FAILED(element->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&identity)))) return nullptr;
    return identity;
  }
  int IndexOf(win::IUnknown* identity) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == identity) return static_cast<int>(i);
    return -1;
  }
  void Clear() {
    std::vector<win::IUnknown*> items;
    // The set is empty and its cursor back at 0 before the first Release, so a call coming back in
    // finds a consistent set.
    items.swap(items_);
    cursor_ = 0;
    for (auto* item : items) item->Release();
  }

  std::vector<win::IUnknown*> items_;
  size_t cursor_ = 0;
};

}  // namespace

KEST_HOST_CLASS(CLSID_Array, ObjectArray)
KEST_HOST_CLASS(CLSID_StringArray, TextArray)
KEST_HOST_CLASS(CLSID_IntegerArray, IntegerArray)
KEST_HOST_CLASS(CLSID_Set, ObjectSet)

}  // namespace host
