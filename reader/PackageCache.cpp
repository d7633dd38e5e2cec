/*
 * Maps item URLs and package name/id pairs to places below one per-user cache root, and finds what
 * is already there. For a URL, the signed form drives the transfer while the plain form is encoded
 * into the folder path; a finished download then replaces the stored copy by a rename. For a
 * package, the record of an earlier unpack can be looked up, a folder name built, and the release
 * folder inside the unpacked files chosen. Names and ids are repaired before they become part of a
 * file name.
 */
#include "reader/PackageCache.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/KestOSDir.h"
#include "host/portal/HttpConnectionWinInetEx.h"
#include "platform/fileapi.h"
#include "platform/text.h"
#include "reader/Md5.h"
#include "reader/ReaderFiles.h"
#include "reader/ReaderXml.h"
#include "reader/SignedUrl.h"

namespace kest {

// A character's index is its 6-bit value, so a change of order would move the folders of copies
// already cached.
const std::u16string kFileSafeAlphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";

namespace {

// Changing this length changes the folder levels, and copies cached before would no longer be
// found.
constexpr size_t kCachePieceChars = 40;

// The release table of the reader: release text and folder tag, rows 0 to 31.
struct ReleaseRow {
  const char16_t* release;
  const char16_t* tag;
};
// Several releases share a tag, and row 0 has an empty tag that stands for the package folder
// itself. FindVersionedSubfolder walks the rows from the last to the first, so they must stay in
// ascending order with row 0 first.
constexpr ReleaseRow kReleases[32] = {
    {u"", u""},         {u"10.0", u"v10"},  {u"10.1", u"v101"}, {u"10.3", u"v103"}, {u"10.4", u"v104"},
    {u"10.5", u"v105"}, {u"10.6", u"v106"}, {u"10.7", u"v107"}, {u"10.8", u"v108"}, {u"11.0", u"p1"},
    {u"11.1", u"p11"},  {u"11.2", u"p12"},  {u"11.3", u"p13"},  {u"11.4", u"p14"},  {u"12.0", u"p20"},
    {u"12.1", u"p20"},  {u"12.2", u"p20"},  {u"12.3", u"p20"},  {u"12.4", u"p20"},  {u"12.5", u"p20"},
    {u"12.6", u"p20"},  {u"12.7", u"p20"},  {u"12.8", u"p20"},  {u"12.9", u"p20"},  {u"13.0", u"p30"},
    {u"13.1", u"p30"},  {u"13.2", u"p30"},  {u"13.3", u"p30"},  {u"13.4", u"p30"},  {u"13.5", u"p30"},
    {u"13.6", u"p30"},  {u"13.7", u"p30"},
};

host::String RepairedOrEmpty(std::u16string_view text) {
  return text.empty() ? host::String() : host::RepairFileName(text, u'_');
}

// A whole decimal 32-bit integer (blanks around it allowed); false for anything else.
bool ParseInt32(const host::String& text, int32_t* value) {
  std::string digits = win::ToUtf8(host::String(text).Trim().u16());
  if (digits.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno only on failure, so a value left by an earlier call would reject a good
  // number.
  errno = 0;
  long long parsed = std::strtoll(digits.c_str(), &end, 10);
  // Parsing in 64 bits lets the range test work: "2147483648" parses but is refused. The test of
  // *end refuses trailing text, as in "12a".
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// The folder for tag below base, found ignoring case as Windows would; "" when it is none.
host::String TagFolder(const host::String& base, const char16_t* tag) {
  host::String candidate = *tag ? host::FileSystemPath(base).Joined(tag).GetPathString() : base;
  // The path returned by the lookup is used from here on, because its letter case may differ from
  // the candidate's.
  std::u16string actual = win::FindPathIgnoringCase(candidate.c_str());
  if (actual.empty() || !IsFolder(actual.c_str())) return host::String();
  return host::FileSystemPath(actual).AddTrailingSeparator().GetPathString();
}

}  // namespace

std::u16string EncodeFileSafeBase64(std::u16string_view text) {
  std::u16string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (size_t i = 0; i < text.size(); i += 3) {
    const size_t units = text.size() - i < 3 ? text.size() - i : 3;
    uint32_t group = 0;
    // Missing units count as zero bits. For "ab" the group is 0x616200, whose 6-bit values 24, 22,
    // 8 give "YWI", and the fourth place is padding: "YWI)".
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (k < units ? (text[i + k] & 0xFFu) : 0u);
    out.push_back(kFileSafeAlphabet[(group >> 18) & 63]);
    out.push_back(kFileSafeAlphabet[(group >> 12) & 63]);
    out.push_back(units > 1 ? kFileSafeAlphabet[(group >> 6) & 63] : kFileSafePadding);
    out.push_back(units > 2 ? kFileSafeAlphabet[group & 63] : kFileSafePadding);
  }
  return out;
}

host::String PackageCacheRoot() { return host::KestOSDir::GetAppDataLocalDir(u"KEST/TerrixPackageCache"); }

host::String CachedPkinfoFolder(std::u16string_view url) {
  host::String root = PackageCacheRoot();
  if (root.IsEmpty()) return root;
  host::FileSystemPath folder(root);
  folder.Append(u"CachedPKInfos");
  const std::u16string encoded = EncodeFileSafeBase64(url);
  // A 100-character URL encodes to 136 characters and so gives four levels of 40, 40, 40 and 16.
  for (size_t at = 0; at < encoded.size(); at += kCachePieceChars) folder.Append(encoded.substr(at, kCachePieceChars));
  return folder.GetPathString();
}

bool FetchCachedPkinfo(std::u16string_view url, host::String* localCopy) {
  // Signed first: a text that is no http(s) URL makes no cache folder.
  std::u16string signedUrl;
  if (win::FAILED(MakeSignedUrl(url, &signedUrl))) return false;
  // The folder comes from url, not signedUrl, so whatever signing adds cannot change where the
  // copy is kept.
  const host::String folder = CachedPkinfoFolder(url);
  if (folder.IsEmpty()) return false;
  if (!IsFolder(folder.c_str()) && !host::File::CreateDirectoryW(folder.c_str())) return false;
  const host::String cacheFile = host::FileSystemPath(folder).Joined(u"cached.pkinfo").GetPathString();
  {
    // A private name of its own, so that two fetches of one URL never write the same file; one
    // that a killed fetch left goes.
    RemoveOrphans(folder.u16(), u"cached.pkinfo.");
    ScopedRemoval download(OwnedName(folder.u16(), u"cached.pkinfo.", u".dload"));
    host::HttpConnectionWinInetEx connection;
    host::HttpConnectionWinInetEx::Response response;
    int result = connection.Download(signedUrl.c_str(), download.Path().c_str(), nullptr, 0, &response);
    // A completed transfer may still carry an error page, so the status must be 2xx too before the
    // earlier copy is replaced.
    if (result == host::HttpConnectionWinInetEx::kCompleted && response.status >= 200 && response.status < 300 &&
        IsRegularFile(download.Path().c_str())) {
      // Both names lie in the same folder, so this is a plain rename. If it fails the call returns
      // false, even when an earlier copy exists.
      if (!win::MoveFileExW(download.Path().c_str(), cacheFile.c_str(), win::MOVEFILE_REPLACE_EXISTING)) return false;
      // The private name is gone after the move, so the guard has nothing left to remove.
      download.Release();
    }
  }
  // Reached after a failed download as well; then an earlier copy, if there is one, decides the
  // result.
  if (!IsRegularFile(cacheFile.c_str())) return false;
  *localCopy = cacheFile;
  return true;
}

bool FindPackageCacheInfo(PackageHelperState&, std::u16string_view name, std::u16string_view id, int32_t* created,
                          host::String* location) {
  const host::String root = PackageCacheRoot();
  if (root.IsEmpty() || !created || !location) return false;
  // The leading "*" admits any prefix before the name: "Roads" with id "ab12" looks for
  // "*Roads_ab12.cacheinfo".
  const host::String pattern =
      host::FileSystemPath(root).Joined(u"*" + RepairedOrEmpty(name).u16() + u"_" + RepairedOrEmpty(id).u16() +
                                        u".cacheinfo").GetPathString();
  win::WIN32_FIND_DATAW found{};
  win::HANDLE find = win::FindFirstFileW(pattern.c_str(), &found);
  if (find == win::INVALID_HANDLE_VALUE) return false;
  bool isFile = !(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY);
  // Folders that match the pattern are passed over. The first file found is the one used; if it
  // proves stale, no further match is tried.
  while (!isFile && win::FindNextFileW(find, &found))
    isFile = !(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY);
  win::FindClose(find);
  if (!isFile) return false;
  const host::String record = host::FileSystemPath(root).Joined(found.cFileName).GetPathString();

  win::ComPtr<host::IXMLDOMDocument> document = LoadXmlFile(record.c_str(), false);
  if (!document) return false;
  host::String text;
  int32_t recorded = 0;
  if (!SelectText(document.get(), u"//KEST_PackageCacheInformation/Created", &text) || !ParseInt32(text, &recorded))
    return false;
  // *created comes in as the oldest acceptable time: with 1000, a record of 999 is stale and one
  // of 1000 is accepted.
  if (recorded < *created) return false;
  *created = recorded;
  host::String unpacked;
  if (!SelectText(document.get(), u"//KEST_PackageCacheInformation/UnpackedLocation", &unpacked)) return false;
  // Trimmed before the test, so a location of blanks counts as none. Whether the folder still
  // exists is not checked here.
  unpacked.Trim();
  if (unpacked.IsEmpty()) return false;
  *location = host::FileSystemPath(unpacked).GetPathString();
  return true;
}

host::String MakeUnpackFolderName(std::u16string_view name, std::u16string_view id) {
  return MakeUnpackFolderName(name, id, 0);
}

host::String MakeUnpackFolderName(std::u16string_view name, std::u16string_view id, int counter) {
  const host::String repairedId = RepairedOrEmpty(id);
  // Six hex digits can coincide for different ids, which is why callers can ask for another name
  // by counter. "Roads" with counter 2 gives "Roads_", the six digits, then "_2".
  std::u16string suffix = u"_" + Md5HexOfUtf16(repairedId.u16()).substr(0, 6);
  if (counter > 0) suffix += u"_" + host::String::FromInt(counter).u16();
  // The suffix is passed along so that only the name part is cut to make room; the digits and
  // counter that tell packages apart stay whole.
  return FitFileName(RepairedOrEmpty(name).u16(), suffix) + suffix;
}

bool FindVersionedSubfolder(PackageHelperState& state, host::String* folder) {
  // Set before any return, so the state carries the version even when no folder is found.
  state.currentVersion = kReaderCurrentVersion;
  host::FileSystemPath basePath(*folder);
  basePath.RemoveTrailingSeparator();
  const host::String base = basePath.GetPathString();
  if (base.IsEmpty()) return false;

  std::set<std::u16string> tried;  // each distinct tag is tested once
  auto test = [&](const ReleaseRow& row) {
    // A repeated tag counts as a miss: once 13.7 has tested "p30", rows 13.6 to 13.0 are skipped
    // and 12.9 tests "p20" next.
    if (!tried.insert(row.tag).second) return false;
    host::String found = TagFolder(base, row.tag);
    if (found.IsEmpty()) return false;
    *folder = found;
    return true;
  };
  for (const ReleaseRow& row : kReleases)
    if (host::String(row.release) == kReaderCurrentVersion && test(row)) return true;
  // Row 0 comes last, and its empty tag tests the base folder itself, so an existing package
  // without release folders still succeeds.
  for (int i = 31; i >= 0; --i)
    if (host::String(kReleases[i].release) != kReaderCurrentVersion && test(kReleases[i])) return true;
  return false;
}

}  // namespace kest
