// The item files of a service definition staged by the host: what they say, which option
// replaces what, and which failures end the call.

#include <gtest/gtest.h>

#include "host/objects/Hooks.h"
#include "host/objects/Names.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Holds a value for each of the six texts an item has. A test can thus tell a text taken from the
// metadata from one replaced by an option and from one emptied.
constexpr const char* kMetadata = R"({"dataIdInfo/idCitation/resTitle": "Harbour works",
  "dataIdInfo/idPurp": "metadata summary", "dataIdInfo/idAbs": "metadata description",
  "dataIdInfo/searchKeys": "metadata, tags", "dataIdInfo/idCredit": "metadata credits",
  "dataIdInfo/resConst/Consts/useLimit": "metadata limits"})";

// The tests share one pattern: take the options a call needs, change one or two, create the item
// files in the stage folder and read them back. What the call leaves on the object is checked as
// well.
class ServiceDefinition : public testing::Test {
 protected:
  void SetUp() override {
    // Harbour carries the full metadata, so most tests use it; the map service below carries none.
    WriteMap(docs / "Harbour.mapx", "Harbour", {"kest:layer/quays"},
             "[" + FeatureDefinition("kest:layer/quays", "Quays") + "]", kMetadata);
    WriteMap(docs / "Hills.mapx", "Hills", {"kest:layer/peaks"}, "[" + FeatureDefinition("kest:layer/peaks", "Peaks", "", 9, 46) + "]",
             R"({"dataIdInfo/idCitation/resTitle": "Hill country"})");
    WriteMapService(docs / "Service.msd", "Service", {"kest:layer/wharf"},
                    "[" + FeatureDefinition("kest:layer/wharf", "Wharf") + "]");
  }
  // Armed failures hold for the whole process. Resetting here also covers a test that an ASSERT
  // ended early.
  void TearDown() override { win::hooks::ResetAll(); }

  // Gives the two options the call can't do without, the stage base and the package ID; Failures
  // shows the error when either is absent. Each call returns a new set, so a test may change or
  // remove entries freely.
  win::ComPtr<host::IPropertySet> Options(const fs::path& stageFolder) {
    auto o = NewOptions();
    SetText(o.get(), u"PackageStageBase", U16(stageFolder) + u"/");
    SetText(o.get(), u"PackageID", u"2b6e1c0a-5d7f-4c1e-9a3b-0f4d8e2c1a77");
    return o;
  }

  // The package path names the item; no package is written there.
  win::HRESULT Create(Object& object, const fs::path& document, const fs::path& package, host::IPropertySet* o) {
    return object.Interface()->CreateServiceDefinitionItemInfo(B(document).get(), B(package).get(), o);
  }

  std::string Info(const fs::path& stageFolder) { return ReadFile(stageFolder / "kestinfo" / "iteminfo.xml"); }

  // Documents and stage lie in separate folders, so a listing of the stage shows what the call
  // wrote and nothing else.
  TempDir docs, stage;
  // One object for the whole test, so a second Create meets whatever the first one left behind.
  Object b;
};

// All texts but the title are given as options, so the title has to come from the metadata and the
// others must not.
TEST_F(ServiceDefinition, WritesTheItemFilesIntoTheGivenStageAndNothingElse) {
  auto o = Options(stage.path());
  SetText(o.get(), u"PackageSummary", u"Quays and cranes");
  SetText(o.get(), u"PackageTags", u"harbour,port");
  SetText(o.get(), u"PackageDescription", u"The harbour's works.");
  SetText(o.get(), u"PackageCredits", u"Port authority");
  SetText(o.get(), u"PackageAccess", u"Internal use");
  SetText(o.get(), u"PackageTypeKeywords", u"Web Map,Hosted");
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "out" / "Harbour.sd", o.get()), win::S_OK);

  // The whole tree is compared, so an additional file fails the test as well. A thumbnail is
  // written although no picture was given.
  EXPECT_EQ(TreeOf(stage.path()), (std::set<std::string>{"kestinfo/", "kestinfo/item.pkinfo", "kestinfo/iteminfo.xml",
                                                         "kestinfo/thumbnail/", "kestinfo/thumbnail/thumbnail.png"}));
  // The folder of the package path didn't exist before the call and still doesn't: the call writes
  // to the stage alone.
  EXPECT_FALSE(fs::exists(docs / "out"));
  const std::string pkinfo = ReadFile(stage / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "ID"), "2b6e1c0a-5d7f-4c1e-9a3b-0f4d8e2c1a77");
  EXPECT_EQ(Element(pkinfo, "name"), "Harbour");
  EXPECT_EQ(Element(pkinfo, "type"), "Service Definition");
  EXPECT_EQ(Element(pkinfo, "servable"), "true");

  const std::string info = Info(stage.path());
  EXPECT_EQ(Element(info, "title"), "Harbour works");
  EXPECT_EQ(Element(info, "summary"), "Quays and cranes");
  EXPECT_EQ(Element(info, "tags"), "harbour,port");
  EXPECT_EQ(Element(info, "description"), "The harbour's works.");
  EXPECT_EQ(Element(info, "accessinformation"), "Port authority");
  EXPECT_EQ(Element(info, "licenseinfo"), "Internal use");
  // The order counts: the four keywords of the item first, then those of the option, split at the
  // comma and added at the end.
  EXPECT_EQ(TypeKeywords(info), (std::vector<std::string>{"Feature Layer", "Terrix", "Service Definition", ".sd",
                                                          "Web Map", "Hosted"}));
  // The type and the ID also stay on the object after the call, not just in the files.
  EXPECT_EQ(b->itemType.u16(), u"Service Definition");
  EXPECT_EQ(b->packageId.u16(), u"2b6e1c0a-5d7f-4c1e-9a3b-0f4d8e2c1a77");
}

TEST_F(ServiceDefinition, AbsentTextsEmptyWhatTheMetadataGaveButTheTitleStays) {
  auto none = Options(stage.path());
  SetText(none.get(), u"PackageTypeKeywords", u"");  // an empty list gives no keyword, not an empty one
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", none.get()), win::S_OK);
  const std::string info = Info(stage.path());
  EXPECT_EQ(Element(info, "title"), "Harbour works");
  // The metadata has a value for each of these, such as "metadata summary". An option that isn't
  // there acts as an empty text and not as a wish to keep the metadata's.
  for (const char* name : {"summary", "tags", "description", "accessinformation", "licenseinfo"})
    EXPECT_EQ(Element(info, name), "") << name;
  EXPECT_EQ(TypeKeywords(info), (std::vector<std::string>{"Feature Layer", "Terrix", "Service Definition", ".sd"}));

  // The portal title names the item.
  TempDir second;
  // A second stage folder, so that the title read below can't be the one the first call wrote.
  auto o = Options(second.path());
  SetText(o.get(), u"PackagePvnTitle", u"Harbour for the web");
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", o.get()), win::S_OK);
  EXPECT_EQ(Element(Info(second.path()), "title"), "Harbour for the web");
}

// Covers the other kind of input. The document type and the spatial reference come out although
// the document has no metadata.
TEST_F(ServiceDefinition, AMapServiceDefinitionIsItsDocumentType) {
  ASSERT_EQ(Create(b, docs / "Service.msd", docs / "Service.sd", Options(stage.path()).get()), win::S_OK);
  const std::string pkinfo = ReadFile(stage / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "documenttype"), "msd");
  EXPECT_EQ(Element(Info(stage.path()), "spatialreference"), "WGS 84");
  // contentItems still holds the layers when the call has returned; they are cleared at the start
  // of the next run, not at the end of this one.
  EXPECT_EQ(LayerNames(b->contentItems.get()), std::vector<std::string>{"Wharf"});
}

// Three calls on one object tell three states of the option apart: a picture, no property at all,
// and a property holding an empty object.
TEST_F(ServiceDefinition, TheThumbnailOptionGivesOrDropsThePicture) {
  auto picture = NewPicture(12, 9, 0xFF204060u);
  auto o = Options(stage.path());
  SetObject(o.get(), u"PackageThumbnail", picture.get());
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", o.get()), win::S_OK);
  // The file has the very bytes the picture encodes to, so it was neither scaled nor drawn over.
  EXPECT_EQ(ReadFile(stage / "kestinfo" / "thumbnail" / "thumbnail.png"), PictureBytes(picture.get()));
  EXPECT_EQ(b->thumbnailPicture.get(), picture.get());

  // Absent: the picture of the call before is not used; the layers are drawn.
  TempDir second;
  // The object still holds the picture from the first call here, so a different file shows that a
  // run doesn't start with it.
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", Options(second.path()).get()), win::S_OK);
  EXPECT_NE(ReadFile(second / "kestinfo" / "thumbnail" / "thumbnail.png"), PictureBytes(picture.get()));
  // The call before has cleared the field. The picture is put back so that the last call starts
  // with one on the object.
  b->thumbnailPicture = picture;

  // An empty object drops it: the layers are drawn instead, for this call only.
  TempDir third;
  auto dropping = Options(third.path());
  // Sets the property to an empty object, which is not the same as leaving it out: the entry
  // exists and has no picture.
  SetObject(dropping.get(), u"PackageThumbnail", nullptr);
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", dropping.get()), win::S_OK);
  const std::string drawn = ReadFile(third / "kestinfo" / "thumbnail" / "thumbnail.png");
  EXPECT_NE(drawn, PictureBytes(picture.get()));
  // A PNG file begins with the byte 0x89 followed by the letters P, N and G, so three characters
  // from position 1 identify the format.
  EXPECT_EQ(drawn.substr(1, 3), "PNG");
  EXPECT_FALSE(b->thumbnailPicture);
}

// Runs two documents through one object, the first with a metadata title and the second without,
// so that anything carried over would be visible in the second result.
TEST_F(ServiceDefinition, ASecondCallDescribesOnlyItsOwnDocument) {
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", Options(stage.path()).get()), win::S_OK);
  const std::string first = ReadFile(stage / "kestinfo" / "thumbnail" / "thumbnail.png");
  WriteMap(docs / "Plain.mapx", "Plain", {"kest:layer/fields", "kest:layer/woods"},
           "[" + FeatureDefinition("kest:layer/fields", "Fields", "", 6, 44) + ", " +
               FeatureDefinition("kest:layer/woods", "Woods", "", 6.5, 44.2) + "]");
  TempDir second;
  ASSERT_EQ(Create(b, docs / "Plain.mapx", docs / "Plain.sd", Options(second.path()).get()), win::S_OK);
  // Exactly the two layers of the second map, in their order; "Quays" from the first call is gone.
  EXPECT_EQ(LayerNames(b->contentItems.get()), (std::vector<std::string>{"Fields", "Woods"}));
  const std::string info = Info(second.path());
  // Neither the first document's title nor its thumbnail comes along.
  EXPECT_EQ(Element(info, "title"), "Plain");
  EXPECT_NE(ReadFile(second / "kestinfo" / "thumbnail" / "thumbnail.png"), first);

  // A tracker an earlier call left on the object is not asked.
  auto tracker = host::MakeObject<host::CancelTracker>();
  // This tracker would cancel at the first question. The call takes no tracker of its own, so the
  // success below shows that the one on the object was dropped and not asked.
  tracker->StopAtQuestion(1);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(tracker.get());
  TempDir third;
  EXPECT_EQ(Create(b, docs / "Plain.mapx", docs / "Plain.sd", Options(third.path()).get()), win::S_OK);
  EXPECT_TRUE(fs::exists(third / "kestinfo" / "iteminfo.xml"));
}

TEST_F(ServiceDefinition, AStageBaseWithoutItsSeparatorGetsOne) {
  fs::create_directories(stage / "sd");
  auto o = Options(stage.path());
  // Replaces the value Options set, which ends in a slash, by one without.
  SetText(o.get(), u"PackageStageBase", U16(stage / "sd"));
  ASSERT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", o.get()), win::S_OK);
  EXPECT_TRUE(fs::exists(stage / "sd" / "kestinfo" / "item.pkinfo"));
  EXPECT_TRUE(fs::exists(stage / "sd" / "kestinfo" / "iteminfo.xml"));
  // Joining the texts as they are would give the sibling folder "sdkestinfo" instead of "kestinfo"
  // inside "sd".
  EXPECT_FALSE(fs::exists(stage / "sdkestinfo"));
  // The object keeps the completed form, so later steps can append a name to stageLocation
  // directly.
  EXPECT_EQ(b->stageLocation.u16(), U16(stage / "sd") + u"/");
}

TEST_F(ServiceDefinition, Failures) {
  // Without options there is no stage to write to; this counts as a wrong argument, while a
  // missing entry inside the options gives E_FAIL in the cases below.
  EXPECT_EQ(Create(b, docs / "Harbour.mapx", docs / "Harbour.sd", nullptr), win::E_INVALIDARG);

  struct Case {
    const char* name;
    // Changes one thing in an otherwise complete call, so the expected code belongs to that cause.
    std::function<void(host::IPropertySet*, Object&)> arm;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"no stage base", [](host::IPropertySet* o, Object&) { o->RemoveProperty(u"PackageStageBase"); }, win::E_FAIL},
      {"an empty stage base", [](host::IPropertySet* o, Object&) { SetText(o, u"PackageStageBase", u""); }, win::E_FAIL},
      {"a stage base that is no text",
       [](host::IPropertySet* o, Object&) { SetInt(o, u"PackageStageBase", 3); }, win::E_FAIL},
      {"no package id", [](host::IPropertySet* o, Object&) { o->RemoveProperty(u"PackageID"); }, win::E_FAIL},
      {"no input documents",
       [](host::IPropertySet*, Object&) { win::hooks::FailClassCreation(host::CLSID_Array, win::REGDB_E_CLASSNOTREG); },
       win::E_FAIL},
      {"no document name",
       [](host::IPropertySet*, Object&) {
         // The error of the class creation isn't passed on; the call reports E_FAIL. A refused
         // path, in the next case, does return its own code.
         win::hooks::FailClassCreation(host::CLSID_DocumentName, win::REGDB_E_CLASSNOTREG);
       },
       win::E_FAIL},
      {"the path refused",
       [](host::IPropertySet*, Object&) { host::hooks::FailNthCall("Name.put_Path", 1, win::E_INVALIDARG); },
       win::E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    // The object and the options are made before the failure is armed. A new object already
    // creates its arrays, so arming the Array class earlier would hit the setup and not the call.
    Object fresh;
    auto o = Options(folder.path());
    c.arm(o.get(), fresh);
    EXPECT_EQ(Create(fresh, docs / "Harbour.mapx", docs / "Harbour.sd", o.get()), c.expected);
    // In all these cases the call ends before the item folder is made, so nothing half-written is
    // left.
    EXPECT_FALSE(fs::exists(folder / "kestinfo"));
    // TearDown runs once, after the whole loop, so a failure armed for one case has to be cleared
    // here before the next.
    win::hooks::ResetAll();
  }

  // A map service definition that does not open; no package path to name the item.
  TempDir folder;
  // The error from opening the document comes back as it is, converted from its Win32 code.
  EXPECT_EQ(Create(b, docs / "Gone.msd", docs / "Gone.sd", Options(folder.path()).get()),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  // An empty package path has a code of its own, E_PENDING. The check below looks for the item
  // file and not for its folder, unlike the one in the loop.
  EXPECT_EQ(Create(b, docs / "Harbour.mapx", "", Options(folder.path()).get()), win::E_PENDING);
  EXPECT_FALSE(fs::exists(folder / "kestinfo" / "item.pkinfo"));
}

}  // namespace
