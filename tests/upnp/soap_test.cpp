// SOAP control: the argument scanner, action dispatch, the simple actions,
// bookmarks, and whole exchanges through the HTTP server over a socket pair
// (envelope, fault status and routes).
#include <gtest/gtest.h>

#include <algorithm>

#include "http/http_server.h"
#include "tests/http/http_exchange.h"
#include "tests/library/library_rows.h"
#include "tests/upnp/cds_test_support.h"
#include "upnp/service_tables.h"
#include "upnp/soap.h"

namespace cds_test {
namespace {

using upnp::GetSoapArgument;
using upnp::ParseSoapArguments;
using upnp::SoapFault;

// Each row pairs a body with the full list of records the scanner must give, in document order.
// The first record is always named rootElement and holds the name of the first element found. The
// elements that have a value follow, so the root can appear twice: "<a>abc" gives rootElement=a
// and then a=abc.
TEST(SoapArguments, Scanner) {
  struct Case {
    const char* name;
    std::string body;
    // Passed on as the second argument. When false, an element with no text, or with white space
    // only, leaves no record. When true it is recorded with an empty value, except a self-closing
    // one: <c/> gives nothing in either mode.
    bool keepEmpty;
    std::vector<std::pair<std::string, std::string>> records;
  };
  // The rows fix the finer rules. Prefixes are cut at the last colon, so b:c:d becomes d. A '>'
  // inside a quoted attribute does not end the tag. White space before a value is dropped, but the
  // space after it stays, and entities are not decoded. In "< a>" the space after the bracket
  // makes it no element, so the root there is d.
  const Case cases[] = {
      {"envelope with prefixes",
       SoapBody("Browse", {{"ObjectID", "0"}, {"Filter", "*"}}),
       false,
       {{"rootElement", "Envelope"}, {"ObjectID", "0"}, {"Filter", "*"}}},
      {"empty values only with keep-empty",
       "<a><b></b><c/><d>  </d><e>x</e></a>",
       false,
       {{"rootElement", "a"}, {"e", "x"}}},
      {"keep-empty", "<a><b></b><c/><d>  </d></a>", true, {{"rootElement", "a"}, {"a", ""}, {"b", ""}, {"d", ""}}},
      {"entities kept, leading space skipped",
       "<x:A attr=\"1>2\">\r\n\t &quot;v&quot; &amp; w </x:A>",
       false,
       {{"rootElement", "A"}, {"A", "&quot;v&quot; &amp; w "}}},
      {"text after an end tag is not captured",
       "<a><b>1</b>tail<c>2</c></a>",
       false,
       {{"rootElement", "a"}, {"b", "1"}, {"c", "2"}}},
      {"processing instruction and '<' before a space",
       "<?xml version=\"1.0\"?>< a><b:c:d>v</b:c:d>",
       false,
       {{"rootElement", "d"}, {"d", "v"}}},
      {"unclosed tag", "<a><b attr=\"x", false, {{"rootElement", "a"}}},
      {"value up to the end", "<a>abc", false, {{"rootElement", "a"}, {"a", "abc"}}},
      {"empty", "", false, {}},
      {"lone bracket", "<", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names and values are copied into pairs of strings so that the whole list is compared at
    // once. A missing, extra or reordered record then fails the row, not just a wrong value.
    upnp::SoapArgumentList list = ParseSoapArguments(c.body, c.keepEmpty);
    std::vector<std::pair<std::string, std::string>> got;
    for (const upnp::SoapArgument& a : list) got.emplace_back(a.name, a.value);
    EXPECT_EQ(got, c.records);
  }
}

// Over-long input is cut, not refused: a name of 100 characters keeps 63, and a value of 3000
// keeps 1975. The scan goes on correctly after the cut, since both k records still follow.
TEST(SoapArguments, LimitsAndLastOccurrence) {
  std::string longName(100, 'n');
  std::string body = "<r><" + longName + ">" + std::string(3000, 'v') + "</" + longName + "><k>1</k><k>2</k></r>";
  upnp::SoapArgumentList list = ParseSoapArguments(body, false);
  // The four records are rootElement, the long name and k twice. The element r has no text of its
  // own and so gives no second record. The check is an ASSERT because list[1] is read next.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].name, std::string(63, 'n'));
  EXPECT_EQ(list[1].value, std::string(1975, 'v'));
  // The scanner keeps both k records; the lookup picks the last one. Names are compared with case,
  // so K finds nothing.
  EXPECT_EQ(GetSoapArgument(list, "k"), std::optional<std::string_view>("2"));
  EXPECT_EQ(GetSoapArgument(list, "K"), std::nullopt);
  EXPECT_EQ(GetSoapArgument(list, "rootElement"), std::optional<std::string_view>("r"));
}

// Keeping only the wanted names gives what the full scan gives for them,
// one record each.
TEST(SoapArguments, WantedNamesOnlyOnceEach) {
  // StartingIndex, x and other appear in the bodies below but not here, so a scan limited to these
  // names must leave them out.
  constexpr std::string_view kWanted[] = {"ObjectID", "Filter", "k"};
  // The second body names k four times. p:k counts as k once its prefix is cut, and the final <k/>
  // leaves no record, so 3 is the answer in both modes. In the third, a value long enough to be
  // cut is followed by a short one, which must replace it completely. The fifth has only blank
  // values, so k is found there only when empty values are kept.
  const std::string bodies[] = {
      SoapBody("Browse", {{"ObjectID", "0"}, {"Filter", "*"}, {"StartingIndex", "3"}}),
      "<r><k>1</k><x>a</x><k>2</k><p:k>3</p:k><Filter>f</Filter><k/></r>",
      "<r><ObjectID>" + std::string(3000, 'o') + "</ObjectID><ObjectID>short</ObjectID></r>",
      "<r><other>1</other></r>",
      "<r><k>  </k><k>",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    for (bool keep : {false, true}) {
      // The unlimited scan is the reference, so the expected values need not be written out for
      // each body and mode.
      const upnp::SoapArgumentList all = ParseSoapArguments(body, keep);
      const upnp::SoapArgumentList kept = ParseSoapArguments(body, keep, kWanted);
      // rootElement is not among the wanted names, yet it must survive the filter.
      EXPECT_EQ(GetSoapArgument(kept, "rootElement"), GetSoapArgument(all, "rootElement"));
      for (std::string_view name : kWanted) {
        EXPECT_EQ(GetSoapArgument(kept, name), GetSoapArgument(all, name)) << name;
        // The lookup returns the last record of a name, so equal answers alone would not reveal
        // that earlier ones were kept too. Counting shows that a repeated name replaces its record
        // and does not add one.
        EXPECT_LE(std::count_if(kept.begin(), kept.end(), [&](const upnp::SoapArgument& a) { return a.name == name; }),
                  1)
            << name;
      }
      for (const upnp::SoapArgument& a : kept) {
        EXPECT_TRUE(a.name == "rootElement" ||
                    std::find(std::begin(kWanted), std::end(kWanted), a.name) != std::end(kWanted))
            << a.name;
      }
    }
  }
}

// Self-closing tags count; end tags, processing instructions and a bracket with nothing after it
// do not. The last row gives 5: the two arguments and the three elements wrapped around them.
TEST(SoapArguments, CountsStartTags) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"<", 0},
      {"<a>", 1},
      {"<?xml?><a><b>1</b><c/></a>", 3},
      {"</a></b>", 0},
      {"< a>", 1},  // counted, though the scanner records nothing: the count is an upper bound
      {"text <a>x<b>y", 2},
      {SoapBody("Browse", {{"ObjectID", "0"}, {"Filter", "*"}}), 5},
  };
  for (const auto& [body, count] : cases) EXPECT_EQ(upnp::CountSoapElements(body), count) << body;
}

// A body of more elements than any action has arguments is refused before
// it is scanned; one at the limit is served.
TEST(SoapDispatch, TooManyElementsGive402) {
  // The root and varName make two elements, and the loop adds elements - 2 fillers: 2 gives none,
  // 5 gives three. Values under 2 would still yield a body of two elements. varName comes last, so
  // a served request must have been scanned past every filler.
  auto body = [](std::size_t elements) {
    std::string text = "<r>";
    for (std::size_t i = 1; i + 1 < elements; ++i) text += "<a>1</a>";
    return text + "<varName>ConnectionStatus</varName></r>";
  };
  const std::string action = "urn:schemas-upnp-org:control-1-0#QueryStateVariable";
  // The two middle rows sit on either side of the limit, so a comparison that is off by one fails
  // one of them.
  const std::pair<std::size_t, SoapFault> cases[] = {
      {2, SoapFault::None},
      {upnp::kSoapMaxElements, SoapFault::None},
      {upnp::kSoapMaxElements + 1, SoapFault::InvalidArgs},
      {500'000, SoapFault::InvalidArgs},
  };
  for (const auto& [elements, fault] : cases) {
    const std::string text = body(elements);
    // Confirms that the generated body has exactly the intended count; otherwise the rows at the
    // limit would test some other number.
    ASSERT_EQ(upnp::CountSoapElements(text), elements);
    upnp::ActionRequest request;
    request.body = text;
    // A missing varName would also give InvalidArgs. Every body here carries a valid one, so the
    // fault can only come from the number of elements.
    EXPECT_EQ(upnp::RunSoapAction(action, request).fault, fault) << elements;
  }
}

TEST(SoapArguments, EveryPrefixOfABodyIsSafe) {
  // Each prefix is copied into a buffer of exactly its size, so an over-read
  // shows up under the address sanitizer.
  std::string body = SoapBody("Browse", {{"ObjectID", "1$7"}, {"Filter", "dc:title,res"}}) + "<?x <a/> </";
  // The loop includes both ends, from the empty prefix to the whole body. The odd tail added to
  // the body makes some prefixes stop inside a processing instruction, a self-closing tag and an
  // end tag that never closes.
  for (std::size_t n = 0; n <= body.size(); ++n) {
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    std::memcpy(copy.get(), body.data(), n);
    // The result is dropped on purpose, because only the memory the scanner reads matters here.
    for (bool keep : {false, true}) ParseSoapArguments(std::string_view(copy.get(), n), keep);
  }
  // No value is expected: reaching this point without a crash or a sanitizer report is the pass.
  SUCCEED();
}

// Only what follows '#' selects the action, and the service type before it is not compared. An
// entry matches when its name begins that part, which is why BrowseExtra finds Browse. Case
// matters, and a header without '#' or with nothing after it finds no entry.
TEST(SoapDispatch, ActionTable) {
  struct Case {
    const char* soapAction;
    const char* action;  // nullptr: not served
  };
  const Case cases[] = {
      {"urn:schemas-upnp-org:service:ContentDirectory:1#Browse", "Browse"},
      {"urn:schemas-upnp-org:service:ConnectionManager:1#GetSystemUpdateID", "GetSystemUpdateID"},
      {"#IsValidated", "IsValidated"},
      {"x#GetSortCapabilities", "GetSortCapabilities"},
      {"x#BrowseExtra", "Browse"},
      {"x#X_GetFeatureList", "X_GetFeatureList"},
      {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1#RegisterDevice", nullptr},
      {"GetSystemUpdateID", nullptr},
      {"x#browse", nullptr},
      {"x#", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soapAction);
    const upnp::SoapActionEntry* entry = upnp::FindSoapAction(c.soapAction);
    if (c.action == nullptr) {
      EXPECT_EQ(entry, nullptr);
      // An action that is not served must be reported as such even with a default request, rather
      // than as a problem with its arguments.
      EXPECT_EQ(upnp::RunSoapAction(c.soapAction, {}).fault, SoapFault::InvalidAction);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->name, c.action);
    }
  }
  // Fixes the table's size and its first entry, so adding an action or moving the first one means
  // changing these lines as well.
  EXPECT_EQ(upnp::SoapActionTable().size(), 13u);
  EXPECT_EQ(upnp::SoapActionTable().front().name, "QueryStateVariable");
}

// Adds nothing to the fixture; the subclass gives these tests a suite name of their own.
class SimpleActionTest : public LibraryFixture {};

// Runs one action per row against the fixture's library and compares both the fault and the reply
// text. Rows that expect a fault have an empty text and are compared exactly, so a failed action
// must leave no partial answer behind.
TEST_F(SimpleActionTest, Answers) {
  struct Case {
    const char* action;
    std::string body;
    SoapFault fault;
    std::string text;  // the whole response text, or a part of it when `partial`
    bool partial = false;
  };
  // Each reply must declare the namespace of the service that owns the action. QueryStateVariable
  // belongs to none of these three and uses the control namespace.
  const std::string cds = "urn:schemas-upnp-org:service:ContentDirectory:1";
  const std::string cms = "urn:schemas-upnp-org:service:ConnectionManager:1";
  const std::string msr = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
  // Some neighbouring rows differ only in the kind of failure. A ConnectionID that is missing or
  // not a number gives InvalidArgs, while 5 is a valid number without a connection and gives
  // NoSuchObject. An empty DeviceID is accepted but an absent one is not, so that action has to
  // tell empty from missing. The two GetProtocolInfo rows check the start and the end of one long
  // list.
  const Case cases[] = {
      {"GetSystemUpdateID", "", SoapFault::None,
       "<u:GetSystemUpdateIDResponse xmlns:u=\"" + cds + "\"><Id>4102</Id></u:GetSystemUpdateIDResponse>"},
      {"GetSearchCapabilities", "", SoapFault::None,
       "<u:GetSearchCapabilitiesResponse xmlns:u=\"" + cds +
           "\"><SearchCaps>dc:creator,dc:date,dc:title,upnp:album,upnp:actor,upnp:artist,upnp:class,upnp:genre,"
           "upnp:albumArtist,upnp:originalTrackNumber,upnp:originalDiscNumber,"
           "@refID</SearchCaps></u:GetSearchCapabilitiesResponse>"},
      {"GetSortCapabilities", "", SoapFault::None,
       "<u:GetSortCapabilitiesResponse xmlns:u=\"" + cds +
           "\"><SortCaps>dc:title,dc:date,upnp:class,upnp:album,upnp:originalTrackNumber</SortCaps>"
           "</u:GetSortCapabilitiesResponse>"},
      {"GetCurrentConnectionIDs", "", SoapFault::None,
       "<u:GetCurrentConnectionIDsResponse xmlns:u=\"" + cms +
           "\"><ConnectionIDs>0</ConnectionIDs></u:GetCurrentConnectionIDsResponse>"},
      {"GetProtocolInfo", "", SoapFault::None,
       "<Source>http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE,", true},
      {"GetProtocolInfo", "", SoapFault::None,
       ",http-get:*:audio/x-aiff:*,http-get:*:application/ogg:*</Source><Sink></Sink></u:GetProtocolInfoResponse>",
       true},
      {"GetCurrentConnectionInfo", SoapBody("GetCurrentConnectionInfo", {{"ConnectionID", "abc"}}),
       SoapFault::InvalidArgs, ""},
      {"GetCurrentConnectionInfo", SoapBody("GetCurrentConnectionInfo", {}), SoapFault::InvalidArgs, ""},
      {"GetCurrentConnectionInfo", SoapBody("GetCurrentConnectionInfo", {{"ConnectionID", "5"}}),
       SoapFault::NoSuchObject, ""},
      {"GetCurrentConnectionInfo", SoapBody("GetCurrentConnectionInfo", {{"ConnectionID", "0"}}), SoapFault::None,
       "<u:GetCurrentConnectionInfoResponse xmlns:u=\"" + cms +
           "\"><RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
           "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
           "<Direction>Output</Direction><Status>Unknown</Status></u:GetCurrentConnectionInfoResponse>"},
      {"IsAuthorized", SoapBody("IsAuthorized", {{"DeviceID", ""}}), SoapFault::None,
       "<u:IsAuthorizedResponse xmlns:u=\"" + msr + "\"><Result>1</Result></u:IsAuthorizedResponse>"},
      {"IsValidated", SoapBody("IsValidated", {{"DeviceID", "abc"}}), SoapFault::None,
       "<u:IsValidatedResponse xmlns:u=\"" + msr + "\"><Result>1</Result></u:IsValidatedResponse>"},
      {"IsAuthorized", SoapBody("IsAuthorized", {}), SoapFault::InvalidArgs, ""},
      {"QueryStateVariable", SoapBody("QueryStateVariable", {{"varName", "ConnectionStatus"}}), SoapFault::None,
       "<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\"><return>Connected</return>"
       "</u:QueryStateVariableResponse>"},
      {"QueryStateVariable", SoapBody("QueryStateVariable", {{"varName", "SystemUpdateID"}}), SoapFault::InvalidVar,
       ""},
      {"QueryStateVariable", SoapBody("QueryStateVariable", {}), SoapFault::InvalidArgs, ""},
      {"X_SetBookmark", SoapBody("X_SetBookmark", {{"ObjectID", "1$4"}}), SoapFault::InvalidArgs, ""},
      {"X_GetFeatureList", "", SoapFault::None, "&lt;Feature name=\"samsung.com_BASICVIEW\" version=\"1\"&gt;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.body);
    upnp::ActionReply reply = Call(c.action, c.body);
    EXPECT_EQ(reply.fault, c.fault);
    if (c.partial) {
      EXPECT_NE(reply.text.find(c.text), std::string::npos) << reply.text;
    } else {
      EXPECT_EQ(reply.text, c.text);
    }
  }
  // GetSystemUpdateID named with the ConnectionManager type answers as the
  // content directory.
  upnp::ActionRequest request;
  // Calls RunSoapAction directly because the service type before '#' is what is being varied, and
  // Call is given only the action name.
  upnp::ActionReply typed =
      upnp::RunSoapAction("urn:schemas-upnp-org:service:ConnectionManager:1#GetSystemUpdateID", request);
  EXPECT_EQ(typed.text,
            "<u:GetSystemUpdateIDResponse xmlns:u=\"" + cds + "\"><Id>4102</Id></u:GetSystemUpdateIDResponse>");
  // Entries are joined by bare commas. The table looks at fragments of the list only, so the whole
  // string is searched here.
  EXPECT_EQ(upnp::SourceProtocolInfo().find(' '), std::string_view::npos);
}

// Sets a position through one object id, reads it back through two, then checks by counting rows
// that later calls update the row or store nothing.
TEST_F(SimpleActionTest, BookmarkShowsInDcmInfo) {
  AddTracks({{"Song", "Band", "Disc", "Rock", 1}});
  upnp::ActionReply set =
      Call("X_SetBookmark", SoapBody("X_SetBookmark", {{"ObjectID", "1$4$0"}, {"PosSecond", "120"}}));
  ASSERT_EQ(set.fault, SoapFault::None);
  EXPECT_EQ(set.text,
            "<u:X_SetBookmarkResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
            "</u:X_SetBookmarkResponse>");
  // The bookmark belongs to the track, so every entry of it shows it.
  for (const char* id : {"1$4$0", "1$7$0$0"}) {
    SCOPED_TRACE(id);
    upnp::ActionReply browse = Call("Browse", BrowseBody(id, "BrowseMetadata", "dc:title,sec:dcmInfo"));
    ASSERT_EQ(browse.fault, SoapFault::None);
    // The DIDL document travels as text inside the SOAP reply, so its tags are searched for in
    // escaped form. BM carries the PosSecond value that was set above.
    EXPECT_NE(browse.text.find("&lt;sec:dcmInfo&gt;CREATIONDATE=0,FOLDER=Song,BM=120&lt;/sec:dcmInfo&gt;"),
              std::string::npos)
        << browse.text;
  }
  // A newer position replaces the old one in the same row; an object that
  // does not exist is a fault and stores nothing, however often it is named.
  const struct {
    const char* objectId;
    SoapFault fault;
  } calls[] = {
      {"1$4$0", SoapFault::None},
      {"1$7$0$0", SoapFault::None},
      {"1$4$7", SoapFault::NoSuchObject},
      {"nope'); DROP TABLE BOOKMARKS; --", SoapFault::NoSuchObject},
  };
  // The first two ids name the same track, so they must share one row. The library holds a single
  // track, so 1$4$7 does not exist. The last id contains a quote and SQL text; it must count as
  // just another unknown id, and the row count afterwards shows that the table is still there with
  // its row.
  for (const auto& call : calls) {
    SCOPED_TRACE(call.objectId);
    // Repeating the call would expose an insert that adds a row each time, which a single call
    // could not show for an id that already has one.
    for (int repeat = 0; repeat < 3; ++repeat) {
      upnp::ActionReply reply =
          Call("X_SetBookmark", SoapBody("X_SetBookmark", {{"ObjectID", call.objectId}, {"PosSecond", "300"}}));
      EXPECT_EQ(reply.fault, call.fault);
    }
    EXPECT_EQ(library_test::RowCount("BOOKMARKS"), 1);
  }
  // The successful calls moved the position from 120 to 300, so the one remaining row must now
  // show the new value.
  upnp::ActionReply browse = Call("Browse", BrowseBody("1$4$0", "BrowseMetadata", "sec:dcmInfo"));
  EXPECT_NE(browse.text.find("BM=300&lt;"), std::string::npos) << browse.text;
}

// A bookmark that cannot be written is reported, not answered as stored.
TEST_F(SimpleActionTest, UnwritableBookmarkFails) {
  AddTracks({{"Song", "Band", "Disc", "Rock", 1}});
  // The file turned read-only under the server.
  ASSERT_EQ(library::LibraryExec("pragma query_only = 1"), 0);
  // Reading still works under query_only, so the track is found and only storing its position
  // fails.
  upnp::ActionReply reply =
      Call("X_SetBookmark", SoapBody("X_SetBookmark", {{"ObjectID", "1$4$0"}, {"PosSecond", "60"}}));
  EXPECT_EQ(reply.fault, SoapFault::ActionFailed);
  EXPECT_EQ(upnp::FaultDescription(reply.fault), "Action Failed");
  // An unknown object is still told apart from a failed write.
  reply = Call("X_SetBookmark", SoapBody("X_SetBookmark", {{"ObjectID", "1$4$7"}, {"PosSecond", "60"}}));
  // The lookup needs no write, so the missing object is noticed even now and takes precedence over
  // the write error.
  EXPECT_EQ(reply.fault, SoapFault::NoSuchObject);
  EXPECT_EQ(library_test::RowCount("BOOKMARKS"), 0);
}

// --- Through the HTTP server ------------------------------------------------

using http_test::Reply;

// Sends `request` to a server with the control routes, from a peer on the
// subnet of its one interface, and returns what came back.
Reply Exchange(const std::string& request) {
  // The control routes must be added before the table is moved into the server. Each call builds a
  // new server, so anything that lasts from one exchange to the next lives in the library or in
  // process-wide settings, not in the server.
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  upnp::RegisterControlRoutes(routes);
  http::HttpServer server(std::move(routes));
  core::NetworkInterfaceTable interfaces = http_test::InterfaceTable({"10.77.0.1"});
  return http_test::Exchange(server, request, "10.77.0.9", 0, &interfaces);
}

// The action is sent in quotes, unlike the plain strings given to RunSoapAction above, so the
// server has to cope with them. Content-Length is taken from the body, and an empty body sends 0.
std::string Post(const std::string& path, const std::string& soapAction, const std::string& body,
                 const std::string& userAgent = "test") {
  return "POST " + path + " HTTP/1.1\r\nHost: 10.77.0.1:5500\r\nUser-Agent: " + userAgent +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + soapAction +
         "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ContentLength(const std::string& head) {
  std::size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return "<none>";
  // 16 is the length of "Content-Length: ", so the position moves to the first digit.
  at += 16;
  return head.substr(at, head.find("\r\n", at) - at);
}

class SoapExchangeTest : public LibraryFixture {};

// Checks the bytes on the wire: first two successful replies, then a series of faults that must
// all have the same form.
TEST_F(SoapExchangeTest, ResponsesAndFaults) {
  // Must be set before the browse, because the media addresses in the answer carry this port.
  core::SetHttpPort(5500);
  AddTracks({{"Song", "Band", "Disc", "Rock", 3}});

  Reply browse = Exchange(Post("/ctl/ContentDir", "urn:schemas-upnp-org:service:ContentDirectory:1#Browse",
                               BrowseBody("1$7$0"), "Xbox/2.0"));
  EXPECT_EQ(browse.status, 200);
  EXPECT_EQ(ContentLength(browse.head), std::to_string(browse.body.size()));
  EXPECT_TRUE(browse.body.starts_with(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:BrowseResponse"))
      << browse.body.substr(0, 300);
  // A successful reply starts with an XML declaration and ends with a line break. The fault
  // envelope compared further down has neither.
  EXPECT_TRUE(browse.body.ends_with("</u:BrowseResponse></s:Body></s:Envelope>\r\n"));
  DidlAnswer answer = Parse(browse.body);
  EXPECT_EQ(answer.ids, std::vector<std::string>{"1$7$0$0"});
  // The Xbox was recognised: bitrate in bytes, protocolInfo without DLNA flags.
  EXPECT_NE(answer.result.find("bitrate=\"12500\""), std::string::npos) << answer.result;
  // The host is the address of the server's interface and the port is the one set at the start.
  EXPECT_NE(answer.result.find("http://10.77.0.1:5500/MediaItems/"), std::string::npos);

  Reply typed =
      Exchange(Post("/ctl/ConnectionMgr", "urn:schemas-upnp-org:service:ConnectionManager:1#GetSystemUpdateID", ""));
  EXPECT_EQ(typed.status, 200);
  EXPECT_NE(typed.body.find("<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                            "<Id>4102</Id>"),
            std::string::npos)
      << typed.body;

  struct FaultCase {
    const char* path;
    const char* soapAction;
    std::string body;
    // The UPnP error number inside the envelope. The HTTP status is 500 for every row, so only
    // this number and the description tell the faults apart.
    int code;
    const char* description;
  };
  // The first row names a served action but has no '#', so it is refused like an unknown one. In
  // the Browse row the flag is in the wrong case, which shows that its value is matched exactly.
  const FaultCase faults[] = {
      {"/ctl/ContentDir", "GetSystemUpdateID", "", 401, "Invalid Action"},
      {"/ctl/X_MS_MediaReceiverRegistrar", "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1#RegisterDevice", "",
       401, "Invalid Action"},
      {"/ctl/ConnectionMgr", "x#GetCurrentConnectionInfo",
       SoapBody("GetCurrentConnectionInfo", {{"ConnectionID", "5"}}), 701, "No such object error"},
      {"/ctl/ContentDir", "x#Browse", BrowseBody("0", "browsemetadata"), 402, "Invalid Args"},
      {"/ctl/ContentDir", "x#Search", SoapBody("Search", {{"ContainerID", "0"}, {"SearchCriteria", "foo"}}), 708,
       "Unsupported or invalid search criteria"},
  };
  for (const FaultCase& f : faults) {
    SCOPED_TRACE(f.soapAction);
    Reply fault = Exchange(Post(f.path, f.soapAction, f.body));
    EXPECT_EQ(fault.status, 500);
    // The whole body is compared, so any change to the envelope, even in spacing, fails here.
    EXPECT_EQ(fault.body,
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
              "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
              "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                  std::to_string(f.code) + "</errorCode><errorDescription>" + f.description +
                  "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    EXPECT_EQ(ContentLength(fault.head), std::to_string(fault.body.size()));
  }
}

// The two requests go to separate server objects, so the position can reach the second reply only
// through the library. It is set on 1$4$0 and read by listing the children of 1$4, which covers
// the listing path as well as the metadata path tested earlier.
TEST_F(SoapExchangeTest, BookmarkThroughTheServer) {
  AddTracks({{"Song", "Band", "Disc", "Rock", 3}});
  Reply set = Exchange(Post("/ctl/ContentDir", "urn:schemas-upnp-org:service:ContentDirectory:1#X_SetBookmark",
                            SoapBody("X_SetBookmark", {{"ObjectID", "1$4$0"}, {"PosSecond", "120"}})));
  EXPECT_EQ(set.status, 200);
  Reply browse = Exchange(Post("/ctl/ContentDir", "urn:schemas-upnp-org:service:ContentDirectory:1#Browse",
                               BrowseBody("1$4", "BrowseDirectChildren", "sec:dcmInfo")));
  EXPECT_EQ(browse.status, 200);
  EXPECT_NE(browse.body.find(",BM=120&lt;/sec:dcmInfo&gt;"), std::string::npos) << browse.body;
}

}  // namespace
}  // namespace cds_test
