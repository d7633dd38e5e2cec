/*
 * Presents locators as named datasets by wrapping the objects of the locator workspace. The
 * factory opens a locator workspace and hands it to a FileWorkspace, which wraps each locator it
 * lists in a LocatorDataset. PrepareDataset goes the other way: it takes the locator out of the
 * dataset and passes it to a locator workspace factory. Each wrapper holds its own reference to
 * what it wraps, so a dataset stays usable after its workspace is released.
 */
#include "host/locators/FileWorkspace.h"

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"

namespace host {
namespace {

using win::ComPtr;
using win::HRESULT;

// Pairs a locator with the path read when it was listed, so the name and path need no further call
// to the locator.
class LocatorDataset final : public ComObject<LocatorDataset, ILocatorDatasetName> {
 public:
  LocatorDataset(ComPtr<ILocator> locator, std::u16string path)
      : locator_(std::move(locator)), path_(std::move(path)) {}

  // The name comes from the file path, not from ILocator::get_Name, so a "name" inside the
  // document does not change it.
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(FileSystemPath(path_).GetBaseName().u16(), name); }
  HRESULT get_Path(win::BSTR* path) override { return detail::OutBstr(path_, path); }
  HRESULT Open(ILocator** locator) override {
    if (!locator) return win::E_POINTER;
    *locator = ComPtr<ILocator>(locator_).Detach();
    return win::S_OK;
  }

 private:
  ComPtr<ILocator> locator_;
  std::u16string path_;
};

class FileWorkspace final : public ComObject<FileWorkspace, IFileWorkspace> {
 public:
  explicit FileWorkspace(ComPtr<ILocatorWorkspace> locators) : locators_(std::move(locators)) {}

  HRESULT get_PathName(win::BSTR* folder) override { return locators_->get_Path(folder); }

  HRESULT GetDatasetNames(win::LONG kind, win::LPCOLESTR role, IArray** names) override {
    if (!names) return win::E_POINTER;
    *names = nullptr;
    ComPtr<IArray> found, out;
    HRESULT hr = locators_->GetLocators(kind, role, found.put());
    if (win::FAILED(hr)) return hr;
    hr = QvCreateInstance(CLSID_Array, &out);
    if (win::FAILED(hr)) return hr;
    // A success code without an object is not relied on: a null array from either call ends here.
    if (!out || !found) return win::E_FAIL;
    win::LONG count = 0;
    if (win::FAILED(hr = found->get_Count(&count))) return hr;
    for (win::LONG i = 0; i < count; ++i) {
      ComPtr<win::IUnknown> element;
      if (win::FAILED(hr = found->get_Element(i, element.put()))) return hr;
      ComPtr<ILocator> locator = element ? element.As<ILocator>() : ComPtr<ILocator>();
      ComPtr<ILocatorName> name;
      BString path;
      // An element that is no locator, or whose path cannot be had, is skipped, so the result can
      // be shorter than the locator array. A failure to fetch an element, by contrast, ends the
      // whole call.
      if (!locator || win::FAILED(locator->get_LocatorName(name.put())) || !name ||
          win::FAILED(name->get_Path(path.put())))
        continue;
      auto dataset = MakeObject<LocatorDataset>(locator, std::u16string(path.view()));
      if (!dataset) return win::E_OUTOFMEMORY;
      // The array reaches the caller only after the loop, so an early return releases the partial
      // list and leaves *names null.
      if (win::FAILED(hr = out->Add(static_cast<ILocatorDatasetName*>(dataset.get())))) return hr;
    }
    *names = out.Detach();
    return win::S_OK;
  }

 private:
  ComPtr<ILocatorWorkspace> locators_;
};

class FileWorkspaceFactory final : public ComObject<FileWorkspaceFactory, IFileWorkspaceFactory> {
 public:
  HRESULT OpenFromFile(win::LPCOLESTR folder, IFileWorkspace** workspace) override {
    if (!workspace) return win::E_POINTER;
    *workspace = nullptr;
    KEST_HOST_HOOK("FileWorkspaceFactory.OpenFromFile");
    ComPtr<ILocatorWorkspaceFactory> factory;
    HRESULT hr = QvCreateInstance(CLSID_LocatorWorkspaceFactory, &factory);
    if (win::FAILED(hr)) return hr;
    if (!factory) return win::E_FAIL;
    ComPtr<ILocatorWorkspace> locators;
    // The folder is not checked here; an empty or missing one is refused by this call and its
    // failure is passed on.
    if (win::FAILED(hr = factory->OpenFromFile(folder, locators.put()))) return hr;
    if (!locators) return win::E_FAIL;
    return MakeObjectAs<FileWorkspace>(workspace, std::move(locators));
  }

  HRESULT PrepareDataset(ILocatorDatasetName* dataset, ITrackCancel* trackCancel) override {
    if (!dataset) return win::E_POINTER;
    // The cast tests for this very class, which a foreign object that merely implements
    // ILocatorDatasetName does not pass.
    auto* ours = dynamic_cast<LocatorDataset*>(dataset);
    if (!ours) return win::E_INVALIDARG;
    KEST_HOST_HOOK("FileWorkspaceFactory.PrepareDataset");
    ComPtr<ILocator> locator;
    HRESULT hr = ours->Open(locator.put());
    if (win::FAILED(hr)) return hr;
    // A new factory will do: the locator workspace factory keeps no state of its own, so it need
    // not be the one that opened the folder.
    ComPtr<ILocatorWorkspaceFactory> factory;
    if (win::FAILED(hr = QvCreateInstance(CLSID_LocatorWorkspaceFactory, &factory))) return hr;
    if (!factory) return win::E_FAIL;
    return factory->PrepareLocator(locator.get(), trackCancel);
  }
};

}  // namespace

KEST_HOST_CLASS(CLSID_FileWorkspaceFactory, FileWorkspaceFactory)

}  // namespace host
