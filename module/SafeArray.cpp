#include "module/SafeArray.h"

#include "platform/hresult.h"

namespace kest {

SafeArray::SafeArray(const win::VARIANT& v) : type_(v.vt) {
  if (!(type_ & win::VT_ARRAY)) return;
  if (type_ & win::VT_BYREF)
    array_ = v.pparray ? *v.pparray : nullptr;
  else
    array_ = v.parray;
  // Only a lock that was taken is given back: the lock count is shared with the array's owner.
  if (array_) locked_ = win::SUCCEEDED(win::SafeArrayLock(array_));
}

SafeArray::~SafeArray() {
  if (accessed_) UnaccessData();
  if (locked_) win::SafeArrayUnlock(array_);
}

void* SafeArray::AccessData() {
  if (!(type_ & win::VT_ARRAY) || !array_) return nullptr;
  void* data = nullptr;
  if (win::FAILED(win::SafeArrayAccessData(array_, &data))) return nullptr;
  // Accessing again keeps one access lock, so that one UnaccessData (or the destructor) ends it.
  if (accessed_) win::SafeArrayUnaccessData(array_);
  accessed_ = true;
  return data;
}

void SafeArray::UnaccessData() {
  if (!(type_ & win::VT_ARRAY) || !array_ || !accessed_) return;
  if (win::SUCCEEDED(win::SafeArrayUnaccessData(array_))) accessed_ = false;
}

}  // namespace kest
