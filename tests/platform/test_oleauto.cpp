// BSTR, VARIANT and SAFEARRAY: layout, ownership (nothing leaks, nothing is freed twice), locks,
// bounds and element order, and type conversion.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/unknown.h"

using namespace win;

namespace {

// An interface whose reference count a test can read; it never deletes itself.
struct CountedObject : IUnknown {
  // Begins at one for the creator's reference, so a count of 2 means one further holder. The tests
  // keep these objects on the stack, where reaching zero destroys nothing.
  ULONG refs = 1;
  // Refuses every interface without touching the count, so the count moves through AddRef and
  // Release alone.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

// Checks at the end of a test that every BSTR made during it was freed.
class BstrBalance : public ::testing::Test {
 protected:
  // Takes the current count as the base instead of zero, so BSTRs that were already alive do not
  // disturb the comparison.
  void SetUp() override { before_ = LiveBstrCount(); }
  // A higher count than at the start means a leak, and a lower one means that something older was
  // freed. A test must therefore release its own strings before its body ends.
  void TearDown() override { EXPECT_EQ(LiveBstrCount(), before_) << "BSTRs leaked or freed twice"; }
  int64_t before_ = 0;
};

// Reads the byte length stored in the four bytes before the first character. The pointer must not
// be null. Going through memcpy avoids reading characters through a pointer of another type.
uint32_t Prefix(BSTR b) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(b) - 4, 4);
  return n;
}

// Takes the stored length and not the first NUL, so embedded NULs survive. A null BSTR becomes an
// empty string, because its length is 0.
std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

// The returned VARIANT owns the new string. Returning it copies the struct but not the text, so
// the caller must clear it exactly once.
VARIANT BstrVariant(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// ---- BSTR ----------------------------------------------------------------------------------
using BstrTest = BstrBalance;

TEST_F(BstrTest, LayoutHasBytePrefixAndTrailingNul) {
  BSTR b = SysAllocString(u"Parcels");
  ASSERT_NE(b, nullptr);
  // Seven characters of two bytes each make 14. The terminator is not counted.
  EXPECT_EQ(Prefix(b), 14u);
  EXPECT_EQ(SysStringLen(b), 7u);
  EXPECT_EQ(SysStringByteLen(b), 14u);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(Text(b), u"Parcels");
  SysFreeString(b);
}

TEST_F(BstrTest, NullIsTheEmptyString) {
  // No block is made for a null text, so null is both a valid BSTR and what the length and free
  // calls below must accept.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST_F(BstrTest, LengthIsKeptAcrossEmbeddedNul) {
  const char16_t text[] = {u'a', 0, u'b'};
  // The explicit length carries the text past the NUL. A copy that looked for the terminator would
  // stop after one character.
  BSTR b = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'b');
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);

  BSTR blank = SysAllocStringLen(nullptr, 4);  // room for four characters, terminated
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 4u);
  // Only the length and the terminator are checked here. The test makes no assumption about the
  // four characters before it.
  EXPECT_EQ(blank[4], 0);
  SysFreeString(blank);
}

TEST_F(BstrTest, ByteLengthKeepsOddCounts) {
  BSTR b = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // Three bytes hold one whole character: 3 / 2 rounds down to 1. Only the byte length shows the
  // odd byte.
  EXPECT_EQ(SysStringLen(b), 1u);
  EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
  // Byte 3 completes the character that the odd byte began, and b[2] covers bytes 4 and 5, so
  // three zero bytes follow the data.
  EXPECT_EQ(reinterpret_cast<const char*>(b)[3], 0);
  EXPECT_EQ(b[2], 0);  // a whole NUL character after the odd byte

  // A copy through a VARIANT keeps the odd byte length.
  VARIANT v, w;
  VariantInit(&v);
  VariantInit(&w);
  v.vt = VT_BSTR;
  // From here v owns b, which is why the test ends with VariantClear and has no SysFreeString.
  v.bstrVal = b;
  ASSERT_EQ(VariantCopy(&w, &v), S_OK);
  EXPECT_EQ(SysStringByteLen(w.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(w.bstrVal, "abc", 3), 0);
  VariantClear(&w);
  VariantClear(&v);
}

TEST_F(BstrTest, ReAllocFromItsOwnText) {
  BSTR b = SysAllocString(u"staging folder");
  // The first eight characters are "staging ", so b + 8 points at "folder". The new string has to
  // be complete before the old one is freed, or the text would be read from freed memory.
  ASSERT_TRUE(SysReAllocString(&b, b + 8));  // the source lies inside the old string
  EXPECT_EQ(Text(b), u"folder");
  // Here the source is the old string itself, cut to its first three characters.
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 3));
  EXPECT_EQ(Text(b), u"fol");
  // A null text gives an empty string with a block of its own, while SysAllocString returns null
  // for the same input.
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
  // Without a place to store the new string the call can only fail.
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST_F(BstrTest, LiveCountFollowsAllocations) {
  int64_t start = LiveBstrCount();
  BSTR a = SysAllocString(u"a");
  // A null source with a length still makes a live BSTR, so it counts like the other one.
  BSTR b = SysAllocStringByteLen(nullptr, 5);
  EXPECT_EQ(LiveBstrCount(), start + 2);
  SysFreeString(a);
  SysFreeString(b);
  EXPECT_EQ(LiveBstrCount(), start);
}

TEST(BstrDeathTest, FreeingTwiceStopsTheProcess) {
#ifdef KEST_SANITIZER_BUILD
  // The check reads the freed block, which the sanitizers report before it can answer.
  GTEST_SKIP() << "frees twice on purpose: ordinary build only";
#endif
  // The double free happens in a child process, so neither the abort nor the child's strings reach
  // this process or its live count.
  EXPECT_DEATH(
      {
        BSTR b = SysAllocString(u"x");
        SysFreeString(b);
        SysFreeString(b);
      },
      "not a live BSTR");
}

TEST(BstrDeathTest, FreeingAForeignTextStopsTheProcess) {
  // Layout of a BSTR from elsewhere: a length prefix but no block of ours around it.
  alignas(8) static char16_t foreign[8] = {0, 0, 0, 0, u'a', 0, 0, 0};
  // Four characters are eight bytes, so the pointer keeps the alignment of 8 and the bytes in
  // front of it are readable zeros inside the array.
  EXPECT_DEATH(SysFreeString(foreign + 4), "not a live BSTR");
}

// ---- VARIANT ownership ---------------------------------------------------------------------
using VariantTest = BstrBalance;

TEST_F(VariantTest, CopyMakesItsOwnBstrAndClearFreesIt) {
  VARIANT src = BstrVariant(u"Preparing data");
  VARIANT dst;
  VariantInit(&dst);
  // Taken after src has its string, so the copy alone accounts for the one added below.
  int64_t live = LiveBstrCount();
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  // Two different pointers are needed because both variants are cleared later. A shared one would
  // be freed twice.
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(Text(dst.bstrVal), u"Preparing data");
  EXPECT_EQ(LiveBstrCount(), live + 1);
  // Copying over a BSTR frees the old one.
  VARIANT other = BstrVariant(u"x");
  // dst held the last pointer to its first copy. If the call did not free that copy, the balance
  // check in TearDown would find it.
  ASSERT_EQ(VariantCopy(&dst, &other), S_OK);
  EXPECT_EQ(Text(dst.bstrVal), u"x");
  EXPECT_EQ(VariantClear(&dst), S_OK);
  // The reset to VT_EMPTY is what lets a cleared variant be reused or cleared again without
  // touching the freed string.
  EXPECT_EQ(dst.vt, VT_EMPTY);
  VariantClear(&other);
  VariantClear(&src);
}

TEST_F(VariantTest, InterfacesAreAddRefedAndReleased) {
  CountedObject obj;
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_UNKNOWN;
  src.punkVal = &obj;  // src owns the creator's reference
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // One reference belongs to src and one to dst.
  EXPECT_EQ(obj.refs, 2u);
  VariantClear(&dst);
  EXPECT_EQ(obj.refs, 1u);
  VariantClear(&src);
  // Clearing src gives up the creator's reference as well, so the count ends at zero.
  EXPECT_EQ(obj.refs, 0u);

  VARIANT nullUnk;
  VariantInit(&nullUnk);
  nullUnk.vt = VT_DISPATCH;  // a null interface is legal and owns nothing
  ASSERT_EQ(VariantCopy(&dst, &nullUnk), S_OK);
  EXPECT_EQ(VariantClear(&dst), S_OK);
}

TEST_F(VariantTest, ByRefOwnsNothingAndCopyIndDereferences) {
  BSTR owned = SysAllocString(u"kept by the caller");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  // The reference points at the local variable and not at the text, so owned must outlive every
  // variant that refers to it.
  ref.pbstrVal = &owned;

  VARIANT same;
  VariantInit(&same);
  ASSERT_EQ(VariantCopy(&same, &ref), S_OK);  // copied as the same reference
  EXPECT_EQ(same.vt, VT_BSTR | VT_BYREF);
  EXPECT_EQ(same.pbstrVal, &owned);
  // Clearing a reference must not free its target: owned is still read through ref in the next
  // step.
  EXPECT_EQ(VariantClear(&same), S_OK);

  VARIANT deref;
  VariantInit(&deref);
  ASSERT_EQ(VariantCopyInd(&deref, &ref), S_OK);
  EXPECT_EQ(deref.vt, VT_BSTR);
  EXPECT_NE(deref.bstrVal, owned);
  EXPECT_EQ(Text(deref.bstrVal), u"kept by the caller");
  VariantClear(&deref);

  // Source and destination are the same variant, so the pointer has to be followed before the
  // variant is overwritten. Afterwards ref holds a string of its own.
  ASSERT_EQ(VariantCopyInd(&ref, &ref), S_OK);  // in place
  EXPECT_EQ(ref.vt, VT_BSTR);
  // Frees the new copy and not owned, because the type no longer carries VT_BYREF.
  VariantClear(&ref);
  EXPECT_EQ(Text(owned), u"kept by the caller");
  SysFreeString(owned);
}

TEST_F(VariantTest, CopyIndOfScalarAndVariantReferences) {
  LONG value = 1536;
  VARIANT ref, out;
  VariantInit(&ref);
  VariantInit(&out);
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &value;
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 1536);

  VARIANT inner = BstrVariant(u"inner");
  // A by-reference variant owns nothing, so it can be given another type and target without a
  // clear.
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner;
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  // The result has the type of the inner value and its own copy of the text, so out and inner are
  // each cleared.
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(Text(out.bstrVal), u"inner");
  VariantClear(&out);

  VARIANT twice;  // a reference to a reference is refused
  VariantInit(&twice);
  twice.vt = VT_VARIANT | VT_BYREF;
  // ref is itself a reference to inner, which makes two steps from twice to a value. Only one step
  // is followed.
  twice.pvarVal = &ref;
  EXPECT_EQ(VariantCopyInd(&out, &twice), E_INVALIDARG);
  VariantClear(&inner);
}

TEST_F(VariantTest, BadTypesAreRefused) {
  VARIANT v;
  VariantInit(&v);
  // VT_VARIANT is accepted with VT_BYREF, with VT_ARRAY or as an element type, but a VARIANT
  // cannot hold another one directly. The last value is a plain VT_I4 with one extra bit, so the
  // whole type has to be checked and not just its low part.
  for (VARTYPE vt : {VARTYPE(0x7F), VARTYPE(VT_VARIANT), VARTYPE(0x8000 | VT_I4)}) {
    SCOPED_TRACE(vt);
    v.vt = vt;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    VARIANT dst;
    VariantInit(&dst);
    EXPECT_EQ(VariantCopy(&dst, &v), DISP_E_BADVARTYPE);
  }
}

// ---- SAFEARRAY ownership -------------------------------------------------------------------
using SafeArrayTest = BstrBalance;

TEST_F(SafeArrayTest, BstrElementsAreCopiedInAndOut) {
  // The arguments after the type are the lower bound and the element count, so the valid indexes
  // here are 0 to 2.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetElemsize(psa), sizeof(BSTR));
  BSTR mine = SysAllocString(u"layer");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, mine), S_OK);  // the BSTR itself, as on Windows
  EXPECT_EQ(Text(mine), u"layer");                      // the caller keeps its own
  SysFreeString(mine);
  // The array already holds its copy of "layer" at this point. Replacing it makes one copy and
  // frees one, so the count must come out the same.
  int64_t live = LiveBstrCount();
  BSTR second = SysAllocString(u"replaced");
  ASSERT_EQ(SafeArrayPutElement(psa, &i, second), S_OK);  // frees the copy it replaces
  SysFreeString(second);
  EXPECT_EQ(LiveBstrCount(), live);
  BSTR got = nullptr;
  // Reading gives a fresh copy that the caller must free. The array keeps its own.
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
  EXPECT_EQ(Text(got), u"replaced");
  SysFreeString(got);
  LONG empty = 0;
  // An element that was never set reads as a null BSTR, and the call overwrites the pointer that
  // was freed just above.
  ASSERT_EQ(SafeArrayGetElement(psa, &empty, &got), S_OK);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(SafeArrayDestroy(psa), S_OK);  // frees the stored copy
}

TEST_F(SafeArrayTest, VariantElementsOwnTheirValues) {
  CountedObject obj;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  ASSERT_NE(psa, nullptr);
  VARIANT text = BstrVariant(u"Map Package");
  VARIANT unk;
  VariantInit(&unk);
  unk.vt = VT_UNKNOWN;
  // unk only borrows the creator's reference and is not cleared at the end, so the final count is
  // 1 and not 0.
  unk.punkVal = &obj;
  LONG one = 1, two = 2;
  // A VARIANT element is passed by its address, whereas BSTR and interface elements are passed as
  // the pointer itself.
  ASSERT_EQ(SafeArrayPutElement(psa, &one, &text), S_OK);
  ASSERT_EQ(SafeArrayPutElement(psa, &two, &unk), S_OK);
  EXPECT_EQ(obj.refs, 2u);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // The creator, the first array and its copy hold one reference each. A copy of the raw bytes
  // would have left the count at 2.
  EXPECT_EQ(obj.refs, 3u);
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(copy, &one, &got), S_OK);
  EXPECT_EQ(Text(got.bstrVal), u"Map Package");
  VariantClear(&got);

  // A variant holding the array destroys it with its elements.
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_VARIANT;
  // holder takes over the array, so copy must not be destroyed separately.
  holder.parray = copy;
  VARIANT holderCopy;
  VariantInit(&holderCopy);
  ASSERT_EQ(VariantCopy(&holderCopy, &holder), S_OK);
  EXPECT_NE(holderCopy.parray, copy);
  // Copying an array variant copies the array and its elements, which adds the fourth reference.
  EXPECT_EQ(obj.refs, 4u);
  EXPECT_EQ(VariantClear(&holderCopy), S_OK);
  EXPECT_EQ(VariantClear(&holder), S_OK);
  // Each of the two clears destroyed one array and gave back one reference: 4 - 2 leaves the
  // creator and psa.
  EXPECT_EQ(obj.refs, 2u);
  ASSERT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(obj.refs, 1u);
  VariantClear(&text);
}

TEST_F(SafeArrayTest, UnknownElementsHoldOneReferenceEach) {
  CountedObject a, b;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
  LONG i = 0;
  // The element parameter has no type, so the cast makes sure that the address passed is that of
  // the IUnknown part.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&a)), S_OK);
  EXPECT_EQ(a.refs, 2u);
  ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&b)), S_OK);  // releases a
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 2u);
  IUnknown* got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
  EXPECT_EQ(got, &b);
  // The creator, the array and got hold one reference each. got has to be released by the caller.
  EXPECT_EQ(b.refs, 3u);
  got->Release();
  SafeArrayDestroy(psa);
  EXPECT_EQ(b.refs, 1u);
}

// ---- SAFEARRAY locks -----------------------------------------------------------------------
TEST_F(SafeArrayTest, LockedArrayCannotBeDestroyed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG i = 0;
  BSTR s = SysAllocString(u"x");
  SafeArrayPutElement(psa, &i, s);
  SysFreeString(s);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  // Locks are counted, so two of them need two unlocks before the array can go.
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(psa->cLocks, 2u);
  // The refusal must leave the array whole, since the following calls keep using it.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  // An unlock without a lock is an error and leaves the array unlocked, as the successful destroy
  // after it shows.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST_F(SafeArrayTest, AccessDataLocksUntilUnaccessed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 4);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(data, psa->pvData);
  // Writes straight into the element storage. In a vector that starts at 0, index 3 is also offset
  // 3, where SafeArrayGetElement finds the value below.
  static_cast<LONG*>(data)[3] = 77;
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
  LONG i = 3, v = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &v), S_OK);
  EXPECT_EQ(v, 77);
  // The access was already ended, so this fails just as an extra SafeArrayUnlock does.
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST_F(SafeArrayTest, ClearingAVariantWithALockedArrayFailsAndKeepsIt) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG i = 0;
  BSTR s = SysAllocString(u"kept");
  SafeArrayPutElement(psa, &i, s);
  SysFreeString(s);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  // v owns the array from here on. psa is kept only to lock it, unlock it and compare.
  v.parray = psa;
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(v.parray, psa);

  // Copying over it fails the same way and leaks nothing of the copy.
  VARIANT text = BstrVariant(u"new");
  // Covers the string inside the array and the one in text, both of which must survive the failed
  // copy.
  int64_t live = LiveBstrCount();
  EXPECT_EQ(VariantCopy(&v, &text), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(LiveBstrCount(), live);
  EXPECT_EQ(v.parray, psa);

  SafeArrayUnlock(psa);
  // With the lock gone the same clear succeeds and frees the array together with its string.
  EXPECT_EQ(VariantClear(&v), S_OK);
  VariantClear(&text);
}

// ---- SAFEARRAY bounds and element order ---------------------------------------------------
TEST(SafeArrayBounds, TwoDimensionsInWindowsOrder) {
  // Dimension 1: three elements from 1; dimension 2: two elements from 10.
  SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, 10}};
  // The caller lists the leftmost dimension first. The array has 3 * 2 = 6 elements.
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  // The descriptor keeps the rightmost dimension first.
  EXPECT_EQ(psa->rgsabound[0].cElements, 2u);
  EXPECT_EQ(psa->rgsabound[0].lLbound, 10);
  EXPECT_EQ(psa->rgsabound[1].cElements, 3u);

  // Dimensions are numbered from 1, starting at the left, which is the reverse of the order in
  // rgsabound. The upper bound is lower + count - 1, so dimension 2 ends at 10 + 2 - 1 = 11.
  // Numbers 0 and 3 lie just outside.
  struct {
    UINT dim;
    HRESULT hr;
    LONG lower, upper;
  } cases[] = {{1, S_OK, 1, 3}, {2, S_OK, 10, 11}, {0, DISP_E_BADINDEX, 0, 0}, {3, DISP_E_BADINDEX, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim);
    // -99 is none of the expected bounds, so a call that reports success without writing its
    // result is noticed.
    LONG lo = -99, hi = -99;
    EXPECT_EQ(SafeArrayGetLBound(psa, c.dim, &lo), c.hr);
    EXPECT_EQ(SafeArrayGetUBound(psa, c.dim, &hi), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(lo, c.lower);
      EXPECT_EQ(hi, c.upper);
    }
  }

  for (LONG j = 10; j <= 11; ++j) {
    for (LONG i = 1; i <= 3; ++i) {
      LONG idx[2] = {i, j};
      // The value spells out its own indexes: i = 2 and j = 11 give 211. This makes the order in
      // memory readable.
      LONG value = i * 100 + j;
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &value), S_OK);
    }
  }
  // The leftmost index varies fastest in memory.
  const LONG expected[6] = {110, 210, 310, 111, 211, 311};
  // The offset is (i - 1) + 3 * (j - 10). For i = 2 and j = 11 that is 1 + 3 = 4, and expected[4]
  // is 211.
  EXPECT_EQ(std::memcmp(psa->pvData, expected, sizeof expected), 0);
  LONG idx[2] = {2, 11};
  void* p = nullptr;
  ASSERT_EQ(SafeArrayPtrOfIndex(psa, idx, &p), S_OK);
  EXPECT_EQ(*static_cast<LONG*>(p), 211);

  // Each pair is wrong in one dimension only, by one step below its lower or above its upper
  // bound. A check of the flat offset alone would let {4, 10} through as the element {1, 11}.
  const LONG bad[][2] = {{0, 10}, {4, 10}, {1, 9}, {1, 12}};
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::Message() << b[0] << "," << b[1]);
    LONG v = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, b, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(psa, b, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPtrOfIndex(psa, b, &p), DISP_E_BADINDEX);
  }
  // Success here also shows that none of the refused calls left the array locked.
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayBounds, NegativeLowerBoundAndEmptyArrays) {
  // Three elements from -2 end at -2 + 3 - 1 = 0.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, -2, 3);
  LONG lo = 0, hi = 0;
  SafeArrayGetLBound(psa, 1, &lo);
  SafeArrayGetUBound(psa, 1, &hi);
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(hi, 0);
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_R8);
  SafeArrayDestroy(psa);

  SAFEARRAY* none = SafeArrayCreateVector(VT_BSTR, 0, 0);
  ASSERT_NE(none, nullptr);
  SafeArrayGetUBound(none, 1, &hi);
  // With no elements the upper bound is one below the lower: 0 + 0 - 1 = -1. A loop from lower to
  // upper then runs zero times.
  EXPECT_EQ(hi, -1);
  LONG i = 0;
  BSTR b = nullptr;
  EXPECT_EQ(SafeArrayGetElement(none, &i, &b), DISP_E_BADINDEX);
  SAFEARRAY* copy = nullptr;
  // An empty array can be copied like any other, and the copy is destroyed on its own.
  ASSERT_EQ(SafeArrayCopy(none, &copy), S_OK);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(none);
}

TEST(SafeArrayBounds, RefusedShapes) {
  SAFEARRAYBOUND b{1, 0};
  // An array needs at least one dimension. The next two lines are refused for their types, which
  // have no value that an element could store.
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &b), nullptr);
  // An element count whose byte size overflows is refused, not wrapped.
  SAFEARRAYBOUND huge[3] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  // The three counts multiply to nearly 2 to the power of 96, which exceeds 64 bits even before
  // the element size comes in.
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 3, huge), nullptr);
  // Destroying null succeeds with nothing to do, while locking it is an error.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
}

// ---- VariantChangeType ---------------------------------------------------------------------
std::u16string Describe(const VARIANT& v) {
  // The type is part of the text, so the right number in the wrong type still fails a comparison.
  // Types without a case, such as VT_NULL, show only their type number.
  switch (v.vt) {
    case VT_EMPTY: return u"EMPTY";
    // The cast makes the value signed even on platforms where the character type is not.
    case VT_I1: return u"I1:" + IntToText(static_cast<int8_t>(v.cVal));
    case VT_UI1: return u"UI1:" + IntToText(v.bVal);
    case VT_I2: return u"I2:" + IntToText(v.iVal);
    case VT_UI2: return u"UI2:" + IntToText(v.uiVal);
    case VT_I4: return u"I4:" + IntToText(v.lVal);
    case VT_UI4: return u"UI4:" + IntToText(v.ulVal);
    case VT_I8: return u"I8:" + IntToText(v.llVal);
    // The largest values do not fit a signed 64-bit number, so this case uses the unsigned
    // formatter.
    case VT_UI8: return u"UI8:" + UnsignedToText(v.ullVal);
    case VT_R4: return u"R4:" + FloatToText(v.fltVal);
    case VT_R8: return u"R8:" + DoubleToText(v.dblVal);
    // Prints the stored number, so true appears as -1 and a stray 1 would be seen as different.
    case VT_BOOL: return u"BOOL:" + IntToText(v.boolVal);
    case VT_BSTR: return u"BSTR:" + Text(v.bstrVal);
    default: return u"vt " + IntToText(v.vt);
  }
}

// d supplies numbers and s supplies text. A type without a case keeps only its vt. For VT_BSTR the
// result owns a string that the caller must clear.
VARIANT Make(VARTYPE vt, double d = 0, const char16_t* s = nullptr) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  switch (vt) {
    case VT_I2: v.iVal = static_cast<SHORT>(d); break;
    case VT_I4: v.lVal = static_cast<LONG>(d); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(d); break;
    case VT_R4: v.fltVal = static_cast<float>(d); break;
    case VT_R8: v.dblVal = d; break;
    // Any nonzero d becomes VARIANT_TRUE, which is -1. That is why the table expects I4:-1 and, in
    // an unsigned byte, UI1:255.
    case VT_BOOL: v.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: v.bstrVal = SysAllocString(s); break;
    default: break;
  }
  return v;
}

// A row owns the string in src, and the loop frees it after use, so each row can run only once.
struct ChangeCase {
  VARIANT src;
  VARTYPE to;
  USHORT flags;
  HRESULT hr;
  const char16_t* result;  // Describe() of the result when hr is S_OK
};

TEST_F(VariantTest, ChangeTypeTable) {
  VARIANT u8max;
  VariantInit(&u8max);
  u8max.vt = VT_UI8;
  // Set by hand because Make takes a double, whose 53 bits of precision cannot hold this value
  // exactly.
  u8max.ullVal = UINT64_MAX;
  VARIANT unk;
  VariantInit(&unk);
  unk.vt = VT_UNKNOWN;  // a null interface: nothing to release
  // Text that is no number gives DISP_E_TYPEMISMATCH, while a number outside the target's range
  // gives DISP_E_OVERFLOW: 9.3e18 is above the VT_I8 limit of about 9.22e18. A value too small for
  // a double is no error, so 1e-400 becomes 0. The 64-bit limits given as text must not pass
  // through a double, which would round them.
  const ChangeCase cases[] = {
      {Make(VT_I4, 42), VT_BSTR, 0, S_OK, u"BSTR:42"},
      {Make(VT_I4, -7), VT_R8, 0, S_OK, u"R8:-7"},
      {Make(VT_R8, 0.1), VT_BSTR, 0, S_OK, u"BSTR:0.1"},
      {Make(VT_R4, 0.1), VT_BSTR, 0, S_OK, u"BSTR:0.1"},
      {Make(VT_R8, 2.5), VT_I4, 0, S_OK, u"I4:2"},  // half to even
      {Make(VT_R8, 3.5), VT_I4, 0, S_OK, u"I4:4"},
      {Make(VT_R8, -2.5), VT_I4, 0, S_OK, u"I4:-2"},
      {Make(VT_R8, 2.6), VT_UI1, 0, S_OK, u"UI1:3"},
      {Make(VT_I4, 300), VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_I4, -1), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_I4, 40000), VT_I2, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_R8, 9.3e18), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_R8, 1e300), VT_R4, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_BSTR, 0, u" 12 "), VT_I4, 0, S_OK, u"I4:12"},
      {Make(VT_BSTR, 0, u"1.5"), VT_I2, 0, S_OK, u"I2:2"},
      {Make(VT_BSTR, 0, u"-1.25e2"), VT_R8, 0, S_OK, u"R8:-125"},
      {Make(VT_BSTR, 0, u"18446744073709551615"), VT_UI8, 0, S_OK, u"UI8:18446744073709551615"},
      {Make(VT_BSTR, 0, u"-9223372036854775808"), VT_I8, 0, S_OK, u"I8:-9223372036854775808"},
      {Make(VT_BSTR, 0, u"99999999999999999999"), VT_UI8, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_BSTR, 0, u"+7"), VT_I4, 0, S_OK, u"I4:7"},
      {Make(VT_BSTR, 0, u"1e400"), VT_R8, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_BSTR, 0, u"1e-400"), VT_R8, 0, S_OK, u"R8:0"},
      {Make(VT_BSTR, 0, u"1e"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Make(VT_BSTR, 0, u"inf"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Make(VT_BSTR, 0, u"1,5"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},  // invariant culture only
      {Make(VT_BSTR, 0, u"abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Make(VT_BSTR, 0, u""), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Make(VT_BSTR, 0, u"true"), VT_BOOL, 0, S_OK, u"BOOL:-1"},
      {Make(VT_BSTR, 0, u"False"), VT_BOOL, 0, S_OK, u"BOOL:0"},
      {Make(VT_BSTR, 0, u"2"), VT_BOOL, 0, S_OK, u"BOOL:-1"},
      {Make(VT_BSTR, 0, u"0"), VT_BOOL, 0, S_OK, u"BOOL:0"},
      {Make(VT_I4, 5), VT_BOOL, 0, S_OK, u"BOOL:-1"},
      {Make(VT_R8, 0), VT_BOOL, 0, S_OK, u"BOOL:0"},
      {Make(VT_BOOL, 1), VT_I4, 0, S_OK, u"I4:-1"},
      {Make(VT_BOOL, 1), VT_UI1, 0, S_OK, u"UI1:255"},
      {Make(VT_BOOL, 1), VT_BSTR, 0, S_OK, u"BSTR:-1"},
      {Make(VT_BOOL, 1), VT_BSTR, VARIANT_ALPHABOOL, S_OK, u"BSTR:True"},
      {Make(VT_BOOL, 0), VT_BSTR, VARIANT_ALPHABOOL, S_OK, u"BSTR:False"},
      {u8max, VT_BSTR, 0, S_OK, u"BSTR:18446744073709551615"},
      {u8max, VT_I8, 0, DISP_E_OVERFLOW, nullptr},
      {Make(VT_EMPTY), VT_I4, 0, S_OK, u"I4:0"},
      {Make(VT_EMPTY), VT_BSTR, 0, S_OK, u"BSTR:"},
      {Make(VT_I4, 3), VT_EMPTY, 0, S_OK, u"EMPTY"},
      {Make(VT_NULL), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Make(VT_I4, 3), VT_NULL, 0, DISP_E_TYPEMISMATCH, nullptr},
      {unk, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Make(VT_I4, 3), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(Describe(c.src)) + " -> vt " + std::to_string(c.to));
    // No row expects I2:9 as its result, so this value marks a destination that was not touched.
    VARIANT dst = Make(VT_I2, 9);  // a failure must leave it as it was
    EXPECT_EQ(VariantChangeType(&dst, &c.src, c.flags, c.to), c.hr);
    // The branch follows the expected code, so a row that should fail but converts is also caught
    // by its changed destination.
    if (c.hr == S_OK)
      EXPECT_EQ(ToUtf8(Describe(dst)), ToUtf8(c.result));
    else
      EXPECT_EQ(ToUtf8(Describe(dst)), "I2:9");
    VariantClear(&dst);
    // The table is const and VariantClear needs a variant it can write to. The plain copy shares
    // the BSTR, so clearing it frees the row's string once, and c.src must not be used after that.
    VARIANT src = c.src;
    VariantClear(&src);
  }
}

TEST_F(VariantTest, ChangeTypeInPlaceAndByRef) {
  VARIANT v = Make(VT_BSTR, 0, u"1536");
  // The source is also the destination, so the text has to be read before its string is freed.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the BSTR it replaces
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 1536);

  double d = 0.5;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_R8 | VT_BYREF;
  ref.pdblVal = &d;
  VARIANT out;
  VariantInit(&out);
  // The conversion follows the reference first and then turns the double behind it into text.
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out.bstrVal), u"0.5");
  VariantClear(&out);
  // The result drops VT_BYREF and holds the number itself, so it needs neither d nor a clear.
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);  // same type: dereferenced copy
  EXPECT_EQ(out.vt, VT_R8);
  EXPECT_EQ(out.dblVal, 0.5);
}

TEST_F(VariantTest, ChangeTypeToTheSameTypeCopiesDeeply) {
  VARIANT v = Make(VT_BSTR, 0, u"same");
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
  // Equal types must not lead to a shared pointer, because both variants are cleared below and
  // would free it twice.
  EXPECT_NE(out.bstrVal, v.bstrVal);
  EXPECT_EQ(Text(out.bstrVal), u"same");
  VariantClear(&out);
  VariantClear(&v);
}

}  // namespace
