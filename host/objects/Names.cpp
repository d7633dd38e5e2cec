#include "host/objects/Names.h"

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"

namespace host {
namespace {

// One path behind both name interfaces: a COM object cannot implement two interfaces whose
// methods share names and signatures separately, and need not: both mean the same path.
class PathName final : public ComObject<PathName, IFileName, IDocumentName> {
 public:
  win::HRESULT put_Path(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("Name.put_Path");
    path_ = detail::Text(path);
    return win::S_OK;
  }
  win::HRESULT get_Path(win::BSTR* path) override {
    KEST_HOST_HOOK("Name.get_Path");
    return detail::OutBstr(path_, path);
  }

 private:
  std::u16string path_;
};

}  // namespace

KEST_HOST_CLASS(CLSID_FileName, PathName)
static detail::HostClassRegistrar kestHostClass_DocumentName_registrar_{CLSID_DocumentName,
                                                                        &CreateHostObject<PathName>};

}  // namespace host
