#include "upnp/media_server.h"

#include "core/services.h"
#include "http/http_server.h"
#include "library/database.h"
#include "media/media_routes.h"
#include "ssdp/renderer_discovery.h"
#include "ssdp/ssdp.h"
#include "upnp/descriptions.h"
#include "upnp/eventing.h"
#include "upnp/soap.h"

namespace upnp {
namespace {

// The URL spaces and their handlers, complete before the first start.
http::RouteTable MakeRoutes() {
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  AddDescriptionRoutes(routes);
  RegisterControlRoutes(routes);
  RegisterEventRoutes(routes);
  media::RegisterMediaRoutes(routes);
  return routes;
}

http::HttpServer::Options ServerOptions() {
  http::HttpServer::Options options;
  options.countAudioFiles = [] {
    return library::LibraryQueryInt("SELECT count(*) from DETAILS where MIME glob 'a*'");
  };
  return options;
}

}  // namespace

void InstallMediaServer() {
  static ssdp::SsdpService discovery;
  core::SetDiscoveryService(&discovery);
  static http::HttpServer httpServer(MakeRoutes(), ServerOptions());
  core::SetConnectionHandler(&httpServer);
  core::SetNotificationService(&Subscriptions());
  // Declared after the SSDP service so that it goes first at exit: its
  // destructor waits for a description fetch that is still running.
  static ssdp::RendererDiscovery renderers(httpServer.clientCache());
  static bool attached = (renderers.Attach(discovery), true);
  (void)attached;
}

}  // namespace upnp
