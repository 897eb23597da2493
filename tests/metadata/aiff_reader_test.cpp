// AIFF readers: real files and byte-built structure cases.
#include "metadata/aiff_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

class AiffReaderTest : public ReaderFileTest {};

// Real files (see make_fixtures_mpeg_pcm.sh and make_fixtures_hires.sh).
TEST_F(AiffReaderTest, StreamOfFixtures) {
  // The values are sample rate, channels, bits, bitrate and milliseconds. The bitrate is the
  // product of the first three: 44100 * 2 * 16 = 1411200, and 44100 * 1 * 32 gives the same.
  const struct {
    const char* file;
    StreamValues stream;
  } cases[] = {
      {"tagged.aiff", {44100, 2, 16, 1411200, 100}},
      {"aiff_24_96.aiff", {96000, 2, 24, 4608000, 50}},
      {"aifc_float.aif", {44100, 1, 32, 1411200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TrackInfo info;
    EXPECT_EQ(ReadAiffStream(FixturePath(c.file), info), 0);
    ExpectStreamValues(info, c.stream);
  }
}

TEST_F(AiffReaderTest, CommonChunkValues) {
  Bytes nan = Extended(44100);
  // An exponent of all ones with a fraction that isn't zero is a NaN; setting 0x40 in the third
  // byte guarantees such a fraction.
  nan[0] = 0x7F;
  nan[1] = 0xFF;
  nan[2] |= 0x40;
  // The same exponent with only the leading mantissa bit set is infinity.
  Bytes infinite = {0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
  Bytes negative = Extended(44100);
  negative[0] |= 0x80;
  Bytes cutCommon = AiffCommonFile(2, 44100, 16, Extended(44100));
  // 12 bytes of FORM header, 8 of chunk header and 10 of the 18 common bytes: the file ends two
  // bytes into the sample rate.
  cutCommon.resize(12 + 8 + 10);
  // The 20-bit case reports 20 bits but counts the stored 24: 96000 * 24 = 2304000. With zero
  // channels the duration is still known, 44100 frames / 44100 = 1000 ms, and only the bitrate is
  // 0.
  const struct {
    const char* what;
    Bytes file;
    StreamValues stream;
  } cases[] = {
      {"AIFF 16/44.1", AiffCommonFile(2, 441000, 16, Extended(44100)), {44100, 2, 16, 1411200, 10000}},
      {"AIFF 20-bit in three bytes", AiffCommonFile(1, 96000, 20, Extended(96000)), {96000, 1, 20, 2304000, 1000}},
      {"AIFC little-endian", AiffCommonFile(2, 22050, 16, Extended(44100), "sowt"), {44100, 2, 16, 1411200, 500}},
      {"AIFC 64-bit float", AiffCommonFile(1, 48000, 64, Extended(48000), "fl64"), {48000, 1, 64, 3072000, 1000}},
      // Compressed: the frame count and sample size do not say how long it plays.
      {"AIFC mu-law", AiffCommonFile(1, 8000, 16, Extended(8000), "ulaw"), {8000, 1, 0, 0, 0}},
      {"zero rate", AiffCommonFile(2, 1000, 16, Bytes(10, 0)), {0, 0, 0, 0, 0}},
      {"NaN rate", AiffCommonFile(2, 1000, 16, nan), {0, 0, 0, 0, 0}},
      {"infinite rate", AiffCommonFile(2, 1000, 16, infinite), {0, 0, 0, 0, 0}},
      {"negative rate", AiffCommonFile(2, 1000, 16, negative), {0, 0, 0, 0, 0}},
      {"zero channels", AiffCommonFile(0, 44100, 16, Extended(44100)), {44100, 0, 16, 0, 1000}},
      {"negative sample size", AiffCommonFile(2, 44100, -16, Extended(44100)), {44100, 2, 0, 0, 0}},
      {"common chunk cut short", cutCommon, {0, 0, 0, 0, 0}},
      {"not a FORM", Bytes(64, 'x'), {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    // The result is 0 even for unusable files; the zeros in info show that nothing was read.
    EXPECT_EQ(ReadAiffStream(Write("c.aiff", c.file), info), 0);
    ExpectStreamValues(info, c.stream);
  }
}

TEST(ExtendedToIntegerTest, Values) {
  // The exponent is biased by 0x3FFF. 0x403F gives 64, so that value is 2^64, one more than the
  // largest result. 0x400E gives 15, and the mantissa AC44 8... is then 44100.5.
  const struct {
    Bytes bytes;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {Extended(44100), 44100},
      {Extended(5644800), 5644800},
      {Extended(1), 1},
      {Extended(0xFFFFFFFFFFFFFFFFull), 0xFFFFFFFFFFFFFFFFull},
      {{0x40, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // 2^64
      {{0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // 0.5
      {{0x40, 0x0E, 0xAC, 0x44, 0x80, 0, 0, 0, 0, 0}, 44100},   // 44100.5, truncated
      {Bytes(10, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    std::uint8_t raw[10];
    std::copy(c.bytes.begin(), c.bytes.end(), raw);
    EXPECT_EQ(ExtendedToInteger(raw), c.value) << ::testing::PrintToString(c.bytes);
  }
}

TEST_F(AiffReaderTest, TagPlacement) {
  const Bytes tag = Id3v2Builder().Text("TIT2", "Aiff").Text("TPE1", "Artist").Build();
  // The tag is found only when its chunk follows SSND directly. After 5001 bytes of sound a pad
  // byte comes first, because chunks start at even offsets.
  const struct {
    const char* what;
    Bytes file;
    int result;
  } cases[] = {
      {"ID3 chunk directly after SSND", AiffFile(5000, tag, false), 0},
      {"after an odd-sized SSND and its pad byte", AiffFile(5001, tag, false), 0},
      {"another chunk in between", AiffFile(5000, tag, true), -1},
      {"shorter than 4096 bytes", AiffFile(100, tag, false), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    EXPECT_EQ(ReadAiffTags(Write("t.aiff", c.file), info), c.result);
    EXPECT_EQ(info.title, c.result == 0 ? "Aiff" : "");
  }
}

TEST_F(AiffReaderTest, WithoutSsndInTheHead) {
  // 5000 bytes are enough to pass the 4096-byte minimum, so the missing SSND is what makes this
  // fail.
  Bytes file(5000, 0);
  std::copy_n("FORM", 4, file.begin());
  TrackInfo info;
  EXPECT_EQ(ReadAiffTags(Write("n.aiff", file), info), -1);
}

}  // namespace
}  // namespace metadata
