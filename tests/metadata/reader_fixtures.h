// Helpers of the metadata reader tests: fixture paths and file bytes,
// builders for byte-level test files (ID3v2 tags, MPEG frames, RIFF and AIFF
// chunks, DSF headers), so that every structure edge case is a few readable
// lines in the test that needs it, and the damage sweep every fixture goes
// through.
//
// The damage sweep writes cut and corrupted copies of a fixture and runs a
// reader over each. The tests run under AddressSanitizer, so any read past a
// buffer fails them; the checks here add what must hold for every input: the
// result is one of the reader's documented codes, the stream values are not
// negative, and a picture can never be larger than the file it came from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/media_details.h"
#include "metadata/tag_text.h"
#include "metadata/track_info.h"
#include "tests/support/test_support.h"

namespace metadata::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline std::string FixturePath(const std::string& name) {
  return std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/" + name;
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every builder appends through AppendRaw, which grows the vector with
// resize and copies with memcpy: GCC 12 warns falsely (-Wstringop-overflow)
// about insert and push_back into a vector that starts empty once these
// helpers are inlined into each other at -O3.
inline void AppendRaw(Bytes& out, const void* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}
inline void Append(Bytes& out, std::string_view text) { AppendRaw(out, text.data(), text.size()); }
inline void Append(Bytes& out, const Bytes& more) { AppendRaw(out, more.data(), more.size()); }
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(out, part);
  return out;
}
// The low N bytes of `value`, most significant first when `bigEndian`.
template <std::size_t N>
void AppendInt(Bytes& out, std::uint64_t value, bool bigEndian) {
  std::uint8_t bytes[N];
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t shift = 8 * (bigEndian ? N - 1 - i : i);
    bytes[i] = static_cast<std::uint8_t>(value >> shift);
  }
  AppendRaw(out, bytes, N);
}
inline void AppendBe16(Bytes& out, std::uint16_t v) { AppendInt<2>(out, v, true); }
inline void AppendBe32(Bytes& out, std::uint32_t v) { AppendInt<4>(out, v, true); }
inline void AppendBe64(Bytes& out, std::uint64_t v) { AppendInt<8>(out, v, true); }
inline void AppendLe16(Bytes& out, std::uint16_t v) { AppendInt<2>(out, v, false); }
inline void AppendLe32(Bytes& out, std::uint32_t v) { AppendInt<4>(out, v, false); }
inline void AppendLe64(Bytes& out, std::uint64_t v) { AppendInt<8>(out, v, false); }
inline void AppendSynchsafe(Bytes& out, std::uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0x7F));
}

// Text encodings of ID3v2 frames.
inline constexpr std::uint8_t kLatin1 = 0;
inline constexpr std::uint8_t kUtf8 = 3;

// Builds an ID3v2.3 or v2.4 tag frame by frame.
class Id3v2Builder {
 public:
  explicit Id3v2Builder(int version = 4) : version_(version) {}

  // A text frame: encoding byte, then the text bytes as given.
  Id3v2Builder& Text(std::string_view id, std::string_view text, std::uint8_t encoding = kUtf8) {
    Bytes body{encoding};
    Append(body, text);
    return Frame(id, body);
  }
  // A COMM frame with language "eng".
  Id3v2Builder& Comment(std::string_view description, std::string_view text, std::uint8_t encoding = kUtf8) {
    Bytes body{encoding};
    Append(body, "eng");
    Append(body, description);
    body.push_back(0);
    Append(body, text);
    return Frame("COMM", body);
  }
  // An APIC frame (front cover) with a Latin-1 MIME text.
  Id3v2Builder& Picture(std::string_view mime, const Bytes& data) {
    Bytes body{kLatin1};
    Append(body, mime);
    body.push_back(0);
    body.push_back(3);  // front cover
    body.push_back(0);  // empty description
    Append(body, data);
    return Frame("APIC", body);
  }
  Id3v2Builder& Frame(std::string_view id, const Bytes& body) {
    Append(frames_, id);
    if (version_ == 4)
      AppendSynchsafe(frames_, static_cast<std::uint32_t>(body.size()));
    else
      AppendBe32(frames_, static_cast<std::uint32_t>(body.size()));
    frames_.push_back(0);
    frames_.push_back(0);
    Append(frames_, body);
    return *this;
  }
  Bytes Build() const {
    Bytes out;
    Append(out, "ID3");
    out.push_back(static_cast<std::uint8_t>(version_));
    out.push_back(0);
    out.push_back(0);
    AppendSynchsafe(out, static_cast<std::uint32_t>(frames_.size()));
    Append(out, frames_);
    return out;
  }

 private:
  int version_;
  Bytes frames_;
};

// MPEG-1 layer 3, 128 kbit/s, 44100 Hz, joint stereo, no padding: 417-byte frames.
inline constexpr std::uint8_t kMpeg1L3Header[4] = {0xFF, 0xFB, 0x90, 0x40};
inline constexpr std::size_t kMpeg1L3FrameLength = 417;

// `count` frames with the header above and silent (zero) payload.
inline Bytes MpegFrames(std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t start = out.size();
    out.insert(out.end(), std::begin(kMpeg1L3Header), std::end(kMpeg1L3Header));
    out.resize(start + kMpeg1L3FrameLength, 0);
  }
  return out;
}

// A first frame carrying a Xing header with a frame count (flags bit 0 set),
// followed by `audioFrames` ordinary frames. `id` is "Xing" (VBR) or "Info"
// (the same header in constant-bitrate files).
inline Bytes MpegWithXing(std::uint32_t xingFrames, std::size_t audioFrames, std::string_view id = "Xing") {
  Bytes out = MpegFrames(1);
  const std::size_t at = 4 + 32;  // header and MPEG-1 stereo side information
  Bytes xing(id.begin(), id.end());
  AppendBe32(xing, 1);
  AppendBe32(xing, xingFrames);
  std::copy(xing.begin(), xing.end(), out.begin() + at);
  Append(out, MpegFrames(audioFrames));
  return out;
}

// The fmt chunk body shared by both WAV layouts: format tag, channels,
// rate, byte rate, block align and bits per sample.
inline Bytes WaveFormatFields(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                              std::uint16_t bitsPerSample) {
  const auto blockAlign = static_cast<std::uint16_t>(channels * ((bitsPerSample + 7u) / 8u));
  Bytes fmt;
  AppendLe16(fmt, formatTag);
  AppendLe16(fmt, channels);
  AppendLe32(fmt, sampleRate);
  AppendLe32(fmt, sampleRate * blockAlign);
  AppendLe16(fmt, blockAlign);
  AppendLe16(fmt, bitsPerSample);
  return fmt;
}

// RIFF WAVE around a fmt chunk body and further chunks.
inline Bytes RiffWave(const Bytes& fmt, const Bytes& chunks) {
  Bytes body;
  Append(body, "WAVE");
  Append(body, "fmt ");
  AppendLe32(body, static_cast<std::uint32_t>(fmt.size()));
  Append(body, fmt);
  Append(body, chunks);
  Bytes out;
  Append(out, "RIFF");
  AppendLe32(out, static_cast<std::uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// A RIFF WAVE file: fmt (16 bytes), optional LIST INFO body, data chunk
// header claiming `dataSize` bytes of which `dataPresent` zero bytes follow.
inline Bytes WavFile(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                     std::uint16_t bitsPerSample, std::uint32_t dataSize, std::size_t dataPresent,
                     const Bytes& infoSubChunks = {}) {
  Bytes chunks;
  if (!infoSubChunks.empty()) {
    Append(chunks, "LIST");
    AppendLe32(chunks, static_cast<std::uint32_t>(4 + infoSubChunks.size()));
    Append(chunks, "INFO");
    Append(chunks, infoSubChunks);
    if (infoSubChunks.size() & 1) chunks.push_back(0);
  }
  Append(chunks, "data");
  AppendLe32(chunks, dataSize);
  chunks.resize(chunks.size() + dataPresent, 0);
  return RiffWave(WaveFormatFields(formatTag, channels, sampleRate, bitsPerSample), chunks);
}

// A RIFF WAVE file in WAVE_FORMAT_EXTENSIBLE: a 40-byte fmt chunk whose
// sub-format is `subFormat` (1 PCM, 3 float) with the standard GUID tail, or
// a tail of its own when `foreignGuid` is set; then `dataSize` zero bytes.
inline Bytes ExtensibleWavFile(std::uint16_t subFormat, std::uint16_t channels, std::uint32_t sampleRate,
                               std::uint16_t containerBits, std::uint16_t validBits, std::uint32_t dataSize,
                               bool foreignGuid = false) {
  Bytes fmt = WaveFormatFields(0xFFFE, channels, sampleRate, containerBits);
  AppendLe16(fmt, 22);
  AppendLe16(fmt, validBits);
  AppendLe32(fmt, 3);  // front left and right
  AppendLe16(fmt, subFormat);
  const Bytes tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  Append(fmt, foreignGuid ? Bytes(14, 0x42) : tail);
  Bytes data;
  Append(data, "data");
  AppendLe32(data, dataSize);
  data.resize(data.size() + dataSize, 0);
  return RiffWave(fmt, data);
}

// One INFO sub-chunk: ID, size including a terminating zero, text, zero, pad.
inline Bytes InfoText(std::string_view id, std::string_view text) {
  Bytes out;
  Append(out, id);
  AppendLe32(out, static_cast<std::uint32_t>(text.size() + 1));
  Append(out, text);
  out.push_back(0);
  if ((text.size() + 1) & 1) out.push_back(0);
  return out;
}

// A DSF file: "DSD " chunk (28 bytes) with the given metadata pointer and the
// real total size, a stand-in body of `bodyBytes` zero bytes, then `tag`.
inline Bytes DsfFile(std::size_t bodyBytes, const Bytes& tag, bool pointToTag) {
  Bytes out;
  Append(out, "DSD ");
  AppendLe64(out, 28);
  const std::uint64_t total = 28 + bodyBytes + tag.size();
  AppendLe64(out, total);
  AppendLe64(out, pointToTag && !tag.empty() ? 28 + bodyBytes : 0);
  out.resize(28 + bodyBytes, 0);
  Append(out, tag);
  return out;
}

// A DSF file without a tag: the "DSD " chunk, a "fmt " chunk with the given
// fields and a "data" chunk of `dataBytes` bytes of the DSD idle pattern.
inline Bytes DsfStreamFile(std::uint32_t channels, std::uint32_t rate, std::uint32_t bits, std::uint64_t samples,
                           std::uint32_t formatId = 0, std::size_t dataBytes = 64) {
  Bytes out;
  Append(out, "DSD ");
  AppendLe64(out, 28);
  AppendLe64(out, 28 + 52 + 12 + dataBytes);
  AppendLe64(out, 0);
  Append(out, "fmt ");
  AppendLe64(out, 52);
  AppendLe32(out, 1);  // format version
  AppendLe32(out, formatId);
  AppendLe32(out, channels == 2 ? 2 : 1);  // channel type
  AppendLe32(out, channels);
  AppendLe32(out, rate);
  AppendLe32(out, bits);
  AppendLe64(out, samples);
  AppendLe32(out, 4096);
  AppendLe32(out, 0);
  Append(out, "data");
  AppendLe64(out, 12 + dataBytes);
  out.resize(out.size() + dataBytes, 0x69);
  return out;
}

// One DSDIFF chunk: ID, 64-bit big-endian size, body, pad byte.
inline Bytes DffChunk(std::string_view id, const Bytes& body) {
  Bytes out;
  Append(out, id);
  AppendBe64(out, body.size());
  Append(out, body);
  if (body.size() & 1) out.push_back(0);
  return out;
}

// A DIIN text chunk: 32-bit count, then the text.
inline Bytes DffText(std::string_view id, std::string_view text) {
  Bytes body;
  AppendBe32(body, static_cast<std::uint32_t>(text.size()));
  Append(body, text);
  return DffChunk(id, body);
}

// The PROP chunk of a DSDIFF file: rate, channels and compression type.
inline Bytes DffProperties(std::uint32_t rate, std::uint16_t channels, std::string_view compression = "DSD ") {
  Bytes fs, chnl, cmpr;
  AppendBe32(fs, rate);
  AppendBe16(chnl, channels);
  for (std::uint16_t i = 0; i < channels; ++i) Append(chnl, "C   ");
  Append(cmpr, compression);
  Append(cmpr, Bytes{0});
  Bytes prop;
  Append(prop, "SND ");
  Append(prop, DffChunk("FS  ", fs));
  Append(prop, DffChunk("CHNL", chnl));
  Append(prop, DffChunk("CMPR", cmpr));
  return DffChunk("PROP", prop);
}

// A DSDIFF file: the FRM8 form of type "DSD " holding `chunks`.
inline Bytes DffFile(const Bytes& chunks) {
  Bytes out;
  Append(out, "FRM8");
  AppendBe64(out, 4 + chunks.size());
  Append(out, "DSD ");
  Append(out, chunks);
  return out;
}

// The start of a Monkey's Audio file of version 3.99: descriptor and
// header, then `frameBytes` zero bytes standing in for the frames.
inline Bytes ApeFile(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::uint32_t blocksPerFrame,
                     std::uint32_t totalFrames, std::uint32_t finalFrameBlocks, std::size_t frameBytes = 64) {
  Bytes out;
  Append(out, "MAC ");
  AppendLe16(out, 3990);
  AppendLe16(out, 0);
  for (std::uint32_t field : {52u, 24u, 0u, 0u, static_cast<std::uint32_t>(frameBytes), 0u, 0u}) AppendLe32(out, field);
  out.resize(out.size() + 16, 0);  // MD5
  AppendLe16(out, 2000);           // compression level
  AppendLe16(out, 0);              // format flags
  AppendLe32(out, blocksPerFrame);
  AppendLe32(out, finalFrameBlocks);
  AppendLe32(out, totalFrames);
  AppendLe16(out, bits);
  AppendLe16(out, channels);
  AppendLe32(out, rate);
  out.resize(out.size() + frameBytes, 0);
  return out;
}

// The same in the header layout of versions before 3.98.
inline Bytes OldApeFile(std::uint16_t version, std::uint16_t compression, std::uint16_t flags, std::uint32_t rate,
                        std::uint16_t channels, std::uint32_t totalFrames, std::uint32_t finalFrameBlocks) {
  Bytes out;
  Append(out, "MAC ");
  AppendLe16(out, version);
  AppendLe16(out, compression);
  AppendLe16(out, flags);
  AppendLe16(out, channels);
  for (std::uint32_t field : {rate, 0u, 0u, totalFrames, finalFrameBlocks}) AppendLe32(out, field);
  out.resize(out.size() + 64, 0);
  return out;
}

// An APEv2 tag (header, items, footer) of (key, value, item flags) items.
struct ApeItem {
  std::string key, value;
  std::uint32_t flags = 0;
};
inline Bytes ApeTag(const std::vector<ApeItem>& items) {
  Bytes body;
  for (const ApeItem& item : items) {
    AppendLe32(body, static_cast<std::uint32_t>(item.value.size()));
    AppendLe32(body, item.flags);
    Append(body, item.key);
    body.push_back(0);
    Append(body, item.value);
  }
  auto frame = [&](std::uint32_t flags) {
    Bytes out;
    Append(out, "APETAGEX");
    for (std::uint32_t field :
         {2000u, static_cast<std::uint32_t>(body.size() + 32), static_cast<std::uint32_t>(items.size()), flags})
      AppendLe32(out, field);
    out.resize(out.size() + 8, 0);
    return out;
  };
  return Concat({frame(0xA0000000u), body, frame(0x80000000u)});
}

// An ID3v1.1 tag with a track number and a genre number.
inline Bytes Id3v1Tag(std::string_view title, std::string_view artist, std::uint8_t track, std::uint8_t genre) {
  Bytes out;
  Append(out, "TAG");
  for (std::string_view field : {title, artist, std::string_view{}}) {
    Bytes text(30, 0);
    std::copy_n(field.begin(), std::min<std::size_t>(field.size(), 30), text.begin());
    Append(out, text);
  }
  Append(out, "2001");
  out.resize(out.size() + 28, 0);
  out.push_back(0);
  out.push_back(track);
  out.push_back(genre);
  return out;
}

// An AIFF file of at least 4096 bytes: FORM/AIFF, a COMM chunk, SSND with
// `soundBytes` bytes, then (optionally after a filler chunk) an "ID3 " chunk.
inline Bytes AiffFile(std::size_t soundBytes, const Bytes& tag, bool fillerBeforeTag) {
  Bytes body;
  Append(body, "AIFF");
  Append(body, "COMM");
  AppendBe32(body, 18);
  body.resize(body.size() + 18, 0);
  Append(body, "SSND");
  AppendBe32(body, static_cast<std::uint32_t>(soundBytes));
  body.resize(body.size() + soundBytes, 0);
  if (soundBytes & 1) body.push_back(0);
  if (fillerBeforeTag) {
    Append(body, "APPL");
    AppendBe32(body, 4);
    Append(body, "test");
  }
  Append(body, "ID3 ");
  AppendBe32(body, static_cast<std::uint32_t>(tag.size()));
  Append(body, tag);
  if (tag.size() & 1) body.push_back(0);
  Bytes out;
  Append(out, "FORM");
  AppendBe32(out, static_cast<std::uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// The 80-bit extended form of a positive integer, as AIFF stores rates.
inline Bytes Extended(std::uint64_t value) {
  int top = 63;
  while (!(value >> top)) --top;
  Bytes out;
  AppendBe16(out, static_cast<std::uint16_t>(16383 + top));
  AppendBe64(out, value << (63 - top));
  return out;
}

// A FORM of type AIFF (compression empty) or AIFC with a common chunk of
// the given fields and `soundBytes` bytes of sound data.
inline Bytes AiffCommonFile(std::int16_t channels, std::uint32_t frames, std::int16_t sampleSize, const Bytes& rate80,
                            std::string_view compression = {}, std::size_t soundBytes = 64) {
  Bytes common;
  AppendBe16(common, static_cast<std::uint16_t>(channels));
  AppendBe32(common, frames);
  AppendBe16(common, static_cast<std::uint16_t>(sampleSize));
  Append(common, rate80);
  if (!compression.empty()) {
    Append(common, compression);
    Append(common, Bytes{0, 0});  // empty name and its pad byte
  }
  Bytes body;
  Append(body, compression.empty() ? "AIFF" : "AIFC");
  Append(body, "COMM");
  AppendBe32(body, static_cast<std::uint32_t>(common.size()));
  Append(body, common);
  Append(body, "SSND");
  AppendBe32(body, static_cast<std::uint32_t>(8 + soundBytes));
  body.resize(body.size() + 8 + soundBytes, 0);
  Bytes out;
  Append(out, "FORM");
  AppendBe32(out, static_cast<std::uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// The first bytes of a JPEG and of a PNG file, enough for the readers,
// which copy picture bytes without decoding them.
inline Bytes JpegBytes() { return {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9}; }
inline Bytes PngBytes() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0}; }

// The record of the file at `path` read through the reader table, as a scan
// reads it; the test fails when no reader takes the file or it is refused.
inline TrackInfo ReadThroughTable(const std::string& path) {
  TrackInfo info;
  const TrackReaderEntry* entry = FindTrackReader(path);
  EXPECT_NE(entry, nullptr) << path;
  if (entry) {
    EXPECT_EQ(ReadTrackInfo(info, path, StatFile(path), *entry), 0) << path;
  }
  return info;
}

// The stream values a reader is expected to set (0: unknown).
struct StreamValues {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  int bitrate = 0;
  std::int64_t durationMs = 0;
};

inline void ExpectStreamValues(const TrackInfo& info, const StreamValues& expected) {
  EXPECT_EQ(info.sampleRate, expected.sampleRate);
  EXPECT_EQ(info.channels, expected.channels);
  EXPECT_EQ(info.bitsPerSample, expected.bitsPerSample);
  EXPECT_EQ(info.bitrate, expected.bitrate);
  EXPECT_EQ(info.durationMs, expected.durationMs);
}

// A test with a scratch folder for byte-built files and the default tag
// language, so recoding behaves the same on every machine.
class ReaderFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTagLanguageCode("ko_KR"); }
  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_.File(name);
    WriteBytes(path, bytes);
    return path;
  }
  testing_support::TempDir dir_;
};

// The album art a reader's pictures give, and its MIME type (empty: none).
inline Bytes AlbumArtBytes(const TrackInfo& info) {
  const EmbeddedPicture* art = info.pictures.AlbumArt();
  return art ? art->bytes : Bytes{};
}
inline std::string AlbumArtMime(const TrackInfo& info) {
  const EmbeddedPicture* art = info.pictures.AlbumArt();
  return art ? art->mime : std::string{};
}
// The largest picture kept, of any format.
inline std::size_t LargestPicture(const TrackInfo& info) {
  std::size_t largest = 0;
  for (PictureFormat format : {PictureFormat::Jpeg, PictureFormat::Png, PictureFormat::Other})
    if (const EmbeddedPicture* picture = info.pictures.Get(format)) largest = std::max(largest, picture->bytes.size());
  return largest;
}

using Reader = int (*)(const std::string& path, TrackInfo& info);

inline bool StartsWith(const Bytes& bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}
inline bool IsJpeg(const Bytes& bytes) { return StartsWith(bytes, {0xFF, 0xD8, 0xFF}); }
inline bool IsPng(const Bytes& bytes) { return StartsWith(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}); }

// Runs `reader` over `bytes` written to `path`; checks the invariants that
// hold for any input and returns the reader's result.
inline int RunOnBytes(Reader reader, const std::string& path, const Bytes& bytes, const std::string& what) {
  WriteBytes(path, bytes);
  TrackInfo info;
  const int result = reader(path, info);
  EXPECT_TRUE(result == 0 || result == -1) << what << " gave " << result;
  EXPECT_GE(info.durationMs, 0) << what;
  EXPECT_GE(info.bitrate, 0) << what;
  EXPECT_GE(info.sampleRate, 0) << what;
  EXPECT_GE(info.channels, 0) << what;
  EXPECT_LE(LargestPicture(info), bytes.size()) << what;
  return result;
}

// Cuts the fixture at every offset of its first 600 bytes and at about 300
// offsets beyond, then flips 1 to 8 bytes in 300 copies (seeded, so every
// run is the same; half the flips fall in the first 2 KiB where the headers
// are). Returns the results of the cut copies by length, for checks the
// caller makes on them.
inline std::vector<int> DamageSweep(Reader reader, const std::string& fixture) {
  const Bytes original = ReadBytes(FixturePath(fixture));
  EXPECT_FALSE(original.empty()) << fixture;
  testing_support::TempDir dir;
  const std::string path = dir.File("damaged");
  std::vector<int> cutResults(original.size() + 1, 0);

  const std::size_t step = std::max<std::size_t>(1, original.size() / 300);
  for (std::size_t length = 0; length <= original.size(); length += (length < 600 ? 1 : step)) {
    const Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
    cutResults[length] = RunOnBytes(reader, path, cut, fixture + " cut at " + std::to_string(length));
  }

  std::mt19937 random(20261215);
  const std::size_t headerSpan = std::min<std::size_t>(original.size(), 2048);
  for (int round = 0; round < 300 && !original.empty(); ++round) {
    Bytes bytes = original;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) {
      const std::size_t span = (random() % 2 == 0) ? headerSpan : bytes.size();
      bytes[random() % span] ^= static_cast<std::uint8_t>(1 + random() % 255);
    }
    RunOnBytes(reader, path, bytes, fixture + " corrupted, round " + std::to_string(round));
  }
  return cutResults;
}

}  // namespace metadata::fixtures
