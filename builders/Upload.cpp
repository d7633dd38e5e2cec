#include "builders/Upload.h"

#include <cstdlib>
#include <string>

#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/DelimitedList.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KestOSDir.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/PropertySet.h"
#include "host/portal/MessageConnection.h"
#include "host/portal/PortalAdmin.h"
#include "host/portal/PortalServices.h"
#include "host/portal/PortalSignIn.h"
#include "host/portal/PortalUploader.h"
#include "host/portal/Url.h"
#include "host/remora/ServiceUtilities.h"
#include "host/remora/SharingLogger.h"
#include "iteminfo/ItemKinds.h"
#include "kestGeoprocessing.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr uint32_t kTargetUserMismatchCode = 10149;
// Every builder's target-user entry carries this function text; readers of the job log match it.
constexpr const char16_t* kTargetUserFunction = u"Bundlewright::PackageLayers()";

// UploadPackageItem waits up to 10000 polls of 100 ms for the portal to process the item.
constexpr win::DWORD kItemPollIntervalMs = 100;
constexpr int kItemPollRounds = 10000;

// A text option; "" when it is missing or not a VT_BSTR.
host::String TextOption(host::IPropertySet* options, const char16_t* name) {
  host::Variant value;
  if (win::FAILED(options->GetProperty(name, value.put())) || !value.Is(win::VT_BSTR)) return {};
  return host::String(value.get()->bstrVal);
}

void DeleteIfFile(const host::FileSystemPath& path) {
  if (host::FileStat(path.c_str()).IsFile()) win::DeleteFileW(path.c_str());
}

// The copy UploadPackageItem sends: <new private folder>/<repaired item name><extension>. Its
// file name names the portal item, so the folder is new and private rather than the name made
// unique. The copy and the folder go when the object does.
class TemporaryCopy {
 public:
  TemporaryCopy() = default;
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;
  ~TemporaryCopy() {
    if (!file_.IsEmpty() && host::FileStat(file_.c_str()).IsFile()) {
      // A read-only package gives a read-only copy, which would refuse to go.
      win::SetFileAttributesW(file_.c_str(), win::FILE_ATTRIBUTE_NORMAL);
      win::DeleteFileW(file_.c_str());
    }
    if (!folder_.IsEmpty()) win::RemoveDirectoryW(folder_.c_str());
  }

  // S_OK with Path() holding the copy; E_FAIL when no private folder can be made or the name
  // would not stay inside it; the code of a failing copy.
  HRESULT Make(const host::FileSystemPath& source, const char16_t* itemName) {
    host::String temp = host::KestOSDir::GetTempPathW();
    if (temp.IsEmpty()) return win::E_FAIL;
    std::string pattern = win::NativePath(temp.c_str());
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/kest-upload-XXXXXX";
    if (!::mkdtemp(pattern.data())) return win::E_FAIL;  // mode 0700
    folder_ = host::FileSystemPath(host::String(win::FromNativePath(pattern)));

    host::String name = host::RepairFileName(host::String(itemName).u16()) + source.GetExtension();
    host::FileSystemPath copy = folder_.Joined(name.u16());
    if (!(copy.GetParent() == folder_) || copy.GetFileName() != name) return win::E_FAIL;
    file_ = copy;
    if (!win::CopyFileW(source.c_str(), file_.c_str(), win::FALSE)) return win::HResultFromLastError();
    return win::S_OK;
  }

  const host::FileSystemPath& Path() const { return file_; }

 private:
  host::FileSystemPath folder_;
  host::FileSystemPath file_;
};

// The id of the signed-in user's folder titled folderName (letter case ignored), from the
// administration object's "foldersAndIDs": "<title>><id>><created>" per folder, joined by "<".
HRESULT FindFolderId(const host::String& folderName, host::BString* folderId) {
  ComPtr<host::IPvnServerObjectAdmin> admin =
      ComPtr<host::IPvnServerObjectAdmin>::Attach(host::ServiceUtilities::GetPvnServerObjectAdmin(nullptr));
  if (!admin) return win::E_FAIL;
  ComPtr<host::IPortalAdministration> administration = admin.As<host::IPortalAdministration>();
  if (!administration) return win::E_FAIL;
  host::Variant folders;
  host::BString object(u"userContent"), property(u"foldersAndIDs");
  administration->GetProperty(object.get(), property.get(), folders.put());
  if (!folders.Is(win::VT_BSTR)) return win::E_FAIL;
  for (const host::String& entry : host::DelimitedList(host::String(folders.get()->bstrVal).u16(), u'<', true, true)) {
    host::DelimitedList fields(entry.u16(), u'>', true, true);
    if (fields.GetCount() >= 3 && fields[0].EqualsNoCase(folderName.u16())) {
      *folderId = fields[1];
      return win::S_OK;
    }
  }
  return win::E_FAIL;
}

// Polls the item's status until the portal has processed it. S_OK for "completed"; E_FAIL for
// "failed", an empty status or no end in time; a failing query's code.
HRESULT WaitForItem(host::IPortalUploader* uploader, win::BSTR portal, win::BSTR user, win::BSTR signInText,
                    win::BSTR itemId) {
  for (int round = 0; round < kItemPollRounds; ++round) {
    win::Sleep(kItemPollIntervalMs);
    host::BString status;
    HRESULT hr = uploader->GetItemStatus(portal, user, signInText, itemId, status.put());
    if (win::FAILED(hr)) return hr;
    const host::String text = status.ToString();
    if (text.IsEmpty() || text.EqualsNoCase(u"failed")) return win::E_FAIL;
    if (text.EqualsNoCase(u"completed")) return win::S_OK;
  }
  return win::E_FAIL;
}

// Points the item's URL at its own data: an update request through the message connection.
HRESULT SetItemDataUrl(const host::String& portal, const host::String& user, const host::String& folderId,
                       const host::String& itemId) {
  ComPtr<win::IUnknown> unknown;
  if (!host::ServiceUtilities::GetMessageConnection(portal.c_str(), user.c_str(), unknown.put()) || !unknown)
    return win::E_FAIL;
  ComPtr<host::IMessageConnection> connection = unknown.As<host::IMessageConnection>();
  if (!connection) return win::E_FAIL;
  host::BString dataUrl;
  // An item whose URL were set to nothing would lose its data link: no URL, no update.
  if (!host::ServiceUtilities::CreateServiceDataURL(portal.c_str(), itemId.c_str(), dataUrl.put(), nullptr) ||
      dataUrl.IsEmpty())
    return win::E_FAIL;
  ComPtr<host::IPropertySet> fields;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_PropertySet, &fields)) || !fields) return win::E_FAIL;
  HRESULT hr = fields->SetProperty(u"f", *host::Variant(u"json").get());
  if (win::SUCCEEDED(hr)) hr = fields->SetProperty(u"url", *host::Variant(dataUrl.ToString()).get());
  if (win::FAILED(hr)) return hr;

  // The portal text is used as given (it ends with its separator); every segment is encoded.
  std::u16string url = portal.u16() + u"sharing/rest/content/users/" + host::portal::EncodeUrlComponent(user.u16());
  if (!folderId.IsEmpty()) url += u"/" + host::portal::EncodeUrlComponent(folderId.u16());
  url += u"/items/" + host::portal::EncodeUrlComponent(itemId.u16()) + u"/update";
  host::BString request(url);
  ComPtr<host::IMessageResponse> response;
  return connection->SendRequest(request.get(), nullptr, fields.get(), response.put());
}

}  // namespace

HRESULT GetTargetPortalUser(Bundlewright& bundle, host::IPropertySet* options, win::BSTR* portalUrl,
                            win::BSTR* userName) {
  if (!options || !portalUrl || !userName) return win::E_FAIL;
  const host::String target = TextOption(options, u"TargetURL");
  const host::String wanted = TextOption(options, u"UserName");
  if (target.IsEmpty() || wanted.IsEmpty()) {
    *portalUrl = host::BString(u"").Detach();
    *userName = host::BString(u"").Detach();
    return win::S_FALSE;
  }

  ComPtr<host::IPortalSignIn> signIn;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_PortalSignIn, &signIn)) || !signIn) return win::E_FAIL;
  host::BString portal(target), signedIn, signInText;
  HRESULT hr = signIn->GetSignedInUser(portal.get(), signedIn.put(), signInText.put());
  if (win::SUCCEEDED(hr) && !signedIn.IsEmpty() && signedIn.ToString().EqualsNoCase(wanted.u16())) {
    *portalUrl = portal.Detach();
    *userName = signedIn.Detach();
    return win::S_OK;
  }
  if (bundle.sharingContextOn) {
    const char16_t* name = bundle.isSubService ? bundle.serviceName.c_str() : u"";
    bundle.sharingLogger.Log(name, 1, host::kSharingStatusFailure, kTargetUserMismatchCode, nullptr, true,
                             kTargetUserFunction);
  }
  return win::E_FAIL;
}

HRESULT UploadPackage(Bundlewright& bundle, host::IPropertySet* options, const UploadRequest& request) {
  if (request.showProgress) ShowProgressText(bundle.trackCancel.get(), IDS_UPLOADING_PACKAGE);
  WritePackagerLog(u"Starting upload to Terrix Online");
  ComPtr<host::IPortalUploader> uploader;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_PortalUploader, &uploader)) || !uploader)
    return bundle.CleanupOnError(win::E_FAIL);

  // The portal and user: the options' (checked), else the uploader's default portal.
  host::BString portal(u""), user;
  if (request.targetUser) {
    host::BString checkedPortal, checkedUser;
    if (win::FAILED(GetTargetPortalUser(bundle, options, checkedPortal.put(), checkedUser.put()))) return win::E_FAIL;
    portal = std::move(checkedPortal);
    user = std::move(checkedUser);
  }

  // The portal's limit. A limit that cannot be read leaves the decision to the upload itself.
  win::LONG limitCount = 0;
  win::LONGLONG limitBytes = 0;
  if (win::SUCCEEDED(uploader->GetUploadLimit(portal.get(), user.get(), nullptr, &limitCount, &limitBytes)) &&
      limitCount > 0) {
    uint64_t length = 0;
    if (host::File::GetLengthEx(bundle.packagePath.c_str(), &length) &&
        (limitBytes < 0 || length > static_cast<uint64_t>(limitBytes)))
      return bundle.CleanupOnError(E_PACKAGE_TOO_LARGE);
  }

  bundle.uploadResult = u"";
  const ItemDescription& d = bundle.itemDescription;
  host::BString summary(d.summary), description(request.withDescription ? d.description : host::String()),
      credits(d.accessInformation), tags(d.tags);
  host::BString file(bundle.packagePath.GetPathString()), folder(request.folderId);
  host::BString thumbnail = request.withThumbnail ? GetThumbnailPath(bundle) : host::BString();
  host::BString result, itemId;
  if (request.beforeUploadCall) request.beforeUploadCall();
  HRESULT hr = uploader->UploadItem(bundle.TransferCallback(), portal.get(), user.get(), nullptr, request.itemType,
                                    summary.get(), description.get(), credits.get(), tags.get(), file.get(),
                                    folder.get(), thumbnail.get(), request.xmin, request.ymin, request.xmax,
                                    request.ymax, win::VARIANT_TRUE, result.put(), itemId.put());
  if (result.get()) bundle.uploadResult = result;
  if (bundle.deletePackageFile) DeleteIfFile(bundle.packagePath);
  if (win::FAILED(hr)) {
    WritePackagerLog(u"Upload failed");
    if (request.uploadCallFailed) request.uploadCallFailed();
    return bundle.CleanupOnError(hr == win::E_FAIL ? E_PACKAGE_UPLOAD_FAILED : hr);
  }

  if (win::FAILED(bundle.WaitForPortalItemStatus(uploader.get(), portal.get(), user.get(), itemId.get()))) {
    WritePackagerLog(u"Upload failed while server processed package");
    return bundle.CleanupOnError(E_PACKAGE_UPLOAD_FAILED);
  }

  // The item is there: sharing and categories are extras whose failure does not undo it.
  host::BString groups(bundle.groupIDs);
  if (!request.shareOnlyWhenAsked || bundle.isPublic != 0 || !bundle.groupIDs.IsEmpty())
    uploader->ShareItem(portal.get(), user.get(), nullptr, itemId.get(), folder.get(), bundle.isPublic,
                        bundle.secondShareFlag, groups.get());
  host::portal::UpdateCategories(portal.c_str(), itemId.c_str(), bundle.categories.get());

  if (!itemId.IsEmpty() && options) options->SetProperty(u"PackageItemID", *host::Variant(itemId.ToString()).get());
  WritePackagerLog(u"Finished upload, deleted local package");
  return win::S_OK;
}

HRESULT UploadPackageItem(Bundlewright& bundle, win::BSTR portalUrl, win::BSTR packagePath, win::BSTR itemName,
                          win::BSTR folderName, win::BSTR summary, win::BSTR description, win::BSTR tags,
                          win::VARIANT_BOOL secondShareFlag, win::VARIANT_BOOL isPublic, win::BSTR groupIds,
                          win::BSTR* itemId) {
  if (win::SysStringLen(packagePath) == 0 || win::SysStringLen(itemName) == 0 || win::SysStringLen(summary) == 0 ||
      win::SysStringLen(tags) == 0)
    return win::E_INVALIDARG;
  if (!itemId) return win::E_POINTER;
  *itemId = nullptr;
  const host::FileSystemPath source(packagePath);
  if (!host::FileStat(source.c_str()).IsFile()) return win::E_FAIL;

  TemporaryCopy copy;
  HRESULT hr = copy.Make(source, itemName);
  if (win::FAILED(hr)) return hr;

  // The portal: the caller's, else the active one; and who is signed in there.
  ComPtr<host::IPortalSignIn> signIn;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_PortalSignIn, &signIn)) || !signIn) return win::E_FAIL;
  host::BString portal(portalUrl);
  if (portal.IsEmpty()) {
    signIn->GetActivePortalUrl(portal.put());
    if (portal.IsEmpty()) return win::E_FAIL;
  }
  host::BString user, signInText;
  hr = signIn->GetSignedInUser(portal.get(), user.put(), signInText.put());
  if (win::FAILED(hr)) return hr;

  ComPtr<host::IPortalUploader> uploader;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_PortalUploader, &uploader)) || !uploader) return win::E_FAIL;
  win::LONG limitCount = 0;
  win::LONGLONG limitBytes = 0;
  hr = uploader->GetUploadLimit(portal.get(), user.get(), signInText.get(), &limitCount, &limitBytes);
  if (win::FAILED(hr)) return hr;
  if (limitCount > 0) {
    uint64_t length = 0;
    if (host::File::GetLengthEx(copy.Path().c_str(), &length) &&
        (limitBytes < 0 || length > static_cast<uint64_t>(limitBytes)))
      return win::E_FAIL;
  }

  host::BString folderId;  // NULL: the user's root
  if (win::SysStringLen(folderName) > 0 && win::FAILED(FindFolderId(host::String(folderName), &folderId)))
    return win::E_FAIL;

  host::BString file(copy.Path().GetPathString()), result, newId;
  hr = uploader->UploadItem(nullptr, portal.get(), user.get(), signInText.get(), kPortalUploadedPackage, summary,
                            description, nullptr, tags, file.get(), folderId.get(), nullptr, 0, 0, 0, 0,
                            win::VARIANT_FALSE, result.put(), newId.put());
  if (win::FAILED(hr)) return hr;
  *itemId = newId.get() ? newId.Copy() : nullptr;
  if (newId.get() && !*itemId) return win::E_OUTOFMEMORY;

  hr = WaitForItem(uploader.get(), portal.get(), user.get(), signInText.get(), newId.get());
  if (win::FAILED(hr)) return hr;

  hr = SetItemDataUrl(portal.ToString(), user.ToString(), folderId.ToString(), newId.ToString());
  if (win::FAILED(hr)) return hr;
  hr = uploader->ShareItem(portal.get(), user.get(), signInText.get(), newId.get(), folderId.get(), isPublic,
                           secondShareFlag, groupIds);
  host::portal::UpdateCategories(portal.c_str(), newId.c_str(), bundle.categories.get());
  return hr;
}

}  // namespace kest
