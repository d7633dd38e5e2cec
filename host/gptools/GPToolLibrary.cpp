// The tool library, the parameters of its tools and their data types and values.

#include <map>
#include <mutex>

#include "host/baldrin/BString.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/gptools/detail/GPToolParts.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/com.h"
#include "platform/text.h"

namespace host {
namespace gptools {
namespace {

using win::ComPtr;
using win::HRESULT;

constexpr win::DWORD kErrorNotFound = 1168;  // Windows' ERROR_NOT_FOUND

struct IValueAccess : win::IUnknown {
  KEST_MOBILE_IID(0x00F3)
  virtual std::u16string TypeName() const = 0;
};

class Value final : public ComObject<Value, IGPValue, IValueAccess> {
 public:
  Value(std::u16string type, std::u16string text) : type_(std::move(type)), text_(std::move(text)) {}
  HRESULT GetAsText(win::BSTR* text) override { return detail::OutBstr(text_, text); }
  std::u16string TypeName() const override { return type_; }

 private:
  std::u16string type_, text_;
};

class DataType final : public ComObject<DataType, IGPDataType> {
 public:
  explicit DataType(std::u16string name) : name_(std::move(name)) {}
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(name_, name); }
  HRESULT CreateValue(win::LPCOLESTR text, IGPValue** value) override {
    if (!value) return win::E_POINTER;
    *value = nullptr;
    std::u16string t = detail::Text(text);
    if (name_ == u"Boolean") {
      if (win::EqualsIgnoreCase(t, u"true"))
        t = u"true";
      else if (win::EqualsIgnoreCase(t, u"false"))
        t = u"false";
      else
        return win::E_INVALIDARG;
    } else if (t.empty()) {
      return win::E_INVALIDARG;
    }
    return MakeObjectAs<Value>(value, name_, t);
  }

 private:
  std::u16string name_;
};

class Parameter final : public ComObject<Parameter, IGPParameter> {
 public:
  Parameter(std::u16string name, std::u16string type) : name_(std::move(name)), type_(std::move(type)) {}
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(name_, name); }
  HRESULT get_DataType(IGPDataType** type) override { return MakeObjectAs<DataType>(type, type_); }
  HRESULT get_Value(IGPValue** value) override {
    if (!value) return win::E_POINTER;
    *value = nullptr;
    if (!value_) return win::S_FALSE;
    return value_.CopyTo(value);
  }
  HRESULT put_Value(IGPValue* value) override {
    if (value) {
      ComPtr<IValueAccess> access;
      if (win::FAILED(value->QueryInterface(IValueAccess::kIID, access.put_void())) || access->TypeName() != type_)
        return win::E_INVALIDARG;
    }
    value_ = ComPtr<IGPValue>(value);
    return win::S_OK;
  }

 private:
  std::u16string name_, type_;
  ComPtr<IGPValue> value_;
};

std::mutex& RegistryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::u16string, ToolFactory>& Tools() {
  static auto* tools = new std::map<std::u16string, ToolFactory>;
  return *tools;
}

class GPToolLibrary final : public ComObject<GPToolLibrary, IGPToolLibrary> {
 public:
  HRESULT GetTool(win::LPCOLESTR name, IGPTool** tool) override {
    KEST_HOST_HOOK("GPToolLibrary.GetTool");
    if (!tool) return win::E_POINTER;
    *tool = nullptr;
    ToolFactory factory = nullptr;
    {
      std::lock_guard<std::mutex> lock(RegistryMutex());
      auto it = Tools().find(detail::Text(name));
      if (it != Tools().end()) factory = it->second;
    }
    if (!factory) return win::HRESULT_FROM_WIN32(kErrorNotFound);
    return factory(tool);
  }
};

KEST_HOST_CLASS(CLSID_GPToolLibrary, GPToolLibrary)

}  // namespace

ComPtr<IGPParameter> MakeParameter(const std::u16string& name, const std::u16string& dataType) {
  auto made = MakeObject<Parameter>(name, dataType);
  return made ? ComPtr<IGPParameter>(static_cast<IGPParameter*>(made.get())) : nullptr;
}

bool ParameterText(IArray* parameters, win::LONG index, std::u16string* text) {
  if (!parameters) return false;
  ComPtr<win::IUnknown> element;
  if (win::FAILED(parameters->get_Element(index, element.put())) || !element) return false;
  auto parameter = element.As<IGPParameter>();
  ComPtr<IGPValue> value;
  if (!parameter || parameter->get_Value(value.put()) != win::S_OK || !value) return false;
  BString t;
  if (win::FAILED(value->GetAsText(t.put()))) return false;
  *text = std::u16string(t.view());
  return true;
}

void AddMessage(IGPMessages* messages, win::LONG type, const std::u16string& text) {
  if (!messages) return;
  ComPtr<IGPMessage> message;
  if (win::FAILED(win::CoCreate(CLSID_GPMessage, &message))) return;
  message->put_Type(type);
  message->put_Description(text.c_str());
  messages->Add(message.get());
}

void RegisterTool(const char16_t* name, ToolFactory factory) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Tools()[name] = factory;
}

}  // namespace gptools
}  // namespace host
