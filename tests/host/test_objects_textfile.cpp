// The text file object and its XML companion: a whole text read and written back in the
// encoding it came in, every other byte kept; what is no text of its encoding is refused, never
// replaced; a failed write leaves the file as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "host/objects/Hooks.h"
#include "host/objects/text/TextFile.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::WriteFile;
namespace fs = std::filesystem;

// The one answer for both directions: bytes that do not decode when opening, and characters that
// cannot be encoded when writing.
const HRESULT kNotText = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The companion is optional so that cases can run with and without it. The local pointer lets go
// at the end of its block, and from then on the companion lives by the file object's own
// reference.
ComPtr<host::ITextFile> NewTextFile(bool withCompanion) {
  ComPtr<host::ITextFile> file;
  EXPECT_EQ(CoCreate(host::CLSID_TextFile, &file), S_OK);
  if (withCompanion) {
    ComPtr<host::IXMLTextEncoding> companion;
    EXPECT_EQ(CoCreate(host::CLSID_XMLTextEncoding, &companion), S_OK);
    file->putref_XMLEncoding(companion.get());
  }
  return file;
}

// Takes the length from SysStringLen, so a zero character inside the text would not cut it short.
// A null BSTR counts as empty text.
std::u16string ReadAll(host::ITextFile* file) {
  BSTR text = nullptr;
  EXPECT_EQ(file->ReadAll(&text), S_OK);
  std::u16string out(text ? text : u"", text ? SysStringLen(text) : 0);
  SysFreeString(text);
  return out;
}

// Allocates by length for the same reason, and frees the BSTR whatever the result, so callers can
// test failing writes without cleaning up.
HRESULT WriteAll(host::ITextFile* file, const std::u16string& text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  HRESULT hr = file->WriteAll(b);
  SysFreeString(b);
  return hr;
}

// Counts what lies directly in the folder. The tests write a single file there, so anything above
// 1 is a leftover from a write.
long EntryCount(const fs::path& folder) {
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

class TextFile : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so armed failures and locked paths do not reach
  // the next test.
  void TearDown() override { hooks::ResetAll(); }
  TempDir dir;
  // Must stay below dir: members are initialised in the order they are declared, and this one is
  // built from dir.
  fs::path path = dir / "iteminfo.xml";
};

TEST_F(TextFile, EachEncodingIsReadAndWrittenBackAsItCame) {
  struct Case {
    const char* name;
    std::string before;  // the file
    bool companion;
    LONG encoding;
    std::u16string text;   // what is read
    std::string after;     // the file once "2.0" became "3.0"
  };
  // The UTF-16 cases pass a length because a plain literal would end at its first zero byte: 2
  // bytes of mark plus 6 characters of 2 bytes make 14. Their literals are split before digits
  // because \0 followed by 2 would be read as one octal escape.
  const Case cases[] = {
      {"utf-8 without a mark", "<v>2.0</v>\xC3\xA9", true, host::kTextEncodingUtf8, u"<v>2.0</v>\u00E9",
       "<v>3.0</v>\xC3\xA9"},
      {"utf-8 with its mark", "\xEF\xBB\xBF<v>2.0</v>\xF0\x9F\x97\xBA", false, host::kTextEncodingUtf8Mark,
       u"<v>2.0</v>\U0001F5FA", "\xEF\xBB\xBF<v>3.0</v>\xF0\x9F\x97\xBA"},
      {"utf-16 little endian", std::string("\xFF\xFE<\0v\0>\0""2\0.\0""0\0", 14), false, host::kTextEncodingUtf16LE,
       u"<v>2.0", std::string("\xFF\xFE<\0v\0>\0""3\0.\0""0\0", 14)},
      {"utf-16 big endian", std::string("\xFE\xFF\0<\0v\0>\0""2\0.\0""0", 14), true, host::kTextEncodingUtf16BE,
       u"<v>2.0", std::string("\xFE\xFF\0<\0v\0>\0""3\0.\0""0", 14)},
      {"latin-1 as its declaration says", "<?xml version=\"1.0\" encoding='ISO-8859-1'?><v>2.0</v>\xE9", true,
       host::kTextEncodingLatin1, u"<?xml version=\"1.0\" encoding='ISO-8859-1'?><v>2.0</v>\u00E9",
       "<?xml version=\"1.0\" encoding='ISO-8859-1'?><v>3.0</v>\xE9"},
      {"a declaration of utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<v>2.0</v>", true,
       host::kTextEncodingUtf8, u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<v>2.0</v>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<v>3.0</v>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same path, so the folder holds exactly one entry throughout.
    WriteFile(path, c.before);
    auto file = NewTextFile(c.companion);
    ASSERT_EQ(file->Open(U16(path).c_str()), S_OK);
    LONG encoding = 0;
    EXPECT_EQ(file->get_Encoding(&encoding), S_OK);
    EXPECT_EQ(encoding, c.encoding);
    std::u16string text = ReadAll(file.get());
    EXPECT_EQ(text, c.text);
    // The replacement has the same length, so all other bytes must come back equal: mark,
    // declaration, line ends and the characters beyond ASCII. If the text lacked "2.0", replace
    // would throw on the npos position.
    text.replace(text.find(u"2.0"), 3, u"3.0");
    ASSERT_EQ(WriteAll(file.get(), text), S_OK);
    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_EQ(EntryCount(dir.path()), 1) << "a temporary file stayed";
  }
}

TEST_F(TextFile, WhatIsNoTextOfItsEncodingIsRefusedAndTheFileKept) {
  struct Case {
    const char* name;
    std::string bytes;
    bool companion;
  };
  // Why each fails: C3 needs a continuation byte but meets "<"; C0 AF spells "/" in two bytes
  // instead of one; ED A0 80 would be U+D800; a lone E9 opens a longer UTF-8 sequence; 5 bytes
  // leave half a UTF-16 unit after the mark; 00 D8 is U+D800 with no second half.
  const Case cases[] = {
      {"a broken utf-8 sequence", "<v>\xC3</v>", false},
      {"an overlong utf-8 form", "<v>\xC0\xAF</v>", false},
      {"a surrogate written as utf-8", "<v>\xED\xA0\x80</v>", false},
      {"latin-1 without a declaration", "<v>\xE9</v>", true},
      {"an odd utf-16 length", std::string("\xFF\xFE<\0v", 5), false},
      {"a lone utf-16 surrogate", std::string("\xFF\xFE\x00\xD8<\0", 6), false},
      {"an encoding this host cannot write back", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><v/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    auto file = NewTextFile(c.companion);
    EXPECT_EQ(file->Open(U16(path).c_str()), kNotText);
    // A refused Open leaves the object without a text, so reading and writing both answer
    // E_UNEXPECTED. The pointer stays null and there is nothing to free.
    BSTR text = nullptr;
    EXPECT_EQ(file->ReadAll(&text), E_UNEXPECTED);
    EXPECT_EQ(WriteAll(file.get(), u"x"), E_UNEXPECTED);
    EXPECT_EQ(ReadFile(path), c.bytes);
  }
}

TEST_F(TextFile, OpeningFailsWithThePlatformsAnswer) {
  auto file = NewTextFile(true);
  EXPECT_EQ(file->Open(u""), E_INVALIDARG);
  EXPECT_EQ(file->Open(U16(dir / "missing.xml").c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A folder is answered like a missing file, not with an access error.
  EXPECT_EQ(file->Open(dir.u16().c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  WriteFile(path, "<v/>");
  // The file has to exist before it is locked, so that the answer can be the sharing violation and
  // not "not found".
  hooks::LockPath(U16(path));
  EXPECT_EQ(file->Open(U16(path).c_str()), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
}

TEST_F(TextFile, AWriteThatCannotBeDoneLeavesTheFileAsItWas) {
  const std::string before = "<?xml version=\"1.0\" encoding=\"latin1\"?><v>2.0</v>";
  WriteFile(path, before);
  auto file = NewTextFile(true);
  // Opened once for all three cases, so each later case also shows that the object is still usable
  // after the refused or failed write before it.
  ASSERT_EQ(file->Open(U16(path).c_str()), S_OK);
  struct Case {
    const char* name;
    std::u16string text;
    std::function<void()> arm;
    HRESULT expected;
  };
  // The first case arms nothing: U+20AC lies above U+00FF, so the text itself is refused. The
  // other two have a valid text and fail in a platform call, while writing the bytes and while
  // renaming the finished file into place.
  const Case cases[] = {
      {"a character latin-1 cannot carry", u"<v>\u20AC</v>", [] {}, kNotText},
      {"the write fails part way", u"<v>3.0</v>", [] { hooks::FailNthCall("WriteFile", 1, ERROR_DISK_FULL); },
       HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"the rename fails", u"<v>3.0</v>", [] { hooks::FailNthCall("MoveFileExW", 1, ERROR_ACCESS_DENIED); },
       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    EXPECT_EQ(WriteAll(file.get(), c.text), c.expected);
    // Disarmed straight after the write, so a failure that was not used up cannot hit the next
    // case.
    hooks::ResetAll();
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(EntryCount(dir.path()), 1) << "a temporary file stayed";
  }
  // A lone surrogate has no UTF-8 form either.
  WriteFile(path, "<v/>");
  // Opening again replaces the Latin-1 text with one that has no declaration, so the following
  // write goes through UTF-8.
  ASSERT_EQ(file->Open(U16(path).c_str()), S_OK);
  EXPECT_EQ(WriteAll(file.get(), std::u16string(u"<v>") + char16_t(0xD800) + u"</v>"), kNotText);
  EXPECT_EQ(ReadFile(path), "<v/>");
}

}  // namespace
