// The item information writer: iteminfo.xml, its JSON mirror and the caller's JSON object. The
// files are read back by independent parsers (xmllint, python's XML and strict JSON parsers).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/com/Object.h"
#include "host/objects/Arrays.h"
#include "host/objects/Hooks.h"
#include "host/objects/Names.h"
#include "host/objects/PropertySet.h"
#include "host/objects/geometry/Geometry.h"
#include "host/objects/json/JSON.h"
#include "host/objects/picture/Picture.h"
#include "host/objects/xml/XMLDOM.h"
#include "host/objects/xml/XMLWriter.h"
#include "host/plotvane/CIM.h"
#include "iteminfo/ItemInfo.h"
#include "iteminfo/PackageItemInfo.h"
#include "platform/com.h"
#include "platform/testhooks.h"
#include "tests/support/Pictures.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using json = nlohmann::json;
using kest::test::PictureOfBytes;
using kest::test::SolidPicture;
using kest::test::TempDir;
using kest::test::U16;
namespace fs = std::filesystem;

// ---- readers ----------------------------------------------------------------------------------

// The strict JSON check of python (NaN and infinities refused; an extent of four finite numbers),
// for the cases that are about what may reach a file; the other tests read with nlohmann's
// parser, which refuses them as well.
const char* kChecker = R"PY(
import json, math, sys
def refuse(name):
    raise ValueError("non-finite number " + name)
with open(sys.argv[1], "rb") as f:
    obj = json.loads(f.read().decode("utf-8"), parse_constant=refuse)
if "extent" in obj:
    flat = [v for corner in obj["extent"] for v in corner]
    if len(flat) != 4 or not all(isinstance(v, (int, float)) and math.isfinite(v) for v in flat):
        raise ValueError("extent is not four finite numbers")
)PY";

// The static initialiser writes the script on the first call and later calls reuse the path. A
// script left by an earlier run is overwritten.
void ExpectStrictJson(const fs::path& file) {
  static fs::path script = [] {
    fs::path p = kest::test::ScratchRoot() / "check_json.py";
    kest::test::WriteFile(p, kChecker);
    return p;
  }();
  std::string out;
  EXPECT_EQ(kest::test::Run("python3 '" + script.string() + "' '" + file.string() + "'", &out), 0) << out;
}

void ExpectWellFormedXml(const fs::path& file) {
  std::string out;
  EXPECT_EQ(kest::test::Run("xmllint --noout '" + file.string() + "'", &out), 0) << out;
}

// With exceptions turned off, text that does not parse gives a discarded value instead of a parse
// error thrown from here.
json ReadJson(const fs::path& file) { return json::parse(kest::test::ReadFile(file), nullptr, false); }

// An element as {"tag", "text" (leaves only), "children"}.
json NodeTree(host::IXMLDOMNode* node) {
  // The tree is built depth first with children in document order, so tests can check the position
  // of an element as well as its presence.
  json out;
  BSTR name = nullptr;
  node->get_nodeName(&name);
  // nodeName hands over a string that the caller frees. Null is read as empty text, and
  // SysFreeString accepts null.
  out["tag"] = kest::test::U8(name ? name : u"");
  SysFreeString(name);
  out["children"] = json::array();
  ComPtr<host::IXMLDOMNode> child;
  node->get_firstChild(child.put());
  bool leaf = true;
  while (child) {
    LONG type = 0;
    child->get_nodeType(&type);
    // Text nodes between elements are passed over, so indentation does not show up as children.
    // One element child is enough to make the node no leaf.
    if (type == host::NODE_ELEMENT) {
      leaf = false;
      out["children"].push_back(NodeTree(child.get()));
    }
    // The sibling goes into its own pointer first, because child has to stay alive while it is
    // being asked for it.
    ComPtr<host::IXMLDOMNode> next;
    child->get_nextSibling(next.put());
    child = next;
  }
  BSTR text = nullptr;
  // The text of an inner node would be that of all its descendants run together, so only leaves
  // are asked.
  if (leaf) node->get_text(&text);
  out["text"] = kest::test::U8(text ? text : u"");
  SysFreeString(text);
  return out;
}

// The XML file's root as a tree (null when it does not load).
json ReadXml(const fs::path& file) {
  ComPtr<host::IXMLDOMDocument> document;
  EXPECT_EQ(CoCreate(host::CLSID_DOMDocument, &document), S_OK);
  VARIANT source;
  source.vt = VT_BSTR;
  // The variant owns this string, and VariantClear below frees it; a separate SysFreeString would
  // free it twice.
  source.bstrVal = SysAllocString(U16(file).c_str());
  VARIANT_BOOL loaded = VARIANT_FALSE;
  document->load(source, &loaded);
  VariantClear(&source);
  ComPtr<host::IXMLDOMElement> root;
  // Success is reported in the flag, so a file that does not parse is recognised by it. The
  // failure is recorded and a null value returned, which lets the test go on to its own checks.
  if (loaded != VARIANT_TRUE || document->get_documentElement(root.put()) != S_OK) {
    ADD_FAILURE() << file << " does not load";
    return json();
  }
  return NodeTree(root.get());
}

std::vector<std::string> ChildTags(const json& node) {
  std::vector<std::string> tags;
  for (const auto& c : node["children"]) tags.push_back(c["tag"]);
  return tags;
}

// The pointer leads into the given tree, so the tree has to outlive it. Tests that read through it
// keep the ReadXml result in a variable; a temporary will do only for a null check in the same
// statement. With repeated tags the first one is returned.
const json* Child(const json& node, const std::string& tag) {
  for (const auto& c : node["children"])
    if (c["tag"] == tag) return &c;
  return nullptr;
}

std::string ChildText(const json& node, const std::string& tag) {
  const json* c = Child(node, tag);
  // An absent element reads as "<missing>" and an empty one as "", so a test that expects empty
  // text also proves that the element is there.
  return c ? c->at("text").get<std::string>() : std::string("<missing>");
}

// ---- fixtures ---------------------------------------------------------------------------------

// A stage with its item folder, and a record pointing into it.
struct Stage {
  // The order of these members matters: stage is built from dir and itemFolder from stage, and
  // members are initialised in the order they are declared.
  TempDir dir;
  fs::path stage = dir / "Stage";
  fs::path itemFolder = stage / "kestinfo";
  // Creates both levels at once. The thumbnail folder is not made here, so a test can tell whether
  // the writer made it.
  Stage() { fs::create_directories(itemFolder); }
  fs::path ItemInfo() const { return itemFolder / "iteminfo.xml"; }
  fs::path Thumbnail() const { return itemFolder / "thumbnail" / "thumbnail.png"; }
  // base is the package's file name without its extension, so City.mmpk is mirrored in City.info.
  fs::path Mirror(const std::string& base) const { return stage / (base + ".info"); }

  // Sets the three fields the writer cannot do without: id, package path and item information
  // path. The package itself is not created, nor is its "out" folder; the tests look for its name
  // alone.
  void Fill(kest::PackageItemInfo& info, const std::string& packageName = "City.mmpk") const {
    info.itemId = u"5C3E1A2B-9D4F-4E6A-8B7C-0D1E2F3A4B5C";
    info.packagePath = host::FileSystemPath(U16(dir / "out" / packageName));
    info.itemInfoPath = host::FileSystemPath(U16(ItemInfo()));
  }
};

// The defaults are the common case: no extent, with a mirror, kind 1, a map, no JSON object and no
// version steps. Tests about the other flags call WriteItemInfo directly.
HRESULT Write(kest::PackageItemInfo& info, host::IEnvelope* extent = nullptr, bool mirror = true,
              kest::ItemInformationKind kind = 1, bool scene = false) {
  return kest::WriteItemInfo(info, extent, mirror, kind, scene, false, nullptr, false, false);
}

// A NaN xmin asks for an empty envelope: PutCoords is skipped, the other bounds are ignored and
// the spatial reference is still set.
ComPtr<host::IEnvelope> Envelope(LONG code, double xmin, double ymin, double xmax, double ymax) {
  ComPtr<host::ISpatialReferenceFactory> factory;
  EXPECT_EQ(CoCreate(host::CLSID_SpatialReferenceEnvironment, &factory), S_OK);
  ComPtr<host::ISpatialReference> reference;
  EXPECT_EQ(factory->CreateSpatialReference(code, reference.put()), S_OK);
  ComPtr<host::IEnvelope> e;
  EXPECT_EQ(CoCreate(host::CLSID_Envelope, &e), S_OK);
  if (!std::isnan(xmin)) e->PutCoords(xmin, ymin, xmax, ymax);
  e->putref_SpatialReference(reference.get());
  return e;
}

ComPtr<host::IStringArray> Strings(std::initializer_list<const char16_t*> texts) {
  ComPtr<host::IStringArray> array;
  EXPECT_EQ(CoCreate(host::CLSID_StringArray, &array), S_OK);
  for (const char16_t* t : texts) array->Add(t);
  return array;
}

// A layer whose dataset view has an extent.
class FakeLayer final : public host::ComObject<FakeLayer, host::IMELayer, host::IGeoDataset> {
 public:
  // The extent must not be null, since get_Extent copies it without looking. For a layer that has
  // nothing to show, pass an empty envelope.
  explicit FakeLayer(ComPtr<host::IEnvelope> extent) : extent_(std::move(extent)) {}
  HRESULT GetDefinition(host::ICIMDefinition** d) override {
    *d = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_Extent(host::IEnvelope** extent) override {
    ComPtr<host::IClone> copy;
    // The caller gets its own copy, so changing it leaves the layer's extent as it was.
    extent_.As<host::IClone>()->Clone(copy.put());
    *extent = copy.As<host::IEnvelope>().Detach();
    return S_OK;
  }
  HRESULT get_SpatialReference(host::ISpatialReference** r) override {
    *r = nullptr;
    // The layer names no reference of its own, so the code that places its extent has the
    // envelope's reference to go by.
    return S_FALSE;
  }

 private:
  ComPtr<host::IEnvelope> extent_;
};

// ---- tests ------------------------------------------------------------------------------------

TEST(ItemInfoVersion, FollowsTheKindAndTheFlagsInBothFiles) {
  // For maps, kind 2 starts at "2.2", the step raises it to "3.0" and both steps to "4.0", while
  // pointOne overrides them with "3.1". Kind 1 stays at "1.0" even with the step. For scenes it is
  // kind 1 that follows the flags ("1.0", "2.0", "3.0", or "1.1" with pointOne), and kind 2 gives
  // "2.0" with or without the steps. Kinds outside the known range, such as 0 and 7, fall back to
  // "1.0".
  struct Case {
    int kind;
    bool scene, pointOne, step, stepTwo;
    const char* expected;
  } cases[] = {
      {1, false, false, false, false, "1.0"}, {2, false, false, false, false, "2.2"},
      {2, false, false, true, false, "3.0"},  {2, false, false, true, true, "4.0"},
      {2, false, true, false, false, "3.1"},  {2, false, true, true, true, "3.1"},
      {3, false, false, false, false, "3.0"}, {3, false, false, true, true, "3.0"},
      {4, false, false, false, false, "2.3"}, {5, false, false, false, false, "4.0"},
      {6, false, false, false, false, "1.0"}, {7, false, false, false, false, "1.0"},
      {0, false, false, false, false, "1.0"}, {1, false, false, true, false, "1.0"},
      {1, true, false, false, false, "1.0"},  {1, true, false, true, false, "2.0"},
      {1, true, false, true, true, "3.0"},    {2, true, false, false, false, "2.0"},
      {2, true, false, true, true, "2.0"},    {1, true, true, false, false, "1.1"},
      {1, true, true, true, false, "1.1"},    {6, true, false, false, false, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.scene ? " scene" : " map") << " pointOne "
                                    << c.pointOne << " step " << c.step << " stepTwo " << c.stepTwo);
    // The function is checked by itself first, so a mismatch in the rule can be told from one in
    // writing the files.
    EXPECT_EQ(kest::ItemInformationVersion(c.kind, c.scene, c.pointOne, c.step, c.stepTwo).ToUtf8(), c.expected);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    // This passes the flags in the writer's own order, where the JSON object stands between
    // pointOne and the two steps.
    ASSERT_EQ(kest::WriteItemInfo(info, nullptr, true, c.kind, c.scene, c.pointOne, nullptr, c.step, c.stepTwo), S_OK);
    EXPECT_EQ(ChildText(ReadXml(s.ItemInfo()), "version"), c.expected);
    // In the mirror the version is a string, so "3.0" keeps its zero. The caller's JSON object
    // holds a number instead.
    EXPECT_EQ(ReadJson(s.Mirror("City"))["version"], c.expected);
  }
}

TEST(ItemInfo, TitleFallsBackToTheMetadataTitleThenThePackageName) {
  // An empty title counts as missing. Each row removes one more source, and the last leaves the
  // name of Harbour.mmpk without its extension.
  struct Case {
    const char16_t* title;
    const char16_t* metadataTitle;
    const char* expected;
  } cases[] = {{u"Portal title", u"Metadata title", "Portal title"},
               {u"", u"Metadata title", "Metadata title"},
               {u"", u"", "Harbour"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info, "Harbour.mmpk");
    info.title = c.title;
    info.description.title = c.metadataTitle;
    ASSERT_EQ(Write(info), S_OK);
    EXPECT_EQ(ChildText(ReadXml(s.ItemInfo()), "title"), c.expected);
    EXPECT_EQ(ReadJson(s.Mirror("Harbour"))["title"], c.expected);
  }
}

TEST(ItemInfo, TagsStayAsTheyAreInXmlAndAreSplitInTheMirror) {
  // The mirror splits at commas and drops empty pieces but does not trim, so "a, b" gives "a" and
  // " b" with its space.
  struct Case {
    const char16_t* tags;
    const char* xml;
    std::vector<std::string> mirror;
  } cases[] = {{u"a,,b", "a,,b", {"a", "b"}}, {u"", "", {}}, {u",x,", ",x,", {"x"}}, {u"a, b", "a, b", {"a", " b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    info.description.tags = c.tags;
    ASSERT_EQ(Write(info), S_OK);
    EXPECT_EQ(ChildText(ReadXml(s.ItemInfo()), "tags"), c.xml);
    // An empty vector becomes an empty JSON array, so the row without tags still requires the key
    // to be there with [].
    EXPECT_EQ(ReadJson(s.Mirror("City"))["tags"], json(c.mirror));
  }
}

TEST(ItemInfo, TheModifiedTimeIsTextInXmlAndMillisecondsInTheMirror) {
  // The mirror takes the leading whole number as seconds and multiplies it by 1000: "12abc" gives
  // 12 and so 12000, while "abc" has no digits and gives 0. A number too long for 64 bits is held
  // at the largest signed value before the multiplication, which is done in floating point and so
  // does not wrap.
  struct Case {
    const char16_t* time;
    const char* text;
    double milliseconds;
  } cases[] = {
      {u"1700000000", "1700000000", 1700000000000.0},
      {u"", "", 0},
      {u"2200000000", "2200000000", 2200000000000.0},  // past 2038: no 32-bit overflow
      {u"12abc", "12abc", 12000},
      {u"abc", "abc", 0},
      {u"-5", "-5", -5000},
      {u"99999999999999999999999", "99999999999999999999999", 9223372036854775807.0 * 1000.0},  // held at the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    info.modifiedTime = c.time;
    ASSERT_EQ(Write(info), S_OK);
    json xml = ReadXml(s.ItemInfo());
    EXPECT_EQ(ChildText(xml, "created"), c.text);
    EXPECT_EQ(ChildText(xml, "modified"), c.text);
    EXPECT_EQ(ChildText(xml, "datalastModifiedTime"), c.text);
    json mirror = ReadJson(s.Mirror("City"));
    // The values are compared for equality, as the same product in double is expected on both
    // sides.
    EXPECT_EQ(mirror["created"].get<double>(), c.milliseconds);
    EXPECT_EQ(mirror["modified"].get<double>(), c.milliseconds);
    EXPECT_EQ(mirror["datalastModifiedTime"], c.text);  // a string
  }
}

TEST(ItemInfo, AnExtentInAnyReferenceIsWrittenInWgs84AndAnEmptyOneNotAtAll) {
  // Ten degrees of longitude in Web Mercator metres, about 1113194.9, so the first case must come
  // back as -10 to 10.
  const double x10 = 6378137.0 * 10 * M_PI / 180;
  // The inputs are functions so that they are built inside the loop: a failure while making one is
  // then reported under the name of its case.
  struct Case {
    const char* what;
    std::function<ComPtr<host::IEnvelope>()> extent;
    std::function<ComPtr<host::IArray>()> content;
    bool expected;
    double xmin, xmax;
  } cases[] = {
      {"an extent in 3857", [&] { return Envelope(3857, -x10, 0, x10, 1000); }, [] { return nullptr; }, true, -10, 10},
      {"an empty envelope", [] { return Envelope(4326, NAN, 0, 0, 0); }, [] { return nullptr; }, false, 0, 0},
      // It cannot be brought to WGS 1984: no extent is known, and the item is still written.
      {"an extent without a spatial reference",
       [] {
         ComPtr<host::IEnvelope> e;
         EXPECT_EQ(CoCreate(host::CLSID_Envelope, &e), S_OK);
         e->PutCoords(8.5, 47.3, 8.6, 47.4);
         return e;
       },
       [] { return nullptr; }, false, 0, 0},
      {"no extent, no content", [] { return nullptr; }, [] { return nullptr; }, false, 0, 0},
      {"no extent: the content items' union",
       [] { return nullptr; },
       [] {
         ComPtr<host::IArray> items;
         EXPECT_EQ(CoCreate(host::CLSID_Array, &items), S_OK);
         // The union of 3 to 5 and -2 to 0 in x is -2 to 5. The second item widens the first on
         // the west side alone, so neither item by itself gives the expected bounds.
         items->Add(host::MakeObject<FakeLayer>(Envelope(4326, 3, 4, 5, 6)).As<host::IMELayer>().get());
         items->Add(host::MakeObject<FakeLayer>(Envelope(4326, -2, 1, 0, 2)).As<host::IMELayer>().get());
         return items;
       },
       true, -2, 5},
      {"content items with empty extents only",
       [] { return nullptr; },
       [] {
         ComPtr<host::IArray> items;
         EXPECT_EQ(CoCreate(host::CLSID_Array, &items), S_OK);
         // The item is there but its extent is empty, so the union is empty too and must count as
         // no extent.
         items->Add(host::MakeObject<FakeLayer>(Envelope(3857, NAN, 0, 0, 0)).As<host::IMELayer>().get());
         return items;
       },
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    info.contentItems = c.content();
    // The local pointer keeps the envelope alive during the call, which gets a plain pointer.
    ComPtr<host::IEnvelope> extent = c.extent();
    ASSERT_EQ(Write(info, extent.get()), S_OK);
    json xml = ReadXml(s.ItemInfo());
    json mirror = ReadJson(s.Mirror("City"));
    EXPECT_EQ(Child(xml, "extent") != nullptr, c.expected);
    // Both files must agree on whether there is an extent; a mirror with the key and XML without
    // the element would fail one of these checks.
    EXPECT_EQ(mirror.contains("extent"), c.expected);
    if (!c.expected) {
      // Everything else is still there, in place.
      EXPECT_EQ(ChildTags(xml)[13], "url");
      // With the extent left out nothing stands in its place: "url" is at index 13 and this
      // element follows directly.
      EXPECT_EQ(ChildTags(xml)[14], "spatialreference");
      continue;
    }
    const json& e = *Child(xml, "extent");
    EXPECT_EQ(ChildTags(e), (std::vector<std::string>{"xmin", "ymin", "xmax", "ymax"}));
    EXPECT_NEAR(std::stod(ChildText(e, "xmin")), c.xmin, 1e-9);
    EXPECT_NEAR(std::stod(ChildText(e, "xmax")), c.xmax, 1e-9);
    // The mirror holds two corners, [[xmin, ymin], [xmax, ymax]], so the first index picks the
    // corner and the second the axis.
    EXPECT_NEAR(mirror["extent"][0][0].get<double>(), c.xmin, 1e-9);
    EXPECT_NEAR(mirror["extent"][1][0].get<double>(), c.xmax, 1e-9);
    // The text in the XML must be what the mirror's number gives when formatted, so the two files
    // cannot drift apart in rounding.
    EXPECT_EQ(ChildText(e, "xmin"), kest::ExtentBoundText(mirror["extent"][0][0].get<double>()).ToUtf8());
  }
}

TEST(ItemInfo, BoundsAreWrittenWithFifteenSignificantDigits) {
  // Fifteen digits hide the noise of binary fractions: 0.1 + 0.2 is 0.30000000000000004 and is
  // written "0.3", and -179.99999999999997 rounds to "-180". Nine digits before the point leave
  // six after it, as in 123456789.123457. Negative zero loses its sign, and very large or small
  // values take an exponent of at least two digits.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},         {-0.0, "0"},           {1.5, "1.5"},
               {-122.4194, "-122.4194"}, {0.1 + 0.2, "0.3"}, {180, "180"},
               {1e20, "1E+20"},  {1e-5, "1E-05"},       {123456789.123456789, "123456789.123457"},
               {-179.99999999999997, "-180"}};
  for (const Case& c : cases) EXPECT_EQ(kest::ExtentBoundText(c.value).ToUtf8(), c.text) << c.value;
}

TEST(ItemInfo, TheThumbnailReferenceFollowsThePicture) {
  // FF D8 FF is how JPEG data begins. The rest is filler, so these bytes can be recognised as JPEG
  // but not decoded.
  const std::vector<uint8_t> jpegHead = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  struct Case {
    const char* what;
    std::function<ComPtr<host::IHostPicture>()> picture;
    const char* mirror;  // nullptr: neither element nor key
    // Whether the writer is expected to have made the file. The first row shows that this is
    // separate from the reference: without a picture both files still name a thumbnail, and none
    // is on disk.
    bool thumbnailFile;
  } cases[] = {
      {"no picture", [] { return nullptr; }, "kestinfo\\thumbnail\\thumbnail.png", false},
      {"a picture of PNG data",
       [] { return SolidPicture(2, 2, 0xFF00FF00); },
       "data:image/png;base64,", true},
      {"a picture that gives no bytes",
       [] {
         ComPtr<host::IHostPicture> p;
         EXPECT_EQ(CoCreate(host::CLSID_HostPicture, &p), S_OK);
         return p;
       },
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    info.picture = c.picture();
    // A picture without bytes cannot be saved; an existing thumbnail keeps it from being asked.
    if (c.mirror == nullptr) {
      fs::create_directories(s.Thumbnail().parent_path());
      // The content does not matter; it is enough that a file of this name exists.
      kest::test::WriteFile(s.Thumbnail(), "made before");
    }
    // A picture that gives no bytes is not an error: the item is written without any thumbnail
    // reference.
    ASSERT_EQ(Write(info), S_OK);
    json xml = ReadXml(s.ItemInfo());
    json mirror = ReadJson(s.Mirror("City"));
    if (!c.mirror) {
      EXPECT_EQ(Child(xml, "thumbnail"), nullptr);
      EXPECT_FALSE(mirror.contains("thumbnail"));
      continue;
    }
    EXPECT_EQ(ChildText(xml, "thumbnail"), "thumbnail/thumbnail.png");
    std::string value = mirror["thumbnail"];
    // rfind with position 0 looks for the text at the very start and nowhere else, so this tests
    // the prefix and leaves the encoded data after it open.
    EXPECT_EQ(value.rfind(c.mirror, 0), 0u) << value;
    EXPECT_EQ(fs::exists(s.Thumbnail()), c.thumbnailFile);
    if (c.thumbnailFile) {
      // The data URI holds the very bytes of the thumbnail.
      std::string out;
      // Decodes what follows the first comma and pipes it to cmp, whose exit code 0 means that the
      // bytes are the same as the file's. The value has no single quotes in it, so it stays one
      // shell argument.
      ASSERT_EQ(kest::test::Run("python3 -c \"import base64,sys; sys.stdout.buffer.write(base64.b64decode(sys.argv[1].split(',',1)[1]))\" '" +
                                    value + "' | cmp - '" + s.Thumbnail().string() + "'",
                                &out),
                0)
          << out;
    }
  }
  // JPEG bytes are named as what they are.
  Stage s;
  kest::PackageItemInfo info;
  s.Fill(info);
  info.picture = PictureOfBytes(jpegHead);
  fs::create_directories(s.Thumbnail().parent_path());
  // The existing file keeps the writer from saving the picture, which could not work with bytes
  // that do not decode.
  kest::test::WriteFile(s.Thumbnail(), "made before");
  ASSERT_EQ(Write(info), S_OK);
  // The data comes from the picture and not from the file made above. Seven bytes give two full
  // groups of three, "/9j/" and "4AEC", and one byte left over, "Aw==".
  EXPECT_EQ(ReadJson(s.Mirror("City"))["thumbnail"], "data:image/jpeg;base64,/9j/4AECAw==");
}

TEST(ItemInfo, ListsAreWrittenOnlyWhenTheyHoldSomething) {
  Stage s;
  kest::PackageItemInfo info;
  s.Fill(info);
  // The containers exist but are empty, unlike in the other tests, where they are simply not set.
  // A null check alone would let empty lists through to the files.
  info.typeKeywords = Strings({});
  ComPtr<host::IArray> documents;
  ASSERT_EQ(CoCreate(host::CLSID_Array, &documents), S_OK);
  info.inputDocuments = documents;
  ComPtr<host::IPropertySet> locators;
  ASSERT_EQ(CoCreate(host::CLSID_PropertySet, &locators), S_OK);
  info.locators = locators;
  ASSERT_EQ(Write(info), S_OK);
  EXPECT_EQ(Child(ReadXml(s.ItemInfo()), "typekeywords"), nullptr);
  json mirror = ReadJson(s.Mirror("City"));
  for (const char* key : {"typekeywords", "maps", "scenes", "locators"}) EXPECT_FALSE(mirror.contains(key)) << key;
}

TEST(ItemInfo, TheMirrorNamesTheDocumentsAndLocatorsOfTheRecord) {
  for (bool scene : {false, true}) {
    SCOPED_TRACE(scene ? "scene" : "map");
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    ComPtr<host::IArray> documents;
    ASSERT_EQ(CoCreate(host::CLSID_Array, &documents), S_OK);
    // The second name has a dot inside, so only the last extension may be removed: Old.Town.msd
    // must give "Old.Town" and not "Old".
    for (const char16_t* path : {u"/maps/Harbour.mapx", u"/maps/Old.Town.msd"}) {
      ComPtr<host::IDocumentName> name;
      ASSERT_EQ(CoCreate(host::CLSID_DocumentName, &name), S_OK);
      name->put_Path(path);
      documents->Add(name.get());
    }
    info.inputDocuments = documents;
    ComPtr<host::IPropertySet> locators;
    ASSERT_EQ(CoCreate(host::CLSID_PropertySet, &locators), S_OK);
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"/locators/Streets.loc");
    locators->SetProperty(u"Streets", v);
    // The string was allocated for this variant, and the test frees it after the property has been
    // set.
    VariantClear(&v);
    info.locators = locators;
    info.typeKeywords = Strings({u"Mobile Map Package", u"mmpk"});
    // The same documents go through as a map and as a scene package; the scene flag alone decides
    // under which key they are listed.
    ASSERT_EQ(Write(info, nullptr, true, 2, scene), S_OK);

    json mirror = ReadJson(s.Mirror("City"));
    EXPECT_EQ(mirror[scene ? "scenes" : "maps"], json({"Harbour", "Old.Town"}));
    // The other key has to be absent and not merely empty.
    EXPECT_FALSE(mirror.contains(scene ? "maps" : "scenes"));
    // The locator's path gets "file:." in front, so "/locators/Streets.loc" becomes a path
    // relative to the package.
    EXPECT_EQ(mirror["locators"], json::parse(R"([{"locatorName":"Streets","locatorPath":"file:./locators/Streets.loc"}])"));
    EXPECT_EQ(mirror["typekeywords"], json({"Mobile Map Package", "mmpk"}));
    const json xml = ReadXml(s.ItemInfo());
    const json* keywords = Child(xml, "typekeywords");
    ASSERT_NE(keywords, nullptr);
    EXPECT_EQ(ChildTags(*keywords), (std::vector<std::string>{"typekeyword", "typekeyword"}));
    // Checking the second entry shows that the keywords keep the order of the array.
    EXPECT_EQ(keywords->at("children")[1]["text"], "mmpk");
  }
}

TEST(ItemInfo, TheMirrorFileIsWrittenOnlyWhenAskedBesideTheItemFolder) {
  Stage s;
  kest::PackageItemInfo info;
  s.Fill(info, "City.mmpk");
  // The call without a mirror comes first, since the stage is shared: the other way round, the
  // file of the earlier call would still be there.
  ASSERT_EQ(Write(info, nullptr, false), S_OK);
  EXPECT_TRUE(fs::exists(s.ItemInfo()));
  EXPECT_FALSE(fs::exists(s.Mirror("City")));
  // The second write over an existing iteminfo.xml must succeed as well.
  ASSERT_EQ(Write(info, nullptr, true), S_OK);
  EXPECT_TRUE(fs::exists(s.Mirror("City")));
  EXPECT_EQ(ReadJson(s.Mirror("City"))["name"], "City");

  // It reads back into a host JSON object.
  ComPtr<host::IJSONObject> loaded;
  // LoadJSONFile takes a BSTR, so the path is allocated as one and freed at the end of the test.
  BSTR path = SysAllocString(U16(s.Mirror("City")).c_str());
  ASSERT_EQ(kest::LoadJSONFile(path, loaded.put()), S_OK);
  BSTR guid = nullptr;
  ASSERT_EQ(loaded->GetString(u"guid", &guid), S_OK);
  // The id comes back exactly as it was set, without braces and in the same case.
  EXPECT_EQ(std::u16string(guid), u"5C3E1A2B-9D4F-4E6A-8B7C-0D1E2F3A4B5C");
  SysFreeString(guid);
  SysFreeString(path);
}

TEST(ItemInfo, LoadJSONFileRefusesWhatItCannotRead) {
  TempDir dir;
  ComPtr<host::IJSONObject> loaded;
  BSTR missing = SysAllocString(U16(dir / "absent.info").c_str());
  BSTR empty = SysAllocString(u"");
  // The path is one that does not exist, so E_POINTER shows that the out pointer is checked before
  // the file is touched.
  EXPECT_EQ(kest::LoadJSONFile(missing, nullptr), E_POINTER);
  EXPECT_EQ(kest::LoadJSONFile(nullptr, loaded.put()), E_INVALIDARG);
  // An empty path is refused like a null one and is not reported as a file that was not found.
  EXPECT_EQ(kest::LoadJSONFile(empty, loaded.put()), E_INVALIDARG);
  EXPECT_EQ(kest::LoadJSONFile(missing, loaded.put()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  kest::test::WriteFile(dir / "bad.info", "{not json");
  BSTR bad = SysAllocString(U16(dir / "bad.info").c_str());
  // Which code a malformed file gives is left open; what matters is that it fails and that no
  // half-read object is returned.
  EXPECT_TRUE(FAILED(kest::LoadJSONFile(bad, loaded.put())));
  EXPECT_FALSE(loaded);
  SysFreeString(missing);
  SysFreeString(empty);
  SysFreeString(bad);
}

TEST(ItemInfo, AMissingIdPackagePathOrFilePathTouchesNothing) {
  // Each round clears one of the three required fields and leaves the other two set, so every one
  // of them is shown to be needed by itself.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    // The picture is there to give the writer something to save too early: if the thumbnail were
    // made before the fields are checked, its folder would show up below.
    info.picture = PictureOfBytes({1, 2, 3});
    if (missing == 0) info.itemId.Empty();
    if (missing == 1) info.packagePath = host::FileSystemPath();
    if (missing == 2) info.itemInfoPath = host::FileSystemPath();
    // E_PENDING is a failure code, so a caller that tests with FAILED sees that nothing was
    // written.
    EXPECT_EQ(Write(info), E_PENDING);
    EXPECT_TRUE(fs::is_empty(s.itemFolder));  // no file, no thumbnail folder
    EXPECT_FALSE(fs::exists(s.Mirror("City")));
  }
}

TEST(ItemInfo, FailuresBeforeTheSaveLeaveNoItemInfo) {
  struct Case {
    const char* what;
    // Sets up the failure. It is a function because it must not take effect before the record and
    // the extent of its case exist.
    std::function<void()> arm;
    HRESULT expected;
    // Tells whether the thumbnail is on disk after the failure. Of these cases only the missing
    // spatial reference environment leaves none; the others return with the picture already saved.
    bool thumbnailStays;
  } cases[] = {
      {"no XML writer", [] { hooks::FailClassCreation(host::CLSID_XMLWriter, REGDB_E_CLASSNOTREG); }, REGDB_E_CLASSNOTREG,
       true},
      {"no XML stream", [] { hooks::FailClassCreation(host::CLSID_XMLStream, REGDB_E_CLASSNOTREG); }, REGDB_E_CLASSNOTREG,
       true},
      {"no mirror", [] { hooks::FailClassCreation(host::CLSID_JSONObject, REGDB_E_CLASSNOTREG); }, REGDB_E_CLASSNOTREG,
       true},
      {"no spatial reference environment",
       [] { hooks::FailClassCreation(host::CLSID_SpatialReferenceEnvironment, REGDB_E_CLASSNOTREG); }, E_FAIL, false},
      {"the extent cannot be converted",
       [] { host::hooks::FailNthCall("GeometryJSONConverter.GeometryToJSON", 1, E_OUTOFMEMORY); }, E_OUTOFMEMORY, true},
      {"a start element fails", [] { host::hooks::FailNthCall("XMLWriter.WriteStartElement", 3, E_OUTOFMEMORY); },
       E_OUTOFMEMORY, true},
      {"the scale cannot be written", [] { host::hooks::FailNthCall("XMLWriter.WriteNumber", 1, E_OUTOFMEMORY); },
       E_OUTOFMEMORY, true},
      {"the last end element fails", [] { host::hooks::FailEveryCall("XMLWriter.WriteEndElement", E_UNEXPECTED); },
       E_UNEXPECTED, true},
      {"a mirror key fails", [] { host::hooks::FailNthCall("JSONObject.Add", 5, E_OUTOFMEMORY); }, E_OUTOFMEMORY, true},
      {"the save fails", [] { host::hooks::FailNthCall("XMLStream.SaveToFile", 1, STG_E_MEDIUMFULL); },
       STG_E_MEDIUMFULL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    info.picture = SolidPicture(2, 2, 0xFF336699);
    // Built before the failure is armed, because Envelope itself creates the spatial reference
    // environment that one of the cases refuses.
    ComPtr<host::IEnvelope> extent = Envelope(3857, 0, 0, 1000, 1000);
    c.arm();
    EXPECT_EQ(Write(info, extent.get()), c.expected);
    // Cleared before the checks and the next round, whose setup would otherwise run into the
    // failure of this one.
    hooks::ResetAll();
    EXPECT_FALSE(fs::exists(s.ItemInfo()));
    // The mirror has to be missing as well: a failure at any of these steps, up to the save of
    // iteminfo.xml itself, comes before the mirror file.
    EXPECT_FALSE(fs::exists(s.Mirror("City")));
    // A thumbnail that was already saved is not taken back, so a failed call can leave this one
    // file behind.
    EXPECT_EQ(fs::exists(s.Thumbnail()), c.thumbnailStays);
  }
}

TEST(ItemInfo, AFailedMirrorIsReturnedAfterItemInfoIsSavedAndLeavesNoPartialFile) {
  // Both operations belong to writing the mirror file, which comes after iteminfo.xml is saved.
  struct Case {
    const char* what;
    const char* operation;
  } cases[] = {{"the file does not open", "FileStream.Open"},
               {"the mirror is not serialised", "JSONObject.WriteToWriter"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    kest::PackageItemInfo info;
    s.Fill(info);
    host::hooks::FailNthCall(c.operation, 1, STG_E_MEDIUMFULL);
    // The failure is returned although iteminfo.xml is complete, so a failed result does not mean
    // that nothing was written.
    EXPECT_EQ(Write(info), STG_E_MEDIUMFULL);
    hooks::ResetAll();
    EXPECT_TRUE(fs::exists(s.ItemInfo()));
    // In the second case the file has been opened when serialising fails, so this also shows that
    // the begun file is removed.
    EXPECT_FALSE(fs::exists(s.Mirror("City")));
  }
}

TEST(ItemInfo, NoNonFiniteNumberAndNoTextXmlCannotHoldReachesTheFiles) {
  Stage s;
  kest::PackageItemInfo info;
  s.Fill(info);
  // Neither value can be written as a JSON number. Both files must hold the default scales in
  // their place.
  info.minScale = NAN;
  info.maxScale = std::numeric_limits<double>::infinity();
  // A lone surrogate and a control character.
  info.description.summary = std::u16string(u"Harbour ") + char16_t(0xD800) + u" plan" + char16_t(0x0001);
  // The temporary envelope lives until the statement ends, so it outlasts the call.
  ASSERT_EQ(Write(info, Envelope(3857, 0, 0, 1000, 1000).get()), S_OK);
  ExpectWellFormedXml(s.ItemInfo());
  ExpectStrictJson(s.Mirror("City"));
  json xml = ReadXml(s.ItemInfo());
  EXPECT_EQ(std::stod(ChildText(xml, "minScale")), kest::kItemDefaultMinScale);
  EXPECT_EQ(std::stod(ChildText(xml, "maxScale")), kest::kItemDefaultMaxScale);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. XML 1.0 allows neither character, so
  // both are replaced.
  EXPECT_EQ(ChildText(xml, "summary"), "Harbour \xEF\xBF\xBD plan\xEF\xBF\xBD");
  json mirror = ReadJson(s.Mirror("City"));
  EXPECT_EQ(mirror["minScale"].get<double>(), kest::kItemDefaultMinScale);
  // JSON can hold a control character as an escape, so U+0001 survives here and differs from the
  // XML. The lone surrogate has no UTF-8 form and is replaced in both files.
  EXPECT_EQ(mirror["snippet"], "Harbour \xEF\xBF\xBD plan\x01");
}

TEST(ItemInfoJsonObject, FillsTheCallersObjectAndWritesNoItemInfo) {
  Stage s;
  kest::PackageItemInfo info;
  s.Fill(info, "Tiles.tpkx");
  info.itemType = u"Compact Tile Package";
  info.description.summary = u"Sum";
  info.description.tags = u"a,,b";
  // Set on purpose: the object's "created" must stay 0 in spite of it.
  info.modifiedTime = u"1700000000";
  info.picture = SolidPicture(2, 2, 0xFF336699);
  ComPtr<host::IJSONObject> target;
  ASSERT_EQ(CoCreate(host::CLSID_JSONObject, &target), S_OK);
  ComPtr<host::IEnvelope> extent = Envelope(4326, 1, 2, 3, 4);
  // Passing a target object changes what the call does: the mirror flag, kind 5, the scene flag
  // and the version steps are all set, and the checks below show that none of them has an effect.
  ASSERT_EQ(kest::WriteItemInfo(info, extent.get(), true, 5, true, true, target.get(), true, true), S_OK);
  EXPECT_FALSE(fs::exists(s.ItemInfo()));
  EXPECT_FALSE(fs::exists(s.Mirror("Tiles")));
  // The thumbnail goes where the object's relative "./thumbnail.png" can find it, not into the
  // item folder's thumbnail folder.
  EXPECT_TRUE(fs::exists(s.stage / "thumbnail.png"));  // in the stage folder itself
  EXPECT_FALSE(fs::exists(s.Thumbnail()));

  BSTR text = nullptr;
  ASSERT_EQ(target->Serialize(host::kJSONCompact, &text), S_OK);
  json object = json::parse(kest::test::U8(text));
  SysFreeString(text);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the host object keeps them in order, checked through its names.
  LONG count = 0;
  // The names are read by index from the host object, since the parsed copy can no longer tell in
  // which order they were added.
  target->get_MemberCount(&count);
  std::vector<std::string> ordered;
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    target->GetMemberName(i, &name);
    ordered.push_back(kest::test::U8(name));
    SysFreeString(name);
  }
  // The order counts here, not just the set of names: a member added at another place fails the
  // test.
  EXPECT_EQ(ordered, (std::vector<std::string>{"name", "guid", "version", "created", "snippet", "description",
                                                "summary", "title", "tags", "type", "typeKeywords", "thumbnail",
                                                "extent"}));
  EXPECT_EQ(object["name"], "Tiles");
  // A number, where the mirror has a string. Kind 5 would give "4.0" there.
  EXPECT_EQ(object["version"].get<double>(), 1.0);  // whatever the kind and flags
  EXPECT_EQ(object["created"].get<double>(), 0.0);
  // The tags stay one string with the empty entry in it, as in the XML; only the mirror splits
  // them.
  EXPECT_EQ(object["tags"], "a,,b");
  // No title was set anywhere, so the name of Tiles.tpkx without its extension is used, as in the
  // files.
  EXPECT_EQ(object["title"], "Tiles");
  EXPECT_EQ(object["type"], "Compact Tile Package");
  // The record has no keywords, yet the member is present as an empty array, while the mirror
  // leaves its "typekeywords" out in that case.
  EXPECT_EQ(object["typeKeywords"], json::array());
  EXPECT_EQ(object["thumbnail"], "./thumbnail.png");
  // The extent is an object with named bounds and its own spatial reference, unlike the two bare
  // corners in the mirror.
  EXPECT_EQ(object["extent"]["xmin"].get<double>(), 1.0);
  EXPECT_EQ(object["extent"]["ymax"].get<double>(), 4.0);
  EXPECT_EQ(object["extent"]["spatialReference"]["code"], 4326);
}

TEST(ItemInfoJsonObject, NoExtentMeansNoExtentMemberAndMemberFailuresAreReturned) {
  Stage s;
  kest::PackageItemInfo info;
  s.Fill(info, "Tiles.tpkx");
  ComPtr<host::IJSONObject> target;
  ASSERT_EQ(CoCreate(host::CLSID_JSONObject, &target), S_OK);
  ASSERT_EQ(kest::WriteItemInfo(info, nullptr, false, 1, false, false, target.get(), false, false), S_OK);
  LONG type = 0;
  // S_FALSE is the answer for a member that does not exist, so the type is not looked at.
  EXPECT_EQ(target->GetMemberType(u"extent", &type), S_FALSE);

  // The third member added by the next call fails, and its code has to come back unchanged. The
  // target is the one already filled above.
  host::hooks::FailNthCall("JSONObject.Add", 3, E_OUTOFMEMORY);
  EXPECT_EQ(kest::WriteItemInfo(info, nullptr, false, 1, false, false, target.get(), false, false), E_OUTOFMEMORY);
}

}  // namespace
