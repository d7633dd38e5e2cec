#include "host/gptools/OfflineSession.h"

#include <mutex>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"

namespace host {
namespace {

using win::HRESULT;

std::mutex& CallLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<OfflineSessionCall>& Calls() {
  static auto* c = new std::vector<OfflineSessionCall>;
  return *c;
}
void Record(const char16_t* operation, win::LONG value) {
  std::lock_guard<std::mutex> lock(CallLock());
  Calls().push_back({operation, value});
}

class GPSessionCloser final : public ComObject<GPSessionCloser, IGPSessionCloser> {
 public:
  HRESULT Close(win::VARIANT_BOOL release) override {
    Record(u"Close", release);
    return win::S_OK;
  }
};

class GPEnvironmentLevel final : public ComObject<GPEnvironmentLevel, IGPEnvironmentLevel> {
 public:
  HRESULT put_Depth(win::LONG depth) override {
    Record(u"Depth", depth);
    return win::S_OK;
  }
  HRESULT putref_Parent(IGPEnvironmentLevel* parent) override {
    Record(u"Parent", parent ? 1 : 0);
    parent_ = win::ComPtr<IGPEnvironmentLevel>(parent);
    return win::S_OK;
  }

 private:
  win::ComPtr<IGPEnvironmentLevel> parent_;
};

KEST_HOST_CLASS(CLSID_GPSessionCloser, GPSessionCloser)
KEST_HOST_CLASS(CLSID_GPEnvironmentLevel, GPEnvironmentLevel)

}  // namespace

std::vector<OfflineSessionCall> RecordedOfflineSessionCalls() {
  std::lock_guard<std::mutex> lock(CallLock());
  return Calls();
}

void ClearRecordedOfflineSessionCalls() {
  std::lock_guard<std::mutex> lock(CallLock());
  Calls().clear();
}

}  // namespace host
