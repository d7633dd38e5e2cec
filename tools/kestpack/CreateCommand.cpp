// create CLASS: what a host does: the class id from the registry (by ProgID) or from the text,
// creation through the COM runtime, which finds the server in the registry, and the identity the
// object reports through IClassID. Prints "{class id} ProgID interface".

#include <cstdio>

#include "host/com/IClassID.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"

namespace kestpack {
namespace {

struct KnownInterface {
  const win::IID* iid;
  const char* name;
};

const KnownInterface kInterfaces[] = {
    {&kest::IID_IBundlewright, "IBundlewright"},
    {&kest::IID_IFeatureDefinitionPackageManagerX, "IFeatureDefinitionPackageManagerX"},
    {&kest::IID_IPackageHelperX, "IPackageHelperX"},
};

}  // namespace

int RunCreate(const Arguments& args) {
  if (args.size() != 1) {
    PrintError("create takes one class: a ProgID or {class id}");
    return 2;
  }
  std::u16string name = win::FromUtf8(args[0]);
  win::CLSID clsid;
  win::HRESULT hr = !name.empty() && name[0] == u'{' ? win::CLSIDFromString(name.c_str(), &clsid)
                                                     : win::CLSIDFromProgID(name.c_str(), &clsid);
  if (win::FAILED(hr)) {
    PrintError("unknown class " + args[0] + ": " + HResultText(hr));
    return 1;
  }
  win::ComPtr<win::IUnknown> object;
  hr = win::CoCreateInstance(clsid, nullptr, win::CLSCTX_ALL, win::IID_IUnknown, object.put_void());
  if (win::FAILED(hr)) {
    PrintError("cannot create " + args[0] + ": " + HResultText(hr));
    return 1;
  }
  win::ComPtr<host::IClassID> identity;
  hr = object->QueryInterface(host::IClassID::kIID, identity.put_void());
  if (win::FAILED(hr)) {
    PrintError(args[0] + " does not answer IClassID: " + HResultText(hr));
    return 1;
  }
  win::CLSID reported;
  win::BSTR progId = nullptr;
  hr = identity->GetCLSID(&reported);
  if (win::SUCCEEDED(hr)) hr = identity->GetProgID(&progId);
  if (win::FAILED(hr)) {
    PrintError("IClassID of " + args[0] + " failed: " + HResultText(hr));
    return 1;
  }
  char16_t clsidText[40];
  win::StringFromGUID2(reported, clsidText, 40);
  std::string interfaceName = "-";
  for (const KnownInterface& known : kInterfaces) {
    win::ComPtr<win::IUnknown> answer;
    if (win::SUCCEEDED(object->QueryInterface(*known.iid, answer.put_void()))) interfaceName = known.name;
  }
  std::printf("%s %s %s\n", win::ToUtf8(clsidText).c_str(), win::ToUtf8(progId).c_str(), interfaceName.c_str());
  win::SysFreeString(progId);
  return 0;
}

}  // namespace kestpack
