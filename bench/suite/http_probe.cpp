/*
 * Speaks just enough HTTP and SOAP to time a media server from the client side, over non-blocking
 * sockets and without an XML parser. The request builders return complete request text, which
 * Exchange sends over a fresh connection and times until the server closes it. AnswerNumber and
 * ResultObjects then pick values out of the reply body by plain substring search. Text is escaped
 * on the way out and unescaped on the way back. Nothing is shared between calls, so several
 * threads can run exchanges at once.
 */
#include "bench/suite/http_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/net.h"
#include "platform/readiness.h"

namespace bench {
namespace {

using Clock = platform::Clock;

// A timeout and a socket error both give false. `end` is a point in time, so repeated waits share
// one limit instead of each starting a new one.
bool WaitFor(const platform::SocketDescriptor& socket, short events, Clock::time_point end) {
  return platform::WaitReady(socket.get(), events, end) == platform::Readiness::Ready;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Goes through the text once and never rescans its output, so exactly one layer of escaping comes
// off: "&amp;lt;" becomes "&lt;", not "<". An "&" that starts none of the five entities is copied
// as it is, numeric references included.
std::string Unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// The text between `open` and the next `close` at or after `from`.
std::string Between(const std::string& text, const std::string& open, const std::string& close, std::size_t from = 0) {
  // A `from` of npos finds nothing and gives an empty string, which ResultObjects relies on for
  // objects without a <res>.
  std::size_t begin = text.find(open, from);
  if (begin == std::string::npos) return {};
  begin += open.size();
  std::size_t end = text.find(close, begin);
  return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

}  // namespace

// Every early return leaves `ok` false and `status` 0, though `bytes`, `head` and `body` may
// already hold what arrived before the failure.
HttpReply Exchange(const std::string& address, int port, std::string_view request, std::chrono::milliseconds limit,
                   bool keepBody) {
  HttpReply reply;
  std::optional<platform::Ipv4Address> to = platform::Ipv4Address::Parse(address);
  if (!to) return reply;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + limit;
  platform::NonBlockingConnect connect = platform::NonBlockingConnect::Start({*to, static_cast<std::uint16_t>(port)});
  if (connect.WaitUntil(end) != platform::NonBlockingConnect::Status::Connected) return reply;
  const platform::UniqueSocket socket = connect.TakeSocket();
  socket.SetNoDelay(true);
  for (std::string_view left = request; !left.empty();) {
    platform::IoResult r = socket.Send(left);
    if (r.status == platform::IoStatus::Done) {
      // Send may take only part of the request; the rest goes out on the next turn.
      left.remove_prefix(r.bytes);
    } else if (r.status != platform::IoStatus::WouldBlock || !WaitFor(socket, platform::kWritable, end)) {
      return reply;
    }
  }
  std::string head;  // the start of the answer, up to the end of its head
  bool inBody = false;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    platform::IoResult r = socket.Receive(buffer);
    if (r.status == platform::IoStatus::Done) {
      reply.bytes += r.bytes;
      std::string_view got(buffer.data(), r.bytes);
      if (!inBody) {
        // The head gathers across reads and is searched as a whole, so a blank line split between
        // two reads is still found.
        head.append(got);
        std::size_t blank = head.find("\r\n\r\n");
        if (blank == std::string::npos) continue;
        inBody = true;
        // The read that completes the head may already carry body bytes; they must be copied
        // before the resize below cuts them off.
        if (keepBody) reply.body = head.substr(blank + 4);
        head.resize(blank);
        reply.head = head;
      } else if (keepBody) {
        reply.body.append(got);
      }
      continue;
    }
    // Only the server's close ends the exchange normally; Content-Length is not consulted.
    if (r.status == platform::IoStatus::Closed) break;
    if (r.status != platform::IoStatus::WouldBlock || !WaitFor(socket, platform::kReadable, end)) return reply;
  }
  reply.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  // In "HTTP/1.1 200" the code begins at index 9, and 12 characters are the least that hold all
  // three digits.
  if (head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12) reply.status = std::atoi(head.c_str() + 9);
  reply.ok = true;
  return reply;
}

std::string GetRequest(const std::string& address, int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
         "\r\nUser-Agent: server_bench DLNADOC/1.50\r\n\r\n";
}

std::string ContentDirectoryRequest(const std::string& address, int port, const std::string& action,
                                    const std::string& arguments) {
  // Built first because Content-Length needs its size. `arguments` goes in unescaped, so its
  // values must already be escaped, as BrowseArguments and SearchArguments do.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments + "</u:" + action +
      "></s:Body></s:Envelope>";
  return "POST /ctl/ContentDir HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
         "\r\nUser-Agent: server_bench DLNADOC/1.50\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
         "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#" +
         action + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// In ContentDirectory a `count` of 0 requests all the children from `start` on.
std::string BrowseArguments(const std::string& id, int start, int count) {
  return "<ObjectID>" + Escaped(id) + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>" +
         "<StartingIndex>" + std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
         "</RequestedCount><SortCriteria></SortCriteria>";
}

std::string SearchArguments(const std::string& container, const std::string& criteria, int start, int count) {
  return "<ContainerID>" + Escaped(container) + "</ContainerID><SearchCriteria>" + Escaped(criteria) +
         "</SearchCriteria><Filter>*</Filter><StartingIndex>" + std::to_string(start) +
         "</StartingIndex><RequestedCount>" + std::to_string(count) + "</RequestedCount><SortCriteria></SortCriteria>";
}

long AnswerNumber(const std::string& body, const std::string& name) {
  const std::string open = "<" + name + ">";
  std::size_t at = body.find(open);
  // atol stops at the "<" of the closing tag; an element without a number reads as 0, not -1.
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + open.size());
}

std::vector<DidlObject> ResultObjects(const std::string& body) {
  // The DIDL-Lite travels as escaped text inside the SOAP answer. This removes that outer layer;
  // the fields below are unescaped again for their own, so "&amp;amp;" ends as "&".
  const std::string didl = Unescaped(Between(body, "<Result>", "</Result>"));
  std::vector<DidlObject> objects;
  for (std::size_t at = 0;;) {
    const std::size_t container = didl.find("<container ", at), item = didl.find("<item ", at);
    // npos is the largest size_t, so the minimum is the nearer tag, or npos when neither is left.
    const std::size_t begin = std::min(container, item);
    if (begin == std::string::npos) break;
    DidlObject object;
    object.container = begin == container;
    const std::string close = object.container ? "</container>" : "</item>";
    std::size_t end = didl.find(close, begin);
    if (end == std::string::npos) break;
    const std::string text = didl.substr(begin, end - begin);
    // The leading space keeps a longer attribute name that ends in "id" from matching.
    object.id = Unescaped(Between(text, " id=\"", "\""));
    object.title = Unescaped(Between(text, "<dc:title>", "</dc:title>"));
    object.artist = Unescaped(Between(text, "<upnp:artist>", "</upnp:artist>"));
    // Starting at "<res ", the first ">" closes the opening tag, so its attributes are skipped and
    // the URL remains.
    object.res = Unescaped(Between(text, ">", "</res>", text.find("<res ")));
    const std::string count = Between(text, " childCount=\"", "\"");
    if (!count.empty()) object.childCount = std::atol(count.c_str());
    objects.push_back(std::move(object));
    at = end + close.size();
  }
  return objects;
}

std::string UrlPath(const std::string& url) {
  std::size_t scheme = url.find("://");
  // With "http" the scheme mark is at 4 and the search starts at 7, past both of its slashes.
  std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

}  // namespace bench
