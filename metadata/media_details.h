// MediaDetails: the library's details row for one audio file, computed from
// the file's tags and stream properties.
//
// ReadMediaDetails picks the readers by extension, lets them fill a
// TrackInfo, and turns it into the column values with the fixed fallbacks
// ("Unknown" artists, the file name as title), recoding and escaping every
// tag text. It never touches the database: the library stores the row and
// the picture. The pure steps are exposed for tests.
//
// Thread safety: every function may run on any thread; they share only the
// process's tag language (see tag_text.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/reader_table.h"
#include "metadata/track_info.h"

namespace metadata {

// The DETAILS column values of one audio file. Texts are UTF-8, escaped
// twice for XML ("&" stored as "&amp;amp;"); std::nullopt stands for NULL.
struct MediaDetails {
  std::string path;
  std::uint64_t size = 0;      // bytes, 64-bit so files of 2 GiB and more keep their size
  std::int64_t timestamp = 0;  // modification time, seconds since the epoch
  std::string duration;        // "H:MM:SS.mmm"
  int channels = 0;
  int bitrate = 0;                  // bits per second
  int sampleRate = 0;               // Hz
  int bitsPerSample = 0;            // 0 when unknown; 1 for DSD
  std::optional<std::string> date;  // "YYYY-01-01"
  std::string title;
  std::string creator;
  std::string artist;
  std::optional<std::string> album;
  std::string albumArtist;
  std::optional<std::string> genre;
  std::optional<std::string> comment;
  int disc = 0;
  int track = 0;
  std::optional<std::string> dlnaProfile;
  std::string mime;

  // The embedded picture to store as album art (empty: none), as chosen by
  // EmbeddedPictures::AlbumArt(), and its MIME type.
  std::vector<std::uint8_t> picture;
  std::string pictureMime;
};

// File status values the readers start from.
struct FileStatus {
  std::uint64_t size = 0;
  std::int64_t modificationTime = 0;
};

// The status of `path`, or nothing when it cannot be read.
std::optional<FileStatus> StatFile(const std::string& path) noexcept;

// Reads the details of the audio file at `path`, whose name (the part after
// the last "/", as the library escaped it) is `fileName`. Nothing when the
// file has no status, its extension is not in the reader table, or its
// stream reader refuses it. Never throws.
std::optional<MediaDetails> ReadMediaDetails(const std::string& path, const std::string& fileName);

// Clears `info`, stores the path, file name, type and status, then runs the
// entry's tag reader (DeriveArtist follows when it succeeded or there is
// none) and its stream reader. 0 on success, else the stream reader's
// failure value (also -1 when a reader threw).
int ReadTrackInfo(TrackInfo& info, const std::string& path, const std::optional<FileStatus>& status,
                  const TrackReaderEntry& entry);

// When the artist (role 1) is empty and the band (4) or conductor (5) is set:
// artist = "band - conductor" when both are set, else the one that is.
void DeriveArtist(TrackInfo& info);

// "%d:%02d:%02d.%03d" of hours, minutes, seconds and milliseconds; negative
// durations count as 0.
std::string FormatDuration(std::int64_t milliseconds);

// "YYYY-01-01" of `year`, or nothing for year 0.
std::optional<std::string> FormatYearDate(int year);

// The title taken from a file name: its first 128 bytes, cut at the last
// ".", as UTF-8 (names that are not valid UTF-8 are read in the system's
// legacy code page), at most 127 bytes when longer than 128. Not escaped
// again: the name comes escaped.
std::string TitleFromFileName(std::string_view fileName);

// CREATOR and ARTIST from the artist roles; "Unknown" or the composer where
// no rule sets them.
struct ArtistColumns {
  std::string creator;
  std::string artist;
};
ArtistColumns ApplyArtistRules(const TrackInfo& info, int languageIndex);

// The column values of a filled TrackInfo: PATH, SIZE and TIMESTAMP are
// copied from it, the picture is its album art, the rest computed by the rules above. `mime`
// is the reader table's MIME type of the file.
MediaDetails BuildMediaDetails(const TrackInfo& info, std::string_view fileName, std::string_view mime,
                               int languageIndex);

}  // namespace metadata
