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

// Reads through a stream of its own, apart from the platform code under test. A file that cannot
// be opened gives the same empty string as an empty file.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream truncates an existing file and closes at the end of the statement, so the
// bytes are there for the next line to see.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// access() follows links, so a dangling link counts as absent.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(WriteFileAtomically, ReplacesTheWholeFileOrNothing) {
  TempDir dir;
  const std::string file = dir.File("list.dat");

  ASSERT_TRUE(platform::WriteFileAtomically(file, "first"));
  EXPECT_EQ(Content(file), "first");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The length 3 is needed: built from the literal alone, the string would end at the zero byte
  // and hold just "a".
  ASSERT_TRUE(platform::WriteFileAtomically(file, std::string("a\0b", 3)));
  EXPECT_EQ(Content(file), std::string("a\0b", 3));
  ASSERT_TRUE(platform::WriteFileAtomically(file, ""));
  EXPECT_EQ(Content(file), "");
  // The temporary name is the target plus ".new"; after successful replacements nothing may be
  // left under it.
  EXPECT_FALSE(Exists(file + ".new"));

  // A link where the temporary file goes is never written through.
  Write(file, "kept");
  const std::string victim = dir.File("victim");
  Write(victim, "untouched");
  ASSERT_EQ(symlink(victim.c_str(), (file + ".new").c_str()), 0);
  EXPECT_FALSE(platform::WriteFileAtomically(file, "changed"));
  EXPECT_EQ(Content(file), "kept");
  EXPECT_EQ(Content(victim), "untouched");

  // The parent folder must already exist; it is not made on the way.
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

  // Reads are cut at the end of the file: 4 bytes wanted at offset 8 of 10 give "89", and from
  // offset 10 on nothing. UINT64_MAX - 1 does not fit a signed file offset and must also come back
  // as zero bytes.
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
    // Only the first n bytes were filled; the rest of the buffer still holds its initial zeros.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), c.got);
  }

  // Positional reads leave the position; a read from the start sees it all.
  char head[3];
  ASSERT_EQ(file->ReadFull(head), 3u);
  // The position is 3 by now, yet the whole content is expected, and the second call expects it
  // again although the first has read to the end.
  EXPECT_EQ(file->ReadAllFromStart(), "0123456789");
  EXPECT_EQ(file->ReadAllFromStart(), "0123456789");

  EXPECT_FALSE(platform::File::OpenForReading(dir.File("missing").c_str()).has_value());
}

// A duplicate is a second owner of the same open file: it shares the file
// position and stays usable when the original is closed.
TEST(File, ADuplicateSharesTheOpenFileAndOutlivesIt) {
  TempDir dir;
  const std::string path = dir.File("data");
  Write(path, "0123456789");
  std::optional<platform::File> copy;
  {
    std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
    ASSERT_TRUE(file.has_value());
    copy = file->Duplicate();
    ASSERT_TRUE(copy.has_value());
    // Two different descriptors for one open file, so closing one leaves the other valid.
    EXPECT_NE(copy->get(), file->get());
    char head[4];
    ASSERT_EQ(file->ReadFull(head), 4u);
  }
  char next[2];
  // The original read 4 bytes before it closed, so the shared position is 4 and the next two bytes
  // are "45". A separate open would start at 0 and give "01".
  ASSERT_EQ(copy->ReadFull(next), 2u);
  EXPECT_EQ(std::string(next, 2), "45");
  std::vector<std::uint8_t> tail(3);
  // A positional read takes its own offset: bytes 7 to 9, wherever the shared position stands.
  ASSERT_EQ(copy->ReadAt(7, tail), 3u);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "789");
}

TEST(File, WritesAtOffsetsAndChangesItsSize) {
  TempDir dir;
  const std::string path = dir.File("grown");
  std::optional<platform::File> file = platform::File::OpenOrCreate(path.c_str(), 0644);
  ASSERT_TRUE(file.has_value());
  // Each step applies to the content the steps before it left.
  struct Step {
    enum { Write, Resize } kind;
    std::uint64_t at;  // the offset of a write, the size of a resize
    std::string bytes;
    std::string after;
  } steps[] = {
      {Step::Write, 0, "abcdef", "abcdef"},
      {Step::Write, 2, "XY", "abXYef"},
      {Step::Write, 8, "gh", std::string("abXYef\0\0gh", 10)},  // the gap reads as zeros
      {Step::Resize, 4, "", "abXY"},
      {Step::Resize, 6, "", std::string("abXY\0\0", 6)},
      {Step::Write, 6, "", std::string("abXY\0\0", 6)},  // nothing to write leaves the size
      {Step::Resize, 0, "", ""},
  };
  // The order of the steps matters. The write of 2 bytes at 8 takes the 6-byte file to 10; the cut
  // to 4 leaves "abXY", and growing to 6 must bring zeros and not the old "ef".
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at) + " " + step.bytes);
    if (step.kind == Step::Write)
      ASSERT_TRUE(file->WriteAt(step.at, step.bytes));
    else
      ASSERT_TRUE(file->SetSize(step.at));
    // Read back through the path while the file is still open, so each change has to be visible to
    // other readers without a Close.
    EXPECT_EQ(Content(path), step.after);
    EXPECT_EQ(file->Status()->size, step.after.size());
  }
  // A large size makes a hole, not a full file.
  constexpr std::uint64_t kLarge = 5'000'000'000ULL;
  ASSERT_TRUE(file->SetSize(kLarge));
  EXPECT_EQ(platform::StatusOf(path.c_str())->size, kLarge);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so this compares the space really allocated with the 5 GB
  // of apparent size.
  EXPECT_LT(st.st_blocks * 512, 1'000'000);
  EXPECT_FALSE(file->SetSize(UINT64_MAX));
  // Adding the length 2 to this offset wraps around to 0, so an end computed by plain 64-bit
  // addition would look small and valid.
  EXPECT_FALSE(file->WriteAt(UINT64_MAX - 1, "xy"));

  // A read-only file takes no write.
  std::optional<platform::File> reader = platform::File::OpenForReading(path.c_str());
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->WriteAt(0, "z"));
  EXPECT_FALSE(reader->SetSize(1));
}

TEST(File, ModeAndCloseApplyToTheOpenFile) {
  TempDir dir;
  const std::string path = dir.File("program");
  std::optional<platform::File> file = platform::File::CreateForWriting(path.c_str(), 0600);
  ASSERT_TRUE(file.has_value());
  // The file is created with 0600, so starting at 0700 makes each round a real change. The mode is
  // read through the path and must match exactly.
  for (unsigned mode : {0700u, 0644u, 0600u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(file->SetMode(mode));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
  ASSERT_TRUE(file->WriteAll("data"));
  // Close tells whether it closed something: true once, then false, and the closed object has no
  // status to give.
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(Content(path), "data");
  EXPECT_FALSE(file->Close()) << "nothing is left to close";
  EXPECT_FALSE(file->Status().has_value());
}

TEST(File, OpeningForReadingFollowsALastLinkOnlyWhenAllowed) {
  TempDir dir;
  Write(dir.File("target"), "abc");
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  // Refuse concerns only a link as the last part of the path, so the plain file opens under either
  // setting.
  struct Case {
    const char* name;
    platform::LastLink link;
    bool opens;
  } cases[] = {
      {"target", platform::LastLink::Follow, true},
      {"target", platform::LastLink::Refuse, true},
      {"link", platform::LastLink::Follow, true},
      {"link", platform::LastLink::Refuse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.link == platform::LastLink::Refuse ? " refusing links" : ""));
    std::optional<platform::File> file = platform::File::OpenForReading(dir.File(c.name).c_str(), c.link);
    ASSERT_EQ(file.has_value(), c.opens);
    // The refused case has passed the check above with no file, so there is nothing to read.
    if (file) {
      EXPECT_EQ(file->ReadAllFromStart(), "abc");
    }
  }
}

TEST(File, ExclusiveLockIsHeldUntilTheHolderCloses) {
  TempDir dir;
  const std::string path = dir.File("app.lock");
  // Two separate opens of one path in the same process. They must exclude each other, so the lock
  // has to belong to the open file; one held per process would be granted to both.
  std::optional<platform::File> holder = platform::File::OpenOrCreate(path.c_str(), 0600);
  std::optional<platform::File> other = platform::File::OpenOrCreate(path.c_str(), 0600);
  ASSERT_TRUE(holder && other);
  EXPECT_TRUE(holder->TryLockExclusive());
  EXPECT_FALSE(other->TryLockExclusive());
  // Destroying the holder closes its file, and that alone releases the lock; there is no unlock
  // call.
  holder.reset();
  EXPECT_TRUE(other->TryLockExclusive());
}

TEST(Folder, LooksUpNamesWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  Write(dir.File("file"), "abc");
  ASSERT_EQ(symlink(dir.File("sub").c_str(), dir.File("link-to-sub").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("file").c_str(), dir.File("link-to-file").c_str()), 0);
  std::optional<platform::Folder> folder = platform::Folder::Open(dir.path().c_str());
  ASSERT_TRUE(folder.has_value());

  // A link is reported as Other, whatever it leads to, and a missing name as no type at all. Only
  // a real folder opens as a subfolder.
  struct Case {
    const char* name;
    std::optional<platform::FileType> type;
    bool opensAsSubfolder;
  } cases[] = {
      {"sub", platform::FileType::Directory, true},       {"file", platform::FileType::Regular, false},
      {"link-to-sub", platform::FileType::Other, false},  // a link is never entered
      {"link-to-file", platform::FileType::Other, false}, {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder->TypeOf(c.name), c.type);
    EXPECT_EQ(folder->OpenSubfolder(c.name).has_value(), c.opensAsSubfolder);
  }
  EXPECT_FALSE(platform::Folder::Open(dir.File("file").c_str()).has_value());
  EXPECT_FALSE(platform::Folder::Open(dir.File("missing").c_str()).has_value());
  EXPECT_TRUE(platform::Folder::Open(dir.File("link-to-sub").c_str()).has_value()) << "a path's links are followed";

  // A new file only where nothing is, a link included.
  for (const char* taken : {"file", "sub", "link-to-file"}) {
    SCOPED_TRACE(taken);
    EXPECT_FALSE(folder->CreateNewFile(taken, 0600).has_value());
  }
  // The refused attempts, one of them through a link to this file, must not have truncated it.
  EXPECT_EQ(Content(dir.File("file")), "abc");
  std::optional<platform::File> made = folder->CreateNewFile("new", 0640);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->WriteAll("fresh"));
  made.reset();
  struct stat st {};
  ASSERT_EQ(stat(dir.File("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Folder, LinksRenamesAndRemovesAcrossFolders) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("b").c_str(), 0700), 0);
  Write(dir.File("a/one"), "1");
  Write(dir.File("b/two"), "2");
  // Both folders lie in one temporary folder and so on one file system, which hard links and
  // renames need.
  std::optional<platform::Folder> a = platform::Folder::Open(dir.File("a").c_str());
  std::optional<platform::Folder> b = platform::Folder::Open(dir.File("b").c_str());
  ASSERT_TRUE(a && b);

  // A second name, then a move over an existing file: the first name keeps
  // the content, the replaced file is gone.
  ASSERT_TRUE(a->Link("one", *b, "one-again"));
  EXPECT_FALSE(a->Link("one", *b, "two")) << "a taken name is not replaced by a link";
  EXPECT_FALSE(a->Link("missing", *b, "x"));
  // The name "two" still belongs to a different file here, so it is really replaced. Had both
  // names meant the same file, POSIX rename would succeed and leave both in place.
  ASSERT_TRUE(b->Rename("one-again", *b, "two"));
  EXPECT_EQ(Content(dir.File("b/two")), "1");
  EXPECT_FALSE(Exists(dir.File("b/one-again")));
  // The content "1" now has the names a/one and b/two; the move turns the second into a/moved,
  // leaving b without either.
  ASSERT_TRUE(b->Rename("two", *a, "moved"));
  EXPECT_EQ(Content(dir.File("a/moved")), "1");
  EXPECT_FALSE(b->Rename("two", *a, "again")) << "nothing left to move";

  ASSERT_TRUE(a->RemoveFile("moved"));
  EXPECT_FALSE(Exists(dir.File("a/moved")));
  // Removing one name of a file leaves its content reachable under the other.
  EXPECT_EQ(Content(dir.File("a/one")), "1");
  EXPECT_FALSE(a->RemoveFile("moved"));
  EXPECT_TRUE(a->Sync());
}

TEST(MakeUniqueFolder, MakesAFreshPrivateFolderEachTime) {
  TempDir dir;
  const std::string prefix = dir.File(".update-");
  std::optional<std::string> first = platform::MakeUniqueFolder(prefix);
  std::optional<std::string> second = platform::MakeUniqueFolder(prefix);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& made : {*first, *second}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(made.substr(0, prefix.size()), prefix);
    // The name is the prefix plus six characters, which make the two folders differ although their
    // prefix is the same.
    EXPECT_EQ(made.size(), prefix.size() + 6);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A single file inside is enough to block the removal of the first folder, while the empty
  // second one goes.
  Write(*first + "/inside", "x");
  EXPECT_FALSE(platform::RemoveEmptyFolder(first->c_str())) << "not empty";
  EXPECT_TRUE(platform::RemoveEmptyFolder(second->c_str()));
  EXPECT_FALSE(Exists(*second));
  EXPECT_FALSE(platform::RemoveEmptyFolder(second->c_str()));
  EXPECT_FALSE(platform::MakeUniqueFolder(dir.File("missing/x-")).has_value());
}

TEST(StatusOf, FollowsLinksAndFailsOnDanglingOnes) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  Write(dir.File("file"), "abc");
  ASSERT_EQ(symlink(dir.File("folder").c_str(), dir.File("to-folder").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);

  EXPECT_EQ(platform::StatusOf(dir.File("folder").c_str())->type, platform::FileType::Directory);
  EXPECT_EQ(platform::StatusOf(dir.File("file").c_str())->size, 3u);
  // The identity is that of the folder behind the link. Walk relies on this: it recognises a
  // folder by identity, however the path reached it.
  EXPECT_EQ(platform::StatusOf(dir.File("to-folder").c_str())->identity,
            platform::StatusOf(dir.File("folder").c_str())->identity);
  EXPECT_FALSE(platform::StatusOf(dir.File("dangling").c_str()).has_value());
  // A character device is neither a regular file nor a folder.
  EXPECT_EQ(platform::StatusOf("/dev/null")->type, platform::FileType::Other);
}

// Walks `path` as the library scan does: folders are entered through links,
// but never twice on one branch.
void Walk(const std::string& path, platform::FolderTrail& trail, std::vector<std::string>& seen) {
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  if (!status || status->type != platform::FileType::Directory) return;
  // `step` must live until this call returns: it keeps the folder on the trail while everything
  // below is walked and gives it up at the end. Dropped earlier, a link back to this folder would
  // be entered again without end.
  std::optional<platform::FolderTrail::Step> step = trail.Enter(status->identity);
  if (!step) {
    seen.push_back("refused " + path);
    return;
  }
  std::optional<platform::DirectoryReader> reader = platform::DirectoryReader::Open(path.c_str());
  // A fatal assertion returns from the current function only, so a failure here ends this folder's
  // walk and the callers carry on.
  ASSERT_TRUE(reader.has_value()) << path;
  std::vector<std::string> names;
  while (std::optional<std::string_view> name = reader->Next()) names.emplace_back(*name);
  // Directory order is unspecified; sorting makes the order of `seen` predictable, so it can be
  // compared entry by entry.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    // The status follows links, so a link to a folder is walked like a folder. A dangling link has
    // no status and is noted as unreadable.
    std::optional<platform::FileStatus> childStatus = platform::StatusOf(child.c_str());
    if (childStatus && childStatus->type == platform::FileType::Directory) {
      Walk(child, trail, seen);
    } else {
      seen.push_back((childStatus ? "file " : "unreadable ") + child);
    }
  }
}

// With root and a on the trail, a/self and a/up lead back to folders already there and are
// refused. The step for a is left before b is reached, so b, the same folder by another path, is
// entered and lists x.mp3 again. Inside it b/self is refused, as its identity is the one b was
// entered with.
TEST(FolderTrail, WalkFollowsLinksButNeverLoops) {
  TempDir dir;
  const std::string root = dir.File("root");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
  Write(root + "/a/x.mp3", "x");
  ASSERT_EQ(symlink(root.c_str(), (root + "/a/up").c_str()), 0);             // back to the root
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/a/self").c_str()), 0);  // to its own folder
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/b").c_str()), 0);       // to a sibling: no loop
  // The target is never made, so c is a dangling link.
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
  // The trail is reused on purpose: a step left behind by the first walk would make this one
  // refuse a folder it should enter.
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
  // Entries come in no fixed order, and '.' sorts before 'a', which puts ".hidden" first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a"}));
  // The loop above ended on the first empty result; asking an exhausted reader once more must give
  // an empty result again.
  EXPECT_FALSE(reader->Next().has_value());

  EXPECT_FALSE(platform::DirectoryReader::Open(dir.File("a").c_str()).has_value());
  EXPECT_FALSE(platform::DirectoryReader::Open(dir.File("missing").c_str()).has_value());
}

}  // namespace
