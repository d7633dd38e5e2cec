// kestpack's pieces in process: what reaches the terminal, the option values and the one table
// of option names (and docs/options.md, which lists it), the command-line parser, and the words
// a failure is said in.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "host/com/ErrorInfo.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"
#include "tools/kestpack/Cli.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/OptionValues.h"
#include "tools/kestpack/Output.h"

namespace {

namespace fs = std::filesystem;
using kest::test::U16;

TEST(KestpackOutput, ControlCharactersFromOutsideAreEscaped) {
  // Each pair is a text and its printable form. The one with a zero inside is built with its
  // length, 3 + 1 + 3 = 7, because a plain literal would end at the zero. Letters beyond ASCII
  // stay as they are, and U+00A0 marks the edge: U+009B is escaped, U+00A0 is not.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"City.ppkx", u"City.ppkx"},
      {u"caf\u00e9/\u5730\u56f3", u"caf\u00e9/\u5730\u56f3"},
      {u"a\nb\rc\td", u"a\\nb\\rc\\td"},
      {u"\x1b[2Jtitle\x07", u"\\x1b[2Jtitle\\x07"},
      {std::u16string(u"nul\0end", 7), u"nul\\x00end"},
      {u"del\x7f", u"del\\x7f"},
      {u"csi\u009b2J", u"csi\\x9b2J"},  // the one-character control sequence introducer
      {u"\u00a0no-break", u"\u00a0no-break"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(kest::test::U8(expected));
    EXPECT_EQ(kestpack::Printable(text), kest::test::U8(expected));
  }
  // From UTF-8 the same.
  EXPECT_EQ(kestpack::Printable(std::string("x\x1by")), "x\\x1by");
}

TEST(KestpackOptionValues, EachTextBecomesTheVariantOfItsKind) {
  win::CoInitialize(nullptr);
  struct Case {
    std::string text;
    win::VARTYPE type;
  };
  // The form of the text alone picks the type. 2147483647 is the largest 32-bit signed integer and
  // stays VT_I4; 2147483648 no longer fits and becomes VT_R8. What matches no form exactly stays
  // text, even when it is close: "True" by its capital, "12 " by its trailing blank, "[1.5]"
  // because a list takes whole numbers.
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
      EXPECT_EQ(std::u16string(v.bstrVal, win::SysStringLen(v.bstrVal)), U16(c.text));
    }
    // Frees the string or releases the list that the variant holds before the next case makes a
    // new one.
    win::VariantClear(&v);
  }

  win::VARIANT v;
  win::VariantInit(&v);
  ASSERT_EQ(kestpack::OptionValue("[4, 101]", &v), win::S_OK);
  win::ComPtr<host::IIntegerArray> list;
  // The list arrives as a plain IUnknown, so its elements can be reached only after asking for the
  // array interface.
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
  // The split is at the first "=", so a value may hold more of them: "Key=a=b" gives Key and a=b.
  // An empty value is accepted, an empty name is not.
  EXPECT_TRUE(kestpack::SplitOption("Key=a=b", &name, &value));
  EXPECT_EQ(name, "Key");
  EXPECT_EQ(value, "a=b");
  EXPECT_TRUE(kestpack::SplitOption("Empty=", &name, &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(kestpack::SplitOption("=x", &name, &value));
  EXPECT_FALSE(kestpack::SplitOption("none", &name, &value));
  win::CoUninitialize();
}

TEST(KestpackOptionValues, AKnownTypeTakesOnlyItsOwnForm) {
  using kestpack::OptionType;
  struct Case {
    OptionType type;
    std::string text;
    win::VARTYPE type_;  // VT_EMPTY: refused
  };
  // Here the declared type decides, not the look of the text: "1234" stays a string for Text and
  // "5000" becomes VT_R8 for Number, though OptionValue would make both VT_I4. 4294967296 is 2 to
  // the power of 32 and is refused for WholeNumber instead of widening to VT_R8. Files,
  // HostObject, Obsolete and Output are refused with the texts tried here.
  const Case cases[] = {
      {OptionType::Switch, "true", win::VT_BOOL},         {OptionType::Switch, "1", win::VT_EMPTY},
      {OptionType::Switch, "yes", win::VT_EMPTY},         {OptionType::SwitchOrText, "false", win::VT_BOOL},
      {OptionType::SwitchOrText, "HISTORY_ITEMS", win::VT_BSTR},
      {OptionType::Text, "1234", win::VT_BSTR},           {OptionType::Text, "true", win::VT_BSTR},
      {OptionType::WholeNumber, "2", win::VT_I4},         {OptionType::WholeNumber, "2.5", win::VT_EMPTY},
      {OptionType::WholeNumber, "4294967296", win::VT_EMPTY},
      {OptionType::Number, "5000", win::VT_R8},           {OptionType::Number, "1.5e6", win::VT_R8},
      {OptionType::Number, "big", win::VT_EMPTY},         {OptionType::Releases, "[4,370]", win::VT_UNKNOWN},
      {OptionType::Releases, "[]", win::VT_UNKNOWN},      {OptionType::Releases, "4,370", win::VT_EMPTY},
      {OptionType::Releases, "4", win::VT_EMPTY},         {OptionType::Releases, "[-4]", win::VT_EMPTY},
      {OptionType::Folder, "", win::VT_EMPTY},            {OptionType::Files, "a.txt", win::VT_EMPTY},
      {OptionType::HostObject, "0,0,1,1", win::VT_EMPTY}, {OptionType::Obsolete, "true", win::VT_EMPTY},
      {OptionType::Output, "x", win::VT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kestpack::TypeName(c.type)) + " \"" + c.text + "\"");
    win::VARIANT v;
    win::VariantInit(&v);
    win::HRESULT hr = kestpack::TypedOptionValue(c.type, c.text, &v);
    if (c.type_ == win::VT_EMPTY) {
      EXPECT_EQ(hr, win::E_INVALIDARG);
      // A refusal must leave the variant as VariantInit made it, so the caller has nothing to
      // free.
      EXPECT_EQ(v.vt, win::VT_EMPTY);
    } else {
      EXPECT_EQ(hr, win::S_OK);
      EXPECT_EQ(v.vt, c.type_);
    }
    win::VariantClear(&v);
  }
  // A folder is handed on absolute.
  win::VARIANT v;
  win::VariantInit(&v);
  ASSERT_EQ(kestpack::TypedOptionValue(OptionType::Folder, "jobs/../share", &v), win::S_OK);
  // The ".." is resolved as well: "jobs/../share" ends as share below the current folder.
  EXPECT_EQ(std::u16string(v.bstrVal), U16((fs::current_path() / "share").string()));
  win::VariantClear(&v);
}

// docs/options.md: a row "| `Name` | type | read by | default | meaning |" per option, with the
// type and the kinds that read it as the table kestpack warns from has them.
TEST(KestpackOptionTable, TheDocumentedTableIsTheOneKestpackUses) {
  std::ifstream doc(fs::path(KEST_SOURCE_DIR) / "docs" / "options.md");
  ASSERT_TRUE(doc) << "docs/options.md";
  std::map<std::string, std::string> documented;  // name -> "type | read by"
  // Matches the first three cells of a row: the name in backquotes, the type, the readers.
  // Headings and prose do not match and are passed over; an option row written another way is
  // passed over too, and then shows as missing in the comparison of the two maps.
  const std::regex row(R"(^\| `([A-Za-z0-9]+)` \| ([a-z ]+) \| ([a-z ,-]+) \|)");
  for (std::string line; std::getline(doc, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      // emplace reports false when the name is there already, which catches an option documented
      // twice.
      EXPECT_TRUE(documented.emplace(m[1], m[2].str() + " | " + m[3].str()).second) << "twice: " << m[1];
    }
  }
  // The order here is the order in which readers are joined, so the document has to list them the
  // same way: an option with the project and map bits gives "project, map".
  const std::pair<unsigned, const char*> kinds[] = {
      {kestpack::kProjectKind, "project"},       {kestpack::kMapKind, "map"},
      {kestpack::kLayerKind, "layer"},           {kestpack::kLocatorKind, "locator"},
      {kestpack::kTaskKind, "task"},             {kestpack::kOfflineMapKind, "offline map"},
      {kestpack::kTileKind, "tile"},             {kestpack::kServiceDefinitionKind, "service definition"},
  };
  std::map<std::string, std::string> table;
  for (const kestpack::PackagingOption& o : kestpack::PackagingOptions()) {
    std::string readers;
    for (const auto& [bit, name] : kinds)
      if (o.kinds & bit) readers += (readers.empty() ? "" : ", ") + std::string(name);
    EXPECT_TRUE(table.emplace(o.name, kestpack::TypeName(o.type) + std::string(" | ") + readers).second)
        << "twice: " << o.name;
    std::string upper = o.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Looked up in capitals to show that case does not count, and compared by address: the result
    // must be the table's own entry, not a copy.
    EXPECT_EQ(kestpack::FindPackagingOption(upper), &o) << o.name;
  }
  // Whole maps are compared, so an option missing on either side fails, as does a different type
  // or reader.
  EXPECT_EQ(documented, table);
  EXPECT_EQ(kestpack::FindPackagingOption("NoSuchOption"), nullptr);
}

// A verb of the tests' own.
int Nothing(const kestpack::Invocation&) { return 0; }
// Takes one or two positional arguments, one option with a value and one switch with the short
// form -f; the cases below lean on these limits.
const kestpack::Verb kVerb{"try", "A [B]", "a verb to parse with", nullptr,
                           {{"--value", "V", "takes a value"}, {"--flag", nullptr, "a switch", 'f'}}, 1, 2, &Nothing};

TEST(KestpackCommandLine, OptionsValuesAndTheEndOfOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when it parses
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool help = false;
    bool quiet = false;
  };
  // "--value" takes the next argument whatever it looks like, and "--value=x=y" is split at the
  // first "=". A bare "--" ends the options, so "-f" after it is positional. Control characters
  // are escaped in the error text, as the case with \x1b shows.
  const Case cases[] = {
      {{"a"}, "", {"a"}, {}},
      {{"a", "--value", "x", "b"}, "", {"a", "b"}, {{"--value", "x"}}},
      {{"--value=x=y", "a"}, "", {"a"}, {{"--value", "x=y"}}},
      {{"--value", "-x", "a"}, "", {"a"}, {{"--value", "-x"}}},  // a value may start with "-"
      {{"-f", "a", "--flag"}, "", {"a"}, {{"--flag", ""}, {"--flag", ""}}},
      {{"--", "-f", "--value"}, "", {"-f", "--value"}, {}},
      {{"-", "a"}, "", {"-", "a"}, {}},  // "-" is an argument
      {{"a", "-q"}, "", {"a"}, {}, false, true},
      {{"--bogus", "a"}, "unknown option --bogus", {}, {}},
      {{"-x", "a"}, "unknown option -x", {}, {}},
      {{"a", "--value"}, "--value takes V", {}, {}},
      {{"a", "--flag=1"}, "--flag takes no value", {}, {}},
      {{}, "missing arguments for try", {}, {}},
      {{"a", "b", "c"}, "too many arguments for try: c", {}, {}},
      {{"--bad\x1b", "a"}, "unknown option --bad\\x1b", {}, {}},
      // Help wins over everything else, wherever it stands.
      {{"a", "b", "c", "--help"}, "", {}, {}, true},
      {{"-h"}, "", {}, {}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    kestpack::Invocation in;
    bool help = false;
    EXPECT_EQ(kestpack::ParseArguments(kVerb, c.args, &in, &help), c.error);
    EXPECT_EQ(help, c.help);
    // After an error or a request for help the rest of the invocation is not compared, so the
    // cases leave those fields empty.
    if (!c.error.empty() || c.help) continue;
    EXPECT_EQ(in.positional, c.positional);
    std::vector<std::pair<std::string, std::string>> options;
    // Compared by the name in the verb's table, which is why -f is expected as --flag.
    for (const kestpack::ParsedOption& o : in.options) options.emplace_back(o.spec->name, o.value);
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(in.quiet, c.quiet);
  }
}

TEST(KestpackFailures, TheDescriptionWinsThenTheFallbackThenTheHostsText) {
  const win::HRESULT kDataNotFound = static_cast<win::HRESULT>(0x8004A101);
  host::ReportError(kDataNotFound, u"data source not found: ../data/roads.geojson\n(layer \"Roads\")");
  EXPECT_EQ(kestpack::FailureText(kDataNotFound, "ignored"),
            "data source not found: ../data/roads.geojson\\n(layer \"Roads\")");
  // Taken: the next failure does not see it.
  EXPECT_EQ(kestpack::FailureText(win::E_ABORT, "the fallback"), "the fallback");
  // Without a fallback a known code gets its own words, and the next line shows an unknown one
  // printed in hexadecimal.
  EXPECT_EQ(kestpack::FailureText(win::E_ABORT), "the operation was cancelled");
  EXPECT_EQ(kestpack::FailureText(static_cast<win::HRESULT>(0x80041234)), "error 0x80041234");
}

TEST(KestpackFailures, AFullDiskIsNamedWithItsFolder) {
  kest::test::TempDir dir;
  const std::u16string missing = U16((dir / "not" / "yet").string());
  win::hooks::SetFreeSpace(4999999);
  // A folder that does not exist yet is judged by its nearest existing parent.
  EXPECT_EQ(kestpack::DiskFullNote({missing}),
            "the disk holding " + dir.path().string() + " is full (4999999 bytes free)");
  // The limit lies at 5000000 bytes: one byte less counts as full, the exact figure does not.
  win::hooks::SetFreeSpace(5000000);
  EXPECT_EQ(kestpack::DiskFullNote({missing}), "");
  // Takes the made-up figure away again, so that later tests in this process do not run on it.
  win::hooks::SetFreeSpace(std::nullopt);
}

}  // namespace
