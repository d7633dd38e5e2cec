#pragma once

// The item files of a service definition whose staging folder the host prepares itself: the
// folder and the item id come from the options, the texts from the document's metadata and the
// options, the thumbnail from the document's layers. Nothing is staged, compressed or uploaded.

#include "host/objects/PropertySet.h"
#include "platform/oleauto.h"

namespace kest {

class Bundlewright;

// Writes <"PackageStageBase">kestinfo/item.pkinfo and iteminfo.xml (with the thumbnail) for
// the document at documentPath, the package named by packagePath, item type "Service
// Definition", servable. The option texts "PackageSummary", "PackageTags",
// "PackageDescription", "PackageCredits" and "PackageAccess" replace the metadata's (an absent
// one empties its field; the title stays the metadata's); "PackageTypeKeywords" (a comma list)
// adds type keywords; "PackagePvnTitle" titles the item; "PackageThumbnail" gives (or, as an
// empty object, drops) the picture. A document whose metadata cannot be read leaves the texts
// as the options make them.
// The run starts from a clean state: no tracker, description, content items or picture of an
// earlier call is used. "PackageStageBase" gets a trailing separator when it lacks one.
// S_OK; E_INVALIDARG without options; E_FAIL without "PackageStageBase" (or an empty one) or
// "PackageID", without input documents, or when no document name can be made; otherwise the
// first failure (the document path refused, the layers read for the thumbnail, the item files);
// what was written before it stays.
win::HRESULT CreateServiceDefinitionItemInfo(Bundlewright& bundle, win::BSTR documentPath, win::BSTR packagePath,
                                             host::IPropertySet* options);

}  // namespace kest
