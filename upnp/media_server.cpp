#include "upnp/media_server.h"

#include "core/services.h"
#include "ssdp/ssdp.h"

namespace upnp {

void InstallMediaServer() {
  static ssdp::SsdpService discovery;
  core::SetDiscoveryService(&discovery);
}

}  // namespace upnp
