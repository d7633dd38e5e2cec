/*
 * Moves one Bundlewright through the phases of a package build, from checking the output path to
 * deleting the stage. The functions hand each other almost nothing directly: paths, tracker,
 * staging folder, content items and item description all live in the bundle, so a step relies on
 * what earlier ones left there. StartBuild logs a package path that must already be set, the
 * guards ask the tracker StartBuild stored, and CompressBuild empties the content items a
 * thumbnail may be drawn from. The helpers at the top gather the files a build reads and decide
 * whether an older release folder can stand in for the current one.
 */
#include "builders/Skeleton.h"

#include <malloc.h>

#include <string>
#include <tuple>
#include <vector>

#include "builders/OlderReleases.h"
#include "builders/PathGuard.h"
#include "engine/FileUtilities.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/locators/Locators.h"
#include "host/objects/ErrorText.h"
#include "host/objects/Names.h"
#include "host/plotvane/GISProjectUtil.h"
#include "module/Helpers.h"
#include "module/Strings.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace kest {

namespace {

// ---- the files a build reads -------------------------------------------------------------------

host::String NamedPath(win::IUnknown* object) {
  // The interfaces are tried in a fixed order and the first one the object supports decides, even
  // if it then yields no path. An object that supports none of them gives an empty string, which
  // FilesRead::Document skips.
  host::BString path;
  if (win::ComPtr<host::IDocumentName> name; win::SUCCEEDED(object->QueryInterface(name.put())) && name) {
    name->get_Path(path.put());
  } else if (win::ComPtr<host::IFileName> file; win::SUCCEEDED(object->QueryInterface(file.put())) && file) {
    file->get_Path(path.put());
  } else if (win::ComPtr<host::ILocatorName> locator; win::SUCCEEDED(object->QueryInterface(locator.put())) && locator) {
    locator->get_Path(path.put());
  } else if (win::ComPtr<host::ILocator> located; win::SUCCEEDED(object->QueryInterface(located.put())) && located) {
    win::ComPtr<host::ILocatorName> inner;
    // A locator carries no path of its own here; it is asked for its name object, and that one for
    // the path.
    if (win::SUCCEEDED(located->get_LocatorName(inner.put())) && inner) inner->get_Path(path.put());
  }
  return path.ToString();
}

// Collects into one flat list every path the build is going to read, so that CheckPackagePath can
// compare the output path with all of them in a single call. The order of the entries carries no
// meaning.
class FilesRead {
 public:
  void Document(const host::String& path) {
    if (path.IsEmpty()) return;
    files.push_back(path);
    // The same list is handed on, so the files a document refers to are compared with the package
    // path just as the document itself is.
    host::GISProjectUtil::GetReferencedFiles(path.c_str(), &files);
  }
  void Object(win::IUnknown* object) {
    if (object) Document(NamedPath(object));
  }
  // User data, a locator package or object, the thumbnail image.
  void Options(host::IPropertySet* options) {
    if (!options) return;
    host::Variant value;
    // User data counts only when it is an object that offers a string array; a value of another
    // type adds nothing and is no error.
    if (win::SUCCEEDED(options->GetProperty(u"UserData", value.put())) && value.Is(win::VT_UNKNOWN) &&
        value.get()->punkVal) {
      win::ComPtr<host::IStringArray> list;
      if (win::SUCCEEDED(value.get()->punkVal->QueryInterface(list.put())) && list) AppendStringArray(list.get(), &files);
    }
    host::Variant locator;
    if (win::SUCCEEDED(options->GetProperty(u"Locator", locator.put()))) {
      // A locator given as text goes into the list as it stands, while one given as an object is
      // resolved to its path and then followed to the files it refers to.
      if (locator.Is(win::VT_BSTR)) files.push_back(host::String(locator.get()->bstrVal));
      if (locator.Is(win::VT_UNKNOWN)) Object(locator.get()->punkVal);
    }
    host::Variant thumbnail;
    if (win::SUCCEEDED(options->GetProperty(u"PackageThumbnailPath", thumbnail.put())) && thumbnail.Is(win::VT_BSTR))
      files.push_back(host::String(thumbnail.get()->bstrVal));
  }
  void Add(const BuildInput& input) {
    if (input.path) Document(host::String(input.path));
    if (input.object) Object(input.object);
  }

  std::vector<host::String> files;
};

// Whether a file lies anywhere below folder (links are not followed).
bool HoldsAFile(const host::String& folder) {
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    if (cursor.IsFile()) return true;
    // The search goes down depth first and stops at the first file found. A tree made up only of
    // empty folders therefore counts as holding nothing.
    if (cursor.IsDirectory() && HoldsAFile(cursor.GetFullPath())) return true;
  }
  return false;
}

// Whether a release folder of the list other than the current one holds content.
bool OlderReleaseContentWritten(const Bundlewright& bundle, host::IIntegerArray* versions,
                                win::VARIANT_BOOL mobileFlag) {
  // The general test comes first, so the folders are only walked when an older release folder was
  // written at all.
  if (!OlderVersionFolderWritten(bundle, versions, mobileFlag)) return false;
  const host::String current = CurrentReleaseFolderPath(bundle);
  win::LONG count = 0;
  // Without a readable list the answer is false, which makes DropCurrentReleaseFolder keep the
  // current folder. A builder can thus pass a null list to CompressBuild when it has already dealt
  // with that folder.
  if (!versions || win::FAILED(versions->get_Count(&count))) return false;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG code = 0;
    // One unreadable or negative entry is passed over and does not end the search, since a later
    // entry may still name a folder with content.
    if (win::FAILED(versions->get_Element(i, &code)) || code < 0) continue;
    const host::String folder = VersionFolderPath(bundle, static_cast<kestTerrixVersion>(code), mobileFlag);
    // An entry that leads back to the current release folder is no replacement for it. The names
    // are compared without case, so a different spelling of the same folder is not taken for
    // another one.
    if (!folder.EqualsNoCase(current) && DirectoryExists(folder.c_str()) && HoldsAFile(folder)) return true;
  }
  return false;
}

}  // namespace

win::HRESULT CheckPackagePath(const Bundlewright& bundle, const host::FileSystemPath& packagePath,
                              std::initializer_list<BuildInput> inputs, host::IPropertySet* options,
                              const std::vector<host::String>& alsoRead) {
  // The name before its last point, as Windows takes it: ".ppkx" has none.
  const host::String name = packagePath.GetFileName();
  // For "map.ppkx" the last point is at 3 and the name passes; for ".ppkx" it is at 0 and the name
  // is refused. In ".." the last point is at 1, so that name needs its own test.
  const int32_t point = name.ReverseFind(u'.');
  if (name.IsEmpty() || point == 0 || name == u"..") return win::E_INVALIDARG;
  FilesRead read;
  for (const BuildInput& input : inputs) read.Add(input);
  for (const host::String& path : alsoRead) read.Document(path);
  read.Options(options);
  // The image set on the bundle beforehand is read too, by ChooseItemThumbnail, although neither
  // the inputs nor the options mention it.
  read.files.push_back(bundle.thumbnailPath.GetPathString());
  return NamesAnInput(packagePath.GetPathString(), read.files) ? win::E_INVALIDARG : win::S_OK;
}

win::HRESULT Guard(Bundlewright& bundle, bool withDisk) {
  return CheckCancelAndDiskSpace(bundle.trackCancel.get(), bundle.stageLocation, withDisk);
}

// Success of any kind is turned into plain S_OK, so callers can test for "not S_OK" and return at
// once. They must not clean up again, because a failure from here has already been through
// CleanupOnError.
win::HRESULT GuardOrCleanUp(Bundlewright& bundle, bool withDisk) {
  win::HRESULT hr = Guard(bundle, withDisk);
  return win::FAILED(hr) ? bundle.CleanupOnError(hr) : win::S_OK;
}

void OpenSharingEntry(Bundlewright& bundle, host::IPropertySet* options, win::BSTR packagePath, uint32_t code,
                      const char16_t* function) {
  bundle.InitializeSharingContext(options, packagePath);
  bundle.LogSharingEntry(3, code, function);
}

win::HRESULT ResetBuildOptions(PackageOptions& options) {
  // Assigning a fresh object first drops whatever an earlier read left behind, lists and object
  // references included; the lines below then set single fields on top of it.
  options = PackageOptions();
  options.includeAllData = win::VARIANT_FALSE;
  options.includeQDX = win::VARIANT_FALSE;
  options.configKeyword = u"";
  options.serverFolderItemID = u"";
  options.minScale = 0;
  options.maxScale = 0;
  win::ComPtr<host::IGeometry> extent;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Envelope, &extent)) || !extent) return win::E_FAIL;
  // After S_OK the extent is an object and not null, so a builder can pass it straight to the
  // host's consolidation when the options name no extent.
  options.extent = extent;
  return win::S_OK;
}

void StartBuild(Bundlewright& bundle, const char16_t* beginLine, host::ITrackCancel* tracker) {
  WritePackagerLog(beginLine);
  WritePackagerLog(bundle.packagePath.GetPathString());
  // The tracker is stored before the first progress text because that text is shown through it,
  // and the later guards ask the same member.
  bundle.trackCancel = win::ComPtr<host::ITrackCancel>(tracker);
  ShowProgressText(bundle.trackCancel.get(), IDS_PREPARING_TO_PACKAGE);
}

win::HRESULT SetSingleInputDocument(Bundlewright& bundle, const char16_t* path) {
  if (!bundle.inputDocuments) return win::E_FAIL;
  // The array is emptied before the new name object exists, so a failure further down leaves the
  // bundle without input documents rather than with those of an earlier build.
  win::HRESULT hr = bundle.inputDocuments->RemoveAll();
  if (win::FAILED(hr)) return hr;
  win::ComPtr<host::IFileName> name;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_FileName, &name)) || !name) return win::E_FAIL;
  hr = name->put_Path(path);
  if (win::FAILED(hr)) return hr;
  hr = bundle.inputDocuments->Add(name.get());
  if (win::FAILED(hr)) return hr;
  // The content items belong to the previous document. They are cleared only once the new document
  // has been added.
  if (bundle.contentItems) bundle.contentItems->RemoveAll();
  return win::S_OK;
}

win::HRESULT PrepareOutput(Bundlewright& bundle, bool upload, const char16_t* uploadSuffix) {
  win::HRESULT hr = bundle.NewPackageID();
  if (win::FAILED(hr)) return hr;
  // This has to run before the test below, which looks at whether the output folder exists.
  bundle.PrepareOutputFolder();
  // Without an upload the caller's package path stays. With one it also stays if the caller
  // provides the staging folder and the output folder exists; in the remaining cases a temporary
  // path takes its place.
  if (upload && !(bundle.useProvidedStagingFolder && DirectoryExists(bundle.outputFolder.c_str()))) {
    host::String temporary;
    bundle.GetTemporaryPackagePath(temporary, host::String(uploadSuffix));
    bundle.packagePath = host::FileSystemPath(temporary);
    // The package no longer goes to the output folder, so FinishBuild must not take that folder
    // for one this run made and remove it.
    bundle.outputFolderCreated = false;
  }
  return win::S_OK;
}

win::HRESULT CreateStage(Bundlewright& bundle, bool numberedName) {
  win::HRESULT hr = bundle.CreateStageLocation(numberedName);
  if (win::FAILED(hr)) return hr;
  ShowProgressText(bundle.trackCancel.get(), IDS_PREPARING_DATA);
  // From this point there is a staging folder to remove, so a stop by the tracker goes through the
  // cleanup, unlike the failure returned above.
  return GuardOrCleanUp(bundle, false);
}

win::HRESULT ConsolidationFailed(Bundlewright& bundle, win::HRESULT hr,
                                 const std::function<void(const host::String&)>& onText) {
  win::ComPtr<host::IErrorDescription> lookup;
  if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ErrorDescription, &lookup)) && lookup) {
    host::BString text;
    // Looking up the text is a courtesy: if the lookup object or the text is not to be had,
    // nothing is logged and the build still ends with the consolidation's own code.
    if (lookup->GetErrorText(hr, text.put()) == win::S_OK) {
      WritePackagerLog(text.c_str());
      if (onText) onText(text.ToString());
    }
  }
  return bundle.CleanupOnError(hr);
}

win::HRESULT AfterConsolidation(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag,
                                bool byReference) {
  win::HRESULT hr = GuardOrCleanUp(bundle, true);
  // The guards have cleaned up already, so their result is returned untouched.
  // CreateOlderVersionFolders reports a bare failure, which is why its result alone is passed to
  // CleanupOnError here.
  if (hr != win::S_OK) return hr;
  // A package that lacks a release folder it was asked for is no success.
  hr = CreateOlderVersionFolders(bundle, versions, mobileFlag, byReference);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;
  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;
  WritePackagerLog(u"Finished data consolidation");
  return GuardOrCleanUp(bundle, true);
}

win::HRESULT ApplyItemDescriptionOptions(Bundlewright& bundle, host::IPropertySet* options, bool takeThumbnail) {
  // The variables start with the object's own values and are passed to the reader to be replaced,
  // so the bundle's overrides stay unchanged for the choice made below.
  host::String summary = bundle.summaryOverride, tags = bundle.tagsOverride;
  host::String description = bundle.descriptionOverride, credits = bundle.creditsOverride;
  host::String access = bundle.useLimitationsOverride;
  host::String thumbnail = bundle.thumbnailPath.GetPathString(), groups = bundle.groupIDs;
  win::VARIANT_BOOL isPublic = bundle.isPublic;
  win::HRESULT hr = bundle.GetItemDescriptionOptions(options, summary, tags, description, credits, thumbnail, groups,
                                                     isPublic, access);
  if (win::FAILED(hr)) return hr;
  // An empty text given by the options counts as absent: the object's own value stands.
  auto given = [](const host::String& option, const host::String& own) -> const host::String& {
    return option.IsEmpty() ? own : option;
  };
  ItemDescription& d = bundle.itemDescription;
  for (auto [option, own, field] :
       {std::tuple{&summary, &bundle.summaryOverride, &d.summary}, std::tuple{&tags, &bundle.tagsOverride, &d.tags},
        std::tuple{&description, &bundle.descriptionOverride, &d.description},
        std::tuple{&credits, &bundle.creditsOverride, &d.accessInformation},
        std::tuple{&access, &bundle.useLimitationsOverride, &d.licenseInfo}}) {
    // If the option text comes out empty and the override is "Roads", the field becomes "Roads".
    // If both are empty the field is not touched and keeps what it already held, such as a text
    // from the metadata.
    const host::String& text = given(*option, *own);
    if (!text.IsEmpty()) *field = text;
  }
  if (takeThumbnail && !thumbnail.IsEmpty()) bundle.thumbnailPath = host::FileSystemPath(thumbnail);
  return win::S_OK;
}

void DropCurrentReleaseFolder(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag) {
  // An older release may take none of the content (toolboxes go only to some): its folder
  // is then no replacement.
  if (AnyVersionInRange(versions) || !OlderReleaseContentWritten(bundle, versions, mobileFlag)) return;
  host::String current = CurrentReleaseFolderPath(bundle);
  // The folder may be absent, for instance when an earlier call in the same build has deleted it;
  // the function then does nothing.
  if (DirectoryExists(current.c_str())) DeleteFolderTreeWithRetry(current.c_str());
}

host::FileSystemPath CreateItemFolder(Bundlewright& bundle) {
  host::FileSystemPath folder(bundle.stageLocation);
  folder.Append(u"kestinfo");
  if (!DirectoryExists(folder.c_str())) win::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void ChooseItemThumbnail(Bundlewright& bundle, PackageItemInfo& info, host::IHostPicture* drawn) {
  // A path whose file does not exist is no error; the choice falls through to the next source.
  if (!bundle.thumbnailPath.IsEmpty() && bundle.thumbnailPath.IsFile()) {
    info.SetThumbnailPath(bundle.thumbnailPath.GetPathString());
    return;
  }
  if (bundle.thumbnailPicture) {
    info.picture = bundle.thumbnailPicture;
    return;
  }
  if (drawn) {
    info.picture = win::ComPtr<host::IHostPicture>(drawn);
    return;
  }
  // Drawing is the last resort and needs the content items, so this has to run before
  // CompressBuild empties them. If it does not succeed the record simply has no picture, and the
  // build goes on.
  win::ComPtr<host::IThumbnailMaker> maker;
  if (!bundle.contentItems || win::FAILED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker)) || !maker)
    return;
  win::ComPtr<host::IHostPicture> picture;
  if (win::SUCCEEDED(maker->DrawLayers(bundle.contentItems.get(), bundle.extent.get(), picture.put())) && picture)
    info.picture = picture;
}

win::HRESULT CompressBuild(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag,
                           const host::FileSystemPath* finalPackagePath, const CompressSteps& steps) {
  ShowProgressText(bundle.trackCancel.get(), IDS_COMPRESSING_PACKAGE);
  win::HRESULT hr = GuardOrCleanUp(bundle, true);
  if (hr != win::S_OK) return hr;
  if (bundle.contentItems) bundle.contentItems->RemoveAll();

  // The current-release folder goes only when the package holds another release instead: a
  // list that names no release written here must not leave the package without its content.
  DropCurrentReleaseFolder(bundle, versions, mobileFlag);
  // The final path is set before the hook and the compressor run, since the new package is written
  // beside packagePath and later renamed over it.
  if (finalPackagePath) bundle.packagePath = *finalPackagePath;
  if (steps.beforeCompress) steps.beforeCompress();

  // What the consolidation and the item files freed goes back to the system before the
  // compressor takes its buffers, so that the run's peak memory is the compressor's.
  ::malloc_trim(0);
  hr = bundle.CompressPackage(steps.prefer7z, true, false);
  // A stop by the tracker keeps its own code, so a caller can tell a cancelled build from a failed
  // compression; TaskPackage.cpp logs only the latter.
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr == win::E_ABORT ? hr : E_PACKAGE_COMPRESS_FAILED);
  // The new package waits beside the old one until the last guard has passed.
  if (steps.guardAfter && win::FAILED(hr = Guard(bundle, true))) return bundle.CleanupOnError(hr);
  if (win::FAILED(bundle.CommitPackage())) return bundle.CleanupOnError(E_PACKAGE_COMPRESS_FAILED);
  return win::S_OK;
}

win::HRESULT FinishBuild(Bundlewright& bundle, bool uploaded, const char16_t* finishLine) {
  ShowProgressText(bundle.trackCancel.get(), IDS_FINISHING_PACKAGE);
  win::HRESULT hr = bundle.DeleteStageLocation();
  // Leaving here also skips the removal of the upload folders and the closing log line, so that
  // line in the log means the stage is gone.
  if (win::FAILED(hr)) return hr;
  if (uploaded) {
    // RemoveDirectoryW removes only an empty folder, so an output folder that still holds other
    // files survives this call.
    if (bundle.outputFolderCreated && bundle.deletePackageFile) win::RemoveDirectoryW(bundle.outputFolder.c_str());
    bundle.RemoveTemporaryPackageFolder();
  }
  WritePackagerLog(finishLine);
  return win::S_OK;
}

}  // namespace kest
