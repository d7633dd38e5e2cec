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
#include "tools/kestpack/Output.h"

namespace kestpack {
namespace {

// Ties an interface id to the name printed for it. The id is held by address, so the table points
// at the kest constants rather than copying them.
struct KnownInterface {
  const win::IID* iid;
  const char* name;
};

const KnownInterface kInterfaces[] = {
    {&kest::IID_IBundlewright, "IBundlewright"},
    {&kest::IID_IFeatureDefinitionPackageManagerX, "IFeatureDefinitionPackageManagerX"},
    {&kest::IID_IPackageHelperX, "IPackageHelperX"},
};

int RunCreate(const Invocation& in) {
  const std::string shown = Printable(in.positional[0]);
  std::u16string name = win::FromUtf8(in.positional[0]);
  win::CLSID clsid;
  // The first character decides: "{...}" is parsed as a class id in text form, anything else is
  // looked up as a ProgID. The empty test comes first so that name[0] is read only when there is a
  // character; an empty argument takes the ProgID path.
  win::HRESULT hr = !name.empty() && name[0] == u'{' ? win::CLSIDFromString(name.c_str(), &clsid)
                                                     : win::CLSIDFromProgID(name.c_str(), &clsid);
  if (win::FAILED(hr)) {
    PrintFailure("create", hr, "unknown class " + shown);
    return kExitFailed;
  }
  win::ComPtr<win::IUnknown> object;
  // Only IUnknown is asked for, so a class is created whichever of the known interfaces it has;
  // those are tried one by one later.
  hr = win::CoCreateInstance(clsid, nullptr, win::CLSCTX_ALL, win::IID_IUnknown, object.put_void());
  if (win::FAILED(hr)) {
    PrintFailure("create", hr, "cannot create " + shown + ": " + FailureText(hr));
    return kExitFailed;
  }
  win::ComPtr<host::IClassID> identity;
  hr = object->QueryInterface(host::IClassID::kIID, identity.put_void());
  if (win::FAILED(hr)) {
    PrintFailure("create", hr, shown + " does not answer IClassID");
    return kExitFailed;
  }
  win::CLSID reported;
  // Starts null because a class may report no ProgID: the print below then shows an empty text,
  // and SysFreeString accepts null.
  win::BSTR progId = nullptr;
  hr = identity->GetCLSID(&reported);
  if (win::SUCCEEDED(hr)) hr = identity->GetProgID(&progId);
  if (win::FAILED(hr)) {
    PrintFailure("create", hr, "IClassID of " + shown + " failed");
    return kExitFailed;
  }
  // The text form is 38 characters with its braces, 39 with the terminator, so 40 is enough.
  char16_t clsidText[40];
  win::StringFromGUID2(reported, clsidText, 40);
  std::string interfaceName = "-";
  // The loop does not stop at a match, so the last table entry that answers gives the name; "-"
  // stays when none does.
  for (const KnownInterface& known : kInterfaces) {
    win::ComPtr<win::IUnknown> answer;
    if (win::SUCCEEDED(object->QueryInterface(*known.iid, answer.put_void()))) interfaceName = known.name;
  }
  std::printf("%s %s %s\n", win::ToUtf8(clsidText).c_str(), Printable(std::u16string_view(progId ? progId : u"")).c_str(), interfaceName.c_str());
  win::SysFreeString(progId);
  return kExitDone;
}

}  // namespace

const Verb& CreateVerb() {
  static const Verb verb{"create", "CLASS", "create a class by ProgID or {class id} and show its identity",
                         "Prints \"{class id} ProgID interface\" as the object reports them.\n", {}, 1, 1, &RunCreate};
  return verb;
}

}  // namespace kestpack
