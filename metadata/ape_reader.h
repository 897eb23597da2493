// Monkey's Audio (".ape") files: the stream values of the file header and
// the tags of an APEv2 tag at the end of the file, with an ID3v1 tag as the
// fallback.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Reads the APEv2 (or APEv1) tag whose footer ends the file or stands just
// before a trailing ID3v1 tag. Text items, keys matched ignoring ASCII case:
// Title, Artist (artist role 1), Album, Album Artist or AlbumArtist (role
// 3), Composer (role 6), Genre, Comment, Track and Disc (the number before
// a "/"), Year (the leading number); a value holding several texts gives its
// first. An item whose length passes the tag ends the walk with the items
// read so far. Without an APE tag, a trailing ID3v1 tag is read. 0 when a
// tag was applied; -1 when the file cannot be opened or has neither tag.
int ReadApeTags(const std::string& path, TrackInfo& info);

// Reads the header after "MAC " (after an ID3v2 tag, when the file starts
// with one): in files of version 3.98 and later the descriptor points to the
// header; older files have the header fields in their first 32 bytes. Sets
// sample rate, channels, bits per sample, the duration from the total frame
// count, the blocks per frame and the blocks of the final frame, and the
// bitrate from the file's size over that duration. A zero rate, zero
// channels or zero blocks per frame leave what follows from them unknown.
// Always returns 0: a file whose header cannot be read keeps its file-level
// values.
int ReadApeStream(const std::string& path, TrackInfo& info);

}  // namespace metadata
