/*
 * Cuts a comma list into a new string array; the array reaches the caller after the last piece is
 * added, so a failure on the way leaves the output null.
 */
#include "host/storwick/FdaCoreUtil.h"

#include <string>
#include <string_view>

#include "platform/com.h"

namespace host {

win::HRESULT FdaCoreUtil::StringToStringArray(win::LPCOLESTR text, IStringArray** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  win::ComPtr<IStringArray> array;
  win::HRESULT hr = win::CoCreate(CLSID_StringArray, &array);
  if (win::FAILED(hr)) return hr;
  if (text && *text) {
    std::u16string_view rest(text);
    for (;;) {
      // Without a comma the find gives npos, which substr takes as "to the end", so the last piece
      // is added before the loop ends; "a," gives "a" and "".
      size_t comma = rest.find(u',');
      std::u16string piece(rest.substr(0, comma));
      hr = array->Add(piece.c_str());
      if (win::FAILED(hr)) return hr;
      if (comma == std::u16string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  *out = array.Detach();
  return win::S_OK;
}

}  // namespace host
