/*
 * Separate checks of small helpers, with no state shared between the tests: the kernel's ARP table
 * text is parsed from a fixed sample, fresh UUID texts are matched against their form, and a
 * pipe's write end is duplicated. The last test looks at descriptors from outside through
 * DescriptorFlags, which reads /proc, so it sees what the kernel holds and not what the owning
 * object believes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "platform/arp_table.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/unique_fd.h"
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
  // The heading, the garbage line and the address with an octet of 300 are skipped without failing
  // the rest. The incomplete entry is kept, and its flags of 0 tell it apart.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(platform::Ipv4Address::FromNetworkOrder(entries[0].address.s_addr).ToString(), "10.77.0.2");
  EXPECT_EQ(entries[0].hardware, (platform::HardwareAddress{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(entries[0].flags, 2);
  EXPECT_EQ(entries[0].device, "veth0");
  EXPECT_EQ(entries[1].flags, 0);
  EXPECT_TRUE(platform::ParseArpTable("").empty());
}

TEST(Uuid, BracedUpperCaseAndFresh) {
  // The fixed 4 is the version of a random UUID, and the digit from 8 to B carries its variant
  // bits.
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = platform::NewUuidText();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The flags line of /proc/self/fdinfo/N as a number (octal there); -1
// when the descriptor is not open.
long DescriptorFlags(int fd) {
  std::optional<platform::File> info =
      platform::File::OpenForReading(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
  if (!info) return -1;
  std::optional<std::string> text = info->ReadAllFromStart();
  std::size_t at = text ? text->find("flags:") : std::string::npos;
  if (at == std::string::npos) return -1;
  return std::strtol(text->c_str() + at + 6, nullptr, 8);
}

TEST(DuplicateInheritable, GivesAnInheritableCopyAtOrAboveTheNumberAsked) {
  constexpr long kCloseOnExec = 02000000;  // O_CLOEXEC as fdinfo shows it
  std::optional<platform::Pipe> pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_NE(DescriptorFlags(pipe->writeEnd.get()) & kCloseOnExec, 0);
  for (int lowest : {3, 50, 200}) {
    SCOPED_TRACE(lowest);
    platform::UniqueFd copy = platform::DuplicateInheritable(pipe->writeEnd.get(), lowest);
    ASSERT_TRUE(copy.valid());
    // The number asked for is a lower bound: if it is taken, as 3 may well be, the copy gets the
    // next free one.
    EXPECT_GE(copy.get(), lowest);
    EXPECT_EQ(DescriptorFlags(copy.get()) & kCloseOnExec, 0);
    EXPECT_NE(DescriptorFlags(pipe->writeEnd.get()) & kCloseOnExec, 0) << "the original keeps its flag";
    // The copy writes into the same pipe.
    ASSERT_TRUE(platform::WriteAll(copy.get(), "via copy"));
    char buffer[8];
    // The text is exactly eight bytes, so the read fills the buffer and returns although the write
    // ends are still open.
    EXPECT_EQ(platform::ReadFull(pipe->readEnd.get(), buffer), sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "via copy");
    // Kept aside because the owner no longer knows the number after reset.
    const int number = copy.get();
    copy.reset();
    EXPECT_EQ(DescriptorFlags(number), -1) << "closed with its owner";
  }
  EXPECT_FALSE(platform::DuplicateInheritable(-1, 50).valid());
}

}  // namespace
