/*
 * Writes the item information of a service definition into a stage that the caller has already
 * prepared. The option set supplies the stage folder, package id, texts, keywords and picture,
 * while the document gives the title and becomes the sole input document. These are placed on the
 * Bundlewright object, which MakeItemInfo reads at the end, so they must be set after
 * ResetRunState and before that call.
 */
#include "builders/ServiceDefinitionItemInfo.h"

#include "builders/RunState.h"
#include "engine/Bundlewright.h"
#include "engine/ThumbnailFromInputs.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Names.h"
#include "host/storwick/FdaCoreUtil.h"
#include "iteminfo/ItemDescription.h"
#include "iteminfo/ItemKinds.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// A VT_BSTR option; "" (and *present false) when it is absent or of another type.
host::String TextOption(host::IPropertySet* options, const char16_t* name, bool* present = nullptr) {
  // The present flag separates an option given as an empty text from one that is missing, which
  // the returned string cannot show.
  host::Variant value;
  const bool found = win::SUCCEEDED(options->GetProperty(name, value.put())) && value.Is(win::VT_BSTR);
  if (present) *present = found;
  return found ? host::String(value.get()->bstrVal) : host::String();
}

}  // namespace

HRESULT CreateServiceDefinitionItemInfo(Bundlewright& bundle, win::BSTR documentPath, win::BSTR packagePath,
                                        host::IPropertySet* options) {
  // Nothing of an earlier call is used: no tracker, description, content or picture.
  ResetRunState(bundle);
  if (!options) return win::E_INVALIDARG;
  bool present = false;
  host::FileSystemPath stage(TextOption(options, u"PackageStageBase", &present));
  // The stage base must be given and not empty, whereas the package id below must be given but may
  // be empty.
  if (!present || stage.IsEmpty()) return win::E_FAIL;
  stage.AddTrailingSeparator();
  bundle.stageLocation = stage.GetPathString();
  const host::String id = TextOption(options, u"PackageID", &present);
  if (!present) return win::E_FAIL;
  bundle.packageId = id;

  // Of the metadata's texts the title remains; the options replace the other five (an absent
  // one with nothing).
  ReadItemDescription(bundle.itemDescription, documentPath);
  // These assignments must follow ReadItemDescription, or the document's own texts would replace
  // the options.
  bundle.itemDescription.summary = TextOption(options, u"PackageSummary");
  bundle.itemDescription.tags = TextOption(options, u"PackageTags");
  bundle.itemDescription.description = TextOption(options, u"PackageDescription");
  bundle.itemDescription.accessInformation = TextOption(options, u"PackageCredits");
  bundle.itemDescription.licenseInfo = TextOption(options, u"PackageAccess");

  ComPtr<host::IStringArray> keywords;
  HRESULT hr = host::FdaCoreUtil::StringToStringArray(TextOption(options, u"PackageTypeKeywords").c_str(),
                                                      keywords.put());
  if (win::FAILED(hr)) return hr;
  bundle.portalTitle = TextOption(options, u"PackagePvnTitle");

  {
    host::Variant thumbnail;
    if (win::SUCCEEDED(options->GetProperty(u"PackageThumbnail", thumbnail.put())) && thumbnail.Is(win::VT_UNKNOWN)) {
      ComPtr<host::IHostPicture> picture;
      // A null object or one that is no picture leaves this pointer null, and storing it then
      // means no caller's picture.
      if (win::IUnknown* object = thumbnail.get()->punkVal) object->QueryInterface(picture.put());
      bundle.thumbnailPicture = picture;
    }
  }

  // ResetRunState does not report whether it could create the array, so that is tested here before
  // Add.
  if (!bundle.inputDocuments) return win::E_FAIL;
  ComPtr<host::IDocumentName> document;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_DocumentName, &document)) || !document) return win::E_FAIL;
  hr = document->put_Path(documentPath);
  if (win::FAILED(hr)) return hr;
  hr = bundle.inputDocuments->Add(document.get());
  if (win::FAILED(hr)) return hr;

  // A named local, so the scope lasts until MakeItemInfo has returned. It comes after the document
  // was added, as it works from the bundle's inputs.
  ThumbnailFromInputsScope thumbnail(bundle);
  hr = thumbnail.Create();
  if (win::FAILED(hr)) return hr;
  bundle.packagePath = host::FileSystemPath(packagePath);
  bundle.itemType = u"Service Definition";
  return MakeItemInfo(bundle, true, false, false, false, false, false, false, false, false, false, false, false, false,
                      nullptr, keywords.get());
}

}  // namespace kest
