#include "upnp/media_server.h"

#include "core/services.h"
#include "http/http_server.h"
#include "http/streaming.h"
#include "library/database.h"
#include "ssdp/ssdp.h"
#include "upnp/descriptions.h"

namespace upnp {
namespace {

// The URL spaces and their handlers, complete before the first start.
http::RouteTable MakeRoutes() {
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  AddDescriptionRoutes(routes);
  http::RegisterMediaRoutes(routes);
  return routes;
}

http::HttpServer::Options ServerOptions() {
  http::HttpServer::Options options;
  options.countAudioFiles = [] { return library::LibraryQueryInt("SELECT count(*) from DETAILS where MIME glob 'a*'"); };
  return options;
}

}  // namespace

void InstallMediaServer() {
  static ssdp::SsdpService discovery;
  core::SetDiscoveryService(&discovery);
  static http::HttpServer httpServer(MakeRoutes(), ServerOptions());
  core::SetConnectionHandler(&httpServer);
}

}  // namespace upnp
