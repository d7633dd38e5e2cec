/*
 * Answers the host's COM calls about packages, handing most of the work to free functions that
 * share one PackageHelperState. UnpackPackage runs with that state, and the getters then copy its
 * results out as strings and numbers. GetPackageProperty needs no unpack before it: it divides the
 * property ids between the package's item file and its item description, reads the one it needs,
 * and remembers the last item file read. FinalConstruct has to succeed first, because the other
 * methods use state_ without checking it.
 */
#include "reader/PackageHelperX.h"

#include <new>

#include "host/baldrin/BString.h"
#include "platform/fileapi.h"
#include "platform/oleauto.h"
#include "platform/system.h"
#include "reader/PackageCache.h"
#include "reader/PackageInfoReader.h"
#include "reader/PackageKinds.h"
#include "reader/ReaderFiles.h"
#include "reader/Unpack.h"

namespace kest {
namespace {

constexpr const char16_t* kDefaultPackageVersion = u"9.3.1";
constexpr const char16_t* kDefaultPackageType = u"Layer Package";

// No C++ exception crosses a COM boundary.
template <class F>
win::HRESULT Guarded(F&& body) noexcept {
  // The body's own HRESULT passes through unchanged; exhausted memory keeps a code of its own, and
  // other exceptions become E_UNEXPECTED.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  } catch (...) {
    return win::E_UNEXPECTED;
  }
}

win::HRESULT CopyText(const host::String& text, win::BSTR* out) {
  if (!out) return win::E_POINTER;
  *out = text.AllocSysString();
  return *out ? win::S_OK : win::E_OUTOFMEMORY;
}

// Overwrites the variant without clearing it, so it must own nothing on entry. The type is set
// only once the copy exists, so a failed allocation leaves the variant as it was.
win::HRESULT SetText(win::VARIANT* value, const host::String& text) {
  win::BSTR copy = text.AllocSysString();
  if (!copy) return win::E_OUTOFMEMORY;
  value->vt = win::VT_BSTR;
  value->bstrVal = copy;
  return win::S_OK;
}

}  // namespace

win::HRESULT PackageHelperX::FinalConstruct() {
  // The nothrow form gives a null pointer instead of an exception, which the next line turns into
  // an HRESULT.
  state_.reset(new (std::nothrow) PackageHelperState());
  return state_ ? win::S_OK : win::E_OUTOFMEMORY;
}

win::HRESULT PackageHelperX::GetPackageKind(win::BSTR path, win::LONG* kind) {
  if (!kind) return win::E_POINTER;
  // A null path counts as an empty one. The length comes from the BSTR itself, not from a search
  // for the terminator.
  return Guarded([&] {
    *kind = PackageKindOf(path ? std::u16string_view(path, win::SysStringLen(path)) : std::u16string_view());
    return win::S_OK;
  });
}

win::HRESULT PackageHelperX::UnpackPackage(win::BSTR path, win::BSTR fallbackItemId,
                                           host::IPvnlInternetFileCallbackX* callback, win::LONG* reserved,
                                           win::BSTR* folder, win::LONG* mainFileCount) {
  if (!folder || !mainFileCount) return win::E_POINTER;
  // Kept so that the caller finds its own value in *reserved afterwards, whatever the unpacking
  // wrote there.
  const win::LONG passedThrough = reserved ? *reserved : 0;
  state_->BeginCall();
  client_ = callback;
  // The state gets a plain pointer, so this reference keeps the interface alive for the call. A
  // client without IUnpackProgress is still accepted; extractionClient is then null.
  win::ComPtr<IUnpackProgress> extraction;
  if (callback) callback->QueryInterface(IID_IUnpackProgress, extraction.put_void());
  state_->extractionClient = extraction.get();
  win::HRESULT hr = Guarded([&] {
    // Passes this object instead of the client, so transfer events arrive at OnStart, OnProgress
    // and OnFinish below, which forward them to client_.
    return UnpackPackageImpl(*state_, path, u"", fallbackItemId ? fallbackItemId : u"", callback ? this : nullptr,
                             reserved, folder, mainFileCount);
  });
  // Guarded lets no exception out, so these resets run after failures too. Without them the state
  // would keep pointers to a client that may be gone by the next call.
  client_ = nullptr;
  state_->wrappedCallback = nullptr;
  state_->extractionClient = nullptr;
  if (reserved) *reserved = passedThrough;
  return hr;
}

win::HRESULT PackageHelperX::Reserved5() { return win::S_OK; }

win::HRESULT PackageHelperX::GetMainFile(win::LONG index, win::BSTR* path) {
  // Valid indexes run from 0 to mainFiles.size() - 1, so with no main files every index is
  // refused.
  if (index < 0 || static_cast<size_t>(index) >= state_->mainFiles.size()) return win::E_INVALIDARG;
  return CopyText(state_->mainFiles[static_cast<size_t>(index)], path);
}

win::HRESULT PackageHelperX::get_PkinfoLocation(win::BSTR* location) {
  return CopyText(state_->pkinfoLocation, location);
}

win::HRESULT PackageHelperX::get_ItemId(win::BSTR* itemId) { return CopyText(state_->itemId, itemId); }

win::HRESULT PackageHelperX::get_PackageVersion(win::BSTR* version) {
  return CopyText(state_->packageVersion.IsEmpty() ? host::String(kDefaultPackageVersion) : state_->packageVersion,
                  version);
}

win::HRESULT PackageHelperX::get_PackageCreated(win::LONG* created) {
  if (!created) return win::E_POINTER;
  *created = state_->created;
  return win::S_OK;
}

win::HRESULT PackageHelperX::get_CurrentVersion(win::BSTR* version) {
  return CopyText(state_->currentVersion, version);
}

// Compares the number before the first separator with 11: "11.2" gives true, while the default
// "9.3.1" gives 9 and so false.
win::HRESULT PackageHelperX::IsVersion11OrLater(win::VARIANT_BOOL* result) {
  if (!result) return win::E_POINTER;
  *result = win::VARIANT_FALSE;
  const host::String version =
      state_->packageVersion.IsEmpty() ? host::String(kDefaultPackageVersion) : state_->packageVersion;
  // A comma counts only when there is no dot. Text with neither gives S_FALSE and leaves the
  // result false.
  int32_t cut = version.Find(u'.');
  if (cut < 0) cut = version.Find(u',');
  if (cut < 0) return win::S_FALSE;
  int64_t major = 0;
  // Stops at the first character that is not a digit, or once the number reaches a million, so a
  // long run of digits cannot overflow it.
  for (int32_t i = 0; i < cut && version[i] >= u'0' && version[i] <= u'9' && major < 1000000; ++i)
    major = major * 10 + (version[i] - u'0');
  if (major >= 11) *result = win::VARIANT_TRUE;
  return win::S_OK;
}

win::HRESULT PackageHelperX::GetPackageProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value) {
  if (!value) return win::E_POINTER;
  // Releases what the caller's variant held, so it must be initialised. It also means that a
  // failed call leaves it empty.
  win::VariantClear(value);
  state_->BeginCall();
  return Guarded([&] {
    // Ids 9 to 15 come from the item description or the thumbnail. The rest go to PackageProperty,
    // which refuses unknown ids only after the package has been read.
    return propertyId >= 9 && propertyId <= 15 ? ItemDescriptionProperty(path, propertyId, value)
                                               : PackageProperty(path, propertyId, value);
  });
}

win::HRESULT PackageHelperX::PackageProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value) {
  PackageInfo info;
  const std::u16string file = path ? std::u16string(path, win::SysStringLen(path)) : std::u16string();
  FileIdentity identity;
  // A path that exists but gives no identity is neither local nor remote, so it is read anew each
  // time.
  const bool local = GetFileIdentity(path, &identity);
  const bool remote = !local && !file.empty() && !win::PathFileExistsW(path);
  const int64_t now = win::UnixTimeNow();
  bool remembered = false;
  // With a memo taken at second 1000, a URL is answered from it up to second 1060. A clock set
  // back before 1000 also forces a new read.
  if (lastRead_ && lastRead_->path == file) {
    if (local)
      remembered = !lastRead_->url && lastRead_->identity == identity;
    else
      remembered = remote && lastRead_->url && now >= lastRead_->readAt &&
                   now - lastRead_->readAt <= kUrlReadMemoSeconds;
  }
  if (remembered) {
    // Answering from the memo skips the sniffing, so the archive format it would have recorded is
    // put back by hand.
    info = lastRead_->info;
    state_->archiveFormat = lastRead_->archiveFormat;
  } else {
    // Dropped before the read, so a failed read leaves no memo behind. Passing false for fill
    // keeps the item fields of the last unpack untouched.
    lastRead_.reset();
    win::HRESULT hr = ReadPackageInfo(*state_, path, false, &info);
    if (win::FAILED(hr)) return hr;
    // Only a file that was the same before and after the read may be remembered.
    FileIdentity after;
    if (local && GetFileIdentity(path, &after) && after == identity)
      lastRead_ = ReadMemo{file, false, 0, identity, info, state_->archiveFormat};
    else if (remote)
      lastRead_ = ReadMemo{file, true, now, FileIdentity{}, info, state_->archiveFormat};
  }
  switch (propertyId) {
    case 0:
      return SetText(value, info.id);
    case 1:
      return SetText(value, info.version.IsEmpty() ? host::String(kDefaultPackageVersion) : info.version);
    case 2:
      return SetText(value, info.pkinfoLocation);
    case 3:
      value->vt = win::VT_I4;
      value->lVal = info.created;
      return win::S_OK;
    case 4:
      return SetText(value, info.name);
    case 5:
      return SetText(value, info.type.IsEmpty() ? host::String(kDefaultPackageType) : info.type);
    case 6:
      value->vt = win::VT_I8;
      value->llVal = info.size;
      return win::S_OK;
    case 7: {
      int32_t created = info.created;
      host::String location;
      // A cache record counts only while its file still exists. Otherwise the call succeeds with
      // an empty variant.
      if (FindPackageCacheInfo(*state_, info.name.u16(), info.id.u16(), &created, &location) &&
          win::PathFileExistsW(location.c_str()))
        return SetText(value, location);
      return win::S_OK;
    }
    case 8:
      return SetText(value, info.packageLocation);
    default:
      return win::E_INVALIDARG;
  }
}

win::HRESULT PackageHelperX::ItemDescriptionProperty(win::BSTR path, win::LONG propertyId, win::VARIANT* value) {
  if (!path || !IsPackageExtension(ExtensionOf(path)) || !win::PathFileExistsW(path)) return win::E_INVALIDARG;
  // A file that is no archive fails here. A folder passes with format 0, and then no item
  // description is extracted.
  win::HRESULT hr = SniffArchiveFormat(*state_, path);
  if (win::FAILED(hr)) return hr;

  const bool thumbnail = propertyId == 15;
  host::String file;
  bool extracted = false;
  if (thumbnail || state_->archiveFormat == kArchiveFormatArchive) {
    host::String entry;
    // The item description is parsed here and kept small; a thumbnail goes to the caller as it is.
    hr = ExtractEntryToTempFile(path, thumbnail ? kThumbnailEntry : kItemInfoEntry,
                                thumbnail ? kThumbnailRootEntry : kItemInfoJsonEntry, thumbnail ? 0 : kMaxItemFileBytes,
                                thumbnail ? u"thumbnail" : u"iteminfo", &file, &entry);
    if (win::FAILED(hr)) return hr;
    // S_FALSE means the entry could not be taken: file stays empty, so ids 14 and 15 return empty
    // text and ids 9 to 13 fail in ReadItemInfo.
    extracted = hr == win::S_OK;
    if (extracted && entry.ContainsNoCase(u".json")) state_->itemInfoIsJson = true;
  }
  // The caller owns the copy it is given.
  if (propertyId >= 14) return SetText(value, file);

  // Created only after ids 14 and 15 have returned, so their copies survive, while the copy parsed
  // for ids 9 to 13 is deleted on return.
  ScopedRemoval removal(extracted ? file : host::String());
  ItemInfoTexts texts;
  if (!ReadItemInfo(*state_, file.c_str(), &texts)) return win::E_FAIL;
  switch (propertyId) {
    case 9:
      return SetText(value, texts.summary);
    case 10:
      return SetText(value, texts.description);
    case 11:
      return SetText(value, texts.accessInformation);
    case 12:
      return SetText(value, texts.licenseInfo);
    // Only id 13 gets here.
    default:
      return SetText(value, texts.tags);
  }
}

win::HRESULT PackageHelperX::SafeExtract(win::BSTR archivePath, win::BSTR destinationFolder) {
  // Does not touch state_, so the results of the last unpack stay readable.
  return Guarded([&] { return SafeExtractArchive(archivePath, destinationFolder); });
}

int PackageHelperX::OnStart(win::LONGLONG, win::LONGLONG, win::LONGLONG) {
  if (client_) client_->OnStart();
  return 0;
}

int PackageHelperX::OnFinish(bool ok) {
  if (client_) client_->OnFinish(ok ? win::VARIANT_TRUE : win::VARIANT_FALSE);
  return 0;
}

int PackageHelperX::OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                               bool* keepGoing) {
  if (!client_) return 0;
  // Preset to true for a client that does not write it. Only VARIANT_TRUE itself continues the
  // download.
  win::VARIANT_BOOL goOn = win::VARIANT_TRUE;
  client_->OnProgress(doneBytes, secondsLeft, bytesPerSecond, &goOn);
  if (keepGoing) *keepGoing = goOn == win::VARIANT_TRUE;
  return 0;
}

}  // namespace kest
