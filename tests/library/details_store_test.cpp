// The details store: album art rows (one per media file, found again by
// path) and the DETAILS row of an audio file.
#include <filesystem>

#include "library/details_store.h"
#include "metadata/media_details.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

// The build has to define the macro with the path of the source tree, since the sample files are
// read from there.
const std::string kFixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";

using Bytes = std::vector<std::uint8_t>;

// Returns no bytes when the row is missing, so a caller expecting a picture should make sure that
// its expected value is not empty. It also checks, for each picture read, that BUFFERSIZE agrees
// with the real length of the blob.
Bytes StoredPicture(std::int64_t id) {
  library::Statement statement = library::Statement::Prepare(library::LibraryConnection(),
                                                             "SELECT BUFFER, BUFFERSIZE from ALBUM_ART where ID = ?");
  statement.BindInt64(1, id);
  if (statement.Step() != SQLITE_ROW) return {};
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement.get(), 0));
  int size = sqlite3_column_bytes(statement.get(), 0);
  EXPECT_EQ(statement.ColumnInt64(1), size);
  // The blob's memory belongs to the statement, so the bytes are copied out before the statement
  // is destroyed.
  return Bytes(data, data + size);
}

class DetailsStoreTest : public testing_support::LibraryFixture {
 protected:
  // The base class has to go first, as it prepares the folder in which FreshLibrary creates the
  // file. Each test then starts with an open library holding just the six containers.
  void SetUp() override {
    testing_support::LibraryFixture::SetUp();
    FreshLibrary();
  }
};

TEST_F(DetailsStoreTest, AlbumArtIsKeptOncePerPicture) {
  const Bytes first = {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x02};
  const Bytes second = {0xFF, 0xD8, 0xFF, 0x09};
  // Differs from the first picture in the last byte only, so comparing lengths or leading bytes
  // would wrongly merge the two.
  const Bytes sameSize = {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x03};
  std::int64_t id = library::InsertAlbumArt("/m/a.mp3", first);
  ASSERT_GT(id, 0);
  EXPECT_EQ(StoredPicture(id), first);
  // The same file stored again keeps its first picture.
  EXPECT_EQ(library::InsertAlbumArt("/m/a.mp3", second), id);
  EXPECT_EQ(StoredPicture(id), first);
  // Another file with the same picture shares the row.
  EXPECT_EQ(library::InsertAlbumArt("/other/b.mp3", first), id);
  EXPECT_EQ(Count("SELECT count(*) from ALBUM_ART"), 1);
  // Bytes that differ get rows of their own, also at the same length.
  std::int64_t other = library::InsertAlbumArt("/m/c.mp3", sameSize);
  EXPECT_GT(other, id);
  EXPECT_EQ(StoredPicture(other), sameSize);
  // These bytes were offered before under a's path but not stored, so they get a new row now. The
  // id follows directly on the last one, which shows that the refused and shared calls used up
  // none.
  EXPECT_EQ(library::InsertAlbumArt("/m/d.mp3", second), other + 1);
  EXPECT_EQ(Count("SELECT count(*) from ALBUM_ART"), 3);
  // Without a picture: the existing row, or nothing.
  EXPECT_EQ(library::InsertAlbumArt("/m/a.mp3", {}), id);
  // 0 stands for no picture, both here and in StoredAlbumArt, since row ids start at 1.
  EXPECT_EQ(library::InsertAlbumArt("/m/e.mp3", {}), 0);
  EXPECT_EQ(library::StoredAlbumArt("/m/a.mp3"), id);
  EXPECT_EQ(library::StoredAlbumArt("/other/b.mp3"), 0);  // it shares the row kept under a's path
  // A quote in the path is data, not SQL.
  const Bytes third = {0xFF, 0xD8, 0xFF, 0x0A};
  EXPECT_EQ(library::InsertAlbumArt("/m/it's.mp3", third), other + 2);
  EXPECT_EQ(library::StoredAlbumArt("/m/it's.mp3"), other + 2);
}

TEST_F(DetailsStoreTest, AlbumArtRowsCarryTheirHashAndProfile) {
  // A PNG whose header chunk declares `side` x `side` pixels.
  auto png = [](std::uint8_t side) {
    // Signature, chunk length 13, the name IHDR, then width and height as four bytes each with the
    // highest first. The side fills only the last byte, so it can be 255 at most. No image data
    // follows, so the profile has to come from the header alone.
    return Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0,    0, 0, 13, 'I', 'H', 'D',
                 'R',  0,   0,   0,   side, 0,    0,    0,    side, 8, 6, 0,  0,   0};
  };
  // 160 and 161 sit on either side of the limit: 160 pixels still count as a thumbnail and 161 do
  // not. The JPEG case holds no size at all and gets the thumbnail profile.
  const struct {
    const char* path;
    Bytes picture;
    const char* profile;
  } cases[] = {
      {"/m/jpeg.mp3", {0xFF, 0xD8, 0xFF, 0xE0}, "JPEG_TN"},
      {"/m/small.mp3", png(160), "PNG_TN"},
      {"/m/large.mp3", png(161), "PNG_LRG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::int64_t id = library::InsertAlbumArt(c.path, c.picture);
    ASSERT_GT(id, 0);
    const std::string where = " from ALBUM_ART where ID = " + std::to_string(id);
    EXPECT_EQ(Column("SELECT DLNA_PN" + where), std::vector<std::string>{c.profile});
    // SQLite integers are signed, so a hash with its top bit set is stored as a negative number.
    // The decimal text matches only if PictureHash gives the same signed value.
    EXPECT_EQ(Column("SELECT HASH" + where), std::vector<std::string>{std::to_string(library::PictureHash(c.picture))});
  }
}

TEST(PictureHashTest, KnownValuesAndSensitivity) {
  // FNV-1a, 64 bits: the empty input gives the offset basis; "a" a
  // published test value.
  EXPECT_EQ(static_cast<std::uint64_t>(library::PictureHash({})), 0xcbf29ce484222325ull);
  const Bytes a = {'a'};
  EXPECT_EQ(static_cast<std::uint64_t>(library::PictureHash(a)), 0xaf63dc4c8601ec8cull);
  // The same bytes in another order must give another hash, which a plain sum would not do.
  const Bytes ab = {'a', 'b'}, ba = {'b', 'a'};
  EXPECT_NE(library::PictureHash(ab), library::PictureHash(ba));
}

// SetUp has opened a library, so it is closed first. The insert then reports 0, the same value as
// for a file without a picture.
TEST_F(DetailsStoreTest, AlbumArtFailsWithoutALibrary) {
  library::LibraryClose();
  const Bytes picture = {1, 2, 3};
  EXPECT_EQ(library::InsertAlbumArt("/m/a.mp3", picture), 0);
}

TEST_F(DetailsStoreTest, StoresEveryColumnWithSixtyFourBitSize) {
  metadata::MediaDetails d;
  d.path = "/m/it's long.dsf";
  // Above 2147483647, the largest signed 32-bit value, so a size narrowed to an int on its way
  // into the statement would show up as a wrong number.
  d.size = 3221225472ull;  // 3 GiB
  d.timestamp = 1700000000;
  d.duration = "1:02:03.004";
  d.channels = 2;
  d.bitrate = 5644800;
  d.sampleRate = 2822400;
  d.date = "1999-01-01";
  // The text is stored exactly as given. If the store escaped or unescaped it once more, the
  // comparison below would fail.
  d.title = "T &amp;amp; x";
  d.creator = "C";
  d.artist = "A'rtist";
  d.album = "Al";
  d.albumArtist = "Unknown";
  d.comment = "note";
  d.disc = 1;
  d.track = 7;
  d.mime = "audio/dsf";
  d.picture = {0xFF, 0xD8, 0xFF};
  std::int64_t id = library::StoreMediaDetails(d);
  ASSERT_GT(id, 0);
  std::string where = " from DETAILS where ID = " + std::to_string(id);
  EXPECT_EQ(Column("SELECT SIZE" + where), std::vector<std::string>{"3221225472"});
  // Joining with || gives NULL as soon as one part is NULL, so a single column left unset would
  // spoil the whole line and not just its own place.
  EXPECT_EQ(Column("SELECT PATH || '|' || TIMESTAMP || '|' || DURATION || '|' || CHANNELS || '|' || BITRATE || '|' || "
                   "SAMPLERATE || '|' || DATE || '|' || TITLE || '|' || CREATOR || '|' || ARTIST || '|' || ALBUM || "
                   "'|' || ALBUM_ARTIST || '|' || COMMENT || '|' || DISC || '|' || TRACK || '|' || MIME" +
                   where),
            std::vector<std::string>{"/m/it's long.dsf|1700000000|1:02:03.004|2|5644800|2822400|1999-01-01|"
                                     "T &amp;amp; x|C|A'rtist|Al|Unknown|note|1|7|audio/dsf"});
  // quote() turns NULL into the word NULL, which makes the three unset columns visible. A plain
  // join would itself be NULL.
  EXPECT_EQ(Column("SELECT quote(GENRE) || quote(DLNA_PN) || quote(BITS_PER_SAMPLE)" + where),
            std::vector<std::string>{"NULLNULLNULL"});
  // The clause goes in through %s because it is SQL and not a value. The number read is the id of
  // the ALBUM_ART row that the details row points to.
  std::int64_t art = library::LibraryQueryInt("SELECT ALBUM_ART%s", where.c_str());
  EXPECT_GT(art, 0);
  EXPECT_EQ(StoredPicture(art), d.picture);
}

TEST_F(DetailsStoreTest, BitsPerSampleIsStoredWhenKnown) {
  const struct {
    int bits;
    const char* stored;
  } cases[] = {{0, "NULL"}, {1, "1"}, {16, "16"}, {24, "24"}, {32, "32"}, {-3, "NULL"}};
  // 0 and negative values mean unknown and are stored as NULL, so -3 never appears as a depth. The
  // path is built from the number to give each case a file of its own.
  for (const auto& c : cases) {
    metadata::MediaDetails d;
    d.path = "/m/" + std::to_string(c.bits) + ".flac";
    d.mime = "audio/x-flac";
    d.bitsPerSample = c.bits;
    const std::int64_t id = library::StoreMediaDetails(d);
    ASSERT_GT(id, 0) << c.bits;
    EXPECT_EQ(Column("SELECT quote(BITS_PER_SAMPLE) from DETAILS where ID = " + std::to_string(id)),
              std::vector<std::string>{c.stored})
        << c.bits;
  }
}

TEST_F(DetailsStoreTest, FailedInsertIsReported) {
  metadata::MediaDetails d;
  d.path = "/m/a.mp3";
  // Without the table the insert has to fail. The store must then return 0 and name the file on
  // stderr, so that the message leads to the right one.
  library::LibraryExec("DROP TABLE DETAILS");
  testing::internal::CaptureStderr();
  EXPECT_EQ(library::StoreMediaDetails(d), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error inserting details for '/m/a.mp3'!\n");
}

TEST_F(DetailsStoreTest, RealFileWithPicturesStoresTheReadersChoice) {
  std::string path = folder() + "/two.flac";
  std::filesystem::copy_file(kFixtures + "flac_two_pictures.flac", path);
  // The file is read once directly to get the expected picture. The test thus follows whichever of
  // the two pictures the reader picks and does not fix the choice itself.
  std::optional<metadata::MediaDetails> read = metadata::ReadMediaDetails(path, "two.flac");
  ASSERT_TRUE(read);
  // Needed because StoredPicture returns no bytes for a missing row, and two empty results would
  // compare equal.
  ASSERT_FALSE(read->picture.empty());
  std::int64_t id = library::InsertAudioDetails(path, "two.flac");
  ASSERT_GT(id, 0);
  EXPECT_EQ(Column("SELECT PATH || '|' || MIME from DETAILS where ID = " + std::to_string(id)),
            std::vector<std::string>{path + "|audio/x-flac"});
  std::int64_t art =
      library::LibraryQueryInt("SELECT ALBUM_ART from DETAILS where ID = %lld", static_cast<long long>(id));
  EXPECT_EQ(StoredPicture(art), read->picture);
  EXPECT_EQ(library::LibraryQueryText("SELECT PATH from ALBUM_ART where ID = %lld", static_cast<long long>(art)),
            std::optional<std::string>(path));
}

TEST_F(DetailsStoreTest, RefusedFilesLeaveNoRow) {
  std::string text = folder() + "/notes.txt";
  // A real MPEG file under a .txt name, so it is the name that gets it refused and not the
  // contents.
  std::filesystem::copy_file(kFixtures + "mpeg2_mono_untagged.mp3", text);
  EXPECT_EQ(library::InsertAudioDetails(text, "notes.txt"), 0);
  EXPECT_EQ(library::InsertAudioDetails(folder() + "/gone.mp3", "gone.mp3"), 0);
  // The six rows belong to the fixed containers, so neither refused file left a half-written row
  // behind.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS"), 6);
}

}  // namespace
}  // namespace library_test
