// The builders' extent and document helpers: extents in WGS 1984 (also through slot 12), the
// layer files of a folder, the first map document of a folder, project item copies and the
// option keys in BSTR layout.

#include <gtest/gtest.h>

#include <cmath>

#include "builders/ExtentsAndDocuments.h"
#include "engine/LayerFiles.h"
#include "host/com/Object.h"
#include "host/documents/Documents.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::TempDir;

// Bounds held as plain numbers in the order xmin, ymin, xmax, ymax, so a test can write its
// expectation as {1, 1, 9.1, 47.385} and compare side by side.
struct Box {
  double xmin, ymin, xmax, ymax;
};

// The envelope's bounds; asserts that it is in WGS 1984.
Box BoundsInWgs84(host::IEnvelope* envelope) {
  // NaN compares false with everything, so the bounds returned for a null envelope cannot pass a
  // later ExpectBox by chance.
  Box b{NAN, NAN, NAN, NAN};
  EXPECT_TRUE(envelope);
  if (!envelope) return b;
  win::ComPtr<host::ISpatialReference> reference;
  envelope->get_SpatialReference(reference.put());
  // Stays 0 when the envelope has no spatial reference, so a missing reference fails the check
  // against 4326 instead of being dereferenced.
  win::LONG code = 0;
  if (reference) reference->get_FactoryCode(&code);
  EXPECT_EQ(code, 4326);
  envelope->QueryCoords(&b.xmin, &b.ymin, &b.xmax, &b.ymax);
  return b;
}

// The tolerance is in degrees and allows for rounding in the projection and in sums such as 9 +
// 0.1, not for a different result.
void ExpectBox(const Box& got, const Box& expected) {
  EXPECT_NEAR(got.xmin, expected.xmin, 1e-9);
  EXPECT_NEAR(got.ymin, expected.ymin, 1e-9);
  EXPECT_NEAR(got.xmax, expected.xmax, 1e-9);
  EXPECT_NEAR(got.ymax, expected.ymax, 1e-9);
}

// A null envelope or a failing call counts as not empty, so an expectation of emptiness fails in
// those cases too.
bool IsEmpty(host::IEnvelope* envelope) {
  win::VARIANT_BOOL empty = win::VARIANT_FALSE;
  return envelope && win::SUCCEEDED(envelope->get_IsEmpty(&empty)) && empty != win::VARIANT_FALSE;
}

// Three plain layers at known places (the second the farthest out), as the host's layer objects.
win::ComPtr<host::IArray> ThreeLayers(const fs::path& folder) {
  // The corners are chosen so that the union tells which layers took part: A starts at 1, C ends
  // at 5.1 and B at 9.1. An upper bound of 5.1 therefore means that B was left out.
  WriteLayerFile(folder / "three.lyrx", {"kest:layer/a", "kest:layer/b", "kest:layer/c"},
                 "[" + FeatureDefinition("kest:layer/a", "A", "", 1, 1) + ", " +
                     FeatureDefinition("kest:layer/b", "B", "", 9, 9) + ", " +
                     FeatureDefinition("kest:layer/c", "C", "", 5, 5) + "]");
  win::ComPtr<host::IArray> layers;
  // GoogleTest's ASSERT macros need a function returning void, so helpers that return a value
  // check with EXPECT.
  EXPECT_EQ(kest::LoadLayerFileDefinitions(host::String(U16(folder / "three.lyrx")), layers.put(), nullptr, nullptr,
                                           nullptr, false, nullptr, nullptr, nullptr),
            win::S_OK);
  return layers;
}

win::ComPtr<host::IHostDocument> OpenDocument(const fs::path& path) {
  win::ComPtr<host::IHostDocument> document;
  EXPECT_EQ(win::CoCreate(host::CLSID_HostDocument, &document), win::S_OK);
  EXPECT_EQ(document->Open(U16(path).c_str(), host::kDocumentOpenRead), win::S_OK);
  return document;
}

// With nothing to unite, the call still succeeds and hands out an envelope that is empty but has
// its spatial reference set. Callers must test for emptiness, not for null.
TEST(ComputeExtent, NoItemsAndNoDocumentInterfaceGiveAnEmptyEnvelopeInWgs84) {
  Object b;
  win::ComPtr<host::IArray> items;
  ASSERT_EQ(win::CoCreate(host::CLSID_Array, &items), win::S_OK);
  win::ComPtr<host::IEnvelope> extent;
  // Slot 12, as a host calls it; a property set is no document.
  ASSERT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), NewOptions().get(), extent.put()), win::S_OK);
  EXPECT_TRUE(IsEmpty(extent.get()));
  // Called for its check of the spatial reference; an empty envelope has no bounds worth
  // comparing, so the result is dropped.
  BoundsInWgs84(extent.get());
}

TEST(ComputeExtent, TheDocumentsExtentAndEveryItemAreUnited) {
  TempDir dir;
  Object b;
  win::ComPtr<host::IArray> items = ThreeLayers(dir.path());
  items->Add(nullptr);  // skipped
  win::ComPtr<host::IHostDocument> project = OpenDocument(SamplesDir() / "City" / "City.tprx");
  win::ComPtr<host::IEnvelope> extent;
  // Both sources show in the expected box. The lower corner 1, 1 comes from layer A and xmax 9.1
  // from layer B, which lies east of the map's 8.565, while ymax 47.385 comes from the map, far
  // north of the layers' 9.1.
  ASSERT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), project.get(), extent.put()), win::S_OK);
  // The sample's first map covers 8.525..8.565 x 47.355..47.385; the layers 1..9.1.
  ExpectBox(BoundsInWgs84(extent.get()), {1, 1, 9.1, 47.385});
}

// The failure has to hit the second item and no other, so a first run over a single item measures
// how many unions that takes, and the second run fails a call numbered from there.
TEST(ComputeExtent, AnItemThatFailsIsLeftOutAndTheOthersStillCount) {
  TempDir dir;
  Object b;
  win::ComPtr<host::IArray> items = ThreeLayers(dir.path());
  // Holds the same layer object as element 0 of the full array, so the measured count also fits
  // the first item of the second run.
  win::ComPtr<host::IArray> first;
  ASSERT_EQ(win::CoCreate(host::CLSID_Array, &first), win::S_OK);
  win::ComPtr<win::IUnknown> a;
  items->get_Element(0, a.put());
  first->Add(a.get());

  // How many unions the first item takes; the second item's own union is the second after those.
  win::ComPtr<host::IEnvelope> extent;
  // Counting starts from zero here, so calls made while the layers were loaded are not in the
  // measurement.
  win::hooks::ResetAll();
  ASSERT_EQ(kest::ComputeExtentWGS84(*b, first.get(), NewOptions().get(), extent.put()), win::S_OK);
  const int afterFirst = win::hooks::CallCount("Envelope.Union");
  // The second reset makes the number given to FailNthCall count from the first union of the
  // second run. If the first item took n unions, the call that fails is n + 2.
  win::hooks::ResetAll();
  host::hooks::FailNthCall("Envelope.Union", afterFirst + 2, win::E_OUTOFMEMORY);
  // Drops the envelope of the measuring run, so the box checked below can come from the second run
  // alone.
  extent = nullptr;
  ASSERT_EQ(kest::ComputeExtentWGS84(*b, items.get(), NewOptions().get(), extent.put()), win::S_OK);
  // Without the second item, but with the third.
  ExpectBox(BoundsInWgs84(extent.get()), {1, 1, 5.1, 5.1});
  win::hooks::ResetAll();
}

// A failing item is forgiven as long as another one succeeds, as the test above shows. Here calls
// 2, 3 and 4 fail for A, B and C in turn, so nothing was united and the caller gets the error and
// no envelope. Call 1 has to succeed, or the function would end before it reached the items.
TEST(ComputeExtent, WhenEveryItemFailsTheFirstFailureIsReturned) {
  TempDir dir;
  Object b;
  win::ComPtr<host::IArray> items = ThreeLayers(dir.path());
  // The first question makes the result's own system; each of the three items asks once more.
  for (int call = 2; call <= 4; ++call)
    host::hooks::FailNthCall("SpatialReferenceFactory.Create", call, win::E_ACCESSDENIED);
  win::ComPtr<host::IEnvelope> extent;
  EXPECT_EQ(kest::ComputeExtentWGS84(*b, items.get(), NewOptions().get(), extent.put()), win::E_ACCESSDENIED);
  EXPECT_FALSE(extent);
  win::hooks::ResetAll();
}

TEST(ComputeExtent, ArgumentsAndHostFailures) {
  Object b;
  win::ComPtr<host::IArray> items;
  ASSERT_EQ(win::CoCreate(host::CLSID_Array, &items), win::S_OK);
  win::ComPtr<host::IEnvelope> extent;
  // One argument is null at a time, so the code returned belongs to that argument: E_INVALIDARG
  // for a missing input, E_POINTER for a missing output.
  EXPECT_EQ(b.Interface()->ComputeExtentWGS84(nullptr, NewOptions().get(), extent.put()), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), nullptr, extent.put()), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), NewOptions().get(), nullptr), win::E_POINTER);

  // A failure to create the envelope comes back as E_FAIL, whatever code the creation gave. The
  // failing spatial reference further down is passed on unchanged, so the two cases can be told
  // apart.
  win::hooks::FailClassCreation(host::CLSID_Envelope, win::E_OUTOFMEMORY);
  EXPECT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), NewOptions().get(), extent.put()), win::E_FAIL);
  win::hooks::ResetAll();
  // The first Create makes the reference of the result itself, so its failure ends the call even
  // though there are no items.
  host::hooks::FailNthCall("SpatialReferenceFactory.Create", 1, win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), NewOptions().get(), extent.put()), win::E_INVALIDARG);
  EXPECT_FALSE(extent);
  win::hooks::ResetAll();

  // The document's extent must be copied, projected and added: each failure is returned.
  win::ComPtr<host::IHostDocument> project = OpenDocument(SamplesDir() / "City" / "City.tprx");
  // The item array is empty here, so the document is the one source of an extent. Its failure is
  // returned with the host's own code.
  for (const char* operation : {"Clone.Clone", "Geometry.Project"}) {
    SCOPED_TRACE(operation);
    host::hooks::FailNthCall(operation, 1, win::E_UNEXPECTED);
    EXPECT_EQ(b.Interface()->ComputeExtentWGS84(items.get(), project.get(), extent.put()), win::E_UNEXPECTED);
    EXPECT_FALSE(extent);
    // Disarms the hook before the next round, so that a leftover Clone failure cannot stand in for
    // the Project failure.
    win::hooks::ResetAll();
  }
}

TEST(ComputeMapExtent, TheMapsAndLayersOfTheDocumentInWgs84) {
  Object b;
  win::ComPtr<host::IEnvelope> extent;
  host::BString path = B(SamplesDir() / "City" / "Downtown.mapx");
  ASSERT_EQ(kest::ComputeMapExtentWGS84(*b, path.get(), extent.put()), win::S_OK);
  // These are the same bounds that the project's first map adds in the ComputeExtent test, here
  // without any layers mixed in.
  ExpectBox(BoundsInWgs84(extent.get()), {8.525, 47.355, 8.565, 47.385});

  // A map in UTM zone 32N (metres) comes back in degrees.
  TempDir dir;
  // The layer is given in metres with its own spatial reference, so the result can be right only
  // if the extent is projected and not merely copied.
  WriteText(dir / "utm.mapx", R"({"type": "KestMap", "maps": [{"uri": "kest:map/m", "name": "M", "layers": ["kest:layer/u"]}],
    "definitions": [{"uri": "kest:layer/u", "type": "layer", "kind": "feature", "name": "U", "spatialReference": 32632,
                     "extent": {"xmin": 500000, "ymin": 5200000, "xmax": 510000, "ymax": 5210000}}]})");
  extent = nullptr;
  ASSERT_EQ(kest::ComputeMapExtentWGS84(*b, B(dir / "utm.mapx").get(), extent.put()), win::S_OK);
  Box utm = BoundsInWgs84(extent.get());
  // In UTM an easting of 500000 is the central meridian of the zone, which for zone 32 is 9
  // degrees east, so the west side lands on 9.0.
  EXPECT_NEAR(utm.xmin, 9.0, 0.01);
  // The northings 5200000 and 5210000 lie near 46.95 and 47.04 degrees, so both sides must fall
  // between 46.9 and 47.1.
  EXPECT_GT(utm.ymin, 46.9);
  EXPECT_LT(utm.ymax, 47.1);
}

// Three outcomes are kept apart: an extent that cannot be projected is an error without an
// envelope, a map with no extents is a success with an empty envelope, and a file that cannot be
// opened gives the error of opening it.
TEST(ComputeMapExtent, ALayerWhoseExtentCannotBeProjectedFailsTheCall) {
  TempDir dir;
  Object b;
  // A layer with an extent but no spatial reference cannot be projected.
  WriteText(dir / "bad.mapx", R"({"type": "KestMap", "maps": [{"uri": "kest:map/m", "name": "M", "layers": ["kest:layer/x"]}],
    "definitions": [{"uri": "kest:layer/x", "type": "layer", "kind": "feature", "name": "X",
                     "extent": {"xmin": 1, "ymin": 2, "xmax": 3, "ymax": 4}}]})");
  win::ComPtr<host::IEnvelope> extent;
  EXPECT_EQ(kest::ComputeMapExtentWGS84(*b, B(dir / "bad.mapx").get(), extent.put()), win::E_UNEXPECTED);
  EXPECT_FALSE(extent);

  // A map without extents is an empty envelope; a missing one the document's failure.
  WriteText(dir / "none.mapx", R"({"type": "KestMap", "maps": [{"uri": "kest:map/m", "name": "M", "layers": []}], "definitions": []})");
  ASSERT_EQ(kest::ComputeMapExtentWGS84(*b, B(dir / "none.mapx").get(), extent.put()), win::S_OK);
  EXPECT_TRUE(IsEmpty(extent.get()));
  BoundsInWgs84(extent.get());
  // Starts again from null, so that the check after the missing file speaks for that call alone.
  extent = nullptr;
  EXPECT_EQ(kest::ComputeMapExtentWGS84(*b, B(dir / "missing.mapx").get(), extent.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(extent);
  // The file is one that has just been read successfully, so E_POINTER can come only from the
  // missing output.
  EXPECT_EQ(kest::ComputeMapExtentWGS84(*b, B(dir / "none.mapx").get(), nullptr), win::E_POINTER);
}

// Reads the names in the order in which the set hands out its elements, so the tests can check the
// loading order as well as the content.
std::vector<std::string> SetNames(win::IUnknown* object) {
  std::vector<std::string> out;
  auto set = win::ComPtr<win::IUnknown>(object).As<host::ISet>();
  EXPECT_TRUE(set);
  if (!set) return out;
  // The set keeps its own reading position, so it is moved to the start before the walk.
  set->Reset();
  win::ComPtr<win::IUnknown> e;
  while (set->Next(e.put()) == win::S_OK) {
    host::BString name;
    // An element without layer properties adds an empty name, so it shows up in the comparison
    // instead of vanishing.
    if (auto p = e.As<host::ILayerProperties>()) p->get_Name(name.put());
    out.push_back(kest::test::U8(std::u16string(name.view())));
  }
  return out;
}

// The folder tries one rule with each entry: A.LYRX has its extension in capitals and is loaded,
// b.lyr has another extension, sub/c.lyrx lies one level down, broken.lyrx cannot be read, and
// d.lyrx comes after the broken file and must still be loaded.
TEST(CollectLayerFiles, OnlyLayerFilesDirectlyInTheFolderAreLoaded) {
  TempDir dir;
  fs::copy_file(SamplesDir() / "City" / "Transit.lyrx", dir / "A.LYRX");
  WriteLayerFile(dir / "b.lyr", {"kest:layer/b"}, "[" + FeatureDefinition("kest:layer/b", "B") + "]");
  WriteLayerFile(dir / "sub" / "c.lyrx", {"kest:layer/c"}, "[" + FeatureDefinition("kest:layer/c", "C") + "]");
  WriteText(dir / "broken.lyrx", "not a layer file");
  WriteLayerFile(dir / "d.lyrx", {"kest:layer/d"}, "[" + FeatureDefinition("kest:layer/d", "D") + "]");

  Object b;
  win::ComPtr<win::IUnknown> layers, all;
  ASSERT_EQ(kest::CollectLayerFileDefinitions(*b, B(dir.path()).get(), layers.put(), all.put()), win::S_OK);
  // The first set holds the top layers of the files. The second also holds sublayers, placed
  // before their group, so Transit.lyrx adds one name here and three there.
  EXPECT_EQ(SetNames(layers.get()), (std::vector<std::string>{"Transit stops", "D"}));
  EXPECT_EQ(SetNames(all.get()), (std::vector<std::string>{"Bus stops", "Tram stops", "Transit stops", "D"}));

  TempDir empty;
  layers = nullptr;
  all = nullptr;
  // An empty folder still yields two sets, not null pointers; SetNames would report a missing set.
  ASSERT_EQ(kest::CollectLayerFileDefinitions(*b, B(empty.path()).get(), layers.put(), all.put()), win::S_OK);
  EXPECT_TRUE(SetNames(layers.get()).empty());
  EXPECT_TRUE(SetNames(all.get()).empty());
  EXPECT_EQ(kest::CollectLayerFileDefinitions(*b, B(empty.path()).get(), nullptr, all.put()), win::E_POINTER);
}

// The text file matters: it is no layer file, yet the guard asks about it. a.lyrx takes question 1
// and is loaded, b.txt takes question 2, which stops the call, and the layer loaded before that is
// not handed out.
TEST(CollectLayerFiles, TheGuardRunsBeforeEveryEntry) {
  TempDir dir;
  WriteLayerFile(dir / "a.lyrx", {"kest:layer/a"}, "[" + FeatureDefinition("kest:layer/a", "A") + "]");
  WriteText(dir / "b.txt", "");
  Object b;
  Tracker t;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
  t.tracker->StopAtQuestion(2);
  win::ComPtr<win::IUnknown> layers, all;
  EXPECT_EQ(kest::CollectLayerFileDefinitions(*b, B(dir.path()).get(), layers.put(), all.put()), win::E_ABORT);
  EXPECT_FALSE(layers);
  EXPECT_FALSE(all);
  EXPECT_EQ(t.tracker->QuestionCount(), 2);

  // A tracker that has not been told to stop, so the next result comes from the disk space check
  // and not from cancelling.
  Tracker fresh;
  b->trackCancel = win::ComPtr<host::ITrackCancel>(fresh.tracker.get());
  // With free space at 4999999 the guard takes the disk as full and ends the collection with its
  // own error code.
  win::hooks::SetFreeSpace(4999999);
  EXPECT_EQ(kest::CollectLayerFileDefinitions(*b, B(dir.path()).get(), layers.put(), all.put()), win::STG_E_MEDIUMFULL);
  win::hooks::ResetAll();
}

// E_ABORT is the answer for a hit, because finding a file ends the walk; S_OK means that the whole
// tree was searched in vain. The folder a_sub is listed before b.mapx and searched to its end
// first, so the file two levels down wins over the one at the top.
TEST(FindFirstMapx, DepthFirstInListingOrderAndFoundIsAbort) {
  TempDir dir;
  WriteText(dir / "b.mapx", "");
  WriteText(dir / "a_sub" / "deep" / "inner.MAPX", "");
  WriteText(dir / "a_sub" / "x.msd", "");
  host::BString found;
  EXPECT_EQ(kest::FindFirstMapx(B(dir.path()).get(), found.put()), win::E_ABORT);
  EXPECT_EQ(found.ToString().u16(), U16(dir / "a_sub" / "deep" / "inner.MAPX"));

  TempDir none;
  // The last extension counts, so a.mapx.txt is a text file and no match.
  WriteText(none / "sub" / "a.mapx.txt", "");
  // A plain BSTR with known content shows that a search without a hit leaves the caller's string
  // alone. The test still owns it and frees it below.
  win::BSTR untouched = win::SysAllocString(u"as before");
  EXPECT_EQ(kest::FindFirstMapx(B(none.path()).get(), &untouched), win::S_OK);
  EXPECT_EQ(std::u16string(untouched), u"as before");
  win::SysFreeString(untouched);
  host::BString out;
  EXPECT_EQ(kest::FindFirstMapx(nullptr, out.put()), win::E_INVALIDARG);
}

TEST(CloneProjectItem, CopiesThroughTheCloneInterface) {
  win::ComPtr<win::IUnknown> copy;
  // No item to copy is a success with a null copy, so callers must check the pointer as well as
  // the result.
  EXPECT_EQ(kest::CloneProjectItem(nullptr, copy.put()), win::S_OK);
  EXPECT_FALSE(copy);

  win::ComPtr<host::IProjectItem> item;
  ASSERT_EQ(win::CoCreate(host::CLSID_ProjectItem, &item), win::S_OK);
  item->put_Type(u"Map");
  item->put_Name(u"Downtown");
  ASSERT_EQ(kest::CloneProjectItem(item.get(), copy.put()), win::S_OK);
  auto cloned = copy.As<host::IProjectItem>();
  ASSERT_TRUE(cloned);
  // A second reference to the same object would pass the name check, so the addresses are compared
  // too.
  EXPECT_NE(cloned.get(), item.get());
  host::BString name;
  cloned->get_Name(name.put());
  EXPECT_EQ(name.ToString().u16(), u"Downtown");
  // The copy is the copy's own: changing it leaves the original.
  cloned->put_Name(u"Changed");
  item->get_Name(name.put());
  EXPECT_EQ(name.ToString().u16(), u"Downtown");

  copy = nullptr;
  // An object that does not offer what the copy needs is refused with E_NOINTERFACE, unlike null,
  // which is accepted.
  EXPECT_EQ(kest::CloneProjectItem(NewOptions().get(), copy.put()), win::E_NOINTERFACE);
  host::hooks::FailNthCall("Clone.Clone", 1, win::E_OUTOFMEMORY);
  EXPECT_EQ(kest::CloneProjectItem(item.get(), copy.put()), win::E_OUTOFMEMORY);
  EXPECT_FALSE(copy);
  win::hooks::ResetAll();
}

// A BSTR carries its length in bytes in front of the text and a zero after it. The keys are
// constants laid out that way, so they can be passed as a BSTR without allocating, and must not be
// freed with SysFreeString.
TEST(OptionKeys, AreConstantsInBstrLayout) {
  struct Key {
    const char16_t* (*getter)();
    std::u16string text;
    // The length excludes the closing zero: "id" is 2 characters of 2 bytes, so 4, and
    // "PreserveSQLite" is 14 characters, so 28.
    win::UINT bytes;
  };
  const Key keys[] = {
      {kest::IdKeyName, u"id", 4},
      {kest::PreserveSQLiteKeyName, u"PreserveSQLite", 28},
      {kest::PackageThumbnailKeyName, u"PackageThumbnail", 32},
      {kest::PackageItemIDKeyName, u"PackageItemID", 26},
      {kest::ReferenceAllDataKeyName, u"ReferenceAllData", 32},
      {kest::PublishedMapKeyName, u"PublishedMap", 24},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(kest::test::U8(k.text));
    // The Sys functions take a BSTR that is not const, hence the cast; the key is still only read.
    win::BSTR key = const_cast<win::BSTR>(k.getter());
    EXPECT_EQ(key, k.getter());  // one constant, nothing allocated
    EXPECT_EQ(win::SysStringByteLen(key), k.bytes);
    // The length comes from the prefix and not from a search for the zero, so a wrong prefix would
    // cut or lengthen the text.
    EXPECT_EQ(std::u16string(key, win::SysStringLen(key)), k.text);
    // The zero lies just past the counted length; code that reads the key as an ordinary C string
    // relies on it.
    EXPECT_EQ(key[k.text.size()], u'\0');
    // A copy made as any BSTR is copied keeps the text.
    host::BString copy = host::BString::Attach(win::SysAllocStringLen(key, win::SysStringLen(key)));
    EXPECT_EQ(copy.ToString().u16(), k.text);
  }
}

}  // namespace
