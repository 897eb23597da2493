// One HTTP connection: the parsed request and the response being built, and
// the operations every handler answers through.
//
// Each accepted connection carries exactly one request and is answered with
// "Connection: close". The server's event loop reads the request; once it
// is complete a worker thread runs the handler of its URL space, which
// builds a head with WriteResponseHeader, appends its body, sends it with
// SendResponse (a file body with SendFileBody), and calls CloseConnection.
// On a connection of the server (`deferred`) nothing of this waits for the
// client: the response is collected here and the event loop writes it when
// the client takes it, so a slow reader holds no worker. A connection used
// on its own (not deferred) writes at once, blocking, and shuts its socket
// down on CloseConnection; the socket is never closed here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/services.h"
#include "http/request_parser.h"
#include "platform/fs.h"

namespace http {

enum class Method : int { None = 0, Get = 1, Post = 2, Head = 3, Subscribe = 4, Unsubscribe = 5 };

// Where the request cycle stands.
enum class CycleState : int {
  New = 0,
  ReadingHead = 1,
  ReadingBody = 2,
  ReadingChunkedBody = 3,
  Finished = 5,
};

// How the response head is written.
enum ResponseFlag : std::uint32_t {
  kResponseTimeout = 0x1,  // add "Timeout: Second-N"
  kResponseSid = 0x2,      // add "SID: ..."
  kResponseHtml = 0x80,    // content type text/html instead of XML
};

// The one request and its answer. Fields a handler may read are public;
// the request cycle fills them in order while the request arrives.
struct HttpConnection {
  explicit HttpConnection(core::Connection& core);
  // Runs a pending afterResponse with false.
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  core::Connection& core;           // socket, peer, stop flag
  int socket = -1;                  // -1 once CloseConnection ran
  std::uint32_t clientAddress = 0;  // IPv4, network order
  int interfaceIndex = 0;           // entry of the interface table that reaches the client
  CycleState state = CycleState::New;

  std::string request;              // received bytes: the head, then the body
  std::size_t headLength = 0;       // bytes of the head, blank line included
  std::uint64_t contentLength = 0;  // body bytes (decoded length for a chunked body)

  std::string methodText;  // as sent, at most 15 characters
  Method method = Method::None;
  std::string path;     // target without scheme and host, at most 511 characters
  std::string version;  // e.g. "HTTP/1.1", at most 15 characters

  int clientRow = 0;             // row of the client profile table, 0 unknown
  std::string soapAction;        // SOAPAction without quotes
  std::string callback;          // between "<" and ">" of Callback
  std::string notificationType;  // NT
  std::string subscriptionId;    // SID received, or the SID to send back
  int timeout = 0;               // seconds after "Second-" in Timeout
  ByteRange range{};             // Range, when kRequestRange is set
  std::uint32_t requestFlags = 0;

  std::string response;  // head and (small) body being built
  std::uint32_t responseFlags = 0;

  // Work the client must see only after its answer (the first event of a
  // subscription). Runs once: with true when the whole response has been
  // handed to the socket, with false when it cannot be (the peer is gone,
  // or the connection ends without a response).
  std::function<void(bool written)> afterResponse;

  // Set by the server's event loop: SendResponse and SendFileBody collect
  // the response below instead of writing it.
  bool deferred = false;
  std::string outgoing;  // what SendResponse collected, in order
  // A file range that follows `outgoing` (SendFileBody).
  struct FileBody {
    platform::File file;
    std::uint64_t offset = 0;  // the next byte to send
    std::uint64_t end = 0;     // the last byte to send
  };
  std::optional<FileBody> fileBody;

  // Takes what the request's headers said (the views are copied).
  void StoreRequestFields(const RequestFields& fields);

  // The body of a complete request (POST): contentLength bytes after the head.
  std::string_view Body() const noexcept;
  // The dotted address of the local interface the client reached, for URLs;
  // empty when the interface table is not known.
  std::string InterfaceAddress() const;
  bool IsHead() const noexcept { return method == Method::Head; }
  bool HasFlag(std::uint32_t flag) const noexcept { return (requestFlags & flag) != 0; }
};

// The product token of every response (the core's, shared with SSDP).
inline constexpr std::string_view kServerHeader = core::kProductToken;

// Writes the response head into `connection.response` (replacing anything
// there) for a body of `bodyLength` bytes: status line, content type (HTML
// with kResponseHtml, else XML), "Connection: close", Content-Length,
// Server, Timeout and SID when the response flags ask, Content-Language
// when the request sent Accept-Language, Date, "EXT:" and the blank line.
// The caller appends the body (not for HEAD) and sends.
void WriteResponseHeader(std::string_view reason, HttpConnection& connection, int status, std::uint64_t bodyLength);

// Sends the response buffer. On a deferred connection it is moved to the
// queue of the event loop (true unless the exchange has ended); otherwise
// it is written at once, retrying partial writes: false (and the
// connection finished) when the peer is gone or stops reading for the send
// timeout. The connection's afterResponse runs once the answer is written
// or cannot be: at once on a connection used on its own, from the event
// loop on a deferred one.
bool SendResponse(HttpConnection& connection);

// Queues bytes `start` to `end` (inclusive) of `file` to follow what
// SendResponse queued; the event loop sends them straight from the file as
// the client takes them, for as long as the client needs. Only on a
// deferred connection whose exchange has not ended (false otherwise, and
// the file is closed). Nothing is sent when end < start.
bool SendFileBody(HttpConnection& connection, platform::File file, std::int64_t start, std::int64_t end);

// Ends the exchange: the state becomes Finished. On a connection used on
// its own, when the socket is still open, lingering is set to one second
// and both directions are shut down (whoever owns the descriptor closes
// it); on a deferred one the event loop sends what was queued and then
// closes. Safe to call twice.
void CloseConnection(HttpConnection& connection);

// The error pages every module may answer with.
enum class HttpError {
  BadRequest = 400,
  NotFound = 404,
  NotAcceptable = 406,
  PayloadTooLarge = 413,
  RangeNotSatisfiable = 416,
  InternalError = 500,
  NotImplemented = 501,
};

// The reason phrase and HTML body of an error page.
std::string_view ErrorReason(HttpError error) noexcept;
std::string_view ErrorBody(HttpError error) noexcept;

// Builds the error page (head only for HEAD requests), sends it and closes.
void SendError(HttpConnection& connection, HttpError error);

// The 416 error page for a range outside a body of `size` bytes, with the
// "Content-Range: bytes */SIZE" that tells the client the size; sends and
// closes.
void SendRangeNotSatisfiable(HttpConnection& connection, std::int64_t size);

// Answers 200 "OK" with `body` and the content type chosen by the response
// flags (the body is left out for HEAD), sends and closes.
void SendOk(HttpConnection& connection, std::string_view body);

// A document writer: the text, or nothing when it could not be produced.
using DocumentGenerator = std::function<std::optional<std::string>()>;

// Runs `generator`; nothing gives a 500 page, a text a 200 "OK" XML
// response with that body (left out for HEAD). Sends and closes.
void ServeGeneratedDocument(HttpConnection& connection, const DocumentGenerator& generator);

}  // namespace http
