// Ogg Vorbis stream reader.
//
// The file is fed to an Ogg sync state in fixed blocks and taken apart page
// by page. Each logical stream (by serial number) gets one entry; only Vorbis
// streams are decoded, and only until their three header packets are in:
// later pages are looked at for their granule position and length only, so
// audio packets are never buffered. libogg bounds every page by its own
// checks (capture pattern, lengths, CRC).
#include "metadata/ogg_reader.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "metadata/input_file.h"
#include "metadata/vorbis_comment.h"

namespace metadata {
namespace {

// Bytes handed to the sync state per read.
constexpr long kReadBlock = 4500;
// Serial numbers tracked at most; pages of further streams are skipped (a
// real file has one or a few, a damaged one may seem to have thousands).
constexpr std::size_t kMaxStreams = 256;
constexpr int kVorbisHeaderPackets = 3;

using File = StdioFile;

// Owner of an ogg_sync_state.
class OggSync {
 public:
  OggSync() noexcept { ogg_sync_init(&state_); }
  ~OggSync() { ogg_sync_clear(&state_); }
  OggSync(const OggSync&) = delete;
  OggSync& operator=(const OggSync&) = delete;
  ogg_sync_state* get() noexcept { return &state_; }

 private:
  ogg_sync_state state_{};
};

enum class StreamKind { Vorbis, Midi, Unknown, Invalid };

// One logical stream: its Ogg packet state and, for Vorbis, the decoded
// headers. Owns its libogg/libvorbis state; neither copyable nor movable
// (libvorbis keeps no self pointers, but nothing needs to move it).
class LogicalStream {
 public:
  explicit LogicalStream(int serial) noexcept : serial_(serial) {
    ogg_stream_init(&packets_, serial);
    vorbis_info_init(&info_);
    vorbis_comment_init(&comment_);
  }
  ~LogicalStream() {
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
    ogg_stream_clear(&packets_);
  }
  LogicalStream(const LogicalStream&) = delete;
  LogicalStream& operator=(const LogicalStream&) = delete;

  int serial() const noexcept { return serial_; }
  ogg_stream_state* packets() noexcept { return &packets_; }
  vorbis_info* info() noexcept { return &info_; }
  vorbis_comment* comment() noexcept { return &comment_; }

  StreamKind kind = StreamKind::Invalid;
  int headersAccepted = 0;
  std::int64_t byteCount = 0;
  std::int64_t lastGranule = 0;
  long bitrate = 0;

 private:
  int serial_;
  ogg_stream_state packets_{};
  vorbis_info info_{};
  vorbis_comment comment_{};
};

int ClampToInt(double value) noexcept {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(value);
}

int ClampToInt(long value) noexcept {
  if (value <= 0) return 0;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

StreamKind KindOfFirstPacket(const ogg_packet* packet) noexcept {
  if (packet == nullptr || packet->packet == nullptr || packet->bytes <= 0) return StreamKind::Invalid;
  const auto* bytes = packet->packet;
  if (packet->bytes >= 7 && bytes[0] == 1 && std::memcmp(bytes + 1, "vorbis", 6) == 0) return StreamKind::Vorbis;
  if (packet->bytes >= 8 && std::memcmp(bytes, "OggMIDI", 8) == 0) return StreamKind::Midi;
  return StreamKind::Unknown;
}

// Bitrate of the identification header: nominal, else the mean of upper
// and lower, else whichever of them is set.
long HeaderBitrate(const vorbis_info& vi) noexcept {
  if (vi.bitrate_nominal > 0) return vi.bitrate_nominal;
  if (vi.bitrate_upper > 0 && vi.bitrate_lower > 0) {
    return static_cast<long>((static_cast<std::int64_t>(vi.bitrate_upper) + vi.bitrate_lower) / 2);
  }
  if (vi.bitrate_upper > 0) return vi.bitrate_upper;
  if (vi.bitrate_lower > 0) return vi.bitrate_lower;
  return 0;
}

void AcceptHeader(LogicalStream& stream, ogg_packet* packet, TrackInfo& info) {
  if (vorbis_synthesis_headerin(stream.info(), stream.comment(), packet) != 0) return;
  if (++stream.headersAccepted < kVorbisHeaderPackets) return;

  const vorbis_info& vi = *stream.info();
  info.sampleRate = ClampToInt(vi.rate);
  info.channels = vi.channels > 0 ? vi.channels : 0;
  stream.bitrate = HeaderBitrate(vi);
  info.bitrate = ClampToInt(stream.bitrate);

  const vorbis_comment& vc = *stream.comment();
  if (vc.user_comments == nullptr || vc.comment_lengths == nullptr) return;
  for (int i = 0; i < vc.comments; ++i) {
    if (vc.user_comments[i] == nullptr || vc.comment_lengths[i] < 0) continue;
    ApplyVorbisComment(info, std::string_view(vc.user_comments[i], static_cast<std::size_t>(vc.comment_lengths[i])));
  }
}

// Feeds the packets of one page to the header decoder while headers are
// still missing. `alreadyIn` says the page was handed to the stream state
// already (the stream's first page, whose first packet was taken out).
void ReadHeaderPackets(LogicalStream& stream, ogg_page* page, bool alreadyIn, TrackInfo& info) {
  if (!alreadyIn && ogg_stream_pagein(stream.packets(), page) != 0) return;
  ogg_packet packet;
  // A page carries at most 255 lacing values, so at most 255 packets end on
  // it; the bound only makes that explicit.
  for (int n = 0; n < 256 && stream.headersAccepted < kVorbisHeaderPackets; ++n) {
    const int result = ogg_stream_packetout(stream.packets(), &packet);
    if (result == 0) break;
    if (result < 0) continue;  // a gap: go on with the next packet
    AcceptHeader(stream, &packet, info);
  }
}

void EndStream(LogicalStream& stream, TrackInfo& info) {
  const long rate = stream.info()->rate;
  if (rate <= 0 || stream.headersAccepted < kVorbisHeaderPackets) return;
  const double seconds = static_cast<double>(stream.lastGranule) / static_cast<double>(rate);
  const double ms = seconds * 1000.0;
  info.durationMs = ms > 0 && ms < 9.0e15 ? static_cast<std::int64_t>(ms) : 0;
  if (stream.bitrate <= 0 && seconds > 0) {
    stream.bitrate = ClampToInt(static_cast<double>(stream.byteCount) * 8.0 / seconds);
    info.bitrate = static_cast<int>(stream.bitrate);
  }
}

class OggWalker {
 public:
  explicit OggWalker(TrackInfo& info) : info_(info) {}

  void Page(ogg_page* page) {
    const int serial = ogg_page_serialno(page);
    LogicalStream* stream = Find(serial);
    bool firstPageIn = false;
    if (stream == nullptr) {
      if (streams_.size() >= kMaxStreams) return;
      streams_.push_back(std::make_unique<LogicalStream>(serial));
      stream = streams_.back().get();
      ogg_packet first;
      const bool havePacket =
          ogg_stream_pagein(stream->packets(), page) == 0 && ogg_stream_packetout(stream->packets(), &first) == 1;
      firstPageIn = true;
      stream->kind = KindOfFirstPacket(havePacket ? &first : nullptr);
      if (stream->kind == StreamKind::Vorbis) AcceptHeader(*stream, &first, info_);
    }
    if (stream->kind != StreamKind::Vorbis) return;

    stream->byteCount += page->header_len + page->body_len;
    if (stream->headersAccepted < kVorbisHeaderPackets) {
      ReadHeaderPackets(*stream, page, firstPageIn, info_);
    } else {
      const ogg_int64_t granule = ogg_page_granulepos(page);
      if (granule > 0) stream->lastGranule = granule;
    }
    if (ogg_page_eos(page)) EndStream(*stream, info_);
  }

 private:
  LogicalStream* Find(int serial) {
    for (auto& stream : streams_) {
      if (stream->serial() == serial) return stream.get();
    }
    return nullptr;
  }

  TrackInfo& info_;
  std::vector<std::unique_ptr<LogicalStream>> streams_;
};

}  // namespace

int ReadOggStream(const std::string& path, TrackInfo& info) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return -1;
  OggSync sync;
  OggWalker walker(info);
  bool anyPage = false;
  ogg_page page;

  for (;;) {
    char* buffer = ogg_sync_buffer(sync.get(), kReadBlock);
    if (buffer == nullptr) break;
    const std::size_t got = std::fread(buffer, 1, kReadBlock, file.get());
    if (got == 0) break;
    if (ogg_sync_wrote(sync.get(), static_cast<long>(got)) != 0) break;
    // Each call either returns a page, consumes skipped bytes (-1) or asks
    // for more data (0), so this loop ends within the bytes written.
    for (;;) {
      const int result = ogg_sync_pageout(sync.get(), &page);
      if (result == 0) break;
      if (result < 0) continue;
      anyPage = true;
      walker.Page(&page);
    }
  }
  return anyPage ? 0 : -1;
}

}  // namespace metadata
