// Monkey's Audio reader: byte-built fixtures (see make_fixtures_hires.sh)
// and header and tag cases.
#include "metadata/ape_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

class ApeReaderTest : public ReaderFileTest {};

TEST_F(ApeReaderTest, Fixtures) {
  struct Case {
    const char* file;
    const char *duration, *title, *artist, *album, *genre;
    int sampleRate, channels, bits, track, disc;
    std::optional<std::string> date;
  };
  const Case cases[] = {
      {"ape_24_96.ape", "0:00:03.125", "Ape Title", "Ape Artist", "Ape Album", "Jazz", 96000, 2, 24, 3, 2,
       "2012-01-01"},
      {"ape_old_id3v1.ape", "0:00:02.000", "Old Ape", "Old Artist", "Old Album", "Rock", 44100, 2, 16, 4, 0,
       "1998-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // This goes through ReadMediaDetails and not the reader itself, so recognising the file and
    // formatting the duration and date are tested too.
    auto d = ReadMediaDetails(FixturePath(c.file), c.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->duration, c.duration);
    EXPECT_EQ(d->sampleRate, c.sampleRate);
    EXPECT_EQ(d->channels, c.channels);
    EXPECT_EQ(d->bitsPerSample, c.bits);
    // Only the sign is checked, so the fixtures can change size without a new number here.
    EXPECT_GT(d->bitrate, 0);
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->artist, c.artist);
    EXPECT_EQ(d->album, c.album);
    EXPECT_EQ(d->genre, c.genre);
    EXPECT_EQ(d->track, c.track);
    EXPECT_EQ(d->disc, c.disc);
    EXPECT_EQ(d->date, c.date);
  }
}

TEST_F(ApeReaderTest, StreamValues) {
  Bytes afterId3 = Id3v2Builder().Text("TIT2", "x").Build();
  // The same stream as the first case behind a tag: the reader has to skip the tag and count its
  // offsets from there.
  Append(afterId3, ApeFile(44100, 2, 16, 73728, 2, 14472));
  Bytes pastEnd = ApeFile(44100, 2, 16, 73728, 2, 14472);
  pastEnd[8] = 0xFF;  // descriptor bytes: the header lies past the file
  // All frames but the last are full: one of 73728 blocks plus 14472 is 88200 blocks, 2000 ms at
  // 44100 Hz. With one frame only the final count matters, so 48000 blocks at 48000 Hz are 1000
  // ms. In the old files, 3.80 has 9216 blocks per frame at level 2000 but 73728 at level 4000,
  // and 3.97 has 294912.
  const struct {
    const char* what;
    Bytes file;
    int sampleRate, channels, bits;
    std::int64_t durationMs;
  } cases[] = {
      {"3.99, two frames", ApeFile(44100, 2, 16, 73728, 2, 14472), 44100, 2, 16, 2000},
      {"after an ID3v2 tag", afterId3, 44100, 2, 16, 2000},
      {"zero blocks per frame", ApeFile(44100, 2, 16, 0, 2, 14472), 44100, 2, 16, 0},
      {"no frames", ApeFile(44100, 2, 16, 73728, 0, 0), 44100, 2, 16, 0},
      {"zero rate", ApeFile(0, 2, 16, 73728, 2, 14472), 0, 2, 16, 0},
      {"zero channels", ApeFile(48000, 0, 24, 73728 * 4, 1, 48000), 48000, 0, 24, 1000},
      // (2^32 - 1)^2 blocks at 1 Hz: more milliseconds than 64 bits hold.
      {"counts that overflow", ApeFile(1, 1, 16, ~0u, ~0u, ~0u), 1, 1, 16, 0},
      {"header past the file", pastEnd, 0, 0, 0, 0},
      // Before 3.98: bits from the flags, blocks per frame from the version.
      {"3.97, 24-bit", OldApeFile(3970, 2000, 8, 96000, 2, 2, 1000), 96000, 2, 24, (294912 + 1000) * 1000 / 96000},
      {"3.92, 8-bit", OldApeFile(3920, 2000, 1, 44100, 1, 2, 14472), 44100, 1, 8, 2000},
      {"3.80 extra high", OldApeFile(3800, 4000, 0, 44100, 2, 2, 14472), 44100, 2, 16, 2000},
      {"3.80 normal", OldApeFile(3800, 2000, 0, 44100, 2, 11, 9216), 44100, 2, 16, 11 * 9216 * 1000 / 44100},
      {"not Monkey's Audio", Bytes(64, 'x'), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    // Even a file of another format returns 0; the failure shows only as zero values.
    EXPECT_EQ(ReadApeStream(Write("s.ape", c.file), info), 0);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bitsPerSample, c.bits);
    EXPECT_EQ(info.durationMs, c.durationMs);
    // The bitrate is positive exactly when a duration is known, as it can't be worked out without
    // one.
    EXPECT_EQ(info.bitrate > 0, c.durationMs > 0);
  }
}

TEST_F(ApeReaderTest, Tags) {
  const Bytes audio = ApeFile(44100, 2, 16, 73728, 2, 14472);
  Bytes cutItem = ApeTag({{"Title", "Kept"}, {"Artist", "Lost"}});
  // The second item's value length passes the tag.
  cutItem[32 + 8 + 6 + 4] = 0xFF;
  Bytes headerAsFooter = ApeTag({{"Title", "x"}});
  // The footer is the last 32 bytes, and byte 23 is the top byte of its flags. 0xA0 includes bit
  // 29, which marks the block as a header.
  headerAsFooter[headerAsFooter.size() - 32 + 23] = 0xA0;
  Bytes oversized = ApeTag({{"Title", "x"}});
  oversized[oversized.size() - 32 + 13] = 0x7F;  // tag size beyond the file
  // Of several values the first is kept; the explicit length 12 carries the zero byte between them
  // into the string. "07/12" gives track 7. When an APEv2 tag comes before an ID3v1 tag, nothing
  // is merged: the artist stays empty although ID3v1 has one. A damaged item ends the reading but
  // keeps the items before it.
  const struct {
    const char* what;
    Bytes tail;
    int result;
    const char *title, *artist, *albumArtist, *genre;
    int track;
  } cases[] = {
      {"APEv2 keys in any case, several values",
       ApeTag({{"TITLE", std::string("First\0Second", 12)},
               {"artist", "Artist"},
               {"AlbumArtist", "Band"},
               {"Genre", "Jazz"},
               {"Track", "07/12"}}),
       0, "First", "Artist", "Band", "Jazz", 7},
      {"binary items are skipped", ApeTag({{"Title", "Text"}, {"Genre", "\x01\x02", 2}}), 0, "Text", "", "", "", 0},
      {"APEv2 before ID3v1 wins", Concat({ApeTag({{"Title", "Ape"}}), Id3v1Tag("Id3v1", "V1 Artist", 1, 17)}), 0, "Ape",
       "", "", "", 0},
      {"ID3v1 alone", Id3v1Tag("Id3v1", "V1 Artist", 5, 17), 0, "Id3v1", "V1 Artist", "", "Rock", 5},
      {"item length past the tag", cutItem, 0, "Kept", "", "", "", 0},
      {"a header where the footer should be", headerAsFooter, -1, "", "", "", "", 0},
      {"tag size past the file", oversized, -1, "", "", "", "", 0},
      {"no tag", Bytes{}, -1, "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    // The tag goes behind the audio, since the reader looks for it at the end of the file. In the
    // -1 cases every field checked below has to keep its empty value or 0.
    EXPECT_EQ(ReadApeTags(Write("t.ape", Concat({audio, c.tail})), info), c.result);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.artist(ArtistRole::Artist), c.artist);
    EXPECT_EQ(info.artist(ArtistRole::AlbumArtist), c.albumArtist);
    EXPECT_EQ(info.genre, c.genre);
    EXPECT_EQ(info.track, c.track);
  }
}

}  // namespace
}  // namespace metadata
