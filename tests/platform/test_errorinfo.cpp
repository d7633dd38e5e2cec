// The COM error object: what CreateErrorInfo makes, and the per-thread slot of SetErrorInfo and
// GetErrorInfo.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/com.h"
#include "platform/errorinfo.h"
#include "platform/oleauto.h"

using namespace win;

namespace {

constexpr GUID kSomeInterface{0x5E1F0A11, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// A new error object with a description, as its IErrorInfo.
ComPtr<IErrorInfo> Described(const char16_t* text) {
  ComPtr<ICreateErrorInfo> create;
  EXPECT_EQ(CreateErrorInfo(create.put()), S_OK);
  EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(text)), S_OK);
  return create.As<IErrorInfo>();
}

std::u16string DescriptionOf(IErrorInfo* info) {
  BSTR text = nullptr;
  EXPECT_EQ(info->GetDescription(&text), S_OK);
  std::u16string out = text ? std::u16string(text, SysStringLen(text)) : u"<null>";
  SysFreeString(text);
  return out;
}

// The description of the thread's error object, which GetErrorInfo takes; "" when there is none.
std::u16string TakeDescription() {
  ComPtr<IErrorInfo> info;
  HRESULT hr = GetErrorInfo(0, info.put());
  if (hr == S_FALSE) {
    EXPECT_FALSE(info);
    return u"";
  }
  EXPECT_EQ(hr, S_OK);
  return DescriptionOf(info.get());
}

}  // namespace

TEST(ErrorInfo, TheObjectKeepsWhatItIsGivenAndAnswersBothInterfaces) {
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  ComPtr<IErrorInfo> info = create.As<IErrorInfo>();
  ASSERT_TRUE(info);
  // One object: both interfaces give the same IUnknown.
  ComPtr<IUnknown> a = create.As<IUnknown>(), b = info.As<IUnknown>();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_FALSE(info.As<IStream>());

  // Unset: GUID_NULL, no texts, context 0.
  GUID guid = kSomeInterface;
  DWORD context = 7;
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, GUID_NULL);
  EXPECT_EQ(info->GetSource(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);

  std::u16string description = u"data source not found: ../data/r\u00f6ads.geojson";
  ASSERT_EQ(create->SetGUID(kSomeInterface), S_OK);
  ASSERT_EQ(create->SetSource(const_cast<LPOLESTR>(u"Opwick")), S_OK);
  ASSERT_EQ(create->SetDescription(description.data()), S_OK);
  ASSERT_EQ(create->SetHelpFile(const_cast<LPOLESTR>(u"help.txt")), S_OK);
  ASSERT_EQ(create->SetHelpContext(42), S_OK);
  description[0] = u'X';  // the object keeps its own copy
  EXPECT_EQ(DescriptionOf(info.get()), u"data source not found: ../data/r\u00f6ads.geojson");
  EXPECT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, kSomeInterface);
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 42u);
  for (auto [get, expected] : {std::pair{&IErrorInfo::GetSource, u"Opwick"}, {&IErrorInfo::GetHelpFile, u"help.txt"}}) {
    ASSERT_EQ((info.get()->*get)(&text), S_OK);
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), expected);
    SysFreeString(text);
  }

  // NULL clears a text.
  ASSERT_EQ(create->SetDescription(nullptr), S_OK);
  EXPECT_EQ(DescriptionOf(info.get()), u"<null>");

  EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetDescription(nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetGUID(nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetHelpContext(nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, GetTakesTheThreadsObjectAndSetReplacesIt) {
  EXPECT_EQ(TakeDescription(), u"");

  ComPtr<IErrorInfo> first = Described(u"first"), second = Described(u"second");
  ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
  ASSERT_EQ(SetErrorInfo(0, second.get()), S_OK);
  // The later one stands, and taking it empties the slot.
  EXPECT_EQ(TakeDescription(), u"second");
  EXPECT_EQ(TakeDescription(), u"");

  // The slot holds its own reference: the setter may let go of its pointer.
  ASSERT_EQ(SetErrorInfo(0, Described(u"kept").get()), S_OK);
  EXPECT_EQ(TakeDescription(), u"kept");

  // NULL empties the slot.
  ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(TakeDescription(), u"");

  // So does CoUninitialize.
  ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
  CoUninitialize();
  EXPECT_EQ(TakeDescription(), u"");

  // Reserved must be 0; a refused call leaves the slot as it was.
  ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
  EXPECT_EQ(SetErrorInfo(1, second.get()), E_INVALIDARG);
  IErrorInfo* out = nullptr;
  EXPECT_EQ(GetErrorInfo(1, &out), E_INVALIDARG);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(TakeDescription(), u"first");
}

TEST(ErrorInfo, EachThreadHasItsOwnSlotAndAnObjectMayCrossThreads) {
  ASSERT_EQ(SetErrorInfo(0, Described(u"main").get()), S_OK);
  ComPtr<IErrorInfo> fromWorker;
  std::u16string seenByWorker = u"?";
  std::thread worker([&] {
    seenByWorker = TakeDescription();
    ASSERT_EQ(SetErrorInfo(0, Described(u"worker").get()), S_OK);
    ASSERT_EQ(GetErrorInfo(0, fromWorker.put()), S_OK);
    // Left set when the thread ends: the thread's end releases it.
    ASSERT_EQ(SetErrorInfo(0, Described(u"left behind").get()), S_OK);
  });
  worker.join();
  EXPECT_EQ(seenByWorker, u"");
  EXPECT_EQ(TakeDescription(), u"main");
  ASSERT_TRUE(fromWorker);
  EXPECT_EQ(DescriptionOf(fromWorker.get()), u"worker");
}

TEST(ErrorInfo, AnObjectThatSetsTheSlotWhileReleasedDoesNotCorruptIt) {
  // An error object of someone else's whose last Release sets a new error object.
  struct Chaining final : IErrorInfo {
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      if (--refs == 0) {
        SetErrorInfo(0, Described(u"set while released").get());
        delete this;
        return 0;
      }
      return refs;
    }
    HRESULT GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT GetSource(BSTR*) override { return E_NOTIMPL; }
    HRESULT GetDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT GetHelpContext(DWORD*) override { return E_NOTIMPL; }
  };
  auto* chaining = new Chaining;
  ASSERT_EQ(SetErrorInfo(0, chaining), S_OK);
  chaining->Release();  // the slot holds the last reference
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(TakeDescription(), u"set while released");
}
