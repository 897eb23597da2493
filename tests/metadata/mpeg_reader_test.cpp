// MP3 files: frame header decoding, the stream reader's duration and bitrate
// rules, and the ID3 frame mapping, on real encoder output and on files
// built byte by byte.
#include "metadata/mpeg_reader.h"

#include <gtest/gtest.h>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"
#include "metadata/media_details.h"
#include "metadata/tag_text.h"
#include "tests/metadata/reader_fixtures.h"
#include "tests/support/test_support.h"

namespace metadata {
namespace {

using namespace fixtures;

TEST(DecodeMpegHeaderTest, ValidHeaders) {
  const struct {
    std::array<std::uint8_t, 4> bytes;
    int layer;
    MpegVersion version;
    int bitrate, sampleRate;
    bool stereo;
    int samplesPerFrame, sideInfo, frameLength;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x40}, 3, MpegVersion::Mpeg1, 128, 44100, true, 1152, 32, 417},
      {{0xFF, 0xFB, 0x92, 0x40}, 3, MpegVersion::Mpeg1, 128, 44100, true, 1152, 32, 418},   // padded
      {{0xFF, 0xFB, 0x90, 0xC0}, 3, MpegVersion::Mpeg1, 128, 44100, false, 1152, 17, 417},  // single channel
      {{0xFF, 0xFB, 0x94, 0x00}, 3, MpegVersion::Mpeg1, 128, 48000, true, 1152, 32, 384},
      {{0xFF, 0xF3, 0x40, 0xC4}, 3, MpegVersion::Mpeg2, 32, 22050, false, 576, 9, 104},
      {{0xFF, 0xF3, 0x90, 0x00}, 3, MpegVersion::Mpeg2, 80, 22050, true, 576, 17, 261},
      {{0xFF, 0xFD, 0x90, 0x00}, 2, MpegVersion::Mpeg1, 160, 44100, true, 1152, 32, 522},
      {{0xFF, 0xFF, 0x90, 0x00}, 1, MpegVersion::Mpeg1, 288, 44100, true, 384, 32, 312},
  };
  for (const auto& c : cases) {
    MpegHeader h;
    ASSERT_EQ(DecodeMpegHeader(c.bytes, h), 0) << std::hex << int(c.bytes[1]) << int(c.bytes[2]);
    EXPECT_EQ(h.layer, c.layer);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.bitrate, c.bitrate);
    EXPECT_EQ(h.sampleRate, c.sampleRate);
    EXPECT_EQ(h.stereo, c.stereo);
    EXPECT_EQ(h.samplesPerFrame, c.samplesPerFrame);
    EXPECT_EQ(h.sideInfoSize, c.sideInfo);
    EXPECT_EQ(h.frameLength, c.frameLength);
  }
}

// Each row changes one byte of the valid header FF FB 90 40 from the test above, so a failure
// points at the check for that byte alone.
TEST(DecodeMpegHeaderTest, InvalidHeaders) {
  const std::array<std::uint8_t, 4> cases[] = {
      {0xFE, 0xFB, 0x90, 0x40},  // no sync byte
      {0xFF, 0xDB, 0x90, 0x40},  // second byte below 0xE0
      {0xFF, 0xE3, 0x90, 0x40},  // MPEG-2.5
      {0xFF, 0xEB, 0x90, 0x40},  // reserved version
      {0xFF, 0xF9, 0x90, 0x40},  // layer bits 0
      {0xFF, 0xFB, 0x00, 0x40},  // free-format bitrate
      {0xFF, 0xFB, 0xF0, 0x40},  // bad bitrate
      {0xFF, 0xFB, 0x9C, 0x40},  // reserved sample rate
  };
  for (const auto& bytes : cases) {
    MpegHeader h;
    EXPECT_EQ(DecodeMpegHeader(bytes, h), -1) << std::hex << int(bytes[0]) << int(bytes[1]) << int(bytes[2]);
  }
}

// Builds test files in memory and reads them back through ReadMediaDetails, the same entry point
// the fixture test uses. The name passed to Details matters: without a usable title in the tag,
// the file name minus its extension becomes the title.
class Mp3Test : public ReaderFileTest {
 protected:
  // Writes `bytes` as `name` and reads its details.
  std::optional<MediaDetails> Details(const std::string& name, const Bytes& bytes) {
    return ReadMediaDetails(Write(name, bytes), name);
  }
};

// Real encoder output (see make_fixtures_mpeg_pcm.sh).
TEST_F(Mp3Test, Fixtures) {
  // An absent tag shows up in two ways: artist, creator and album artist fall back to "Unknown",
  // while album, genre and date stay nullopt. A missing track or disc number is 0, and a missing
  // title becomes the file name without its extension.
  const struct {
    const char* file;
    const char* duration;
    int bitrate, sampleRate, channels;
    const char *title, *artist, *creator, *albumArtist;
    std::optional<std::string> album, genre, date;
    int track, disc;
    bool picture;
  } cases[] = {
      {"cbr_128_tagged.mp3", "0:00:02.037", 128000, 44100, 2, "Cbr Title", "Cbr Artist", "Unknown", "Cbr Artist",
       "Cbr Album", "Rock", "2004-01-01", 3, 2, true},
      {"vbr_xing.mp3", "0:00:02.037", 64000, 44100, 2, "Vbr Title", "Vbr Band", "Unknown", "Vbr Artist", std::nullopt,
       "Rock", "1999-01-01", 7, 0, false},
      {"mpeg2_mono_untagged.mp3", "0:00:02.063", 32000, 22050, 1, "mpeg2_mono_untagged", "Unknown", "Unknown",
       "Unknown", std::nullopt, std::nullopt, std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = ReadMediaDetails(FixturePath(c.file), c.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mime, "audio/mpeg");
    EXPECT_EQ(d->dlnaProfile, "MP3");
    EXPECT_EQ(d->duration, c.duration);
    EXPECT_EQ(d->bitrate, c.bitrate);
    EXPECT_EQ(d->sampleRate, c.sampleRate);
    EXPECT_EQ(d->channels, c.channels);
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->artist, c.artist);
    EXPECT_EQ(d->creator, c.creator);
    EXPECT_EQ(d->albumArtist, c.albumArtist);
    EXPECT_EQ(d->album, c.album);
    EXPECT_EQ(d->genre, c.genre);
    EXPECT_EQ(d->date, c.date);
    EXPECT_EQ(d->comment, std::nullopt);  // ffmpeg writes its comment as TXXX, which is not read
    EXPECT_EQ(d->track, c.track);
    EXPECT_EQ(d->disc, c.disc);
    EXPECT_EQ(!d->picture.empty(), c.picture);
    if (c.picture) {
      EXPECT_EQ(d->pictureMime, "image/jpeg");
      // FF D8 is the JPEG start marker, so these two bytes show that the picture begins at the
      // image data and not at the frame's MIME type or description.
      EXPECT_EQ(d->picture[0], 0xFF);
      EXPECT_EQ(d->picture[1], 0xD8);
    }
    // The reported size is that of the whole file, tags included, not just of the audio.
    EXPECT_EQ(d->size, ReadBytes(FixturePath(c.file)).size());
  }
}

TEST_F(Mp3Test, XingOrInfoFrameCountGivesDuration) {
  // Five 417-byte frames follow the header frame: 2085 bytes at 128 kbit/s
  // make 130 ms when no frame count is read.
  const struct {
    const char* id;
    const char* duration;
  } cases[] = {
      {"Xing", "0:00:26.122"},  // 1000 x 1152 / 44100 s
      {"Info", "0:00:26.122"},  // the same header as constant-bitrate encoders write it
      {"XING", "0:00:26.122"}, {"info", "0:00:26.122"}, {"Infx", "0:00:00.130"}, {"Xin", "0:00:00.130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes file = Id3v2Builder().Text("TIT2", "Counted").Build();
    std::string id(c.id);
    // The three-letter "Xin" gets a NUL as its fourth byte, so that case still passes a full
    // four-byte identifier and differs from "Xing" only in its last byte.
    id.resize(4, '\0');
    Append(file, MpegWithXing(1000, 4, id));
    auto d = Details("xing.mp3", file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->duration, c.duration);
    EXPECT_EQ(d->bitrate, 128000);
    EXPECT_EQ(d->channels, 2);
  }
}

TEST_F(Mp3Test, InfoHeaderWithoutFrameCountFlagIsNotCounted) {
  Bytes file = MpegWithXing(1000, 4, "Info");
  // With no tag in front, the header frame starts at offset 0: 4 header bytes, 32 bytes of stereo
  // side information and 4 identifier bytes put the big-endian flags word at 40, and its lowest
  // byte at 43. Bit 0 of that byte announces the frame count, and 0x0E leaves it clear. The count
  // of 1000 is still in the file but must be ignored.
  file[4 + 32 + 7] = 0x0E;  // bytes, TOC and quality, but no frame count
  auto d = Details("noflag.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->duration, "0:00:00.130");
}

TEST_F(Mp3Test, MonoXingHeaderFollowsTheShorterSideInformation) {
  // MPEG-1 single channel: 17 bytes of side information before "Xing".
  Bytes file = MpegFrames(5);
  // Channel mode bits 11 in the fourth byte mean single channel. Every frame is changed, so the
  // stream stays consistent wherever the reader looks. The mode does not affect the frame length,
  // so the step from header to header stays the same.
  for (std::size_t at = 0; at < file.size(); at += kMpeg1L3FrameLength) file[at + 3] = 0xC0;
  // Identifier, flags word 1 (only the frame count present), then the count 0x03E8 = 1000. It goes
  // to offset 21; a reader that assumed the 32 bytes of stereo side information would look at 36
  // and miss it.
  const std::uint8_t xing[12] = {'X', 'i', 'n', 'g', 0, 0, 0, 1, 0, 0, 0x03, 0xE8};
  std::copy(std::begin(xing), std::end(xing), file.begin() + 4 + 17);
  auto d = Details("mono.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channels, 1);
  EXPECT_EQ(d->duration, "0:00:26.122");
}

TEST_F(Mp3Test, CbrDurationFromSampledBitrate) {
  // 1000000 / 417 is 2398, and one more frame makes 1,000,383 bytes. The resize then only trims
  // the last frame, giving a round size without zero padding: 8,000,000 bits / 128,000 = 62.5 s.
  Bytes file = MpegFrames(1000000 / kMpeg1L3FrameLength + 1);
  file.resize(1000000);
  auto d = Details("cbr.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->duration, "0:01:02.500");  // 1,000,000 bytes at 128 kbit/s
  EXPECT_EQ(d->bitrate, 128000);
}

// The two headers differ only in the bitrate bits, yet their frames are 1044 and 208 bytes long.
// The expected value is a mean per frame, (1600 + 320) / 10 = 192 kbit/s, not one weighted by
// frame size.
TEST_F(Mp3Test, SampledBitrateIsTheMeanOfTenFrames) {
  // 128 kbit/s frames, then from the middle on 5 frames at 320 and 5 at 64.
  Bytes file = MpegFrames(60);
  const std::size_t middle = file.size();
  const std::uint8_t fast[4] = {0xFF, 0xFB, 0xE0, 0x40}, slow[4] = {0xFF, 0xFB, 0x50, 0x40};
  for (int i = 0; i < 10; ++i) {
    const std::uint8_t* h = i < 5 ? fast : slow;
    MpegHeader decoded;
    ASSERT_EQ(DecodeMpegHeader({h[0], h[1], h[2], h[3]}, decoded), 0);
    std::size_t start = file.size();
    file.insert(file.end(), h, h + 4);
    // The frame is filled to its decoded length so that the next header sits exactly where a
    // reader stepping from frame to frame expects it.
    file.resize(start + decoded.frameLength, 0);
  }
  // Pad so the middle of the file is the start of the mixed run.
  file.resize(2 * middle, 0);
  auto d = Details("mixed.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bitrate, (5 * 320 + 5 * 64) / 10 * 1000);
}

// TLEN holds milliseconds: 123456 is 2 min 3.456 s. The stream carries a frame count of 1000 as a
// rival source, which would make about 26 s.
TEST_F(Mp3Test, LengthFrameWinsOverComputedDuration) {
  Bytes file = Id3v2Builder().Text("TLEN", "123456").Build();
  Append(file, MpegWithXing(1000, 4));
  auto d = Details("tlen.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->duration, "0:02:03.456");
}

TEST_F(Mp3Test, TaglessFileGetsFileNameAndFallbacks) {
  auto d = Details("My Song.mp3", MpegFrames(10));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "My Song");
  EXPECT_EQ(d->artist, "Unknown");
  EXPECT_EQ(d->creator, "Unknown");
  EXPECT_EQ(d->albumArtist, "Unknown");
  EXPECT_EQ(d->album, std::nullopt);
  EXPECT_EQ(d->genre, std::nullopt);
  EXPECT_EQ(d->comment, std::nullopt);
  EXPECT_EQ(d->date, std::nullopt);
  EXPECT_EQ(d->dlnaProfile, "MP3");
}

TEST_F(Mp3Test, ShortFileIsRefusedAndFrameLessFileKeepsTags) {
  EXPECT_FALSE(Details("short.mp3", Bytes(1023, 0)));
  Bytes noFrames = Id3v2Builder().Text("TIT2", "Only Tags").Build();
  // Growing to 4000 bytes keeps the file clear of the refusal tested above. The added zeros cannot
  // form a frame header, which needs 0xFF as its first byte, so only the tag yields anything.
  noFrames.resize(4000, 0);
  auto d = Details("noframes.mp3", noFrames);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Only Tags");
  EXPECT_EQ(d->dlnaProfile, std::nullopt);
  EXPECT_EQ(d->bitrate, 0);
  EXPECT_EQ(d->duration, "0:00:00.000");
}

TEST_F(Mp3Test, WrongTagSizeFallsBackToSearchFromTheStart) {
  Bytes tag = Id3v2Builder().Text("TIT2", "Sized").Build();
  Bytes file = tag;
  Append(file, MpegFrames(10));
  // Claim 700 more tag bytes than there are: the search lands mid-frame.
  const std::uint32_t claimed = static_cast<std::uint32_t>(tag.size() - 10 + 700);
  // ID3v2 sizes are synchsafe: four bytes of seven bits each, highest first, with the top bit
  // clear. A size of 700 is 5 x 128 + 60, stored as 00 00 05 3C.
  for (int i = 0; i < 4; ++i) file[6 + i] = static_cast<std::uint8_t>((claimed >> (21 - 7 * i)) & 0x7F);
  auto d = Details("sized.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dlnaProfile, "MP3");
  EXPECT_EQ(d->bitrate, 128000);
  EXPECT_EQ(d->channels, 2);
}

TEST_F(Mp3Test, TagFooterIsSkipped) {
  // A picture whose bytes look like a mono frame header, in a tag with a footer.
  Bytes lookalike = JpegBytes();
  Append(lookalike, Bytes{0xFF, 0xFB, 0x90, 0xC0});
  lookalike.resize(600, 0);
  Bytes tag = Id3v2Builder().Picture("image/jpeg", lookalike).Build();
  // Flag 0x10 announces a footer. It has to be set before the footer is built below, because the
  // footer repeats the header's version, flags and size bytes after the reversed identifier "3DI".
  // The size field does not count these 10 extra bytes.
  tag[5] |= 0x10;
  Bytes file = tag;
  Append(file, "3DI");
  file.insert(file.end(), tag.begin() + 3, tag.begin() + 10);
  Append(file, MpegFrames(10));
  auto d = Details("footer.mp3", file);
  ASSERT_TRUE(d);
  // The header inside the picture is mono and the real frames are stereo, so a count of 1 would
  // mean that the search had started inside the tag.
  EXPECT_EQ(d->channels, 2);
  EXPECT_EQ(d->picture, lookalike);
}

TEST_F(Mp3Test, FirstJpegPictureIsKeptElseTheFirstPng) {
  Bytes jpeg = JpegBytes(), other = JpegBytes();
  // One extra byte makes the second picture differ from the first, so the comparison tells which
  // of two pictures of the same type was kept.
  other.push_back(0x42);
  const struct {
    const char* what;
    Id3v2Builder tag;
    Bytes expected;
  } cases[] = {
      {"PNG then JPEG", Id3v2Builder().Picture("image/png", PngBytes()).Picture("image/jpeg", jpeg), jpeg},
      {"only PNG", Id3v2Builder().Picture("image/png", PngBytes()), PngBytes()},
      {"first PNG", Id3v2Builder().Picture("image/png", PngBytes()).Picture("image/png", other), PngBytes()},
      {"image/jpg", Id3v2Builder().Picture("image/jpg", jpeg), jpeg},
      {"jpeg", Id3v2Builder().Picture("jpeg", jpeg), jpeg},
      {"MIME case matters", Id3v2Builder().Picture("IMAGE/JPEG", jpeg), {}},
      {"empty data skipped", Id3v2Builder().Picture("image/jpeg", {}).Picture("image/jpeg", jpeg), jpeg},
      {"first JPEG wins", Id3v2Builder().Picture("image/jpeg", jpeg).Picture("image/jpeg", other), jpeg},
  };
  for (const auto& c : cases) {
    Bytes file = c.tag.Build();
    Append(file, MpegFrames(4));
    auto d = Details("pic.mp3", file);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->picture, c.expected) << c.what;
  }
}

TEST_F(Mp3Test, TextFrameMapping) {
  const struct {
    const char* frame;
    // A string_view keeps a text of one NUL byte apart from an empty text. The two cases expect
    // different genres: "Unknown" for one empty string, none for no string at all.
    std::string_view text;
    std::optional<std::string> genre;
    int track, disc;
    std::optional<std::string> date;
  } cases[] = {
      {"TCON", "(17)", "Rock", 0, 0, std::nullopt},
      {"TCON", "17", "Rock", 0, 0, std::nullopt},
      {"TCON", "255", "Unknown", 0, 0, std::nullopt},
      {"TCON", std::string_view("\0", 1), "Unknown", 0, 0, std::nullopt},  // one empty string
      {"TCON", "", std::nullopt, 0, 0, std::nullopt},                      // no string at all
      {"TCON", "Rock", "Rock", 0, 0, std::nullopt},
      {"TCON", "(999999999999)", "Unknown", 0, 0, std::nullopt},
      {"TCON", "Rock & Roll", "Rock &amp;amp; Roll", 0, 0, std::nullopt},
      {"TCON", "(78)", "Rock &amp;amp; Roll", 0, 0, std::nullopt},
      {"TRCK", "3/12", std::nullopt, 3, 0, std::nullopt},
      {"TRCK", "07", std::nullopt, 7, 0, std::nullopt},
      {"TRCK", "x", std::nullopt, 0, 0, std::nullopt},
      {"TPOS", "2/3", std::nullopt, 0, 2, std::nullopt},
      {"TDRC", "2004-05-06", std::nullopt, 0, 0, "2004-01-01"},
      {"TDRC", "0", std::nullopt, 0, 0, std::nullopt},
  };
  // Each file carries a single text frame, so the fields it does not concern must keep their
  // defaults. Dates keep only the year, as 2004-05-06 becomes 2004-01-01, and an ampersand in a
  // genre comes out escaped twice, whether it was written as text or came from a genre number.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + " " + std::string(c.text));
    Bytes file = Id3v2Builder().Text(c.frame, c.text).Build();
    Append(file, MpegFrames(4));
    auto d = Details("t.mp3", file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->genre, c.genre);
    EXPECT_EQ(d->track, c.track);
    EXPECT_EQ(d->disc, c.disc);
    EXPECT_EQ(d->date, c.date);
  }
}

TEST_F(Mp3Test, ArtistRolesFromFrames) {
  Bytes file = Id3v2Builder()
                   .Text("TPE2", "The Band")
                   .Text("TPE3", "Conductor")
                   .Text("TCOM", "Composer")
                   .Text("TIT2", "First")
                   .Text("TIT2", "Second")
                   .Build();
  Append(file, MpegFrames(4));
  // The file is written here instead of through Details because its path is needed twice: for the
  // raw roles from ReadMp3Tags and for the combined result from ReadMediaDetails.
  std::string path = dir_.File("roles.mp3");
  WriteBytes(path, file);
  TrackInfo info;
  ASSERT_EQ(ReadMp3Tags(path, info), 0);
  EXPECT_EQ(info.artist(ArtistRole::Band), "The Band");
  EXPECT_EQ(info.artist(ArtistRole::Conductor), "Conductor");
  EXPECT_EQ(info.artist(ArtistRole::Composer), "Composer");
  EXPECT_EQ(info.title, "Second");  // a later frame replaces the earlier one
  EXPECT_TRUE(info.artist(ArtistRole::Artist).empty());

  // Through the whole path the band and conductor become the artist.
  auto d = ReadMediaDetails(path, "roles.mp3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->albumArtist, "The Band - Conductor");
}

// Descriptions starting with "iTun", in whatever letter case, are skipped and must neither fill
// the comment nor replace one already read. Among the others the last one wins.
TEST_F(Mp3Test, Comments) {
  const struct {
    const char* what;
    Id3v2Builder tag;
    std::optional<std::string> comment;
  } cases[] = {
      {"iTunNORM ignored", Id3v2Builder().Comment("iTunNORM", " 0000044E 00000000"), std::nullopt},
      {"letter case of iTun ignored", Id3v2Builder().Comment("ITUNSMPB", "x"), std::nullopt},
      {"empty description", Id3v2Builder().Comment("", "Nice & loud"), "Nice &amp;amp; loud"},
      {"later replaces", Id3v2Builder().Comment("", "one").Comment("", "two"), "two"},
      {"bookkeeping after a real one", Id3v2Builder().Comment("", "kept").Comment("iTunNORM", "x"), "kept"},
  };
  for (const auto& c : cases) {
    Bytes file = c.tag.Build();
    Append(file, MpegFrames(4));
    auto d = Details("c.mp3", file);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->comment, c.comment) << c.what;
  }
}

TEST_F(Mp3Test, LegacyHangulTitleIsRecoded) {
  // "가나" in CP949 (B0 A1 B3 AA) written as a Latin-1 ID3 text.
  Bytes file = Id3v2Builder(3).Text("TIT2", "\xB0\xA1\xB3\xAA", kLatin1).Text("TALB", "Plain ASCII", kLatin1).Build();
  Append(file, MpegFrames(4));
  auto d = Details("hangul.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "\xEA\xB0\x80\xEB\x82\x98");
  EXPECT_EQ(d->album, "Plain ASCII");

  // The same file is read again under a language code without Hangul recoding. Each byte is then
  // taken as a Latin-1 character and becomes two bytes of UTF-8, B0 turning into C2 B0.
  SetTagLanguageCode("en_US.UTF-8");
  d = Details("hangul.mp3", file);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "\xC2\xB0\xC2\xA1\xC2\xB3\xC2\xAA");  // no recoding: the Latin-1 characters
}

// A leading number, bracketed or not, selects a genre by index, and what follows it is dropped:
// "17abc" is Rock. Numbers without a name and empty text give "Unknown". Text without a number is
// returned unchanged, brackets included.
TEST(Id3GenreTextTest, NumberRule) {
  const struct {
    const char *in, *out;
  } cases[] = {{"(17)", "Rock"}, {"17", "Rock"},   {"0", "Blues"},       {"148", "Unknown"}, {"149", "Unknown"},
               {"", "Unknown"},  {"Rock", "Rock"}, {"(Rock)", "(Rock)"}, {"17abc", "Rock"},  {"(", "("}};
  for (const auto& c : cases) EXPECT_EQ(Id3GenreText(c.in), c.out) << c.in;
}

// Leading blanks are skipped, a negative number counts as 0, and a value too large for 64 bits is
// clamped to INT64_MAX instead of wrapping.
TEST(LeadingNumberTest, Cases) {
  const struct {
    const char* in;
    std::int64_t out;
  } cases[] = {{"3/12", 3},
               {"07", 7},
               {"2004-05-06", 2004},
               {"", 0},
               {"x1", 0},
               {" 42", 42},
               {"-5", 0},
               {"99999999999999999999999", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(LeadingNumber(c.in), c.out) << c.in;
}

// libid3tag allocates what a compressed frame announces before inflating
// it: a tag announcing more than the limit is not parsed at all.
namespace compressed {

// zlib's packing of the TIT2 body "\x03Tiny" (5 bytes).
const Bytes kTinyTitle = {0x78, 0x9c, 0x63, 0x0e, 0xc9, 0xcc, 0xab, 0x04, 0x00, 0x03, 0xf4, 0x01, 0xa8};
constexpr std::uint32_t kTooMuch = 100u << 20;

// Frame sizes are synchsafe in v2.4 but plain big-endian in v2.3. The two agree below 128 and then
// part: 255 is 00 00 01 7F in v2.4 and 00 00 00 FF in v2.3. The first flag byte stays 0, and
// `format` holds the compression, grouping and length indicator bits, whose positions also depend
// on the version.
void AppendFrame(Bytes& out, int version, std::string_view id, std::uint8_t format, const Bytes& body) {
  Append(out, id);
  if (version == 4)
    AppendSynchsafe(out, static_cast<std::uint32_t>(body.size()));
  else
    AppendBe32(out, static_cast<std::uint32_t>(body.size()));
  out.push_back(0);
  out.push_back(format);
  Append(out, body);
}

// Unlike frame sizes, the tag size is synchsafe in both versions. It is taken from the finished
// body, so any unsynchronisation has to be applied before this call.
Bytes Tag(int version, std::uint8_t flags, const Bytes& body) {
  Bytes out;
  Append(out, "ID3");
  out.push_back(static_cast<std::uint8_t>(version));
  out.push_back(0);
  out.push_back(flags);
  AppendSynchsafe(out, static_cast<std::uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// A v2.3 compressed frame: the inflated size, then the packed data.
Bytes V23Packed(std::uint32_t announced, const Bytes& packed = kTinyTitle) {
  Bytes body;
  AppendBe32(body, announced);
  Append(body, packed);
  return body;
}

// A v2.4 compressed frame with a data length indicator, after an optional group byte.
Bytes V24Packed(std::uint32_t announced, bool group) {
  Bytes body;
  // The group byte comes before the length. A walk that did not step over it would read 07 32 00
  // 00 instead of 32 00 00 00, about 15 MB instead of 100 MiB, and underestimate the frame.
  if (group) body.push_back(7);
  AppendSynchsafe(body, announced);
  Append(body, kTinyTitle);
  return body;
}

// v2.3 unsynchronisation of a tag body: a 0x00 after every 0xFF.
Bytes Unsynchronised(const Bytes& body) {
  Bytes out;
  for (std::uint8_t b : body) {
    out.push_back(b);
    if (b == 0xFF) out.push_back(0);
  }
  return out;
}

}  // namespace compressed

TEST_F(Mp3Test, CompressedFramesAnnouncingTooMuchAreNotInflated) {
  using namespace compressed;
  Bytes twoFrames, extended, misaligning, filler(255, 'a');
  // Two frames of 40 MiB make 80 MiB together, and the tag is expected to be refused for that sum.
  AppendFrame(twoFrames, 3, "TIT2", 0x80, V23Packed(40u << 20));
  AppendFrame(twoFrames, 3, "TPE1", 0x80, V23Packed(40u << 20));
  // A v2.3 extended header starts with a size that does not count its own four bytes, so 6 more
  // bytes follow. Unless all 10 are skipped, the walk would take them for a frame header and not
  // reach the compressed frame.
  AppendBe32(extended, 6);
  Append(extended, Bytes(6, 0));
  AppendFrame(extended, 3, "TIT2", 0x80, V23Packed(kTooMuch));
  // A frame size of 0xFF gains a 0x00 when unsynchronised: read without
  // undoing that, the walk would miss the next frame.
  AppendFrame(misaligning, 3, "TXXX", 0, filler);
  AppendFrame(misaligning, 3, "TIT2", 0x80, V23Packed(kTooMuch));
  const auto frame = [](int version, std::uint8_t format, const Bytes& body) {
    Bytes out;
    AppendFrame(out, version, "TIT2", format, body);
    return out;
  };
  const struct {
    const char* what;
    Bytes tag;
    // The result expected from both overloads of Id3InflatesSafely. It is also true where no size
    // is announced in a form that counts: no length indicator, version 2.2, no tag, or no frames.
    bool safe;
  } cases[] = {
      {"v2.3 announcing its size", Tag(3, 0, frame(3, 0x80, V23Packed(5))), true},
      {"v2.3 announcing 100 MiB", Tag(3, 0, frame(3, 0x80, V23Packed(kTooMuch))), false},
      {"v2.3 announcing 4 GiB", Tag(3, 0, frame(3, 0x80, V23Packed(0xFFFFFFFF))), false},
      {"v2.3, two frames of 40 MiB", Tag(3, 0, twoFrames), false},
      {"v2.3 behind an extended header", Tag(3, 0x40, extended), false},
      {"v2.3 unsynchronised", Tag(3, 0x80, Unsynchronised(misaligning)), false},
      {"v2.4 with a length indicator", Tag(4, 0, frame(4, 0x09, V24Packed(kTooMuch, false))), false},
      {"v2.4 with a group byte first", Tag(4, 0, frame(4, 0x49, V24Packed(kTooMuch, true))), false},
      {"v2.4 announcing its size", Tag(4, 0, frame(4, 0x09, V24Packed(5, false))), true},
      {"v2.4 without a length indicator", Tag(4, 0, frame(4, 0x08, V24Packed(kTooMuch, false))), true},
      {"v2.2", Tag(2, 0, frame(3, 0x80, V23Packed(kTooMuch))), true},
      {"not a tag", Bytes(64, 0xFF), true},
      {"a header alone", Tag(3, 0, {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Id3InflatesSafely(c.tag), c.safe);
    Bytes file = c.tag;
    Append(file, MpegFrames(4));
    std::optional<InputFile> input = InputFile::Open(Write("t.mp3", file));
    ASSERT_TRUE(input);
    // The second overload gets an open file and the offset of the tag. Audio frames follow the tag
    // here, and they must not change the answer.
    EXPECT_EQ(Id3InflatesSafely(*input, 0), c.safe);
  }

  // Through the reader: an honest compressed title is read; a tag that
  // announces too much is not read at all, its plain frames included.
  Bytes honest = Tag(3, 0, frame(3, 0x80, V23Packed(5)));
  Append(honest, MpegFrames(4));
  auto d = Details("honest.mp3", honest);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Tiny");

  Bytes greedyFrames;
  // A plain TPE1 frame, Latin-1 encoding byte first, placed ahead of the oversized one. The artist
  // must still come out as "Unknown", which shows that the whole tag is dropped and not just the
  // frame that announces too much.
  AppendFrame(greedyFrames, 3, "TPE1", 0, Bytes{0, 'A', 'r', 't'});
  AppendFrame(greedyFrames, 3, "TIT2", 0x80, V23Packed(kTooMuch));
  Bytes greedy = Tag(3, 0, greedyFrames);
  Append(greedy, MpegFrames(4));
  d = Details("greedy.mp3", greedy);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "greedy");
  EXPECT_EQ(d->artist, "Unknown");

  // An appended tag, found by its footer, is checked too.
  Bytes appended = MpegFrames(4);
  Bytes tail = Tag(4, 0x10, frame(4, 0x09, V24Packed(kTooMuch, false)));
  Append(appended, tail);
  // The tag is already in the file, so its copy can be turned into the footer: with the identifier
  // reversed to "3DI", the first 10 bytes repeat version, flags and size. Doing this before the
  // append would spoil the tag's own header.
  tail[0] = '3', tail[1] = 'D', tail[2] = 'I';
  appended.insert(appended.end(), tail.begin(), tail.begin() + 10);
  d = Details("appended.mp3", appended);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "appended");
}

}  // namespace
}  // namespace metadata
