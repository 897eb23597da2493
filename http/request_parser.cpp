#include "http/request_parser.h"

#include <array>

#include "core/text.h"

namespace http {
namespace {

// Bytes allowed in a head outside of line ends: tab, printable ASCII and
// every byte of 0x80 and above (UTF-8 names in FriendlyName headers).
constexpr std::array<bool, 256> MakeAllowedTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '\t' || c >= 0x20;
  return t;
}
constexpr std::array<bool, 256> kAllowed = MakeAllowedTable();

bool Allowed(char c) noexcept { return kAllowed[static_cast<unsigned char>(c)]; }

// True when every CR is followed by LF, every LF preceded by CR, and all
// other bytes are allowed.
bool HeadBytesValid(std::string_view head) noexcept {
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
      ++i;
    } else if (!Allowed(c)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimTrailingBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t SkipSpaces(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// Takes characters from `i` up to the next space or the end, keeping at most
// `limit` of them; `i` moves past every character of the word.
std::string_view TakeWord(std::string_view s, std::size_t& i, std::size_t limit) noexcept {
  std::size_t start = i;
  while (i < s.size() && s[i] != ' ') ++i;
  std::string_view word = s.substr(start, i - start);
  return word.substr(0, limit);
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk-size line longer than this is not a chunk-size line.
constexpr std::size_t kMaxChunkLine = 4096;
// Sixteen hex digits would overflow 64 bits; no real chunk comes close.
constexpr int kMaxChunkSizeDigits = 15;

}  // namespace

ParseResult ParseRequestHead(std::string_view buffer, RequestHead& head) noexcept {
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A forbidden byte already received makes waiting pointless.
    std::size_t safe = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    for (std::size_t i = 0; i < safe; ++i) {
      char c = buffer[i];
      if (c == '\r' || c == '\n') {
        bool pair = c == '\r' ? buffer[i + 1] == '\n' : i > 0 && buffer[i - 1] == '\r';
        if (!pair) return ParseResult::Error;
      } else if (!Allowed(c)) {
        return ParseResult::Error;
      }
    }
    return ParseResult::Partial;
  }
  std::string_view all = buffer.substr(0, end + 4);
  if (!HeadBytesValid(all)) return ParseResult::Error;

  std::size_t lineEnd = all.find("\r\n");
  std::string_view line = all.substr(0, lineEnd);
  std::size_t i = 0;
  std::string_view method = TakeWord(line, i, kMaxMethodLength);
  i = SkipSpaces(line, i);
  if (method.empty() || i >= line.size()) return ParseResult::Error;

  // Absolute form: drop scheme and authority, keep the path ("/" when the
  // target names no path at all).
  std::string_view path;
  std::string_view rest = line.substr(i);
  if (core::StartsWithNoCase(rest, "http://")) {
    std::size_t j = 7;
    while (j < rest.size() && rest[j] != '/' && rest[j] != ' ') ++j;
    i += j;
    if (j >= rest.size() || rest[j] == ' ') path = "/";
  }
  if (path.empty()) path = TakeWord(line, i, kMaxPathLength);
  if (path.empty()) return ParseResult::Error;
  i = SkipSpaces(line, i);
  std::string_view version = TrimTrailingBlanks(line.substr(i)).substr(0, kMaxVersionLength);

  head.method = method;
  head.path = path;
  head.version = version;
  head.headers = all.substr(lineEnd + 2, all.size() - (lineEnd + 2) - 2);
  head.length = all.size();
  return ParseResult::Complete;
}

bool NextHeaderLine(std::string_view& rest, HeaderLine& line) noexcept {
  if (rest.empty()) return false;
  std::size_t end = rest.find("\r\n");
  std::string_view text = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    line = {{}, text};
    return true;
  }
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  line = {text.substr(0, colon), value};
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view body) {
  for (;;) {
    if (offset_ > body.size()) return Status::Error;  // caller broke the contract
    std::string_view rest = body.substr(offset_);
    std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) {
      return rest.size() > kMaxChunkLine ? Status::Error : Status::Partial;
    }
    if (eol > kMaxChunkLine) return Status::Error;
    std::string_view line = rest.substr(0, eol);

    if (lastChunkSeen_) {
      // Trailer lines are skipped; the empty line ends the body.
      offset_ += eol + 2;
      if (line.empty()) return Status::Complete;
      continue;
    }

    std::uint64_t size = 0;
    int digits = 0;
    std::size_t k = 0;
    for (; k < line.size() && HexDigit(line[k]) >= 0; ++k) {
      if (++digits > kMaxChunkSizeDigits) return Status::Error;
      size = size * 16 + static_cast<std::uint64_t>(HexDigit(line[k]));
    }
    if (digits == 0) return Status::Error;
    // Only blanks or a chunk extension may follow the size.
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k < line.size() && line[k] != ';') return Status::Error;

    if (size == 0) {
      lastChunkSeen_ = true;
      offset_ += eol + 2;
      continue;
    }
    if (size > maxDecoded_ - decoded_.size()) return Status::TooLarge;
    std::size_t dataStart = eol + 2;
    if (rest.size() - dataStart < size + 2) return Status::Partial;
    if (rest.substr(dataStart + size, 2) != "\r\n") return Status::Error;
    decoded_.append(rest.substr(dataStart, size));
    offset_ += dataStart + size + 2;
  }
}

}  // namespace http
