/*
 * Turns a caller's property set, or the per-user registry settings of a package kind, into plain
 * option values for the packaging code. An OptionReader fetches one VARIANT per key, hands it to a
 * small callable that accepts just the types it knows, and clears it, so a value of the wrong type
 * is passed over without an error. GetPropertySetOptions works through its keys in a fixed order,
 * which matters where a later key overrides what earlier ones set. The three registry methods
 * share ReadKindKey and differ in the key they pass and in whether the layer values are read too.
 */
#include <optional>

#include "engine/Bundlewright.h"
#include "engine/Settings.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "module/Registry.h"
#include "platform/hresult.h"
#include "platform/registry.h"

namespace kest {

namespace {

// One option: read, handed to use when present, cleared. The property set's GetProperty fails for
// a name that is not set, which counts as absent.
class OptionReader {
 public:
  explicit OptionReader(host::IPropertySet* options) : options_(options) {}

  // Calls use(value) when the key is present; returns the failure of clearing the VARIANT.
  template <class Use>
  win::HRESULT Read(const char16_t* key, Use&& use) {
    host::Variant value;
    // Any failure of GetProperty skips use and is not passed on, so the result of Read tells only
    // about Clear. use must not keep a pointer taken from the VARIANT, since Clear releases the
    // string or object as soon as use is done.
    if (win::SUCCEEDED(options_->GetProperty(key, value.put()))) use(*value.get());
    return value.Clear();
  }

  // A VT_BOOL option: target := fallback, then the option's value when it is present.
  win::HRESULT ReadFlag(const char16_t* key, win::VARIANT_BOOL& target, win::VARIANT_BOOL fallback);

  // Success of GetProperty alone decides; type and value play no part, so a key set to
  // VARIANT_FALSE is still present.
  bool Has(const char16_t* key) {
    host::Variant value;
    return win::SUCCEEDED(options_->GetProperty(key, value.put()));
  }

 private:
  // Held without a reference of its own, so a reader must not outlive the property set it was
  // built on.
  host::IPropertySet* options_;
};

// body is a macro argument, and braces do not protect commas there. A lambda written in place may
// have commas inside parentheses, but a capture list such as [&a, &b] or a declaration of two
// variables would split it into extra arguments.
#define KEST_OPTION_READ(reader, key, body) KEST_TRY((reader).Read(key, body))
#define KEST_OPTION_FLAG(reader, key, target, fallback) KEST_TRY((reader).ReadFlag(key, target, fallback))

// A VT_BOOL option into a flag; another type leaves it alone.
auto BoolInto(win::VARIANT_BOOL& target) {
  // The callable holds a reference to target, so it must be used while target is alive; Read calls
  // it at once and does not store it.
  return [&target](const win::VARIANT& v) {
    // boolVal is taken over as it is: a caller's 1 stays 1 and does not become VARIANT_TRUE, which
    // is -1. Code that compares with VARIANT_TRUE and code that tests for non-zero then see it
    // differently.
    if (v.vt == win::VT_BOOL) target = v.boolVal;
  };
}

win::HRESULT OptionReader::ReadFlag(const char16_t* key, win::VARIANT_BOOL& target, win::VARIANT_BOOL fallback) {
  // The fallback goes in first because BoolInto may never write. "IncludeQDX" given as a VT_I4 of
  // 0, for example, ends as the fallback VARIANT_TRUE, just as if the key were absent.
  target = fallback;
  return Read(key, BoolInto(target));
}

auto TextInto(host::BString& target) {
  return [&target](const win::VARIANT& v) {
    if (v.vt == win::VT_BSTR) target = v.bstrVal;
  };
}

auto TextInto(host::String& target) {
  return [&target](const win::VARIANT& v) {
    if (v.vt == win::VT_BSTR) target = host::String(v.bstrVal);
  };
}

// An object option: VT_UNKNOWN with an object. present tells whether it counts (a null object is
// absent); target receives the object's interface, or NULL when it does not answer it.
template <class I>
auto ObjectInto(win::ComPtr<I>& target, bool* present = nullptr) {
  return [&target, present](const win::VARIANT& v) {
    // Leaving here keeps target as it was, which differs from the path below, where an object
    // without the wanted interface makes it NULL. VT_DISPATCH is not accepted.
    if (v.vt != win::VT_UNKNOWN || !v.punkVal) return;
    if (present) *present = true;
    // Dropped before the query, so that a failed QueryInterface leaves NULL and not the earlier
    // object. On success the interface carries its own reference and survives the clearing of the
    // VARIANT.
    target = nullptr;
    v.punkVal->QueryInterface(win::uuidof<I>(), target.put_void());
  };
}

// A scale: any numeric type, read as its value (never the raw bytes of another type).
std::optional<double> NumericValue(const win::VARIANT& v) {
  // The whole vt is compared, so a by-reference or array variant of a listed type falls to
  // default, as do strings and VT_BOOL. A VT_I4 of 5000 gives 5000.0, while the text "5000" gives
  // nothing.
  switch (v.vt) {
    case win::VT_I1: case win::VT_I2: case win::VT_I4: case win::VT_I8: case win::VT_INT:
    case win::VT_UI1: case win::VT_UI2: case win::VT_UI4: case win::VT_UI8: case win::VT_UINT:
    case win::VT_R4: case win::VT_R8: {
      win::VARIANT converted;
      win::VariantInit(&converted);
      if (win::FAILED(win::VariantChangeType(&converted, &v, 0, win::VT_R8)) || converted.vt != win::VT_R8)
        return std::nullopt;
      // converted needs no VariantClear, since a VT_R8 owns no memory.
      return converted.dblVal;
    }
    default:
      return std::nullopt;
  }
}

// Release codes 102 and 103 are read as 104.
constexpr kestTerrixVersion NormalisedRelease(win::LONG code) {
  return code == 102 || code == 103 ? 104 : static_cast<kestTerrixVersion>(code);
}

void LogExtent(host::IGeometry* geometry) {
  win::ComPtr<host::IEnvelope> envelope;
  // Logging is a side matter: without an envelope the line is left out and the caller is not told.
  if (win::FAILED(geometry->get_Envelope(envelope.put())) || !envelope) return;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax);
  WritePackagerLog(host::String::Formatted(u"Intersect Extent: %f, %f, %f, %f", xmin, ymin, xmax, ymax));
}

// The registry fallback of one package kind.
RegistryPackageOptions ReadKindKey(const char16_t* key, bool layers) {
  RegistryPackageOptions out;
  std::optional<win::DWORD> save = ReadUserDword(key, u"SaveToTerrixOnline");
  // Here a missing value means off, while IncludeQDX below treats missing as on; in both, a number
  // other than 1 means off.
  out.saveToPortal = save && *save == 1 ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  std::optional<win::DWORD> qdx = ReadUserDword(key, u"IncludeQDX");
  out.includeQDX = !qdx || *qdx == 1 ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  if (layers) {
    std::optional<win::DWORD> schema = ReadUserDword(key, u"SchemaOnlyPackage");
    out.schemaOnly = schema && *schema == 1 ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    // A key that cannot be opened gives no release list.
    win::HKEY probe = nullptr;
    // Needed because ReadUserDword answers the same for a missing key and a missing value. Without
    // the probe, a key that does not exist would look like a missing SupportV10 and add release 4.
    bool keyOpens = RegOpenKeyRedirected(win::HKEY_CURRENT_USER, key, 0, win::KEY_READ, &probe) == win::ERROR_SUCCESS;
    if (probe) win::RegCloseKey(probe);
    if (keyOpens) {
      std::optional<win::DWORD> v10 = ReadUserDword(key, u"SupportV10");
      std::optional<win::DWORD> v931 = ReadUserDword(key, u"SupportV931");
      // With SupportV10 missing and SupportV931 at 1 the list is 4, 3; with SupportV10 at 0 and
      // SupportV931 missing it is empty.
      if (!v10 || *v10 == 1) out.versions.push_back(4);
      if (v931 && *v931 == 1) out.versions.push_back(3);
    }
  }
  return out;
}

}  // namespace

win::HRESULT Bundlewright::GetPropertySetOptions(host::IPropertySet* options, PackageOptions& out,
                                                 bool readBinaryReferences) {
  if (!options) return win::E_INVALIDARG;
  OptionReader reader(options);

  // Each flag is set to its fallback before its key is looked up, so a reused out does not carry
  // flags over from an earlier call.
  KEST_OPTION_FLAG(reader, u"FromGPTool", out.fromGPTool, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"TemplateOutput", out.templateOutput, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"BasemapOutput", out.basemapOutput, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"SaveToTerrixOnline", out.saveToPortal, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"IncludeAllData", out.includeAllData, win::VARIANT_TRUE);
  KEST_OPTION_FLAG(reader, u"IncludeQDX", out.includeQDX, win::VARIANT_TRUE);
  KEST_OPTION_FLAG(reader, u"ApplyExtentQDXOnly", out.applyExtentQDXOnly, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"SchemaOnly", out.schemaOnly, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"ExpertMode", out.expertMode, win::VARIANT_FALSE);
  out.configKeyword = u"";
  KEST_OPTION_READ(reader, u"ConfigKeyword", TextInto(out.configKeyword));

  out.extent = nullptr;
  KEST_OPTION_READ(reader, u"Extent", ObjectInto(out.extent));
  if (out.extent) LogExtent(out.extent.get());

  KEST_OPTION_FLAG(reader, u"SelectRelatedTables", out.selectRelatedTables, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"ReferenceOnlineContent", out.referenceOnlineContent, win::VARIANT_FALSE);
  KEST_OPTION_READ(reader, u"SpatialReference", ObjectInto(out.spatialReference));
  KEST_OPTION_READ(reader, u"LastModifiedTime", TextInto(out.lastModifiedTime));

  // Both scales or neither.
  std::optional<double> minValue, maxValue;
  // The values wait in locals until both are known. MinScale 50000 without a numeric MaxScale
  // leaves both fields of out as they were.
  KEST_OPTION_READ(reader, u"MinScale", [&](const win::VARIANT& v) { minValue = NumericValue(v); });
  KEST_OPTION_READ(reader, u"MaxScale", [&](const win::VARIANT& v) { maxValue = NumericValue(v); });
  if (minValue && maxValue) {
    out.minScale = *minValue;
    out.maxScale = *maxValue;
  }

  out.hasV93 = win::VARIANT_FALSE;
  out.hasV10 = win::VARIANT_FALSE;
  // A return inside this lambda ends the handling of this key only; the method goes on with the
  // next one. An absent key or a null object leaves out.versions alone, though both flags have
  // already been reset.
  KEST_OPTION_READ(reader, u"Versions", [&](const win::VARIANT& v) {
    win::ComPtr<host::IIntegerArray> given;
    bool present = false;
    ObjectInto(given, &present)(v);
    if (!present) return;
    out.versions = nullptr;
    if (!given) return;
    win::ComPtr<host::IIntegerArray> copy;
    // The list is copied so that codes can be normalised without changing the caller's array. If
    // no array can be made, out.versions stays NULL.
    if (win::FAILED(host::QvCreateInstance(host::CLSID_IntegerArray, &copy)) || !copy) return;
    win::LONG count = 0;
    given->get_Count(&count);
    for (win::LONG i = 0; i < count; ++i) {
      win::LONG code = 0;
      // An unreadable element is skipped, so the copy can be shorter than the original. The codes
      // 3, 102, 103 become 3, 104, 104 with hasV93 set; duplicates stay.
      if (win::FAILED(given->get_Element(i, &code))) continue;
      if (code == 3) out.hasV93 = win::VARIANT_TRUE;
      if (code == 4) out.hasV10 = win::VARIANT_TRUE;
      copy->Add(static_cast<win::LONG>(NormalisedRelease(code)));
    }
    out.versions = copy;
  });

  out.userData = nullptr;
  KEST_OPTION_READ(reader, u"UserData", ObjectInto(out.userData));

  // An obsolete key that changed what a package holds: refuse rather than package differently.
  if (reader.Has(u"ConvertComplexLayers")) return win::E_INVALIDARG;

  KEST_OPTION_FLAG(reader, u"ExcludeComplexLayerData", out.excludeComplexLayerData, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"SupportTerrixRuntime", out.supportRuntime, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"PackageForMobile", out.packageForMobile, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"IsMobileScenePackage", out.isMobileScenePackage, win::VARIANT_FALSE);
  KEST_OPTION_FLAG(reader, u"SupportTerrixPlatform", out.supportPlatform, win::VARIANT_FALSE);
  // Must come after IncludeAllData and IncludeQDX have been read, or their own values would undo
  // it. Any non-zero flag counts here, not just VARIANT_TRUE.
  if (out.supportPlatform) {
    out.includeAllData = win::VARIANT_TRUE;
    out.includeQDX = win::VARIANT_TRUE;
  }
  KEST_OPTION_FLAG(reader, u"PackageBasemap", out.packageBasemap, win::VARIANT_FALSE);
  out.serverFolderItemID = u"";
  KEST_OPTION_READ(reader, u"ServerFolderItemID", TextInto(out.serverFolderItemID));

  // Cleared even when the caller does not ask for them, so no references from an earlier call
  // remain.
  out.binaryReferences = nullptr;
  out.binaryReferencePaths = nullptr;
  if (readBinaryReferences) {
    KEST_OPTION_READ(reader, u"BinaryReferences", ObjectInto(out.binaryReferences));
    KEST_OPTION_READ(reader, u"BinaryReferencePaths", ObjectInto(out.binaryReferencePaths));
  }

  KEST_OPTION_READ(reader, u"UseProvidedStagingFolder", [&](const win::VARIANT& v) {
    // Goes to the object itself and not to out, and only an exact VARIANT_TRUE turns it on.
    if (v.vt == win::VT_BOOL) useProvidedStagingFolder = v.boolVal == win::VARIANT_TRUE;
  });

  WritePackagerLog(u"Got property set options");
  return win::S_OK;
}

win::HRESULT Bundlewright::GetItemDescriptionOptions(host::IPropertySet* options, host::String& summary,
                                                     host::String& tags, host::String& description,
                                                     host::String& credits, host::String& thumbnail,
                                                     host::String& groups, win::VARIANT_BOOL& isPublicOut,
                                                     host::String& access) {
  if (!options) return win::E_INVALIDARG;
  OptionReader reader(options);
  // No target is given a default first: an absent key or one of another type leaves the caller's
  // value, so callers set their defaults beforehand.
  KEST_OPTION_READ(reader, u"PackageSummary", TextInto(summary));
  KEST_OPTION_READ(reader, u"PackageTags", TextInto(tags));
  KEST_OPTION_READ(reader, u"PackageDescription", TextInto(description));
  KEST_OPTION_READ(reader, u"PackageCredits", TextInto(credits));
  KEST_OPTION_READ(reader, u"PackageThumbnailPath", TextInto(thumbnail));
  KEST_OPTION_READ(reader, u"PackageGroupIDs", TextInto(groups));
  KEST_OPTION_READ(reader, u"PackageIsPublic", BoolInto(isPublicOut));
  KEST_OPTION_READ(reader, u"PackageAccess", TextInto(access));
  return win::S_OK;
}

win::HRESULT Bundlewright::GetMapRegistryOptions(win::VARIANT_BOOL* saveToPortal, win::VARIANT_BOOL* includeQDX) {
  // Both pointers are required, and neither target is written when one is missing.
  if (!saveToPortal || !includeQDX) return win::E_POINTER;
  RegistryPackageOptions read = ReadKindKey(kMapPackageSettingsKey, false);
  *saveToPortal = read.saveToPortal;
  *includeQDX = read.includeQDX;
  WritePackagerLog(u"Got Map registry options");
  return win::S_OK;
}

RegistryPackageOptions Bundlewright::GetProjectRegistryOptions() {
  RegistryPackageOptions read = ReadKindKey(kProjectPackageSettingsKey, false);
  WritePackagerLog(u"Got Project Package registry options");
  return read;
}

RegistryPackageOptions Bundlewright::GetLayerRegistryOptions() {
  // true adds the schema flag and the release list, which the map and project kinds leave at their
  // defaults.
  RegistryPackageOptions read = ReadKindKey(kLayerPackageSettingsKey, true);
  WritePackagerLog(u"Got Layer registry options");
  return read;
}

}  // namespace kest
