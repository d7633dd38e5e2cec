/*
 * Turns a filled package record into an XML file, a JSON twin of it and a thumbnail, or fills a
 * JSON object of the caller's instead. WriteItemInfo drives the work: it settles the extent, has
 * the thumbnail produced, reads the type keywords, and then either hands over to FillJsonObject or
 * writes element by element through ItemInfoXml. That helper and direct calls on the mirror add
 * the JSON keys as the elements go by. The XML stays in a stream until its last element is
 * written; it is saved first and the mirror after it. Loading a JSON file stands apart from this
 * path.
 */
#include "iteminfo/ItemInfo.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Base64.h"
#include "host/objects/Names.h"
#include "host/objects/streams/Streams.h"
#include "host/objects/xml/XMLWriter.h"
#include "iteminfo/Extents.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/Thumbnail.h"
#include "platform/fileapi.h"
#include "platform/hresult.h"

namespace kest {
namespace {

using win::ComPtr;
using win::HRESULT;

// Text for the JSON side: a lone surrogate becomes U+FFFD, everything else stays.
std::u16string JsonText(std::u16string_view text) {
  std::u16string out(text);
  // Each replacement swaps one code unit for one, so the length and the indexes stay valid while
  // the copy is edited.
  for (size_t i = 0; i < out.size(); ++i) {
    char16_t c = out[i];
    // A high surrogate directly followed by a low one is a valid pair; the extra step keeps the
    // low half from being judged alone. D83D DE00 stays as it is, while D83D followed by "a"
    // becomes FFFD and "a".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out[i] = u'\uFFFD';
    }
  }
  return out;
}

// The leading integer of a text as a 64-bit number (blanks skipped, an optional sign), 0 when
// the text does not start with one; out-of-range values are held at the limits.
int64_t LeadingInteger(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  // A sign counts only right after the blanks. A "-" with no digit behind it gives 0.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  uint64_t value = 0;
  // The magnitude is built unsigned because the negative side reaches one further: 2^63 after a
  // "-", 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - u'0');
    // Tested before multiplying, so that the product cannot wrap. With value 922337203685477580
    // and the positive limit, a digit 7 still fits, while an 8 makes the right side
    // 922337203685477579 and the result is held at the limit.
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  // 2^63 has no positive int64_t to negate, so the lowest value is returned directly.
  return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
}

// Replaces NaN and either infinity, for which JSON has no number notation.
double FiniteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// A null pointer and a failed query count as empty. A false result therefore also tells the caller
// that the pointer is set.
bool IsEmptyGeometry(host::IGeometry* geometry) {
  win::VARIANT_BOOL empty = win::VARIANT_TRUE;
  return !geometry || win::FAILED(geometry->get_IsEmpty(&empty)) || empty != win::VARIANT_FALSE;
}

// The title: the record's, else the metadata title, else the package's base name.
host::String ItemTitle(const PackageItemInfo& info) {
  if (!info.title.IsEmpty()) return info.title;
  if (!info.description.title.IsEmpty()) return info.description.title;
  return info.packagePath.GetBaseName();
}

// The pieces of a comma list, empty ones left out.
std::vector<std::u16string> SplitTags(std::u16string_view tags) {
  std::vector<std::u16string> pieces;
  size_t start = 0;
  // The bound is inclusive so that the piece behind the last comma is reached even when it starts
  // at the very end. "roads,,water" gives "roads" and "water"; blanks are kept, so "a, b" gives
  // "a" and " b".
  while (start <= tags.size()) {
    size_t comma = tags.find(u',', start);
    if (comma == std::u16string_view::npos) comma = tags.size();
    if (comma > start) pieces.emplace_back(tags.substr(start, comma - start));
    // With no comma left this lands one past the size, which ends the loop.
    start = comma + 1;
  }
  return pieces;
}

// Empties out first and takes a null array as an empty list, not as an error. A failure halfway
// leaves the texts read so far in out.
HRESULT ReadStrings(host::IStringArray* array, std::vector<std::u16string>* out) {
  out->clear();
  if (!array) return win::S_OK;
  win::LONG count = 0;
  KEST_TRY(array->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    host::BString text;
    KEST_TRY(array->get_Element(i, text.put()));
    out->emplace_back(text.view());
  }
  return win::S_OK;
}

// A locator value as text: a BSTR as it is, another type converted when it can be.
host::String ValueText(const win::VARIANT& value) {
  if (value.vt == win::VT_BSTR) return host::String(value.bstrVal);
  // The conversion writes into a separate Variant, so the source stays unchanged. An integer 5
  // becomes "5"; a value with no text form gives an empty string and no failure, so its locator is
  // still listed.
  host::Variant text;
  if (win::SUCCEEDED(win::VariantChangeType(text.put(), &value, 0, win::VT_BSTR)) && text.Is(win::VT_BSTR))
    return host::String(text.get()->bstrVal);
  return {};
}

// One property of the locator set: its name, and its value as text, which WriteItemInfo puts
// behind "file:.".
struct Locator {
  std::u16string name;
  std::u16string path;
};

// A null set, a count that fails and a count of zero all mean no locators. Once the count is
// positive, failures are returned.
HRESULT ReadLocators(host::IPropertySet* set, std::vector<Locator>* out) {
  out->clear();
  if (!set) return win::S_OK;
  win::LONG count = 0;
  if (win::FAILED(set->get_Count(&count)) || count <= 0) return win::S_OK;
  host::Variant names, values;
  KEST_TRY(set->GetAllProperties(names.put(), values.put()));
  // The types are tested before parray, because that member of the variant's union is valid only
  // for an array type.
  if (!names.Is(win::VT_ARRAY | win::VT_BSTR) || !values.Is(win::VT_ARRAY | win::VT_VARIANT) ||
      !names.get()->parray || !values.get()->parray)
    return win::E_UNEXPECTED;
  // The starting values describe an empty range. The bounds are read from the values array and
  // index the names as well, so the two arrays must run in parallel from the same lower bound.
  win::LONG lower = 0, upper = -1;
  KEST_TRY(win::SafeArrayGetLBound(values.get()->parray, 1, &lower));
  KEST_TRY(win::SafeArrayGetUBound(values.get()->parray, 1, &upper));
  for (win::LONG i = lower; i <= upper; ++i) {
    host::BString name;
    host::Variant value;
    KEST_TRY(win::SafeArrayGetElement(names.get()->parray, &i, name.put()));
    KEST_TRY(win::SafeArrayGetElement(values.get()->parray, &i, value.put()));
    out->push_back({std::u16string(name.view()), ValueText(*value.get()).u16()});
  }
  return win::S_OK;
}

// The base names of the input documents' paths; E_FAIL for one that is no document name.
HRESULT ReadDocumentNames(host::IArray* documents, std::vector<std::u16string>* out) {
  out->clear();
  if (!documents) return win::S_OK;
  win::LONG count = 0;
  KEST_TRY(documents->get_Count(&count));
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    KEST_TRY(documents->get_Element(i, element.put()));
    ComPtr<host::IDocumentName> name;
    // One element of another kind fails the whole read, and with it WriteItemInfo, before
    // iteminfo.xml is saved.
    if (!element || win::FAILED(element->QueryInterface(name.put())) || !name) return win::E_FAIL;
    host::BString path;
    KEST_TRY(name->get_Path(path.put()));
    out->push_back(host::FileSystemPath(path.view()).GetBaseName().u16());
  }
  return win::S_OK;
}

// The thumbnail key's value from the picture's bytes: S_FALSE when it gives none.
HRESULT PictureDataUri(host::IHostPicture* picture, std::u16string* uri) {
  win::SAFEARRAY* bytes = nullptr;
  if (win::FAILED(picture->GetEncodedBytes(&bytes)) || !bytes) return win::S_FALSE;
  // The variant takes over the array, so that each return below releases it. bytes stays usable as
  // long as owner is in scope.
  host::Variant owner;
  owner.get()->vt = win::VT_ARRAY | win::VT_UI1;
  owner.get()->parray = bytes;
  // Stays 0 for an array that is not one-dimensional, which then ends as S_FALSE. Bounds 0 and 3
  // give 4 bytes; an upper bound below the lower one means there are none.
  win::ULONG size = 0;
  if (win::SafeArrayGetDim(bytes) == 1) {
    win::LONG lower = 0, upper = -1;
    win::SafeArrayGetLBound(bytes, 1, &lower);
    win::SafeArrayGetUBound(bytes, 1, &upper);
    size = upper >= lower ? static_cast<win::ULONG>(upper - lower + 1) : 0;
  }
  if (size == 0) return win::S_FALSE;
  // The type follows the data: a picture may hold JPEG bytes as it was given them.
  const char16_t* prefix = u"data:image/png;base64,";
  void* data = nullptr;
  // The JPEG test looks at three bytes. A shorter array, or one that cannot be locked, keeps the
  // PNG prefix.
  if (size >= 3 && win::SUCCEEDED(win::SafeArrayAccessData(bytes, &data))) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) prefix = u"data:image/jpeg;base64,";
    // Each successful access needs this counterpart, since a locked array cannot be destroyed.
    win::SafeArrayUnaccessData(bytes);
  }
  ComPtr<host::IBase64Encoder> encoder;
  HRESULT hr = host::QvCreateInstance(host::CLSID_Base64Encoder, &encoder);
  if (win::FAILED(hr)) return hr;
  if (!encoder) return win::E_FAIL;
  host::BString text;
  // uri is assigned only after the encoding has succeeded, so a failure leaves the caller's string
  // unchanged.
  KEST_TRY(encoder->Encode(bytes, text.put()));
  *uri = prefix;
  *uri += text.view();
  return win::S_OK;
}

// The XML writer with the JSON mirror beside it: each element's key follows the element.
class ItemInfoXml {
 public:
  // Keeps plain pointers without taking a reference, so the writer and the mirror must outlive
  // this object. In WriteItemInfo both are held by ComPtrs declared before it.
  ItemInfoXml(host::IXMLWriter* writer, host::IJSONObject* mirror) : w_(writer), m_(mirror) {}

  HRESULT NewLine() { return w_->WriteNewLine(); }
  HRESULT Start(const char16_t* name, host::IXMLAttributes* attributes = nullptr) {
    return w_->WriteStartElement(name, nullptr, attributes, win::VARIANT_FALSE);
  }
  HRESULT End() { return w_->WriteEndElement(); }
  // An empty text writes nothing, which leaves an element with no content. Any other text passes
  // through XmlSafeText, and the result has to live until WriteText returns because only its
  // pointer is handed over.
  HRESULT Text(std::u16string_view text) {
    if (text.empty()) return win::S_OK;
    host::String safe = XmlSafeText(text);
    return w_->WriteText(safe.c_str());
  }
  // start, text (when there is one), end, line break
  HRESULT Element(const char16_t* name, std::u16string_view text) {
    // Only the XML is written here. Where the JSON value has another form or type, as with
    // created, tags and thumbnail, the caller adds the key itself.
    KEST_TRY(Start(name));
    KEST_TRY(Text(text));
    KEST_TRY(End());
    return NewLine();
  }
  // The writer formats the number. value must be finite, which WriteItemInfo secures with
  // FiniteOr, and the mirror is not touched.
  HRESULT NumberElement(const char16_t* name, double value) {
    KEST_TRY(Start(name));
    KEST_TRY(w_->WriteNumber(value));
    KEST_TRY(End());
    return NewLine();
  }
  // The element with the same text under the same key.
  HRESULT TextRow(const char16_t* name, std::u16string_view text) {
    // Both sides get the raw text and apply their own replacement: XmlSafeText for the element,
    // JsonText for the key.
    KEST_TRY(Element(name, text));
    return Key(name, text);
  }
  HRESULT Key(const char16_t* name, std::u16string_view text) {
    std::u16string safe = JsonText(text);
    return m_->AddString(name, safe.c_str());
  }

 private:
  host::IXMLWriter* w_;
  host::IJSONObject* m_;
};

// Makes the array under key even when texts is empty. Callers that want the key left out test for
// that first, as WriteItemInfo does for keywords and documents but not for tags, so an item
// without tags gets an empty array.
HRESULT AddStringArray(host::IJSONObject* object, const char16_t* key, const std::vector<std::u16string>& texts) {
  ComPtr<host::IJSONArray> array;
  KEST_TRY(object->AddNewArray(key, array.put()));
  if (!array) return win::E_FAIL;
  for (const std::u16string& text : texts) KEST_TRY(array->AddString(JsonText(text).c_str()));
  return win::S_OK;
}

// Corner coordinates in WGS 1984, meaningful only while wgs84Extent is set. The zeros before
// QueryCoords are no real extent.
struct Bounds {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

HRESULT ConvertExtent(host::IEnvelope* extent, host::IJSONObject* target) {
  ComPtr<host::IGeometryJSONConverter> converter;
  HRESULT hr = host::QvCreateInstance(host::CLSID_GeometryJSONConverter, &converter);
  if (win::FAILED(hr)) return hr;
  if (!converter) return win::E_FAIL;
  return converter->GeometryToJSON(extent, target);
}

// The caller's JSON object (the compact tile layout): no XML, no mirror.
HRESULT FillJsonObject(const PackageItemInfo& info, host::IJSONObject* json, host::IEnvelope* extent,
                       const std::vector<std::u16string>& keywords) {
  // Members go into the caller's object one at a time and stay there when a later one fails.
  const ItemDescription& d = info.description;
  KEST_TRY(json->AddString(u"name", JsonText(info.packagePath.GetBaseName().u16()).c_str()));
  KEST_TRY(json->AddString(u"guid", JsonText(info.itemId.u16()).c_str()));
  // Version and creation time are constants in this layout; the kind and version flags of
  // WriteItemInfo do not reach it.
  KEST_TRY(json->AddNumberWithPrecision(u"version", 1.0, 1));
  KEST_TRY(json->AddNumber(u"created", 0));
  // The summary is stored twice, here and under its own key, as the XML mode also does.
  KEST_TRY(json->AddString(u"snippet", JsonText(d.summary.u16()).c_str()));
  KEST_TRY(json->AddString(u"description", JsonText(d.description.u16()).c_str()));
  KEST_TRY(json->AddString(u"summary", JsonText(d.summary.u16()).c_str()));
  KEST_TRY(json->AddString(u"title", JsonText(ItemTitle(info).u16()).c_str()));
  KEST_TRY(json->AddString(u"tags", JsonText(d.tags.u16()).c_str()));
  KEST_TRY(json->AddString(u"type", JsonText(info.itemType.u16()).c_str()));
  // This key has a capital K, unlike TypeKeywordsKeyName, and the array is written even when it is
  // empty.
  KEST_TRY(AddStringArray(json, u"typeKeywords", keywords));
  // Relative to the stage folder, where WriteItemInfo places the thumbnail when json is set.
  KEST_TRY(json->AddString(u"thumbnail", u"./thumbnail.png"));
  if (extent) {
    ComPtr<host::IJSONObject> member;
    KEST_TRY(json->AddNewObject(u"extent", member.put()));
    if (!member) return win::E_FAIL;
    KEST_TRY(ConvertExtent(extent, member.get()));
  }
  return win::S_OK;
}

HRESULT WriteMirrorFile(host::IJSONObject* mirror, const host::FileSystemPath& path) {
  ComPtr<host::IFileStream> file;
  ComPtr<host::IJSONWriter> writer;
  HRESULT hr = host::QvCreateInstance(host::CLSID_FileStream, &file);
  if (win::FAILED(hr)) return hr;
  if (!file) return win::E_FAIL;
  KEST_TRY(file->Open(path.c_str(), host::kFileStreamWrite));
  ComPtr<win::IStream> stream = file.As<win::IStream>();
  // From here on errors are collected in hr rather than returned, so that Close runs on every path
  // once the file is open. Each step runs only while the ones before it succeeded.
  hr = stream ? host::QvCreateInstance(host::CLSID_JSONWriter, &writer) : win::E_FAIL;
  if (win::SUCCEEDED(hr) && !writer) hr = win::E_FAIL;
  if (win::SUCCEEDED(hr)) hr = writer->Attach(stream.get());
  if (win::SUCCEEDED(hr)) hr = mirror->WriteToWriter(host::kJSONCompact, writer.get());
  // Closing comes before the deletion below, since Windows does not normally delete a file that is
  // still held open. The first error is the one reported; a failed close counts only when the
  // writing went well.
  win::HRESULT closed = file->Close();
  if (win::SUCCEEDED(hr) && win::FAILED(closed)) hr = closed;
  // A mirror that could not be written whole is not left behind half written.
  if (win::FAILED(hr)) win::DeleteFileW(path.c_str());
  return hr;
}

}  // namespace

const char16_t* TagsKeyName() { return u"tags"; }
const char16_t* TypeKeywordsKeyName() { return u"typekeywords"; }
const char16_t* ScenesKeyName() { return u"scenes"; }
const char16_t* MapsKeyName() { return u"maps"; }
const char16_t* LocatorNameKeyName() { return u"locatorName"; }
const char16_t* LocatorPathKeyName() { return u"locatorPath"; }
const char16_t* LocatorsKeyName() { return u"locators"; }

// Works in three stages, each on the text left by the one before: kind gives the base,
// versionPointOne replaces it, versionStep raises it. The last stage compares texts, so "1.1" and
// "3.1" pass through it unchanged.
host::String ItemInformationVersion(ItemInformationKind kind, bool isScene, bool versionPointOne, bool versionStep,
                                    bool versionStepTwo) {
  std::u16string version;
  switch (kind) {
    case 2: version = isScene ? u"2.0" : u"2.2"; break;
    case 3: version = u"3.0"; break;
    case 4: version = u"2.3"; break;
    case 5: version = u"4.0"; break;
    default: version = u"1.0"; break;
  }
  if (versionPointOne) version = isScene ? u"1.1" : u"3.1";
  if (versionStep) {
    // A scene steps from "1.0" only and a map from "2.2" only. A map of kind 2 gives "3.0" with
    // versionStep and "4.0" with versionStepTwo as well, while a scene of kind 2 stays at "2.0".
    // versionStepTwo alone has no effect.
    if (isScene && version == u"1.0")
      version = versionStepTwo ? u"3.0" : u"2.0";
    else if (version == u"2.2")
      version = versionStepTwo ? u"4.0" : u"3.0";
  }
  return host::String(version);
}

host::String ExtentBoundText(double value) {
  // to_chars would spell such values out as "inf" or "nan".
  if (!std::isfinite(value)) return host::String(u"0");
  if (value == 0) value = 0;  // no "-0"
  char buffer[64];
  // to_chars ignores the locale, so the decimal point does not depend on the user's settings.
  // Fifteen digits also hide rounding noise: 0.1 + 0.2 gives "0.3". The longest such text is far
  // shorter than the buffer.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  std::u16string text;
  // The digits are plain ASCII, so each char widens to one UTF-16 unit; only the exponent letter
  // changes.
  for (char* p = buffer; p < result.ptr; ++p) text.push_back(*p == 'e' ? u'E' : static_cast<char16_t>(*p));
  return host::String(std::move(text));
}

win::HRESULT WriteItemInfo(PackageItemInfo& info, host::IEnvelope* extent, bool writeInfoJson,
                           ItemInformationKind kind, bool isScene, bool versionPointOne, host::IJSONObject* json,
                           bool versionStep, bool versionStepTwo) {
  if (info.itemId.IsEmpty() || info.packagePath.IsEmpty() || info.itemInfoPath.IsEmpty()) return win::E_PENDING;

  // The extent: the one given, else the content items'; an empty one is none.
  ComPtr<host::IEnvelope> source(extent);
  // A union that cannot be made is no error: the item is then written without an extent.
  if (!source && info.contentItems && win::FAILED(GetUnionExtentInWGS84(info.contentItems.get(), source.put())))
    source = nullptr;
  if (IsEmptyGeometry(source.get())) source = nullptr;

  ComPtr<host::IEnvelope> wgs84Extent;
  if (source) {
    // Project changes an envelope in place, so it is given a clone and the caller's extent keeps
    // its own coordinates and spatial reference.
    ComPtr<host::IClone> original;
    KEST_TRY(source->QueryInterface(original.put()));
    ComPtr<host::IClone> copy;
    KEST_TRY(original->Clone(copy.put()));
    wgs84Extent = copy.As<host::IEnvelope>();
    if (!wgs84Extent) return win::E_FAIL;
  }
  ComPtr<host::ISpatialReferenceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_SpatialReferenceEnvironment, &factory)) || !factory)
    return win::E_FAIL;
  ComPtr<host::IGeographicCoordinateSystem> wgs84;
  KEST_TRY(factory->CreateGeographicCoordinateSystem(kWGS1984, wgs84.put()));
  Bounds bounds;
  // An extent that cannot be brought to WGS 1984 (one without a spatial reference) is no known
  // extent, as an item whose extent cannot be projected adds none to a union.
  if (wgs84Extent && win::FAILED(wgs84Extent->Project(wgs84.get()))) wgs84Extent = nullptr;
  if (wgs84Extent) {
    KEST_TRY(wgs84Extent->QueryCoords(&bounds.xmin, &bounds.ymin, &bounds.xmax, &bounds.ymax));
    // A projection can succeed and still yield infinite or NaN coordinates. Clearing the pointer
    // drops the extent from both outputs, because the later steps test wgs84Extent and not bounds.
    if (!std::isfinite(bounds.xmin) || !std::isfinite(bounds.ymin) || !std::isfinite(bounds.xmax) ||
        !std::isfinite(bounds.ymax))
      wgs84Extent = nullptr;
  }

  const host::String title = ItemTitle(info);

  // The thumbnail goes beside iteminfo.xml in "thumbnail", or into the stage folder itself for
  // the caller's JSON object.
  const host::FileSystemPath itemFolder = info.itemInfoPath.GetParent();
  host::FileSystemPath thumbnailFolder = json ? host::FileSystemPath(itemFolder.GetPath(true)) : itemFolder;
  thumbnailFolder.AddTrailingSeparator();
  // SHCreateDirectoryExW also makes missing parent folders.
  if (!thumbnailFolder.IsDirectory()) win::SHCreateDirectoryExW(nullptr, thumbnailFolder.c_str(), nullptr);
  if (!json) {
    thumbnailFolder.AppendDirectory(u"thumbnail");
    if (!thumbnailFolder.IsDirectory()) win::SHCreateDirectoryExW(nullptr, thumbnailFolder.c_str(), nullptr);
  }
  const host::FileSystemPath thumbnailPath = thumbnailFolder.Joined(u"thumbnail.png");
  // Runs before the two modes part, as both refer to this file. A failure ends the call before
  // iteminfo.xml or the caller's object is touched.
  KEST_TRY(ProduceThumbnail(info, thumbnailPath));

  std::vector<std::u16string> keywords;
  KEST_TRY(ReadStrings(info.typeKeywords.get(), &keywords));
  // The call ends here in this mode: neither iteminfo.xml nor a mirror file is written, whatever
  // writeInfoJson says.
  if (json) return FillJsonObject(info, json, wgs84Extent.get(), keywords);

  // XML mode.
  ComPtr<host::IXMLWriter> writer;
  ComPtr<host::IXMLStream> stream;
  HRESULT hr = host::QvCreateInstance(host::CLSID_XMLWriter, &writer);
  if (win::SUCCEEDED(hr) && !writer) hr = win::E_FAIL;
  if (win::SUCCEEDED(hr)) hr = host::QvCreateInstance(host::CLSID_XMLStream, &stream);
  if (win::SUCCEEDED(hr) && !stream) hr = win::E_FAIL;
  if (win::FAILED(hr)) return hr;
  ComPtr<host::IJSONObject> mirror;
  hr = host::QvCreateInstance(host::CLSID_JSONObject, &mirror);
  if (win::FAILED(hr)) return hr;
  if (!mirror) return win::E_FAIL;
  ComPtr<win::IStream> output = stream.As<win::IStream>();
  if (!output) return win::E_FAIL;
  // The writer fills the stream object; SaveToFile near the end turns it into a file.
  KEST_TRY(writer->WriteTo(output.get()));

  ItemInfoXml out(writer.get(), mirror.get());
  KEST_TRY(writer->WriteXMLDeclaration());
  KEST_TRY(out.NewLine());
  ComPtr<host::IXMLAttributes> attributes;
  hr = host::QvCreateInstance(host::CLSID_XMLAttributes, &attributes);
  if (win::FAILED(hr)) return hr;
  if (!attributes) return win::E_FAIL;
  KEST_TRY(attributes->AddAttribute(u"Culture", nullptr, XmlSafeText(ItemCultureName().u16()).c_str()));
  KEST_TRY(out.Start(u"KEST_ItemInformation", attributes.get()));
  KEST_TRY(out.NewLine());

  const ItemDescription& d = info.description;
  // The mirror takes the leading integer times 1000, so "1700000000" gives 1700000000000, while
  // the XML keeps the text unchanged. A text without a number gives 0. Both created and modified
  // come from modifiedTime.
  const double createdMs = static_cast<double>(LeadingInteger(info.modifiedTime.u16())) * 1000.0;
  KEST_TRY(out.TextRow(u"name", info.packagePath.GetBaseName().u16()));
  KEST_TRY(out.TextRow(u"guid", info.itemId.u16()));
  KEST_TRY(out.TextRow(u"version",
                                ItemInformationVersion(kind, isScene, versionPointOne, versionStep, versionStepTwo).u16()));
  KEST_TRY(out.Element(u"created", info.modifiedTime.u16()));
  KEST_TRY(mirror->AddNumber(u"created", createdMs));
  KEST_TRY(out.Element(u"modified", info.modifiedTime.u16()));
  KEST_TRY(mirror->AddNumber(u"modified", createdMs));
  // Written without text, like documentation and url below, so that the element and its key exist
  // with an empty value.
  KEST_TRY(out.TextRow(u"catalogpath", u""));
  KEST_TRY(out.TextRow(u"snippet", d.summary.u16()));
  KEST_TRY(out.TextRow(u"description", d.description.u16()));
  KEST_TRY(out.TextRow(u"summary", d.summary.u16()));
  KEST_TRY(out.TextRow(u"title", title.u16()));
  // The XML holds the tags as one comma list, the mirror as an array without the empty pieces.
  KEST_TRY(out.Element(u"tags", d.tags.u16()));
  KEST_TRY(AddStringArray(mirror.get(), TagsKeyName(), SplitTags(d.tags.u16())));

  // Without keywords neither the element nor the key appears. The XML nests one typekeyword
  // element for each entry.
  if (!keywords.empty()) {
    KEST_TRY(out.Start(u"typekeywords"));
    KEST_TRY(out.NewLine());
    for (const std::u16string& keyword : keywords) KEST_TRY(out.Element(u"typekeyword", keyword));
    KEST_TRY(out.End());
    KEST_TRY(out.NewLine());
    KEST_TRY(AddStringArray(mirror.get(), TypeKeywordsKeyName(), keywords));
  }

  std::vector<std::u16string> documents;
  // Input documents and locators go into the mirror only; no XML element is written for them.
  KEST_TRY(ReadDocumentNames(info.inputDocuments.get(), &documents));
  if (!documents.empty())
    KEST_TRY(AddStringArray(mirror.get(), isScene ? ScenesKeyName() : MapsKeyName(), documents));

  std::vector<Locator> locators;
  KEST_TRY(ReadLocators(info.locators.get(), &locators));
  if (!locators.empty()) {
    ComPtr<host::IJSONArray> array;
    KEST_TRY(mirror->AddNewArray(LocatorsKeyName(), array.put()));
    if (!array) return win::E_FAIL;
    for (const Locator& locator : locators) {
      ComPtr<host::IJSONObject> entry;
      KEST_TRY(array->AddNewObject(entry.put()));
      if (!entry) return win::E_FAIL;
      KEST_TRY(entry->AddString(LocatorNameKeyName(), JsonText(locator.name).c_str()));
      // The dot makes the path a relative one: "/roads.loc" gives "file:./roads.loc".
      KEST_TRY(entry->AddString(LocatorPathKeyName(), JsonText(u"file:." + locator.path).c_str()));
    }
  }

  if (info.picture) {
    std::u16string uri;
    hr = PictureDataUri(info.picture.get(), &uri);
    if (win::FAILED(hr)) return hr;
    // S_FALSE is no failure but means that the picture gave no bytes, and then neither output
    // names a thumbnail. Otherwise the mirror embeds the picture itself, while the XML points to
    // the file.
    if (hr == win::S_OK) {
      KEST_TRY(out.Element(u"thumbnail", u"thumbnail/thumbnail.png"));
      KEST_TRY(mirror->AddString(u"thumbnail", uri.c_str()));
    }
  } else {
    // The two outputs name the same file from different places: the XML from its own folder, the
    // mirror from the stage folder.
    KEST_TRY(out.Element(u"thumbnail", u"thumbnail/thumbnail.png"));
    KEST_TRY(mirror->AddString(u"thumbnail", u"kestinfo\\thumbnail\\thumbnail.png"));
  }
  KEST_TRY(out.TextRow(u"documentation", u""));
  KEST_TRY(out.TextRow(u"url", u""));

  if (wgs84Extent) {
    KEST_TRY(out.Start(u"extent"));
    KEST_TRY(out.NewLine());
    {
      ComPtr<host::IJSONObject> converted;
      hr = host::QvCreateInstance(host::CLSID_JSONObject, &converted);
      if (win::SUCCEEDED(hr) && !converted) hr = win::E_FAIL;
      if (win::SUCCEEDED(hr)) hr = ConvertExtent(wgs84Extent.get(), converted.get());
      if (win::FAILED(hr)) return hr;
    }
    // The mirror holds the extent as two corners, [[xmin, ymin], [xmax, ymax]], in plain numbers,
    // where the XML has four elements with text from ExtentBoundText.
    ComPtr<host::IJSONArray> corners, lower, upper;
    KEST_TRY(mirror->AddNewArray(u"extent", corners.put()));
    if (!corners) return win::E_FAIL;
    KEST_TRY(corners->AddNewArray(lower.put()));
    KEST_TRY(corners->AddNewArray(upper.put()));
    if (!lower || !upper) return win::E_FAIL;
    KEST_TRY(lower->AddNumber(bounds.xmin));
    KEST_TRY(lower->AddNumber(bounds.ymin));
    KEST_TRY(upper->AddNumber(bounds.xmax));
    KEST_TRY(upper->AddNumber(bounds.ymax));
    KEST_TRY(out.Element(u"xmin", ExtentBoundText(bounds.xmin).u16()));
    KEST_TRY(out.Element(u"ymin", ExtentBoundText(bounds.ymin).u16()));
    KEST_TRY(out.Element(u"xmax", ExtentBoundText(bounds.xmax).u16()));
    KEST_TRY(out.Element(u"ymax", ExtentBoundText(bounds.ymax).u16()));
    KEST_TRY(out.End());
    KEST_TRY(out.NewLine());
  }

  // Every write is tested, so that a saved file is always whole.
  const double minScale = FiniteOr(info.minScale, kItemDefaultMinScale);
  const double maxScale = FiniteOr(info.maxScale, kItemDefaultMaxScale);
  KEST_TRY(out.TextRow(u"spatialreference", info.spatialReferenceText.u16()));
  KEST_TRY(out.NumberElement(u"minScale", minScale));
  KEST_TRY(mirror->AddNumber(u"minScale", minScale));
  KEST_TRY(out.NumberElement(u"maxScale", maxScale));
  KEST_TRY(mirror->AddNumber(u"maxScale", maxScale));
  KEST_TRY(out.TextRow(u"datalastModifiedTime", info.modifiedTime.u16()));
  KEST_TRY(out.TextRow(u"accessinformation", d.accessInformation.u16()));
  KEST_TRY(out.TextRow(u"licenseinfo", d.licenseInfo.u16()));
  KEST_TRY(out.End());
  KEST_TRY(out.NewLine());

  // By now the mirror is complete in memory too, so only its own file can still fail.
  KEST_TRY(stream->SaveToFile(info.itemInfoPath.c_str()));

  if (writeInfoJson) {
    host::FileSystemPath mirrorPath(info.itemInfoPath.GetParent().GetPath(true));
    // A package "City.mmpk" gives "City.info".
    mirrorPath.Append(info.packagePath.GetBaseName().u16() + u".info");
    KEST_TRY(WriteMirrorFile(mirror.get(), mirrorPath));
  }
  return win::S_OK;
}

win::HRESULT LoadJSONFile(win::BSTR path, host::IJSONObject** object) {
  // The out pointer is tested first because it is cleared next; on each later failure the caller
  // finds null there.
  if (!object) return win::E_POINTER;
  *object = nullptr;
  if (!path || !*path) return win::E_INVALIDARG;
  ComPtr<host::IFileStream> file;
  HRESULT hr = host::QvCreateInstance(host::CLSID_FileStream, &file);
  if (win::FAILED(hr)) return hr;
  if (!file) return win::E_FAIL;
  KEST_TRY(file->Open(path, host::kFileStreamRead));
  ComPtr<win::IStream> stream = file.As<win::IStream>();
  if (!stream) return win::E_FAIL;
  ComPtr<host::IJSONReader> reader;
  hr = host::QvCreateInstance(host::CLSID_JSONReader, &reader);
  if (win::FAILED(hr)) return hr;
  if (!reader) return win::E_FAIL;
  KEST_TRY(reader->Attach(stream.get()));
  // Filled under a local owner and passed on only after the whole text has loaded, so a half-read
  // object is released here.
  ComPtr<host::IJSONObject> result;
  hr = host::QvCreateInstance(host::CLSID_JSONObject, &result);
  if (win::FAILED(hr)) return hr;
  if (!result) return win::E_FAIL;
  KEST_TRY(result->LoadFromReader(reader.get()));
  *object = result.Detach();
  return win::S_OK;
}

}  // namespace kest
