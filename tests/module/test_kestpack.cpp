// kestpack as a person or a host script runs it: registration through the library's entry
// points, the registry listing, and creation of each class in a fresh process that knows only
// the registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;

fs::path KestpackProgram() { return kest::test::BuildBinDir() / "kestpack"; }

// The status is whatever kest::test::Run returns. The tests below see 0 for success, 1 for a
// request that could not be met and 2 for a command line that makes no sense.
struct Result {
  int status;
  std::vector<std::string> lines;
};

// Everything is joined into one shell command. The environment text stands before the quoted
// program, so a NAME='value' there holds for this run alone. The arguments are not quoted here: a
// caller must quote or escape whatever the shell would change, such as backslashes.
Result Kestpack(const std::string& arguments, const std::string& environment = "") {
  std::string out;
  int status = kest::test::Run(environment + " '" + KestpackProgram().string() + "' " + arguments, &out);
  Result r{status, {}};
  std::istringstream lines(out);
  // A final newline adds no empty line, and no output gives an empty vector, which the checks with
  // lines.empty() rely on.
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  return r;
}

struct Class {
  std::string name;
  std::string clsid;
  std::string interfaceName;
};

// Kept in name order, the order in which the listing shows the ProgIDs. Tests also pick entries by
// position (2, 0, 1 for class id order, and kClasses[2]), so a new or moved entry means changing
// those too.
const Class kClasses[] = {
    {"Bundlewright", "{82C2D28B-C0EE-493B-834A-5778AC0DA67A}", "IBundlewright"},
    {"FeatureDefinitionPackageManagerX", "{C47C43CF-98A7-4CF4-B29F-A6EB7AA0227D}", "IFeatureDefinitionPackageManagerX"},
    {"PackageHelperX", "{3E03B99B-1577-42FE-BCF7-930FFCA4045C}", "IPackageHelperX"},
};

// What registration writes for one class: key lines and "path | name | REG_SZ | data" lines.
std::vector<std::string> ExpectedLines(const Class& c, const std::string& library) {
  const std::string progId = "kestGeoprocessing." + c.name;
  const std::string versioned = progId + ".1";
  const std::string key = "HKCR\\CLSID\\" + c.clsid;
  const std::string category = "{40FC6ED5-2438-11CF-A3DB-080036F12502}";
  auto value = [](const std::string& path, const std::string& name, const std::string& data) {
    return path + " | " + name + " | REG_SZ | " + data;
  };
  // The order is part of the expectation. The first eight lines lie below CLSID and the last five
  // below the ProgIDs, and the registration test splits the list at 8. A key without values
  // appears as its bare path; a key with values appears only through its value lines.
  return {
      value(key, "(default)", progId),
      key + "\\Implemented Categories",
      key + "\\Implemented Categories\\" + category,
      value(key + "\\InprocServer32", "(default)", library),
      value(key + "\\InprocServer32", "ThreadingModel", "Apartment"),
      value(key + "\\ProgID", "(default)", versioned),
      value(key + "\\TypeLib", "(default)", "{A59EFDAF-9AD2-4316-9BCC-18F440FB6C1A}"),
      value(key + "\\VersionIndependentProgID", "(default)", progId),
      value("HKCR\\" + progId, "(default)", progId),
      value("HKCR\\" + progId + "\\CLSID", "(default)", c.clsid),
      value("HKCR\\" + progId + "\\CurVer", "(default)", versioned),
      value("HKCR\\" + versioned, "(default)", progId),
      value("HKCR\\" + versioned + "\\CLSID", "(default)", c.clsid),
  };
}

// Without a separator, find gives npos and substr returns the whole line, so bare key lines work
// too.
std::string PathOf(const std::string& line) { return line.substr(0, line.find(" | ")); }

TEST(Kestpack, RegisterWritesExactlyTheClassKeysAndUnregisterRemovesThem) {
  // The path is compared as text, so links and relative parts are resolved first.
  const std::string library = fs::canonical(kest::test::BuildLibDir() / "libkestGeoprocessing.so").string();
  Result r = Kestpack("register");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.lines, std::vector<std::string>{"registered " + library});

  r = Kestpack("registry HKCR");
  ASSERT_EQ(r.status, 0);
  // Keys in name order ignoring case, depth first: the class ids ({3E03..., {82C2..., {C47C...),
  // then the ProgIDs (Bundlewright, FeatureDefinitionPackageManagerX, PackageHelperX).
  std::vector<std::string> expected{"HKCR\\CLSID"};
  for (int i : {2, 0, 1}) {
    std::vector<std::string> lines = ExpectedLines(kClasses[i], library);
    expected.insert(expected.end(), lines.begin(), lines.begin() + 8);
  }
  for (const Class& c : kClasses) {
    std::vector<std::string> lines = ExpectedLines(c, library);
    expected.insert(expected.end(), lines.begin() + 8, lines.end());
  }
  EXPECT_EQ(r.lines, expected);

  // A set, because InprocServer32 has two values and so two lines for one key.
  std::set<std::string> keys;
  int values = 0;
  for (const std::string& line : r.lines) {
    // The parent shared by the classes is not counted as a key of any one of them.
    if (line == "HKCR\\CLSID") continue;
    keys.insert(PathOf(line));
    values += line.find(" | ") != std::string::npos;
  }
  // Per class, 13 lines less the second InprocServer32 line make 12 keys; three classes make 36.
  EXPECT_EQ(keys.size(), 36u);
  // Of the 13 lines per class, the two for Implemented Categories carry no value: 11 values, times
  // three.
  EXPECT_EQ(values, 33);
  EXPECT_TRUE(Kestpack("registry HKCU").lines.empty());
  EXPECT_TRUE(Kestpack("registry HKLM").lines.empty());

  r = Kestpack("unregister");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{"unregistered " + library});
  // The shared CLSID key outlives unregistration; only what lies below it is removed.
  EXPECT_EQ(Kestpack("registry HKCR").lines, std::vector<std::string>{"HKCR\\CLSID"});
}

TEST(Kestpack, AFreshProcessCreatesEachClassByEitherProgId) {
  // Each command is its own process, so the registry alone carries the registration over to the
  // create runs.
  ASSERT_EQ(Kestpack("register").status, 0);
  for (const Class& c : kClasses) {
    for (const std::string& progId : {"kestGeoprocessing." + c.name, "kestGeoprocessing." + c.name + ".1"}) {
      SCOPED_TRACE(progId);
      Result r = Kestpack("create " + progId);
      EXPECT_EQ(r.status, 0);
      // Whichever ProgID was asked for, the object reports the versioned one.
      EXPECT_EQ(r.lines,
                std::vector<std::string>{c.clsid + " kestGeoprocessing." + c.name + ".1 " + c.interfaceName});
    }
  }
  ASSERT_EQ(Kestpack("unregister").status, 0);
  Result r = Kestpack("create kestGeoprocessing.Bundlewright");
  EXPECT_EQ(r.status, 1);
}

TEST(Kestpack, TheLibraryMayBeNamedBySetting) {
  kest::test::TempDir dir;
  const fs::path copy = dir / "libkestGeoprocessing.so";
  fs::copy_file(kest::test::BuildLibDir() / "libkestGeoprocessing.so", copy);
  Result r = Kestpack("register", "KEST_GEOPROCESSING_LIBRARY='" + copy.string() + "'");
  ASSERT_EQ(r.status, 0);
  // Forward slashes are accepted as separators in the argument, while the listing answers with
  // backslashes.
  r = Kestpack("registry 'HKCR/CLSID/" + kClasses[2].clsid + "/InprocServer32'");
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "HKCR\\CLSID\\" + kClasses[2].clsid + "\\InprocServer32 | (default) | REG_SZ | " +
                             fs::canonical(copy).string(),
                         "HKCR\\CLSID\\" + kClasses[2].clsid + "\\InprocServer32 | ThreadingModel | REG_SZ | Apartment",
                     }));
  // A library path that does not exist makes registration fail with 1.
  Result missing = Kestpack("register", "KEST_GEOPROCESSING_LIBRARY='" + (dir / "none.so").string() + "'");
  EXPECT_EQ(missing.status, 1);
}

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper, not the
// calling test. For texts, bytes must count the terminating NUL; a null name sets the default
// value.
void SetValue(win::HKEY key, const char16_t* name, win::DWORD type, const void* data, win::DWORD bytes) {
  ASSERT_EQ(win::RegSetValueExW(key, name, 0, type, static_cast<const win::BYTE*>(data), bytes), 0);
}

TEST(Kestpack, RegistryListingShowsEveryValueReadably) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"Software\\Listing\\Values", 0, nullptr, 0,
                                 win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const char16_t text[] = u"Straße";
  // With the literal's own NUL this is six units: "a" and "bc", each ended by a NUL, then one more
  // to end the list. The listing shows the inner NUL as \0 and drops the closing ones.
  const char16_t multi[] = u"a\0bc\0";
  // Above the signed 32-bit range, so printing it as signed would show a negative number.
  const win::DWORD dword = 4000000000u;
  const uint64_t qword = 12345678901234ull;
  const unsigned char binary[] = {0x00, 0xAB, 0x7F};
  SetValue(key, nullptr, win::REG_SZ, text, sizeof text);
  // 14 bytes are the six characters and the NUL, two bytes each.
  SetValue(key, u"Path", win::REG_EXPAND_SZ, u"%HOME%", 14);
  SetValue(key, u"multi", win::REG_MULTI_SZ, multi, sizeof multi);
  SetValue(key, u"Count", win::REG_DWORD, &dword, 4);
  SetValue(key, u"big", win::REG_QWORD, &qword, 8);
  SetValue(key, u"Blob", win::REG_BINARY, binary, 3);
  win::HKEY empty = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(key, u"Empty", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &empty, nullptr), 0);
  win::RegCloseKey(empty);
  win::RegCloseKey(key);

  // The shell turns each doubled backslash into one, so the program receives
  // HKCU\Software\Listing.
  Result r = Kestpack("registry HKCU\\\\Software\\\\Listing");
  ASSERT_EQ(r.status, 0);
  const std::string k = "HKCU\\Software\\Listing\\Values";
  // Values come in name order ignoring case, default first, not in the order written: big, Blob,
  // Count. Subkeys follow the values.
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         k + " | (default) | REG_SZ | Straße",
                         k + " | big | REG_QWORD | 12345678901234",
                         k + " | Blob | REG_BINARY | 00ab7f",
                         k + " | Count | REG_DWORD | 4000000000",
                         k + " | multi | REG_MULTI_SZ | a\\0bc",
                         k + " | Path | REG_EXPAND_SZ | %HOME%",
                         k + "\\Empty",
                     }));

  // A missing key gives 1; an unknown root, an unknown command and no command at all give 2.
  EXPECT_EQ(Kestpack("registry HKCU\\\\Software\\\\Missing").status, 1);
  EXPECT_EQ(Kestpack("registry HKXX").status, 2);
  EXPECT_EQ(Kestpack("frobnicate").status, 2);
  EXPECT_EQ(Kestpack("").status, 2);
}

}  // namespace
