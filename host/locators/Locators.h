#pragma once

// The host's address locators: a locator object read from its ".loc" document, a workspace of
// the locators stored in one folder, and the locator workspace factory, which opens such a
// workspace and prepares a locator for the runtime platform (a sorted runtime index, ".locr",
// beside its ".loc", built from the ".lox" index files the ".loc" names).
//
// Hookable operations: "LocatorWorkspaceFactory.OpenFromFile", "LocatorWorkspaceFactory.PrepareLocator".

#include <string>
#include <vector>

#include "host/documents/Documents.h"
#include "host/export.h"
#include "host/objects/Arrays.h"
#include "host/objects/TrackCancel.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

namespace detail {
constexpr win::GUID LocatorInterfaceId(uint32_t n) {
  return win::GUID{0x6B590000u + n, 0x71C3, 0x4D2B, {0xA4, 0x18, 0x5E, 0x90, 0x2F, 0x47, 0xC1, 0x6D}};
}
constexpr win::GUID LocatorClassId(uint32_t n) {
  return win::GUID{0x6B580000u + n, 0x71C3, 0x4D2B, {0xA4, 0x18, 0x5E, 0x90, 0x2F, 0x47, 0xC1, 0x6D}};
}
}  // namespace detail

#define KEST_LOCATOR_IID(n) static constexpr ::win::GUID kIID = ::host::detail::LocatorInterfaceId(n);

// A ".loc"'s "kind" when it names none: a single locator.
inline constexpr win::LONG kLocatorKindSingle = 1;

struct ILocator : win::IUnknown {
  KEST_LOCATOR_IID(0x0001)
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;  // the ".loc"'s "name", else its base name
  virtual win::HRESULT get_Kind(win::LONG* kind) = 0;
  virtual win::HRESULT get_Role(win::BSTR* role) = 0;  // "Address", ... ("" when it has none)
  // A new name object of the locator's ".loc".
  virtual win::HRESULT get_LocatorName(ILocatorName** name) = 0;
};

struct ILocatorWorkspace : win::IUnknown {
  KEST_LOCATOR_IID(0x0002)
  virtual win::HRESULT get_Path(win::BSTR* folder) = 0;
  // A new array of the locators (ILocator) of that kind whose role equals role (ignoring case;
  // NULL or "" for any role): the ".loc" files of the folder, then those of each direct
  // subfolder, in listing order. A ".loc" that does not read as a locator is left out.
  virtual win::HRESULT GetLocators(win::LONG kind, win::LPCOLESTR role, IArray** locators) = 0;
};

struct ILocatorWorkspaceFactory : win::IUnknown {
  KEST_LOCATOR_IID(0x0003)
  // The folder as a workspace. E_INVALIDARG for an empty path; HRESULT_FROM_WIN32
  // (ERROR_PATH_NOT_FOUND) when it is no folder.
  virtual win::HRESULT OpenFromFile(win::LPCOLESTR folder, ILocatorWorkspace** workspace) = 0;
  // Prepares a locator of a workspace of this factory for the runtime: the tracker (may be NULL)
  // is asked first (a stop gives E_ABORT), then the runtime index is written. E_POINTER for NULL,
  // E_INVALIDARG for a locator of another library; the failure of reading an index file or of
  // writing the runtime index.
  virtual win::HRESULT PrepareLocator(ILocator* locator, ITrackCancel* trackCancel) = 0;
};

inline constexpr win::CLSID CLSID_LocatorWorkspaceFactory = detail::LocatorClassId(0x0003);

// The second locator interface: answered only by a locator of the newer locator format (a
// ".loc" whose "format" is 2 or more; 1 when it names none), which readers of a package know
// only from the item format that came with it.
struct ILocator2 : win::IUnknown {
  KEST_LOCATOR_IID(0x0004)
  virtual win::HRESULT get_Format(win::LONG* format) = 0;
};

// The ".loc" files the factory was asked to prepare (full paths, in order), for tests.
KEST_HOST_API std::vector<std::u16string> RecordedLocatorPreparations();
KEST_HOST_API void ClearRecordedLocatorPreparations();

}  // namespace host
