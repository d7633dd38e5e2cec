/*
 * Resolves a path from the command line to locator objects. LocatorsAt sends a folder to
 * FolderLocators, which asks the host's workspace for its locators; for a .loc file it lists the
 * parent folder the same way and keeps the entry whose path matches. OneLocatorAt builds on it and
 * refuses more than one. Failures carry a code for the caller and a sentence in *why for the
 * person.
 */
#include "tools/kestpack/Locators.h"

#include <sys/stat.h>

#include <filesystem>

#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Output.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Gives an empty text on any failure. An empty path cannot equal a path that ends in .loc, so
// LocatorsAt passes over such a locator.
std::u16string PathOf(host::ILocator* locator) {
  win::ComPtr<host::ILocatorName> name;
  host::BString path;
  if (win::FAILED(locator->get_LocatorName(name.put())) || !name || win::FAILED(name->get_Path(path.put()))) return u"";
  return path.ToString().u16();
}

// Every single locator of the folder, as the host's locator workspace lists them.
win::HRESULT FolderLocators(const std::u16string& folder, std::vector<win::ComPtr<host::ILocator>>* out) {
  win::ComPtr<host::ILocatorWorkspaceFactory> factory;
  win::HRESULT hr = win::CoCreate(host::CLSID_LocatorWorkspaceFactory, &factory);
  if (win::FAILED(hr) || !factory) return win::FAILED(hr) ? hr : win::E_FAIL;
  win::ComPtr<host::ILocatorWorkspace> workspace;
  hr = factory->OpenFromFile(folder.c_str(), workspace.put());
  if (win::FAILED(hr)) return hr;
  win::ComPtr<host::IArray> all;
  hr = workspace->GetLocators(host::kLocatorKindSingle, nullptr, all.put());
  if (win::FAILED(hr)) return hr;
  win::LONG count = 0;
  if (all) all->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    win::ComPtr<win::IUnknown> element;
    // An element that cannot be read, or is no ILocator, is skipped without failing the listing.
    // S_OK with nothing in *out is therefore possible, and LocatorsAt tests for it.
    if (win::SUCCEEDED(all->get_Element(i, element.put())) && element)
      if (auto locator = element.As<host::ILocator>()) out->push_back(locator);
  }
  return win::S_OK;
}

}  // namespace

win::HRESULT LocatorsAt(const std::u16string& path, std::vector<win::ComPtr<host::ILocator>>* out, std::string* why) {
  out->clear();
  struct stat st {};
  if (::stat(win::ToUtf8(path).c_str(), &st) != 0) {
    *why = "locator not found: " + Printable(path);
    return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
  }
  if (S_ISDIR(st.st_mode)) {
    win::HRESULT hr = FolderLocators(path, out);
    if (win::FAILED(hr)) {
      *why = "the locator folder cannot be read: " + Printable(path);
      return hr;
    }
    if (out->empty()) {
      *why = "no locator (.loc) in the folder or its subfolders: " + Printable(path);
      return win::E_INVALIDARG;
    }
    return win::S_OK;
  }
  // A ".loc" file: the locator of its folder that it is.
  if (!win::EndsWithIgnoreCase(path, u".loc")) {
    *why = "not a locator folder or locator file (.loc): " + Printable(path);
    return win::E_INVALIDARG;
  }
  std::vector<win::ComPtr<host::ILocator>> siblings;
  const std::u16string folder = win::FromUtf8(fs::path(win::ToUtf8(path)).parent_path().string());
  // A parent folder that cannot be listed is not reported by itself: it leaves *out empty, as a
  // missing match does, and ends in ERROR_INVALID_DATA below. Paths are compared after lexical
  // normalising, so /d/./a.loc matches /d/a.loc, but symbolic links are not resolved.
  if (win::SUCCEEDED(FolderLocators(folder, &siblings)))
    for (const auto& locator : siblings)
      if (fs::path(win::ToUtf8(PathOf(locator.get()))).lexically_normal() ==
          fs::path(win::ToUtf8(path)).lexically_normal())
        out->push_back(locator);
  if (out->empty()) {
    *why = "not a locator document: " + Printable(path);
    return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  }
  return win::S_OK;
}

win::HRESULT OneLocatorAt(const std::u16string& path, win::ComPtr<host::ILocator>* out, std::string* why) {
  std::vector<win::ComPtr<host::ILocator>> all;
  win::HRESULT hr = LocatorsAt(path, &all, why);
  if (win::FAILED(hr)) return hr;
  // Zero needs no test, because LocatorsAt succeeds only with at least one; that is what lets
  // all[0] be read below.
  if (all.size() > 1) {
    *why = "the folder holds " + std::to_string(all.size()) + " locators; name one of them:";
    for (const auto& locator : all) *why += " " + Printable(PathOf(locator.get()));
    return win::E_INVALIDARG;
  }
  *out = all[0];
  return win::S_OK;
}

}  // namespace kestpack
