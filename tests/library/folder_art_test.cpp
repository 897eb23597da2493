// Folder artwork: which picture file of a folder stands for its tracks, and
// how the scan stores it (once per folder, picked up when it appears, kept
// while tracks elsewhere share it).
#include "library/folder_art.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "library/details_store.h"
#include "library/scan.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The path ends in a slash, so a fixture's file name can be appended to it directly.
const std::string kFixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";

// TracksWithoutPicturesShareTheFolderPicture compares the stored picture with the hex text of
// exactly these bytes, so a change here needs the same change there.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0,  0, 0, 13, 'I', 'H', 'D',
                    'R',  0,   0,   0,   16,   0,    0,    0,    16, 8, 6, 0,  0,   0};
const Bytes kText = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};

// ASSERT_* in a helper returns from the helper alone: the test is marked as failed, but the caller
// carries on with its next statement.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  // An empty vector may hand out a null data(), so nothing is written for it; opening with "wb"
  // has already made the empty file that the case needs.
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  }
  std::fclose(file);
}

// Sets access and modification time alike, and works on folders as well as files. Creating an
// entry in a folder changes that folder's time, so call this after the last file has been written
// into it.
void SetTime(const std::string& path, time_t when) {
  utimbuf times{when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

class FolderArtTest : public testing_support::LibraryFixture {
 protected:
  // The base class is set up first, then every test starts from a recreated library. Exact totals,
  // such as the two ALBUM_ART rows expected further down, depend on that.
  void SetUp() override {
    LibraryFixture::SetUp();
    FreshLibrary();
  }

  // A new folder holding the given files; an empty byte list makes an empty
  // file, a name ending in "/" a sub-folder.
  std::string Folder(const std::string& name, const std::vector<std::pair<std::string, Bytes>>& files) {
    std::string path = folder() + "/" + name;
    std::filesystem::create_directories(path);
    for (const auto& [file, bytes] : files) {
      // back() needs a name of at least one character. For "cover.jpg/" this makes a directory
      // called cover.jpg and ignores the bytes.
      if (file.back() == '/')
        std::filesystem::create_directories(path + "/" + file);
      else
        WriteBytes(path + "/" + file, bytes);
    }
    return path;
  }

  // The copied file has no tags and no picture of its own, so whatever art the track ends up with
  // must come from its folder.
  void Track(const std::string& path) {
    std::filesystem::copy_file(kFixtures + "mpeg2_mono_untagged.mp3", path,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The ID of the track's ALBUM_ART row; the tests read 0 as "no picture". The MIME condition
  // matters because an album container's DETAILS row carries the path of the track that made it,
  // and without the condition that row could answer instead.
  std::int64_t ArtOf(const std::string& path) {
    return library::LibraryQueryInt("SELECT ALBUM_ART from DETAILS where PATH = '%q' and MIME is not NULL",
                                    path.c_str());
  }
};

TEST_F(FolderArtTest, FirstNameThenExtensionInOrderOfPreference) {
  // `chosen` is a bare file name in the spelling it has on disk, or nothing when no file of the
  // folder qualifies.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> files;
    std::optional<std::string> chosen;
  } cases[] = {
      {"cover.jpg", {{"cover.jpg", kJpeg}}, "cover.jpg"},
      {"letter case ignored", {{"a.mp3", kText}, {"COVER.JPG", kJpeg}}, "COVER.JPG"},
      {"a name before an extension", {{"folder.jpg", kJpeg}, {"cover.png", kPng}}, "cover.png"},
      {"jpg before jpeg before png", {{"cover.png", kPng}, {"cover.jpeg", kJpeg}, {"cover.jpg", kJpeg}}, "cover.jpg"},
      {"jpeg before png", {{"Front.png", kPng}, {"front.JPEG", kJpeg}}, "front.JPEG"},
      {"folder before front", {{"front.jpg", kJpeg}, {"Folder.jpg", kJpeg}}, "Folder.jpg"},
      {"album before albumart", {{"albumart.jpg", kJpeg}, {"album.png", kPng}}, "album.png"},
      {"albumart alone", {{"AlbumArt.Jpg", kJpeg}}, "AlbumArt.Jpg"},
      {"two spellings of one name: the first in byte order", {{"cover.jpg", kJpeg}, {"Cover.jpg", kJpeg}}, "Cover.jpg"},
      {"not a picture: the next name", {{"cover.jpg", kText}, {"folder.jpg", kJpeg}}, "folder.jpg"},
      {"a PNG named .jpg is a picture", {{"cover.jpg", kPng}}, "cover.jpg"},
      {"an empty file is skipped", {{"cover.jpg", {}}, {"front.png", kPng}}, "front.png"},
      {"a folder is skipped", {{"cover.jpg/", {}}, {"album.jpg", kJpeg}}, "album.jpg"},
      {"other names",
       {{"covers.jpg", kJpeg}, {"mycover.jpg", kJpeg}, {"cover.jpg.bak", kJpeg}, {"cover", kJpeg}},
       std::nullopt},
      {"other formats", {{"cover.gif", kJpeg}, {"cover.bmp", kJpeg}, {"back.jpg", kJpeg}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  // The number gives each case a folder of its own, so files left by an earlier case cannot win in
  // a later one: the first looks in "case0", the second in "case1".
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Folder("case" + std::to_string(n++), c.files);
    const std::optional<std::string> found = library::FindFolderArt(path);
    // The answer is the full path with the letter case kept: COVER.JPG in case1 must come back as
    // ".../case1/COVER.JPG", not in lower case.
    EXPECT_EQ(found, c.chosen ? std::optional<std::string>(path + "/" + *c.chosen) : std::nullopt);
  }
  // A folder that does not exist, and below it a path that names a file instead of a folder, both
  // give no answer.
  EXPECT_EQ(library::FindFolderArt(folder() + "/missing"), std::nullopt);
  EXPECT_EQ(library::FindFolderArt(Folder("file", {{"cover.jpg", kJpeg}}) + "/cover.jpg"), std::nullopt);
}

TEST_F(FolderArtTest, AnswerFollowsTheFolderAsItChanges) {
  const std::string path = Folder("Album", {{"folder.jpg", kJpeg}});
  EXPECT_EQ(library::FindFolderArt(path), path + "/folder.jpg");
  // A better name appears, within the same second or later.
  WriteBytes(path + "/cover.png", kPng);
  // An answer remembered under the folder's time in whole seconds would still be folder.jpg here,
  // since both calls can fall within one second.
  EXPECT_EQ(library::FindFolderArt(path), path + "/cover.png");
  std::filesystem::remove(path + "/cover.png");
  std::filesystem::remove(path + "/folder.jpg");
  EXPECT_EQ(library::FindFolderArt(path), std::nullopt);
}

TEST_F(FolderArtTest, TracksWithoutPicturesShareTheFolderPicture) {
  const std::string album = Folder("Album", {{"Cover.jpg", kJpeg}});
  const std::string bare = Folder("Bare", {});
  for (const char* name : {"1.mp3", "2.mp3"}) Track(album + "/" + name);
  Track(bare + "/3.mp3");
  // A track with its own picture keeps it.
  std::filesystem::copy_file(kFixtures + "cbr_128_tagged.mp3", album + "/tagged.mp3");
  // Both folders are scanned before anything is read, so the bare folder shows that a picture
  // found for one album does not leak into the next.
  ASSERT_EQ(library::LibraryScanFolder("Album", album, 0), 1);
  ASSERT_EQ(library::LibraryScanFolder("Bare", bare, 0), 1);

  const std::int64_t art = ArtOf(album + "/1.mp3");
  ASSERT_GT(art, 0);
  EXPECT_EQ(ArtOf(album + "/2.mp3"), art);
  EXPECT_EQ(ArtOf(bare + "/3.mp3"), 0);
  // Art found in the track itself wins over Cover.jpg, which is why this ID must differ from the
  // one its neighbours share.
  const std::int64_t embedded = ArtOf(album + "/tagged.mp3");
  EXPECT_GT(embedded, 0);
  EXPECT_NE(embedded, art);
  EXPECT_EQ(Column("SELECT PATH from ALBUM_ART where ID = " + std::to_string(art)),
            std::vector<std::string>{album + "/Cover.jpg"});
  EXPECT_EQ(Column("SELECT hex(BUFFER) || '|' || DLNA_PN from ALBUM_ART where ID = " + std::to_string(art)),
            std::vector<std::string>{"FFD8FFE000104A46494600FFD9|JPEG_TN"});
  // One row for Cover.jpg, used by two tracks, and one for the embedded picture. A row stored per
  // track would make three.
  EXPECT_EQ(Count("SELECT count(*) from ALBUM_ART"), 2);
}

TEST_F(FolderArtTest, PictureAddedLaterIsPickedUpByTheNextScan) {
  const std::string album = Folder("Album", {});
  Track(album + "/1.mp3");
  // Set after the track is copied in, because the copy itself changes the folder's time.
  SetTime(album, 1600000000);
  ASSERT_EQ(library::LibraryScanFolder("Album", album, 0), 1);
  EXPECT_EQ(ArtOf(album + "/1.mp3"), 0);

  WriteBytes(album + "/folder.png", kPng);
  // The folder's time differs from the one the first scan saw by 100 seconds, however quickly the
  // test runs. The track file is left untouched, so only the folder can tell the scan that
  // something is new.
  SetTime(album, 1600000100);
  ASSERT_EQ(library::LibraryScanFolder("Album", album, 0), 1);
  const std::int64_t art = ArtOf(album + "/1.mp3");
  ASSERT_GT(art, 0);
  EXPECT_EQ(Column("SELECT PATH || '|' || DLNA_PN from ALBUM_ART where ID = " + std::to_string(art)),
            std::vector<std::string>{album + "/folder.png|PNG_TN"});
}

TEST_F(FolderArtTest, RemovingAFolderKeepsPicturesSharedWithTracksElsewhere) {
  // The same picture as folder art of two albums: stored once, under the
  // first album's path.
  const std::string first = Folder("First", {{"cover.jpg", kJpeg}});
  const std::string second = Folder("Second", {{"cover.jpg", kJpeg}});
  const std::string own = Folder("Own", {{"cover.png", kPng}});
  Track(first + "/1.mp3");
  Track(second + "/2.mp3");
  Track(own + "/3.mp3");
  // The order counts: First is scanned before Second, so the picture's single row is stored under
  // First's path, the very folder removed below.
  for (const std::string& path : {first, second, own}) {
    ASSERT_EQ(library::LibraryScanFolder(std::filesystem::path(path).filename().string(), path, 0), 1);
  }
  const std::int64_t shared = ArtOf(first + "/1.mp3");
  ASSERT_GT(shared, 0);
  EXPECT_EQ(ArtOf(second + "/2.mp3"), shared);
  const std::int64_t ownArt = ArtOf(own + "/3.mp3");
  ASSERT_GT(ownArt, 0);

  // The shared row carries a path inside the removed folder, yet it must stay because 2.mp3 still
  // refers to it. Deleting pictures by path alone would fail here.
  library::LibraryRemoveFolder(first);
  EXPECT_EQ(Count("SELECT count(*) from ALBUM_ART where ID = " + std::to_string(shared)), 1);
  // No track elsewhere uses Own's picture, so its row goes together with the folder.
  library::LibraryRemoveFolder(own);
  EXPECT_EQ(Count("SELECT count(*) from ALBUM_ART where ID = " + std::to_string(ownArt)), 0);
}

}  // namespace
}  // namespace library_test
