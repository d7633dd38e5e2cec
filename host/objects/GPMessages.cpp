/*
 * Creates geoprocessing messages and keeps process-wide records of them that can be read back.
 * Messages reported through the reporter class go to one record, and messages added to a message
 * list go to another. Errors and warnings first have their VARIANT arguments turned into texts,
 * which are then put into a pattern chosen by group and code. Both records share one mutex and are
 * read as copies and cleared separately.
 */
#include "host/objects/GPMessages.h"

#include <mutex>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/text.h"

namespace host {
namespace {

using win::HRESULT;
using win::LONG;

// The mutex guards both vectors: messages is filled by Record, listed by GPMessages::Add.
struct Raised {
  std::mutex mutex;
  std::vector<RaisedGPMessage> messages;
  std::vector<RaisedGPMessage> listed;
};

Raised& raised() {
  // Allocated and never deleted, so it can still be used while other static objects are being
  // destroyed.
  static Raised* r = new Raised;
  return *r;
}

void Record(RaisedGPMessage message) {
  auto& r = raised();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.messages.push_back(std::move(message));
}

// What a message object says now.
RaisedGPMessage Snapshot(IGPMessage* message) {
  // Only type, code and description are asked from the object; the other fields keep the values
  // RaisedGPMessage starts with.
  RaisedGPMessage m;
  message->get_Type(&m.type);
  message->get_ErrorCode(&m.code);
  win::BSTR text = nullptr;
  if (win::SUCCEEDED(message->get_Description(&text))) m.text = detail::Text(text);
  // If get_Description fails without setting text, this frees null, which SysFreeString accepts.
  win::SysFreeString(text);
  return m;
}

// Null, for another group or an unlisted code, makes GPMessageText build its general sentence
// instead.
const char16_t* TableText(LONG group, LONG code) {
  if (group != 100) return nullptr;
  switch (code) {
    case 210: return u"Failed to create the folder %1.";
    case 354: return u"The name contains characters that are not allowed in a file name.";
    case 1461: return u"Failed to generate the tile cache.";
    case 1824: return u"The tool did not run successfully.";
    case 3713: return u"The tile package would exceed its size limit.";
    default: return nullptr;
  }
}

// %1 to %9 take the arguments; an insert without an argument stays as it is.
std::u16string Insert(const std::u16string& pattern, const std::vector<std::u16string>& arguments) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    // Only one digit is read, so "%10" is the first argument followed by "0". Inserted text is not
    // scanned again: an argument containing "%2" appears as it is.
    if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' && pattern[i + 1] <= u'9') {
      size_t n = static_cast<size_t>(pattern[i + 1] - u'1');
      if (n < arguments.size()) {
        out += arguments[n];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Accepts nothing (VT_EMPTY or VT_NULL), one string, or a one-dimensional array of strings or
// VARIANTs, also behind one VARIANT reference. Texts are appended as they are converted, so after
// a failure the vector may hold the first few; Raise then drops the whole message.
HRESULT ArgumentTexts(const win::VARIANT& arguments, std::vector<std::u16string>* texts) {
  const win::VARIANT* v = &arguments;
  if (v->vt == (win::VT_VARIANT | win::VT_BYREF) && v->pvarVal) v = v->pvarVal;
  if (v->vt == win::VT_EMPTY || v->vt == win::VT_NULL) return win::S_OK;
  if (v->vt == win::VT_BSTR) {
    texts->push_back(detail::Text(v->bstrVal));
    return win::S_OK;
  }
  if ((v->vt & win::VT_ARRAY) && v->parray && win::SafeArrayGetDim(v->parray) == 1) {
    win::VARTYPE element = v->vt & win::VT_TYPEMASK;
    // These starting bounds make the loop run zero times if the bounds cannot be read.
    win::LONG lower = 0, upper = -1;
    win::SafeArrayGetLBound(v->parray, 1, &lower);
    win::SafeArrayGetUBound(v->parray, 1, &upper);
    for (win::LONG i = lower; i <= upper; ++i) {
      win::VARIANT item, text;
      win::VariantInit(&item);
      win::VariantInit(&text);
      HRESULT hr = win::S_OK;
      if (element == win::VT_BSTR) {
        win::BSTR b = nullptr;
        // SafeArrayGetElement hands out a copy of the string. Wrapping it in item gives it an
        // owner, so VariantClear frees it and both element types share the conversion below.
        hr = win::SafeArrayGetElement(v->parray, &i, &b);
        item.vt = win::VT_BSTR;
        item.bstrVal = b;
      } else if (element == win::VT_VARIANT) {
        hr = win::SafeArrayGetElement(v->parray, &i, &item);
      } else {
        return win::DISP_E_TYPEMISMATCH;
      }
      // Non-string values are converted too: a VT_I4 of 42 becomes "42". A value that cannot
      // become a string ends the whole call with its error.
      if (win::SUCCEEDED(hr)) hr = win::VariantChangeType(&text, &item, 0, win::VT_BSTR);
      if (win::SUCCEEDED(hr)) texts->push_back(detail::Text(text.bstrVal));
      // Both are cleared before hr is tested, so a failing element does not leak.
      win::VariantClear(&item);
      win::VariantClear(&text);
      if (win::FAILED(hr)) return hr;
    }
    return win::S_OK;
  }
  return win::DISP_E_TYPEMISMATCH;
}

class GPMessage final : public ComObject<GPMessage, IGPMessage> {
 public:
  HRESULT get_Type(LONG* type) override {
    if (!type) return win::E_POINTER;
    *type = type_;
    return win::S_OK;
  }
  HRESULT put_Type(LONG type) override {
    type_ = type;
    return win::S_OK;
  }
  HRESULT get_ErrorCode(LONG* code) override {
    if (!code) return win::E_POINTER;
    *code = code_;
    return win::S_OK;
  }
  HRESULT put_ErrorCode(LONG code) override {
    code_ = code;
    return win::S_OK;
  }
  HRESULT get_Description(win::BSTR* text) override { return detail::OutBstr(description_, text); }
  HRESULT put_Description(win::LPCOLESTR text) override {
    description_ = detail::Text(text);
    return win::S_OK;
  }

 private:
  LONG type_ = kGPMessageInformative;
  LONG code_ = 0;
  std::u16string description_;
};

class GPMessages final : public ComObject<GPMessages, IGPMessages> {
 public:
  HRESULT Add(IGPMessage* message) override {
    KEST_HOST_HOOK("GPMessages.Add");
    if (!message) return win::E_POINTER;
    {
      auto& r = raised();
      // The snapshot is taken before the lock because it calls the message object, whose code
      // might come back here, and std::mutex must not be locked twice by one thread. Later changes
      // to the message do not alter the record.
      RaisedGPMessage listed = Snapshot(message);
      std::lock_guard<std::mutex> lock(r.mutex);
      r.listed.push_back(std::move(listed));
    }
    messages_.emplace_back(message);
    return win::S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<LONG>(messages_.size());
    return win::S_OK;
  }
  HRESULT GetMessage(LONG index, IGPMessage** message) override {
    if (!message) return win::E_POINTER;
    *message = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= messages_.size()) return win::DISP_E_BADINDEX;
    return messages_[index].CopyTo(message);
  }
  HRESULT RemoveAll() override {
    // Empties only this list; the process-wide record keeps its entries until
    // ClearListedGPMessages.
    messages_.clear();
    return win::S_OK;
  }

 private:
  std::vector<win::ComPtr<IGPMessage>> messages_;
};

class GPUtilities final : public ComObject<GPUtilities, IGPMessageReporter> {
 public:
  HRESULT AddMessage(IGPMessage* message) override {
    if (!message) return win::E_POINTER;
    Record(Snapshot(message));
    return win::S_OK;
  }
  HRESULT AddError(LONG group, LONG code, const win::VARIANT& arguments) override {
    KEST_HOST_HOOK("GPMessageReporter.AddError");
    return Raise(kGPMessageError, group, code, arguments);
  }
  HRESULT AddWarning(LONG group, LONG code, const win::VARIANT& arguments) override {
    KEST_HOST_HOOK("GPMessageReporter.AddWarning");
    return Raise(kGPMessageWarning, group, code, arguments);
  }
  HRESULT AddErrorFromHResult(LONG group, HRESULT hr) override {
    KEST_HOST_HOOK("GPMessageReporter.AddErrorFromHResult");
    std::u16string text = LookUpErrorText(hr);
    // A code without a text records nothing. The lookup includes texts registered with
    // SetErrorText, so registering one makes the code reportable.
    if (text.empty()) return win::E_FAIL;
    RaisedGPMessage m;
    m.type = kGPMessageError;
    m.group = group;
    m.code = hr;
    m.text = text;
    m.hr = hr;
    Record(std::move(m));
    return win::S_OK;
  }

 private:
  static HRESULT Raise(LONG type, LONG group, LONG code, const win::VARIANT& arguments) {
    RaisedGPMessage m;
    // Arguments are converted before anything is recorded, so a failure here leaves no partial
    // message.
    HRESULT hr = ArgumentTexts(arguments, &m.arguments);
    if (win::FAILED(hr)) return hr;
    m.type = type;
    m.group = group;
    m.code = code;
    m.text = GPMessageText(group, code, m.arguments);
    Record(std::move(m));
    return win::S_OK;
  }
};

}  // namespace

std::vector<RaisedGPMessage> RaisedGPMessages() {
  auto& r = raised();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The copy is made before the lock is released, so the caller can walk it while other threads
  // report.
  return r.messages;
}

void ClearRaisedGPMessages() {
  auto& r = raised();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.messages.clear();
}

std::vector<RaisedGPMessage> ListedGPMessages() {
  auto& r = raised();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.listed;
}

void ClearListedGPMessages() {
  auto& r = raised();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.listed.clear();
}

std::u16string GPMessageText(LONG group, LONG code, const std::vector<std::u16string>& arguments) {
  // Arguments without a matching insert are dropped: the text for 1824 has none, so it never
  // changes.
  if (const char16_t* pattern = TableText(group, code)) return Insert(pattern, arguments);
  // Code 5 of group 7 with arguments "a" and "b" gives "Message 5 of group 7. a b".
  std::u16string text = u"Message " + win::IntToText(code) + u" of group " + win::IntToText(group) + u".";
  for (const auto& argument : arguments) text += u" " + argument;
  return text;
}

KEST_HOST_CLASS(CLSID_GPMessage, GPMessage)
KEST_HOST_CLASS(CLSID_GPMessages, GPMessages)
KEST_HOST_CLASS(CLSID_GPUtilities, GPUtilities)

}  // namespace host
