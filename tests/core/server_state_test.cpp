/*
 * Checks the server's state without starting its network service: pure functions such as the path
 * comparison, the UDN and the folder stamp against exact values, then initialisation and the media
 * folder list. The server state and the folder list are shared by the whole process. The list
 * tests therefore clear it before and after, and the test that initialises the server also shuts
 * it down.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/server.h"
#include "test_support.h"

namespace {

// The result is 0 for paths that overlap and 1 for paths that do not. At different depths the
// shallower path is compared with the start of the deeper one; at the same depth equal last parts
// are enough.
TEST(PathsOverlap, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"/music", "/music/jazz", 0},  // nested, either order
      {"/music/jazz", "/music", 0},
      {"/a/Music", "/b/Music", 0},  // same depth, same last part
      {"/a/Music", "/a/Video", 1},
      {"/music", "/musicbox/x", 0},          // the shallower path is a text prefix
      {"/music/pop", "/video/rock/pop", 1},  // deeper path does not start with it
      {"/music", "/music", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(core::PathsOverlap(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Udn, FromHardwareAddressOrFallback) {
  std::array<std::uint8_t, 6> hw = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(core::MakeUdn(hw), "uuid:7c3e91a5-838f-2003-1006-001122334455");
  EXPECT_EQ(core::MakeUdn(std::nullopt), "uuid:7c3e91a5-838f-2003-1006-554e4b4e4f57");
  // Letters come out in lower case, and each byte keeps two digits, so 0x01 gives "01".
  std::array<std::uint8_t, 6> high = {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0xFF};
  EXPECT_EQ(core::MakeUdn(high), "uuid:7c3e91a5-838f-2003-1006-abcdef0102ff");
}

TEST(FolderStamp, WrapsIn32Bits) {
  std::tm t{};
  t.tm_year = 114;  // 1 January 2014, 00:00:00
  t.tm_yday = 0;
  // 114 years of 365 days are 114 * 31536000 = 3595104000 seconds, without leap days. That is
  // above the signed 32-bit range, and less 4294967296 it is -699863296.
  EXPECT_EQ(core::FolderStamp(t), -699863296);
  t.tm_sec = 5;
  t.tm_min = 1;
  t.tm_hour = 1;
  t.tm_yday = 1;
  EXPECT_EQ(core::FolderStamp(t), -699863296 + 5 + 60 + 3600 + 86400);
}

TEST(FixedText, CutsAtCapacity) {
  core::FixedText<8> text;
  text.Set("0123456789");
  // The capacity of 8 includes the terminating null, which leaves seven characters.
  EXPECT_EQ(text.view(), "0123456");
  text.Set("abc");
  // A shorter text leaves nothing of the longer one behind.
  EXPECT_EQ(text.view(), "abc");
  EXPECT_STREQ(text.c_str(), "abc");
}

TEST(InitServer, RefusesAMissingConfig) { EXPECT_EQ(core::InitServer(nullptr), 0); }

TEST(InitServer, ComputesTheUdnAndAllocatesTheQueryBuffer) {
  testing_support::TempDir dir;
  core::ServerConfig config;
  config.logPath = dir.File("log.txt");
  ASSERT_EQ(core::InitServer(&config), 1);
  EXPECT_EQ(core::Identity().udn.view().substr(0, 29), "uuid:7c3e91a5-838f-2003-1006-");
  // The 29 fixed characters plus 12 hex digits. The digits depend on the machine, so only their
  // number is checked.
  EXPECT_EQ(core::Identity().udn.view().size(), 41u);
  EXPECT_NE(core::SharedQueryBuffer(), nullptr);
  // Opens for reading only, so it succeeds only if the log file already exists.
  EXPECT_TRUE(std::ifstream(config.logPath).good());
  EXPECT_EQ(core::ShutdownServer(), 0);
  EXPECT_EQ(core::SharedQueryBuffer(), nullptr);
}

TEST(MediaFolderList, AddsExistingFoldersOnceAndRemovesByExactText) {
  testing_support::TempDir a, b;
  core::ClearMediaFolders();
  core::AddMediaFolder(a.path().c_str());
  core::AddMediaFolder(b.path().c_str());
  core::AddMediaFolder(a.path().c_str());                        // already listed
  core::AddMediaFolder((a.path() + "/does-not-exist").c_str());  // missing on disk
  core::AddMediaFolder(nullptr);
  auto folders = core::MediaFolders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].path, a.path());
  EXPECT_EQ(folders[1].path, b.path());
  EXPECT_EQ(folders[0].mediaClass, 1);

  EXPECT_TRUE(core::SetMediaFolderStamp(b.path().c_str(), -699863296));
  // The path must match a listed one exactly; an unknown path gives false.
  EXPECT_FALSE(core::SetMediaFolderStamp((b.path() + "x").c_str(), 1));
  EXPECT_EQ(core::MediaFolders()[1].addedStamp, -699863296);

  core::RemoveMediaFolder((a.path() + "/").c_str());  // not the same text
  EXPECT_EQ(core::MediaFolders().size(), 2u);
  core::RemoveMediaFolder(a.path().c_str());
  folders = core::MediaFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, b.path());
  core::ClearMediaFolders();
}

// A folder kept from the saved list stays listed while it is missing.
TEST(MediaFolderList, KeepsMissingFoldersWithTheirStamp) {
  testing_support::TempDir a;
  // Never created on disk, which AddMediaFolder would refuse but KeepMediaFolder accepts.
  std::string missing = a.path() + "/not-mounted";
  core::ClearMediaFolders();
  core::KeepMediaFolder(missing.c_str(), 1234);
  core::KeepMediaFolder(a.path().c_str(), 5);
  // The first stamp stays: 1234, not 99.
  core::KeepMediaFolder(missing.c_str(), 99);  // already listed
  core::KeepMediaFolder("", 1);
  core::KeepMediaFolder(nullptr, 1);
  // Adding a folder that is already kept must not replace its stamp of 5.
  core::AddMediaFolder(a.path().c_str());  // already listed
  auto folders = core::MediaFolders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].path, missing);
  EXPECT_EQ(folders[0].addedStamp, 1234);
  EXPECT_EQ(folders[1].path, a.path());
  EXPECT_EQ(folders[1].addedStamp, 5);
  core::ClearMediaFolders();
}

}  // namespace
