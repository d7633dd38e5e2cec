/*
 * Builds item URLs and replaces an item's categories. The URL functions work on text alone; the
 * BSTR form calls the other one and converts its results. Both UpdateCategories forms reduce their
 * input to compact JSON array text and meet in SendCategories, which passes it to a newly created
 * uploader object. The call record opened by the public function is finished on whichever path
 * ends the call.
 */
#include "host/portal/PortalServices.h"

#include "host/portal/PortalUploader.h"
#include "host/portal/Url.h"
#include "host/portal/detail/Portal.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host::portal {

using namespace detail;

bool CreateServiceDataURL(const char16_t* portalUrl, const char16_t* itemId, std::u16string* dataUrl,
                          std::u16string* itemUrl) {
  if (dataUrl) dataUrl->clear();
  if (itemUrl) itemUrl->clear();
  CallRecorder record("CreateServiceDataURL");
  record.Arg("portalUrl", Text(portalUrl)).Arg("itemId", Text(itemId));
  // The path below is appended directly, so the portal text must already end with "/".
  if (!IsPortalBaseUrl(Text(portalUrl)) || Text(itemId).empty()) {
    record.Done(win::E_INVALIDARG);
    return false;
  }
  // For item abc this ends in "sharing/rest/content/items/abc", and the data URL adds "/data".
  // Encoding keeps a "/" or "?" in the id from changing the path.
  std::u16string item = Text(portalUrl) + u"sharing/rest/content/items/" + EncodeUrlComponent(Text(itemId));
  if (dataUrl) *dataUrl = item + u"/data";
  if (itemUrl) *itemUrl = item;
  record.Done(win::S_OK);
  return true;
}

bool CreateServiceDataURL(const char16_t* portalUrl, const char16_t* itemId, win::BSTR* dataUrl, win::BSTR* itemUrl) {
  if (dataUrl) *dataUrl = nullptr;
  if (itemUrl) *itemUrl = nullptr;
  std::u16string data, item;
  if (!CreateServiceDataURL(portalUrl, itemId, &data, &item)) return false;
  // The item text is converted last, so when it fails the data text may already be allocated; it
  // is freed and nulled so that a false result leaves the caller nothing to free.
  if ((dataUrl && win::FAILED(OutBstr(data, dataUrl))) || (itemUrl && win::FAILED(OutBstr(item, itemUrl)))) {
    if (dataUrl) {
      win::SysFreeString(*dataUrl);
      *dataUrl = nullptr;
    }
    return false;
  }
  return true;
}

namespace {

// Takes over the caller's open record and finishes it, so callers return its result directly and
// must not call Done themselves.
win::HRESULT SendCategories(CallRecorder& record, const char16_t* portalUrl, const char16_t* itemId,
                            const std::u16string& json) {
  record.Arg("categories", json);
  win::ComPtr<IPortalUploader> uploader;
  win::HRESULT hr = win::CoCreate(CLSID_PortalUploader, &uploader);
  if (win::FAILED(hr)) return record.Done(hr);
  win::BSTR portal = win::SysAllocString(Text(portalUrl).c_str());
  win::BSTR id = win::SysAllocString(Text(itemId).c_str());
  win::BSTR body = win::SysAllocString(json.c_str());
  hr = uploader->SetCategories(portal, nullptr, id, body);
  win::SysFreeString(portal);
  win::SysFreeString(id);
  win::SysFreeString(body);
  return record.Done(hr);
}

}  // namespace

win::HRESULT UpdateCategories(const char16_t* portalUrl, const char16_t* itemId, const char16_t* categoriesJson) {
  CallRecorder record("UpdateCategories");
  record.Arg("portalUrl", Text(portalUrl)).Arg("itemId", Text(itemId));
  // Null means leave the categories alone. The text "[]" is an array and does get sent, as an
  // empty list.
  if (!categoriesJson) return record.Done(win::S_FALSE);
  // With exceptions turned off, malformed text gives a discarded value, which is no array, so it
  // takes the same E_INVALIDARG exit as a valid object or number.
  nlohmann::json parsed = nlohmann::json::parse(win::ToUtf8(Text(categoriesJson)), nullptr, false);
  if (!parsed.is_array()) return record.Done(win::E_INVALIDARG);
  return SendCategories(record, portalUrl, itemId, win::FromUtf8(parsed.dump()));
}

win::HRESULT UpdateCategories(const char16_t* portalUrl, const char16_t* itemId, IJSONArray* categories) {
  CallRecorder record("UpdateCategories");
  record.Arg("portalUrl", Text(portalUrl)).Arg("itemId", Text(itemId));
  if (!categories) return record.Done(win::S_FALSE);
  // The array's text: the host's JSON objects serialise objects, so the array travels in one.
  win::ComPtr<IJSONObject> holder;
  win::HRESULT hr = win::CoCreate(CLSID_JSONObject, &holder);
  if (win::SUCCEEDED(hr)) hr = holder->AddArray(u"categories", categories);
  win::BSTR text = nullptr;
  if (win::SUCCEEDED(hr)) hr = holder->Serialize(kJSONCompact, &text);
  // The text is copied and the BSTR freed before hr is tested, so the success and failure paths
  // share one release.
  std::u16string serialized = Text(text);
  win::SysFreeString(text);
  if (win::FAILED(hr)) return record.Done(hr);
  nlohmann::json parsed = nlohmann::json::parse(win::ToUtf8(serialized), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("categories") || !parsed["categories"].is_array())
    return record.Done(win::E_FAIL);
  // Unwraps the holder: {"categories":["/A"]} is sent on as ["/A"].
  return SendCategories(record, portalUrl, itemId, win::FromUtf8(parsed["categories"].dump()));
}

}  // namespace host::portal
