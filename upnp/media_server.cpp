// The media server object: its services and their registration.
#include "upnp/media_server.h"

#include "core/services.h"
#include "library/changes.h"
#include "library/content_query.h"
#include "media/media_routes.h"
#include "upnp/descriptions.h"
#include "upnp/soap.h"

namespace upnp {
namespace {

// The URL spaces and their handlers, complete before the first start.
http::RouteTable MakeRoutes(EventSubscriptions& subscriptions) {
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  AddDescriptionRoutes(routes);
  RegisterControlRoutes(routes);
  RegisterEventRoutes(routes, subscriptions);
  media::RegisterMediaRoutes(routes);
  return routes;
}

http::HttpServer::Options ServerOptions() {
  http::HttpServer::Options options;
  options.countAudioFiles = [] { return library::CountAudioFiles(); };
  return options;
}

}  // namespace

MediaServer::MediaServer()
    : httpServer_(MakeRoutes(subscriptions_), ServerOptions()), renderers_(httpServer_.clientCache()) {
  renderers_.Attach(discovery_);
}

void MediaServer::Install() {
  core::SetDiscoveryService(&discovery_);
  core::SetConnectionHandler(&httpServer_);
  core::SetNotificationService(&subscriptions_);
  // Players that subscribed hear when the library changed.
  library::SetSystemUpdateListener([this] { subscriptions_.NotifyChanged(EventService::ContentDirectory); });
}

MediaServer& ProcessMediaServer() {
  static MediaServer server;
  return server;
}

void InstallMediaServer() { ProcessMediaServer().Install(); }

}  // namespace upnp
