/*
 * Checks where the application folder is located, how it is created, and how missing files are
 * copied from one folder to another. The location comes from XDG_DATA_HOME when that holds an
 * absolute path and from HOME otherwise, so both variables are set before the lookup. Creation and
 * copying run in temporary directories, and modes and contents are read back from disk as well as
 * the return values.
 */
#include "shell/app_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::ScopedEnv;

TEST(ApplicationFolderTest, FromXdgDataHomeOrHome) {
  // Unset, empty and relative data homes give the HOME fallback; "/data/" must give the same path
  // as "/data", without a doubled slash.
  struct {
    const char* dataHome;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data", "/home/u", "/data/Tolvan/Lumo Streaming Server"},
      {"/data/", "/home/u", "/data/Tolvan/Lumo Streaming Server"},
      {nullptr, "/home/u", "/home/u/.local/share/Tolvan/Lumo Streaming Server"},
      {"", "/home/u", "/home/u/.local/share/Tolvan/Lumo Streaming Server"},
      {"relative/path", "/home/u", "/home/u/.local/share/Tolvan/Lumo Streaming Server"},
  };
  for (const auto& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(LocateApplicationFolder(), c.expected) << (c.dataHome ? c.dataHome : "(unset)");
  }
}

TEST(ApplicationFolderTest, CreatedPrivate) {
  testing_support::TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  std::optional<std::string> folder = LocateApplicationFolder();
  ASSERT_TRUE(folder);
  ASSERT_TRUE(CreateFolderPrivate(*folder));
  // The parent is checked too, because one call makes both levels and each must be open to its
  // owner only.
  for (const std::string& made : {dir.File("Tolvan"), *folder}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(CreateFolderPrivate(*folder));  // exists already: fine
  EXPECT_FALSE(CreateFolderPrivate(""));
}

TEST(CopyMissingFilesTest, CopiesOnlyWhatIsMissing) {
  testing_support::TempDir from, to;
  testing_helpers::WriteAll(from.File("language_en.xml"), "<l/>");
  testing_helpers::WriteAll(from.File("graphic.xml"), "<g/>");
  std::filesystem::create_directories(from.File("sub"));
  testing_helpers::WriteAll(to.File("graphic.xml"), "mine");
  // Of the three source entries only language_en.xml counts: graphic.xml already exists in the
  // target and sub is a directory.
  EXPECT_EQ(CopyMissingFiles(from.path(), to.path()), 1);
  EXPECT_EQ(testing_helpers::ReadAll(to.File("language_en.xml")), "<l/>");
  EXPECT_EQ(testing_helpers::ReadAll(to.File("graphic.xml")), "mine");  // never overwritten
  EXPECT_FALSE(std::filesystem::exists(to.File("sub")));
  EXPECT_EQ(std::filesystem::status(to.File("language_en.xml")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // With nothing left to copy the result is 0, distinct from the -1 for a missing source or target
  // folder.
  EXPECT_EQ(CopyMissingFiles(from.path(), to.path()), 0);
  EXPECT_EQ(CopyMissingFiles(from.File("none"), to.path()), -1);
  EXPECT_EQ(CopyMissingFiles(from.path(), to.File("none")), -1);
}

}  // namespace
}  // namespace shell
