/*
 * Builds real packages and item files on disk, calls the helper object through its COM interface
 * and turns what comes back into plain standard types that a test can compare. MakeSamplePackage
 * stages files, adds the generated item files and compresses the stage; Unpack then feeds a
 * package or item file to a Helper and copies out the folder and main files. The registry setters
 * and UnpackRoot work on per-user state outside the test's own folder, so a test has to reset that
 * state itself. Tree and Leftovers read the disk afterwards to show what an unpack left there.
 */
#include "tests/reader/ReaderTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "archive/C7ZipWriter.h"
#include "host/baldrin/BString.h"
#include "host/remora/ServiceUtilities.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/PackageItemInfo.h"
#include "module/Registry.h"
#include "platform/atl.h"
#include "platform/fileapi.h"
#include "platform/owner.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "reader/UnpackFolders.h"
#include "tests/support/TestEnv.h"

namespace kest::reader_test {

std::u16string U16(const fs::path& path) { return win::FromUtf8(path.string()); }
std::string U8(const std::u16string& text) { return win::ToUtf8(text); }

// The null first argument means no outer object. A failure is only recorded, because ADD_FAILURE
// does not end the test.
Helper::Helper() {
  win::HRESULT hr = win::atl::CreateObjectInstance<PackageHelperX>(nullptr, IID_IPackageHelperX, p_.put_void());
  if (hr != win::S_OK || !p_) ADD_FAILURE() << "no package helper: " << hr;
}

// The downcast holds because the constructor creates the object from PackageHelperX itself, so the
// interface pointer belongs to that class.
PackageHelperState& Helper::State() const { return *static_cast<PackageHelperX*>(p_.get())->State(); }

// The length is passed explicitly, so embedded null characters survive. Empty text gives an
// allocated BSTR of length 0, unlike the default constructor, which leaves NULL.
Bstr::Bstr(const std::u16string& text) : p_(win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()))) {}
Bstr::Bstr(const fs::path& path) : Bstr(U16(path)) {}
Bstr::~Bstr() { win::SysFreeString(p_); }

fs::path MakeSamplePackage(const fs::path& folder, const SampleSpec& spec) {
  // The counter runs for the whole process, so two packages made in the same folder get separate
  // stages and do not mix their files.
  static int counter = 0;
  const fs::path stage = folder / ("stage-" + std::to_string(++counter));
  fs::create_directories(stage);
  for (const auto& [name, content] : spec.files) {
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(stage / name);
      continue;
    }
    fs::create_directories((stage / name).parent_path());
    test::WriteFile(stage / name, content);
  }
  const fs::path package = folder / spec.fileName;
  // This runs after the loop above, at the same paths. A spec that stages its own
  // kestinfo/item.pkinfo or iteminfo.xml therefore turns the matching flag off.
  if (spec.itemFile || spec.itemInfo) {
    fs::create_directories(stage / "kestinfo");
    PackageItemInfo record;
    record.itemId = spec.id;
    record.packagePath = host::FileSystemPath(U16(package));
    record.pkinfoPath = host::FileSystemPath(U16(stage / "kestinfo" / "item.pkinfo"));
    record.itemInfoPath = host::FileSystemPath(U16(stage / "kestinfo" / "iteminfo.xml"));
    record.itemType = spec.type;
    record.description.summary = spec.summary;
    record.description.description = spec.description;
    record.description.tags = spec.tags;
    record.description.accessInformation = spec.credits;
    record.description.licenseInfo = spec.useLimitations;
    if (spec.itemFile) {
      EXPECT_EQ(WriteItemPkinfo(record), win::S_OK);
    }
    if (spec.itemInfo) {
      EXPECT_EQ(WriteItemInfo(record, nullptr, false, 1, false, false, nullptr, false, false), win::S_OK);
    }
  }
  // Set after everything is written, so the generated item files can be marked too and no write
  // meets a read-only file.
  for (const std::string& name : spec.readOnly)
    EXPECT_TRUE(win::SetFileAttributesW(U16(stage / name).c_str(), win::FILE_ATTRIBUTE_READONLY)) << name;
  std::vector<std::u16string> list;
  // Folders are listed as well as files, so a folder staged empty is in the list too.
  for (const auto& entry : fs::recursive_directory_iterator(stage)) list.push_back(U16(entry.path()));
  // Directory iteration has no fixed order. Sorting makes the list repeatable and puts a folder
  // before its contents, since its path is a prefix of theirs.
  std::sort(list.begin(), list.end());
  kestSevenZip::C7ZipWriter writer;
  EXPECT_EQ(writer.Initialize(nullptr), win::S_OK);
  host::BString path(U16(package));
  EXPECT_EQ(writer.Create(path), win::S_OK);
  EXPECT_EQ(writer.Compress(list, U16(stage).c_str(), spec.use7z, false, nullptr), win::S_OK);
  return package;
}

// Values go in as raw XML, so the caller escapes markup characters. An empty string gives
// <ID></ID>, while nullopt gives <ID/>.
std::string PkinfoXml(const std::vector<std::pair<std::string, std::optional<std::string>>>& elements) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pkinfo Culture=\"en-US\">\n";
  for (const auto& [name, value] : elements)
    xml += value ? "<" + name + ">" + *value + "</" + name + ">\n" : "<" + name + "/>\n";
  return xml + "</pkinfo>\n";
}

fs::path UnpackRoot(const std::u16string& type) {
  // The two project types have an unpacking location of their own; every other type, in whatever
  // case, gets the general one.
  const bool project =
      win::EqualsIgnoreCase(type, u"Project Package") || win::EqualsIgnoreCase(type, u"Project Template");
  host::BString root;
  host::ServiceUtilities::GetDownloadAndUnpackingLocation(
      project ? u"LocationTypeUnpackingPPKX" : u"LocationTypeUnpacking", root.put());
  return fs::path(U8(std::u16string(root.view())));
}

namespace {

win::HKEY OpenFileHandlerKey() {
  win::HKEY key = nullptr;
  // Creating rather than opening makes this work in a fresh registry. The caller closes the key.
  EXPECT_EQ(RegCreateKeyRedirected(win::HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\Terrix File Handler\\Settings", 0,
                                   nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  return key;
}

}  // namespace

void SetKeepDownloadFile(std::optional<win::DWORD> value) {
  win::HKEY key = OpenFileHandlerKey();
  if (value)
    win::RegSetValueExW(key, u"KeepDownloadFile", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&*value),
                        sizeof(win::DWORD));
  else
    win::RegDeleteValueW(key, u"KeepDownloadFile");
  win::RegCloseKey(key);
}

void SetKeepDownloadFileText(const std::u16string& text) {
  win::HKEY key = OpenFileHandlerKey();
  // The size of a REG_SZ is in bytes and counts the terminator: "1" is (1 + 1) * 2 = 4 bytes.
  win::RegSetValueExW(key, u"KeepDownloadFile", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                      static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t)));
  win::RegCloseKey(key);
}

UnpackResult Unpack(const Helper& helper, const fs::path& path, const std::u16string& root,
                    host::IPvnlInternetFileCallbackX* callback, const std::u16string& fallbackId) {
  UnpackResult r;
  Bstr file(path);
  Bstr fallback(fallbackId);
  // The folder argument goes both ways: the wanted root on entry, the unpacked folder on return.
  // An empty root is passed as NULL.
  win::BSTR folder = root.empty() ? nullptr : win::SysAllocString(root.c_str());
  // Filled beforehand so that a test can tell whether the call wrote to it.
  r.reserved = 4711;
  r.hr = helper->UnpackPackage(file, fallback, callback, &r.reserved, &folder, &r.count);
  r.folder = folder ? std::u16string(folder, win::SysStringLen(folder)) : std::u16string();
  win::SysFreeString(folder);
  // The count starts at -1, so the loop is skipped when the call fails without setting it. The
  // main files must be read here, while the helper that unpacked them is still alive.
  for (win::LONG i = 0; i < r.count; ++i) {
    win::BSTR main = nullptr;
    EXPECT_EQ(helper->GetMainFile(i, &main), win::S_OK);
    r.mainFiles.push_back(main ? std::u16string(main, win::SysStringLen(main)) : std::u16string());
    win::SysFreeString(main);
  }
  return r;
}

std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  if (!fs::exists(root, ec)) return names;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).string();
    // A link to a folder is listed without the slash, and the iterator does not descend into it.
    if (it->is_directory() && !it->is_symlink()) name += "/";
    names.insert(name);
  }
  return names;
}

// The two sets are compared only after the scan, because a record may be listed before the folder
// it belongs to.
std::set<std::string> Leftovers(const fs::path& root) {
  std::set<std::string> hidden, records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.')
      hidden.insert(name);
    else if (entry.is_directory())
      records.insert(U8(kest::UnpackRecordName(U16(name)).u16()));
  }
  std::set<std::string> left;
  for (const std::string& name : hidden)
    if (!records.count(name)) left.insert(name);
  return left;
}

std::u16string GoneOwnerTag() {
  win::ProcessOwner gone = win::CurrentProcessOwner();
  // Only the process id is swapped; the other owner fields stay those of this process, so the tag
  // differs from OwnTag by the id alone.
  gone.pid = 0x3FFFFFF0u;
  return win::OwnerTag(gone);
}

std::u16string OwnTag() { return win::OwnerTag(win::CurrentProcessOwner()); }

win::HRESULT RecordingClient::OnStart() {
  ++starts;
  return win::S_OK;
}

win::HRESULT RecordingClient::OnFinish(win::VARIANT_BOOL ok) {
  ++finishes;
  lastFinish = ok;
  return win::S_OK;
}

win::HRESULT RecordingClient::OnProgress(win::LONGLONG doneBytes, win::LONGLONG, win::LONGLONG,
                                         win::VARIANT_BOOL* keepGoing) {
  // With stopAtProgress 2, report 1 says go on, and report 2 and any later one say stop.
  // leaveFlagUnset is checked first and so overrides stopAtProgress.
  int n = ++progress;
  lastDone = doneBytes;
  if (leaveFlagUnset) return win::S_OK;
  *keepGoing = stopAtProgress > 0 && n >= stopAtProgress ? win::VARIANT_FALSE : win::VARIANT_TRUE;
  return win::S_OK;
}

}  // namespace kest::reader_test
