// The details store: album art rows and the DETAILS row of an audio file.
//
// Pictures are kept as the file embeds them (or as the folder picture file
// holds them), one row per distinct picture: a file stored again keeps the
// row (and the bytes) it got the first time, so a client's cached album-art
// URL stays valid across rescans, and the tracks of an album that embed the
// same cover share one row and so one URL.
#include "library/details_store.h"

#include <cstdio>
#include <cstdlib>

#include "library/database.h"
#include "library/folder_art.h"
#include "library/read_ahead.h"
#include "metadata/embedded_pictures.h"
#include "metadata/media_details.h"

namespace library {

std::int64_t StoredAlbumArt(const std::string& path) {
  KeptStatement query("SELECT ID from ALBUM_ART where PATH = ?1");
  // A failed lookup counts as "no row": an insert is tried.
  if (!query) return 0;
  query->BindText(1, path);
  if (query.Step() != SQLITE_ROW) return 0;
  return query->ColumnInt64(0);
}

std::int64_t PictureHash(std::span<const std::uint8_t> bytes) noexcept {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t hash = kOffsetBasis;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= kPrime;
  }
  return static_cast<std::int64_t>(hash);
}

std::int64_t InsertAlbumArt(const std::string& path, std::span<const std::uint8_t> picture) {
  if (const std::int64_t stored = StoredAlbumArt(path); stored > 0) return stored;
  if (picture.empty()) return 0;

  // The lookup of an identical picture and the insert are one unit, so two
  // threads storing the same cover make one row; the row ID must be this
  // insert's.
  ConnectionLock lock;
  const std::int64_t hash = PictureHash(picture);
  {
    KeptStatement same("SELECT ID from ALBUM_ART where HASH = ? and BUFFERSIZE = ? and BUFFER = ?");
    if (same) {
      same->BindInt64(1, hash);
      same->BindInt64(2, static_cast<std::int64_t>(picture.size()));
      // The picture outlives the step: no copy of its bytes is needed.
      sqlite3_bind_blob64(same->get(), 3, picture.data(), picture.size(), SQLITE_STATIC);
      if (same.Step() == SQLITE_ROW) return same->ColumnInt64(0);
    }
  }
  KeptStatement insert("INSERT into ALBUM_ART (PATH, BUFFERSIZE, BUFFER, HASH, DLNA_PN) VALUES (?, ?, ?, ?, ?);");
  if (!insert) return 0;
  insert->BindText(1, path);
  insert->BindInt64(2, static_cast<std::int64_t>(picture.size()));
  sqlite3_bind_blob64(insert->get(), 3, picture.data(), picture.size(), SQLITE_STATIC);
  insert->BindInt64(4, hash);
  insert->BindText(5, metadata::AlbumArtProfile(picture));
  if (insert.Step() != SQLITE_DONE) return 0;
  return sqlite3_last_insert_rowid(LibraryConnection());
}

std::int64_t StoreMediaDetails(const metadata::MediaDetails& details) {
  auto text = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  std::int64_t albumArt =
      details.picture.empty() ? FolderAlbumArt(details.path) : InsertAlbumArt(details.path, details.picture);
  std::int64_t id = 0;
  {
    KeptStatement insert(
        "INSERT into DETAILS (PATH, SIZE, TIMESTAMP, DURATION, CHANNELS, BITRATE, SAMPLERATE, DATE, TITLE, CREATOR, "
        "ARTIST, ALBUM, ALBUM_ARTIST, GENRE, COMMENT, DISC, TRACK, DLNA_PN, MIME, ALBUM_ART, BITS_PER_SAMPLE) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
    if (insert) {
      // Unset texts stay NULL (the bindings start cleared).
      auto bindText = [&](int index, const char* value) {
        if (value) insert->BindText(index, value);
      };
      bindText(1, details.path.c_str());
      insert->BindInt64(2, static_cast<std::int64_t>(details.size));
      // The time is kept as the 32-bit value the change test compares.
      insert->BindInt64(3, static_cast<int>(details.timestamp));
      bindText(4, details.duration.c_str());
      insert->BindInt64(5, details.channels);
      insert->BindInt64(6, details.bitrate);
      insert->BindInt64(7, details.sampleRate);
      bindText(8, text(details.date));
      bindText(9, details.title.c_str());
      bindText(10, details.creator.c_str());
      bindText(11, details.artist.c_str());
      bindText(12, text(details.album));
      bindText(13, details.albumArtist.c_str());
      bindText(14, text(details.genre));
      bindText(15, text(details.comment));
      insert->BindInt64(16, details.disc);
      insert->BindInt64(17, details.track);
      bindText(18, text(details.dlnaProfile));
      bindText(19, details.mime.c_str());
      insert->BindInt64(20, albumArt);
      if (details.bitsPerSample > 0) insert->BindInt64(21, details.bitsPerSample);
      if (insert.Step() == SQLITE_DONE) id = sqlite3_last_insert_rowid(LibraryConnection());
    }
  }
  if (id == 0) std::fprintf(stderr, "Error inserting details for '%s'!\n", details.path.c_str());
  return id;
}

std::int64_t InsertAudioDetails(const std::string& path, const std::string& name) {
  std::optional<metadata::MediaDetails> details;
  // A scan reads its files ahead, on other threads.
  std::optional<std::optional<metadata::MediaDetails>> readAhead;
  if (ReadAhead* ahead = ReadAhead::OfThisThread()) readAhead = ahead->Take(path, name);
  details = readAhead ? std::move(*readAhead) : metadata::ReadMediaDetails(path, name);
  if (!details) return 0;
  return StoreMediaDetails(*details);
}

}  // namespace library
