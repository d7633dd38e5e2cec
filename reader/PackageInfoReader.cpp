/*
 * Gets at the descriptive files of a package and parses them. ReadPackageInfo chooses the source
 * by extension, downloads a package that is not on disk, sniffs it, has
 * ExtractEntryToPrivateFolder copy out the item file, and passes that to FetchPkinfo. Item
 * descriptions take a separate path: the caller gets a copy through ExtractEntryToTempFile and
 * gives it to ReadItemInfo, which parses XML or JSON by a flag in the shared state. The extraction
 * functions use S_FALSE for an entry that cannot be taken and failure codes for trouble such as a
 * full disk, so callers must compare with S_OK and not just test for failure.
 */
#include "reader/PackageInfoReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "archive/C7ZipReader.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/MemoryStream.h"
#include "host/objects/json/JSON.h"
#include "host/portal/HttpConnectionWinInetEx.h"
#include "host/portal/Url.h"
#include "iteminfo/ItemInfo.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"
#include "reader/PackageCache.h"
#include "reader/PackageKinds.h"
#include "reader/ReaderFiles.h"
#include "reader/ReaderXml.h"
#include "reader/SignedUrl.h"

namespace kest {
namespace {

// A whole decimal 64-bit integer (blanks around it allowed).
bool ParseInt64(const host::String& text, int64_t* value) {
  std::string digits = win::ToUtf8(host::String(text).Trim().u16());
  if (digits.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise reject a good number.
  errno = 0;
  long long parsed = std::strtoll(digits.c_str(), &end, 10);
  // Text left after the digits, as in "12ab", makes the whole value invalid, and *value is then
  // not written.
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// Null and anything ParseHttpUrl refuses count as no URL.
bool IsHttpUrl(const char16_t* text) {
  host::portal::UrlParts parts;
  return text && host::portal::ParseHttpUrl(text, &parts);
}

// A new empty file in the user's temporary folder, named by the platform after prefix.
host::String NewTempFile(const char16_t* prefix) {
  char16_t name[win::MAX_PATH] = {};
  const std::u16string folder = win::TempFolder();
  // The 0 lets the platform choose a unique name and create the file at once, which reserves the
  // name.
  if (folder.empty() || win::GetTempFileNameW(folder.c_str(), prefix, 0, name) == 0) return host::String();
  return host::String(name);
}

// Private folders of reads in the temporary folder; each records its owner.
constexpr const char16_t* kReadFolderPrefix = u"kest-read-";

// A new private folder for one read. What killed reads left goes first. "" with the last error
// set when it cannot be made.
host::String NewReadFolder() {
  const std::u16string temp = win::TempFolder();
  if (temp.empty()) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return host::String();
  }
  RemoveOrphans(temp, kReadFolderPrefix);
  return CreateOwnedFolder(temp, kReadFolderPrefix);
}

win::HRESULT LastErrorResult() {
  const win::DWORD error = win::GetLastError();
  // An error code of 0 would convert to S_OK and make a failure look like success, so it becomes
  // E_FAIL.
  return error ? win::HRESULT_FROM_WIN32(error) : win::E_FAIL;
}

// Writes bytes into a new file; S_OK or the disk's code.
win::HRESULT WriteNewFile(const host::String& path, const std::string& bytes) {
  // CREATE_NEW fails when the name is already taken, so an existing file is never overwritten, and
  // share mode 0 keeps others out while it is written.
  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                      win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return LastErrorResult();
  size_t done = 0;
  while (done < bytes.size()) {
    win::DWORD written = 0;
    // At most 1 MiB per call, so the size always fits a DWORD. A file of 2.5 MiB takes at least
    // three writes, and the loop also copes with writes that come up short.
    const win::DWORD chunk = static_cast<win::DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!win::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      // Taken before CloseHandle, which may change the last error. A write of zero bytes also ends
      // here, since the loop would otherwise never finish.
      win::HRESULT hr = LastErrorResult();
      win::CloseHandle(file);
      return hr;
    }
    done += written;
  }
  // Closing can report a failed write as well, so its result counts.
  if (!win::CloseHandle(file)) return LastErrorResult();
  return win::S_OK;
}

// Downloads a package URL for reading its item file; the relay hears the transfer when the
// state has a client to tell. S_OK, the disk's code when the temporary folder is full, or E_FAIL.
win::HRESULT DownloadForReading(PackageHelperState& state, const char16_t* url, const host::String& target) {
  std::u16string signedUrl;
  if (win::FAILED(MakeSignedUrl(url, &signedUrl))) return win::E_FAIL;
  // The state itself is the callback, and only when it has someone to forward to; otherwise the
  // transfer runs unreported.
  host::CWinInetInternetFileCallback* callback = state.wrappedCallback ? &state : nullptr;
  host::HttpConnectionWinInetEx connection;
  host::HttpConnectionWinInetEx::Response response;
  int result = connection.Download(signedUrl.c_str(), target.c_str(), callback, 0, &response);
  // A completed transfer is not enough: an error page also completes, so the status must be 200 to
  // 299 and the target must exist as a regular file.
  bool ok = result == host::HttpConnectionWinInetEx::kCompleted && response.status >= 200 && response.status < 300 &&
            IsRegularFile(target.c_str());
  // The client hears the final result, which is a failure if it asked to stop. With a client,
  // success also depends on the state's view after this call.
  if (callback) state.OnFinish(ok && state.ContinueFlag());
  if (ok && (!callback || state.IsCompleted())) return win::S_OK;
  return response.systemError == win::ERROR_DISK_FULL ? win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL) : win::E_FAIL;
}

}  // namespace

// Walks the children of the root element once and matches names without regard to case. Values go
// straight into *info, and with fill into the state, so a call that returns false may already have
// changed both. When an element is repeated, the last usable value wins.
bool FetchPkinfo(PackageHelperState& state, const char16_t* source, bool fill, PackageInfo* info) {
  info->name = u"missing name";
  if (!source || !*source) return false;
  host::String file;
  // An existing local file is preferred; anything else is looked up as a URL through the item-file
  // cache.
  if (win::PathFileExistsW(source))
    file = source;
  else if (!FetchCachedPkinfo(source, &file))
    return false;
  win::ComPtr<host::IXMLDOMDocument> document = LoadXmlFile(file.c_str(), true);
  if (!document) return false;
  win::ComPtr<host::IXMLDOMElement> root;
  if (document->get_documentElement(root.put()) != win::S_OK || !root) return false;

  bool any = false;
  win::ComPtr<host::IXMLDOMNode> child;
  root->get_firstChild(child.put());
  while (child) {
    const host::String name = NodeName(child.get());
    host::String value;
    const bool hasValue = FirstChildValue(child.get(), &value);
    if (name.EqualsNoCase(u"id") || name.EqualsNoCase(u"name")) {
      // An empty id or name rejects the whole file, while other elements without a value are
      // merely skipped.
      if (!hasValue || value.IsEmpty()) return false;
      if (name.EqualsNoCase(u"id")) {
        info->id = value;
        if (fill) state.itemId = value;
      } else {
        info->name = value;
      }
      any = true;
    } else if (hasValue) {
      if (name.EqualsNoCase(u"size")) {
        int64_t size = 0;
        if (ParseInt64(value, &size)) {
          info->size = size;
          any = true;
        }
      } else if (name.EqualsNoCase(u"created")) {
        // Milliseconds in the file, seconds here; a text that is no integer counts as none.
        int64_t milliseconds = 0;
        // The range is checked after the division, so the cast cannot lose bits: 1500000000000
        // becomes 1500000000, while 2147483648000 would give 2147483648, one above INT32_MAX, and
        // is ignored.
        if (ParseInt64(value, &milliseconds) && milliseconds / 1000 >= INT32_MIN && milliseconds / 1000 <= INT32_MAX) {
          info->created = static_cast<int32_t>(milliseconds / 1000);
          if (fill) state.created = info->created;
          any = true;
        }
      } else if (name.EqualsNoCase(u"type")) {
        info->type = value;
        any = true;
      } else if (name.EqualsNoCase(u"packagelocation")) {
        info->packageLocation = value;
        any = true;
      } else if (name.EqualsNoCase(u"pkinfolocation")) {
        info->pkinfoLocation = value;
        if (fill) state.pkinfoLocation = value;
        any = true;
      } else if (name.EqualsNoCase(u"version")) {
        info->version = value;
        if (fill) state.packageVersion = value;
        any = true;
      }
    }
    // The sibling is fetched while child still holds the current node; the assignment then moves
    // the walk on.
    win::ComPtr<host::IXMLDOMNode> next;
    child->get_nextSibling(next.put());
    child = next;
  }
  return any;
}

win::HRESULT SniffArchiveFormat(PackageHelperState& state, const char16_t* path) {
  // Reset first, so a folder, a missing file or a failed read does not keep the format of an
  // earlier package.
  state.archiveFormat = 0;
  if (!path || !*path || IsFolder(path)) return win::S_OK;
  win::HANDLE file =
      win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, nullptr);
  // Not being able to open the file is no error here; the caller sees S_OK with format 0 and has
  // to check the format as well.
  if (file == win::INVALID_HANDLE_VALUE) return win::S_OK;
  unsigned char head[2] = {0, 0};
  win::DWORD read = 0;
  bool ok = win::ReadFile(file, head, 2, &read, nullptr) && read == 2;
  win::CloseHandle(file);
  if (!ok) return win::E_FAIL;
  // Changes only the letters a to z, so the digit 7 passes unchanged and "pk" matches like "PK".
  auto upper = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; };
  if ((upper(head[0]) == 'P' && upper(head[1]) == 'K') || (upper(head[0]) == '7' && upper(head[1]) == 'Z'))
    state.archiveFormat = kArchiveFormatArchive;
  return state.archiveFormat == kArchiveFormatArchive ? win::S_OK : win::E_FAIL;
}

// With a limit, the entry is extracted to memory, checked, and written out under its bare file
// name. Without one, the library extracts it to disk directly. *extracted is filled in only on
// success.
win::HRESULT ExtractEntryToPrivateFolder(const char16_t* archive, const char16_t* entry, const char16_t* fallback,
                                         uint64_t maxBytes, ExtractedEntry* extracted, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  kestSevenZip::C7ZipReader reader;
  win::HRESULT hr = reader.Initialize(nullptr);
  if (win::FAILED(hr)) return hr;
  host::BString path(archive);
  if (reader.Open(path) != win::S_OK) return win::S_FALSE;
  const char16_t* name = nullptr;
  if (reader.ContainsItem(entry))
    name = entry;
  else if (fallback && reader.ContainsItem(fallback))
    name = fallback;
  if (!name) return win::S_FALSE;

  const int index = reader.FindItemIndex(name);
  std::string bytes;
  if (maxBytes > 0) {
    // Judged by the size the archive gives, which also bounds what the library extracts.
    uint64_t size = 0;
    // An entry with no index or no readable size is refused as well, because its size cannot be
    // judged. tooLarge is set whenever the index was found, so an unreadable size is reported the
    // same way as an excessive one.
    if (index < 0 || reader.GetItemSize(static_cast<uint32_t>(index), &size) != win::S_OK || size > maxBytes) {
      if (tooLarge) *tooLarge = index >= 0;
      return win::S_FALSE;
    }
    win::ComPtr<win::IStream> memory;
    if (win::FAILED(host::CreateMemoryStream(memory.put())) || !memory) return win::E_OUTOFMEMORY;
    host::BString itemPath;
    // The size is checked again on the bytes received, since the first check relied on what the
    // archive states.
    if (reader.ExtractItemToStream(static_cast<uint32_t>(index), memory.get(), itemPath.put()) != win::S_OK ||
        win::FAILED(host::GetStreamBytes(memory.get(), &bytes)) || bytes.size() > maxBytes)
      return win::S_FALSE;
  }

  // A folder of this call alone: nothing another reader extracts can meet it.
  ScopedRemoval made(NewReadFolder());
  if (made.Path().IsEmpty()) return LastErrorResult();
  std::u16string file;
  if (maxBytes > 0) {
    // Only the last part of the entry name is used, so "kestinfo/item.pkinfo" is written as
    // "item.pkinfo" directly in the folder.
    const host::String leaf = host::FileSystemPath(name).GetFileName();
    file = host::FileSystemPath(made.Path()).Joined(leaf.u16()).GetPathString().u16();
    hr = WriteNewFile(file, bytes);
    if (win::FAILED(hr)) return hr;
  } else {
    if (reader.ExtractFile(name, made.Path().c_str()) != win::S_OK) return win::S_FALSE;
    // The archive may spell the entry in another case than the name asked for, so the extracted
    // file is searched for without regard to case.
    file = win::FindPathIgnoringCase(host::FileSystemPath(made.Path()).Joined(name).c_str());
    if (file.empty() || !IsRegularFile(file.c_str())) return win::S_FALSE;
  }
  extracted->folder = made.Path();
  extracted->file = file;
  extracted->entry = name;
  // From here on the folder belongs to the caller.
  made.Release();
  return win::S_OK;
}

win::HRESULT ExtractEntryToTempFile(const char16_t* archive, const char16_t* entry, const char16_t* fallback,
                                    uint64_t maxBytes, const char16_t* prefix, host::String* file,
                                    host::String* entryTaken) {
  ExtractedEntry extracted;
  win::HRESULT hr = ExtractEntryToPrivateFolder(archive, entry, fallback, maxBytes, &extracted);
  // Passes S_FALSE on as well, leaving *file unwritten.
  if (hr != win::S_OK) return hr;
  // The folder goes on every exit; after a successful move only the emptied folder is left to
  // remove.
  ScopedRemoval removal(extracted.folder);
  host::String target = NewTempFile(prefix);
  if (target.IsEmpty()) return LastErrorResult();
  // The platform made the file: replacing it keeps the name ours.
  if (!win::MoveFileExW(extracted.file.c_str(), target.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    // The error is saved before the delete can replace it. The delete removes the empty file that
    // NewTempFile made, so a failed move leaves nothing behind.
    hr = LastErrorResult();
    win::DeleteFileW(target.c_str());
    return hr;
  }
  *file = target;
  if (entryTaken) *entryTaken = extracted.entry;
  return win::S_OK;
}

win::HRESULT ReadPackageInfo(PackageHelperState& state, const char16_t* path, bool fill, PackageInfo* info) {
  if (!path || !*path) return win::E_INVALIDARG;
  const std::u16string extension = ExtensionOf(path);
  host::String itemFile;
  // Both removals are declared at function level because the files must outlast the blocks below
  // and still exist when FetchPkinfo reads them.
  ScopedRemoval extractedItemFile;
  ScopedRemoval downloadedPackage;
  bool itemFileUrl = false;

  if (IsPkinfoExtension(extension)) {
    itemFile = path;
    // An item file on the portal is read through the item-file cache.
    itemFileUrl = !win::PathFileExistsW(path) && IsHttpUrl(path);
  } else if (IsPackageExtension(extension)) {
    host::String package = path;
    if (!win::PathFileExistsW(path)) {
      downloadedPackage.Reset(NewReadFolder());
      if (downloadedPackage.Path().IsEmpty()) return LastErrorResult();
      package = host::FileSystemPath(downloadedPackage.Path()).Joined(u"package").GetPathString();
      win::HRESULT hr = DownloadForReading(state, path, package);
      if (win::FAILED(hr)) return hr;
    }
    // Only S_OK with the archive format leads to extraction. A folder with a package extension
    // also gives S_OK, but leaves itemFile empty and ends as E_INVALIDARG below.
    win::HRESULT hr = SniffArchiveFormat(state, package.c_str());
    if (win::FAILED(hr)) return hr;
    if (state.archiveFormat == kArchiveFormatArchive) {
      // Read where it was extracted, in a private folder that goes when the read is done.
      ExtractedEntry extracted;
      bool tooLarge = false;
      hr = ExtractEntryToPrivateFolder(package.c_str(), kPkinfoEntry, nullptr, kMaxItemFileBytes, &extracted,
                                       &tooLarge);
      if (win::FAILED(hr)) return hr;
      // Tested before the S_OK case because a refused entry comes back as S_FALSE, which would
      // otherwise look like a package without an item file.
      if (tooLarge) return win::E_FAIL;
      if (hr == win::S_OK) {
        itemFile = extracted.file;
        extractedItemFile.Reset(extracted.folder);
      }
    }
  } else {
    return win::E_INVALIDARG;
  }
  // A URL is exempt from the existence check, because FetchPkinfo resolves it through the cache.
  if (itemFile.IsEmpty() || (!itemFileUrl && !win::PathFileExistsW(itemFile.c_str()))) return win::E_INVALIDARG;

  // Parsed into a local first, so the caller's *info stays unchanged when parsing fails. With
  // fill, the state can still have changed.
  PackageInfo read;
  if (!FetchPkinfo(state, itemFile.c_str(), fill, &read)) return win::E_FAIL;
  *info = read;
  return win::S_OK;
}

// The JSON form supplies only summary, description and tags; the other two texts keep what the
// caller had in them.
bool ReadItemInfo(PackageHelperState& state, const char16_t* path, ItemInfoTexts* texts) {
  if (!path || !win::PathFileExistsW(path)) return false;
  if (state.itemInfoIsJson) {
    uint64_t bytes = 0;
    // The size is checked here too, so the limit also holds for a file that was not extracted
    // under it.
    if (!host::File::GetLengthEx(path, &bytes) || bytes > kMaxItemFileBytes) return false;
    host::BString file(path);
    win::ComPtr<host::IJSONObject> json;
    if (win::FAILED(LoadJSONFile(file, json.put())) || !json) return false;
    // Tries the key as a string, then as an array. A key that is neither leaves its text
    // unchanged.
    auto text = [&](const char16_t* key, host::String* out) {
      host::BString value;
      if (json->GetString(key, value.put()) == win::S_OK) {
        *out = value.ToString();
        return;
      }
      // The item description's mirror keeps the tags as an array of texts.
      win::ComPtr<host::IJSONArray> array;
      if (json->GetArray(key, array.put()) != win::S_OK || !array) return;
      win::LONG count = 0;
      array->get_Count(&count);
      host::String joined;
      for (win::LONG i = 0; i < count; ++i) {
        host::BString piece;
        // Elements that are not strings are skipped, and the comma is added only after earlier
        // text, so ["a", 5, "b"] becomes "a,b".
        if (array->GetString(i, piece.put()) != win::S_OK) continue;
        if (!joined.IsEmpty()) joined += u",";
        joined += piece.view();
      }
      *out = joined;
    };
    text(u"summary", &texts->summary);
    text(u"description", &texts->description);
    text(u"tags", &texts->tags);
    return true;
  }

  win::ComPtr<host::IXMLDOMDocument> document = LoadXmlFile(path, true);
  if (!document) return false;
  win::ComPtr<host::IXMLDOMElement> root;
  if (document->get_documentElement(root.put()) != win::S_OK || !root) return false;
  win::ComPtr<host::IXMLDOMNode> child;
  root->get_firstChild(child.put());
  while (child) {
    const host::String name = NodeName(child.get());
    host::String* target = nullptr;
    if (name.EqualsNoCase(u"snippet"))
      target = &texts->summary;
    else if (name.EqualsNoCase(u"description"))
      target = &texts->description;
    else if (name.EqualsNoCase(u"accessinformation"))
      target = &texts->accessInformation;
    else if (name.EqualsNoCase(u"licenseinfo"))
      target = &texts->licenseInfo;
    else if (name.EqualsNoCase(u"tags"))
      target = &texts->tags;
    // A known element without a value clears its text, and a repeated element replaces the earlier
    // one. The result is true even when no known element was found.
    if (target) {
      host::String value;
      FirstChildValue(child.get(), &value);
      *target = value;
    }
    win::ComPtr<host::IXMLDOMNode> next;
    child->get_nextSibling(next.put());
    child = next;
  }
  return true;
}

}  // namespace kest
