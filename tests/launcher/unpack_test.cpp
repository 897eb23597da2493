// Unpacking a signed update package into the application folder: the
// progress events of a good package, and for every bad one that nothing is
// installed, nothing lost and nothing written anywhere else.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launcher/staging.h"
#include "launcher/unpack.h"
#include "package_builder.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using shell::testing_helpers::ReadAll;
using shell::testing_helpers::WriteAll;
using testing_support::TempDir;
using testing_support::ZipEntry;

// Builds pseudo-random bytes with a linear congruential generator: the same size and seed give the
// same bytes on each call, so a test can compute the expected content again instead of storing it.
// A different seed gives different content, and the result barely compresses.
std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    // Unsigned 32-bit arithmetic wraps around here by design; a signed type would make the
    // overflow undefined.
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// "event:percent" or "event:percent:entry/count".
std::string Show(const Progress& p) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // ":" + std::to_string(...) in optimised builds.
  std::string out = std::to_string(static_cast<int>(p.event));
  out += ':';
  out += std::to_string(p.percent);
  // Entry numbers are added to Unpack events alone. An Unpack event at 70 percent of the first of
  // three entries gives "3:70:1/3", while other events stop after the percent, as in "2:50".
  if (p.event != Event::Unpack) return out;
  out += ':';
  out += std::to_string(p.entry);
  out += '/';
  out += std::to_string(p.count);
  return out;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself, not its target. The mask drops the file type and keeps the
  // permission, setuid, setgid and sticky bits. A path that can't be read gives 0, the same as a
  // mode without bits.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every file, folder and link under `root`: its kind, mode and content.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::vector<std::string>& skip = {}) {
  // A sorted map makes two snapshots comparable whatever order the directory iterator returns the
  // entries in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    // Compared by full path. Skipping a folder would leave out its own line but not what lies in
    // it, since the iterator still descends.
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    std::string state = std::to_string(ModeOf(path)) + " ";
    // Links must be tested first: is_regular_file follows them, so a link to a file would
    // otherwise be recorded as a copy of its target.
    if (it->is_symlink())
      state += "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      state += ReadAll(path);
    else
      state += "folder";
    out[path.substr(root.size())] = state;
  }
  return out;
}

// Fixture for a whole unpack run: SetUp lays out an old installation, Publish writes and signs a
// package inside it, Run unpacks it and records the events as text, and Everything and StagingLeft
// show what changed on disk. The members are public because the case tables change them through
// functions outside the class.
class UnpackTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The application folder sits two levels down, so that names that climb
    // out of it still land where the snapshot sees them.
    fs::create_directories(app);
    fs::create_directories(app + "/icons");
    // Target of the links that bad packages use to leave the application folder. From inside the
    // app folder, "../../../outside" leads here.
    fs::create_directories(root.File("outside"));
    Install("ZanthMediaServer", "the old server", 0700);
    Install("language_en.xml", "<old/>", 0600);
    ASSERT_TRUE(key.WritePublicKey(files.publicKey));
  }

  void Install(const std::string& name, const std::string& content, mode_t mode) {
    WriteAll(app + "/" + name, content);
    // Set after writing, so that the mode is exact and does not depend on the umask.
    chmod((app + "/" + name).c_str(), mode);
  }

  // Writes and signs the package.
  void Publish(const std::vector<ZipEntry>& entries) {
    // The package has to be complete before it is signed, as the signature covers its final bytes.
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(testing_support::WriteZip(files.package, entries));
    ASSERT_TRUE(key.SignFile(files.package, files.signature));
  }

  UnpackOutcome Run(const PackageLimits& limits = {}) {
    // Cleared so that a test calling Run several times compares the events of the last run only.
    events.clear();
    return UnpackPackage(
        files, [this](const Progress& p) { events.push_back(Show(p)); }, limits);
  }

  std::map<std::string, std::string> Everything() const {
    // Package and signature are left out because their fate depends on the outcome; the tests
    // check them separately. The public key is included.
    return Snapshot(root.path(), {files.package, files.signature});
  }
  bool StagingLeft() const {
    for (const auto& entry : fs::directory_iterator(app))
      if (entry.path().filename().string().starts_with(".update-")) return true;
    return false;
  }

  // Declared first because app and files are built from it, and members are initialised in order
  // of declaration.
  TempDir root;
  std::string app = root.File("a/b/app");
  testing_support::TestKey key;
  UnpackFiles files{app + "/p.zip", app + "/p.zip.sig", root.File("update_key.pem"), app};
  std::vector<std::string> events;
};

TEST_F(UnpackTest, InstallsEveryEntryAndReportsEachChunk) {
  // Each entry's percent runs from 50 to 100 with its bytes: 50 + 50 * 8192 / 20000 is 70, 50 + 50
  // * 16384 / 20000 is 90, and the last 3616 bytes make it 100. The two small entries take one
  // chunk each and go straight to 100.
  const std::string server = Pattern(20000);
  Publish({{.name = "ZanthMediaServer", .data = server, .unixMode = 0100755},
           {.name = "language_en.xml", .data = "<new/>", .deflate = true},
           {.name = "icons/sm.png", .data = "png"}});
  ASSERT_EQ(Run(), UnpackOutcome::Installed);
  // 20000 bytes in chunks of 8192: 70, 90 and 100 percent.
  EXPECT_EQ(events,
            (std::vector<std::string>{"2:50", "3:70:1/3", "3:90:1/3", "3:100:1/3", "3:100:2/3", "3:100:3/3", "4:100"}));
  EXPECT_TRUE(ReadAll(app + "/ZanthMediaServer") == server);
  EXPECT_EQ(ReadAll(app + "/language_en.xml"), "<new/>");
  EXPECT_EQ(ReadAll(app + "/icons/sm.png"), "png");
  EXPECT_FALSE(fs::exists(files.package));
  EXPECT_FALSE(fs::exists(files.signature));
  EXPECT_FALSE(StagingLeft());
}

TEST_F(UnpackTest, ModesComeFromTheUnixAttributes) {
  Publish({{.name = "run", .data = "x", .unixMode = 0100755},
           {.name = "setuid", .data = "x", .unixMode = 0104755},
           {.name = "shared", .data = "x", .unixMode = 0100666},
           {.name = "group-exec", .data = "x", .unixMode = 0100650},
           {.name = "from-windows", .data = "x", .unixMode = 0}});
  ASSERT_EQ(Run(), UnpackOutcome::Installed);
  // The results hold owner bits only. 0650 lets the group execute but not the owner and still
  // becomes 0700, so the owner's execute bit alone does not decide. Setuid is dropped, and an
  // entry without Unix attributes gets 0600.
  const std::pair<const char*, unsigned> modes[] = {
      {"run", 0700}, {"setuid", 0700}, {"shared", 0600}, {"group-exec", 0700}, {"from-windows", 0600}};
  for (const auto& [name, mode] : modes) EXPECT_EQ(ModeOf(app + "/" + name), mode) << name;
}

TEST_F(UnpackTest, EmptyArchivesAndEntries) {
  Publish({});
  ASSERT_EQ(Run(), UnpackOutcome::Installed);
  EXPECT_EQ(events, (std::vector<std::string>{"2:50", "4:100"}));
  // An entry without data has no chunk to report, yet it is announced once, at 50 percent.
  Publish({{.name = "empty.txt"}});
  ASSERT_EQ(Run(), UnpackOutcome::Installed);
  EXPECT_EQ(events, (std::vector<std::string>{"2:50", "3:50:1/1", "4:100"}));
  EXPECT_EQ(ReadAll(app + "/empty.txt"), "");
}

struct BadPackage {
  const char* name;
  std::vector<ZipEntry> entries;  // after a good new server program
  UnpackOutcome outcome;
  // Runs before the package is written and the snapshot taken, so what it changes counts as part
  // of the old state. Empty for cases that need no preparation.
  std::function<void(UnpackTest&)> prepare = {};
};

// A good entry first, so a package that fails later shows that the entries
// before the failure were not installed either.
const ZipEntry kNewServer{.name = "ZanthMediaServer", .data = "the new server", .unixMode = 0100755};

// All cases run in one fixture, so their order matters: the last one leaves "plugins" behind as a
// link, and the case of the missing sub-folder would no longer find it missing after that. The two
// big entries declare 600 MiB each, so each stays under 1 GiB and only their sum of 1200 MiB
// exceeds it, though each holds just 1 MiB.
std::vector<BadPackage> BadPackages() {
  const std::string zeros(50 << 20, '\0');
  const std::string data = Pattern(30000);
  std::string damaged = testing_support::RawDeflate(data);
  // Inverts 100 bytes inside the compressed stream, which is long enough because the pattern
  // hardly shrinks. The entry still declares the size and checksum of the intact data, so the
  // fault lies in the stream alone.
  for (std::size_t i = 50; i < 150; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  // One more than 10,000, even before the good server entry is added. The names f0 to f10000 all
  // differ, so the package can't be refused for a repeated name instead.
  std::vector<ZipEntry> many(10001);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].name = std::to_string(i);
    many[i].name.insert(0, 1, 'f');
  }
  return {
      {"an entry named ../../x", {{.name = "../../x", .data = "x"}}, UnpackOutcome::Damaged},
      {"an entry named /etc/x", {{.name = "/etc/x", .data = "x"}}, UnpackOutcome::Damaged},
      {"an entry named C:\\x", {{.name = "C:\\x", .data = "x"}}, UnpackOutcome::Damaged},
      {"an entry named a/../../x", {{.name = "a/../../x", .data = "x"}}, UnpackOutcome::Damaged},
      {"an entry named ..", {{.name = "..", .data = "x"}}, UnpackOutcome::Damaged},
      {"a symlink pointing outside and a file behind it",
       {{.name = "link", .data = "../../../outside", .unixMode = 0120777}, {.name = "link/x", .data = "x"}},
       UnpackOutcome::Damaged},
      {"an encrypted entry", {{.name = "secret", .data = "x", .password = "pw"}}, UnpackOutcome::Damaged},
      {"a name given twice", {{.name = "ZanthMediaServer", .data = "again"}}, UnpackOutcome::Damaged},
      {"a zip bomb", {{.name = "zeros", .data = zeros, .deflate = true}}, UnpackOutcome::Damaged},
      {"more than 1 GiB in total",
       {{.name = "big1", .data = Pattern(1 << 20), .declaredSize = 600u << 20},
        {.name = "big2", .data = Pattern(1 << 20), .declaredSize = 600u << 20}},
       UnpackOutcome::Damaged},
      {"more than 10,000 entries", many, UnpackOutcome::Damaged},
      {"data that does not inflate",
       {{.name = "damaged",
         .data = damaged,
         .deflate = true,
         .declaredSize = data.size(),
         .crc = testing_support::Crc32(data)}},
       UnpackOutcome::Damaged},
      {"a wrong checksum", {{.name = "bad-crc", .data = "abc", .declaredSize = 3, .crc = 1}}, UnpackOutcome::Damaged},
      {"a folder entry", {{.name = "plugins/"}}, UnpackOutcome::WriteFailed},
      {"a file in a missing sub-folder", {{.name = "plugins/x", .data = "x"}}, UnpackOutcome::WriteFailed},
      {"a file over a folder", {{.name = "icons", .data = "x"}}, UnpackOutcome::WriteFailed},
      {"a sub-folder that is a link",
       {{.name = "plugins/x", .data = "x"}},
       UnpackOutcome::WriteFailed,
       [](UnpackTest& t) { fs::create_directory_symlink(t.root.File("outside"), t.app + "/plugins"); }},
  };
}

TEST_F(UnpackTest, BadPackagesInstallNothing) {
  for (const BadPackage& bad : BadPackages()) {
    SCOPED_TRACE(bad.name);
    if (bad.prepare) bad.prepare(*this);
    std::vector<ZipEntry> entries = {kNewServer};
    entries.insert(entries.end(), bad.entries.begin(), bad.entries.end());
    Publish(entries);
    // Taken after prepare and Publish, so that only the changes made by Run can show up as a
    // difference.
    const auto before = Everything();
    UnpackOutcome outcome = Run();
    EXPECT_EQ(outcome, bad.outcome);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps, file contents included,
    // on a failure.
    EXPECT_TRUE(Everything() == before);
    EXPECT_EQ(ReadAll(app + "/ZanthMediaServer"), "the old server");
    EXPECT_FALSE(StagingLeft());
    // Lies outside the temporary folder, where the snapshot can't see it.
    EXPECT_FALSE(fs::exists("/etc/x"));
    ASSERT_FALSE(events.empty());
    std::string last = events.back();
    // The text before the first colon is the event number: 18 for a failed write, 17 for a damaged
    // package.
    EXPECT_EQ(last.substr(0, last.find(':')), outcome == UnpackOutcome::WriteFailed ? "18" : "17");
    // A damaged package stays; one that could not be written is deleted.
    EXPECT_EQ(fs::exists(files.package), outcome == UnpackOutcome::Damaged);
  }
}

TEST_F(UnpackTest, PackagesThatAreNotThePublishersAreDeleted) {
  struct Case {
    const char* name;
    std::function<void(UnpackTest&)> spoil;
  };
  const Case cases[] = {
      {"signed by another key",
       [](UnpackTest& t) { testing_support::TestKey().SignFile(t.files.package, t.files.signature); }},
      {"no signature", [](UnpackTest& t) { fs::remove(t.files.signature); }},
      {"a signature of the wrong size", [](UnpackTest& t) { WriteAll(t.files.signature, std::string(63, 's')); }},
      {"changed after signing", [](UnpackTest& t) { WriteAll(t.files.package, ReadAll(t.files.package) + "x"); }},
      {"no publisher key", [](UnpackTest& t) { fs::remove(t.files.publicKey); }},
      {"a truncated archive",
       [](UnpackTest& t) { WriteAll(t.files.package, ReadAll(t.files.package).substr(0, 100)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish({kNewServer});
    // Applied after signing, so the signature no longer matches, or a part needed to check it is
    // gone. This is why the truncated archive counts as a bad signature here and not as damaged.
    c.spoil(*this);
    const auto before = Everything();
    EXPECT_EQ(Run(), UnpackOutcome::BadSignature);
    // The failure is the only event. The "2:50" of packages that pass the signature check must not
    // appear.
    EXPECT_EQ(events, std::vector<std::string>{"17:50"});
    EXPECT_TRUE(Everything() == before);
    EXPECT_FALSE(fs::exists(files.package));
    EXPECT_FALSE(fs::exists(files.signature));
    // One case deletes the public key; writing it again gives the next case a complete setup.
    ASSERT_TRUE(key.WritePublicKey(files.publicKey));
  }
}

TEST_F(UnpackTest, ASignedFileThatIsNoArchiveIsKept) {
  WriteAll(files.package, "<html><body>404 Not Found</body></html>");
  // Signed as it stands, so the signature check passes, which the "2:50" event shows, and the
  // refusal comes from reading the archive.
  ASSERT_TRUE(key.SignFile(files.package, files.signature));
  const auto before = Everything();
  EXPECT_EQ(Run(), UnpackOutcome::Damaged);
  EXPECT_EQ(events, (std::vector<std::string>{"2:50", "17:50"}));
  EXPECT_TRUE(Everything() == before);
  EXPECT_TRUE(fs::exists(files.package));
}

TEST_F(UnpackTest, AFullDiskInstallsNothing) {
  // The application folder on a small file system of its own.
  const std::string disk = root.File("disk");
  fs::create_directories(disk);
  // Mounting needs the matching privilege in the test's mount namespace. The test stops if it
  // fails, since without the small file system both entries would fit.
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  files.appFolder = disk;
  // Package and signature move off the small disk so that they take no room there: of its 262144
  // bytes, the 100000 of the first entry fit, while the 400000 of the second exceed the whole
  // disk.
  files.package = root.File("p.zip");
  files.signature = root.File("p.zip.sig");
  WriteAll(disk + "/ZanthMediaServer", "the old server");
  WriteAll(disk + "/language_en.xml", "<old/>");
  // The first entry fits, the second does not.
  Publish({{.name = "language_en.xml", .data = Pattern(100000, 2)},
           {.name = "ZanthMediaServer", .data = Pattern(400000, 3)}});
  const auto before = Snapshot(disk);
  EXPECT_EQ(Run(), UnpackOutcome::WriteFailed);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().substr(0, 3), "18:");
  EXPECT_TRUE(Snapshot(disk) == before);
  EXPECT_FALSE(fs::exists(files.package));
  // A lazy unmount takes the file system out of the tree at once, even if something in it is still
  // open.
  umount2(disk.c_str(), MNT_DETACH);
}

TEST(StagingTest, AMoveThatFailsUndoesTheOthers) {
  TempDir app;
  WriteAll(app.File("a"), "old a");
  fs::create_directory(app.File("sub"));
  std::optional<Staging> staging = Staging::Create(app.path());
  ASSERT_TRUE(staging);
  // Three kinds of target: a file that gets replaced, a name not there yet, and a file in a
  // sub-folder that can be taken away before the commit.
  for (const char* name : {"a", "new", "sub/b"}) {
    std::optional<platform::File> file = staging->Add(name);
    ASSERT_TRUE(file) << name;
    ASSERT_EQ(write(file->get(), "new", 3), 3);
    ASSERT_TRUE(staging->Finish(std::move(*file), 0644));
  }
  EXPECT_FALSE(staging->Add("a")) << "a name staged twice";
  // The sub-folder goes away after its file was staged: the last move fails.
  fs::remove(app.File("sub"));
  // The sub-folder could be removed above because it was still empty: staged files stay out of
  // their final places until Commit. Undoing then means two things, putting the old "a" back and
  // removing "new".
  EXPECT_FALSE(staging->Commit());
  EXPECT_EQ(ReadAll(app.File("a")), "old a");
  EXPECT_FALSE(fs::exists(app.File("new")));
  // Copied first, because the path can't be asked for once reset has destroyed the object, whose
  // destruction must remove the folder.
  std::string folder = staging->path();
  staging.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST(StagingTest, LeftoversOfAnEarlierRunAreRemoved) {
  TempDir app;
  fs::create_directories(app.File(".update-old123"));
  // A file inside makes the leftover folder non-empty, so removing it takes a recursive delete.
  WriteAll(app.File(".update-old123/n0"), "half a file");
  std::optional<Staging> staging = Staging::Create(app.path());
  ASSERT_TRUE(staging);
  EXPECT_FALSE(fs::exists(app.File(".update-old123")));
}

}  // namespace
}  // namespace launcher
