/*
 * Reads ".loc" documents into locator objects and builds their runtime indexes. The factory checks
 * a folder and makes a LocatorWorkspace that holds just its path; each GetLocators call lists the
 * disk again and parses every ".loc" into a LocatorFile, which a Locator then owns as a fixed
 * snapshot. PrepareLocator takes that snapshot back from the Locator, merges and sorts the lines
 * of its index files and writes them beside the ".loc". The list of preparation requests is shared
 * by all factories and guarded by one mutex.
 */
#include "host/locators/Locators.h"

#include <algorithm>
#include <mutex>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/text.h"

namespace host {
namespace {

using win::ComPtr;
using win::HRESULT;

// Made on first use, which C++ makes thread safe, so it is ready even for a call during static
// initialization.
std::mutex& RecordLock() {
  static std::mutex m;
  return m;
}
// Callers hold RecordLock() for as long as they use the returned reference.
std::vector<std::u16string>& Recorded() {
  static std::vector<std::u16string> calls;
  return calls;
}

// What a ".loc" says about its locator.
struct LocatorFile {
  std::u16string path;    // the ".loc"
  std::u16string folder;  // its folder
  std::u16string name;
  std::u16string role;
  // Missing or non-integer values in the document leave this default, and likewise that of format.
  win::LONG kind = kLocatorKindSingle;
  std::vector<std::u16string> indexFiles;  // the ".lox" files it names, resolved
  win::LONG format = 1;                    // the locator format (2 and more answer ILocator2)
};

// Fails only when the document does not load or is of another kind, and then leaves *out
// untouched. Members that are missing or of the wrong type fall back to defaults instead.
HRESULT ReadLocatorFile(const std::u16string& path, LocatorFile* out) {
  docs::Document doc;
  HRESULT hr = docs::LoadDocument(path, &doc);
  if (win::FAILED(hr)) return hr;
  if (doc.kind != docs::Kind::Locator) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  out->path = doc.path;
  out->folder = doc.folder;
  out->name = docs::StringMember(doc.json, "name");
  if (out->name.empty()) out->name = FileSystemPath(doc.path).GetBaseName().u16();
  out->role = docs::StringMember(doc.json, "role");
  auto kind = doc.json.find("kind");
  // A "kind" written as the string "2" is no integer and keeps the default; an integer is taken
  // without a range check.
  if (kind != doc.json.end() && kind->is_number_integer()) out->kind = kind->get<win::LONG>();
  auto format = doc.json.find("format");
  if (format != doc.json.end() && format->is_number_integer()) out->format = format->get<win::LONG>();
  auto files = doc.json.find("files");
  if (files != doc.json.end() && files->is_array()) {
    for (const docs::Json& f : *files) {
      if (!f.is_object()) continue;
      std::u16string ref = docs::StringMember(f, "path");
      // Entries without a path or with another extension are dropped silently; the rest keep the
      // document's order.
      if (ref.empty() || !FileSystemPath(ref).GetExtension().EqualsNoCase(u".lox")) continue;
      out->indexFiles.push_back(docs::ResolveReference(doc.folder, ref));
    }
  }
  return win::S_OK;
}

class Locator final : public ComObject<Locator, ILocator, ILocator2> {
 public:
  explicit Locator(LocatorFile file) : file_(std::move(file)) {}

  // ILocator2 only for the newer format.
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    // The class implements ILocator2 for every locator, so the base would answer it whatever the
    // format; older formats have to be turned away first.
    if (iid == win::uuidof<ILocator2>() && file_.format < 2) {
      if (out) *out = nullptr;
      return out ? win::E_NOINTERFACE : win::E_POINTER;
    }
    return ComObject::QueryInterface(iid, out);
  }
  HRESULT get_Format(win::LONG* format) override {
    if (!format) return win::E_POINTER;
    *format = file_.format;
    return win::S_OK;
  }

  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(file_.name, name); }
  HRESULT get_Kind(win::LONG* kind) override {
    if (!kind) return win::E_POINTER;
    *kind = file_.kind;
    return win::S_OK;
  }
  HRESULT get_Role(win::BSTR* role) override { return detail::OutBstr(file_.role, role); }
  HRESULT get_LocatorName(ILocatorName** name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    ComPtr<ILocatorName> made;
    HRESULT hr = QvCreateInstance(CLSID_LocatorName, &made);
    if (win::FAILED(hr)) return hr;
    if (!made) return win::E_FAIL;
    hr = made->put_Path(file_.path.c_str());
    if (win::FAILED(hr)) return hr;
    *name = made.Detach();
    return win::S_OK;
  }

  // The reference points into this object, so it is valid only while the caller keeps the locator
  // alive.
  const LocatorFile& File() const { return file_; }

 private:
  LocatorFile file_;
};

class LocatorWorkspace final : public ComObject<LocatorWorkspace, ILocatorWorkspace> {
 public:
  explicit LocatorWorkspace(std::u16string folder) : folder_(std::move(folder)) {}

  HRESULT get_Path(win::BSTR* folder) override { return detail::OutBstr(folder_, folder); }

  HRESULT GetLocators(win::LONG kind, win::LPCOLESTR role, IArray** locators) override {
    if (!locators) return win::E_POINTER;
    *locators = nullptr;
    ComPtr<IArray> out;
    HRESULT hr = QvCreateInstance(CLSID_Array, &out);
    if (win::FAILED(hr)) return hr;
    if (!out) return win::E_FAIL;
    const std::u16string wanted = detail::Text(role);
    // Listing and parsing happen anew in each call, so changes on disk show in the next one, while
    // locators handed out earlier keep what they read.
    for (const std::u16string& path : LocatorPaths()) {
      LocatorFile file;
      // The kind must match exactly; unlike the role, it has no value that stands for any.
      if (win::FAILED(ReadLocatorFile(path, &file)) || file.kind != kind) continue;
      if (!wanted.empty() && !win::EqualsIgnoreCase(file.role, wanted)) continue;
      auto locator = MakeObject<Locator>(std::move(file));
      if (!locator) return win::E_OUTOFMEMORY;
      // Both interfaces of a Locator derive from IUnknown, so the cast settles which of them goes
      // into the array.
      hr = out->Add(static_cast<ILocator*>(locator.get()));
      if (win::FAILED(hr)) return hr;
    }
    *locators = out.Detach();
    return win::S_OK;
  }

 private:
  // A folder that happens to be named "x.loc" is not a locator file, so LocatorPaths searches it
  // as a subfolder.
  bool IsLocatorFile(const DirectoryCursor& cursor) const {
    return cursor.IsFile() && FileSystemPath(cursor.GetName()).GetExtension().EqualsNoCase(u".loc");
  }

  // The ".loc" files of the folder, then those of each direct subfolder, in listing order.
  std::vector<std::u16string> LocatorPaths() const {
    std::vector<std::u16string> out;
    std::vector<std::u16string> subfolders;
    DirectoryCursor top(folder_.c_str());
    while (top.Next()) {
      if (IsLocatorFile(top))
        out.push_back(top.GetFullPath().u16());
      else if (top.IsDirectory())
        subfolders.push_back(top.GetFullPath().u16());
    }
    // Subfolders wait until the top folder is fully listed, which puts its own files first.
    // Folders met in this second pass are not collected, so "a/x.loc" is found but "a/b/x.loc" is
    // not.
    for (const std::u16string& sub : subfolders) {
      DirectoryCursor inner(sub.c_str());
      while (inner.Next())
        if (IsLocatorFile(inner)) out.push_back(inner.GetFullPath().u16());
    }
    return out;
  }

  std::u16string folder_;
};

// The entries of the index files, one per line, sorted by name ignoring case (then as they are,
// so that the order never depends on the input's).
HRESULT BuildRuntimeIndex(const LocatorFile& file, std::string* index) {
  std::vector<std::string> lines;
  for (const std::u16string& path : file.indexFiles) {
    std::vector<uint8_t> bytes;
    HRESULT hr = detail::ReadWholeFile(path, &bytes);
    // One unreadable index file fails the whole build, so no index is made from part of the
    // entries.
    if (win::FAILED(hr)) return hr;
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    // Takes lines ended by "\n" or "\r\n", and a last line without an ending. For "a\r\nb" the
    // first pass takes "a" and moves start to 3, the second takes "b" and moves it to 5, past the
    // size of 4. The empty piece after a final newline is dropped like any blank line.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
      start = end + 1;
    }
  }
  auto folded = [](const std::string& s) {
    std::string f(s);
    // Folding works byte by byte. The unsigned char parameter matters, because std::tolower is
    // undefined for the negative values a plain char can hold.
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return f;
  };
  // The lines "b", "a", "A" come out as "A", "a", "b": the first two fold alike, and the raw bytes
  // decide between them. Equal lines are all kept.
  std::sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    std::string fa = folded(a), fb = folded(b);
    return fa != fb ? fa < fb : a < b;
  });
  // The output is touched only after every file was read. Without any entries it ends up empty,
  // and PrepareLocator then writes an empty file.
  index->clear();
  for (const std::string& line : lines) index->append(line).append("\n");
  return win::S_OK;
}

class LocatorWorkspaceFactory final : public ComObject<LocatorWorkspaceFactory, ILocatorWorkspaceFactory> {
 public:
  HRESULT OpenFromFile(win::LPCOLESTR folder, ILocatorWorkspace** workspace) override {
    if (!workspace) return win::E_POINTER;
    *workspace = nullptr;
    KEST_HOST_HOOK("LocatorWorkspaceFactory.OpenFromFile");
    const std::u16string path = detail::Text(folder);
    if (path.empty()) return win::E_INVALIDARG;
    if (!File::IsDirectory(path.c_str())) return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
    return MakeObjectAs<LocatorWorkspace>(workspace, FileSystemPath::Normalize(path).u16());
  }

  HRESULT PrepareLocator(ILocator* locator, ITrackCancel* trackCancel) override {
    if (!locator) return win::E_POINTER;
    // ILocator does not expose the index files, so only this class can supply what the build
    // needs.
    auto* ours = dynamic_cast<Locator*>(locator);
    if (!ours) return win::E_INVALIDARG;
    const LocatorFile& file = ours->File();
    {
      // Recorded ahead of the tracker and the build, so stopped and failed requests are listed
      // too. The block releases the lock before the tracker is called; a tracker that read the
      // record while it was held would deadlock.
      std::lock_guard<std::mutex> lock(RecordLock());
      Recorded().push_back(file.path);
    }
    KEST_HOST_HOOK("LocatorWorkspaceFactory.PrepareLocator");
    if (trackCancel) {
      // Starting from false makes a tracker that succeeds without setting the value count as a
      // stop. Just VARIANT_TRUE (-1) goes on; a value of 1 stops as well.
      win::VARIANT_BOOL keepGoing = win::VARIANT_FALSE;
      HRESULT hr = trackCancel->Continue(&keepGoing);
      if (win::FAILED(hr)) return hr;
      if (keepGoing != win::VARIANT_TRUE) return win::E_ABORT;
    }
    std::string index;
    // The index is complete in memory before the target is opened, so a failed read leaves an
    // earlier ".locr" as it was.
    HRESULT hr = BuildRuntimeIndex(file, &index);
    if (win::FAILED(hr)) return hr;
    FileSystemPath target(file.path);
    // "Streets.loc" gives "Streets.locr" in the same folder.
    target.SetExtension(u".locr");
    return detail::WriteWholeFile(target.GetPathString().u16(), reinterpret_cast<const uint8_t*>(index.data()),
                                  index.size());
  }
};

}  // namespace

std::vector<std::u16string> RecordedLocatorPreparations() {
  std::lock_guard<std::mutex> lock(RecordLock());
  // The copy is made before the lock is released, so the caller's list is unaffected by later
  // requests or a clear.
  return Recorded();
}

void ClearRecordedLocatorPreparations() {
  std::lock_guard<std::mutex> lock(RecordLock());
  Recorded().clear();
}

KEST_HOST_CLASS(CLSID_LocatorWorkspaceFactory, LocatorWorkspaceFactory)

}  // namespace host
