#pragma once

// The host's document objects: one class opens any of the host documents (project ".tprx", map
// ".mapx", map service document ".msd", layer file ".lyrx") and answers the interface of what
// it opened; the project's items; the metadata object and its synchroniser; the thumbnail
// maker; locator names; the toolbox workspace. File formats: host/README.md.
//
// Hookable operations: "HostDocument.Open", "HostDocument.Save", "HostDocument.SaveCopyAs",
// "ThumbnailMaker.DrawLayers", "ThumbnailMaker.DrawItem", "MetadataSynchronizer.Synchronize".

#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/picture/Picture.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

// Open modes (accepted; a document is read whole when it opens and written only when saved).
inline constexpr win::LONG kDocumentOpenRead = 0;
inline constexpr win::LONG kDocumentOpenReadWrite = 2;

struct IHostDocument : win::IUnknown {
  KEST_DOCUMENT_IID(0x0020)
  // Opens the document (closing one opened before). E_INVALIDARG for an empty path;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing file, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
  // for a file that is no host document.
  virtual win::HRESULT Open(win::LPCOLESTR path, win::LONG mode) = 0;
  // Writes the open document over its own path (mode accepted), stamped with its release.
  virtual win::HRESULT Save(win::LONG mode) = 0;
  // Writes a copy under another path; relative references are rebased so they still resolve
  // from the copy's folder. A path with the extension of another kind of map document (".msd",
  // ".mapx", ".lyrx") gets the open document's maps in that form (E_INVALIDARG when it has none
  // to give). The open document keeps its path.
  virtual win::HRESULT SaveCopyAs(win::LPCOLESTR path) = 0;
  virtual win::HRESULT Close() = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;  // "" when nothing is open
  // The release code the document is written for (370 unless the file says otherwise).
  virtual win::HRESULT get_Release(win::LONG* release) = 0;
  virtual win::HRESULT put_Release(win::LONG release) = 0;
  // The inner document object (IDocumentVersion) and its hand-back: a version text set on the
  // object is written into the document once it is handed back.
  virtual win::HRESULT get_DocumentObject(win::IUnknown** object) = 0;
  virtual win::HRESULT putref_DocumentObject(win::IUnknown* object) = 0;
  // The extent of the document's first map (a new envelope); S_FALSE with NULL when none.
  virtual win::HRESULT get_Extent(IEnvelope** extent) = 0;
};

// The inner document object: the document's version text.
struct IDocumentVersion : win::IUnknown {
  KEST_DOCUMENT_IID(0x0021)
  virtual win::HRESULT get_Version(win::BSTR* version) = 0;
  virtual win::HRESULT put_Version(win::LPCOLESTR version) = 0;
};

// Maps, map service documents and projects: their maps through the repository.
struct IMapDocument : IHostDocument {
  KEST_DOCUMENT_IID(0x0022)
  virtual win::HRESULT get_Repository(ICIMRepository2** repository) = 0;
  virtual win::HRESULT get_MapCount(win::LONG* count) = 0;
  virtual win::HRESULT GetMap(win::LONG index, IMapFrame** map) = 0;  // DISP_E_BADINDEX outside
};

struct IProjectItem;

struct IProjectDocument : IHostDocument {
  KEST_DOCUMENT_IID(0x0023)
  virtual win::HRESULT get_ItemCount(win::LONG* count) = 0;
  virtual win::HRESULT GetItem(win::LONG index, IProjectItem** item) = 0;  // DISP_E_BADINDEX outside
  // The items as a new array of IProjectItem objects, and a new list that replaces them.
  virtual win::HRESULT GetItems(IArray** items) = 0;
  virtual win::HRESULT PutItems(IArray* items) = 0;
  // The default toolbox's path as the project writes it (S_FALSE with "" when it has none).
  virtual win::HRESULT get_DefaultToolbox(win::BSTR* path) = 0;
  virtual win::HRESULT put_DefaultToolbox(win::LPCOLESTR path) = 0;
};

// One item of a project: a map, a toolbox ("GP"), a geoprocessing history entry ("GPHistory"),
// a folder or file connection, ...
struct IProjectItem : win::IUnknown {
  KEST_DOCUMENT_IID(0x0024)
  virtual win::HRESULT get_Type(win::BSTR* type) = 0;
  virtual win::HRESULT put_Type(win::LPCOLESTR type) = 0;
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  virtual win::HRESULT put_Name(win::LPCOLESTR name) = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;  // as written; "" for a map item
  virtual win::HRESULT put_Path(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_Description(win::BSTR* text) = 0;
  virtual win::HRESULT put_Description(win::LPCOLESTR text) = 0;
  virtual win::HRESULT get_IsDefault(win::VARIANT_BOOL* value) = 0;
  virtual win::HRESULT put_IsDefault(win::VARIANT_BOOL value) = 0;
  // A map item's map; S_FALSE with NULL for other items.
  virtual win::HRESULT get_Map(IMapFrame** map) = 0;
};

// Metadata texts by path ("dataIdInfo/idAbs", ...).
struct IMetadata : win::IUnknown {
  KEST_DOCUMENT_IID(0x0025)
  virtual win::HRESULT GetText(win::LPCOLESTR path, win::BSTR* text) = 0;  // S_FALSE with "" when absent
  virtual win::HRESULT SetText(win::LPCOLESTR path, win::LPCOLESTR text) = 0;
  // The three texts a project item gives: "dataIdInfo/idAbs", "dataIdInfo/idCredit" and
  // "dataIdInfo/resConst/Consts/useLimit".
  virtual win::HRESULT get_Description(win::BSTR* text) = 0;
  virtual win::HRESULT get_Credits(win::BSTR* text) = 0;
  virtual win::HRESULT get_UseLimitations(win::BSTR* text) = 0;
};

struct IMetadataSynchronizer : win::IUnknown {
  KEST_DOCUMENT_IID(0x0026)
  // Fills metadata with the item's metadata texts (a map item without texts of its own gives
  // its map's). scope and force are accepted. E_POINTER for NULLs, E_INVALIDARG for an object
  // that is no project item.
  virtual win::HRESULT Synchronize(win::IUnknown* item, win::LONG scope, win::VARIANT_BOOL force,
                                   IMetadata* metadata) = 0;
};

// Draws small real pictures of layers: a light background, each layer's extent as a coloured
// frame within the drawing extent (the union of the layers' extents when none is given).
inline constexpr win::LONG kThumbnailWidth = 200;
inline constexpr win::LONG kThumbnailHeight = 133;

struct IThumbnailMaker : win::IUnknown {
  KEST_DOCUMENT_IID(0x0027)
  // layers: an IArray or ISet of layers, or an IEnumMELayer; extent may be NULL. A new picture.
  virtual win::HRESULT DrawLayers(win::IUnknown* layers, IEnvelope* extent, IHostPicture** picture) = 0;
  // The layers of a map item (other items draw the background alone).
  virtual win::HRESULT DrawItem(win::IUnknown* item, IHostPicture** picture) = 0;
};

// A locator: a folder holding its ".loc" file and the files that file names.
struct ILocatorName : win::IUnknown {
  KEST_DOCUMENT_IID(0x0028)
  // The ".loc" file; E_INVALIDARG when it is not an existing locator file.
  virtual win::HRESULT put_Path(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;  // the ".loc"'s "name", else its base name
  virtual win::HRESULT get_Role(win::BSTR* role) = 0;  // "Address", ...
};

struct IToolboxWorkspace : win::IUnknown {
  KEST_DOCUMENT_IID(0x0029)
  // Writes an empty toolbox named name into folder for the release: "<name>.tbx" below release
  // 300, "<name>.ttbx" from it; the new file's path is handed out. An existing one is replaced.
  virtual win::HRESULT CreateToolbox(win::LPCOLESTR folder, win::LPCOLESTR name, win::LONG release,
                                     win::BSTR* path) = 0;
};

// The document class ids make the same object; the names tell what the caller means. A project
// document (CLSID_ProjectDocument) answers IProjectDocument from the start and opens projects
// only; the others answer it while a project is open.
inline constexpr win::CLSID CLSID_HostDocument = detail::DocumentClassId(0x0020);
inline constexpr win::CLSID CLSID_MapDocument = detail::DocumentClassId(0x0021);
inline constexpr win::CLSID CLSID_MapServiceDocument = detail::DocumentClassId(0x0022);
inline constexpr win::CLSID CLSID_ProjectDocument = detail::DocumentClassId(0x0023);
inline constexpr win::CLSID CLSID_ProjectItem = detail::DocumentClassId(0x0024);
inline constexpr win::CLSID CLSID_Metadata = detail::DocumentClassId(0x0025);
inline constexpr win::CLSID CLSID_MetadataSynchronizer = detail::DocumentClassId(0x0026);
inline constexpr win::CLSID CLSID_ThumbnailMaker = detail::DocumentClassId(0x0027);
inline constexpr win::CLSID CLSID_LocatorName = detail::DocumentClassId(0x0028);
inline constexpr win::CLSID CLSID_ToolboxWorkspace = detail::DocumentClassId(0x0029);

}  // namespace host
