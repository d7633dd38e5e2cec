// Memory streams and object persistence through them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/baldrin/MemoryStream.h"
#include "host/baldrin/Persistence.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "platform/testhooks.h"

using win::ComPtr;

namespace {

// A persistable object holding one text.
struct ISample : win::IUnknown {
  KEST_IID(0x01D82260, 0xC0FA, 0x4D01, 0xB5, 0xF1, 0x01, 0xD3, 0x4E, 0x4F, 0x4B, 0x0C)
  virtual std::u16string& Text() = 0;
};

// ObjectsRoundTripInOrder checks two bytes of the first field in the saved stream, 0xB3 and 0x0F;
// a new id here needs new values there.
constexpr win::CLSID CLSID_Sample{0x0FCC9CB3, 0x83D6, 0x4EC8, {0x93, 0xB2, 0x0F, 0x09, 0xBF, 0x53, 0x56, 0x40}};

// The text is stored as a 4-byte count of UTF-16 units followed by the units, so "scheme one"
// takes 4 + 20 bytes. The count lets Load stop exactly at its own end, which is what allows
// several objects to follow each other in one stream.
class Sample final : public host::ComObject<Sample, ISample, win::IPersistStream> {
 public:
  // IPersist is a base of IPersistStream and is not named in the ComObject list, so a query for it
  // is answered here.
  void* QueryOther(win::REFIID iid) {
    if (iid == win::IID_IPersist) return static_cast<win::IPersist*>(this);
    return nullptr;
  }
  std::u16string& Text() override { return text_; }
  win::HRESULT GetClassID(win::CLSID* clsid) override {
    *clsid = CLSID_Sample;
    return win::S_OK;
  }
  // For IPersistStream, S_FALSE means "no unsaved changes".
  win::HRESULT IsDirty() override { return win::S_FALSE; }
  win::HRESULT Load(win::IStream* stream) override {
    uint32_t n = 0;
    win::ULONG got = 0;
    // A stream may report success and still deliver fewer bytes, as the memory stream does at its
    // end, so the count is checked as well as the result.
    if (win::FAILED(stream->Read(&n, sizeof n, &got)) || got != sizeof n) return win::STG_E_READFAULT;
    std::u16string text(n, u'\0');
    if (win::FAILED(stream->Read(text.data(), n * 2, &got)) || got != n * 2) return win::STG_E_READFAULT;
    // Assigned only after both reads succeeded; a failed Load leaves the previous text in place.
    text_ = text;
    return win::S_OK;
  }
  win::HRESULT Save(win::IStream* stream, win::BOOL) override {
    uint32_t n = static_cast<uint32_t>(text_.size());
    win::HRESULT hr = stream->Write(&n, sizeof n, nullptr);
    if (win::FAILED(hr)) return hr;
    return stream->Write(text_.data(), n * 2, nullptr);
  }
  // Must match what Save writes: 4 bytes for the count and 2 for each unit.
  win::HRESULT GetSizeMax(win::ULONGLONG* size) override {
    *size = 4 + text_.size() * 2;
    return win::S_OK;
  }

 private:
  std::u16string text_;
};

class BaldrinStreams : public testing::Test {
 protected:
  // CoCreateInstance finds Sample only once it is registered; this runs once, ahead of the first
  // test of the suite.
  static void SetUpTestSuite() { host::RegisterHostClass(CLSID_Sample, &host::CreateHostObject<Sample>); }
  // A failed ASSERT leaves the test body at once, but TearDown still runs, so an armed hook does
  // not reach the next test.
  void TearDown() override { win::hooks::ResetAll(); }

  static ComPtr<ISample> NewSample(const std::u16string& text) {
    ComPtr<ISample> s;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns one. The test goes on after a failure, hence the check for null below.
    EXPECT_EQ(win::CoCreateInstance(CLSID_Sample, nullptr, win::CLSCTX_ALL, win::uuidof<ISample>(), s.put_void()),
              win::S_OK);
    if (s) s->Text() = text;
    return s;
  }
  static ComPtr<win::IStream> NewStream() {
    ComPtr<win::IStream> stream;
    EXPECT_EQ(host::CreateMemoryStream(stream.put()), win::S_OK);
    return stream;
  }
};

}  // namespace

TEST_F(BaldrinStreams, ObjectsRoundTripInOrder) {
  ComPtr<ISample> first = NewSample(u"scheme one");
  ComPtr<ISample> second = NewSample(u"");
  ComPtr<win::IStream> stream = NewStream();
  ASSERT_EQ(host::SaveObject(stream.get(), first.get()), win::S_OK);
  ASSERT_EQ(host::SaveObject(stream.get(), second.get()), win::S_OK);

  std::string bytes;
  ASSERT_EQ(host::GetStreamBytes(stream.get(), &bytes), win::S_OK);
  // A class id takes 16 bytes; the object's own data follows it.
  ASSERT_GE(bytes.size(), 16u);
  // The class id leads, its first field little-endian.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xB3);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), 0x0F);

  // Saving left the position at the end, and loading starts from the current position.
  ASSERT_EQ(stream->Seek(0, win::STREAM_SEEK_SET, nullptr), win::S_OK);
  ComPtr<ISample> copy1, copy2;
  ASSERT_EQ(host::LoadObject(stream.get(), win::uuidof<ISample>(), copy1.put_void()), win::S_OK);
  // Starts where the first load stopped, so the objects come back in the order they were saved.
  ASSERT_EQ(host::LoadObject(stream.get(), win::uuidof<ISample>(), copy2.put_void()), win::S_OK);
  EXPECT_NE(copy1.get(), first.get());
  EXPECT_EQ(copy1->Text(), u"scheme one");
  EXPECT_EQ(copy2->Text(), u"");

  // Nothing left: a third load finds no class id.
  ComPtr<win::IUnknown> none;
  EXPECT_EQ(host::LoadObject(stream.get(), win::IID_IUnknown, none.put_void()), win::STG_E_READFAULT);
  EXPECT_EQ(none.get(), nullptr);
}

TEST_F(BaldrinStreams, FailuresAreReported) {
  ComPtr<ISample> sample = NewSample(u"x");
  ComPtr<win::IStream> stream = NewStream();

  // An object without IPersistStream (the stream itself) cannot be saved.
  EXPECT_EQ(host::SaveObject(stream.get(), stream.get()), win::E_NOINTERFACE);
  EXPECT_EQ(host::SaveObject(nullptr, sample.get()), win::E_POINTER);

  // A stream that refuses to grow.
  win::hooks::FailNthCall("MemoryStream::Write", 1, win::ERROR_DISK_FULL);
  // The stream's own failure comes through SaveObject unchanged, as the HRESULT form of the Win32
  // code.
  EXPECT_EQ(host::SaveObject(stream.get(), sample.get()), win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL));
  win::hooks::ResetAll();

  ComPtr<win::IStream> good = NewStream();
  ASSERT_EQ(host::SaveObject(good.get(), sample.get()), win::S_OK);
  ASSERT_EQ(good->Seek(0, win::STREAM_SEEK_SET, nullptr), win::S_OK);
  // A class that will not create makes the load fail with its code.
  win::hooks::FailClassCreation(CLSID_Sample, win::E_ACCESSDENIED);
  // Starting from a value that is not null shows that LoadObject itself clears the result on
  // failure.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(host::LoadObject(good.get(), win::IID_IUnknown, &out), win::E_ACCESSDENIED);
  EXPECT_EQ(out, nullptr);
  // Otherwise the load from the cut stream would fail on creating the class and never reach the
  // object's data.
  win::hooks::ClearClassCreationFailures();

  // A stream cut inside the object's data: the object's Load failure comes back.
  std::string bytes;
  ASSERT_EQ(host::GetStreamBytes(good.get(), &bytes), win::S_OK);
  ComPtr<win::IStream> cut;
  // The missing byte belongs to the text "x": Load reads the count 1, then gets one of the two
  // bytes it asks for and fails.
  ASSERT_EQ(host::CreateMemoryStreamOnBytes(bytes.data(), bytes.size() - 1, cut.put()), win::S_OK);
  ComPtr<win::IUnknown> partial;
  EXPECT_EQ(host::LoadObject(cut.get(), win::IID_IUnknown, partial.put_void()), win::STG_E_READFAULT);
  EXPECT_EQ(partial.get(), nullptr);
}

TEST_F(BaldrinStreams, MemoryStreamCreationCanBeRefused) {
  win::hooks::FailClassCreation(host::CLSID_MemoryStream, win::E_OUTOFMEMORY);
  ComPtr<win::IStream> stream;
  // The refusal reaches the caller with its own code, and the pointer stays null.
  EXPECT_EQ(host::CreateMemoryStream(stream.put()), win::E_OUTOFMEMORY);
  EXPECT_EQ(stream.get(), nullptr);
}

TEST_F(BaldrinStreams, MemoryStreamBehavesAsAStreamOnMemory) {
  ComPtr<win::IStream> stream = NewStream();
  ComPtr<win::ISequentialStream> sequential = stream.As<win::ISequentialStream>();
  EXPECT_NE(sequential.get(), nullptr);

  win::ULONG n = 0;
  ASSERT_EQ(stream->Write("abc", 3, &n), win::S_OK);
  EXPECT_EQ(n, 3u);
  // Past the end: the gap reads as zeros.
  win::ULONGLONG pos = 0;
  // The end is at 3, so this lands on 5. The write that follows puts "z" there and brings the size
  // to 6, with zeros at 3 and 4.
  ASSERT_EQ(stream->Seek(2, win::STREAM_SEEK_END, &pos), win::S_OK);
  EXPECT_EQ(pos, 5u);
  ASSERT_EQ(stream->Write("z", 1, &n), win::S_OK);
  std::string bytes;
  ASSERT_EQ(host::GetStreamBytes(stream.get(), &bytes), win::S_OK);
  // The length is given because the literal holds zeros, where a plain C string would end.
  EXPECT_EQ(bytes, std::string("abc\0\0z", 6));

  char buffer[8] = {};
  ASSERT_EQ(stream->Read(buffer, sizeof buffer, &n), win::S_OK);  // at the end
  // Reading at the end is a success with no bytes, so callers have to look at the count.
  EXPECT_EQ(n, 0u);
  // The position is 6, so seven back would be -1, before the start.
  EXPECT_EQ(stream->Seek(-7, win::STREAM_SEEK_CUR, &pos), win::STG_E_INVALIDFUNCTION);

  // A clone shares the bytes and keeps its own position.
  ASSERT_EQ(stream->Seek(1, win::STREAM_SEEK_SET, nullptr), win::S_OK);
  ComPtr<win::IStream> clone;
  ASSERT_EQ(stream->Clone(clone.put()), win::S_OK);
  ASSERT_EQ(clone->Read(buffer, 2, &n), win::S_OK);
  EXPECT_EQ(std::string(buffer, n), "bc");
  // The clone began at 1 and now stands at 3 after reading "bc", so the shared bytes become
  // "abcXYz". The original is still at 1 and reads "bcX".
  ASSERT_EQ(clone->Write("XY", 2, nullptr), win::S_OK);
  ASSERT_EQ(stream->Read(buffer, 3, &n), win::S_OK);
  EXPECT_EQ(std::string(buffer, n), "bcX");

  win::STATSTG stat{};
  // With STATFLAG_NONAME no name is returned, so there is none to free.
  ASSERT_EQ(stream->Stat(&stat, win::STATFLAG_NONAME), win::S_OK);
  EXPECT_EQ(stat.cbSize, 6u);
  ASSERT_EQ(stream->SetSize(2), win::S_OK);
  // The original was cut to 2 bytes, and the clone sees the same shorter content.
  ASSERT_EQ(host::GetStreamBytes(clone.get(), &bytes), win::S_OK);
  EXPECT_EQ(bytes, "ab");

  // CopyTo moves the bytes from the position on into another stream.
  ComPtr<win::IStream> target = NewStream();
  // The position was 4, past the new end, so a copy from there would find nothing.
  ASSERT_EQ(stream->Seek(0, win::STREAM_SEEK_SET, nullptr), win::S_OK);
  win::ULONGLONG read = 0, written = 0;
  // Asking for 100 bytes copies the 2 that exist and succeeds; the two counts tell how much was
  // moved.
  ASSERT_EQ(stream->CopyTo(target.get(), 100, &read, &written), win::S_OK);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(written, 2u);
  ASSERT_EQ(host::GetStreamBytes(target.get(), &bytes), win::S_OK);
  EXPECT_EQ(bytes, "ab");
}
