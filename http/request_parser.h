// Parsing of HTTP request heads and chunked request bodies.
//
// Every function here works on bytes a client sent, so none of them throws,
// allocates per header, or reads outside the view it is given. The results
// point into the caller's buffer and stay valid as long as it does. A caller
// that receives more bytes simply parses again from the start of the
// request: finding the end of the head is the only work that grows with the
// input, and it is a single scan.
//
// The request line is read leniently, the way embedded players write it:
// the method ends at the first space, the target may be in absolute form
// ("http://host:port/path"), the version is whatever follows. Header names
// are not checked against a token table; the dispatcher compares only their
// beginnings. Bytes that can only be an attack or garbage (NUL and other
// control characters, a bare LF) make the head malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
