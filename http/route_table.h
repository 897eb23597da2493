// The route table: which handler serves which URL space.
//
// The server itself knows no URL beyond its status page. The modules above
// it (the UPnP documents, SOAP control and eventing, the media handlers)
// add their routes when the server is assembled; the table is complete
// before the network service starts and only read afterwards, so lookups
// need no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_connection.h"

namespace http {

// A handler answers the request, sends and calls CloseConnection.
// `rest` is the path after the route's prefix (the whole path for exact
// routes). Handlers run on worker threads, several at once, and must not
// throw.
using RequestHandler = std::function<void(HttpConnection& connection, std::string_view rest)>;

enum class PathMatch { Exact, Prefix };

// Where a route's handler runs. A handler may wait (on the library, the
// disk, another host) and runs on a worker thread. An Immediate handler
// answers from memory in microseconds and never waits: it runs on the
// event loop thread itself, which saves the hand-over to a worker and back
// (two thread wake-ups per request); while it runs, no other connection is
// served.
enum class HandlerKind { MayWait, Immediate };

// Which requests a route takes. GET routes take HEAD requests too.
enum class RouteMethod { Get, Post, Subscribe, Unsubscribe };

class RouteTable {
 public:
  struct Route {
    RouteMethod method;
    PathMatch match;
    std::string path;
    RequestHandler handler;  // empty: the space exists but is not served yet
    HandlerKind kind = HandlerKind::MayWait;
  };

  // Adds a route, or replaces the handler of the route with the same
  // method, match kind and path. Routes are tried in the order added; an
  // exact route is always preferred to a prefix one.
  void Add(RouteMethod method, PathMatch match, std::string path, RequestHandler handler,
           HandlerKind kind = HandlerKind::MayWait);

  // The route for a request, or nullptr.
  const Route* Find(RouteMethod method, std::string_view path) const noexcept;

  // The URL spaces of the server with no handlers: the descriptions, "/ctl/"
  // (POST), "/evt/" (SUBSCRIBE, UNSUBSCRIBE), "/MediaItems/",
  // "/Thumbnails/", "/Resized/", "/AlbumArt/", "/icons/", "/Captions/".
  static RouteTable WithServerSpaces();

 private:
  std::vector<Route> routes_;
};

}  // namespace http
