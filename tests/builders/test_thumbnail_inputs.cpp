// The content layers and the thumbnail taken from the input documents: which inputs add layers,
// which one draws, when nothing is drawn, and which failures end the walk.

#include <gtest/gtest.h>

#include "engine/ThumbnailFromInputs.h"
#include "host/documents/Documents.h"
#include "host/objects/Hooks.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::TempDir;

// SetUp writes one document of each sort the walk tells apart: maps with two, one and no layers, a
// map service definition and a layer file. Layer names differ between them, so a list of names
// shows which inputs were read and in what order.
class ThumbnailFromInputs : public testing::Test {
 protected:
  void SetUp() override {
    WriteMap(dir / "Harbour.mapx", "Harbour", {"kest:layer/quays", "kest:layer/cranes"},
             "[" + FeatureDefinition("kest:layer/quays", "Quays", "", 8.5, 47.4) + ", " +
                 FeatureDefinition("kest:layer/cranes", "Cranes", "", 8.7, 47.5) + "]");
    WriteMap(dir / "Hills.mapx", "Hills", {"kest:layer/peaks"},
             "[" + FeatureDefinition("kest:layer/peaks", "Peaks", "", 9.0, 46.0) + "]");
    WriteMap(dir / "Empty.mapx", "Empty", {}, "[]");
    WriteMapService(dir / "Service.msd", "Service", {"kest:layer/wharf"},
                    "[" + FeatureDefinition("kest:layer/wharf", "Wharf", "", 7.0, 45.0) + "]");
    WriteLayerFile(dir / "Transit.lyrx", {"kest:layer/bus"}, "[" + FeatureDefinition("kest:layer/bus", "Bus") + "]");
  }
  void TearDown() override { win::hooks::ResetAll(); }

  std::vector<std::string> Content() { return LayerNames(b->contentItems.get()); }

  // What the host's thumbnail maker draws of the top-level layers of the map at path.
  std::string DrawnFrom(const fs::path& path) {
    // Builds the expected drawing independently of the builder: it opens the document, takes the
    // first map and gives its top-level layers to the same maker. This is itself a DrawLayers
    // call, so a test that checks the call count has to do so before it calls this.
    win::ComPtr<host::IMapDocument> map;
    EXPECT_EQ(win::CoCreate(host::CLSID_MapDocument, &map), win::S_OK);
    EXPECT_EQ(map->Open(U16(path).c_str(), host::kDocumentOpenRead), win::S_OK);
    win::ComPtr<host::IMapFrame> frame;
    map->GetMap(0, frame.put());
    win::ComPtr<host::IArray> layers;
    win::CoCreate(host::CLSID_Array, &layers);
    win::LONG n = 0;
    frame->get_LayerCount(&n);
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<host::IMELayer> layer;
      frame->get_Layer(i, layer.put());
      layers->Add(layer.get());
    }
    win::ComPtr<host::IThumbnailMaker> maker;
    win::CoCreate(host::CLSID_ThumbnailMaker, &maker);
    win::ComPtr<host::IHostPicture> picture;
    EXPECT_EQ(maker->DrawLayers(layers.get(), nullptr, picture.put()), win::S_OK);
    return PictureBytes(picture.get());
  }

  win::ComPtr<host::IEnvelope> SomeExtent() {
    win::ComPtr<host::IEnvelope> e;
    win::CoCreate(host::CLSID_Envelope, &e);
    e->PutCoords(8, 47, 9, 48);
    return e;
  }

  TempDir dir;
  Object b;
};

// Empty.mapx stands first and has nothing to draw, so Hills.mapx supplies the picture.
// Harbour.mapx still adds its two layers after Peaks but is not drawn, which leaves the count at
// 1.
TEST_F(ThumbnailFromInputs, MapsGiveTheirLayersInInputOrderAndTheFirstWithLayersDraws) {
  SetInputs(*b, {dir / "Empty.mapx", dir / "Hills.mapx", dir / "Harbour.mapx"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_EQ(Content(), (std::vector<std::string>{"Peaks", "Quays", "Cranes"}));
  ASSERT_TRUE(b->thumbnailPicture);
  EXPECT_EQ(host::hooks::CallCount("ThumbnailMaker.DrawLayers"), 1);
  EXPECT_EQ(PictureBytes(b->thumbnailPicture.get()), DrawnFrom(dir / "Hills.mapx"));
}

TEST_F(ThumbnailFromInputs, ByReferenceSublayersComeBeforeTheirGroup) {
  // The map itself lists only stops and lines. The two sublayers are found through the group's
  // references, and each group follows its own members: Bus stops, Tram stops, then Stops, and
  // Lines last.
  WriteMap(dir / "Transit.mapx", "Transit", {"kest:layer/stops", "kest:layer/lines"},
           "[" + GroupDefinition("kest:layer/stops", "Stops", {"kest:layer/bus", "kest:layer/tram"}) + ", " +
               FeatureDefinition("kest:layer/bus", "Bus stops") + ", " + FeatureDefinition("kest:layer/tram", "Tram stops") +
               ", " + FeatureDefinition("kest:layer/lines", "Lines") + "]");
  SetInputs(*b, {dir / "Transit.mapx"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_EQ(Content(), (std::vector<std::string>{"Bus stops", "Tram stops", "Stops", "Lines"}));
}

TEST_F(ThumbnailFromInputs, AMapServiceDefinitionGivesItsFirstMapsLayersOnceWhateverTheCaseOfItsName) {
  // The copy has the same content as Service.msd, so its drawing can be compared with that of the
  // original. Comparing the full list also shows that Wharf is not added twice.
  fs::copy_file(dir / "Service.msd", dir / "Loud.MSD");
  SetInputs(*b, {dir / "Loud.MSD"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_EQ(Content(), std::vector<std::string>{"Wharf"});
  EXPECT_EQ(PictureBytes(b->thumbnailPicture.get()), DrawnFrom(dir / "Service.msd"));
}

TEST_F(ThumbnailFromInputs, APictureTheCallerGaveStaysAndNothingIsDrawn) {
  auto given = NewPicture(10, 10, 0xFF112233u);
  b->thumbnailPicture = given;
  b->extent = SomeExtent();
  SetInputs(*b, {dir / "Harbour.mapx", dir / "Service.msd", dir / "Transit.lyrx"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  // Compares the pointers, not the image bytes: the very object the caller gave must still be
  // there.
  EXPECT_EQ(b->thumbnailPicture.get(), given.get());
  EXPECT_EQ(host::hooks::CallCount("ThumbnailMaker.DrawLayers"), 0);
  // The layer file is not even read; its layers are no content items in any case.
  EXPECT_EQ(Content(), (std::vector<std::string>{"Quays", "Cranes", "Wharf"}));
}

TEST_F(ThumbnailFromInputs, AThumbnailFileThatExistsStopsMapDrawingButNotALayerFile) {
  auto image = NewPicture(4, 4, 0xFF00FF00u);
  ASSERT_EQ(image->SaveToFile(U16(dir / "mine.png").c_str()), win::S_OK);
  b->thumbnailPath = host::FileSystemPath(U16(dir / "mine.png"));
  // The extent stays set through both of the first two walks, so the inputs alone make the
  // difference between them.
  b->extent = SomeExtent();
  SetInputs(*b, {dir / "Harbour.mapx", dir / "Service.msd"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_FALSE(b->thumbnailPicture);

  SetInputs(*b, {dir / "Harbour.mapx", dir / "Transit.lyrx"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_TRUE(b->thumbnailPicture);
  // The count runs over the whole test. One call in total means that the first walk drew nothing
  // and that, in the second, only the layer file was drawn and not Harbour.mapx before it.
  EXPECT_EQ(host::hooks::CallCount("ThumbnailMaker.DrawLayers"), 1);

  // A thumbnail file that does not exist draws the map.
  b->thumbnailPicture = nullptr;
  b->extent = nullptr;
  b->thumbnailPath = host::FileSystemPath(U16(dir / "gone.png"));
  SetInputs(*b, {dir / "Harbour.mapx"});
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_EQ(PictureBytes(b->thumbnailPicture.get()), DrawnFrom(dir / "Harbour.mapx"));
}

TEST_F(ThumbnailFromInputs, InputsThatAreNoMapsArePassedOver) {
  WriteText(dir / "notes.txt", "no map");
  // A text file, a missing map, an empty path and a null entry are all skipped without an error.
  // Hills.mapx stands behind three of them, so finding Peaks shows that the walk went on.
  SetInputs(*b, {dir / "notes.txt", dir / "missing.mapx", fs::path(), dir / "Hills.mapx"});
  b->inputDocuments->Add(nullptr);
  ASSERT_EQ(b->CreateThumbnailFromInputs(), win::S_OK);
  EXPECT_EQ(Content(), std::vector<std::string>{"Peaks"});

  Object none;
  // A missing list is treated like an empty one and succeeds.
  none->inputDocuments = nullptr;
  EXPECT_EQ(none->CreateThumbnailFromInputs(), win::S_OK);
}

// Unlike a missing .mapx, which is passed over, a missing or unusable .msd or .lyrx ends the walk
// with its own error code. Hills.mapx comes second in each case, so an empty content list proves
// that the walk did not reach it.
TEST_F(ThumbnailFromInputs, ServiceDefinitionsAndLayerFilesThatCannotBeReadEndTheWalk) {
  WriteText(dir / "NoMap.msd", R"({"type": "KestMapService", "maps": [], "definitions": []})");
  WriteText(dir / "Broken.lyrx", "{");
  struct Case {
    const char* name;
    fs::path input;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"a service definition without a map", dir / "NoMap.msd", win::E_FAIL},
      {"a missing service definition", dir / "Gone.msd", win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)},
      {"a layer file that does not read", dir / "Broken.lyrx", win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object fresh;
    SetInputs(*fresh, {c.input, dir / "Hills.mapx"});
    EXPECT_EQ(fresh->CreateThumbnailFromInputs(), c.expected);
    EXPECT_TRUE(LayerNames(fresh->contentItems.get()).empty());
  }
}

// The tracker is asked once before each input. A stop at question 2 therefore comes after
// Hills.mapx and before Harbour.mapx, and Peaks, already collected, stays on the object. A stop
// gives E_ABORT, but an error of the tracker itself is returned unchanged.
TEST_F(ThumbnailFromInputs, TheGuardBeforeEachInputEndsTheWalk) {
  struct Case {
    const char* name;
    std::function<void(host::CancelTracker*)> script;
    win::HRESULT expected;
    std::vector<std::string> content;
  };
  const Case cases[] = {
      {"stop before the second", [](host::CancelTracker* t) { t->StopAtQuestion(2); }, win::E_ABORT, {"Peaks"}},
      {"an answer of 1", [](host::CancelTracker* t) { t->AnswerAt(1, 1); }, win::E_ABORT, {}},
      {"a failing tracker", [](host::CancelTracker* t) { t->FailFrom(1, win::E_UNEXPECTED); }, win::E_UNEXPECTED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object fresh;
    Tracker t;
    // The tracker is scripted before the walk starts, because the first question comes ahead of
    // the first input.
    c.script(t.tracker.get());
    fresh->trackCancel = win::ComPtr<host::ITrackCancel>(t.tracker.get());
    SetInputs(*fresh, {dir / "Hills.mapx", dir / "Harbour.mapx"});
    EXPECT_EQ(fresh->CreateThumbnailFromInputs(), c.expected);
    EXPECT_EQ(LayerNames(fresh->contentItems.get()), c.content);
  }
  // No disk test: a full staging drive does not stop it.
  win::hooks::SetFreeSpace(10);
  Object full;
  // The stage location is filled in so that a free-space test, if the walk made one, would have a
  // folder to measure.
  full->stageLocation = host::String(dir.u16() + u"/");
  SetInputs(*full, {dir / "Hills.mapx"});
  EXPECT_EQ(full->CreateThumbnailFromInputs(), win::S_OK);
}

// The inner braces matter: the scope does its work in its destructor, so the picture has to be
// checked once inside the block and once after it.
TEST_F(ThumbnailFromInputs, TheScopeKeepsADrawnPictureToItsCall) {
  SetInputs(*b, {dir / "Hills.mapx"});
  {
    kest::ThumbnailFromInputsScope scope(*b);
    ASSERT_EQ(scope.Create(), win::S_OK);
    EXPECT_TRUE(b->thumbnailPicture);
  }
  EXPECT_FALSE(b->thumbnailPicture);

  // The caller's picture, given before or after the drawing, stays.
  auto given = NewPicture(3, 3, 0xFFFFFFFFu);
  b->thumbnailPicture = given;
  {
    kest::ThumbnailFromInputsScope scope(*b);
    ASSERT_EQ(scope.Create(), win::S_OK);
  }
  EXPECT_EQ(b->thumbnailPicture.get(), given.get());
  // Cleared so that the next Create draws a picture of its own. The caller's picture then replaces
  // it while the scope is still open, so the scope may remove only the picture it drew and cannot
  // simply empty the field when it ends.
  b->thumbnailPicture = nullptr;
  {
    kest::ThumbnailFromInputsScope scope(*b);
    ASSERT_EQ(scope.Create(), win::S_OK);
    b->thumbnailPicture = given;
  }
  EXPECT_EQ(b->thumbnailPicture.get(), given.get());
}

}  // namespace
