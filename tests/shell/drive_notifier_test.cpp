// The drive notifier's reading of the mount table and its refusal of a
// table that cannot be opened.
#include "shell/drive_notifier.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace shell {
namespace {

TEST(MountTable, ParsesMountPointsWithEscapesAndStacks) {
  const char* table =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:25 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
      "31 22 0:26 / /mnt rw - tmpfs tmpfs rw\n"
      "32 31 0:27 / /mnt rw - tmpfs tmpfs rw\n"
      "broken line\n"
      "33 22 0:28 / relative rw - tmpfs tmpfs rw\n"
      "34 22 0:29 / /tail";  // last line without a newline
  std::map<std::string, int> points = ParseMountPoints(table);
  std::map<std::string, int> expected = {{"/", 1}, {"/media/usb stick", 1}, {"/mnt", 2}, {"/tail", 1}};
  EXPECT_EQ(points, expected);
  EXPECT_TRUE(ParseMountPoints("").empty());
}

TEST(MountTable, DiffGivesRemovalsThenArrivals) {
  std::map<std::string, int> before = {{"/", 1}, {"/a", 1}, {"/b", 2}};
  std::map<std::string, int> after = {{"/", 1}, {"/b", 1}, {"/c", 1}};
  auto changes = DiffMountPoints(before, after);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], std::make_pair(DriveEvent::Removed, std::string("/a")));
  EXPECT_EQ(changes[1], std::make_pair(DriveEvent::Arrived, std::string("/c")));
  // One of two stacked mounts going away leaves the point present.
  EXPECT_TRUE(DiffMountPoints(before, before).empty());
}

TEST(DriveNotifier, RefusesATableThatCannotBeOpened) {
  DriveNotifier notifier;
  EXPECT_FALSE(notifier.Start([](DriveEvent, const std::string&) {}, "/nonexistent/mountinfo"));
  EXPECT_FALSE(notifier.Running());
  ASSERT_TRUE(notifier.Start([](DriveEvent, const std::string&) {}));
  EXPECT_TRUE(notifier.Running());
  notifier.Stop();
  EXPECT_FALSE(notifier.Running());
}

}  // namespace
}  // namespace shell
