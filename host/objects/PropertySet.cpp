/*
 * Keeps named VARIANT values in a vector that is searched from front to back, ignoring case, so
 * listing order is the order of first setting. Each entry owns its VARIANT: copies go in through
 * SetProperty and come out through GetProperty and GetAllProperties, and an entry's value is
 * cleared before the entry is dropped or overwritten. No lock is taken here, so callers on several
 * threads must serialise their calls.
 */
#include "host/objects/PropertySet.h"

#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/text.h"

namespace host {
namespace {

class PropertySet final : public ComObject<PropertySet, IPropertySet> {
 public:
  ~PropertySet() override {
    // Entry has no destructor of its own, so the vector would free the names but leak the strings,
    // arrays and interface references held in the values.
    for (auto& entry : entries_) win::VariantClear(&entry.value);
  }

  win::HRESULT SetProperty(win::LPCOLESTR name, const win::VARIANT& value) override {
    KEST_HOST_HOOK("PropertySet.SetProperty");
    if (!name || !*name) return win::E_INVALIDARG;
    win::VARIANT copy;
    win::VariantInit(&copy);
    // A value given by reference is stored as the value itself: the reference would outlive
    // what it points at.
    win::HRESULT hr = win::VariantCopyInd(&copy, &value);
    // The copy is made before any entry is touched, so a failed copy leaves the earlier value in
    // place.
    if (win::FAILED(hr)) return hr;
    if (Entry* entry = Find(name)) {
      win::VariantClear(&entry->value);
      // A plain struct assignment hands ownership to the entry; clearing copy afterwards would
      // free the stored value.
      entry->value = copy;
      return win::S_OK;
    }
    try {
      entries_.push_back(Entry{name, copy});
    } catch (...) {
      // Growing the vector or building the name can throw. The copy has no owner yet, and the
      // exception must not cross the COM interface.
      win::VariantClear(&copy);
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }

  win::HRESULT GetProperty(win::LPCOLESTR name, win::VARIANT* value) override {
    if (!value) return win::E_POINTER;
    // Clearing reads the old contents, so the caller must pass an initialised VARIANT.
    win::VariantClear(value);
    Entry* entry = name ? Find(name) : nullptr;
    if (!entry) return E_PROPERTY_NOT_SET;
    return win::VariantCopy(value, &entry->value);
  }

  win::HRESULT RemoveProperty(win::LPCOLESTR name) override {
    KEST_HOST_HOOK("PropertySet.RemoveProperty");
    if (!name) return win::S_FALSE;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (win::EqualsIgnoreCase(it->name, name)) {
        // erase destroys only the name, so the value is cleared first. SetProperty keeps names
        // unique, so one match is enough.
        win::VariantClear(&it->value);
        entries_.erase(it);
        return win::S_OK;
      }
    }
    return win::S_FALSE;
  }

  win::HRESULT get_Count(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(entries_.size());
    return win::S_OK;
  }

  win::HRESULT GetAllProperties(win::VARIANT* names, win::VARIANT* values) override {
    KEST_HOST_HOOK("PropertySet.GetAllProperties");
    if (!names || !values) return win::E_POINTER;
    win::VariantClear(names);
    win::VariantClear(values);
    win::ULONG n = static_cast<win::ULONG>(entries_.size());
    win::SAFEARRAY* nameArray = win::SafeArrayCreateVector(win::VT_BSTR, 0, n);
    win::SAFEARRAY* valueArray = win::SafeArrayCreateVector(win::VT_VARIANT, 0, n);
    if (!nameArray || !valueArray) {
      if (nameArray) win::SafeArrayDestroy(nameArray);
      if (valueArray) win::SafeArrayDestroy(valueArray);
      return win::E_OUTOFMEMORY;
    }
    win::HRESULT hr = win::S_OK;
    for (win::LONG i = 0; i < static_cast<win::LONG>(n) && win::SUCCEEDED(hr); ++i) {
      win::BSTR text = win::SysAllocStringLen(entries_[i].name.data(), static_cast<win::UINT>(entries_[i].name.size()));
      hr = text ? win::SafeArrayPutElement(nameArray, &i, text) : win::E_OUTOFMEMORY;
      // SafeArrayPutElement stores its own copy of the string, so the temporary is freed on
      // success and failure alike; freeing null is harmless.
      win::SysFreeString(text);
      if (win::SUCCEEDED(hr)) hr = win::SafeArrayPutElement(valueArray, &i, &entries_[i].value);
    }
    if (win::FAILED(hr)) {
      // Destroying the arrays also frees the elements already stored in them, and both outputs
      // stay VT_EMPTY.
      win::SafeArrayDestroy(nameArray);
      win::SafeArrayDestroy(valueArray);
      return hr;
    }
    // From here the caller owns both arrays. An empty set gives two arrays of length zero, not
    // VT_EMPTY.
    names->vt = win::VT_ARRAY | win::VT_BSTR;
    names->parray = nameArray;
    values->vt = win::VT_ARRAY | win::VT_VARIANT;
    values->parray = valueArray;
    return win::S_OK;
  }

 private:
  struct Entry {
    std::u16string name;
    win::VARIANT value;
  };

  // The pointer is valid only until entries_ next grows or loses an element.
  Entry* Find(std::u16string_view name) {
    for (auto& entry : entries_)
      if (win::EqualsIgnoreCase(entry.name, name)) return &entry;
    return nullptr;
  }

  std::vector<Entry> entries_;
};

}  // namespace

KEST_HOST_CLASS(CLSID_PropertySet, PropertySet)

}  // namespace host
