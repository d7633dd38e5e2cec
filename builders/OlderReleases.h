#pragma once

// The folders for older releases of the host. A package holds the content of the current release
// in one folder of the stage ("p30", or "tile" in the compact tile layout); for every older
// release the caller asks for, that content is copied into the release's own folder and its
// documents, toolboxes and analysis documents are re-saved for that release.

#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/String.h"
#include "host/objects/Arrays.h"
#include "kestGeoprocessing.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// The folder name of a release code: 3 "v93", 4 "v10", 5 "v101", 6 "v103", 7 "v104", 8 "v105",
// 9 "v106", 10 "v107", 11 "v108", 100 "p1", 101 "p11", 102 and 103 "p12", 104 "p14" (mobile) or
// "p12", 200 to 209 "p20", every other code "p30"; "tile" for every code in the compact tile
// layout.
const char16_t* ReleaseFolderName(kestTerrixVersion code, bool mobile, bool tileLayout);

// stageLocation + the release folder + separator.
host::String VersionFolderPath(const Bundlewright& bundle, kestTerrixVersion code, win::VARIANT_BOOL mobileFlag);

// The current-release folder: the folder of release 370 (with its separator).
host::String CurrentReleaseFolderPath(const Bundlewright& bundle);

// Writes the folder of every release of the list that lies from 4 to 369, in list order
// (3, 370 and codes outside are skipped); codes that share a folder ([102, 103], [4, 4]) write
// it once, the first of them winning. S_OK for no list; the first failure otherwise.
win::HRESULT CreateOlderVersionFolders(Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag,
                                       bool byReference);

// Whether a release folder other than the current one exists for a code of the list that
// CreateOlderVersionFolders writes.
bool OlderVersionFolderWritten(const Bundlewright& bundle, host::IIntegerArray* versions, win::VARIANT_BOOL mobileFlag);

// One release folder. S_FALSE and nothing written when there is no current folder (content
// staged outside the release folders). When it is the current folder itself: S_FALSE with
// hasCurrent (the content stays for the current release); else the current content is moved aside whole
// (hidden files too; a failed copy fails the call and leaves the current folder as it was) and
// rebuilt from there for the release. The cancel and disk guard runs before every entry.
// The guard's failure, a folder that cannot be made and a failed copy of a sub-folder are
// returned; single file copies and document re-saves are not reported.
win::HRESULT CreateVersionFolder(Bundlewright& bundle, kestTerrixVersion code, win::VARIANT_BOOL mobileFlag,
                                 bool byReference, bool hasCurrent);

// Copies source into the existing folder target for the release, leaving out hidden entries:
// folders (file geodatabases through CopyGeodatabaseForVersion), toolboxes only for codes above
// 101, analysis documents and documents re-saved, other files copied (an existing file stays).
// A folder left with nothing visible gets "emptyPlaceHolder.txt". The failure of making a
// folder or of a recursive copy.
win::HRESULT CopyFolderForVersion(Bundlewright& bundle, const host::String& source, const host::String& target,
                                  kestTerrixVersion code);

// Copies a file geodatabase folder into target under its own name for codes from 100; S_FALSE
// and nothing copied below.
win::HRESULT CopyGeodatabaseForVersion(const host::String& folder, kestTerrixVersion code, const host::String& target);

// Re-saves the document for the release in target under its own name (map documents and layer
// files) or a free variant of it ("City_1.tprx"; projects and map service documents). Always S_OK.
win::HRESULT SaveDocumentForVersion(Bundlewright& bundle, const host::String& path, kestTerrixVersion code,
                                    const host::String& target, bool byReference);

// Below release 300: every project below folder gets its ".ttbx" toolbox references (items of
// type "GP" and the default toolbox, local paths only) changed to ".tbx" and is saved for the
// release.
void FixToolboxReferencesForVersion(Bundlewright& bundle, kestTerrixVersion code, const host::FileSystemPath& folder);

// File kinds, by extension without regard to case.
bool IsDocumentExtension(const host::String& path);         // ".msd", ".tprx", ".mapx", ".lyrx"
bool IsZelvoraDocumentExtension(const host::String& path);  // ".huffmodel", ".sdcx", ".variablelist", ...
bool IsToolboxExtension(const host::String& path);          // ".tbx", ".pyt", ".py", ".r", ".rltx", ".ttbx"

}  // namespace kest
