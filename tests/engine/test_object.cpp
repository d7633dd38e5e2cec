// The packaging object's state after construction and its accessor slots.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "host/baldrin/BString.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/objects/json/JSON.h"
#include "host/remora/ServiceUtilities.h"
#include "platform/testhooks.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

using kest::engine_test::Object;

namespace {

// Checks the packaging object's members after construction, its accessor slots and how long the
// stored values last. Object gives two ways in: the arrow reaches the members directly, while
// Interface() gives the slots that callers use, so a test can write through one and read through
// the other. Texts cross the interface as BSTRs; the caller frees both those it allocates, as with
// this helper, and those a getter answers. The last test runs PackageProject twice and looks for
// the stored values inside the finished archives.
win::BSTR B(const char16_t* text) { return win::SysAllocString(text); }

}  // namespace

TEST(EngineObject, NewObjectHasTheDefaults) {
  Object b;
  EXPECT_EQ(b->packageVersion, 370u);
  EXPECT_EQ(b->maxScale, std::numeric_limits<double>::max());
  EXPECT_EQ(b->minScale, 0.0);
  EXPECT_TRUE(b->deletePackageFile);
  // One expression covers four flags, so a failure does not tell which of them was set.
  EXPECT_FALSE(b->outputFolderCreated || b->useProvidedStagingFolder || b->sharingContextOn || b->isSubService);
  EXPECT_TRUE(b->stageLocation.IsEmpty() && b->packagePath.IsEmpty() && b->packageId.IsEmpty());
  EXPECT_TRUE(b->summaryOverride.IsEmpty() && b->tagsOverride.IsEmpty() && b->itemType.IsEmpty());
  EXPECT_TRUE(b->itemDescription.title.IsEmpty() && b->itemDescription.licenseInfo.IsEmpty());
  // The upload result starts as a null pointer and not as an empty text, which get_UploadResult
  // passes on.
  EXPECT_EQ(b->uploadResult.get(), nullptr);
  EXPECT_EQ(b->progressTotal.load(), 0u);
  // The two arrays and the converter are made at construction.
  ASSERT_TRUE(b->inputDocuments && b->contentItems && b->geometryJsonConverter);
  // Starting at -1 proves that get_Count really wrote the 0.
  win::LONG count = -1;
  EXPECT_EQ(b->inputDocuments->get_Count(&count), win::S_OK);
  EXPECT_EQ(count, 0);
}

TEST(EngineObject, ConstructionSurvivesHostObjectsThatWillNotCreate) {
  // The hook must be in place before the object exists, because the arrays are created in its
  // constructor. It names one class, so the converter is still made.
  win::hooks::FailClassCreation(host::CLSID_Array, win::E_OUTOFMEMORY);
  Object b;
  EXPECT_FALSE(b->inputDocuments);
  EXPECT_FALSE(b->contentItems);
  EXPECT_TRUE(b->geometryJsonConverter);
  // The hook would otherwise outlive this test and break later ones. The checks above are EXPECTs,
  // which do not leave the test early, so this line is reached.
  win::hooks::ResetAll();
}

TEST(EngineObject, AnswersOnlyItsInterfaceIUnknownAndIClassID) {
  Object b;
  win::ComPtr<win::IUnknown> unknown;
  EXPECT_EQ(b.Interface()->QueryInterface(kest::IID_IBundlewright, unknown.put_void()), win::S_OK);
  EXPECT_EQ(b.Interface()->QueryInterface(host::IClassID::kIID, unknown.put_void()), win::S_OK);
  EXPECT_EQ(b.Interface()->QueryInterface(win::uuidof<host::IPvnlInternetFileCallbackX>(), unknown.put_void()),
            win::E_NOINTERFACE);
}

TEST(EngineObject, TextSettersStoreTheirMember) {
  // Pairs each setter with a reader of the member it should fill, so that one loop covers them
  // all. The thumbnail is kept as a path object and is read through GetPathString.
  struct Case {
    const char* name;
    std::function<win::HRESULT(kest::IBundlewright*, win::BSTR)> set;
    std::function<host::String(kest::Bundlewright&)> member;
  };
  const Case cases[] = {
      {"ThumbnailPath", [](auto* i, auto v) { return i->put_ThumbnailPath(v); },
       [](auto& o) { return o.thumbnailPath.GetPathString(); }},
      {"Summary", [](auto* i, auto v) { return i->put_Summary(v); }, [](auto& o) { return o.summaryOverride; }},
      {"Tags", [](auto* i, auto v) { return i->put_Tags(v); }, [](auto& o) { return o.tagsOverride; }},
      {"GroupIDs", [](auto* i, auto v) { return i->put_GroupIDs(v); }, [](auto& o) { return o.groupIDs; }},
      {"Description", [](auto* i, auto v) { return i->put_Description(v); },
       [](auto& o) { return o.descriptionOverride; }},
      {"Credits", [](auto* i, auto v) { return i->put_Credits(v); }, [](auto& o) { return o.creditsOverride; }},
      {"UseLimitations", [](auto* i, auto v) { return i->put_UseLimitations(v); },
       [](auto& o) { return o.useLimitationsOverride; }},
      {"PortalTitle", [](auto* i, auto v) { return i->put_PortalTitle(v); }, [](auto& o) { return o.portalTitle; }},
  };
  for (const Case& c : cases) {
    Object b;
    // The value looks like a path with a space in it, so it suits the thumbnail as well as the
    // plain texts.
    host::BString value(u"/data/Some text");
    EXPECT_EQ(c.set(b.Interface(), value.get()), win::S_OK) << c.name;
    EXPECT_EQ(c.member(*b), host::String(u"/data/Some text")) << c.name;
    // A NULL BSTR is the empty text.
    EXPECT_EQ(c.set(b.Interface(), nullptr), win::S_OK) << c.name;
    // The member held a text a moment ago, so this also shows that a null clears the old value.
    EXPECT_TRUE(c.member(*b).IsEmpty()) << c.name;
  }
}

TEST(EngineObject, ValueSettersStoreAsGiven) {
  Object b;
  EXPECT_EQ(b.Interface()->put_IsPublic(1), win::S_OK);
  // The 1 is stored as it came and is not turned into VARIANT_TRUE, which is -1.
  EXPECT_EQ(b->isPublic, 1);
  EXPECT_EQ(b.Interface()->put_SecondShareFlag(win::VARIANT_TRUE), win::S_OK);
  EXPECT_EQ(b->secondShareFlag, win::VARIANT_TRUE);
  EXPECT_EQ(b.Interface()->put_PackageVersion(104), win::S_OK);
  EXPECT_EQ(b->packageVersion, 104u);
}

TEST(EngineObject, CategoriesHoldOneReferenceAndSettingTheSameArrayChangesNothing) {
  Object b;
  win::ComPtr<host::IJSONArray> first, second;
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_JSONArray, &first), win::S_OK);
  ASSERT_EQ(host::QvCreateInstance(host::CLSID_JSONArray, &second), win::S_OK);
  // COM offers no way to ask for a reference count, but Release returns the number left. Taking
  // one reference and giving it back therefore reads the count without changing it.
  auto refs = [](win::IUnknown* p) {
    p->AddRef();
    return p->Release();
  };
  // Later checks compare with this starting value, so they do not depend on how many references
  // the new array begins with.
  win::ULONG before = refs(first.get());
  EXPECT_EQ(b.Interface()->put_Categories(first.get()), win::S_OK);
  EXPECT_EQ(refs(first.get()), before + 1);
  EXPECT_EQ(b.Interface()->put_Categories(first.get()), win::S_OK);
  // Still one more than at the start: a second reference would leak the array, and one too few
  // could free it while the object still uses it.
  EXPECT_EQ(refs(first.get()), before + 1);
  EXPECT_EQ(b.Interface()->put_Categories(second.get()), win::S_OK);
  // Replacing the array gives back the object's reference to the first one.
  EXPECT_EQ(refs(first.get()), before);
  EXPECT_EQ(b->categories.get(), second.get());
  EXPECT_EQ(b.Interface()->put_Categories(nullptr), win::S_OK);
  EXPECT_FALSE(b->categories);
}

TEST(EngineObject, GettersAnswerCopiesAndCheckTheirOutArgument) {
  Object b;
  EXPECT_EQ(b.Interface()->get_UploadResult(nullptr), win::E_POINTER);
  EXPECT_EQ(b.Interface()->get_FailedStageLocation(nullptr), win::E_POINTER);

  // An out argument holding a stale value is overwritten, never freed: the caller frees it.
  win::BSTR stale = B(u"x");
  // Two variables hold the same pointer, so the old text can still be freed after the getter has
  // overwritten this one.
  win::BSTR text = stale;
  EXPECT_EQ(b.Interface()->get_UploadResult(&text), win::S_OK);
  EXPECT_EQ(text, nullptr);  // no upload stored one yet
  win::SysFreeString(stale);

  // While no failed stage is stored the answer is S_FALSE with an allocated text of length 0,
  // unlike the null of get_UploadResult. The caller has to free it all the same.
  EXPECT_EQ(b.Interface()->get_FailedStageLocation(&text), win::S_FALSE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(win::SysStringLen(text), 0u);
  win::SysFreeString(text);

  b->uploadResult = u"item 42";
  b->failedStageLocation = u"/out/Parcels";
  EXPECT_EQ(b.Interface()->get_UploadResult(&text), win::S_OK);
  EXPECT_EQ(host::String(text), host::String(u"item 42"));
  // A different pointer proves that the caller got a copy, so freeing it below leaves the member
  // intact.
  EXPECT_NE(text, b->uploadResult.get());
  win::SysFreeString(text);
  EXPECT_EQ(b.Interface()->get_FailedStageLocation(&text), win::S_OK);
  EXPECT_EQ(host::String(text), host::String(u"/out/Parcels"));
  win::SysFreeString(text);
}

TEST(EngineObject, AccessorValuesStayFromOneCallToTheNext) {
  kest::test::TempDir dir;
  // A project without maps, definitions or items is enough for a complete run.
  kest::test::WriteFile(dir / "Empty.tprx", R"({"type": "KestProject", "maps": [], "definitions": [], "items": []})");
  Object b;
  host::BString summary(u"kept");
  b.Interface()->put_Summary(summary.get());
  b.Interface()->put_PackageVersion(104);
  // A call that ends at its arguments, then two that run whole: each package carries the values.
  EXPECT_EQ(b.Interface()->PackageProject(nullptr, nullptr, nullptr, nullptr), win::E_INVALIDARG);
  host::BString project(kest::test::U16(dir / "Empty.tprx"));
  const std::string version = host::ServiceUtilities::kestTerrixVersion2String(104).ToUtf8();
  // The second package is the real check: if the first run cleared the values on finishing, they
  // would be missing there.
  for (const char* name : {"first.ppkx", "second.ppkx"}) {
    SCOPED_TRACE(name);
    host::BString package(kest::test::U16(dir / name));
    ASSERT_EQ(b.Interface()->PackageProject(project.get(), package.get(), nullptr, nullptr), win::S_OK);
    std::string info, pkinfo;
    // The single quotes keep a path with spaces together as one argument.
    const std::string archive = "'" + (dir / name).string() + "'";
    // With -so, 7z writes the named entry to standard output, where Run collects it, so nothing is
    // unpacked to disk.
    ASSERT_EQ(kest::test::Run("7z x -so " + archive + " kestinfo/iteminfo.xml", &info), 0);
    ASSERT_EQ(kest::test::Run("7z x -so " + archive + " kestinfo/item.pkinfo", &pkinfo), 0);
    EXPECT_NE(info.find("<summary>kept</summary>"), std::string::npos) << info;
    EXPECT_NE(pkinfo.find("<version>" + version + "</version>"), std::string::npos) << pkinfo;
  }
  EXPECT_EQ(b->summaryOverride, host::String(u"kept"));
  EXPECT_EQ(b->packageVersion, 104u);
}
