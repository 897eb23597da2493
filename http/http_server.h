// The HTTP side of the server: reading one request per connection,
// recognising the client, checking the request and handing it to the
// handler of its URL space.
//
// The core runs HttpServer::Serve on one of its eight worker threads for
// every accepted connection. Because the workers are few, a connection may
// hold one only briefly while it is silent: a client that sends nothing for
// the idle limit (a much shorter one while every worker is taken) is
// dropped, as is one whose request takes longer than the request time; a
// head over 64 KiB is refused with 400 and a body over 4 MiB with 413. So
// slow or silent clients cannot starve the others.
//
// The URL spaces are a table that the protocol modules extend at start-up
// (descriptions, SOAP control, eventing, streaming, pictures). A space that
// is listed but has no handler yet answers 404 for GET and HEAD and 501 for
// other methods; a path outside every space answers 404, and a method
// other than GET, HEAD, POST, SUBSCRIBE and UNSUBSCRIBE 501. GET and HEAD
// pass the Host and DLNA header checks first; POST needs a SOAPAction
// header and its whole body (Content-Length or chunked) before dispatch.
// The table must be complete before the network service starts; Serve
// only reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  // A client that sends nothing for this long is dropped unanswered; a
  // client that stops reading the response for this long is dropped too.
  std::chrono::milliseconds idle{20000};
  // The whole request (head and body) must arrive within this time, so a
  // client that trickles a byte now and then cannot hold a worker forever.
  std::chrono::milliseconds requestTime{60000};
  // While every worker is taken, a client that has been silent this long
  // gives its worker up: real players send their request as soon as they
  // connect, and the connections waiting in the queue need the workers.
  std::chrono::milliseconds busyIdle{2000};
  // How many connections are served at once (the core's worker count).
  int workers = 8;
};

// Serves the connections the core hands over. One instance is shared by
// all workers; Serve may run on several threads at once.
class HttpServer final : public core::ConnectionHandler {
 public:
  struct Options {
    ServerLimits limits;
    // The number of audio files for the status page; empty shows 0.
    std::function<int()> countAudioFiles;
  };

  explicit HttpServer(RouteTable routes);
  HttpServer(RouteTable routes, Options options);

  void Serve(core::Connection& connection) override;

  // The cache of recognised clients; the renderer discovery feeds it too.
  clients::ClientCache& clientCache() noexcept { return cache_; }
  const RouteTable& routes() const noexcept { return routes_; }

  // Runs the request cycle on an existing connection record until it is
  // finished. Serve is this plus the socket options.
  void RequestCycle(HttpConnection& connection);

 private:
  struct Cycle;
  bool ReceiveMore(HttpConnection& connection, std::chrono::steady_clock::time_point requestDeadline);
  void ReadHead(HttpConnection& connection, Cycle& cycle);
  void DecodeChunkedBody(HttpConnection& connection, Cycle& cycle);
  // Acts on a request whose head is complete (and whose chunked body, if
  // any, is decoded): method checks, body wait, dispatch.
  void ProcessRequest(HttpConnection& connection);
  void ProcessPost(HttpConnection& connection);
  void ProcessGet(HttpConnection& connection);
  void Dispatch(HttpConnection& connection, RouteMethod method);
  void ServeStatusPage(HttpConnection& connection);

  RouteTable routes_;
  Options options_;
  clients::ClientCache cache_;
  std::atomic<int> serving_{0};  // connections inside Serve right now
};

}  // namespace http
