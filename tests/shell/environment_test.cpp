#include "shell/environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// The default files are found beside the program in the build tree, and in
// the data folder relative to it in an install, wherever the install lies.
TEST(ResourceFolderTest, BuildTreeThenInstallLayout) {
  struct {
    const char* name;
    std::vector<const char*> folders;  // made under the root
    const char* program;               // the program's folder under the root
    const char* expected;              // under the root; null: none
  } cases[] = {
      {"build tree", {"shell/resources"}, "shell", "shell/resources"},
      {"install", {"usr/bin", "usr/share/zanth-media-server"}, "usr/bin", "usr/share/zanth-media-server"},
      {"relocated install",
       {"opt/x/bin", "opt/x/share/zanth-media-server"},
       "opt/x/bin",
       "opt/x/share/zanth-media-server"},
      {"both: the build tree's first", {"p/bin/resources", "p/share/zanth-media-server"}, "p/bin", "p/bin/resources"},
      {"data folder of another name", {"usr/bin", "usr/share/other"}, "usr/bin", nullptr},
      {"a file, not a folder", {"usr/bin", "usr/share"}, "usr/bin", nullptr},
      {"nothing", {"usr/bin"}, "usr/bin", nullptr},
  };
  for (const auto& c : cases) {
    testing_support::TempDir root;
    for (const char* folder : c.folders) fs::create_directories(root.File(folder));
    if (std::string(c.name) == "a file, not a folder") {
      std::FILE* f = std::fopen(root.File("usr/share/zanth-media-server").c_str(), "w");
      ASSERT_TRUE(f);
      std::fclose(f);
    }
    std::string expected = c.expected ? root.File(c.expected) : std::string();
    EXPECT_EQ(ResourceFolderFor(root.File(c.program)), expected) << c.name;
  }
  EXPECT_EQ(ResourceFolderFor(""), "");
}

TEST(ResourceFolderTest, TheTestProgramFindsTheSourceTreeOrItsOwn) {
  // The test executable has no resources beside it: the fallback is the
  // source tree's copy, which holds the English language file.
  std::string found = ResourceFolder();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fs::is_regular_file(found + "/language_en.xml")) << found;
}

}  // namespace
}  // namespace shell
