/*
 * Builds geoprocessing packages from a toolbox and deep learning packages from a list of model
 * files. Both entry points reset the run state, check their arguments and the package path, and
 * then hand BuildPackage a Kind with the constants of their package type and a function that fills
 * the stage. BuildPackage runs the shared skeleton around that function: options, staging, older
 * releases, item files, compression, optional upload and finish, with sharing-log entries in
 * between. For model files the destinations are planned by PlanModelCopies before anything is
 * created, and CopyModelFiles later carries out that plan.
 */
#include "builders/TaskPackage.h"

#include <functional>
#include <map>
#include <vector>

#include "builders/OlderReleases.h"
#include "builders/PathGuard.h"
#include "builders/RunState.h"
#include "builders/Skeleton.h"
#include "builders/Upload.h"
#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/gptools/GPTools.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "host/opwick/GeoprocessingUtil.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/ItemKinds.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/PackageItemInfo.h"
#include "module/Strings.h"
#include "platform/text.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// Sharing-log codes of the road both builders share.
constexpr uint32_t kSharingEntryCode = 10139;
constexpr uint32_t kSharingConsolidatingCode = 10160;
constexpr uint32_t kSharingCompressingCode = 10057;
constexpr uint32_t kSharingCompressFailedCode = 10145;
constexpr uint32_t kSharingUploadingCode = 10146;
constexpr uint32_t kSharingUploadFailedCode = 10147;
constexpr uint32_t kSharingFinishedCode = 10148;

// The shell's copy flags the model files are copied with: silent, no confirmation of anything,
// no error interface.
constexpr win::DWORD kModelCopyFlags = 0x614;

// What tells the two builders apart.
struct Kind {
  // Goes into each sharing-log entry of the build as the name of the function that made it.
  const char16_t* function;
  const char16_t* beginLine;
  const char16_t* finishLine;
  // Matters only for an upload that is written to a temporary path; otherwise the caller's package
  // path keeps its own extension.
  const char16_t* uploadSuffix;
  uint32_t stagedCode;  // the staging folder is ready
  uint32_t filledCode;  // the staging folder is filled
  const char16_t* itemType;
  std::vector<const char16_t*> keywords;
  // True lets ChooseItemThumbnail go through all its sources, up to a picture drawn by the host.
  // False limits the choice to an image file or picture set by the caller.
  bool drawThumbnail;
  PortalItemTypeCode portalType;
};

// The values are matched to the fields of Kind by position. stagedCode and filledCode have the
// same type, as do the neighbouring texts, so a swapped pair would compile and only show in the
// log or the package.
const Kind kTask{u"Bundlewright::PackageTask()",
                 u"****Begin GPTask Package****",
                 u"****Finished GPTask Package****",
                 u".gpkx",
                 10154,
                 10155,
                 u"Geoprocessing Package",
                 {u"Tool", u"Terrix Desktop", u"Dovlin", u"Spindrel", u"Pelvano", u"Toolbox", u"Geoprocessing Package",
                  u"Model", u"Script", u"Sharing", u"Result", u"gpkx"},
                 true,
                 kPortalGeoprocessingPackage};

const Kind kDeepLearning{u"Bundlewright::PackageDeepLearning()",
                         u"****Begin Deep Learning Package****",
                         u"****Finished Deep Learning Package****",
                         u".dlpk",
                         10267,
                         10268,
                         u"Deep Learning Package",
                         {u"Deep Learning", u"Terrix Desktop", u"Dovlin", u"Spindrel", u"Pelvano", u"Toolbox",
                          u"Deep Learning Package", u"Model", u"Sharing", u"dlpkx"},
                         false,
                         kPortalDeepLearningPackage};

// Sharing-log entries of these builders carry their own flag (the skeleton's entry has none).
void LogEntry(Bundlewright& bundle, const Kind& kind, win::LONG status, uint32_t code, bool flag) {
  // OpenSharingEntry sets up the sharing context, so entries made before it, or in a build without
  // sharing, are dropped here and callers need no test of their own.
  if (!bundle.sharingContextOn) return;
  bundle.sharingLogger.Log(bundle.isSubService ? bundle.serviceName.c_str() : u"", 1, status, code, nullptr, flag,
                           kind.function);
}

// Works like LogEntry but passes a text in place of the numeric code; BuildPackage uses it for the
// host's own description of a failed consolidation.
void LogEntryText(Bundlewright& bundle, const Kind& kind, win::LONG status, const host::String& text, bool flag) {
  if (!bundle.sharingContextOn) return;
  bundle.sharingLogger.Log(bundle.isSubService ? bundle.serviceName.c_str() : u"", 1, status, text.c_str(), nullptr,
                           flag, kind.function);
}

bool IsDriveLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The parts of a path between its separators, empty ones left out.
std::vector<std::u16string> FolderParts(const host::String& path) {
  // "nets//v2/" gives "nets" and "v2". The parts "." and ".." come back like any other, so a
  // caller that must not climb out of a folder has to check for them, as PlanModelCopies does.
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path.u16()) {
    if (host::FileSystemPath::IsSeparator(c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no separator behind it to trigger the push in the loop, so it is added here.
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The model files copied into the stage as planned; every destination must lie inside the
// stage. The first failed copy.
HRESULT CopyModelFiles(Bundlewright& bundle, const std::vector<ModelCopy>& plan) {
  const host::String stage = bundle.stageLocation;
  for (const ModelCopy& copy : plan) {
    host::FileSystemPath destination(stage);
    destination.Append(copy.folder.u16());
    const host::String name = host::FileSystemPath(copy.source).GetFileName();
    // The test comes before any folder is made for this copy. It looks at the full destination,
    // file name included, and so holds even if the plan was not made by PlanModelCopies.
    if (!LiesWithin(destination.Joined(name.u16()).GetPathString(), stage)) return win::E_INVALIDARG;
    if (!copy.folder.IsEmpty()) {
      // Each level is made in turn, from the top down.
      host::FileSystemPath level(stage);
      for (const std::u16string& part : FolderParts(copy.folder)) {
        level.Append(part);
        // For "nets/v2/" this makes "nets" and then "nets/v2". Files that share a folder come
        // through here again for levels that exist by then, so the result is not looked at; the
        // copy below is what has to succeed.
        host::GeoprocessingUtil::CreateDirectoryW(level.c_str());
      }
    }
    // Each file gets a list of its own because CopyFiles takes one destination folder per call,
    // and the files of a plan may go to different folders.
    ComPtr<host::IStringArray> names;
    if (win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, &names)) || !names) return win::E_FAIL;
    HRESULT hr = names->Add(copy.source.c_str());
    if (win::FAILED(hr)) return hr;
    // A model missing one of its files is of no use: every copy counts.
    hr = host::GeoprocessingUtil::CopyFiles(names.get(), destination.c_str(), kModelCopyFlags);
    if (win::FAILED(hr)) return hr;
  }
  return win::S_OK;
}

HRESULT WriteItemFiles(Bundlewright& bundle, const Kind& kind, const PackageOptions& o) {
  bundle.itemType = kind.itemType;
  const host::FileSystemPath folder = CreateItemFolder(bundle);
  PackageItemInfo info;
  info.pkinfoPath = folder.Joined(u"item.pkinfo");
  info.itemId = bundle.packageId;
  // This is the path as PrepareOutput left it, so for an upload it can be the temporary one rather
  // than the path the caller gave.
  info.packagePath = bundle.packagePath;
  info.itemType = bundle.itemType;
  info.servable = o.supportRuntime != 0;
  info.contentItems = bundle.contentItems;
  // item.pkinfo is written from the fields set so far. Keywords, thumbnail and description are
  // added to the same record afterwards, for iteminfo.xml.
  HRESULT hr = WriteItemPkinfo(info);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);

  info.itemInfoPath = folder.Joined(u"iteminfo.xml");
  // The record needs a keyword array before AddItemKeywords and the loop below can add to it; the
  // fixed keywords of the package type follow the ones AddItemKeywords puts in.
  if (win::FAILED(host::QvCreateInstance(host::CLSID_StringArray, &info.typeKeywords)) || !info.typeKeywords)
    return bundle.CleanupOnError(win::E_FAIL);
  AddItemKeywords(bundle, info.typeKeywords.get());
  for (const char16_t* keyword : kind.keywords) info.typeKeywords->Add(keyword);
  if (kind.drawThumbnail) {
    // There is no picture made for this call only, hence the null; the order of the other sources
    // is unchanged.
    ChooseItemThumbnail(bundle, info, nullptr);
  } else if (!bundle.thumbnailPath.IsEmpty() && bundle.thumbnailPath.IsFile()) {
    info.SetThumbnailPath(bundle.thumbnailPath.GetPathString());
  } else if (bundle.thumbnailPicture) {
    info.picture = bundle.thumbnailPicture;
  }
  info.SetDescription(bundle.itemDescription);
  hr = WriteItemInfo(info, nullptr, false, 1, false, false, nullptr, false, false);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  WritePackagerLog(u"Done making pkinfo, kestinfo.xml and thumbnail");
  return win::S_OK;
}

// The road both builders share, once the package path is known to replace none of the build's
// inputs; fill puts the input into the stage (S_OK or its failure).
HRESULT BuildPackage(Bundlewright& bundle, const Kind& kind, win::BSTR packagePath, host::IPropertySet* options,
                     host::ITrackCancel* trackCancel, const std::function<HRESULT(const PackageOptions&)>& fill) {
  // Set before anything else because StartBuild logs it and PrepareOutput may replace it. An empty
  // path is refused before the sharing log is opened.
  bundle.packagePath = host::FileSystemPath(packagePath);
  if (bundle.packagePath.IsEmpty()) return win::E_INVALIDARG;
  OpenSharingEntry(bundle, options, packagePath, kSharingEntryCode, kind.function);

  PackageOptions o;
  HRESULT hr = ResetBuildOptions(o);
  if (win::FAILED(hr)) return hr;
  if (win::FAILED(hr = bundle.GetPropertySetOptions(options, o))) return hr;
  const bool upload = o.saveToPortal != 0;

  StartBuild(bundle, kind.beginLine, trackCancel);
  // A thumbnail path from the options is this call's; the object's own stands again after it.
  struct ThumbnailPathScope {
    // The destructor runs on each way out of BuildPackage, early returns included. The copy is
    // taken before ApplyItemDescriptionOptions can overwrite the path; without it, a thumbnail
    // named for one package would also turn up in the next.
    Bundlewright& bundle;
    host::FileSystemPath own;
    ~ThumbnailPathScope() { bundle.thumbnailPath = own; }
  } thumbnailPath{bundle, bundle.thumbnailPath};
  if (win::FAILED(hr = ApplyItemDescriptionOptions(bundle, options, true))) return hr;
  if (win::FAILED(hr = PrepareOutput(bundle, upload, kind.uploadSuffix))) return hr;
  // The returns above leave nothing to clean up, as no staging folder exists yet. CreateStage and
  // the steps after it do their own cleanup where it is needed, so their results are passed on
  // unchanged.
  if ((hr = CreateStage(bundle, false)) != win::S_OK) return hr;
  LogEntry(bundle, kind, host::kSharingStatusProgress, kind.stagedCode, false);
  LogEntry(bundle, kind, host::kSharingStatusProgress, kSharingConsolidatingCode, true);

  // fill must return its bare failure without cleaning up, since ConsolidationFailed does that
  // after it has logged the host's text for the code.
  hr = fill(o);
  if (win::FAILED(hr)) {
    return ConsolidationFailed(bundle, hr, [&](const host::String& text) {
      LogEntryText(bundle, kind, host::kSharingStatusFailure, text, true);
    });
  }
  LogEntry(bundle, kind, host::kSharingStatusProgress, kind.filledCode, false);

  WritePackagerLog(u"Finished data consolidation");
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;
  // A package that lacks a release folder it was asked for is no success.
  hr = CreateOlderVersionFolders(bundle, o.versions.get(), win::VARIANT_FALSE, false);
  if (win::FAILED(hr)) return bundle.CleanupOnError(hr);
  if ((hr = GuardOrCleanUp(bundle, false)) != win::S_OK) return hr;
  // The older release folders must exist by now, because this call checks them for content before
  // it deletes the current one. CompressBuild is later given a null list, so the decision is made
  // only here.
  DropCurrentReleaseFolder(bundle, o.versions.get(), win::VARIANT_FALSE);
  ShowProgressText(bundle.trackCancel.get(), IDS_MAKING_PACKAGE_INFO_FILES);
  if ((hr = GuardOrCleanUp(bundle, true)) != win::S_OK) return hr;

  if ((hr = WriteItemFiles(bundle, kind, o)) != win::S_OK) return hr;

  CompressSteps steps;
  // No guard stands between compression and the rename, so once the package has been written a
  // late cancel no longer discards it.
  steps.guardAfter = false;
  // CompressBuild calls this after its own guard, so the entry is missing when the build is
  // stopped before compression begins.
  steps.beforeCompress = [&] { LogEntry(bundle, kind, host::kSharingStatusProgress, kSharingCompressingCode, true); };
  if ((hr = CompressBuild(bundle, nullptr, win::VARIANT_FALSE, nullptr, steps)) != win::S_OK) {
    // Only a real compression failure gets an entry. A cancel or a full disk found by the guard is
    // returned under its own code without one.
    if (hr == E_PACKAGE_COMPRESS_FAILED) LogEntry(bundle, kind, host::kSharingStatusFailure, kSharingCompressFailedCode, true);
    return hr;
  }

  // The package has already been put in place at packagePath by now, and that is the file to be
  // uploaded.
  if (upload) {
    UploadRequest request;
    request.itemType = kind.portalType;
    request.folderId = o.serverFolderItemID.ToString();
    request.showProgress = false;
    request.shareOnlyWhenAsked = true;
    LogEntry(bundle, kind, host::kSharingStatusProgress, kSharingUploadingCode, true);
    if (win::FAILED(hr = UploadPackage(bundle, options, request))) {
      LogEntry(bundle, kind, host::kSharingStatusFailure, kSharingUploadFailedCode, true);
      return hr;
    }
  }
  if (win::FAILED(hr = FinishBuild(bundle, upload, kind.finishLine))) return hr;
  // Logged only after FinishBuild has deleted the stage, so the entry stands for a build that was
  // completed in full.
  LogEntry(bundle, kind, host::kSharingStatusProgress, kSharingFinishedCode, true);
  return win::S_OK;
}

}  // namespace

HRESULT PackageTask(Bundlewright& bundle, win::IUnknown* toolbox, win::BSTR packagePath, host::IPropertySet* options,
                    host::ITrackCancel* trackCancel) {
  // Runs before the arguments are checked, so even a refused call clears what an earlier run left
  // in the bundle.
  ResetRunState(bundle);
  if (!toolbox || !options) return win::E_INVALIDARG;
  ComPtr<host::IGPToolbox> gpToolbox;
  if (win::FAILED(toolbox->QueryInterface(win::uuidof<host::IGPToolbox>(), gpToolbox.put_void())) || !gpToolbox)
    return win::E_INVALIDARG;
  // BuildPackage takes for granted that the package path replaces none of the inputs, so the check
  // has to come before it.
  if (HRESULT hr = CheckPackagePath(bundle, host::FileSystemPath(packagePath), {toolbox}, options); win::FAILED(hr)) return hr;
  // The lambda reads the bundle only when BuildPackage calls it. By then CreateStage has set the
  // staging folder and StartBuild the tracker, neither of which is there at this line. Capturing
  // by reference works because the call happens before BuildPackage returns.
  return BuildPackage(bundle, kTask, packagePath, options, trackCancel, [&](const PackageOptions& o) {
    WritePackagerLog(u"Ready to consolidate data");
    host::ConsolidateProjectClass consolidation;
    return consolidation.ConsolidateTask(gpToolbox.get(), o.expertMode, o.includeAllData, o.includeQDX,
                                         bundle.stageLocation.c_str(), o.extent.get(), o.applyExtentQDXOnly,
                                         o.selectRelatedTables, o.schemaOnly, o.supportRuntime, o.fromGPTool,
                                         win::VARIANT_TRUE, o.configKeyword.c_str(), nullptr, o.userData.get(),
                                         bundle.trackCancel.get());
  });
}

HRESULT PackageDeepLearning(Bundlewright& bundle, win::IUnknown* modelFiles, win::BSTR packagePath,
                            host::IPropertySet* options, host::ITrackCancel* trackCancel) {
  ResetRunState(bundle);
  if (!modelFiles || !options) return win::E_INVALIDARG;
  ComPtr<host::IStringArray> files;
  if (win::FAILED(modelFiles->QueryInterface(win::uuidof<host::IStringArray>(), files.put_void())) || !files)
    return win::E_INVALIDARG;
  // Where every file goes is settled before anything is made.
  std::vector<host::String> entries;
  win::LONG count = 0;
  HRESULT hr = files->get_Count(&count);
  if (win::FAILED(hr)) return hr;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString entry;
    // One entry that cannot be read ends the call, because leaving it out would give a package
    // without one of the model's files.
    if (win::FAILED(hr = files->get_Element(i, entry.put()))) return hr;
    entries.push_back(entry.ToString());
  }
  std::vector<ModelCopy> plan;
  // Passing the file test in keeps the planning free of disk access of its own. A folder is not a
  // file, so an entry that names one is not accepted as an existing source.
  hr = PlanModelCopies(entries, [](const host::String& path) { return host::FileStat(path.c_str()).IsFile(); }, &plan);
  if (win::FAILED(hr)) return hr;
  std::vector<host::String> inputs;
  for (const ModelCopy& copy : plan) inputs.push_back(copy.source);
  // The list of inputs is only known at run time, so it goes in as alsoRead and the braces for
  // fixed inputs stay empty.
  if (win::FAILED(hr = CheckPackagePath(bundle, host::FileSystemPath(packagePath), {}, options, inputs))) return hr;
  return BuildPackage(bundle, kDeepLearning, packagePath, options, trackCancel, [&](const PackageOptions&) {
    WritePackagerLog(u"Ready to consolidate data");
    return CopyModelFiles(bundle, plan);
  });
}

// With "C:/m/net.emd" existing, that entry goes to the top of the stage and makes "C:/m" the base.
// A following "weights/net.pth" that does not exist as given becomes source "C:/m/weights/net.pth"
// with folder "weights/". The order of entries therefore matters: a relative one belongs to the
// last existing file before it.
HRESULT PlanModelCopies(const std::vector<host::String>& entries,
                        const std::function<bool(const host::String&)>& exists, std::vector<ModelCopy>* plan) {
  // The plan is filled as the entries are read, so after a failure it may hold the first few
  // copies and must not be used.
  plan->clear();
  std::map<std::u16string, host::String> destinations;  // folded destination -> source
  bool haveBase = false;
  host::String base;
  for (const host::String& entry : entries) {
    ModelCopy copy;
    host::String name;
    if (!entry.IsEmpty() && exists(entry)) {
      copy.source = entry;
      name = host::FileSystemPath(entry).GetFileName();
      base = host::FileSystemPath(entry).GetPath(false);
      haveBase = true;
    } else {
      const std::u16string& text = entry.u16();
      const bool rooted = !text.empty() && host::FileSystemPath::IsSeparator(text[0]);
      const bool drive = text.size() >= 2 && text[1] == u':' && IsDriveLetter(text[0]);
      // A relative entry needs a base from an earlier one and must name a file below it, so rooted
      // paths, drive paths such as "D:x" and names ending in a separator are refused.
      if (!haveBase || text.empty() || rooted || drive || host::FileSystemPath::IsSeparator(text.back()))
        return win::E_INVALIDARG;
      std::vector<std::u16string> parts;
      for (std::u16string& part : FolderParts(entry)) {
        // A ".." could lead out of the base folder when reading and out of the stage when writing,
        // so the whole plan is refused. A "." changes nothing and is dropped: "./a/./b.py" becomes
        // "a/b.py".
        if (part == u"..") return win::E_INVALIDARG;
        if (part != u".") parts.push_back(std::move(part));
      }
      if (parts.empty()) return win::E_INVALIDARG;
      name = host::String(parts.back());
      parts.pop_back();
      host::FileSystemPath source(base);
      for (const std::u16string& part : parts) {
        source.Append(part);
        copy.folder += part + u"/";
      }
      // Whether this file exists is not tested here; if it is missing, that comes out when
      // CopyModelFiles tries to copy it.
      copy.source = source.Joined(name.u16()).GetPathString();
    }
    // Destinations are compared in upper case, since "Net.pth" and "net.pth" are the same file on
    // Windows and the second copy would replace the first.
    const std::u16string key = win::ToUpper((copy.folder + name).u16());
    auto taken = destinations.find(key);
    if (taken != destinations.end()) {
      // The same source listed twice is harmless and is planned once. Two different sources for
      // one destination are refused, as only one of them could end up in the package.
      if (taken->second == copy.source) continue;
      return win::E_INVALIDARG;
    }
    destinations.emplace(key, copy.source);
    // The move comes last because the map entry above still needs copy.source.
    plan->push_back(std::move(copy));
  }
  return win::S_OK;
}

}  // namespace kest
