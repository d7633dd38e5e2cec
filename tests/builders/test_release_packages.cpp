// Project packages for older releases, as a user opens them: the package unpacked with 7z alone,
// every document of every release folder opened with the host's document objects, every
// reference it holds found inside the package, and the data there once for all releases.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/PackageReferences.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// The sample, its project also naming its map document and its layer file, so that every kind
// of document is re-saved into the release folders.
fs::path ProjectNamingEveryDocument(const fs::path& folder) {
  const fs::path project = CopySample(folder);
  nlohmann::json json = nlohmann::json::parse(ReadFile(project));
  json["items"].push_back({{"type", "Map"}, {"name", "Downtown file"}, {"path", "Downtown.mapx"}});
  json["items"].push_back({{"type", "Layer"}, {"name", "Transit file"}, {"path", "Transit.lyrx"}});
  WriteText(project, json.dump(2));
  return project;
}

std::vector<fs::path> FilesBelow(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

TEST(ReleasePackages, EveryReleaseFolderOpensWithAllItsReferencesInsideThePackage) {
  struct Case {
    std::vector<win::LONG> releases;
    std::set<std::string> folders;
  };
  const Case cases[] = {
      {{4}, {"v10"}},          {{101}, {"p11"}},       {{102}, {"p12"}},        {{200}, {"p20"}},
      {{300}, {"p30"}},        {{4, 370}, {"p30", "v10"}}, {{102, 103}, {"p12"}}, {{4, 4}, {"v10"}},
  };
  TempDir dir;
  const fs::path project = ProjectNamingEveryDocument(dir.path());
  const fs::path script = project.parent_path() / "toolboxes" / "scripts" / "buffer.py";
  const std::vector<fs::path> sampleData = FilesBelow(dir / "data");
  ASSERT_EQ(sampleData.size(), 6u);

  for (bool toolboxes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.releases) + (toolboxes ? " with toolboxes" : ""));
      auto options = NewOptions();
      win::ComPtr<host::IIntegerArray> list = Releases({});
      for (win::LONG code : c.releases) list->Add(code);
      SetObject(options.get(), u"Versions", list.get());
      SetBool(options.get(), u"IncludeToolboxes", toolboxes ? win::VARIANT_TRUE : win::VARIANT_FALSE);
      TempDir out, x;
      const fs::path package = out / "City.ppkx";
      Object b;
      ASSERT_EQ(b.Interface()->PackageProject(B(project).get(), B(package).get(), options.get(), nullptr), win::S_OK);
      ASSERT_TRUE(ExtractArchive(package, x.path()));

      std::set<std::string> folders = EntriesOf(x.path());
      folders.erase("commondata");
      folders.erase("kestinfo");
      EXPECT_EQ(folders, c.folders);

      for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        int projects = 0, dataSources = 0;
        bool defaultToolbox = false;
        for (const fs::path& file : FilesBelow(x / folder)) {
          if (!kest::test::IsPackageDocument(file)) continue;
          SCOPED_TRACE(file.lexically_relative(x.path()).string());
          std::vector<kest::test::DocumentReference> references;
          ASSERT_TRUE(kest::test::ReadDocumentReferences(file, &references));
          for (const auto& r : references) {
            EXPECT_TRUE(kest::test::LiesInside(r.path, x.path())) << r.what << ": " << r.path;
            if (file.extension() == ".tprx" && r.what.rfind("data source", 0) == 0) ++dataSources;
            if (r.what == "default toolbox") defaultToolbox = true;
          }
          if (file.extension() == ".tprx") ++projects;
        }
        EXPECT_EQ(projects, 1);
        EXPECT_EQ(dataSources, 7);  // every layer and table of the project that draws from data
        EXPECT_EQ(defaultToolbox, toolboxes);
      }

      // The sample's data, byte for byte, once in the whole package: the release folders share it.
      std::map<std::string, int> copies;
      for (const fs::path& file : FilesBelow(x.path())) ++copies[ReadFile(file)];
      for (const fs::path& source : sampleData) EXPECT_EQ(copies[ReadFile(source)], 1) << source;
      EXPECT_EQ(copies[ReadFile(script)], toolboxes ? 1 : 0);
    }
  }
}

}  // namespace
