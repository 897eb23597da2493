/*
 * Builds HTTP response heads and standard pages, and delivers them in one of two ways chosen by
 * the connection's `deferred` flag. The answer helpers share one order: write the head, which
 * empties the response buffer, append the body unless the request was HEAD, send, then close. A
 * deferred connection only gathers bytes and a file range for the event loop, while a standalone
 * one writes to the socket and drains it before shutdown. The connection's state, its socket field
 * and the core's `finished` flag decide whether output is still accepted.
 */
#include "http/http_connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "platform/net.h"
#include "platform/readiness.h"

namespace http {
namespace {

// The status comes from the enumerator's numeric value, so a row holds only the reason and the
// page. The views point at string literals and stay valid for the whole run.
struct ErrorPage {
  HttpError error;
  std::string_view reason;
  std::string_view body;
};

// The reason of the 500 page is spelled as deployed clients have always
// seen it.
constexpr ErrorPage kErrorPages[] = {
    {HttpError::BadRequest, "Bad Request",
     "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1>The request is invalid "
     "for this HTTP version.</BODY></HTML>\r\n"},
    {HttpError::NotFound, "Not Found",
     "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>Not Found</H1>The requested URL was not "
     "found on this server.</BODY></HTML>\r\n"},
    {HttpError::NotAcceptable, "Not Acceptable",
     "<HTML><HEAD><TITLE>406 Not Acceptable</TITLE></HEAD><BODY><H1>Not Acceptable</H1>An unsupported "
     "operation was requested.</BODY></HTML>\r\n"},
    {HttpError::PayloadTooLarge, "Request Entity Too Large",
     "<HTML><HEAD><TITLE>413 Request Entity Too Large</TITLE></HEAD><BODY><H1>Request Entity Too "
     "Large</H1>The request is larger than this server accepts.</BODY></HTML>\r\n"},
    {HttpError::RangeNotSatisfiable, "Requested Range Not Satisfiable",
     "<HTML><HEAD><TITLE>416 Requested Range Not Satisfiable</TITLE></HEAD><BODY><H1>Requested Range Not "
     "Satisfiable</H1>The requested range was outside the file's size.</BODY></HTML>\r\n"},
    {HttpError::InternalError, "Internal Server Errror",
     "<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD><BODY><H1>Internal Server Error</H1>Server "
     "encountered and Internal Error.</BODY></HTML>\r\n"},
    {HttpError::NotImplemented, "Not Implemented",
     "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD><BODY><H1>Not Implemented</H1>The HTTP Method "
     "is not implemented by this server.</BODY></HTML>\r\n"},
};

const ErrorPage& PageFor(HttpError error) noexcept {
  for (const ErrorPage& page : kErrorPages)
    if (page.error == error) return page;
  // The index is positional: a row inserted ahead of the 500 entry shifts it, and this number must
  // then change too.
  return kErrorPages[5];  // every enumerator has a page; the 500 page is the safe answer
}

// How long a closing connection keeps reading what the client still sends
// (a refused oversized request) so that closing does not reset the
// connection before the client has read the answer.
constexpr int kDrainMilliseconds = 1000;
constexpr std::size_t kDrainBytes = 1 << 20;

// Reads and discards input until the client pauses, the byte limit is reached or time runs out.
// The deadline is fixed once at entry, so a client trickling data cannot extend it. The limit is
// tested between receives, so the total may pass it by less than one 8192-byte buffer.
void DrainInput(platform::SocketDescriptor socket) {
  const platform::Deadline deadline = platform::Clock::now() + std::chrono::milliseconds(kDrainMilliseconds);
  std::size_t total = 0;
  char scratch[8192];
  while (total < kDrainBytes) {
    // The first look does not wait: a client that sent everything has
    // nothing pending and the close goes on at once.
    const platform::Deadline until = total == 0 ? platform::Clock::now() : deadline;
    if (platform::WaitReady(socket.get(), platform::kReadable, until) != platform::Readiness::Ready) return;
    platform::IoResult got = socket.Receive(scratch);
    if (got.status != platform::IoStatus::Done) return;
    total += got.bytes;
    // Waiting with an expired deadline can still report data that is already there, as the first
    // look relies on, so a steady sender is stopped by this check.
    if (platform::Clock::now() >= deadline) return;
  }
}

// Runs the connection's afterResponse once.
void RunAfterResponse(HttpConnection& connection, bool written) {
  // The callback leaves the connection before it runs, so a nested call or the destructor finds
  // nothing left to run. The explicit null is needed because a moved-from std::function has an
  // unspecified value.
  std::function<void(bool)> after = std::move(connection.afterResponse);
  connection.afterResponse = nullptr;
  if (after) after(written);
}

}  // namespace

HttpConnection::HttpConnection(core::Connection& c) : core(c), socket(c.fd), clientAddress(c.peer.sin_addr.s_addr) {}

// Does nothing once the callback has run or the event loop has taken it over.
HttpConnection::~HttpConnection() { RunAfterResponse(*this, false); }

// The interface index and client row are not copied here, because the event loop works them out
// from the interface table and the client cache.
void HttpConnection::StoreRequestFields(const RequestFields& fields) {
  requestFlags = fields.flags;
  contentLength = fields.contentLength;
  soapAction = fields.soapAction;
  callback = fields.callback;
  notificationType = fields.notificationType;
  subscriptionId = fields.subscriptionId;
  timeout = fields.timeout;
  range = fields.range;
}

std::string_view HttpConnection::Body() const noexcept {
  // substr throws when its start lies past the end, which would end the program in a noexcept
  // function.
  if (headLength > request.size()) return {};
  std::string_view body = std::string_view(request).substr(headLength);
  // Bytes beyond the declared length are cut off: with a contentLength of 10 and 14 bytes after
  // the head, the view holds the first 10. If fewer have arrived, it holds just those.
  if (contentLength < body.size()) body = body.substr(0, static_cast<std::size_t>(contentLength));
  return body;
}

std::string HttpConnection::InterfaceAddress() const {
  const core::NetworkInterfaceTable* table = core.interfaces;
  if (table == nullptr || interfaceIndex < 0 || interfaceIndex >= table->count) return {};
  return table->entries[static_cast<std::size_t>(interfaceIndex)].text;
}

void WriteResponseHeader(std::string_view reason, HttpConnection& connection, int status, std::uint64_t bodyLength) {
  // Room for the head as well as a small body, so appending the body does
  // not reallocate.
  constexpr std::size_t kHeadReserve = 1145;
  std::string& out = connection.response;
  out.clear();
  // The length may describe a file that never enters this string, so nothing is reserved from 1
  // MiB up. A 200-byte body reserves 1345 bytes.
  if (bodyLength < (1u << 20)) out.reserve(static_cast<std::size_t>(bodyLength) + kHeadReserve);

  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: ";
  out += (connection.responseFlags & kResponseHtml) ? "text/html" : "text/xml; charset=\"utf-8\"";
  out += "\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(bodyLength);
  out += "\r\nServer: ";
  out += kServerHeader;
  out += "\r\n";
  if (connection.responseFlags & kResponseTimeout) {
    out += "Timeout: Second-";
    // A timeout of 0 counts as not given and is announced as 300 seconds.
    out += std::to_string(connection.timeout != 0 ? connection.timeout : 300);
    out += "\r\n";
  }
  if (connection.responseFlags & kResponseSid) {
    out += "SID: ";
    out += connection.subscriptionId;
    out += "\r\n";
  }
  if (connection.HasFlag(kRequestAcceptLanguage)) out += "Content-Language: en\r\n";
  out += "Date: ";
  out += core::HttpDate(std::time(nullptr));
  // The last two bytes are the blank line, and SendRangeNotSatisfiable inserts its extra header by
  // counting back from them.
  out += "\r\nEXT:\r\n\r\n";
}

// A true result on a deferred connection means queued, not delivered, so afterResponse is left for
// the event loop to run.
bool SendResponse(HttpConnection& connection) {
  if (connection.deferred) {
    if (connection.state == CycleState::Finished || connection.core.finished.load()) return false;
    // Appending keeps the output of several sends in call order.
    connection.outgoing += connection.response;
    connection.response.clear();
    return true;
  }
  std::string_view rest = connection.response;
  while (!rest.empty()) {
    // Tested before every write, so a stop requested between two partial writes ends the loop.
    if (connection.socket < 0 || connection.core.finished.load()) {
      connection.state = CycleState::Finished;
      RunAfterResponse(connection, false);
      return false;
    }
    const platform::IoResult sent = platform::SocketDescriptor(connection.socket).Send(rest);
    // Zero bytes count as failure, since `rest` would never shrink and the loop would not end.
    if (sent.status != platform::IoStatus::Done || sent.bytes == 0) {
      core::Log(core::Facility::Http, core::LogLevel::Debug, "response to %s not sent: %s", connection.core.peerText,
                std::strerror(sent.error));
      connection.state = CycleState::Finished;
      RunAfterResponse(connection, false);
      return false;
    }
    rest.remove_prefix(sent.bytes);
  }
  RunAfterResponse(connection, true);
  return true;
}

bool SendFileBody(HttpConnection& connection, platform::File file, std::int64_t start, std::int64_t end) {
  if (!connection.deferred || connection.state == CycleState::Finished || connection.core.finished.load()) return false;
  // `end` is inclusive, so an empty file gives start 0 and end -1 and succeeds with nothing
  // queued, while 0 to 0 sends one byte.
  if (start < 0 || end < start) return true;
  connection.fileBody =
      HttpConnection::FileBody{std::move(file), static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)};
  return true;
}

void CloseConnection(HttpConnection& connection) {
  connection.state = CycleState::Finished;
  if (connection.deferred) {
    // Only this copy of the descriptor is dropped; the event loop's session has its own and still
    // sends what was queued.
    connection.socket = -1;
    return;
  }
  if (connection.socket < 0) return;
  const platform::SocketDescriptor socket(connection.socket);
  // Clearing the field first makes a second call return early.
  connection.socket = -1;
  socket.SetLinger(1);
  // Sending ends before the drain so the client sees the end of the answer while its remaining
  // input is still being read.
  socket.ShutdownSending();
  if (!connection.core.finished.load()) DrainInput(socket);
  socket.Shutdown();
}

std::string_view ErrorReason(HttpError error) noexcept { return PageFor(error).reason; }
std::string_view ErrorBody(HttpError error) noexcept { return PageFor(error).body; }

void SendError(HttpConnection& connection, HttpError error) {
  const ErrorPage& page = PageFor(error);
  connection.responseFlags |= kResponseHtml;
  // The length is that of the full page even for HEAD, where the page itself is left out.
  WriteResponseHeader(page.reason, connection, static_cast<int>(error), page.body.size());
  if (!connection.IsHead()) connection.response += page.body;
  SendResponse(connection);
  CloseConnection(connection);
}

void SendRangeNotSatisfiable(HttpConnection& connection, std::int64_t size) {
  const ErrorPage& page = PageFor(HttpError::RangeNotSatisfiable);
  connection.responseFlags |= kResponseHtml;
  WriteResponseHeader(page.reason, connection, static_cast<int>(HttpError::RangeNotSatisfiable), page.body.size());
  // Before the blank line that ends the head.
  connection.response.insert(connection.response.size() - 2,
                             "Content-Range: bytes */" + std::to_string(size < 0 ? 0 : size) + "\r\n");
  if (!connection.IsHead()) connection.response += page.body;
  SendResponse(connection);
  CloseConnection(connection);
}

void SendOk(HttpConnection& connection, std::string_view body) {
  WriteResponseHeader("OK", connection, 200, body.size());
  if (!connection.IsHead()) connection.response += body;
  SendResponse(connection);
  CloseConnection(connection);
}

// The generator finishes before any head is written, so a failure can still become a 500 page. An
// empty string counts as a document and gives a 200 with length 0.
void ServeGeneratedDocument(HttpConnection& connection, const DocumentGenerator& generator) {
  std::optional<std::string> text;
  try {
    text = generator();
  } catch (const std::exception& e) {
    core::Log(core::Facility::Http, core::LogLevel::Error, "document for %s failed: %s", connection.path.c_str(),
              e.what());
  }
  if (!text) {
    SendError(connection, HttpError::InternalError);
    return;
  }
  // Clears an HTML flag set earlier on this connection, which would otherwise label the XML as
  // text/html.
  connection.responseFlags &= ~static_cast<std::uint32_t>(kResponseHtml);
  SendOk(connection, *text);
}

}  // namespace http
