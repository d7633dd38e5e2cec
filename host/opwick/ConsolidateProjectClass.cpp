/*
 * Gathers a project, map, layers, toolbox or locator with its data into a staging folder,
 * rewriting references so that they hold inside the package. Each Consolidate method snapshots its
 * arguments, runs its work in a lambda around one Stager, then stores the outcome in a
 * process-wide, mutex-guarded record. Stager.Begin must come first, as it sets the folders the
 * rest relies on. References are copied and rewritten in the loaded JSON before that JSON is
 * saved. The Stager's maps let sources used repeatedly share one staged copy and keep staged names
 * unique.
 */
#include "host/opwick/ConsolidateProjectClass.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/com/ErrorInfo.h"
#include "host/geodatabase/SchemaDocuments.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Hooks.h"
#include "host/objects/Names.h"
#include "host/objects/json/Members.h"
#include "host/opwick/detail/Copy.h"
#include "host/opwick/detail/MobileLayout.h"
#include "host/plotvane/detail/CimObjects.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {

using docs::Json;
using win::HRESULT;

namespace {

constexpr char16_t kReleaseFolder[] = u"p30";
// Data lies beside the release folders, so that every release folder of a package reaches it.
constexpr char16_t kCommonFolder[] = u"commondata";
constexpr char16_t kUserDataFolder[] = u"userdata";
constexpr char16_t kToolboxFolder[] = u"toolboxes";

// The constructor runs during static initialisation through the errorTexts object below, so no
// method here has to register these texts itself.
struct ErrorTexts {
  ErrorTexts() {
    SetErrorText(E_CONSOLIDATE_DATA_NOT_FOUND, u"A data source that the document references was not found.");
    SetErrorText(E_CONSOLIDATE_COPY_FAILED, u"A file could not be copied into the staging folder.");
    SetErrorText(E_CONSOLIDATE_STAGE_FAILED, u"The staging folder could not be prepared.");
  }
} errorTexts;

// Failures a person must mend, described with the reference as the document writes it, what
// holds it and where it was looked for (host/com/ErrorInfo.h).
HRESULT NotFound(const char16_t* what, const std::u16string& reference, const std::u16string& holder,
                 const std::u16string& resolved) {
  // With reference "data/roads.shp", holder "layer "Roads" of Downtown" and resolved
  // "/gis/data/roads.shp", the text reads: data source not found: data/roads.shp (layer "Roads" of
  // Downtown), looked for at /gis/data/roads.shp. An absolute reference that resolves to itself
  // gets no "looked for" part.
  std::u16string text = std::u16string(what) + u" not found: " + reference;
  if (!holder.empty()) text += u" (" + holder + u")";
  if (resolved != reference) text += u", looked for at " + resolved;
  return ReportError(E_CONSOLIDATE_DATA_NOT_FOUND, text);
}

// Turns a failed copy into a described error. Call it straight after the failure: besides cause it
// reads the thread's last error, which a later system call may overwrite.
HRESULT CopyFailed(const std::u16string& source, const std::u16string& target, HRESULT cause = win::S_OK) {
  if (win::IsDiskFullCode(cause) || win::GetLastError() == win::ERROR_DISK_FULL)
    return ReportError(E_CONSOLIDATE_COPY_FAILED, u"the disk is full: cannot copy " + source + u" to " + target);
  return ReportError(E_CONSOLIDATE_COPY_FAILED, u"cannot copy " + source + u" to " + target);
}

// hr is the code to report, not the cause; the cause is taken from the last error, so nothing may
// come between the failed folder creation and this call.
HRESULT FolderFailed(HRESULT hr, const std::u16string& folder) {
  if (win::GetLastError() == win::ERROR_DISK_FULL)
    return ReportError(hr, u"the disk is full: cannot make the folder " + folder);
  return ReportError(hr, u"cannot make the folder " + folder);
}

// "layer "Roads" of Downtown": a definition and the first map of the document that shows it.
std::u16string DefinitionHolder(const Json& document, const Json& definition) {
  // Whatever is not typed "table" is called a layer, including a definition without a type.
  std::u16string text = docs::StringMember(definition, "type") == u"table" ? u"table" : u"layer";
  std::u16string name = docs::StringMember(definition, "name");
  if (!name.empty()) text += u" \"" + name + u"\"";
  // Maps list their members by uri, so a definition without one cannot be traced to a map and is
  // described by type and name alone.
  const std::string uri = host::MemberOr(definition, "uri", std::string());
  auto maps = document.find("maps");
  if (uri.empty() || maps == document.end() || !maps->is_array()) return text;
  for (const Json& map : *maps) {
    // Json::value throws on anything but an object, so malformed entries are passed over first.
    if (!map.is_object()) continue;
    for (const char* list : {"layers", "tables"}) {
      const Json members = map.value(list, Json::array());
      if (members.is_array() && std::find(members.begin(), members.end(), Json(uri)) != members.end())
        return text + u" of " + docs::StringMember(map, "name");
    }
  }
  // No map lists the definition, so the text ends without "of ...".
  return text;
}

// Allocated once and never deleted, so it stays usable by code that still runs while static
// objects are destroyed at exit. It guards both Records and ForcedCapabilities.
std::mutex& RecordMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hold RecordMutex for as long as the returned reference is used; the function itself takes no
// lock.
std::vector<ConsolidationCall>& Records() {
  static auto* r = new std::vector<ConsolidationCall>;
  return *r;
}
// An empty optional means that the capabilities ConsolidateMaps worked out stand. Hold RecordMutex
// here too.
std::optional<std::array<bool, 6>>& ForcedCapabilities() {
  static auto* f = new std::optional<std::array<bool, 6>>;
  return *f;
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  FileSystemPath p(folder);
  p.Append(name);
  return p.GetPathString().u16();
}

// The absolute, lexically normalised form of a path (relative ones from the current folder).
std::u16string Absolute(const std::u16string& path) {
  // Empty stays empty instead of turning into the current folder, which lets StageUserData skip
  // blank entries.
  if (path.empty()) return u"";
  // The base "/" has no bearing on an absolute path; the call is made for its normalisation.
  // IsWithin and the maps keyed by source compare plain text and depend on that one form.
  if (docs::IsAbsoluteReference(path)) return docs::ResolveReference(u"/", path);
  return docs::ResolveReference(CurrentDirectory::Get().u16(), path);
}

// inner lies at or below outer (lexically; both absolute and normalised).
bool IsWithin(const std::u16string& inner, const std::u16string& outer) {
  if (outer.empty()) return false;
  std::u16string o = outer;
  // Closing both paths with a slash makes the prefix test stop at a folder boundary: "/stage2/"
  // does not start with "/stage/", while "/stage" itself becomes "/stage/" and counts as within.
  // The comparison respects case, and inner must not be empty because its last character is read.
  if (o.back() != u'/') o += u'/';
  std::u16string i = inner;
  if (i.back() != u'/') i += u'/';
  return i.compare(0, o.size(), o) == 0;
}

bool IsUrl(const std::u16string& ref) { return ref.find(u"://") != std::u16string::npos; }

// A null list, or one whose count fails, gives an empty result. Elements that cannot be read are
// dropped, so positions in the result need not match those in the list.
std::vector<std::u16string> Texts(IStringArray* list) {
  std::vector<std::u16string> out;
  win::LONG n = 0;
  if (!list || win::FAILED(list->get_Count(&n))) return out;
  for (win::LONG i = 0; i < n; ++i) {
    BString t;
    if (win::SUCCEEDED(list->get_Element(i, t.put()))) out.emplace_back(t.view());
  }
  return out;
}

// Asks for the three name interfaces in turn and takes the path from the first one the object
// supports. An object with none of them gives an empty path, which the callers turn into
// E_INVALIDARG.
std::u16string NamedPath(win::IUnknown* object) {
  if (!object) return u"";
  BString p;
  win::ComPtr<win::IUnknown> o(object);
  if (auto l = o.As<ILocatorName>())
    l->get_Path(p.put());
  else if (auto f = o.As<IFileName>())
    f->get_Path(p.put());
  else if (auto d = o.As<IDocumentName>())
    d->get_Path(p.put());
  return std::u16string(p.view());
}

// The folder of a release in a stage: 3 "v93", 4 "v10", 5 "v101", 6 "v103" to 11 "v108",
// 100 "p1", 101 "p11", 102 to 104 "p12", 200 to 209 "p20", every other release "p30".
std::u16string LocatorReleaseFolder(uint32_t release) {
  static const std::map<uint32_t, const char16_t*> kFolders = {
      {3, u"v93"},  {4, u"v10"},  {5, u"v101"},  {6, u"v103"},  {7, u"v104"},  {8, u"v105"},  {9, u"v106"},
      {10, u"v107"}, {11, u"v108"}, {100, u"p1"}, {101, u"p11"}, {102, u"p12"}, {103, u"p12"}, {104, u"p12"}};
  // Release 103 is found in the table as "p12" and 205 falls in the range below as "p20". 105,
  // 370, 0 and a negative number cast to unsigned match neither and end at "p30".
  auto it = kFolders.find(release);
  if (it != kFolders.end()) return it->second;
  if (release >= 200 && release <= 209) return u"p20";
  return kReleaseFolder;
}

// One consolidation into one stage.
class Stager {
 public:
  // Holds the state of a single run, so each Consolidate call makes its own. The tracker is
  // borrowed, may be null and must outlive the Stager. The folder paths stay empty until Begin has
  // succeeded.
  Stager(ITrackCancel* tracker, bool schemaOnly) : tracker_(tracker), schemaOnly_(schemaOnly) {}

  // mobile: the mobile layout (documents at the stage root, their data in one geodatabase
  // named after geodatabaseName there), which leaves the release folder alone.
  HRESULT Begin(const char16_t* stageLocation, bool mobile = false, const std::u16string& geodatabaseName = u"") {
    if (!stageLocation || !*stageLocation) return win::E_INVALIDARG;
    // The stage is kept absolute and without a closing slash, since the containment checks and
    // relative references are worked out from it.
    stage_ = Absolute(stageLocation);
    while (stage_.size() > 1 && stage_.back() == u'/') stage_.pop_back();
    release_ = Join(stage_, kReleaseFolder);
    common_ = Join(stage_, kCommonFolder);
    mobile_ = mobile;
    // Used in the mobile layout alone; LoadIntoGeodatabase adds the ".geodatabase" extension.
    geodatabaseName_ = geodatabaseName.empty() ? u"data" : geodatabaseName;
    // Asked before the first folder is made, so a run that was already cancelled leaves nothing on
    // disk.
    HRESULT hr = Poll();
    if (win::FAILED(hr)) return hr;
    if (!File::CreateDirectoryW((mobile_ ? stage_ : release_).c_str()))
      return FolderFailed(E_CONSOLIDATE_STAGE_FAILED, mobile_ ? stage_ : release_);
    // The folders of the layout are never the name of a document or of a data copy.
    taken_[win::ToLower(release_)].insert(win::ToLower(kToolboxFolder));
    // Marking the name up front makes Reserve number anything that would clash with it: a data
    // folder called "UserData" is staged as "UserData_1" and stays apart from the user data files.
    taken_[win::ToLower(common_)].insert(win::ToLower(kUserDataFolder));
    return win::S_OK;
  }

  // Asks the tracker whether to go on. Without a tracker the run cannot be cancelled; a tracker
  // that answers no gives E_ABORT, and a failure of the tracker itself is passed on. Callers
  // return any failure at once, which ends the run with what is staged so far left in place.
  HRESULT Poll() {
    if (!tracker_) return win::S_OK;
    win::VARIANT_BOOL go = win::VARIANT_TRUE;
    HRESULT hr = tracker_->Continue(&go);
    if (win::FAILED(hr)) return hr;
    return go == win::VARIANT_FALSE ? win::E_ABORT : win::S_OK;
  }

  const std::u16string& Stage() const { return stage_; }
  const std::u16string& ReleaseFolder() const { return release_; }
  // Where the input documents go: the release folder, or the stage root in the mobile layout.
  const std::u16string& DocumentFolder() const { return mobile_ ? stage_ : release_; }

  // A name in folder that neither this run nor the disk has taken (ignoring case, as the
  // package may be unpacked on a file system that does).
  std::u16string Reserve(const std::u16string& folder, const std::u16string& wanted) {
    // Repairing comes before the search for a free name, so that the name tested and recorded is
    // the one that will be written. An empty wish becomes "_".
    String name = RepairFileName(wanted.empty() ? u"_" : wanted);
    FileSystemPath np(name);
    String base = np.GetBaseName(), ext = np.GetExtension();
    if (base.IsEmpty()) {  // ".profile": keep the whole name as the base
      base = name;
      ext.Empty();
    }
    // Names are tracked for each folder separately, under its lower-case path, so the same file
    // name can be used in the release folder and in the data folder.
    auto& taken = taken_[win::ToLower(folder)];
    for (int n = 0;; ++n) {
      // The number goes between base and extension: with "roads.shp" taken, a second "Roads.shp"
      // becomes "Roads_1.shp" and a third "Roads_2.shp".
      std::u16string candidate = n == 0 ? name.u16() : (base + u"_" + String::FromInt(n) + ext).u16();
      std::u16string key = win::ToLower(candidate);
      // The set knows the names of this run, even those not yet written; the disk check adds what
      // an earlier run or someone else left in the folder.
      if (taken.count(key) || win::PathFileExistsW(Join(folder, candidate).c_str())) continue;
      // A name stays taken for the rest of the run even if writing it fails later. The caller must
      // use the returned name, which may differ from the wanted one.
      taken.insert(key);
      return candidate;
    }
  }

  // In the mobile layout, loads the data source of a definition into the stage's geodatabase
  // (once per source and dataset) and points the holder at it. S_FALSE when the source is no
  // table the geodatabase takes (it is then copied as it is); *asked tells whether the tracker
  // was asked for this source.
  HRESULT LoadIntoGeodatabase(Json& holder, const std::u16string& source, const Json& definition,
                              const std::u16string& stagedFolder, bool* asked) {
    std::u16string dataset = docs::StringMember(holder, "dataset");
    // The line break separates path and dataset within the key. The dataset is lower-cased, so
    // "Roads" and "ROADS" of one source load once, while two datasets of that source load
    // separately.
    std::u16string key = source + u'\n' + win::ToLower(dataset);
    auto done = loaded_.find(key);
    if (done == loaded_.end()) {
      if (copied_.count(source)) return win::S_FALSE;  // read before: no table
      // Asked here because reading a source table can take long; *asked then spares StageData a
      // second question for the same source.
      HRESULT hr = Poll();
      *asked = true;
      if (win::FAILED(hr)) return hr;
      if (win::GetFileAttributesW(source.c_str()) == win::INVALID_FILE_ATTRIBUTES)
        return NotFound(u"data source", docs::StringMember(holder, "path"), u"", source);
      opwick::SourceTable table;
      hr = opwick::ReadSourceTable(source, dataset, definition, &table);
      // Passes on S_FALSE as well as failures. StageData falls back to a plain copy on S_FALSE
      // alone, so a real read error ends the run.
      if (hr != win::S_OK) return hr;
      // Created with the first table that needs it, so a map without such tables leaves no empty
      // geodatabase in the stage. Later tables are added to the same one.
      if (!geodatabase_) {
        std::u16string path = Join(stage_, Reserve(stage_, geodatabaseName_ + u".geodatabase"));
        if (!IsWithin(path, stage_) || win::FAILED(opwick::MobileGeodatabase::Create(path, &geodatabase_)))
          return CopyFailed(source, path);
      }
      std::u16string name;
      // The geodatabase decides the name of the dataset. That name is remembered in loaded_ and
      // written to the holder, so a renamed dataset is still found.
      hr = geodatabase_->Add(table, schemaOnly_, &name);
      if (win::FAILED(hr)) return hr;
      done = loaded_.emplace(key, name).first;
    }
    // This runs for sources loaded earlier too: each holder needs its own path and dataset
    // rewritten, even when nothing new was loaded.
    holder["path"] = docs::U8(docs::RelativeReference(stagedFolder, geodatabase_->Path()));
    holder["dataset"] = docs::U8(done->second);
    if (schemaOnly_) holder["schemaOnly"] = true;
    return win::S_OK;
  }

  // Copies the referenced file or folder into the shared data folder (once per source) and
  // rewrites the holder's path as seen from the staged document's folder. definition: the
  // definition whose data source holder is (NULL for other references).
  HRESULT StageData(Json& holder, const std::u16string& sourceFolder, const std::u16string& stagedFolder,
                    const Json* definition = nullptr, const std::u16string& what = u"") {
    // The holder must have a string "path", as get throws otherwise. StageDataReferences checks
    // this, and StageProjectItems calls only after reading a non-empty path.
    std::u16string ref = docs::U16(holder["path"].get<std::string>());
    // Online references work from anywhere, and an empty path names no file; both stay as they
    // are.
    if (ref.empty() || IsUrl(ref)) return win::S_OK;
    // Relative references count from the folder of the original document, not from the stage or
    // the current folder.
    std::u16string source = docs::ResolveReference(sourceFolder, ref);
    bool asked = false;
    // Only data sources of definitions can become tables of the mobile geodatabase; scripts and
    // locator files take the copying path below.
    if (mobile_ && definition) {
      HRESULT hr = LoadIntoGeodatabase(holder, source, *definition, stagedFolder, &asked);
      if (hr != win::S_FALSE) return hr;
    }
    std::u16string dest;
    // Three layers on one file cause one copy, and each of the three holders is then pointed at
    // it.
    auto done = copied_.find(source);
    if (done != copied_.end()) {
      dest = done->second;
    } else {
      // LoadIntoGeodatabase may have asked the tracker about this source already; asking again is
      // then left out.
      HRESULT hr = asked ? win::S_OK : Poll();
      if (win::FAILED(hr)) return hr;
      win::DWORD a = win::GetFileAttributesW(source.c_str());
      if (a == win::INVALID_FILE_ATTRIBUTES)
        return NotFound(definition ? u"data source" : u"referenced file", ref, what, source);
      // A folder that holds the stage would be copied into itself without end.
      if ((a & win::FILE_ATTRIBUTE_DIRECTORY) && IsWithin(stage_, source))
        return ReportError(E_CONSOLIDATE_COPY_FAILED, u"the data folder " + source + u" holds the staging folder " + stage_);
      // The data folder is made when the first source needs it, so a document without local data
      // leaves none behind.
      if (!File::CreateDirectoryW(common_.c_str())) return FolderFailed(E_CONSOLIDATE_COPY_FAILED, common_);
      // Sources from different folders meet in one folder here: "/a/roads.shp" and "/b/roads.shp"
      // become "roads.shp" and "roads_1.shp" in commondata.
      dest = Join(common_, Reserve(common_, FileSystemPath(source).GetFileName().u16()));
      if (!IsWithin(dest, stage_)) return E_CONSOLIDATE_COPY_FAILED;
      // In a schema-only run, geodatabases get their structure copied and other sources get no
      // file at all. The holder's path is still rewritten below and marked schemaOnly, whichever
      // of the two applies.
      if (schemaOnly_ && IsGeodatabasePath(source.c_str())) {
        // The schema without the rows: what a schema-only package describes its layers by.
        if (win::FAILED(CopyGeodatabaseSchema(source.c_str(), dest.c_str()))) return CopyFailed(source, dest);
      } else if (!schemaOnly_) {
        // The result is handed to CopyFailed as the cause, so that a full disk is named as such
        // even if the last error has changed.
        hr = opwick::CopyEntry(source, dest, false, nullptr);
        if (win::FAILED(hr)) return CopyFailed(source, dest, hr);
        // A mobile geodatabase's journal files belong to it.
        if (!(a & win::FILE_ATTRIBUTE_DIRECTORY) && FileSystemPath(source).GetExtension().EqualsNoCase(u".geodatabase"))
          for (const char16_t* suffix : {u"-journal", u"-wal"})
            if (win::PathFileExistsW((source + suffix).c_str()) &&
                win::FAILED(opwick::CopyEntry(source + suffix, dest + suffix, false, nullptr)))
              return CopyFailed(source + suffix, dest + suffix);
      }
      // Entered after the copy has succeeded, so a source found in copied_ needs no further work
      // on disk.
      copied_[source] = dest;
    }
    // The path is relative to the staged document, so the whole stage can be moved or unpacked
    // elsewhere: from the release folder "p30" to "commondata/roads.shp" it climbs one level
    // first.
    holder["path"] = docs::U8(docs::RelativeReference(stagedFolder, dest));
    if (schemaOnly_) holder["schemaOnly"] = true;
    return win::S_OK;
  }

  // The data of every definition, toolbox script and locator file of a document.
  HRESULT StageDataReferences(Json& json, const std::u16string& sourceFolder, const std::u16string& stagedFolder) {
    // The three lists keep their path in different places: a definition in its "dataSource", a
    // tool in its "script", a file in the entry itself. A document usually has some of the lists,
    // and missing ones are skipped.
    for (const char* list : {"definitions", "tools", "files"}) {
      auto it = json.find(list);
      if (it == json.end() || !it->is_array()) continue;
      for (Json& entry : *it) {
        if (!entry.is_object()) continue;
        Json* holder = std::string(list) == "definitions" ? Member(entry, "dataSource")
                       : std::string(list) == "tools"     ? Member(entry, "script")
                                                          : &entry;
        // Group layers and other entries without a stored path have nothing to stage. The check
        // for a string also meets the precondition of StageData.
        if (!holder || !holder->is_object() || !holder->contains("path") || !(*holder)["path"].is_string()) continue;
        const bool definition = std::string(list) == "definitions";
        // Passing the entry itself marks the reference as a data source, which opens the way into
        // the mobile geodatabase; tools and files pass null.
        HRESULT hr = StageData(*holder, sourceFolder, stagedFolder, definition ? &entry : nullptr,
                               definition ? DefinitionHolder(json, entry) : u"");
        // The first reference that fails ends the document. StageDocument then returns before
        // writing it, so no staged document points at data that is absent for that reason.
        if (win::FAILED(hr)) return hr;
      }
    }
    return win::S_OK;
  }

  // A document written into folder under a unique form of name, with its data staged.
  HRESULT StageDocument(docs::Document& doc, const std::u16string& folder, const std::u16string& name, uint32_t release,
                        std::u16string* stagedPath) {
    if (!File::CreateDirectoryW(folder.c_str())) return E_CONSOLIDATE_COPY_FAILED;
    // The name is reserved before the data is staged, so nothing staged meanwhile into this folder
    // can take it.
    std::u16string target = Join(folder, Reserve(folder, name));
    // Changes doc.json in place, which is why it must come before Write. References are read
    // against doc.folder and rewritten against the new folder.
    HRESULT hr = StageDataReferences(doc.json, doc.folder, folder);
    if (win::FAILED(hr)) return hr;
    return Write(doc.json, target, release, stagedPath);
  }

  // Saves JSON whose references are already final, in the form for the given release. The target
  // should come from Reserve or be meant to be replaced. stagedPath may be null and is set on
  // success alone.
  HRESULT Write(const Json& json, const std::u16string& target, uint32_t release, std::u16string* stagedPath) {
    HRESULT hr = Poll();
    if (win::FAILED(hr)) return hr;
    if (!IsWithin(target, stage_)) return E_CONSOLIDATE_COPY_FAILED;
    hr = docs::SaveJson(json, target, release);
    if (win::FAILED(hr)) return CopyFailed(u"the document", target, hr);
    if (stagedPath) *stagedPath = target;
    return win::S_OK;
  }

  // A toolbox file staged into folder (JSON toolboxes with their scripts; other toolbox forms,
  // such as script toolboxes, as they are). Once per source.
  HRESULT StageToolbox(const std::u16string& source, const std::u16string& folder, std::u16string* staged) {
    // The default toolbox of a project is often among its items too; the second request gets the
    // path of the first copy. staged must not be null.
    auto done = toolboxes_.find(source);
    if (done != toolboxes_.end()) {
      *staged = done->second;
      return win::S_OK;
    }
    if (!win::PathFileExistsW(source.c_str())) return NotFound(u"toolbox", source, u"", source);
    std::u16string name = FileSystemPath(source).GetFileName().u16();
    // A JSON toolbox is loaded and staged like any document, which brings its scripts along
    // through the "tools" list. Other forms are copied whole, without a look at their content.
    if (docs::KindFromPath(source) == docs::Kind::Toolbox) {
      docs::Document tb;
      HRESULT hr = docs::LoadDocument(source, &tb);
      if (win::FAILED(hr)) return hr;
      hr = StageDocument(tb, folder, name, 370, staged);
      if (win::FAILED(hr)) return hr;
    } else {
      HRESULT hr = Poll();
      if (win::FAILED(hr)) return hr;
      if (!File::CreateDirectoryW(folder.c_str())) return E_CONSOLIDATE_COPY_FAILED;
      std::u16string target = Join(folder, Reserve(folder, name));
      if (win::FAILED(opwick::CopyEntry(source, target, false, nullptr))) return E_CONSOLIDATE_COPY_FAILED;
      *staged = target;
    }
    toolboxes_[source] = *staged;
    return win::S_OK;
  }

  // User data files into commondata/userdata (folders and missing files are skipped).
  HRESULT StageUserData(const std::vector<std::u16string>& paths, const std::u16string& root) {
    // No folder is made for an empty list, so a package without user data has no userdata folder
    // on its account.
    if (paths.empty()) return win::S_OK;
    std::u16string folder = Join(Join(root, kCommonFolder), kUserDataFolder);
    if (!File::CreateDirectoryW(folder.c_str())) return E_CONSOLIDATE_COPY_FAILED;
    for (const auto& p : paths) {
      std::u16string source = Absolute(p);
      if (source.empty()) continue;
      // Skipping is silent: a folder or a missing path in the list neither fails the run nor is
      // reported.
      FileStat stat(source.c_str());
      if (!stat.IsFile()) continue;
      HRESULT hr = Poll();
      if (win::FAILED(hr)) return hr;
      std::u16string target = Join(folder, Reserve(folder, FileSystemPath(source).GetFileName().u16()));
      if (!IsWithin(target, Absolute(root))) return E_CONSOLIDATE_COPY_FAILED;
      // The last argument makes the copy fail if the target exists. Reserve has just found the
      // name free, so a file that appears in between is reported rather than overwritten.
      if (!win::CopyFileW(source.c_str(), target.c_str(), win::TRUE)) return CopyFailed(source, target);
    }
    return win::S_OK;
  }

 private:
  // Gives a pointer into the object so that StageData can rewrite the value where it lies, or null
  // if the member is missing. Adding or erasing members of the object may make the pointer
  // invalid.
  static Json* Member(Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }

  // Not owned, and null when the caller gave no tracker.
  ITrackCancel* tracker_;
  bool schemaOnly_;
  bool mobile_ = false;
  std::u16string stage_, release_, common_;
  std::u16string geodatabaseName_;
  // Null until the first table is loaded into it, and released with the Stager.
  std::unique_ptr<opwick::MobileGeodatabase> geodatabase_;
  std::map<std::u16string, std::u16string> loaded_;  // source and dataset -> dataset in the geodatabase
  // Lower-case folder path to the lower-case names in use there. Reserve is the place that grows
  // it, apart from the layout folders entered by Begin.
  std::map<std::u16string, std::set<std::u16string>> taken_;
  // Source path to its staged path for data, with the source absolute and normalised so that
  // differently written references meet in one entry.
  std::map<std::u16string, std::u16string> copied_;
  // Kept apart from copied_, as toolboxes go to another folder and may be rewritten rather than
  // copied.
  std::map<std::u16string, std::u16string> toolboxes_;
};

// Loads a document of one of the expected kinds.
HRESULT LoadKind(const std::u16string& path, std::initializer_list<docs::Kind> kinds, docs::Document* doc) {
  HRESULT hr = docs::LoadDocument(Absolute(path), doc);
  // The loader's E_INVALIDARG is given to the caller as "file not found", so that it is not
  // mistaken for a bad argument of the Consolidate call; other codes pass unchanged.
  if (win::FAILED(hr)) return hr == win::E_INVALIDARG ? win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND) : hr;
  // The kind is judged again after loading, so a project passed where a map is expected stops
  // here, with its actual type in the message.
  if (std::find(kinds.begin(), kinds.end(), doc->kind) == kinds.end())
    return ReportError(win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA),
                       u"a document of another kind (\"" + docs::U16(docs::TypeText(doc->kind)) + u"\"): " + doc->path);
  return win::S_OK;
}

// Stages a project's items: toolboxes (when asked), history (when asked), the data of file items.
HRESULT StageProjectItems(Stager& stager, docs::Document& doc, bool includeToolboxes, bool history) {
  std::u16string toolboxFolder = Join(stager.ReleaseFolder(), kToolboxFolder);
  std::u16string defaultSource;
  auto tb = doc.json.find("defaultToolbox");
  if (tb != doc.json.end() && tb->is_object()) {
    std::u16string ref = docs::StringMember(*tb, "path");
    // Resolved now but staged after the items, by which time the same toolbox may already be in
    // the stage and is then reused.
    if (!ref.empty()) defaultSource = docs::ResolveReference(doc.folder, ref);
  }
  Json kept = Json::array();
  std::map<std::u16string, std::u16string> documents;  // source -> staged path
  // Works on copies and collects what stays in kept, so items can be dropped without disturbing
  // the loop. The project's own list is replaced once, at the end.
  for (Json item : host::MemberOr(doc.json, "items", Json::array())) {
    if (!item.is_object()) continue;
    std::string type = host::MemberOr(item, "type", std::string());
    std::u16string ref = docs::StringMember(item, "path");
    if (type == "Folder") continue;  // folder connections belong to this machine, not to a package
    if (type == "GPHistory" && !history) continue;
    if (type == "GP") {
      // Without toolboxes the item itself is dropped too, as its path would lead outside the
      // package.
      if (!includeToolboxes || ref.empty()) continue;
      std::u16string staged;
      HRESULT hr = stager.StageToolbox(docs::ResolveReference(doc.folder, ref), toolboxFolder, &staged);
      if (win::FAILED(hr)) return hr;
      item["path"] = docs::U8(docs::RelativeReference(stager.ReleaseFolder(), staged));
    } else if (!ref.empty()) {
      // The extension of the path decides between a document, which is loaded and has its own data
      // staged, and any other file, which is copied as data.
      docs::Kind kind = docs::KindFromPath(ref);
      HRESULT hr;
      if (kind == docs::Kind::Map || kind == docs::Kind::MapService || kind == docs::Kind::LayerFile) {
        // A document the project names is staged as a document, with its own data.
        std::u16string source = docs::ResolveReference(doc.folder, ref);
        // Two items that name the same map share one staged document; without this the second
        // would be staged again as "name_1".
        auto done = documents.find(source);
        if (done == documents.end()) {
          if (!win::PathFileExistsW(source.c_str()))
            return NotFound(u"document", ref, u"item \"" + docs::StringMember(item, "name") + u"\" of the project", source);
          docs::Document inner;
          // The list holds just the kind its path promises, so a file whose content says otherwise
          // is refused.
          hr = LoadKind(source, {kind}, &inner);
          if (win::FAILED(hr)) return hr;
          std::u16string staged;
          hr = stager.StageDocument(inner, stager.ReleaseFolder(), FileSystemPath(source).GetFileName().u16(), 370,
                                    &staged);
          if (win::FAILED(hr)) return hr;
          done = documents.emplace(source, staged).first;
        }
        item["path"] = docs::U8(docs::RelativeReference(stager.ReleaseFolder(), done->second));
      } else {
        // No definition is passed, so the item is copied as it is. StageData rewrites item["path"]
        // itself.
        hr = stager.StageData(item, doc.folder, stager.ReleaseFolder(), nullptr,
                              u"item \"" + docs::StringMember(item, "name") + u"\" of the project");
        if (win::FAILED(hr)) return hr;
      }
    }
    // Items without a path arrive here unchanged and are kept.
    kept.push_back(std::move(item));
  }
  doc.json["items"] = std::move(kept);
  if (!defaultSource.empty()) {
    if (includeToolboxes) {
      std::u16string staged;
      HRESULT hr = stager.StageToolbox(defaultSource, toolboxFolder, &staged);
      if (win::FAILED(hr)) return hr;
      doc.json["defaultToolbox"] = Json{{"path", docs::U8(docs::RelativeReference(stager.ReleaseFolder(), staged))}};
    } else {
      // The toolbox is not in the package, so a reference left in place would lead back to the
      // original machine.
      doc.json.erase("defaultToolbox");
    }
  }
  return win::S_OK;
}

// The call is finished before it gets here and is moved in under the lock, so readers never see
// one half filled.
void Record(ConsolidationCall call) {
  std::lock_guard<std::mutex> lock(RecordMutex());
  Records().push_back(std::move(call));
}

// Takes down the arguments of a call as plain values, so the record needs none of the caller's
// objects afterwards. Null strings become empty and objects become a yes or no. Flags keep the
// order of the list given, so a reader must know the order each method uses.
ConsolidationCall Call(const char16_t* method, std::vector<std::u16string> inputs, const char16_t* stage,
                       std::initializer_list<win::VARIANT_BOOL> flags, const char16_t* keyword, IStringArray* userData,
                       win::IUnknown* extent, ITrackCancel* tracker) {
  ConsolidationCall c;
  c.method = method;
  c.inputs = std::move(inputs);
  c.stage = stage ? stage : u"";
  // VARIANT_TRUE is -1, so the test is against zero and not against 1.
  for (auto f : flags) c.flags.push_back(f != 0);
  c.keyword = keyword ? keyword : u"";
  c.userData = Texts(userData);
  c.extent = extent != nullptr;
  win::ComPtr<IGeometry> geometry;
  win::ComPtr<IEnvelope> envelope;
  double box[4];
  // Each step depends on the one before, and any failure leaves extentBox empty. The last test
  // compares a value with itself, which is false for NaN alone, so an envelope whose first
  // coordinate is NaN is not recorded.
  if (extent && win::SUCCEEDED(extent->QueryInterface(geometry.put())) && geometry &&
      win::SUCCEEDED(geometry->get_Envelope(envelope.put())) && envelope &&
      win::SUCCEEDED(envelope->QueryCoords(&box[0], &box[1], &box[2], &box[3])) && box[0] == box[0])
    c.extentBox.assign(box, box + 4);
  c.tracker = tracker != nullptr;
  return c;
}

// The capability flags of a staged map document.
void Capabilities(const Json& doc, bool caps[6]) {
  // Sets flags and never clears them, so calling it for several documents gives the union. The
  // places are 0 for other layers, 1 raster, 2 table, 3 group, 4 a global or local view, 5 a
  // ".geodatabase" source. A raster layer stored in "a.geodatabase" sets both 1 and 5.
  for (const Json& m : host::MemberOr(doc, "maps", Json::array())) {
    std::string mode = host::MemberOr(m, "viewingMode", std::string("map"));
    if (mode == "global" || mode == "local") caps[4] = true;
  }
  for (const Json& d : host::MemberOr(doc, "definitions", Json::array())) {
    std::string type = host::MemberOr(d, "type", std::string("layer"));
    std::string kind = host::MemberOr(d, "kind", std::string("feature"));
    if (type == "table") caps[2] = true;
    else if (kind == "group") caps[3] = true;
    else if (kind == "raster") caps[1] = true;
    else caps[0] = true;
    // Judged apart from the chain above, since a layer or table of any kind may come from a
    // geodatabase.
    std::u16string path = d.contains("dataSource") ? docs::StringMember(d["dataSource"], "path") : u"";
    if (FileSystemPath(path).GetExtension().EqualsNoCase(u".geodatabase")) caps[5] = true;
  }
}

}  // namespace

// Returns a copy taken under the lock, which later calls or a clearing do not change.
std::vector<ConsolidationCall> RecordedConsolidations() {
  std::lock_guard<std::mutex> lock(RecordMutex());
  return Records();
}

void ClearRecordedConsolidations() {
  std::lock_guard<std::mutex> lock(RecordMutex());
  Records().clear();
}

// Passing std::nullopt ends the override. The flags affect what ConsolidateMaps reports, not what
// it stages.
void SetMapCapabilities(std::optional<std::array<bool, 6>> flags) {
  std::lock_guard<std::mutex> lock(RecordMutex());
  ForcedCapabilities() = flags;
}

// Stages the project's items first, then the user data, and writes the project file last, when its
// item paths have been rewritten. Most flags are recorded without changing the result; schemaOnly,
// includeToolboxes, historyItems and release steer the work.
HRESULT ConsolidateProjectClass::ConsolidateProject(const char16_t* projectPath, VB includeAllData, VB includeQDX,
                                                    const char16_t* stageLocation, IGeometry* extent,
                                                    VB applyExtentQDXOnly, VB selectRelatedTables, VB schemaOnly,
                                                    VB includeToolboxes, const char16_t* historyItems,
                                                    VB supportRuntime, VB fromGPTool, VB templateOutput, VB readOnly,
                                                    VB preserveSQLite, VB flag, const char16_t* configKeyword,
                                                    IStringArray* userData, win::LONG release,
                                                    ITrackCancel* trackCancel) {
  ConsolidationCall call = Call(u"ConsolidateProject", {projectPath ? projectPath : u""}, stageLocation,
                                {includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, schemaOnly,
                                 includeToolboxes, supportRuntime, fromGPTool, templateOutput, readOnly,
                                 preserveSQLite, flag},
                                configKeyword, userData, extent, trackCancel);
  call.text = historyItems ? historyItems : u"";
  call.release = release;
  // The work sits in a lambda so that each early return inside it leads to the lines below, where
  // failed calls are recorded like successful ones.
  HRESULT hr = [&]() -> HRESULT {
    KEST_HOST_HOOK("ConsolidateProjectClass.ConsolidateProject");
    if (!projectPath || !*projectPath) return win::E_INVALIDARG;
    Stager stager(trackCancel, schemaOnly != 0);
    HRESULT r = stager.Begin(stageLocation);
    if (win::FAILED(r)) return r;
    docs::Document doc;
    r = LoadKind(projectPath, {docs::Kind::Project}, &doc);
    if (win::FAILED(r)) return r;
    // History items are dropped unless this keyword is given, in any case; null or other text
    // means no history.
    bool history = historyItems && win::EqualsIgnoreCase(historyItems, u"HISTORY_ITEMS");
    r = StageProjectItems(stager, doc, includeToolboxes != 0, history);
    if (win::FAILED(r)) return r;
    r = stager.StageUserData(Texts(userData), stager.Stage());
    if (win::FAILED(r)) return r;
    // A release of 0 or less means that the caller named none, and 370 is used; 290 would be
    // passed on as 290.
    return stager.StageDocument(doc, stager.ReleaseFolder(), FileSystemPath(doc.path).GetFileName().u16(),
                                release > 0 ? static_cast<uint32_t>(release) : 370, nullptr);
  }();
  call.result = hr;
  Record(std::move(call));
  return hr;
}

// Stages a single map or map service. A mobile configKeyword puts the document at the stage root
// and its tables into a geodatabase beside it; otherwise it goes to the release folder with its
// data in commondata.
HRESULT ConsolidateProjectClass::ConsolidateMap(const char16_t* mapPath, VB includeAllData, VB includeQDX,
                                                const char16_t* stageLocation, IGeometry* extent, VB applyExtentQDXOnly,
                                                VB selectRelatedTables, VB schemaOnly, VB flag1, VB flag2,
                                                VB supportRuntime, VB fromGPTool, VB flag3, VB flag4,
                                                const char16_t* configKeyword, IStringArray* userData,
                                                ITrackCancel* trackCancel, ISpatialReference* spatialReference) {
  ConsolidationCall call = Call(u"ConsolidateMap", {mapPath ? mapPath : u""}, stageLocation,
                                {includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, schemaOnly, flag1,
                                 flag2, supportRuntime, fromGPTool, flag3, flag4},
                                configKeyword, userData, extent, trackCancel);
  call.spatialReference = spatialReference != nullptr;
  if (spatialReference) spatialReference->get_FactoryCode(&call.spatialReferenceCode);
  HRESULT hr = [&]() -> HRESULT {
    KEST_HOST_HOOK("ConsolidateProjectClass.ConsolidateMap");
    if (!mapPath || !*mapPath) return win::E_INVALIDARG;
    Stager stager(trackCancel, schemaOnly != 0);
    // The geodatabase takes the base name of the map: "Downtown.mapx" in the mobile layout gives
    // "Downtown.geodatabase" at the stage root.
    HRESULT r = stager.Begin(stageLocation, configKeyword && opwick::IsMobileKeyword(configKeyword),
                             FileSystemPath(mapPath).GetBaseName().u16());
    if (win::FAILED(r)) return r;
    docs::Document doc;
    r = LoadKind(mapPath, {docs::Kind::Map, docs::Kind::MapService}, &doc);
    if (win::FAILED(r)) return r;
    r = stager.StageUserData(Texts(userData), stager.Stage());
    if (win::FAILED(r)) return r;
    return stager.StageDocument(doc, stager.DocumentFolder(), FileSystemPath(doc.path).GetFileName().u16(), 370, nullptr);
  }();
  call.result = hr;
  Record(std::move(call));
  return hr;
}

// Stages several maps into one stage through one Stager, so data they share is copied once. The
// six capability outputs describe all maps together, may be null, and are set on failure too.
HRESULT ConsolidateProjectClass::ConsolidateMaps(
    IStringArray* mapPaths, VB includeAllData, VB includeQDX, const char16_t* stageLocation, IGeometry* extent,
    VB applyExtentQDXOnly, VB selectRelatedTables, VB referenceOnlineContent, VB schemaOnly, VB flag1, VB flag2,
    VB supportRuntime, VB fromGPTool, VB preserveSQLite, VB consolidateToOneFGDB, const char16_t* configKeyword,
    IStringArray* userData, ITrackCancel* trackCancel, ISpatialReference* spatialReference,
    const char16_t* textureType, VB* capability1, VB* capability2, VB* capability3, VB* capability4, VB* capability5,
    VB* capability6) {
  std::vector<std::u16string> paths = Texts(mapPaths);
  ConsolidationCall call =
      Call(u"ConsolidateMaps", paths, stageLocation,
           {includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, referenceOnlineContent, schemaOnly,
            flag1, flag2, supportRuntime, fromGPTool, preserveSQLite, consolidateToOneFGDB},
           configKeyword, userData, extent, trackCancel);
  call.spatialReference = spatialReference != nullptr;
  if (spatialReference) spatialReference->get_FactoryCode(&call.spatialReferenceCode);
  call.text = textureType ? textureType : u"";
  bool caps[6] = {false, false, false, false, false, false};
  HRESULT hr = [&]() -> HRESULT {
    KEST_HOST_HOOK("ConsolidateProjectClass.ConsolidateMaps");
    if (!mapPaths) return win::E_INVALIDARG;
    std::vector<std::u16string> given;
    // Blank paths are ignored, yet the record above keeps the list as given. If none remain, the
    // run prepares the stage, copies any user data and succeeds.
    for (const std::u16string& p : paths)
      if (!p.empty()) given.push_back(p);
    Stager stager(trackCancel, schemaOnly != 0);
    HRESULT r = stager.Begin(stageLocation, configKeyword && opwick::IsMobileKeyword(configKeyword),
                             given.empty() ? u"" : FileSystemPath(given[0]).GetBaseName().u16());
    if (win::FAILED(r)) return r;
    std::vector<docs::Document> docs(given.size());
    // All maps are loaded and checked before data is copied, so a wrong path late in the list
    // fails without having staged the maps before it.
    for (size_t i = 0; i < given.size(); ++i) {
      r = LoadKind(given[i], {docs::Kind::Map, docs::Kind::MapService}, &docs[i]);
      if (win::FAILED(r)) return r;
      Capabilities(docs[i].json, caps);
    }
    r = stager.StageUserData(Texts(userData), stager.Stage());
    if (win::FAILED(r)) return r;
    for (auto& doc : docs) {
      r = stager.StageDocument(doc, stager.DocumentFolder(), FileSystemPath(doc.path).GetFileName().u16(), 370, nullptr);
      if (win::FAILED(r)) return r;
    }
    return win::S_OK;
  }();
  {
    // The override replaces all six flags at once. The lock is released before Record below, which
    // takes the same non-recursive mutex and would otherwise block on it.
    std::lock_guard<std::mutex> lock(RecordMutex());
    if (ForcedCapabilities())
      for (int i = 0; i < 6; ++i) caps[i] = (*ForcedCapabilities())[i];
  }
  VB* outs[6] = {capability1, capability2, capability3, capability4, capability5, capability6};
  // A failed run reports VARIANT_FALSE throughout, even where the override says true or the maps
  // loaded before the failure had set a flag.
  for (int i = 0; i < 6; ++i)
    if (outs[i]) *outs[i] = win::SUCCEEDED(hr) && caps[i] ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  call.result = hr;
  Record(std::move(call));
  return hr;
}

namespace {

// The definitions of a layer tree, each with its data source made absolute from its own base
// folder, so that trees from documents in different folders stage alike.
HRESULT CollectTree(IMELayer* layer, Json* defs, std::set<std::string>* seen, int depth) {
  // The root has depth 0, so 65 nested levels are allowed. The limit also ends the recursion if a
  // group contains itself.
  if (depth > 64) return win::E_FAIL;
  win::ComPtr<ICIMDefinition> def = docs::LayerDefinition(layer);
  Json* json = docs::DefinitionJson(def.get());
  if (!json) return win::E_INVALIDARG;
  std::string uri = host::MemberOr(*json, "uri", std::string());
  // A layer met again under the same uri is not added twice, but its children are still visited
  // below.
  if (seen->insert(uri).second) {
    // Works on a copy, so making the path absolute does not alter the caller's live layer.
    Json copy = *json;
    auto ds = copy.find("dataSource");
    if (ds != copy.end() && ds->is_object()) {
      std::u16string ref = docs::StringMember(*ds, "path");
      if (!ref.empty() && !IsUrl(ref))
        (*ds)["path"] = docs::U8(docs::ResolveReference(docs::DefinitionBaseFolder(def.get()), ref));
    }
    defs->push_back(std::move(copy));
  }
  win::ComPtr<ICompositeLayer> group;
  // Children come after their group, so the first definition collected is the root of the tree;
  // ConsolidateLayers relies on this. A layer that is no group ends here.
  if (win::SUCCEEDED(layer->QueryInterface(ICompositeLayer::kIID, group.put_void()))) {
    win::LONG n = 0;
    group->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<IMELayer> child;
      HRESULT hr = group->get_Layer(i, child.put());
      if (win::FAILED(hr)) return hr;
      hr = CollectTree(child.get(), defs, seen, depth + 1);
      if (win::FAILED(hr)) return hr;
    }
  }
  return win::S_OK;
}

}  // namespace

// Writes each layer tree as a layer file of its own into the release folder. The layers come as
// live objects and not as files, so a document is built for each from the collected definitions
// and then staged like a loaded one.
HRESULT ConsolidateProjectClass::ConsolidateLayers(IArray* layers, VB includeAllData, VB includeQDX,
                                                   const char16_t* stageLocation, IGeometry* extent,
                                                   VB applyExtentQDXOnly, VB selectRelatedTables, VB schemaOnly,
                                                   VB supportRuntime, VB fromGPTool, VB preserveSQLite,
                                                   const char16_t* configKeyword, VB excludeComplexLayerData,
                                                   IStringArray* userData, ITrackCancel* trackCancel,
                                                   IArray* binaryReferences, IStringArray* binaryReferencePaths) {
  std::vector<win::ComPtr<IMELayer>> list;
  std::vector<std::u16string> names;
  win::LONG n = 0;
  if (layers) layers->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<win::IUnknown> e;
    // Null or unreadable elements are left out, while an element that is no layer enters the list
    // as a null pointer and makes the run fail with E_INVALIDARG. names and list grow together, so
    // one index serves both.
    if (win::SUCCEEDED(layers->get_Element(i, e.put())) && e) {
      auto layer = e.As<IMELayer>();
      BString name;
      if (auto props = e.As<ILayerProperties>()) props->get_Name(name.put());
      names.emplace_back(name.view());
      list.push_back(layer);
    }
  }
  ConsolidationCall call =
      Call(u"ConsolidateLayers", names, stageLocation,
           {includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables, schemaOnly, supportRuntime,
            fromGPTool, preserveSQLite, excludeComplexLayerData},
           configKeyword, userData, extent, trackCancel);
  // The recorded inputs hold the layer names first and these paths after them.
  for (auto& p : Texts(binaryReferencePaths)) call.inputs.push_back(p);
  (void)binaryReferences;
  HRESULT hr = [&]() -> HRESULT {
    KEST_HOST_HOOK("ConsolidateProjectClass.ConsolidateLayers");
    if (!layers) return win::E_INVALIDARG;
    Stager stager(trackCancel, schemaOnly != 0);
    HRESULT r = stager.Begin(stageLocation);
    if (win::FAILED(r)) return r;
    r = stager.StageUserData(Texts(userData), stager.Stage());
    if (win::FAILED(r)) return r;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i]) return win::E_INVALIDARG;
      docs::Document doc;
      doc.kind = docs::Kind::LayerFile;
      doc.folder = stager.ReleaseFolder();  // every data source is absolute by now
      Json defs = Json::array();
      // Starts empty for each layer, so every layer file carries all its definitions, even those
      // another file has as well.
      std::set<std::string> seen;
      r = CollectTree(list[i].get(), &defs, &seen, 0);
      if (win::FAILED(r)) return r;
      // The first definition is the root of the tree, and its uri is the single entry in the
      // file's "layers" list.
      std::string root = defs.empty() ? std::string() : host::MemberOr(defs[0], "uri", std::string());
      doc.json = Json{{"type", docs::TypeText(docs::Kind::LayerFile)}, {"layers", Json::array({root})},
                      {"definitions", defs}};
      // Layers may share a name or have none; Reserve numbers the files, so two unnamed layers
      // become "layer.lyrx" and "layer_1.lyrx".
      std::u16string name = names[i].empty() ? u"layer" : names[i];
      r = stager.StageDocument(doc, stager.ReleaseFolder(), name + u".lyrx", 370, nullptr);
      if (win::FAILED(r)) return r;
    }
    return win::S_OK;
  }();
  call.result = hr;
  Record(std::move(call));
  return hr;
}

// Stages one toolbox, named by the object passed in. It goes directly into the release folder, not
// into the "toolboxes" folder that projects use.
HRESULT ConsolidateProjectClass::ConsolidateTask(win::IUnknown* toolbox, VB expertMode, VB includeAllData,
                                                 VB includeQDX, const char16_t* stageLocation, IGeometry* extent,
                                                 VB applyExtentQDXOnly, VB selectRelatedTables, VB schemaOnly,
                                                 VB supportRuntime, VB fromGPTool, VB flag,
                                                 const char16_t* configKeyword, win::IUnknown*, IStringArray* userData,
                                                 ITrackCancel* trackCancel) {
  std::u16string path = NamedPath(toolbox);
  ConsolidationCall call = Call(u"ConsolidateTask", {path}, stageLocation,
                                {expertMode, includeAllData, includeQDX, applyExtentQDXOnly, selectRelatedTables,
                                 schemaOnly, supportRuntime, fromGPTool, flag},
                                configKeyword, userData, extent, trackCancel);
  HRESULT hr = [&]() -> HRESULT {
    KEST_HOST_HOOK("ConsolidateProjectClass.ConsolidateTask");
    if (path.empty()) return win::E_INVALIDARG;
    Stager stager(trackCancel, schemaOnly != 0);
    HRESULT r = stager.Begin(stageLocation);
    if (win::FAILED(r)) return r;
    std::u16string source = Absolute(path);
    // Checked before the user data is copied, and answered with the system's "file not found"
    // rather than the described error StageToolbox would give.
    if (!win::PathFileExistsW(source.c_str())) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
    r = stager.StageUserData(Texts(userData), stager.Stage());
    if (win::FAILED(r)) return r;
    std::u16string staged;
    return stager.StageToolbox(source, stager.ReleaseFolder(), &staged);
  }();
  call.result = hr;
  Record(std::move(call));
  return hr;
}

namespace {

// The ring and spatial reference of a polygon extent, for the record of a locator's clip.
void RecordExtentPolygon(IGeometry* extent, ConsolidationCall* call) {
  // Anything but a polygon leaves the ring empty; Call has recorded its envelope where it has one.
  win::ComPtr<IPolygon> polygon;
  if (!extent || win::FAILED(extent->QueryInterface(polygon.put())) || !polygon) return;
  win::LONG count = 0;
  if (win::SUCCEEDED(polygon->get_PointCount(&count)))
    for (win::LONG i = 0; i < count; ++i) {
      double x = 0, y = 0;
      if (win::FAILED(polygon->GetPoint(i, &x, &y))) break;
      // Stored flat as x, y, x, y, so a ring of five points takes ten numbers. A point that cannot
      // be read ends the loop and keeps those before it.
      call->extentRing.push_back(x);
      call->extentRing.push_back(y);
    }
  win::ComPtr<ISpatialReference> reference;
  // Tests for S_OK itself, so a success code such as S_FALSE does not count as having a reference.
  if (polygon->get_SpatialReference(reference.put()) == win::S_OK && reference)
    reference->get_FactoryCode(&call->extentSpatialReference);
}

}  // namespace

// Unlike the other methods, copies the locator's whole folder under its own names and then
// replaces the locator file with a rewritten one. The target folder depends on runtimeRelease, and
// extraNames are staged as user data at the end.
HRESULT ConsolidateProjectClass::ConsolidateLocator(win::IUnknown* locator, VB flag, const char16_t* targetFolder,
                                                    IStringArray* extraNames, ITrackCancel* trackCancel,
                                                    IGeometry* extent, win::LONG runtimeRelease) {
  std::u16string path = NamedPath(locator);
  ConsolidationCall call =
      Call(u"ConsolidateLocator", {path}, targetFolder, {flag}, u"", extraNames, extent, trackCancel);
  call.release = runtimeRelease;
  RecordExtentPolygon(extent, &call);
  HRESULT hr = [&]() -> HRESULT {
    KEST_HOST_HOOK("ConsolidateProjectClass.ConsolidateLocator");
    if (path.empty()) return win::E_INVALIDARG;
    Stager stager(trackCancel, false);
    HRESULT r = stager.Begin(targetFolder);
    if (win::FAILED(r)) return r;
    docs::Document loc;
    r = LoadKind(path, {docs::Kind::Locator}, &loc);
    if (win::FAILED(r)) return r;
    std::u16string sourceFolder = loc.folder;
    // With the stage inside the locator's folder, the copy would take in the stage itself.
    if (IsWithin(stager.Stage(), sourceFolder)) return E_CONSOLIDATE_COPY_FAILED;
    r = stager.Poll();
    if (win::FAILED(r)) return r;
    // The locator takes the form of the release its caller's runtime reads, in that release's
    // folder; the current folder the stage begins with stays only when it is that one.
    const uint32_t release = static_cast<uint32_t>(runtimeRelease);
    const std::u16string releaseFolder = Join(stager.Stage(), LocatorReleaseFolder(release));
    if (releaseFolder != stager.ReleaseFolder()) {
      // RemoveDirectoryW takes away empty folders alone, so a release folder that already held
      // something is left with its content.
      win::RemoveDirectoryW(stager.ReleaseFolder().c_str());
      if (!File::CreateDirectoryW(releaseFolder.c_str())) return FolderFailed(E_CONSOLIDATE_STAGE_FAILED, releaseFolder);
    }
    // The locator folder's content goes into the release folder itself, where the runtime and
    // the package reader look for ".loc" files; its names keep the references among its files.
    const std::u16string copy = releaseFolder;
    // The names are listed in full before anything is copied, so the copying cannot influence the
    // listing.
    std::vector<std::u16string> entries;
    {
      DirectoryCursor cursor(sourceFolder.c_str());
      while (cursor.Next()) entries.push_back(cursor.GetName().u16());
    }
    // All names are tested before the first copy, so a clash leaves no partly copied locator.
    // Numbering is no way out here, as the files refer to each other by name.
    for (const std::u16string& name : entries)
      if (win::PathFileExistsW(Join(copy, name).c_str())) return E_CONSOLIDATE_COPY_FAILED;
    for (const std::u16string& name : entries) {
      // Called for its side effect: it marks the name as taken, so files fetched from outside the
      // folder below are numbered around it.
      stager.Reserve(copy, name);
      if (HRESULT copied = opwick::CopyEntry(Join(sourceFolder, name), Join(copy, name), false, nullptr);
          win::FAILED(copied))
        return CopyFailed(Join(sourceFolder, name), Join(copy, name), copied);
    }
    // Files the locator names outside its folder come into the copy.
    auto files = loc.json.find("files");
    if (files != loc.json.end() && files->is_array()) {
      for (Json& f : *files) {
        std::u16string ref = docs::StringMember(f, "path");
        if (ref.empty() || IsUrl(ref)) continue;
        std::u16string source = docs::ResolveReference(sourceFolder, ref);
        // Files in the folder were copied with it, so relative references still hold. Absolute
        // ones must be cut down: for a locator in "/loc", "/loc/idx/a.bin" becomes "idx/a.bin".
        if (IsWithin(source, sourceFolder)) {
          if (docs::IsAbsoluteReference(ref)) f["path"] = docs::U8(docs::RelativeReference(sourceFolder, source));
          continue;
        }
        r = stager.Poll();
        if (win::FAILED(r)) return r;
        if (!win::PathFileExistsW(source.c_str())) return NotFound(u"locator file", ref, loc.path, source);
        // The file lands beside the locator, so its bare name is the new reference:
        // "../shared/b.bin" becomes "b.bin", or "b_1.bin" if that name is taken.
        std::u16string name = stager.Reserve(copy, FileSystemPath(source).GetFileName().u16());
        if (HRESULT copied = opwick::CopyEntry(source, Join(copy, name), false, nullptr); win::FAILED(copied))
          return CopyFailed(source, Join(copy, name), copied);
        f["path"] = docs::U8(name);
      }
    }
    // Replaces the copy of the locator file made above with the rewritten JSON in the form of the
    // release. It must follow the copying, which would otherwise put the old references back.
    r = stager.Write(loc.json, Join(copy, FileSystemPath(loc.path).GetFileName().u16()), release, nullptr);
    if (win::FAILED(r)) return r;
    return stager.StageUserData(Texts(extraNames), stager.Stage());
  }();
  call.result = hr;
  Record(std::move(call));
  return hr;
}

namespace {

// The toolbox documents of folder and of every folder below it (links are never followed).
void CollectToolboxes(const std::u16string& folder, std::vector<std::u16string>* toolboxes) {
  // Adds to the list in the order the folders are walked; a folder that gives no entries adds
  // nothing.
  DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    if (cursor.IsDirectory())
      CollectToolboxes(cursor.GetFullPath().u16(), toolboxes);
    else if (cursor.IsFile() && docs::KindFromPath(cursor.GetName().u16()) == docs::Kind::Toolbox)
      toolboxes->push_back(cursor.GetFullPath().u16());
  }
}

}  // namespace

// Rewrites the toolboxes below folder where they lie, in the form of the given release. The first
// one that cannot be saved ends the run, and those before it stay converted.
HRESULT ConsolidateProjectClass::SaveAsToolboxes(win::LONG release, const char16_t* folder, win::IUnknown*) {
  KEST_HOST_HOOK("ConsolidateProjectClass.SaveAsToolboxes");
  if (!folder || !*folder) return win::E_INVALIDARG;
  // A project names its toolboxes wherever they lie below it; every one of them must be in the
  // form the release reads, or the project's references to them would name nothing.
  std::vector<std::u16string> toolboxes;
  // The walk is finished before the first file is written, so renamed files are not found and
  // converted a second time.
  CollectToolboxes(folder, &toolboxes);
  for (const auto& path : toolboxes) {
    docs::Document tb;
    if (win::FAILED(docs::LoadDocument(path, &tb))) continue;  // not one of ours: left as it is
    FileSystemPath target(path);
    // Releases below 300 get the other extension: for 290, "tools.ttbx" is saved as "tools.tbx",
    // while for 300 it keeps its name and is overwritten.
    bool rename = release < 300 && target.GetExtension().EqualsNoCase(u".ttbx");
    if (rename) target.SetExtension(u".tbx");
    HRESULT hr = docs::SaveJson(tb.json, target.GetPathString().u16(), static_cast<uint32_t>(release));
    if (win::FAILED(hr)) return hr;
    // Deleted once the new file is written, so a failed save leaves the original in place.
    if (rename) win::DeleteFileW(path.c_str());
  }
  return win::S_OK;
}

// Saves source as target in the form of the given release if it is a JSON document, and otherwise
// copies it byte for byte. No references are changed and no data is staged.
HRESULT ConsolidateProjectClass::SaveZelvoraDocToVersion(const char16_t* source, const char16_t* target,
                                                         win::LONG release) {
  KEST_HOST_HOOK("ConsolidateProjectClass.SaveZelvoraDocToVersion");
  if (!source || !*source || !target || !*target) return win::E_INVALIDARG;
  std::string bytes;
  if (!File::ReadAll(source, &bytes)) return win::HResultFromLastError();
  // With exceptions turned off, text that is no JSON yields a discarded value, for which is_object
  // is false, and the file goes to the plain copy.
  Json json = Json::parse(bytes, nullptr, false);
  if (json.is_object()) return docs::SaveJson(json, target, static_cast<uint32_t>(release));
  // FALSE lets the copy replace an existing target.
  return win::CopyFileW(source, target, win::FALSE) ? win::S_OK : win::HResultFromLastError();
}

}  // namespace host
