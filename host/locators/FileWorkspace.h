#pragma once

// The host's file workspace of locators: a folder opened as a workspace whose datasets are the
// locators stored in it, each known by the base name of its ".loc" file, and the preparation of
// such a dataset for the runtime platform. It stands on the locator workspace of Locators.h: a
// dataset opens as that workspace's locator, and its preparation is the locator workspace
// factory's (the same runtime index, recorded in RecordedLocatorPreparations).
//
// Hookable operations: "FileWorkspaceFactory.OpenFromFile", "FileWorkspaceFactory.PrepareDataset"
// (and, below them, "LocatorWorkspaceFactory.PrepareLocator").

#include "host/locators/Locators.h"

namespace host {

// A locator dataset of a file workspace.
struct ILocatorDatasetName : win::IUnknown {
  KEST_LOCATOR_IID(0x0011)
  // The base name of its ".loc" file ("Streets" for "Streets.loc").
  virtual win::HRESULT get_Name(win::BSTR* name) = 0;
  // The full path of its ".loc" file.
  virtual win::HRESULT get_Path(win::BSTR* path) = 0;
  // The dataset's locator object.
  virtual win::HRESULT Open(ILocator** locator) = 0;
};

struct IFileWorkspace : win::IUnknown {
  KEST_LOCATOR_IID(0x0012)
  virtual win::HRESULT get_PathName(win::BSTR* folder) = 0;
  // A new array of the datasets (ILocatorDatasetName) of the locators of that kind and role, in
  // the order ILocatorWorkspace::GetLocators gives them.
  virtual win::HRESULT GetDatasetNames(win::LONG kind, win::LPCOLESTR role, IArray** names) = 0;
};

struct IFileWorkspaceFactory : win::IUnknown {
  KEST_LOCATOR_IID(0x0013)
  // The folder as a workspace. E_POINTER for a NULL out; E_INVALIDARG for an empty path;
  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when it is no folder.
  virtual win::HRESULT OpenFromFile(win::LPCOLESTR folder, IFileWorkspace** workspace) = 0;
  // Prepares a dataset of a workspace of this factory for the runtime as
  // ILocatorWorkspaceFactory::PrepareLocator does (the tracker, may be NULL, asked first).
  // E_POINTER for NULL; E_INVALIDARG for a dataset of another library; the failure of opening
  // it or of the preparation.
  virtual win::HRESULT PrepareDataset(ILocatorDatasetName* dataset, ITrackCancel* trackCancel) = 0;
};

inline constexpr win::CLSID CLSID_FileWorkspaceFactory = detail::LocatorClassId(0x0013);

}  // namespace host
