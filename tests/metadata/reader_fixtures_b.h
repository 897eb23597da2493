// Shared helpers of the FLAC, Ogg, MP4 and ASF reader tests: fixture paths,
// file bytes, and the damage sweep every fixture goes through.
//
// The damage sweep writes cut and corrupted copies of a fixture and runs a
// reader over each. The tests run under AddressSanitizer, so any read past a
// buffer fails them; the checks here add what must hold for every input: the
// result is one of the reader's documented codes, the stream values are not
// negative, and a picture can never be larger than the file it came from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "metadata/track_info.h"
#include "tests/support/test_support.h"

namespace metadata::testing_b {

using Reader = int (*)(const std::string& path, TrackInfo& info);

inline std::string FixturePath(const std::string& name) {
  return std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/" + name;
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool StartsWith(const std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}
inline bool IsJpeg(const std::vector<std::uint8_t>& bytes) { return StartsWith(bytes, {0xFF, 0xD8, 0xFF}); }
inline bool IsPng(const std::vector<std::uint8_t>& bytes) {
  return StartsWith(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
}

// Runs `reader` over `bytes` written to `path`; checks the invariants that
// hold for any input and returns the reader's result.
inline int RunOnBytes(Reader reader, const std::string& path, const std::vector<std::uint8_t>& bytes,
                      const std::string& what) {
  WriteBytes(path, bytes);
  TrackInfo info;
  const int result = reader(path, info);
  EXPECT_TRUE(result == 0 || result == -1) << what << " gave " << result;
  EXPECT_GE(info.durationMs, 0) << what;
  EXPECT_GE(info.bitrate, 0) << what;
  EXPECT_GE(info.sampleRate, 0) << what;
  EXPECT_GE(info.channels, 0) << what;
  EXPECT_LE(info.picture.size(), bytes.size()) << what;
  return result;
}

// Cuts the fixture at every offset of its first 600 bytes and at about 300
// offsets beyond, then flips 1 to 8 bytes in 300 copies (seeded, so every
// run is the same; half the flips fall in the first 2 KiB where the headers
// are). Returns the results of the cut copies by length, for checks the
// caller makes on them.
inline std::vector<int> DamageSweep(Reader reader, const std::string& fixture) {
  const std::vector<std::uint8_t> original = ReadBytes(FixturePath(fixture));
  EXPECT_FALSE(original.empty()) << fixture;
  testing_support::TempDir dir;
  const std::string path = dir.File("damaged");
  std::vector<int> cutResults(original.size() + 1, 0);

  const std::size_t step = std::max<std::size_t>(1, original.size() / 300);
  for (std::size_t length = 0; length <= original.size(); length += (length < 600 ? 1 : step)) {
    const std::vector<std::uint8_t> cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
    cutResults[length] = RunOnBytes(reader, path, cut, fixture + " cut at " + std::to_string(length));
  }

  std::mt19937 random(20261215);
  const std::size_t headerSpan = std::min<std::size_t>(original.size(), 2048);
  for (int round = 0; round < 300 && !original.empty(); ++round) {
    std::vector<std::uint8_t> bytes = original;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) {
      const std::size_t span = (random() % 2 == 0) ? headerSpan : bytes.size();
      bytes[random() % span] ^= static_cast<std::uint8_t>(1 + random() % 255);
    }
    RunOnBytes(reader, path, bytes, fixture + " corrupted, round " + std::to_string(round));
  }
  return cutResults;
}

}  // namespace metadata::testing_b
