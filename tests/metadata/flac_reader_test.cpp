// Tests of the FLAC tag reader: the fixtures' values, the duration and
// bitrate arithmetic, which picture is kept, failures, and damaged files.
#include "metadata/flac_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using fixtures::AlbumArtBytes;
using fixtures::AlbumArtMime;
using fixtures::FixturePath;

struct FlacCase {
  const char* file;
  std::int64_t durationMs;
  std::int64_t bitrateDivisor;  // bitrate = file size * 1000 / this (the duration in eighths of a second)
  int sampleRate;
  int channels;
  const char* title;
  const char* artist;
  const char* album;
  const char* genre;
  const char* comment;
  int track, disc, year;
  const char* pictureMime;
  bool pictureIsPng;
};

const FlacCase kFlacCases[] = {
    // A 2000-byte TITLE follows the real one and is ignored.
    {"flac_tagged.flac", 1000, 125, 8000, 1, "Flac Title", "Flac Artist", "Flac Album", "Jazz", "flac comment", 7, 2,
     2001, "image/jpeg", false},
    // Front cover (JPEG) then back cover (PNG): the last block wins. The
    // lower-case "title" and "Date" names match; 03/02/2001 gives 2001.
    {"flac_two_pictures.flac", 3500, 437, 96000, 2, "Two Pictures", "", "", "", "", 0, 0, 2001, "image/png", true},
};

class FlacFixtureTest : public ::testing::TestWithParam<FlacCase> {};

TEST_P(FlacFixtureTest, ReadsStreamTagsAndPicture) {
  const FlacCase& c = GetParam();
  const std::string path = FixturePath(c.file);
  const auto fileSize = static_cast<std::int64_t>(fixtures::ReadBytes(path).size());
  TrackInfo info;
  ASSERT_EQ(ReadFlacTags(path, info), 0);
  EXPECT_EQ(info.durationMs, c.durationMs);
  EXPECT_EQ(info.bitrate, fileSize * 1000 / c.bitrateDivisor);
  EXPECT_EQ(info.sampleRate, c.sampleRate);
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.title, c.title);
  EXPECT_EQ(info.artist(ArtistRole::Artist), c.artist);
  EXPECT_EQ(info.album, c.album);
  EXPECT_EQ(info.genre, c.genre);
  EXPECT_EQ(info.comment, c.comment);
  EXPECT_EQ(info.track, c.track);
  EXPECT_EQ(info.disc, c.disc);
  EXPECT_EQ(info.year, c.year);
  EXPECT_EQ(AlbumArtMime(info), c.pictureMime);
  EXPECT_EQ(c.pictureIsPng ? fixtures::IsPng(AlbumArtBytes(info)) : fixtures::IsJpeg(AlbumArtBytes(info)), true);
  EXPECT_TRUE(info.dlnaProfile.empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FlacFixtureTest, ::testing::ValuesIn(kFlacCases));

// ---- Files built here ----------------------------------------------------

std::vector<std::uint8_t> BlockHeader(int type, bool last, std::uint32_t length) {
  return {static_cast<std::uint8_t>(type | (last ? 0x80 : 0)), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// "fLaC" and a STREAMINFO block (not the last one unless `last`).
std::vector<std::uint8_t> FlacHead(std::uint32_t rate, int channels, std::uint64_t samples, bool last) {
  std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C'};
  const auto header = BlockHeader(0, last, 34);
  out.insert(out.end(), header.begin(), header.end());
  const std::uint8_t sizes[10] = {0x10, 0x00, 0x10, 0x00};  // block sizes 4096, frame sizes unknown
  out.insert(out.end(), sizes, sizes + 10);
  const std::uint64_t packed = (std::uint64_t{rate} << 44) | (std::uint64_t(channels - 1) << 41) |
                               (std::uint64_t{15} << 36) | (samples & 0xFFFFFFFFFull);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(packed >> shift));
  out.insert(out.end(), 16, 0);  // MD5
  return out;
}

// A file of exactly `totalSize` bytes: STREAMINFO and one PADDING block
// reaching the end, written sparse.
void WritePaddedFlac(const std::string& path, std::uint32_t rate, int channels, std::uint64_t samples,
                     std::int64_t totalSize) {
  std::vector<std::uint8_t> bytes = FlacHead(rate, channels, samples, false);
  const auto padding = static_cast<std::uint32_t>(totalSize - static_cast<std::int64_t>(bytes.size()) - 4);
  const auto header = BlockHeader(1, true, padding);
  bytes.insert(bytes.end(), header.begin(), header.end());
  fixtures::WriteBytes(path, bytes);
  ASSERT_EQ(truncate(path.c_str(), totalSize), 0);
}

TEST(FlacReaderTest, DurationAndBitrateFollowTheWholeFileSize) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t samples;
    std::int64_t size;
    std::int64_t durationMs;
    int bitrate;
  };
  const Case cases[] = {
      // 441000 samples at 44100 Hz in 5,000,000 bytes.
      {44100, 441000, 5000000, 10000, 4000000},
      // The rest of the samples adds its milliseconds: 1.5 s at 48 kHz.
      // 1500 ms is 187 eighths: 100000 * 1000 / 187.
      {48000, 72000, 100000, 1500, 534759},
      // Milliseconds are truncated: 44101 samples are 1000.02 ms.
      {44100, 44101, 20000, 1000, 160000},
      // 2 ms is less than one eighth of a second: exact bits per second.
      {44100, 100, 4000, 2, 16000000},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File("built.flac");
    WritePaddedFlac(path, c.rate, 2, c.samples, c.size);
    TrackInfo info;
    ASSERT_EQ(ReadFlacTags(path, info), 0) << c.samples;
    EXPECT_EQ(info.durationMs, c.durationMs) << c.samples;
    EXPECT_EQ(info.bitrate, c.bitrate) << c.samples;
    EXPECT_EQ(info.sampleRate, static_cast<int>(c.rate));
    EXPECT_EQ(info.channels, 2);
  }
}

TEST(FlacReaderTest, NoSamplesGivesNoStreamValues) {
  testing_support::TempDir dir;
  const std::string path = dir.File("empty.flac");
  fixtures::WriteBytes(path, FlacHead(44100, 2, 0, true));
  TrackInfo info;
  EXPECT_EQ(ReadFlacTags(path, info), 0);
  EXPECT_EQ(info.durationMs, 0);
  EXPECT_EQ(info.bitrate, 0);
  EXPECT_EQ(info.sampleRate, 0);
  EXPECT_EQ(info.channels, 0);
}

TEST(FlacReaderTest, ZeroLengthBlockFailsKeepingWhatWasRead) {
  testing_support::TempDir dir;
  const std::string path = dir.File("zero.flac");
  std::vector<std::uint8_t> bytes = FlacHead(44100, 2, 441000, false);
  const auto padding = BlockHeader(1, true, 0);
  bytes.insert(bytes.end(), padding.begin(), padding.end());
  fixtures::WriteBytes(path, bytes);
  TrackInfo info;
  EXPECT_EQ(ReadFlacTags(path, info), -1);
  EXPECT_EQ(info.durationMs, 10000);
}

TEST(FlacReaderTest, FilesThatAreNotFlacFail) {
  TrackInfo info;
  EXPECT_EQ(ReadFlacTags(FixturePath("no_such_file.flac"), info), -1);
  EXPECT_EQ(ReadFlacTags(FixturePath("ogg_tagged.ogg"), info), -1);
  EXPECT_EQ(ReadFlacTags(FixturePath("asf_wmabase.wma"), info), -1);
  EXPECT_TRUE(info.title.empty());
}

class FlacDamageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FlacDamageTest, NeverCrashes) {
  const std::vector<int> cut = fixtures::DamageSweep(ReadFlacTags, GetParam());
  // Without the whole marker and STREAMINFO header there is no FLAC metadata.
  for (std::size_t length = 0; length < 8; ++length) EXPECT_EQ(cut[length], -1) << length;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FlacDamageTest,
                         ::testing::Values("flac_tagged.flac", "flac_two_pictures.flac", "flac_24_192.flac",
                                           "png_cover.flac"));

}  // namespace
}  // namespace metadata
