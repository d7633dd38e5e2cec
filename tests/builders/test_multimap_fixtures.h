#pragma once

// Fixtures of the several-maps package tests: a private copy of the sample with a second map
// beside the sample's, the maps handed over as a host string array, the builder's entries in a
// sharing job's log, and the stage geodatabases read back with SQLite (python3, the independent
// reader).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "builders/MultiMapPackage.h"
#include "host/geodatabase/Networks.h"
#include "host/locators/Locators.h"
#include "host/objects/GPMessages.h"
#include "host/objects/geometry/Geometry.h"
#include "host/opwick/ConsolidateProjectClass.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/testhooks.h"
#include "tests/builders/BuildersTestSupport.h"
#include "tests/builders/test_map_fixtures.h"
#include "tests/support/TestEnv.h"

namespace kest::builders_test {

using Json = nlohmann::json;

inline fs::path TempFolder() { return fs::path(test::U8(win::TempFolder())); }

// A map document of one map; layers are definitions (JSON objects), listed top-level in order.
inline void WriteMapJson(const fs::path& path, const std::string& name, const Json& definitions,
                         const std::string& viewingMode = "map", const Json& metadata = Json::object(),
                         std::optional<int> spatialReference = 4326) {
  Json layers = Json::array(), tables = Json::array();
  for (const Json& d : definitions) (d.value("type", "layer") == "table" ? tables : layers).push_back(d["uri"]);
  Json map = {{"uri", "kest:map/" + name}, {"name", name}, {"viewingMode", viewingMode}, {"layers", layers},
              {"tables", tables}, {"metadata", metadata}};
  if (spatialReference) map["spatialReference"] = *spatialReference;
  WriteText(path, Json{{"type", "KestMap"}, {"metadata", metadata}, {"maps", Json::array({map})},
                       {"definitions", definitions}}
                      .dump(2));
}

inline Json Metadata(const std::string& summary) {
  return Json{{"dataIdInfo/idPurp", summary}, {"dataIdInfo/idAbs", "About " + summary},
              {"dataIdInfo/searchKeys", "parks"}};
}

inline Json Layer(const std::string& name, const std::string& path, const std::string& dataset = "",
                  const std::string& kind = "feature") {
  Json source = {{"path", path}};
  if (!dataset.empty()) source["dataset"] = dataset;
  return Json{{"uri", "kest:layer/" + name}, {"type", "layer"}, {"kind", kind}, {"name", name},
              {"dataSource", source}, {"spatialReference", 4326},
              {"extent", {{"xmin", 8.53}, {"ymin", 47.36}, {"xmax", 8.54}, {"ymax", 47.37}}}};
}

// The maps as the host hands them over.
inline win::ComPtr<host::IStringArray> MapList(const std::vector<fs::path>& paths) {
  win::ComPtr<host::IStringArray> list;
  EXPECT_EQ(win::CoCreate(host::CLSID_StringArray, &list), win::S_OK);
  for (const fs::path& p : paths) list->Add(p.empty() ? u"" : U16(p).c_str());
  return list;
}

// What SQLite says to a statement on a database file: the rows as JSON arrays (a change is
// kept).
inline Json QueryDatabase(const fs::path& database, const std::string& sql) {
  const std::string script = "import json,sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                             "r=[list(r) for r in c.execute(sys.argv[2])]; c.commit(); print(json.dumps(r))";
  std::string output;
  if (test::Run("python3 -c " + Quote(fs::path(script)) + " " + Quote(database) + " " + Quote(fs::path(sql)), &output) != 0)
    return Json();
  return Json::parse(output, nullptr, false);
}

// The several-maps builder with two maps of a private copy of the sample: the sample's
// "Downtown" and "Parks" (the sample's parks and roads, metadata of its own) beside it.
class MultiMapTest : public testing::Test {
 protected:
  MultiMapTest() {
    CopySample(in.path());
    downtown = in / "City" / "Downtown.mapx";
    parks = in / "City" / "Parks.mapx";
    WriteMapJson(parks, "Parks", Json::array({Layer("Parks", "../data/parks.csv"), Layer("Roads", "../data/roads.geojson")}),
                 "map", Metadata("Green spaces of the old town."));
  }
  void SetUp() override {
    test::UseFreshRegistry();
    host::ClearRecordedConsolidations();
    host::ClearRecordedLocatorPreparations();
    host::ClearRecordedNetworkPreparations();
    host::ClearRaisedGPMessages();
    host::ClearListedGPMessages();
    host::ClearRecordedGeometryAdjustments();
  }
  void TearDown() override {
    win::hooks::ResetAll();
    host::SetMapCapabilities(std::nullopt);
  }

  win::HRESULT Package(Object& object, const std::vector<fs::path>& maps, const fs::path& target,
                       host::IPropertySet* options, host::ITrackCancel* tracker = nullptr) {
    return object.Interface()->PackageMaps(MapList(maps).get(), B(target).get(), options, tracker);
  }
  win::HRESULT Package(host::IPropertySet* options, host::ITrackCancel* tracker = nullptr) {
    return Package(b, {downtown, parks}, package, options, tracker);
  }

  // The options of a mobile map package (zip, with the mobile definitions when vectorData is 3).
  win::ComPtr<host::IPropertySet> MobileOptions(int32_t vectorData = 1) {
    auto o = NewOptions();
    SetBool(o.get(), u"PackageForMobile", win::VARIANT_TRUE);
    SetInt(o.get(), u"VectorData", vectorData);
    return o;
  }

  void JoinSharingJob(host::IPropertySet* options) {
    WriteText(job / "SharingInfo.json", R"({"jobId": "job-5"})");
    SetText(options, u"CallingModule", u"SharingService");
    SetText(options, u"SharingFolder", U16(job.path()));
  }
  // The builder's own entries: (code or message, status, flag).
  std::vector<std::tuple<std::string, int, bool>> SharingEntries() {
    std::vector<std::tuple<std::string, int, bool>> out;
    std::string log = test::ReadFile(job / "SharingLog.txt");
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      Json entry = Json::parse(log.substr(start, end - start));
      if (entry["source"] == "Bundlewright::PackageMaps()") {
        EXPECT_EQ(entry["type"], 1);
        out.emplace_back(entry.contains("code") ? std::to_string(entry["code"].get<int>()) : entry["message"].get<std::string>(),
                         entry["status"].get<int>(), entry["flag"].get<bool>());
      }
      start = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }

  host::ConsolidationCall OnlyConsolidation() {
    std::vector<host::ConsolidationCall> maps;
    for (const auto& c : host::RecordedConsolidations())
      if (c.method == u"ConsolidateMaps") maps.push_back(c);
    EXPECT_EQ(maps.size(), 1u);
    return maps.empty() ? host::ConsolidationCall() : maps[0];
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(EntriesOf(out.path()).empty()) << testing::PrintToString(EntriesOf(out.path()));
    EXPECT_EQ(EntriesOf(TempFolder()), tempBefore);
  }

  test::TempDir in, out, x, job;
  fs::path downtown, parks;
  fs::path package = out / "Town.mpkx";
  Object b;
  Tracker t;
  std::set<std::string> tempBefore = EntriesOf(TempFolder());
};

}  // namespace kest::builders_test
