// The device and service descriptions: content, per-client variants, the
// tree writer and buffer, and that every document is well-formed XML.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "http/http_server.h"
#include "test_support.h"
#include "tests/http/http_exchange.h"
#include "upnp/descriptions.h"
#include "upnp/service_tables.h"

namespace {

using upnp::DeviceVariant;
using upnp::Service;

// Sets just the fields whose values the tests spell out. Manufacturer, model name and the URLs
// keep the defaults of DeviceIdentity, which is why "Tolvan Ltd" appears in expected text without
// being set here.
core::DeviceIdentity TestIdentity(std::string_view name) {
  core::DeviceIdentity id;
  id.friendlyName.Set(name);
  id.modelNumber.Set("0.4.7.0");
  id.serialNumber.Set("00000000000000");
  id.udn.Set("uuid:7c3e91a5-838f-2003-1006-001122334455");
  return id;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too. A count of
  // "<" therefore also takes in the "<" of end tags and of the XML declaration.
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Returns the raw, still escaped text of the first element with this name. The pattern allows
// neither attributes nor child elements, so such an element reads as missing, while an empty one
// gives an empty string. The name goes into the pattern unescaped and must hold no regex
// characters.
std::string Element(const std::string& doc, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(doc, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return "<missing>";
  return m[1];
}

// Parses `doc` with Python's expat (and, when `namespaces`, with namespace
// checking through minidom). Returns "ok" or the parser's complaint.
std::string CheckXml(const std::string& doc, bool namespaces) {
  testing_support::TempDir dir;
  std::string file = dir.File("doc.xml");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file. Binary mode keeps the CR LF after the XML header as written.
  std::ofstream(file, std::ios::binary) << doc;
  // Exceptions are caught and printed, so the parser's complaint becomes the return value and
  // shows up in the failed comparison. Printing without a line end lets callers compare with
  // exactly "ok". A plain expat parser ignores namespaces, while minidom rejects a prefix that was
  // never declared.
  const char* script =
      "import sys, xml.parsers.expat, xml.dom.minidom\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "try:\n"
      "    xml.parsers.expat.ParserCreate().Parse(data, True)\n"
      "    if sys.argv[2] == '1': xml.dom.minidom.parseString(data)\n"
      "    print('ok', end='')\n"
      "except Exception as e:\n"
      "    print(e, end='')\n";
  // With -c, sys.argv[0] is "-c" itself, so the file arrives as argv[1] and the namespace flag as
  // argv[2].
  return testing_support::RunCapture({"/usr/bin/python3", "-c", script, file, namespaces ? "1" : "0"});
}

TEST(DeviceDescription, PlainDocument) {
  core::DeviceIdentity id = TestIdentity("Tom & Jerry <Music>");
  std::string doc = *upnp::WriteDeviceDescription(id, DeviceVariant::Plain);
  ASSERT_TRUE(
      doc.starts_with("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                      "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"))
      << doc;
  // The declaration takes 21 characters and the CR LF two more, which makes 23.
  EXPECT_EQ(upnp::kXmlHeader.size(), 23u);
  // Element() can match this name only because its angle brackets were escaped; a raw "<" would
  // end the pattern's text part early.
  EXPECT_EQ(Element(doc, "friendlyName"), "Tom &amp; Jerry &lt;Music&gt;");
  EXPECT_EQ(Element(doc, "manufacturer"), "Tolvan Ltd");
  EXPECT_EQ(Element(doc, "manufacturerURL"), id.manufacturerURL.view());
  EXPECT_EQ(Element(doc, "modelURL"), id.modelURL.view());
  EXPECT_EQ(Element(doc, "modelName"), "Lumo Streaming Server");
  EXPECT_EQ(Element(doc, "modelNumber"), "0.4.7.0");
  EXPECT_EQ(Element(doc, "serialNumber"), "00000000000000");
  EXPECT_EQ(Element(doc, "UDN"), "uuid:7c3e91a5-838f-2003-1006-001122334455");
  // The search text runs across neighbouring elements, so it pins their order and shows that an
  // empty presentationURL is still written with both its tags.
  EXPECT_NE(doc.find("<dlna:X_DLNADOC xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">DMS-1.50</dlna:X_DLNADOC>"
                     "<presentationURL></presentationURL><iconList><icon><mimetype>image/png</mimetype>"
                     "<width>48</width><height>48</height><depth>24</depth><url>/icons/sm.png</url></icon>"),
            std::string::npos);
  EXPECT_NE(doc.find("<service><serviceType>urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1</serviceType>"
                     "<serviceId>urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar</serviceId>"
                     "<controlURL>/ctl/X_MS_MediaReceiverRegistrar</controlURL>"
                     "<eventSubURL>/evt/X_MS_MediaReceiverRegistrar</eventSubURL>"
                     "<SCPDURL>/X_MS_MediaReceiverRegistrar.xml</SCPDURL></service></serviceList></device></root>"),
            std::string::npos);
  EXPECT_TRUE(doc.ends_with("</serviceList></device></root>"));
  // One start tag per table entry, on one line.
  EXPECT_EQ(Count(doc, "<") - Count(doc, "</") - 1, 61);
  // The one line feed is the one that ends the XML header; the tree itself is written without
  // breaks.
  EXPECT_EQ(Count(doc, "\n"), 1);
  EXPECT_EQ(Count(doc, "<icon>"), 4);
  EXPECT_EQ(Count(doc, "<service>"), 3);
}

TEST(DeviceDescription, XboxVariantLeavesTheSharedIdentityAlone) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // The suffix ": 1" is added unless the name already has a colon, so "Living:Room" stays as it
  // is. With 62 letters the suffixed name would be 65 bytes long; the cut to 63 keeps the colon
  // and loses the blank and the digit.
  const Case cases[] = {
      {"Music", "Music: 1"},
      {"Living:Room", "Living:Room"},
      {std::string(62, 'x'), std::string(62, 'x') + ":"},  // cut to 63 bytes
      {"A & B", "A &amp; B: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DeviceIdentity id = TestIdentity(c.name);
    std::string doc = *upnp::WriteDeviceDescription(id, DeviceVariant::Xbox);
    EXPECT_EQ(Element(doc, "friendlyName"), c.shown);
    EXPECT_EQ(Element(doc, "modelNumber"), "1");
    // The changed name and number may appear in the document alone. The identity is shared by the
    // other variants, so writing into it would show the Xbox name to everybody.
    EXPECT_EQ(id.friendlyName.view(), c.name);
    EXPECT_EQ(id.modelNumber.view(), "0.4.7.0");
    // Writing the plain variant afterwards from the same identity shows that the model number "1"
    // does not carry over into the next document.
    std::string plain = *upnp::WriteDeviceDescription(id, DeviceVariant::Plain);
    EXPECT_EQ(Element(plain, "modelNumber"), "0.4.7.0");
  }
}

TEST(DeviceDescription, ProductCapabilityVariant) {
  core::DeviceIdentity id = TestIdentity("Music");
  std::string doc = *upnp::WriteDeviceDescription(id, DeviceVariant::ProductCapability);
  // Both URL elements are left out altogether in this variant, not written empty, so the bare
  // names are searched for without brackets.
  EXPECT_EQ(doc.find("manufacturerURL"), std::string::npos);
  EXPECT_EQ(doc.find("modelURL"), std::string::npos);
  // The neighbours in the search text fix the place: sec:ProductCap follows manufacturer directly,
  // where the other variants have manufacturerURL. The second element, sec:X_ProductCap, sits
  // between modelNumber and serialNumber.
  EXPECT_NE(doc.find("<manufacturer>Tolvan Ltd</manufacturer><sec:ProductCap>smi,DCM10,getMediaInfo.sec,"
                     "getCaptionInfo.sec</sec:ProductCap><modelDescription>"),
            std::string::npos);
  EXPECT_NE(doc.find("<modelNumber>0.4.7.0</modelNumber><sec:X_ProductCap>smi,DCM10,getMediaInfo.sec,"
                     "getCaptionInfo.sec</sec:X_ProductCap><serialNumber>"),
            std::string::npos);
  EXPECT_EQ(Element(doc, "friendlyName"), "Music");
}

// The variant depends on the row of the client table and not on the brand: rows 4 and 5 are both
// Samsung entries, yet only the first gets the extra elements. Inserting a row in the table shifts
// these numbers.
TEST(DeviceDescription, VariantByClientRow) {
  EXPECT_EQ(upnp::VariantForClient(0), DeviceVariant::Plain);
  EXPECT_EQ(upnp::VariantForClient(1), DeviceVariant::Xbox);               // Xbox 360
  EXPECT_EQ(upnp::VariantForClient(4), DeviceVariant::ProductCapability);  // Samsung Series C TV
  EXPECT_EQ(upnp::VariantForClient(5), DeviceVariant::Plain);              // Samsung Series C
  EXPECT_EQ(upnp::VariantForClient(23), DeviceVariant::Plain);
}

TEST(ServiceDescription, RegistrarListsExactlyTwoActions) {
  std::string doc = *upnp::WriteServiceDescription(upnp::TablesFor(Service::MediaReceiverRegistrar));
  EXPECT_EQ(Count(doc, "<action>"), 2);
  EXPECT_NE(doc.find("<action><name>IsAuthorized</name><argumentList><argument><name>DeviceID</name>"
                     "<direction>in</direction><relatedStateVariable>A_ARG_TYPE_DeviceID</relatedStateVariable>"
                     "</argument><argument><name>Result</name><direction>out</direction>"
                     "<relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument></argumentList>"
                     "</action><action><name>IsValidated</name>"),
            std::string::npos);
  // The registration message variables are still declared below, though no action refers to them
  // by this name.
  EXPECT_EQ(doc.find("RegisterDevice"), std::string::npos);
  // Eight is the full number of variables of this service, so this also says that none of them is
  // evented.
  EXPECT_EQ(Count(doc, "<stateVariable sendEvents=\"no\">"), 8);
  EXPECT_NE(doc.find("<name>A_ARG_TYPE_RegistrationReqMsg</name><dataType>bin.base64</dataType>"), std::string::npos);
  EXPECT_NE(doc.find("<name>A_ARG_TYPE_Result</name><dataType>int</dataType>"), std::string::npos);
}

TEST(ServiceDescription, ContentDirectory) {
  std::string doc = *upnp::WriteServiceDescription(upnp::TablesFor(Service::ContentDirectory));
  EXPECT_TRUE(
      doc.starts_with("<?xml version=\"1.0\"?>\r\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                      "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
                      "<action><name>GetSearchCapabilities</name>"));
  EXPECT_TRUE(doc.ends_with("</stateVariable></serviceStateTable></scpd>"));
  EXPECT_EQ(Count(doc, "<action>"), 5);
  // The trailing blank matches the start tag whatever its sendEvents value is, so evented and
  // other variables are counted together.
  EXPECT_EQ(Count(doc, "<stateVariable "), 13);
  EXPECT_NE(doc.find("<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string</dataType>"
                     "<allowedValueList><allowedValue>BrowseMetadata</allowedValue>"
                     "<allowedValue>BrowseDirectChildren</allowedValue></allowedValueList></stateVariable>"),
            std::string::npos);
  EXPECT_NE(doc.find("<stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType>"
                     "</stateVariable>"),
            std::string::npos);
  EXPECT_NE(doc.find("<stateVariable sendEvents=\"yes\"><name>TransferIDs</name>"), std::string::npos);
  EXPECT_EQ(doc.find("defaultValue"), std::string::npos);
  // Browse's arguments in order, each with its related variable.
  std::regex arg(
      "<argument><name>([A-Za-z]+)</name><direction>(in|out)</direction><relatedStateVariable>"
      "([A-Za-z_]+)</relatedStateVariable></argument>");
  // The complete name element is searched for, so BrowseFlag cannot match. The text is then cut at
  // the first action end tag, which keeps the arguments of Search out. If Browse were absent,
  // substr would throw and fail the test.
  std::size_t browse = doc.find("<name>Browse</name>");
  std::string browseText = doc.substr(browse, doc.find("</action>", browse) - browse);
  std::vector<std::string> got;
  // Each match becomes "name direction variable". The iterator refers to both the text and the
  // regex, so these have to be named objects that outlive the loop, not temporaries.
  for (auto it = std::sregex_iterator(browseText.begin(), browseText.end(), arg); it != std::sregex_iterator(); ++it)
    got.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  // The order is part of the check: the six input arguments come first, then the four outputs.
  // RequestedCount, NumberReturned and TotalMatches share one related variable.
  const std::vector<std::string> want = {
      "ObjectID in A_ARG_TYPE_ObjectID",    "BrowseFlag in A_ARG_TYPE_BrowseFlag",
      "Filter in A_ARG_TYPE_Filter",        "StartingIndex in A_ARG_TYPE_Index",
      "RequestedCount in A_ARG_TYPE_Count", "SortCriteria in A_ARG_TYPE_SortCriteria",
      "Result out A_ARG_TYPE_Result",       "NumberReturned out A_ARG_TYPE_Count",
      "TotalMatches out A_ARG_TYPE_Count",  "UpdateID out A_ARG_TYPE_UpdateID",
  };
  EXPECT_EQ(got, want);
}

TEST(ServiceDescription, ConnectionManager) {
  std::string doc = *upnp::WriteServiceDescription(upnp::TablesFor(Service::ConnectionManager));
  EXPECT_EQ(Count(doc, "<action>"), 3);
  // The three are SourceProtocolInfo, SinkProtocolInfo and CurrentConnectionIDs, whose first event
  // values are checked in the EventValues test.
  EXPECT_EQ(Count(doc, "<stateVariable sendEvents=\"yes\">"), 3);
  EXPECT_NE(doc.find("<allowedValueList><allowedValue>OK</allowedValue><allowedValue>ContentFormatMismatch"
                     "</allowedValue><allowedValue>InsufficientBandwidth</allowedValue><allowedValue>"
                     "UnreliableChannel</allowedValue><allowedValue>Unknown</allowedValue></allowedValueList>"),
            std::string::npos);
  EXPECT_NE(doc.find("<allowedValueList><allowedValue>Input</allowedValue><allowedValue>Output</allowedValue>"
                     "</allowedValueList>"),
            std::string::npos);
  EXPECT_NE(doc.find("<name>A_ARG_TYPE_RcsID</name><dataType>i4</dataType>"), std::string::npos);
  // The text runs on through the end of the action list, so it proves that Status is the last
  // argument of the last action.
  EXPECT_NE(doc.find("<argument><name>Status</name><direction>out</direction><relatedStateVariable>"
                     "A_ARG_TYPE_ConnectionStatus</relatedStateVariable></argument></argumentList></action>"
                     "</actionList>"),
            std::string::npos);
}

TEST(ServiceTables, EventValues) {
  struct Case {
    Service service;
    const char* variable;
    const char* initial;
  };
  // Kept in a named string because the case table stores just the pointer from c_str(), which must
  // stay valid for the whole loop.
  const std::string sources(upnp::SourceProtocolInfo());
  const Case cases[] = {
      {Service::ContentDirectory, "TransferIDs", ""},
      {Service::ContentDirectory, "SystemUpdateID", "4102"},
      {Service::ConnectionManager, "SourceProtocolInfo", sources.c_str()},
      {Service::ConnectionManager, "SinkProtocolInfo", ""},
      {Service::ConnectionManager, "CurrentConnectionIDs", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const upnp::ServiceTables& t = upnp::TablesFor(c.service);
    auto it = std::find_if(t.variables.begin(), t.variables.end(),
                           [&](const upnp::StateVariableEntry& v) { return std::strcmp(v.name, c.variable) == 0; });
    // A failed search has to stop the test here, since the next lines dereference the iterator.
    ASSERT_NE(it, t.variables.end());
    EXPECT_TRUE(it->sendEvents());
    // The update ID 4102 is passed for each variable, but it shows up only in SystemUpdateID. The
    // others give their fixed text, such as "0" for CurrentConnectionIDs.
    EXPECT_EQ(upnp::InitialEventValue(*it, 4102), c.initial);
  }
  int evented = 0;
  for (const auto& v : upnp::TablesFor(Service::MediaReceiverRegistrar).variables) evented += v.sendEvents();
  EXPECT_EQ(evented, 0);
  // Index 12 is SystemUpdateID, the last of the 13 variables. The largest 32-bit value must be
  // written as unsigned; a signed conversion would give -1.
  EXPECT_EQ(upnp::InitialEventValue(upnp::TablesFor(Service::ContentDirectory).variables[12], 4294967295u),
            "4294967295");
}

TEST(ServiceTables, SourceProtocolList) {
  std::string list(upnp::SourceProtocolInfo());
  std::vector<std::string> entries;
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    // For the last entry comma is npos, and the oversized length makes substr take the rest of the
    // list. The entry is stored before the loop ends, so a trailing comma would add an empty entry
    // and break the count of 20.
    entries.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
  // An entry may contain semicolons and equals signs of its own, so the comma alone separates
  // entries.
  EXPECT_EQ(entries[10], "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM");
  EXPECT_EQ(entries.back(), "http-get:*:application/ogg:*");
  EXPECT_EQ(list.find(' '), std::string::npos);
}

TEST(Documents, AreWellFormedXml) {
  // The name holds an ampersand, quotes and angle brackets, so a missed escape in any variant
  // would make the document unreadable for the parser.
  core::DeviceIdentity id = TestIdentity("Q&A \"Room\" <1>");
  for (DeviceVariant v : {DeviceVariant::Plain, DeviceVariant::Xbox, DeviceVariant::ProductCapability}) {
    std::string doc = *upnp::WriteDeviceDescription(id, v);
    // The product-capability elements use a prefix their players expect
    // undeclared, so that variant is plain XML but not namespace-clean.
    EXPECT_EQ(CheckXml(doc, v != DeviceVariant::ProductCapability), "ok") << doc;
  }
  for (Service s : {Service::ContentDirectory, Service::ConnectionManager, Service::MediaReceiverRegistrar}) {
    std::string doc = *upnp::WriteServiceDescription(upnp::TablesFor(s));
    EXPECT_EQ(CheckXml(doc, true), "ok") << doc;
  }
  // The checker itself rejects a broken document.
  EXPECT_NE(CheckXml("<a><b></a>", false), "ok");
}

// The buffer grows as soon as the old length plus the addition reaches the capacity, not just when
// it exceeds it, so at least one byte stays free. The small addition grows it by 256, the 300-byte
// one by its own length plus one: 266 + 301 = 567.
TEST(TextBuffer, GrowthSteps) {
  upnp::TextBuffer b(10);
  EXPECT_TRUE(upnp::TextBufferAppend(b, "12345"));
  EXPECT_EQ(b.capacity(), 10u);
  EXPECT_TRUE(upnp::TextBufferAppend(b, "67890"));  // 10 is not below 10: grow by 256
  EXPECT_EQ(b.capacity(), 266u);
  std::string big(300, 'x');
  EXPECT_TRUE(upnp::TextBufferAppend(b, big));  // 310 >= 266: grow by 301
  EXPECT_EQ(b.capacity(), 567u);
  EXPECT_EQ(b.text(), "1234567890" + big);
}

TEST(DescriptionTree, WritesNestingAndSkipsBadChildren) {
  // The two numbers are the index of the first child and the count of children: "a" owns entries 1
  // to 3 and "c" owns entry 4. A leading slash marks a leaf with text and is not written.
  // Attributes follow the name after a blank and are left off the end tag. A child range outside
  // the table is skipped, so "d" comes out empty.
  const upnp::DescriptionNode table[] = {
      {"a x=\"1\"", {}, 1, 3}, {"/b", "1 < 2"}, {"c", {}, 4, 1}, {"d", {}, 50, 2},  // children outside the table
      {"/e y=\"2\"", "&"},
  };
  // Eight bytes are far fewer than the result needs, so the tree is written across several growth
  // steps.
  upnp::TextBuffer b(8);
  upnp::WriteDescriptionTree(b, table);
  EXPECT_EQ(b.text(), "<a x=\"1\"><b>1 &lt; 2</b><c><e y=\"2\">&amp;</e></c><d></d></a>");
  upnp::TextBuffer leafOnly(8);
  const upnp::DescriptionNode single[] = {{"/only", "x"}};
  upnp::WriteDescriptionTree(leafOnly, single);
  EXPECT_EQ(leafOnly.text(), "<only>x</only>");
}

// The routes through the HTTP layer: the variant follows the client.
std::string Fetch(http::HttpServer& server, const std::string& request, const char* peer) {
  // The raw reply includes status line, headers and body, because the checks below look at all
  // three.
  return http_test::Exchange(server, request, peer).raw;
}

TEST(DescriptionRoutes, ServeTheVariantForTheClient) {
  core::Identity().friendlyName.Set("Music");
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  upnp::AddDescriptionRoutes(routes);
  http::HttpServer server(std::move(routes));
  // Ends after the Host line without the closing blank line, so a request can add a User-Agent
  // before it finishes the header with CR LF.
  const std::string get = "GET /rootDesc.xml HTTP/1.1\r\nHost: 10.0.0.1:5500\r\n";

  std::string plain = Fetch(server, get + "\r\n", "10.2.0.1");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n")) << plain;
  EXPECT_NE(plain.find("<friendlyName>Music</friendlyName>"), std::string::npos);

  std::string xbox = Fetch(server, get + "User-Agent: Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0\r\n\r\n", "10.2.0.2");
  EXPECT_NE(xbox.find("<friendlyName>Music: 1</friendlyName>"), std::string::npos);
  EXPECT_NE(xbox.find("<modelNumber>1</modelNumber>"), std::string::npos);
  // The Xbox request has just been served a changed name; the shared identity must still hold the
  // old one.
  EXPECT_EQ(core::Identity().friendlyName.view(), "Music");

  std::string samsung = Fetch(server, get + "User-Agent: SEC_HHP_TV-40C650/1.0\r\n\r\n", "10.2.0.3");
  EXPECT_NE(samsung.find("<sec:ProductCap>"), std::string::npos);
  EXPECT_EQ(samsung.find("manufacturerURL"), std::string::npos);

  // A renamed server is served under its new name to every kind of client,
  // though each has been served the old one.
  core::Identity().friendlyName.Set("Den & Hall");
  EXPECT_NE(Fetch(server, get + "\r\n", "10.2.0.1").find("<friendlyName>Den &amp; Hall</friendlyName>"),
            std::string::npos);
  EXPECT_NE(Fetch(server, get + "User-Agent: Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0\r\n\r\n", "10.2.0.2")
                .find("<friendlyName>Den &amp; Hall: 1</friendlyName>"),
            std::string::npos);
  const std::string renamed = Fetch(server, get + "User-Agent: SEC_HHP_TV-40C650/1.0\r\n\r\n", "10.2.0.3");
  EXPECT_NE(renamed.find("<friendlyName>Den &amp; Hall</friendlyName>"), std::string::npos);
  EXPECT_NE(renamed.find("<sec:ProductCap>"), std::string::npos);
  // The identity is shared by the whole process, so the name is put back for whatever runs later.
  core::Identity().friendlyName.Set("Music");

  for (const char* path : {"/ContentDir.xml", "/ConnectionMgr.xml", "/X_MS_MediaReceiverRegistrar.xml"}) {
    std::string doc = Fetch(server, std::string("GET ") + path + " HTTP/1.0\r\n\r\n", "10.2.0.4");
    EXPECT_TRUE(doc.starts_with("HTTP/1.1 200 OK\r\n")) << path;
    // The blank line directly before the XML declaration shows that nothing comes between the
    // headers and the document.
    EXPECT_NE(doc.find("\r\n\r\n<?xml version=\"1.0\"?>\r\n<scpd "), std::string::npos) << path;
    std::string head = Fetch(server, std::string("HEAD ") + path + " HTTP/1.0\r\n\r\n", "10.2.0.4");
    // EXT is the last header, so a reply to HEAD that ends in its blank line has no body.
    EXPECT_TRUE(head.ends_with("EXT:\r\n\r\n")) << head;
  }
}

}  // namespace
