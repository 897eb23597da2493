// DSDIFF reader: byte-built fixtures (see make_fixtures_hires.sh) and
// structure cases.
#include "metadata/dff_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

// Runs the two DSDIFF entry points, ReadDffStream for the audio values and ReadDffTags for the
// texts, over two fixtures and over files built from nested chunks. The two report differently: in
// these cases the stream reader returns 0 even for data that is not DSDIFF and leaves the values
// at zero, while the tag reader returns -1 when it finds no text. The stream cases therefore rest
// on the values, the tag cases on both result and texts.
class DffReaderTest : public ReaderFileTest {};

TEST_F(DffReaderTest, Fixtures) {
  // Uncompressed DSD takes one bit per sample and channel, so 5644800 * 2 gives 11289600. For DST
  // the rate follows the stored bytes: 3198 bytes in a fifth of a second make 3198 * 8 * 5 =
  // 127920.
  const struct {
    const char* file;
    int sampleRate, channels, bitrate;
    std::int64_t durationMs;
    const char *title, *artist, *album;
  } cases[] = {
      {"dsd128.dff", 5644800, 2, 11289600, 20, "Dff Title", "Dff Artist", ""},
      // DST: 15 frames at 75 a second; 15 frame chunks of 212 bytes and the
      // frame information (18 bytes) in 0.2 s.
      {"dst64.dff", 2822400, 5, (15 * 212 + 18) * 8 * 5, 200, "Dst Title", "Dst Artist", "Dst Album"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TrackInfo info;
    // Both readers fill the same record, so neither may disturb what the other has set.
    EXPECT_EQ(ReadDffTags(FixturePath(c.file), info), 0);
    EXPECT_EQ(ReadDffStream(FixturePath(c.file), info), 0);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bitsPerSample, 1);
    EXPECT_EQ(info.bitrate, c.bitrate);
    EXPECT_EQ(info.durationMs, c.durationMs);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.artist(ArtistRole::Artist), c.artist);
    EXPECT_EQ(info.album, c.album);
  }
}

TEST_F(DffReaderTest, StreamValues) {
  // Eight one-bit samples share a byte, so one second of two channels is 1411200 bytes.
  const Bytes second = DffChunk("DSD ", Bytes(5644800 / 8 * 2, 0x69));  // 1 s of DSD128 stereo
  Bytes cutSound = DffFile(Concat({DffProperties(5644800, 2), second}));
  // The chunk still declares its full size, which now runs past the end of the file. The duration
  // is then given up, while the bitrate stays because it comes from the properties.
  cutSound.resize(cutSound.size() - 100);
  Bytes hugeSound = DffFile(Concat({DffProperties(2822400, 2), DffChunk("DSD ", Bytes(64, 0x69))}));
  // Overwrites the 8-byte size that stands directly before the 64 sound bytes. This needs the
  // sound chunk to be last in the file.
  for (int i = 0; i < 8; ++i) hugeSound[hugeSound.size() - 64 - 8 + i] = 0xFF;
  Bytes cutProperties = DffFile(DffProperties(2822400, 2));
  cutProperties.resize(16 + 12 + 4 + 12 + 2);  // inside the FS chunk
  // A zero rate, channel count or frame rate must give zero results, not a division by zero.
  const struct {
    const char* what;
    Bytes file;
    StreamValues stream;
  } cases[] = {
      {"DSD128 stereo, one second",
       DffFile(Concat({DffProperties(5644800, 2), second})),
       {5644800, 2, 1, 11289600, 1000}},
      {"zero rate", DffFile(Concat({DffProperties(0, 2), second})), {0, 2, 1, 0, 0}},
      {"zero channels", DffFile(Concat({DffProperties(5644800, 0), second})), {5644800, 0, 1, 0, 0}},
      {"sound chunk cut short", cutSound, {5644800, 2, 1, 11289600, 0}},
      {"sound chunk size of 2^64 - 1", hugeSound, {2822400, 2, 1, 5644800, 0}},
      {"DST without frame information",
       DffFile(Concat({DffProperties(2822400, 2, "DST "), DffChunk("DST ", Bytes(40, 0))})),
       {2822400, 2, 1, 0, 0}},
      {"DST with a zero frame rate",
       DffFile(Concat({DffProperties(2822400, 2, "DST "), DffChunk("DST ", DffChunk("FRTE", {0, 0, 0, 75, 0, 0}))})),
       {2822400, 2, 1, 0, 0}},
      {"properties cut short", cutProperties, {0, 0, 1, 0, 0}},
      {"not DSDIFF", Bytes(64, 'x'), {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    EXPECT_EQ(ReadDffStream(Write("s.dff", c.file), info), 0);
    ExpectStreamValues(info, c.stream);
  }
}

TEST_F(DffReaderTest, Tags) {
  const Bytes diin = DffChunk("DIIN", Concat({DffText("DITI", "Diin Title"), DffText("DIAR", "Diin Artist")}));
  Bytes id3Chunk = DffChunk("ID3 ", Id3v2Builder().Text("TIT2", "Id3 Title").Text("TALB", "Id3 Album").Build());
  Bytes longCount = DffText("DITI", "Title");
  // The lowest byte of the big-endian text count, after the 12-byte chunk header. The count goes
  // from 5 to 64, while the chunk still holds five characters.
  longCount[12 + 3] = 0x40;  // a count past the chunk
  const struct {
    const char* what;
    Bytes file;
    int result;
    const char *title, *artist, *album;
  } cases[] = {
      {"DIIN only", DffFile(Concat({DffProperties(2822400, 2), diin})), 0, "Diin Title", "Diin Artist", ""},
      // ID3 frames win; DIIN fills in the artist the ID3 tag lacks.
      {"ID3 before DIIN", DffFile(Concat({id3Chunk, diin})), 0, "Id3 Title", "Diin Artist", "Id3 Album"},
      {"text count past its chunk", DffFile(DffChunk("DIIN", longCount)), -1, "", "", ""},
      {"no tags", DffFile(DffProperties(2822400, 2)), -1, "", "", ""},
      {"not DSDIFF", Bytes(64, 'x'), -1, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    EXPECT_EQ(ReadDffTags(Write("t.dff", c.file), info), c.result);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.artist(ArtistRole::Artist), c.artist);
    EXPECT_EQ(info.album, c.album);
  }
}

}  // namespace
}  // namespace metadata
