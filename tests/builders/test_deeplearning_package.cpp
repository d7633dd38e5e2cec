// The deep-learning package: model files given as a list, where they land in the package, and
// what a list that cannot be copied does.

#include <gtest/gtest.h>

#include "builders/TaskPackage.h"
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

// Returns the text of the first element of that name, whose tag must carry no attributes. For
// "type" the text starts 6 characters after the "<", past "<type>". A missing element and an empty
// one both give "".
std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// Keeps the order of the entries, which matters: a relative entry is resolved against the existing
// file listed before it.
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
    // The length is given because the data holds a zero byte; built from the bare literal, the
    // string would end after three bytes.
    WriteText(model / "sub" / "weights.bin", std::string("\x01\x02\x03\x00\x04", 5));
    WriteText(model / "labels.txt", "tree\nbush\n");
  }
  // Runs even when a failed ASSERT has ended the test early, so an armed failure cannot reach the
  // next test.
  void TearDown() override { win::hooks::ResetAll(); }

  // Takes the object as a parameter so that a loop can use a fresh one for each round, while other
  // tests share b.
  win::HRESULT Package(Object& o, host::IStringArray* files, host::IPropertySet* options,
                       host::ITrackCancel* tracker = nullptr) {
    return o.Interface()->PackageDeepLearning(files, B(package).get(), options, tracker);
  }

  // Asserts that a failed call left neither a package nor a staging folder. It expects the output
  // folder to be empty, so it cannot follow a successful call unless that package has been
  // removed. The temp folder is compared by the names of its direct entries.
  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(fs::path(kest::test::U8(win::TempFolder()))), tempBefore);
  }

  // Members are initialized in the order they are declared, so out has to stay above package,
  // which is built from it.
  TempDir out, x, model;
  fs::path package = out / "Trees.dlpk";
  Object b;
  Tracker t;
  // Taken last, after the temporary folders, the object and the tracker exist, so that anything
  // these put in the temp folder counts as present before the test. Moved higher up, it could make
  // them look like leftovers.
  std::set<std::string> tempBefore = EntriesOf(fs::path(kest::test::U8(win::TempFolder())));
};

TEST_F(DeepLearningPackage, TheModelsFilesKeepTheirPlacesBesideTheDefinition) {
  win::ComPtr<host::IStringArray> files;
  // The list comes from the definition's own "files" entries, so this test covers the way from
  // reading a model to packaging it.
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

// Runs the planning step by itself, with a lookup in a fixed set in place of the disk, so paths
// such as /m/model.emd need not exist.
TEST(ModelCopyPlan, WhereEachEntryLandsOrWhyTheListIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::u16string> entries;
    win::HRESULT expected;
    std::vector<std::pair<std::u16string, std::u16string>> plan;  // source, folder in the stage
  };
  // Which paths name existing files, for the plan alone: it looks at nothing else.
  const std::set<std::u16string> files = {u"/m/model.emd", u"/m/weights.bin", u"/n/other.emd", u"/n/MODEL.emd",
                                          u"/n/a.bin", u"/m/a.bin"};
  // An entry that exists as given goes to the top of the package, and its folder becomes the base
  // for later relative entries. So /m/model.emd lands in "" and sets the base /m/, after which
  // sub/weights.bin becomes /m/sub/weights.bin in "sub/". The plan does not ask whether that
  // joined file exists. Targets are compared without regard to case: /n/MODEL.emd collides with
  // model.emd and the list is refused, whereas the same source listed twice is merely dropped.
  const Case cases[] = {
      {"a definition, then weights below it", {u"/m/model.emd", u"sub/weights.bin"}, win::S_OK,
       {{u"/m/model.emd", u""}, {u"/m/sub/weights.bin", u"sub/"}}},
      {"nested folders", {u"/m/model.emd", u"a/b/c.bin"}, win::S_OK, {{u"/m/model.emd", u""}, {u"/m/a/b/c.bin", u"a/b/"}}},
      {"backslashes between the parts", {u"/m/model.emd", u"a\\b\\c.bin"}, win::S_OK,
       {{u"/m/model.emd", u""}, {u"/m/a/b/c.bin", u"a/b/"}}},
      {"empty and current-folder parts", {u"/m/model.emd", u"./a//c.bin"}, win::S_OK,
       {{u"/m/model.emd", u""}, {u"/m/a/c.bin", u"a/"}}},
      {"a later existing file is the base of what follows", {u"/m/model.emd", u"/n/other.emd", u"w.bin"}, win::S_OK,
       {{u"/m/model.emd", u""}, {u"/n/other.emd", u""}, {u"/n/w.bin", u""}}},
      {"an existing file in a folder of the base goes to the top", {u"/m/model.emd", u"/m/weights.bin"}, win::S_OK,
       {{u"/m/model.emd", u""}, {u"/m/weights.bin", u""}}},
      {"the same file twice is copied once", {u"/m/model.emd", u"weights.bin", u"/m/weights.bin"}, win::S_OK,
       {{u"/m/model.emd", u""}, {u"/m/weights.bin", u""}}},
      {"nothing", {}, win::S_OK, {}},
      {"a climb out of the package", {u"/m/model.emd", u"..\\evil.bin"}, win::E_INVALIDARG, {}},
      {"a climb through a folder", {u"/m/model.emd", u"sub/../../evil.bin"}, win::E_INVALIDARG, {}},
      {"a missing absolute file", {u"/m/model.emd", u"/m/gone.bin"}, win::E_INVALIDARG, {}},
      {"a drive", {u"/m/model.emd", u"C:\\x\\y.bin"}, win::E_INVALIDARG, {}},
      {"a folder, no file", {u"/m/model.emd", u"sub/"}, win::E_INVALIDARG, {}},
      {"an empty entry", {u"/m/model.emd", u""}, win::E_INVALIDARG, {}},
      {"a relative entry before any file", {u"weights.bin", u"/m/model.emd"}, win::E_INVALIDARG, {}},
      {"two files of one name", {u"/m/model.emd", u"/n/MODEL.emd"}, win::E_INVALIDARG, {}},
      {"a relative entry onto another file's name", {u"/m/a.bin", u"/n/other.emd", u"a.bin"}, win::E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<host::String> entries(c.entries.begin(), c.entries.end());
    std::vector<kest::ModelCopy> plan;
    EXPECT_EQ(kest::PlanModelCopies(entries, [&](const host::String& p) { return files.count(p.u16()) > 0; }, &plan),
              c.expected);
    // A refused list has no expected plan, so whatever the output vector holds after a failure is
    // left unchecked.
    if (c.expected != win::S_OK) continue;
    std::vector<std::pair<std::u16string, std::u16string>> got;
    for (const kest::ModelCopy& copy : plan) got.emplace_back(copy.source.u16(), copy.folder.u16());
    // Comparing vectors checks the order of the copies as well as their sources and folders.
    EXPECT_EQ(got, c.plan);
  }
}

// Covers three stages of failure: the plan refuses the list, a planned file turns out to be
// missing, and a copy itself fails. Each has its own error code, and none may leave anything
// behind.
TEST_F(DeepLearningPackage, AListThatCannotBeCopiedWholeMakesNoPackage) {
  struct Case {
    const char* name;
    std::vector<std::u16string> entries;
    std::function<void()> arm;
    win::HRESULT expected;
  };
  const std::u16string emd = U16(model / "model.emd");
  // In the second case the missing file stands before a good one, so a later copy that succeeds
  // must not hide the earlier error.
  const Case cases[] = {
      {"refused by the plan", {emd, u"..\\outside.bin"}, [] {}, win::E_INVALIDARG},
      {"a relative entry naming no file", {emd, u"sub/missing.bin", u"labels.txt"}, [] {},
       win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)},
      // Any copy counts, the first of two as well as the last.
      {"the first of two copies fails", {emd, u"labels.txt"},
       [] { host::hooks::FailNthCall("GeoprocessingUtil.CopyFiles", 1, win::E_ACCESSDENIED); }, win::E_ACCESSDENIED},
  };
  // Makes the file that ..\outside.bin points at really exist, so the first case is refused for
  // leaving the model's folder and not for naming a missing file.
  WriteText(model.path().parent_path() / "outside.bin", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    // A new object per case keeps state from one failed call out of the next.
    Object fresh;
    EXPECT_EQ(Package(fresh, List(c.entries).get(), NewOptions().get()), c.expected);
    ExpectNothingLeft();
    // Disarms the copy failure before the next case and before the successful package after the
    // loop.
    win::hooks::ResetAll();
  }
  // A list of an empty folder part and both separators is copied as planned.
  ASSERT_EQ(Package(b, List({emd, u"sub\\weights.bin", u"./labels.txt"}).get(), NewOptions().get()), win::S_OK);
  EXPECT_EQ(ArchiveFileNames(package), (std::set<std::string>{"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml",
                                                              "model.emd", "sub/weights.bin", "labels.txt"}));
}

TEST_F(DeepLearningPackage, APackageNeverReplacesAModelFile) {
  const std::string before = ReadFile(model / "sub" / "weights.bin");
  // The output path is the very file that the second entry resolves to, so writing the package
  // would destroy one of its own sources.
  EXPECT_EQ(b.Interface()->PackageDeepLearning(List({U16(model / "model.emd"), u"sub/weights.bin"}).get(),
                                                 B(model / "sub" / "weights.bin").get(), NewOptions().get(), nullptr),
            win::E_INVALIDARG);
  EXPECT_EQ(ReadFile(model / "sub" / "weights.bin"), before);
  // Also shows that no partial or temporary file was left beside the model file.
  EXPECT_EQ(EntriesOf(model / "sub"), std::set<std::string>{"weights.bin"});
}

TEST_F(DeepLearningPackage, TheThumbnailIsTheCallersImageAndOnlyItsOwn) {
  win::ComPtr<host::IHostPicture> picture;
  ASSERT_EQ(win::CoCreate(host::CLSID_HostPicture, &picture), win::S_OK);
  ASSERT_EQ(picture->Create(16, 9, 0xFF336699u), win::S_OK);
  ASSERT_EQ(picture->SaveToFile(U16(model / "thumb.png").c_str()), win::S_OK);
  // A picture an earlier call left on the object is not this package's.
  b->thumbnailPicture = picture;
  ASSERT_EQ(Package(b, List({U16(model / "model.emd")}).get(), NewOptions().get()), win::S_OK);
  EXPECT_FALSE(ArchiveFileNames(package).count("kestinfo/thumbnail/thumbnail.png"));
  // The next call writes to the same path; with the first package gone, what is extracted below
  // can only come from the second call.
  fs::remove(package);

  auto options = NewOptions();
  SetText(options.get(), u"PackageThumbnailPath", U16(model / "thumb.png"));
  ASSERT_EQ(Package(b, List({U16(model / "model.emd")}).get(), options.get()), win::S_OK);
  ASSERT_TRUE(ExtractArchive(package, x.path()));
  EXPECT_EQ(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png"), ReadFile(model / "thumb.png"));
  // The option's path served that call only.
  EXPECT_TRUE(b->thumbnailPath.IsEmpty());
}

TEST_F(DeepLearningPackage, FailuresAndStops) {
  auto files = List({U16(model / "model.emd")});
  EXPECT_EQ(b.Interface()->PackageDeepLearning(nullptr, B(package).get(), NewOptions().get(), nullptr),
            win::E_INVALIDARG);
  EXPECT_EQ(b.Interface()->PackageDeepLearning(files.get(), B(package).get(), nullptr, nullptr), win::E_INVALIDARG);
  // A property set is accepted by the compiler as the list argument, so an object of the wrong
  // kind has to be detected at run time.
  EXPECT_EQ(b.Interface()->PackageDeepLearning(NewOptions().get(), B(package).get(), NewOptions().get(), nullptr),
            win::E_INVALIDARG);

  int stops = 0;
  // Stops the run at its first question to the tracker, then at its second, and so on, until a run
  // finishes before reaching question k. If a full run asks 7 questions, k from 1 to 7 aborts, k =
  // 8 succeeds and stops ends at 7.
  for (int k = 1; k < 100; ++k) {
    Object fresh;
    // A new tracker each round starts the count of questions again; a reused one would carry over
    // those of the previous run.
    Tracker stopping;
    stopping.tracker->StopAtQuestion(k);
    win::HRESULT hr = Package(fresh, files.get(), NewOptions().get(), stopping.tracker.get());
    // Leaves before ExpectNothingLeft, since a successful run does leave its package in the output
    // folder.
    if (hr == win::S_OK) break;
    SCOPED_TRACE(k);
    ASSERT_EQ(hr, win::E_ABORT);
    ExpectNothingLeft();
    ++stops;
  }
  // The lower bound shows that the run can be stopped at several points. The upper one fails when
  // all 99 rounds were aborted, meaning that no run ever completed.
  EXPECT_GE(stops, 4);
  EXPECT_LT(stops, 99);
}

}  // namespace
