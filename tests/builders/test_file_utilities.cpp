// The builders' shared file and folder routines, on small trees made at run time.

#include <gtest/gtest.h>

#include "engine/FileUtilities.h"
#include "engine/LayerFiles.h"
#include "host/baldrin/BString.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::TempDir;

// The cases place the range at 300 to 370 with both ends included: 299 and 371 are out, 300 and
// 370 are in. One code in range is enough, so {100, 300} passes, and a list that is empty or null
// counts as asking for the current generation.
TEST(FileUtilities, AnyVersionInRangeTellsWhetherTheCurrentGenerationIsAskedFor) {
  struct Case {
    std::vector<win::LONG> codes;
    bool expected;
  };
  const Case cases[] = {
      {{}, true},          {{100, 101}, false}, {{100, 300}, true}, {{370}, true},  {{299}, false},
      {{371}, false},      {{4, 3}, false},     {{300}, true},      {{4, 369}, true},
  };
  EXPECT_TRUE(kest::AnyVersionInRange(nullptr));
  for (const Case& c : cases) {
    win::ComPtr<host::IIntegerArray> list = Releases({});
    for (win::LONG code : c.codes) list->Add(code);
    SCOPED_TRACE(testing::PrintToString(c.codes));
    EXPECT_EQ(kest::AnyVersionInRange(list.get()), c.expected);
  }
}

TEST(FileUtilities, MakeUniqueDirectoryNameCountsOnFromNPastExistingFolders) {
  TempDir dir;
  fs::create_directories(dir / "Map");
  fs::create_directories(dir / "Map1");
  WriteText(dir / "Map3", "a file does not count");

  host::BString path(U16(dir / "Map"));
  // The function may put another BSTR in place of the one it is given, so the BString gives up its
  // string here and the test frees whatever the variable holds afterwards.
  win::BSTR text = path.Detach();
  // Counting starts at 1: Map1 exists as a folder, Map2 does not, so Map2 is the answer.
  kest::MakeUniqueDirectoryName(text, 1);
  EXPECT_EQ(std::u16string(text), U16(dir / "Map2"));
  win::SysFreeString(text);

  // Numbers continue from the caller's own start; a file of that name is free to use.
  fs::create_directories(dir / "Map2");
  text = host::BString(U16(dir / "Map")).Detach();
  // Map2 has been created by now, so the count goes on to 3. Map3 exists, but as a file, and is
  // therefore taken as free.
  kest::MakeUniqueDirectoryName(text, 2);
  EXPECT_EQ(std::u16string(text), U16(dir / "Map3"));
  win::SysFreeString(text);

  // A path that is no existing folder stays as it is (the same BSTR).
  for (const fs::path& p : {dir / "Absent", dir / "Map3"}) {
    win::BSTR same = host::BString(U16(p)).Detach();
    // Kept for comparing addresses: equal text could also be a new string, an equal pointer
    // cannot.
    win::BSTR before = same;
    kest::MakeUniqueDirectoryName(same, 1);
    EXPECT_EQ(same, before);
    win::SysFreeString(same);
  }
}

TEST(FileUtilities, FindFileRecursiveMatchesTheLastExtensionIgnoringCaseDepthFirst) {
  TempDir dir;
  // The folder b is searched before z.MSD is looked at, so the deeper file is found first.
  // c.msd.bak lies between the two and is passed over because its last extension is .bak.
  WriteText(dir / "b" / "deep" / "a.msd", "");
  WriteText(dir / "c.msd.bak", "");
  WriteText(dir / "z.MSD", "");

  host::String found(u"untouched");
  ASSERT_TRUE(kest::FindFileRecursive(dir.u16().c_str(), u".MSD", found));
  // Listing order is by name: the folder "b" comes before "z.MSD".
  EXPECT_EQ(found.u16(), U16(dir / "b" / "deep" / "a.msd"));

  // Known text shows that a search without a hit does not write to the output.
  found = u"untouched";
  EXPECT_FALSE(kest::FindFileRecursive(dir.u16().c_str(), u".mapx", found));
  EXPECT_EQ(found.u16(), u"untouched");
  // A start folder that does not exist is simply a search without a hit.
  EXPECT_FALSE(kest::FindFileRecursive(U16(dir / "missing").c_str(), u".msd", found));
}

TEST(FileUtilities, WriteSafeArrayToFileWritesEveryByteOfTheData) {
  TempDir dir;
  // The length is given because the data contains a zero byte; without it the string would end
  // after "PNG" and hold 3 bytes instead of 10.
  const std::string bytes = std::string("PNG\0\x01\x02tail", 10);
  win::SAFEARRAY* array = win::SafeArrayCreateVector(win::VT_UI1, 0, static_cast<win::ULONG>(bytes.size()));
  void* data = nullptr;
  // Access locks the array until it is given back below; a locked array can be neither resized nor
  // destroyed.
  ASSERT_EQ(win::SafeArrayAccessData(array, &data), win::S_OK);
  std::memcpy(data, bytes.data(), bytes.size());
  win::SafeArrayUnaccessData(array);

  const fs::path file = dir / "image.png";
  // The old content is longer than the 10 new bytes, so a file that was overwritten but not cut
  // off would show a tail.
  WriteText(file, "an older, longer content that must go");
  ASSERT_TRUE(kest::WriteSafeArrayToFile(array, host::String(U16(file))));
  EXPECT_EQ(kest::test::ReadFile(file), bytes);

  // Elements wider than a byte are written whole.
  win::SAFEARRAY* words = win::SafeArrayCreateVector(win::VT_I4, 0, 2);
  ASSERT_TRUE(kest::WriteSafeArrayToFile(words, host::String(U16(dir / "words.bin"))));
  // Two VT_I4 elements of 4 bytes each make 8 bytes; writing the element count would leave 2.
  EXPECT_EQ(fs::file_size(dir / "words.bin"), 8u);

  // No array, no folder to write in and a failing write are all reported as false.
  EXPECT_FALSE(kest::WriteSafeArrayToFile(nullptr, host::String(U16(dir / "none.bin"))));
  EXPECT_FALSE(kest::WriteSafeArrayToFile(array, host::String(U16(dir / "no-folder" / "x.bin"))));
  win::hooks::FailNthCall("WriteFile", 1, win::ERROR_DISK_FULL);
  EXPECT_FALSE(kest::WriteSafeArrayToFile(array, host::String(U16(dir / "full.bin"))));
  win::hooks::ResetAll();
  // Writing does not take over the arrays, so the test destroys them, and does so after their last
  // use.
  win::SafeArrayDestroy(array);
  win::SafeArrayDestroy(words);
}

// The sizes are different powers of ten, so the digits of the sum tell which files were counted.
// With info files it is 110110: the 1000 of sub/y.INFO is missing because info files count at the
// top only, and the 7 of the geodatabase because its kind is not counted.
TEST(FileUtilities, SumMobileContentSizeCountsInfoFilesAtTheTopOnly) {
  TempDir dir;
  WriteText(dir / "x.info", std::string(10, 'i'));
  WriteText(dir / "a.mmap", std::string(100, 'm'));
  WriteText(dir / "sub" / "y.INFO", std::string(1000, 'i'));
  WriteText(dir / "sub" / "b.MMAP", std::string(10000, 'm'));
  WriteText(dir / "sub" / "deeper" / "c.mscene", std::string(100000, 's'));
  WriteText(dir / "other.geodatabase", std::string(7, 'g'));

  uint64_t total = 12345;  // not added to: the sum replaces it
  kest::SumMobileContentSize(dir.u16().c_str(), true, total);
  EXPECT_EQ(total, 10u + 100 + 10000 + 100000);
  // The total still holds 110110 from the first call and must become 110100, without the 10 of
  // x.info.
  kest::SumMobileContentSize(dir.u16().c_str(), false, total);
  EXPECT_EQ(total, 100u + 10000 + 100000);
}

// The tree has two levels of groups: Top holds Inner and C, and Inner holds A and B. A walk that
// stopped at the direct children would reach C alone.
TEST(FileUtilities, SetDataLayerFolderRecursiveReachesEveryDataLayerOfTheTree) {
  TempDir dir;
  WriteLayerFile(dir / "t.lyrx", {"kest:layer/top"},
                 "[" + GroupDefinition("kest:layer/top", "Top", {"kest:layer/inner", "kest:layer/c"}) + ", " +
                     GroupDefinition("kest:layer/inner", "Inner", {"kest:layer/a", "kest:layer/b"}) + ", " +
                     FeatureDefinition("kest:layer/a", "A", "a.csv") + ", " +
                     FeatureDefinition("kest:layer/b", "B", "b.csv") + ", " +
                     FeatureDefinition("kest:layer/c", "C", "c.csv") + "]");
  win::ComPtr<host::IArray> layers, all;
  ASSERT_EQ(kest::LoadLayerFileDefinitions(host::String(U16(dir / "t.lyrx")), layers.put(), all.put(), nullptr,
                                           nullptr, false, nullptr, nullptr, nullptr),
            win::S_OK);
  win::ComPtr<win::IUnknown> top;
  ASSERT_EQ(layers->get_Element(0, top.put()), win::S_OK);
  host::BString folder(u"/stage/p30");
  // Only the top layer is passed in; the other layers have to be reached through their groups.
  kest::SetDataLayerFolderRecursive(top.As<host::IMELayer>().get(), folder.get());

  win::LONG n = 0;
  all->get_Count(&n);
  int dataLayers = 0;
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<win::IUnknown> e;
    all->get_Element(i, e.put());
    // The flat array also holds the two groups, which do not count as data layers and are passed
    // over.
    if (auto data = e.As<host::IDataLayer>()) {
      host::BString got;
      data->get_DataFolder(got.put());
      EXPECT_EQ(got.ToString().u16(), u"/stage/p30");
      ++dataLayers;
    }
  }
  // Without this count the loop would also pass if it found no data layer at all.
  EXPECT_EQ(dataLayers, 3);
  kest::SetDataLayerFolderRecursive(nullptr, folder.get());  // nothing to do, no crash
}

}  // namespace
