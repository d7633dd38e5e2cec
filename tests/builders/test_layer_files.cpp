// Layer files turned into host layers: file order, by-reference sublayers before their group,
// dependencies added once, circles refused, and failures of the host passed on.

#include <gtest/gtest.h>

#include "engine/LayerFiles.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/documents/Documents.h"
#include "host/objects/Hooks.h"
#include "platform/com.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::TempDir;

// Keeps the result code together with both arrays, so that a test of a failure can also check that
// no array was handed out.
struct Loaded {
  win::HRESULT hr;
  win::ComPtr<host::IArray> layers, all;
};

// Covers the calls that draw nothing: the thumbnail maker, envelope and picture are null. The two
// optional arrays collect the dependencies and belong to the caller, so they can be passed to
// several calls.
Loaded Load(const fs::path& file, host::IArray* extraObjects = nullptr, host::IStringArray* extraNames = nullptr) {
  Loaded r;
  r.hr = kest::LoadLayerFileDefinitions(host::String(U16(file)), r.layers.put(), r.all.put(), extraObjects, extraNames,
                                        false, nullptr, nullptr, nullptr);
  return r;
}

// The order comes from the file's list of layer URIs and not from its definitions: the list says
// b, a while the definitions are stored as a, b.
TEST(LayerFiles, PlainLayersComeInFileOrderInBothArrays) {
  TempDir dir;
  WriteLayerFile(dir / "two.lyrx", {"kest:layer/b", "kest:layer/a"},
                 "[" + FeatureDefinition("kest:layer/a", "A", "a.csv") + ", " +
                     FeatureDefinition("kest:layer/b", "B", "b.csv") + "]");
  Loaded r = Load(dir / "two.lyrx");
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(LayerNames(r.layers.get()), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(LayerNames(r.all.get()), (std::vector<std::string>{"B", "A"}));
}

TEST(LayerFiles, ByReferenceSublayersComeBeforeTheirGroupInTheFlatArray) {
  // The sample's layer file: the group "Transit stops" holds "Bus stops" and "Tram stops" by reference.
  Loaded r = Load(SamplesDir() / "City" / "Transit.lyrx");
  ASSERT_EQ(r.hr, win::S_OK);
  // The first array holds the layers that the file lists itself; sublayers are found there through
  // their group, and as entries of their own only in the flat array.
  EXPECT_EQ(LayerNames(r.layers.get()), (std::vector<std::string>{"Transit stops"}));
  EXPECT_EQ(LayerNames(r.all.get()), (std::vector<std::string>{"Bus stops", "Tram stops", "Transit stops"}));

  // The group layer really holds its sublayers.
  win::ComPtr<win::IUnknown> top;
  r.layers->get_Element(0, top.put());
  auto group = top.As<host::ICompositeLayer>();
  ASSERT_TRUE(group);
  win::LONG children = 0;
  group->get_Count(&children);
  EXPECT_EQ(children, 2);
}

// A group is added after its sublayers. Top first goes into Inner, which gives A, B and Inner,
// then skips the unknown "gone", adds C and at last Top itself. The unknown entry in the file's
// own list is skipped in the same way, without an error.
TEST(LayerFiles, NestedGroupsFlattenDepthFirstAndUnknownSublayersAreLeftOut) {
  TempDir dir;
  WriteLayerFile(dir / "nested.lyrx", {"kest:layer/top", "kest:layer/missing"},
                 "[" + GroupDefinition("kest:layer/top", "Top", {"kest:layer/inner", "kest:layer/gone", "kest:layer/c"}) +
                     ", " + GroupDefinition("kest:layer/inner", "Inner", {"kest:layer/a", "kest:layer/b"}) + ", " +
                     FeatureDefinition("kest:layer/a", "A") + ", " + FeatureDefinition("kest:layer/b", "B") + ", " +
                     FeatureDefinition("kest:layer/c", "C") + "]");
  Loaded r = Load(dir / "nested.lyrx");
  ASSERT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(LayerNames(r.layers.get()), (std::vector<std::string>{"Top"}));
  EXPECT_EQ(LayerNames(r.all.get()), (std::vector<std::string>{"A", "B", "Inner", "C", "Top"}));
}

// The third case runs from x to y to z and back to x, after the plain layer P. The call fails as a
// whole there too: P is not handed out, although nothing is wrong with it.
TEST(LayerFiles, SublayersReferringToEachOtherFailInsteadOfRecursingForever) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> top;
    std::string definitions;
  };
  const Case cases[] = {
      {"two groups in a circle", {"kest:layer/a"},
       "[" + GroupDefinition("kest:layer/a", "A", {"kest:layer/b"}) + ", " +
           GroupDefinition("kest:layer/b", "B", {"kest:layer/a"}) + "]"},
      {"a group holding itself", {"kest:layer/self"}, "[" + GroupDefinition("kest:layer/self", "S", {"kest:layer/self"}) + "]"},
      {"a circle below a plain layer", {"kest:layer/p", "kest:layer/x"},
       "[" + FeatureDefinition("kest:layer/p", "P") + ", " + GroupDefinition("kest:layer/x", "X", {"kest:layer/y"}) +
           ", " + GroupDefinition("kest:layer/y", "Y", {"kest:layer/z"}) + ", " +
           GroupDefinition("kest:layer/z", "Z", {"kest:layer/x"}) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLayerFile(dir / "circle.lyrx", c.top, c.definitions);
    Loaded r = Load(dir / "circle.lyrx");
    EXPECT_EQ(r.hr, win::E_FAIL);
    EXPECT_FALSE(r.layers);
    EXPECT_FALSE(r.all);
  }
  // The same sublayer held by two groups is no circle.
  WriteLayerFile(dir / "shared.lyrx", {"kest:layer/g1", "kest:layer/g2"},
                 "[" + GroupDefinition("kest:layer/g1", "G1", {"kest:layer/s"}) + ", " +
                     GroupDefinition("kest:layer/g2", "G2", {"kest:layer/s"}) + ", " +
                     FeatureDefinition("kest:layer/s", "S") + "]");
  // S appears twice in the flat array, once before each of its groups. The circle check must
  // therefore look at the groups now being opened; refusing whatever has been seen before would
  // reject this file.
  Loaded shared = Load(dir / "shared.lyrx");
  ASSERT_EQ(shared.hr, win::S_OK);
  EXPECT_EQ(LayerNames(shared.all.get()), (std::vector<std::string>{"S", "G1", "S", "G2"}));
}

// The array of names is the memory between calls: a dependency whose name is in it is not added
// again. The file names d, a and absent; d is added, a is in the list already, and absent has no
// definition and is left out without an error.
TEST(LayerFiles, DependenciesAreAddedOnceAcrossCalls) {
  TempDir dir;
  WriteLayerFile(dir / "deps.lyrx", {"kest:layer/a"},
                 "[" + FeatureDefinition("kest:layer/a", "A") + ", " + FeatureDefinition("kest:layer/d", "D") + "]",
                 {"kest:layer/d", "kest:layer/a", "kest:layer/absent"});
  win::ComPtr<host::IArray> objects;
  win::ComPtr<host::IStringArray> names;
  ASSERT_EQ(win::CoCreate(host::CLSID_Array, &objects), win::S_OK);
  ASSERT_EQ(win::CoCreate(host::CLSID_StringArray, &names), win::S_OK);
  names->Add(u"kest:layer/a");  // the caller has it already
  // The second call finds d among the names from the first and adds nothing.
  for (int call = 0; call < 2; ++call) ASSERT_EQ(Load(dir / "deps.lyrx", objects.get(), names.get()).hr, win::S_OK);

  win::LONG n = 0;
  names->get_Count(&n);
  ASSERT_EQ(n, 2);
  host::BString second;
  names->get_Element(1, second.put());
  EXPECT_EQ(second.ToString().u16(), u"kest:layer/d");
  // The two arrays differ in length because the caller entered its own name without an object, so
  // an index into one does not fit the other.
  objects->get_Count(&n);
  ASSERT_EQ(n, 1);
  win::ComPtr<win::IUnknown> object;
  objects->get_Element(0, object.put());
  // The collected objects are definitions, not layers made from them.
  auto definition = object.As<host::ICIMDefinition>();
  ASSERT_TRUE(definition);
  host::BString name;
  definition->get_Name(name.put());
  EXPECT_EQ(name.ToString().u16(), u"D");
}

// Mode 3 is kept and mode 2 becomes 0. Both layers sit in one file, so the choice is made for each
// layer and not for the file.
TEST(LayerFiles, DisplayCacheModeIsResetUnlessItIsThree) {
  TempDir dir;
  WriteLayerFile(dir / "cache.lyrx", {"kest:layer/keep", "kest:layer/reset"},
                 R"([{"uri": "kest:layer/keep", "type": "layer", "kind": "feature", "name": "Keep", "displayCacheMode": 3},
                     {"uri": "kest:layer/reset", "type": "layer", "kind": "feature", "name": "Reset", "displayCacheMode": 2}])");
  Loaded r = Load(dir / "cache.lyrx");
  ASSERT_EQ(r.hr, win::S_OK);
  std::vector<win::LONG> modes;
  for (win::LONG i = 0; i < 2; ++i) {
    win::ComPtr<win::IUnknown> e;
    r.layers->get_Element(i, e.put());
    win::ComPtr<host::ICIMDefinition> d;
    e.As<host::IMELayer>()->GetDefinition(d.put());
    // Starts at a value that is not expected, so a mode that was not read cannot pass for a reset
    // to 0.
    win::LONG mode = -1;
    d->get_DisplayCacheMode(&mode);
    modes.push_back(mode);
  }
  EXPECT_EQ(modes, (std::vector<win::LONG>{3, 0}));
}

// Drawing is optional: without an envelope the layers are still loaded and the call succeeds, but
// the picture stays null. A caller must check the picture itself.
TEST(LayerFiles, TheMakerDrawsTheFlatLayersOnlyWhenEverythingForItIsGiven) {
  win::ComPtr<host::IThumbnailMaker> maker;
  ASSERT_EQ(win::CoCreate(host::CLSID_ThumbnailMaker, &maker), win::S_OK);
  win::ComPtr<host::IEnvelope> envelope;
  ASSERT_EQ(win::CoCreate(host::CLSID_Envelope, &envelope), win::S_OK);
  // The box encloses the sample city, which covers 8.525..8.565 x 47.355..47.385, so there is
  // something to draw in it.
  envelope->PutCoords(8.5, 47.3, 8.6, 47.4);
  const host::String file(U16(SamplesDir() / "City" / "Transit.lyrx"));

  win::ComPtr<host::IArray> layers;
  win::ComPtr<host::IHostPicture> picture;
  // The flat array is not asked for here, yet the layers are drawn, so its output may be null even
  // when a picture is wanted.
  ASSERT_EQ(kest::LoadLayerFileDefinitions(file, layers.put(), nullptr, nullptr, nullptr, false, maker.get(),
                                           envelope.get(), picture.put()),
            win::S_OK);
  ASSERT_TRUE(picture);
  win::LONG width = 0;
  picture->get_Width(&width);
  EXPECT_GT(width, 0);

  win::ComPtr<host::IHostPicture> none;
  layers = nullptr;
  ASSERT_EQ(kest::LoadLayerFileDefinitions(file, layers.put(), nullptr, nullptr, nullptr, false, maker.get(), nullptr,
                                           none.put()),
            win::S_OK);
  EXPECT_FALSE(none);
}

TEST(LayerFiles, ArgumentsAndHostFailuresArePassedOn) {
  TempDir dir;
  win::ComPtr<host::IArray> layers;
  EXPECT_EQ(kest::LoadLayerFileDefinitions(host::String(), layers.put(), nullptr, nullptr, nullptr, false, nullptr,
                                           nullptr, nullptr),
            win::E_INVALIDARG);
  // The array of layers is the output that must be given; the tests above leave out the others.
  EXPECT_EQ(kest::LoadLayerFileDefinitions(host::String(U16(dir / "x.lyrx")), nullptr, nullptr, nullptr, nullptr, false,
                                           nullptr, nullptr, nullptr),
            win::E_POINTER);
  EXPECT_EQ(Load(dir / "missing.lyrx").hr, win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));

  const fs::path sample = SamplesDir() / "City" / "Transit.lyrx";
  // One operation stores the definitions and the other makes layers from them. A failure in either
  // ends the load with the host's own code.
  for (const char* operation : {"CIMRepository.Store", "CIMRepository.CreateLayer"}) {
    SCOPED_TRACE(operation);
    host::hooks::FailNthCall(operation, 1, win::E_ACCESSDENIED);
    Loaded r = Load(sample);
    EXPECT_EQ(r.hr, win::E_ACCESSDENIED);
    EXPECT_FALSE(r.layers);
    win::hooks::ResetAll();
  }
  // If the repository cannot be created, the result is E_FAIL and not the code of the creation.
  win::hooks::FailClassCreation(host::CLSID_CIMRepository, win::E_OUTOFMEMORY);
  EXPECT_EQ(Load(sample).hr, win::E_FAIL);
  win::hooks::ResetAll();
  // A failure to create the array gives S_FALSE, which SUCCEEDED accepts. Callers have to compare
  // with S_OK or check the array before they use it.
  win::hooks::FailClassCreation(host::CLSID_Array, win::E_OUTOFMEMORY);
  Loaded noArray = Load(sample);
  EXPECT_EQ(noArray.hr, win::S_FALSE);
  EXPECT_FALSE(noArray.layers);
  win::hooks::ResetAll();

  host::IMELayer* out = nullptr;
  // Both helpers return an error for null arguments instead of using them, but with different
  // codes.
  EXPECT_EQ(kest::FindLayerDefinitionRecursive(nullptr, nullptr, nullptr, nullptr, &out), win::E_FAIL);
  EXPECT_EQ(kest::CollectByReferenceSublayers(nullptr, nullptr), win::E_INVALIDARG);
}

}  // namespace
