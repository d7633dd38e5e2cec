/*
 * Fills the six item texts from document metadata. One reader opens a document by path and passes
 * its property set to the other, which walks a fixed table of metadata paths and writes through
 * member pointers.
 */
#include "iteminfo/ItemDescription.h"

#include "host/baldrin/Variant.h"
#include "host/objects/PropertySet.h"
#include "iteminfo/ItemRecordDocument.h"

namespace kest {

namespace {

struct MetadataPath {
  const char16_t* path;
  host::String ItemDescription::*field;
};

// In reading order.
constexpr MetadataPath kMetadataPaths[] = {
    {u"dataIdInfo/idCitation/resTitle", &ItemDescription::title},
    {u"dataIdInfo/idCredit", &ItemDescription::accessInformation},
    {u"dataIdInfo/searchKeys", &ItemDescription::tags},
    {u"dataIdInfo/idAbs", &ItemDescription::description},
    {u"dataIdInfo/idPurp", &ItemDescription::summary},
    {u"dataIdInfo/resConst/Consts/useLimit", &ItemDescription::licenseInfo},
};

}  // namespace

win::HRESULT ReadItemDescriptionFromPropertySet(ItemDescription& target, host::IPropertySet* documentInfo) {
  if (!documentInfo) return win::S_FALSE;
  // A property that cannot be read, or that yields no text, is skipped and its field kept, so the
  // result is S_OK even when no path matched.
  for (const MetadataPath& m : kMetadataPaths) {
    host::Variant value;
    if (win::FAILED(documentInfo->GetProperty(m.path, value.put()))) continue;
    host::String text;
    if (MetadataText(*value.get(), &text)) target.*m.field = text;
  }
  return win::S_OK;
}

win::HRESULT ReadItemDescription(ItemDescription& target, win::BSTR documentPath) {
  if (!documentPath || !*documentPath) return win::E_INVALIDARG;
  win::ComPtr<host::IPropertySet> info;
  // An open that succeeds without a property set is told apart from a failed one.
  win::HRESULT hr = OpenDocumentInfo(documentPath, &info);
  if (win::FAILED(hr)) return hr;
  if (!info) return win::S_FALSE;
  return ReadItemDescriptionFromPropertySet(target, info.get());
}

}  // namespace kest
