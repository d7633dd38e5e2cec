// The host JSON objects: member order kept, no NaN or infinity ever enters or leaves, shared
// members, parsing and the reader and writer over a file stream.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/objects/Hooks.h"
#include "host/objects/json/JSON.h"
#include "host/objects/streams/Streams.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::TempDir;

// Exercises the JSON objects through their COM interfaces and compares the serialized text, which
// shows member order, number format and nesting at once. NewObject and Text carry most tests:
// build or parse a document, then turn it into UTF-8 to compare. The reader and writer tests add a
// stream below that, where a writer or reader is attached to an open file before the object is
// saved or loaded. One test arms a process-wide failure hook, so it resets the hooks before and
// after.
ComPtr<host::IJSONObject> NewObject() {
  ComPtr<host::IJSONObject> object;
  EXPECT_EQ(CoCreate(host::CLSID_JSONObject, &object), S_OK);
  return object;
}

// A failed Serialize is recorded and gives an empty string here, because the null BSTR is replaced
// before conversion. Tests that expect a failure call Serialize themselves.
std::string Text(host::IJSONObject* object, LONG flags = host::kJSONCompact) {
  BSTR b = nullptr;
  HRESULT hr = object->Serialize(flags, &b);
  EXPECT_EQ(hr, S_OK);
  std::string text = kest::test::U8(b ? b : u"");
  SysFreeString(b);
  return text;
}

TEST(JSONObject, KeepsMembersInTheOrderAddedAndReplacesInPlace) {
  auto object = NewObject();
  object->AddString(u"name", u"Harbour");
  object->AddString(u"guid", u"0a1b");
  // AddNumber keeps a value recognisable as a double, so the whole number is written with ".0",
  // while AddInteger writes plain digits as in 18.
  object->AddNumber(u"created", 1700000000000.0);
  object->AddInteger(u"maxzoom", 18);
  object->AddBoolean(u"exportTilesAllowed", VARIANT_TRUE);
  object->AddNull(u"thumbnail");
  EXPECT_EQ(Text(object.get()),
            R"({"name":"Harbour","guid":"0a1b","created":1700000000000.0,"maxzoom":18,"exportTilesAllowed":true,)"
            R"("thumbnail":null})");
  // A name added again keeps its place; removed and added again it goes to the end.
  object->AddString(u"name", u"City");
  object->RemoveMember(u"guid");
  object->AddString(u"guid", u"ffff");
  EXPECT_EQ(Text(object.get()),
            R"({"name":"City","created":1700000000000.0,"maxzoom":18,"exportTilesAllowed":true,"thumbnail":null,)"
            R"("guid":"ffff"})");
}

TEST(JSONObject, RefusesNaNAndInfinityWhereverANumberEnters) {
  auto object = NewObject();
  object->AddNumber(u"xmin", 1.5);
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  // The array is attached before the refused calls, so the final text also shows whether any bad
  // value was left in it.
  ComPtr<host::IJSONArray> array;
  ASSERT_EQ(object->AddNewArray(u"extent", array.put()), S_OK);
  for (double value : bad) {
    EXPECT_EQ(object->AddNumber(u"ymin", value), E_INVALIDARG);
    EXPECT_EQ(object->AddNumberWithPrecision(u"ymin", value, 1), E_INVALIDARG);
    EXPECT_EQ(array->AddNumber(value), E_INVALIDARG);
  }
  // A literal beyond the double range does not sneak in through parsing either.
  auto parsed = NewObject();
  // The largest double is about 1.8e308, so 1e400 would turn into infinity if it were converted.
  // The second text fails because NaN is not a JSON literal.
  EXPECT_EQ(parsed->Parse(u"{\"x\":1e400}"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(parsed->Parse(u"{\"x\":NaN}"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  std::string text = Text(object.get());
  // A refused call must not leave a member behind: there is no "ymin", not even one with a null
  // value.
  EXPECT_EQ(text, R"({"xmin":1.5,"extent":[]})");
}

TEST(JSONObject, NumberWithPrecisionIsRounded) {
  auto object = NewObject();
  object->AddNumberWithPrecision(u"version", 1.0, 1);
  // Rounded to two decimals the value is 1128.50, and the text drops the trailing zero: 1128.5.
  // The version above keeps its one decimal, so it stays 1.0 rather than 1.
  object->AddNumberWithPrecision(u"scale", 1128.4971761, 2);
  EXPECT_EQ(Text(object.get()), R"({"version":1.0,"scale":1128.5})");
}

// Both AddNewObject and GetObject hand out the live member, not a copy, so changes made through
// either pointer appear in the parent's text without adding the member again.
TEST(JSONObject, MemberObjectsAreSharedWithTheParent) {
  auto root = NewObject();
  ComPtr<host::IJSONObject> contents;
  ASSERT_EQ(root->AddNewObject(u"contents", contents.put()), S_OK);
  contents->AddString(u"capabilities", u"Query");
  ComPtr<host::IJSONObject> again;
  ASSERT_EQ(root->GetObject(u"contents", again.put()), S_OK);
  again->AddString(u"cimVersion", u"3.1");
  EXPECT_EQ(Text(root.get()), R"({"contents":{"capabilities":"Query","cimVersion":"3.1"}})");
}

TEST(JSONObject, AnObjectInsideItselfIsRefusedNotLoopedOver) {
  auto root = NewObject();
  // Adding the object to itself succeeds; the cycle is only reported when it is serialized, with
  // E_FAIL and no string.
  ASSERT_EQ(root->AddObject(u"self", root.get()), S_OK);
  BSTR b = nullptr;
  EXPECT_EQ(root->Serialize(host::kJSONCompact, &b), E_FAIL);
  EXPECT_EQ(b, nullptr);
  root->RemoveMember(u"self");  // breaks the cycle so the object can go
}

// S_FALSE means that the name is absent, DISP_E_TYPEMISMATCH that it is there with another type.
// S_FALSE is a success code, so a caller testing only for failure would take an absent member for
// a found one.
TEST(JSONObject, GettersTellAbsentFromOtherType) {
  auto object = NewObject();
  ASSERT_EQ(object->Parse(uR"({"id":7,"scale":2.5,"whole":3.0,"name":"layers","flag":false,"list":[1,"a",{}]})"), S_OK);
  LONGLONG integer = 0;
  EXPECT_EQ(object->GetInteger(u"id", &integer), S_OK);
  EXPECT_EQ(integer, 7);
  EXPECT_EQ(object->GetInteger(u"whole", &integer), S_OK);  // a whole double reads as an integer
  EXPECT_EQ(integer, 3);
  // 2.5 is refused rather than cut to 2; a double reads as an integer when it has no fraction,
  // like 3.0 above.
  EXPECT_EQ(object->GetInteger(u"scale", &integer), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(object->GetInteger(u"missing", &integer), S_FALSE);
  double number = 0;
  // The other direction is allowed too: an integer reads as a double.
  EXPECT_EQ(object->GetNumber(u"id", &number), S_OK);
  EXPECT_EQ(number, 7.0);
  BSTR text = nullptr;
  EXPECT_EQ(object->GetString(u"id", &text), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(text, nullptr);
  ComPtr<host::IJSONArray> list;
  ASSERT_EQ(object->GetArray(u"list", list.put()), S_OK);
  ComPtr<host::IJSONObject> element;
  // Index 0 holds the number 1, so the type is wrong; index 3 is one past the last of the three
  // elements, so the index itself is wrong.
  EXPECT_EQ(list->GetObject(0, element.put()), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(list->GetObject(2, element.put()), S_OK);
  EXPECT_EQ(list->GetObject(3, element.put()), DISP_E_BADINDEX);
}

// The "kept" member is added before each parse, so a parser that cleared or filled the object
// before finding the error would be noticed. Valid JSON is also refused when its top level is not
// an object.
TEST(JSONObject, ParsingFailsWholeAndLeavesTheObjectAsItWas) {
  struct Case {
    const char* name;
    const char16_t* text;
  } cases[] = {
      {"syntax error", u"{\"a\":1,"},
      {"a document that is an array", u"[1,2]"},
      {"a document that is a scalar", u"42"},
      {"trailing garbage", u"{\"a\":1} x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = NewObject();
    object->AddString(u"kept", u"yes");
    EXPECT_EQ(object->Parse(c.text), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(Text(object.get()), R"({"kept":"yes"})");
  }
  // Deep nesting is refused rather than followed to the end of the stack.
  std::u16string deep = u"{\"a\":" + std::u16string(100000, u'[') + std::u16string(100000, u']') + u"}";
  auto object = NewObject();
  EXPECT_EQ(object->Parse(deep.c_str()), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

TEST(JSONObject, ParsedDocumentsKeepTheirOrderAndTexts) {
  auto object = NewObject();
  const char16_t* text = uR"({"z":1,"a":{"y":[true,null,"\u00e9\ud83d\ude00"],"b":-2.25},"m":"line\nbreak"})";
  ASSERT_EQ(object->Parse(text), S_OK);
  EXPECT_EQ(Text(object.get()), "{\"z\":1,\"a\":{\"y\":[true,null,\"\xC3\xA9\xF0\x9F\x98\x80\"],\"b\":-2.25},"
                                "\"m\":\"line\\nbreak\"}");
}

TEST(JSONReaderWriter, RoundTripThroughAFileStream) {
  TempDir dir;
  std::u16string path = kest::test::U16(dir / "root.json");
  auto object = NewObject();
  object->AddString(u"name", u"Roads");
  ComPtr<host::IJSONArray> tiles;
  object->AddNewArray(u"tiles", tiles.put());
  tiles->AddString(u"tile/{z}/{y}/{x}.pbf");

  {
    // The file and writer pointers live in this inner scope, so they are released before the file
    // is read back below.
    ComPtr<host::IFileStream> file;
    ASSERT_EQ(CoCreate(host::CLSID_FileStream, &file), S_OK);
    ASSERT_EQ(file->Open(path.c_str(), host::kFileStreamWrite), S_OK);
    ComPtr<host::IJSONWriter> writer;
    ASSERT_EQ(CoCreate(host::CLSID_JSONWriter, &writer), S_OK);
    ASSERT_EQ(writer->Attach(file.As<IStream>().get()), S_OK);
    ASSERT_EQ(object->WriteToWriter(host::kJSONIndented, writer.get()), S_OK);
  }
  std::string written = kest::test::ReadFile(dir / "root.json");
  // The indented form uses two spaces per level and ends without a line break.
  EXPECT_EQ(written, "{\n  \"name\": \"Roads\",\n  \"tiles\": [\n    \"tile/{z}/{y}/{x}.pbf\"\n  ]\n}");

  ComPtr<host::IFileStream> file;
  ASSERT_EQ(CoCreate(host::CLSID_FileStream, &file), S_OK);
  ASSERT_EQ(file->Open(path.c_str(), host::kFileStreamRead), S_OK);
  ComPtr<host::IJSONReader> reader;
  ASSERT_EQ(CoCreate(host::CLSID_JSONReader, &reader), S_OK);
  ASSERT_EQ(reader->Attach(file.As<IStream>().get()), S_OK);
  auto back = NewObject();
  ASSERT_EQ(back->LoadFromReader(reader.get()), S_OK);
  EXPECT_EQ(Text(back.get()), R"({"name":"Roads","tiles":["tile/{z}/{y}/{x}.pbf"]})");
}

TEST(JSONReaderWriter, AByteOrderMarkIsSkipped) {
  TempDir dir;
  // The three bytes EF BB BF are the UTF-8 byte order mark; a JSON parser that was handed them
  // would meet an unexpected character before the brace.
  kest::test::WriteFile(dir / "a.json", "\xEF\xBB\xBF{\"id\":\"x\"}");
  ComPtr<host::IFileStream> file;
  ASSERT_EQ(CoCreate(host::CLSID_FileStream, &file), S_OK);
  ASSERT_EQ(file->Open(kest::test::U16(dir / "a.json").c_str(), host::kFileStreamRead), S_OK);
  ComPtr<host::IJSONReader> reader;
  CoCreate(host::CLSID_JSONReader, &reader);
  reader->Attach(file.As<IStream>().get());
  auto object = NewObject();
  EXPECT_EQ(object->LoadFromReader(reader.get()), S_OK);
}

TEST(JSONReaderWriter, AWriterWithoutStreamCollectsTheBytes) {
  auto object = NewObject();
  object->AddString(u"id", u"abc");
  ComPtr<host::IJSONWriter> writer;
  ASSERT_EQ(CoCreate(host::CLSID_JSONWriter, &writer), S_OK);
  // No stream was attached, so the text stays in the writer until GetBytes fetches it as an array
  // of bytes.
  ASSERT_EQ(object->WriteToWriter(host::kJSONCompact, writer.get()), S_OK);
  VARIANT bytes;
  VariantInit(&bytes);
  ASSERT_EQ(writer->GetBytes(&bytes), S_OK);
  ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
  LONG upper = -1;
  SafeArrayGetUBound(bytes.parray, 1, &upper);
  // The upper bound is the last valid index, so a lower bound of 0 makes the length one more: 11 +
  // 1 = 12.
  EXPECT_EQ(upper + 1, 12);  // {"id":"abc"}
  VariantClear(&bytes);
}

TEST(JSONReaderWriter, AFailedWriteReachesTheCaller) {
  win::hooks::ResetAll();
  auto object = NewObject();
  object->AddString(u"id", u"abc");
  ComPtr<host::IJSONWriter> writer;
  CoCreate(host::CLSID_JSONWriter, &writer);
  // The first WriteText call is made to fail, and WriteToWriter must return that same code instead
  // of a general failure.
  host::hooks::FailNthCall("JSONWriter.WriteText", 1, STG_E_MEDIUMFULL);
  EXPECT_EQ(object->WriteToWriter(host::kJSONCompact, writer.get()), STG_E_MEDIUMFULL);
  // The hooks are shared by the whole process, so a failure left armed could hit a later test.
  win::hooks::ResetAll();
}

}  // namespace
