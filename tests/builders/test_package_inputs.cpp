// Every builder refuses a package path (or, for an offline map, a result folder) that would
// replace a file the build reads, before it writes anything: the input itself and what the input
// refers to.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "host/documents/Documents.h"
#include "host/gptools/GPTools.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

// Keys are paths relative to root with forward slashes, and a file's value is its bytes. A folder
// gets "/" as its value, so a newly made empty folder shows up in a comparison just as a changed
// file does.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).generic_string()] = e.is_regular_file() ? ReadFile(e.path()) : "/";
  return out;
}

// The paths go in first, then the texts of more exactly as given, which lets a test pass a
// relative entry that is not joined to the copy. A failed creation is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
win::ComPtr<host::IStringArray> List(const std::vector<fs::path>& paths, const std::vector<std::u16string>& more = {}) {
  win::ComPtr<host::IStringArray> list;
  EXPECT_EQ(win::CoCreate(host::CLSID_StringArray, &list), win::S_OK);
  for (const fs::path& p : paths) list->Add(U16(p).c_str());
  for (const std::u16string& p : more) list->Add(p.c_str());
  return list;
}

class PackageInputs : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    // The targets below are the sample's own files, so the test works on a private copy: a builder
    // that failed to refuse would damage the copy and not the sample.
    CopySample(copy.path());
    WriteText(model / "model.emd", R"({"type": "KestModel", "name": "Trees", "files": [{"path": "sub/weights.bin"}]})");
    WriteText(model / "sub" / "weights.bin", "weights");
  }
  void TearDown() override { win::hooks::ResetAll(); }

  // Must stay ahead of city, data and model: members are initialised in declaration order, and
  // those three are built from this path.
  TempDir copy;
  fs::path city = copy / "City";
  fs::path data = copy / "data";
  fs::path model = copy / "model";
};

}  // namespace

TEST_F(PackageInputs, EveryBuilderRefusesToWriteOverWhatItReads) {
  using Build = std::function<win::HRESULT(kest::IBundlewright*, const fs::path& target)>;
  const fs::path map = city / "Downtown.mapx";
  const fs::path loc = city / "locators" / "Streets" / "Streets.loc";
  const fs::path toolbox = city / "toolboxes" / "CityTools.ttbx";
  // The raw pointers come from temporaries that live until the end of the full expression, so they
  // stay valid for the whole call.
  const Build packageMap = [&](kest::IBundlewright* b, const fs::path& target) {
    return b->PackageMap(B(map).get(), B(target).get(), NewOptions().get(), nullptr);
  };
  const Build packageLocator = [&](kest::IBundlewright* b, const fs::path& target) {
    win::ComPtr<host::ILocatorName> name;
    EXPECT_EQ(win::CoCreate(host::CLSID_LocatorName, &name), win::S_OK);
    name->put_Path(U16(loc).c_str());
    return b->PackageLocator(name.get(), B(target).get(), NewOptions().get(), nullptr);
  };
  const Build packageTask = [&](kest::IBundlewright* b, const fs::path& target) {
    win::ComPtr<host::IGPToolbox> box;
    EXPECT_EQ(win::CoCreate(host::CLSID_GPToolbox, &box), win::S_OK);
    box->put_PathName(U16(toolbox).c_str());
    return b->PackageTask(box.get(), B(target).get(), NewOptions().get(), nullptr);
  };
  const Build packageModel = [&](kest::IBundlewright* b, const fs::path& target) {
    return b->PackageDeepLearning(List({model / "model.emd"}, {u"sub/weights.bin"}).get(), B(target).get(),
                                  NewOptions().get(), nullptr);
  };
  // The offline map's result is the folder named after the first map, inside the output folder.
  const Build offlineMap = [&](kest::IBundlewright* b, const fs::path& output) {
    // With output City/offline the input is City/offline/Downtown/Downtown.mapx, so the result
    // folder City/offline/Downtown already holds the map to be read.
    return b->CreateOfflineMap(List({output / "Downtown" / "Downtown.mapx"}).get(), B(output).get(),
                               NewOptions().get(), nullptr);
  };
  struct Case {
    const char* name;
    Build build;
    fs::path target;
  };
  const Case cases[] = {
      {"map: the map", packageMap, map},
      {"map: its data", packageMap, data / "roads.geojson"},
      {"locator: its document", packageLocator, loc},
      {"locator: its index", packageLocator, loc.parent_path() / "Streets.lox"},
      {"geoprocessing: the toolbox", packageTask, toolbox},
      {"geoprocessing: a script of it", packageTask, city / "toolboxes" / "scripts" / "buffer.py"},
      {"deep learning: a file listed relative to the model", packageModel, model / "sub" / "weights.bin"},
      {"offline map: a result folder holding the map", offlineMap, copy / "City" / "offline"},
  };
  // The map has to lie in the result folder before the snapshot is taken, or this copy would
  // itself count as a change.
  fs::create_directories(city / "offline" / "Downtown");
  fs::copy_file(map, city / "offline" / "Downtown" / "Downtown.mapx");
  // One snapshot of the whole copy serves all cases, because a refused build may change nothing.
  // It covers more than the target, so a stray staging folder beside it is noticed too.
  const auto before = Snapshot(copy.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object b;
    EXPECT_EQ(c.build(b.Interface(), c.target), win::E_INVALIDARG);
    EXPECT_EQ(Snapshot(copy.path()), before);
  }
}
