// Helpers of the MP3, WAV, AIFF and DSF tests: fixture paths, file bytes,
// and builders for byte-level test files (ID3v2 tags, MPEG frames, RIFF and
// AIFF chunks, DSF headers), so that every structure edge case is a few
// readable lines in the test that needs it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace metadata::testing_a {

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

inline void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void AppendBe32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void AppendLe32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void AppendLe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AppendLe64(Bytes& out, std::uint64_t v) {
  AppendLe32(out, static_cast<std::uint32_t>(v));
  AppendLe32(out, static_cast<std::uint32_t>(v >> 32));
}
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
// followed by `audioFrames` ordinary frames.
inline Bytes MpegWithXing(std::uint32_t xingFrames, std::size_t audioFrames) {
  Bytes out = MpegFrames(1);
  const std::size_t at = 4 + 32;  // header and MPEG-1 stereo side information
  const std::uint8_t xing[12] = {'X',
                                 'i',
                                 'n',
                                 'g',
                                 0,
                                 0,
                                 0,
                                 1,
                                 static_cast<std::uint8_t>(xingFrames >> 24),
                                 static_cast<std::uint8_t>(xingFrames >> 16),
                                 static_cast<std::uint8_t>(xingFrames >> 8),
                                 static_cast<std::uint8_t>(xingFrames)};
  std::copy(std::begin(xing), std::end(xing), out.begin() + at);
  Append(out, MpegFrames(audioFrames));
  return out;
}

// A RIFF WAVE file: fmt (16 bytes), optional LIST INFO body, data chunk
// header claiming `dataSize` bytes of which `dataPresent` zero bytes follow.
inline Bytes WavFile(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                     std::uint16_t bitsPerSample, std::uint32_t dataSize, std::size_t dataPresent,
                     const Bytes& infoSubChunks = {}) {
  Bytes body;
  Append(body, "WAVE");
  Append(body, "fmt ");
  AppendLe32(body, 16);
  AppendLe16(body, formatTag);
  AppendLe16(body, channels);
  AppendLe32(body, sampleRate);
  AppendLe32(body, sampleRate * channels * ((bitsPerSample + 7u) / 8u));
  AppendLe16(body, static_cast<std::uint16_t>(channels * ((bitsPerSample + 7u) / 8u)));
  AppendLe16(body, bitsPerSample);
  if (!infoSubChunks.empty()) {
    Append(body, "LIST");
    AppendLe32(body, static_cast<std::uint32_t>(4 + infoSubChunks.size()));
    Append(body, "INFO");
    Append(body, infoSubChunks);
    if (infoSubChunks.size() & 1) body.push_back(0);
  }
  Append(body, "data");
  AppendLe32(body, dataSize);
  body.resize(body.size() + dataPresent, 0);
  Bytes out;
  Append(out, "RIFF");
  AppendLe32(out, static_cast<std::uint32_t>(body.size()));
  Append(out, body);
  return out;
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

// The first bytes of a JPEG and of a PNG file, enough for the readers,
// which copy picture bytes without decoding them.
inline Bytes JpegBytes() { return {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9}; }
inline Bytes PngBytes() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0}; }

}  // namespace metadata::testing_a
