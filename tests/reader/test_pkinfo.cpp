// Item files, read on their own and from inside packages, the properties of slot 11, and the
// sniffing that tells archives from other files.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "host/baldrin/Variant.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "reader/PackageInfoReader.h"
#include "reader/ReaderXml.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using kest::reader_test::Bstr;
using kest::reader_test::Helper;
using kest::reader_test::MakeSamplePackage;
using kest::reader_test::PkinfoXml;
using kest::reader_test::SampleSpec;
using kest::reader_test::U16;
using kest::reader_test::U8;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// The outcome of one property read. The code is kept beside the value so that a test can check a
// failure without touching the value.
struct Property {
  win::HRESULT hr;
  host::Variant value;
};

// Reads one property through the object's GetPackageProperty. VariantInit comes first so that
// VariantClear has a valid variant to work on even if the call fails without writing one. The
// value is taken before the clear, which empties v.
Property Get(const Helper& helper, const fs::path& path, win::LONG id) {
  Property p;
  Bstr file(path);
  win::VARIANT v;
  win::VariantInit(&v);
  p.hr = helper->GetPackageProperty(file, id, &v);
  p.value = host::Variant(v);
  win::VariantClear(&v);
  return p;
}

// A value of another type gives a marker text, so a wrong type shows up as a failed comparison and
// is not mistaken for an empty string.
std::u16string Text(const Property& p) { return p.value.Is(win::VT_BSTR) ? p.value.TextValue().u16() : u"<not text>"; }

// A snapshot of the temporary folder. Tests take one before and one after a read, and equal sets
// mean that the read left nothing behind and removed nothing of others.
std::set<std::string> TempFiles() { return kest::reader_test::Tree(fs::path(U8(win::TempFolder()))); }

}  // namespace

// The ids used here are 0 for the id, 1 version, 2 item file location, 3 creation time, 4 name, 5
// type, 6 size and 8 package location.
TEST(ReaderPkinfo, ItemFileFieldsAndTheirDefaults) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string xml;
    std::function<void(const Helper&, const fs::path&)> check;
  };
  const Case cases[] = {
      {"element names ignore case",
       PkinfoXml({{"NAME", "Roads"}, {"Id", "abc"}, {"TYPE", "Map Package"}, {"Version", "12.1"}}),
       [](const Helper& h, const fs::path& f) {
         EXPECT_EQ(Text(Get(h, f, 4)), u"Roads");
         EXPECT_EQ(Text(Get(h, f, 0)), u"abc");
         EXPECT_EQ(Text(Get(h, f, 5)), u"Map Package");
         EXPECT_EQ(Text(Get(h, f, 1)), u"12.1");
       }},
      {"created in milliseconds becomes seconds",
       PkinfoXml({{"ID", "abc"}, {"created", "1700000000999"}, {"size", "123456789012"}}),
       [](const Helper& h, const fs::path& f) {
         // The division cuts off and does not round: 1700000000999 ms becomes 1700000000 s, not
         // 1700000001. The result still fits the signed 32 bits of VT_I4.
         Property created = Get(h, f, 3);
         ASSERT_TRUE(created.value.Is(win::VT_I4));
         EXPECT_EQ(created.value.get()->lVal, 1700000000);
         Property size = Get(h, f, 6);
         // 123456789012 does not fit into 32 bits, hence VT_I8. The type is asserted first because
         // lVal and llVal are members of one union, and reading the wrong one gives a meaningless
         // number.
         ASSERT_TRUE(size.value.Is(win::VT_I8));
         EXPECT_EQ(size.value.get()->llVal, 123456789012);
       }},
      {"missing and empty elements take the defaults",
       PkinfoXml({{"ID", "abc"}, {"created", std::nullopt}, {"type", std::nullopt}, {"size", "twelve"}}),
       [](const Helper& h, const fs::path& f) {
         // The two numbers differ in their defaults: an absent creation time reads as -1, while a
         // size that is not a number reads as 0.
         EXPECT_EQ(Get(h, f, 3).value.get()->lVal, -1);
         EXPECT_EQ(Get(h, f, 6).value.get()->llVal, 0);
         // A file without a name element gets this default, whereas an element with empty text
         // makes the whole read fail, as UnreadableItemFilesFail checks.
         EXPECT_EQ(Text(Get(h, f, 4)), u"missing name");
         EXPECT_EQ(Text(Get(h, f, 5)), u"Layer Package");
         EXPECT_EQ(Text(Get(h, f, 1)), u"9.3.1");
         EXPECT_EQ(Text(Get(h, f, 2)), u"");
         EXPECT_EQ(Text(Get(h, f, 8)), u"");
         EXPECT_TRUE(Get(h, f, 7).value.IsEmpty());
       }},
      {"the writer's own file",
       PkinfoXml({{"ID", "abc"}, {"name", "City"}, {"version", "13.7"}, {"size", "-1"}, {"created", std::nullopt},
                  {"type", "Project Package"}, {"servable", "false"}, {"packagelocation", "https://h/x.ppkx"},
                  {"pkinfolocation", "https://h/item.pkinfo"}}),
       [](const Helper& h, const fs::path& f) {
         // The size is signed, and a written -1 comes back as it is.
         EXPECT_EQ(Get(h, f, 6).value.get()->llVal, -1);
         EXPECT_EQ(Text(Get(h, f, 8)), u"https://h/x.ppkx");
         EXPECT_EQ(Text(Get(h, f, 2)), u"https://h/item.pkinfo");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter gives each case a file of its own, so no case can see the content of another.
    fs::path file = dir / ("item" + std::to_string(n++) + ".pkinfo");
    WriteFile(file, c.xml);
    Helper helper;
    c.check(helper, file);
    // Reading properties never fills the object's state.
    EXPECT_TRUE(helper.State().itemId.IsEmpty());
  }
}

// Content that gives no id, no name or no known element fails as a whole, whichever property is
// asked for: each case asks for id 0, the item id, even where the name is what is wrong.
TEST(ReaderPkinfo, UnreadableItemFilesFail) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string content;
    win::HRESULT hr;
  };
  const Case cases[] = {
      {"empty id", PkinfoXml({{"name", "Roads"}, {"ID", std::nullopt}}), win::E_FAIL},
      {"empty name", PkinfoXml({{"ID", "abc"}, {"name", ""}}), win::E_FAIL},
      {"no known element", PkinfoXml({{"servable", "true"}, {"documenttypes", "x"}}), win::E_FAIL},
      {"not XML", "id: abc", win::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path file = dir / "item.pkinfo";
    WriteFile(file, c.content);
    Helper helper;
    EXPECT_EQ(Get(helper, file, 0).hr, c.hr);
  }
  Helper helper;
  // A missing item file and a missing file of a foreign extension give E_INVALIDARG. A missing
  // file with a package extension gives E_FAIL instead when id 0 is asked for, see
  // PackagesThatAreNotReadable.
  EXPECT_EQ(Get(helper, dir / "missing.pkinfo", 0).hr, win::E_INVALIDARG);
  EXPECT_EQ(Get(helper, dir / "missing.txt", 0).hr, win::E_INVALIDARG);
}

// The fields reach the state before the empty name makes the read fail. A caller that gets false
// must therefore not take the state for untouched.
TEST(ReaderPkinfo, FillingTheStateKeepsWhatWasReadBeforeAFailure) {
  TempDir dir;
  fs::path file = dir / "item.pkinfo";
  WriteFile(file, PkinfoXml({{"ID", "abc"}, {"created", "5000"}, {"version", "11.2"}, {"pkinfolocation", "here"},
                             {"name", std::nullopt}}));
  Helper helper;
  kest::PackageInfo info;
  EXPECT_FALSE(kest::FetchPkinfo(helper.State(), U16(file).c_str(), true, &info));
  EXPECT_EQ(helper.State().itemId, u"abc");
  // The state holds seconds as well: 5000 ms become 5.
  EXPECT_EQ(helper.State().created, 5);
  EXPECT_EQ(helper.State().packageVersion, u"11.2");
  EXPECT_EQ(helper.State().pkinfoLocation, u"here");
  // The info object carries the default name even though the call failed, so its content alone
  // does not tell success from failure.
  EXPECT_EQ(info.name, u"missing name");
}

TEST(ReaderPkinfo, PackagesOfBothFormatsGiveTheirItemFile) {
  for (bool use7z : {true, false}) {
    SCOPED_TRACE(use7z ? "7z" : "zip");
    TempDir dir;
    SampleSpec spec;
    spec.use7z = use7z;
    fs::path package = MakeSamplePackage(dir.path(), spec);
    // Taken after the package is built, so that only the reads can change the set.
    const auto before = TempFiles();
    Helper helper;
    EXPECT_EQ(Text(Get(helper, package, 0)), spec.id);
    EXPECT_EQ(Text(Get(helper, package, 4)), u"City");
    EXPECT_EQ(Text(Get(helper, package, 5)), u"Project Package");
    EXPECT_EQ(Text(Get(helper, package, 1)), u"13.7");
    EXPECT_EQ(Get(helper, package, 3).value.get()->lVal, -1);
    // Nothing extracted for the read is left behind.
    EXPECT_EQ(TempFiles(), before);
  }
}

// The table runs from 0 to 15, and 16 and -1 are its nearest neighbours outside.
TEST(ReaderPkinfo, PropertyIdsOutsideTheTableFailAfterTheRead) {
  TempDir dir;
  fs::path package = MakeSamplePackage(dir.path());
  Helper helper;
  EXPECT_EQ(Get(helper, package, 16).hr, win::E_INVALIDARG);
  EXPECT_EQ(Get(helper, package, -1).hr, win::E_INVALIDARG);
  // A read failure comes first.
  fs::path text = dir / "notes.lpk";
  WriteFile(text, "just text");
  // The same id that gave E_INVALIDARG above now gives E_FAIL, because the file is read before the
  // id is looked at. An invalid id is therefore not a cheap call.
  EXPECT_EQ(Get(helper, text, 16).hr, win::E_FAIL);
  // The file is null here too, but the null out pointer decides the answer.
  EXPECT_EQ(helper->GetPackageProperty(nullptr, 0, nullptr), win::E_POINTER);
}

// The codes separate two situations: E_INVALIDARG for an archive without an item file or a package
// of an extension that is not unpacked, E_FAIL for content that is no archive at all.
TEST(ReaderPkinfo, PackagesThatAreNotReadable) {
  TempDir dir;
  SampleSpec noItemFile;
  noItemFile.fileName = "bare.mpkx";
  noItemFile.itemFile = false;
  const fs::path bare = MakeSamplePackage(dir.path(), noItemFile);
  SampleSpec locator;
  // GetPackageKind knows .gcpkx as kind 8, but IsPackageExtension refuses it, and the property
  // read follows the latter.
  locator.fileName = "streets.gcpkx";
  const fs::path gcpkx = MakeSamplePackage(dir.path(), locator);
  WriteFile(dir / "text.lpkx", "plain text");
  WriteFile(dir / "short.lpk", "P");
  WriteFile(dir / "empty.tpk", "");
  struct Case {
    fs::path path;
    win::HRESULT hr;
  };
  const Case cases[] = {
      {bare, win::E_INVALIDARG},               // an archive without kestinfo/item.pkinfo
      {gcpkx, win::E_INVALIDARG},              // a real package, but not an extension the reader unpacks
      {dir / "text.lpkx", win::E_FAIL},        // not an archive
      {dir / "short.lpk", win::E_FAIL},        // fewer than two bytes
      {dir / "empty.tpk", win::E_FAIL},
      {dir / "missing.lpk", win::E_FAIL},      // not a file, and not a URL to download either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    // A new object for each path keeps the result of one file from influencing the next.
    Helper helper;
    EXPECT_EQ(Get(helper, c.path, 0).hr, c.hr);
  }
}

// One object reads the same path again and again while the content changes underneath. Anything
// remembered by path, within the object or beyond it, would give a stale answer.
TEST(ReaderPkinfo, ReadingFieldsOneByOneSeesAFileThatChanged) {
  TempDir dir;
  SampleSpec first;
  first.fileName = "a/City.ppkx";
  SampleSpec second;
  second.fileName = "b/City.ppkx";
  second.id = u"second-id";
  // The two packages share a file name, so they need separate folders, which must exist before the
  // packages are written.
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const fs::path package = MakeSamplePackage(dir.path(), first);
  const fs::path other = MakeSamplePackage(dir.path(), second);
  Helper helper;
  EXPECT_EQ(Text(Get(helper, package, 0)), first.id);
  EXPECT_EQ(Text(Get(helper, package, 4)), u"City");
  // Without overwrite_existing, copy_file reports an error when the target exists.
  fs::copy_file(other, package, fs::copy_options::overwrite_existing);
  EXPECT_EQ(Text(Get(helper, package, 0)), u"second-id");
  // An earlier success must not hide that the path now holds no archive.
  WriteFile(package, "now text");
  EXPECT_EQ(Get(helper, package, 0).hr, win::E_FAIL);

  fs::path item = dir / "item.pkinfo";
  WriteFile(item, PkinfoXml({{"ID", "one"}}));
  EXPECT_EQ(Text(Get(helper, item, 0)), u"one");
  // "one" and "two" have the same length, so the file keeps its size and a comparison of sizes
  // would miss the change.
  WriteFile(item, PkinfoXml({{"ID", "two"}}));
  EXPECT_EQ(Text(Get(helper, item, 0)), u"two");
}

TEST(ReaderPkinfo, EachFileIsSniffedOnItsOwn) {
  // An archive read before does not make a later text file pass for one.
  TempDir dir;
  SampleSpec zip;
  zip.use7z = false;
  fs::path package = MakeSamplePackage(dir.path(), zip);
  WriteFile(dir / "text.lpk", "plain text");
  Helper helper;
  // The rest of the test means something only if an archive was really read first, hence the
  // assert.
  ASSERT_EQ(Get(helper, package, 0).hr, win::S_OK);
  EXPECT_EQ(Get(helper, dir / "text.lpk", 0).hr, win::E_FAIL);

  kest::PackageHelperState& state = helper.State();
  EXPECT_EQ(kest::SniffArchiveFormat(state, U16(package).c_str()), win::S_OK);
  EXPECT_EQ(state.archiveFormat, kest::kArchiveFormatArchive);
  // A refused file also resets the format to 0, so the format of the archive sniffed just before
  // does not linger in the state.
  EXPECT_EQ(kest::SniffArchiveFormat(state, U16(dir / "text.lpk").c_str()), win::E_FAIL);
  EXPECT_EQ(state.archiveFormat, 0u);
  // The first two characters are enough: "pk" in small letters and "7z" both pass although no
  // archive follows, and the .bin extension does not matter. A later step has to cope with content
  // that only starts like an archive.
  WriteFile(dir / "lower.zip", "pk and more");
  WriteFile(dir / "seven.bin", "7z and more");
  EXPECT_EQ(kest::SniffArchiveFormat(state, U16(dir / "lower.zip").c_str()), win::S_OK);
  EXPECT_EQ(kest::SniffArchiveFormat(state, U16(dir / "seven.bin").c_str()), win::S_OK);
  // A folder or a missing file cannot be read: no archive, but no failure either.
  EXPECT_EQ(kest::SniffArchiveFormat(state, U16(dir.path()).c_str()), win::S_OK);
  // S_OK alone does not mean that an archive was found, so a caller has to look at archiveFormat
  // as well.
  EXPECT_EQ(state.archiveFormat, 0u);
}

// Ids 9 to 13 return texts from the description, while 14 and 15 return the path of an extracted
// file. The temporary folder is compared before the last two are read, because their copies are
// meant to stay.
TEST(ReaderPkinfo, ItemDescriptionTextsComeFromIteminfoXml) {
  TempDir dir;
  SampleSpec spec;
  spec.files["kestinfo/thumbnail/thumbnail.png"] = "\x89PNG fake";
  fs::path package = MakeSamplePackage(dir.path(), spec);
  const auto before = TempFiles();
  Helper helper;
  EXPECT_EQ(Text(Get(helper, package, 9)), spec.summary);
  EXPECT_EQ(Text(Get(helper, package, 10)), spec.description);
  EXPECT_EQ(Text(Get(helper, package, 11)), spec.credits);
  EXPECT_EQ(Text(Get(helper, package, 12)), spec.useLimitations);
  EXPECT_EQ(Text(Get(helper, package, 13)), spec.tags);
  EXPECT_EQ(TempFiles(), before);

  // Ids 14 and 15 hand out copies that the caller owns.
  for (win::LONG id : {14, 15}) {
    SCOPED_TRACE(id);
    Property p = Get(helper, package, id);
    // Asserted because the value is used as a path right below.
    ASSERT_EQ(p.hr, win::S_OK);
    fs::path copy(U8(Text(p)));
    ASSERT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ(copy.parent_path(), fs::path(U8(win::TempFolder())).parent_path());
    // The thumbnail must arrive byte for byte. For the description it is enough that the copy is
    // the XML document with its root element.
    if (id == 15) {
      EXPECT_EQ(kest::test::ReadFile(copy), "\x89PNG fake");
    } else {
      EXPECT_NE(kest::test::ReadFile(copy).find("<KEST_ItemInformation"), std::string::npos);
    }
    // The reader leaves these copies alone, so whoever asked for them has to delete them.
    fs::remove(copy);
  }
  EXPECT_FALSE(helper.State().itemInfoIsJson);
}

TEST(ReaderPkinfo, TheCompactLayoutsJsonDescriptionIsReadAsJsonForThatPackageOnly) {
  TempDir dir;
  SampleSpec json;
  json.fileName = "tiles.tpkx";
  json.type = u"Tile Package";
  // This leaves out the XML description, so iteminfo.json at the root of the package is the only
  // one to be found.
  json.itemInfo = false;
  json.files = {
      {"iteminfo.json", R"({"summary": "Tiles", "description": "A cache", "tags": "a,b", "accessinformation": "x"})"},
      {"thumbnail.png", "png"}};
  fs::path tiles = MakeSamplePackage(dir.path(), json);
  fs::path xml = MakeSamplePackage(dir.path(), SampleSpec{});
  // Both packages go through this one object on purpose: itemInfoIsJson lives in its state, and a
  // value left over from the tile package would have the XML of the next one parsed as JSON.
  Helper helper;
  EXPECT_EQ(Text(Get(helper, tiles, 9)), u"Tiles");
  EXPECT_EQ(Text(Get(helper, tiles, 10)), u"A cache");
  EXPECT_EQ(Text(Get(helper, tiles, 13)), u"a,b");
  EXPECT_EQ(Text(Get(helper, tiles, 11)), u"");  // JSON carries no access information
  Property copy = Get(helper, tiles, 14);
  ASSERT_EQ(copy.hr, win::S_OK);
  EXPECT_TRUE(fs::is_regular_file(U8(Text(copy))));
  fs::remove(U8(Text(copy)));
  // The flag describes the package read last. It is set here and must be false again once the XML
  // package has been read.
  EXPECT_TRUE(helper.State().itemInfoIsJson);
  Property thumbnail = Get(helper, tiles, 15);
  EXPECT_EQ(kest::test::ReadFile(U8(Text(thumbnail))), "png");
  fs::remove(U8(Text(thumbnail)));

  // The next package of the same object is read by its own form.
  EXPECT_EQ(Text(Get(helper, xml, 11)), SampleSpec{}.credits);
  EXPECT_FALSE(helper.State().itemInfoIsJson);
}

// Three kinds of input lack a description, and each answers in its own way: a bare item file, a
// missing package, and a readable package that contains none.
TEST(ReaderPkinfo, ItemDescriptionIdsNeedAPackageWithADescription) {
  TempDir dir;
  fs::path item = dir / "item.pkinfo";
  WriteFile(item, PkinfoXml({{"ID", "abc"}}));
  SampleSpec spec;
  spec.itemInfo = false;
  fs::path undescribed = MakeSamplePackage(dir.path(), spec);
  Helper helper;
  for (win::LONG id = 9; id <= 15; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Get(helper, item, id).hr, win::E_INVALIDARG);
    // For these ids a missing package gives E_INVALIDARG, although a missing package gives E_FAIL
    // when id 0 is asked for.
    EXPECT_EQ(Get(helper, dir / "missing.ppkx", id).hr, win::E_INVALIDARG);
    Property p = Get(helper, undescribed, id);
    // Without a description the text ids fail, but the two file ids succeed with an empty path. A
    // caller has to test the path for emptiness before opening it, since S_OK does not promise a
    // file.
    if (id >= 14) {
      EXPECT_EQ(p.hr, win::S_OK);
      EXPECT_EQ(Text(p), u"");
    } else {
      EXPECT_EQ(p.hr, win::E_FAIL);
    }
  }
  WriteFile(dir / "text.ppkx", "plain");
  // Here the file exists but is no archive, and that gives E_FAIL, unlike the missing package
  // above.
  EXPECT_EQ(Get(helper, dir / "text.ppkx", 9).hr, win::E_FAIL);
}

namespace {

// A zip whose one entry kestinfo/item.pkinfo holds mib MiB of blanks in about a thousandth of
// that, announcing `announced` bytes (its true size when negative). Written by python3 from one
// compressed MiB repeated (each piece ends with a full flush, so the pieces join).
void MakeZipBomb(const fs::path& zip, int mib, int64_t announced = -1) {
  TempDir scratch;
  const fs::path script = scratch / "bomb.py";
  // The checksum covers all mib MiB, even when announced is smaller. A reader that stops at the
  // announced size has therefore seen only part of the data and finds that the checksum does not
  // match. The packed size is the true one in both headers, so the central directory is still
  // found where the end record says.
  WriteFile(script,
            "import struct, sys, zlib\n"
            "path, mib, announced = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
            "chunk = b' ' * (1 << 20)\n"
            "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
            "piece = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)\n"
            "tail = zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)\n"
            "crc = 0\n"
            "for _ in range(mib): crc = zlib.crc32(chunk, crc)\n"
            "size = announced if announced >= 0 else mib << 20\n"
            "packed = len(piece) * mib + len(tail)\n"
            "name = b'kestinfo/item.pkinfo'\n"
            "with open(path, 'wb') as f:\n"
            "    f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, packed, size, len(name), 0))\n"
            "    f.write(name)\n"
            "    for _ in range(mib): f.write(piece)\n"
            "    f.write(tail)\n"
            "    at = f.tell()\n"
            "    cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, packed, size,\n"
            "                     len(name), 0, 0, 0, 0, 0, 0) + name\n"
            "    f.write(cd)\n"
            "    f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), at, 0))\n");
  std::string out;
  // ASSERT_EQ compiles only in a function returning void, and on failure it leaves just this
  // function. The script's output is streamed into the message to show why it failed.
  ASSERT_EQ(kest::test::Run("python3 '" + script.string() + "' '" + zip.string() + "' " + std::to_string(mib) + " " +
                                std::to_string(announced),
                            &out),
            0)
      << out;
}

// The highest resident size so far, which Linux gives in KiB. It does not go down again, so a
// difference of two readings shows growth beyond the earlier peak, and 0 if a read stayed below
// it.
long PeakMemoryKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

TEST(ReaderPkinfo, ItemFilesAreSmallAndPlain) {
  TempDir dir;
  const std::string plain = PkinfoXml({{"ID", "abc"}, {"name", "Roads"}});
  // The document padded with a comment to exactly size bytes.
  auto ofSize = [&](size_t size) {
    // The two marks take 4 bytes each, so size must be at least plain.size() + 8. Below that the
    // unsigned subtraction would wrap around to a huge count.
    const std::string open = "<!--", close = "-->\n";
    return plain + open + std::string(size - plain.size() - open.size() - close.size(), 'x') + close;
  };
  // The root element with count attributes.
  auto withAttributes = [](size_t count) {
    // The names a0, a1, a2 and so on are all different, because XML forbids repeating an attribute
    // on one element. Only their number can then be the reason for a refusal.
    std::string xml = "<?xml version=\"1.0\"?>\n<pkinfo";
    for (size_t i = 0; i < count; ++i) xml += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return xml + ">\n<ID>abc</ID>\n</pkinfo>\n";
  };
  struct Case {
    const char* label;
    std::string content;
    win::HRESULT hr;
  };
  // Each limit is tested on both sides: the allowed value itself still reads, and one more fails.
  const Case cases[] = {
      {"as large as allowed", ofSize(kest::kMaxItemFileBytes), win::S_OK},
      {"one byte larger", ofSize(kest::kMaxItemFileBytes + 1), win::E_FAIL},
      {"as many attributes on one element as allowed", withAttributes(kest::kMaxXmlAttributesPerElement), win::S_OK},
      {"one attribute more", withAttributes(kest::kMaxXmlAttributesPerElement + 1), win::E_FAIL},
      // What no libxml2 limit catches in time: a plain text of many attributes.
      {"a hundred thousand attributes", withAttributes(100000), win::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = dir / "item.pkinfo";
    WriteFile(file, c.content);
    Helper helper;
    EXPECT_EQ(Get(helper, file, 0).hr, c.hr);
  }

  // Inside a package, an item file too large is refused by the size the archive gives.
  const fs::path package = dir / "big.lpkx";
  const std::string large = ofSize(kest::kMaxItemFileBytes + 1);
  // The archive is sound, has a package extension and holds its item file in the right place, so
  // the size is the only thing left to refuse. It is the same content that fails as a loose file
  // above.
  ASSERT_EQ(kest::archive_test::MakeArchive(package, true, {{u"kestinfo/item.pkinfo", large}}), win::S_OK);
  Helper helper;
  EXPECT_EQ(Get(helper, package, 0).hr, win::E_FAIL);
}

// Neither the disk nor the memory may pay for what a small archive claims or really unpacks to.
// The two codes come from different points: E_FAIL from the announced size, E_INVALIDARG from an
// extraction that breaks off later.
TEST(ReaderPkinfo, AHugeItemFileIsRefusedWithoutWritingOrHoldingIt) {
  TempDir dir;
  struct Case {
    const char* label;
    int64_t announced;
    win::HRESULT hr;
  };
  const Case cases[] = {
      {"one GiB, as the zip says", -1, win::E_FAIL},
      // The library stops at the size the zip gives, and the data then fails its check.
      {"one GiB, the zip saying 1000 bytes", 1000, win::E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = dir / "bomb.lpkx";
    // 1024 pieces of one MiB make 2^30 bytes, a size that still fits the 32-bit fields of the zip.
    MakeZipBomb(zip, 1024, c.announced);
    const auto before = TempFiles();
    // Measured after the archive is made. Python runs as a process of its own, and RUSAGE_SELF
    // does not count it.
    const long peakBefore = PeakMemoryKiB();
    // Clears the call counters, so that the count below covers this read alone.
    win::hooks::ResetAll();
    Helper helper;
    EXPECT_EQ(Get(helper, zip, 0).hr, c.hr);
    // This also holds for the case whose announced 1000 bytes are let through at first: its data
    // fails the check before any of it reaches the disk.
    EXPECT_EQ(win::hooks::CallCount("WriteFile"), 0);
    // 64 MiB is a sixteenth of the unpacked data, which leaves room for the library's buffers but
    // not for the item file itself.
    EXPECT_LT(PeakMemoryKiB() - peakBefore, 64 * 1024);
    EXPECT_EQ(TempFiles(), before);
  }
}

// Extraction can hit the full disk while making a folder or while writing a file, so each
// operation is made to fail on its own.
TEST(ReaderPkinfo, AFullTemporaryFolderGivesTheDisksCode) {
  TempDir dir;
  const fs::path package = MakeSamplePackage(dir.path());
  for (const char* operation : {"WriteFile", "CreateDirectoryW"}) {
    SCOPED_TRACE(operation);
    const auto before = TempFiles();
    win::hooks::FailEveryCall(operation, win::ERROR_DISK_FULL);
    Helper helper;
    const Property read = Get(helper, package, 0);
    const Property description = Get(helper, package, 9);
    // Both reads are done by now. The hooks are cleared before the checks and the clean-up of the
    // test, which would otherwise run into the same failure.
    win::hooks::ResetAll();
    // The code of the disk comes through as it is, 112 as 0x80070070, so a caller can tell a full
    // disk from a damaged package, which gives E_FAIL.
    EXPECT_EQ(read.hr, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
    EXPECT_EQ(description.hr, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
    // A read that fails halfway also has to remove what it had already created.
    EXPECT_EQ(TempFiles(), before);
  }
}

TEST(ReaderPkinfo, ReadOnlyItemFilesAndKilledReadsLeaveNothingInTheTemporaryFolder) {
  TempDir dir;
  SampleSpec spec;
  // These entries are marked read-only in the package. A clean-up that cannot delete read-only
  // files would leave their extracted copies behind.
  spec.readOnly = {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml"};
  const fs::path package = MakeSamplePackage(dir.path(), spec);
  const fs::path temp = fs::path(U8(win::TempFolder()));
  // What a killed read left, one file of it read-only, and what a running one writes.
  const fs::path gone = temp / ("kest-read-" + U8(kest::reader_test::GoneOwnerTag()) + "-0a1b2c3d");
  // The tag in the middle of the folder name tells whose folder it is. This one carries the tag of
  // the running process, so it counts as in use and must survive, although it looks just like the
  // other.
  const fs::path living = temp / ("kest-read-" + U8(kest::reader_test::OwnTag()) + "-0a1b2c3d");
  WriteFile(gone / "kestinfo" / "item.pkinfo", "partial");
  // Asserted because without the attribute the test would not cover the deletion of a read-only
  // leftover.
  ASSERT_TRUE(win::SetFileAttributesW(U16(gone / "kestinfo" / "item.pkinfo").c_str(), win::FILE_ATTRIBUTE_READONLY));
  WriteFile(living / "kestinfo" / "item.pkinfo", "partial");
  auto before = TempFiles();
  // The expected set is the present one without the abandoned folder. Tree gives names relative to
  // its argument, so the folder name is put in front, and the folder has an entry of its own
  // ending in a slash, which the next line removes. The files of the living folder stay in the
  // set, so deleting them would fail the test too.
  for (const std::string& name : kest::reader_test::Tree(gone)) before.erase(gone.filename().string() + "/" + name);
  before.erase(gone.filename().string() + "/");

  Helper helper;
  // The object is never told to clean up: these ordinary reads must sweep the abandoned folder by
  // themselves.
  EXPECT_EQ(Text(Get(helper, package, 0)), spec.id);
  EXPECT_EQ(Text(Get(helper, package, 9)), spec.summary);
  Property copy = Get(helper, package, 14);
  ASSERT_EQ(copy.hr, win::S_OK);
  const fs::path copied = fs::path(U8(Text(copy)));
  EXPECT_TRUE(fs::is_regular_file(copied));
  // The copy belongs to the caller, and if it stayed it would count as a leftover in the
  // comparison below.
  fs::remove(copied);
  EXPECT_EQ(TempFiles(), before);
}
