// The route table: a short vector searched in order, exact routes first.
#include "http/route_table.h"

namespace http {

// A repeated method, match and path replaces the handler and kind in place, so the route keeps its
// rank in the search order.
void RouteTable::Add(RouteMethod method, PathMatch match, std::string path, RequestHandler handler, HandlerKind kind) {
  for (Route& r : routes_) {
    if (r.method == method && r.match == match && r.path == path) {
      r.handler = std::move(handler);
      r.kind = kind;
      return;
    }
  }
  routes_.push_back({method, match, std::move(path), std::move(handler), kind});
}

// Exact routes win over prefixes wherever they stand. Among prefixes the first added wins, not the
// longest. The pointer holds only until the next Add, which may move the routes.
const RouteTable::Route* RouteTable::Find(RouteMethod method, std::string_view path) const noexcept {
  for (const Route& r : routes_)
    if (r.method == method && r.match == PathMatch::Exact && r.path == path) return &r;
  for (const Route& r : routes_)
    if (r.method == method && r.match == PathMatch::Prefix && path.starts_with(r.path)) return &r;
  return nullptr;
}

// Registers the paths with null handlers; a later Add with the same method, match and path fills
// one in. "/" is exact because as a prefix it would match every path that starts with a slash.
RouteTable RouteTable::WithServerSpaces() {
  RouteTable t;
  for (const char* exact :
       {"/rootDesc.xml", "/ContentDir.xml", "/ConnectionMgr.xml", "/X_MS_MediaReceiverRegistrar.xml", "/"})
    t.Add(RouteMethod::Get, PathMatch::Exact, exact, nullptr);
  for (const char* prefix : {"/MediaItems/", "/Thumbnails/", "/Resized/", "/AlbumArt/", "/icons/", "/Captions/"})
    t.Add(RouteMethod::Get, PathMatch::Prefix, prefix, nullptr);
  t.Add(RouteMethod::Post, PathMatch::Prefix, "/ctl/", nullptr);
  t.Add(RouteMethod::Subscribe, PathMatch::Prefix, "/evt/", nullptr);
  t.Add(RouteMethod::Unsubscribe, PathMatch::Prefix, "/evt/", nullptr);
  return t;
}

}  // namespace http
