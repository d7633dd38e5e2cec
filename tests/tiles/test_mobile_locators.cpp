// Locators added to a mobile package that exists: where they land, the item format of a locator
// of the newer format, the clip area from the item description, the keep flag, and that every
// failure leaves the user's package byte for byte as it was, with nothing beside it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/C7ZipWriter.h"
#include "host/com/Object.h"
#include "host/locators/Locators.h"
#include "host/objects/Hooks.h"
#include "host/objects/text/TextFile.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::builders_test;
using kest::test::ReadFile;
using kest::test::TempDir;
using win::ComPtr;
using win::HRESULT;

using Files = std::map<std::string, std::string>;
using Names = std::set<std::string>;

// An item description as the item information writer leaves it, with this version text and these
// lines in place of its extent.
std::string ItemInfo(const std::string& version, const std::string& extent) {
  // The extent text goes in raw between the title and the spatial reference, so a case can hand
  // over broken, capitalised or misplaced bounds. It has to bring its own trailing newline if the
  // lines are to stay apart.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KEST_ItemInformation Culture=\"en-US\">\n"
         "<name>Old Town</name>\n<guid>5B0C7E2A-1D3F-4A6B-9C8D-7E6F5A4B3C2D</guid>\n<version>" +
         version + "</version>\n<created>1700000000</created>\n<title>Old Town</title>\n" + extent +
         "<spatialreference>WGS 84</spatialreference>\n</KEST_ItemInformation>\n";
}
const std::string kExtent = "<extent>\n<xmin>8.5</xmin>\n<ymin>47.3</ymin>\n<xmax>8.6</xmax>\n<ymax>47.4</ymax>\n</extent>\n";
// The clip ring through the corners of kExtent.
const std::vector<double> kRing = {8.5, 47.3, 8.5, 47.4, 8.6, 47.4, 8.6, 47.3};

// A locator document and its index in folder; format 0 leaves the member out.
fs::path WriteLocator(const fs::path& folder, const std::string& file, const std::string& name, int format = 0) {
  // The file stem and the locator's name are separate on purpose: the stem has to be usable as a
  // file name, while the name may hold slashes or dots. The name is pasted into the JSON
  // unescaped, so it must not contain quotes or backslashes.
  const fs::path loc = folder / (file + ".loc");
  WriteText(loc, R"({"type": "KestLocator", "name": ")" + name + R"(", "role": "Address", )" +
                     (format ? "\"format\": " + std::to_string(format) + ", " : std::string()) +
                     R"("files": [{"path": ")" + file + R"(.lox"}]})");
  // The rows are deliberately out of order, "b" before "a". A prepared index that lists "a" first
  // therefore shows that the rows were sorted during the call and not merely copied.
  WriteText(folder / (file + ".lox"), "b\t1\t2\na\t3\t4\n");
  return loc;
}

// The host's locator for the one ".loc" in folder.
ComPtr<host::ILocator> LocatorIn(const fs::path& folder) {
  // The checks here are EXPECT and not ASSERT because an ASSERT can only be used in a function
  // that returns void. Only element 0 is taken, so a folder must hold a single locator document. A
  // folder without one gives a null pointer.
  ComPtr<host::ILocatorWorkspaceFactory> factory;
  EXPECT_EQ(win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory), win::S_OK);
  ComPtr<host::ILocatorWorkspace> workspace;
  EXPECT_EQ(factory->OpenFromFile(U16(folder).c_str(), workspace.put()), win::S_OK);
  ComPtr<host::IArray> all;
  EXPECT_EQ(workspace->GetLocators(host::kLocatorKindSingle, nullptr, all.put()), win::S_OK);
  ComPtr<win::IUnknown> first;
  if (all) all->get_Element(0, first.put());
  return first ? first.As<host::ILocator>() : ComPtr<host::ILocator>();
}

// An empty list still gives a real array without elements, which is a different input from a null
// array. Items keep the order of the list, and tests rely on that to decide which locator is
// handled first.
ComPtr<host::IArray> ArrayOf(const std::vector<ComPtr<win::IUnknown>>& items) {
  ComPtr<host::IArray> array;
  EXPECT_EQ(win::CoCreate(host::CLSID_Array, &array), win::S_OK);
  for (const auto& item : items) array->Add(item.get());
  return array;
}

// A locator that hands everything to a host locator, and first, when its name is asked for (the
// package is unpacked by then), runs a test's action; a failing action is the name's answer.
class PassingLocator final : public host::ComObject<PassingLocator, host::ILocator> {
 public:
  // The action is kept for the lifetime of the object and runs on each request for the name.
  // Lambdas that capture test locals by reference are fine only while those locals outlive the
  // call that uses the locator.
  PassingLocator(ComPtr<host::ILocator> inner, std::function<HRESULT()> beforeName)
      : inner_(std::move(inner)), beforeName_(std::move(beforeName)) {}
  HRESULT get_Name(win::BSTR* name) override {
    // A failure is returned before the inner locator is asked, so the name is left unset and the
    // caller sees exactly the HRESULT the action gave. On success the real name follows, and the
    // call under test goes on as with an ordinary locator.
    HRESULT hr = beforeName_();
    return win::FAILED(hr) ? hr : inner_->get_Name(name);
  }
  HRESULT get_Kind(win::LONG* kind) override { return inner_->get_Kind(kind); }
  HRESULT get_Role(win::BSTR* role) override { return inner_->get_Role(role); }
  HRESULT get_LocatorName(host::ILocatorName** name) override { return inner_->get_LocatorName(name); }

 private:
  ComPtr<host::ILocator> inner_;
  std::function<HRESULT()> beforeName_;
};

// A package of these files written by the archive writer (zip unless use7z).
void MakePackage(const fs::path& archive, const Files& files, bool use7z = false) {
  // The temporary folder has to live until Compress returns, because the list holds paths into it.
  // It is also passed as the root, which is how a member such as "kestinfo/iteminfo.xml" gets its
  // relative name in the archive.
  TempDir content;
  std::vector<std::u16string> list;
  for (const auto& [name, bytes] : files) {
    kest::test::WriteFile(content / name, bytes);
    list.push_back(U16(content / name));
  }
  kestSevenZip::C7ZipWriter writer;
  // A failed ASSERT leaves only this helper, not the test that called it. The calling test then
  // carries on with whatever package is there.
  ASSERT_EQ(writer.Initialize(nullptr), win::S_OK);
  ASSERT_EQ(writer.Create(B(archive).get()), win::S_OK);
  ASSERT_EQ(writer.Compress(list, U16(content.path()).c_str(), use7z, false, nullptr), win::S_OK);
}

// One entry of an archive, read by the independent checker.
std::string Entry(const fs::path& archive, const std::string& name) {
  // Error output is dropped and the exit status is not looked at. A test must therefore compare
  // the text itself to learn that an entry is there.
  std::string out;
  kest::test::Run("7z e -so " + Quote(archive) + " " + Quote(name) + " 2>/dev/null", &out);
  return out;
}

// Two bytes are enough to tell the formats apart: a zip file with entries starts with "PK", a 7z
// archive with "7z".
std::string FirstBytes(const fs::path& path) { return ReadFile(path).substr(0, 2); }

// Works on its own copy of the text and swaps only what stands between the tags; the 9 is the
// length of "<version>". With "3.0", "<version>2.2</version>" becomes "<version>3.0</version>" and
// the surrounding bytes stay, so the result can be compared byte for byte with a packaged
// description.
std::string WithVersion(std::string xml, const std::string& version) {
  const size_t open = xml.find("<version>") + 9;
  return xml.replace(open, xml.find("</version>") - open, version);
}

class MobileLocators : public testing::Test {
 protected:
  // The recorders are shared by the whole process, so without clearing them the counts of one test
  // would include calls made by an earlier one.
  void SetUp() override {
    kest::test::UseFreshRegistry();
    host::ClearRecordedConsolidations();
    host::ClearRecordedLocatorPreparations();
  }
  // Locks and armed failures are process-wide too. Resetting them here also covers a test that an
  // ASSERT ended early, which would otherwise hand its faults to the next test.
  void TearDown() override { win::hooks::ResetAll(); }

  // The sample map as a mobile map package, built by the single-map builder.
  void MakeMobileMapPackage() {
    // A builder of its own makes the package, so the object under test starts without any state
    // from that run. The consolidations recorded while building are cleared at the end, leaving
    // only those of the later call to be counted.
    Object builder;
    auto options = NewOptions();
    SetBool(options.get(), u"PackageForMobile", win::VARIANT_TRUE);
    ASSERT_EQ(builder.Interface()->PackageMap(B(SamplesDir() / "City" / "Downtown.mapx").get(), B(package).get(),
                                              options.get(), nullptr),
              win::S_OK);
    host::ClearRecordedConsolidations();
  }

  // By default this works on the fixture's package and does not keep the locators already in it.
  // Tests that need another file or a relative path pass the path in.
  HRESULT Add(host::IArray* locators, win::VARIANT_BOOL keep = win::VARIANT_FALSE, const fs::path* path = nullptr) {
    return b.Interface()->AddLocatorsToMobilePackage(B(path ? *path : package).get(), locators, keep);
  }

  // A locator in a folder of its own below the fixtures, its files named after it unless file says.
  ComPtr<win::IUnknown> NewLocator(const std::string& folder, const std::string& name, int format = 0,
                                   const std::string& file = "") {
    // Give each locator a folder not used before in the test, since LocatorIn takes just the first
    // one it finds there. The separate file argument is for names that cannot be file names:
    // "../escape" is stored in files named "L".
    WriteLocator(fixtures / folder, file.empty() ? name : file, name, format);
    return LocatorIn(fixtures / folder).As<win::IUnknown>();
  }

  std::vector<host::ConsolidationCall> LocatorConsolidations() {
    std::vector<host::ConsolidationCall> calls;
    // Filtering by method keeps the counts about locators alone, whatever else was recorded during
    // the call.
    for (const auto& c : host::RecordedConsolidations())
      if (c.method == u"ConsolidateLocator") calls.push_back(c);
    return calls;
  }

  // The folder the call unpacked the package into, while it runs.
  fs::path UnpackFolder() {
    // Takes the first directory it meets, so it is only meaningful while one call is running and
    // nothing else has made a folder in the output folder. With no directory there it gives an
    // empty path.
    for (const auto& e : fs::directory_iterator(out.path()))
      if (e.is_directory()) return e.path();
    return {};
  }

  void ExpectOnlyThePackage() {
    // Compares the complete listing and not just the package's presence, so a leftover unpack
    // folder or a half-built archive fails the test as well.
    EXPECT_EQ(EntriesOf(out.path()), Names{package.filename().string()});
  }

  // These must be declared before the package path, whose initializer uses the output folder;
  // members are initialized in declaration order. The locator sources have a separate folder so
  // that they do not show up in the listing of the output folder.
  TempDir out, fixtures;
  fs::path package = out / "Old Town.mmpk";
  Object b;
};

TEST_F(MobileLocators, TwoLocatorsOfOneNameEachGetTheirFolderAndTheItemFormatBecomesTheNewer) {
  MakeMobileMapPackage();
  const Names before = ArchiveFileNames(package);
  const std::string itemInfo = Entry(package, "kestinfo/iteminfo.xml");
  ASSERT_NE(itemInfo.find("<extent>"), std::string::npos);

  auto locators = ArrayOf({NewLocator("first", "Streets", 2), NewLocator("second", "Streets")});
  ASSERT_EQ(Add(locators.get()), win::S_OK);

  Names expected = before;
  // The second locator of the same name gets a numbered folder, "Streets1", while its files keep
  // their names. The fixture writes only the ".loc" and ".lox" files; the ".locr" file is made
  // during the call.
  for (const std::string folder : {"locator/Streets/v101/", "locator/Streets1/v101/"})
    for (const char* file : {"Streets.loc", "Streets.lox", "Streets.locr"}) expected.insert(folder + file);
  EXPECT_EQ(ArchiveFileNames(package), expected);
  EXPECT_EQ(FirstBytes(package), "PK");
  EXPECT_TRUE(SevenZipAccepts(package));
  // The fixture wrote "b" before "a", so this text can only come from sorting the second locator's
  // index.
  EXPECT_EQ(Entry(package, "locator/Streets1/v101/Streets.locr"), "a\t3\t4\nb\t1\t2\n");
  // Only the version text changes; every other byte of the item description stays.
  EXPECT_EQ(Entry(package, "kestinfo/iteminfo.xml"), WithVersion(itemInfo, "3.0"));

  // Both are clipped to the item description's extent, in WGS 1984, without a tracker.
  auto element = [&](const char* name) {
    // Adds the tag name's length and 2 for the angle brackets: "<xmin>" is 4 + 2 = 6 characters,
    // so the number starts 6 past the match. It ends at the next "<". Reading the bounds from the
    // package avoids fixing the sample map's extent in this test.
    const size_t at = itemInfo.find(std::string("<") + name + ">") + std::string(name).size() + 2;
    return std::stod(itemInfo.substr(at, itemInfo.find('<', at) - at));
  };
  const double xmin = element("xmin"), ymin = element("ymin"), xmax = element("xmax"), ymax = element("ymax");
  const auto calls = LocatorConsolidations();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::path(kest::test::U8(calls[i].stage)).parent_path().filename(), "locator");
    EXPECT_EQ(fs::path(kest::test::U8(calls[i].stage)).filename(), i ? "Streets1" : "Streets");
    // The stage has the shape output folder / unpack folder / locator / Streets, so three parents
    // up is the folder of the package. This pins that the unpacking happens beside the package and
    // not in the system's temporary folder.
    EXPECT_EQ(fs::path(kest::test::U8(calls[i].stage)).parent_path().parent_path().parent_path(), out.path());
    EXPECT_EQ(calls[i].flags, std::vector<bool>{true});
    // The corners run lower left, upper left, upper right, lower right, and the first point is not
    // repeated at the end.
    EXPECT_EQ(calls[i].extentRing, (std::vector<double>{xmin, ymin, xmin, ymax, xmax, ymax, xmax, ymin}));
    EXPECT_EQ(calls[i].extentSpatialReference, 4326);
    EXPECT_FALSE(calls[i].tracker);
  }
  EXPECT_EQ(host::RecordedLocatorPreparations().size(), 2u);
  ExpectOnlyThePackage();
}

TEST_F(MobileLocators, AFileThatCannotBeOpenedForPackingLeavesThePackageAsItWas) {
  MakeMobileMapPackage();
  const std::string before = ReadFile(package);
  fs::path locked;
  WriteLocator(fixtures.path(), "Streets", "Streets");
  // The path to lock is known only during the call, because the unpack folder does not exist
  // earlier. The name request is the moment when the folder is there and packing has not yet
  // opened its files.
  auto locator = host::MakeObject<PassingLocator>(LocatorIn(fixtures.path()), [&] {
    locked = UnpackFolder() / "kestinfo" / "item.pkinfo";
    win::hooks::LockPath(U16(locked));
    return win::S_OK;
  });
  EXPECT_EQ(Add(ArrayOf({locator.As<win::IUnknown>()}).get()), win::E_FAIL);
  // Shows that the action really ran. Without this check, a call that failed before asking for the
  // name could pass for the failure meant here.
  ASSERT_FALSE(locked.empty());
  EXPECT_EQ(LocatorConsolidations().size(), 1u);  // the failure came after the locator was added
  EXPECT_EQ(ReadFile(package), before);
  ExpectOnlyThePackage();
}

TEST_F(MobileLocators, TheItemFormatChangesOnlyForALocatorOfTheNewerFormatAndKeepsItsEncoding) {
  const std::string utf8 = ItemInfo("2.0", kExtent);
  // Builds the description in UTF-16 little endian: the two bytes FF FE mark the byte order, then
  // a zero follows each ASCII character, so "2" becomes 32 00. Only the version tags are put in
  // capitals. The 9 and 10 are the lengths of the opening and closing tag.
  auto capitalsInUtf16 = [](const std::string& version) {
    std::string ascii = ItemInfo(version, kExtent), out = "\xFF\xFE";
    ascii.replace(ascii.find("<version>"), 9, "<VERSION>");
    ascii.replace(ascii.find("</version>"), 10, "</VERSION>");
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // A property set is an object without the locator interface. It comes first in the array to show
  // that such an item is passed over and does not stop the ones behind it.
  ComPtr<host::IPropertySet> notALocator = NewOptions();
  struct Case {
    const char* name;
    std::vector<int> formats;  // one locator per entry
    bool withOther;            // an object that is no locator first
    std::string before, after;
  };
  // Formats 0 (left out) and 1 leave "2.0" alone, while 2 and 3 raise it to "3.0". One such
  // locator among several is enough, as {1, 2} shows. A description without a version stays
  // untouched and the call still succeeds, even with a locator of format 2.
  const Case cases[] = {
      {"locators of the first format", {0, 1}, false, utf8, utf8},
      {"one of the newer format among them", {1, 2}, true, utf8, ItemInfo("3.0", kExtent)},
      {"no locator at all", {}, true, utf8, utf8},
      {"an item description without a version", {2}, false, "<KEST_ItemInformation/>", "<KEST_ItemInformation/>"},
      {"a version in capitals, in utf-16", {3}, false, capitalsInUtf16("2.0"), capitalsInUtf16("3.0")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePackage(package, {{"kestinfo/iteminfo.xml", c.before}, {"Old Town.mmap", "{}"}});
    std::vector<ComPtr<win::IUnknown>> items;
    if (c.withOther) items.push_back(notALocator.As<win::IUnknown>());
    for (int format : c.formats) items.push_back(NewLocator("l" + std::to_string(n++), "Streets", format));
    ASSERT_EQ(Add(ArrayOf(items).get()), win::S_OK);
    EXPECT_EQ(Entry(package, "kestinfo/iteminfo.xml"), c.after);
    ExpectOnlyThePackage();
  }
}

TEST_F(MobileLocators, TheClipAreaIsTheItemDescriptionsExtentInWgs1984) {
  struct Case {
    const char* name;
    const char* file;
    std::string itemInfo;  // "" for a package without one
    std::vector<double> ring;
  };
  // Blanks around a number and capital tags are accepted. A missing bound, a word in place of a
  // number, or bounds outside the extent element give an empty ring and not a failure: one bad
  // bound discards all four, and no partial ring is made.
  const Case cases[] = {
      {"a mobile map package", "Old Town.mmpk", ItemInfo("2.2", kExtent), kRing},
      {"a mobile scene package takes degrees too", "Old Town.mspk", ItemInfo("2.0", kExtent), kRing},
      {"tags in capitals", "Caps.mmpk",
       ItemInfo("2.2", "<EXTENT><XMIN> 8.5 </XMIN><YMIN>47.3</YMIN><XMAX>8.6</XMAX><YMAX>47.4</YMAX></EXTENT>\n"), kRing},
      {"an extent without ymax", "NoYmax.mmpk",
       ItemInfo("2.2", "<extent><xmin>8.5</xmin><ymin>47.3</ymin><xmax>8.6</xmax></extent>\n"), {}},
      {"a bound that is no number", "Words.mmpk",
       ItemInfo("2.2", "<extent><xmin>west</xmin><ymin>47.3</ymin><xmax>8.6</xmax><ymax>47.4</ymax></extent>\n"), {}},
      {"bounds outside the extent", "Outside.mmpk",
       ItemInfo("2.2", "<xmin>8.5</xmin><ymin>47.3</ymin><xmax>8.6</xmax><ymax>47.4</ymax><extent></extent>\n"), {}},
      {"no item description", "Bare.mmpk", "", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because the check below expects exactly one recorded consolidation for
    // this case.
    host::ClearRecordedConsolidations();
    const fs::path path = out / c.file;
    Files files = {{"Old Town.mmap", "{}"}};
    // The description is added only when the case has one, so the last case tests a package
    // lacking the member, not one with an empty member.
    if (!c.itemInfo.empty()) files["kestinfo/iteminfo.xml"] = c.itemInfo;
    MakePackage(path, files);
    ASSERT_EQ(Add(ArrayOf({NewLocator("c" + std::to_string(n++), "Streets")}).get(), win::VARIANT_FALSE, &path),
              win::S_OK);
    const auto calls = LocatorConsolidations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].extent);  // an empty polygon when the item description names no extent
    EXPECT_EQ(calls[0].extentRing, c.ring);
    // The spatial reference is set on the empty polygon too, so the cases without a usable extent
    // expect the same 4326 as the others.
    EXPECT_EQ(calls[0].extentSpatialReference, 4326);
    EXPECT_TRUE(ArchiveFileNames(path).count("locator/Streets/v101/Streets.loc"));
  }
}

TEST_F(MobileLocators, TheKeepFlagDecidesOverTheLocatorsThePackageHolds) {
  const Files original = {{"kestinfo/iteminfo.xml", ItemInfo("2.2", kExtent)},
                          {"Old Town.mmap", "{}"},
                          {"locator/Old/v101/Old.loc", "{}"},
                          {"locator/Old/v101/Old.locr", "x\n"}};
  const Names originalNames = {"kestinfo/iteminfo.xml", "Old Town.mmap", "locator/Old/v101/Old.loc",
                               "locator/Old/v101/Old.locr"};
  const Names withoutOld = {"kestinfo/iteminfo.xml", "Old Town.mmap"};
  // Only the folder takes the number; the files inside keep the name "Old". The kept locator
  // therefore stays at its old path and the new one cannot overwrite it.
  const Names oldOne = {"locator/Old1/v101/Old.loc", "locator/Old1/v101/Old.lox", "locator/Old1/v101/Old.locr"};
  auto joined = [](Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool addOne;  // a new locator named "Old"
    win::VARIANT_BOOL keep;
    Names expected;
  };
  // The first two rows pass an empty array, which shows that the flag acts by itself: the call
  // rewrites the package and drops or keeps its locators even when there is nothing to add.
  const Case cases[] = {
      {"nothing added, dropped", false, win::VARIANT_FALSE, withoutOld},
      {"nothing added, kept", false, win::VARIANT_TRUE, originalNames},
      {"a new one of the same name beside the kept one", true, win::VARIANT_TRUE, joined(originalNames, oldOne)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePackage(package, original, true);  // a 7z archive comes back as a zip one
    std::vector<ComPtr<win::IUnknown>> items;
    if (c.addOne) items.push_back(NewLocator("k" + std::to_string(n++), "Old"));
    ASSERT_EQ(Add(ArrayOf(items).get(), c.keep), win::S_OK);
    EXPECT_EQ(ArchiveFileNames(package), c.expected);
    EXPECT_EQ(FirstBytes(package), "PK");
    // The new locator names no format, so the version text stays at "2.2" whatever the flag says.
    EXPECT_EQ(Entry(package, "kestinfo/iteminfo.xml"), ItemInfo("2.2", kExtent));
    ExpectOnlyThePackage();
  }
  // Dropped, the new locator takes the name itself.
  MakePackage(package, original);
  ASSERT_EQ(Add(ArrayOf({NewLocator("k9", "Old")}).get(), win::VARIANT_FALSE), win::S_OK);
  EXPECT_EQ(ArchiveFileNames(package), joined(withoutOld, {"locator/Old/v101/Old.loc", "locator/Old/v101/Old.lox",
                                                           "locator/Old/v101/Old.locr"}));
}

TEST_F(MobileLocators, EveryFailureLeavesThePackageAsItWasAndNothingBesideIt) {
  const Files files = {{"kestinfo/iteminfo.xml", ItemInfo("2.2", kExtent)}, {"Old Town.mmap", "{}"}};
  struct Case {
    const char* name;
    std::function<void()> arm;
    int format;  // of the first of the two locators
    HRESULT expected;
    // This count tells how far the call got: 0 means it ended before the first locator was
    // consolidated, 1 during the first, 2 after both had been. A failing consolidation is counted
    // as well, since it is recorded.
    size_t consolidations;
  };
  // Failures injected into a method with this value must come back from the call unchanged. Failed
  // class creations differ: they are armed with E_OUTOFMEMORY but surface as E_FAIL.
  const HRESULT refused = static_cast<HRESULT>(0x80041234);
  const Case cases[] = {
      {"the consolidation fails", [&] { host::hooks::FailNthCall("ConsolidateProjectClass.ConsolidateLocator", 1, refused); },
       0, refused, 1},
      {"the runtime preparation fails",
       [&] { host::hooks::FailNthCall("LocatorWorkspaceFactory.PrepareLocator", 2, refused); }, 0, refused, 2},
      {"the item description cannot be read", [&] { host::hooks::FailNthCall("TextFile.Open", 1, refused); }, 0,
       refused, 0},
      {"the item description cannot be written", [&] { host::hooks::FailNthCall("TextFile.WriteAll", 1, refused); },
       2, refused, 2},
      {"no text file object", [] { win::hooks::FailClassCreation(host::CLSID_TextFile, win::E_OUTOFMEMORY); }, 0,
       win::E_FAIL, 0},
      {"no XML companion", [] { win::hooks::FailClassCreation(host::CLSID_XMLTextEncoding, win::E_OUTOFMEMORY); },
       0, win::E_FAIL, 0},
      {"no spatial reference", [&] { host::hooks::FailNthCall("SpatialReferenceFactory.Create", 1, refused); }, 0,
       refused, 0},
      {"the package is open elsewhere", [&] { win::hooks::LockPath(U16(package)); }, 0, win::E_FAIL, 0},
      {"the package is read-only", [&] { win::SetFileAttributesW(U16(package).c_str(), win::FILE_ATTRIBUTE_READONLY); },
       0, win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case before the package is replaced: first its locks and failures, then
    // the read-only attribute. In the first round there is no package yet, and both the attribute
    // call and the removal simply have nothing to act on.
    win::hooks::ResetAll();
    win::SetFileAttributesW(U16(package).c_str(), win::FILE_ATTRIBUTE_NORMAL);
    fs::remove(package);
    MakePackage(package, files);
    const std::string before = ReadFile(package);
    // The locators are opened before the failure is armed. Otherwise preparing the fixture could
    // use up the counted call or run into the fault itself.
    auto locators = ArrayOf({NewLocator("f" + std::to_string(n), "Streets", c.format),
                             NewLocator("g" + std::to_string(n), "Streets")});
    ++n;
    host::ClearRecordedConsolidations();
    c.arm();
    EXPECT_EQ(Add(locators.get()), c.expected);
    // Hooks are lifted before the checks, so that a lock still held on the package cannot disturb
    // reading it back.
    win::hooks::ResetAll();
    EXPECT_EQ(LocatorConsolidations().size(), c.consolidations);
    EXPECT_EQ(ReadFile(package), before);
    ExpectOnlyThePackage();
  }
}

TEST_F(MobileLocators, APackageTakenElsewhereWhileTheCallRunsStaysAsItWas) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  const std::string before = ReadFile(package);
  WriteLocator(fixtures / "a", "Streets", "Streets");
  // Unpacked by now; another process opens the package, so the rename over it is refused.
  auto taking = host::MakeObject<PassingLocator>(LocatorIn(fixtures / "a"), [&] {
    win::hooks::LockPath(U16(package));
    return win::S_OK;
  });
  // The same lock gives E_FAIL when it is there from the start, because the package cannot be
  // opened at all. Here it arrives after unpacking, so the code is that of the refused
  // replacement, and the one consolidation confirms that the work had been done.
  EXPECT_EQ(Add(ArrayOf({taking.As<win::IUnknown>()}).get()), win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION));
  EXPECT_EQ(LocatorConsolidations().size(), 1u);
  win::hooks::ResetAll();
  EXPECT_EQ(ReadFile(package), before);
  ExpectOnlyThePackage();
}

TEST_F(MobileLocators, AFolderThatCannotBeListedNeverGivesAPackageWithoutItsFiles) {
  const Files files = {{"Old Town.mmap", "{}"}, {"data/a.csv", "a\n"}, {"kestinfo/iteminfo.xml", ItemInfo("2.2", kExtent)}};
  const Names names = {"Old Town.mmap", "data/a.csv", "kestinfo/iteminfo.xml"};
  MakePackage(package, files);
  // Resets the call counter after the package is made, so that the run below counts only the
  // listings of the call under test. That number is the upper bound of the loop, which then fails
  // the first, the second and so on, one per round.
  win::hooks::ResetAll();
  ASSERT_EQ(Add(ArrayOf({}).get(), win::VARIANT_TRUE), win::S_OK);
  const int listings = win::hooks::CallCount("FindFirstFileW");
  ASSERT_GT(listings, 0);
  int refused = 0;
  for (int k = 1; k <= listings; ++k) {
    SCOPED_TRACE(k);
    MakePackage(package, files);
    const std::string before = ReadFile(package);
    win::hooks::ResetAll();
    win::hooks::FailNthCall("FindFirstFileW", k, win::ERROR_ACCESS_DENIED);
    const HRESULT hr = Add(ArrayOf({}).get(), win::VARIANT_TRUE);
    win::hooks::ResetAll();
    // A refused listing may be tolerated, but then the package must still hold all its files.
    // Otherwise the error must be reported and the package left as it was. What this rules out is
    // success with a folder silently missing.
    if (hr == win::S_OK) {
      EXPECT_EQ(ArchiveFileNames(package), names);
    } else {
      EXPECT_EQ(hr, win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED));
      EXPECT_EQ(ReadFile(package), before);
      ++refused;
    }
    ExpectOnlyThePackage();
  }
  // Keeps the loop from proving nothing: at least one of the injected failures has to have reached
  // the caller.
  EXPECT_GT(refused, 0);
}

TEST_F(MobileLocators, ALocatorWhoseNameCannotBeReadEndsTheCallBeforeTheNextOne) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  const std::string before = ReadFile(package);
  WriteLocator(fixtures / "a", "Streets", "Streets");
  auto failing = host::MakeObject<PassingLocator>(LocatorIn(fixtures / "a"), [] { return win::E_ACCESSDENIED; });
  auto locators = ArrayOf({failing.As<win::IUnknown>(), NewLocator("b", "Roads")});
  EXPECT_EQ(Add(locators.get()), win::E_ACCESSDENIED);
  // Neither locator was consolidated: the first one's name is needed before its consolidation, and
  // the error ends the loop before "Roads" has its turn.
  EXPECT_TRUE(LocatorConsolidations().empty());
  EXPECT_EQ(ReadFile(package), before);
  ExpectOnlyThePackage();
}

TEST_F(MobileLocators, WhatIsNoMobilePackageIsRefusedAndNothingIsMade) {
  TempDir other;
  kest::test::WriteFile(other / "City.ppkx", "7z project");
  kest::test::WriteFile(other / "Notes.mmpk", "not an archive");
  fs::create_directories(other / "Folder.mmpk");
  auto locators = ArrayOf({NewLocator("x", "Streets")});
  struct Case {
    const char* name;
    fs::path path;
    host::IArray* locators;
    HRESULT expected;
  };
  // The order of the checks shows in the first row: the same text file gives E_FAIL with a valid
  // array, so E_POINTER means the array is tested before the file is opened. A folder with the
  // right extension and a missing parent folder both count as file not found.
  const Case cases[] = {
      {"no locator array", other / "Notes.mmpk", nullptr, win::E_POINTER},
      {"no path", "", locators.get(), win::E_INVALIDARG},
      {"a project package", other / "City.ppkx", locators.get(), win::E_INVALIDARG},
      {"no file there", other / "Gone.mmpk", locators.get(), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)},
      {"a folder of that name", other / "Folder.mmpk", locators.get(),
       win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)},
      {"in a folder that does not exist", other / "nowhere" / "x.mmpk", locators.get(),
       win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)},
      {"a text file with the extension", other / "Notes.mmpk", locators.get(), win::E_FAIL},
  };
  const Names entries = EntriesOf(other.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b.Interface()->AddLocatorsToMobilePackage(B(c.path).get(), c.locators, win::VARIANT_FALSE), c.expected);
    EXPECT_EQ(EntriesOf(other.path()), entries);
    EXPECT_EQ(ReadFile(other / "City.ppkx"), "7z project");
    EXPECT_EQ(ReadFile(other / "Notes.mmpk"), "not an archive");
  }
  EXPECT_TRUE(LocatorConsolidations().empty());
}

TEST_F(MobileLocators, ARelativePackagePathIsUnpackedBesideThePackage) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  // The current folder belongs to the whole process, so it is put back right after the call and
  // before the first ASSERT on the result, which could otherwise leave the test with the folder
  // still changed.
  const fs::path previous = fs::current_path();
  fs::current_path(out.path());
  const fs::path relative = "Old Town.mmpk";
  const HRESULT hr = Add(ArrayOf({NewLocator("r", "Streets")}).get(), win::VARIANT_FALSE, &relative);
  fs::current_path(previous);
  ASSERT_EQ(hr, win::S_OK);
  ASSERT_EQ(LocatorConsolidations().size(), 1u);
  EXPECT_EQ(fs::path(kest::test::U8(LocatorConsolidations()[0].stage)).parent_path().parent_path().parent_path(),
            out.path());
  EXPECT_TRUE(ArchiveFileNames(package).count("locator/Streets/v101/Streets.loc"));
  ExpectOnlyThePackage();
}

TEST_F(MobileLocators, ThePackageKeepsItsPermissions) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  // The mode, 0640, is set explicitly so that it does not depend on the umask. The finished
  // package replaces the old file by a rename, so the mode has to be carried over to the new one.
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(Add(ArrayOf({NewLocator("p", "Streets")}).get()), win::S_OK);
  EXPECT_EQ(fs::status(package).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(ArchiveFileNames(package).count("locator/Streets/v101/Streets.loc"));
}

TEST_F(MobileLocators, NoTrackerOfAnEarlierCallIsAsked) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  Tracker stopping;
  // The tracker is set to stop at its first question, so a call that consulted it would be
  // cancelled. Zero questions, together with no tracker passed to the consolidation, shows that
  // the stored one is ignored.
  stopping.tracker->StopAtQuestion(1);
  b->trackCancel = win::ComPtr<host::ITrackCancel>(stopping.tracker.get());  // as an earlier call leaves it
  ASSERT_EQ(Add(ArrayOf({NewLocator("t", "Streets")}).get()), win::S_OK);
  EXPECT_EQ(stopping.tracker->QuestionCount(), 0);
  EXPECT_FALSE(LocatorConsolidations().at(0).tracker);
  EXPECT_TRUE(ArchiveFileNames(package).count("locator/Streets/v101/Streets.locr"));
}

TEST_F(MobileLocators, LocatorNamesAreRepairedIntoOneFolderOfTheirOwnInLocator) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  // Lists the folder above the output folder, where something would turn up if a name with ".."
  // were used as a path unrepaired.
  const Names outside = EntriesOf(out.path().parent_path());
  auto locators = ArrayOf({NewLocator("n1", "../escape", 0, "L"), NewLocator("n2", "a/b", 0, "L"),
                           NewLocator("n3", "..", 0, "L")});
  ASSERT_EQ(Add(locators.get()), win::S_OK);
  Names folders;
  // The 8 is the length of "locator/". For "locator/a_b/v101/L.loc" the next slash is at 11, so 3
  // characters are taken, "a_b". The set folds the files of one locator into a single entry.
  for (const std::string& name : ArchiveFileNames(package))
    if (name.rfind("locator/", 0) == 0) folders.insert(name.substr(8, name.find('/', 8) - 8));
  EXPECT_EQ(folders, (Names{".._escape", "a_b", "_"}));
  EXPECT_EQ(EntriesOf(out.path().parent_path()), outside);
  ExpectOnlyThePackage();
}

TEST_F(MobileLocators, WhatAKilledCallLeftIsRemovedByTheNextUnlessItsProcessMayStillRun) {
  MakePackage(package, {{"Old Town.mmap", "{}"}});
  WriteLocator(fixtures / "k", "Streets", "Streets");
  // The child leaves through _exit, which skips destructors and the test framework's shutdown. A
  // normal return would delete the temporary folders that the parent still uses and run the
  // remaining tests twice.
  auto addInChild = [&](std::function<HRESULT()> beforeName) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto locator = host::MakeObject<PassingLocator>(LocatorIn(fixtures / "k"), beforeName);
      ::_exit(win::SUCCEEDED(Add(ArrayOf({locator.As<win::IUnknown>()}).get())) ? 0 : 1);
    }
    return child;
  };
  // One call killed half-way, one still working.
  const pid_t killed = addInChild([] { ::_exit(9); return win::S_OK; });
  int status = 0;
  // Waiting does more than collect the status: until then the ended child remains as a zombie and
  // its process id still exists.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  const Names leftByTheKilled = EntriesOf(out.path());
  ASSERT_EQ(leftByTheKilled.size(), 3u);  // the package, its unpack folder and its rebuilt package
  // Two pipes keep the processes in step: the child reports on the first that it has reached the
  // name request, then blocks on the second until the parent lets it continue.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t working = addInChild([&] {
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return win::E_FAIL;
    return win::S_OK;
  });
  // Returns only once the child is inside its call, so its unpack folder and rebuilt package are
  // in place before the parent starts its own call.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  ASSERT_EQ(Add(ArrayOf({NewLocator("n", "Roads")}).get()), win::S_OK);
  Names left = EntriesOf(out.path());
  for (const std::string& name : leftByTheKilled) EXPECT_TRUE(name == package.filename() || !left.count(name)) << name;
  // Three entries are the package and the two belonging to the child that is still blocked. The
  // parent's own pair and that of the killed call must both be gone.
  EXPECT_EQ(left.size(), 3u) << "the working call's pair stays";

  // The byte's value does not matter; its arrival releases the child, which must then finish
  // normally although another call cleaned up and replaced the package in the meantime.
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(::waitpid(working, &status, 0), working);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectOnlyThePackage();
  EXPECT_TRUE(ArchiveFileNames(package).count("locator/Streets/v101/Streets.loc"));
}

}  // namespace
