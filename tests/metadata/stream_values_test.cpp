// The shared stream arithmetic: exact where the numbers allow, "unknown"
// (0 or nothing) where they are zero or would overflow.
#include "metadata/stream_values.h"

#include <gtest/gtest.h>

#include <limits>

namespace metadata {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(StreamValuesTest, FramesToMs) {
  const struct {
    std::uint64_t frames, rate;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {441000, 44100, 10000},
      {44099, 44100, 999},                  // truncated
      {5644800 * 3 + 5645, 5644800, 3001},  // DSD128
      {0, 96000, 0},
      {1000, 0, std::nullopt},                // zero rate
      {kU64Max, 1, std::nullopt},             // more milliseconds than an int64 holds
      {kU64Max, 10000, 1844674407370955161},  // the largest count fits at a rate high enough
      {kU64Max - 1, kU64Max, 999},            // frames x 1000 passes 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " at " << c.rate);
    EXPECT_EQ(FramesToMs(c.frames, c.rate), c.ms);
  }
}

TEST(StreamValuesTest, BitrateOfAndKnownInt) {
  EXPECT_EQ(BitrateOf(5000000, 10000), 4000000);
  EXPECT_EQ(BitrateOf(1000, 0), 0);
  EXPECT_EQ(BitrateOf(1000, -5), 0);
  EXPECT_EQ(BitrateOf(kU64Max, 1000), 0);     // bytes x 8000 overflows
  EXPECT_EQ(BitrateOf(1ull << 40, 1000), 0);  // beyond an int
  EXPECT_EQ(KnownInt(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
  EXPECT_EQ(KnownInt(std::uint64_t{std::numeric_limits<int>::max()} + 1), 0);
}

TEST(StreamValuesTest, ApplyPcmLayoutSetsOnlyWhatIsKnown) {
  const struct {
    const char* what;
    PcmLayout layout;
    int rate, channels, bits, bitrate;
    std::int64_t ms;
  } cases[] = {
      {"CD audio", {44100, 2, 16, 16, 441000}, 44100, 2, 16, 1411200, 10000},
      {"DSD64 stereo", {2822400, 2, 1, 1, 2822400 * 2}, 2822400, 2, 1, 5644800, 2000},
      {"no frame count", {96000, 2, 24, 24, std::nullopt}, 96000, 2, 24, 4608000, -1},
      {"zero rate", {0, 2, 16, 16, 1000}, -2, 2, 16, -3, -1},
      {"zero channels", {48000, 0, 24, 24, 48000}, 48000, -2, 24, -3, 1000},
      {"rate beyond an int", {1ull << 32, 2, 1, 1, 1}, -2, 2, 1, -3, -1},
      {"bitrate beyond an int", {22579200, 64, 1, 8, 22579200}, 22579200, 64, 1, -3, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Values that cannot be set keep what the record held (here -2, -3, -1).
    TrackInfo info;
    info.sampleRate = info.channels = -2;
    info.bitrate = -3;
    info.durationMs = -1;
    ApplyPcmLayout(c.layout, info);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bitsPerSample, c.bits);
    EXPECT_EQ(info.bitrate, c.bitrate);
    EXPECT_EQ(info.durationMs, c.ms);
  }
}

}  // namespace
}  // namespace metadata
