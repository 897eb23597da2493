// The machine's network interfaces, as the server needs them: the IPv4
// addresses with their netmasks, and the adapters' hardware addresses, both
// in the kernel's interface order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform {

struct InterfaceAddress {
  std::string interfaceName;
  Ipv4Address address;
  Ipv4Address netmask;
};

// Every IPv4 address of every interface that is up, loopback included, in
// the order the kernel lists them. Nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> ListInterfaceAddresses();

using HardwareAddress = std::array<std::uint8_t, 6>;

struct Adapter {
  std::string name;
  HardwareAddress address{};
};

// Adapters that carry a six-byte hardware address, ordered by interface
// index. Loopback and tunnels report all zeros.
std::vector<Adapter> ListAdapters();

}  // namespace platform
