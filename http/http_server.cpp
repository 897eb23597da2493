#include "http/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clients/client_profile.h"
#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "http/request_parser.h"

namespace http {
namespace {

// The request buffer starts at this size and receives come in this size.
constexpr std::size_t kInitialRequestBuffer = 32768;
constexpr std::size_t kReceiveSize = 8192;
// A blocked receive looks at the stop flags this often.
constexpr int kPollSliceMs = 250;
// Room for chunk framing around the largest accepted chunked body.
constexpr std::size_t kChunkFramingAllowance = 64 * 1024;

constexpr std::string_view kPostWithoutActionBody = "<html><body>Bad request</body></html>";

}  // namespace

HttpServer::HttpServer(RouteTable routes) : HttpServer(std::move(routes), Options{}) {}

HttpServer::HttpServer(RouteTable routes, Options options) : routes_(std::move(routes)), options_(std::move(options)) {
  const RouteTable::Route* root = routes_.Find(RouteMethod::Get, "/");
  if (root == nullptr || root->match != PathMatch::Exact || !root->handler) {
    routes_.Add(RouteMethod::Get, PathMatch::Exact, "/",
                [this](HttpConnection& c, std::string_view) { ServeStatusPage(c); });
  }
}

void HttpServer::Serve(core::Connection& connection) {
  int fd = connection.fd;
  // A client that stops reading the answer releases the worker after the
  // idle limit instead of holding it forever.
  auto idle = options_.limits.idle;
  timeval sendTimeout{static_cast<time_t>(idle.count() / 1000), static_cast<suseconds_t>((idle.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  // Counts the connections in service, for the busy idle limit.
  struct Serving {
    std::atomic<int>& count;
    explicit Serving(std::atomic<int>& c) : count(c) { ++count; }
    ~Serving() { --count; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
  } serving(serving_);
  try {
    HttpConnection c(connection);
    RequestCycle(c);
  } catch (const std::exception& e) {
    core::Log(core::Facility::Http, core::LogLevel::Error, "request from %s failed: %s", connection.peerText, e.what());
  } catch (...) {
    core::Log(core::Facility::Http, core::LogLevel::Error, "request from %s failed", connection.peerText);
  }
}

bool HttpServer::ReceiveMore(HttpConnection& c, std::chrono::steady_clock::time_point requestDeadline) {
  const ServerLimits& limits = options_.limits;
  const auto silentSince = std::chrono::steady_clock::now();
  for (;;) {
    // The core marks every connection finished (and shuts its socket down)
    // when the network service stops.
    if (c.socket < 0 || c.core.finished.load()) return false;
    // The limit is looked at again in every slice: it shrinks as soon as the
    // last free worker is taken.
    bool busy = serving_.load(std::memory_order_relaxed) >= limits.workers;
    auto idle = busy ? std::min(limits.idle, limits.busyIdle) : limits.idle;
    auto now = std::chrono::steady_clock::now();
    auto deadline = std::min(silentSince + idle, requestDeadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      core::Log(core::Facility::Http, core::LogLevel::Info, "client %s too slow%s, dropped", c.core.peerText,
                busy ? " while the server is busy" : "");
      return false;
    }
    pollfd p{c.socket, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollSliceMs)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    std::size_t old = c.request.size();
    c.request.resize(old + kReceiveSize);
    ssize_t n = recv(c.socket, c.request.data() + old, kReceiveSize, 0);
    c.request.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n > 0;
  }
}

// What one request cycle keeps besides the connection record.
struct HttpServer::Cycle {
  ChunkedDecoder chunked;
  std::chrono::steady_clock::time_point deadline;  // the whole request must be in by then
};

void HttpServer::RequestCycle(HttpConnection& c) {
  Cycle cycle{ChunkedDecoder(options_.limits.maxBody), std::chrono::steady_clock::now() + options_.limits.requestTime};
  while (c.state != CycleState::Finished) {
    switch (c.state) {
      case CycleState::New:
        c.request.clear();
        c.request.reserve(kInitialRequestBuffer);
        c.headLength = 0;
        c.contentLength = 0;
        c.state = CycleState::ReadingHead;
        break;
      case CycleState::ReadingHead:
        if (ReceiveMore(c, cycle.deadline)) {
          ReadHead(c, cycle);
        } else {
          c.state = CycleState::Finished;
        }
        break;
      case CycleState::ReadingBody:
        if (ReceiveMore(c, cycle.deadline)) {
          ProcessRequest(c);
        } else {
          c.state = CycleState::Finished;
        }
        break;
      case CycleState::ReadingChunkedBody:
        if (ReceiveMore(c, cycle.deadline)) {
          DecodeChunkedBody(c, cycle);
        } else {
          c.state = CycleState::Finished;
        }
        break;
      case CycleState::Finished: break;
    }
    if (c.core.finished.load() || c.socket < 0) c.state = CycleState::Finished;
  }
}

void HttpServer::ReadHead(HttpConnection& c, Cycle& cycle) {
  const ServerLimits& limits = options_.limits;
  const ParsedRequest parsed = ParseRequest(c.request, c.core.interfaces);
  const RequestHead& head = parsed.head;
  const ParseResult r = parsed.result;
  if (r == ParseResult::Partial) {
    if (c.request.size() > limits.maxHead) SendError(c, HttpError::BadRequest);
    return;
  }
  if (r == ParseResult::Error || head.length > limits.maxHead) {
    SendError(c, HttpError::BadRequest);
    return;
  }
  c.headLength = head.length;
  c.methodText = head.method;
  c.path = head.path;
  c.version = head.version;
  c.StoreRequestFields(parsed.fields);
  // A Host line naming one of the server's addresses decides the interface;
  // without one, the interface whose subnet holds the client.
  if (parsed.fields.interfaceIndex >= 0) {
    c.interfaceIndex = parsed.fields.interfaceIndex;
  } else if (const core::NetworkInterfaceTable* table = c.core.interfaces) {
    if (const core::InterfaceEntry* e = table->ForPeer(c.clientAddress))
      c.interfaceIndex = static_cast<int>(e - table->entries.data());
  }
  c.clientRow = cache_.Merge(c.clientAddress, parsed.fields.clientRow);
  if (c.HasFlag(kRequestChunked)) {
    c.state = CycleState::ReadingChunkedBody;
    DecodeChunkedBody(c, cycle);  // part of the body may have come with the head
  } else {
    ProcessRequest(c);
  }
}

void HttpServer::DecodeChunkedBody(HttpConnection& c, Cycle& cycle) {
  std::string_view body = std::string_view(c.request).substr(c.headLength);
  switch (cycle.chunked.Feed(body)) {
    case ChunkedDecoder::Status::Partial:
      // Framing can only add so much; past that the body is too large even
      // before it decodes.
      if (body.size() > options_.limits.maxBody + kChunkFramingAllowance) SendError(c, HttpError::PayloadTooLarge);
      return;
    case ChunkedDecoder::Status::Error: SendError(c, HttpError::BadRequest); return;
    case ChunkedDecoder::Status::TooLarge: SendError(c, HttpError::PayloadTooLarge); return;
    case ChunkedDecoder::Status::Complete:
      // The decoded body replaces the framed one, so handlers see the head
      // followed by contentLength plain bytes, as for any other body.
      c.request.resize(c.headLength);
      c.request += cycle.chunked.decoded();
      c.contentLength = cycle.chunked.decoded().size();
      ProcessRequest(c);
      return;
  }
}

void HttpServer::ProcessRequest(HttpConnection& c) {
  const std::string& m = c.methodText;
  if (m == "POST") {
    c.method = Method::Post;
    if (c.contentLength > options_.limits.maxBody) {
      SendError(c, HttpError::PayloadTooLarge);
      return;
    }
    if (c.request.size() - c.headLength < c.contentLength) {
      c.state = CycleState::ReadingBody;  // ProcessRequest runs again as bytes arrive
      return;
    }
    ProcessPost(c);
  } else if (m == "GET" || m == "HEAD") {
    c.method = m == "GET" ? Method::Get : Method::Head;
    ProcessGet(c);
  } else if (m == "SUBSCRIBE") {
    c.method = Method::Subscribe;
    Dispatch(c, RouteMethod::Subscribe);
  } else if (m == "UNSUBSCRIBE") {
    c.method = Method::Unsubscribe;
    Dispatch(c, RouteMethod::Unsubscribe);
  } else {
    SendError(c, HttpError::NotImplemented);
  }
}

void HttpServer::ProcessPost(HttpConnection& c) {
  if (c.soapAction.empty()) {
    c.responseFlags |= kResponseHtml;
    WriteResponseHeader("Bad Request", c, 400, kPostWithoutActionBody.size());
    c.response += kPostWithoutActionBody;
    SendResponse(c);
    CloseConnection(c);
    return;
  }
  Dispatch(c, RouteMethod::Post);
}

void HttpServer::ProcessGet(HttpConnection& c) {
  if ((c.version == "HTTP/1.1" && !c.HasFlag(kRequestHost)) || c.HasFlag(kRequestBadFeatureQuery)) {
    SendError(c, HttpError::BadRequest);
    return;
  }
  if (c.HasFlag(kRequestTimeSeekRange | kRequestPlaySpeed) && !c.HasFlag(kRequestRange)) {
    SendError(c, HttpError::NotAcceptable);
    return;
  }
  Dispatch(c, RouteMethod::Get);
}

void HttpServer::Dispatch(HttpConnection& c, RouteMethod method) {
  if (core::LogEnabled(core::Facility::Http, core::LogLevel::Debug)) {
    core::Log(core::Facility::Http, core::LogLevel::Debug, "%s %s from %s (%s)", c.methodText.c_str(), c.path.c_str(),
              c.core.peerText, clients::ClientProfileRow(c.clientRow).name);
  }
  const RouteTable::Route* route = routes_.Find(method, c.path);
  if (route == nullptr) {
    SendError(c, HttpError::NotFound);
    return;
  }
  if (!route->handler) {
    SendError(c, method == RouteMethod::Get ? HttpError::NotFound : HttpError::NotImplemented);
    return;
  }
  std::string_view rest = c.path;
  if (route->match == PathMatch::Prefix) rest.remove_prefix(route->path.size());
  route->handler(c, rest);
  // A handler that forgot to close still ends the exchange.
  if (c.state != CycleState::Finished) CloseConnection(c);
}

void HttpServer::ServeStatusPage(HttpConnection& c) {
  int count = options_.countAudioFiles ? options_.countAudioFiles() : 0;
  std::string page = core::FormatNew(
      "<HTML><HEAD><TITLE>server 1.1.0</TITLE></HEAD><BODY><div style=\"text-align: center\"><h3>server "
      "status</h3>Audio files: %d<br></BODY></HTML>\r\n",
      count);
  c.responseFlags |= kResponseHtml;
  SendOk(c, page);
}

}  // namespace http
