/*
 * Fills a package record for each sort of package and hands it to WriteItemInfo. The routines
 * share one course: set type, paths and id, let StartRecord write item.pkinfo when asked, gather
 * keywords, settle the spatial reference text, description, title and thumbnail, and pass the
 * outcome through Finish. The Bundlewright is source and store at once: several routines change
 * its item type or texts, and later calls on it see those changes. What item.pkinfo needs must be
 * in the record before StartRecord, which writes that file on the spot.
 */
#include "iteminfo/ItemKinds.h"

#include <initializer_list>

#include "engine/Bundlewright.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/documents/Documents.h"
#include "host/objects/Names.h"
#include "host/opwick/LayerMapHelperClass.h"
#include "host/plotvane/CIM.h"
#include "iteminfo/Extents.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/PackageItemInfo.h"
#include "iteminfo/Thumbnail.h"
#include "platform/fileapi.h"
#include "platform/hresult.h"
#include "platform/text.h"

namespace kest {
namespace {

using win::ComPtr;
using win::HRESULT;

// Vector tile packages carry this fixed version in place of bundle.packageVersion.
constexpr kestTerrixVersion kVectorTileVersion = 102;
constexpr const char16_t* kDoneMessage = u"Done making pkinfo, kestinfo.xml and thumbnail";

// <stage>kestinfo, made when it is not a folder yet (a failure shows when the files are saved).
host::FileSystemPath ItemFolder(const host::String& stageLocation, bool create) {
  host::FileSystemPath folder(stageLocation);
  folder.Append(u"kestinfo");
  // CreateDirectoryW makes the last level only, so the stage folder has to exist already.
  if (create && !folder.IsDirectory()) win::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// A creation that succeeds but gives no object counts as E_FAIL, so callers can use the array
// without a null test of their own.
HRESULT NewStringArray(ComPtr<host::IStringArray>* array) {
  HRESULT hr = host::QvCreateInstance(host::CLSID_StringArray, array);
  if (win::FAILED(hr)) return hr;
  return *array ? win::S_OK : win::E_FAIL;
}

// Stops at the first text that cannot be added; the ones before it stay in the array.
HRESULT AddAll(host::IStringArray* array, std::initializer_list<const char16_t*> texts) {
  for (const char16_t* text : texts) KEST_TRY(array->Add(text));
  return win::S_OK;
}

// A null more is an empty list. Entries are added as they come, so a keyword that is already
// present appears twice.
HRESULT AppendArray(host::IStringArray* array, host::IStringArray* more) {
  if (!more) return win::S_OK;
  win::LONG count = 0;
  KEST_TRY(more->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    host::BString text;
    KEST_TRY(more->get_Element(i, text.put()));
    KEST_TRY(array->Add(text.c_str()));
  }
  return win::S_OK;
}

// "None" covers a missing reference, a name that cannot be read and an empty name alike, so
// callers need no test of their own.
host::String ReferenceName(host::ISpatialReference* reference) {
  host::BString name;
  if (!reference || win::FAILED(reference->get_Name(name.put())) || name.IsEmpty()) return host::String(u"None");
  return name.ToString();
}

// The spatial reference text from the first input document: "None" without one, else the
// name of the spatial reference of its map service document.
HRESULT FirstDocumentReferenceText(Bundlewright& bundle, host::String* text) {
  *text = u"None";
  if (!bundle.inputDocuments) return win::S_OK;
  win::LONG count = 0;
  KEST_TRY(bundle.inputDocuments->get_Count(&count));
  if (count <= 0) return win::S_OK;
  // Only the first element is looked at. One that is no document name is an error, whereas a
  // document whose reference cannot be found keeps "None".
  ComPtr<win::IUnknown> first;
  KEST_TRY(bundle.inputDocuments->get_Element(0, first.put()));
  ComPtr<host::IDocumentName> document;
  if (!first || win::FAILED(first->QueryInterface(document.put())) || !document) return win::E_FAIL;
  host::BString path;
  KEST_TRY(document->get_Path(path.put()));
  ComPtr<host::ISpatialReference> reference;
  if (win::SUCCEEDED(GetMsdSpatialReference(path.c_str(), reference.put()))) *text = ReferenceName(reference.get());
  return win::S_OK;
}

// The skeleton's thumbnail source: the caller's file, else the picture, else one drawn from
// the content items within the extent (none when the maker cannot be made or draws none).
void ChooseThumbnail(Bundlewright& bundle, PackageItemInfo& info) {
  // A path that is set but names no file falls through to the picture.
  if (!bundle.thumbnailPath.IsEmpty() && bundle.thumbnailPath.IsFile()) {
    info.thumbnailFile = bundle.thumbnailPath;
    return;
  }
  if (bundle.thumbnailPicture) {
    info.picture = bundle.thumbnailPicture;
    return;
  }
  // Drawing is optional. A failure from here on leaves thumbnailFile and picture unset and is not
  // reported.
  ComPtr<host::IThumbnailMaker> maker;
  if (!bundle.contentItems || win::FAILED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker)) || !maker)
    return;
  ComPtr<host::IHostPicture> picture;
  if (win::SUCCEEDED(maker->DrawLayers(bundle.contentItems.get(), bundle.extent.get(), picture.put())) && picture)
    info.picture = picture;
}

// Steps shared by the routines: the record's paths and id, item.pkinfo when asked.
HRESULT StartRecord(Bundlewright& bundle, PackageItemInfo& info, const host::FileSystemPath& packagePath,
                    bool writePkinfo) {
  // writePkinfo also decides whether the kestinfo folder is made here; MakeTileItemInfo passes
  // false when createTpk2 is set.
  host::FileSystemPath folder = ItemFolder(bundle.stageLocation, writePkinfo);
  info.pkinfoPath = folder.Joined(u"item.pkinfo");
  info.itemId = bundle.packageId;
  info.packagePath = packagePath;
  // Works from the record as it stands now: the id and paths set above and whatever the caller
  // filled in before. Keywords, description and title are set after this call in each routine, so
  // they cannot reach item.pkinfo.
  if (writePkinfo) KEST_TRY(WriteItemPkinfo(info));
  info.itemInfoPath = folder.Joined(u"iteminfo.xml");
  return win::S_OK;
}

// Turns any success code into S_OK and logs the message only then. A failure passes through
// without a log entry.
HRESULT Finish(HRESULT hr) {
  if (win::SUCCEEDED(hr)) {
    WritePackagerLog(kDoneMessage);
    return win::S_OK;
  }
  return hr;
}

// When withTitle is false or the portal title is empty, info.title is left alone, and ItemTitle
// can fall back to the metadata title and then to the package's base name. The result is S_OK in
// each case, which is why callers do not test it.
HRESULT SetDescriptionAndTitle(Bundlewright& bundle, PackageItemInfo& info, bool withTitle) {
  info.SetDescription(bundle.itemDescription);
  if (withTitle && !bundle.portalTitle.IsEmpty()) info.title = bundle.portalTitle;
  return win::S_OK;
}

// A content item's data category, from the kind of its layer definition.
bool ContentItemCategory(win::IUnknown* item, host::String* category) {
  // The answer is false, with category untouched, for an item that is no layer, has no readable
  // definition or is neither a feature nor a raster layer.
  ComPtr<host::IMELayer> layer;
  if (!item || win::FAILED(item->QueryInterface(layer.put())) || !layer) return false;
  ComPtr<host::ICIMDefinition> definition;
  win::LONG kind = 0;
  if (win::FAILED(layer->GetDefinition(definition.put())) || !definition || win::FAILED(definition->get_LayerKind(&kind)))
    return false;
  switch (kind) {
    case host::kLayerKindFeature: *category = u"Feature Layer"; return true;
    case host::kLayerKindRaster: *category = u"Raster Layer"; return true;
    default: return false;
  }
}

// Ignores case. An entry that cannot be read is passed over, and an array that cannot be counted
// is taken not to hold the text.
bool Contains(host::IStringArray* array, std::u16string_view text) {
  win::LONG count = 0;
  if (win::FAILED(array->get_Count(&count))) return false;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString entry;
    if (win::SUCCEEDED(array->get_Element(i, entry.put())) && win::EqualsIgnoreCase(entry.view(), text)) return true;
  }
  return false;
}

// Only a BSTR counts as present; a number or a missing property gives an empty string and false.
// Through present the caller can tell an empty text given on purpose from none at all.
host::String TextOption(host::IPropertySet* options, const char16_t* name, bool* present = nullptr) {
  host::Variant value;
  bool found = win::SUCCEEDED(options->GetProperty(name, value.put())) && value.Is(win::VT_BSTR);
  if (present) *present = found;
  return found ? host::String(value.get()->bstrVal) : host::String();
}

}  // namespace

host::BString GetThumbnailPath(const Bundlewright& bundle) { return ThumbnailPathInStage(bundle.stageLocation); }

// Adds each data category once: three feature layers and a raster give "Feature Layer" and "Raster
// Layer". The duplicate test looks in keywords itself, so entries that were there before the call
// count too.
win::HRESULT AddItemKeywords(Bundlewright& bundle, host::IStringArray* keywords) {
  if (!keywords) return win::E_POINTER;
  if (!bundle.contentItems) return win::S_OK;
  win::LONG count = 0;
  KEST_TRY(bundle.contentItems->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> item;
    KEST_TRY(bundle.contentItems->get_Element(i, item.put()));
    ComPtr<host::ICompositeLayer> group;
    // Null items and composite layers are skipped, and the layers inside a composite are not
    // visited here.
    if (!item || (win::SUCCEEDED(item->QueryInterface(group.put())) && group)) continue;
    host::String category;
    if (!ContentItemCategory(item.get(), &category) || category.IsEmpty()) continue;
    if (!Contains(keywords, category.u16())) KEST_TRY(keywords->Add(category.c_str()));
  }
  return win::S_OK;
}

// Adds "msd" and "lyrx" at most once each, in the order in which the documents first show them. An
// element that is no document name fails the call, though types found before it stay in the array.
win::HRESULT CollectDocumentTypes(Bundlewright& bundle, host::IStringArray* documentTypes) {
  if (!documentTypes) return win::E_POINTER;
  if (!bundle.inputDocuments) return win::S_OK;
  win::LONG count = 0;
  KEST_TRY(bundle.inputDocuments->get_Count(&count));
  bool msd = false, lyrx = false;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    KEST_TRY(bundle.inputDocuments->get_Element(i, element.put()));
    ComPtr<host::IDocumentName> document;
    if (!element || win::FAILED(element->QueryInterface(document.put())) || !document) return win::E_FAIL;
    host::BString path;
    KEST_TRY(document->get_Path(path.put()));
    host::String text = path.ToString();
    if (!msd && text.ContainsNoCase(u".msd")) {
      KEST_TRY(documentTypes->Add(u"msd"));
      msd = true;
    }
    if (!lyrx && text.ContainsNoCase(u".lyrx")) {
      KEST_TRY(documentTypes->Add(u"lyrx"));
      lyrx = true;
    }
  }
  return win::S_OK;
}

// The item type text picks the keyword group. The flags add keywords to it or, for the mobile
// types, select the kind from which WriteItemInfo derives the version.
win::HRESULT MakeItemInfo(Bundlewright& bundle, bool servable, bool referenceOnly, bool transportationNetwork,
                          bool locator, bool published, bool mobileMapKind3, bool mobileMapKind5,
                          bool versionPointOne, bool mobileSceneKind2, bool versionStep, bool versionStepTwo,
                          bool mobileMapKind4, bool mobileMapKind6, host::IPropertySet* locators,
                          host::IStringArray* extraKeywords) {
  // The default is stored in the bundle, so later calls on it see this type as well.
  if (bundle.itemType.IsEmpty()) bundle.itemType = u"Map Package";
  PackageItemInfo info;
  info.contentItems = bundle.contentItems;
  info.inputDocuments = bundle.inputDocuments;
  info.itemType = bundle.itemType;
  ComPtr<host::IStringArray> documentTypes;
  KEST_TRY(NewStringArray(&documentTypes));
  KEST_TRY(CollectDocumentTypes(bundle, documentTypes.get()));
  info.documentTypes = documentTypes;
  info.locators = ComPtr<host::IPropertySet>(locators);
  info.servable = servable;
  info.version = bundle.packageVersion;
  info.modifiedTime = bundle.lastModifiedTime;
  info.minScale = bundle.minScale;
  info.maxScale = bundle.maxScale;
  KEST_TRY(StartRecord(bundle, info, bundle.packagePath, true));

  ComPtr<host::IStringArray> keywords;
  KEST_TRY(NewStringArray(&keywords));
  // The result is not tested: trouble with a content item costs keywords but does not stop the
  // item files. The categories come first in the list, ahead of the type's own keywords.
  AddItemKeywords(bundle, keywords.get());
  // Refers into info, so itemType must not change while type is in use. A type that matches no
  // branch below gets no keyword group, only the categories, the two flag keywords and the
  // caller's extras.
  const std::u16string& type = info.itemType.u16();
  const bool isMobileMap = type == u"Mobile Map Package";
  const bool isMobileScene = type == u"Mobile Scene Package";
  if (type == u"Map Package") {
    KEST_TRY(keywords->Add(u"Map Package"));
    if (referenceOnly) KEST_TRY(keywords->Add(u"Reference Only"));
    KEST_TRY(AddAll(keywords.get(), {u"Map", u"2D", u"Terrix Pro", u"mpkx"}));
  } else if (isMobileMap) {
    KEST_TRY(keywords->Add(u"Mobile Map Package"));
    if (referenceOnly) KEST_TRY(keywords->Add(u"Reference Only"));
    KEST_TRY(AddAll(keywords.get(), {u"Map", u"2D", u"Terrix Pro", u"mmpk", u"Mobile"}));
    if (published) KEST_TRY(keywords->Add(u"Published Map"));
  } else if (isMobileScene) {
    KEST_TRY(keywords->Add(u"Mobile Scene Package"));
    if (referenceOnly) KEST_TRY(keywords->Add(u"Reference Only"));
    KEST_TRY(AddAll(keywords.get(), {u"Scene", u"3D", u"Terrix Pro", u"mspk", u"Mobile"}));
    if (published) KEST_TRY(keywords->Add(u"Published Scene"));
    if (bundle.mapViewingMode == 1) KEST_TRY(keywords->Add(u"ViewingMode-Local"));
  } else if (type == u"Basemap Package") {
    KEST_TRY(AddAll(keywords.get(), {u"Basemap Package", u"Basemap", u"Map", u"2D", u"Terrix Pro", u"bpk"}));
  } else if (type == u"Service Definition") {
    KEST_TRY(AddAll(keywords.get(), {u"Terrix", u"Service Definition", u".sd"}));
  }
  if (transportationNetwork) KEST_TRY(keywords->Add(u"Transportation Network"));
  if (locator) KEST_TRY(keywords->Add(u"Locator"));
  KEST_TRY(AppendArray(keywords.get(), extraKeywords));
  info.typeKeywords = keywords;

  // A name set on the bundle wins, and the first document is then not consulted for its reference.
  if (!bundle.spatialReferenceName.IsEmpty())
    info.spatialReferenceText = bundle.spatialReferenceName;
  else
    KEST_TRY(FirstDocumentReferenceText(bundle, &info.spatialReferenceText));

  SetDescriptionAndTitle(bundle, info, true);
  ChooseThumbnail(bundle, info);

  // Everything but mobile packages stays at kind 1. For a mobile map the flags for 4, 5 and 6
  // outrank the one for 3, and the lower of them wins: 3 and 5 together give 5, 4 and 6 give 4,
  // and no flag at all gives 2.
  ItemInformationKind kind = 1;
  if (isMobileScene) {
    kind = mobileSceneKind2 ? 2 : 1;
  } else if (isMobileMap) {
    kind = mobileMapKind3 ? 3 : 2;
    if (mobileMapKind4)
      kind = 4;
    else if (mobileMapKind5)
      kind = 5;
    else if (mobileMapKind6)
      kind = 6;
  }
  // A null json selects the XML mode. The third argument asks for the mirror file, which goes with
  // the two mobile types only.
  return Finish(WriteItemInfo(info, bundle.extent.get(), isMobileMap || isMobileScene, kind, isMobileScene,
                              versionPointOne, nullptr, versionStep, versionStepTwo));
}

win::HRESULT MakeTileItemInfo(Bundlewright& bundle, host::ISpatialReference*, host::IEnvelope* extent,
                              host::IJSONObject* json) {
  // createTpk2 decides the default only. A type that is already set stays, and the keywords below
  // follow the type, not the flag.
  if (bundle.itemType.IsEmpty()) bundle.itemType = bundle.createTpk2 ? u"Compact Tile Package" : u"Tile Package";
  PackageItemInfo info;
  info.contentItems = bundle.contentItems;
  info.itemType = bundle.itemType;
  ComPtr<host::IStringArray> documentTypes;
  KEST_TRY(NewStringArray(&documentTypes));
  KEST_TRY(documentTypes->Add(u"Lyr"));
  info.documentTypes = documentTypes;
  info.version = bundle.packageVersion;
  // A compact package gets no item.pkinfo, and its kestinfo folder is not made here.
  KEST_TRY(StartRecord(bundle, info, bundle.packagePath, !bundle.createTpk2));

  ComPtr<host::IStringArray> keywords;
  KEST_TRY(NewStringArray(&keywords));
  AddItemKeywords(bundle, keywords.get());
  if (info.itemType.u16() == u"Tile Package")
    KEST_TRY(AddAll(keywords.get(), {u"Data", u"Tile Package", u"Dovlin", u"Spindrel", u"tpk"}));
  else if (info.itemType.u16() == u"Compact Tile Package")
    KEST_TRY(AddAll(keywords.get(), {u"Compact Tile Package", u"Tile Package", u"tpkx"}));
  info.typeKeywords = keywords;
  KEST_TRY(FirstDocumentReferenceText(bundle, &info.spatialReferenceText));

  SetDescriptionAndTitle(bundle, info, true);
  ChooseThumbnail(bundle, info);
  // json decides the layout: null gives iteminfo.xml, an object receives the compact tile members.
  // Kind 1 with every flag off gives version "1.0" in the XML.
  return Finish(WriteItemInfo(info, extent, false, 1, false, false, json, false, false));
}

win::HRESULT MakeVectorTileItemInfo(Bundlewright& bundle, const char16_t* mapPath,
                                    host::ISpatialReference* spatialReference, host::IEnvelope* extent) {
  if (bundle.itemType.IsEmpty()) bundle.itemType = u"Vector Tile Package";
  // The record gets no content items in this routine, so WriteItemInfo cannot fall back on their
  // union: a null extent means an item without one.
  PackageItemInfo info;
  info.itemType = bundle.itemType;
  ComPtr<host::IStringArray> documentTypes;
  KEST_TRY(NewStringArray(&documentTypes));
  KEST_TRY(documentTypes->Add(u"Lyr"));
  info.documentTypes = documentTypes;
  info.version = kVectorTileVersion;
  info.modifiedTime = bundle.lastModifiedTime;
  info.minScale = bundle.minScale;
  info.maxScale = bundle.maxScale;
  // Comes from the argument; unlike in MakeTileItemInfo, no input document is consulted.
  info.spatialReferenceText = ReferenceName(spatialReference);
  KEST_TRY(StartRecord(bundle, info, bundle.packagePath, true));

  ComPtr<host::IStringArray> keywords;
  KEST_TRY(NewStringArray(&keywords));
  AddItemKeywords(bundle, keywords.get());
  if (info.itemType.u16() == u"Vector Tile Package")
    KEST_TRY(AddAll(keywords.get(), {u"Data", u"Vector Tile Package", u"vtpk"}));
  info.typeKeywords = keywords;

  // The map's metadata refills the item texts; the caller's overrides win.
  host::LayerMapHelperClass map;
  // Without a path the map is not opened, and the IsOpen tests below then skip the metadata and
  // the picture. A map that fails to open is treated the same way and is no error.
  const bool hasMap = mapPath && *mapPath;
  if (hasMap) map.OpenMap(mapPath);
  ComPtr<host::IPropertySet> documentInfo;
  // Writes into the bundle's own description, not into a copy. Fields that the metadata lacks keep
  // the text the bundle had.
  if (map.IsOpen() && win::SUCCEEDED(map.GetDocumentInfo(documentInfo.put())) && documentInfo)
    ReadItemDescriptionFromPropertySet(bundle.itemDescription, documentInfo.get());
  if (!bundle.tagsOverride.IsEmpty()) bundle.itemDescription.tags = bundle.tagsOverride;
  if (!bundle.summaryOverride.IsEmpty()) bundle.itemDescription.summary = bundle.summaryOverride;

  // The map's picture: the thumbnail maker draws the map's layers.
  ComPtr<host::IHostPicture> drawn;
  // layers and maker live in this block only, so their references are gone before the map is
  // closed. drawn is declared outside because it is needed afterwards.
  if (hasMap && map.IsOpen()) {
    ComPtr<host::IArray> layers;
    ComPtr<host::IThumbnailMaker> maker;
    if (win::SUCCEEDED(map.GetLayers(layers.put())) && layers &&
        win::SUCCEEDED(host::QvCreateInstance(host::CLSID_ThumbnailMaker, &maker)) && maker)
      maker->DrawLayers(layers.get(), extent, drawn.put());
  }
  // The metadata and the picture have been taken by now, so the map need not stay open while the
  // item files are written.
  if (map.IsOpen()) map.CloseMap(370);
  // A file from the caller wins over the drawn picture. With neither, both thumbnail fields stay
  // unset.
  if (!bundle.thumbnailPath.IsEmpty() && bundle.thumbnailPath.IsFile())
    info.thumbnailFile = bundle.thumbnailPath;
  else if (drawn)
    info.picture = drawn;

  SetDescriptionAndTitle(bundle, info, true);
  return Finish(WriteItemInfo(info, extent, false, 1, false, false, nullptr, false, false));
}

win::HRESULT MakeLayerItemInfo(Bundlewright& bundle, bool schemaOnly, host::IEnvelope* extent) {
  PackageItemInfo info;
  info.contentItems = bundle.contentItems;
  // Fixed for this routine: bundle.itemType is neither read nor changed.
  info.itemType = u"Layer Package";
  ComPtr<host::IStringArray> documentTypes;
  KEST_TRY(NewStringArray(&documentTypes));
  KEST_TRY(CollectDocumentTypes(bundle, documentTypes.get()));
  info.documentTypes = documentTypes;
  KEST_TRY(StartRecord(bundle, info, bundle.packagePath, true));

  ComPtr<host::IStringArray> keywords;
  KEST_TRY(NewStringArray(&keywords));
  AddItemKeywords(bundle, keywords.get());
  // schemaOnly changes this keyword only; the item type remains "Layer Package".
  KEST_TRY(keywords->Add(schemaOnly ? u"Schema Package" : u"Layer Package"));
  KEST_TRY(AddAll(keywords.get(), {u"Data", u"Terrix Pro", u"Terrix Explorer", u"lpkx"}));
  info.typeKeywords = keywords;

  info.spatialReferenceText = u"None";
  if (bundle.contentItems) {
    win::LONG count = 0;
    KEST_TRY(bundle.contentItems->get_Count(&count));
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> item;
      KEST_TRY(bundle.contentItems->get_Element(i, item.put()));
      ComPtr<host::ISpatialReference> reference;
      // The first item with a reference settles the text, and items without one are passed over.
      // The search also stops when that reference has no name, and the text is then still "None".
      if (item && win::SUCCEEDED(FindLayerSpatialReference(item.get(), reference.put())) && reference) {
        info.spatialReferenceText = ReferenceName(reference.get());
        break;
      }
    }
  }

  // The portal title is left out here, so the title comes from the metadata or, without one, from
  // the package's base name.
  SetDescriptionAndTitle(bundle, info, false);
  ChooseThumbnail(bundle, info);
  return Finish(WriteItemInfo(info, extent, false, 1, false, false, nullptr, false, false));
}

// Builds the item from a set of options instead of a map. Options that are present overwrite the
// bundle, and most of the record is then filled from it, so the bundle keeps the new values after
// the call.
win::HRESULT CreateVectorTileItemInfo(Bundlewright& bundle, host::IPropertySet* options) {
  if (!options) return win::E_INVALIDARG;
  bool present = false;
  host::String stage = TextOption(options, u"PackageStageBase", &present);
  // Without a staging folder the item files would land in the current folder.
  if (!present || stage.IsEmpty()) return win::E_INVALIDARG;
  // The bundle is changed only once the staging folder has been accepted, so a call refused above
  // leaves it as it was.
  bundle.itemType = u"Vector Tile Package";
  bundle.stageLocation = stage;
  // Has to come before StartRecord, which takes packageId into the record; WriteItemInfo refuses
  // an empty id.
  KEST_TRY(bundle.NewPackageID());

  // Pairs an option's name with the bundle text it replaces. The pointers lead into bundle, so the
  // loop below writes straight to it.
  struct TextKey {
    const char16_t* name;
    host::String* target;
  } texts[] = {
      {u"PackageSummary", &bundle.itemDescription.summary},
      {u"PackageTags", &bundle.itemDescription.tags},
      {u"PackageDescription", &bundle.itemDescription.description},
      {u"PackageCredits", &bundle.itemDescription.accessInformation},
      {u"PackageAccess", &bundle.itemDescription.licenseInfo},
      {u"PackagePvnTitle", &bundle.portalTitle},
  };
  for (const TextKey& key : texts) {
    host::String value = TextOption(options, key.name, &present);
    // A text that is present but empty clears the field; a missing one leaves it alone.
    if (present) *key.target = value;
  }
  {
    host::Variant value;
    // A null object, or one that is no picture, leaves picture empty and so clears the one in the
    // bundle. A missing option keeps it.
    if (win::SUCCEEDED(options->GetProperty(u"PackageThumbnail", value.put())) && value.Is(win::VT_UNKNOWN)) {
      ComPtr<host::IHostPicture> picture;
      if (value.get()->punkVal) value.get()->punkVal->QueryInterface(picture.put());
      bundle.thumbnailPicture = picture;
    }
  }
  host::String referenceText = TextOption(options, u"PackageSpatialReferenceName", &present);
  // Only a missing option becomes "None"; an empty text given on purpose is kept.
  if (!present) referenceText = u"None";
  {
    host::Variant value;
    // Only doubles are taken. A scale given as another type leaves the bundle's value in place,
    // and the same holds for the maximum.
    if (win::SUCCEEDED(options->GetProperty(u"PackageMinScale", value.put())) && value.Is(win::VT_R8))
      bundle.minScale = value.get()->dblVal;
    if (win::SUCCEEDED(options->GetProperty(u"PackageMaxScale", value.put())) && value.Is(win::VT_R8))
      bundle.maxScale = value.get()->dblVal;
    // The rule is that of the picture: a null or unsuitable object clears the extent, a missing
    // option keeps it.
    if (win::SUCCEEDED(options->GetProperty(u"PackageExtent", value.put())) && value.Is(win::VT_UNKNOWN)) {
      ComPtr<host::IEnvelope> envelope;
      if (value.get()->punkVal) value.get()->punkVal->QueryInterface(envelope.put());
      bundle.extent = envelope;
    }
  }

  PackageItemInfo info;
  info.itemType = u"Vector Tile Package";
  info.version = kVectorTileVersion;
  // The portal title names the item: it is taken as a path, so "Roads.Main" gives "Roads".
  KEST_TRY(StartRecord(bundle, info, host::FileSystemPath(bundle.portalTitle), true));

  ComPtr<host::IStringArray> keywords;
  KEST_TRY(NewStringArray(&keywords));
  // The three keywords go into the keyword list in any case, but into the tags only where they are
  // lacking. "roads" becomes "roads,Data,Vector Tile Package,vtpk"; an empty text starts with
  // "Data" and no comma.
  host::String tags = bundle.itemDescription.tags;
  for (const char16_t* keyword : {u"Data", u"Vector Tile Package", u"vtpk"}) {
    KEST_TRY(keywords->Add(keyword));
    // Searches the text as grown so far and ignores case, so a "VTPK" among the caller's tags is
    // not repeated.
    if (tags.ContainsNoCase(keyword)) continue;
    if (!tags.IsEmpty()) tags += u",";
    tags += keyword;
  }
  // Stored back before SetDescriptionAndTitle, which passes the bundle's description on to the
  // record.
  bundle.itemDescription.tags = tags;
  info.typeKeywords = keywords;

  SetDescriptionAndTitle(bundle, info, true);
  // Only a ready picture is used; this routine draws none.
  if (bundle.thumbnailPicture) info.picture = bundle.thumbnailPicture;
  info.modifiedTime = bundle.lastModifiedTime;
  info.spatialReferenceText = referenceText;
  info.minScale = bundle.minScale;
  info.maxScale = bundle.maxScale;
  // The record has no content items, so without bundle.extent the item is written without an
  // extent.
  return Finish(WriteItemInfo(info, bundle.extent.get(), false, 1, false, false, nullptr, false, false));
}

}  // namespace kest
