// Raw requests through the request cycle over a socket pair: checks,
// dispatch, header fields, client recognition, bodies and limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"
#include "core/services.h"
#include "http/http_server.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "test_support.h"
#include "tests/http/http_exchange.h"

namespace {

using http::HttpConnection;
using http::HttpError;
using http::HttpServer;
using http::PathMatch;
using http::RouteMethod;
using http::RouteTable;
using http_test::Exchange;
using http_test::Reply;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

// Records what the handler of a route saw.
struct Seen {
  // Recorder writes the record under this lock while it handles a request, and the test thread
  // reads it after the answer has come.
  std::mutex mutex;
  int calls = 0;
  std::string rest, body, soapAction, callback, nt, sid;
  // Minus one stands for "no handler has written here", since 0 is a real result for the client
  // row and for the interface index.
  int clientRow = -1, timeout = -1, interfaceIndex = -1;
  // No test expects a range that starts at -99, so a handler that did not copy the range cannot
  // pass by accident.
  http::ByteRange range{.first = -99};
  std::uint32_t flags = 0;
  http::Method method = http::Method::None;
};

// The handler keeps a reference, so the record must outlive every server that holds the route. It
// copies the fields out because the tests look at them after the exchange, when the connection is
// over.
http::RequestHandler Recorder(Seen& seen) {
  return [&seen](HttpConnection& c, std::string_view rest) {
    std::lock_guard lock(seen.mutex);
    ++seen.calls;
    // The view is copied into a string, so the record does not depend on the request text staying
    // in memory.
    seen.rest = rest;
    seen.body = c.Body();
    seen.soapAction = c.soapAction;
    seen.callback = c.callback;
    seen.nt = c.notificationType;
    seen.sid = c.subscriptionId;
    seen.clientRow = c.clientRow;
    seen.timeout = c.timeout;
    seen.interfaceIndex = c.interfaceIndex;
    seen.range = c.range;
    seen.flags = c.requestFlags;
    seen.method = c.method;
    // The answer goes out after all fields are stored and while the lock is held. A client that
    // has read "handled" and then takes the lock therefore sees a complete record.
    http::SendOk(c, "handled");
  };
}

HttpServer::Options FastOptions() {
  HttpServer::Options o;
  // A request that stalls in one of these tests ends after 300 ms instead of the default 20
  // seconds.
  o.limits.idle = std::chrono::milliseconds(300);
  // The fixed count makes the status page predictable: it is the 7 in "Audio files: 7".
  o.countAudioFiles = [] { return 7; };
  return o;
}

// Each test gets a fresh server and an empty record. GET /probe and the two prefix routes all lead
// to the same recorder, so a test can tell from seen_ whether a request got past the checks and
// with which parsed fields.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() : server_(MakeRoutes(), FastOptions()) {}

  RouteTable MakeRoutes() {
    // The table starts with the server's own URL spaces, which is why /AlbumArt/ and /rootDesc.xml
    // answer 404 here although no handler is added for them.
    RouteTable t = RouteTable::WithServerSpaces();
    t.Add(RouteMethod::Get, PathMatch::Exact, "/probe", Recorder(seen_));
    t.Add(RouteMethod::Get, PathMatch::Prefix, "/MediaItems/", Recorder(seen_));
    t.Add(RouteMethod::Post, PathMatch::Prefix, "/ctl/", Recorder(seen_));
    return t;
  }

  // Must stay declared before server_. Members are built in this order and destroyed in reverse,
  // so the routes made for server_ refer to a live record from start to end.
  Seen seen_;
  HttpServer server_;
};

constexpr const char* kHost = "Host: 10.0.0.1:5500\r\n";

TEST_F(HttpServerTest, ChecksAndDispatch) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::size_t bodyLength;  // 0: not checked
    // Calls this one request adds, 0 where a check has to refuse it before dispatch.
    int handlerCalls;
  };
  const std::string h = kHost;
  // The lengths pin down which error page was sent: 136 bytes for 400 and 406, 149 for 501, 134
  // for 404. A POST without SOAPAction gets a different 400 page of 37 bytes, the one PostBodies
  // compares in full.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, 136, 0},
      {"HTTP/1.0 without Host reaches the status page", "GET / HTTP/1.0\r\n\r\n", 200, 0, 0},
      {"TimeSeekRange without Range", "GET /probe HTTP/1.1\r\n" + h + "TimeSeekRange.dlna.org: npt=0-\r\n\r\n", 406,
       136, 0},
      {"PlaySpeed without Range", "GET /probe HTTP/1.1\r\n" + h + "PlaySpeed.dlna.org: speed=1\r\n\r\n", 406, 136, 0},
      {"TimeSeekRange with Range",
       "GET /probe HTTP/1.1\r\n" + h + "TimeSeekRange.dlna.org: npt=0-\r\nRange: bytes=0-\r\n\r\n", 200, 0, 1},
      {"getcontentFeatures 0", "GET /probe HTTP/1.1\r\n" + h + "getcontentFeatures.dlna.org: 0\r\n\r\n", 400, 136, 0},
      {"getcontentFeatures 1", "GET /probe HTTP/1.1\r\n" + h + "getcontentFeatures.dlna.org: 1\r\n\r\n", 200, 0, 1},
      {"getAvailableSeekRange 2", "GET /probe HTTP/1.1\r\n" + h + "getAvailableSeekRange.dlna.org: 2\r\n\r\n", 400, 136,
       0},
      {"PUT is not implemented", "PUT /probe HTTP/1.1\r\n" + h + "\r\n", 501, 149, 0},
      {"lower-case get is not GET", "get /probe HTTP/1.1\r\n" + h + "\r\n", 501, 149, 0},
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + h + "\r\n", 404, 134, 0},
      {"exact path with a query is another path", "GET /probe?x=1 HTTP/1.1\r\n" + h + "\r\n", 404, 134, 0},
      {"listed space without a handler", "GET /AlbumArt/1.jpg HTTP/1.1\r\n" + h + "\r\n", 404, 134, 0},
      {"description without a handler", "GET /rootDesc.xml HTTP/1.1\r\n" + h + "\r\n", 404, 134, 0},
      {"SUBSCRIBE until eventing lands", "SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + h + "\r\n", 501, 149, 0},
      {"POST without SOAPAction", "POST /ctl/ContentDir HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 400, 37, 0},
      {"malformed head", "GET / HTTP/1.1\r\nA\x01: b\r\n\r\n", 400, 136, 0},
      {"absolute target served as its path", "GET http://10.0.0.1:5500/probe HTTP/1.1\r\n" + h + "\r\n", 200, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on over all cases of the loop, so each case compares the difference and not
    // the total.
    int before = seen_.calls;
    Reply r = Exchange(server_, c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.bodyLength) {
      EXPECT_EQ(r.body.size(), c.bodyLength);
    }
    // Holds for error pages as well as for handled requests, so it is checked in every case.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(seen_.calls - before, c.handlerCalls);
  }
}

TEST_F(HttpServerTest, ResponseHead) {
  Reply r = Exchange(server_, "GET / HTTP/1.1\r\n" + std::string(kHost) + "Accept-Language: de\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Compares the status line and the first two fields as one piece, so their order counts too.
  EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"));
  EXPECT_EQ(r.Header("Server"), "Windows7 DLNADOC/1.50 UPnP/1.0 server/1.1.0");
  // The client asked for "de" and still gets "en". The field appears because Accept-Language was
  // sent; the plain request at the end of this test has none and gets no Content-Language.
  EXPECT_EQ(r.Header("Content-Language"), "en");
  // Only the shape of the date can be checked, because its value changes with each run.
  EXPECT_TRUE(std::regex_match(r.Header("Date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                                          "Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << r.Header("Date");
  // EXT has an empty value and must be the last field of the head.
  EXPECT_TRUE(r.head.ends_with("EXT:\r\n"));
  EXPECT_EQ(r.body,
            "<HTML><HEAD><TITLE>server 1.1.0</TITLE></HEAD><BODY><div style=\"text-align: center\"><h3>server "
            "status</h3>Audio files: 7<br></BODY></HTML>\r\n");

  Reply plain = Exchange(server_, "GET /probe HTTP/1.1\r\n" + std::string(kHost) + "\r\n");
  EXPECT_EQ(plain.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(plain.Header("Content-Language"), "<none>");
}

// A library job that runs until it is asked to stop.
class HeldLibrary : public core::LibraryService {
 public:
  // All three kinds of job end up in Hold, so the test works whichever one the job argument
  // selects.
  void ScanFolder(const char*, const char*, int) override { Hold(); }
  void RemoveFolder(const char*, int) override { Hold(); }
  void ScanAll(int) override { Hold(); }
  void Close() override {}
  // Atomic because the job sets it on its own thread while the test polls it.
  std::atomic<bool> running{false};

 private:
  void Hold() {
    // Set before the loop, so a test that sees true knows the job is under way and will stay so
    // until a stop is requested.
    running = true;
    while (core::LibraryJobStopRequest() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running = false;
  }
};

// While the library is scanned the status page says how far the scan got
// (the folder escaped for HTML); afterwards the page is as before.
TEST_F(HttpServerTest, StatusPageShowsARunningScan) {
  HeldLibrary library;
  // The service is registered as a plain pointer to a local object, so it has to be taken out
  // again before this function returns.
  core::SetLibraryService(&library);
  const std::string page =
      "<HTML><HEAD><TITLE>server 1.1.0</TITLE></HEAD><BODY><div style=\"text-align: center\">"
      "<h3>server status</h3>Audio files: 7<br>";
  struct Case {
    int argument;
    const char* line;
  } cases[] = {
      {0, "Scanning: 2 files, in /srv/R&amp;B &lt;live&gt;<br>"},
      {core::kBackgroundJobArgument, "Rescanning: 2 files, in /srv/R&amp;B &lt;live&gt;<br>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The argument chooses the wording on the page: 0 gives "Scanning", kBackgroundJobArgument
    // gives "Rescanning". A result other than 1 means no job started, and the rest of the case
    // would have nothing to look at.
    ASSERT_EQ(core::StartLibraryJob("Music", 1, "/srv", c.argument), 1);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return library.running.load(); }));
    core::NoteScanFolder("/srv/R&B <live>");
    // Two notes make "2 files". The second case expects 2 again and not 4, so the count has to
    // begin anew with each job.
    core::NoteScanFile();
    core::NoteScanFile();
    Reply r = Exchange(server_, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.body, page + c.line + "</BODY></HTML>\r\n");
    // Hold leaves its loop once LibraryJobStopRequest is no longer 0. Without this the job would
    // go on and the next case could not start its own.
    core::AbortLibraryJob();
  }
  core::SetLibraryService(nullptr);
  // With no job running the scan line is gone and the rest of the page is unchanged.
  EXPECT_EQ(Exchange(server_, "GET / HTTP/1.0\r\n\r\n").body, page + "</BODY></HTML>\r\n");
}

TEST_F(HttpServerTest, HeadHasTheLengthButNoBody) {
  Reply get = Exchange(server_, "GET / HTTP/1.0\r\n\r\n");
  Reply head = Exchange(server_, "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that GET would have sent, although its own body is empty.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
  Reply missing = Exchange(server_, "HEAD /nothing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  // The same rule holds for an error: the 404 page is 134 bytes long, and HEAD names that length
  // without sending it.
  EXPECT_EQ(missing.Header("Content-Length"), "134");
  EXPECT_EQ(missing.body, "");
}

TEST_F(HttpServerTest, HeaderFields) {
  // The first address is the beginning of the second, so comparing only the first characters of
  // the Host value would pick index 0 instead of 1.
  core::NetworkInterfaceTable table = http_test::InterfaceTable({"10.0.0.1", "10.0.0.10"});

  // The fields are written in awkward ways on purpose: a name in mixed case, a blank before a
  // colon, words after the SID and two callback URLs. The assertions below show what must be left
  // of each.
  Reply r = Exchange(server_,
                     "GET /MediaItems/12.flac?x HTTP/1.1\r\n"
                     "hOST: 10.0.0.10:5500\r\n"
                     "Range: bytes=100-2000\r\n"
                     "Timeout: Second-1800\r\n"
                     "Callback: <http://10.0.0.5:4000/cb><http://other/>\r\n"
                     "SID : uuid:abc  trailing\r\n"
                     "NT: upnp:event\r\n"
                     "transferMode.dlna.org: Streaming\r\n"
                     "Connection: keep-alive\r\n"
                     "getCaptionInfo.sec: 1\r\n"
                     "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"
                     "Content-Lengthy: 5\r\n"  // a longer name with the same beginning counts
                     "\r\n",
                     "10.0.0.5", 0, &table);
  ASSERT_EQ(r.status, 200);
  {
    // The lock is confined to this block. Holding it during the next Exchange would deadlock,
    // because the handler takes the same mutex before it answers.
    std::lock_guard lock(seen_.mutex);
    // The handler gets what follows the matched prefix, with the query still attached.
    EXPECT_EQ(seen_.rest, "12.flac?x");
    EXPECT_EQ(seen_.interfaceIndex, 1);  // from Host; "10.0.0.1" is not a prefix match of the host
    EXPECT_EQ(seen_.range, (http::ByteRange{.kind = http::ByteRange::Kind::FromTo, .first = 100, .last = 2000}));
    EXPECT_EQ(seen_.timeout, 1800);
    // Of the two URLs the first is kept, without its angle brackets.
    EXPECT_EQ(seen_.callback, "http://10.0.0.5:4000/cb");
    // The value ends at the first blank, so "trailing" is dropped.
    EXPECT_EQ(seen_.sid, "uuid:abc");
    EXPECT_EQ(seen_.nt, "upnp:event");
    EXPECT_EQ(seen_.method, http::Method::Get);
    // An exact comparison, so a flag set by mistake fails as well. "Connection: keep-alive" counts
    // as the "other" kind, not as a request to close.
    EXPECT_EQ(seen_.flags, http::kRequestHost | http::kRequestRange | http::kRequestTransferStreaming |
                               http::kRequestConnectionOther | http::kRequestCaptionInfo | http::kRequestRealTimeInfo);
  }

  // Without a Host header the interface comes from the peer's subnet.
  Reply bySubnet = Exchange(server_, "GET /probe HTTP/1.0\r\nRange: bytes=-500\r\nConnection: close\r\n\r\n",
                            "10.0.0.77", 0, &table);
  ASSERT_EQ(bySubnet.status, 200);
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.interfaceIndex, 0);
  // "bytes=-500" asks for the last 500 bytes, so the number lands in length and not in first or
  // last.
  EXPECT_EQ(seen_.range, (http::ByteRange{.kind = http::ByteRange::Kind::Suffix, .length = 500}));
  EXPECT_EQ(seen_.flags, http::kRequestRange | http::kRequestConnectionClose);
}

TEST_F(HttpServerTest, ClientRecognition) {
  auto rowFor = [&](const char* peer, const std::string& headers) {
    Reply r = Exchange(server_, "GET /probe HTTP/1.1\r\n" + std::string(kHost) + headers + "\r\n", peer);
    EXPECT_EQ(r.status, 200);
    std::lock_guard lock(seen_.mutex);
    return seen_.clientRow;
  };
  // Row 0 is the answer for an address not seen before that sends nothing to identify it.
  EXPECT_EQ(rowFor("10.1.0.1", ""), 0);
  EXPECT_EQ(rowFor("10.1.0.2", "User-Agent: Linux UPnP/1.0 DLNADOC/1.50\r\n"), 23);
  // A later X-AV-Client-Info refines the generic row...
  EXPECT_EQ(
      rowFor("10.1.0.3", "User-Agent: Linux UPnP/1.0 DLNADOC/1.50\r\nX-AV-Client-Info: av=5.0; mn=\"BRAVIA KDL\"\r\n"),
      14);
  // ...but a later User-Agent never changes a recognised row.
  EXPECT_EQ(rowFor("10.1.0.4", "User-Agent: Xbox/2.0\r\nUser-Agent: DLNADOC/1.50\r\n"), 1);
  EXPECT_EQ(rowFor("10.1.0.5", "User-Agent: LGE_DLNA_SDK\r\nX-AV-Client-Info: BRAVIA\r\n"), 13);
  // The cache: a specific device keeps its row when it later looks generic,
  // and a request with no identifying header gets the cached row.
  EXPECT_EQ(rowFor("10.1.0.6", "User-Agent: Xbox/2.0 UPnP/1.0\r\n"), 1);
  // The same User-Agent words that give 23 for a new address must leave this one at 1.
  EXPECT_EQ(rowFor("10.1.0.6", "User-Agent: UPnP/1.0 DLNADOC/1.50\r\n"), 1);
  EXPECT_EQ(rowFor("10.1.0.6", ""), 1);
  // FriendlyName matches even after another row was found.
  EXPECT_EQ(rowFor("10.1.0.7", "User-Agent: DLNADOC/1.50\r\nFriendlyName: LIFETAB P9516\r\n"), 22);
}

TEST_F(HttpServerTest, PostBodies) {
  const std::string body = "<s:Envelope><s:Body><u:Browse/></s:Body></s:Envelope>";
  const std::string head = "POST /ctl/ContentDir HTTP/1.1\r\n" + std::string(kHost) +
                           "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n";
  struct Case {
    const char* name;
    std::string request;
    // How many bytes the client sends at a time; 0 sends the whole request at once.
    std::size_t piece;
  };
  std::string chunked = "10\r\n" + body.substr(0, 16) + "\r\n" + std::to_string(0) + "";
  char size2[16];
  // Chunk sizes are written in hexadecimal. The body has 53 bytes, 16 go in the first chunk, and
  // the 37 left over are announced as "25".
  std::snprintf(size2, sizeof size2, "%zx", body.size() - 16);
  // Hexadecimal 10 announces the first 16 bytes, and the extension after the semicolon must be
  // skipped. The chunk of size 0 ends the body.
  chunked = "10;ext=1\r\n" + body.substr(0, 16) + "\r\n" + size2 + "\r\n" + body.substr(16) + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"all at once", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 0},
      {"byte by byte", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 1},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 0},
      {"chunked in pieces", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = seen_.calls;
    Reply r = Exchange(server_, c.request, "10.0.0.5", c.piece);
    EXPECT_EQ(r.status, 200);
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.calls, before + 1);
    // The handler must see the same joined body however it was framed or cut up, with no chunk
    // sizes left in it.
    EXPECT_EQ(seen_.body, body);
    EXPECT_EQ(seen_.soapAction, "urn:schemas-upnp-org:service:ContentDirectory:1#Browse");
    EXPECT_EQ(seen_.method, http::Method::Post);
  }
  // The body is complete here, so the 400 is due to the missing SOAPAction alone.
  Reply noAction = Exchange(server_, "POST /ctl/X HTTP/1.1\r\n" + std::string(kHost) + "Content-Length: 2\r\n\r\nab");
  EXPECT_EQ(noAction.status, 400);
  EXPECT_EQ(noAction.body, "<html><body>Bad request</body></html>");
  EXPECT_EQ(noAction.Header("Content-Type"), "text/html");
  // "zz" is not a hexadecimal number, so the framing is broken from the first chunk.
  Reply badChunks = Exchange(server_, head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(badChunks.status, 400);
  // The /ctl/ route does have its recorder here. What this checks is that an empty body is
  // accepted as long as the action is given.
  Reply noHandler = Exchange(server_, head + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(noHandler.status, 200);
}

TEST_F(HttpServerTest, SoapActionForms) {
  // Quotes are removed when they stand as a matching pair, single or double. The blank after the
  // colon is optional, and blanks at the end of the value are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"SOAPAction: \"urn:x#Browse\"", "urn:x#Browse"},
      {"SOAPAction: 'urn:x#Browse'", "urn:x#Browse"},
      {"SOAPAction:urn:x#Browse  ", "urn:x#Browse"},
      {"soapaction: \"urn:x#Search", "\"urn:x#Search"},  // unmatched quote stays
  };
  for (auto [line, action] : cases) {
    SCOPED_TRACE(line);
    // The first line break ends the header line and the second ends the head. There is no
    // Content-Length, and the request is served without waiting for a body.
    Reply r = Exchange(server_, "POST /ctl/ContentDir HTTP/1.1\r\n" + std::string(kHost) + line + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.soapAction, action);
  }
}

// Every URL family refuses a Host that names someone else (a page of
// another site reaching in by DNS rebinding) before its handler runs, and
// serves one that names the server.
TEST(HostCheck, EveryUrlFamilyRefusesAForeignHost) {
  // Declared before the server, whose handlers refer to it.
  Seen seen;
  RouteTable routes = RouteTable::WithServerSpaces();
  routes.Add(RouteMethod::Get, PathMatch::Exact, "/rootDesc.xml", Recorder(seen));
  routes.Add(RouteMethod::Post, PathMatch::Prefix, "/ctl/", Recorder(seen));
  routes.Add(RouteMethod::Subscribe, PathMatch::Prefix, "/evt/", Recorder(seen));
  routes.Add(RouteMethod::Unsubscribe, PathMatch::Prefix, "/evt/", Recorder(seen));
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/MediaItems/", Recorder(seen));
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/AlbumArt/", Recorder(seen));
  HttpServer server(std::move(routes));
  core::NetworkInterfaceTable table = http_test::InterfaceTable({"10.0.0.1"});
  // Each entry stops after its last header line, so the loop can add the Host line and the blank
  // line that ends the head.
  const std::string families[] = {
      "GET /rootDesc.xml HTTP/1.1\r\n",
      "HEAD /rootDesc.xml HTTP/1.1\r\n",
      "POST /ctl/ContentDir HTTP/1.1\r\nSOAPAction: \"urn:x#Browse\"\r\nContent-Length: 2\r\n",
      "SUBSCRIBE /evt/ContentDir HTTP/1.1\r\nCallback: <http://10.0.0.5:49152/>\r\nNT: upnp:event\r\n",
      "UNSUBSCRIBE /evt/ContentDir HTTP/1.1\r\nSID: uuid:1\r\n",
      "GET /MediaItems/12.flac HTTP/1.1\r\nRange: bytes=0-65535\r\n",
      "GET /AlbumArt/12-34.jpg HTTP/1.1\r\n",
  };
  struct Case {
    const char* host;
    int status;
  };
  // The address must be one from the table, so loopback is refused. A port may be left out, but
  // one that is given must fit: 5500 passes and 8080 does not, even with the right address.
  const Case hosts[] = {
      {"evil.example", 400},  {"evil.example:5500", 400}, {"127.0.0.1", 400},
      {"10.0.0.1:8080", 400}, {"10.0.0.1:5500", 200},     {"10.0.0.1", 200},
  };
  for (const std::string& request : families) {
    for (const Case& c : hosts) {
      // The search starts at position 6 to get past the blank after a short method: "GET
      // /rootDesc.xml" is shown with its path. SUBSCRIBE and UNSUBSCRIBE are longer than that, so
      // for them the label ends at the method.
      SCOPED_TRACE(request.substr(0, request.find(' ', 6)) + " Host: " + c.host);
      int before;
      {
        std::lock_guard lock(seen.mutex);
        before = seen.calls;
      }
      // The two characters after the head are the body that the POST entry announces with
      // Content-Length: 2.
      Reply r = Exchange(server, request + "Host: " + c.host + "\r\n\r\n{}", "10.0.0.5", 0, &table);
      EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 120);
      std::lock_guard lock(seen.mutex);
      // A refused request must leave the count as it was: the status alone would not show that the
      // handler had run first.
      EXPECT_EQ(seen.calls - before, c.status == 200 ? 1 : 0);
    }
  }
}

// File bodies go out from the event loop after the head: exactly the
// range asked for, and a file that ends early ends the answer there.
TEST(FileBody, RangesGoOutExactlyAfterTheHead) {
  testing_support::TempDir dir;
  std::string bytes(300 * 1024 + 5, '\0');
  // The letters step by 7, and the pattern moves on by one more at every 997 bytes: offset 997
  // holds 'm' where the plain step would give 'l'. Data taken from a wrong offset is therefore
  // likely to show up as a mismatch.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  const std::string path = dir.File("body.bin");
  {
    // The block closes the file before any request opens it for reading.
    std::optional<platform::File> out = platform::File::CreateForWriting(path.c_str(), 0600);
    ASSERT_TRUE(out && out->WriteAll(bytes));
  }
  RouteTable routes = RouteTable::WithServerSpaces();
  // The target names the byte positions handed to SendFileBody as it is
  // ("/MediaItems/START-END"), whether they make a valid range or not.
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/MediaItems/", [&](HttpConnection& c, std::string_view rest) {
    std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
    const std::string span(rest);
    // For "70000-135535" the dash at position 5 splits the text into the two positions, and both
    // are inclusive.
    const std::size_t dash = span.find('-');
    const std::int64_t start = std::stoll(span.substr(0, dash));
    const std::int64_t end = std::stoll(span.substr(dash + 1));
    // No Content-Length is sent, so the client learns where the body ends from the close of the
    // connection.
    c.response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // The head has to be sent first. The file is moved into the call because its body goes out
    // later, when this handler and its local variables may be gone.
    if (http::SendResponse(c) && file) http::SendFileBody(c, std::move(*file), start, end);
    // Called straight after the body is handed over, so closing must wait for the pending file
    // data; otherwise the larger ranges would arrive cut short.
    http::CloseConnection(c);
  });
  HttpServer server(std::move(routes));
  const std::int64_t last = static_cast<std::int64_t>(bytes.size()) - 1;
  struct Case {
    std::int64_t start, end;
    std::size_t expected;  // bytes of the body
  };
  // An end before the start (10-9) gives an empty body, and equal positions give one byte. In the
  // last case the end lies 5000 past the file of 307205 bytes, so 7205 bytes are sent.
  const Case cases[] = {
      {0, last, bytes.size()},
      {4096, last, bytes.size() - 4096},
      {last, last, 1},
      {70000, 70000 + 65535, 65536},
      {10, 9, 0},
      {0, 0, 1},
      {300000, last + 5000, bytes.size() - 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    Reply r = Exchange(
        server, "GET /MediaItems/" + std::to_string(c.start) + "-" + std::to_string(c.end) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    // Stops the test on a wrong length, so the comparison below works on two texts of equal size.
    ASSERT_EQ(r.body.size(), c.expected);
    EXPECT_TRUE(r.body == bytes.substr(static_cast<std::size_t>(c.start), c.expected));
  }
}

TEST(HttpServerLimits, OversizedAndSilentClients) {
  HttpServer::Options o;
  o.limits.idle = std::chrono::milliseconds(300);
  o.limits.maxHead = 64 * 1024;
  o.limits.maxBody = 4 * 1024 * 1024;
  Seen seen;
  RouteTable routes = RouteTable::WithServerSpaces();
  routes.Add(RouteMethod::Post, PathMatch::Prefix, "/ctl/", Recorder(seen));
  HttpServer server(std::move(routes), o);

  // A head that passes 64 KiB without ending.
  std::string bigHead = "GET / HTTP/1.0\r\nX-Filler: " + std::string(70 * 1024, 'a');
  // The head never gets its blank line, so the 400 can come only from the size limit and not from
  // parsing a finished head.
  Reply head = Exchange(server, bigHead);
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(head.body.size(), 136u);

  // A complete head just under the limit is still served.
  std::string fits = "GET / HTTP/1.0\r\nX-Filler: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(server, fits).status, 200);

  // A declared body over 4 MiB is refused before it is read.
  Reply big = Exchange(
      server, "POST /ctl/ContentDir HTTP/1.1\r\nHost: a\r\nSOAPAction: x\r\nContent-Length: 4194305\r\n\r\nabc");
  // 4194305 is one byte more than 4 MiB. Only "abc" follows, so the server must answer from the
  // declared length and not wait for the rest.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Header("Content-Type"), "text/html");
  // Exactly 4 MiB is accepted.
  std::string four(4 * 1024 * 1024, 'b');
  Reply exact = Exchange(server, "POST /ctl/ContentDir HTTP/1.1\r\nHost: a\r\nSOAPAction: x\r\nContent-Length: " +
                                     std::to_string(four.size()) + "\r\n\r\n" + four);
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(seen.body.size(), four.size());
  // A chunked body that decodes to more than 4 MiB.
  std::string chunk(1024 * 1024, 'c');
  std::string framed;
  // Hexadecimal 100000 is 1 MiB, so the five chunks add up to 5 MiB. Each one alone is under the
  // limit and no total is announced, so the server has to count while it decodes.
  for (int i = 0; i < 5; ++i) framed += "100000\r\n" + chunk + "\r\n";
  framed += "0\r\n\r\n";
  Reply chunkedBig = Exchange(server,
                              "POST /ctl/ContentDir HTTP/1.1\r\nHost: a\r\nSOAPAction: x\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n" +
                                  framed);
  EXPECT_EQ(chunkedBig.status, 413);

  // A client that sends nothing, or stops halfway, is dropped unanswered.
  for (const char* partial : {"", "GET / HTTP/1.1\r\nHost: a\r\n",
                              "POST /ctl/x HTTP/1.1\r\nSOAPAction: x\r\nContent-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(partial);
    auto start = std::chrono::steady_clock::now();
    Reply silent = Exchange(server, partial);
    auto took = std::chrono::steady_clock::now() - start;
    // Not even an error page is sent: the connection just ends.
    EXPECT_EQ(silent.raw, "");
    // The lower bound sits a little under the 300 ms idle limit to allow for timing. The upper one
    // is far below the default limits, so it shows that the short setting was used.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// The other limit tests set their own small values; this one pins what a server gets when it sets
// nothing.
TEST(HttpServerLimits, DefaultsAreTheServerLimits) {
  http::ServerLimits limits;
  EXPECT_EQ(limits.maxHead, 64u * 1024);
  EXPECT_EQ(limits.maxBody, 4u * 1024 * 1024);
  EXPECT_EQ(limits.idle, std::chrono::seconds(20));
  EXPECT_EQ(limits.requestTime, std::chrono::seconds(60));
  EXPECT_EQ(limits.maxConnections, 4096u);
  EXPECT_EQ(limits.workers, 8);
}

// Whether the client end of a connection has seen the server close it
// within `wait`.
bool ClosedByServer(const platform::UniqueSocket& client, std::chrono::milliseconds wait) {
  // Readable covers both waiting data and the end of the stream. If neither comes in time, the
  // connection counts as open.
  if (platform::WaitReady(client.get(), platform::kReadable, platform::Clock::now() + wait) !=
      platform::Readiness::Ready)
    return false;
  char b;
  // The read tells the two apart, but it consumes a byte if there was data. Use this before an
  // answer is expected, or its first byte is lost.
  platform::IoResult r = client.Receive({&b, 1});
  return r.status == platform::IoStatus::Closed || r.status == platform::IoStatus::Failed;
}

// At the connection cap a new connection pushes out the one silent longest
// without a request; when every open one has a request, the new one goes.
TEST(HttpServerLimits, ConnectionCapClosesTheLongestIdleWithoutARequest) {
  // Guards release and holding, which the handlers and the test thread share. It is declared
  // before the server because the route refers to it.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int holding = 0;
  RouteTable routes = RouteTable::WithServerSpaces();
  routes.Add(RouteMethod::Get, PathMatch::Exact, "/hold", [&](HttpConnection& c, std::string_view) {
    std::unique_lock lock(mutex);
    ++holding;
    released.notify_all();
    // Keeps the request in its handler until the test lets go. With 8 workers by default, three
    // can be held here at once.
    released.wait(lock, [&] { return release; });
    http::SendOk(c, "held");
  });
  HttpServer::Options o;
  o.limits.maxConnections = 3;
  HttpServer server(std::move(routes), o);
  const platform::Ipv4Endpoint peer{platform::Ipv4Address::FromOctets(10, 0, 0, 5), 40000};
  // Hands one end of a new socket pair to the server and returns the other as the client. An empty
  // text opens a connection that says nothing.
  auto open = [&](std::string_view send) {
    auto pair = platform::MakeSocketPair();
    EXPECT_TRUE(pair.has_value());
    if (!pair) return platform::UniqueSocket();
    if (!send.empty()) {
      EXPECT_TRUE(pair->second.SendAll(send));
    }
    server.Adopt(std::move(pair->first), peer, nullptr);
    return std::move(pair->second);
  };

  // Three silent connections; then the oldest begins a head. The one
  // silent longest is now the second, and it goes.
  std::vector<platform::UniqueSocket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(open(""));
    // The pause puts the connections clearly apart in time, so it is certain which has been silent
    // longest.
    std::this_thread::sleep_for(50ms);
  }
  // The head is left unfinished: it makes the first connection active again without giving it a
  // complete request.
  EXPECT_TRUE(clients[0].SendAll("GET /hold HTTP/1.0\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return server.OpenConnections() == 3; }));
  // Gives the server time to read those bytes before the fourth connection forces a choice.
  std::this_thread::sleep_for(50ms);
  clients.push_back(open(""));
  EXPECT_TRUE(ClosedByServer(clients[1], 2s));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_FALSE(ClosedByServer(clients[i], 100ms)) << i;
  EXPECT_EQ(server.OpenConnections(), 3u);

  // Three requests in the handler: a fourth connection is closed itself.
  for (std::size_t i : {0u, 2u, 3u}) {
    // The first client has already sent its request line, so a bare line break completes its head.
    // The others send a whole request.
    EXPECT_TRUE(clients[i].SendAll(i == 0 ? "\r\n" : "GET /hold HTTP/1.0\r\n\r\n"));
  }
  // All three must be inside the handler before the next connection comes; one still without a
  // request would be pushed out in its place.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return holding == 3;
  }));
  platform::UniqueSocket late = open("");
  EXPECT_TRUE(ClosedByServer(late, 2s));
  EXPECT_EQ(server.OpenConnections(), 3u);
  {
    std::lock_guard lock(mutex);
    // Changed under the lock, so a handler between its check and its wait cannot miss the wake-up
    // that follows.
    release = true;
  }
  released.notify_all();
  for (std::size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    std::string got;
    char buffer[4096];
    for (;;) {
      platform::IoResult r = clients[i].Receive(buffer);
      // Reading goes on until the server closes, so the checks below see the whole answer and
      // anything wrongly sent after "held".
      if (r.status != platform::IoStatus::Done) break;
      got.append(buffer, r.bytes);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nheld")) << got;
  }
}

TEST(HttpServerLimits, TricklingClientIsDroppedAtTheRequestTime) {
  HttpServer::Options o;
  o.limits.idle = std::chrono::milliseconds(500);
  // Longer than the idle limit, so the two can be told apart by the time the connection lasts.
  o.limits.requestTime = std::chrono::milliseconds(800);
  HttpServer server(RouteTable::WithServerSpaces(), o);
  // One byte every 100 ms never trips the idle limit; the request time ends it.
  std::string request = "GET / HTTP/1.0\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  auto pair = platform::MakeSocketPair();
  ASSERT_TRUE(pair.has_value());
  platform::UniqueSocket client = std::move(pair->second);
  server.Adopt(std::move(pair->first), {platform::Ipv4Address::FromOctets(10, 0, 0, 5), 40000}, nullptr);
  // Writing runs on its own thread because the main thread blocks in Receive to catch the moment
  // of the close. The request has 128 bytes, so sending all of it would take almost 13 seconds.
  std::thread writer([&] {
    for (char ch : request) {
      if (client.Send({&ch, 1}).status != platform::IoStatus::Done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  char buf[256];
  platform::IoResult r = client.Receive(buf);
  auto took = std::chrono::steady_clock::now() - start;
  // Makes further sends fail, so the writer leaves its loop and the join does not wait for the
  // rest of the request.
  client.Shutdown();
  writer.join();
  EXPECT_NE(r.status, platform::IoStatus::Done);  // closed without an answer
  // More than the 500 ms idle limit, so an idle drop would fail here. The upper bound is well
  // before the request would have been complete.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
