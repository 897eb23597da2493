// The request parser; see request_parser.h for the contracts.
#include "http/request_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include "clients/client_profile.h"
#include "core/text.h"

namespace http {
namespace {

// Bytes allowed in a head outside of line ends: tab, printable ASCII and
// every byte of 0x80 and above (UTF-8 names in FriendlyName headers).
constexpr std::array<bool, 256> MakeAllowedTable() {
  std::array<bool, 256> t{};
  // Opens tab and 0x20 upward and leaves the rest barred. CR and LF stay barred too, so callers
  // must test for line ends before they ask this table.
  for (int c = 0; c < 256; ++c) t[c] = c == '\t' || c >= 0x20;
  return t;
}
constexpr std::array<bool, 256> kAllowed = MakeAllowedTable();

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise become a
// negative index.
bool Allowed(char c) noexcept { return kAllowed[static_cast<unsigned char>(c)]; }

// True when every CR is followed by LF, every LF preceded by CR, and all
// other bytes are allowed.
bool HeadBytesValid(std::string_view head) noexcept {
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\r') {
      // A CR as the last byte has no partner and fails. On a good pair the index steps over the
      // LF, so an LF met at the top of the loop is a bare one and fails as a barred byte.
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
  // Only the returned view is cut. `i` already stands at the space, so the tail of an over-long
  // word does not slip into the next field.
  return word.substr(0, limit);
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// White space as the C locale has it, whatever locale the process runs in.
bool IsSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimRight(std::string_view s) noexcept {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text up to the first white space.
std::string_view FirstWord(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && !IsSpace(s[i])) ++i;
  return s.substr(0, i);
}

// Decimal digits starting at `i`, saturating at `limit`; `i` moves past them.
std::uint64_t ParseDigits(std::string_view s, std::size_t& i, std::uint64_t limit) noexcept {
  std::uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // The test comes before the multiplication, so nothing wraps. With limit 2147483647 and v
    // 214748364, a 7 still fits and an 8 gives the limit; once there, v stays there for further
    // digits.
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  return v;
}

// "1" followed by white space or the end of the line.
bool IsOne(std::string_view value) noexcept {
  return !value.empty() && value[0] == '1' && (value.size() == 1 || IsSpace(value[1]));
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

// No entry is the beginning of another, so at most one can match a name. A new entry that begins
// with an existing one must stand before it, or the shorter one takes its lines.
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

// Skips blanks and stray colons, takes the text up to the first control character (a tab
// included), then trims it and removes one matching pair of quotes. A lone quote is kept, since
// the pair needs two characters.
std::string_view SoapActionValue(std::string_view v) noexcept {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ':' || IsBlank(v[i]))) ++i;
  std::size_t j = i;
  while (j < v.size() && static_cast<unsigned char>(v[j]) > 0x1F) ++j;
  std::string_view s = TrimRight(v.substr(i, j - i));
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

// A chunk-size line longer than this is not a chunk-size line.
constexpr std::size_t kMaxChunkLine = 4096;
// Sixteen hex digits would overflow 64 bits; no real chunk comes close.
constexpr int kMaxChunkSizeDigits = 15;

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The size test comes first and keeps std::equal from reading past the end of `b`. tolower needs
  // a value that fits unsigned char, hence the casts for bytes of 0x80 and above.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Checks the bytes first, then splits the first line with one index that moves from method to path
// to version. `head` is written only at the end, so Partial and Error leave it as it was.
ParseResult ParseRequestHead(std::string_view buffer, RequestHead& head) noexcept {
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A forbidden byte already received makes waiting pointless.
    std::size_t safe = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    // The last three bytes are left out, since they may be the start of a blank line still on its
    // way. This also keeps buffer[i + 1] inside the buffer.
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
  // Starts after the request line and drops the final CR LF, so each header line keeps its own
  // ending. Without headers the head is lineEnd + 4 bytes long and the length comes to zero.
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

// Walks the lines once, and later lines act on what earlier ones set. A repeated header overwrites
// values such as contentLength and host, while flags other than kRequestRange only add up.
RequestFields ParseRequestFields(std::string_view headers, const core::NetworkInterfaceTable* interfaces) noexcept {
  RequestFields f;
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
        f.contentLength = ParseDigits(v, i, std::numeric_limits<std::uint64_t>::max());
        break;
      }
      case Header::SoapAction: f.soapAction = SoapActionValue(v); break;
      case Header::Callback: {
        std::size_t open = v.find('<');
        if (open == std::string_view::npos) break;
        std::string_view url = v.substr(open + 1);
        f.callback = TrimRight(url.substr(0, url.find('>')));
        break;
      }
      case Header::Sid: f.subscriptionId = FirstWord(v); break;
      case Header::Nt: f.notificationType = FirstWord(v); break;
      case Header::Timeout:
        if (core::StartsWithNoCase(v, "Second-")) {
          std::size_t i = 7;
          // 7 is the length of "Second-". "Second-1800" gives 1800 and "Second-infinite" gives 0,
          // as no digit follows. The int limit keeps the cast in range.
          f.timeout = static_cast<int>(ParseDigits(v, i, std::numeric_limits<int>::max()));
        }
        break;
      case Header::Range: {
        // A Range that does not parse is ignored, as if it were not sent.
        std::optional<ByteRange> range = ParseByteRange(v);
        if (range) {
          f.flags |= kRequestRange;
          f.range = *range;
        } else {
          // A later Range line that does not parse also wipes a good one before it, so the flag
          // and the range agree.
          f.flags &= ~static_cast<std::uint32_t>(kRequestRange);
          f.range = {};
        }
        break;
      }
      case Header::Host:
        f.flags |= kRequestHost;
        f.host = v;
        if (interfaces != nullptr) {
          for (int k = 0; k < interfaces->count; ++k) {
            std::string_view text = interfaces->entries[static_cast<std::size_t>(k)].text;
            // The address must be the whole host part: "10.0.0.1" does not
            // name "10.0.0.10".
            if (!text.empty() && v.starts_with(text) &&
                (v.size() == text.size() || v[text.size()] == ':' || IsBlank(v[text.size()]))) {
              f.interfaceIndex = k;
              break;
            }
          }
        }
        break;
      case Header::Connection:
        f.flags |= core::StartsWithNoCase(v, "close") ? kRequestConnectionClose : kRequestConnectionOther;
        break;
      case Header::UserAgent:
        if (f.clientRow == 0) {
          if (int row = clients::MatchClient(clients::ClientMatch::UserAgent, v)) f.clientRow = row;
        }
        break;
      case Header::AvClientInfo:
        // The row is tested for 0 first, so the profile table is asked only about a row that was
        // matched. A match that is not a specific device gives way here; a failed match changes
        // nothing.
        if (f.clientRow == 0 || !clients::IsSpecificDevice(clients::ClientProfileRow(f.clientRow).type)) {
          if (int row = clients::MatchClient(clients::ClientMatch::AvClientInfo, v)) f.clientRow = row;
        }
        break;
      case Header::TransferEncoding:
        if (core::StartsWithNoCase(v, "chunked")) f.flags |= kRequestChunked;
        break;
      case Header::AcceptLanguage: f.flags |= kRequestAcceptLanguage; break;
      case Header::ContentFeatures:
      case Header::AvailableSeekRange:
        if (!IsOne(v)) f.flags |= kRequestBadFeatureQuery;
        break;
      case Header::TimeSeekRange: f.flags |= kRequestTimeSeekRange; break;
      case Header::PlaySpeed: f.flags |= kRequestPlaySpeed; break;
      case Header::RealTimeInfo: f.flags |= kRequestRealTimeInfo; break;
      case Header::TransferMode:
        if (v.starts_with("Streaming")) f.flags |= kRequestTransferStreaming;
        if (v.starts_with("Interactive")) f.flags |= kRequestTransferInteractive;
        if (v.starts_with("Background")) f.flags |= kRequestTransferBackground;
        break;
      case Header::CaptionInfo: f.flags |= kRequestCaptionInfo; break;
      case Header::FriendlyName:
        // The current row is not tested: a match here replaces whatever the lines before it found.
        if (int row = clients::MatchClient(clients::ClientMatch::FriendlyNameHeader, v)) f.clientRow = row;
        break;
    }
  }
  return f;
}

ParsedRequest ParseRequest(std::string_view buffer, const core::NetworkInterfaceTable* interfaces) noexcept {
  ParsedRequest parsed;
  parsed.result = ParseRequestHead(buffer, parsed.head);
  if (parsed.result == ParseResult::Complete) parsed.fields = ParseRequestFields(parsed.head.headers, interfaces);
  return parsed;
}

// Each turn of the loop handles one line at offset_, with its data if it is a size line. offset_
// moves only past whole units, so after Partial the next call reads the same size line again. For
// "5" CR LF "hello" CR LF "0" CR LF CR LF, offset_ goes to 10, 13 and 15, then Complete is
// returned.
ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view body) {
  for (;;) {
    if (offset_ > body.size()) return Status::Error;  // caller broke the contract
    std::string_view rest = body.substr(offset_);
    std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) {
      // Waiting has a bound: more than 4096 bytes without a line end are refused, in the trailer
      // as well.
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
      // Leading zeros count as digits too. At most 15 digits keep size below 2^60, so size + 2
      // further down cannot wrap.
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
    // Judged from the size line alone, so an oversized chunk is refused before its data arrives.
    // decoded_ never grows past maxDecoded_, which keeps the subtraction from wrapping.
    if (size > maxDecoded_ - decoded_.size()) return Status::TooLarge;
    std::size_t dataStart = eol + 2;
    // The 2 is for the CR LF after the data. A chunk is added only when both are here, so decoded_
    // holds whole chunks and none is added twice.
    if (rest.size() - dataStart < size + 2) return Status::Partial;
    if (rest.substr(dataStart + size, 2) != "\r\n") return Status::Error;
    decoded_.append(rest.substr(dataStart, size));
    offset_ += dataStart + size + 2;
  }
}

// Trims the value, splits a port off at the last colon, then tries the interface addresses and the
// host name in turn. With port 8200 and host name "tower", "Tower.local:8200" passes and
// "tower:80" fails.
bool HostNamesServer(std::string_view host, const core::NetworkInterfaceTable& interfaces, int port,
                     std::string_view hostName) {
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  std::string_view name = host;
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view portText = host.substr(colon + 1);
    // The port is compared as text, so "08200" does not equal 8200, and a colon with nothing after
    // it fails.
    if (!IsDigits(portText) || portText != std::to_string(port)) return false;
    name = host.substr(0, colon);
  }
  // Must come before the loop: an interface entry with empty text would otherwise equal an empty
  // name.
  if (name.empty()) return false;
  for (int i = 0; i < interfaces.count; ++i)
    if (name == interfaces.entries[static_cast<std::size_t>(i)].text) return true;
  // With an empty host name, the bare text ".local" would pass the last test.
  if (hostName.empty()) return false;
  if (EqualNoCase(name, hostName)) return true;
  constexpr std::string_view kLocal = ".local";
  return name.size() == hostName.size() + kLocal.size() && EqualNoCase(name.substr(0, hostName.size()), hostName) &&
         EqualNoCase(name.substr(hostName.size()), kLocal);
}

}  // namespace http
