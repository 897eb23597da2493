// From a file to its details row: reader dispatch, fallbacks, artist rules.
#include "metadata/media_details.h"

#include <sys/stat.h>

#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "metadata/tag_text.h"

namespace metadata {
namespace {

constexpr std::string_view kUnknown = "Unknown";
constexpr std::string_view kVariousArtists = "Various Artists";
// Artist texts longer than this are taken as a list of performers.
constexpr std::size_t kMaxSingleArtist = 48;
constexpr std::size_t kFileNameBytes = 128;  // bytes of a file name used for the title
constexpr std::size_t kCutTitle = 127;       // longer titles from file names keep this many

std::optional<std::string> NormalisedOrNull(const std::string& text, bool cut, int languageIndex) {
  if (text.empty()) return std::nullopt;
  return NormaliseTagText(text, cut, languageIndex);
}

}  // namespace

std::optional<FileStatus> StatFile(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size),
                    static_cast<std::int64_t>(st.st_mtime)};
}

void DeriveArtist(TrackInfo& info) {
  std::string& artist = info.artist(ArtistRole::Artist);
  const std::string& band = info.artist(ArtistRole::Band);
  const std::string& conductor = info.artist(ArtistRole::Conductor);
  if (!artist.empty()) return;
  if (!band.empty() && !conductor.empty())
    artist = band + " - " + conductor;
  else if (!band.empty())
    artist = band;
  else if (!conductor.empty())
    artist = conductor;
}

int ReadTrackInfo(TrackInfo& info, const std::string& path, const std::optional<FileStatus>& status,
                  const TrackReaderEntry& entry) {
  TagLanguageIndex();  // fixes the tag language before any reader needs it
  info = TrackInfo{};
  info.path = path;
  info.fileName = std::string(core::LastPathComponent(path));
  info.type = std::string(entry.type);
  if (status) {
    info.fileSize = static_cast<std::int64_t>(status->size);
    info.modificationTime = status->modificationTime;
  }
  try {
    if (!entry.tagReader || entry.tagReader(path, info) == 0) DeriveArtist(info);
    return entry.streamReader ? entry.streamReader(path, info) : 0;
  } catch (const std::exception& e) {
    core::Log(core::Facility::Metadata, core::LogLevel::Error, "Reading %s failed: %s", path.c_str(), e.what());
    return -1;
  }
}

std::string FormatDuration(std::int64_t ms) {
  if (ms < 0) ms = 0;
  return core::FormatNew("%lld:%02d:%02d.%03d", static_cast<long long>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                         static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
}

std::optional<std::string> FormatYearDate(int year) {
  if (year == 0) return std::nullopt;
  return core::FormatNew("%04d-01-01", year);
}

std::string TitleFromFileName(std::string_view fileName) {
  std::string_view base = fileName.substr(0, kFileNameBytes);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  // Linux file names are normally UTF-8 already; only other bytes are read in
  // the legacy code page.
  std::string title = core::IsValidUtf8(base) ? std::string(base) : core::AnsiToUtf8(base);
  if (title.size() > kFileNameBytes) title.resize(core::TruncateUtf8(title, kCutTitle).size());
  return title;
}

// Rule A: the first non-empty role gives ARTIST; a text of more than 48
// bytes is taken as a list of performers, so CREATOR becomes "Various
// Artists" while ARTIST keeps the whole text. A text that needed escaping
// also becomes CREATOR; one that did not leaves CREATOR to the composer
// fallback.
//
// Rule B (our decision): when the first role found is the artist, track
// artist, conductor or composer and a band (album artist) is set, ARTIST is
// the band text, recoded and trimmed like the others, so that a track is
// listed under its album's artist. A band text of more than 48 bytes is a
// list of performers and gives "Various Artists". CREATOR keeps the rule-A
// value, so the track's own artist stays visible there. A band text that
// trims to nothing leaves ARTIST as rule A set it.
ArtistColumns ApplyArtistRules(const TrackInfo& info, int languageIndex) {
  std::optional<std::string> creator, artist;
  int first = 0;
  for (int role = 1; role <= 6; ++role) {
    if (!info.artists[role - 1].empty()) {
      first = role;
      break;
    }
  }
  if (first != 0) {
    const std::string text = RecodeAndCutTagText(info.artists[first - 1], true, languageIndex);
    const std::string_view t = TrimTagText(text);
    if (t.size() <= kMaxSingleArtist) {
      if (auto escaped = core::XmlEscapeTwice(t, false)) {
        creator = *escaped;
        artist = std::move(escaped);
      } else {
        artist = std::string(t);
      }
    } else {
      creator = std::string(kVariousArtists);
      artist = core::XmlEscapeTwice(t, true);
    }

    const std::string& band = info.artist(ArtistRole::Band);
    if (first != 3 && first != 4 && !band.empty()) {
      const std::string bandText = RecodeAndCutTagText(band, true, languageIndex);
      const std::string_view b = TrimTagText(bandText);
      if (!b.empty())
        artist = b.size() <= kMaxSingleArtist ? *core::XmlEscapeTwice(b, true) : std::string(kVariousArtists);
    }
  }

  ArtistColumns columns;
  columns.artist = artist ? *std::move(artist) : std::string(kUnknown);
  if (creator) {
    columns.creator = *std::move(creator);
  } else {
    const std::string& composer = info.artist(ArtistRole::Composer);
    columns.creator = composer.empty() ? std::string(kUnknown) : NormaliseTagText(composer, true, languageIndex);
  }
  return columns;
}

MediaDetails BuildMediaDetails(const TrackInfo& info, std::string_view fileName, std::string_view mime,
                               int languageIndex) {
  MediaDetails d;
  d.path = info.path;
  d.size = static_cast<std::uint64_t>(info.fileSize < 0 ? 0 : info.fileSize);
  d.timestamp = info.modificationTime;
  if (!info.dlnaProfile.empty()) d.dlnaProfile = info.dlnaProfile;
  d.date = FormatYearDate(info.year);
  d.duration = FormatDuration(info.durationMs);
  d.channels = info.channels;
  d.bitrate = info.bitrate;
  d.sampleRate = info.sampleRate;
  d.bitsPerSample = info.bitsPerSample;
  d.disc = info.disc;
  d.track = info.track;
  d.mime = std::string(mime);

  d.title = info.title.empty() ? TitleFromFileName(fileName) : NormaliseTagText(info.title, true, languageIndex);

  ArtistColumns artists = ApplyArtistRules(info, languageIndex);
  d.artist = std::move(artists.artist);
  d.creator = std::move(artists.creator);
  const std::string& artist = info.artist(ArtistRole::Artist);
  d.albumArtist = artist.empty() ? std::string(kUnknown) : NormaliseTagText(artist, true, languageIndex);

  d.album = NormalisedOrNull(info.album, true, languageIndex);
  d.genre = NormalisedOrNull(info.genre, true, languageIndex);
  d.comment = NormalisedOrNull(info.comment, false, languageIndex);

  if (const EmbeddedPicture* art = info.pictures.AlbumArt()) {
    d.picture = art->bytes;
    d.pictureMime = art->mime;
  }
  return d;
}

std::optional<MediaDetails> ReadMediaDetails(const std::string& path, const std::string& fileName) {
  try {
    auto status = StatFile(path);
    if (!status) return std::nullopt;
    const TrackReaderEntry* entry = FindTrackReader(path);
    if (!entry) return std::nullopt;
    const int languageIndex = TagLanguageIndex();
    TrackInfo info;
    if (ReadTrackInfo(info, path, status, *entry) != 0) {
      core::Log(core::Facility::Metadata, core::LogLevel::Debug, "Refused %s", path.c_str());
      return std::nullopt;
    }
    MediaDetails details = BuildMediaDetails(info, fileName, entry->mime, languageIndex);
    return details;
  } catch (const std::exception& e) {
    core::Log(core::Facility::Metadata, core::LogLevel::Error, "Reading details of %s failed: %s", path.c_str(),
              e.what());
    return std::nullopt;
  }
}

}  // namespace metadata
