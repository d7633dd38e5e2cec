// Any bytes as the portal's answer to each request of the host's portal client: the upload
// limits, an upload, an item's status, a share, an update, categories and the user's folders.
// The first byte chooses the answer's HTTP status; the rest is its body. A portal of our own on
// 127.0.0.1 gives that answer to every request.

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "host/baldrin/BString.h"
#include "host/objects/PropertySet.h"
#include "host/portal/PortalAdmin.h"
#include "host/portal/PortalCalls.h"
#include "host/portal/PortalUploader.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/TestEnv.h"

namespace {

// Guards g_status and g_body, which the fuzzing thread writes and the server's threads read.
std::mutex g_mutex;
int g_status = 200;
std::string g_body;
httplib::Server* g_server = nullptr;
// Path of the file to upload, written once by Prepare and the same for every input.
std::string g_upload;

// Both values are copied under one lock, so a response never pairs the status of one input with
// the body of another.
void Answer(const httplib::Request&, httplib::Response& response) {
  std::lock_guard<std::mutex> lock(g_mutex);
  response.status = g_status;
  response.set_content(g_body, "application/json");
}

void StartPortal() {
  g_server = new httplib::Server();  // lives until the process ends
  g_server->Get(".*", Answer);
  g_server->Post(".*", Answer);
  // Binding is done here and not in the thread, so the port is known when the address is built and
  // a failure stops the process at once.
  const int port = g_server->bind_to_any_port("127.0.0.1");
  if (port <= 0) kest::fuzz::Fail("the portal does not listen");
  // The thread is detached because listening blocks for as long as the server runs, and nothing
  // here stops it.
  std::thread([] { g_server->listen_after_bind(); }).detach();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/portal/";
  ::setenv("KEST_PORTAL_URL", base.c_str(), 1);
  ::setenv("KEST_PORTAL_USER", "fuzz.user", 1);
  ::setenv("KEST_PORTAL_TOKEN", "fuzz-token", 1);
  ::unsetenv("KEST_PORTAL_TOKEN_FILE");
}

}  // namespace

void kest::fuzz::Prepare() {
  StartPortal();
  const auto file = kest::fuzz::Scratch() / "upload" / "Parcels.ppkx";
  kest::test::WriteFile(file, "PK\x05\x06 a package");
  g_upload = file.string();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // The repeated 200 makes success more frequent, 3 of the 11 entries, so that code reading a
    // good answer's body is reached more often. A first byte of 16 gives 16 % 11 = 5, which is
    // status 302.
    static const int statuses[] = {200, 200, 200, 201, 204, 302, 400, 401, 403, 404, 500};
    // The lock must be released before the first request, hence the block: Answer takes the same
    // mutex, and the client would otherwise wait for a reply that cannot be made.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_status = size ? statuses[data[0] % std::size(statuses)] : 200;
    // An empty input becomes status 200 with an empty body; testing size first keeps size - 1 from
    // wrapping round to a huge length.
    g_body.assign(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  }

  win::ComPtr<host::IPortalUploader> uploader;
  if (win::CoCreate(host::CLSID_PortalUploader, &uploader) != win::S_OK) kest::fuzz::Fail("no uploader");
  win::LONG count = 0;
  win::LONGLONG limit = 0;
  // Results are not looked at from here on: each call is made whatever the portal answered to the
  // one before, so one input reaches all of them.
  uploader->GetUploadLimit(nullptr, nullptr, nullptr, &count, &limit);

  host::BString summary(u"summary"), file(win::FromUtf8(g_upload)), item(u"item1"), folder(u"f1"), groups(u"g1,g2");
  // Both start as null, which SysFreeString accepts, so they can be freed even if the upload fails
  // without setting them.
  win::BSTR result = nullptr, itemId = nullptr;
  uploader->UploadItem(nullptr, nullptr, nullptr, nullptr, 25, summary.get(), summary.get(), summary.get(),
                       summary.get(), file.get(), nullptr, nullptr, 0, 0, 1, 1, win::VARIANT_FALSE, &result, &itemId);
  win::SysFreeString(result);
  win::SysFreeString(itemId);

  win::BSTR status = nullptr;
  uploader->GetItemStatus(nullptr, nullptr, nullptr, item.get(), &status);
  win::SysFreeString(status);
  uploader->ShareItem(nullptr, nullptr, nullptr, item.get(), folder.get(), win::VARIANT_TRUE, win::VARIANT_FALSE,
                      groups.get());
  win::ComPtr<host::IPropertySet> fields;
  if (win::CoCreate(host::CLSID_PropertySet, &fields) == win::S_OK) {
    win::VARIANT v;
    // The type tag has to match the member that is filled in: VT_I4 goes with lVal.
    v.vt = win::VT_I4;
    v.lVal = 42;
    fields->SetProperty(u"size", v);
    uploader->UpdateItem(nullptr, nullptr, nullptr, item.get(), folder.get(), fields.get());
  }
  host::BString categories(u"[\"/Categories/Water\"]");
  uploader->SetCategories(nullptr, nullptr, item.get(), categories.get());

  win::ComPtr<host::IPortalAdministration> admin;
  if (win::CoCreate(host::CLSID_PortalAdmin, &admin) == win::S_OK) {
    host::BString object(u"userContent"), property(u"foldersAndIDs");
    win::VARIANT value;
    // Gives the variant a valid empty state, so that VariantClear is sound even when GetProperty
    // writes nothing.
    win::VariantInit(&value);
    admin->GetProperty(object.get(), property.get(), &value);
    win::VariantClear(&value);
  }
  // The record of calls would grow with every input.
  host::portal::ClearRecordedPortalCalls();
  return 0;
}
