// The support classes: BaseArray, SafeArray, DirectoryExists, and the object base with its
// tear-offs and the layer enumerator (which keeps the library loaded while it lives).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/com/IClassID.h"
#include "host/com/Object.h"
#include "host/layers/MELayer.h"
#include "module/BaseArray.h"
#include "module/Frame.h"
#include "module/Helpers.h"
#include "module/SafeArray.h"
#include "module/SimpleEnumerator.h"
#include "module/Unknown.h"
#include "platform/oleauto.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace {

using kest::BaseArray;

// A host layer that counts its references.
class FakeLayer final : public host::ComObject<FakeLayer, host::IMELayer> {
 public:
  // Clears the out pointer before it fails, so a caller that ignores the result finds null and not
  // a leftover value.
  win::HRESULT GetDefinition(host::ICIMDefinition** definition) override {
    *definition = nullptr;
    return win::E_NOTIMPL;
  }
};

// Gives each index a number of its own, away from zero. Slot turns it into a pointer that is
// stored and compared but not dereferenced: Slot(7) is the address 1007.
int Marker(int i) { return 1000 + i; }
int* Slot(int i) { return reinterpret_cast<int*>(static_cast<intptr_t>(Marker(i))); }

// ---- BaseArray ----------------------------------------------------------------------------

TEST(BaseArray, GrowsByHalfKeepingEveryValueInOrder) {
  BaseArray<int*> array;
  EXPECT_EQ(array.Capacity(), 8);
  EXPECT_EQ(array.Count(), 0);
  std::vector<std::pair<int, int>> capacityAfter;  // (count, capacity) at each growth
  int last = array.Capacity();
  for (int i = 0; i < 52; ++i) {
    ASSERT_TRUE(array.Add(Slot(i)));
    // The count is read after the Add that grew the block, so 9 stands for the value that no
    // longer fitted in 8. The second argument also updates last, so each growth is recorded once.
    if (array.Capacity() != last) capacityAfter.emplace_back(array.Count(), last = array.Capacity());
  }
  // Each new capacity is one and a half times the count that needed it, rounded down: 9 gives 13,
  // 14 gives 21, 22 gives 33, 34 gives 51 and 52 gives 78. The loop ends at 52 so that the fifth
  // growth is its last step.
  std::vector<std::pair<int, int>> expected{{9, 13}, {14, 21}, {22, 33}, {34, 51}, {52, 78}};
  EXPECT_EQ(capacityAfter, expected);
  ASSERT_EQ(array.Count(), 52);
  for (int i = 0; i < 52; ++i) EXPECT_EQ(*array.At(i), Slot(i)) << i;
}

TEST(BaseArray, AddAfterClearTakesAFreshBlock) {
  BaseArray<int*> array;
  for (int i = 0; i < 10; ++i) array.Add(Slot(i));
  array.Clear();
  EXPECT_EQ(array.Count(), 0);
  // Clear gives up the block as well as the values. The next Add therefore allocates again and
  // comes back to the starting capacity of 8, not to the 13 reached before.
  EXPECT_EQ(array.Capacity(), 0);
  ASSERT_TRUE(array.Add(Slot(7)));
  EXPECT_EQ(array.Count(), 1);
  EXPECT_EQ(array.Capacity(), 8);
  EXPECT_EQ(*array.At(0), Slot(7));
}

TEST(BaseArray, RefusedGrowthLeavesTheArrayAsItWas) {
  BaseArray<int*> array;
  // Eight values fill the first block exactly, so the next Add has to allocate. Arming the hook
  // after this loop makes the growth the call that fails.
  for (int i = 0; i < 8; ++i) array.Add(Slot(i));
  win::hooks::FailNthCall("HeapAlloc", 1, win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(array.Add(Slot(8)));
  EXPECT_EQ(array.Count(), 8);
  EXPECT_EQ(array.Capacity(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*array.At(i), Slot(i));
  EXPECT_TRUE(array.Add(Slot(8)));  // the heap gives again
  EXPECT_EQ(*array.At(8), Slot(8));
  win::hooks::ResetAll();

  // With its block gone the array must allocate even for the first value, so this reaches the
  // failure through an empty array and not through growth.
  array.Clear();
  win::hooks::FailNthCall("HeapAlloc", 1, win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(array.Add(Slot(0)));
  EXPECT_EQ(array.Count(), 0);
  win::hooks::ResetAll();

  win::hooks::FailNthCall("HeapAlloc", 1, win::ERROR_NOT_ENOUGH_MEMORY);
  // The constructor takes its first block at once and has no result to return, so a refused
  // allocation comes out as an exception where Add returns false.
  EXPECT_THROW(BaseArray<int*>(), std::bad_alloc);
  win::hooks::ResetAll();
}

TEST(BaseArray, NonOwningArrayNeitherGrowsNorFrees) {
  int* slots[2] = {nullptr, nullptr};
  // The view works directly on the test's two stack slots. Two Adds fill them, and the third is
  // refused instead of moving the values to a heap block.
  BaseArray<int*> view(slots, 2, 0);
  EXPECT_TRUE(view.Add(Slot(0)));
  EXPECT_TRUE(view.Add(Slot(1)));
  EXPECT_FALSE(view.Add(Slot(2)));
  // Reading the caller's own array shows that the values were written there and not into a private
  // copy.
  EXPECT_EQ(slots[1], Slot(1));

  // A full view returns false, but these two states throw, and with different types: a string
  // literal when there is no storage, std::out_of_range for the negative argument. A caller that
  // catches just one kind misses the other.
  BaseArray<int*> empty(nullptr, 0, 0);
  EXPECT_THROW(empty.Add(Slot(0)), const char*);
  BaseArray<int*> corrupt(slots, 2, -1);
  EXPECT_THROW(corrupt.Add(Slot(0)), std::out_of_range);
}

TEST(BaseArray, CopyHasItsOwnBlock) {
  BaseArray<int*> source;
  // Nine values take the source past its first block, so the copy is made from an array that has
  // already grown to 13.
  for (int i = 0; i < 9; ++i) source.Add(Slot(i));
  BaseArray<int*> copy(source);
  EXPECT_EQ(copy.Count(), 9);
  EXPECT_EQ(copy.Capacity(), 13);
  EXPECT_NE(copy.At(0), source.At(0));
  // The copy is read after the source has let its block go. Shared storage would show up here as
  // lost or stale values.
  source.Clear();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(*copy.At(i), Slot(i));

  win::hooks::FailNthCall("HeapAlloc", 1, win::ERROR_NOT_ENOUGH_MEMORY);
  // The braces matter: with parentheses the statement would declare a new variable called copy and
  // construct it empty, so the copy constructor would not run.
  EXPECT_THROW(BaseArray<int*>{copy}, std::bad_alloc);
  win::hooks::ResetAll();
}

// ---- SafeArray ------------------------------------------------------------------------------

class SafeArrayTest : public testing::Test {
 protected:
  void SetUp() override {
    // A vector of four doubles with lower bound 0, so the valid indexes are 0 to 3.
    array_ = win::SafeArrayCreateVector(win::VT_R8, 0, 4);
    ASSERT_NE(array_, nullptr);
  }
  // Destroying a locked array fails, so this also checks that each test gave back every lock it
  // took.
  void TearDown() override { EXPECT_EQ(win::SafeArrayDestroy(array_), win::S_OK) << "the array is still locked"; }
  win::SAFEARRAY* array_ = nullptr;
};

TEST_F(SafeArrayTest, LocksTheArrayForItsLifeAndGivesItsData) {
  // The by-reference variant holds the address of this pointer, not of the array, so the variable
  // has to outlive the cases.
  win::SAFEARRAY* byReference = array_;
  struct Case {
    const char* what;
    win::VARIANT v;
  } cases[2];
  cases[0].what = "VT_ARRAY";
  cases[0].v.vt = win::VT_ARRAY | win::VT_R8;
  cases[0].v.parray = array_;
  cases[1].what = "VT_BYREF | VT_ARRAY";
  cases[1].v.vt = win::VT_BYREF | win::VT_ARRAY | win::VT_R8;
  cases[1].v.pparray = &byReference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      kest::SafeArray access(c.v);
      // The constructor takes one lock and AccessData a second, so the count goes 0, 1, 2.
      // UnaccessData returns the second one, and the first stays until the destructor runs.
      EXPECT_EQ(array_->cLocks, 1u);
      double* data = static_cast<double*>(access.AccessData());
      ASSERT_EQ(data, array_->pvData);
      EXPECT_EQ(array_->cLocks, 2u);
      data[3] = 2.5;
      EXPECT_EQ(access.AccessData(), array_->pvData);  // a second access takes no second lock
      EXPECT_EQ(array_->cLocks, 2u);
      access.UnaccessData();
      EXPECT_EQ(array_->cLocks, 1u);
      access.UnaccessData();  // not accessed: gives back nothing
      EXPECT_EQ(array_->cLocks, 1u);
      access.AccessData();  // the destructor ends this access too
    }
    EXPECT_EQ(array_->cLocks, 0u);
    // The value written through the wrapper is still there after the wrapper has gone, so callers
    // work on the array's own data.
    EXPECT_EQ(static_cast<double*>(array_->pvData)[3], 2.5);
  }
}

TEST_F(SafeArrayTest, VariantWithoutAnArrayLocksNothing) {
  // Somebody else holds a lock of their own; nothing here may give it back.
  ASSERT_EQ(win::SafeArrayLock(array_), win::S_OK);
  win::SAFEARRAY* none = nullptr;
  win::VARIANT cases[3];
  cases[0].vt = win::VT_I4;
  // lVal shares the variant's union with parray, so code that skipped the type check would take 7
  // for an array pointer.
  cases[0].lVal = 7;
  cases[1].vt = win::VT_BYREF | win::VT_ARRAY | win::VT_R8;  // by reference, to no array
  cases[1].pparray = &none;
  cases[2].vt = win::VT_BYREF | win::VT_ARRAY | win::VT_R8;  // by reference, NULL pointer
  cases[2].pparray = nullptr;
  for (const win::VARIANT& v : cases) {
    SCOPED_TRACE(v.vt);
    {
      kest::SafeArray access(v);
      EXPECT_EQ(access.AccessData(), nullptr);
      access.UnaccessData();
    }
    // The count must still be the 1 taken above. An unlock too many, from UnaccessData or from the
    // destructor, would bring it to 0.
    EXPECT_EQ(array_->cLocks, 1u);
  }
  ASSERT_EQ(win::SafeArrayUnlock(array_), win::S_OK);
}

// ---- DirectoryExists --------------------------------------------------------------------------

TEST(DirectoryExists, OnlyForAnExistingFolder) {
  kest::test::TempDir dir;
  kest::test::WriteFile(dir / "file.txt", "x");
  std::filesystem::create_directory(dir / "folder");
  // The link leads to a real folder and is still expected to give false: the link itself is
  // judged, not its target.
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  struct Case {
    std::string name;
    bool expected;
  } cases[] = {{"folder", true}, {"folder/", true}, {"file.txt", false}, {"missing", false}, {"link", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kest::DirectoryExists(kest::test::U16(dir.path().string() + "/" + c.name).c_str()), c.expected);
  }
  // The same folder is found with a backslash as separator, which the cases above leave out
  // because they join with a slash.
  EXPECT_TRUE(kest::DirectoryExists((dir.u16() + u"\\folder").c_str()));
}

// ---- the object base and the layer enumerator --------------------------------------------

class EnumeratorTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) layers_.push_back(host::MakeObject<FakeLayer>());
  }
  // Returns bare pointers without adding references. The layers stay alive through layers_, so the
  // result must not be used after the fixture is gone.
  BaseArray<host::IMELayer*> Items() {
    BaseArray<host::IMELayer*> items;
    for (auto& l : layers_) items.Add(l.get());
    return items;
  }
  std::vector<win::ComPtr<FakeLayer>> layers_;
};

TEST_F(EnumeratorTest, HandsOutTheItemsInOrderUntilReset) {
  host::IEnumMELayer* e = nullptr;
  ASSERT_EQ(kest::LayerEnumerator::Create(Items(), false, &e), win::S_OK);
  // The second round runs after Reset and must start again from the first layer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (auto& layer : layers_) {
      host::IMELayer* item = nullptr;
      ASSERT_EQ(e->Next(&item), win::S_OK);
      EXPECT_EQ(item, static_cast<host::IMELayer*>(layer.get()));
      // Next hands the caller a reference of its own, so each item has to be released here.
      item->Release();
    }
    for (int past = 0; past < 2; ++past) {
      // Starts from a junk address so that the null found afterwards must have been written by
      // Next. Asking twice shows that the enumerator stays at its end.
      host::IMELayer* item = reinterpret_cast<host::IMELayer*>(1);
      EXPECT_EQ(e->Next(&item), win::S_FALSE);
      EXPECT_EQ(item, nullptr);
    }
    EXPECT_EQ(e->Reset(), win::S_OK);
  }
  // Reset has just run, so an item is waiting and the error comes from the null pointer, not from
  // reaching the end.
  EXPECT_EQ(e->Next(nullptr), win::E_POINTER);
  EXPECT_EQ(e->Release(), 0u);

  BaseArray<host::IMELayer*> none;
  ASSERT_EQ(kest::LayerEnumerator::Create(none, true, &e), win::S_OK);
  host::IMELayer* item = reinterpret_cast<host::IMELayer*>(1);
  EXPECT_EQ(e->Next(&item), win::S_FALSE);
  EXPECT_EQ(item, nullptr);
  e->Release();
}

TEST_F(EnumeratorTest, HoldsItsItemsOnlyWhenAsked) {
  for (bool addRefItems : {true, false}) {
    SCOPED_TRACE(addRefItems);
    host::IEnumMELayer* e = nullptr;
    ASSERT_EQ(kest::LayerEnumerator::Create(Items(), addRefItems, &e), win::S_OK);
    // Two references are the fixture's and the enumerator's; without addRefItems the fixture's is
    // the only one.
    for (auto& l : layers_) EXPECT_EQ(l->RefCount(), addRefItems ? 2u : 1u);
    host::IMELayer* item = nullptr;
    ASSERT_EQ(e->Next(&item), win::S_OK);
    EXPECT_EQ(layers_[0]->RefCount(), addRefItems ? 3u : 2u);  // plus the caller's
    item->Release();
    e->Release();
    // Both modes must end at 1. An enumerator that took no references must not release any either,
    // or the fixture's layers would die early.
    for (auto& l : layers_) EXPECT_EQ(l->RefCount(), 1u);
  }
}

TEST_F(EnumeratorTest, AnswersItsInterfaceAndClassIdButNoErrorInfo) {
  host::IEnumMELayer* e = nullptr;
  ASSERT_EQ(kest::LayerEnumerator::Create(Items(), true, &e), win::S_OK);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(e->QueryInterface(win::IID_ISupportErrorInfo, &out), win::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(e->QueryInterface(host::IMELayer::kIID, &out), win::E_NOINTERFACE);
  EXPECT_EQ(e->QueryInterface(host::IEnumMELayer::kIID, nullptr), win::E_POINTER);

  // COM identity rests on the IUnknown pointer, so it is kept and compared below with the one
  // reached through the tear-off.
  win::IUnknown* identity = nullptr;
  ASSERT_EQ(e->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&identity)), win::S_OK);
  host::IEnumMELayer* again = nullptr;
  ASSERT_EQ(identity->QueryInterface(host::IEnumMELayer::kIID, reinterpret_cast<void**>(&again)), win::S_OK);
  EXPECT_EQ(again, e);
  again->Release();

  host::IClassID* classId = nullptr;
  ASSERT_EQ(e->QueryInterface(host::IClassID::kIID, reinterpret_cast<void**>(&classId)), win::S_OK);
  // Filled with non-zero values so that GUID_NULL must have been written by the call.
  win::CLSID clsid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(classId->GetCLSID(&clsid), win::S_OK);
  EXPECT_EQ(clsid, win::GUID_NULL);
  EXPECT_EQ(classId->GetCLSID(nullptr), win::E_POINTER);
  win::BSTR progId = nullptr;
  EXPECT_EQ(classId->GetProgID(&progId), win::REGDB_E_CLASSNOTREG);  // no ProgID for GUID_NULL
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(classId->GetProgID(nullptr), win::E_POINTER);
  // The tear-off forwards its queries to its owner.
  win::IUnknown* ownerIdentity = nullptr;
  ASSERT_EQ(classId->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&ownerIdentity)), win::S_OK);
  EXPECT_EQ(ownerIdentity, identity);
  ownerIdentity->Release();
  identity->Release();

  e->Release();
  // The first layer's count serves as a probe: it stays at 2 while the enumerator lives and drops
  // to 1 once the enumerator releases its items.
  EXPECT_EQ(layers_[0]->RefCount(), 2u);  // the tear-off keeps the enumerator alive
  classId->Release();
  EXPECT_EQ(layers_[0]->RefCount(), 1u);
}

TEST(ObjectBase, TypeNames) {
  auto* base = new kest::Unknown();
  EXPECT_EQ(std::u16string(base->GetTypeName()), u"Unknown");
  win::GUID untouched{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  win::GUID before = untouched;
  // The base reports success without writing the id, so a caller has to initialise the variable
  // before the call.
  EXPECT_EQ(base->GetClassID(&untouched), win::S_OK);
  EXPECT_EQ(untouched, before);
  EXPECT_EQ(base->Release(), 0u);

  BaseArray<host::IMELayer*> none;
  auto* e = new kest::LayerEnumerator(none, false);
  EXPECT_EQ(std::u16string(e->GetTypeName()), u"ENUM_TYPE");
  e->Release();
}

TEST(ObjectBase, LiveObjectsKeepTheLibraryLoaded) {
  // The baseline needs every earlier object in the process to be gone; an object leaked by another
  // test would make this line fail.
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
  BaseArray<host::IMELayer*> none;
  host::IEnumMELayer* e = nullptr;
  ASSERT_EQ(kest::LayerEnumerator::Create(none, false, &e), win::S_OK);
  EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);
  host::IClassID* classId = nullptr;
  ASSERT_EQ(e->QueryInterface(host::IClassID::kIID, reinterpret_cast<void**>(&classId)), win::S_OK);
  e->Release();
  EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);  // the tear-off holds its owner
  classId->Release();
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);

  // An enumerator that cannot be made leaves no lock behind.
  BaseArray<host::IMELayer*> items;
  // The array has its block before the hook is armed, so the failing allocation is one made inside
  // Create. The null item is harmless because no references are asked for.
  items.Add(nullptr);
  win::hooks::FailNthCall("HeapAlloc", 1, win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(kest::LayerEnumerator::Create(items, false, &e), win::E_OUTOFMEMORY);
  // e still held the address of the enumerator released above, so Create must have cleared it on
  // failure.
  EXPECT_EQ(e, nullptr);
  win::hooks::ResetAll();
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
}

}  // namespace
