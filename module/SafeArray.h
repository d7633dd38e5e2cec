#pragma once

// Scoped access to the SAFEARRAY inside a caller's VARIANT (VT_ARRAY, or VT_BYREF | VT_ARRAY
// through one more pointer). The array stays the caller's: it is locked for the accessor's life
// and its data reached with AccessData. A variant without an array (or a by-reference one whose
// pointer is NULL) locks nothing and gives no data.

#include "platform/oleauto.h"

namespace kest {

class SafeArray {
 public:
  explicit SafeArray(const win::VARIANT& v);
  virtual ~SafeArray();
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;

  // The array's data (which the caller must test for NULL); NULL without an array or when the
  // access fails.
  void* AccessData();
  void UnaccessData();

 private:
  win::VARTYPE type_;
  win::SAFEARRAY* array_ = nullptr;
  bool locked_ = false;
  bool accessed_ = false;
};

}  // namespace kest
