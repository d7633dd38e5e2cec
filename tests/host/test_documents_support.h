/*
 * Small helpers that let tests compare whole results at once: string arrays become vectors, a
 * folder tree becomes a map from relative path to content, and a JSON document yields its texts as
 * a flat list. JSON is held as ordered_json, so keys keep their file order when a test reads a
 * document, changes it and writes it back. CopySample reads from the folder named by
 * KEST_SAMPLES_DIR and gives a test a copy of its own to alter.
 */
#pragma once

// Helpers shared by the document, consolidation and sharing-service tests.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace kest::test {

using Json = nlohmann::ordered_json;

inline std::filesystem::path SamplesDir() { return std::filesystem::path(KEST_SAMPLES_DIR); }

inline Json ReadJson(const std::filesystem::path& path) { return Json::parse(ReadFile(path)); }
inline void WriteJson(const std::filesystem::path& path, const Json& json) {
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, json.dump(2));
}

inline std::vector<std::u16string> Texts(host::IStringArray* list) {
  std::vector<std::u16string> out;
  win::LONG n = 0;
  // A null list or a failed count gives an empty vector, which a caller cannot tell from an empty
  // list.
  if (!list || list->get_Count(&n) != win::S_OK) return out;
  for (win::LONG i = 0; i < n; ++i) {
    host::BString t;
    list->get_Element(i, t.put());
    out.emplace_back(t.view());
  }
  return out;
}

inline win::ComPtr<host::IStringArray> StringArray(std::initializer_list<std::u16string> items) {
  win::ComPtr<host::IStringArray> a;
  win::CoCreate(host::CLSID_StringArray, &a);
  for (const auto& i : items) a->Add(i.c_str());
  return a;
}

// Every file below root (relative path -> content), leaving out the folder `skip` when given.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root,
                                                   const std::filesystem::path& skip = {}) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    // Paths are compared as spelled, so skip must be built from the same root, as in root / "out".
    // Without disable_recursion_pending, continue would pass over the folder entry but still walk
    // into it.
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[std::filesystem::relative(it->path(), root).string()] = ReadFile(it->path());
  }
  return out;
}

// Every text value in a JSON document.
inline void CollectStrings(const Json& j, std::vector<std::string>* out) {
  if (j.is_string()) out->push_back(j.get<std::string>());
  // Iterating an object yields its values, so keys are not collected.
  if (j.is_array() || j.is_object())
    for (const auto& e : j) CollectStrings(e, out);
}

// Copies the sample (both folders) into dir, so that a test may change it.
inline void CopySample(const std::filesystem::path& dir) {
  std::filesystem::copy(SamplesDir() / "City", dir / "City", std::filesystem::copy_options::recursive);
  std::filesystem::copy(SamplesDir() / "data", dir / "data", std::filesystem::copy_options::recursive);
}

}  // namespace kest::test
