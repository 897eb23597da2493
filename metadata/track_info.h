// TrackInfo: what the format readers find in one audio file.
//
// A record is created cleared for each file, filled by at most one tag reader
// and one stream reader chosen by the file's extension, turned into the
// library's details row, and dropped. Readers never touch the database: they
// only fill this record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "metadata/embedded_pictures.h"

namespace metadata {

// Artist roles, in the order the artist rules search them.
enum class ArtistRole { Artist = 1, TrackArtist = 2, AlbumArtist = 3, Band = 4, Conductor = 5, Composer = 6 };

struct TrackInfo {
  // From the file status, before the readers run.
  std::int64_t fileSize = 0;
  std::int64_t modificationTime = 0;
  std::string path;
  std::string fileName;  // the part after the last "/"
  std::string type;      // "mp3", "aac", "asf", "flc", "wav", "ogg", "ape", "dsf", "aiff", "dff"

  // Embedded pictures; pictures.AlbumArt() is the one the library stores.
  EmbeddedPictures pictures;

  // Tag texts, raw as the tag gave them (UTF-8 or legacy bytes).
  std::string title, album, genre, comment;
  std::array<std::string, 6> artists;  // index = role - 1
  std::string& artist(ArtistRole role) { return artists[static_cast<int>(role) - 1]; }
  const std::string& artist(ArtistRole role) const { return artists[static_cast<int>(role) - 1]; }

  int year = 0, track = 0, disc = 0;

  // Stream properties; 0 (or empty) when a reader did not find them.
  int bitrate = 0;     // bits per second
  int sampleRate = 0;  // samples per second
  int channels = 0;
  int bitsPerSample = 0;  // bits of each sample that carry the signal; 1 for DSD
  std::int64_t durationMs = 0;
  std::string dlnaProfile;  // empty: none
};

}  // namespace metadata
