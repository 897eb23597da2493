// The connection's answers: the error pages, the response head with its
// optional lines, closing, and generated documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/services.h"
#include "http/http_connection.h"
#include "http/http_server.h"
#include "platform/fs.h"
#include "platform/net.h"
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

// The sizes count the whole body including the final line break, so any change to the wording of a
// page must be matched here.
TEST(ErrorPages, BodiesHaveTheirExactLengths) {
  const std::pair<HttpError, std::size_t> cases[] = {
      {HttpError::BadRequest, 136},          {HttpError::NotFound, 134},      {HttpError::NotAcceptable, 136},
      {HttpError::RangeNotSatisfiable, 179}, {HttpError::InternalError, 149}, {HttpError::NotImplemented, 149},
  };
  for (auto [error, length] : cases) {
    EXPECT_EQ(http::ErrorBody(error).size(), length) << static_cast<int>(error);
    EXPECT_TRUE(http::ErrorBody(error).ends_with("</BODY></HTML>\r\n"));
  }
  EXPECT_EQ(http::ErrorReason(HttpError::InternalError), "Internal Server Errror");
  EXPECT_EQ(http::ErrorReason(HttpError::RangeNotSatisfiable), "Requested Range Not Satisfiable");
}

// The head fields the eventing answers rely on.
TEST(ResponseHeader, TimeoutSidAndLanguageLines) {
  // Present and absent hold pieces of the head. Many present pieces begin and end with parts of
  // neighbouring lines, which fixes the order of the lines as well as their text.
  struct Case {
    std::uint32_t responseFlags;
    int timeout;
    std::uint32_t requestFlags;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A timeout of 0 with the timeout flag is written as Second-300, while 1800 is written as given.
  // The language line is expected in the row that has both the HTML response flag and the
  // accept-language request flag.
  const Case cases[] = {
      {0, 0, 0, {}, {"Timeout:", "SID:", "Content-Language:"}},
      {http::kResponseTimeout, 0, 0, {"\r\nTimeout: Second-300\r\n"}, {"SID:"}},
      {http::kResponseTimeout | http::kResponseSid,
       1800,
       0,
       {"\r\nTimeout: Second-1800\r\nSID: uuid:1234\r\nDate: "},
       {}},
      {http::kResponseHtml,
       0,
       http::kRequestAcceptLanguage,
       {"\r\nContent-Type: text/html\r\n", "\r\nContent-Language: en\r\nDate: "},
       {"Timeout:"}},
  };
  for (const Case& c : cases) {
    core::Connection core;
    HttpConnection connection(core);
    connection.responseFlags = c.responseFlags;
    connection.timeout = c.timeout;
    connection.requestFlags = c.requestFlags;
    // Set for every row, so the rows without a SID line show that the response flag decides, not
    // the presence of an id.
    connection.subscriptionId = "uuid:1234";
    // The last two arguments are the status and the body length, which reappear below as 200 and
    // Content-Length: 0.
    http::WriteResponseHeader("OK", connection, 200, 0);
    const std::string& head = connection.response;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: ")) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\nContent-Length: 0\r\nServer: "), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\nEXT:\r\n\r\n")) << head;
    for (const std::string& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << p << " in " << head;
    for (const std::string& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << a << " in " << head;
  }
}

TEST(ResponseHeader, CloseConnectionTwiceIsHarmless) {
  auto pair = platform::MakeSocketPair();
  ASSERT_TRUE(pair.has_value());
  core::Connection core;
  // Only the descriptor number is handed over; the pair object is not reset in this test. The end
  // that the peer sees must therefore come from CloseConnection.
  core.fd = pair->first.get();
  HttpConnection connection(core);
  http::CloseConnection(connection);
  EXPECT_EQ(connection.socket, -1);
  EXPECT_EQ(connection.state, http::CycleState::Finished);
  http::CloseConnection(connection);
  char b;
  EXPECT_EQ(pair->second.Receive({&b, 1}).status, platform::IoStatus::Closed);  // the peer sees the end
}

// A connection of the server collects its answer for the event loop: the
// buffers in order, then at most one file range, and nothing once ended.
TEST(ResponseHeader, DeferredConnectionCollectsTheAnswer) {
  core::Connection core;
  HttpConnection c(core);
  // No socket is set up for this connection: a deferred send only moves bytes into its outgoing
  // buffer.
  c.deferred = true;
  c.response = "head\r\n\r\n";
  EXPECT_TRUE(http::SendResponse(c));
  // Sending empties the response, so the next send adds only "more" and does not repeat the head.
  EXPECT_EQ(c.response, "");
  c.response = "more";
  EXPECT_TRUE(http::SendResponse(c));
  EXPECT_EQ(c.outgoing, "head\r\n\r\nmore");

  struct Case {
    std::int64_t start, end;
    bool queued;  // a range was kept
  };
  // Both ends are inclusive, so 5-5 is one byte and is kept, while 10-9 is empty. An empty range
  // or a negative start still reports success but queues nothing.
  for (const Case& k : {Case{0, 99, true}, Case{5, 5, true}, Case{10, 9, false}, Case{-1, 4, false}}) {
    SCOPED_TRACE(std::to_string(k.start) + "-" + std::to_string(k.end));
    // Clears the range kept by the previous case; otherwise the cases that queue nothing would
    // find it still there.
    c.fileBody.reset();
    // Any file that opens will do, since the test checks the recorded offsets and handle and never
    // reads the content.
    std::optional<platform::File> file = platform::File::OpenForReading("/dev/null");
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(http::SendFileBody(c, std::move(*file), k.start, k.end));
    ASSERT_EQ(c.fileBody.has_value(), k.queued);
    if (k.queued) {
      EXPECT_EQ(c.fileBody->offset, static_cast<std::uint64_t>(k.start));
      EXPECT_EQ(c.fileBody->end, static_cast<std::uint64_t>(k.end));
      EXPECT_GE(c.fileBody->file.get(), 0);
    }
  }

  // Closing keeps what was already collected: the outgoing text checked below is unchanged, and
  // later sends are refused without adding to it.
  http::CloseConnection(c);
  EXPECT_EQ(c.state, http::CycleState::Finished);
  c.response = "late";
  EXPECT_FALSE(http::SendResponse(c));
  EXPECT_EQ(c.outgoing, "head\r\n\r\nmore");
  std::optional<platform::File> file = platform::File::OpenForReading("/dev/null");
  ASSERT_TRUE(file.has_value());
  // A duplicate is given away so that the original handle is still there for the plain connection
  // below.
  EXPECT_FALSE(http::SendFileBody(c, std::move(*file->Duplicate()), 0, 9));

  // A connection used on its own cannot queue a file.
  core::Connection plainCore;
  HttpConnection plain(plainCore);
  EXPECT_FALSE(http::SendFileBody(plain, std::move(*file), 0, 9));
}

// The hook for work that must follow the answer: it runs once, after the
// bytes are with the peer, and says whether they got there.
TEST(AfterResponse, RunsOnceAfterTheAnswerOrWithFalse) {
  // PeerGone and NeverSent both end in false, but by different routes: the first through a failed
  // send, the second only when the connection object is destroyed.
  enum class Ending { Sent, PeerGone, NeverSent };
  struct Case {
    const char* name;
    Ending ending;
    bool written;
  } cases[] = {
      {"answer sent", Ending::Sent, true},
      {"peer closed first", Ending::PeerGone, false},
      {"connection ends unanswered", Ending::NeverSent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::SocketPair> pair = platform::MakeSocketPair();
    ASSERT_TRUE(pair);
    std::vector<bool> calls;
    // Stays at -1 unless the hook finds bytes at the peer, so a hook that ran before the write
    // could not pass for one that ran after it.
    long bytesAtPeer = -1;
    {
      // The objects live in an inner block so that the connection ends before the calls are
      // counted. The pair, the call list and the byte count are declared outside it because the
      // hook, which refers to them, may run during that destruction.
      core::Connection core;
      core.fd = pair->first.get();
      HttpConnection connection(core);
      connection.response = "HTTP/1.1 200 OK\r\n\r\n";
      connection.afterResponse = [&](bool written) {
        calls.push_back(written);
        // What has arrived at the peer by the time the hook runs.
        char buffer[64];
        // Without non-blocking mode, a hook that ran before the answer was written would wait here
        // forever instead of failing the test. When the peer end has been reset there is nothing
        // to read from.
        if (pair->second.valid() && pair->second.SetMode(platform::SocketMode::NonBlocking)) {
          const platform::IoResult got = pair->second.Receive(buffer);
          bytesAtPeer = got.status == platform::IoStatus::Done ? static_cast<long>(got.bytes) : -1;
        }
      };
      if (c.ending == Ending::PeerGone) {
        // Closing the peer before the send is what makes the write fail and the hook receive
        // false.
        pair->second.reset();
      }
      if (c.ending != Ending::NeverSent) {
        // The second send must report the same result as the first, and the count of one below
        // shows that it does not run the hook again.
        EXPECT_EQ(http::SendResponse(connection), c.written);
        EXPECT_EQ(http::SendResponse(connection), c.written) << "a second send runs nothing more";
      }
      if (c.ending == Ending::NeverSent) {
        EXPECT_TRUE(calls.empty()) << "nothing before the connection ends";
      }
    }
    // Checked after the block, so a further call made while the connection is destroyed would be
    // counted too.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front(), c.written);
    if (c.written) {
      // The answer is 15 characters of status line and two line breaks of 2 each, 19 bytes in all.
      EXPECT_EQ(bytesAtPeer, 19) << "the whole answer is with the peer first";
    }
  }
}

TEST(GeneratedDocument, NothingGives500AndTextGivesXml) {
  // The routes are filled before the server is built, because the table is moved into it.
  RouteTable routes = RouteTable::WithServerSpaces();
  // An empty optional means that no document could be made, which must become a 500 page rather
  // than an empty 200 answer.
  routes.Add(RouteMethod::Get, PathMatch::Exact, "/none", [](HttpConnection& c, std::string_view) {
    http::ServeGeneratedDocument(c, [] { return std::optional<std::string>(); });
  });
  routes.Add(RouteMethod::Get, PathMatch::Exact, "/doc", [](HttpConnection& c, std::string_view) {
    http::ServeGeneratedDocument(c, [] { return std::optional<std::string>("<a/>"); });
  });
  HttpServer server(std::move(routes));
  Reply none = Exchange(server, "GET /none HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(none.raw.starts_with("HTTP/1.1 500 Internal Server Errror\r\nContent-Type: text/html\r\n")) << none.raw;
  // The same length that ErrorBodies has for InternalError, so the page is sent whole.
  EXPECT_EQ(none.body.size(), 149u);
  Reply doc = Exchange(server, "GET /doc HTTP/1.0\r\n\r\n");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(doc.body, "<a/>");
  // The route is registered for GET only, yet HEAD reaches it: the length is that of the 4-byte
  // document, and the body is left out.
  Reply head = Exchange(server, "HEAD /doc HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.Header("Content-Length"), "4");
  EXPECT_EQ(head.body, "");
}

}  // namespace
