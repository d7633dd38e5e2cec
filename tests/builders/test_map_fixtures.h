#pragma once

// Small fixtures shared by the map package, staging, thumbnail and service-definition tests:
// map documents and map service documents written at run time, pictures compared by their
// bytes, and item-file texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/objects/Arrays.h"
#include "host/objects/Names.h"
#include "host/objects/picture/Picture.h"
#include "platform/com.h"
#include "tests/builders/BuildersTestSupport.h"

namespace kest::builders_test {

inline std::string JsonTexts(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// A document of one map named name whose top-level layers are the URIs of layers, defined by
// definitions (a JSON array text); type "KestMap" for a ".mapx", "KestMapService" for a ".msd".
inline void WriteMapDocument(const fs::path& path, const std::string& type, const std::string& name,
                             const std::vector<std::string>& layers, const std::string& definitions,
                             const std::string& metadata = "{}") {
  WriteText(path, "{\"type\": \"" + type + "\", \"metadata\": " + metadata +
                      ", \"maps\": [{\"uri\": \"kest:map/m\", \"name\": \"" + name +
                      "\", \"viewingMode\": \"map\", \"spatialReference\": 4326, \"layers\": " + JsonTexts(layers) +
                      "}], \"definitions\": " + definitions + "}");
}
inline void WriteMap(const fs::path& path, const std::string& name, const std::vector<std::string>& layers,
                     const std::string& definitions, const std::string& metadata = "{}") {
  WriteMapDocument(path, "KestMap", name, layers, definitions, metadata);
}
inline void WriteMapService(const fs::path& path, const std::string& name, const std::vector<std::string>& layers,
                            const std::string& definitions) {
  WriteMapDocument(path, "KestMapService", name, layers, definitions);
}

// A host name object holding path, as the packaging object keeps its inputs.
inline win::ComPtr<host::IDocumentName> DocumentName(const fs::path& path) {
  win::ComPtr<host::IDocumentName> name;
  EXPECT_EQ(win::CoCreate(host::CLSID_DocumentName, &name), win::S_OK);
  name->put_Path(U16(path).c_str());
  return name;
}

inline void SetInputs(Bundlewright& b, const std::vector<fs::path>& paths) {
  b.inputDocuments->RemoveAll();
  for (const fs::path& p : paths) b.inputDocuments->Add(DocumentName(p).get());
}

// The encoded bytes of a picture ("" without one).
inline std::string PictureBytes(host::IHostPicture* picture) {
  if (!picture) return "";
  win::SAFEARRAY* bytes = nullptr;
  if (win::FAILED(picture->GetEncodedBytes(&bytes)) || !bytes) return "";
  win::LONG upper = -1;
  win::SafeArrayGetUBound(bytes, 1, &upper);
  void* data = nullptr;
  std::string out;
  if (win::SUCCEEDED(win::SafeArrayAccessData(bytes, &data))) {
    out.assign(static_cast<const char*>(data), static_cast<size_t>(upper + 1));
    win::SafeArrayUnaccessData(bytes);
  }
  win::SafeArrayDestroy(bytes);
  return out;
}

inline win::ComPtr<host::IHostPicture> NewPicture(win::LONG width, win::LONG height, win::DWORD argb) {
  win::ComPtr<host::IHostPicture> picture;
  EXPECT_EQ(win::CoCreate(host::CLSID_HostPicture, &picture), win::S_OK);
  picture->Create(width, height, argb);
  return picture;
}

// The text of the first element of that name in an item file ("" when it has none).
inline std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// Every "typekeyword" of an iteminfo.xml, in order.
inline std::vector<std::string> TypeKeywords(const std::string& xml) {
  std::vector<std::string> out;
  const std::string open = "<typekeyword>", close = "</typekeyword>";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    at += open.size();
    out.push_back(xml.substr(at, xml.find(close, at) - at));
  }
  return out;
}

}  // namespace kest::builders_test
