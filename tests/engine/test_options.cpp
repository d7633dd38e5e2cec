// The common options of a property set, the item description options and the registry fallbacks.

#include <gtest/gtest.h>

#include <functional>

#include "engine/Settings.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/PropertySet.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

using kest::PackageOptions;
using kest::engine_test::Object;
using kest::engine_test::SetUserDword;
using kest::engine_test::SetUserText;

namespace {

// Reads packaging options from property sets and from the registry and compares the outcome field
// by field. A typical test fills a set, hands it to GetPropertySetOptions and looks at the
// PackageOptions it filled. Fields are often given a value beforehand, because the reader resets
// some of them to a default and leaves others alone, and without that the two would look the same.
// UseProvidedStagingFolder lands in the packaging object and not in the options, so the tests
// watch that member too. The registry tests start from a fresh registry, since stored values would
// carry over.
win::ComPtr<host::IPropertySet> NewSet() {
  win::ComPtr<host::IPropertySet> set;
  EXPECT_EQ(host::QvCreateInstance(host::CLSID_PropertySet, &set), win::S_OK);
  return set;
}

void Set(host::IPropertySet* set, const char16_t* name, const host::Variant& value) {
  // A failure here ends the helper but not the test that called it.
  ASSERT_EQ(set->SetProperty(name, *value.get()), win::S_OK);
}

// Fills the VARIANT by hand, so that it can carry numbers other than VARIANT_TRUE (-1) and
// VARIANT_FALSE (0). Several tests rely on this to pass a 1.
host::Variant Bool(win::VARIANT_BOOL b) {
  host::Variant v;
  v.get()->vt = win::VT_BOOL;
  v.get()->boolVal = b;
  return v;
}

template <class I>
win::ComPtr<I> Make(const win::CLSID& clsid) {
  win::ComPtr<I> p;
  // ASSERT cannot be used in a function that returns a value. A failed creation is therefore
  // recorded and the null pointer still goes back to the caller.
  EXPECT_EQ(host::QvCreateInstance(clsid, &p), win::S_OK);
  return p;
}

win::ComPtr<host::IIntegerArray> Integers(std::initializer_list<win::LONG> values) {
  auto a = Make<host::IIntegerArray>(host::CLSID_IntegerArray);
  for (win::LONG v : values) a->Add(v);
  return a;
}

// Copies the elements in order, so that a whole list can be compared at once. If the count cannot
// be read it stays 0 and the result is empty.
std::vector<win::LONG> ValuesOf(host::IIntegerArray* a) {
  std::vector<win::LONG> out;
  win::LONG n = 0;
  a->get_Count(&n);
  for (win::LONG i = 0; i < n; ++i) {
    win::LONG v = 0;
    a->get_Element(i, &v);
    out.push_back(v);
  }
  return out;
}

}  // namespace

TEST(EngineOptions, EmptySetGivesTheDefaults) {
  Object b;
  auto set = NewSet();
  PackageOptions o;
  o.includeAllData = win::VARIANT_FALSE;  // overwritten by the default
  o.configKeyword = u"left over";
  // The last argument asks for the binary references too, so their being null below comes from the
  // missing keys.
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o, true), win::S_OK);
  EXPECT_EQ(o.includeAllData, win::VARIANT_TRUE);
  EXPECT_EQ(o.includeQDX, win::VARIANT_TRUE);
  for (win::VARIANT_BOOL flag :
       {o.saveToPortal, o.templateOutput, o.applyExtentQDXOnly, o.schemaOnly, o.hasV10, o.hasV93,
        o.excludeComplexLayerData, o.fromGPTool, o.supportRuntime, o.supportPlatform, o.packageBasemap,
        o.basemapOutput, o.packageForMobile, o.isMobileScenePackage, o.selectRelatedTables,
        o.referenceOnlineContent, o.expertMode})
    EXPECT_EQ(flag, win::VARIANT_FALSE);
  // The texts are empty but allocated: the pointer inside is not null, and the "left over" value
  // is gone.
  EXPECT_TRUE(o.configKeyword.IsEmpty() && o.configKeyword.get() != nullptr);
  EXPECT_TRUE(o.serverFolderItemID.IsEmpty() && o.serverFolderItemID.get() != nullptr);
  EXPECT_FALSE(o.extent || o.userData || o.versions || o.binaryReferences || o.binaryReferencePaths);
}

TEST(EngineOptions, NullSetIsRefused) {
  Object b;
  PackageOptions o;
  EXPECT_EQ(b->GetPropertySetOptions(nullptr, o), win::E_INVALIDARG);
}

TEST(EngineOptions, FlagsCountOnlyAsBooleansAndKeepTheValueGiven) {
  // The pointer to member lets one loop check every flag: the key to store, the field it fills and
  // the value expected when the key does not count.
  struct Case {
    const char16_t* key;
    win::VARIANT_BOOL PackageOptions::*field;
    win::VARIANT_BOOL fallback;
  };
  const Case cases[] = {
      {u"FromGPTool", &PackageOptions::fromGPTool, win::VARIANT_FALSE},
      {u"TemplateOutput", &PackageOptions::templateOutput, win::VARIANT_FALSE},
      {u"BasemapOutput", &PackageOptions::basemapOutput, win::VARIANT_FALSE},
      {u"SaveToTerrixOnline", &PackageOptions::saveToPortal, win::VARIANT_FALSE},
      {u"IncludeAllData", &PackageOptions::includeAllData, win::VARIANT_TRUE},
      {u"IncludeQDX", &PackageOptions::includeQDX, win::VARIANT_TRUE},
      {u"ApplyExtentQDXOnly", &PackageOptions::applyExtentQDXOnly, win::VARIANT_FALSE},
      {u"SchemaOnly", &PackageOptions::schemaOnly, win::VARIANT_FALSE},
      {u"ExpertMode", &PackageOptions::expertMode, win::VARIANT_FALSE},
      {u"SelectRelatedTables", &PackageOptions::selectRelatedTables, win::VARIANT_FALSE},
      {u"ReferenceOnlineContent", &PackageOptions::referenceOnlineContent, win::VARIANT_FALSE},
      {u"ExcludeComplexLayerData", &PackageOptions::excludeComplexLayerData, win::VARIANT_FALSE},
      {u"SupportTerrixRuntime", &PackageOptions::supportRuntime, win::VARIANT_FALSE},
      {u"PackageForMobile", &PackageOptions::packageForMobile, win::VARIANT_FALSE},
      {u"IsMobileScenePackage", &PackageOptions::isMobileScenePackage, win::VARIANT_FALSE},
      {u"SupportTerrixPlatform", &PackageOptions::supportPlatform, win::VARIANT_FALSE},
      {u"PackageBasemap", &PackageOptions::packageBasemap, win::VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kest::test::U8(c.key));
    Object b;
    // Another type is ignored.
    auto wrong = NewSet();
    // The integer -1 is the same number as VARIANT_TRUE, so only its type can be the reason for
    // ignoring it.
    Set(wrong.get(), c.key, host::Variant(int32_t{-1}));
    PackageOptions o;
    ASSERT_EQ(b->GetPropertySetOptions(wrong.get(), o), win::S_OK);
    EXPECT_EQ(o.*c.field, c.fallback);
    // A boolean is kept exactly (1 is not VARIANT_TRUE, and callers may tell them apart).
    for (win::VARIANT_BOOL value : {win::VARIANT_TRUE, win::VARIANT_BOOL{1}, win::VARIANT_FALSE}) {
      // A new set for each value keeps the previous one from taking part.
      auto set = NewSet();
      Set(set.get(), c.key, Bool(value));
      PackageOptions p;
      ASSERT_EQ(b->GetPropertySetOptions(set.get(), p), win::S_OK);
      EXPECT_EQ(p.*c.field, value);
    }
  }
}

TEST(EngineOptions, PlatformSupportForcesAllDataAndEnterpriseData) {
  Object b;
  auto set = NewSet();
  Set(set.get(), u"IncludeAllData", Bool(win::VARIANT_FALSE));
  Set(set.get(), u"IncludeQDX", Bool(win::VARIANT_FALSE));
  PackageOptions o;
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
  // Without platform support an explicit FALSE is respected.
  EXPECT_EQ(o.includeAllData, win::VARIANT_FALSE);
  EXPECT_EQ(o.includeQDX, win::VARIANT_FALSE);
  // The two FALSE values are still in the set, so this key has to outrank them. The options are
  // used again with both fields FALSE, so the TRUE found below must come from the second read.
  Set(set.get(), u"SupportTerrixPlatform", Bool(win::VARIANT_TRUE));
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
  EXPECT_EQ(o.includeAllData, win::VARIANT_TRUE);
  EXPECT_EQ(o.includeQDX, win::VARIANT_TRUE);
}

TEST(EngineOptions, TextsAreCopiesAndOnlyTextsCount) {
  Object b;
  auto set = NewSet();
  Set(set.get(), u"ConfigKeyword", host::Variant(u"DEFAULTS"));
  // A number under a text key does not become "5". The key counts as absent.
  Set(set.get(), u"ServerFolderItemID", host::Variant(int32_t{5}));
  Set(set.get(), u"LastModifiedTime", host::Variant(u"1700000000"));
  PackageOptions o;
  o.serverFolderItemID = u"stale";
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
  EXPECT_EQ(o.configKeyword, host::String(u"DEFAULTS"));
  // An ignored value still resets this field: "stale" is replaced by the empty text.
  EXPECT_TRUE(o.serverFolderItemID.IsEmpty());
  EXPECT_EQ(o.lastModifiedTime, host::String(u"1700000000"));

  // "LastModifiedTime" and "SpatialReference" are left as the caller set them when absent.
  auto empty = NewSet();
  auto factory = Make<host::ISpatialReferenceFactory>(host::CLSID_SpatialReferenceFactory);
  win::ComPtr<host::ISpatialReference> wgs84;
  ASSERT_EQ(factory->CreateSpatialReference(4326, wgs84.put()), win::S_OK);
  // Presets the two fields that have no default, to show that an absent key leaves them alone.
  PackageOptions kept;
  kept.lastModifiedTime = u"kept";
  kept.spatialReference = wgs84;
  ASSERT_EQ(b->GetPropertySetOptions(empty.get(), kept), win::S_OK);
  EXPECT_EQ(kept.lastModifiedTime, host::String(u"kept"));
  EXPECT_EQ(kept.spatialReference.get(), wgs84.get());
}

TEST(EngineOptions, ObjectOptionsNeedAnObjectOfTheirKind) {
  auto factory = Make<host::ISpatialReferenceFactory>(host::CLSID_SpatialReferenceFactory);
  win::ComPtr<host::ISpatialReference> wgs84, utm;
  ASSERT_EQ(factory->CreateSpatialReference(4326, wgs84.put()), win::S_OK);
  ASSERT_EQ(factory->CreateSpatialReference(32633, utm.put()), win::S_OK);
  auto envelope = Make<host::IEnvelope>(host::CLSID_Envelope);
  envelope->PutCoords(1, 2, 3, 4);
  auto strings = Make<host::IStringArray>(host::CLSID_StringArray);
  auto objects = Make<host::IArray>(host::CLSID_Array);

  // A row names the object to store, the field to look at and the object expected there, with null
  // for an empty field. The pointers own nothing; the smart pointers above keep the objects alive
  // while the table is in use.
  struct Case {
    const char* name;
    const char16_t* key;
    win::IUnknown* value;
    std::function<win::IUnknown*(const PackageOptions&)> out;
    win::IUnknown* expected;
  };
  const Case cases[] = {
      {"extent", u"Extent", envelope.get(), [](auto& o) { return (win::IUnknown*)o.extent.get(); }, envelope.get()},
      {"extent that is no geometry", u"Extent", strings.get(), [](auto& o) { return (win::IUnknown*)o.extent.get(); },
       nullptr},
      {"null extent", u"Extent", nullptr, [](auto& o) { return (win::IUnknown*)o.extent.get(); }, nullptr},
      {"user data", u"UserData", strings.get(), [](auto& o) { return (win::IUnknown*)o.userData.get(); },
       strings.get()},
      {"user data of the wrong kind", u"UserData", objects.get(),
       [](auto& o) { return (win::IUnknown*)o.userData.get(); }, nullptr},
      {"spatial reference", u"SpatialReference", utm.get(),
       [](auto& o) { return (win::IUnknown*)o.spatialReference.get(); }, utm.get()},
      // A null object counts as absent: the caller's reference stays.
      {"null spatial reference", u"SpatialReference", nullptr,
       [](auto& o) { return (win::IUnknown*)o.spatialReference.get(); }, wgs84.get()},
      {"spatial reference of the wrong kind", u"SpatialReference", strings.get(),
       [](auto& o) { return (win::IUnknown*)o.spatialReference.get(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object b;
    auto set = NewSet();
    Set(set.get(), c.key, host::Variant(c.value));
    PackageOptions o;
    // Set for every row, so that the last two can be told apart: a null object keeps this
    // reference, while an object of the wrong kind clears it.
    o.spatialReference = wgs84;
    ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
    win::IUnknown* got = c.out(o);
    if (c.expected) {
      // Compare identities.
      win::ComPtr<win::IUnknown> a, e;
      // Stops the test before the next line would call through a null pointer.
      ASSERT_NE(got, nullptr);
      // One object may hand out different pointers for different interfaces. COM promises the same
      // pointer just for IUnknown, so both sides are asked for that before they are compared.
      got->QueryInterface(win::IID_IUnknown, a.put_void());
      c.expected->QueryInterface(win::IID_IUnknown, e.put_void());
      EXPECT_EQ(a.get(), e.get());
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(EngineOptions, BinaryReferencesAreReadOnlyWhenAskedFor) {
  auto objects = Make<host::IArray>(host::CLSID_Array);
  auto paths = Make<host::IStringArray>(host::CLSID_StringArray);
  auto set = NewSet();
  Set(set.get(), u"BinaryReferences", host::Variant(objects.get()));
  Set(set.get(), u"BinaryReferencePaths", host::Variant(paths.get()));
  Object b;
  PackageOptions o;
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o, false), win::S_OK);
  // Both keys are in the set, but the last argument was false, so they are passed over without an
  // error.
  EXPECT_FALSE(o.binaryReferences || o.binaryReferencePaths);
  // The same set and the same options are used again, so the argument alone makes the difference.
  ASSERT_EQ(b->GetPropertySetOptions(set.get(), o, true), win::S_OK);
  EXPECT_TRUE(o.binaryReferences && o.binaryReferencePaths);
}

TEST(EngineOptions, ScalesAreTakenTogetherAndOnlyAsNumbers) {
  struct Case {
    const char* name;
    // A missing optional leaves the key out of the set, whereas an empty Variant stores the key
    // with an empty value. Both cases must leave the scales alone.
    std::optional<host::Variant> min, max;
    bool taken;
    double expectedMin, expectedMax;
  };
  host::Variant text(u"5000");
  host::Variant number8(double{5000}), number4(int32_t{250000});
  // A Variant made without a value serves as the empty one.
  host::Variant empty;
  const Case cases[] = {
      {"both doubles", number8, host::Variant(double{100}), true, 5000, 100},
      {"whole numbers count as their value", number4, host::Variant(int32_t{1000}), true, 250000, 1000},
      {"min without max", number8, std::nullopt, false, 0, 0},
      {"max without min", std::nullopt, number8, false, 0, 0},
      {"a text is no number", text, number8, false, 0, 0},
      {"an empty value is no number", empty, number8, false, 0, 0},
      {"an object is no number", host::Variant(static_cast<win::IUnknown*>(nullptr)), number8, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object b;
    auto set = NewSet();
    if (c.min) Set(set.get(), u"MinScale", *c.min);
    if (c.max) Set(set.get(), u"MaxScale", *c.max);
    PackageOptions o;
    // Two different numbers that no row uses as a scale, so a half-finished or swapped assignment
    // would show.
    o.minScale = -1;
    o.maxScale = -2;
    ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
    // With 5000 and 100 both numbers are taken. With 5000 alone the minimum stays -1, although
    // that value by itself was good. The zeros in such rows are placeholders and are not compared.
    EXPECT_EQ(o.minScale, c.taken ? c.expectedMin : -1);
    EXPECT_EQ(o.maxScale, c.taken ? c.expectedMax : -2);
  }
}

TEST(EngineOptions, VersionsAreCopiedWithTheOldSubReleasesAsOne) {
  // The first row shows the rule: 102 and 103 both become 104, while 3 is kept and sets hasV93.
  // Order and repeats survive, so the copy is 104, 3, 104. A 4 sets hasV10, but 104 does not.
  struct Case {
    std::initializer_list<win::LONG> given;
    std::vector<win::LONG> copied;
    bool hasV93, hasV10;
  };
  const Case cases[] = {
      {{102, 3, 103}, {104, 3, 104}, true, false},
      {{4}, {4}, false, true},
      {{}, {}, false, false},
  };
  for (const Case& c : cases) {
    Object b;
    auto given = Integers(c.given);
    auto set = NewSet();
    Set(set.get(), u"Versions", host::Variant(given.get()));
    PackageOptions o;
    ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
    // Holds for the empty list as well: a list that was given yields a list without elements and
    // not a null pointer.
    ASSERT_TRUE(o.versions);
    // The options must hold their own list, because the caller's array keeps its original numbers.
    EXPECT_NE(o.versions.get(), given.get());
    EXPECT_EQ(ValuesOf(o.versions.get()), c.copied);
    EXPECT_EQ(o.hasV93 == win::VARIANT_TRUE, c.hasV93);
    EXPECT_EQ(o.hasV10 == win::VARIANT_TRUE, c.hasV10);
  }
  // Absent: the caller's list stays, the flags are false.
  Object b;
  auto mine = Integers({5});
  PackageOptions o;
  o.versions = mine;
  // Set beforehand to show that the flag is cleared even though the list is kept.
  o.hasV10 = win::VARIANT_TRUE;
  ASSERT_EQ(b->GetPropertySetOptions(NewSet().get(), o), win::S_OK);
  EXPECT_EQ(o.versions.get(), mine.get());
  EXPECT_EQ(o.hasV10, win::VARIANT_FALSE);
}

TEST(EngineOptions, ConvertComplexLayersFailsTheReadBeforeAnyLaterKey) {
  // A true, a text and an empty value all fail alike: the key's presence is what counts, not its
  // value.
  for (host::Variant value : {host::Variant(true), host::Variant(u"no"), host::Variant()}) {
    Object b;
    auto set = NewSet();
    // This key and the next would both take effect in a successful read, so they reveal how far
    // the failed one got.
    Set(set.get(), u"UseProvidedStagingFolder", Bool(win::VARIANT_TRUE));
    Set(set.get(), u"PackageForMobile", Bool(win::VARIANT_TRUE));
    Set(set.get(), u"ConvertComplexLayers", value);
    PackageOptions o;
    EXPECT_EQ(b->GetPropertySetOptions(set.get(), o), win::E_INVALIDARG);
    EXPECT_EQ(o.packageForMobile, win::VARIANT_FALSE);
    // The packaging object must be unchanged as well, since a value left in this member would
    // apply to later calls.
    EXPECT_FALSE(b->useProvidedStagingFolder);
  }
}

TEST(EngineOptions, UseProvidedStagingFolderNeedsExactlyTrue) {
  // The member's value before and after the read; a missing optional means that the key is not
  // stored.
  struct Case {
    std::optional<host::Variant> value;
    bool before, after;
  };
  const Case cases[] = {
      {Bool(win::VARIANT_TRUE), false, true},
      {Bool(1), true, false},
      {Bool(win::VARIANT_FALSE), true, false},
      {host::Variant(int32_t{-1}), true, true},  // another type leaves the member alone
      {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    Object b;
    // Rows that expect a change start from the opposite value. A stored 1 turns true into false,
    // because this option takes nothing but VARIANT_TRUE as yes, while the flags in PackageOptions
    // keep the 1.
    b->useProvidedStagingFolder = c.before;
    auto set = NewSet();
    if (c.value) Set(set.get(), u"UseProvidedStagingFolder", *c.value);
    PackageOptions o;
    ASSERT_EQ(b->GetPropertySetOptions(set.get(), o), win::S_OK);
    EXPECT_EQ(b->useProvidedStagingFolder, c.after);
  }
}

TEST(EngineOptions, ItemDescriptionOptionsReplaceOnlyWhatIsGivenWithItsType) {
  Object b;
  auto set = NewSet();
  Set(set.get(), u"PackageSummary", host::Variant(u"Summary"));
  // A number where a text belongs: the old tags must stay, and they are not emptied either.
  Set(set.get(), u"PackageTags", host::Variant(int32_t{3}));
  Set(set.get(), u"PackageDescription", host::Variant(u"Description"));
  Set(set.get(), u"PackageCredits", host::Variant(u"Credits"));
  Set(set.get(), u"PackageThumbnailPath", host::Variant(u"/data/thumb.png"));
  Set(set.get(), u"PackageGroupIDs", host::Variant(u"g1,g2"));
  Set(set.get(), u"PackageIsPublic", Bool(win::VARIANT_TRUE));
  // The tags and the access text get old values, one to meet a value of the wrong type and the
  // other a key that is absent.
  host::String summary, tags(u"old tags"), description, credits, thumbnail, groups, access(u"old access");
  win::VARIANT_BOOL isPublic = win::VARIANT_FALSE;
  ASSERT_EQ(b->GetItemDescriptionOptions(set.get(), summary, tags, description, credits, thumbnail, groups, isPublic,
                                         access),
            win::S_OK);
  EXPECT_EQ(summary, host::String(u"Summary"));
  EXPECT_EQ(tags, host::String(u"old tags"));
  EXPECT_EQ(description, host::String(u"Description"));
  EXPECT_EQ(credits, host::String(u"Credits"));
  EXPECT_EQ(thumbnail, host::String(u"/data/thumb.png"));
  EXPECT_EQ(groups, host::String(u"g1,g2"));
  EXPECT_EQ(isPublic, win::VARIANT_TRUE);
  EXPECT_EQ(access, host::String(u"old access"));
  // A null set is refused, as it is by GetPropertySetOptions.
  EXPECT_EQ(b->GetItemDescriptionOptions(nullptr, summary, tags, description, credits, thumbnail, groups, isPublic,
                                         access),
            win::E_INVALIDARG);
}

TEST(EngineOptions, RegistryFallbacksCountOnlyDwordsAndTheirDefaults) {
  using Write = std::function<void()>;
  const char16_t* ppkx = kest::kProjectPackageSettingsKey;
  const char16_t* lpk = kest::kLayerPackageSettingsKey;
  // A row's write function fills the registry, and the layers flag chooses which of the two
  // readers is tried. The release list is compared in order.
  struct Case {
    const char* name;
    bool layers;
    Write write;
    bool save, qdx, schemaOnly;
    std::vector<kest::kestTerrixVersion> versions;
  };
  const Case cases[] = {
      {"no key", false, [] {}, false, true, false, {}},
      {"save 1, enterprise data 2", false,
       [&] {
         SetUserDword(ppkx, u"SaveToTerrixOnline", 1);
         // A 2 turns this option off although its default is on: a stored number other than 1 does
         // not count as yes here.
         SetUserDword(ppkx, u"IncludeQDX", 2);
       },
       true, false, false, {}},
      {"values of another type count as missing", false,
       [&] {
         // Texts count as missing, so both options fall back to their defaults: saving off,
         // enterprise data on. Neither the "1" nor the "0" is looked at.
         SetUserText(ppkx, u"SaveToTerrixOnline", win::REG_SZ, u"1");
         SetUserText(ppkx, u"IncludeQDX", win::REG_SZ, u"0");
       },
       false, true, false, {}},
      {"layers: no key gives no release list", true, [] {}, false, true, false, {}},
      {"layers: an empty key gives release 4", true, [&] { SetUserDword(lpk, u"SaveToTerrixOnline", 0); }, false,
       true, false, {4}},
      {"layers: schema only 5 is off, both releases", true,
       [&] {
         // A 5 is not taken as yes. SupportV10 is not stored and defaults to on, which gives
         // release 4, and SupportV931 adds release 3 after it.
         SetUserDword(lpk, u"SchemaOnlyPackage", 5);
         SetUserDword(lpk, u"SupportV931", 1);
       },
       false, true, false, {4, 3}},
      {"layers: schema only, 9.3 alone", true,
       [&] {
         SetUserDword(lpk, u"SchemaOnlyPackage", 1);
         // An explicit 0 takes release 4 off the list, so 3 stands alone.
         SetUserDword(lpk, u"SupportV10", 0);
         SetUserDword(lpk, u"SupportV931", 1);
       },
       false, true, true, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the row writes its values, otherwise those of the previous row would still
    // be there.
    kest::test::UseFreshRegistry();
    c.write();
    Object b;
    kest::RegistryPackageOptions r = c.layers ? b->GetLayerRegistryOptions() : b->GetProjectRegistryOptions();
    EXPECT_EQ(r.saveToPortal == win::VARIANT_TRUE, c.save);
    EXPECT_EQ(r.includeQDX == win::VARIANT_TRUE, c.qdx);
    EXPECT_EQ(r.schemaOnly == win::VARIANT_TRUE, c.schemaOnly);
    // Without the layer key the list is empty, but once the key exists and says nothing about
    // releases it holds 4.
    EXPECT_EQ(r.versions, c.versions);
  }
}

TEST(EngineOptions, MapRegistryOptionsReadTheMapKey) {
  kest::test::UseFreshRegistry();
  Object b;
  // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so the checks below prove that both results were
  // written.
  win::VARIANT_BOOL save = 7, qdx = 7;
  EXPECT_EQ(b->GetMapRegistryOptions(nullptr, &qdx), win::E_POINTER);
  EXPECT_EQ(b->GetMapRegistryOptions(&save, &qdx), win::S_OK);
  // With nothing stored the defaults apply: saving is off and enterprise data is on.
  EXPECT_EQ(save, win::VARIANT_FALSE);
  EXPECT_EQ(qdx, win::VARIANT_TRUE);
  SetUserDword(kest::kMapPackageSettingsKey, u"SaveToTerrixOnline", 1);
  SetUserDword(kest::kMapPackageSettingsKey, u"IncludeQDX", 0);
  // The project key says the opposite of the map key. The FALSE expected below therefore has to
  // come from the map key.
  SetUserDword(kest::kProjectPackageSettingsKey, u"IncludeQDX", 1);
  EXPECT_EQ(b->GetMapRegistryOptions(&save, &qdx), win::S_OK);
  EXPECT_EQ(save, win::VARIANT_TRUE);
  EXPECT_EQ(qdx, win::VARIANT_FALSE);
}
