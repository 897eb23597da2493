#include "metadata/mpeg_reader.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "core/log.h"
#include "core/text.h"
#include "metadata/id3_frames.h"

namespace metadata {
namespace {

// Bitrates in kbit/s by row and bitrate index (0 = free format, 15 = bad).
constexpr int kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 layer 1
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 layer 2
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 layer 3
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2 layer 1
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2 layers 2, 3
};
constexpr int kSampleRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};

constexpr std::size_t kWindow = 1024;        // bytes read per step of the frame search
constexpr std::size_t kWindowTail = 50;      // candidates closer than this to a window's end wait for the next
constexpr std::uint64_t kSampleSpan = 2900;  // bytes read at the middle of the file to sample frames
constexpr std::size_t kSampleStarts = 2896;  // candidate starts tried in that span
constexpr int kSampledFrames = 10;
constexpr int kMaxFrameLength = 2880;
constexpr std::uint8_t kXingFramesFlag = 0x01;  // in the last byte of the Xing flags

bool DecodeAt(const InputFile& file, std::uint64_t offset, MpegHeader& header) noexcept {
  std::array<std::uint8_t, 4> bytes{};
  return file.ReadExactly(offset, bytes) && DecodeMpegHeader(bytes, header) == 0;
}

std::array<std::uint8_t, 4> Bytes4(const std::uint8_t* p) noexcept { return {p[0], p[1], p[2], p[3]}; }

// Offset of the first frame header at or after `start`, searching window by
// window. Falls back once to the start of the file when the data after a
// skipped ID3 tag does not begin with a frame (the tag size was wrong).
std::optional<std::uint64_t> FindFirstFrame(const InputFile& file, std::uint64_t start, bool tagSkipped,
                                            MpegHeader& header) noexcept {
  std::array<std::uint8_t, kWindow> window{};
  std::uint64_t offset = start;
  for (;;) {
    std::size_t n = file.ReadAt(offset, window);
    if (n < 4) return std::nullopt;
    std::size_t pos = 0;
    bool restart = false;
    for (; pos + kWindowTail <= n; ++pos) {
      if (window[pos] != 0xFF) continue;
      bool valid = DecodeMpegHeader(Bytes4(&window[pos]), header) == 0;
      if (tagSkipped && (pos != 0 || !valid)) {
        tagSkipped = false;
        restart = true;
        break;
      }
      if (valid) return offset + pos;
    }
    if (restart) {
      offset = 0;
      continue;
    }
    if (n < kWindow) return std::nullopt;
    offset += pos;  // pos > 0 here: a full window has positions to scan
  }
}

// The frame count of the Xing header in the first frame, 0 when there is
// none or it carries no count. Encoders write the same header with the ID
// "Xing" in variable-bitrate files and "Info" in constant-bitrate ones (LAME
// and its followers); either way the count makes the duration exact, where
// the file size over the bitrate would count the header frame and any
// trailing tag as sound.
std::uint32_t XingFrameCount(const InputFile& file, std::uint64_t frameStart, const MpegHeader& header) noexcept {
  std::array<std::uint8_t, 12> xing{};
  if (!file.ReadExactly(frameStart + 4 + static_cast<std::uint64_t>(header.sideInfoSize), xing)) return 0;
  const std::string_view id(reinterpret_cast<const char*>(xing.data()), 4);
  const bool hasFrameCount = (xing[7] & kXingFramesFlag) != 0;
  if (!(core::EqualsNoCase(id, "XING") || core::EqualsNoCase(id, "INFO")) || !hasFrameCount) return 0;
  return LoadBe32(&xing[8]);
}

}  // namespace

int DecodeMpegHeader(const std::array<std::uint8_t, 4>& b, MpegHeader& h) noexcept {
  if (b[0] != 0xFF || b[1] < 0xE0) return -1;
  switch ((b[1] >> 3) & 3) {
    case 3: h.version = MpegVersion::Mpeg1; break;
    case 2: h.version = MpegVersion::Mpeg2; break;
    default: return -1;  // MPEG-2.5 or reserved
  }
  h.layer = 4 - ((b[1] >> 1) & 3);
  if (h.layer == 4) return -1;
  int bitrateIndex = b[2] >> 4;
  int rateIndex = (b[2] >> 2) & 3;
  if (bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return -1;
  bool mpeg1 = h.version == MpegVersion::Mpeg1;
  int row = mpeg1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
  h.bitrate = kBitrates[row][bitrateIndex];
  h.sampleRate = kSampleRates[mpeg1 ? 0 : 1][rateIndex];
  // The channel mode is the top two bits of the fourth byte; 3 is single channel.
  h.stereo = (b[3] >> 6) != 3;
  h.padding = (b[2] & 2) ? 1 : 0;
  h.samplesPerFrame = h.layer == 1 ? 384 : (h.layer == 2 || mpeg1) ? 1152 : 576;
  h.sideInfoSize = mpeg1 ? (h.stereo ? 32 : 17) : (h.stereo ? 17 : 9);
  if (h.layer == 1)
    h.frameLength = (12000 * h.bitrate / h.sampleRate + h.padding) * 4;
  else
    h.frameLength = h.samplesPerFrame / 8 * 1000 * h.bitrate / h.sampleRate + h.padding;
  if (h.frameLength < 1 || h.frameLength > kMaxFrameLength) return -1;
  return 0;
}

void SampleMpegBitrate(const InputFile& file, MpegHeader& header) noexcept {
  const std::uint64_t middle = file.size() / 2;
  std::array<std::uint8_t, kSampleSpan> span{};
  if (!file.ReadExactly(middle, span)) return;
  for (std::size_t i = 0; i < kSampleStarts; ++i) {
    MpegHeader first, second;
    if (span[i] != 0xFF || DecodeMpegHeader(Bytes4(&span[i]), first) != 0) continue;
    if (!DecodeAt(file, middle + i + first.frameLength, second)) continue;
    std::uint64_t pos = middle + i;
    int sum = 0;
    for (int k = 0; k < kSampledFrames; ++k) {
      MpegHeader frame;
      if (!DecodeAt(file, pos, frame)) return;
      sum += frame.bitrate;
      pos += static_cast<std::uint64_t>(frame.frameLength);
    }
    header.bitrate = sum / kSampledFrames;
    return;
  }
}

namespace {

// True when the ID3v2 tags libid3tag reads from the file, the one at its
// start and one appended before its end (found by its footer, before an
// ID3v1 tag or at the very end), can be parsed without inflating more than
// kMaxId3InflatedBytes.
bool Id3TagsInflateSafely(const InputFile& file) {
  if (!Id3InflatesSafely(file, 0)) return false;
  for (std::uint64_t end : {std::uint64_t{0}, std::uint64_t{128}}) {
    std::array<std::uint8_t, 10> footer{};
    if (file.size() < end + 10 || !file.ReadExactly(file.size() - end - 10, footer)) continue;
    if (std::memcmp(footer.data(), "3DI", 3) != 0) continue;
    const std::uint64_t size = (std::uint64_t{footer[6] & 0x7Fu} << 21) | (std::uint64_t{footer[7] & 0x7Fu} << 14) |
                               (std::uint64_t{footer[8] & 0x7Fu} << 7) | (footer[9] & 0x7Fu);
    if (file.size() < end + 20 + size) continue;
    if (!Id3InflatesSafely(file, file.size() - end - 20 - size)) return false;
  }
  return true;
}

}  // namespace

int ReadMp3Tags(const std::string& path, TrackInfo& info) {
  std::optional<InputFile> input = InputFile::Open(path);
  if (!input) return -1;
  if (!Id3TagsInflateSafely(*input)) {
    core::Log(core::Facility::Metadata, core::LogLevel::Warn,
              "tags of %s not read: their compressed frames announce more than %llu bytes", path.c_str(),
              static_cast<unsigned long long>(kMaxId3InflatedBytes));
    return -1;
  }
  Id3FilePtr file(id3_file_open(path.c_str(), ID3_FILE_MODE_READONLY));
  if (!file) return -1;
  const id3_tag* tag = id3_file_tag(file.get());
  if (!tag) return -1;
  ApplyId3Frames(*tag, info);
  return 0;
}

int ReadMpegStream(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return -1;
  std::array<std::uint8_t, kWindow> head{};
  if (!file->ReadExactly(0, head)) return -1;

  std::uint64_t start = 0;
  bool tagSkipped = false;
  if (std::memcmp(head.data(), "ID3", 3) == 0) {
    std::uint32_t size = (std::uint32_t{head[6] & 0x7Fu} << 21) | (std::uint32_t{head[7] & 0x7Fu} << 14) |
                         (std::uint32_t{head[8] & 0x7Fu} << 7) | (head[9] & 0x7Fu);
    start = 10 + std::uint64_t{size};
    // An ID3v2.4 footer (flag 0x10) adds a copy of the 10-byte header after
    // the tag; without this the search would start on it and fall back to
    // the start of the file, where picture data can look like a frame.
    if (head[3] == 4 && (head[5] & 0x10)) start += 10;
    tagSkipped = true;
  }

  MpegHeader header;
  auto first = FindFirstFrame(*file, start, tagSkipped, header);
  if (!first) {
    core::Log(core::Facility::Metadata, core::LogLevel::Debug, "No MPEG frame header in %s", path.c_str());
    return 0;
  }
  const std::uint64_t audioSize = file->size() - *first;

  const std::uint32_t frames = XingFrameCount(*file, *first, header);

  if (frames == 0 && info.durationMs == 0) SampleMpegBitrate(*file, header);

  info.bitrate = header.bitrate * 1000;
  info.sampleRate = header.sampleRate;
  if (info.durationMs == 0) {
    double ms = frames != 0 ? double(frames) * header.samplesPerFrame * 1000.0 / header.sampleRate
                            : double(audioSize) * 8.0 / header.bitrate;
    info.durationMs = static_cast<std::int64_t>(ms);
  }
  info.channels = header.stereo ? 2 : 1;
  info.dlnaProfile = "MP3";
  return 0;
}

}  // namespace metadata
