/*
 * Builds one package from a desktop project. PackageProject clears what the previous run left,
 * settles paths and options, and merges the caller's texts with those ReadProjectSources takes
 * from the project. The host then consolidates the project into the staging folder, WriteItemFiles
 * adds the item description files, and the result is compressed and, on request, uploaded. The
 * steps hand their results on through the Bundlewright object, so their order matters: the
 * caller's thumbnail has to be known before the project is read, and the stage must exist before
 * consolidation.
 */
#include "builders/ProjectPackage.h"

#include "builders/ExtentsAndDocuments.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/ItemKinds.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/PackageItemInfo.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

constexpr uint32_t kProjectSharingCode = 10137;
constexpr const char16_t* kProjectFunction = u"Bundlewright::PackageProject()";
constexpr const char16_t* kBeginLine = u"****Beging Project Package****";
constexpr const char16_t* kFinishLine = u"****Finished Project Package****";
constexpr win::LONG kMetadataScopeAll = -1;

// The three texts of the project's first item and the thumbnail drawn from it: they describe
// this call's package only and are never stored as the caller's values.
struct ProjectSources {
  host::String description;
  host::String credits;
  host::String useLimitations;
  ComPtr<host::IHostPicture> picture;
};

// Closes the document on whichever path leaves the scope. It holds a plain pointer, so it must be
// declared after the ComPtr that owns the document: locals are destroyed in reverse order, and
// Close then runs before the last release.
struct ProjectCloser {
  host::IHostDocument* document;
  ~ProjectCloser() { document->Close(); }
};

// What the project itself says about the package. A project that does not open, has no item, or
// a host object that cannot be made, gives nothing.
ProjectSources ReadProjectSources(win::BSTR projectPath, bool drawThumbnail) {
  // Stays empty until the metadata has been read, so the early returns below hand back no texts
  // and no picture rather than a partial set.
  ProjectSources out;
  ComPtr<host::IProjectDocument> project;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_ProjectDocument, &project)) || !project) return out;
  if (win::FAILED(project->Open(projectPath, host::kDocumentOpenRead))) return out;
  ProjectCloser closer{project.get()};
  win::LONG count = 0;
  ComPtr<host::IProjectItem> item;
  // Item 0 stands for the whole project; further items are not consulted. An empty project ends
  // here.
  if (win::FAILED(project->get_ItemCount(&count)) || count < 1 || win::FAILED(project->GetItem(0, item.put())) || !item)
    return out;
  ComPtr<host::IMetadata> metadata;
  ComPtr<host::IMetadataSynchronizer> synchronizer;
  // Synchronize fills the metadata object from the item, so it has to succeed before the three
  // texts are fetched below.
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Metadata, &metadata)) || !metadata ||
      win::FAILED(host::QvCreateInstance(host::CLSID_MetadataSynchronizer, &synchronizer)) || !synchronizer ||
      win::FAILED(synchronizer->Synchronize(item.get(), kMetadataScopeAll, win::VARIANT_FALSE, metadata.get())))
    return out;
  host::BString description, credits, useLimitations;
  metadata->get_Description(description.put());
  metadata->get_Credits(credits.put());
  metadata->get_UseLimitations(useLimitations.put());
  out.description = description.ToString();
  out.credits = credits.ToString();
  out.useLimitations = useLimitations.ToString();
  // Drawing comes last and its failure costs just the picture; the texts already stored in out are
  // still returned.
  if (drawThumbnail) {
    ComPtr<host::IThumbnailMaker> maker;
    if (win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker)) && maker) {
      ComPtr<host::IHostPicture> picture;
      if (win::SUCCEEDED(maker->DrawItem(item.get(), picture.put())) && picture) out.picture = picture;
    }
  }
  return out;
}

// Returns a reference to one of its two arguments, so the result must be used or copied while both
// are alive. The callers here assign it at once.
const host::String& Preferred(const host::String& override, const host::String& fallback) {
  return override.IsEmpty() ? fallback : override;
}

// A package on a share is assembled against a local path of the same file name.
host::String WorkingPackagePath(const host::FileSystemPath& packagePath, bool* onShare) {
  // Two leading slashes or two leading backslashes mark a share. Other paths are returned
  // unchanged and the build works on them directly.
  const host::String& text = packagePath.GetPathString();
  *onShare = text.StartsWith(u"//") || text.StartsWith(u"\\\\");
  if (!*onShare) return text;
  host::String extension = packagePath.GetExtension();
  // GetTempName is given the extension without its dot: ".ppkx" becomes "ppkx".
  if (extension.StartsWith(u".")) extension = extension.Mid(1);
  host::String temporary = host::GetTempName(packagePath.GetBaseName().u16(), extension.u16());
  // An empty result tells PackageProject that there is no local path to work on, and it answers
  // E_INVALIDARG.
  if (temporary.IsEmpty()) return {};
  host::FileSystemPath sameName(temporary);
  sameName.SetFileName(packagePath.GetFileName().u16());
  // For "//server/maps/City.ppkx" the result is "City.ppkx" in the temporary file's folder. If a
  // file of that name is already there, the temporary name itself is used, so the existing file is
  // not taken over.
  return host::FileExists(sameName.c_str()) ? temporary : sameName.GetPathString();
}

// The options only a project package reads.
struct ProjectOptions {
  bool readOnly = false;
  bool preserveSQLite = false;
  bool includeToolboxes = false;
  host::String historyItems = u"NO_HISTORY_ITEMS";
};

void ReadProjectOptions(host::IPropertySet* options, ProjectOptions& out) {
  // Writes the target only when the option exists and is a VT_BOOL; otherwise the default from
  // ProjectOptions stands. The test is against 0 because VARIANT_TRUE is -1, not 1.
  auto flag = [&](const char16_t* name, bool& target) {
    host::Variant value;
    if (win::SUCCEEDED(options->GetProperty(name, value.put())) && value.Is(win::VT_BOOL))
      target = value.get()->boolVal != 0;
  };
  flag(u"ReadOnly", out.readOnly);
  flag(PreserveSQLiteKeyName(), out.preserveSQLite);
  flag(u"IncludeToolboxes", out.includeToolboxes);
  host::Variant history;
  // Two forms are accepted: a text is taken as it is, and a true boolean becomes "HISTORY_ITEMS".
  // False or another type leaves "NO_HISTORY_ITEMS".
  if (win::SUCCEEDED(options->GetProperty(u"IncludeHistoryItems", history.put()))) {
    if (history.Is(win::VT_BSTR))
      out.historyItems = host::String(history.get()->bstrVal);
    else if (history.Is(win::VT_BOOL) && history.get()->boolVal != 0)
      out.historyItems = u"HISTORY_ITEMS";
  }
}

// "PackageThumbnail" given as an object: the caller's picture (NULL for NULL, or for an object
// that is no host picture). Other types leave the picture alone.
void ReadThumbnailOption(Bundlewright& bundle, host::IPropertySet* options) {
  host::Variant value;
  if (win::FAILED(options->GetProperty(PackageThumbnailKeyName(), value.put())) || !value.Is(win::VT_UNKNOWN)) return;
  // Cleared before the query, so that a null object, or one without the picture interface, ends as
  // no picture instead of keeping an older one.
  bundle.thumbnailPicture = nullptr;
  if (win::IUnknown* object = value.get()->punkVal)
    object->QueryInterface(win::uuidof<host::IHostPicture>(), bundle.thumbnailPicture.put_void());
}

// A creation that reports success but yields no object is turned into E_FAIL, so callers may use
// the array after testing the result alone.
HRESULT NewStringArray(ComPtr<host::IStringArray>* array) {
  if (win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, array)) || !*array) return win::E_FAIL;
  return win::S_OK;
}

// Fills one PackageItemInfo in two stages: the fields for item.pkinfo first, then the further ones
// for iteminfo.xml. The second write therefore still carries the id, path and version set for the
// first. Failures in here go through CleanupOnError, and its result is what the caller gets.
HRESULT WriteItemFiles(Bundlewright& bundle, bool isTemplate, host::IHostPicture* drawn) {
  bundle.itemType = isTemplate ? u"Project Template" : u"Project Package";
  const host::FileSystemPath folder = CreateItemFolder(bundle);
  PackageItemInfo info;
  info.pkinfoPath = folder.Joined(u"item.pkinfo");
  info.itemId = bundle.packageId;
  info.packagePath = bundle.packagePath;
  info.version = bundle.packageVersion;
  info.itemType = bundle.itemType;
  HRESULT hr = NewStringArray(&info.documentTypes);
  // The steps are chained on hr, so the first failure skips the rest and reaches the single
  // cleanup below.
  if (win::SUCCEEDED(hr)) hr = CollectDocumentTypes(bundle, info.documentTypes.get());
  if (win::SUCCEEDED(hr)) hr = WriteItemPkinfo(info);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  info.itemInfoPath = folder.Joined(u"iteminfo.xml");
  hr = NewStringArray(&info.typeKeywords);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  AddItemKeywords(bundle, info.typeKeywords.get());
  // Two of the five keywords depend on the kind: a template gets "Project Template" and "tptx", a
  // package "Project Package" and "ppkx". They are added after those from AddItemKeywords.
  for (const char16_t* keyword : {isTemplate ? u"Project Template" : u"Project Package", isTemplate ? u"tptx" : u"ppkx",
                                  u"Project", u"2D", u"Terrix Pro"})
    info.typeKeywords->Add(keyword);
  info.SetDescription(bundle.itemDescription);
  // Has to follow SetDescription, so that a portal title that was given has the last word.
  if (!bundle.portalTitle.IsEmpty()) info.title = bundle.portalTitle;
  ChooseItemThumbnail(bundle, info, drawn);

  hr = WriteItemInfo(info, nullptr, false, 1, false, false, nullptr, false, false);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  WritePackagerLog(u"Done making pkinfo, kestinfo.xml and thumbnail");
  return win::S_OK;
}

}  // namespace

HRESULT PackageProject(Bundlewright& bundle, win::BSTR projectPath, win::BSTR packagePath, host::IPropertySet* options,
                       host::ITrackCancel* trackCancel) {
  // Must come before anything is stored for this run: it empties the stage location, tracker,
  // thumbnail picture and item description that later steps fill.
  ResetRunState(bundle);
  // Arguments, and the local path a package on a share is assembled against.
  if (win::SysStringLen(projectPath) == 0) return win::E_INVALIDARG;
  const host::FileSystemPath callerPackagePath(packagePath);
  // Checks the path the caller named, not the working path, because for a share the two differ and
  // the caller's is the real destination. The project is passed along as the input.
  if (HRESULT hr = CheckPackagePath(bundle, callerPackagePath, {projectPath}, options); win::FAILED(hr)) return hr;
  bool onShare = false;
  const host::String working = WorkingPackagePath(callerPackagePath, &onShare);
  if (working.IsEmpty()) return win::E_INVALIDARG;
  // From here on the bundle knows the local path; the share is named again only at compression.
  bundle.packagePath = host::FileSystemPath(working);
  host::BString workingText(working);

  OpenSharingEntry(bundle, options, workingText.get(), kProjectSharingCode, kProjectFunction);

  // Options.
  PackageOptions o;
  HRESULT hr = ResetBuildOptions(o);
  if (win::FAILED(hr)) return hr;
  ProjectOptions project;
  if (options) {
    o.extent = nullptr;
    hr = bundle.GetPropertySetOptions(options, o);
    if (win::FAILED(hr)) return hr;
    ReadProjectOptions(options, project);
  } else {
    // Without an option set, the registry decides about the upload and the QDX data. Schema-only
    // is switched off, and the extent rule for QDX simply follows whether QDX is included.
    RegistryPackageOptions fallback = bundle.GetProjectRegistryOptions();
    o.saveToPortal = fallback.saveToPortal;
    o.includeQDX = fallback.includeQDX;
    o.schemaOnly = win::VARIANT_FALSE;
    o.applyExtentQDXOnly = o.includeQDX;
  }
  const bool upload = o.saveToPortal != 0;
  const bool isTemplate = o.templateOutput == win::VARIANT_TRUE;

  StartBuild(bundle, kBeginLine, trackCancel);

  // What describes the item: the caller's values first, then the project's own.
  if (options) ReadThumbnailOption(bundle, options);
  // Drawing is asked for when the caller supplied neither a picture nor a thumbnail path. This
  // relies on ReadThumbnailOption having run just before.
  ProjectSources sources = ReadProjectSources(projectPath, !bundle.thumbnailPicture && bundle.thumbnailPath.IsEmpty());
  bundle.itemDescription = ItemDescription();
  // Summary and tags come from the caller alone. Description, credits and use limitations fall
  // back to the project's texts when the caller's are empty.
  bundle.itemDescription.summary = bundle.summaryOverride;
  bundle.itemDescription.tags = bundle.tagsOverride;
  bundle.itemDescription.description = Preferred(bundle.descriptionOverride, sources.description);
  bundle.itemDescription.accessInformation = Preferred(bundle.creditsOverride, sources.credits);
  bundle.itemDescription.licenseInfo = Preferred(bundle.useLimitationsOverride, sources.useLimitations);
  bundle.itemDescription.title = bundle.packagePath.GetBaseName();

  // Inputs, id, output folder, staging.
  if (win::FAILED(hr = SetSingleInputDocument(bundle, projectPath))) return hr;
  if (win::FAILED(hr = PrepareOutput(bundle, upload, isTemplate ? u".tptx" : u".ppkx"))) return hr;
  // Compared with S_OK rather than tested with FAILED: a success code such as S_FALSE also ends
  // the build here and is returned as it is. The steps after consolidation do the same.
  if ((hr = CreateStage(bundle, false)) != win::S_OK) return hr;

  // The host gathers the project and its data into the stage.
  WritePackagerLog(u"Ready to consolidate data");
  {
    const win::VARIANT_BOOL T = win::VARIANT_TRUE, F = win::VARIANT_FALSE;
    // The block limits the life of the consolidation object: it is destroyed before a failure is
    // handled and before the stage is processed further.
    host::ConsolidateProjectClass consolidation;
    hr = consolidation.ConsolidateProject(
        projectPath, o.includeAllData, o.includeQDX, bundle.stageLocation.c_str(), o.extent.get(), o.applyExtentQDXOnly,
        o.selectRelatedTables, o.schemaOnly, project.includeToolboxes ? T : F, project.historyItems.c_str(),
        o.supportRuntime, o.fromGPTool, o.templateOutput != 0 ? T : F, project.readOnly ? T : F,
        project.preserveSQLite ? T : F, T, o.configKeyword.c_str(), o.userData.get(),
        static_cast<win::LONG>(kItemDefaultVersion), bundle.trackCancel.get());
  }
  if (win::FAILED(hr)) return ConsolidationFailed(bundle, hr);

  if ((hr = AfterConsolidation(bundle, o.versions.get(), win::VARIANT_FALSE, false)) != win::S_OK) return hr;
  if ((hr = WriteItemFiles(bundle, isTemplate, sources.picture.get())) != win::S_OK) return hr;
  // For a share the caller's path is handed over as well, since the bundle itself holds just the
  // local one; null means that the two are the same.
  if ((hr = CompressBuild(bundle, o.versions.get(), win::VARIANT_FALSE, onShare ? &callerPackagePath : nullptr)) !=
      win::S_OK)
    return hr;

  // Runs after compression because it is the finished package that is sent. A failed upload
  // returns its code and skips FinishBuild.
  if (upload) {
    UploadRequest request;
    request.itemType = isTemplate ? kPortalProjectTemplate : kPortalProjectPackage;
    request.folderId = o.serverFolderItemID.ToString();
    hr = UploadPackage(bundle, options, request);
    if (win::FAILED(hr)) return hr;
  }
  return FinishBuild(bundle, upload, kFinishLine);
}

}  // namespace kest
