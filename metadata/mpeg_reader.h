// MP3 files: the ID3 tag reader and the MPEG audio stream reader.
//
// The stream reader finds the first MPEG audio frame (after an ID3v2 tag when
// there is one), takes the frame count from a Xing header ("Xing" in VBR
// files, "Info" in CBR files) when present, and otherwise estimates the bitrate by sampling ten frames in the middle of
// the file. MPEG-2.5 is not recognised.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "metadata/input_file.h"
#include "metadata/track_info.h"

namespace metadata {

enum class MpegVersion { Mpeg1, Mpeg2 };

// One decoded MPEG audio frame header.
struct MpegHeader {
  int layer = 0;  // 1, 2 or 3
  MpegVersion version = MpegVersion::Mpeg1;
  int bitrate = 0;     // kilobits per second
  int sampleRate = 0;  // Hz
  bool stereo = false;
  int padding = 0;
  int samplesPerFrame = 0;
  int sideInfoSize = 0;  // bytes between the header and a Xing header
  int frameLength = 0;   // bytes, 1..2880
};

// Decodes the 4 bytes at a candidate frame start. 0 and `header` filled when
// they are a valid MPEG-1 or MPEG-2 layer 1-3 header with a frame length of
// 1 to 2880 bytes; -1 otherwise (`header` then unspecified).
int DecodeMpegHeader(const std::array<std::uint8_t, 4>& bytes, MpegHeader& header) noexcept;

// Replaces header.bitrate by the mean bitrate of ten consecutive frames found
// in the 2900 bytes at the middle of `file`; leaves it unchanged when no run
// of ten decodable frames starts there.
void SampleMpegBitrate(const InputFile& file, MpegHeader& header) noexcept;

// ID3 tag reader: libid3tag's file interface (ID3v2 at the start merged with
// ID3v1 at the end). 0, or -1 when the file cannot be opened or has no tag
// object.
int ReadMp3Tags(const std::string& path, TrackInfo& info);

// Stream reader: bitrate, sample rate, channels, DLNA profile "MP3", and the
// duration unless a tag already gave one. -1 when the file cannot be opened
// or holds fewer than 1024 bytes; 0 otherwise, also when no frame was found
// (then no stream values are set).
int ReadMpegStream(const std::string& path, TrackInfo& info);

}  // namespace metadata
