#pragma once

// The steps every package build runs, in this order: arguments, sharing entry, options, start,
// inputs with the package id and output folder, staging, the host's consolidation, the phases
// after it, the item files, compression, upload, finish. A builder calls these and adds its own
// values and steps.
//
// Each step returns S_OK to go on. Any other result is the build's result as it stands: the
// step has already run the cleanup (Bundlewright::CleanupOnError) where a failure at that point
// calls for it. Steps before the staging folder exists never clean up.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "engine/Bundlewright.h"
#include "engine/PackageOptions.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/objects/Arrays.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/picture/Picture.h"
#include "iteminfo/PackageItemInfo.h"
#include "platform/oleauto.h"

namespace kest {

// One input of a build as the builder holds it: a path, or a host object that names a file (a
// document name such as a toolbox, a locator name, a locator).
struct BuildInput {
  BuildInput(const char16_t* path) : path(path) {}
  BuildInput(win::IUnknown* object) : object(object) {}
  const char16_t* path = nullptr;
  win::IUnknown* object = nullptr;
};

// Arguments, before anything is written: E_INVALIDARG when the package path has no base name
// (".ppkx", "out/") or when writing it would replace a file the build reads: an input or a file
// of alsoRead, any file their documents refer to (a project's map documents and layer files with
// theirs, data sources, toolboxes and their scripts, locator files), a file the options name
// (user data, a locator package, the thumbnail image) or the caller's thumbnail image. Paths are
// compared as full paths and as files (device and inode), so another spelling, a link or a hard
// link of an input is caught too.
win::HRESULT CheckPackagePath(const Bundlewright& bundle, const host::FileSystemPath& packagePath,
                              std::initializer_list<BuildInput> inputs, host::IPropertySet* options,
                              const std::vector<host::String>& alsoRead = {});

// The guard between phases: the tracker's answer, and with withDisk the free space of the
// staging drive. S_OK, E_ABORT, STG_E_MEDIUMFULL or the failure of either test.
win::HRESULT Guard(Bundlewright& bundle, bool withDisk);
// The same; a failure goes through the cleanup.
win::HRESULT GuardOrCleanUp(Bundlewright& bundle, bool withDisk);

// The sharing context from the options, and the build's entry in the sharing log (entry type 1,
// status 3, the given code and function name).
void OpenSharingEntry(Bundlewright& bundle, host::IPropertySet* options, win::BSTR packagePath, uint32_t code,
                      const char16_t* function);

// Options before they are read: every flag false, the texts empty, no release list, user data
// or spatial reference, and the extent a new empty host geometry. E_FAIL when the geometry cannot
// be made.
win::HRESULT ResetBuildOptions(PackageOptions& options);

// Start: the build's first packager-log line and the package path on a line of its own, the
// caller's tracker taken for the call, and "Preparing to package".
void StartBuild(Bundlewright& bundle, const char16_t* beginLine, host::ITrackCancel* tracker);

// The input documents become one host file-name object holding path; the content items are
// emptied. The failure of a host call, or E_FAIL when there is no array or no such object.
win::HRESULT SetSingleInputDocument(Bundlewright& bundle, const char16_t* path);

// A new package id and the output folder; when the package is to be uploaded it is written to a
// new temporary path ending in uploadSuffix, unless the caller provides the staging folder and
// the output folder exists. The failure of making the id.
win::HRESULT PrepareOutput(Bundlewright& bundle, bool upload, const char16_t* uploadSuffix);

// The staging folder (named after the package, or numbered), "Preparing data", then the guard
// (with the cleanup). The staging folder's own failure is returned without cleanup.
win::HRESULT CreateStage(Bundlewright& bundle, bool numberedName);

// After a failed consolidation: the host's text for the code goes to the packager log (and to
// onText, when given), then the cleanup with that code.
win::HRESULT ConsolidationFailed(Bundlewright& bundle, win::HRESULT hr,
                                 const std::function<void(const host::String&)>& onText = {});

// The phases after the consolidation: guard with disk, the folders for older releases (their
// failure goes through the cleanup), guard, "Making package info files", guard, the packager-log
// line "Finished data consolidation", guard with disk.
win::HRESULT AfterConsolidation(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag,
                                bool byReference);

// The item description options, each read over the object's own value (the summary, tags,
// description, credits and use limitations set through the accessors; an empty option text
// counts as absent, so the object's value stands): a text that comes out non-empty replaces its
// field of itemDescription (the credits the access information, the access text the licence
// information); the title is left alone. With takeThumbnail, a
// thumbnail path given by the options replaces thumbnailPath. The group ids and the public
// flag are read and not used. The reader's failure.
win::HRESULT ApplyItemDescriptionOptions(Bundlewright& bundle, host::IPropertySet* options, bool takeThumbnail);

// The current-release folder deleted (with one retry after clearing attributes; failures
// ignored) when the release list names no release of the current generation and another
// release folder was written, so that a package is never left without its content.
void DropCurrentReleaseFolder(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag);

// <stage>kestinfo, made unless it is a folder already (a failure shows when the files are saved).
host::FileSystemPath CreateItemFolder(Bundlewright& bundle);

// The record's thumbnail, first that applies: the caller's image file when it exists, the
// caller's picture, drawn (a picture made for this call only), else one the host draws from the
// content items within the extent.
void ChooseItemThumbnail(Bundlewright& bundle, PackageItemInfo& info, host::IHostPicture* drawn);

// Compression: "Compressing package", guard with disk, the content items emptied, the
// current-release folder left out when the release list names no release of the current
// generation and another release folder was written, packagePath := finalPackagePath when given,
// the stage written into a new package beside packagePath (a failure other than the tracker's
// stop becomes E_PACKAGE_COMPRESS_FAILED), then guard with disk, and only then the new package
// renamed over packagePath: a build that fails up to there leaves an earlier package as it was.
// steps changes three things for the builders that ask for it: beforeCompress runs right before
// the stage is written, guardAfter false leaves out the guard after a successful compression
// (the package is then put in place at once), and prefer7z false makes the package a zip archive.
struct CompressSteps {
  std::function<void()> beforeCompress;
  bool guardAfter = true;
  bool prefer7z = true;
};
win::HRESULT CompressBuild(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag,
                           const host::FileSystemPath* finalPackagePath, const CompressSteps& steps = {});

// Finish: "Finishing package", the staging folder deleted (its failure is returned), the output
// folder of an upload removed when this run made it and it is empty, the build's last
// packager-log line.
win::HRESULT FinishBuild(Bundlewright& bundle, bool uploaded, const char16_t* finishLine);

}  // namespace kest
