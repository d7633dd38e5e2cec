#include "host/gptools/GPTools.h"

#include <string>
#include <vector>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/Names.h"
#include "host/objects/detail/Util.h"
#include "host/objects/json/Members.h"
#include "host/plotvane/detail/DocumentJson.h"
#include "platform/fileapi.h"

namespace host {
namespace {

using win::HRESULT;

class GPToolbox final : public ComObject<GPToolbox, IGPToolbox, IDocumentName> {
 public:
  HRESULT put_PathName(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("GPToolbox.put_PathName");
    if (!path || !*path) return win::E_INVALIDARG;
    docs::Document doc;
    HRESULT hr = docs::LoadDocument(path, &doc);
    if (hr == win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)) return hr;
    if (win::FAILED(hr) || doc.kind != docs::Kind::Toolbox || !doc.json.is_object()) return win::E_INVALIDARG;
    std::vector<std::u16string> tools;
    auto list = doc.json.find("tools");
    if (list != doc.json.end() && list->is_array())
      for (const docs::Json& tool : *list)
        if (tool.is_object()) tools.push_back(docs::StringMember(tool, "name"));
    path_ = doc.path;
    name_ = docs::StringMember(doc.json, "name");
    if (name_.empty()) name_ = FileSystemPath(path_).GetBaseName().u16();
    tools_ = std::move(tools);
    return win::S_OK;
  }
  HRESULT get_PathName(win::BSTR* path) override { return detail::OutBstr(path_, path); }
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(name_, name); }
  HRESULT get_ToolCount(win::LONG* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<win::LONG>(tools_.size());
    return win::S_OK;
  }
  HRESULT GetToolName(win::LONG index, win::BSTR* name) override {
    if (!name) return win::E_POINTER;
    *name = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= tools_.size()) return win::DISP_E_BADINDEX;
    return detail::OutBstr(tools_[static_cast<size_t>(index)], name);
  }

  // IDocumentName: the toolbox file.
  HRESULT put_Path(win::LPCOLESTR path) override { return put_PathName(path); }
  HRESULT get_Path(win::BSTR* path) override { return get_PathName(path); }

 private:
  std::u16string path_, name_;
  std::vector<std::u16string> tools_;
};

// A relative reference that stays inside its folder: no root, drive or empty, "." or ".." part.
bool IsInsideReference(const std::u16string& ref) {
  if (ref.empty() || docs::IsAbsoluteReference(ref) || FileSystemPath::IsSeparator(ref[0])) return false;
  size_t start = 0;
  while (start <= ref.size()) {
    size_t end = start;
    while (end < ref.size() && !FileSystemPath::IsSeparator(ref[end])) ++end;
    std::u16string part = ref.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    if (end == ref.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

HRESULT ModelDefinition::ListModelFiles(const char16_t* emdPath, IStringArray** files) {
  if (!files) return win::E_POINTER;
  *files = nullptr;
  KEST_HOST_HOOK("ModelDefinition.ListModelFiles");
  const std::u16string path = detail::Text(emdPath);
  if (path.empty() || win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES ||
      (win::GetFileAttributesW(path.c_str()) & win::FILE_ATTRIBUTE_DIRECTORY))
    return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  std::vector<uint8_t> bytes;
  HRESULT hr = detail::ReadWholeFile(path, &bytes);
  if (win::FAILED(hr)) return hr;
  const HRESULT invalid = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  docs::Json json = docs::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!json.is_object() || host::MemberOr(json, "type", std::string()) != "KestModel") return invalid;
  std::vector<std::u16string> names;
  auto list = json.find("files");
  if (list != json.end()) {
    if (!list->is_array()) return invalid;
    for (const docs::Json& entry : *list) {
      if (!entry.is_object()) return invalid;
      std::u16string ref = docs::StringMember(entry, "path");
      if (!IsInsideReference(ref)) return invalid;
      names.push_back(std::move(ref));
    }
  }
  win::ComPtr<IStringArray> out;
  hr = QvCreateInstance(CLSID_StringArray, &out);
  if (win::FAILED(hr)) return hr;
  if (!out) return win::E_FAIL;
  const std::u16string full = docs::IsAbsoluteReference(path)
                                  ? docs::ResolveReference(u"/", path)
                                  : docs::ResolveReference(CurrentDirectory::Get().u16(), path);
  if (win::FAILED(hr = out->Add(full.c_str()))) return hr;
  for (const std::u16string& name : names)
    if (win::FAILED(hr = out->Add(name.c_str()))) return hr;
  *files = out.Detach();
  return win::S_OK;
}

KEST_HOST_CLASS(CLSID_GPToolbox, GPToolbox)

}  // namespace host
