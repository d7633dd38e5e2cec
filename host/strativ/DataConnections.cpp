// Data connections of raster datasets.

#include "host/strativ/DataConnections.h"

#include <cmath>

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/chartel/RasterCache.h"
#include "host/plotvane/CIM.h"
#include "platform/com.h"

namespace host {

// The set is built in a local pointer and detached at the end, so a failure on the way releases it
// and leaves the output NULL. CIMLayerMaker::MakeLayerDefinitions reads the path, dataset,
// reference and extent back under the same keys.
win::HRESULT DataConnections::GetDataConnectionFromDataset(win::IUnknown* dataset, IPropertySet** connection) {
  if (!dataset || !connection) return win::E_POINTER;
  *connection = nullptr;
  win::ComPtr<IRasterDataset> raster;
  if (win::FAILED(dataset->QueryInterface(IRasterDataset::kIID, raster.put_void()))) return win::E_INVALIDARG;
  BString path, name;
  KEST_TRY(raster->get_Path(path.put()));
  KEST_TRY(raster->get_Name(name.put()));
  win::ComPtr<IPropertySet> set;
  KEST_TRY(win::CoCreate(CLSID_PropertySet, &set));
  auto put = [&](const char16_t* key, const Variant& value) { return set->SetProperty(key, *value.get()); };
  KEST_TRY(put(u"Path", Variant(path.ToString())));
  KEST_TRY(put(u"WorkspacePath", Variant(FileSystemPath(path.c_str()).GetPath(false))));
  KEST_TRY(put(u"Dataset", Variant(name.ToString())));
  KEST_TRY(put(u"DatasetType", Variant(u"TileCache")));
  win::ComPtr<IGeoDataset> view;
  if (win::SUCCEEDED(raster->QueryInterface(IGeoDataset::kIID, view.put_void()))) {
    win::ComPtr<ISpatialReference> reference;
    win::LONG code = 0;
    // S_FALSE also counts as success, so the test asks for S_OK itself. Code 0 stands for no
    // reference and leaves the key out. The cast makes the value a VT_I4, the one type the layer
    // maker accepts for it.
    if (view->get_SpatialReference(reference.put()) == win::S_OK && reference &&
        win::SUCCEEDED(reference->get_FactoryCode(&code)) && code)
      KEST_TRY(put(u"SpatialReference", Variant(static_cast<int32_t>(code))));
    win::ComPtr<IEnvelope> extent;
    double e[4];
    // The four extent keys are put in as a group, since the layer maker ignores an extent that
    // lacks one of them.
    if (view->get_Extent(extent.put()) == win::S_OK && extent &&
        win::SUCCEEDED(extent->QueryCoords(&e[0], &e[1], &e[2], &e[3])) && std::isfinite(e[0])) {
      KEST_TRY(put(u"XMin", Variant(e[0])));
      KEST_TRY(put(u"YMin", Variant(e[1])));
      KEST_TRY(put(u"XMax", Variant(e[2])));
      KEST_TRY(put(u"YMax", Variant(e[3])));
    }
  }
  *connection = set.Detach();
  return win::S_OK;
}

}  // namespace host
