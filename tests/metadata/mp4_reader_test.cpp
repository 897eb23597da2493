// Tests of the MP4 tag and stream readers: the fixtures' values, the AAC
// profile choice, numbered genres, covers, failures, and damaged files.
#include "metadata/mp4_reader.h"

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

enum class Picture { None, Jpeg, Png };

struct Mp4Case {
  const char* file;
  int tagResult;
  std::int64_t durationMs;
  int bitrate;
  int sampleRate;
  int channels;
  const char* profile;
  const char* title;
  const char* artist;
  const char* album;
  const char* genre;
  const char* composer;
  int track, disc, year;
  Picture picture;
};

const Mp4Case kMp4Cases[] = {
    // ffmpeg's AAC LC, 128 kbit/s: the esds average bitrate is 127902.
    {"aac_tagged.m4a", 0, 1000, 127902, 44100, 2, "AAC_ISO_320", "M4a Title", "M4a Artist", "M4a Album", "Blues",
     "M4a Composer", 4, 1, 1999, Picture::Jpeg},
    // ALAC: channels from its configuration, no profile. A stream of one
    // second or less takes the media data's rate: 6320 bytes in 1 s.
    {"alac_tagged.m4a", 0, 1000, 6320 * 8, 8000, 1, "", "Alac Title", "", "", "", "", 0, 0, 0, Picture::None},
    // 96 kHz does not fit the sample entry's 16-bit rate field: ALAC takes
    // it from its configuration atom, AAC from its frequency index. AAC
    // above 48 kHz gets no profile.
    {"alac_96k.m4a", 0, 100, 3596 * 8000 / 100, 96000, 2, "", "", "", "", "", "", 0, 0, 0, Picture::None},
    {"aac_96k.m4a", 0, 100, 244554, 96000, 2, "", "", "", "", "", "", 0, 0, 0, Picture::None},
    // Two covers, JPEG then PNG: the last wins. gnre 18 is "Rock"; trkn 200.
    {"mp4_aac_iso_320.m4a", 0, 10000, 256000, 44100, 2, "AAC_ISO_320", "Built Title", "Built Artist", "Built Album",
     "Rock", "", 200, 3, 2010, Picture::Png},
    // gnre 0 is no genre number: "Unknown".
    {"mp4_aac_iso.m4a", 0, 10000, 500000, 44100, 2, "AAC_ISO", "", "", "", "Unknown", "", 0, 0, 0, Picture::None},
    // Six channels at 500 kbit/s, duration from a 48 kHz time scale.
    {"mp4_aac_mult5.m4a", 0, 125000, 500000, 48000, 6, "AAC_MULT5_ISO", "", "Six Channels", "", "", "", 0, 0, 0,
     Picture::None},
    // HE-AAC (object type 5) gets no profile. An empty item list is found.
    {"mp4_he_aac.m4a", 0, 10000, 64000, 44100, 2, "", "", "", "", "", "", 0, 0, 0, Picture::None},
    // Built ALAC of 4.5 s at 44100 Hz: 4370 bytes over 4 whole seconds.
    {"mp4_alac.m4a", 0, 4500, 4370 * 8 / 4, 44100, 2, "", "", "", "", "", "Alac Composer", 0, 0, 0, Picture::None},
};

class Mp4FixtureTest : public ::testing::TestWithParam<Mp4Case> {};

TEST_P(Mp4FixtureTest, ReadsTagsAndStream) {
  const Mp4Case& c = GetParam();
  const std::string path = FixturePath(c.file);
  TrackInfo info;
  EXPECT_EQ(ReadMp4Tags(path, info), c.tagResult);
  ASSERT_EQ(ReadMp4Stream(path, info), 0);
  EXPECT_EQ(info.durationMs, c.durationMs);
  EXPECT_EQ(info.bitrate, c.bitrate);
  EXPECT_EQ(info.sampleRate, c.sampleRate);
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.dlnaProfile, c.profile);
  EXPECT_EQ(info.title, c.title);
  EXPECT_EQ(info.artist(ArtistRole::Artist), c.artist);
  EXPECT_EQ(info.album, c.album);
  EXPECT_EQ(info.genre, c.genre);
  EXPECT_EQ(info.artist(ArtistRole::Composer), c.composer);
  EXPECT_EQ(info.track, c.track);
  EXPECT_EQ(info.disc, c.disc);
  EXPECT_EQ(info.year, c.year);
  switch (c.picture) {
    case Picture::None: EXPECT_TRUE(AlbumArtBytes(info).empty()); break;
    case Picture::Jpeg:
      EXPECT_TRUE(fixtures::IsJpeg(AlbumArtBytes(info)));
      EXPECT_EQ(AlbumArtMime(info), "image/jpeg");
      break;
    case Picture::Png:
      EXPECT_TRUE(fixtures::IsPng(AlbumArtBytes(info)));
      EXPECT_EQ(AlbumArtMime(info), "image/png");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4FixtureTest, ::testing::ValuesIn(kMp4Cases));

TEST(Mp4ReaderTest, EncodedCommentIsRead) {
  TrackInfo info;
  ASSERT_EQ(ReadMp4Tags(FixturePath("aac_tagged.m4a"), info), 0);
  EXPECT_EQ(info.comment, "m4a comment");
}

// ---- Files built here ----------------------------------------------------

using fixtures::Bytes;
using fixtures::Concat;
constexpr auto PutBe32 = fixtures::AppendBe32;

Bytes Atom(const char* type, const Bytes& body) {
  Bytes out;
  PutBe32(out, static_cast<std::uint32_t>(8 + body.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Mvhd(std::uint8_t version, std::uint32_t scale, std::uint64_t duration) {
  Bytes body = {version, 0, 0, 0};
  if (version == 1) {
    body.insert(body.end(), 16, 0);
    PutBe32(body, scale);
    PutBe32(body, static_cast<std::uint32_t>(duration >> 32));
    PutBe32(body, static_cast<std::uint32_t>(duration));
  } else {
    body.insert(body.end(), 8, 0);
    PutBe32(body, scale);
    PutBe32(body, static_cast<std::uint32_t>(duration));
  }
  body.insert(body.end(), 80, 0);
  return Atom("mvhd", body);
}

Bytes Item(const char* type, std::uint32_t dataType, const Bytes& value) {
  Bytes data;
  PutBe32(data, dataType);
  PutBe32(data, 0);
  data.insert(data.end(), value.begin(), value.end());
  return Atom(type, Atom("data", data));
}

Bytes Ilst(std::initializer_list<Bytes> items) {
  const Bytes hdlr = Atom("hdlr", Bytes(25, 0));
  return Atom("moov", Atom("udta", Atom("meta", Concat({Bytes(4, 0), hdlr, Atom("ilst", Concat(items))}))));
}

std::string Write(const testing_support::TempDir& dir, const Bytes& bytes) {
  const std::string path = dir.File("built.m4a");
  fixtures::WriteBytes(path, bytes);
  return path;
}

// An ALAC track: a sample entry whose 16-bit rate field holds `entryRate`,
// with a configuration atom of the given rate, channels and bit depth.
Bytes AlacTrack(std::uint16_t entryRate, std::uint32_t configRate, std::uint8_t channels, std::uint8_t bits) {
  Bytes config(28, 0);
  config[9] = bits;
  config[13] = channels;
  for (int i = 0; i < 4; ++i) config[24 + i] = static_cast<std::uint8_t>(configRate >> (24 - 8 * i));
  Bytes fields(28, 0);
  fields[7] = 1;  // data reference index
  fields[17] = 2;
  fields[19] = 16;
  fields[24] = static_cast<std::uint8_t>(entryRate >> 8);
  fields[25] = static_cast<std::uint8_t>(entryRate);
  const Bytes entry = Atom("alac", Concat({fields, Atom("alac", config)}));
  const Bytes stsd = Atom("stsd", Concat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, entry}));
  return Atom("trak", Atom("mdia", Atom("minf", Atom("stbl", stsd))));
}

TEST(Mp4ReaderTest, AlacConfiguration) {
  testing_support::TempDir dir;
  const struct {
    const char* what;
    const char* fixture;  // or, when null, the built file
    Bytes built;
    int sampleRate, channels, bits;
  } cases[] = {
      {"16/8 mono", "alac_tagged.m4a", {}, 8000, 1, 16},
      {"24/96", "alac_24_96.m4a", {}, 96000, 2, 24},
      {"24/176.4 mono", "alac_24_176.m4a", {}, 176400, 1, 24},
      // The entry's field holds the low 16 bits of 192000; the configuration is right.
      {"192 kHz", nullptr, Atom("moov", Concat({Mvhd(0, 1000, 1000), AlacTrack(192000 & 0xFFFF, 192000, 6, 32)})),
       192000, 6, 32},
      {"configuration of zeros", nullptr, Atom("moov", Concat({Mvhd(0, 1000, 1000), AlacTrack(44100, 0, 0, 0)})), 44100,
       2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    ASSERT_EQ(ReadMp4Stream(c.fixture ? FixturePath(c.fixture) : Write(dir, c.built), info), 0);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bitsPerSample, c.bits);
    EXPECT_EQ(info.dlnaProfile, "");
  }
}

TEST(Mp4ReaderTest, MovieHeaderDurations) {
  struct Case {
    std::uint8_t version;
    std::uint32_t scale;
    std::uint64_t duration;
    std::int64_t durationMs;
  };
  const Case cases[] = {
      {0, 1000, 61234, 61234},
      {0, 44100, 44100 * 3, 3000},
      {0, 600, 900, 1500},
      {0, 1, 7200, 7200000},                        // seconds: no 32-bit overflow
      {0, 0, 5000, 0},                              // no time scale: no duration
      {1, 48000, 48000ull * 3600 * 30, 108000000},  // 64-bit layout, 30 hours
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    TrackInfo info;
    ASSERT_EQ(ReadMp4Stream(Write(dir, Atom("moov", Mvhd(c.version, c.scale, c.duration))), info), 0);
    EXPECT_EQ(info.durationMs, c.durationMs) << c.scale << " " << c.duration;
    EXPECT_EQ(info.channels, 2);
    EXPECT_TRUE(info.dlnaProfile.empty());
  }
}

// A descriptor with a one-byte length, or with the four-byte form.
Bytes Descriptor(std::uint8_t tag, const Bytes& body, bool longLength) {
  Bytes out = {tag};
  const auto n = static_cast<std::uint32_t>(body.size());
  if (longLength) {
    out.insert(out.end(), {static_cast<std::uint8_t>(0x80 | ((n >> 21) & 0x7F)),
                           static_cast<std::uint8_t>(0x80 | ((n >> 14) & 0x7F)),
                           static_cast<std::uint8_t>(0x80 | ((n >> 7) & 0x7F))});
  }
  out.push_back(static_cast<std::uint8_t>(n & 0x7F));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct EsdsForm {
  std::uint8_t esFlags = 0;
  bool longLengths = false;
  std::uint8_t configTag = 4;
  std::uint8_t objectType = 2;
  std::uint8_t frequencyIndex = 4;  // 44100
  std::uint8_t channelConfig = 2;
  std::uint32_t averageBitrate = 256000;
};

// A file with a movie header of 10 s and one mp4a entry (rate field 44100
// unless the frequency index says 96 kHz, when it is 0, as encoders write).
Bytes AacFile(const EsdsForm& f) {
  Bytes es = {0, 1, f.esFlags};
  if (f.esFlags & 0x80) es.insert(es.end(), {0, 2});  // depends-on ES ID
  if (f.esFlags & 0x40) es.insert(es.end(), {3, 'u', 'r', 'l'});
  if (f.esFlags & 0x20) es.insert(es.end(), {0, 3});  // OCR ES ID
  const Bytes asc = {static_cast<std::uint8_t>((f.objectType << 3) | (f.frequencyIndex >> 1)),
                     static_cast<std::uint8_t>(((f.frequencyIndex & 1) << 7) | (f.channelConfig << 3))};
  Bytes config = {0x40, 0x15, 0, 0, 0};
  PutBe32(config, f.averageBitrate + 1000);  // maximum
  PutBe32(config, f.averageBitrate);
  const Bytes specific = Descriptor(5, asc, f.longLengths);
  config.insert(config.end(), specific.begin(), specific.end());
  const Bytes decoder = Descriptor(f.configTag, config, f.longLengths);
  es.insert(es.end(), decoder.begin(), decoder.end());
  const Bytes esds = Atom("esds", Concat({Bytes(4, 0), Descriptor(3, es, f.longLengths)}));

  Bytes entry(6, 0);
  entry.insert(entry.end(), {0, 1});
  entry.insert(entry.end(), 8, 0);
  entry.insert(entry.end(), {0, 2, 0, 16, 0, 0, 0, 0});
  PutBe32(entry, f.frequencyIndex == 0 ? 0 : 44100u << 16);
  const Bytes stsd = Atom("stsd", Concat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, Atom("mp4a", Concat({entry, esds}))}));
  const Bytes trak = Atom("trak", Atom("mdia", Atom("minf", Atom("stbl", stsd))));
  return Atom("moov", Concat({Mvhd(0, 1000, 10000), trak}));
}

TEST(Mp4ReaderTest, EsdsDescriptorForms) {
  struct Case {
    const char* name;
    EsdsForm form;
    int bitrate;
    int channels;
    int sampleRate;
    const char* profile;
  };
  const Case cases[] = {
      {"one-byte lengths", {}, 256000, 2, 44100, "AAC_ISO_320"},
      {"four-byte lengths", {.longLengths = true}, 256000, 2, 44100, "AAC_ISO_320"},
      {"optional ES fields", {.esFlags = 0xE0, .longLengths = true}, 256000, 2, 44100, "AAC_ISO_320"},
      {"ER AAC LC", {.objectType = 17, .averageBitrate = 400000}, 400000, 2, 44100, "AAC_ISO"},
      {"mono", {.channelConfig = 1, .averageBitrate = 96000}, 96000, 1, 44100, "AAC_ISO_320"},
      {"5.1 above the limit", {.channelConfig = 6, .averageBitrate = 1440001}, 1440001, 6, 44100, ""},
      {"7.1", {.channelConfig = 7}, 256000, 8, 44100, ""},
      {"96 kHz", {.frequencyIndex = 0}, 256000, 2, 96000, ""},
      // No decoder config: no object type (no profile), no average bitrate
      // (the file's size over 10 s), channels stay 2.
      {"wrong tag", {.configTag = 9, .channelConfig = 1}, -1, 2, 44100, ""},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    const Bytes bytes = AacFile(c.form);
    TrackInfo info;
    ASSERT_EQ(ReadMp4Stream(Write(dir, bytes), info), 0) << c.name;
    EXPECT_EQ(info.bitrate, c.bitrate < 0 ? static_cast<int>(bytes.size() * 8 / 10) : c.bitrate) << c.name;
    EXPECT_EQ(info.channels, c.channels) << c.name;
    EXPECT_EQ(info.sampleRate, c.sampleRate) << c.name;
    EXPECT_EQ(info.dlnaProfile, c.profile) << c.name;
    EXPECT_EQ(info.durationMs, 10000) << c.name;
  }
}

TEST(Mp4ReaderTest, CutMovieHeaderFailsTheStream) {
  testing_support::TempDir dir;
  Bytes bytes = Atom("moov", Mvhd(0, 1000, 5000));
  bytes.resize(8 + 8 + 10);  // moov and mvhd headers, then 10 bytes of the times
  TrackInfo info;
  EXPECT_EQ(ReadMp4Stream(Write(dir, bytes), info), -1);
}

TEST(Mp4ReaderTest, ItemValues) {
  struct Case {
    const char* name;
    Bytes item;
    const char* genre;
    int track;
    int disc;
    int year;
  };
  const Case cases[] = {
      {"gnre 18", Item("gnre", 0, {0, 18}), "Rock", 0, 0, 0},
      {"gnre 1", Item("gnre", 0, {0, 1}), "Blues", 0, 0, 0},
      {"gnre 0", Item("gnre", 0, {0, 0}), "Unknown", 0, 0, 0},
      {"gnre 200", Item("gnre", 0, {0, 200}), "Unknown", 0, 0, 0},
      {"trkn without count", Item("trkn", 0, {0, 0, 0, 9}), "", 9, 0, 0},
      {"trkn value missing", Item("trkn", 0, {}), "", 0, 0, 0},
      {"disk large", Item("disk", 0, {0, 0, 0xFF, 0xFE, 0, 0}), "", 0, 65534, 0},
      {"day full date",
       Item("\xA9"
            "day",
            1, {'1', '9', '8', '4', '-', '0', '1'}),
       "", 0, 0, 1984},
      {"genre text",
       Item("\xA9"
            "gen",
            1, {'F', 'o', 'l', 'k'}),
       "Folk", 0, 0, 0},
      {"empty text",
       Item("\xA9"
            "gen",
            1, {}),
       "", 0, 0, 0},
      {"empty year",
       Item("\xA9"
            "day",
            1, {}),
       "", 0, 0, 0},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    TrackInfo info;
    ASSERT_EQ(ReadMp4Tags(Write(dir, Ilst({c.item})), info), 0) << c.name;
    EXPECT_EQ(info.genre, c.genre) << c.name;
    EXPECT_EQ(info.track, c.track) << c.name;
    EXPECT_EQ(info.disc, c.disc) << c.name;
    EXPECT_EQ(info.year, c.year) << c.name;
  }
}

TEST(Mp4ReaderTest, ItemListWalkStopsAtBadSizes) {
  testing_support::TempDir dir;
  const Bytes title = Item("\xA9nam", 1, {'O', 'k'});
  // A child that claims more than the item list holds ends the walk; the
  // items before it are kept and the ones after it are not read.
  Bytes oversized = Item(
      "\xA9"
      "alb",
      1, {'N', 'o'});
  oversized[3] = 0xF0;
  const Bytes after = Item(
      "\xA9"
      "ART",
      1, {'N', 'o'});
  TrackInfo info;
  ASSERT_EQ(ReadMp4Tags(Write(dir, Ilst({title, oversized, after})), info), 0);
  EXPECT_EQ(info.title, "Ok");
  EXPECT_TRUE(info.album.empty());
  EXPECT_TRUE(info.artist(ArtistRole::Artist).empty());

  // A child smaller than its header ends it as well.
  Bytes tiny = title;
  tiny[3] = 4;
  TrackInfo info2;
  ASSERT_EQ(ReadMp4Tags(Write(dir, Ilst({tiny, after})), info2), 0);
  EXPECT_TRUE(info2.title.empty());
  EXPECT_TRUE(info2.artist(ArtistRole::Artist).empty());
}

TEST(Mp4ReaderTest, CoverKeepsTheLastAndItsFormat) {
  testing_support::TempDir dir;
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  const Bytes other = {'G', 'I', 'F', '8', '9', 'a'};
  TrackInfo info;
  ASSERT_EQ(ReadMp4Tags(Write(dir, Ilst({Item("covr", 14, other), Item("covr", 13, jpeg)})), info), 0);
  EXPECT_EQ(AlbumArtBytes(info), jpeg);
  EXPECT_EQ(AlbumArtMime(info), "image/jpeg");
  // Unknown bytes take their format from the data type: 14 is PNG.
  TrackInfo info2;
  ASSERT_EQ(ReadMp4Tags(Write(dir, Ilst({Item("covr", 14, other)})), info2), 0);
  EXPECT_EQ(AlbumArtBytes(info2), other);
  EXPECT_EQ(AlbumArtMime(info2), "image/png");
  // An empty cover keeps no picture.
  TrackInfo info3;
  ASSERT_EQ(ReadMp4Tags(Write(dir, Ilst({Item("covr", 13, {})})), info3), 0);
  EXPECT_TRUE(AlbumArtBytes(info3).empty());
}

TEST(Mp4ReaderTest, FilesWithoutTheAtomsFail) {
  testing_support::TempDir dir;
  TrackInfo info;
  EXPECT_EQ(ReadMp4Tags(FixturePath("no_such_file.m4a"), info), -1);
  EXPECT_EQ(ReadMp4Stream(FixturePath("no_such_file.m4a"), info), -1);
  EXPECT_EQ(ReadMp4Tags(FixturePath("ogg_tagged.ogg"), info), -1);
  EXPECT_EQ(ReadMp4Tags(Write(dir, Atom("moov", Mvhd(0, 1000, 1000))), info), -1);
  // An ilst outside moov:udta:meta is not the item list.
  EXPECT_EQ(ReadMp4Tags(Write(dir, Atom("moov", Atom("ilst", Item("\xA9nam", 1, {'x'})))), info), -1);
  EXPECT_TRUE(info.title.empty());
}

class Mp4DamageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(Mp4DamageTest, NeverCrashes) {
  const std::vector<int> tagCut = fixtures::DamageSweep(ReadMp4Tags, GetParam());
  EXPECT_EQ(tagCut[0], -1);
  const std::vector<int> streamCut = fixtures::DamageSweep(ReadMp4Stream, GetParam());
  EXPECT_EQ(streamCut[0], 0);  // no movie header is not a failure of the stream
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4DamageTest,
                         ::testing::Values("aac_tagged.m4a", "alac_96k.m4a", "mp4_aac_iso_320.m4a", "mp4_aac_mult5.m4a",
                                           "mp4_alac.m4a", "alac_24_96.m4a", "alac_24_176.m4a", "png_cover.m4a"));

}  // namespace
}  // namespace metadata
