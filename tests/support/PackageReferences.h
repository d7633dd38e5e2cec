#pragma once

// The references that the documents of an unpacked package hold, read through the host's own
// objects: the data source of every layer and table (document objects and their repository), the
// path of every project item and the default toolbox (project documents), and the script of
// every tool (toolbox documents, opened by the toolbox object). Header only: for test programs
// that link the host library.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/documents/Documents.h"
#include "host/gptools/GPTools.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace kest::test {

struct DocumentReference {
  std::string what;             // "data source of Roads", "item CityTools", "default toolbox", ...
  std::filesystem::path path;   // resolved against the document's folder
};

inline std::filesystem::path ResolvedAgainst(const std::filesystem::path& folder, const std::u16string& reference) {
  std::string text = U8(reference);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::filesystem::path p(text);
  return (p.is_absolute() ? p : folder / p).lexically_normal();
}

// Whether path exists and lies at or below root once links are resolved.
inline bool LiesInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  const std::filesystem::path real = std::filesystem::canonical(path, ec), base = std::filesystem::canonical(root, ec);
  if (ec) return false;
  auto r = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r)
    if (r == real.end() || *r != *b) return false;
  return true;
}

// Whether the file is one of the documents ReadDocumentReferences reads.
inline bool IsPackageDocument(const std::filesystem::path& path) {
  const std::string e = path.extension().string();
  return e == ".tprx" || e == ".mapx" || e == ".msd" || e == ".lyrx" || e == ".ttbx" || e == ".tbx";
}

// The references of one document; false when the host's objects do not open it.
inline bool ReadDocumentReferences(const std::filesystem::path& document, std::vector<DocumentReference>* out) {
  const std::filesystem::path folder = document.parent_path();
  const std::string extension = document.extension().string();
  if (extension == ".ttbx" || extension == ".tbx") {
    win::ComPtr<host::IGPToolbox> toolbox;
    if (win::CoCreate(host::CLSID_GPToolbox, &toolbox) != win::S_OK) return false;
    if (toolbox->put_PathName(U16(document).c_str()) != win::S_OK) return false;
    // The toolbox object names its tools; where their scripts lie, only the document says.
    nlohmann::json json = nlohmann::json::parse(ReadFile(document), nullptr, false);
    for (const auto& tool : json.value("tools", nlohmann::json::array())) {
      if (!tool.contains("script") || !tool["script"].contains("path")) continue;
      out->push_back({"script of " + tool.value("name", std::string()),
                      ResolvedAgainst(folder, U16(tool["script"]["path"].get<std::string>()))});
    }
    return true;
  }
  win::ComPtr<host::IHostDocument> doc;
  if (win::CoCreate(host::CLSID_HostDocument, &doc) != win::S_OK) return false;
  if (doc->Open(U16(document).c_str(), host::kDocumentOpenRead) != win::S_OK) return false;
  if (auto maps = doc.As<host::IMapDocument>()) {
    win::ComPtr<host::ICIMRepository2> repository;
    if (maps->get_Repository(repository.put()) != win::S_OK) return false;
    for (win::LONG type : {host::kCIMLayerDefinition, host::kCIMTableDefinition}) {
      win::ComPtr<host::IArray> definitions;
      if (repository->GetDefinitions(type, definitions.put()) != win::S_OK) return false;
      win::LONG n = 0;
      definitions->get_Count(&n);
      for (win::LONG i = 0; i < n; ++i) {
        win::ComPtr<win::IUnknown> element;
        definitions->get_Element(i, element.put());
        auto definition = element.As<host::ICIMDefinition>();
        host::BString name, path;
        definition->get_Name(name.put());
        if (definition->GetDataSourceFullPath(path.put()) != win::S_OK || path.IsEmpty()) continue;
        out->push_back({"data source of " + U8(std::u16string(name.view())), ResolvedAgainst(folder, std::u16string(path.view()))});
      }
    }
  }
  if (auto project = doc.As<host::IProjectDocument>()) {
    win::ComPtr<host::IArray> items;
    if (project->GetItems(items.put()) != win::S_OK) return false;
    win::LONG n = 0;
    items->get_Count(&n);
    for (win::LONG i = 0; i < n; ++i) {
      win::ComPtr<win::IUnknown> element;
      items->get_Element(i, element.put());
      auto item = element.As<host::IProjectItem>();
      host::BString name, path;
      item->get_Name(name.put());
      item->get_Path(path.put());
      if (!path.IsEmpty())
        out->push_back({"item " + U8(std::u16string(name.view())), ResolvedAgainst(folder, std::u16string(path.view()))});
    }
    host::BString toolbox;
    if (project->get_DefaultToolbox(toolbox.put()) == win::S_OK)
      out->push_back({"default toolbox", ResolvedAgainst(folder, std::u16string(toolbox.view()))});
  }
  doc->Close();
  return true;
}

}  // namespace kest::test
