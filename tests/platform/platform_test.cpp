#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/arp_table.h"
#include "platform/net.h"
#include "platform/uuid.h"

namespace {

TEST(ArpTable, ParsesCompleteAndIncompleteEntries) {
  const char* text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.77.0.2        0x1         0x2         00:11:22:aa:bb:cc     *        veth0\n"
      "10.77.0.9        0x1         0x0         00:00:00:00:00:00     *        veth0\n"
      "garbage line\n"
      "10.77.0.300      0x1         0x2         00:11:22:aa:bb:cc     *        veth0\n";
  auto entries = platform::ParseArpTable(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(platform::Ipv4Address::FromNetworkOrder(entries[0].address.s_addr).ToString(), "10.77.0.2");
  EXPECT_EQ(entries[0].hardware, (platform::HardwareAddress{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(entries[0].flags, 2);
  EXPECT_EQ(entries[0].device, "veth0");
  EXPECT_EQ(entries[1].flags, 0);
  EXPECT_TRUE(platform::ParseArpTable("").empty());
}

TEST(Uuid, BracedUpperCaseAndFresh) {
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = platform::NewUuidText();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
