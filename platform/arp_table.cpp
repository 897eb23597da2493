/*
 * Turns the kernel's text table into ArpEntry values. ReadArpTable() loads the whole text and
 * hands it to ParseArpTable(), which works on any string and drops a line at the first field that
 * fails to convert.
 */
#include "platform/arp_table.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {

std::vector<ArpEntry> ParseArpTable(std::string_view text) {
  std::vector<ArpEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    char ip[64], hwType[16], flags[16], mac[64], mask[16], device[64];
    // Each width is one less than its array, leaving room for the terminating zero.
    if (std::sscanf(line.c_str(), "%63s %15s %15s %63s %15s %63s", ip, hwType, flags, mac, mask, device) != 6) continue;
    ArpEntry entry;
    if (inet_pton(AF_INET, ip, &entry.address) != 1) continue;
    unsigned b[6];
    if (std::sscanf(mac, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
    for (int i = 0; i < 6; ++i) entry.hardware[i] = static_cast<std::uint8_t>(b[i]);
    // Base 16 accepts the 0x prefix, so "0x2" gives 2.
    entry.flags = static_cast<int>(std::strtol(flags, nullptr, 16));
    entry.device = device;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<ArpEntry> ReadArpTable(const char* path) {
  std::ifstream file(path);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  return ParseArpTable(text.str());
}

}  // namespace platform
