// Golden files: the item files of a project package record and of a mobile map package are
// compared byte for byte with fixed inputs (id, times, locale, package path, portal host, no
// picture or fixed picture bytes). Every XML file passes xmllint; every JSON file passes a
// strict parser that refuses NaN, with an extent of four finite numbers when it has one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/Bundlewright.h"
#include "host/baldrin/Variant.h"
#include "host/objects/Arrays.h"
#include "host/objects/Names.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/picture/Picture.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/ItemKinds.h"
#include "iteminfo/ItemPkinfo.h"
#include "iteminfo/PackageItemInfo.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "tests/support/Pictures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::TempDir;
using kest::test::U16;
using kest::test::kJpeg;
namespace fs = std::filesystem;

// Python's parser accepts NaN and Infinity unless parse_constant refuses them. Booleans are ruled
// out by name because bool is a subclass of int there. An exception ends the script with a nonzero
// exit code, which the caller checks.
const char* kStrictJson = R"PY(
import json, math, sys
def refuse(name):
    raise ValueError("non-finite number " + name)
with open(sys.argv[1], "rb") as f:
    obj = json.loads(f.read().decode("utf-8"), parse_constant=refuse)
if "extent" in obj:
    flat = [v for corner in obj["extent"] for v in corner]
    if len(flat) != 4 or not all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in flat):
        raise ValueError("extent is not four finite numbers")
)PY";

// The last argument 1 replaces values already in the environment, so the settings of the machine
// cannot change the compared bytes. It has to run before anything is written.
void FixedSettings() {
  ::setenv("KEST_LANGUAGE", "en-US", 1);
  ::setenv("KEST_PORTAL_WEB_HOST", "www.kest.example", 1);
}

// The file is byte for byte its golden file; the produced file is named on a mismatch (kept
// with KEST_KEEP_TEST_FILES=1).
void ExpectGolden(const fs::path& produced, const std::string& golden) {
  const fs::path expected = fs::path(KEST_ITEMINFO_GOLDEN_DIR) / golden;
  // A failed ASSERT leaves this helper and not the test, so the remaining files are still
  // compared.
  ASSERT_TRUE(fs::exists(produced)) << produced;
  ASSERT_TRUE(fs::exists(expected)) << expected;
  EXPECT_EQ(kest::test::ReadFile(produced), kest::test::ReadFile(expected))
      << produced << " differs from " << expected;
}

void ExpectWellFormedXml(const fs::path& file) {
  std::string out;
  // The single quotes keep a path with spaces as one argument.
  EXPECT_EQ(kest::test::Run("xmllint --noout '" + file.string() + "'", &out), 0) << file << ": " << out;
}

void ExpectStrictJson(const fs::path& file) {
  const fs::path script = kest::test::ScratchRoot() / "strict_json.py";
  // A script already in the scratch folder is used as it stands, so it is written at most once per
  // folder.
  if (!fs::exists(script)) kest::test::WriteFile(script, kStrictJson);
  std::string out;
  EXPECT_EQ(kest::test::Run("python3 '" + script.string() + "' '" + file.string() + "'", &out), 0) << file << ": " << out;
}

// An empty list gives an array without entries, not a null pointer.
ComPtr<host::IStringArray> Strings(std::initializer_list<const char16_t*> texts) {
  ComPtr<host::IStringArray> array;
  EXPECT_EQ(CoCreate(host::CLSID_StringArray, &array), S_OK);
  for (const char16_t* t : texts) array->Add(t);
  return array;
}

// The envelope comes back without coordinates. One test uses it as the empty extent; the other
// calls PutCoords on it first.
ComPtr<host::IEnvelope> Wgs84Envelope() {
  ComPtr<host::IEnvelope> e;
  EXPECT_EQ(CoCreate(host::CLSID_Envelope, &e), S_OK);
  ComPtr<host::ISpatialReferenceFactory> factory;
  EXPECT_EQ(CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory), S_OK);
  ComPtr<host::ISpatialReference> wgs84;
  factory->CreateSpatialReference(4326, wgs84.put());
  e->putref_SpatialReference(wgs84.get());
  return e;
}

TEST(GoldenItemFiles, ProjectPackageRecord) {
  FixedSettings();
  TempDir dir;
  const fs::path itemFolder = dir / "Stage" / "kestinfo";
  fs::create_directories(itemFolder);

  // The record as the project package builder fills it.
  kest::PackageItemInfo info;
  info.pkinfoPath = host::FileSystemPath(U16(itemFolder / "item.pkinfo"));
  info.itemId = u"3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  info.packagePath = host::FileSystemPath(U16(dir / "out" / "Harbour Plan.ppkx"));
  info.version = 370;
  info.itemType = u"Project Package";
  info.documentTypes = Strings({});  // a project gives no document type
  // item.pkinfo is written from what the record holds at this point: the item information path,
  // keywords and description are set only afterwards, so its golden file does not depend on them.
  ASSERT_EQ(kest::WriteItemPkinfo(info), S_OK);

  info.itemInfoPath = host::FileSystemPath(U16(itemFolder / "iteminfo.xml"));
  info.typeKeywords = Strings({u"Project Package", u"ppkx", u"Project", u"2D", u"Terrix Pro"});
  kest::ItemDescription d;
  d.title = u"Harbour Plan";
  d.summary = u"Harbour plan for the coming years";
  // The ampersand, angle brackets and quotes make the golden file cover escaping too.
  d.description = u"Quays & moorings <north> and \"south\"";
  d.tags = u"harbour,plan";
  d.accessInformation = u"City of Portwell";
  d.licenseInfo = u"Free to use";
  info.SetDescription(d);
  // An empty envelope is no extent: neither the element nor the key.
  ComPtr<host::IEnvelope> empty = Wgs84Envelope();
  // No mirror, kind 1, a map, no JSON object and no version steps: the plainest form, whose
  // version is "1.0".
  ASSERT_EQ(kest::WriteItemInfo(info, empty.get(), false, 1, false, false, nullptr, false, false), S_OK);

  // Checking the form first tells a broken file from one that merely differs from its golden file.
  ExpectWellFormedXml(itemFolder / "item.pkinfo");
  ExpectWellFormedXml(itemFolder / "iteminfo.xml");
  ExpectGolden(itemFolder / "item.pkinfo", "iteminfo_project_item.pkinfo");
  ExpectGolden(itemFolder / "iteminfo.xml", "iteminfo_project_iteminfo.xml");
}

TEST(GoldenItemFiles, MobileMapPackage) {
  FixedSettings();
  TempDir dir;
  const fs::path stage = dir / "Stage";
  fs::create_directories(stage);
  auto* object = new win::atl::ComObject<kest::Bundlewright>();
  // This reference keeps the object alive until the Release below; b is just another name for it
  // and must not be used after that.
  object->AddRef();
  kest::Bundlewright& b = *object;
  b.stageLocation = U16(stage) + u"/";
  b.packagePath = host::FileSystemPath(U16(dir / "out" / "Harbour.mmpk"));
  b.packageId = u"9B2D6C1E-7A44-4F0B-8E3D-2C5A1B0F9E77";
  b.itemType = u"Mobile Map Package";
  b.packageVersion = 370;
  b.lastModifiedTime = u"1700000000";
  b.minScale = 5000000;
  b.maxScale = 1000;
  b.spatialReferenceName = u"WGS 84";
  b.itemDescription.title = u"Harbour";
  b.itemDescription.summary = u"Offline harbour map";
  b.itemDescription.description = u"Quays, moorings and ferry routes";
  // The empty entry between the two commas stays in iteminfo.xml and is dropped from the list in
  // the mirror.
  b.itemDescription.tags = u"harbour,offline,,mobile";
  b.itemDescription.accessInformation = u"Port authority";
  b.itemDescription.licenseInfo = u"Internal use";
  for (const char16_t* path : {u"maps/Harbour.mapx", u"maps/Ferries.mapx"}) {
    ComPtr<host::IDocumentName> name;
    ASSERT_EQ(CoCreate(host::CLSID_DocumentName, &name), S_OK);
    name->put_Path(path);
    b.inputDocuments->Add(name.get());
  }
  ComPtr<host::IEnvelope> extent = Wgs84Envelope();
  // These bounds are exact binary fractions (8.625 is 69 / 8), so their text involves no rounding.
  extent->PutCoords(-8.625, 41.125, -8.5, 41.25);
  b.extent = extent;
  ComPtr<host::IHostPicture> picture;
  ASSERT_EQ(CoCreate(host::CLSID_HostPicture, &picture), S_OK);
  // A one-dimensional byte array with lower bound 0. Access locks it, so SafeArrayUnaccessData has
  // to come before SafeArrayDestroy, which refuses a locked array.
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(kJpeg.size()));
  void* data = nullptr;
  SafeArrayAccessData(bytes, &data);
  std::memcpy(data, kJpeg.data(), kJpeg.size());
  SafeArrayUnaccessData(bytes);
  ASSERT_EQ(picture->SetEncodedBytes(bytes), S_OK);
  // The test made the array and frees it once the picture has been given its bytes. The ASSERT
  // before it would skip this on failure.
  SafeArrayDestroy(bytes);
  b.thumbnailPicture = picture;
  ComPtr<host::IPropertySet> locators;
  ASSERT_EQ(CoCreate(host::CLSID_PropertySet, &locators), S_OK);
  host::Variant streets(u"/locator/Streets/v101/Streets.loc");
  locators->SetProperty(u"Streets", *streets.get());

  // published, with the version step: kind 2, version "3.0".
  ASSERT_EQ(kest::MakeItemInfo(b, false, false, false, false, true, false, false, false, false, true, false, false,
                               false, locators.get(), nullptr),
            S_OK);
  object->Release();

  const fs::path itemFolder = stage / "kestinfo";
  ExpectWellFormedXml(itemFolder / "item.pkinfo");
  ExpectWellFormedXml(itemFolder / "iteminfo.xml");
  // The mirror lies in the stage folder, beside the item folder, and takes its name from the
  // package: Harbour.mmpk gives Harbour.info.
  ExpectStrictJson(stage / "Harbour.info");
  ExpectGolden(itemFolder / "item.pkinfo", "mmpk_item.pkinfo");
  ExpectGolden(itemFolder / "iteminfo.xml", "mmpk_iteminfo.xml");
  ExpectGolden(stage / "Harbour.info", "mmpk_Harbour.info");
  // The picture's JPEG bytes became a PNG thumbnail.
  EXPECT_EQ(kest::test::ReadFile(itemFolder / "thumbnail" / "thumbnail.png").substr(1, 3), "PNG");
}

}  // namespace
