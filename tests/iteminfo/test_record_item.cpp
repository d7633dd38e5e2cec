// The item record (its defaults, references and bitmap) and the item texts read from metadata.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/gdi/Gdi.h"
#include "iteminfo/PackageItemInfo.h"
#include "tests/support/TestEnv.h"

using kest::ItemDescription;
using kest::PackageItemInfo;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// Reads the reference count of a COM object: Release returns the count after its own decrement, so
// the pair leaves the count unchanged and returns it. The pointer must not be null.
win::ULONG RefsOf(win::IUnknown* p) {
  p->AddRef();
  return p->Release();
}

template <class I>
win::ComPtr<I> Make(const win::CLSID& clsid) {
  win::ComPtr<I> p;
  // EXPECT_EQ rather than ASSERT_EQ, because the fatal form needs a function returning void. A
  // failed creation is reported and the test goes on with the pointer as it is.
  EXPECT_EQ(host::QvCreateInstance(clsid, &p), win::S_OK);
  return p;
}

// Gives the six texts different endings after a common prefix, so a text that lands in the wrong
// field is noticed. Filled(u"A") has the title "A title" and the licence text "A limits".
ItemDescription Filled(const char16_t* prefix) {
  ItemDescription d;
  host::String p(prefix);
  d.title = p + u" title";
  d.description = p + u" description";
  d.summary = p + u" summary";
  d.tags = p + u" tags";
  d.accessInformation = p + u" credits";
  d.licenseInfo = p + u" limits";
  return d;
}

// The texts must be given in this order: title, description, summary, tags, access information,
// licence. The title is read from its field, the other five through their getters.
void ExpectTexts(const ItemDescription& d, const std::array<const char16_t*, 6>& texts) {
  EXPECT_EQ(d.title, host::String(texts[0]));
  EXPECT_EQ(d.GetDescription(), host::String(texts[1]));
  EXPECT_EQ(d.GetSummary(), host::String(texts[2]));
  EXPECT_EQ(d.GetTags(), host::String(texts[3]));
  EXPECT_EQ(d.GetAccessInformation(), host::String(texts[4]));
  EXPECT_EQ(d.GetLicenseInfo(), host::String(texts[5]));
}

}  // namespace

TEST(ItemRecord, NewRecordHasTheDefaults) {
  PackageItemInfo r;
  // EXPECT_EQ compares doubles exactly, so the scales must be these very values, not rounded ones.
  EXPECT_EQ(r.minScale, 591657527.591555);
  EXPECT_EQ(r.maxScale, 1128.497176);
  EXPECT_EQ(r.version, 370u);
  EXPECT_FALSE(r.servable);
  // The chain is false only if none of the six pointers is set, so one check covers them all.
  EXPECT_FALSE(r.contentItems || r.inputDocuments || r.documentTypes || r.locators || r.typeKeywords || r.picture);
  EXPECT_EQ(r.thumbnailBitmap, nullptr);
  EXPECT_TRUE(r.pkinfoPath.IsEmpty() && r.packagePath.IsEmpty() && r.itemInfoPath.IsEmpty() &&
              r.thumbnailFile.IsEmpty());
  EXPECT_TRUE(r.itemId.IsEmpty() && r.itemType.IsEmpty() && r.title.IsEmpty() && r.modifiedTime.IsEmpty() &&
              r.spatialReferenceText.IsEmpty());
  ExpectTexts(r.description, {u"", u"", u"", u"", u"", u""});
}

TEST(ItemRecord, HoldsOneReferenceOnEachObjectAndDropsItWhenItGoes) {
  auto types = Make<host::IStringArray>(host::CLSID_StringArray);
  auto locators = Make<host::IPropertySet>(host::CLSID_PropertySet);
  auto other = Make<host::IStringArray>(host::CLSID_StringArray);
  // Counts are compared with these starting values, since the local pointers already hold
  // references of their own.
  win::ULONG typesBefore = RefsOf(types.get()), locatorsBefore = RefsOf(locators.get());
  {
    PackageItemInfo r;
    r.documentTypes = types;
    r.locators = locators;
    EXPECT_EQ(RefsOf(types.get()), typesBefore + 1);
    r.documentTypes = other;  // the one held before is dropped
    EXPECT_EQ(RefsOf(types.get()), typesBefore);
    EXPECT_EQ(RefsOf(locators.get()), locatorsBefore + 1);
  }
  // Leaving the block destroyed the record and gave back its reference on the locators. The count
  // of types had already dropped when other replaced it.
  EXPECT_EQ(RefsOf(locators.get()), locatorsBefore);
}

TEST(ItemRecord, OwnsItsBitmap) {
  // The count covers live GDI objects in general, so the checks use differences from this value.
  int64_t before = host::LiveGdiObjectCount();
  {
    PackageItemInfo r;
    host::HBITMAP first = host::CreateCompatibleBitmap(nullptr, 50, 30);
    host::HBITMAP second = host::CreateCompatibleBitmap(nullptr, 10, 10);
    // The record takes over the handle, so the test itself frees neither bitmap.
    r.SetThumbnailBitmap(first);
    r.SetThumbnailBitmap(first);  // the same handle is not freed
    EXPECT_EQ(host::LiveGdiObjectCount(), before + 2);
    r.SetThumbnailBitmap(second);  // the one held before is freed
    EXPECT_EQ(host::LiveGdiObjectCount(), before + 1);
    EXPECT_EQ(r.thumbnailBitmap, second);
  }
  // The destructor freed the second bitmap. A record that was never given one, as in the next
  // block, must leave the count alone.
  EXPECT_EQ(host::LiveGdiObjectCount(), before);
  { PackageItemInfo none; }
  EXPECT_EQ(host::LiveGdiObjectCount(), before);
}

TEST(ItemRecord, CopiesTheDescriptionAndKeepsTheThumbnailPath) {
  PackageItemInfo r;
  ItemDescription source = Filled(u"A");
  r.SetDescription(source);
  // Changing the source after the call shows that the record holds its own copy.
  source.title = u"changed later";
  ExpectTexts(r.description, {u"A title", u"A description", u"A summary", u"A tags", u"A credits", u"A limits"});
  // The path is given with backslashes and comes back with forward slashes.
  r.SetThumbnailPath(u"\\data\\thumb.png");
  EXPECT_EQ(r.thumbnailFile.GetPathString(), host::String(u"/data/thumb.png"));
}

TEST(ItemDescriptionReader, NullPropertySetChangesNothing) {
  ItemDescription d = Filled(u"Old");
  // S_FALSE counts as success in COM, so a caller that must know whether texts were read has to
  // compare with S_OK.
  EXPECT_EQ(kest::ReadItemDescriptionFromPropertySet(d, nullptr), win::S_FALSE);
  ExpectTexts(d, {u"Old title", u"Old description", u"Old summary", u"Old tags", u"Old credits", u"Old limits"});
}

TEST(ItemDescriptionReader, EachMetadataPathFillsItsTextAndMissingOnesKeepWhatWasThere) {
  auto info = Make<host::IPropertySet>(host::CLSID_PropertySet);
  info->SetProperty(u"dataIdInfo/idCitation/resTitle", *host::Variant(u"Parcels").get());
  info->SetProperty(u"dataIdInfo/searchKeys", *host::Variant(u"land, cadastre").get());
  // A value that is not a string is converted, so the number 7 becomes the licence text "7".
  info->SetProperty(u"dataIdInfo/resConst/Consts/useLimit", *host::Variant(int32_t{7}).get());  // turned into text
  ItemDescription d = Filled(u"Old");
  EXPECT_EQ(kest::ReadItemDescriptionFromPropertySet(d, info.get()), win::S_OK);
  // Title, tags and licence come from the three paths set above. The other three were not in the
  // set and keep their old texts.
  ExpectTexts(d, {u"Parcels", u"Old description", u"Old summary", u"land, cadastre", u"Old credits", u"7"});
}

TEST(ItemDescriptionReader, ReadsTheTextsOfADocument) {
  TempDir dir;
  // The metadata sits inside the first map here. TitleOnly.mapx below has it at the top level with
  // an empty map list, and both places must be read.
  WriteFile(dir / "Parcels.mapx", R"({"type": "KestMap", "maps": [{"name": "Parcels", "metadata": {
      "dataIdInfo/idCitation/resTitle": "Parcel map",
      "dataIdInfo/idAbs": "All parcels of the county.",
      "dataIdInfo/idPurp": "Parcels",
      "dataIdInfo/searchKeys": "parcels",
      "dataIdInfo/idCredit": "County survey",
      "dataIdInfo/resConst/Consts/useLimit": "Public"}}]})");
  WriteFile(dir / "Plain.mapx", R"({"type": "KestMap", "maps": [{"name": "Plain"}]})");
  WriteFile(dir / "TitleOnly.mapx",
            R"({"type": "KestMap", "metadata": {"dataIdInfo/idCitation/resTitle": "Only a title"}, "maps": []})");

  ItemDescription d;
  host::BString path(kest::test::U16(dir / "Parcels.mapx"));
  EXPECT_EQ(kest::ReadItemDescription(d, path.get()), win::S_OK);
  ExpectTexts(d, {u"Parcel map", u"All parcels of the county.", u"Parcels", u"parcels", u"County survey", u"Public"});

  ItemDescription kept = Filled(u"Old");
  host::BString plain(kest::test::U16(dir / "Plain.mapx"));
  // A document without metadata is no error: the result is S_FALSE and the old texts stay.
  EXPECT_EQ(kest::ReadItemDescription(kept, plain.get()), win::S_FALSE);
  ExpectTexts(kept, {u"Old title", u"Old description", u"Old summary", u"Old tags", u"Old credits", u"Old limits"});

  host::BString titleOnly(kest::test::U16(dir / "TitleOnly.mapx"));
  // Reuses the record that the plain document left unchanged, so a single title replaces one text
  // and the other five remain.
  EXPECT_EQ(kest::ReadItemDescription(kept, titleOnly.get()), win::S_OK);
  ExpectTexts(kept, {u"Only a title", u"Old description", u"Old summary", u"Old tags", u"Old credits", u"Old limits"});
}

TEST(ItemDescriptionReader, PathErrorsComeBackAsTheyAre) {
  TempDir dir;
  ItemDescription d;
  // A null path and an empty one are both invalid arguments. A path to an absent file gives the
  // Win32 error as an HRESULT instead, so callers can tell the two situations apart.
  EXPECT_EQ(kest::ReadItemDescription(d, nullptr), win::E_INVALIDARG);
  host::BString empty(u"");
  EXPECT_EQ(kest::ReadItemDescription(d, empty.get()), win::E_INVALIDARG);
  host::BString missing(kest::test::U16(dir / "missing.mapx"));
  EXPECT_EQ(kest::ReadItemDescription(d, missing.get()), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
}
