// The media server's protocol services, assembled and registered with the
// core: SSDP discovery, and the HTTP request handling with the UPnP
// documents and actions it dispatches to.
#pragma once

namespace upnp {

// Creates the services (once) and registers them with the core. Call after
// the device identity is filled and before the first StartNetworkService.
void InstallMediaServer();

}  // namespace upnp
