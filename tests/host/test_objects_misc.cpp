// The smaller host objects where callers depend on a detail: the error-text lookup, the
// geoprocessing messages the staging step raises, the name objects, the streams' file
// behaviour and the Base64 encoder.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/objects/Base64.h"
#include "host/objects/ErrorText.h"
#include "host/objects/GPMessages.h"
#include "host/objects/Names.h"
#include "host/objects/streams/Streams.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::TempDir;

// Checks details of the small host objects that callers build on: exact return codes, who holds
// the data after a call, and what is left behind after a failure. Error texts, raised messages and
// failure hooks are process-wide state, so the tests that use them clear them when they finish.
// The stream tests look at the real file in a temporary directory instead of relying on return
// codes alone.
TEST(ErrorDescription, KnowsCommonCodesAndRegisteredOnesAndSaysSoWhenItKnowsNone) {
  ComPtr<host::IErrorDescription> lookup;
  ASSERT_EQ(CoCreate(host::CLSID_ErrorDescription, &lookup), S_OK);
  BSTR text = nullptr;
  EXPECT_EQ(lookup->GetErrorText(STG_E_MEDIUMFULL, &text), S_OK);
  EXPECT_NE(text, nullptr);
  SysFreeString(text);
  const HRESULT consolidationFailed = static_cast<HRESULT>(0x80041234);
  // An unknown code is not a failure: the lookup answers S_FALSE and sets the string to null, so
  // callers have to check for the text before using it.
  EXPECT_EQ(lookup->GetErrorText(consolidationFailed, &text), S_FALSE);
  EXPECT_EQ(text, nullptr);
  // Registering a text changes the answer for the same code from S_FALSE to S_OK, through the
  // lookup object created before.
  host::SetErrorText(consolidationFailed, u"The data could not be consolidated.");
  ASSERT_EQ(lookup->GetErrorText(consolidationFailed, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"The data could not be consolidated.");
  SysFreeString(text);
  host::ClearErrorTexts();
}

TEST(GPMessages, TheStagingMessagesAreRaisedAndRecordedWithTheirArguments) {
  // The record is shared by the process, so it is emptied first; the count of three below depends
  // on it.
  host::ClearRaisedGPMessages();
  ComPtr<host::IGPMessageReporter> reporter;
  ASSERT_EQ(CoCreate(host::CLSID_GPUtilities, &reporter), S_OK);
  // A variant left as VT_EMPTY means that the message has no arguments; a VT_BSTR supplies one.
  VARIANT none, path;
  VariantInit(&none);
  VariantInit(&path);
  path.vt = VT_BSTR;
  path.bstrVal = SysAllocString(u"/data/out/Parcels");
  ASSERT_EQ(reporter->AddError(100, 354, none), S_OK);
  ASSERT_EQ(reporter->AddError(100, 210, path), S_OK);
  // Frees the argument before the record is inspected, so the path found below must be the
  // record's own copy.
  VariantClear(&path);
  // An HRESULT without a text cannot be raised as one: the caller falls back to message 1824.
  EXPECT_EQ(reporter->AddErrorFromHResult(100, static_cast<HRESULT>(0x80047777)), E_FAIL);
  ASSERT_EQ(reporter->AddErrorFromHResult(100, E_ACCESSDENIED), S_OK);

  auto raised = host::RaisedGPMessages();
  // Four calls were made, but the refused HRESULT leaves no entry.
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[0].type, host::kGPMessageError);
  EXPECT_EQ(raised[0].group, 100);
  EXPECT_EQ(raised[0].code, 354);
  EXPECT_TRUE(raised[0].arguments.empty());
  EXPECT_EQ(raised[1].code, 210);
  EXPECT_EQ(raised[1].arguments, (std::vector<std::u16string>{u"/data/out/Parcels"}));
  // The argument must appear in the finished text as well as in the argument list.
  EXPECT_NE(raised[1].text.find(u"/data/out/Parcels"), std::u16string::npos);
  EXPECT_EQ(raised[2].hr, E_ACCESSDENIED);
  host::ClearRaisedGPMessages();
}

TEST(GPMessages, AListHoldsItsMessagesInOrder) {
  ComPtr<host::IGPMessages> list;
  ComPtr<host::IGPMessage> message;
  ASSERT_EQ(CoCreate(host::CLSID_GPMessages, &list), S_OK);
  ASSERT_EQ(CoCreate(host::CLSID_GPMessage, &message), S_OK);
  message->put_Type(host::kGPMessageWarning);
  message->put_ErrorCode(24089);
  message->put_Description(u"AB");
  ASSERT_EQ(list->Add(message.get()), S_OK);
  ComPtr<host::IGPMessage> back;
  ASSERT_EQ(list->GetMessage(0, back.put()), S_OK);
  LONG code = 0;
  back->get_ErrorCode(&code);
  EXPECT_EQ(code, 24089);
  // The list holds one message, so index 1 is already past its end.
  EXPECT_EQ(list->GetMessage(1, back.put()), DISP_E_BADINDEX);
}

TEST(Names, AFileNameAnswersAsADocumentNameWithTheSamePath) {
  // Both classes must offer both interfaces over one shared path: it is written through IFileName
  // and read through IDocumentName.
  for (const CLSID& clsid : {host::CLSID_FileName, host::CLSID_DocumentName}) {
    ComPtr<host::IFileName> file;
    ASSERT_EQ(CoCreate(clsid, &file), S_OK);
    ASSERT_EQ(file->put_Path(u"/projects/Harbour.tprx"), S_OK);
    auto document = file.As<host::IDocumentName>();
    ASSERT_TRUE(document);
    BSTR path = nullptr;
    ASSERT_EQ(document->get_Path(&path), S_OK);
    EXPECT_EQ(std::u16string(path), u"/projects/Harbour.tprx");
    SysFreeString(path);
  }
}

TEST(Streams, AFailedSaveLeavesNoPartialFile) {
  win::hooks::ResetAll();
  TempDir dir;
  ComPtr<host::IMemoryBlobStream> blob;
  ASSERT_EQ(CoCreate(host::CLSID_MemoryBlobStream, &blob), S_OK);
  // A larger blob gives the save real data to write, and its size is compared with the file at the
  // end.
  std::string content(200000, 'x');
  ULONG written = 0;
  ASSERT_EQ(blob.As<IStream>()->Write(content.data(), static_cast<ULONG>(content.size()), &written), S_OK);
  auto file = blob.As<host::IMemoryBlobStreamFile>();
  ASSERT_TRUE(file);
  std::u16string path = kest::test::U16(dir / "thumbnail.png");
  // The first WriteFile call fails as if the disk were full. The save must return that error as an
  // HRESULT and also remove the file it had begun.
  win::hooks::FailNthCall("WriteFile", 1, ERROR_DISK_FULL);
  EXPECT_EQ(file->SaveToFile(path.c_str()), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_FALSE(std::filesystem::exists(dir / "thumbnail.png"));
  win::hooks::ResetAll();
  // The blob must survive the failed save: the same object, saved again with the hooks reset,
  // produces the full 200000 bytes.
  ASSERT_EQ(file->SaveToFile(path.c_str()), S_OK);
  EXPECT_EQ(std::filesystem::file_size(dir / "thumbnail.png"), content.size());
}

TEST(Streams, FileStreamModes) {
  TempDir dir;
  std::u16string path = kest::test::U16(dir / "locator.json");
  ComPtr<host::IFileStream> stream;
  ASSERT_EQ(CoCreate(host::CLSID_FileStream, &stream), S_OK);
  EXPECT_EQ(stream->Open(path.c_str(), host::kFileStreamRead), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The mode is checked separately from the path: 3 is refused as an argument, while a missing
  // file gives the "not found" code above.
  EXPECT_EQ(stream->Open(path.c_str(), 3), E_INVALIDARG);
  kest::test::WriteFile(dir / "locator.json", "old content that is longer");
  ASSERT_EQ(stream->Open(path.c_str(), host::kFileStreamWrite), S_OK);  // empties the file
  ULONG n = 0;
  // Two bytes replace a longer text. Without the truncation on opening, the rest of the old
  // content would follow them.
  ASSERT_EQ(stream.As<IStream>()->Write("{}", 2, &n), S_OK);
  // Closing ends the write and lets the same object be opened again for reading.
  stream->Close();
  EXPECT_EQ(kest::test::ReadFile(dir / "locator.json"), "{}");
  ASSERT_EQ(stream->Open(path.c_str(), host::kFileStreamRead), S_OK);
  char buffer[8] = {};
  // Asking for 8 bytes when 2 are left still returns S_OK, so callers must use the count to see
  // how much was read.
  ASSERT_EQ(stream.As<IStream>()->Read(buffer, sizeof buffer, &n), S_OK);
  EXPECT_EQ(n, 2u);
}

// The inputs cover each remainder of the length divided by three. One leftover byte gives two
// characters and "==", as "f" gives "Zg=="; two give three characters and "="; a full group needs
// no padding. Empty input gives an empty string.
TEST(Base64, Rfc4648TestVectors) {
  struct Case {
    const char* in;
    const char16_t* out;
  } cases[] = {{"", u""},         {"f", u"Zg=="},         {"fo", u"Zm8="},        {"foo", u"Zm9v"},
               {"foob", u"Zm9vYg=="}, {"fooba", u"Zm9vYmE="}, {"foobar", u"Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(host::EncodeBase64(reinterpret_cast<const uint8_t*>(c.in), std::strlen(c.in)), c.out) << c.in;
  }
}

}  // namespace
