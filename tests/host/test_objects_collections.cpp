// The host arrays and set, and Storwick's comma-list split, where callers depend on them:
// references held and released, identity in a set, order, and the empty-text case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/com/Object.h"
#include "host/objects/Arrays.h"
#include "host/storwick/FdaCoreUtil.h"
#include "platform/com.h"

namespace {

using namespace win;

// A counted object to watch references.
struct IProbe : IUnknown {
  KEST_IID(0x1F0E0001, 0x0001, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1)
};
// Adds nothing of its own. The base supplies the counting and the interface query that the tests
// observe.
class Probe final : public host::ComObject<Probe, IProbe> {};

std::vector<std::u16string> Texts(host::IStringArray* array) {
  LONG count = 0;
  array->get_Count(&count);
  std::vector<std::u16string> out;
  for (LONG i = 0; i < count; ++i) {
    // Each element arrives as a string the caller has to free, so it is copied first. A null BSTR
    // means an empty text, and building a u16string from null is undefined, hence the u"" in its
    // place.
    BSTR b = nullptr;
    EXPECT_EQ(array->get_Element(i, &b), S_OK);
    out.emplace_back(b ? b : u"");
    SysFreeString(b);
  }
  return out;
}

TEST(HostArray, HoldsOneReferencePerEntryAndReleasesThemAll) {
  ComPtr<host::IArray> array;
  ASSERT_EQ(CoCreate(host::CLSID_Array, &array), S_OK);
  auto probe = host::MakeObject<Probe>();
  // Counts are compared with this value, so the test does not depend on how many references a new
  // object starts with.
  ULONG before = probe->RefCount();
  ASSERT_EQ(array->Add(probe.get()), S_OK);
  // The same object again makes a second entry with a reference of its own.
  ASSERT_EQ(array->Add(probe.get()), S_OK);
  EXPECT_EQ(probe->RefCount(), before + 2);
  ComPtr<IUnknown> element;
  ASSERT_EQ(array->get_Element(1, element.put()), S_OK);
  EXPECT_EQ(element.get(), static_cast<IUnknown*>(probe.get()));
  // This pointer holds a reference too. Kept, it would make the final count one too high.
  element = nullptr;
  EXPECT_EQ(array->get_Element(2, element.put()), DISP_E_BADINDEX);
  ASSERT_EQ(array->RemoveAll(), S_OK);
  EXPECT_EQ(probe->RefCount(), before);
}

TEST(HostSet, KnowsObjectsByIdentityWhateverInterfaceTheyArrivedThrough) {
  ComPtr<host::ISet> set;
  ASSERT_EQ(CoCreate(host::CLSID_Set, &set), S_OK);
  auto a = host::MakeObject<Probe>(), b = host::MakeObject<Probe>();
  // COM gives one IUnknown pointer per object whichever interface is asked, which is what identity
  // can be compared by.
  ComPtr<IUnknown> aAsUnknown;
  a->QueryInterface(IID_IUnknown, aAsUnknown.put_void());
  EXPECT_EQ(set->Add(a.get()), S_OK);
  // S_FALSE is still a success code: a duplicate is no error, but it adds no entry, so the count
  // below is 2.
  EXPECT_EQ(set->Add(aAsUnknown.get()), S_FALSE);  // the same object
  EXPECT_EQ(set->Add(b.get()), S_OK);
  LONG count = 0;
  set->get_Count(&count);
  EXPECT_EQ(count, 2);
  VARIANT_BOOL found = VARIANT_FALSE;
  set->Find(b.get(), &found);
  EXPECT_EQ(found, VARIANT_TRUE);
  // Next walks in the order added.
  ComPtr<IUnknown> first, second, third;
  set->Reset();
  EXPECT_EQ(set->Next(first.put()), S_OK);
  EXPECT_EQ(set->Next(second.put()), S_OK);
  // The end of the walk is also S_FALSE, not an error.
  EXPECT_EQ(set->Next(third.put()), S_FALSE);
  EXPECT_EQ(first.get(), aAsUnknown.get());
  EXPECT_EQ(set->Remove(a.get()), S_OK);
  set->Find(a.get(), &found);
  EXPECT_EQ(found, VARIANT_FALSE);
}

TEST(StringToStringArray, SplitsAtEachCommaKeepingThePiecesAsTheyAre) {
  // Each comma separates two pieces, so "a," gives two, the last one empty, and "a,,b" gives
  // three. Empty and null texts give no pieces at all, not one empty piece. Spaces are kept.
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {u"", {}},
      {nullptr, {}},
      {u"Alpha", {u"Alpha"}},
      {u"Alpha,Beta", {u"Alpha", u"Beta"}},
      {u"a,,b", {u"a", u"", u"b"}},
      {u" a , b", {u" a ", u" b"}},
      {u"a,", {u"a", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "null");
    ComPtr<host::IStringArray> array;
    ASSERT_EQ(host::FdaCoreUtil::StringToStringArray(c.text, array.put()), S_OK);
    // Even a null text yields an array object, with a count of 0.
    ASSERT_TRUE(array);
    EXPECT_EQ(Texts(array.get()), c.pieces);
  }
}

TEST(IntegerArray, KeepsOrderAndRefusesIndexesOutside) {
  ComPtr<host::IIntegerArray> array;
  ASSERT_EQ(CoCreate(host::CLSID_IntegerArray, &array), S_OK);
  // The repeated 104 is kept, so the valid indexes are 0 to 2 and 3 is the first one outside.
  for (LONG code : {104, 3, 104}) array->Add(code);
  LONG value = 0;
  ASSERT_EQ(array->get_Element(1, &value), S_OK);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(array->get_Element(3, &value), DISP_E_BADINDEX);
  EXPECT_EQ(array->get_Element(-1, &value), DISP_E_BADINDEX);
}

}  // namespace
