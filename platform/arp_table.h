// The kernel's IPv4 neighbour (ARP) table, read from /proc/net/arp.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/net_interfaces.h"

namespace platform {

struct ArpEntry {
  in_addr address{};
  HardwareAddress hardware{};
  int flags = 0;  // ATF_* bits; 0x2 (ATF_COM) marks a complete entry
  std::string device;
};

// Parses the text format of /proc/net/arp (a header line, then one line per
// neighbour). Lines that do not parse are skipped.
std::vector<ArpEntry> ParseArpTable(std::string_view text);

// Reads and parses the table; empty when it cannot be read.
std::vector<ArpEntry> ReadArpTable(const char* path = "/proc/net/arp");

}  // namespace platform
