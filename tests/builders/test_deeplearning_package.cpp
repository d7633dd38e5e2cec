// The deep-learning package: model files given as a list, where they land in the package, and
// what a list that cannot be copied does.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/gptools/GPTools.h"
#include "host/objects/Hooks.h"
#include "host/objects/picture/Picture.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;

std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

win::ComPtr<host::IStringArray> List(const std::vector<std::u16string>& entries) {
  win::ComPtr<host::IStringArray> list;
  EXPECT_EQ(win::CoCreate(host::CLSID_StringArray, &list), win::S_OK);
  for (const auto& e : entries) list->Add(e.c_str());
  return list;
}

class DeepLearningPackage : public testing::Test {
 protected:
  void SetUp() override {
    kest::test::UseFreshRegistry();
    // A model: its definition, weights in a subfolder, and a second definition beside it.
    WriteText(model / "model.emd",
              R"({"type": "KestModel", "name": "Trees", "files": [{"path": "sub/weights.bin"}, {"path": "labels.txt"}]})");
    WriteText(model / "sub" / "weights.bin", std::string("\x01\x02\x03\x00\x04", 5));
    WriteText(model / "labels.txt", "tree\nbush\n");
  }
  void TearDown() override { win::hooks::ResetAll(); }

  win::HRESULT Package(Object& o, host::IStringArray* files, host::IPropertySet* options,
                       host::ITrackCancel* tracker = nullptr) {
    return o.Interface()->PackageDeepLearning(files, B(package).get(), options, tracker);
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  }

  TempDir out, x, model;
  fs::path package = out / "Trees.dlpk";
  Object b;
  Tracker t;
  std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
};

TEST_F(DeepLearningPackage, TheModelsFilesKeepTheirPlacesBesideTheDefinition) {
  win::ComPtr<host::IStringArray> files;
  ASSERT_EQ(host::ModelDefinition::ListModelFiles(U16(model / "model.emd").c_str(), files.put()), win::S_OK);
  ASSERT_EQ(Package(b, files.get(), NewOptions().get(), t.tracker.get()), win::S_OK);
  ASSERT_TRUE(SevenZipAccepts(package));
  EXPECT_EQ(EntriesOf(out.path()), (std::set<std::string>{"Trees.dlpk"}));
  // No thumbnail file and no picture: a deep-learning package has none.
  EXPECT_EQ(ArchiveFileNames(package), (std::set<std::string>{"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml",
                                                              "model.emd", "sub/weights.bin", "labels.txt"}));
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "sub" / "weights.bin"), ReadFile(model / "sub" / "weights.bin"));
  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");
  EXPECT_EQ(Element(pkinfo, "type"), "Deep Learning Package");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  std::string keywords;
  for (const char* k : {"Deep Learning", "Terrix Desktop", "Dovlin", "Spindrel", "Pelvano", "Toolbox",
                        "Deep Learning Package", "Model", "Sharing", "dlpkx"})
    keywords += std::string("<typekeyword>") + k + "</typekeyword>\n";
  EXPECT_NE(info.find(keywords), std::string::npos) << info;
  EXPECT_EQ(Element(info, "title"), "Trees");
}

TEST_F(DeepLearningPackage, ListsOfModelFiles) {
  struct Case {
    const char* name;
    std::vector<std::u16string> entries;
    win::HRESULT expected;
    std::set<std::string> files;  // besides the item files
  };
  const std::u16string emd = U16(model / "model.emd");
  const Case cases[] = {
      {"empty", {}, win::S_OK, {}},
      {"a backslash between the parts", {emd, u"sub\\weights.bin"}, win::S_OK, {"model.emd", "sub/weights.bin"}},
      {"an existing file later takes the top again", {emd, U16(model / "sub" / "weights.bin")}, win::S_OK,
       {"model.emd", "weights.bin"}},
      // A model missing a file is of no use, wherever the file stands in the list.
      {"a missing file in the middle", {emd, u"sub/missing.bin", u"labels.txt"},
       win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND), {}},
      {"a missing absolute file", {emd, U16(model / "gone.bin")}, win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND),
       {}},
      {"a path out of the package", {emd, u"../../outside.bin"}, win::E_INVALIDARG, {}},
  };
  WriteText(model.path().parent_path() / "outside.bin", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object fresh;
    EXPECT_EQ(Package(fresh, List(c.entries).get(), NewOptions().get()), c.expected);
    if (c.expected != win::S_OK) {
      ExpectNothingLeft();
      continue;
    }
    std::set<std::string> want = c.files;
    want.insert("kestinfo/item.pkinfo");
    want.insert("kestinfo/iteminfo.xml");
    EXPECT_EQ(ArchiveFileNames(package), want);
    fs::remove(package);
  }
}

TEST_F(DeepLearningPackage, ARelativeEntryBeforeAnyFileIsFoundFromTheCurrentFolder) {
  // With no file before it, a relative entry has no base: it names a file from the current
  // folder, and one found there lands at the top like any existing file.
  host::CurrentDirectory keep;
  ASSERT_TRUE(host::CurrentDirectory::Set(U16(model.path()).c_str()));
  ASSERT_EQ(Package(b, List({u"labels.txt"}).get(), NewOptions().get()), win::S_OK);
  EXPECT_TRUE(ArchiveFileNames(package).count("labels.txt"));
  fs::remove(package);
  Object fresh;
  EXPECT_EQ(Package(fresh, List({u"elsewhere/labels.txt"}).get(), NewOptions().get()),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  ExpectNothingLeft();
}

TEST_F(DeepLearningPackage, TheCallersPictureIsTheThumbnail) {
  win::ComPtr<host::IHostPicture> picture;
  ASSERT_EQ(win::CoCreate(host::CLSID_HostPicture, &picture), win::S_OK);
  ASSERT_EQ(picture->Create(16, 9, 0xFF336699u), win::S_OK);
  b->thumbnailPicture = picture;
  ASSERT_EQ(Package(b, List({U16(model / "model.emd")}).get(), NewOptions().get()), win::S_OK);
  EXPECT_TRUE(ArchiveFileNames(package).count("kestinfo/thumbnail/thumbnail.png"));
}

TEST_F(DeepLearningPackage, FailuresAndStops) {
  auto files = List({U16(model / "model.emd")});
  EXPECT_EQ(b.Interface()->PackageDeepLearning(nullptr, B(package).get(), NewOptions().get(), nullptr),
            win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageDeepLearning(files.get(), B(package).get(), nullptr, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageDeepLearning(NewOptions().get(), B(package).get(), NewOptions().get(), nullptr),
            win::E_INVALIDARG);
  host::hooks::FailNthCall("GeoprocessingUtil.CopyFiles", 1, win::E_ACCESSDENIED);
  EXPECT_EQ(Package(b, files.get(), NewOptions().get()), win::E_ACCESSDENIED);
  ExpectNothingLeft();
  win::hooks::ResetAll();

  int stops = 0;
  for (int k = 1; k < 100; ++k) {
    Object fresh;
    Tracker stopping;
    stopping.tracker->StopAtQuestion(k);
    win::HRESULT hr = Package(fresh, files.get(), NewOptions().get(), stopping.tracker.get());
    if (hr == win::S_OK) break;
    SCOPED_TRACE(k);
    ASSERT_EQ(hr, win::E_ABORT);
    ExpectNothingLeft();
    ++stops;
  }
  EXPECT_GE(stops, 4);
  EXPECT_LT(stops, 99);
}

}  // namespace
