// The host's geodatabase stand-ins the schema packages stand on: the name mapping of a schema
// document against a target (clashes ignoring case, suggested names), imports that create all or
// nothing, and names from a document that reach SQLite only as quoted identifiers.

#include <gtest/gtest.h>

#include "host/baldrin/BString.h"
#include "host/geodatabase/SchemaDocuments.h"
#include "platform/com.h"
#include "tests/schema/SchemaTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace kest::schema_test;
using kest::test::TempDir;
using Lines = std::vector<std::string>;

// On a conflict the target keeps the clashing name and the free one stands apart, as in Roads,
// Roads, true, Roads_2.
struct Mapped {
  std::string source, target;
  bool conflict;
  std::string suggestion;  // "" without a conflict
};

// Every entry of the mapping of schema against target, children after their feature dataset.
std::vector<Mapped> MappingOf(const fs::path& schema, host::IDatasetWorkspace* target, bool* anyConflict) {
  // Only reads the document and the target: the mapping is generated here, and nothing is imported
  // until a test calls Import.
  ComPtr<host::IXMLWorkspaceImport> importer;
  EXPECT_EQ(win::CoCreate(host::CLSID_XMLWorkspaceImporter, &importer), win::S_OK);
  ComPtr<host::IEnumNameMapping> mapping;
  win::VARIANT_BOOL conflicts = win::VARIANT_FALSE;
  EXPECT_EQ(importer->GenerateNameMapping(U16(schema).c_str(), target, mapping.put(), &conflicts), win::S_OK);
  *anyConflict = conflicts != 0;
  // GetSuggestedName takes the target's name object, not the open workspace, so it is fetched once
  // here for all conflicting entries.
  ComPtr<host::IName> targetName;
  ComPtr<host::IDataset>(ComPtr<host::IDatasetWorkspace>(target).As<host::IDataset>())->get_FullName(targetName.put());
  std::vector<Mapped> out;
  // A lambda cannot refer to itself by name in its own initializer, so it receives itself as self.
  // The explicit void return type is needed because the recursive call comes before any return
  // type could be deduced.
  auto visit = [&](host::IEnumNameMapping* list, auto& self) -> void {
    ComPtr<host::INameMapping> entry;
    while (list && list->Next(entry.put()) == win::S_OK) {
      Mapped m;
      ComPtr<win::IUnknown> source;
      entry->get_SourceName(source.put());
      host::BString name, targetText, suggestion;
      source.As<host::IDatasetName>()->get_Name(name.put());
      entry->get_TargetName(targetText.put());
      win::VARIANT_BOOL conflict = win::VARIANT_FALSE;
      entry->get_NameConflict(&conflict);
      m.source = name.ToString().ToUtf8();
      m.target = targetText.ToString().ToUtf8();
      m.conflict = conflict != 0;
      // A suggestion is requested only for a clash, which leaves the field empty for the other
      // entries and lets tests compare it directly.
      if (m.conflict) {
        entry->GetSuggestedName(targetName.get(), suggestion.put());
        m.suggestion = suggestion.ToString().ToUtf8();
      }
      // The entry is stored before its children are visited. That gives the order Transport,
      // Roads, Rail, Stops, Owners that the mapping test indexes into.
      out.push_back(m);
      ComPtr<host::IEnumNameMapping> children;
      // An entry without children ends the recursion here, by a result other than S_OK or by a
      // null list that the loop above accepts.
      if (entry->get_Children(children.put()) == win::S_OK) self(children.get(), self);
    }
  };
  visit(mapping.get(), visit);
  return out;
}

// The source goes in its own "src" subfolder, which leaves dir free for the targets a test makes
// beside schema.xml.
fs::path ExportCity(const TempDir& dir) {
  MakeCityGeodatabase(dir / "src");
  ComPtr<host::IXMLWorkspaceExport> exporter;
  EXPECT_EQ(win::CoCreate(host::CLSID_XMLWorkspaceExporter, &exporter), win::S_OK);
  const fs::path schema = dir / "schema.xml";
  auto source = OpenWorkspace(dir / "src" / "City.gdb");
  EXPECT_EQ(exporter->ExportWorkspace(source.get(), U16(schema).c_str(), nullptr, win::VARIANT_FALSE), win::S_OK);
  return schema;
}

// Gives back the HRESULT instead of expecting S_OK, since both tests below count on particular
// failures. The null after the path means no name mapping is passed, so names are taken as the
// document has them.
win::HRESULT Import(const fs::path& schema, host::IDatasetWorkspace* target) {
  ComPtr<host::IXMLWorkspaceImport> importer;
  EXPECT_EQ(win::CoCreate(host::CLSID_XMLWorkspaceImporter, &importer), win::S_OK);
  return importer->ImportWorkspace(U16(schema).c_str(), nullptr, target, win::VARIANT_TRUE, nullptr);
}

TEST(GeodatabaseSchemas, ANameTakenInAnotherLetterCaseClashesAndGetsAFreeSuggestion) {
  TempDir dir;
  const fs::path schema = ExportCity(dir);
  // Roads clashes with "roads" although one is a feature class and the other a table. Its first
  // candidate Roads_1 is taken too, so Roads_2 is suggested, while for Stops the name Stops_1 is
  // still free.
  MakeGeodatabase(dir / "T.gdb", {{u"roads", host::kDatasetTable},
                                  {u"Roads_1", host::kDatasetTable},
                                  {u"STOPS", host::kDatasetTable}});
  auto target = OpenWorkspace(dir / "T.gdb");
  bool any = false;
  const std::vector<Mapped> mapping = MappingOf(schema, target.get(), &any);
  EXPECT_TRUE(any);
  // This has to be an ASSERT: the loop below uses the mapping's size to index expected, which has
  // five entries.
  ASSERT_EQ(mapping.size(), 5u);
  const Mapped expected[] = {{"Transport", "Transport", false, ""},
                             {"Roads", "Roads", true, "Roads_2"},
                             {"Rail", "Rail", false, ""},
                             {"Stops", "Stops", true, "Stops_1"},
                             {"Owners", "Owners", false, ""}};
  for (size_t i = 0; i < mapping.size(); ++i) {
    SCOPED_TRACE(expected[i].source);
    EXPECT_EQ(mapping[i].source, expected[i].source);
    EXPECT_EQ(mapping[i].target, expected[i].target);
    EXPECT_EQ(mapping[i].conflict, expected[i].conflict);
    EXPECT_EQ(mapping[i].suggestion, expected[i].suggestion);
  }

  // Without renames the import creates nothing: a name is taken.
  EXPECT_EQ(Import(schema, target.get()), win::HRESULT_FROM_WIN32(win::ERROR_ALREADY_EXISTS));
  // Transport, Rail and Owners do not clash, yet they must be absent as well, which shows that the
  // import is all or nothing. The checker sorts by byte value, so upper-case names come before
  // "roads".
  EXPECT_EQ(SqliteTables(dir / "T.gdb"), (Lines{"Roads_1 0 OBJECTID:INTEGER", "STOPS 0 OBJECTID:INTEGER",
                                                "roads 0 OBJECTID:INTEGER"}));
}

TEST(GeodatabaseSchemas, NamesOfADocumentAreQuotedOrRefusedNeverRunAsSQL) {
  TempDir dir;
  // The file really exists, so a parser that did follow the entity would get the acceptable name
  // "tSECRET" and the import would succeed. The refusal expected below therefore tells the two
  // behaviours apart.
  WriteText(dir / "secret.txt", "SECRET");
  // Roads is the witness of each case: if any text from the document ran as SQL and dropped it,
  // this line would be gone from the listing.
  const std::string roads = "Roads 0 OBJECTID:INTEGER";
  struct Case {
    const char* what;
    std::string document;
    win::HRESULT expected;
    // The full listing after the import. A refused document must leave Roads alone, and the
    // accepted one adds a table whose odd name and field appear letter for letter.
    Lines tables;
  } cases[] = {
      {"SQL in a name and a field is only a name",
       "<GeodatabaseSchema version=\"1\"><Dataset name=\"x'); DROP TABLE Roads; --\" type=\"10\">"
       "<Field name=\"a; DROP TABLE Roads\" type=\"TEXT\"/></Dataset></GeodatabaseSchema>",
       win::S_OK, {roads, "x'); DROP TABLE Roads; -- 0 a; DROP TABLE Roads:TEXT"}},
      {"a quote in a name is refused",
       "<GeodatabaseSchema version=\"1\"><Dataset name=\"y&quot; (a); DROP TABLE &quot;Roads\" type=\"10\"/>"
       "</GeodatabaseSchema>",
       host::E_SCHEMA_DOCUMENT_INVALID, {roads}},
      {"a field type is one of five",
       "<GeodatabaseSchema version=\"1\"><Dataset name=\"z\" type=\"10\"><Field name=\"f\" "
       "type=\"TEXT); DROP TABLE Roads; --\"/></Dataset></GeodatabaseSchema>",
       host::E_SCHEMA_DOCUMENT_INVALID, {roads}},
      {"an external entity is not read (the name it leaves is refused)",
       "<!DOCTYPE GeodatabaseSchema [<!ENTITY s SYSTEM \"file://" + (dir / "secret.txt").string() +
           "\">]><GeodatabaseSchema version=\"1\"><Dataset name=\"t&s;\" type=\"10\"/></GeodatabaseSchema>",
       host::E_SCHEMA_DOCUMENT_INVALID, {roads}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own geodatabase, T1.gdb to T4.gdb, so a table left by one cannot affect
    // the listing of the next. Only doc.xml is overwritten.
    const fs::path gdb = dir / ("T" + std::to_string(++n) + ".gdb");
    MakeGeodatabase(gdb, {{u"Roads", host::kDatasetTable}});
    auto target = OpenWorkspace(gdb);
    const fs::path schema = dir / "doc.xml";
    WriteText(schema, c.document);
    EXPECT_EQ(Import(schema, target.get()), c.expected);
    EXPECT_EQ(SqliteTables(gdb), c.tables);
  }
}

}  // namespace
