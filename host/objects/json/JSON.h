#pragma once

// The host's JSON objects, arrays, reader and writer.
//
// An object keeps its members in the order they were added (a member added again under a name
// it already has takes the new value in its old place; remove it first to move it to the end).
// Objects and arrays hold their object and array members by reference: a member object fetched
// or created through its parent is the parent's member itself, and changes to it show in the
// parent. Numbers are either integers or doubles; NaN and the infinities are refused wherever a
// number enters (E_INVALIDARG), so no document ever holds or writes one. Texts are UTF-16 here
// and UTF-8 in the serialised form.
//
// Getters answer S_OK with the value, S_FALSE (out-argument emptied) when the member is absent,
// DISP_E_TYPEMISMATCH when it has another type, DISP_E_BADINDEX for an array index outside the
// array. An integer reads as a number, and a number that is a whole value reads as an integer.
//
// Hookable operations: "JSONObject.Add", "JSONObject.RemoveMember", "JSONObject.Serialize",
// "JSONObject.Parse", "JSONObject.LoadFromReader", "JSONObject.WriteToWriter", "JSONArray.Add",
// "JSONReader.Attach", "JSONWriter.Attach", "JSONWriter.WriteText".

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IJSONArray;
struct IJSONReader;
struct IJSONWriter;

enum JSONValueType : win::LONG {
  kJSONNull = 0,
  kJSONBoolean = 1,
  kJSONInteger = 2,
  kJSONNumber = 3,
  kJSONString = 4,
  kJSONObject = 5,
  kJSONArray = 6,
};

// Serialisation flags.
inline constexpr win::LONG kJSONCompact = 0;   // no whitespace
inline constexpr win::LONG kJSONIndented = 1;  // two spaces per level, one member per line

struct IJSONObject : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0040)
  virtual win::HRESULT AddString(win::LPCOLESTR name, win::LPCOLESTR value) = 0;  // null value: ""
  virtual win::HRESULT AddNumber(win::LPCOLESTR name, double value) = 0;
  // The number rounded to `decimals` places (0 to 15).
  virtual win::HRESULT AddNumberWithPrecision(win::LPCOLESTR name, double value, win::LONG decimals) = 0;
  virtual win::HRESULT AddInteger(win::LPCOLESTR name, win::LONGLONG value) = 0;
  virtual win::HRESULT AddBoolean(win::LPCOLESTR name, win::VARIANT_BOOL value) = 0;  // non-zero is true
  virtual win::HRESULT AddNull(win::LPCOLESTR name) = 0;
  // Stores a reference to the object or array (E_POINTER for null, E_INVALIDARG for a JSON
  // object or array that is not one of this library's).
  virtual win::HRESULT AddObject(win::LPCOLESTR name, IJSONObject* value) = 0;
  virtual win::HRESULT AddArray(win::LPCOLESTR name, IJSONArray* value) = 0;
  // Adds a new empty object or array and hands it out (a new reference).
  virtual win::HRESULT AddNewObject(win::LPCOLESTR name, IJSONObject** member) = 0;
  virtual win::HRESULT AddNewArray(win::LPCOLESTR name, IJSONArray** member) = 0;
  virtual win::HRESULT RemoveMember(win::LPCOLESTR name) = 0;  // S_FALSE when absent
  virtual win::HRESULT RemoveAll() = 0;

  virtual win::HRESULT get_MemberCount(win::LONG* count) = 0;
  virtual win::HRESULT GetMemberName(win::LONG index, win::BSTR* name) = 0;
  virtual win::HRESULT GetMemberType(win::LPCOLESTR name, win::LONG* type) = 0;  // a JSONValueType
  virtual win::HRESULT GetString(win::LPCOLESTR name, win::BSTR* value) = 0;
  virtual win::HRESULT GetNumber(win::LPCOLESTR name, double* value) = 0;
  virtual win::HRESULT GetInteger(win::LPCOLESTR name, win::LONGLONG* value) = 0;
  virtual win::HRESULT GetBoolean(win::LPCOLESTR name, win::VARIANT_BOOL* value) = 0;
  virtual win::HRESULT GetObject(win::LPCOLESTR name, IJSONObject** value) = 0;
  virtual win::HRESULT GetArray(win::LPCOLESTR name, IJSONArray** value) = 0;

  // The object as JSON text (kJSONCompact or kJSONIndented). E_FAIL when the object contains
  // itself (an object added into its own members) or nests deeper than 512 levels.
  virtual win::HRESULT Serialize(win::LONG flags, win::BSTR* json) = 0;
  // Replaces every member with those of the JSON text, which must hold one object. On a syntax
  // error HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and the object is unchanged.
  virtual win::HRESULT Parse(win::LPCOLESTR json) = 0;
  // As Parse, with the whole text the reader's stream holds.
  virtual win::HRESULT LoadFromReader(IJSONReader* reader) = 0;
  // Writes the serialised object (UTF-8, no byte order mark) through the writer.
  virtual win::HRESULT WriteToWriter(win::LONG flags, IJSONWriter* writer) = 0;
};

struct IJSONArray : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0041)
  virtual win::HRESULT get_Count(win::LONG* count) = 0;
  virtual win::HRESULT GetType(win::LONG index, win::LONG* type) = 0;
  virtual win::HRESULT GetString(win::LONG index, win::BSTR* value) = 0;
  virtual win::HRESULT GetNumber(win::LONG index, double* value) = 0;
  virtual win::HRESULT GetInteger(win::LONG index, win::LONGLONG* value) = 0;
  virtual win::HRESULT GetBoolean(win::LONG index, win::VARIANT_BOOL* value) = 0;
  virtual win::HRESULT GetObject(win::LONG index, IJSONObject** value) = 0;
  virtual win::HRESULT GetArray(win::LONG index, IJSONArray** value) = 0;
  virtual win::HRESULT AddString(win::LPCOLESTR value) = 0;
  virtual win::HRESULT AddNumber(double value) = 0;
  virtual win::HRESULT AddInteger(win::LONGLONG value) = 0;
  virtual win::HRESULT AddBoolean(win::VARIANT_BOOL value) = 0;
  virtual win::HRESULT AddNull() = 0;
  virtual win::HRESULT AddObject(IJSONObject* value) = 0;
  virtual win::HRESULT AddArray(IJSONArray* value) = 0;
  virtual win::HRESULT AddNewObject(IJSONObject** element) = 0;
  virtual win::HRESULT AddNewArray(IJSONArray** element) = 0;
  virtual win::HRESULT Remove(win::LONG index) = 0;
  virtual win::HRESULT RemoveAll() = 0;
};

// Reads a JSON document from a stream (a file stream opened for reading, a memory stream).
struct IJSONReader : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0042)
  virtual win::HRESULT Attach(win::IStream* stream) = 0;  // one reference held; E_POINTER for null
  // Everything from the stream's position to its end, as text (UTF-8 expected; a byte order
  // mark is skipped). E_UNEXPECTED when no stream is attached.
  virtual win::HRESULT ReadText(win::BSTR* text) = 0;
};

// Writes serialised JSON into a stream, or, with no stream attached, into its own memory.
struct IJSONWriter : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0043)
  virtual win::HRESULT Attach(win::IStream* stream) = 0;  // null: write into memory
  virtual win::HRESULT WriteText(win::LPCOLESTR text) = 0;  // as UTF-8
  // What was written into memory (VT_ARRAY | VT_UI1); E_UNEXPECTED when a stream is attached.
  virtual win::HRESULT GetBytes(win::VARIANT* bytes) = 0;
};

inline constexpr win::CLSID CLSID_JSONObject = detail::HostObjectClassId(0x0040);
inline constexpr win::CLSID CLSID_JSONArray = detail::HostObjectClassId(0x0041);
inline constexpr win::CLSID CLSID_JSONReader = detail::HostObjectClassId(0x0042);
inline constexpr win::CLSID CLSID_JSONWriter = detail::HostObjectClassId(0x0043);

}  // namespace host
