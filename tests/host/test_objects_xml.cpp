// The XML writer and DOM: well-formed output whatever the text, and documents from anywhere
// read without loading or expanding anything outside them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/objects/xml/XMLDOM.h"
#include "host/objects/xml/XMLWriter.h"
#include "platform/com.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace win;
using kest::test::TempDir;

// A null BSTR is a valid empty string in COM, so it is turned into one here and not dereferenced.
std::u16string Str(BSTR b) { return b ? std::u16string(b) : std::u16string(); }

// Owns a BSTR received through an out parameter. put frees the previous string first, so one Bstr
// can take several results without leaking.
struct Bstr {
  BSTR b = nullptr;
  ~Bstr() { SysFreeString(b); }
  BSTR* put() {
    SysFreeString(b);
    b = nullptr;
    return &b;
  }
  std::u16string str() const { return Str(b); }
};

// The VARIANT only borrows the string; the caller owns it through keep and frees that. Calling
// VariantClear on the result as well would free it twice.
VARIANT Path(const std::u16string& path, BSTR* keep) {
  *keep = SysAllocString(path.c_str());
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = *keep;
  return v;
}

ComPtr<host::IXMLDOMDocument> NewDocument() {
  ComPtr<host::IXMLDOMDocument> doc;
  EXPECT_EQ(CoCreate(host::CLSID_DOMDocument, &doc), S_OK);
  return doc;
}

// Loads a file and returns whether it parsed. A document that cannot be loaded is not an error
// code here but S_FALSE with ok false, and the check below makes sure that both answers agree.
bool LoadFile(host::IXMLDOMDocument* doc, const std::filesystem::path& file) {
  BSTR keep = nullptr;
  VARIANT source = Path(kest::test::U16(file), &keep);
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr = doc->load(source, &ok);
  SysFreeString(keep);
  EXPECT_EQ(hr, ok ? S_OK : S_FALSE);
  return ok == VARIANT_TRUE;
}

std::u16string TextOf(host::IXMLDOMNode* node, const char16_t* xpath) {
  ComPtr<host::IXMLDOMNode> found;
  if (node->selectSingleNode(xpath, found.put()) != S_OK) return u"<none>";
  Bstr text;
  found->get_text(text.put());
  return text.str();
}

// A listener on 127.0.0.1 that counts the connections made to it.
class Listener {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
  // tells which. Tests running side by side thus do not compete for a fixed port.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    // Started last, when the socket is listening and fd_ is set, since the thread uses both at
    // once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time so that stop_ is noticed soon. A blocking accept with no
        // caller would keep the destructor waiting in join.
        if (poll(&p, 1, 50) > 0) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            // A connection is counted and closed without a reply: that anything connected at all
            // is what matters.
            ++connections_;
            close(c);
          }
        }
      }
    });
  }
  // The order matters: signal, wait, then close. Closing the socket first would take the
  // descriptor away while the thread may still be polling it.
  ~Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic, like the counter below, because the test's thread and the listening thread both use
  // it.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(XMLDOM, ExternalEntitiesAndDTDsAreNeitherFetchedNorExpanded) {
  TempDir dir;
  Listener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  // The files really exist and hold recognisable words, so a parser that did follow the references
  // would leave visible traces.
  kest::test::WriteFile(dir / "secret.txt", "TOPSECRET");
  kest::test::WriteFile(dir / "defs.dtd", "<!ENTITY fromdtd \"DTDTEXT\">");
  std::string secretPath = (dir / "secret.txt").string();
  std::string dtdPath = (dir / "defs.dtd").string();
  // The cases cover general and parameter entities, an external DTD and an attribute value.
  // fromdtd is declared only in the DTD file; with an external DTD that is not read, a reference
  // to an undeclared entity does not make the document ill-formed.
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"a general entity on a local file",
       "<!DOCTYPE pkinfo [<!ENTITY x SYSTEM \"file://" + secretPath + "\">]><pkinfo><ID>&x;</ID></pkinfo>"},
      {"a general entity on the network",
       "<!DOCTYPE pkinfo [<!ENTITY x SYSTEM \"" + url + "/x\">]><pkinfo><ID>&x;</ID></pkinfo>"},
      {"an external DTD", "<!DOCTYPE pkinfo SYSTEM \"" + dtdPath + "\"><pkinfo><ID>&fromdtd;</ID></pkinfo>"},
      {"an external DTD on the network", "<!DOCTYPE pkinfo SYSTEM \"" + url + "/d.dtd\"><pkinfo><ID>a</ID></pkinfo>"},
      {"a parameter entity",
       "<!DOCTYPE pkinfo [<!ENTITY % p SYSTEM \"" + url + "/p\"> %p;]><pkinfo><ID>a</ID></pkinfo>"},
      {"an entity in an attribute",
       "<!DOCTYPE pkinfo [<!ENTITY x \"INNER\">]><pkinfo><ID a=\"&x;\">b</ID></pkinfo>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::WriteFile(dir / "item.pkinfo", c.xml);
    auto doc = NewDocument();
    // Each of these is well-formed: it loads, with the references left as they are.
    EXPECT_TRUE(LoadFile(doc.get(), dir / "item.pkinfo"));
    {
      // Searches the whole serialised document and not just ID. INNER is left out here because the
      // document's own DOCTYPE spells it, so it may rightly appear; it is looked for in the
      // attribute value below.
      Bstr xml;
      doc->get_xml(xml.put());
      std::string all = kest::test::U8(xml.str());
      EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << all;
      EXPECT_EQ(all.find("DTDTEXT"), std::string::npos) << all;
      std::u16string id = TextOf(doc.get(), u"//ID");
      // Empty is for the cases where ID holds nothing but a reference; "a" and "b" are the literal
      // texts of the others.
      EXPECT_TRUE(id == u"" || id == u"a" || id == u"b") << kest::test::U8(id);
      ComPtr<host::IXMLDOMElement> root;
      ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
      ComPtr<host::IXMLDOMNode> idNode;
      ASSERT_EQ(root->selectSingleNode(u"ID", idNode.put()), S_OK);
      VARIANT attribute;
      // Initialised first because VariantClear runs below even when getAttribute finds nothing.
      // Only the last case has this attribute.
      VariantInit(&attribute);
      if (idNode.As<host::IXMLDOMElement>()->getAttribute(u"a", &attribute) == S_OK) {
        EXPECT_EQ(Str(attribute.bstrVal).find(u"INNER"), std::u16string::npos);
      }
      VariantClear(&attribute);
    }
  }
  // Checked after all cases, so a connection made by any of them fails the test.
  EXPECT_EQ(listener.connections(), 0);
}

TEST(XMLDOM, ABillionLaughsDocumentIsNotExpanded) {
  std::string xml = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  char prev = 'a';
  // Each entity refers ten times to the one before: a is 10 characters, b 100, c 1000, and so on
  // up to j, the tenth, with 10,000,000,000. The source stays tiny, so only the expansion could
  // use up memory.
  for (char name = 'b'; name <= 'j'; ++name) {
    xml += std::string("<!ENTITY ") + name + " \"";
    for (int i = 0; i < 10; ++i) xml += std::string("&") + prev + ";";
    xml += "\">";
    prev = name;
  }
  xml += "]><r>&j;</r>";
  auto doc = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  doc->loadXML(kest::test::U16(xml).c_str(), &ok);
  // Refusing the document is as acceptable as loading it. If it loads, the text must be far below
  // even the 10,000 characters of the fourth entity.
  if (ok) {
    Bstr text;
    doc->get_text(text.put());
    EXPECT_LT(text.str().size(), 1000u);
  }
}

TEST(XMLDOM, ReadsChildrenTextsAndSelections) {
  auto doc = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(doc->loadXML(uR"(<?xml version="1.0" encoding="UTF-16"?>
<Connection>
  <SupportGroupLayers>true</SupportGroupLayers>
  <Layers><Layer><Name>Roads &amp; Rails</Name></Layer><Layer><Name><![CDATA[<Parcels>]]></Name></Layer></Layers>
  <LayerFile><FileName>a.lyrx</FileName></LayerFile>
</Connection>)",
                         &ok),
            S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(TextOf(doc.get(), u"//Connection/SupportGroupLayers"), u"true");
  ComPtr<host::IXMLDOMNodeList> layers;
  ASSERT_EQ(doc->selectNodes(u"//Connection/Layers/Layer", layers.put()), S_OK);
  LONG n = 0;
  layers->get_length(&n);
  ASSERT_EQ(n, 2);
  // Items are counted from 0, so this is the second layer. Its CDATA section comes back as plain
  // text, with the angle brackets intact.
  ComPtr<host::IXMLDOMNode> second;
  layers->get_item(1, second.put());
  EXPECT_EQ(TextOf(second.get(), u"Name"), u"<Parcels>");
  ComPtr<host::IXMLDOMNode> first;
  // nextNode keeps a position of its own which get_item did not move, so the first call still
  // gives the first layer.
  layers->nextNode(first.put());
  EXPECT_EQ(TextOf(first.get(), u"Name"), u"Roads & Rails");
  EXPECT_EQ(TextOf(doc.get(), u"//Nothing"), u"<none>");
  ComPtr<host::IXMLDOMNodeList> none;
  // A malformed expression is an error, unlike one that matches nothing.
  EXPECT_EQ(doc->selectNodes(u"//[", none.put()), E_INVALIDARG);

  // Without preserved whitespace the element children are all there is.
  ComPtr<host::IXMLDOMElement> root;
  doc->get_documentElement(root.put());
  ComPtr<host::IXMLDOMNodeList> children;
  root->get_childNodes(children.put());
  children->get_length(&n);
  // SupportGroupLayers, Layers and LayerFile. The line breaks between them would have added text
  // nodes.
  EXPECT_EQ(n, 3);
}

TEST(XMLDOM, PreservedWhitespaceShowsAsTextChildren) {
  auto doc = NewDocument();
  // Set before loading, because whitespace is kept or dropped while the text is parsed.
  doc->put_preserveWhiteSpace(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  doc->loadXML(u"<pkinfo>\n<ID>x</ID>\n<name>y</name>\n</pkinfo>", &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ComPtr<host::IXMLDOMElement> root;
  doc->get_documentElement(root.put());
  std::vector<std::u16string> names;
  ComPtr<host::IXMLDOMNode> child;
  // No step in the loop header: the sibling goes into a pointer of its own first, so child is not
  // overwritten while it is being called. The loop ends when there is no next sibling.
  for (root->get_firstChild(child.put()); child;) {
    Bstr name;
    child->get_nodeName(name.put());
    names.push_back(name.str());
    ComPtr<host::IXMLDOMNode> next;
    child->get_nextSibling(next.put());
    child = next;
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"#text", u"ID", u"#text", u"name", u"#text"}));
}

TEST(XMLDOM, AFileThatIsMissingOrBrokenLoadsAsFalseAndEmpty) {
  TempDir dir;
  // Broken because b is still open when a is closed.
  kest::test::WriteFile(dir / "broken.xml", "<a><b></a>");
  auto doc = NewDocument();
  EXPECT_FALSE(LoadFile(doc.get(), dir / "missing.xml"));
  EXPECT_FALSE(LoadFile(doc.get(), dir / "broken.xml"));
  ComPtr<host::IXMLDOMElement> root;
  // The failed load leaves no partial tree behind: the document has no root element, which is
  // reported as S_FALSE.
  EXPECT_EQ(doc->get_documentElement(root.put()), S_FALSE);
}

TEST(XMLDOM, BuildsAndSavesADocumentThatReadsBack) {
  TempDir dir;
  auto doc = NewDocument();
  ComPtr<host::IXMLDOMElement> connection, name;
  ASSERT_EQ(doc->createElement(u"Connection", connection.put()), S_OK);
  ASSERT_EQ(doc->putref_documentElement(connection.get()), S_OK);
  ASSERT_EQ(doc->createElement(u"Name", name.put()), S_OK);
  // Two text nodes in a row stay two nodes (and both stay valid).
  ComPtr<host::IXMLDOMText> part1, part2;
  doc->createTextNode(u"Roads <&> ", part1.put());
  // U+0001 is not allowed in XML 1.0, not even as a character reference, so it cannot be saved as
  // it is. The read-back at the end finds U+FFFD in its place.
  doc->createTextNode(u"Rails\u0001", part2.put());
  // The second argument would return the appended node; null says that it is not wanted.
  ASSERT_EQ(name->appendChild(part1.get(), nullptr), S_OK);
  ASSERT_EQ(name->appendChild(part2.get(), nullptr), S_OK);
  ASSERT_EQ(connection->appendChild(name.get(), nullptr), S_OK);
  // By now name lies inside connection, so this would make a loop in the tree.
  EXPECT_EQ(name->appendChild(connection.get(), nullptr), E_INVALIDARG);  // an ancestor
  auto other = NewDocument();
  ComPtr<host::IXMLDOMElement> foreign;
  other->createElement(u"X", foreign.put());
  // A node belongs to the document that created it and is not taken over by another.
  EXPECT_EQ(connection->appendChild(foreign.get(), nullptr), E_INVALIDARG);
  ComPtr<host::IXMLDOMElement> bad;
  EXPECT_EQ(doc->createElement(u"not a name", bad.put()), E_INVALIDARG);

  BSTR keep = nullptr;
  VARIANT target = Path(kest::test::U16(dir / "Connection.lut"), &keep);
  ASSERT_EQ(doc->save(target), S_OK);
  SysFreeString(keep);
  std::string saved = kest::test::ReadFile(dir / "Connection.lut");
  // rfind with position 0 only tests the start of the string, so npos means that the file does not
  // begin with a declaration.
  EXPECT_EQ(saved.rfind("<?xml", 0), std::string::npos) << saved;  // no declaration
  // An outside parser gives the verdict, so a mistake shared by this writer and reader would still
  // show. The test needs xmllint to be installed.
  EXPECT_EQ(kest::test::Run("xmllint --noout '" + (dir / "Connection.lut").string() + "'"), 0) << saved;

  auto back = NewDocument();
  ASSERT_TRUE(LoadFile(back.get(), dir / "Connection.lut"));
  // The two text nodes read back as one text, with the markup characters unescaped again.
  EXPECT_EQ(TextOf(back.get(), u"//Connection/Name"), u"Roads <&> Rails\uFFFD");
}

TEST(XMLWriter, WritesWellFormedXmlWhateverTheText) {
  TempDir dir;
  ComPtr<host::IXMLWriter> writer;
  ComPtr<host::IXMLStream> stream;
  ComPtr<host::IXMLAttributes> attributes;
  ASSERT_EQ(CoCreate(host::CLSID_XMLWriter, &writer), S_OK);
  ASSERT_EQ(CoCreate(host::CLSID_XMLStream, &stream), S_OK);
  ASSERT_EQ(CoCreate(host::CLSID_XMLAttributes, &attributes), S_OK);
  // The writer needs its target before anything can be written.
  ASSERT_EQ(writer->WriteTo(stream.As<IStream>().get()), S_OK);
  ASSERT_EQ(attributes->AddAttribute(u"Culture", nullptr, u"en-US"), S_OK);
  ASSERT_EQ(writer->WriteXMLDeclaration(), S_OK);
  ASSERT_EQ(writer->WriteNewLine(), S_OK);
  // Written raw because the text route would escape the angle brackets and the instruction would
  // become plain text.
  ASSERT_EQ(writer->WriteRaw(u"<?xml-stylesheet type=\"text/xsl\" href=\"https://portal.example/home/pkinfostylesheet.xsl\"?>"), S_OK);
  ASSERT_EQ(writer->WriteNewLine(), S_OK);
  // pkinfo stays open across all the elements below; the second of the two WriteEndElement calls
  // in a row closes it.
  ASSERT_EQ(writer->WriteStartElement(u"pkinfo", nullptr, attributes.get(), VARIANT_FALSE), S_OK);
  struct Element {
    const char16_t* name;
    const char16_t* text;
  } elements[] = {{u"ID", u"a&b<c>\"d\""}, {u"name", u"My.Map"}, {u"created", u""}, {u"type", u"bad\u0007\u001Fx"}};
  for (const auto& e : elements) {
    ASSERT_EQ(writer->WriteStartElement(e.name, nullptr, nullptr, VARIANT_FALSE), S_OK);
    // An empty text is left out altogether, so created is written as a start followed directly by
    // an end.
    if (*e.text) {
      ASSERT_EQ(writer->WriteText(e.text), S_OK);
    }
    ASSERT_EQ(writer->WriteEndElement(), S_OK);
    ASSERT_EQ(writer->WriteNewLine(), S_OK);
  }
  ASSERT_EQ(writer->WriteStartElement(u"servable", nullptr, nullptr, VARIANT_FALSE), S_OK);
  ASSERT_EQ(writer->WriteBoolean(VARIANT_TRUE), S_OK);
  ASSERT_EQ(writer->WriteEndElement(), S_OK);
  ASSERT_EQ(writer->WriteStartElement(u"maxScale", nullptr, nullptr, VARIANT_FALSE), S_OK);
  ASSERT_EQ(writer->WriteNumber(1128.497176), S_OK);
  // XML text has no agreed form for this value here, so it is refused. The check of maxScale below
  // shows that the refused call added nothing to the element.
  EXPECT_EQ(writer->WriteNumber(std::numeric_limits<double>::quiet_NaN()), E_INVALIDARG);
  ASSERT_EQ(writer->WriteEndElement(), S_OK);
  ASSERT_EQ(writer->WriteEndElement(), S_OK);
  // Every element is closed by now, so there is nothing left to end.
  EXPECT_EQ(writer->WriteEndElement(), E_UNEXPECTED);
  // An XML name may not begin with a digit.
  EXPECT_EQ(writer->WriteStartElement(u"1bad", nullptr, nullptr, VARIANT_FALSE), E_INVALIDARG);

  std::u16string path = kest::test::U16(dir / "item.pkinfo");
  ASSERT_EQ(stream->SaveToFile(path.c_str()), S_OK);
  std::string text = kest::test::ReadFile(dir / "item.pkinfo");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet", 0), 0u) << text;
  // The expected text stops before the quotation marks of the ID, so it does not matter whether
  // those are escaped; the read-back below checks them.
  EXPECT_NE(text.find("<pkinfo Culture=\"en-US\"><ID>a&amp;b&lt;c&gt;"), std::string::npos) << text;
  EXPECT_NE(text.find("<servable>true</servable><maxScale>1128.497176</maxScale></pkinfo>"), std::string::npos)
      << text;
  EXPECT_EQ(kest::test::Run("xmllint --noout '" + kest::test::U8(path) + "'"), 0) << text;

  auto doc = NewDocument();
  ASSERT_TRUE(LoadFile(doc.get(), dir / "item.pkinfo"));
  EXPECT_EQ(TextOf(doc.get(), u"/pkinfo/ID"), u"a&b<c>\"d\"");
  // Each forbidden control character is replaced by one U+FFFD of its own, so the length of the
  // text stays the same.
  EXPECT_EQ(TextOf(doc.get(), u"/pkinfo/type"), u"bad\uFFFD\uFFFDx");
}

TEST(XMLWriter, NeedsAStreamFirst) {
  ComPtr<host::IXMLWriter> writer;
  ASSERT_EQ(CoCreate(host::CLSID_XMLWriter, &writer), S_OK);
  // Without a stream the call is out of order, hence E_UNEXPECTED, while a null stream is a bad
  // argument and gets E_POINTER.
  EXPECT_EQ(writer->WriteXMLDeclaration(), E_UNEXPECTED);
  EXPECT_EQ(writer->WriteTo(nullptr), E_POINTER);
}

}  // namespace
