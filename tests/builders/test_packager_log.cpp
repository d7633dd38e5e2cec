// The packager log of a successful project package, line for line. The log is switched on once
// per process, at its first line: this program holds this one test.

#include <gtest/gtest.h>

#include <sstream>

#include "engine/PackagerLog.h"
#include "engine/Settings.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;

TEST(PackagerLog, ASuccessfulProjectPackageWritesExactlyItsLines) {
  SetUserDword(kest::kPackagerSettingsKey, u"DebugLog", 1);
  kest::test::TempDir out;
  const fs::path package = out / "City.ppkx";
  Object b;
  Tracker t;
  ASSERT_EQ(b.Interface()->PackageProject(B(SamplesDir() / "City" / "City.tprx").get(), B(package).get(),
                                          NewOptions().get(), t.tracker.get()),
            win::S_OK);

  const std::string log = kest::test::ReadFile(fs::path(kest::PackagerLogPath().ToUtf8()));
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r') << line;  // CR LF
    lines.push_back(line.substr(0, line.size() - 1));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Got property set options",
                       "****Beging Project Package****",
                       package.string(),
                       "Created stage location",
                       "Ready to consolidate data",
                       "Finished data consolidation",
                       "Done making pkinfo, kestinfo.xml and thumbnail",
                       "Package Compressed",
                       "Stage location deleted",
                       "****Finished Project Package****",
                   }));
}

}  // namespace
