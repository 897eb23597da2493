// A generated music library for the scan benchmark: thousands of small,
// distinctly tagged audio files made quickly from a few seed files of the
// metadata fixtures, spread over artist and album folders.
//
// Each file is a seed's audio data behind a fresh tag (an ID3v2.4 tag for
// MP3, a new VORBIS_COMMENT block for FLAC), so the scan reads real tags and
// the library fills with distinct artists, albums and genres. The spread is
// skewed the way real collections are: a few artists own many albums, most
// own one or two; a few genres hold most of the music; some albums are
// compilations of many artists, some have two discs, some carry a picture.
// Names include "&", apostrophes and non-ASCII letters so that text escaping
// is part of the work measured.
//
// Generation is deterministic for a given seed. Everything runs on the
// calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct TreeOptions {
  int files = 10000;              // audio files to write (at least 1)
  std::uint32_t seed = 20261215;  // the random spread; same seed, same tree
  double flacShare = 0.3;         // albums written as FLAC, the rest MP3
  double artShare = 0.25;         // albums whose tracks carry a JPEG picture
  // Exactly this many of the files, in albums of their own spread over the
  // tree, carry the genre kFeaturedGenre, which no other file has; 0 for
  // none.
  int featuredGenreTracks = 0;
  // Audio data kept behind each tag at most. The default keeps enough MPEG
  // frames for the reader's bitrate sampling; a few KiB make a library of
  // hundreds of thousands of files that is mostly tags.
  std::size_t maxAudioBytes = 12 * 1024;
  // When not 0, one more file: a 16-bit stereo PCM WAV of about this many
  // bytes, tagged by a LIST INFO chunk, in a folder of its own.
  std::uint64_t longWavBytes = 0;
};

// The genre of TreeOptions::featuredGenreTracks, and the title, artist and
// genre of the long WAV file.
inline constexpr const char* kFeaturedGenre = "Lounge";
inline constexpr const char* kLongWavTitle = "Harbour Field Recording";
inline constexpr const char* kLongWavArtist = "Quinn Field";
inline constexpr const char* kLongWavGenre = "Field Recording";

// What was written.
struct TreeSummary {
  int files = 0;  // the long WAV file included
  int mp3Files = 0;
  int flacFiles = 0;
  int pictureFiles = 0;  // files whose tag carries a picture
  int folders = 0;       // directories made below the root
  std::uint64_t bytes = 0;
  int artists = 0;       // distinct track artists
  int albums = 0;        // album folders (a compilation counts once)
  int albumTitles = 0;   // distinct album titles (two artists may share one)
  int compilations = 0;  // albums of "Various Artists"
  int genres = 0;        // distinct genre texts used
  int featuredGenreTracks = 0;
  std::string longWavPath;  // empty when none was written
  std::uint64_t longWavBytes = 0;
};

// Writes the tree under `root`, which must exist and be empty. Seeds are read
// from `fixtureDir` (tests/fixtures/metadata). Throws std::runtime_error when
// a seed is missing or unusable, or a folder or file cannot be written.
TreeSummary GenerateMusicTree(const std::string& fixtureDir, const std::string& root, const TreeOptions& options);

}  // namespace bench
