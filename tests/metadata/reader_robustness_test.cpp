// Damaged inputs for every reader: fixtures and byte-built files cut at many
// offsets and with seeded random bytes flipped. The suite runs under
// AddressSanitizer, so a read past any buffer fails it; the checks here add
// what must hold for any input (no crash, no hang, sane values).
#include <gtest/gtest.h>

#include <random>

#include "metadata/aiff_reader.h"
#include "metadata/ape_reader.h"
#include "metadata/dff_reader.h"
#include "metadata/dsf_reader.h"
#include "metadata/media_details.h"
#include "metadata/mpeg_reader.h"
#include "metadata/tag_text.h"
#include "metadata/wav_reader.h"
#include "tests/metadata/reader_fixtures.h"
#include "tests/support/test_support.h"

namespace metadata {
namespace {

using namespace fixtures;

struct Sample {
  std::string name;  // the extension picks the readers
  Bytes bytes;
};

std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  for (const char* file :
       {"cbr_128_tagged.mp3", "vbr_xing.mp3", "mpeg2_mono_untagged.mp3", "pcm16_info.wav", "pcm24_extensible.wav",
        "tagged.aiff", "float32.wav", "aiff_24_96.aiff", "aifc_float.aif", "dsd64.dsf", "dsd128.dff", "dst64.dff",
        "ape_24_96.ape", "ape_old_id3v1.ape", "png_cover.mp3"})
    samples.push_back({file, ReadBytes(FixturePath(file))});

  Bytes mp3 = Id3v2Builder()
                  .Text("TIT2", "Title")
                  .Text("TCON", "(17)")
                  .Comment("", "comment")
                  .Picture("image/png", PngBytes())
                  .Picture("image/jpeg", JpegBytes())
                  .Build();
  Append(mp3, MpegWithXing(1000, 6));
  samples.push_back({"built.mp3", mp3});

  Bytes info = InfoText("INAM", "Title");
  Append(info, InfoText("IART", "Artist"));
  samples.push_back({"built.wav", WavFile(1, 2, 44100, 16, 1764000, 64, info)});
  const Bytes tag = Id3v2Builder().Text("TIT2", "Tagged").Picture("image/jpeg", JpegBytes()).Build();
  samples.push_back({"built.aiff", AiffFile(4200, tag, false)});
  samples.push_back({"built_aifc.aif", AiffCommonFile(2, 44100, 24, Extended(96000), "in24")});
  samples.push_back({"extensible.wav", ExtensibleWavFile(1, 2, 96000, 32, 24, 800)});
  samples.push_back({"built.dsf", DsfFile(300, tag, true)});
  samples.push_back({"stream.dsf", DsfStreamFile(6, 11289600, 1, 11289600)});
  return samples;
}

void ReadAll(const std::string& path, const std::string& name, std::size_t fileSize, const std::string& what) {
  auto d = ReadMediaDetails(path, name);
  if (d) {
    EXPECT_EQ(d->size, fileSize) << what;
    EXPECT_LE(d->picture.size(), fileSize) << what;
    EXPECT_GE(d->bitrate, 0) << what;
    EXPECT_GE(d->sampleRate, 0) << what;
    EXPECT_GE(d->channels, 0) << what;
    EXPECT_FALSE(d->duration.empty()) << what;
    EXPECT_NE(d->duration[0], '-') << what;
  }
  // Each reader on its own as well, whatever the extension says.
  for (TrackReader reader : {ReadMp3Tags, ReadMpegStream, ReadWavTags, ReadAiffTags, ReadAiffStream, ReadDsfTags,
                             ReadDsfStream, ReadDffTags, ReadDffStream, ReadApeTags, ReadApeStream}) {
    TrackInfo info;
    int result = reader(path, info);
    EXPECT_TRUE(result == 0 || result == -1) << what;
    EXPECT_GE(info.durationMs, 0) << what;
    EXPECT_LE(LargestPicture(info), fileSize) << what;
  }
}

class DamagedInputTest : public ReaderFileTest {};

TEST_F(DamagedInputTest, TruncatedFiles) {
  for (const Sample& sample : Samples()) {
    ASSERT_FALSE(sample.bytes.empty()) << sample.name;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i <= 64 && i < sample.bytes.size(); ++i) cuts.push_back(i);
    for (std::size_t i = 1; i < 64; ++i) cuts.push_back(sample.bytes.size() * i / 64);
    for (std::size_t i = 1; i <= 8 && i < sample.bytes.size(); ++i) cuts.push_back(sample.bytes.size() - i);
    const std::string path = dir_.File(sample.name);
    for (std::size_t cut : cuts) {
      Bytes bytes(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      WriteBytes(path, bytes);
      ReadAll(path, sample.name, bytes.size(), sample.name + " cut at " + std::to_string(cut));
    }
  }
}

TEST_F(DamagedInputTest, CorruptedFiles) {
  std::mt19937 random(20261215);
  for (const Sample& sample : Samples()) {
    const std::string path = dir_.File(sample.name);
    for (int variant = 0; variant < 64; ++variant) {
      Bytes bytes = sample.bytes;
      // Half the variants hit the headers, where the sizes and offsets are.
      const std::size_t span = variant % 2 ? bytes.size() : std::min<std::size_t>(bytes.size(), 600);
      std::uniform_int_distribution<std::size_t> position(0, span - 1);
      std::uniform_int_distribution<int> value(0, 255), count(1, 8);
      for (int flips = count(random); flips > 0; --flips)
        bytes[position(random)] = static_cast<std::uint8_t>(value(random));
      WriteBytes(path, bytes);
      ReadAll(path, sample.name, bytes.size(), sample.name + " variant " + std::to_string(variant));
    }
  }
}

TEST_F(DamagedInputTest, HostileSizesAndOffsets) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      // ID3 size claiming 256 MiB.
      {"huge_tag.mp3",
       [] {
         Bytes b = Id3v2Builder().Text("TIT2", "x").Build();
         b[6] = b[7] = b[8] = b[9] = 0x7F;
         b.resize(2048, 0);
         return b;
       }()},
      // LIST chunk claiming more bytes than the file has; data chunk size 0xFFFFFFFF.
      {"huge_list.wav",
       [] {
         Bytes b = WavFile(1, 2, 44100, 16, 0xFFFFFFFFu, 16, InfoText("INAM", "x"));
         b[40] = 0x00;
         b[41] = 0x00;
         b[42] = 0x01;
         b[43] = 0x00;  // LIST size 65536
         return b;
       }()},
      // SSND size that wraps past the end; ID3 chunk size beyond the file.
      {"huge_ssnd.aiff",
       [] {
         Bytes b = AiffFile(4200, Id3v2Builder().Text("TIT2", "x").Build(), false);
         for (int i = 0; i < 4; ++i) b[42 + i] = 0xFF;
         return b;
       }()},
      // DSF pointer into the middle of the header bytes.
      {"odd_pointer.dsf",
       [] {
         Bytes b = DsfFile(10, Id3v2Builder().Text("TIT2", "x").Build(), true);
         b[20] = 1;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File(c.name);
    WriteBytes(path, c.bytes);
    ReadAll(path, c.name, c.bytes.size(), c.name);
  }
}

}  // namespace
}  // namespace metadata
