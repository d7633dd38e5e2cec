/*
 * Gives the package builders a set of largely independent operations: measuring extents in WGS
 * 1984, gathering layer definitions, finding a map document, cloning project items and supplying
 * option keys. Both extent functions start from the same empty envelope, then copy, project and
 * merge what they find. Results are built in local smart pointers and handed to the caller only at
 * the end, so an early return releases them. The bundle matters in two places: its tracker can
 * stop the layer file scan, and its thumbnail picture is set from the options.
 */
#include "builders/ExtentsAndDocuments.h"

#include <cstdint>

#include "engine/Bundlewright.h"
#include "engine/LayerFiles.h"
#include "engine/PackagerLog.h"
#include "host/baldrin/File.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/Variant.h"
#include "host/plotvane/CIM.h"
#include "iteminfo/Extents.h"
#include "platform/text.h"

namespace kest {

namespace {

using win::ComPtr;
using win::HRESULT;

// Returns from the enclosing function on failure, so it fits only functions that return an
// HRESULT. S_FALSE is not a failure and passes through, which is why callers of CopyEnvelope still
// test the copy.
#define KEST_EXTENT_TRY(expr)                 \
  do {                                        \
    ::win::HRESULT tryHr_ = (expr);           \
    if (::win::FAILED(tryHr_)) return tryHr_; \
  } while (0)

// A constant text in the layout of a BSTR: a 32-bit word before the length (so that the whole
// header a BSTR reader may look at is ours), the byte length, the characters and a zero.
template <size_t N>
struct StaticBstr {
  // Together with the length this puts 8 bytes before the text. The length has to stay directly in
  // front of the characters, because BSTR readers look for it there.
  uint32_t reserved;
  uint32_t bytes;
  char16_t text[N];
};

template <size_t N>
constexpr StaticBstr<N> MakeStaticBstr(const char16_t (&text)[N]) {
  // The length counts bytes without the terminating zero: u"id" has N = 3, so it is (3 - 1) * 2 =
  // 4.
  StaticBstr<N> out{0, static_cast<uint32_t>((N - 1) * sizeof(char16_t)), {}};
  for (size_t i = 0; i < N; ++i) out.text[i] = text[i];
  return out;
}

constexpr auto kIdKey = MakeStaticBstr(u"id");
constexpr auto kPreserveSQLiteKey = MakeStaticBstr(u"PreserveSQLite");
constexpr auto kPackageThumbnailKey = MakeStaticBstr(u"PackageThumbnail");
constexpr auto kPackageItemIDKey = MakeStaticBstr(u"PackageItemID");
constexpr auto kReferenceAllDataKey = MakeStaticBstr(u"ReferenceAllData");
constexpr auto kPublishedMapKey = MakeStaticBstr(u"PublishedMap");

// A new empty envelope in WGS 1984 and that spatial reference.
HRESULT NewWgs84Envelope(ComPtr<host::IEnvelope>* envelope, ComPtr<host::ISpatialReference>* wgs84) {
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Envelope, envelope)) || !*envelope) return win::E_FAIL;
  ComPtr<host::ISpatialReferenceFactory> factory;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_SpatialReferenceFactory, &factory)) || !factory)
    return win::E_FAIL;
  ComPtr<host::IGeographicCoordinateSystem> geographic;
  KEST_EXTENT_TRY(factory->CreateGeographicCoordinateSystem(kWGS1984, geographic.put()));
  *wgs84 = geographic.As<host::ISpatialReference>();
  if (!*wgs84) return win::E_FAIL;
  // The envelope starts out empty so that the first union contributes just its own area and an
  // envelope nothing was added to can be recognized.
  KEST_EXTENT_TRY((*envelope)->SetEmpty());
  return (*envelope)->putref_SpatialReference(wgs84->get());
}

// A copy of extent through the host's clone interface, as an envelope: S_OK with it; S_FALSE
// with NULL when extent cannot be cloned or the copy is no envelope; the clone's failure.
HRESULT CopyEnvelope(win::IUnknown* extent, ComPtr<host::IEnvelope>* copy) {
  *copy = nullptr;
  ComPtr<host::IClone> original;
  // An object that can't be cloned is no error here: S_FALSE with a null copy tells the caller to
  // leave that extent out.
  if (win::FAILED(extent->QueryInterface(original.put())) || !original) return win::S_FALSE;
  ComPtr<host::IClone> cloned;
  KEST_EXTENT_TRY(original->Clone(cloned.put()));
  if (!cloned) return win::E_FAIL;
  *copy = cloned.As<host::IEnvelope>();
  return *copy ? win::S_OK : win::S_FALSE;
}

bool IsLayerFile(const host::String& name) {
  // Only the part from the last point counts: "roads.LYRX" matches, "roads.lyrx.bak" does not.
  size_t dot = name.u16().rfind(u'.');
  return dot != std::u16string::npos && win::EqualsIgnoreCase(std::u16string_view(name.u16()).substr(dot), u".lyrx");
}

// Adds every element of the array to the set.
void AddAll(host::IArray* from, host::ISet* to) {
  // Gathering is best effort: a null array, an unreadable count or an unreadable element adds
  // nothing and reports nothing.
  if (!from) return;
  win::LONG count = 0;
  if (win::FAILED(from->get_Count(&count))) return;
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<win::IUnknown> element;
    if (win::SUCCEEDED(from->get_Element(i, element.put())) && element) to->Add(element.get());
  }
}

// Closes the document on every way out.
struct DocumentCloser {
  // Borrowed pointer: the smart pointer that owns the document must be declared before the closer,
  // so that it is destroyed after it.
  host::IHostDocument* document;
  ~DocumentCloser() { document->Close(); }
};

}  // namespace

// Merges the document's own extent first, then those of the items, into one envelope. The items
// array is required even when it is empty, and the output stays null unless both parts succeed.
HRESULT ComputeExtentWGS84(Bundlewright&, host::IArray* items, win::IUnknown* document, host::IEnvelope** extent) {
  if (!items || !document) return win::E_INVALIDARG;
  if (!extent) return win::E_POINTER;
  *extent = nullptr;
  ComPtr<host::IEnvelope> envelope;
  ComPtr<host::ISpatialReference> wgs84;
  KEST_EXTENT_TRY(NewWgs84Envelope(&envelope, &wgs84));

  ComPtr<host::IHostDocument> hostDocument;
  // A document without the host's document interface is accepted; the result then rests on the
  // items alone.
  if (win::SUCCEEDED(document->QueryInterface(hostDocument.put())) && hostDocument) {
    ComPtr<host::IEnvelope> documentExtent;
    KEST_EXTENT_TRY(hostDocument->get_Extent(documentExtent.put()));
    if (documentExtent) {
      ComPtr<host::IEnvelope> copy;
      // Projecting changes the envelope it is called on, so the work is done on a copy and the
      // extent handed out by the document keeps its coordinates and spatial reference.
      KEST_EXTENT_TRY(CopyEnvelope(documentExtent.get(), &copy));
      if (copy) {
        KEST_EXTENT_TRY(copy->Project(wgs84.get()));
        KEST_EXTENT_TRY(envelope->Union(copy.get()));
      }
    }
  }

  KEST_EXTENT_TRY(AddItemExtentsInWGS84(items, envelope.get()));
  *extent = envelope.Detach();
  return win::S_OK;
}

// Opens the document for reading and walks the definitions in its repository, resolving each one
// to an object that may have an extent. Definitions that yield none are skipped, whereas a failed
// copy or projection ends the call.
HRESULT ComputeMapExtentWGS84(Bundlewright&, win::BSTR mapPath, host::IEnvelope** extent) {
  if (!extent) return win::E_POINTER;
  *extent = nullptr;
  ComPtr<host::IEnvelope> envelope;
  ComPtr<host::ISpatialReference> wgs84;
  KEST_EXTENT_TRY(NewWgs84Envelope(&envelope, &wgs84));

  ComPtr<host::IMapDocument> document;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_MapDocument, &document)) || !document) return win::E_FAIL;
  KEST_EXTENT_TRY(document->Open(mapPath, host::kDocumentOpenRead));
  // Declared before the repository and everything read from it: destruction runs in reverse, so
  // those references are released before the document closes.
  DocumentCloser closer{document.get()};

  ComPtr<host::ICIMRepository2> repository;
  KEST_EXTENT_TRY(document->get_Repository(repository.put()));
  if (!repository) return win::E_FAIL;
  // Maps come first, then layers. Areas covered by both do no harm, because a union only grows the
  // envelope where something lies outside it.
  for (win::LONG type : {host::kCIMMapDefinition, host::kCIMLayerDefinition}) {
    ComPtr<host::IArray> definitions;
    KEST_EXTENT_TRY(repository->GetDefinitions(type, definitions.put()));
    win::LONG count = 0;
    if (!definitions || win::FAILED(definitions->get_Count(&count))) continue;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element;
      if (win::FAILED(definitions->get_Element(i, element.put())) || !element) continue;
      ComPtr<host::ICIMDefinition> definition = element.As<host::ICIMDefinition>();
      ComPtr<win::IUnknown> object;
      // Anything but S_OK counts as unresolved, success codes such as S_FALSE included.
      if (!definition || repository->ResolveObject(definition.get(), object.put()) != win::S_OK || !object) continue;
      ComPtr<host::IGeoDataset> dataset = object.As<host::IGeoDataset>();
      ComPtr<host::IEnvelope> datasetExtent;
      if (!dataset || win::FAILED(dataset->get_Extent(datasetExtent.put())) || !datasetExtent) continue;
      ComPtr<host::IEnvelope> copy;
      KEST_EXTENT_TRY(CopyEnvelope(datasetExtent.get(), &copy));
      if (!copy) continue;
      KEST_EXTENT_TRY(copy->Project(wgs84.get()));
      envelope->Union(copy.get());
    }
  }
  *extent = envelope.Detach();
  return win::S_OK;
}

// Scans the folder without descending into subfolders and fills two sets in step, one with
// top-level layers and one with the flattened lists. Both outputs are cleared first and set only
// after the whole scan, so a cancelled scan hands out nothing.
HRESULT CollectLayerFileDefinitions(Bundlewright& bundle, win::BSTR folder, win::IUnknown** layers,
                                    win::IUnknown** allLayers) {
  if (!layers || !allLayers) return win::E_POINTER;
  *layers = nullptr;
  *allLayers = nullptr;
  ComPtr<host::ISet> top, flat;
  if (win::FAILED(host::QvCreateInstance(host::CLSID_Set, &top)) || !top ||
      win::FAILED(host::QvCreateInstance(host::CLSID_Set, &flat)) || !flat)
    return win::E_FAIL;

  const host::String folderText(folder);
  host::DirectoryCursor cursor(folderText.c_str());
  while (cursor.Next()) {
    // Runs before the file test, so a long folder without any layer files can still be cancelled.
    KEST_EXTENT_TRY(CheckCancelAndDiskSpace(bundle.trackCancel.get(), folderText, true));
    if (!cursor.IsFile() || !IsLayerFile(cursor.GetName())) continue;
    ComPtr<host::IArray> fileLayers, fileAllLayers;
    if (LoadLayerFileDefinitions(cursor.GetFullPath(), fileLayers.put(), fileAllLayers.put(), nullptr, nullptr, false,
                                 nullptr, nullptr, nullptr) != win::S_OK)
      continue;
    AddAll(fileLayers.get(), top.get());
    AddAll(fileAllLayers.get(), flat.get());
  }
  *layers = top.As<win::IUnknown>().Detach();
  *allLayers = flat.As<win::IUnknown>().Detach();
  return win::S_OK;
}

// Recurses into a subfolder as soon as the listing reaches it. The caller owns the returned string
// and must free it.
HRESULT FindFirstMapx(win::BSTR folder, win::BSTR* mapxPath) {
  if (win::SysStringLen(folder) == 0) return win::E_INVALIDARG;
  if (!mapxPath) return win::E_POINTER;
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      host::BString inner(cursor.GetFullPath());
      HRESULT hr = FindFirstMapx(inner.get(), mapxPath);
      // E_ABORT counts as a failure, so this line carries a find upwards as well as real errors.
      // With a/b/x.mapx, the search of b returns E_ABORT, a passes it on, and no later entry is
      // visited.
      if (win::FAILED(hr)) return hr;
      continue;
    }
    const host::String& name = cursor.GetName();
    size_t dot = name.u16().rfind(u'.');
    if (!cursor.IsFile() || dot == std::u16string::npos ||
        !win::EqualsIgnoreCase(std::u16string_view(name.u16()).substr(dot), u".mapx"))
      continue;
    win::BSTR found = cursor.GetFullPath().AllocSysString();
    if (!found) return win::E_OUTOFMEMORY;
    *mapxPath = found;
    // Not a failure: the code that ends every enclosing search.
    return win::E_ABORT;
  }
  return win::S_OK;
}

HRESULT CloneProjectItem(win::IUnknown* item, win::IUnknown** copy) {
  if (!copy) return win::E_POINTER;
  *copy = nullptr;
  if (!item) return win::S_OK;
  ComPtr<host::IClone> original;
  if (win::FAILED(item->QueryInterface(original.put())) || !original) return win::E_NOINTERFACE;
  ComPtr<host::IClone> cloned;
  KEST_EXTENT_TRY(original->Clone(cloned.put()));
  if (!cloned) return win::E_FAIL;
  // The query adds the reference the caller receives, while the smart pointer drops its own. The
  // pointer stored is that of the project item interface, although the parameter is typed as
  // IUnknown.
  return cloned->QueryInterface(host::IProjectItem::kIID, reinterpret_cast<void**>(copy));
}

// These getters return the address of the characters, just past the header, in storage that lasts
// as long as the program. Passing one to SysFreeString would try to free memory that was never
// allocated.
const char16_t* IdKeyName() { return kIdKey.text; }
const char16_t* PreserveSQLiteKeyName() { return kPreserveSQLiteKey.text; }
const char16_t* PackageThumbnailKeyName() { return kPackageThumbnailKey.text; }

void ReadThumbnailPictureOption(Bundlewright& bundle, host::IPropertySet* options) {
  host::Variant value;
  if (!options || win::FAILED(options->GetProperty(PackageThumbnailKeyName(), value.put())) ||
      !value.Is(win::VT_UNKNOWN))
    return;
  ComPtr<host::IHostPicture> picture;
  // A null object skips the query and leaves the picture null, so the assignment below also clears
  // a picture set earlier.
  if (win::IUnknown* object = value.get()->punkVal) object->QueryInterface(picture.put());
  bundle.thumbnailPicture = picture;
}
const char16_t* PackageItemIDKeyName() { return kPackageItemIDKey.text; }
const char16_t* ReferenceAllDataKeyName() { return kReferenceAllDataKey.text; }
const char16_t* PublishedMapKeyName() { return kPublishedMapKey.text; }

}  // namespace kest
