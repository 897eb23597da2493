// Files and folders: the atomic replacement, positional reads, locks, and
// a folder walk through symbolic links, loops included.
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testing_support::TempDir;

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(WriteFileAtomically, ReplacesTheWholeFileOrNothing) {
  TempDir dir;
  const std::string file = dir.File("list.dat");

  ASSERT_TRUE(platform::WriteFileAtomically(file, "first"));
  EXPECT_EQ(Content(file), "first");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(platform::WriteFileAtomically(file, std::string("a\0b", 3)));
  EXPECT_EQ(Content(file), std::string("a\0b", 3));
  ASSERT_TRUE(platform::WriteFileAtomically(file, ""));
  EXPECT_EQ(Content(file), "");
  EXPECT_FALSE(Exists(file + ".new"));

  // A link where the temporary file goes is never written through.
  Write(file, "kept");
  const std::string victim = dir.File("victim");
  Write(victim, "untouched");
  ASSERT_EQ(symlink(victim.c_str(), (file + ".new").c_str()), 0);
  EXPECT_FALSE(platform::WriteFileAtomically(file, "changed"));
  EXPECT_EQ(Content(file), "kept");
  EXPECT_EQ(Content(victim), "untouched");

  EXPECT_FALSE(platform::WriteFileAtomically(dir.File("missing/list.dat"), "x"));
}

TEST(File, ReadsAtOffsetsWithinTheFile) {
  TempDir dir;
  const std::string path = dir.File("data");
  Write(path, "0123456789");
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->Status()->size, 10u);
  EXPECT_EQ(file->Status()->type, platform::FileType::Regular);

  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  } cases[] = {
      {0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""}, {1000, 4, ""}, {UINT64_MAX - 1, 4, ""}, {3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> buffer(c.want);
    std::size_t n = file->ReadAt(c.offset, buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), c.got);
  }

  // Positional reads leave the position; a read from the start sees it all.
  char head[3];
  ASSERT_EQ(file->ReadFull(head), 3u);
  EXPECT_EQ(file->ReadAllFromStart(), "0123456789");
  EXPECT_EQ(file->ReadAllFromStart(), "0123456789");

  EXPECT_FALSE(platform::File::OpenForReading(dir.File("missing").c_str()).has_value());
}

TEST(File, ExclusiveLockIsHeldUntilTheHolderCloses) {
  TempDir dir;
  const std::string path = dir.File("app.lock");
  std::optional<platform::File> holder = platform::File::OpenOrCreate(path.c_str(), 0600);
  std::optional<platform::File> other = platform::File::OpenOrCreate(path.c_str(), 0600);
  ASSERT_TRUE(holder && other);
  EXPECT_TRUE(holder->TryLockExclusive());
  EXPECT_FALSE(other->TryLockExclusive());
  holder.reset();
  EXPECT_TRUE(other->TryLockExclusive());
}

TEST(StatusOf, FollowsLinksAndFailsOnDanglingOnes) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  Write(dir.File("file"), "abc");
  ASSERT_EQ(symlink(dir.File("folder").c_str(), dir.File("to-folder").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);

  EXPECT_EQ(platform::StatusOf(dir.File("folder").c_str())->type, platform::FileType::Directory);
  EXPECT_EQ(platform::StatusOf(dir.File("file").c_str())->size, 3u);
  EXPECT_EQ(platform::StatusOf(dir.File("to-folder").c_str())->identity,
            platform::StatusOf(dir.File("folder").c_str())->identity);
  EXPECT_FALSE(platform::StatusOf(dir.File("dangling").c_str()).has_value());
  EXPECT_EQ(platform::StatusOf("/dev/null")->type, platform::FileType::Other);
}

// Walks `path` as the library scan does: folders are entered through links,
// but never twice on one branch.
void Walk(const std::string& path, platform::FolderTrail& trail, std::vector<std::string>& seen) {
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  if (!status || status->type != platform::FileType::Directory) return;
  std::optional<platform::FolderTrail::Step> step = trail.Enter(status->identity);
  if (!step) {
    seen.push_back("refused " + path);
    return;
  }
  std::optional<platform::DirectoryReader> reader = platform::DirectoryReader::Open(path.c_str());
  ASSERT_TRUE(reader.has_value()) << path;
  std::vector<std::string> names;
  while (std::optional<std::string_view> name = reader->Next()) names.emplace_back(*name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    std::optional<platform::FileStatus> childStatus = platform::StatusOf(child.c_str());
    if (childStatus && childStatus->type == platform::FileType::Directory) {
      Walk(child, trail, seen);
    } else {
      seen.push_back((childStatus ? "file " : "unreadable ") + child);
    }
  }
}

TEST(FolderTrail, WalkFollowsLinksButNeverLoops) {
  TempDir dir;
  const std::string root = dir.File("root");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
  Write(root + "/a/x.mp3", "x");
  ASSERT_EQ(symlink(root.c_str(), (root + "/a/up").c_str()), 0);             // back to the root
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/a/self").c_str()), 0);  // to its own folder
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/b").c_str()), 0);       // to a sibling: no loop
  ASSERT_EQ(symlink((root + "/gone").c_str(), (root + "/c").c_str()), 0);

  platform::FolderTrail trail;
  std::vector<std::string> seen;
  Walk(root, trail, seen);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "refused " + root + "/a/self",
                      "refused " + root + "/a/up",
                      "file " + root + "/a/x.mp3",
                      "refused " + root + "/b/self",
                      "refused " + root + "/b/up",
                      "file " + root + "/b/x.mp3",
                      "unreadable " + root + "/c",
                  }));
  // Every step was left: the same walk again sees the same.
  std::vector<std::string> again;
  Walk(root, trail, again);
  EXPECT_EQ(again, seen);
}

TEST(DirectoryReader, ListsEveryEntryButDotAndDotDot) {
  TempDir dir;
  Write(dir.File(".hidden"), "");
  Write(dir.File("a"), "");
  std::optional<platform::DirectoryReader> reader = platform::DirectoryReader::Open(dir.path().c_str());
  ASSERT_TRUE(reader.has_value());
  std::vector<std::string> names;
  while (std::optional<std::string_view> name = reader->Next()) names.emplace_back(*name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a"}));
  EXPECT_FALSE(reader->Next().has_value());

  EXPECT_FALSE(platform::DirectoryReader::Open(dir.File("a").c_str()).has_value());
  EXPECT_FALSE(platform::DirectoryReader::Open(dir.File("missing").c_str()).has_value());
}

}  // namespace
