// Several maps consolidated at once: empty entries of the list, the six capability flags the call
// reports (from the maps, or as a test sets them), and the out-flags a caller leaves out.

#include <gtest/gtest.h>

#include <array>

#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/testhooks.h"
#include "tests/host/test_documents_support.h"

namespace {

namespace fs = std::filesystem;
using kest::test::TempDir;
using kest::test::U16;
using win::VARIANT_BOOL;

constexpr VARIANT_BOOL T = win::VARIANT_TRUE, F = win::VARIANT_FALSE;

class ConsolidationMaps : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::CopySample(dir.path());
    host::ClearRecordedConsolidations();
  }
  void TearDown() override {
    host::SetMapCapabilities(std::nullopt);
    win::hooks::ResetAll();
  }

  // The six flags (1 first) of one call over the maps into stage; the result in *hr.
  std::array<VARIANT_BOOL, 6> Run(host::IStringArray* maps, const fs::path& stage, win::HRESULT* hr) {
    std::array<VARIANT_BOOL, 6> caps = {T, T, T, T, T, T};
    host::ConsolidateProjectClass c;
    *hr = c.ConsolidateMaps(maps, T, T, U16(stage).c_str(), nullptr, F, F, F, F, F, F, F, F, F, F, u"", nullptr,
                            nullptr, nullptr, u"ALL", &caps[0], &caps[1], &caps[2], &caps[3], &caps[4], &caps[5]);
    return caps;
  }

  TempDir dir;
  std::u16string downtown = U16(dir / "City" / "Downtown.mapx");
};

TEST_F(ConsolidationMaps, EmptyEntriesArePassedOverAndTheFlagsTellWhatTheMapsHold) {
  win::HRESULT hr = win::E_FAIL;
  auto caps = Run(kest::test::StringArray({u"", downtown, u""}).get(), dir / "stage", &hr);
  ASSERT_EQ(hr, win::S_OK);
  EXPECT_TRUE(fs::exists(dir / "stage" / "p30" / "Downtown.mapx"));
  // vector, raster, a table, no group, no scene, a geodatabase's layer.
  EXPECT_EQ(caps, (std::array<VARIANT_BOOL, 6>{T, T, T, F, F, T}));
  // The call is recorded as it was made.
  EXPECT_EQ(host::RecordedConsolidations().back().inputs, (std::vector<std::u16string>{u"", downtown, u""}));

  // The mobile layout's geodatabase is named after the first map given.
  host::ConsolidateProjectClass c;
  ASSERT_EQ(c.ConsolidateMaps(kest::test::StringArray({u"", downtown}).get(), T, T, U16(dir / "mobile").c_str(),
                              nullptr, F, F, F, F, F, F, F, F, F, F, u"OLM:READONLY", nullptr, nullptr, nullptr, u"ALL",
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            win::S_OK);
  EXPECT_TRUE(fs::exists(dir / "mobile" / "Downtown.geodatabase"));
}

TEST_F(ConsolidationMaps, ATestSetsTheFlagsAndAFailureReportsNone) {
  host::SetMapCapabilities(std::array<bool, 6>{false, true, false, false, true, false});
  win::HRESULT hr = win::E_FAIL;
  auto maps = kest::test::StringArray({downtown});
  EXPECT_EQ(Run(maps.get(), dir / "one", &hr), (std::array<VARIANT_BOOL, 6>{F, T, F, F, T, F}));
  EXPECT_EQ(hr, win::S_OK);
  // A failure reports no flag, whatever is set.
  EXPECT_EQ(Run(kest::test::StringArray({downtown, U16(dir / "missing.mapx")}).get(), dir / "two", &hr),
            (std::array<VARIANT_BOOL, 6>{F, F, F, F, F, F}));
  EXPECT_EQ(hr, win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  host::SetMapCapabilities(std::nullopt);
  EXPECT_EQ(Run(maps.get(), dir / "three", &hr), (std::array<VARIANT_BOOL, 6>{T, T, T, F, F, T}));
}

}  // namespace
