// Tests of the Vorbis comment mapping and the Ogg Vorbis stream reader.
#include "metadata/ogg_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/vorbis_comment.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using fixtures::AlbumArtBytes;
using fixtures::AlbumArtMime;
using fixtures::FixturePath;

// ---- Vorbis comments -----------------------------------------------------

struct YearCase {
  std::string comment;
  int year;
};

TEST(VorbisCommentTest, DateForms) {
  const YearCase cases[] = {
      {"DATE=2001-02-03", 2001}, {"DATE=03/02/2001", 2001},  // day/month/year: the last four digits
      {"date=03.02.2001", 2001}, {"DATE=12-31-1999 extra", 1999},
      {"DATE=1999", 1999},       {"DATE=2001-02-0", 2001},  // 14 bytes: too short for the day form
      {"DATE=03/02/20x1", 3},                               // not the day form: the first four characters "03/0"
      {"DATE=03a02a2001", 3},                               // letters are not punctuation
      {"DATE=99", 99},           {"DATE=", 0},
      {"DATE=abcd", 0},
  };
  for (const YearCase& c : cases) {
    TrackInfo info;
    info.year = -7;
    ApplyVorbisComment(info, c.comment);
    EXPECT_EQ(info.year, c.year) << c.comment;
  }
}

TEST(VorbisCommentTest, NamesMapToFields) {
  TrackInfo info;
  for (const char* comment :
       {"album=The Album", "ARTIST=Someone", "ArtistSort=Sorted, Someone", "Title=A Title", "TRACKNUMBER=7/12",
        "discnumber= 3", "GENRE=Rock", "COMMENT=Nice", "MUSICBRAINZ_TRACKID=1234", "MUSICBRAINZ_ALBUMARTISTID=5678",
        "NOEQUALSIGN", "ALBUMARTIST=Not Mapped", "=", ""}) {
    ApplyVorbisComment(info, comment);
  }
  EXPECT_EQ(info.album, "The Album");
  EXPECT_EQ(info.artist(ArtistRole::Artist), "Someone");
  EXPECT_EQ(info.title, "A Title");
  EXPECT_EQ(info.track, 7);
  EXPECT_EQ(info.disc, 3);
  EXPECT_EQ(info.genre, "Rock");
  EXPECT_EQ(info.comment, "Nice");
  for (int role = 2; role <= 6; ++role) EXPECT_TRUE(info.artist(static_cast<ArtistRole>(role)).empty()) << role;
}

TEST(VorbisCommentTest, LaterValuesReplaceAndEmptyTextsDoNot) {
  TrackInfo info;
  ApplyVorbisComment(info, "TITLE=First");
  ApplyVorbisComment(info, "TITLE=Second");
  ApplyVorbisComment(info, "TITLE=");
  ApplyVorbisComment(info, "TRACKNUMBER=4");
  ApplyVorbisComment(info, "TRACKNUMBER=");  // numbers are taken from an empty value too
  EXPECT_EQ(info.title, "Second");
  EXPECT_EQ(info.track, 0);
}

TEST(VorbisCommentTest, LongCommentsAreIgnored) {
  const std::string title1023 = "TITLE=" + std::string(1023 - 6, 'a');
  const std::string title1024 = "TITLE=" + std::string(1024 - 6, 'b');
  const std::string lyrics2000 = "COMMENT=" + std::string(2000 - 8, 'c');
  TrackInfo info;
  ApplyVorbisComment(info, title1023);
  ApplyVorbisComment(info, title1024);
  ApplyVorbisComment(info, "COMMENT=short");
  ApplyVorbisComment(info, lyrics2000);
  EXPECT_EQ(info.title, title1023.substr(6));
  EXPECT_EQ(info.comment, "short");
}

TEST(VorbisCommentTest, TextStopsAtNulAndNeverReadsPastTheComment) {
  const std::string withNul("TITLE=abc\0def", 13);
  TrackInfo info;
  ApplyVorbisComment(info, withNul);
  EXPECT_EQ(info.title, "abc");
  // A view cut inside the name matches nothing.
  const std::string text = "TRACKNUMBER=9";
  ApplyVorbisComment(info, std::string_view(text).substr(0, 11));
  EXPECT_EQ(info.track, 0);
}

TEST(VorbisCommentTest, LeadingNumberIsClamped) {
  EXPECT_EQ(TagLeadingNumber("  42abc"), 42);
  EXPECT_EQ(TagLeadingNumber("-5"), -5);
  EXPECT_EQ(TagLeadingNumber("+8"), 8);
  EXPECT_EQ(TagLeadingNumber("x1"), 0);
  EXPECT_EQ(TagLeadingNumber("99999999999999999999"), 2147483647);
  EXPECT_EQ(TagLeadingNumber("-99999999999999999999"), -2147483647 - 1);
}

// ---- Ogg Vorbis reader ---------------------------------------------------

TEST(OggReaderTest, ReadsTheEncodedFile) {
  TrackInfo info;
  ASSERT_EQ(ReadOggStream(FixturePath("ogg_tagged.ogg"), info), 0);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.bitrate, 192000);  // the nominal bitrate of the header
  EXPECT_EQ(info.durationMs, 1000);
  EXPECT_EQ(info.title, "Ogg Title");
  EXPECT_EQ(info.artist(ArtistRole::Artist), "Ogg Artist");
  EXPECT_EQ(info.album, "Ogg Album");
  EXPECT_EQ(info.genre, "Ambient");
  EXPECT_EQ(info.track, 3);
  EXPECT_EQ(info.disc, 1);
  EXPECT_EQ(info.year, 2001);  // DATE=03/02/2001
  EXPECT_TRUE(AlbumArtBytes(info).empty());
  EXPECT_TRUE(info.dlnaProfile.empty());
}

// Offset of the last page (its "OggS" capture pattern).
std::size_t LastPageOffset(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = bytes.size() - 4; i > 0; --i) {
    if (bytes[i] == 'O' && bytes[i + 1] == 'g' && bytes[i + 2] == 'g' && bytes[i + 3] == 'S') return i;
  }
  return 0;
}

TEST(OggReaderTest, WithoutTheEndOfStreamPageThereIsNoDuration) {
  std::vector<std::uint8_t> bytes = fixtures::ReadBytes(FixturePath("ogg_tagged.ogg"));
  bytes.resize(LastPageOffset(bytes));
  testing_support::TempDir dir;
  const std::string path = dir.File("no_eos.ogg");
  fixtures::WriteBytes(path, bytes);
  TrackInfo info;
  ASSERT_EQ(ReadOggStream(path, info), 0);
  EXPECT_EQ(info.durationMs, 0);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.title, "Ogg Title");
}

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, no reflection,
// initial value 0, over the page with its checksum field zeroed.
void FixPageChecksum(std::vector<std::uint8_t>& bytes, std::size_t page, std::size_t length) {
  for (std::size_t i = 22; i < 26; ++i) bytes[page + i] = 0;
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= std::uint32_t{bytes[page + i]} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) bytes[page + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(OggReaderTest, BitrateRulesOfTheIdentificationHeader) {
  // The first page holds only the 30-byte identification packet; its
  // bitrate fields (upper, nominal, lower) start at byte 44 of the file.
  constexpr std::size_t kUpper = 44, kNominal = 48, kLower = 52, kFirstPage = 58;
  struct Case {
    std::uint32_t upper, nominal, lower;
    int bitrate;
  };
  const std::vector<std::uint8_t> original = fixtures::ReadBytes(FixturePath("ogg_tagged.ogg"));
  const Case cases[] = {
      {0, 128000, 0, 128000},
      {320000, 0, 64000, 192000},  // the mean of upper and lower
      {320000, 0, 0, 320000},
      {0, 0, 64000, 64000},
      // -1 is "unset" in the header: all unset gives the stream's bytes over
      // its seconds (the whole file here, over exactly one second).
      {0xFFFFFFFF, 0, 0xFFFFFFFF, static_cast<int>(original.size() * 8)},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = original;
    PutLe32(bytes, kUpper, c.upper);
    PutLe32(bytes, kNominal, c.nominal);
    PutLe32(bytes, kLower, c.lower);
    FixPageChecksum(bytes, 0, kFirstPage);
    const std::string path = dir.File("bitrate.ogg");
    fixtures::WriteBytes(path, bytes);
    TrackInfo info;
    ASSERT_EQ(ReadOggStream(path, info), 0);
    EXPECT_EQ(info.bitrate, c.bitrate) << c.upper << " " << c.nominal << " " << c.lower;
    EXPECT_EQ(info.durationMs, 1000);
  }
}

TEST(OggReaderTest, FilesWithoutPagesFail) {
  TrackInfo info;
  EXPECT_EQ(ReadOggStream(FixturePath("no_such_file.ogg"), info), -1);
  EXPECT_EQ(ReadOggStream(FixturePath("flac_two_pictures.flac"), info), -1);
  testing_support::TempDir dir;
  fixtures::WriteBytes(dir.File("empty.ogg"), {});
  EXPECT_EQ(ReadOggStream(dir.File("empty.ogg"), info), -1);
}

TEST(OggReaderTest, DamagedFilesNeverCrash) {
  const std::vector<int> cut = fixtures::DamageSweep(ReadOggStream, "ogg_tagged.ogg");
  // The first page is 58 bytes long (27-byte header, one lacing value, the
  // 30-byte identification packet): no page before it is complete.
  for (std::size_t length = 0; length < 58; ++length) EXPECT_EQ(cut[length], -1) << length;
  EXPECT_EQ(cut[58], 0);
}

}  // namespace
}  // namespace metadata
