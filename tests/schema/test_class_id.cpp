// The road of the layer package builder: the schema package manager created by class id through
// the registry from the built system library, handed its layers through a layer enumerator that
// holds no references of its own, and called once per release folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "kestGeoprocessing.h"
#include "module/SimpleEnumerator.h"
#include "platform/com.h"
#include "platform/system.h"
#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::schema_test;
using kest::test::TempDir;

TEST(ClassId, TheManagerMadeThroughTheRegistryWritesAndReadsAPackagePerRelease) {
  {
    win::HMODULE library = win::LoadLibraryW(U16(kest::test::BuildLibDir() / "libkestGeoprocessing.so").c_str());
    ASSERT_NE(library, nullptr);
    auto enter = reinterpret_cast<kest::DllRegisterServerFn>(win::GetProcAddress(library, kest::kRegisterServerEntry));
    ASSERT_TRUE(enter);
    ASSERT_EQ(enter(), win::S_OK);
    win::FreeLibrary(library);
  }
  TempDir source, out;
  MakeCityGeodatabase(source.path());
  const Layers layers = CityLayers(source.path());

  ComPtr<kest::IFeatureDefinitionPackageManagerX> manager;
  ASSERT_EQ(win::CoCreateInstance(kest::CLSID_FeatureDefinitionPackageManagerX, nullptr, win::CLSCTX_ALL,
                                  kest::IID_IFeatureDefinitionPackageManagerX, manager.put_void()),
            win::S_OK);
  // The builder keeps its own references on the layers.
  kest::BaseArray<host::IMELayer*> list;
  for (const auto& l : layers) list.Add(l.get());
  ComPtr<host::IEnumMELayer> enumerator;
  ASSERT_EQ(kest::LayerEnumerator::Create(list, false, enumerator.put()), win::S_OK);

  struct Release {
    kest::kestTerrixVersion code;
    const char* folder;
  } releases[] = {{370, "p30"}, {8, "v105"}, {101, "p11"}};
  for (const Release& r : releases) {
    SCOPED_TRACE(r.folder);
    const fs::path folder = out / r.folder;
    fs::create_directories(folder);
    host::BString path(U16(folder));
    ASSERT_EQ(manager->CreateFeatureDefinitionPackage(path.get(), enumerator.get(), nullptr, nullptr, nullptr, nullptr,
                                                      win::VARIANT_FALSE, r.code, nullptr, nullptr, nullptr),
              win::S_OK);
    EXPECT_TRUE(fs::is_regular_file(folder / "Connection.lut"));
    // The layer files carry the document version of their release.
    for (const char* file : {"Roads.lyrx", "GSLayers/Transport.lyrx"})
      EXPECT_EQ(nlohmann::json::parse(ReadText(folder / file)).at("version").get<std::string>(),
                host::XmlNamespaceUtil::GetJSONDocumentVersion(r.code).ToUtf8())
          << file;
  }

  TempDir target;
  MakeGeodatabase(target / "T.gdb", {});
  auto workspace = OpenWorkspace(target / "T.gdb");
  host::BString index(U16(out / "p30" / "Connection.lut"));
  ComPtr<host::IEnumMELayer> rebuilt;
  ComPtr<host::IArray> references;
  ComPtr<host::IStringArray> paths;
  ASSERT_EQ(manager->ExtractFeatureDefinitionPackage(index.get(), workspace.get(), nullptr, references.put(),
                                                     paths.put(), rebuilt.put()),
            win::S_OK);
  const Layers back = Drain(rebuilt.get());
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(NameOf(back[0].get()), "Transport");
  EXPECT_EQ(fs::path(SourceOf(back[1].get()).workspace), target / "T.gdb");
}

}  // namespace
