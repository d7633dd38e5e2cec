/*
 * Builds, inside a package's stage folder, a copy of the current release folder for each requested
 * older release. CreateOlderVersionFolders walks the release codes and calls CreateVersionFolder
 * once for each distinct folder name. That method copies plain files and folders first, then
 * re-saves the documents for the release, then repairs toolbox references in the saved projects,
 * and last saves the analysis documents. The order matters: the repair opens projects that the
 * earlier pass has put into the release folder. Single files that cannot be copied or re-saved are
 * passed over, while a failed guard check or folder creation ends the work with its error.
 */
#include "builders/OlderReleases.h"

#include <cstdint>
#include <vector>

#include "builders/ExtentsAndDocuments.h"
#include "engine/Bundlewright.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/documents/Documents.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/GeoprocessingUtil.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/GISProjectUtil.h"
#include "module/Helpers.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// Evaluates the expression once and leaves the calling function with its code on failure. S_FALSE
// counts as success here, so a CreateVersionFolder that had nothing to do does not stop the loop
// over the releases.
#define KEST_RELEASE_TRY(expr)                \
  do {                                        \
    ::win::HRESULT tryHr_ = (expr);           \
    if (::win::FAILED(tryHr_)) return tryHr_; \
  } while (0)

// The flags of the shell copy that a geodatabase folder goes through (no confirmation, no
// progress, no error dialogs, no security copy); accepted as they are by the copy.
constexpr win::DWORD kGeodatabaseCopyFlags = 1620;
// How the host saves a document re-saved for a release.
constexpr win::LONG kSaveForRelease = 4;
// Releases from which toolbox files, sub-folders and the ".ttbx" toolbox format are carried.
constexpr kestTerrixVersion kLastReleaseWithoutFolders = 101;
// For codes below this, ".gdb" folders are left out of the release folder altogether.
constexpr kestTerrixVersion kFirstReleaseWithGeodatabases = 100;
// Below this, SaveDocumentForVersion writes the version into the document object itself and swaps
// a project's toolboxes for an empty one. From it on, setting the release before the save is
// enough.
constexpr kestTerrixVersion kFirstReleaseWithJsonVersions = 102;

constexpr const char16_t* kPlaceHolderName = u"emptyPlaceHolder.txt";

// The result includes the dot and is a view into the text of path, so path must outlive it. The
// dot is looked for after the last separator only: "data.gdb/readme" gives an empty view,
// "data/City.tprx" gives ".tprx".
std::u16string_view ExtensionOf(const host::String& path) {
  std::u16string_view text = path.u16();
  size_t slash = text.find_last_of(u"/\\");
  std::u16string_view name = slash == std::u16string_view::npos ? text : text.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
}

// The extensions in the list must carry their dot, as ExtensionOf returns it. Case does not
// matter, so "City.TPRX" matches u".tprx".
bool ExtensionIsOneOf(const host::String& path, std::initializer_list<std::u16string_view> extensions) {
  std::u16string_view extension = ExtensionOf(path);
  for (std::u16string_view e : extensions)
    if (win::EqualsIgnoreCase(extension, e)) return true;
  return false;
}

// CopyFolderForVersion uses this to pass over dot names in sub-folders; the top level of a release
// folder is copied without this test.
bool IsHidden(const host::String& name) { return name.GetLength() > 0 && name[0] == u'.'; }

host::String Join(const host::String& folder, const host::String& name) {
  return host::FileSystemPath(folder).Joined(name.u16()).GetPathString();
}

// Needed before a suffix is added to a folder path: "stage/p30/" becomes "stage/p30", so that
// "_c0" names a sibling and not a child. The last character is never removed, so a bare "/" stays.
host::String WithoutTrailingSeparator(host::String path) {
  while (path.GetLength() > 1 && host::FileSystemPath::IsSeparator(path[path.size() - 1]))
    path = path.Left(path.GetLength() - 1);
  return path;
}

// A folder tree removed; when something stays, the attributes are cleared and it is tried once more.
void DeleteFolderTree(const host::String& folder) {
  // The outcome is not reported; callers go on whether or not something stayed behind.
  if (host::File::DeleteDirectory(folder.c_str())) return;
  if (ClearAttributesRecursive(folder.c_str())) host::File::DeleteDirectory(folder.c_str());
}

void CopyFileIfAbsent(const host::String& source, const host::String& target) {
  // An existing target stays; a file that cannot be copied is not reported.
  win::CopyFileW(source.c_str(), target.c_str(), win::TRUE);
}

// Called for each entry of the passes in CreateVersionFolder, through KEST_RELEASE_TRY, so a
// failure here ends the release folder between two entries and not in the middle of one.
HRESULT Guard(Bundlewright& bundle) {
  return CheckCancelAndDiskSpace(bundle.trackCancel.get(), bundle.stageLocation, true);
}

// An item whose type cannot be read counts as not being of the type.
bool TypeIs(host::IProjectItem* item, std::u16string_view type) {
  host::BString text;
  return win::SUCCEEDED(item->get_Type(text.put())) && win::EqualsIgnoreCase(text.view(), type);
}

// The project items without its toolboxes and geoprocessing history, as copies.
ComPtr<host::IArray> ItemsWithoutToolboxes(host::IProjectDocument* project) {
  // Null means that the item list could not be read or the new array not made, and the caller then
  // leaves the project unchanged. A project that holds nothing but toolboxes gives an empty array
  // instead. Items that cannot be read or copied are left out of the result.
  ComPtr<host::IArray> items, kept;
  if (win::FAILED(project->GetItems(items.put())) || !items) return nullptr;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Array, &kept)) || !kept) return nullptr;
  win::LONG count = 0;
  items->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    if (win::FAILED(items->get_Element(i, element.put())) || !element) continue;
    ComPtr<host::IProjectItem> item = element.As<host::IProjectItem>();
    if (!item || TypeIs(item.get(), u"GP") || TypeIs(item.get(), u"GPHistory")) continue;
    ComPtr<win::IUnknown> copy;
    if (win::SUCCEEDED(CloneProjectItem(item.get(), copy.put())) && copy) kept->Add(copy.get());
  }
  return kept;
}

// Before JSON documents carried their own release, a project re-saved for an old release gets
// an empty toolbox of that release in place of its toolboxes.
void ReplaceToolboxesForOldRelease(host::IProjectDocument* project, kestTerrixVersion code,
                                   const host::String& target) {
  ComPtr<host::IArray> items = ItemsWithoutToolboxes(project);
  if (!items) return;
  host::BString defaultToolbox;
  project->get_DefaultToolbox(defaultToolbox.put());
  host::String baseName = host::FileSystemPath(defaultToolbox.ToString()).GetBaseName();
  // A project without a default toolbox keeps none; an empty name would make a nameless file.
  if (!baseName.IsEmpty()) {
    ComPtr<host::IToolboxWorkspace> workspace;
    ComPtr<host::IProjectItem> toolboxItem;
    host::BString made;
    // Each step runs only when the one before it succeeded, so a toolbox item is added to the list
    // only for a toolbox that was really made in target.
    if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ToolboxWorkspace, &workspace)) && workspace &&
        win::SUCCEEDED(workspace->CreateToolbox(target.c_str(), baseName.c_str(), static_cast<win::LONG>(code),
                                                made.put())) &&
        !made.IsEmpty() && win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ProjectItem, &toolboxItem)) &&
        toolboxItem) {
      // The toolbox lies beside the project: referenced by its name, so that the reference still
      // holds once the package is unpacked elsewhere.
      host::String reference = host::FileSystemPath(made.ToString()).GetFileName();
      toolboxItem->put_Type(u"GP");
      toolboxItem->put_Path(reference.c_str());
      toolboxItem->put_Name(baseName.c_str());
      toolboxItem->put_Description(u"");
      toolboxItem->put_IsDefault(win::VARIANT_TRUE);
      items->Add(toolboxItem.get());
      project->put_DefaultToolbox(reference.c_str());
    }
  }
  // Reached with or without a new toolbox, so the old toolbox and history items leave the project
  // in both cases.
  project->PutItems(items.get());
}

// A reference to a ".ttbx" toolbox as ".tbx", for a local one; otherwise "" (left as it is).
host::String OldToolboxReference(const host::String& reference, const host::String& documentFolder) {
  if (!reference.EndsWithNoCase(u".ttbx")) return {};
  // A relative reference lies where the project lies, not where this process runs.
  bool network = host::FileSystemPath(reference).IsNetworkStyle() || win::PathIsUNCW(reference.c_str()) ||
                 IsNetworkPath(host::GISProjectUtil::GetAbsolutePath(documentFolder.c_str(), reference.c_str()).c_str());
  if (network) return {};
  // Five is the length of ".ttbx": "Tools.ttbx" has ten characters, the left five are "Tools", and
  // the result is "Tools.tbx".
  return reference.Left(reference.GetLength() - 5) + u".tbx";
}

// Rewrites a project that already lies in a release folder. The items are cloned into a new array,
// toolbox paths are changed on the clones, and the whole list is put back at once. A project that
// cannot be opened is left as it is.
void FixProjectToolboxReferences(const host::String& path, kestTerrixVersion code) {
  ComPtr<host::IHostDocument> document;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_HostDocument, &document)) || !document) return;
  if (win::FAILED(document->Open(path.c_str(), host::kDocumentOpenReadWrite))) return;
  ComPtr<host::IProjectDocument> project = document.As<host::IProjectDocument>();
  ComPtr<host::IArray> items, fixed;
  const host::String folder = host::FileSystemPath(path).GetPath(false);
  if (project && win::SUCCEEDED(project->GetItems(items.put())) && items &&
      win::SUCCEEDED(host::QvCreateInstance(host::CLSID_Array, &fixed)) && fixed) {
    win::LONG count = 0;
    items->get_Count(&count);
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element, copy;
      if (win::FAILED(items->get_Element(i, element.put())) || !element) continue;
      if (win::FAILED(CloneProjectItem(element.get(), copy.put())) || !copy) continue;
      ComPtr<host::IProjectItem> item = copy.As<host::IProjectItem>();
      host::BString itemPath;
      if (item && TypeIs(item.get(), u"GP") && win::SUCCEEDED(item->get_Path(itemPath.put()))) {
        // The folder of the project is passed along because a relative item path has to be
        // resolved against it before the network test.
        host::String changed = OldToolboxReference(itemPath.ToString(), folder);
        if (!changed.IsEmpty()) item->put_Path(changed.c_str());
      }
      fixed->Add(copy.get());
    }
    host::BString defaultToolbox;
    project->get_DefaultToolbox(defaultToolbox.put());
    host::String changed = OldToolboxReference(defaultToolbox.ToString(), folder);
    if (!changed.IsEmpty()) project->put_DefaultToolbox(changed.c_str());
    project->PutItems(fixed.get());
  }
  // Done even when no reference changed, so the project is saved for the release either way. The
  // release has to be set before Save.
  document->put_Release(static_cast<win::LONG>(code));
  document->Save(kSaveForRelease);
  document->Close();
}

}  // namespace

// Several codes share a name: 102 and 103 both give "p12", and so does 104 unless mobile is set,
// which matters for no other code. With tileLayout all codes give "tile". Callers therefore have
// to compare folders, not codes, to know whether two releases collide.
const char16_t* ReleaseFolderName(kestTerrixVersion code, bool mobile, bool tileLayout) {
  if (tileLayout) return u"tile";
  switch (code) {
    case 3: return u"v93";
    case 4: return u"v10";
    case 5: return u"v101";
    case 6: return u"v103";
    case 7: return u"v104";
    case 8: return u"v105";
    case 9: return u"v106";
    case 10: return u"v107";
    case 11: return u"v108";
    case 100: return u"p1";
    case 101: return u"p11";
    case 102:
    case 103: return u"p12";
    case 104: return mobile ? u"p14" : u"p12";
    default: break;
  }
  // 205 gives "p20" and 210 gives "p30". Any code not named above falls through to "p30" as well,
  // for example 105.
  if (code >= 200 && code <= 209) return u"p20";
  return u"p30";
}

// The name is appended directly, so stageLocation has to end in a separator already. The result
// ends in "/", which matters to code that appends a suffix or compares paths.
host::String VersionFolderPath(const Bundlewright& bundle, kestTerrixVersion code, win::VARIANT_BOOL mobileFlag) {
  return bundle.stageLocation + ReleaseFolderName(code, mobileFlag != 0, bundle.createTpk2) + u"/";
}

host::String CurrentReleaseFolderPath(const Bundlewright& bundle) {
  return VersionFolderPath(bundle, kCurrentRelease, win::VARIANT_FALSE);
}

// Files with these extensions are not copied into a release folder as they are but go through
// SaveDocumentForVersion.
bool IsDocumentExtension(const host::String& path) {
  return ExtensionIsOneOf(path, {u".msd", u".tprx", u".mapx", u".lyrx"});
}

bool IsZelvoraDocumentExtension(const host::String& path) {
  return ExtensionIsOneOf(path, {u".huffmodel", u".sdcx", u".variablelist", u".sgprofile", u".sgtargetgroup"});
}

// These files are carried unchanged, and only for codes above 101.
bool IsToolboxExtension(const host::String& path) {
  return ExtensionIsOneOf(path, {u".tbx", u".pyt", u".py", u".r", u".rltx", u".ttbx"});
}

namespace {

// The codes CreateOlderVersionFolders writes a folder for.
bool IsOlderReleaseCode(win::LONG code) { return code >= 4 && code < static_cast<win::LONG>(kCurrentRelease); }

}  // namespace

// A null list is no error and writes nothing. Codes below 4 and codes from the current release on
// are passed over. The first failure ends the call, and the folders written before it stay.
HRESULT CreateOlderVersionFolders(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag,
                                  bool byReference) {
  if (!versions) return win::S_OK;
  win::LONG count = 0;
  KEST_RELEASE_TRY(versions->get_Count(&count));
  // Has to be known before the first folder is written: when the current release is wanted too, a
  // release that shares its folder must not rebuild it.
  bool hasCurrent = false;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG code = 0;
    if (win::SUCCEEDED(versions->get_Element(i, &code)) && code == static_cast<win::LONG>(kCurrentRelease))
      hasCurrent = true;
  }
  // Codes that share a folder are written once, by the first of them: a second pass would add
  // a second copy of every document ("City_1.tprx"), and the reader would find two main files.
  std::vector<host::String> written;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG code = 0;
    KEST_RELEASE_TRY(versions->get_Element(i, &code));
    if (!IsOlderReleaseCode(code)) continue;
    const host::String folder = VersionFolderPath(bundle, static_cast<kestTerrixVersion>(code), mobileFlag);
    bool seen = false;
    // For the codes 102 and 103, the first one listed writes "p12" and the second finds it here
    // and is skipped. The order of the list thus decides which release the shared folder is saved
    // for.
    for (const host::String& w : written) seen = seen || w.EqualsNoCase(folder);
    if (seen) continue;
    written.push_back(folder);
    KEST_RELEASE_TRY(
        CreateVersionFolder(bundle, static_cast<kestTerrixVersion>(code), mobileFlag, byReference, hasCurrent));
  }
  return win::S_OK;
}

// Judges by what is on disk after the folders were written. A release that shares the current
// folder does not count, since that folder exists without any older release. A null or unreadable
// list gives false.
bool OlderVersionFolderWritten(const Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag) {
  if (!versions) return false;
  const host::String current = CurrentReleaseFolderPath(bundle);
  win::LONG count = 0;
  if (win::FAILED(versions->get_Count(&count))) return false;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG code = 0;
    if (win::FAILED(versions->get_Element(i, &code)) || !IsOlderReleaseCode(code)) continue;
    host::String folder = VersionFolderPath(bundle, static_cast<kestTerrixVersion>(code), mobileFlag);
    if (!folder.EqualsNoCase(current) && DirectoryExists(folder.c_str())) return true;
  }
  return false;
}

// Returns S_FALSE when there is nothing to do: no current release folder, or a target that is the
// current folder while the current release is wanted as well. Otherwise the passes read from
// source and write to target, which must be different folders.
HRESULT CreateVersionFolder(Bundlewright& bundle, kestTerrixVersion code, win::VARIANT_BOOL mobileFlag,
                            bool byReference, bool hasCurrent) {
  const host::String current = CurrentReleaseFolderPath(bundle);
  const host::String target = VersionFolderPath(bundle, code, mobileFlag);
  // Content staged outside the release folders (the mobile layout) serves every release as it
  // is; an empty release folder would only hide it from the package reader.
  if (!DirectoryExists(current.c_str())) return win::S_FALSE;
  host::String source = current;
  host::String aside;
  bool movedAside = false;

  // This happens with the tile layout, for instance, where both paths end in "tile/" whatever the
  // code.
  if (target.EqualsNoCase(current)) {
    if (hasCurrent) return win::S_FALSE;
    // The release shares the current folder: its content moves aside and the folder is rebuilt
    // from there for the release.
    const host::String stem = WithoutTrailingSeparator(current);
    // Takes the first free name: "p30_c0", or "p30_c1" when that one exists.
    for (uint64_t n = 0;; ++n) {
      aside = stem + u"_c" + host::String(win::UnsignedToText(n));
      if (!host::FileExists(aside.c_str())) break;
    }
    source = aside;
    if (win::SUCCEEDED(host::GeoprocessingUtil::CreateDirectoryW(aside.c_str()))) {
      // Every file goes along, hidden ones too; a copy that fails leaves the current folder
      // untouched, so nothing is lost.
      HRESULT hr = bundle.CopyStageTree(current, aside);
      if (win::FAILED(hr)) {
        DeleteFolderTree(aside);
        return hr;
      }
      // Deleted only after the full copy succeeded, because from here on the folder aside is the
      // source of the passes below.
      DeleteFolderTree(current);
      movedAside = true;
    }
  }

  // When the current folder was moved aside, target has just been deleted and is made anew here.
  if (!DirectoryExists(target.c_str())) KEST_RELEASE_TRY(host::GeoprocessingUtil::CreateDirectoryW(target.c_str()));

  // First pass: files and folders; documents wait for the second.
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      KEST_RELEASE_TRY(Guard(bundle));
      const host::String& name = cursor.GetName();
      const host::String path = cursor.GetFullPath();
      if (cursor.IsDirectory()) {
        // A geodatabase is a folder but is copied whole; walking into it like other sub-folders
        // would sort its files by extension.
        if (win::EqualsIgnoreCase(ExtensionOf(name), u".gdb")) {
          CopyGeodatabaseForVersion(path, code, target);
        } else if (code > kLastReleaseWithoutFolders) {
          const host::String folder = Join(target, name);
          KEST_RELEASE_TRY(host::GeoprocessingUtil::CreateDirectoryW(folder.c_str()));
          KEST_RELEASE_TRY(CopyFolderForVersion(bundle, path, folder, code));
        }
      } else if (IsToolboxExtension(name)) {
        if (code > kLastReleaseWithoutFolders) CopyFileIfAbsent(path, Join(target, name));
      } else if (!IsDocumentExtension(name)) {
        // Analysis documents come through here too, and the third pass then saves them for the
        // release under the same name.
        CopyFileIfAbsent(path, Join(target, name));
      }
    }
  }
  // Second pass: the documents, re-saved for the release.
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      KEST_RELEASE_TRY(Guard(bundle));
      if (!cursor.IsDirectory() && IsDocumentExtension(cursor.GetName()))
        SaveDocumentForVersion(bundle, cursor.GetFullPath(), code, target, byReference);
    }
  }
  // Comes after the first two passes, when target holds the toolbox files and the re-saved
  // projects whose references are repaired next.
  host::ConsolidateProjectClass consolidation;
  consolidation.SaveAsToolboxes(static_cast<win::LONG>(code), target.c_str(), nullptr);
  FixToolboxReferencesForVersion(bundle, code, host::FileSystemPath(target));
  // Third pass: the analysis documents.
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      KEST_RELEASE_TRY(Guard(bundle));
      if (!cursor.IsDirectory() && IsZelvoraDocumentExtension(cursor.GetName()))
        consolidation.SaveZelvoraDocToVersion(cursor.GetFullPath().c_str(), Join(target, cursor.GetName()).c_str(),
                                              static_cast<win::LONG>(code));
    }
  }
  if (movedAside) DeleteFolderTree(aside);
  return win::S_OK;
}

// The target folder must exist already; each level makes the folders of the next before it
// descends. Sub-folders come first, then plain files, then documents, and dot names are passed
// over. Documents at these levels are saved with byReference false, whatever the caller of
// CreateVersionFolder asked for.
HRESULT CopyFolderForVersion(Bundlewright& bundle, const host::String& source, const host::String& target,
                             kestTerrixVersion code) {
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      const host::String& name = cursor.GetName();
      if (IsHidden(name) || !cursor.IsDirectory()) continue;
      if (win::EqualsIgnoreCase(ExtensionOf(name), u".gdb")) {
        CopyGeodatabaseForVersion(cursor.GetFullPath(), code, target);
        continue;
      }
      const host::String folder = Join(target, name);
      KEST_RELEASE_TRY(host::GeoprocessingUtil::CreateDirectoryW(folder.c_str()));
      KEST_RELEASE_TRY(CopyFolderForVersion(bundle, cursor.GetFullPath(), folder, code));
    }
  }
  host::ConsolidateProjectClass consolidation;
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      const host::String& name = cursor.GetName();
      if (IsHidden(name) || cursor.IsDirectory()) continue;
      const host::String path = cursor.GetFullPath();
      if (IsToolboxExtension(name)) {
        if (code > kLastReleaseWithoutFolders) CopyFileIfAbsent(path, Join(target, name));
      } else if (IsZelvoraDocumentExtension(name)) {
        consolidation.SaveZelvoraDocToVersion(path.c_str(), Join(target, name).c_str(), static_cast<win::LONG>(code));
      } else if (!IsDocumentExtension(name)) {
        CopyFileIfAbsent(path, Join(target, name));
      }
    }
  }
  {
    host::DirectoryCursor cursor(source.c_str());
    while (cursor.Next()) {
      const host::String& name = cursor.GetName();
      if (!IsHidden(name) && !cursor.IsDirectory() && IsDocumentExtension(name))
        SaveDocumentForVersion(bundle, cursor.GetFullPath(), code, target, false);
    }
  }
  // Looks at what arrived in target, not at source: a folder whose files were all skipped or
  // failed to copy counts as empty too. Such a folder gets a placeholder of zero bytes.
  bool empty = true;
  {
    host::DirectoryCursor cursor(target.c_str());
    while (cursor.Next())
      if (!IsHidden(cursor.GetName())) {
        empty = false;
        break;
      }
  }
  if (empty) {
    win::HANDLE file = win::CreateFileW(Join(target, kPlaceHolderName).c_str(), win::GENERIC_WRITE,
                                        win::FILE_SHARE_READ, nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
    if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
  }
  return win::S_OK;
}

// S_FALSE means the release takes no geodatabases. S_OK does not tell whether the copy worked, as
// its result is not looked at.
HRESULT CopyGeodatabaseForVersion(const host::String& folder, kestTerrixVersion code, const host::String& target) {
  if (code < kFirstReleaseWithGeodatabases) return win::S_FALSE;
  host::File::CopyFiles(std::vector<host::String>{folder}, target.c_str(), nullptr, kGeodatabaseCopyFlags);
  return win::S_OK;
}

// Returns S_OK on each path, so one document that cannot be opened or copied does not stop the
// others. Map and layer files are saved anew under their own name, while ".msd" and ".tprx" files
// are copied first and the copy is re-saved in place.
HRESULT SaveDocumentForVersion(Bundlewright&, const host::String& path, kestTerrixVersion code,
                               const host::String& target, bool byReference) {
  const host::FileSystemPath document(path);
  const host::String name = document.GetFileName();
  host::String folder = target;
  if (folder.IsEmpty() || !host::FileSystemPath::IsSeparator(folder[folder.size() - 1])) folder += u"/";
  const host::String destination = folder + name;
  // A free variant of the destination: "<base>_1<ext>", "<base>_2<ext>", ...
  const host::String baseName = host::FileSystemPath(name).GetBaseName();
  const host::String extension = host::FileSystemPath(name).GetExtension();
  host::String unique = destination;
  // With "City.tprx" already in the folder the result is "City_1.tprx", then "City_2.tprx". With
  // no such file it equals destination.
  for (uint64_t n = 1; host::FileExists(unique.c_str()); ++n)
    unique = folder + baseName + u"_" + host::String(win::UnsignedToText(n)) + extension;

  // The save calls take the opposite sense, so the flag is turned round once here.
  const win::VARIANT_BOOL notByReference = byReference ? win::VARIANT_FALSE : win::VARIANT_TRUE;
  const win::LONG release = static_cast<win::LONG>(code);
  if (win::EqualsIgnoreCase(extension.u16(), u".mapx") || win::EqualsIgnoreCase(extension.u16(), u".lyrx")) {
    if (!win::CopyFileW(path.c_str(), unique.c_str(), win::TRUE)) return win::S_OK;
    host::LayerMapHelperClass helper;
    bool opened = win::SUCCEEDED(helper.OpenMap(unique.c_str()));
    // The copy served only to open the document from the release folder.
    win::DeleteFileW(unique.c_str());
    if (!opened) return win::S_OK;
    // Saved to destination, not to unique. The two are usually the same path, which is why the
    // temporary copy has to be deleted before this point.
    if (win::EqualsIgnoreCase(extension.u16(), u".mapx"))
      helper.SaveMapAsJSON(destination.c_str(), win::VARIANT_FALSE, nullptr, release, notByReference);
    else
      helper.SaveLayersAsJSON(destination.c_str(), release, notByReference);
    helper.CloseMap(static_cast<win::LONG>(kCurrentRelease));
    return win::S_OK;
  }
  if (!win::EqualsIgnoreCase(extension.u16(), u".msd") && !win::EqualsIgnoreCase(extension.u16(), u".tprx"))
    return win::S_OK;

  // Here the copy is the final file, so it keeps the free name and an existing document is not
  // overwritten.
  if (!win::CopyFileW(path.c_str(), unique.c_str(), win::TRUE)) return win::S_OK;
  ComPtr<host::IHostDocument> hostDocument;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_HostDocument, &hostDocument)) || !hostDocument)
    return win::S_OK;
  if (win::FAILED(hostDocument->Open(unique.c_str(), host::kDocumentOpenReadWrite))) return win::S_OK;
  if (code < kFirstReleaseWithJsonVersions) {
    ComPtr<win::IUnknown> inner;
    if (win::SUCCEEDED(hostDocument->get_DocumentObject(inner.put())) && inner) {
      ComPtr<host::IDocumentVersion> version = inner.As<host::IDocumentVersion>();
      if (version) {
        version->put_Version(host::XmlNamespaceUtil::GetJSONDocumentVersion(code).c_str());
        // The object with its new version is handed back to the document before the save below.
        hostDocument->putref_DocumentObject(inner.get());
      }
    }
    // Only projects hold toolboxes. The replacement is made in target, beside the project copy
    // that refers to it.
    if (win::EqualsIgnoreCase(extension.u16(), u".tprx")) {
      if (ComPtr<host::IProjectDocument> project = hostDocument.As<host::IProjectDocument>())
        ReplaceToolboxesForOldRelease(project.get(), code, target);
    }
  }
  hostDocument->put_Release(release);
  hostDocument->Save(kSaveForRelease);
  hostDocument->Close();
  return win::S_OK;
}

// Walks the release folder and all its sub-folders and changes the projects there in place, so it
// must run after they were saved. From kFirstCurrentGenerationRelease on it does nothing, and
// ".ttbx" references stay.
void FixToolboxReferencesForVersion(Bundlewright& bundle, kestTerrixVersion code, const host::FileSystemPath& folder) {
  if (code >= kFirstCurrentGenerationRelease) return;
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      FixToolboxReferencesForVersion(bundle, code, host::FileSystemPath(cursor.GetFullPath()));
    } else if (cursor.IsFile() && win::EqualsIgnoreCase(ExtensionOf(cursor.GetName()), u".tprx")) {
      FixProjectToolboxReferences(cursor.GetFullPath(), code);
    }
  }
}

}  // namespace kest
