// The HTTP side of the server: reading one request per connection,
// recognising the client, checking the request and handing it to the
// handler of its URL space.
//
// No thread waits for a client. One event loop thread owns every
// connection: it reads request heads and bodies as they arrive on
// non-blocking sockets, and writes the answers (file bodies straight from
// the file with sendfile) as the clients take them, so thousands of idle,
// slow or paused clients cost a little memory each and no thread. Only a
// complete request is handed to one of a few worker threads, which runs
// the handler of its URL space (parsing, the library query, building the
// answer) and hands the answer back to the loop.
//
// Limits: a client that sends nothing for the idle limit, or whose request
// has not arrived within the request time, is dropped unanswered; a head
// over 64 KiB is refused with 400 and a body over 4 MiB with 413. At most
// maxConnections are open: a new one then pushes out the one that has been
// silent longest without a complete request (or is itself closed when every
// open one has a request).
//
// The URL spaces are a table that the protocol modules extend at start-up
// (descriptions, SOAP control, eventing, streaming, pictures). A space that
// is listed but has no handler yet answers 404 for GET and HEAD and 501 for
// other methods; a path outside every space answers 404, and a method
// other than GET, HEAD, POST, SUBSCRIBE and UNSUBSCRIBE 501. A Host header
// must name the server (one of its addresses or its host name, with or
// without its port) or the request gets 400; GET and HEAD pass the DLNA
// header checks too; POST needs a SOAPAction header and its whole body
// (Content-Length or chunked) before dispatch. The table must be complete
// before the first connection; the threads only read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clients/client_cache.h"
#include "core/services.h"
#include "http/http_connection.h"
#include "http/route_table.h"

namespace http {

struct ServerLimits {
  // Largest request head (request line and headers); larger gets 400.
  std::size_t maxHead = 64 * 1024;
  // Largest request body; larger gets 413.
  std::size_t maxBody = 4 * 1024 * 1024;
  // A client that sends nothing for this long while its request is not
  // complete is dropped unanswered.
  std::chrono::milliseconds idle{20000};
  // The whole request (head and body) must arrive within this time, so a
  // client that trickles a byte now and then cannot stay forever.
  std::chrono::milliseconds requestTime{60000};
  // Connections open at once; past it the longest-silent one without a
  // request is closed.
  std::size_t maxConnections = 4096;
  // Threads that run the handlers of complete requests.
  int workers = 8;
};

// Serves the connections the core hands over, or accepts them itself from
// the listener the core lends it. One instance serves every connection;
// its threads start with the first connection (or the listener) and end
// with CloseConnections (or the destructor).
class HttpServer final : public core::ConnectionHandler {
 public:
  struct Options {
    ServerLimits limits;
    // The number of audio files for the status page; empty shows 0.
    std::function<int()> countAudioFiles;
  };

  explicit HttpServer(RouteTable routes);
  HttpServer(RouteTable routes, Options options);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Adopt(platform::UniqueSocket socket, const platform::Ipv4Endpoint& peer,
             const core::NetworkInterfaceTable* interfaces) override;
  // Accepts on the event loop thread: a connection is taken, read and
  // usually answered there without passing from thread to thread.
  bool Listen(core::Listener& listener, const core::NetworkInterfaceTable* interfaces) override;
  void CloseConnections() override;

  // Serves one connection whose socket stays the caller's, through the same
  // loop and workers, and returns when it is finished (its socket shut
  // down, not closed). For tools and tests that hold a socket themselves.
  void Serve(core::Connection& connection);

  // Connections open now (handed over and not yet closed).
  std::size_t OpenConnections() const;

  // The cache of recognised clients; the renderer discovery feeds it too.
  clients::ClientCache& clientCache() noexcept { return cache_; }
  const RouteTable& routes() const noexcept { return routes_; }

 private:
  class Loop;
  struct Session;
  friend class Loop;

  Loop& RunningLoop();

  // The loop's part once a head is complete: limits, Host, whether the
  // body is still to come. Worker part: method checks and dispatch.
  void ProcessRequest(HttpConnection& connection);
  void ProcessPost(HttpConnection& connection);
  void ProcessGet(HttpConnection& connection);
  void Dispatch(HttpConnection& connection, RouteMethod method);
  void ServeStatusPage(HttpConnection& connection);
  void RunHandler(HttpConnection& connection);

  RouteTable routes_;
  Options options_;
  clients::ClientCache cache_;
  std::string hostName_;  // this machine's, for the Host check
  mutable std::mutex loopMutex_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace http
