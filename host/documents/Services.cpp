// Metadata and its synchroniser, the thumbnail maker, locator names and the toolbox workspace.

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/documents/Documents.h"
#include "host/documents/detail/DocumentObjects.h"
#include "host/objects/Hooks.h"
#include "host/plotvane/detail/CimObjects.h"
#include "platform/com.h"

namespace host {
namespace {

using docs::Json;
using docs::OutText;
using win::HRESULT;

// ---- metadata ----------------------------------------------------------------------------------

class Metadata final : public ComObject<Metadata, IMetadata> {
 public:
  HRESULT GetText(win::LPCOLESTR path, win::BSTR* text) override {
    // A null path is looked up as an empty key, which SetText refuses to store, so it counts as
    // absent.
    auto it = texts_.find(path ? path : u"");
    HRESULT hr = OutText(it == texts_.end() ? u"" : it->second, text);
    // S_FALSE marks a missing entry, while a stored empty text gives S_OK; the caller can tell the
    // two apart although both hand out an empty string.
    return win::FAILED(hr) ? hr : it == texts_.end() ? win::S_FALSE : win::S_OK;
  }
  HRESULT SetText(win::LPCOLESTR path, win::LPCOLESTR text) override {
    if (!path || !*path) return win::E_INVALIDARG;
    // Replaces an earlier text under the same path. A null text is stored as an empty one and does
    // not remove the entry.
    texts_[path] = text ? text : u"";
    return win::S_OK;
  }
  HRESULT get_Description(win::BSTR* text) override { return GetText(u"dataIdInfo/idAbs", text); }
  HRESULT get_Credits(win::BSTR* text) override { return GetText(u"dataIdInfo/idCredit", text); }
  HRESULT get_UseLimitations(win::BSTR* text) override {
    return GetText(u"dataIdInfo/resConst/Consts/useLimit", text);
  }

 private:
  std::map<std::u16string, std::u16string> texts_;
};

// Picks one source of texts and copies it over: the item's own metadata if it has any, otherwise
// that of its map. The two are not mixed, so an item with a single text of its own takes nothing
// from the map.
class MetadataSynchronizer final : public ComObject<MetadataSynchronizer, IMetadataSynchronizer> {
 public:
  HRESULT Synchronize(win::IUnknown* item, win::LONG, win::VARIANT_BOOL, IMetadata* metadata) override {
    KEST_HOST_HOOK("MetadataSynchronizer.Synchronize");
    if (!item || !metadata) return win::E_POINTER;
    win::ComPtr<IProjectItem> pi;
    if (win::FAILED(item->QueryInterface(IProjectItem::kIID, pi.put_void()))) return win::E_INVALIDARG;
    const Json* texts = nullptr;
    // Null for a foreign item, which then can only get texts by way of its map.
    Json* json = docs::ProjectItemJson(pi.get());
    // An empty object does not count as having texts, so the map still gets its turn.
    if (json && json->contains("metadata") && (*json)["metadata"].is_object() && !(*json)["metadata"].empty())
      texts = &(*json)["metadata"];
    // Declared outside the block because the map and its definition are released at the block's
    // end. The copy keeps texts pointing at something alive; the item's own JSON needs none, since
    // pi holds the item.
    Json mapTexts;
    if (!texts) {
      win::ComPtr<IMapFrame> map;
      win::ComPtr<ICIMDefinition> def;
      // Compared with S_OK because an item without a map answers S_FALSE, a success code, with a
      // null pointer.
      if (pi->get_Map(map.put()) == win::S_OK && win::SUCCEEDED(map->get_Definition(def.put()))) {
        Json* mj = docs::DefinitionJson(def.get());
        if (mj && mj->contains("metadata")) {
          mapTexts = (*mj)["metadata"];
          texts = &mapTexts;
        }
      }
    }
    if (!texts || !texts->is_object()) return win::S_FALSE;
    // Entries are added to what metadata already holds: equal paths are overwritten, others stay.
    // Values that are no strings are skipped, so {"dataIdInfo/idAbs": "Roads", "x": 5} sets one
    // text.
    for (auto it = texts->begin(); it != texts->end(); ++it)
      if (it.value().is_string())
        metadata->SetText(docs::U16(it.key()).c_str(), docs::U16(it.value().get<std::string>()).c_str());
    return win::S_OK;
  }
};

// ---- thumbnails ---------------------------------------------------------------------------------

void CollectLayers(win::IUnknown* layers, std::vector<win::ComPtr<IMELayer>>* out) {
  // The first interface that fits decides how the object is read: array, set, enumerator, then a
  // single layer. Elements that are no layers are left out, and null or an unsuitable object adds
  // nothing, which later gives a picture of the background alone.
  if (!layers) return;
  if (auto a = win::ComPtr<win::IUnknown>(layers).As<IArray>()) {
    win::LONG n = 0;
    a->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<win::IUnknown> e;
      a->get_Element(i, e.put());
      if (auto l = e.As<IMELayer>()) out->push_back(l);
    }
  } else if (auto s = win::ComPtr<win::IUnknown>(layers).As<ISet>()) {
    // The cursor belongs to the caller's object. Resetting it first makes sure no element is
    // missed, and resetting it afterwards leaves it at the start, not where the caller had it.
    s->Reset();
    win::ComPtr<win::IUnknown> e;
    while (s->Next(e.put()) == win::S_OK)
      if (auto l = e.As<IMELayer>()) out->push_back(l);
    s->Reset();
  } else if (auto en = win::ComPtr<win::IUnknown>(layers).As<IEnumMELayer>()) {
    en->Reset();
    win::ComPtr<IMELayer> l;
    while (en->Next(l.put()) == win::S_OK) out->push_back(l);
    en->Reset();
  } else if (auto l = win::ComPtr<win::IUnknown>(layers).As<IMELayer>()) {
    out->push_back(l);
  }
}

// Every layer of the trees, groups before their children.
void Flatten(IMELayer* layer, std::vector<win::ComPtr<IMELayer>>* out, int depth = 0) {
  // The depth limit ends the recursion for a group that contains itself. Layers at depths 0 to 64
  // are taken, anything deeper is ignored.
  if (!layer || depth > 64) return;
  out->emplace_back(layer);
  win::ComPtr<ICompositeLayer> group;
  if (win::SUCCEEDED(layer->QueryInterface(ICompositeLayer::kIID, group.put_void()))) {
    win::LONG n = 0;
    group->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<IMELayer> child;
      if (win::SUCCEEDED(group->get_Layer(i, child.put()))) Flatten(child.get(), out, depth + 1);
    }
  }
}

win::ComPtr<IEnvelope> LayerExtentIn(IMELayer* layer, ISpatialReference* target) {
  win::ComPtr<IGeoDataset> view;
  win::ComPtr<IEnvelope> env;
  // Anything but S_OK from get_Extent means there is no usable envelope, and the layer gets no
  // frame.
  if (win::FAILED(layer->QueryInterface(IGeoDataset::kIID, view.put_void())) || view->get_Extent(env.put()) != win::S_OK)
    return nullptr;
  // Envelopes can be compared only in one spatial reference, so one that cannot be projected is
  // dropped. Without a target it is returned in its own reference.
  if (target && win::FAILED(env->Project(target))) return nullptr;
  return env;
}

class ThumbnailMaker final : public ComObject<ThumbnailMaker, IThumbnailMaker> {
 public:
  HRESULT DrawLayers(win::IUnknown* layers, IEnvelope* extent, IHostPicture** picture) override {
    KEST_HOST_HOOK("ThumbnailMaker.DrawLayers");
    if (!picture) return win::E_POINTER;
    *picture = nullptr;
    std::vector<win::ComPtr<IMELayer>> top, all;
    CollectLayers(layers, &top);
    // Groups are flattened as well as their children, so a group that has an extent gets a frame
    // of its own, ahead of theirs.
    for (auto& l : top) Flatten(l.get(), &all);
    return Draw(all, extent, picture);
  }
  HRESULT DrawItem(win::IUnknown* item, IHostPicture** picture) override {
    KEST_HOST_HOOK("ThumbnailMaker.DrawItem");
    if (!picture) return win::E_POINTER;
    *picture = nullptr;
    if (!item) return win::E_POINTER;
    std::vector<win::ComPtr<IMELayer>> all;
    win::ComPtr<IProjectItem> pi;
    win::ComPtr<IMapFrame> map;
    // An object that is no project item, or an item without a map, is not an error: the list stays
    // empty and Draw makes the plain background.
    if (win::SUCCEEDED(item->QueryInterface(IProjectItem::kIID, pi.put_void())) && pi->get_Map(map.put()) == win::S_OK) {
      win::LONG n = 0;
      map->get_LayerCount(&n);
      for (win::LONG i = 0; i < n; ++i) {
        win::ComPtr<IMELayer> l;
        if (win::SUCCEEDED(map->get_Layer(i, l.put()))) Flatten(l.get(), &all);
      }
    }
    return Draw(all, nullptr, picture);
  }

 private:
  static HRESULT Draw(const std::vector<win::ComPtr<IMELayer>>& layers, IEnvelope* extent, IHostPicture** out) {
    win::ComPtr<IHostPicture> pic;
    HRESULT hr = win::CoCreate(CLSID_HostPicture, &pic);
    if (win::FAILED(hr)) return hr;
    hr = pic->Create(kThumbnailWidth, kThumbnailHeight, 0xFFF4F1EAu);
    if (win::FAILED(hr)) return hr;
    win::ComPtr<ISpatialReference> target;
    if (extent) extent->get_SpatialReference(target.put());
    std::vector<win::ComPtr<IEnvelope>> boxes;
    for (auto& l : layers) {
      auto env = LayerExtentIn(l.get(), target.get());
      // Without a reference from the extent, the first envelope that has one sets it, and the
      // layers after it are projected into it.
      if (!target && env) env->get_SpatialReference(target.put());
      boxes.push_back(env);
    }
    // NaN means that no box has been seen yet; the first one sets the bounds and later ones widen
    // them. With no box at all they stay NaN, which the test on w and h below catches.
    double x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;
    win::VARIANT_BOOL empty = win::VARIANT_TRUE;
    if (extent) extent->get_IsEmpty(&empty);
    // A given but empty extent is treated like none, and the union of the layers' boxes is used.
    if (extent && !empty) {
      extent->QueryCoords(&x0, &y0, &x1, &y1);
    } else {
      for (auto& b : boxes) {
        if (!b) continue;
        double a, c, d, e;
        b->QueryCoords(&a, &c, &d, &e);
        x0 = std::isnan(x0) ? a : std::min(x0, a);
        y0 = std::isnan(y0) ? c : std::min(y0, c);
        x1 = std::isnan(x1) ? d : std::max(x1, d);
        y1 = std::isnan(y1) ? e : std::max(y1, e);
      }
    }
    static const win::DWORD kColours[] = {0xFF2E6FBAu, 0xFF3C9A4Bu, 0xFFC9573Cu, 0xFF8A55B0u, 0xFFD0A030u};
    const double w = x1 - x0, h = y1 - y0;
    size_t colour = 0;
    for (auto& b : boxes) {
      // Written as !(w > 0) so that NaN fails as well as zero, which keeps the divisions below
      // from running on such a width or height.
      if (!b || !(w > 0) || !(h > 0)) continue;
      double a, c, d, e;
      b->QueryCoords(&a, &c, &d, &e);
      // Leaves a margin of 4 pixels: across the 200 pixels of width, x0 lands on 4, the middle on
      // 100 and x1 on 196.
      auto px = [&](double x) { return static_cast<win::LONG>(std::lround(4 + (x - x0) / w * (kThumbnailWidth - 8))); };
      // Map y grows upwards and picture y downwards, so this counts from the top edge: y1 lands on
      // 4 and y0 on 4 + 125 = 129.
      auto py = [&](double y) { return static_cast<win::LONG>(std::lround(4 + (y1 - y) / h * (kThumbnailHeight - 8))); };
      // A frame is at least 3 pixels in each direction, so a layer holding a single point still
      // shows: a box with both sides at 100 runs from 100 to 103.
      win::LONG l = px(a), r = std::max(px(d), l + 3), t = py(e), bt = std::max(py(c), t + 3);
      // The counter moves only for boxes that are drawn, so layers without an extent use up no
      // colour; the sixth frame starts again with the first colour.
      win::DWORD col = kColours[colour++ % 5];
      // The frame is four bars 2 pixels thick, top, bottom, left and right, which leaves the
      // inside open to frames drawn earlier.
      pic->FillRect(l, t, r, t + 2, col);
      pic->FillRect(l, bt - 2, r, bt, col);
      pic->FillRect(l, t, l + 2, bt, col);
      pic->FillRect(r - 2, t, r, bt, col);
    }
    *out = pic.Detach();
    return win::S_OK;
  }
};

// ---- locators -----------------------------------------------------------------------------------

class LocatorName final : public ComObject<LocatorName, ILocatorName> {
 public:
  HRESULT put_Path(win::LPCOLESTR path) override {
    if (!path || !*path) return win::E_INVALIDARG;
    docs::Document doc;
    HRESULT hr = docs::LoadDocument(path, &doc);
    // Every load error and every other kind of document give the same E_INVALIDARG. The members
    // are set only after this test, so a failed call keeps the former locator.
    if (win::FAILED(hr) || doc.kind != docs::Kind::Locator) return win::E_INVALIDARG;
    path_ = doc.path;
    name_ = docs::StringMember(doc.json, "name");
    if (name_.empty()) name_ = FileSystemPath(path_).GetBaseName().u16();
    role_ = docs::StringMember(doc.json, "role");
    return win::S_OK;
  }
  HRESULT get_Path(win::BSTR* path) override { return OutText(path_, path); }
  HRESULT get_Name(win::BSTR* name) override { return OutText(name_, name); }
  HRESULT get_Role(win::BSTR* role) override { return OutText(role_, role); }

 private:
  std::u16string path_, name_, role_;
};

// ---- toolboxes ----------------------------------------------------------------------------------

class ToolboxWorkspace final : public ComObject<ToolboxWorkspace, IToolboxWorkspace> {
 public:
  HRESULT CreateToolbox(win::LPCOLESTR folder, win::LPCOLESTR name, win::LONG release, win::BSTR* path) override {
    if (!path) return win::E_POINTER;
    *path = nullptr;
    if (!folder || !*folder || !name || !*name) return win::E_INVALIDARG;
    // Only the file name is repaired; the JSON below stores the name as the caller gave it, so the
    // two can differ.
    String file = RepairFileName(name) + (release < 300 ? u".tbx" : u".ttbx");
    FileSystemPath target(folder);
    target.Append(file.u16());
    Json tb = {{"type", "KestToolbox"}, {"name", docs::U8(name)}, {"tools", Json::array()}};
    HRESULT hr = docs::SaveJson(tb, target.GetPathString().u16(), static_cast<uint32_t>(release));
    if (win::FAILED(hr)) return hr;
    // The path is handed out only once the file has been written; until then it stays null.
    return OutText(target.GetPathString().u16(), path);
  }
};

KEST_HOST_CLASS(CLSID_Metadata, Metadata)
KEST_HOST_CLASS(CLSID_MetadataSynchronizer, MetadataSynchronizer)
KEST_HOST_CLASS(CLSID_ThumbnailMaker, ThumbnailMaker)
KEST_HOST_CLASS(CLSID_LocatorName, LocatorName)
KEST_HOST_CLASS(CLSID_ToolboxWorkspace, ToolboxWorkspace)

}  // namespace
}  // namespace host
