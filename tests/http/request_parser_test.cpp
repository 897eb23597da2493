// The request-head parser, the header fields and the chunked-body decoder,
// fed whole, in every prefix, and placed against an unreadable page so any
// over-read crashes.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "http/request_parser.h"
#include "tests/http/http_exchange.h"

namespace {

using http::ChunkedDecoder;
using http::HeaderLine;
using http::ParseRequestHead;
using http::ParseResult;
using http::RequestFields;
using http::RequestHead;

// A copy of `text` that ends exactly where an inaccessible page begins.
class GuardedText {
 public:
  // The text gets whole pages plus one guard page and is pushed up against the guard. With
  // 4096-byte pages an 18-byte text takes (18 + 4095) / 4096 + 1 = 2 pages and starts at offset
  // 4078. An empty text takes 1 page, the guard itself, so its view is empty and points at the
  // first forbidden byte.
  explicit GuardedText(std::string_view text) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (text.size() + page_ - 1) / page_ + 1;
    void* m = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base_ = static_cast<char*>(m);
    // Only the last page loses its access rights, so reading one byte past view() ends the
    // process. The slack lies in front of the text, where a stray read may go unnoticed.
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    char* start = base_ + (pages_ - 1) * page_ - text.size();
    std::memcpy(start, text.data(), text.size());
    view_ = {start, text.size()};
  }
  // Unmaps the guard page too. Views into the text, including those a parser stored in its
  // results, end with this object, so it has to outlive them.
  ~GuardedText() { munmap(base_, pages_ * page_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::size_t page_ = 0, pages_ = 0;
  char* base_ = nullptr;
  std::string_view view_;
};

struct LineCase {
  const char* request;
  const char* method;
  const char* path;
  const char* version;
};

TEST(RequestHead, SplitsTheRequestLine) {
  const LineCase cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1"},
      {"HEAD /rootDesc.xml HTTP/1.0\r\nHost: a\r\n\r\n", "HEAD", "/rootDesc.xml", "HTTP/1.0"},
      // Absolute form: scheme, host and port are dropped.
      {"GET http://10.0.0.1:5500/ContentDir.xml HTTP/1.1\r\n\r\n", "GET", "/ContentDir.xml", "HTTP/1.1"},
      {"GET http://10.0.0.1:5500 HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1"},
      // Extra spaces between the parts are skipped; trailing ones dropped.
      {"POST   /ctl/ContentDir   HTTP/1.1  \r\n\r\n", "POST", "/ctl/ContentDir", "HTTP/1.1"},
      // No version at all (very old clients).
      {"GET /x\r\n\r\n", "GET", "/x", ""},
      // Over-long method and version are cut to 15 characters.
      {"ABCDEFGHIJKLMNOPQRST / HTTP/1.1-and-more\r\n\r\n", "ABCDEFGHIJKLMNO", "/", "HTTP/1.1-and-mo"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.request);
    GuardedText text(c.request);
    RequestHead head;
    ASSERT_EQ(ParseRequestHead(text.view(), head), ParseResult::Complete);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.version, c.version);
    // length takes in the blank line that ends the head. None of the cases has a body, so it
    // equals the whole text: 14 + 4 = 18 for the first.
    EXPECT_EQ(head.length, std::strlen(c.request));
  }
}

TEST(RequestHead, PathIsCutAt511Characters) {
  // The target is 601 characters long, so the kept path is the slash and 510 letters. The version
  // check below shows that the cut-off rest is skipped and not taken for the next part.
  std::string path = "/" + std::string(600, 'a');
  std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
  RequestHead head;
  ASSERT_EQ(ParseRequestHead(request, head), ParseResult::Complete);
  EXPECT_EQ(head.path, path.substr(0, 511));
  EXPECT_EQ(head.version, "HTTP/1.1");
}

TEST(RequestHead, EveryPrefixIsPartialAndNeverOverReads) {
  const std::string request = "GET /MediaItems/12.flac HTTP/1.1\r\nHost: 10.0.0.1:5500\r\nRange: bytes=0-\r\n\r\nBODY";
  std::size_t headEnd = request.find("\r\n\r\n") + 4;
  // Starts at 0, so an empty input counts as Partial too; the longest prefix lacks just the final
  // LF.
  for (std::size_t n = 0; n < headEnd; ++n) {
    SCOPED_TRACE(n);
    GuardedText text(std::string_view(request).substr(0, n));
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(text.view(), head), ParseResult::Partial);
  }
  // Runs from the bare head to the head with all of BODY; bytes after the head must change neither
  // length nor headers.
  for (std::size_t n = headEnd; n <= request.size(); ++n) {
    GuardedText text(std::string_view(request).substr(0, n));
    RequestHead head;
    ASSERT_EQ(ParseRequestHead(text.view(), head), ParseResult::Complete);
    EXPECT_EQ(head.length, headEnd);
    // headers leaves out the request line and the blank line but keeps the CR LF of its last
    // field, the form in which NextHeaderLine takes its input.
    EXPECT_EQ(head.headers, "Host: 10.0.0.1:5500\r\nRange: bytes=0-\r\n");
  }
}

TEST(RequestHead, MalformedHeadsAreErrors) {
  const char* cases[] = {
      " / HTTP/1.1\r\n\r\n",                   // no method
      "GET\r\n\r\n",                           // no target
      "GET  \r\n\r\n",                         // only spaces after the method
      "\r\n\r\n",                              // empty request line
      "GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n",  // bare LF
      "GET / HTTP/1.1\r\nA: b\rC: d\r\n\r\n",  // bare CR
      "GET / HTTP/1.1\r\nA: \x01\r\n\r\n",     // control character
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    GuardedText text(c);
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(text.view(), head), ParseResult::Error);
  }
  // A NUL byte is refused too, even before the head is complete.
  std::string withNul("GET /\0 HTTP/1.1\r\n", 17);
  RequestHead head;
  // One CR LF has arrived and no blank line, so a head without the NUL would be Partial. Error
  // here means bad bytes are noticed before the end of the head is found.
  EXPECT_EQ(ParseRequestHead(withNul, head), ParseResult::Error);
  EXPECT_EQ(ParseRequestHead(withNul + "\r\n", head), ParseResult::Error);
}

TEST(RequestHead, EveryForbiddenByteIsRefused) {
  // Covers 31 of the 32 control values. CR and LF are among them: followed by b they are bare line
  // ends and not part of a CR LF pair.
  for (int b = 0; b < 0x20; ++b) {
    if (b == '\t') continue;
    std::string request = "GET / HTTP/1.1\r\nX: a";
    request += static_cast<char>(b);
    request += "b\r\n\r\n";
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(request, head), ParseResult::Error) << "byte " << b;
  }
  // Tab and bytes of 0x80 and above (UTF-8 names) are accepted.
  std::string ok =
      "GET / HTTP/1.1\r\nFriendlyName:\tK\xC3\xBC"
      "che\r\n\r\n";
  RequestHead head;
  EXPECT_EQ(ParseRequestHead(ok, head), ParseResult::Complete);
}

TEST(HeaderLines, SplitsNameAndValue) {
  // NextHeaderLine takes its line off the front of rest, so one string_view drives the loop below
  // until nothing is left.
  std::string_view rest = "Host: a:5500\r\nSOAPAction:\t\"x#y\"  \r\nNoColonHere\r\nEmpty:\r\n";
  std::vector<std::pair<std::string, std::string>> got;
  HeaderLine line;
  while (http::NextHeaderLine(rest, line)) got.emplace_back(line.name, line.value);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"Host", "a:5500"}));
  // Blanks before the value are dropped and those after it stay, so whoever reads the value has to
  // deal with them.
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"SOAPAction", "\"x#y\"  "}));
  // A line with no colon comes back with an empty name and its whole text as the value, which
  // keeps it apart from a field whose value is empty.
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"", "NoColonHere"}));
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"Empty", ""}));
}

// Every field in one line, so a failing case shows all of them.
std::string Describe(const RequestFields& f) {
  // The table test compares nothing but this text, so a field left out here would go unchecked.
  return "flags=" + std::to_string(f.flags) + " length=" + std::to_string(f.contentLength) + " soap=[" +
         std::string(f.soapAction) + "] callback=[" + std::string(f.callback) + "] nt=[" +
         std::string(f.notificationType) + "] sid=[" + std::string(f.subscriptionId) + "] host=[" +
         std::string(f.host) + "] timeout=" + std::to_string(f.timeout) +
         " range=" + std::to_string(static_cast<int>(f.range.kind)) + ":" + std::to_string(f.range.first) + ".." +
         std::to_string(f.range.last) + "/" + std::to_string(f.range.length) +
         " interface=" + std::to_string(f.interfaceIndex) + " row=" + std::to_string(f.clientRow);
}

// Two interfaces whose addresses share a beginning.
core::NetworkInterfaceTable TwoInterfaces() { return http_test::InterfaceTable({"10.0.0.1", "10.0.0.10"}); }

// Each case parses a header block and compares the full description with the expected one. A Range
// that fails to parse sets neither flag nor range, and the last Range counts: a good one followed
// by bytes=x leaves none. Numbers too large for their type stop at its maximum, so 99999999999
// seconds becomes the largest int.
TEST(RequestFields, EachHeaderAndItsValue) {
  using namespace http;
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* headers;
    // Unnamed members keep their defaults, so a case also proves that its header left the other
    // fields alone.
    RequestFields expected;
  };
  // Repeated and combined headers follow their own rules. A second Host replaces the text but an
  // interface already matched stays, hence elsewhere with index 1. Xbox and LGE_DLNA_SDK keep rows
  // 1 and 13 despite the header that follows, while with DLNADOC/1.50 a later header still decides
  // and gives 14 or 22. The row numbers are literals and must follow any renumbering of the client
  // rows.
  const Case cases[] = {
      {"", {}},
      {"Content-Length: 42\r\n", {.contentLength = 42}},
      {"content-length:x 17\r\n", {.contentLength = 17}},  // the first digits after the colon
      {"Content-Length: 99999999999999999999999\r\n", {.contentLength = kMax64}},
      {"Content-Lengthy: 5\r\n", {.contentLength = 5}},  // a longer name with the same beginning counts
      {"SOAPAction: \"urn:x#Browse\"\r\n", {.soapAction = "urn:x#Browse"}},
      {"SOAPAction:'urn:x#Browse'  \r\n", {.soapAction = "urn:x#Browse"}},
      {"SOAPAction: \"urn:x#Search\r\n", {.soapAction = "\"urn:x#Search"}},  // unmatched quote stays
      {"Callback: <http://10.0.0.5:4000/cb><http://other/>\r\n", {.callback = "http://10.0.0.5:4000/cb"}},
      {"Callback: <http://10.0.0.5/cb \r\n", {.callback = "http://10.0.0.5/cb"}},  // no ">": to the line end
      {"Callback: http://10.0.0.5/cb\r\n", {}},                                    // no "<": no callback
      {"SID : uuid:abc  trailing\r\n", {.subscriptionId = "uuid:abc"}},
      {"SIDX: uuid:abc\r\n", {}},  // only blanks may follow the name
      {"NT: upnp:event\r\n", {.notificationType = "upnp:event"}},
      {"Timeout: Second-1800\r\n", {.timeout = 1800}},
      {"TIMEOUT: second-20\r\n", {.timeout = 20}},
      {"Timeout: Second-99999999999\r\n", {.timeout = std::numeric_limits<int>::max()}},
      {"Timeout: infinite\r\n", {}},
      {"Range: bytes=100-2000\r\n",
       {.flags = kRequestRange, .range = {.kind = ByteRange::Kind::FromTo, .first = 100, .last = 2000}}},
      {"Range: bytes=0-0\r\n", {.flags = kRequestRange, .range = {.kind = ByteRange::Kind::FromTo}}},
      {"Range: bytes=-500\r\n", {.flags = kRequestRange, .range = {.kind = ByteRange::Kind::Suffix, .length = 500}}},
      {"Range: BYTES=7-\r\n", {.flags = kRequestRange, .range = {.first = 7}}},
      {"Range: bytes=5-4\r\n", {}},  // a range that does not parse is as if not sent
      {"Range: bytes=0-1,4-5\r\n", {}},
      {"Range: bytes=0-1\r\nRange: bytes=x\r\n", {}},
      {"Range: items=1-2\r\n", {}},
      {"Host: 10.0.0.10:5500\r\n", {.flags = kRequestHost, .host = "10.0.0.10:5500", .interfaceIndex = 1}},
      {"Host: 10.0.0.1\r\n", {.flags = kRequestHost, .host = "10.0.0.1", .interfaceIndex = 0}},
      {"Host: 10.0.0.100\r\n", {.flags = kRequestHost, .host = "10.0.0.100"}},  // the whole host part only
      {"Host: music.local\r\n", {.flags = kRequestHost, .host = "music.local"}},
      {"Host: 10.0.0.10\r\nHost: elsewhere\r\n", {.flags = kRequestHost, .host = "elsewhere", .interfaceIndex = 1}},
      {"Connection: close\r\n", {.flags = kRequestConnectionClose}},
      {"Connection: keep-alive\r\n", {.flags = kRequestConnectionOther}},
      {"Transfer-Encoding: chunked\r\n", {.flags = kRequestChunked}},
      {"Transfer-Encoding: gzip\r\n", {}},
      {"Accept-Language: de\r\n", {.flags = kRequestAcceptLanguage}},
      {"getcontentFeatures.dlna.org: 1\r\n", {}},
      {"getcontentFeatures.dlna.org: 1 \r\n", {}},
      {"getcontentFeatures.dlna.org: 0\r\n", {.flags = kRequestBadFeatureQuery}},
      {"getcontentFeatures.dlna.org: 10\r\n", {.flags = kRequestBadFeatureQuery}},
      {"getAvailableSeekRange.dlna.org: 2\r\n", {.flags = kRequestBadFeatureQuery}},
      {"TimeSeekRange.dlna.org: npt=0-\r\nPlaySpeed.dlna.org: speed=1\r\n",
       {.flags = kRequestTimeSeekRange | kRequestPlaySpeed}},
      {"realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\ngetCaptionInfo.sec: 1\r\n",
       {.flags = kRequestRealTimeInfo | kRequestCaptionInfo}},
      {"transferMode.dlna.org: Streaming\r\n", {.flags = kRequestTransferStreaming}},
      {"transferMode.dlna.org: Interactive\r\n", {.flags = kRequestTransferInteractive}},
      {"transferMode.dlna.org: Background\r\n", {.flags = kRequestTransferBackground}},
      {"transferMode.dlna.org: streaming\r\n", {}},  // the mode is compared exactly
      {"User-Agent: Xbox/2.0.4548.0 UPnP/1.0\r\n", {.clientRow = 1}},
      {"User-Agent: Xbox/2.0\r\nUser-Agent: DLNADOC/1.50\r\n", {.clientRow = 1}},  // the first row stays
      {"User-Agent: Linux DLNADOC/1.50\r\nX-AV-Client-Info: mn=\"BRAVIA KDL\"\r\n", {.clientRow = 14}},
      {"User-Agent: LGE_DLNA_SDK\r\nX-AV-Client-Info: BRAVIA\r\n", {.clientRow = 13}},
      {"User-Agent: DLNADOC/1.50\r\nFriendlyName: LIFETAB P9516\r\n", {.clientRow = 22}},
      {"No colon at all\r\nX-Unknown: 1\r\n", {}},
  };
  const core::NetworkInterfaceTable interfaces = TwoInterfaces();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    GuardedText text(c.headers);
    EXPECT_EQ(Describe(http::ParseRequestFields(text.view(), &interfaces)), Describe(c.expected));
  }
  // Without an interface table no Host names an interface.
  EXPECT_EQ(http::ParseRequestFields("Host: 10.0.0.1\r\n", nullptr).interfaceIndex, -1);
}

TEST(ParseRequest, PartialUntilTheHeadEndsThenHeadAndFields) {
  const std::string request =
      "SUBSCRIBE /evt/ContentDir HTTP/1.1\r\nHOST: 10.0.0.1:5500\r\nCALLBACK: <http://10.0.0.5:4000/>\r\n"
      "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
  const core::NetworkInterfaceTable interfaces = TwoInterfaces();
  for (std::size_t n = 0; n < request.size(); ++n) {
    GuardedText text(std::string_view(request).substr(0, n));
    ASSERT_EQ(http::ParseRequest(text.view(), &interfaces).result, ParseResult::Partial) << n;
  }
  GuardedText text(request);
  const http::ParsedRequest parsed = http::ParseRequest(text.view(), &interfaces);
  ASSERT_EQ(parsed.result, ParseResult::Complete);
  EXPECT_EQ(parsed.head.method, "SUBSCRIBE");
  EXPECT_EQ(parsed.head.path, "/evt/ContentDir");
  EXPECT_EQ(parsed.fields.callback, "http://10.0.0.5:4000/");
  EXPECT_EQ(parsed.fields.notificationType, "upnp:event");
  EXPECT_EQ(parsed.fields.timeout, 300);
  EXPECT_EQ(parsed.fields.interfaceIndex, 0);
  // The views are the caller's bytes, not copies.
  EXPECT_GE(parsed.fields.callback.data(), text.view().data());
  EXPECT_LE(parsed.fields.callback.data() + parsed.fields.callback.size(), text.view().data() + text.view().size());

  // The control byte sits in a User-Agent that begins like one of the client rows, so clientRow
  // can reveal a parser that fills in the fields before it refuses the head.
  GuardedText broken("GET / HTTP/1.1\r\nUser-Agent: Xbox/\x01\r\n\r\n");
  const http::ParsedRequest refused = http::ParseRequest(broken.view(), &interfaces);
  EXPECT_EQ(refused.result, ParseResult::Error);
  EXPECT_EQ(refused.fields.clientRow, 0);  // nothing is read from a refused head
}

// Feeds `body` in growing prefixes, as a socket would deliver it.
ChunkedDecoder::Status FeedInSteps(ChunkedDecoder& d, std::string_view body, std::size_t step) {
  ChunkedDecoder::Status s = ChunkedDecoder::Status::Partial;
  // n grows by step and is capped at the body size, so 5 bytes in steps of 3 are fed as 3 and then
  // 5. The loop has no condition because the whole body returns from inside; an empty body is fed
  // once. step must be above 0, or n would stay at 0.
  for (std::size_t n = std::min(step, body.size());; n = std::min(n + step, body.size())) {
    // Each prefix lies in its own mapping, which is gone before the next one is fed, so the
    // decoder may carry positions from one Feed to the next but no pointers into the text.
    GuardedText text(body.substr(0, n));
    s = d.Feed(text.view());
    if (s != ChunkedDecoder::Status::Partial || n == body.size()) return s;
  }
}

TEST(HostCheck, OnlyTheServersAddressesAndNamesWithItsPort) {
  const core::NetworkInterfaceTable table = http_test::InterfaceTable({"10.0.0.1", "192.168.7.20"});
  struct Case {
    const char* host;
    bool serves;
  };
  // The port may be missing, but a colon must be followed by exactly 5500, so an empty port and
  // 55000 both fail. The name is compared without regard to case, alone or with .local after it,
  // and blanks around the value are ignored. Loopback, which the table does not list, is refused.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.0.0.1:5500", true},
      {"192.168.7.20:5500", true},
      {" 10.0.0.1:5500 ", true},
      {"musicbox", true},
      {"MusicBox:5500", true},
      {"musicbox.local", true},
      {"musicbox.LOCAL:5500", true},
      {"evil.example", false},
      {"evil.example:5500", false},
      {"10.0.0.1:8080", false},
      {"10.0.0.1:", false},
      {"10.0.0.1:55000", false},
      {"10.0.0.10", false},
      {"127.0.0.1", false},
      {"127.0.0.1:5500", false},
      {"localhost", false},
      {"musicbox.example", false},
      {"musicbox.local.evil.example", false},
      {"xmusicbox", false},
      {"[::1]:5500", false},
      {"", false},
      {":5500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(http::HostNamesServer(c.host, table, 5500, "musicbox"), c.serves);
  }
  // Without a known host name only the addresses name the server.
  EXPECT_FALSE(http::HostNamesServer("musicbox", table, 5500, ""));
  // An empty name joined to .local would give exactly this host, so an empty name must not take
  // part in the comparison.
  EXPECT_FALSE(http::HostNamesServer(".local", table, 5500, ""));
  EXPECT_TRUE(http::HostNamesServer("10.0.0.1", table, 5500, ""));
}

TEST(ChunkedBody, DecodesWholeAndByteByByte) {
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  const Case cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"A;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},  // extension, upper-case hex
      {"3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},           // trailer lines skipped
      {"0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    // The steps are the whole body at once, single bytes and threes. Single bytes stop inside each
    // size line and between each CR and LF, where the decoder has to wait and resume.
    for (std::size_t step : {c.encoded.size(), std::size_t{1}, std::size_t{3}}) {
      // A decoder keeps its progress between calls, so each step size needs a new one.
      ChunkedDecoder d(1 << 20);
      ASSERT_EQ(FeedInSteps(d, c.encoded, step), ChunkedDecoder::Status::Complete) << "step " << step;
      EXPECT_EQ(d.decoded(), c.decoded);
      // consumed() counts the framing as well: the first case takes 10 + 11 + 5 = 26 bytes for 11
      // decoded ones.
      EXPECT_EQ(d.consumed(), c.encoded.size());
    }
  }
}

TEST(ChunkedBody, MalformedAndOversizedBodies) {
  struct Case {
    const char* encoded;
    ChunkedDecoder::Status status;
  };
  // TooLarge comes from the size line alone, before any of the data: 11 is hex for 17, over the
  // limit of 16. The sum over the chunks counts, so 8 and then 9 fail while 8 and 8 pass. Sixteen
  // hex digits are an Error and not TooLarge, though the value, 2^60, would fit in 64 bits.
  const Case cases[] = {
      {"x\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Error},                           // no hex digits
      {"3\r\nabcd\r\n0\r\n\r\n", ChunkedDecoder::Status::Error},                          // data longer than its size
      {"3 junk\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Error},                      // garbage after the size
      {"1000000000000000\r\n", ChunkedDecoder::Status::Error},                            // 16 hex digits
      {"11\r\n", ChunkedDecoder::Status::TooLarge},                                       // 17 bytes > limit 16
      {"8\r\n12345678\r\n9\r\n", ChunkedDecoder::Status::TooLarge},                       // 8 + 9 > 16
      {"8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n", ChunkedDecoder::Status::Complete},  // exactly 16
      {"5\r\nhel", ChunkedDecoder::Status::Partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    ChunkedDecoder d(16);
    GuardedText text(c.encoded);
    EXPECT_EQ(d.Feed(text.view()), c.status);
  }
}

}  // namespace

namespace {

// Deterministic mutations of real requests: whatever the bytes, the parser
// and the decoder stay inside their input and report consistent results.
TEST(ParserRobustness, MutatedRequestsNeverOverReadOrLie) {
  const std::string seeds[] = {
      "GET http://10.0.0.1:5500/MediaItems/12.flac HTTP/1.1\r\nHost: 10.0.0.1\r\nRange: bytes=0-\r\n\r\n",
      "POST /ctl/ContentDir HTTP/1.1\r\nSOAPAction: \"urn:x#Browse\"\r\nContent-Length: 3\r\n\r\nabc",
  };
  // The fixed start value makes each run produce the same 3000 inputs, so a failing round can be
  // repeated.
  std::uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, the lowest one simply
    // alternating, so they are dropped before % is applied.
    return rng >> 8;
  };
  // The brace list adds no terminator, so sizeof gives exactly the 12 entries, the NUL among them.
  const char alphabet[] = {'\r', '\n', ' ', ':', '/', '\0', '\t', 'a', 'h', '0', '\x7f', '\xff'};
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[round % 2];
    for (int k = 0, edits = 1 + static_cast<int>(next() % 4); k < edits; ++k) {
      // at may equal s.size(), which insert accepts as the end; the other two edits skip that
      // position.
      std::size_t at = next() % (s.size() + 1);
      switch (next() % 3) {
        case 0: s.insert(at, 1, alphabet[next() % sizeof alphabet]); break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = alphabet[next() % sizeof alphabet];
          break;
      }
    }
    s = s.substr(0, next() % (s.size() + 1));
    GuardedText text(s);
    RequestHead head;
    if (ParseRequestHead(text.view(), head) == ParseResult::Complete) {
      ASSERT_LE(head.length, s.size());
      ASSERT_FALSE(head.method.empty());
      ASSERT_FALSE(head.path.empty());
      ASSERT_LE(head.path.size(), http::kMaxPathLength);
      std::string_view rest = head.headers;
      HeaderLine line;
      // The input is under 100 bytes, so reaching 1000 lines would mean NextHeaderLine no longer
      // shortens rest.
      int lines = 0;
      while (http::NextHeaderLine(rest, line)) ASSERT_LT(++lines, 1000);
    }
    ChunkedDecoder d(64);
    // The decoder gets the same bytes although they are no chunked body; it has to cope with them
    // and stay within its limit of 64.
    ChunkedDecoder::Status st = d.Feed(text.view());
    if (st == ChunkedDecoder::Status::Complete) {
      ASSERT_LE(d.consumed(), s.size());
    }
    ASSERT_LE(d.decoded().size(), 64u);
  }
}

}  // namespace
