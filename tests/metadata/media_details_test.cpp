// From TrackInfo to the details columns: formatting, fallbacks, the artist
// rules, the reader table, and files that get only file-level values.
#include "metadata/media_details.h"

#include <gtest/gtest.h>

#include "metadata/tag_text.h"
#include "platform/fs.h"
#include "tests/metadata/reader_fixtures.h"
#include "tests/support/test_support.h"

namespace metadata {
namespace {

using namespace fixtures;
// Checks how track metadata turns into the columns of MediaDetails, starting from single helpers
// and ending at whole files. The first tests feed literal values to the formatting, title and
// artist functions, and Roles builds the TrackInfo records that the artist tests need.
// BuildMediaDetails is then run on a record filled by hand, which shows the same helpers' results
// side by side without a file. The last part goes through the reader table and ReadMediaDetails,
// using fixtures or files written into the test's directory. Most tests are tables of cases, so a
// new rule usually needs only a new row. kKorean is the language argument under which legacy
// artist bytes are read as Korean.
constexpr int kKorean = 3;

// Hours are neither padded nor wrapped at a day, while the other fields have fixed widths. 3723004
// ms is 1 h (3600000) + 2 min (120000) + 3 s (3000) + 4 ms, and 360000000 ms stays 100 hours. A
// negative length gives the same text as zero.
TEST(FormatDurationTest, Cases) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {{3723004, "1:02:03.004"}, {0, "0:00:00.000"},     {-5, "0:00:00.000"},
               {26122, "0:00:26.122"},   {62500, "0:01:02.500"}, {360000000, "100:00:00.000"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ms), c.text) << c.ms;
}

TEST(FormatYearDateTest, Cases) {
  // Year 0 stands for "no year" and must give no date at all. Any other year here is padded to
  // four digits and set to the first of January.
  EXPECT_EQ(FormatYearDate(0), std::nullopt);
  EXPECT_EQ(FormatYearDate(1999), "1999-01-01");
  EXPECT_EQ(FormatYearDate(5), "0005-01-01");
}

// The extension runs from the last dot, whatever its length, so "a.b.c.flac" keeps its inner dots
// and a 100-byte extension is dropped whole. A name without a dot is kept as it is. Plain names
// are cut at 128 bytes: 200 letters leave 128.
TEST(TitleFromFileNameTest, Cases) {
  const struct {
    std::string name, title;
  } cases[] = {
      {"song.mp3", "song"},
      {"no_extension", "no_extension"},
      {"a.b.c.flac", "a.b.c"},
      {"Rock &amp;amp; Roll.mp3", "Rock &amp;amp; Roll"},  // comes escaped, not escaped again
      {std::string(200, 'n') + ".mp3", std::string(128, 'n')},
      {std::string(100, 'n') + "." + std::string(100, 'e'), std::string(100, 'n')},
      {"\xED\x95\x9C.mp3", "\xED\x95\x9C"},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleFromFileName(c.name), c.title) << c.name;
}

TEST(TitleFromFileNameTest, LegacyBytesBecomeValidUtf8OfAtMost127Bytes) {
  // A run of E9 bytes is not valid UTF-8, so the name has to be converted, and the converted text
  // is longer than the 130 bytes given. The limit must hold after that growth.
  std::string title = TitleFromFileName(std::string(130, '\xE9') + ".mp3");
  EXPECT_LE(title.size(), 127u);
  EXPECT_GT(title.size(), 100u);
  // A two-byte UTF-8 character starts with the bits 110, which is 6 after the shift by 5. Finding
  // that at each even index shows that the text consists of two-byte characters and that none was
  // split on the way.
  for (std::size_t i = 0; i + 1 < title.size(); i += 2) EXPECT_EQ(static_cast<unsigned char>(title[i]) >> 5, 6u);
}

// Sets just the roles given and leaves the rest of the record at its defaults, so a case shows its
// whole input. If a role is listed twice, the later text wins.
TrackInfo Roles(std::initializer_list<std::pair<ArtistRole, std::string>> roles) {
  TrackInfo info;
  for (const auto& [role, text] : roles) info.artist(role) = text;
  return info;
}

TEST(ArtistRulesTest, Cases) {
  using R = ArtistRole;
  // These two lengths sit on either side of the limit at which a name counts as a list of artists.
  // At 49 bytes an Artist text stays in ARTIST and CREATOR becomes "Various Artists", whereas a
  // Band of that length puts "Various Artists" into ARTIST itself.
  const std::string a48(48, 'a'), a49(49, 'a');
  const struct {
    const char* what;
    TrackInfo info;
    std::string artist, creator;
  } cases[] = {
      {"no roles", Roles({}), "Unknown", "Unknown"},
      {"49 bytes is a list", Roles({{R::Artist, a49}}), a49, "Various Artists"},
      {"48 bytes without escapes leaves CREATOR to the composer", Roles({{R::Artist, a48}, {R::Composer, "Bach"}}), a48,
       "Bach"},
      {"48 bytes and no composer", Roles({{R::Artist, a48}}), a48, "Unknown"},
      {"escaped text fills both", Roles({{R::Artist, "Tom & Jerry"}}), "Tom &amp;amp; Jerry", "Tom &amp;amp; Jerry"},
      {"composer only", Roles({{R::Composer, "Bach & Sons"}}), "Bach &amp;amp; Sons", "Bach &amp;amp; Sons"},
      {"trimmed and unquoted", Roles({{R::Artist, "  \"Quoted\"  "}}), "Quoted", "Unknown"},
      {"track artist first", Roles({{R::TrackArtist, "Track"}, {R::Composer, "C"}}), "Track", "C"},
      {"band becomes ARTIST", Roles({{R::Artist, "Solo & Co"}, {R::Band, "The Band"}}), "The Band",
       "Solo &amp;amp; Co"},
      {"band with escapes", Roles({{R::Artist, "Solo"}, {R::Band, "A & B"}}), "A &amp;amp; B", "Unknown"},
      {"long band is a list", Roles({{R::Artist, "Solo"}, {R::Band, a49}}), "Various Artists", "Unknown"},
      {"blank band keeps rule A", Roles({{R::Artist, "Solo"}, {R::Band, "   "}}), "Solo", "Unknown"},
      {"album artist first: band not used", Roles({{R::AlbumArtist, "Album Artist"}, {R::Band, "The Band"}}),
       "Album Artist", "Unknown"},
      {"band first", Roles({{R::Band, "The Band"}, {R::Conductor, "Karajan"}}), "The Band", "Unknown"},
  };
  for (const auto& c : cases) {
    // One call decides both columns, and they depend on each other: when a band takes over ARTIST,
    // the former artist moves to CREATOR if escaping changed it ("Solo & Co"), but a plain "Solo"
    // leaves "Unknown" there.
    ArtistColumns columns = ApplyArtistRules(c.info, kKorean);
    EXPECT_EQ(columns.artist, c.artist) << c.what;
    EXPECT_EQ(columns.creator, c.creator) << c.what;
  }
}

TEST(ArtistRulesTest, LegacyArtistIsRecoded) {
  // In the Korean double-byte encoding C7 D1 and B1 DB are two characters. Each becomes three
  // bytes in UTF-8, so four bytes turn into six.
  ArtistColumns columns = ApplyArtistRules(Roles({{ArtistRole::Artist, "\xC7\xD1\xB1\xDB"}}), kKorean);
  EXPECT_EQ(columns.artist, "\xED\x95\x9C\xEA\xB8\x80");
}

// An Artist that is already set is kept. Otherwise it is made from Band and Conductor, joined by "
// - " only when both exist. A Composer alone does not fill it.
TEST(DeriveArtistTest, Cases) {
  using R = ArtistRole;
  const struct {
    TrackInfo info;
    std::string artist;
  } cases[] = {
      {Roles({{R::Band, "B"}, {R::Conductor, "C"}}), "B - C"},
      {Roles({{R::Band, "B"}}), "B"},
      {Roles({{R::Conductor, "C"}}), "C"},
      {Roles({{R::Artist, "A"}, {R::Band, "B"}}), "A"},
      {Roles({{R::Composer, "X"}}), ""},
  };
  // The case is copied because DeriveArtist writes its result into the record, and the table is
  // const.
  for (auto c : cases) {
    DeriveArtist(c.info);
    EXPECT_EQ(c.info.artist(R::Artist), c.artist);
  }
}

TEST(BuildMediaDetailsTest, ColumnsFromARecord) {
  TrackInfo info;
  info.path = "/music/a.mp3";
  // Larger than 4294967296, so the value survives only if no step narrows it to 32 bits.
  info.fileSize = 5000000000LL;
  info.modificationTime = 1700000000;
  info.title = std::string(200, 't');
  info.album = "Album <1>";
  info.comment = std::string(300, 'c');
  info.artist(ArtistRole::Artist) = "Artist";
  info.year = 1999;
  info.track = 3;
  info.disc = 1;
  info.durationMs = 3723004;
  info.bitrate = 320000;
  info.sampleRate = 48000;
  info.channels = 2;
  info.bitsPerSample = 24;
  info.pictures.Offer(PictureSource::Id3, PictureFormat::Jpeg, "image/jpeg", Bytes{1, 2, 3});
  MediaDetails d = BuildMediaDetails(info, "a.mp3", "audio/mpeg", kKorean);
  EXPECT_EQ(d.path, "/music/a.mp3");
  EXPECT_EQ(d.size, 5000000000ULL);
  EXPECT_EQ(d.bitsPerSample, 24);
  EXPECT_EQ(d.timestamp, 1700000000);
  // The record's title has 200 bytes and is cut to 127 here, one less than the 128 that
  // TitleFromFileName allows for plain names.
  EXPECT_EQ(d.title, std::string(127, 't'));
  EXPECT_EQ(d.album, "Album &amp;lt;1&amp;gt;");
  EXPECT_EQ(d.comment, std::string(300, 'c'));  // comments are not cut
  // A text that was never set gives an absent column, not an empty string.
  EXPECT_EQ(d.genre, std::nullopt);
  // The record has no AlbumArtist role, so this column shows the Artist text.
  EXPECT_EQ(d.albumArtist, "Artist");
  EXPECT_EQ(d.date, "1999-01-01");
  EXPECT_EQ(d.duration, "1:02:03.004");
  EXPECT_EQ(d.track, 3);
  EXPECT_EQ(d.disc, 1);
  EXPECT_EQ(d.bitrate, 320000);
  EXPECT_EQ(d.sampleRate, 48000);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.dlnaProfile, std::nullopt);
  EXPECT_EQ(d.mime, "audio/mpeg");
  EXPECT_EQ(d.picture, (Bytes{1, 2, 3}));
  EXPECT_EQ(d.pictureMime, "image/jpeg");
}

TEST(ReaderTableTest, ExtensionsInTestOrder) {
  const char* expected[] = {".mp3", ".m4a", ".mp4", ".aac", ".wma",  ".flac", ".flc", ".wav",
                            ".ogg", ".oga", ".ape", ".dsf", ".aiff", ".aif",  ".dff"};
  auto table = TrackReaderTable();
  // Must stop the test on a mismatch, since the loop below indexes the expected list by the
  // table's size.
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].extension, expected[i]);
}

// Extensions match in any letter case, and several can share one type, as .m4a, .mp4 and .aac do.
// Either reader pointer can be null: .wma and .ogg have only a stream reader, .flac and .wav only
// a tag reader, so code that uses an entry has to check each pointer before calling it.
TEST(ReaderTableTest, Lookup) {
  const struct {
    const char* path;
    const char *type, *mime;
    bool tagReader, streamReader;
  } cases[] = {
      {"/m/Song.MP3", "mp3", "audio/mpeg", true, true},   {"/m/a.m4a", "aac", "audio/mp4", true, true},
      {"/m/a.MP4", "aac", "audio/mp4", true, true},       {"/m/a.aac", "aac", "audio/mp4", true, true},
      {"/m/a.wma", "asf", "audio/x-ms-wma", false, true}, {"/m/a.Flac", "flc", "audio/x-flac", true, false},
      {"/m/a.flc", "flc", "audio/x-flac", true, false},   {"/m/a.wav", "wav", "audio/x-wav", true, false},
      {"/m/a.ogg", "ogg", "audio/ogg", false, true},      {"/m/a.oga", "ogg", "audio/ogg", false, true},
      {"/m/a.ApE", "ape", "audio/x-ape", true, true},     {"/m/a.dsf", "dsf", "audio/dsf", true, true},
      {"/m/a.aiff", "aiff", "audio/aiff", true, true},    {"/m/a.AIF", "aiff", "audio/aiff", true, true},
      {"/m/a.dff", "dff", "audio/dff", true, true},
  };
  for (const auto& c : cases) {
    const TrackReaderEntry* entry = FindTrackReader(c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->type, c.type) << c.path;
    EXPECT_EQ(entry->mime, c.mime) << c.path;
    EXPECT_EQ(entry->tagReader != nullptr, c.tagReader) << c.path;
    EXPECT_EQ(entry->streamReader != nullptr, c.streamReader) << c.path;
  }
  // Only the last extension counts, and it needs its dot: "/m/mp3" has none, and "a.mp3.bak" ends
  // in .bak.
  for (const char* path : {"/m/a.txt", "/m/mp3", "", "/m/a.mp3.bak", "/m/a.jpg"})
    EXPECT_EQ(FindTrackReader(path), nullptr) << path;
}

class FileLevelTest : public ReaderFileTest {};

// Real encoder output (see make_fixtures_mpeg_pcm.sh), read the whole way.
TEST_F(FileLevelTest, WavAndAiffFixtures) {
  // The PCM bitrates follow from the format: 44100 × 16 bits × 2 channels is 1411200, and 48000 ×
  // 24 × 1 is 1152000. Where a tag is absent, artist falls back to "Unknown" and track to 0, while
  // album, genre, comment and date stay empty.
  const struct {
    const char* file;
    const char* mime;
    const char* duration;
    int bitrate, sampleRate, channels;
    const char *title, *artist;
    std::optional<std::string> album, genre, comment, date;
    int track;
    bool picture;
  } cases[] = {
      // ffmpeg writes the track number as IPRT.
      {"pcm16_info.wav", "audio/x-wav", "0:00:00.100", 1411200, 44100, 2, "Wav Title", "Wav Artist", "Wav Album",
       "Jazz", "Wav comment", "2011-01-01", 5, false},
      // WAVE_FORMAT_EXTENSIBLE, 24-bit mono 48 kHz.
      {"pcm24_extensible.wav", "audio/x-wav", "0:00:00.050", 1152000, 48000, 1, "Extensible Title", "Unknown",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, false},
      {"tagged.aiff", "audio/aiff", "0:00:00.100", 1411200, 44100, 2, "Aiff Title", "Aiff Artist", "Aiff Album",
       "Rock &amp;amp; Roll", std::nullopt, "2020-01-01", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = ReadMediaDetails(FixturePath(c.file), c.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mime, c.mime);
    EXPECT_EQ(d->dlnaProfile, std::nullopt);
    EXPECT_EQ(d->duration, c.duration);
    EXPECT_EQ(d->bitrate, c.bitrate);
    EXPECT_EQ(d->sampleRate, c.sampleRate);
    EXPECT_EQ(d->channels, c.channels);
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->artist, c.artist);
    EXPECT_EQ(d->album, c.album);
    EXPECT_EQ(d->genre, c.genre);
    EXPECT_EQ(d->comment, c.comment);
    EXPECT_EQ(d->date, c.date);
    EXPECT_EQ(d->track, c.track);
    EXPECT_EQ(!d->picture.empty(), c.picture);
  }
}

// The stream values of real files of every format, read through the reader
// table as a scan reads them: the rate, channels and bit depth exactly, the
// duration within 1 % of how long the file plays. Lossy formats have no bit
// depth.
TEST(StreamPropertiesTest, EveryFormat) {
  const struct {
    const char* file;
    int sampleRate, channels, bits;
    std::int64_t durationMs;
  } cases[] = {
      {"flac_tagged.flac", 8000, 1, 16, 1000},
      {"flac_24_192.flac", 192000, 2, 24, 50},
      {"alac_tagged.m4a", 8000, 1, 16, 1000},
      {"alac_24_96.m4a", 96000, 2, 24, 100},
      {"alac_24_176.m4a", 176400, 1, 24, 50},
      {"pcm16_info.wav", 44100, 2, 16, 100},
      {"pcm24_extensible.wav", 48000, 1, 24, 50},
      {"float32.wav", 48000, 2, 32, 100},
      {"tagged.aiff", 44100, 2, 16, 100},
      {"aiff_24_96.aiff", 96000, 2, 24, 50},
      {"aifc_float.aif", 44100, 1, 32, 200},
      {"dsd64.dsf", 2822400, 2, 1, 10},
      {"dsd128.dsf", 5644800, 2, 1, 5},
      {"dsd128.dff", 5644800, 2, 1, 20},
      {"dst64.dff", 2822400, 5, 1, 200},
      {"ape_24_96.ape", 96000, 2, 24, 3125},
      {"ape_old_id3v1.ape", 44100, 2, 16, 2000},
      {"aac_tagged.m4a", 44100, 2, 0, 1000},
      {"ogg_tagged.ogg", 44100, 2, 0, 1000},
      {"wma_tagged.wma", 44100, 2, 0, 1021},  // the encoder pads the last packet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Stops at TrackInfo instead of building the details, because there the duration is still a
    // number and can be compared with a tolerance.
    const TrackInfo info = ReadThroughTable(FixturePath(c.file));
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bitsPerSample, c.bits);
    // Dividing by 100.0 keeps the fraction: 3125 ms allows 31.25 ms either way, while 50 ms allows
    // 0.5, which for whole milliseconds means an exact match.
    EXPECT_NEAR(static_cast<double>(info.durationMs), static_cast<double>(c.durationMs), c.durationMs / 100.0);
    EXPECT_GT(info.bitrate, 0);
  }
}

TEST_F(FileLevelTest, UnreadableApeAndDffGetFileLevelValuesOnly) {
  const struct {
    const char *name, *mime, *title;
  } cases[] = {{"Track One.APE", "audio/x-ape", "Track One"}, {"dsd.dff", "audio/dff", "dsd"}};
  for (const auto& c : cases) {
    std::string path = dir_.File(c.name);
    // The filler holds no readable header, so whatever appears below comes from the file itself,
    // its name or the defaults. The call still succeeds, with the duration as zero text and not as
    // an absent column.
    WriteBytes(path, Bytes(777, 0xAB));
    auto d = ReadMediaDetails(path, c.name);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->mime, c.mime);
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->size, 777u);
    EXPECT_GT(d->timestamp, 0);
    EXPECT_EQ(d->duration, "0:00:00.000");
    EXPECT_EQ(d->channels, 0);
    EXPECT_EQ(d->bitrate, 0);
    EXPECT_EQ(d->sampleRate, 0);
    EXPECT_EQ(d->dlnaProfile, std::nullopt);
    EXPECT_EQ(d->artist, "Unknown");
    EXPECT_EQ(d->creator, "Unknown");
    EXPECT_EQ(d->albumArtist, "Unknown");
    EXPECT_EQ(d->album, std::nullopt);
  }
}

TEST_F(FileLevelTest, RefusedFiles) {
  EXPECT_FALSE(ReadMediaDetails(dir_.File("missing.mp3"), "missing.mp3"));
  // This file exists, so its refusal comes from an extension that has no reader, unlike the
  // missing file above.
  WriteBytes(dir_.File("notes.txt"), Bytes(100, 'x'));
  EXPECT_FALSE(ReadMediaDetails(dir_.File("notes.txt"), "notes.txt"));
}

TEST_F(FileLevelTest, SizesBeyond4GiBAreKept) {
  const std::string path = dir_.File("long.dff");
  {
    std::optional<platform::File> file = platform::File::CreateForWriting(path.c_str(), 0600);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->SetSize(5000000000ULL));  // sparse: takes no disk space
  }
  auto d = ReadMediaDetails(path, "long.dff");
  ASSERT_TRUE(d);
  // A size kept in 32 bits would come back as 705032704, which is 5000000000 − 4294967296.
  EXPECT_EQ(d->size, 5000000000ULL);
}

}  // namespace
}  // namespace metadata
