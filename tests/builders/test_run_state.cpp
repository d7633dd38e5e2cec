// What a run leaves on the packaging object: every builder starts from the state a new object
// has, except for what the caller set through the accessors.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "host/baldrin/BString.h"
#include "host/objects/geometry/Geometry.h"
#include "platform/com.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::TempDir;

// What an earlier run of any builder may have left behind.
void LeaveStaleState(Object& o, host::IArray* staleInputs, host::IArray* staleContent) {
  // Each value here differs from what the test later expects, so a field that the reset misses
  // shows up: minScale 5000 against 0, maxScale 100 against the largest double, the three flags
  // and texts likewise.
  o->itemDescription.summary = u"stale summary";
  o->itemDescription.title = u"stale title";
  o->inputDocuments = win::ComPtr<host::IArray>(staleInputs);
  o->contentItems = win::ComPtr<host::IArray>(staleContent);
  o->thumbnailPicture = NewPicture(4, 4, 0xFF000000u);
  win::ComPtr<host::IEnvelope> extent;
  EXPECT_EQ(win::CoCreate(host::CLSID_Envelope, &extent), win::S_OK);
  o->extent = extent;
  o->mapViewingMode = 2;
  o->spatialReferenceName = u"stale reference";
  o->lastModifiedTime = u"2001-01-01";
  o->minScale = 5000;
  o->maxScale = 100;
  o->createTpk2 = true;
  o->outputFolderCreated = true;
  o->stageLocation = u"/nowhere/stale/";
  // The temporary Tracker ends with this statement, so from here on the object's own pointer is
  // what holds the tracker.
  o->trackCancel = win::ComPtr<host::ITrackCancel>(Tracker().tracker.get());
}

// Each call is given an argument that is refused at once, so no part of a build runs and the
// fields afterwards show the work of the reset alone.
TEST(RunState, EveryBuilderStartsFromANewObjectsStateAndKeepsTheAccessorsValues) {
  struct Case {
    const char* name;
    std::function<win::HRESULT(kest::IBundlewright*)> call;  // fails at its first argument check
  };
  const Case cases[] = {
      {"project", [](kest::IBundlewright* b) { return b->PackageProject(B("").get(), B("x.ppkx").get(), nullptr, nullptr); }},
      {"map", [](kest::IBundlewright* b) { return b->PackageMap(B("").get(), B("x.mpkx").get(), nullptr, nullptr); }},
      {"locator", [](kest::IBundlewright* b) { return b->PackageLocator(nullptr, B("x.gcpk").get(), nullptr, nullptr); }},
      {"task", [](kest::IBundlewright* b) { return b->PackageTask(nullptr, B("x.gpkx").get(), nullptr, nullptr); }},
      {"deep learning",
       [](kest::IBundlewright* b) { return b->PackageDeepLearning(nullptr, B("x.dlpk").get(), nullptr, nullptr); }},
      {"offline map", [](kest::IBundlewright* b) { return b->CreateOfflineMap(nullptr, B("out").get(), nullptr, nullptr); }},
      {"service definition",
       [](kest::IBundlewright* b) { return b->CreateServiceDefinitionItemInfo(B("x.mapx").get(), B("x.sd").get(), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that no builder profits from the reset another one made.
    Object o;
    host::BString summary(u"caller's summary"), path(u"/pictures/mine.png"), groups(u"g1");
    // The accessors' values live in fields of their own. The caller's summary goes to
    // summaryOverride, while itemDescription.summary, made stale below, belongs to the run and has
    // to be emptied.
    o.Interface()->put_Summary(summary.get());
    o.Interface()->put_ThumbnailPath(path.get());
    o.Interface()->put_GroupIDs(groups.get());
    o.Interface()->put_PackageVersion(104);
    // The test holds on to the object's first two arrays. That keeps them alive through the call,
    // so a new array can't turn up at the same address and the pointer comparison below means
    // something.
    win::ComPtr<host::IArray> staleInputs = o->inputDocuments, staleContent = o->contentItems;
    staleInputs->Add(DocumentName("/elsewhere/old.mapx").get());
    staleContent->Add(DocumentName("/elsewhere/old.lyrx").get());
    LeaveStaleState(o, staleInputs.get(), staleContent.get());

    // The refusal and the reset are checked together: the fields have to be put back before the
    // argument check returns, or a failed call would leave the stale state for the next reader.
    EXPECT_EQ(c.call(o.Interface()), win::E_INVALIDARG);

    EXPECT_EQ(o->itemDescription.summary.u16(), u"");
    EXPECT_EQ(o->itemDescription.title.u16(), u"");
    // Starts at -1, so that a get_Count that succeeds without writing a number doesn't pass for an
    // empty array.
    win::LONG count = -1;
    ASSERT_TRUE(o->inputDocuments);
    ASSERT_TRUE(o->contentItems);
    // The run gets another array, not the old one emptied. Whoever still holds the old list from
    // an earlier run keeps its content.
    EXPECT_NE(o->inputDocuments.get(), staleInputs.get());
    EXPECT_EQ(o->inputDocuments->get_Count(&count), win::S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(o->contentItems->get_Count(&count), win::S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(o->thumbnailPicture);
    EXPECT_FALSE(o->extent);
    EXPECT_EQ(o->mapViewingMode, 0u);
    EXPECT_TRUE(o->spatialReferenceName.IsEmpty());
    EXPECT_TRUE(o->lastModifiedTime.IsEmpty());
    EXPECT_EQ(o->minScale, 0);
    // An unset upper limit is the largest double, not 0; a reset that simply zeroed both scales
    // would fail here.
    EXPECT_EQ(o->maxScale, std::numeric_limits<double>::max());
    EXPECT_FALSE(o->createTpk2);
    EXPECT_FALSE(o->outputFolderCreated);
    EXPECT_TRUE(o->stageLocation.IsEmpty());
    EXPECT_FALSE(o->trackCancel);
    // The accessors' values stay.
    EXPECT_EQ(o->summaryOverride.u16(), u"caller's summary");
    EXPECT_EQ(o->thumbnailPath.GetPathString().u16(), u"/pictures/mine.png");
    EXPECT_EQ(o->groupIDs.u16(), u"g1");
    EXPECT_EQ(o->packageVersion, 104u);
  }
}

// The staging functions choose the folder "tile" when createTpk2 is set. PackageMap has to clear
// the flag before it stages, or the map would land there and "p30" would be absent.
TEST(RunState, AMapPackageAfterACompactTileBuildHoldsTheCurrentReleaseFolder) {
  TempDir out;
  Object o;
  // A tile build of the compact layout leaves the flag set on the object.
  o->createTpk2 = true;
  const fs::path package = out / "Downtown.mpkx";
  ASSERT_EQ(o.Interface()->PackageMap(B(SamplesDir() / "City" / "Downtown.mapx").get(), B(package).get(),
                                      NewOptions().get(), nullptr),
            win::S_OK);
  std::set<std::string> top;
  // Keeps the part before the first slash, so "p30/Downtown.mapx" counts as "p30". A name without
  // a slash gives npos and is kept whole, so a stray file at the top of the package would fail the
  // comparison too.
  for (const std::string& name : ArchiveFileNames(package)) top.insert(name.substr(0, name.find('/')));
  EXPECT_EQ(top, (std::set<std::string>{"commondata", "kestinfo", "p30"}));
}

}  // namespace
