/*
 * Passes a failure's description through the calling thread's COM error object, beside the
 * HRESULT.
 */
#include "host/com/ErrorInfo.h"

#include "platform/errorinfo.h"
#include "platform/oleauto.h"

namespace host {

win::HRESULT ReportError(win::HRESULT hr, std::u16string_view description) {
  win::ComPtr<win::ICreateErrorInfo> create;
  // Without an error object the caller still gets its own hr, not this failure.
  if (win::FAILED(win::CreateErrorInfo(create.put())) || !create) return hr;
  std::u16string text(description), source(u"kest host");
  create->SetDescription(text.data());
  create->SetSource(source.data());
  if (win::ComPtr<win::IErrorInfo> info = create.As<win::IErrorInfo>()) win::SetErrorInfo(0, info.get());
  return hr;
}

std::u16string TakeErrorDescription() {
  win::ComPtr<win::IErrorInfo> info;
  // An empty slot gives S_FALSE, which SUCCEEDED would accept, hence the comparison with S_OK.
  if (win::GetErrorInfo(0, info.put()) != win::S_OK || !info) return u"";
  win::BSTR text = nullptr;
  std::u16string out;
  if (win::SUCCEEDED(info->GetDescription(&text)) && text) out.assign(text, win::SysStringLen(text));
  win::SysFreeString(text);
  return out;
}

void ClearErrorDescription() { win::SetErrorInfo(0, nullptr); }

}  // namespace host
