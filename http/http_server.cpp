#include "http/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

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

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view TrimRight(std::string_view s) noexcept {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The text up to the first blank.
std::string_view FirstWord(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(0, i);
}

// Decimal digits starting at `i`, saturating at `limit`; `i` moves past them.
std::uint64_t ParseDigits(std::string_view s, std::size_t& i, std::uint64_t limit) noexcept {
  std::uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  return v;
}

// "1" followed by white space or the end of the line.
bool IsOne(std::string_view value) noexcept {
  return !value.empty() && value[0] == '1' && (value.size() == 1 || std::isspace(static_cast<unsigned char>(value[1])));
}

// The headers the server acts on, compared by their beginning in this
// order; the first that matches decides.
enum class Header {
  ContentLength,
  SoapAction,
  Callback,
  Sid,
  Nt,
  Timeout,
  Range,
  Host,
  Connection,
  UserAgent,
  AvClientInfo,
  TransferEncoding,
  AcceptLanguage,
  ContentFeatures,
  TimeSeekRange,
  PlaySpeed,
  RealTimeInfo,
  AvailableSeekRange,
  TransferMode,
  CaptionInfo,
  FriendlyName,
};

struct HeaderName {
  std::string_view prefix;
  Header header;
};

constexpr HeaderName kHeaderNames[] = {
    {"Content-Length", Header::ContentLength},
    {"SOAPAction", Header::SoapAction},
    {"Callback", Header::Callback},
    {"SID", Header::Sid},
    {"NT", Header::Nt},
    {"Timeout", Header::Timeout},
    {"Range", Header::Range},
    {"Host", Header::Host},
    {"Connection", Header::Connection},
    {"User-Agent", Header::UserAgent},
    {"X-AV-Client-Info", Header::AvClientInfo},
    {"Transfer-Encoding", Header::TransferEncoding},
    {"Accept-Language", Header::AcceptLanguage},
    {"getcontentFeatures.dlna.org", Header::ContentFeatures},
    {"TimeSeekRange.dlna.org", Header::TimeSeekRange},
    {"PlaySpeed.dlna.org", Header::PlaySpeed},
    {"realTimeInfo.dlna.org", Header::RealTimeInfo},
    {"getAvailableSeekRange", Header::AvailableSeekRange},
    {"transferMode.dlna.org", Header::TransferMode},
    {"getCaptionInfo.sec", Header::CaptionInfo},
    {"FriendlyName", Header::FriendlyName},
};

// The header a line's name stands for, if any.
std::optional<Header> Classify(std::string_view name) noexcept {
  for (const HeaderName& h : kHeaderNames) {
    if (!core::StartsWithNoCase(name, h.prefix)) continue;
    if (h.header == Header::Sid) {
      // "SID" only when nothing but blanks lies between it and the colon.
      std::string_view tail = name.substr(h.prefix.size());
      if (!std::all_of(tail.begin(), tail.end(), IsBlank)) continue;
    }
    return h.header;
  }
  return std::nullopt;
}

std::string SoapActionValue(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ':' || IsBlank(v[i]))) ++i;
  std::size_t j = i;
  while (j < v.size() && static_cast<unsigned char>(v[j]) > 0x1F) ++j;
  std::string_view s = TrimRight(v.substr(i, j - i));
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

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
  RequestHead head;
  ParseResult r = ParseRequestHead(c.request, head);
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
  if (const core::NetworkInterfaceTable* table = c.core.interfaces) {
    if (const core::InterfaceEntry* e = table->ForPeer(c.clientAddress))
      c.interfaceIndex = static_cast<int>(e - table->entries.data());
  }
  ApplyHeaders(c, head.headers);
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

void HttpServer::ApplyHeaders(HttpConnection& c, std::string_view headers) {
  std::string_view rest = headers;
  HeaderLine line;
  while (NextHeaderLine(rest, line)) {
    std::optional<Header> header = Classify(line.name);
    if (!header) continue;
    std::string_view v = line.value;
    switch (*header) {
      case Header::ContentLength: {
        std::size_t i = 0;
        while (i < v.size() && !IsDigit(v[i])) ++i;
        c.contentLength = ParseDigits(v, i, std::numeric_limits<std::uint64_t>::max());
        break;
      }
      case Header::SoapAction: c.soapAction = SoapActionValue(v); break;
      case Header::Callback: {
        std::size_t open = v.find('<');
        if (open == std::string_view::npos) break;
        std::string_view url = v.substr(open + 1);
        c.callback = std::string(TrimRight(url.substr(0, url.find('>'))));
        break;
      }
      case Header::Sid: c.subscriptionId = std::string(FirstWord(v)); break;
      case Header::Nt: c.notificationType = std::string(FirstWord(v)); break;
      case Header::Timeout:
        if (core::StartsWithNoCase(v, "Second-")) {
          std::size_t i = 7;
          c.timeout = static_cast<int>(ParseDigits(v, i, std::numeric_limits<int>::max()));
        }
        break;
      case Header::Range: {
        if (!core::StartsWithNoCase(v, "bytes=")) break;
        c.requestFlags |= kRequestRange;
        std::size_t i = 6;
        bool negative = i < v.size() && v[i] == '-';
        if (negative) ++i;
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        auto start = static_cast<std::int64_t>(ParseDigits(v, i, kMax));
        c.rangeStart = negative ? -start : start;
        ++i;  // the separator, usually "-"
        c.rangeEnd = i <= v.size() ? static_cast<std::int64_t>(ParseDigits(v, i, kMax)) : 0;
        break;
      }
      case Header::Host:
        c.requestFlags |= kRequestHost;
        if (const core::NetworkInterfaceTable* table = c.core.interfaces) {
          for (int k = 0; k < table->count; ++k) {
            std::string_view text = table->entries[static_cast<std::size_t>(k)].text;
            // The address must be the whole host part: "10.0.0.1" does not
            // name "10.0.0.10".
            if (!text.empty() && v.starts_with(text) &&
                (v.size() == text.size() || v[text.size()] == ':' || IsBlank(v[text.size()]))) {
              c.interfaceIndex = k;
              break;
            }
          }
        }
        break;
      case Header::Connection:
        c.requestFlags |= core::StartsWithNoCase(v, "close") ? kRequestConnectionClose : kRequestConnectionOther;
        break;
      case Header::UserAgent:
        if (c.clientRow == 0) {
          if (int row = clients::MatchClient(clients::ClientMatch::UserAgent, v)) c.clientRow = row;
        }
        break;
      case Header::AvClientInfo:
        if (c.clientRow == 0 || !clients::IsSpecificDevice(clients::ClientProfileRow(c.clientRow).type)) {
          if (int row = clients::MatchClient(clients::ClientMatch::AvClientInfo, v)) c.clientRow = row;
        }
        break;
      case Header::TransferEncoding:
        if (core::StartsWithNoCase(v, "chunked")) c.requestFlags |= kRequestChunked;
        break;
      case Header::AcceptLanguage: c.requestFlags |= kRequestAcceptLanguage; break;
      case Header::ContentFeatures:
      case Header::AvailableSeekRange:
        if (!IsOne(v)) c.requestFlags |= kRequestBadFeatureQuery;
        break;
      case Header::TimeSeekRange: c.requestFlags |= kRequestTimeSeekRange; break;
      case Header::PlaySpeed: c.requestFlags |= kRequestPlaySpeed; break;
      case Header::RealTimeInfo: c.requestFlags |= kRequestRealTimeInfo; break;
      case Header::TransferMode:
        if (v.starts_with("Streaming")) c.requestFlags |= kRequestTransferStreaming;
        if (v.starts_with("Interactive")) c.requestFlags |= kRequestTransferInteractive;
        if (v.starts_with("Background")) c.requestFlags |= kRequestTransferBackground;
        break;
      case Header::CaptionInfo: c.requestFlags |= kRequestCaptionInfo; break;
      case Header::FriendlyName:
        if (int row = clients::MatchClient(clients::ClientMatch::FriendlyNameHeader, v)) c.clientRow = row;
        break;
    }
  }
  c.clientRow = cache_.Merge(c.clientAddress, c.clientRow);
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
