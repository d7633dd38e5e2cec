// The property set as the option readers rely on it: values keep their VARIANT type exactly,
// names ignore case and keep their first place, and an unset name fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/objects/Hooks.h"
#include "host/objects/PropertySet.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/testhooks.h"

namespace {

using namespace win;

// Owns one VARIANT and clears it on scope exit, so a test that an ASSERT ends early still frees
// the BSTR or interface pointer inside. Copying is deleted because two copies would clear the same
// resource twice.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

// Like I4 and R8 below, this returns a bare VARIANT. A scalar owns nothing, so a temporary passed
// straight to SetProperty needs no VariantClear.
VARIANT Bool(VARIANT_BOOL b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b;
  return v;
}
VARIANT I4(LONG l) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = l;
  return v;
}
VARIANT R8(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

// EXPECT is used here because ASSERT returns without a value and does not compile in a function
// that returns one. After a failed creation the test therefore carries on with whatever pointer it
// got.
ComPtr<host::IPropertySet> NewSet() {
  ComPtr<host::IPropertySet> set;
  EXPECT_EQ(CoCreate(host::CLSID_PropertySet, &set), S_OK);
  return set;
}

// Returns the names in the order the set lists them. GetAllProperties delivers names and values
// together, so the values are fetched as well and simply freed by their Var.
std::vector<std::u16string> Names(host::IPropertySet* set) {
  Var names, values;
  EXPECT_EQ(set->GetAllProperties(&names.v, &values.v), S_OK);
  std::vector<std::u16string> out;
  // Starts at -1 so that a failed bound query runs the loop zero times. The bound is inclusive,
  // hence the <= below, and dimensions are counted from 1.
  LONG upper = -1;
  SafeArrayGetUBound(names.v.parray, 1, &upper);
  for (LONG i = 0; i <= upper; ++i) {
    BSTR b = nullptr;
    // SafeArrayGetElement hands out a fresh copy of the BSTR, which the caller must free.
    SafeArrayGetElement(names.v.parray, &i, &b);
    out.emplace_back(b ? b : u"");
    SysFreeString(b);
  }
  return out;
}

TEST(PropertySet, ValuesKeepTheirVariantTypeExactly) {
  auto set = NewSet();
  struct Case {
    const char16_t* name;
    VARIANT value;
  };
  BSTR text = SysAllocString(u"OLM");
  // The string case starts as a placeholder and gets its type and pointer below. The vector only
  // borrows the BSTR: no Case clears its value, so the one SysFreeString is the only release.
  std::vector<Case> cases = {{u"IncludeAllData", Bool(VARIANT_FALSE)},
                             {u"Network", I4(1)},
                             {u"MinScale", R8(1128.497176)},
                             {u"ConfigKeyword", VARIANT{}}};
  VariantInit(&cases[3].value);
  cases[3].value.vt = VT_BSTR;
  cases[3].value.bstrVal = text;
  for (auto& c : cases) ASSERT_EQ(set->SetProperty(c.name, c.value), S_OK);
  SysFreeString(text);  // the set holds its own copy

  // The last case's bstrVal now points to freed memory, so this loop may compare types only. The
  // string itself is checked further down on the copy the set returns.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    Var got;
    ASSERT_EQ(set->GetProperty(c.name, &got.v), S_OK);
    EXPECT_EQ(got.v.vt, c.value.vt);
  }
  Var b, i, d, s;
  set->GetProperty(u"IncludeAllData", &b.v);
  EXPECT_EQ(b.v.boolVal, VARIANT_FALSE);
  set->GetProperty(u"Network", &i.v);
  EXPECT_EQ(i.v.lVal, 1);
  set->GetProperty(u"MinScale", &d.v);
  EXPECT_EQ(d.v.dblVal, 1128.497176);
  set->GetProperty(u"ConfigKeyword", &s.v);
  EXPECT_EQ(std::u16string(s.v.bstrVal), u"OLM");
}

TEST(PropertySet, AVT_I4FlagIsNotTurnedIntoABoolean) {
  // Options count only with their expected type: the set must hand back what was put in.
  auto set = NewSet();
  // Zero is the telling value: VARIANT_FALSE is also 0, so a conversion to VT_BOOL would not show
  // in the number, only in vt.
  ASSERT_EQ(set->SetProperty(u"IncludeAllData", I4(0)), S_OK);
  Var got;
  ASSERT_EQ(set->GetProperty(u"IncludeAllData", &got.v), S_OK);
  EXPECT_EQ(got.v.vt, VT_I4);
}

TEST(PropertySet, NamesIgnoreCaseAndKeepTheirFirstSpellingAndPlace) {
  auto set = NewSet();
  set->SetProperty(u"SaveToTerrixOnline", Bool(VARIANT_TRUE));
  set->SetProperty(u"Extent", I4(1));
  set->SetProperty(u"UserData", I4(2));
  // Setting again under another spelling replaces the value in place.
  ASSERT_EQ(set->SetProperty(u"EXTENT", I4(7)), S_OK);

  // A count of 3 after four calls shows that EXTENT replaced an entry. The name list then shows
  // the first spelling still in the middle, and the 7 shows that the new value arrived.
  LONG count = 0;
  set->get_Count(&count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Names(set.get()), (std::vector<std::u16string>{u"SaveToTerrixOnline", u"Extent", u"UserData"}));
  Var got;
  ASSERT_EQ(set->GetProperty(u"extent", &got.v), S_OK);
  EXPECT_EQ(got.v.lVal, 7);
}

TEST(PropertySet, AnUnsetNameFailsAndLeavesAnEmptyVariant) {
  auto set = NewSet();
  set->SetProperty(u"Versions", I4(1));
  Var got;
  // Filled with a stale number first, so VT_EMPTY afterwards proves that the failing call reset
  // its output and did not just leave it untouched.
  got.v.vt = VT_I4;
  got.v.lVal = 99;
  EXPECT_EQ(set->GetProperty(u"ConvertComplexLayers", &got.v), host::E_PROPERTY_NOT_SET);
  EXPECT_EQ(got.v.vt, VT_EMPTY);
  // Removal ignores case too. Removing a name that is already gone gives S_FALSE, which is a
  // success code, so SUCCEEDED does not tell the two apart.
  EXPECT_EQ(set->RemoveProperty(u"versions"), S_OK);
  EXPECT_EQ(set->GetProperty(u"Versions", &got.v), host::E_PROPERTY_NOT_SET);
  EXPECT_EQ(set->RemoveProperty(u"Versions"), S_FALSE);
}

TEST(PropertySet, AnObjectValueIsHeldByReference) {
  auto set = NewSet();
  auto inner = NewSet();
  // This VARIANT borrows the pointer without AddRef. Clearing it would release a reference that
  // belongs to inner.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = inner.get();
  ASSERT_EQ(set->SetProperty(u"Extent", v), S_OK);
  Var got;
  ASSERT_EQ(set->GetProperty(u"Extent", &got.v), S_OK);
  ASSERT_EQ(got.v.vt, VT_UNKNOWN);
  // COM defines object identity by the IUnknown pointer, so that is what is compared, not the
  // IPropertySet pointer.
  ComPtr<IUnknown> a(got.v.punkVal), b;
  inner->QueryInterface(IID_IUnknown, b.put_void());
  EXPECT_EQ(a.get(), b.get());
}

TEST(PropertySet, AnArmedFailureOfSetPropertyChangesNothing) {
  win::hooks::ResetAll();
  auto set = NewSet();
  // Only the second call is armed: A goes in, B is refused with the armed code, and C goes in
  // again. B's absence from the names shows that the failure came before any change.
  host::hooks::FailNthCall("PropertySet.SetProperty", 2, E_ACCESSDENIED);
  EXPECT_EQ(set->SetProperty(u"A", I4(1)), S_OK);
  EXPECT_EQ(set->SetProperty(u"B", I4(2)), E_ACCESSDENIED);
  EXPECT_EQ(set->SetProperty(u"C", I4(3)), S_OK);
  EXPECT_EQ(Names(set.get()), (std::vector<std::u16string>{u"A", u"C"}));
  win::hooks::ResetAll();
}

TEST(PropertySet, RefusesAnEmptyName) {
  auto set = NewSet();
  EXPECT_EQ(set->SetProperty(u"", I4(1)), E_INVALIDARG);
  EXPECT_EQ(set->SetProperty(nullptr, I4(1)), E_INVALIDARG);
}

}  // namespace
