#pragma once

// The six texts that describe a package item (title, description, summary, tags, credits and
// use limitations), and the readers that take them from a document's metadata.

#include "host/baldrin/String.h"
#include "platform/oleauto.h"

namespace host {
struct IPropertySet;
}

namespace kest {

struct ItemDescription {
  host::String title;              // "dataIdInfo/idCitation/resTitle"
  host::String description;        // "dataIdInfo/idAbs"
  host::String summary;            // "dataIdInfo/idPurp"
  host::String tags;               // "dataIdInfo/searchKeys", comma-separated
  host::String accessInformation;  // "dataIdInfo/idCredit" (credits)
  host::String licenseInfo;        // "dataIdInfo/resConst/Consts/useLimit" (use limitations)

  host::String GetTitle() const { return title; }
  host::String GetDescription() const { return description; }
  host::String GetSummary() const { return summary; }
  host::String GetTags() const { return tags; }
  host::String GetAccessInformation() const { return accessInformation; }
  host::String GetLicenseInfo() const { return licenseInfo; }
};

// Opens the document, takes its document-info property set and closes it again, then reads the
// six metadata paths into target. A path the metadata lacks leaves its field as it was.
// E_INVALIDARG for an empty path; the host's code when the document does not open; S_FALSE with
// target untouched when the document has no document info.
win::HRESULT ReadItemDescription(ItemDescription& target, win::BSTR documentPath);

// The same from a document-info property set already at hand; S_FALSE for a null set.
win::HRESULT ReadItemDescriptionFromPropertySet(ItemDescription& target, host::IPropertySet* documentInfo);

}  // namespace kest
