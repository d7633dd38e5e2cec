/*
 * Keeps JSON documents as trees of reference-counted objects and arrays, and turns them into text
 * and back. Containers hold Value entries, which refer to nested containers by interface pointer,
 * so a container can be shared between parents. Writing goes from the tree through ToNlohmann into
 * an ordered document and then to UTF-8; parsing goes the other way through TreeBuilder, which
 * hands its finished members to the target object only when the whole text was accepted.
 * JSONReader and JSONWriter join this to streams and need Attach first, except that a writer
 * without a stream collects its bytes in memory.
 */
#include "host/objects/json/JSON.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/text.h"

namespace host {
namespace {

using win::HRESULT;
using win::LONG;
using win::LPCOLESTR;

// Bounds nesting in both directions: the parser keeps at most this many containers open, and the
// writer, which recurses, goes no deeper than this below the root.
constexpr int kMaxDepth = 512;
// The one answer of ParseUtf8 for text it cannot take, whatever the reason.
const HRESULT kInvalidJSON = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);

// Answered only by this library's JSON objects and arrays: hands out the implementation.
struct IJSONImpl : win::IUnknown {
  // Objects and arrays both answer this id, so the pointer alone does not tell the kind;
  // ObjectImpl and ArrayImpl know it from the interface they are given.
  KEST_HOST_OBJECT_IID(0x004F)
};

class JSONObjectImpl;
class JSONArrayImpl;

// One JSON value: type says which of the other fields counts, and the rest keep their defaults. A
// default Value is JSON null, which AddNull relies on. Copying a Value shares its nested object or
// array.
struct Value {
  LONG type = kJSONNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::u16string text;
  win::ComPtr<IJSONObject> object;
  win::ComPtr<IJSONArray> array;
};

JSONObjectImpl* ObjectImpl(IJSONObject* object);
JSONArrayImpl* ArrayImpl(IJSONArray* array);

// Typed reads shared by objects and arrays.
HRESULT ReadString(const Value& v, win::BSTR* out) {
  if (v.type != kJSONString) return win::DISP_E_TYPEMISMATCH;
  return detail::OutBstr(v.text, out);
}
// Integers are widened to double, so beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
HRESULT ReadNumber(const Value& v, double* out) {
  if (v.type == kJSONNumber)
    *out = v.number;
  else if (v.type == kJSONInteger)
    *out = static_cast<double>(v.integer);
  else
    return win::DISP_E_TYPEMISMATCH;
  return win::S_OK;
}
// A number with no fraction counts as an integer: 3.0 reads as 3, while 3.5 is a type mismatch.
// The bound on the magnitude keeps the cast defined.
HRESULT ReadInteger(const Value& v, win::LONGLONG* out) {
  if (v.type == kJSONInteger) {
    *out = v.integer;
    return win::S_OK;
  }
  // 2^63 is exactly representable; everything below it in magnitude converts.
  if (v.type == kJSONNumber && std::trunc(v.number) == v.number && std::fabs(v.number) < 9223372036854775808.0) {
    *out = static_cast<int64_t>(v.number);
    return win::S_OK;
  }
  return win::DISP_E_TYPEMISMATCH;
}
HRESULT ReadBoolean(const Value& v, win::VARIANT_BOOL* out) {
  if (v.type != kJSONBoolean) return win::DISP_E_TYPEMISMATCH;
  *out = v.boolean ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  return win::S_OK;
}
// Gives out the member itself, not a copy: changes made through the result show up in this tree.
HRESULT ReadObject(const Value& v, IJSONObject** out) {
  if (v.type != kJSONObject) return win::DISP_E_TYPEMISMATCH;
  return v.object.CopyTo(out);
}
HRESULT ReadArray(const Value& v, IJSONArray** out) {
  if (v.type != kJSONArray) return win::DISP_E_TYPEMISMATCH;
  return v.array.CopyTo(out);
}

// The makers set the type together with the one field that belongs to it, so the two cannot drift
// apart.
Value MakeString(LPCOLESTR text) {
  Value v;
  v.type = kJSONString;
  v.text = detail::Text(text);
  return v;
}
// Does not check the value; callers have to turn away NaN and infinity first.
Value MakeNumber(double number) {
  Value v;
  v.type = kJSONNumber;
  v.number = number;
  return v;
}
Value MakeInteger(int64_t integer) {
  Value v;
  v.type = kJSONInteger;
  v.integer = integer;
  return v;
}
Value MakeBoolean(bool b) {
  Value v;
  v.type = kJSONBoolean;
  v.boolean = b;
  return v;
}

// Declared ahead because each of the two classes below creates both kinds.
win::ComPtr<IJSONObject> NewObject();
win::ComPtr<IJSONArray> NewArray();

// An object keeps its members in the order they were added, which is also the order they are
// written in, with a map beside them for lookup by name. Each change has to keep the two in step:
// index_ maps a name to its position in members_.
class JSONObjectImpl final : public ComObject<JSONObjectImpl, IJSONObject> {
 public:
  void* QueryOther(win::REFIID iid) {
    // The pointer goes out as void*, so it must be cast back to exactly this class, as ObjectImpl
    // does.
    if (iid == IJSONImpl::kIID) return this;  // no reference taken: see ObjectImpl
    return nullptr;
  }

  // Members are replaced in place when the name exists, appended otherwise.
  HRESULT Put(LPCOLESTR name, Value value) {
    if (!name) return win::E_INVALIDARG;
    std::u16string key(name);
    try {
      auto it = index_.find(key);
      if (it != index_.end()) {
        members_[it->second].second = std::move(value);
      } else {
        // Read before the append, size() is the position the new member will get: 2 when two
        // members are present.
        index_.emplace(key, members_.size());
        members_.emplace_back(std::move(key), std::move(value));
      }
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  // Null for a missing member and for a null name. The pointer leads into members_, so it holds
  // only until the next change.
  const Value* Get(LPCOLESTR name) const {
    if (!name) return nullptr;
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &members_[it->second].second;
  }
  void Clear() {
    // Moved out first: releasing a member object may release this one's last outside reference.
    std::vector<std::pair<std::u16string, Value>> members;
    members.swap(members_);
    index_.clear();
  }
  const std::vector<std::pair<std::u16string, Value>>& Members() const { return members_; }
  // Takes over a complete member list. Names must be unique, which TreeBuilder sees to. The new
  // index is built before the old members go, so running out of memory while building it leaves
  // the object as it was.
  void Adopt(std::vector<std::pair<std::u16string, Value>>&& members) {
    std::unordered_map<std::u16string, size_t> index;
    for (size_t i = 0; i < members.size(); ++i) index[members[i].first] = i;
    Clear();
    members_ = std::move(members);
    index_ = std::move(index);
  }

  HRESULT AddString(LPCOLESTR name, LPCOLESTR value) override {
    KEST_HOST_HOOK("JSONObject.Add");
    return Put(name, MakeString(value));
  }
  HRESULT AddNumber(LPCOLESTR name, double value) override {
    KEST_HOST_HOOK("JSONObject.Add");
    // JSON has no notation for NaN or infinity, so they are refused on entry and not first when
    // writing.
    if (!std::isfinite(value)) return win::E_INVALIDARG;
    return Put(name, MakeNumber(value));
  }
  // Rounds the stored value itself, halves away from zero: 1.23456 with 2 decimals becomes
  // 123.456, then 123, then 1.23. The text shows no padding zeros, since a double does not
  // remember its decimals.
  HRESULT AddNumberWithPrecision(LPCOLESTR name, double value, LONG decimals) override {
    KEST_HOST_HOOK("JSONObject.Add");
    if (!std::isfinite(value) || decimals < 0 || decimals > 15) return win::E_INVALIDARG;
    double scale = std::pow(10.0, decimals);
    double scaled = value * scale;
    // Beyond 2^53 a double has no fraction left to round.
    if (std::fabs(scaled) < 9007199254740992.0) value = std::round(scaled) / scale;
    return Put(name, MakeNumber(value));
  }
  HRESULT AddInteger(LPCOLESTR name, win::LONGLONG value) override {
    KEST_HOST_HOOK("JSONObject.Add");
    return Put(name, MakeInteger(value));
  }
  HRESULT AddBoolean(LPCOLESTR name, win::VARIANT_BOOL value) override {
    KEST_HOST_HOOK("JSONObject.Add");
    // Anything but 0 counts as true, not only VARIANT_TRUE, which is -1.
    return Put(name, MakeBoolean(value != 0));
  }
  HRESULT AddNull(LPCOLESTR name) override {
    KEST_HOST_HOOK("JSONObject.Add");
    return Put(name, Value{});
  }
  // Stores a reference, so later changes to value show here too. Objects of other implementations
  // are refused because the writer needs to reach the members directly. Cycles are not looked for
  // here; serialising finds them.
  HRESULT AddObject(LPCOLESTR name, IJSONObject* value) override {
    KEST_HOST_HOOK("JSONObject.Add");
    if (!value) return win::E_POINTER;
    if (!ObjectImpl(value)) return win::E_INVALIDARG;
    Value v;
    v.type = kJSONObject;
    v.object = win::ComPtr<IJSONObject>(value);
    return Put(name, std::move(v));
  }
  HRESULT AddArray(LPCOLESTR name, IJSONArray* value) override {
    KEST_HOST_HOOK("JSONObject.Add");
    if (!value) return win::E_POINTER;
    if (!ArrayImpl(value)) return win::E_INVALIDARG;
    Value v;
    v.type = kJSONArray;
    v.array = win::ComPtr<IJSONArray>(value);
    return Put(name, std::move(v));
  }
  HRESULT AddNewObject(LPCOLESTR name, IJSONObject** member) override {
    KEST_HOST_HOOK("JSONObject.Add");
    if (!member) return win::E_POINTER;
    *member = nullptr;
    Value v;
    v.type = kJSONObject;
    v.object = NewObject();
    if (!v.object) return win::E_OUTOFMEMORY;
    // Put takes over the reference in v, so a second one is kept for the caller. It is handed out
    // only when the member is really in place; on failure the caller's pointer stays null.
    win::ComPtr<IJSONObject> keep = v.object;
    HRESULT hr = Put(name, std::move(v));
    if (win::FAILED(hr)) return hr;
    *member = keep.Detach();
    return win::S_OK;
  }
  HRESULT AddNewArray(LPCOLESTR name, IJSONArray** member) override {
    KEST_HOST_HOOK("JSONObject.Add");
    if (!member) return win::E_POINTER;
    *member = nullptr;
    Value v;
    v.type = kJSONArray;
    v.array = NewArray();
    if (!v.array) return win::E_OUTOFMEMORY;
    // The same order as in AddNewObject: keep a reference, store the member, then hand the
    // reference out.
    win::ComPtr<IJSONArray> keep = v.array;
    HRESULT hr = Put(name, std::move(v));
    if (win::FAILED(hr)) return hr;
    *member = keep.Detach();
    return win::S_OK;
  }
  // Removing a name that is missing, or null, is no error: it returns S_FALSE and changes nothing.
  HRESULT RemoveMember(LPCOLESTR name) override {
    KEST_HOST_HOOK("JSONObject.RemoveMember");
    if (!name) return win::S_FALSE;
    auto it = index_.find(name);
    if (it == index_.end()) return win::S_FALSE;
    size_t at = it->second;
    // Moved out so that a nested container is released at the end of the method, when members_ and
    // index_ agree again.
    Value removed = std::move(members_[at].second);
    index_.erase(it);
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(at));
    // Members behind the gap have moved down by one: after removing b from a, b, c the entry for c
    // goes from 2 to 1. This makes a removal linear in the number of members.
    for (auto& entry : index_)
      if (entry.second > at) --entry.second;
    return win::S_OK;
  }
  HRESULT RemoveAll() override {
    Clear();
    return win::S_OK;
  }

  HRESULT get_MemberCount(LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<LONG>(members_.size());
    return win::S_OK;
  }
  // Positions follow insertion order and shift down when an earlier member is removed, so a loop
  // that removes while it counts up would skip names.
  HRESULT GetMemberName(LONG index, win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= members_.size()) return win::DISP_E_BADINDEX;
    return detail::OutBstr(members_[index].first, name);
  }
  // The type is kJSONNull both for a missing member and for one that holds null; only the result
  // tells them apart, S_FALSE against S_OK.
  HRESULT GetMemberType(LPCOLESTR name, LONG* type) override {
    if (!type) return win::E_POINTER;
    const Value* v = Get(name);
    *type = v ? v->type : kJSONNull;
    return v ? win::S_OK : win::S_FALSE;
  }

  // The common path of the typed getters. The output is set to its empty value first, so it is
  // defined on each later way out: S_FALSE for a missing member, DISP_E_TYPEMISMATCH from the
  // reader for a wrong type. S_FALSE passes a FAILED test, so callers that care must compare with
  // S_OK.
  template <class Out, class Reader>
  HRESULT Read(LPCOLESTR name, Out* out, Out empty, Reader reader) {
    if (!out) return win::E_POINTER;
    *out = empty;
    const Value* v = Get(name);
    if (!v) return win::S_FALSE;
    return reader(*v, out);
  }
  HRESULT GetString(LPCOLESTR name, win::BSTR* value) override {
    return Read<win::BSTR>(name, value, nullptr, ReadString);
  }
  HRESULT GetNumber(LPCOLESTR name, double* value) override { return Read<double>(name, value, 0.0, ReadNumber); }
  HRESULT GetInteger(LPCOLESTR name, win::LONGLONG* value) override {
    return Read<win::LONGLONG>(name, value, 0, ReadInteger);
  }
  HRESULT GetBoolean(LPCOLESTR name, win::VARIANT_BOOL* value) override {
    return Read<win::VARIANT_BOOL>(name, value, win::VARIANT_FALSE, ReadBoolean);
  }
  HRESULT GetObject(LPCOLESTR name, IJSONObject** value) override {
    return Read<IJSONObject*>(name, value, nullptr, ReadObject);
  }
  HRESULT GetArray(LPCOLESTR name, IJSONArray** value) override {
    return Read<IJSONArray*>(name, value, nullptr, ReadArray);
  }

  // These are defined further down, since they need ToNlohmann and TreeBuilder, which in turn need
  // both classes complete.
  HRESULT Serialize(LONG flags, win::BSTR* json) override;
  HRESULT Parse(LPCOLESTR json) override;
  HRESULT LoadFromReader(IJSONReader* reader) override;
  HRESULT WriteToWriter(LONG flags, IJSONWriter* writer) override;

  // The UTF-8 cores: Serialize and WriteToWriter share the first, Parse and LoadFromReader the
  // second.
  HRESULT SerializeUtf8(LONG flags, std::string* out);
  HRESULT ParseUtf8(const std::string& text);

 private:
  std::vector<std::pair<std::u16string, Value>> members_;
  // Position in members_ by name.
  std::unordered_map<std::u16string, size_t> index_;
};

// The array counterpart of JSONObjectImpl. Elements are addressed by position, and a position
// outside the array is an error (DISP_E_BADINDEX), where a missing member of an object is only
// S_FALSE.
class JSONArrayImpl final : public ComObject<JSONArrayImpl, IJSONArray> {
 public:
  void* QueryOther(win::REFIID iid) {
    if (iid == IJSONImpl::kIID) return this;
    return nullptr;
  }

  HRESULT Push(Value value) {
    try {
      items_.push_back(std::move(value));
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    return win::S_OK;
  }
  const std::vector<Value>& Items() const { return items_; }
  // Replaces the elements outright; TreeBuilder calls it on an array it has just made.
  void Adopt(std::vector<Value>&& items) { items_ = std::move(items); }

  // Like the Read of the object: the output is emptied before the index is checked, then the
  // reader checks the type.
  template <class Out, class Reader>
  HRESULT Read(LONG index, Out* out, Out empty, Reader reader) {
    if (!out) return win::E_POINTER;
    *out = empty;
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return win::DISP_E_BADINDEX;
    return reader(items_[index], out);
  }

  HRESULT get_Count(LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<LONG>(items_.size());
    return win::S_OK;
  }
  HRESULT GetType(LONG index, LONG* type) override {
    // Every element has a type, so this reader cannot fail; it goes through Read for the pointer
    // and index checks.
    return Read<LONG>(index, type, kJSONNull, [](const Value& v, LONG* t) {
      *t = v.type;
      return win::S_OK;
    });
  }
  HRESULT GetString(LONG index, win::BSTR* value) override {
    return Read<win::BSTR>(index, value, nullptr, ReadString);
  }
  HRESULT GetNumber(LONG index, double* value) override { return Read<double>(index, value, 0.0, ReadNumber); }
  HRESULT GetInteger(LONG index, win::LONGLONG* value) override {
    return Read<win::LONGLONG>(index, value, 0, ReadInteger);
  }
  HRESULT GetBoolean(LONG index, win::VARIANT_BOOL* value) override {
    return Read<win::VARIANT_BOOL>(index, value, win::VARIANT_FALSE, ReadBoolean);
  }
  HRESULT GetObject(LONG index, IJSONObject** value) override {
    return Read<IJSONObject*>(index, value, nullptr, ReadObject);
  }
  HRESULT GetArray(LONG index, IJSONArray** value) override {
    return Read<IJSONArray*>(index, value, nullptr, ReadArray);
  }
  HRESULT AddString(LPCOLESTR value) override {
    KEST_HOST_HOOK("JSONArray.Add");
    return Push(MakeString(value));
  }
  HRESULT AddNumber(double value) override {
    KEST_HOST_HOOK("JSONArray.Add");
    // The same rule as for objects: only finite numbers enter the tree.
    if (!std::isfinite(value)) return win::E_INVALIDARG;
    return Push(MakeNumber(value));
  }
  HRESULT AddInteger(win::LONGLONG value) override {
    KEST_HOST_HOOK("JSONArray.Add");
    return Push(MakeInteger(value));
  }
  HRESULT AddBoolean(win::VARIANT_BOOL value) override {
    KEST_HOST_HOOK("JSONArray.Add");
    return Push(MakeBoolean(value != 0));
  }
  HRESULT AddNull() override {
    KEST_HOST_HOOK("JSONArray.Add");
    return Push(Value{});
  }
  // Shares the object and does not copy it; one object may stand in several places of a tree.
  HRESULT AddObject(IJSONObject* value) override {
    KEST_HOST_HOOK("JSONArray.Add");
    if (!value) return win::E_POINTER;
    if (!ObjectImpl(value)) return win::E_INVALIDARG;
    Value v;
    v.type = kJSONObject;
    v.object = win::ComPtr<IJSONObject>(value);
    return Push(std::move(v));
  }
  // Nothing here stops an array from being put into itself or into one of its descendants; the
  // writer refuses such a tree with E_FAIL.
  HRESULT AddArray(IJSONArray* value) override {
    KEST_HOST_HOOK("JSONArray.Add");
    if (!value) return win::E_POINTER;
    if (!ArrayImpl(value)) return win::E_INVALIDARG;
    Value v;
    v.type = kJSONArray;
    v.array = win::ComPtr<IJSONArray>(value);
    return Push(std::move(v));
  }
  HRESULT AddNewObject(IJSONObject** element) override {
    KEST_HOST_HOOK("JSONArray.Add");
    if (!element) return win::E_POINTER;
    *element = nullptr;
    Value v;
    v.type = kJSONObject;
    v.object = NewObject();
    if (!v.object) return win::E_OUTOFMEMORY;
    // Kept for the caller because Push consumes v, as in JSONObjectImpl::AddNewObject.
    win::ComPtr<IJSONObject> keep = v.object;
    HRESULT hr = Push(std::move(v));
    if (win::FAILED(hr)) return hr;
    *element = keep.Detach();
    return win::S_OK;
  }
  HRESULT AddNewArray(IJSONArray** element) override {
    KEST_HOST_HOOK("JSONArray.Add");
    if (!element) return win::E_POINTER;
    *element = nullptr;
    Value v;
    v.type = kJSONArray;
    v.array = NewArray();
    if (!v.array) return win::E_OUTOFMEMORY;
    win::ComPtr<IJSONArray> keep = v.array;
    HRESULT hr = Push(std::move(v));
    if (win::FAILED(hr)) return hr;
    *element = keep.Detach();
    return win::S_OK;
  }
  // Later elements move down by one, so to remove several by index, go from the highest to the
  // lowest.
  HRESULT Remove(LONG index) override {
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return win::DISP_E_BADINDEX;
    // Held until the method ends, so that a nested container is released only after the erase is
    // complete.
    Value removed = std::move(items_[index]);
    items_.erase(items_.begin() + index);
    return win::S_OK;
  }
  HRESULT RemoveAll() override {
    // The elements are released with this local, when items_ is already empty; a release that
    // leads back here finds a consistent array.
    std::vector<Value> items;
    items.swap(items_);
    return win::S_OK;
  }

 private:
  std::vector<Value> items_;
};

// Gives the class behind an interface pointer, or null for a null pointer or an object of another
// implementation. The result is borrowed: it is valid only as long as the caller holds the object.
JSONObjectImpl* ObjectImpl(IJSONObject* object) {
  void* impl = nullptr;
  // QueryOther hands out the implementation without a reference: QueryInterface's AddRef is
  // undone at once, and the caller holds the object anyway.
  if (!object || win::FAILED(object->QueryInterface(IJSONImpl::kIID, &impl)) || !impl) return nullptr;
  static_cast<JSONObjectImpl*>(impl)->Release();
  return static_cast<JSONObjectImpl*>(impl);
}

// The same as ObjectImpl for arrays, including the reference given back at once.
JSONArrayImpl* ArrayImpl(IJSONArray* array) {
  void* impl = nullptr;
  if (!array || win::FAILED(array->QueryInterface(IJSONImpl::kIID, &impl)) || !impl) return nullptr;
  static_cast<JSONArrayImpl*>(impl)->Release();
  return static_cast<JSONArrayImpl*>(impl);
}

// Detach and Attach pass on the one reference that came with creation, so the count stays right.
// Callers test the result for null.
win::ComPtr<IJSONObject> NewObject() {
  auto p = MakeObject<JSONObjectImpl>();
  return win::ComPtr<IJSONObject>::Attach(p.Detach());
}

win::ComPtr<IJSONArray> NewArray() {
  auto p = MakeObject<JSONArrayImpl>();
  return win::ComPtr<IJSONArray>::Attach(p.Detach());
}

// ---- serialisation ---------------------------------------------------------------------------

using OrderedJson = nlohmann::ordered_json;

// Converts the tree, refusing cycles, excessive depth and non-finite numbers (which no setter
// lets in, but a writer must never emit one whatever happened).
class ToNlohmann {
 public:
  // The set holds the containers on the path from the root to here, so meeting one again means a
  // cycle. The same object in two separate branches is fine and is written twice.
  HRESULT Object(const JSONObjectImpl* object, OrderedJson* out, int depth) {
    if (depth > kMaxDepth || !visiting_.insert(object).second) return win::E_FAIL;
    *out = OrderedJson::object();
    for (const auto& [name, value] : object->Members()) {
      OrderedJson member;
      HRESULT hr = Convert(value, &member, depth);
      // An early return leaves entries in visiting_, so a converter is good for one run;
      // SerializeUtf8 makes a new one each time.
      if (win::FAILED(hr)) return hr;
      (*out)[win::ToUtf8(name)] = std::move(member);
    }
    // Off the path again, so that a sibling may refer to the same object.
    visiting_.erase(object);
    return win::S_OK;
  }
  HRESULT Array(const JSONArrayImpl* array, OrderedJson* out, int depth) {
    if (depth > kMaxDepth || !visiting_.insert(array).second) return win::E_FAIL;
    *out = OrderedJson::array();
    for (const Value& value : array->Items()) {
      OrderedJson element;
      HRESULT hr = Convert(value, &element, depth);
      if (win::FAILED(hr)) return hr;
      out->push_back(std::move(element));
    }
    visiting_.erase(array);
    return win::S_OK;
  }

 private:
  // Scalars are converted in place; objects and arrays go back through the methods above, one
  // level deeper, which also sets how deep the call stack gets.
  HRESULT Convert(const Value& v, OrderedJson* out, int depth) {
    switch (v.type) {
      case kJSONNull:
        *out = nullptr;
        return win::S_OK;
      case kJSONBoolean:
        *out = v.boolean;
        return win::S_OK;
      case kJSONInteger:
        *out = v.integer;
        return win::S_OK;
      case kJSONNumber:
        if (!std::isfinite(v.number)) return win::E_INVALIDARG;
        *out = v.number;
        return win::S_OK;
      case kJSONString:
        *out = win::ToUtf8(v.text);
        return win::S_OK;
      case kJSONObject:
        return Object(ObjectImpl(v.object.get()), out, depth + 1);
      case kJSONArray:
        return Array(ArrayImpl(v.array.get()), out, depth + 1);
    }
    // Reached only with a type outside the cases above.
    return win::E_UNEXPECTED;
  }

  // Plain addresses, so that objects and arrays share one set and a cycle through both kinds is
  // found.
  std::unordered_set<const void*> visiting_;
};

HRESULT JSONObjectImpl::SerializeUtf8(LONG flags, std::string* out) {
  // The flags are two separate choices and cannot be combined; anything else is refused before
  // work is done.
  if (flags != kJSONCompact && flags != kJSONIndented) return win::E_INVALIDARG;
  OrderedJson root;
  ToNlohmann converter;
  HRESULT hr = converter.Object(this, &root, 0);
  if (win::FAILED(hr)) return hr;
  // An indent of 2 puts members on lines of their own and -1 writes a single line. Characters
  // outside ASCII are written as they are, and the replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default would throw.
  try {
    *out = root.dump(flags == kJSONIndented ? 2 : -1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (...) {
    return win::E_OUTOFMEMORY;
  }
  return win::S_OK;
}

HRESULT JSONObjectImpl::Serialize(LONG flags, win::BSTR* json) {
  KEST_HOST_HOOK("JSONObject.Serialize");
  if (!json) return win::E_POINTER;
  *json = nullptr;
  std::string text;
  HRESULT hr = SerializeUtf8(flags, &text);
  if (win::FAILED(hr)) return hr;
  return detail::OutBstr(win::FromUtf8(text), json);
}

// Builds the tree straight from the parser's events: no intermediate document, no recursion.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Each event returns true to go on; false makes the parser stop, and the whole parse then fails.
  bool null() override { return Put(Value{}); }
  bool boolean(bool value) override { return Put(MakeBoolean(value)); }
  bool number_integer(number_integer_t value) override { return Put(MakeInteger(value)); }
  // The parser reports integers without a minus sign here, so 5 arrives as unsigned too. Up to
  // 9223372036854775807 they stay integers; from 9223372036854775808 on they become doubles and
  // may lose digits.
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()))
      return Put(MakeInteger(static_cast<int64_t>(value)));
    return Put(MakeNumber(static_cast<double>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override {
    if (!std::isfinite(value)) return false;  // a literal beyond the double range
    return Put(MakeNumber(value));
  }
  bool string(string_t& value) override {
    Value v;
    v.type = kJSONString;
    v.text = win::FromUtf8(value);
    return Put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // Checked before the push, so the stack never grows beyond kMaxDepth frames.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return false;
    Frame frame;
    frame.isObject = true;
    stack_.push_back(std::move(frame));
    return true;
  }
  bool key(string_t& name) override {
    // Waits in the frame until its value is complete, which may be a whole nested container later;
    // the frames pushed meanwhile have keys of their own.
    stack_.back().key = win::FromUtf8(name);
    return true;
  }
  bool end_object() override {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // The outermost object closes. Only its members are kept, since the object that is being
    // parsed into already exists and will adopt them.
    if (stack_.empty()) {
      rootMembers_ = std::move(frame.members);
      done_ = true;
      return true;
    }
    auto object = MakeObject<JSONObjectImpl>();
    if (!object) return false;
    object->Adopt(std::move(frame.members));
    Value v;
    v.type = kJSONObject;
    v.object = win::ComPtr<IJSONObject>::Attach(object.Detach());
    // The parent is on top of the stack again, still holding the key this object belongs under.
    return Put(std::move(v));
  }
  bool start_array(std::size_t) override {
    if (stack_.empty()) return false;  // the document must be an object
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return false;
    stack_.push_back(Frame{});
    return true;
  }
  bool end_array() override {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // An array cannot be the root, so unlike in end_object there is always a parent left to take
    // it.
    auto array = MakeObject<JSONArrayImpl>();
    if (!array) return false;
    array->Adopt(std::move(frame.items));
    Value v;
    v.type = kJSONArray;
    v.array = win::ComPtr<IJSONArray>::Attach(array.Detach());
    return Put(std::move(v));
  }
  // Position and message are dropped; the caller learns only that the text was not valid.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // True once the root object has been closed; ParseUtf8 asks for it besides the parser's own
  // result.
  bool Done() const { return done_; }
  std::vector<std::pair<std::u16string, Value>>& RootMembers() { return rootMembers_; }

 private:
  // A container that is still open. Objects use key, members and index; arrays use only items.
  struct Frame {
    bool isObject = false;
    std::u16string key;
    std::vector<std::pair<std::u16string, Value>> members;
    std::vector<Value> items;
    std::unordered_map<std::u16string, size_t> index;
  };

  bool Put(Value value) {
    if (stack_.empty()) return false;  // a scalar document is not an object
    Frame& top = stack_.back();
    if (top.isObject) {
      // A repeated name keeps its first place and takes the later value.
      auto it = top.index.find(top.key);
      if (it != top.index.end()) {
        top.members[it->second].second = std::move(value);
      } else {
        // The index copies the key and the next line moves it away, so these two cannot change
        // places.
        top.index.emplace(top.key, top.members.size());
        top.members.emplace_back(std::move(top.key), std::move(value));
      }
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<std::pair<std::u16string, Value>> rootMembers_;
  bool done_ = false;
};

// Replaces the members of this object by those of the text. Nothing is touched before the parse
// has succeeded, so invalid text leaves the old members in place.
HRESULT JSONObjectImpl::ParseUtf8(const std::string& text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // The last argument is strict mode: anything but white space after the closing brace makes the
    // parse fail.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !builder.Done()) return kInvalidJSON;
  Adopt(std::move(builder.RootMembers()));
  return win::S_OK;
}

HRESULT JSONObjectImpl::Parse(LPCOLESTR json) {
  KEST_HOST_HOOK("JSONObject.Parse");
  if (!json) return win::E_INVALIDARG;
  return ParseUtf8(win::ToUtf8(json));
}

HRESULT JSONObjectImpl::LoadFromReader(IJSONReader* reader) {
  KEST_HOST_HOOK("JSONObject.LoadFromReader");
  if (!reader) return win::E_POINTER;
  win::BSTR text = nullptr;
  HRESULT hr = reader->ReadText(&text);
  if (win::FAILED(hr)) return hr;
  // Converted before the string is freed, and freed before parsing, so each outcome of the parse
  // leaves nothing to clean up.
  std::string utf8 = win::ToUtf8(text);
  win::SysFreeString(text);
  return ParseUtf8(utf8);
}

// The text is complete before the writer is called, so a tree that cannot be serialised writes
// nothing at all.
HRESULT JSONObjectImpl::WriteToWriter(LONG flags, IJSONWriter* writer) {
  KEST_HOST_HOOK("JSONObject.WriteToWriter");
  if (!writer) return win::E_POINTER;
  std::string text;
  HRESULT hr = SerializeUtf8(flags, &text);
  if (win::FAILED(hr)) return hr;
  return writer->WriteText(win::FromUtf8(text).c_str());
}

// ---- reader and writer -----------------------------------------------------------------------

class JSONReader final : public ComObject<JSONReader, IJSONReader> {
 public:
  // Does not rewind: reading starts wherever the stream stands.
  HRESULT Attach(win::IStream* stream) override {
    KEST_HOST_HOOK("JSONReader.Attach");
    if (!stream) return win::E_POINTER;
    stream_ = win::ComPtr<win::IStream>(stream);
    return win::S_OK;
  }
  HRESULT ReadText(win::BSTR* text) override {
    if (!text) return win::E_POINTER;
    *text = nullptr;
    if (!stream_) return win::E_UNEXPECTED;
    std::string bytes;
    char buffer[65536];
    // A stream may deliver less than was asked for, so only a read of 0 bytes counts as the end.
    // Reading leaves the stream there, and a second ReadText without a rewind finds no more text.
    for (;;) {
      win::ULONG read = 0;
      HRESULT hr = stream_->Read(buffer, sizeof buffer, &read);
      if (win::FAILED(hr)) return hr;
      if (read == 0) break;
      bytes.append(buffer, read);
    }
    // Drops a UTF-8 byte order mark, which would otherwise become the first character of the text.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return detail::OutBstr(win::FromUtf8(bytes), text);
  }

 private:
  win::ComPtr<win::IStream> stream_;
};

// Writes UTF-8 either to an attached stream or, without one, to a buffer that GetBytes returns.
class JSONWriter final : public ComObject<JSONWriter, IJSONWriter> {
 public:
  // A null stream is allowed and switches back to collecting in memory. The buffer is emptied in
  // both cases, so earlier text is gone.
  HRESULT Attach(win::IStream* stream) override {
    KEST_HOST_HOOK("JSONWriter.Attach");
    stream_ = win::ComPtr<win::IStream>(stream);
    memory_.clear();
    return win::S_OK;
  }
  // May be called repeatedly; each text follows the one before, with nothing put between them.
  HRESULT WriteText(LPCOLESTR text) override {
    KEST_HOST_HOOK("JSONWriter.WriteText");
    std::string bytes = win::ToUtf8(text);
    if (!stream_) {
      try {
        memory_.insert(memory_.end(), bytes.begin(), bytes.end());
      } catch (...) {
        return win::E_OUTOFMEMORY;
      }
      return win::S_OK;
    }
    // A stream may take only part of a chunk, so the loop goes on from what was really written.
    // Chunks are limited to 1 GiB because the length parameter is 32 bits wide: 3 GiB would go out
    // in at least three writes.
    size_t done = 0;
    while (done < bytes.size()) {
      win::ULONG chunk = static_cast<win::ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
      win::ULONG written = 0;
      HRESULT hr = stream_->Write(bytes.data() + done, chunk, &written);
      if (win::FAILED(hr)) return hr;
      // Success with 0 bytes written would repeat this loop forever, so it counts as a write
      // error.
      if (written == 0) return win::STG_E_WRITEFAULT;
      done += written;
    }
    return win::S_OK;
  }
  // The variant must be initialised before the call, because its old content is cleared first.
  // With a stream attached the bytes have gone there, and the answer is E_UNEXPECTED with an empty
  // variant.
  HRESULT GetBytes(win::VARIANT* bytes) override {
    if (!bytes) return win::E_POINTER;
    win::VariantClear(bytes);
    if (stream_) return win::E_UNEXPECTED;
    win::SAFEARRAY* array = detail::MakeByteArray(memory_);
    if (!array) return win::E_OUTOFMEMORY;
    // From here on the array belongs to the variant, and the caller frees it with VariantClear.
    bytes->vt = win::VT_ARRAY | win::VT_UI1;
    bytes->parray = array;
    return win::S_OK;
  }

 private:
  win::ComPtr<win::IStream> stream_;
  std::vector<uint8_t> memory_;
};

}  // namespace

// Nested containers do not come through these class ids: NewObject, NewArray and TreeBuilder call
// MakeObject directly.
KEST_HOST_CLASS(CLSID_JSONObject, JSONObjectImpl)
KEST_HOST_CLASS(CLSID_JSONArray, JSONArrayImpl)
KEST_HOST_CLASS(CLSID_JSONReader, JSONReader)
KEST_HOST_CLASS(CLSID_JSONWriter, JSONWriter)

}  // namespace host
