// MP4 / M4A readers: the iTunes-style item list and the audio stream.
//
// A small atom walker over the file (every size checked against its parent
// and the file), the item-list tag reader and the stream reader with its
// ALAC and AAC (esds) handling and the AAC DLNA profile choice.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Reads the "moov:udta:meta:ilst" item list of the file at `path`: texts,
// track and disc numbers, genre (text or numbered) and the cover picture
// (the last "covr" wins). Returns 0 when an ilst atom was found, -1
// otherwise. Never throws.
int ReadMp4Tags(const std::string& path, TrackInfo& info);

// Reads the movie header (duration), the first track's sample entry (ALAC
// with its configuration atom: sample rate, channels, bit depth; or AAC with
// its esds descriptors: sample rate, channels, average bitrate, audio object
// type) and picks "AAC_ISO_320", "AAC_ISO" or "AAC_MULT5_ISO" for AAC LC and
// ER AAC LC from 8 to 48 kHz. Channels are 2 unless the configuration says
// otherwise. Without an average bitrate the bitrate comes from the file
// size over whole seconds (from the media data's size for streams of one
// second or less). Returns 0; -1 when the file cannot be opened or the mvhd
// times cannot be read. Never throws.
int ReadMp4Stream(const std::string& path, TrackInfo& info);

}  // namespace metadata
