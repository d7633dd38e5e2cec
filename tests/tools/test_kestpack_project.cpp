// kestpack project as a person runs it: the component registered into the test's own registry,
// the sample packaged in a process of its own, the package checked with 7z alone. And the
// command line's option values, in process.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "tests/support/PackageReferences.h"
#include "tests/support/TestEnv.h"
#include "tools/kestpack/OptionValues.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ReadFile;
using kest::test::TempDir;

fs::path Samples() { return fs::path(KEST_SAMPLES_DIR); }

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status;
  std::vector<std::string> lines;  // standard output and error, in order
  std::string text;
};

Result Kestpack(const std::string& arguments) {
  Result r{};
  r.status = kest::test::Run(Quote((kest::test::BuildBinDir() / "kestpack").string()) + " " + arguments, &r.text);
  std::istringstream lines(r.text);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  return r;
}

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// The first-level entries of an archive as 7z lists them.
std::set<std::string> TopLevel(const fs::path& archive) {
  std::string out;
  std::set<std::string> names;
  if (kest::test::Run("7z l -slt -ba " + Quote(archive.string()), &out) != 0) return names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Path = ", 0) == 0) names.insert(line.substr(7, line.find('/', 7) - 7));
  return names;
}

class KestpackProject : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Kestpack("register").status, 0); }

  // Packages the sample into out/<name> with the given options; the package unpacked into x.
  Result PackageSample(const std::string& options = "", const std::string& name = "City.ppkx") {
    package = out / name;
    Result r = Kestpack("project " + Quote((Samples() / "City" / "City.tprx").string()) + " " +
                        Quote(package.string()) + " " + options);
    if (r.status == 0) {
      EXPECT_EQ(kest::test::Run("7z t " + Quote(package.string()) + " > /dev/null"), 0);
      EXPECT_EQ(kest::test::Run("7z x -y -o" + Quote(x.path().string()) + " " + Quote(package.string()) + " > /dev/null"),
                0);
    }
    return r;
  }

  TempDir out, x;
  fs::path package;
};

TEST_F(KestpackProject, PackagesTheSampleAndShowsTheProgress) {
  Result r = PackageSample();
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.lines.back(), "packaged " + package.string());
  EXPECT_EQ(Entries(out.path()), std::set<std::string>{"City.ppkx"});

  // The progress bar shows each phase in order.
  std::vector<std::string> phases;
  for (const std::string& line : r.lines) {
    if (line.empty() || line[0] != '[') continue;
    std::string message = line.substr(line.find('%') + 2);
    if (phases.empty() || phases.back() != message) phases.push_back(message);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"Preparing to package", "Preparing data", "Making package info files",
                                              "Compressing package", "Finishing package"}));

  for (const char* file : {"kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", "kestinfo/thumbnail/thumbnail.png",
                           "p30/City.tprx"})
    EXPECT_TRUE(fs::is_regular_file(x / file)) << file;
  // Every data file of the sample, byte for byte.
  std::multiset<std::string> staged, sources;
  for (const auto& e : fs::directory_iterator(x / "commondata")) staged.insert(ReadFile(e.path()));
  for (const auto& e : fs::recursive_directory_iterator(Samples() / "data"))
    if (e.is_regular_file()) sources.insert(ReadFile(e.path()));
  EXPECT_EQ(staged, sources);

  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "description"), "A small sample map of a fictional old town.");
  EXPECT_EQ(Element(info, "accessinformation"), "Sample data made by the sample script.");
  EXPECT_EQ(Element(info, "licenseinfo"), "Free to use for tests.");
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Project Package");
}

TEST_F(KestpackProject, OptionsAndAccessorsReachThePackage) {
  Result r = PackageSample(
      "--option Versions=[4] --template --summary 'A summary' --tags 'a, b' --credits 'Us' "
      "--use-limitations 'None at all' --description 'Our words' --portal-title 'Portal title' --public "
      "--groups g1 --categories '[\"/Categories/Roads\"]'",
      "City.tptx");
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"commondata", "kestinfo", "v10"}));
  EXPECT_EQ(Element(ReadFile(x / "kestinfo" / "item.pkinfo"), "type"), "Project Template");
  const std::string info = ReadFile(x / "kestinfo" / "iteminfo.xml");
  EXPECT_EQ(Element(info, "summary"), "A summary");
  EXPECT_EQ(Element(info, "tags"), "a, b");
  EXPECT_EQ(Element(info, "description"), "Our words");
  EXPECT_EQ(Element(info, "accessinformation"), "Us");
  EXPECT_EQ(Element(info, "licenseinfo"), "None at all");
  EXPECT_EQ(Element(info, "title"), "Portal title");
  EXPECT_NE(info.find("<typekeyword>tptx</typekeyword>"), std::string::npos);
}

TEST_F(KestpackProject, APackageForAnOlderReleaseOnlyOpensThereWithItsData) {
  Result r = PackageSample("--option Versions=[4]");
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(TopLevel(package), (std::set<std::string>{"commondata", "kestinfo", "v10"}));
  TempDir unpacked;
  Result u = Kestpack("unpack " + Quote(package.string()) + " " + Quote(unpacked.path().string()));
  ASSERT_EQ(u.status, 0) << u.text;
  std::vector<std::string> mainFiles;
  for (const std::string& line : u.lines)
    if (line.rfind("main file: ", 0) == 0) mainFiles.push_back(line.substr(11));
  ASSERT_EQ(mainFiles.size(), 1u) << u.text;
  const fs::path project = mainFiles[0];
  EXPECT_EQ(project.parent_path().filename(), "v10");

  // The project opens from there, and every data source it names is in the unpacked package.
  win::CoInitialize(nullptr);
  std::vector<kest::test::DocumentReference> references;
  ASSERT_TRUE(kest::test::ReadDocumentReferences(project, &references));
  int dataSources = 0;
  for (const auto& ref : references) {
    if (ref.what.rfind("data source", 0) != 0) continue;
    ++dataSources;
    EXPECT_TRUE(kest::test::LiesInside(ref.path, unpacked.path())) << ref.what << ": " << ref.path;
  }
  EXPECT_EQ(dataSources, 7);
  win::CoUninitialize();
}

TEST_F(KestpackProject, TheThumbnailAndReleaseAccessors) {
  TempDir image;
  // Any image file is copied as the thumbnail; its bytes are taken as they are.
  fs::copy_file(Samples() / "data" / "elevation.png", image / "mine.png");
  Result r = PackageSample("--thumbnail " + Quote((image / "mine.png").string()) + " --version 104");
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(ReadFile(x / "kestinfo" / "thumbnail" / "thumbnail.png"), ReadFile(image / "mine.png"));
  const std::string pkinfo = ReadFile(x / "kestinfo" / "item.pkinfo");

  TempDir plain;
  Result again = Kestpack("project " + Quote((Samples() / "City" / "City.tprx").string()) + " " +
                          Quote((plain / "City.ppkx").string()));
  ASSERT_EQ(again.status, 0) << again.text;
  ASSERT_EQ(kest::test::Run("7z x -y -o" + Quote(plain.path().string()) + " " + Quote((plain / "City.ppkx").string()) +
                            " > /dev/null"),
            0);
  // The release written for the item differs from the default one.
  EXPECT_NE(Element(pkinfo, "version"), Element(ReadFile(plain / "kestinfo" / "item.pkinfo"), "version"));
}

TEST_F(KestpackProject, FailuresExitWithTheCodeInHexadecimal) {
  Result r = Kestpack("project " + Quote((out / "missing.tprx").string()) + " " + Quote((out / "x.ppkx").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.text.find("kestpack: packaging failed: 0x80070002"), std::string::npos) << r.text;
  EXPECT_TRUE(Entries(out.path()).empty());

  r = PackageSample("--option ConvertComplexLayers=true");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.text.find("0x80070057"), std::string::npos) << r.text;

  for (const char* usage : {"project", "project only-one", "project a b --option novalue", "project a b --bogus",
                            "project a b --version x", "project a b --categories '{}'"}) {
    SCOPED_TRACE(usage);
    EXPECT_EQ(Kestpack(usage).status, 2);
  }
}

TEST_F(KestpackProject, WithoutRegistrationThereIsNoPackagingObject) {
  ASSERT_EQ(Kestpack("unregister").status, 0);
  Result r = PackageSample();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.text.find("cannot create the packaging object"), std::string::npos) << r.text;
}

// ---- option values, in process -------------------------------------------------------------

TEST(OptionValues, EachTextBecomesTheVariantOfItsKind) {
  win::CoInitialize(nullptr);
  struct Case {
    std::string text;
    win::VARTYPE type;
  };
  const Case cases[] = {
      {"true", win::VT_BOOL},       {"false", win::VT_BOOL},   {"12", win::VT_I4},        {"-3", win::VT_I4},
      {"+7", win::VT_I4},           {"2147483647", win::VT_I4}, {"2147483648", win::VT_R8}, {"1.5", win::VT_R8},
      {"-.25", win::VT_R8},         {"2e3", win::VT_R8},       {"[4,101]", win::VT_UNKNOWN}, {"[ ]", win::VT_UNKNOWN},
      {"[ 3 , 370 ]", win::VT_UNKNOWN}, {"True", win::VT_BSTR}, {"nan", win::VT_BSTR},     {"inf", win::VT_BSTR},
      {"0x10", win::VT_BSTR},       {"1e", win::VT_BSTR},      {"[4,a]", win::VT_BSTR},    {"[1.5]", win::VT_BSTR},
      {"", win::VT_BSTR},           {"Some text", win::VT_BSTR}, {"12 ", win::VT_BSTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    win::VARIANT v;
    win::VariantInit(&v);
    ASSERT_EQ(kestpack::OptionValue(c.text, &v), win::S_OK);
    EXPECT_EQ(v.vt, c.type);
    if (c.type == win::VT_BSTR) {
      EXPECT_EQ(std::u16string(v.bstrVal, win::SysStringLen(v.bstrVal)), kest::test::U16(c.text));
    }
    win::VariantClear(&v);
  }

  win::VARIANT v;
  win::VariantInit(&v);
  ASSERT_EQ(kestpack::OptionValue("true", &v), win::S_OK);
  EXPECT_EQ(v.boolVal, win::VARIANT_TRUE);
  ASSERT_EQ(kestpack::OptionValue("false", &v), win::S_OK);
  EXPECT_EQ(v.boolVal, win::VARIANT_FALSE);
  ASSERT_EQ(kestpack::OptionValue("-3", &v), win::S_OK);
  EXPECT_EQ(v.lVal, -3);
  ASSERT_EQ(kestpack::OptionValue("1.5", &v), win::S_OK);
  EXPECT_EQ(v.dblVal, 1.5);
  ASSERT_EQ(kestpack::OptionValue("[4, 101]", &v), win::S_OK);
  win::ComPtr<host::IIntegerArray> list;
  ASSERT_EQ(v.punkVal->QueryInterface(win::uuidof<host::IIntegerArray>(), list.put_void()), win::S_OK);
  win::LONG count = 0, first = 0, second = 0;
  list->get_Count(&count);
  list->get_Element(0, &first);
  list->get_Element(1, &second);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, 101);
  win::VariantClear(&v);

  std::string name, value;
  EXPECT_TRUE(kestpack::SplitOption("Key=a=b", &name, &value));
  EXPECT_EQ(name, "Key");
  EXPECT_EQ(value, "a=b");
  EXPECT_TRUE(kestpack::SplitOption("Empty=", &name, &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(kestpack::SplitOption("=x", &name, &value));
  EXPECT_FALSE(kestpack::SplitOption("none", &name, &value));
  win::CoUninitialize();
}

}  // namespace
