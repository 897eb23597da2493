/*
 * Runs two independent queries, each over a fresh getifaddrs list: one keeps the IPv4 entries of
 * interfaces that are up, the other the link-layer entries. What a caller receives is held in
 * strings and values of its own, because the list is freed when the query returns.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <memory>

namespace platform {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

IfaddrsPtr ReadIfaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  return IfaddrsPtr(list);
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  IfaddrsPtr list = ReadIfaddrs();
  if (!list) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list.get(); it; it = it->ifa_next) {
    // An entry may carry no address at all, so the pointer is tested before the family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    InterfaceAddress entry;
    entry.interfaceName = it->ifa_name ? it->ifa_name : "";
    entry.address = FromSockaddr(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr)).address;
    if (it->ifa_netmask) entry.netmask = FromSockaddr(*reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)).address;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Adapter> ListAdapters() {
  std::vector<std::pair<int, Adapter>> found;
  // A failed read gives a null list: the loop does not run and the result is empty, as on a
  // machine without adapters.
  IfaddrsPtr list = ReadIfaddrs();
  for (ifaddrs* it = list.get(); it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    Adapter adapter;
    adapter.name = it->ifa_name ? it->ifa_name : "";
    std::copy_n(ll->sll_addr, 6, adapter.address.begin());
    found.emplace_back(ll->sll_ifindex, std::move(adapter));
  }
  // Sorts by interface index; entries with the same index keep the list's order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Adapter> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace platform
