// Parsing of HTTP request heads and chunked request bodies.
//
// Every function here works on bytes a client sent, so none of them throws,
// allocates (the chunked decoder aside, which keeps the decoded body), or
// reads outside the view it is given. The results point into the caller's
// buffer and stay valid as long as it does. A caller that receives more
// bytes simply parses again from the start of the request: finding the end
// of the head is the only work that grows with the input, and it is a
// single scan. No state is kept between calls, so any thread may parse.
//
// The request line is read leniently, the way embedded players write it:
// the method ends at the first space, the target may be in absolute form
// ("http://host:port/path"), the version is whatever follows. Header names
// are not checked against a token table; the dispatcher compares only their
// beginnings. Bytes that can only be an attack or garbage (NUL and other
// control characters, a bare LF) make the head malformed.
//
// What the headers say is read by ParseRequestFields into a value: the
// fields the server acts on, the request flags, and the client profile row
// the headers name. Unknown headers are ignored; a value that does not read
// leaves its field at its default, as a lenient server does for players
// that write their heads loosely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/server.h"
#include "http/byte_range.h"

namespace http {

// Three-way result of a parser working on a growing buffer.
enum class ParseResult {
  Complete,  // a whole unit was found; the outputs are filled
  Partial,   // no error so far, but more bytes are needed
  Error,     // the input can never become valid
};

// Longest method, path and version kept from the request line; longer texts
// are cut (an over-long method then matches no known one).
inline constexpr std::size_t kMaxMethodLength = 15;
inline constexpr std::size_t kMaxPathLength = 511;
inline constexpr std::size_t kMaxVersionLength = 15;

// A request head split into its parts. All views point into the buffer
// given to ParseRequestHead.
struct RequestHead {
  std::string_view method;   // e.g. "GET"; never empty when Complete
  std::string_view path;     // the target without scheme and authority (a
                             // static "/" when an absolute target has no path)
  std::string_view version;  // e.g. "HTTP/1.1"; may be empty
  std::string_view headers;  // the header lines, each ending in CR LF
  std::size_t length = 0;    // bytes up to and including the blank line
};

// Finds the end of the head (CR LF CR LF) in `buffer` and splits the request
// line. Complete: `head` is filled. Partial: the blank line has not arrived.
// Error: the head holds forbidden bytes or has no method or path. Bytes
// after the head (a body) are not looked at.
ParseResult ParseRequestHead(std::string_view buffer, RequestHead& head) noexcept;

// One header line: `name` is the text before the first colon as sent,
// `value` the rest of the line after it with leading spaces and tabs
// skipped (trailing blanks are kept: some device signatures end in one).
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// Takes the next header line from `rest` (the `headers` of a RequestHead, or
// what the previous call left) and advances `rest` past it. False when no
// line is left. A line without a colon comes back with an empty name and
// the whole line as value.
bool NextHeaderLine(std::string_view& rest, HeaderLine& line) noexcept;

// What the request's headers said, as bits of RequestFields::flags.
enum RequestFlag : std::uint32_t {
  kRequestRange = 0x4,                   // a Range header with one byte range
  kRequestHost = 0x8,                    // a Host header
  kRequestAcceptLanguage = 0x10,         // an Accept-Language header
  kRequestBadFeatureQuery = 0x40,        // getcontentFeatures / getAvailableSeekRange other than 1
  kRequestChunked = 0x100,               // Transfer-Encoding: chunked
  kRequestTimeSeekRange = 0x200,         // TimeSeekRange.dlna.org
  kRequestRealTimeInfo = 0x400,          // realTimeInfo.dlna.org
  kRequestPlaySpeed = 0x800,             // PlaySpeed.dlna.org
  kRequestTransferStreaming = 0x1000,    // transferMode.dlna.org: Streaming
  kRequestTransferInteractive = 0x2000,  // transferMode.dlna.org: Interactive
  kRequestTransferBackground = 0x4000,   // transferMode.dlna.org: Background
  kRequestCaptionInfo = 0x8000,          // getCaptionInfo.sec
  kRequestConnectionOther = 0x10000,     // a Connection header other than close
  kRequestConnectionClose = 0x20000,     // Connection: close
};

// What the header lines of a request say. Views point into the buffer the
// headers were parsed from.
struct RequestFields {
  std::uint32_t flags = 0;              // RequestFlag bits
  std::uint64_t contentLength = 0;      // Content-Length (saturating); 0 without one
  std::string_view soapAction{};        // SOAPAction without blanks and one pair of quotes
  std::string_view callback{};          // between "<" and ">" (or the line end) of Callback
  std::string_view notificationType{};  // NT up to the first white space
  std::string_view subscriptionId{};    // SID up to the first white space
  std::string_view host{};              // the value of the last Host line
  int timeout = 0;                      // the number after "Second-" in Timeout (saturating)
  ByteRange range{};                    // Range, when kRequestRange is set
  int interfaceIndex = -1;              // the interface a Host line names; -1 when none does
  int clientRow = 0;                    // the client profile row the headers name; 0 none
};

// Reads the header lines of a head (the `headers` of a RequestHead). Each
// line's name is compared, without regard to case and over the length of
// the known name only, with the names the server acts on, in a fixed order;
// the first that matches decides ("SID" only when nothing but blanks
// follows it). `interfaces` is the server's interface table, or nullptr:
// the last Host line whose value starts with an interface's address (the
// whole host part) sets interfaceIndex. The client row comes from
// User-Agent (while no row is known), X-AV-Client-Info (while the row is
// not a specific device) and FriendlyName (always), as the profile table
// matches them. Never fails: what does not read is left at its default.
RequestFields ParseRequestFields(std::string_view headers, const core::NetworkInterfaceTable* interfaces) noexcept;

// A request head and what its headers say, or how far the parse got.
struct ParsedRequest {
  ParseResult result = ParseResult::Partial;
  RequestHead head;      // filled when Complete
  RequestFields fields;  // filled when Complete
};

// ParseRequestHead on `buffer`, then ParseRequestFields on its header
// lines. Partial and Error as ParseRequestHead gives them.
ParsedRequest ParseRequest(std::string_view buffer, const core::NetworkInterfaceTable* interfaces) noexcept;

// Whether a Host header value names this server: one of the interface
// addresses or the host name (`hostName`, or `hostName`.local, in any
// case), alone or with ":port" equal to `port`. Anything else (another
// name, another port, a loopback address, an empty value) does not.
bool HostNamesServer(std::string_view host, const core::NetworkInterfaceTable& interfaces, int port,
                     std::string_view hostName);

// Incremental decoder of a chunked body: call Feed with the whole body
// received so far (everything after the head) each time more arrives. It
// resumes where it stopped, so the total work is linear in the body size.
class ChunkedDecoder {
 public:
  enum class Status {
    Complete,  // the last chunk and the trailer have arrived
    Partial,   // more bytes needed
    Error,     // malformed framing
    TooLarge,  // the decoded body would exceed the limit
  };

  explicit ChunkedDecoder(std::size_t maxDecoded) noexcept : maxDecoded_(maxDecoded) {}

  // `body` must begin with the bytes given to the previous call.
  Status Feed(std::string_view body);
  // The decoded body so far (all of it once Complete).
  const std::string& decoded() const noexcept { return decoded_; }
  // Bytes of the encoded body used up, meaningful once Complete.
  std::size_t consumed() const noexcept { return offset_; }

 private:
  std::size_t maxDecoded_;
  std::size_t offset_ = 0;      // start of the next chunk-size line
  bool lastChunkSeen_ = false;  // the zero-size chunk was read; trailers follow
  std::string decoded_;
};

}  // namespace http
