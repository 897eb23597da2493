// Tests of the WMA (ASF) stream reader: the fixtures' values, the WMA
// profile choice, descriptor values, pictures, failures, and damaged files.
#include "metadata/asf_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using fixtures::AlbumArtBytes;
using fixtures::AlbumArtMime;
using fixtures::FixturePath;

// Checks ReadAsfStream against ready-made fixtures and against small ASF files assembled in
// memory. For the built files, functions such as FileProperties and ExtendedContent lay out an
// object's body, Object puts the GUID and size in front, Asf joins the objects under one Header
// object, and Write stores the result for the reader to open. The tests then compare the filled
// TrackInfo with the expected values. Several tests patch single bytes of a built object, so their
// offsets depend on the exact layout the builders write. The last suite runs the reader over
// damaged copies of the fixtures.
struct AsfCase {
  const char* file;
  std::int64_t durationMs;
  int bitrate;
  int sampleRate;
  int channels;
  const char* profile;
  const char* title;
  const char* trackArtist;
  const char* album;
  const char* albumArtist;
  const char* genre;
  const char* composer;
  int track, year;
  bool jpegPicture;
};

// An empty string or a zero means the reader must leave that field unset. The bitrates are written
// as bytes * 8000 / milliseconds, which is bits per second in truncating integer arithmetic: 19250
// * 8000 / 1021 gives 150832.
const AsfCase kAsfCases[] = {
    // ffmpeg's WMA v2 at 128 kbit/s: play duration 4121 ms less the 3100 ms
    // preroll; the bitrate from the 19250-byte Data object over 1021 ms.
    {"wma_tagged.wma", 1021, 19250 * 8000 / 1021, 44100, 2, "WMABASE", "Wma Title", "Wma Artist", "Wma Album", "",
     "Rock", "", 6, 0, false},
    // Maximum bitrate 192000: WMABASE. WM/TrackNumber is a 32-bit value 5.
    // A PNG WM/Picture is passed over, the JPEG one after it is taken.
    {"asf_wmabase.wma", 4000, 8050 * 8000 / 4000, 44100, 2, "WMABASE", "Asf Title", "Asf Author", "Asf Album",
     "Asf Album Artist", "Techno", "Asf Composer", 5, 2004, true},
    {"asf_wmafull.wma", 4000, 8050 * 8000 / 4000, 48000, 2, "WMAFULL", "", "", "", "", "", "", 0, 0, false},
    // Lossless with six channels; the file states no maximum bitrate.
    {"asf_wmalsl_mult5.wma", 2000, 50 * 8000 / 2000, 96000, 6, "WMALSL_MULT5", "", "", "", "", "", "", 0, 0, false},
    // WMA Pro described only inside the header extension.
    {"asf_wmapro_ext.wma", 1000, 50 * 8000 / 1000, 88200, 2, "WMAPRO", "", "", "", "", "", "", 0, 0, false},
    // Lossless stereo carried as binary media.
    {"asf_wmalsl_binary.wma", 1000, 50 * 8000 / 1000, 44100, 2, "WMALSL", "", "", "", "", "", "", 0, 0, false},
};

class AsfFixtureTest : public ::testing::TestWithParam<AsfCase> {};

TEST_P(AsfFixtureTest, ReadsHeaderObjects) {
  const AsfCase& c = GetParam();
  TrackInfo info;
  ASSERT_EQ(ReadAsfStream(FixturePath(c.file), info), 0);
  EXPECT_EQ(info.durationMs, c.durationMs);
  EXPECT_EQ(info.bitrate, c.bitrate);
  EXPECT_EQ(info.sampleRate, c.sampleRate);
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.dlnaProfile, c.profile);
  EXPECT_EQ(info.title, c.title);
  EXPECT_EQ(info.artist(ArtistRole::TrackArtist), c.trackArtist);
  // The name must land under TrackArtist alone; a reader that also filled Artist would fail here.
  EXPECT_TRUE(info.artist(ArtistRole::Artist).empty());
  EXPECT_EQ(info.album, c.album);
  EXPECT_EQ(info.artist(ArtistRole::AlbumArtist), c.albumArtist);
  EXPECT_EQ(info.genre, c.genre);
  EXPECT_EQ(info.artist(ArtistRole::Composer), c.composer);
  EXPECT_EQ(info.track, c.track);
  EXPECT_EQ(info.year, c.year);
  if (c.jpegPicture) {
    EXPECT_TRUE(fixtures::IsJpeg(AlbumArtBytes(info)));
    EXPECT_EQ(AlbumArtMime(info), "image/jpeg");
  } else {
    EXPECT_TRUE(AlbumArtBytes(info).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AsfFixtureTest, ::testing::ValuesIn(kAsfCases));

// ---- Files built here ----------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// The stored bytes of a GUID given in its text form (first three groups
// little-endian).
Bytes Guid(const std::string& text) {
  // Holds the bytes in the order the text shows them. Each pass takes two hex digits, the inner
  // ++i stepping over the second one. This works because every group has an even number of digits,
  // so a pair never straddles a dash.
  Bytes written;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    written.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  // Reverses the first group of four bytes, swaps the two groups of two and leaves the last eight
  // alone. Text starting 75B22630-668E-11CF is stored as 30 26 B2 75 8E 66 CF 11.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Bytes out;
  // Sixteen bytes are indexed whatever the text held, so the text must be a complete GUID; a
  // shorter one would read past the end of `written`.
  for (int index : order) out.push_back(written[index]);
  return out;
}

const Bytes kHeader = Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
const Bytes kFileProperties = Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
const Bytes kExtendedContent = Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
const Bytes kStream = Guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
const Bytes kAudio = Guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");

void PutLe(Bytes& out, std::uint64_t value, int bytes) {
  // Lowest byte first: 3200 (0x0C80) in four bytes becomes 80 0C 00 00. `bytes` may be 8 at most,
  // because shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes Object(const Bytes& guid, const Bytes& body) {
  Bytes out = guid;
  // The size counts the object's own 24-byte header, 16 for the GUID and 8 for this field. It
  // therefore starts at offset 16, which is where the tests patch it.
  PutLe(out, 24 + body.size(), 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Utf16(const std::string& text) {
  Bytes out;
  // Each char becomes one 16-bit unit. The cast keeps a char above 0x7F from being sign-extended,
  // which would fill the high byte with 0xFF.
  for (char c : text) PutLe(out, static_cast<unsigned char>(c), 2);
  // The terminating zero unit is part of the result and so of each length taken from it:
  // Utf16("A") is 4 bytes long.
  PutLe(out, 0, 2);
  return out;
}

Bytes FileProperties(std::uint64_t durationMs, std::uint32_t maxBitrate) {
  Bytes body(16 + 8 * 3, 0);  // file ID, file size, creation date, packet count
  // Play duration and then send duration, in units of 100 ns, so one millisecond is 10000 of them
  // and 3000 ms is stored as 30000000.
  PutLe(body, durationMs * 10000, 8);
  PutLe(body, durationMs * 10000, 8);
  // With no preroll to subtract, the reader must report exactly the `durationMs` passed in.
  PutLe(body, 0, 8);  // preroll
  PutLe(body, 2, 4);
  PutLe(body, 3200, 4);
  PutLe(body, 3200, 4);
  // Ends the body at 80 bytes: 40 of zeros, three 8-byte values and four 4-byte ones. The whole
  // object is thus 104 bytes, a size that fits in the lowest byte of its size field.
  PutLe(body, maxBitrate, 4);
  return Object(kFileProperties, body);
}

Bytes AudioStream(std::uint16_t codec, std::uint16_t channels, std::uint32_t rate, std::uint32_t bytesPerSecond) {
  // The 18-byte WAVEFORMATEX structure: codec tag, channels, sample rate, average bytes per
  // second, block alignment, bits per sample and a zero count of extra bytes.
  Bytes wave;
  PutLe(wave, codec, 2);
  PutLe(wave, channels, 2);
  PutLe(wave, rate, 4);
  PutLe(wave, bytesPerSecond, 4);
  PutLe(wave, 4096, 2);
  PutLe(wave, 16, 2);
  PutLe(wave, 0, 2);
  Bytes body = kAudio;
  // An empty error correction type, followed by the time offset, the length of the format data, a
  // zero length of error correction data, the stream flags and a reserved field. The format data
  // must come right after these.
  body.insert(body.end(), 16, 0);
  PutLe(body, 0, 8);
  PutLe(body, wave.size(), 4);
  PutLe(body, 0, 4);
  PutLe(body, 1, 2);
  PutLe(body, 0, 4);
  body.insert(body.end(), wave.begin(), wave.end());
  return Object(kStream, body);
}

// One name and value pair of the Extended Content Description object. `value` holds the stored
// bytes as they are, so a test can pair a type with a value of the wrong length. The cases below
// use type 0 for strings, 1 for bytes, 3 for 32-bit, 4 for 64-bit and 5 for 16-bit numbers.
struct Descriptor {
  std::string name;
  std::uint16_t type;
  Bytes value;
};

Bytes ExtendedContent(const std::vector<Descriptor>& descriptors) {
  Bytes body;
  PutLe(body, descriptors.size(), 2);
  for (const Descriptor& d : descriptors) {
    const Bytes name = Utf16(d.name);
    // Lengths are in bytes and include the terminator: "WM/Genre" has 8 characters and is written
    // with length 18.
    PutLe(body, name.size(), 2);
    body.insert(body.end(), name.begin(), name.end());
    PutLe(body, d.type, 2);
    PutLe(body, d.value.size(), 2);
    body.insert(body.end(), d.value.begin(), d.value.end());
  }
  return Object(kExtendedContent, body);
}

// A Header object holding `objects` (its count `count`, or their number),
// with nothing after it.
Bytes Asf(const std::vector<Bytes>& objects, std::int64_t count = -1) {
  Bytes body;
  for (const Bytes& object : objects) body.insert(body.end(), object.begin(), object.end());
  Bytes out = kHeader;
  // The fixed part of the Header object takes 30 bytes: 16 of GUID, 8 of size, 4 of object count
  // and the two single bytes pushed below.
  PutLe(out, 30 + body.size(), 8);
  PutLe(out, count < 0 ? objects.size() : static_cast<std::uint64_t>(count), 4);
  out.push_back(1);
  out.push_back(2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The file name is the same on each call, so a second call with the same directory replaces the
// first file. Read a file before building the next one.
std::string Write(const testing_support::TempDir& dir, const Bytes& bytes) {
  const std::string path = dir.File("built.wma");
  fixtures::WriteBytes(path, bytes);
  return path;
}

TEST(AsfReaderTest, WmaProfileByCodecBitrateAndChannels) {
  struct Case {
    std::uint16_t codec;
    std::uint32_t maxBitrate;
    std::uint16_t channels;
    const char* profile;
  };
  // Pairs of rows sit on both sides of each limit: 192999 is still WMABASE and 193000 is WMAFULL,
  // while 385000 is too high for either. For codec 0x163 the channel count decides instead, with
  // anything above two tested as WMALSL_MULT5.
  const Case cases[] = {
      {0x161, 192000, 2, "WMABASE"},
      {0x161, 192999, 2, "WMABASE"},
      {0x161, 193000, 2, "WMAFULL"},
      {0x161, 320000, 2, "WMAFULL"},
      {0x161, 384999, 2, "WMAFULL"},
      {0x161, 385000, 2, ""},
      {0x162, 192000, 2, "WMAPRO"},
      {0x163, 192000, 2, "WMALSL"},
      {0x163, 192000, 3, "WMALSL_MULT5"},
      {0x163, 192000, 6, "WMALSL_MULT5"},
      {0x160, 64000, 2, ""},
      {0x0001, 1411200, 2, ""},
      // Without a maximum bitrate the stream's own (24000 bytes/s) is kept.
      {0x161, 0, 2, "WMABASE"},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    TrackInfo info;
    ASSERT_EQ(ReadAsfStream(
                  Write(dir, Asf({FileProperties(3000, c.maxBitrate), AudioStream(c.codec, c.channels, 44100, 24000)})),
                  info),
              0);
    EXPECT_EQ(info.dlnaProfile, c.profile) << std::hex << c.codec << std::dec << " " << c.maxBitrate;
    EXPECT_EQ(info.channels, c.channels);
    // Without a Data object the stream's average rate stands.
    EXPECT_EQ(info.bitrate, 24000 * 8);
    EXPECT_EQ(info.durationMs, 3000);
  }
}

// PutLe as an expression, so that a value can be written inside a case table.
Bytes Le(std::uint64_t value, int bytes) {
  Bytes out;
  PutLe(out, value, bytes);
  return out;
}

TEST(AsfReaderTest, TrackNumberValueTypes) {
  struct Case {
    const char* name;
    Descriptor descriptor;
    int track;
  };
  // Names match in any letter case and a string gives the number before its slash. The value 40000
  // shows that 16-bit numbers are read as unsigned. A value too short for its type, or of an
  // unknown type, leaves the track at 0 without failing the read.
  const Case cases[] = {
      {"32-bit", {"WM/TrackNumber", 3, Le(5, 4)}, 5},
      {"16-bit", {"WM/TrackNumber", 5, Le(11, 2)}, 11},
      {"16-bit above 32767", {"WM/TrackNumber", 5, Le(40000, 2)}, 40000},
      {"64-bit", {"TrackNumber", 4, Le(12, 8)}, 12},
      {"string with total", {"wm/tracknumber", 0, Utf16("7/12")}, 7},
      {"WM/Track", {"WM/Track", 3, Le(3, 4)}, 3},
      {"short 32-bit value", {"WM/TrackNumber", 3, Le(5, 2)}, 0},
      {"unknown type", {"WM/TrackNumber", 9, Le(5, 4)}, 0},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    TrackInfo info;
    ASSERT_EQ(ReadAsfStream(Write(dir, Asf({ExtendedContent({c.descriptor})})), info), 0) << c.name;
    EXPECT_EQ(info.track, c.track) << c.name;
  }
}

Bytes WmPicture(const std::string& mime, const Bytes& data) {
  Bytes out = {3};
  // Counts the picture data alone, not the two strings that stand between this field and the data.
  PutLe(out, data.size(), 4);
  const Bytes m = Utf16(mime);
  const Bytes description = Utf16("d");
  out.insert(out.end(), m.begin(), m.end());
  out.insert(out.end(), description.begin(), description.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(AsfReaderTest, PicturesTakeOnlyJpegAndTheLastWins) {
  // The two JPEGs differ only in their last byte, which tells which of them was kept.
  const Bytes first = {0xFF, 0xD8, 0xFF, 1};
  const Bytes second = {0xFF, 0xD8, 0xFF, 2};
  const Bytes png = {0x89, 'P', 'N', 'G'};
  struct Case {
    const char* name;
    std::vector<Descriptor> descriptors;
    Bytes picture;
  };
  // A JPEG is preferred to a PNG, and a PNG becomes the album art when no JPEG is offered. Rows
  // with an empty `picture` expect no album art, though the read itself still succeeds.
  const Case cases[] = {
      {"jpeg", {{"WM/Picture", 1, WmPicture("image/jpeg", first)}}, first},
      {"jpg", {{"WM/Picture", 1, WmPicture("image/jpg", first)}}, first},
      {"peg", {{"WM/Picture", 1, WmPicture("IMAGE/PEG", first)}}, first},
      {"png without jpeg", {{"WM/Picture", 1, WmPicture("image/png", png)}}, png},
      {"last wins",
       {{"WM/Picture", 1, WmPicture("image/jpeg", first)}, {"WM/Picture", 1, WmPicture("image/jpeg", second)}},
       second},
      {"png after jpeg keeps jpeg",
       {{"WM/Picture", 1, WmPicture("image/jpeg", first)}, {"WM/Picture", 1, WmPicture("image/png", png)}},
       first},
      {"not bytes type", {{"WM/Picture", 0, WmPicture("image/jpeg", first)}}, {}},
      // A MIME without its terminating zero unit inside the value.
      {"unterminated", {{"WM/Picture", 1, Bytes{3, 4, 0, 0, 0, 'i', 0, 'm', 0}}}, {}},
      // A MIME longer than 255 characters is cut: it no longer matches.
      {"long mime", {{"WM/Picture", 1, WmPicture("image/jpeg" + std::string(300, ' '), first)}}, {}},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    TrackInfo info;
    ASSERT_EQ(ReadAsfStream(Write(dir, Asf({ExtendedContent(c.descriptors)})), info), 0) << c.name;
    EXPECT_EQ(AlbumArtBytes(info), c.picture) << c.name;
    if (!c.picture.empty()) {
      // The reported type is the normal one, not the stored text: "image/jpg" and "IMAGE/PEG" both
      // come back as "image/jpeg".
      EXPECT_EQ(AlbumArtMime(info), c.picture == png ? "image/png" : "image/jpeg") << c.name;
    }
  }
}

TEST(AsfReaderTest, DescriptorsAfterAnOversizedValueAreNotRead) {
  // The object is 92 bytes long, and the first value's length field lies at 24 + 2 + 2 + 28 + 2 =
  // 58.
  Bytes objectBytes = ExtendedContent({{"WM/AlbumTitle", 0, Utf16("A")}, {"WM/Genre", 0, Utf16("G")}});
  // Value length of the first descriptor (after count, name length, name,
  // type) made larger than the object.
  const std::size_t lengthAt = 24 + 2 + 2 + Utf16("WM/AlbumTitle").size() + 2;
  // Low byte first, this makes the length 0x7FFF, or 32767 bytes. Only the value's length is
  // changed; the object's own size stays right, which is what lets the reader find the File
  // Properties object after it.
  objectBytes[lengthAt] = 0xFF;
  objectBytes[lengthAt + 1] = 0x7F;
  testing_support::TempDir dir;
  TrackInfo info;
  ASSERT_EQ(ReadAsfStream(Write(dir, Asf({objectBytes, FileProperties(1000, 1)})), info), 0);
  EXPECT_TRUE(info.album.empty());
  EXPECT_TRUE(info.genre.empty());
  // The walk goes on with the next header object.
  EXPECT_EQ(info.durationMs, 1000);
}

TEST(AsfReaderTest, HeaderWalkStopsAtBadObjects) {
  testing_support::TempDir dir;
  {
    // The count claims more objects than there are: the walk ends at the
    // end of the Header object.
    TrackInfo info;
    ASSERT_EQ(ReadAsfStream(Write(dir, Asf({FileProperties(2000, 100000)}, 1000000)), info), 0);
    EXPECT_EQ(info.durationMs, 2000);
  }
  {
    // An object smaller than its own header ends the walk.
    Bytes broken = FileProperties(2000, 100000);
    // Lowest byte of the size field. The other seven are zero, so the size becomes 10, less than
    // the 24 bytes of an object header. The next object's position can't be derived from that, so
    // the 3000 ms object must stay unread.
    broken[16] = 10;
    TrackInfo info;
    ASSERT_EQ(ReadAsfStream(Write(dir, Asf({broken, FileProperties(3000, 100000)})), info), 0);
    EXPECT_EQ(info.durationMs, 0);
  }
  {
    // File Properties cut short of its 80-byte body are not read.
    Bytes cut = FileProperties(2000, 100000);
    cut.resize(24 + 60);
    // The size is made to agree with the 84 bytes left, so the object is well formed and only its
    // 60-byte body is too short.
    cut[16] = static_cast<std::uint8_t>(cut.size());
    TrackInfo info;
    ASSERT_EQ(ReadAsfStream(Write(dir, Asf({cut})), info), 0);
    EXPECT_EQ(info.durationMs, 0);
  }
}

TEST(AsfReaderTest, FilesNotStartingWithTheHeaderFail) {
  testing_support::TempDir dir;
  TrackInfo info;
  EXPECT_EQ(ReadAsfStream(FixturePath("no_such_file.wma"), info), -1);
  EXPECT_EQ(ReadAsfStream(FixturePath("flac_tagged.flac"), info), -1);
  Bytes shortHeader = Asf({});
  // One byte less than the fixed part of the Header object.
  shortHeader.resize(29);
  EXPECT_EQ(ReadAsfStream(Write(dir, shortHeader), info), -1);
  // A valid object, but not a Header, in first place.
  EXPECT_EQ(ReadAsfStream(Write(dir, FileProperties(1000, 1)), info), -1);
}

class AsfDamageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(AsfDamageTest, NeverCrashes) {
  // The results are indexed by the length the fixture was cut to.
  const std::vector<int> cut = fixtures::DamageSweep(ReadAsfStream, GetParam());
  for (std::size_t length = 0; length < 30; ++length) EXPECT_EQ(cut[length], -1) << length;
  // The 30 fixed bytes are enough for success, even when the objects they announce are all cut
  // off.
  EXPECT_EQ(cut[30], 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AsfDamageTest,
                         ::testing::Values("wma_tagged.wma", "asf_wmabase.wma", "asf_wmalsl_mult5.wma",
                                           "asf_wmapro_ext.wma", "asf_wmalsl_binary.wma"));

}  // namespace
}  // namespace metadata
