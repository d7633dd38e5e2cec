#pragma once

// The package reader: the COM class through which the host reads packages. It tells a file's
// package kind, reads a package's or an item file's properties, unpacks a package (downloading
// it first when its item file points at the portal) and lists its main files, and extracts an
// archive safely. The results of the last unpack stay on the object until the next call.
//
// Its first base is the download callback of the host framework: during an unpack with a
// client callback, download progress goes state -> this object -> the client.

#include <memory>
#include <optional>
#include <string>

#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "host/portal/HttpConnectionWinInetEx.h"
#include "kestGeoprocessing.h"
#include "module/ComClass.h"
#include "reader/PackageHelperState.h"
#include "reader/PackageInfoReader.h"
#include "reader/ReaderFiles.h"

namespace kest {

class PackageHelperX : public host::CWinInetInternetFileCallback,
                       public ComClass<PackageHelperX, CLSID_PackageHelperX, IPackageHelperX> {
 public:
  static constexpr const char16_t* kRegistrationName = u"PackageHelperX";

  PackageHelperX() = default;
  ~PackageHelperX() override = default;

  // The state; E_OUTOFMEMORY when it cannot be made.
  win::HRESULT FinalConstruct();

  // IPackageHelperX
  win::HRESULT GetPackageKind(win::BSTR path, win::LONG* kind) override;
  win::HRESULT UnpackPackage(win::BSTR path, win::BSTR fallbackItemId, host::IPvnlInternetFileCallbackX* callback,
                             win::LONG* reserved, win::BSTR* folder, win::LONG* mainFileCount) override;
  win::HRESULT Reserved5() override;
  win::HRESULT GetMainFile(win::LONG index, win::BSTR* path) override;
  win::HRESULT get_PkinfoLocation(win::BSTR* location) override;
  win::HRESULT get_ItemId(win::BSTR* itemId) override;
  win::HRESULT get_PackageVersion(win::BSTR* version) override;
  win::HRESULT get_PackageCreated(win::LONG* created) override;
  win::HRESULT GetPackageProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value) override;
  win::HRESULT get_CurrentVersion(win::BSTR* version) override;
  win::HRESULT IsVersion11OrLater(win::VARIANT_BOOL* result) override;
  win::HRESULT SafeExtract(win::BSTR archivePath, win::BSTR destinationFolder) override;

  // The relay's second link: what the state forwards goes to the client, when one is set.
  int OnStart(win::LONGLONG expectedBytes, win::LONGLONG doneBytes, win::LONGLONG secondsLeft) override;
  int OnFinish(bool ok) override;
  // A client that leaves its flag as it was keeps the download going.
  int OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                 bool* keepGoing) override;

  PackageHelperState* State() const { return state_.get(); }

 private:
  win::HRESULT PackageProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value);
  win::HRESULT ItemDescriptionProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value);

  // The item information of the package read last, so that reading its fields one by one reads
  // (or downloads) the package once: a local file's while it stays the same file (device, inode,
  // size and both change times); a URL's for kUrlReadMemoSeconds after its download.
  struct ReadMemo {
    std::u16string path;
    bool url = false;
    int64_t readAt = 0;  // seconds, the platform's clock
    FileIdentity identity;
    PackageInfo info;
    uint32_t archiveFormat = 0;
  };
  static constexpr int64_t kUrlReadMemoSeconds = 60;

  std::unique_ptr<PackageHelperState> state_;
  std::optional<ReadMemo> lastRead_;
  // Set only for the length of one UnpackPackage call; not referenced.
  host::IPvnlInternetFileCallbackX* client_ = nullptr;
};

}  // namespace kest
