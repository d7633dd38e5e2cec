#include "tiles/MobileLocators.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "archive/C7ZipReader.h"
#include "archive/C7ZipWriter.h"
#include "builders/MapCommon.h"
#include "builders/PathGuard.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Guid.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/locators/Locators.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/text/TextFile.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/owner.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr const char16_t* kLocatorFolder = u"locator";
constexpr const char16_t* kRuntimeFolder = u"v101";
constexpr const char16_t* kNewerItemFormat = u"3.0";
// The extent of iteminfo.xml is in WGS 1984 for mobile map and scene packages alike.
constexpr win::LONG kClipSpatialReference = 4326;

host::String Join(const host::String& folder, const char16_t* name) {
  return host::FileSystemPath(folder).Joined(name).GetPathString();
}

HRESULT LastErrorOr(HRESULT fallback) {
  const win::DWORD error = win::GetLastError();
  return error ? win::HRESULT_FROM_WIN32(error) : fallback;
}

// Deletes a folder tree; when something stays, clears the attributes below it and tries once more.
bool DeleteFolderWithRetry(const host::String& folder) {
  if (host::File::DeleteDirectory(folder.c_str())) return true;
  ClearAttributesRecursive(folder.c_str());
  return host::File::DeleteDirectory(folder.c_str());
}

// The existing entry that path names when letter case is ignored, else path itself.
host::String ExistingIgnoringCase(const host::String& path) {
  const std::u16string found = win::FindPathIgnoringCase(path.c_str());
  return found.empty() ? path : host::String(found);
}

// Where the first opening tag and the first closing tag after it enclose text (letter case
// ignored, on a folded copy of the text): false when either is missing or they are out of order.
bool FindEnclosed(const std::u16string& folded, std::u16string_view open, std::u16string_view close, size_t from,
                  size_t to, size_t* start, size_t* end) {
  const std::u16string_view window = std::u16string_view(folded).substr(from, to - from);
  const size_t o = window.find(open);
  const size_t c = window.find(close);
  if (o == std::u16string_view::npos || c == std::u16string_view::npos || c < o + open.size()) return false;
  *start = from + o + open.size();
  *end = from + c;
  return true;
}

// A coordinate's text as a finite number (surrounding white space allowed).
bool ReadNumber(std::u16string_view text, double* value) {
  std::string s = win::ToUtf8(text);
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(*value);
}

// The four bounds of the first "<extent>" element of the item description: false unless every
// bound is there and reads as a number.
bool ReadExtent(const std::u16string& text, double box[4]) {
  const std::u16string folded = win::ToLower(text);
  size_t from = 0, to = 0;
  if (!FindEnclosed(folded, u"<extent>", u"</extent>", 0, folded.size(), &from, &to)) return false;
  static constexpr const char16_t* kBounds[4][2] = {
      {u"<xmin>", u"</xmin>"}, {u"<ymin>", u"</ymin>"}, {u"<xmax>", u"</xmax>"}, {u"<ymax>", u"</ymax>"}};
  for (int i = 0; i < 4; ++i) {
    size_t start = 0, end = 0;
    if (!FindEnclosed(folded, kBounds[i][0], kBounds[i][1], from, to, &start, &end)) return false;
    if (!ReadNumber(std::u16string_view(text).substr(start, end - start), &box[i])) return false;
  }
  return true;
}

// The item description through the host's text file object and its XML companion.
HRESULT OpenItemDescription(const host::String& path, ComPtr<host::ITextFile>* file, host::BString* text) {
  ComPtr<host::IXMLTextEncoding> companion;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_TextFile, file)) || !*file ||
      win::FAILED(host::QvCreateInstance(host::CLSID_XMLTextEncoding, &companion)) || !companion)
    return win::E_FAIL;
  (*file)->putref_XMLEncoding(companion.get());
  HRESULT hr = (*file)->Open(path.c_str());
  if (win::FAILED(hr)) return hr;
  return (*file)->ReadAll(text->put());
}

std::u16string TextOf(const host::BString& text) {
  return text.get() ? std::u16string(text.get(), win::SysStringLen(text.get())) : std::u16string();
}

// The clip area: a polygon through the corners of the item description's extent (empty when it
// names none) in WGS 1984; none when the envelope or polygon cannot be made.
HRESULT MakeClipPolygon(const host::String& itemInfo, ComPtr<host::IGeometry>* clip) {
  ComPtr<host::IEnvelope> envelope;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Envelope, &envelope)) || !envelope) return win::S_OK;
  double box[4] = {0, 0, 0, 0};
  bool known = false;
  if (!itemInfo.IsEmpty()) {
    ComPtr<host::ITextFile> file;
    host::BString text;
    HRESULT hr = OpenItemDescription(itemInfo, &file, &text);
    if (win::FAILED(hr)) return hr;
    known = ReadExtent(TextOf(text), box);
  }
  if (known) envelope->PutCoords(box[0], box[1], box[2], box[3]);

  ComPtr<host::IPolygon> polygon;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Polygon, &polygon)) || !polygon) return win::S_OK;
  if (known) {
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    polygon->AddPoint(xmin, ymin);
    polygon->AddPoint(xmin, ymax);
    polygon->AddPoint(xmax, ymax);
    polygon->AddPoint(xmax, ymin);
  }
  ComPtr<host::ISpatialReferenceFactory> factory;
  HRESULT hr = host::QvCreateInstance(host::CLSID_SpatialReferenceFactory, &factory);
  if (win::SUCCEEDED(hr) && !factory) hr = win::E_FAIL;
  if (win::FAILED(hr)) return hr;
  ComPtr<host::IGeographicCoordinateSystem> wgs84;
  hr = factory->CreateGeographicCoordinateSystem(kClipSpatialReference, wgs84.put());
  if (win::SUCCEEDED(hr) && !wgs84) hr = win::E_FAIL;
  if (win::FAILED(hr)) return hr;
  polygon->putref_SpatialReference(wgs84.get());
  *clip = polygon.As<host::IGeometry>();
  return win::S_OK;
}

// <locatorRoot>/<name>, the name repaired as a file name and numbered when that folder is taken.
// E_UNEXPECTED when it would not be one folder directly in locatorRoot.
HRESULT ChooseLocatorFolder(const host::String& locatorRoot, const host::String& name, host::BString* folder) {
  const host::FileSystemPath root(locatorRoot);
  const host::FileSystemPath wanted = root.Joined(host::RepairFileName(name.u16()).u16());
  if (!LiesWithin(wanted.GetPathString(), root.GetPathString()) ||
      AbsolutePath(wanted.GetParent().GetPathString()) != AbsolutePath(root.GetPathString()))
    return win::E_UNEXPECTED;
  if (!host::File::IsDirectory(locatorRoot.c_str()) && !host::File::CreateDirectoryW(locatorRoot.c_str()))
    return LastErrorOr(win::E_FAIL);
  win::BSTR unique = host::BString(wanted.GetPathString()).Detach();
  MakeUniqueDirectoryName(unique, 1);
  *folder = host::BString::Attach(unique);
  return win::S_OK;
}

// One locator of the array: consolidated into its folder and prepared for the runtime.
HRESULT AddLocator(Bundlewright& bundle, host::ILocator* locator, const host::String& locatorRoot,
                   host::IGeometry* clip) {
  ComPtr<host::ILocatorName> name;
  HRESULT hr = locator->get_LocatorName(name.put());
  if (win::SUCCEEDED(hr) && !name) hr = win::E_FAIL;
  if (win::FAILED(hr)) return hr;
  host::BString text;
  if (win::FAILED(hr = locator->get_Name(text.put()))) return hr;
  host::BString folder;
  if (win::FAILED(hr = ChooseLocatorFolder(locatorRoot, text.ToString(), &folder))) return hr;
  {
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateLocator(name.get(), win::VARIANT_TRUE, folder.c_str(), nullptr,
                                          bundle.trackCancel.get(), clip);
  }
  if (win::FAILED(hr)) return hr;
  return PrepareRuntimeLocators(bundle, Join(folder.ToString(), kRuntimeFolder), RuntimePreparation{});
}

// "<version>" of the item description becomes the newer item format; a text without the pair
// is left alone.
HRESULT MarkNewerItemFormat(const host::String& itemInfo) {
  ComPtr<host::ITextFile> file;
  host::BString read;
  HRESULT hr = OpenItemDescription(itemInfo, &file, &read);
  if (win::FAILED(hr)) return hr;
  std::u16string text = TextOf(read);
  const std::u16string folded = win::ToLower(text);
  size_t start = 0, end = 0;
  if (!FindEnclosed(folded, u"<version>", u"</version>", 0, folded.size(), &start, &end)) return win::S_OK;
  text.replace(start, end - start, kNewerItemFormat);
  host::BString written = host::BString::Attach(win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size())));
  if (!written.get()) return win::E_OUTOFMEMORY;
  return file->WriteAll(written.get());
}

// Everything below folder, written as a zip archive into archivePath.
HRESULT PackFolder(Bundlewright& bundle, const host::String& folder, const host::String& archivePath) {
  kestSevenZip::C7ZipWriter writer;
  HRESULT hr = writer.Initialize(bundle.ArchiveCallback());
  if (win::FAILED(hr)) return hr;
  host::BString archive(archivePath);
  if (win::FAILED(hr = writer.Create(archive.get()))) return hr;
  std::vector<host::String> files;
  if (win::FAILED(hr = CollectStageFiles(folder, files, nullptr))) return hr;
  std::vector<std::u16string> list;
  list.reserve(files.size());
  for (host::String& f : files) list.push_back(std::move(f.u16()));
  return writer.Compress(list, folder.c_str(), false, false, nullptr);
}

// Steps from the unpacking to the packing into archivePath, all inside the folder unpacked.
HRESULT Rebuild(Bundlewright& bundle, const host::String& package, const host::String& unpacked,
                host::IArray* locators, bool keepExisting, const host::String& archivePath) {
  {
    kestSevenZip::C7ZipReader reader;
    HRESULT hr = reader.Initialize(nullptr);
    if (win::SUCCEEDED(hr)) hr = reader.Open(host::BString(package).get());
    if (win::SUCCEEDED(hr)) hr = reader.ExtractAll(unpacked.c_str());
    if (win::FAILED(hr)) return hr;
  }

  const host::String locatorRoot = ExistingIgnoringCase(Join(unpacked, kLocatorFolder));
  // A folder that stays in part would ship the dropped locators broken.
  if (!keepExisting && host::File::IsDirectory(locatorRoot.c_str()) && !DeleteFolderWithRetry(locatorRoot))
    return LastErrorOr(win::E_FAIL);
  if (!host::File::CreateDirectoryW(locatorRoot.c_str())) return LastErrorOr(win::E_FAIL);

  host::String itemInfo = ExistingIgnoringCase(Join(Join(unpacked, u"kestinfo"), u"iteminfo.xml"));
  if (!host::FileStat(itemInfo.c_str()).IsFile()) itemInfo = host::String();
  ComPtr<host::IGeometry> clip;
  HRESULT hr = MakeClipPolygon(itemInfo, &clip);
  if (win::FAILED(hr)) return hr;

  bool newerFormat = false;
  win::LONG count = 0;
  if (win::FAILED(hr = locators->get_Count(&count))) return hr;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    if (win::FAILED(hr = locators->get_Element(i, element.put()))) return hr;
    ComPtr<host::ILocator> locator;
    if (!element || win::FAILED(element->QueryInterface(locator.put())) || !locator) continue;
    if (!newerFormat) {
      ComPtr<host::ILocator2> second;
      newerFormat = win::SUCCEEDED(element->QueryInterface(second.put())) && second;
    }
    if (win::FAILED(hr = AddLocator(bundle, locator.get(), locatorRoot, clip.get()))) return hr;
  }

  if (newerFormat && !itemInfo.IsEmpty() && win::FAILED(hr = MarkNewerItemFormat(itemInfo))) return hr;
  return PackFolder(bundle, unpacked, archivePath);
}

// ---- what a killed call leaves ------------------------------------------------------------------
// The unpack folder <id> is paired with the rebuilt package ".kest-locators-<owner>.<id>.part",
// made before the folder and removed after it, which names the process working there: a later
// call into the same folder removes the pairs whose process is certainly gone.

constexpr const char16_t* kRebuiltPrefix = u".kest-locators-";

host::String RebuiltName(const host::String& id) {
  return kRebuiltPrefix + host::String(win::OwnerTag(win::CurrentProcessOwner())) + u"." + id + u".part";
}

bool IsGuidText(std::u16string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
    if (hyphen ? c != u'-' : !hex) return false;
  }
  return true;
}

void RemoveAbandoned(const host::String& folder) {
  const std::u16string prefix(kRebuiltPrefix);
  for (const std::u16string& marker : win::OrphanedEntries(folder.u16(), prefix)) {
    const std::u16string name = host::FileSystemPath(host::String(marker)).GetFileName().u16();
    win::ProcessOwner owner;
    size_t length = 0;
    if (!win::ParseOwnerTag(std::u16string_view(name).substr(prefix.size()), &owner, &length)) continue;
    const std::u16string_view rest = std::u16string_view(name).substr(prefix.size() + length);
    if (rest.size() != 42 || rest[0] != u'.' || rest.substr(37) != u".part" || !IsGuidText(rest.substr(1, 36)) ||
        !host::FileStat(marker.c_str()).IsFile())
      continue;
    const host::String unpacked = Join(folder, std::u16string(rest.substr(1, 36)).c_str());
    if (host::File::IsDirectory(unpacked.c_str()) && !DeleteFolderWithRetry(unpacked)) continue;
    win::DeleteFileW(marker.c_str());
  }
}

bool IsMobilePackagePath(const host::String& path) {
  const host::String extension = host::FileSystemPath(path).GetExtension();
  return extension.EqualsNoCase(u".mmpk") || extension.EqualsNoCase(u".mspk");
}

}  // namespace

HRESULT AddLocatorsToMobilePackage(Bundlewright& bundle, win::BSTR packagePath, host::IArray* locators,
                                   win::VARIANT_BOOL keepExistingLocators) {
  // A tracker an earlier call left on the object is not this call's.
  bundle.trackCancel = nullptr;
  if (!locators) return win::E_POINTER;
  const host::String package = AbsolutePath(host::String(packagePath));
  if (package.IsEmpty() || !IsMobilePackagePath(package)) return win::E_INVALIDARG;
  const host::FileStat stat(package.c_str());
  if (!stat.IsFile()) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  // A read-only package is not replaced (the rename would refuse it at the end).
  if (stat.IsReadOnly()) return win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED);

  const host::String folder = host::FileSystemPath(package).GetPath(false);
  RemoveAbandoned(folder);

  win::GUID guid{};
  HRESULT hr = win::CoCreateGuid(&guid);
  if (win::FAILED(hr)) return hr;
  const host::String braced = host::KEST_StringFromGUID2(guid);
  const host::String id = braced.Mid(1, braced.GetLength() - 2);
  const host::String unpacked = Join(folder, id.c_str());
  // The rebuilt package, beside the package so that the rename never copies; made first, it
  // marks the unpack folder as this process's.
  const host::String rebuilt = Join(folder, RebuiltName(id).c_str());
  win::HANDLE marker = win::CreateFileW(rebuilt.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == win::INVALID_HANDLE_VALUE) return LastErrorOr(win::E_FAIL);
  win::CloseHandle(marker);
  if (!host::File::CreateDirectoryW(unpacked.c_str())) {
    hr = LastErrorOr(win::E_FAIL);
    win::DeleteFileW(rebuilt.c_str());
    return hr;
  }

  hr = Rebuild(bundle, package, unpacked, locators, keepExistingLocators != win::VARIANT_FALSE, rebuilt);
  DeleteFolderWithRetry(unpacked);
  // The package stays the user's file as it was: its permission bits come along.
  struct stat st {};
  if (win::SUCCEEDED(hr) && ::stat(win::NativePath(package.c_str()).c_str(), &st) == 0)
    ::chmod(win::NativePath(rebuilt.c_str()).c_str(), st.st_mode & 07777);
  if (win::SUCCEEDED(hr) && !win::MoveFileExW(rebuilt.c_str(), package.c_str(), win::MOVEFILE_REPLACE_EXISTING))
    hr = LastErrorOr(win::E_FAIL);
  if (win::FAILED(hr)) {
    win::SetFileAttributesW(rebuilt.c_str(), win::FILE_ATTRIBUTE_NORMAL);
    win::DeleteFileW(rebuilt.c_str());
  }
  return hr;
}

}  // namespace kest
