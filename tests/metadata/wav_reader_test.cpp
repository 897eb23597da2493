// RIFF WAVE reader: real files and byte-built structure cases.
#include "metadata/wav_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

// Write puts the bytes in the test's folder and returns the path for the reader; the file stays
// there, so a test can open it again through dir_.
class WavReaderTest : public ReaderFileTest {};

TEST_F(WavReaderTest, StreamValues) {
  // Expected values are rate, channels, bits, bitrate and milliseconds. Duration follows the
  // declared data size, not the few sample bytes present: 1764000 bytes at 176400 a second give
  // 10000 ms. The multichannel case adds 2304 bytes, half a millisecond at 4608000 bytes a second,
  // which is dropped. Valid bits of 0 or above the container size fall back to the container size.
  const struct {
    const char* what;
    Bytes file;
    int result;
    StreamValues stream;
  } cases[] = {
      {"10 s of CD audio", WavFile(1, 2, 44100, 16, 1764000, 64), 0, {44100, 2, 16, 1411200, 10000}},
      {"24-bit mono 96 kHz", WavFile(1, 1, 96000, 24, 288000 * 3 / 2, 16), 0, {96000, 1, 24, 2304000, 1500}},
      // 8 channels of 24-bit 192 kHz: the byte rate times 1000 needs more than 32 bits.
      {"high-res multichannel", WavFile(1, 8, 192000, 24, 4608000 + 2304, 16), 0, {192000, 8, 24, 36864000, 1000}},
      {"32-bit float", WavFile(3, 2, 44100, 32, 352800 * 3, 16), 0, {44100, 2, 32, 2822400, 3000}},
      // 24 valid bits in 32-bit containers: the size follows the container.
      {"extensible PCM", ExtensibleWavFile(1, 2, 96000, 32, 24, 768000), 0, {96000, 2, 24, 6144000, 1000}},
      {"extensible float", ExtensibleWavFile(3, 1, 48000, 32, 0, 96000), 0, {48000, 1, 32, 1536000, 500}},
      {"extensible valid bits beyond the container",
       ExtensibleWavFile(1, 2, 44100, 16, 24, 176400),
       0,
       {44100, 2, 16, 1411200, 1000}},
      {"extensible with a sub-format of its own",
       ExtensibleWavFile(1, 2, 44100, 16, 16, 176400, true),
       -1,
       {0, 0, 0, 0, 0}},
      {"compressed (A-law)", WavFile(6, 1, 8000, 8, 8000, 16), -1, {0, 0, 0, 0, 0}},
      {"no channels", WavFile(1, 0, 44100, 16, 1000, 16), -1, {0, 0, 0, 0, 0}},
      {"zero sample rate", WavFile(1, 2, 0, 16, 1000, 16), -1, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case matters: the refused files expect zeros, and values left from
    // an earlier case would break that check.
    TrackInfo info;
    EXPECT_EQ(ReadWavTags(Write("s.wav", c.file), info), c.result);
    ExpectStreamValues(info, c.stream);
  }
}

TEST_F(WavReaderTest, WithoutDataChunkUsesFileSize) {
  Bytes file = WavFile(1, 2, 44100, 16, 0, 0);
  file.resize(file.size() - 8);  // drop the data chunk header
  // Only 36 bytes are left after the cut, so the zeros fill the missing 8 header bytes as well as
  // the samples. The 176400 sample bytes make 44100 frames of 4 bytes, hence 1000 ms.
  file.resize(44 + 176400, 0);   // one second of samples after a 44-byte header
  TrackInfo info;
  ASSERT_EQ(ReadWavTags(Write("nodata.wav", file), info), 0);
  EXPECT_EQ(info.durationMs, 1000);
}

TEST_F(WavReaderTest, InfoTexts) {
  Bytes info = InfoText("INAM", "Title");
  Append(info, InfoText("IPRD", "Product"));
  Append(info, InfoText("IALB", "Album"));  // a later album text replaces
  Append(info, InfoText("IART", "Track Artist"));
  Append(info, InfoText("IAAR", "Album Artist"));
  Append(info, InfoText("IMUS", "Composer"));
  Append(info, InfoText("IGNR", "Genre"));
  Append(info, InfoText("ICMT", "Comment"));
  Append(info, InfoText("ITRK", "4/10"));
  Append(info, InfoText("ICRD", "2004-05-06"));
  Append(info, InfoText("ISFT", std::string(3000, 'x')));  // over 2048 bytes: skipped
  // This item follows the skipped one on purpose: it shows that reading goes on after an overlong
  // text, and that a later genre replaces an earlier one.
  Append(info, InfoText("IGRE", "Later Genre"));
  TrackInfo track;
  ASSERT_EQ(ReadWavTags(Write("info.wav", WavFile(1, 2, 44100, 16, 4, 4, info)), track), 0);
  EXPECT_EQ(track.title, "Title");
  EXPECT_EQ(track.album, "Album");
  EXPECT_EQ(track.artist(ArtistRole::TrackArtist), "Track Artist");
  EXPECT_EQ(track.artist(ArtistRole::AlbumArtist), "Album Artist");
  EXPECT_EQ(track.artist(ArtistRole::Composer), "Composer");
  EXPECT_EQ(track.genre, "Later Genre");
  EXPECT_EQ(track.comment, "Comment");
  // The number before the slash is the track, and the year is taken from the front of the full
  // date.
  EXPECT_EQ(track.track, 4);
  EXPECT_EQ(track.year, 2004);
}

TEST_F(WavReaderTest, Id3ChunkWinsOverInfoTexts) {
  Bytes info = InfoText("INAM", "Info Title");
  Append(info, InfoText("ICMT", "Info comment"));
  Append(info, InfoText("IPRT", "2"));
  // The tag has no comment, so the INFO comment must survive, while title and track number exist
  // in both and must come from the tag.
  const Bytes tag = Id3v2Builder().Text("TIT2", "Id3 Title").Text("TPE1", "Id3 Artist").Text("TRCK", "7/9").Build();
  for (const char* id : {"id3 ", "ID3 "}) {
    SCOPED_TRACE(id);
    // The ID3 chunk comes before the INFO list: the order in the file does not matter.
    Bytes file = WavFile(1, 2, 44100, 16, 4, 4, info);
    Bytes chunk;
    Append(chunk, id);
    AppendLe32(chunk, static_cast<std::uint32_t>(tag.size()));
    Append(chunk, tag);
    // RIFF chunks start at even offsets. The padding byte is not counted in the chunk size, and
    // without it the next chunk would be looked for one byte off.
    if (tag.size() & 1) chunk.push_back(0);
    // Offset 12 is just past "RIFF", the size and "WAVE", so the tag becomes the first chunk,
    // ahead of the format.
    file.insert(file.begin() + 12, chunk.begin(), chunk.end());
    // The RIFF size leaves out its own first 8 bytes and has to be computed after the insertion;
    // the loop stores it low byte first.
    const std::uint32_t riffSize = static_cast<std::uint32_t>(file.size() - 8);
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));

    TrackInfo track;
    ASSERT_EQ(ReadWavTags(Write("id3.wav", file), track), 0);
    EXPECT_EQ(track.title, "Id3 Title");
    EXPECT_EQ(track.artist(ArtistRole::Artist), "Id3 Artist");
    EXPECT_EQ(track.track, 7);
    EXPECT_EQ(track.comment, "Info comment");
    // The format chunk now lies behind the tag, so this shows that the walk continues past the ID3
    // chunk.
    EXPECT_EQ(track.sampleRate, 44100);
  }
}

TEST_F(WavReaderTest, InfoArtistRoles) {
  // Only a track artist: it becomes ARTIST; the album artist column stays "Unknown".
  auto d = ReadMediaDetails(Write("a.wav", WavFile(1, 2, 44100, 16, 4, 4, InfoText("IART", "Solo"))), "a.wav");
  // Stops the test here if there is no result, as the next lines dereference it.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->artist, "Solo");
  EXPECT_EQ(d->albumArtist, "Unknown");
}

TEST_F(WavReaderTest, NotRiffWaveIsAFailedTagReadButNotARefusal) {
  TrackInfo info;
  EXPECT_EQ(ReadWavTags(Write("x.wav", Bytes(100, 'x')), info), -1);
  // Reads the file written above a second time. Although the tag reader returned -1, details still
  // come back, with the title taken from the file name without its extension and a zero duration.
  auto d = ReadMediaDetails(dir_.File("x.wav"), "x.wav");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "x");
  EXPECT_EQ(d->duration, "0:00:00.000");
}

}  // namespace
}  // namespace metadata
