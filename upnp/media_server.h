// The media server's protocol services, assembled and registered with the
// core: SSDP discovery with the renderer descriptions it fetches, the event
// subscriptions, and the HTTP request handling with the UPnP documents,
// actions and media routes it dispatches to.
//
// One MediaServer object owns all of them. The process has one (made by the
// first InstallMediaServer or Subscriptions call); nothing else holds
// protocol state in statics.
//
// Threads: built and installed on the main thread before the first
// StartNetworkService; afterwards the core's threads call into the services
// it registered, each of which says what it is safe to call from where.
#pragma once

#include "http/http_server.h"
#include "ssdp/renderer_discovery.h"
#include "ssdp/ssdp.h"
#include "upnp/eventing.h"

namespace upnp {

class MediaServer {
 public:
  // Builds the services; nothing is registered and no socket is opened.
  MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Registers the services with the core (again on each call). Call after
  // the device identity is filled and before the first StartNetworkService.
  // The object must outlive the registration.
  void Install();

  EventSubscriptions& subscriptions() noexcept { return subscriptions_; }
  http::HttpServer& httpServer() noexcept { return httpServer_; }

 private:
  // Declared before the HTTP server, whose event routes refer to it.
  EventSubscriptions subscriptions_;
  ssdp::SsdpService discovery_;
  http::HttpServer httpServer_;
  // Declared after the SSDP service so that it goes first: its destructor
  // waits for a description fetch that is still running.
  ssdp::RendererDiscovery renderers_;
};

// The process's media server, made on first use and destroyed at exit.
MediaServer& ProcessMediaServer();

// Registers the process's media server with the core.
void InstallMediaServer();

}  // namespace upnp
