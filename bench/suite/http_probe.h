// The client side of the benchmark: one HTTP exchange per new connection
// (the server answers one request per connection), the SOAP bodies of
// Browse and Search, and what the benchmark reads back from their answers.
//
// Sockets live in the network namespace of the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct HttpReply {
  bool ok = false;        // connected, sent, and read to the server's close in time
  int status = 0;         // the status line's code; 0 when none came
  std::string head;       // status line and header lines, without the blank line
  std::string body;       // after the head (empty unless kept)
  std::size_t bytes = 0;  // everything received, head included
  double ms = 0;          // connect() to the close
};

// Connects to address:port, sends `request` and reads until the server
// closes; `limit` bounds the whole exchange. The body is kept when
// `keepBody`; large transfers only count their bytes.
HttpReply Exchange(const std::string& address, int port, std::string_view request, std::chrono::milliseconds limit,
                   bool keepBody = true);

std::string GetRequest(const std::string& address, int port, const std::string& path);
// A ContentDirectory action with `arguments` (XML elements) as its body.
std::string ContentDirectoryRequest(const std::string& address, int port, const std::string& action,
                                    const std::string& arguments);
std::string BrowseArguments(const std::string& id, int start, int count);
// `criteria` as written, quotes and all: it is escaped here.
std::string SearchArguments(const std::string& container, const std::string& criteria, int start, int count);

// The number in <name>N</name> of an answer; -1 when absent.
long AnswerNumber(const std::string& body, const std::string& name);

// One object of a Result's DIDL-Lite.
struct DidlObject {
  bool container = false;
  std::string id, title, artist, res;
  long childCount = -1;
};

// The objects of an answer's Result, in order.
std::vector<DidlObject> ResultObjects(const std::string& body);

// The path part (from the first "/" after the host) of an http URL.
std::string UrlPath(const std::string& url);

}  // namespace bench
