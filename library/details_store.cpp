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
#include "metadata/embedded_pictures.h"
#include "metadata/media_details.h"

namespace library {

std::int64_t StoredAlbumArt(const std::string& path) {
  SqlText sql = FormatSql("SELECT ID from ALBUM_ART where PATH = '%q'", path.c_str());
  if (!sql) return 0;
  QueryTable table;
  // A failed lookup counts as "no row": an insert is tried.
  if (LibraryQueryTable(sql.get(), table) == SQLITE_OK && table.rows() > 0 && table.value(0, 0))
    return std::strtoll(table.value(0, 0), nullptr, 10);
  return 0;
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
  Statement same = Statement::Prepare(LibraryConnection(),
                                      "SELECT ID from ALBUM_ART where HASH = ? and BUFFERSIZE = ? and BUFFER = ?");
  if (same) {
    same.BindInt64(1, hash);
    same.BindInt64(2, static_cast<std::int64_t>(picture.size()));
    same.BindBlob(3, picture);
    if (same.Step() == SQLITE_ROW) return same.ColumnInt64(0);
  }
  Statement insert = Statement::Prepare(
      LibraryConnection(), "INSERT into ALBUM_ART (PATH, BUFFERSIZE, BUFFER, HASH, DLNA_PN) VALUES (?, ?, ?, ?, ?);");
  if (!insert) return 0;
  insert.BindText(1, path);
  insert.BindInt64(2, static_cast<std::int64_t>(picture.size()));
  insert.BindBlob(3, picture);
  insert.BindInt64(4, hash);
  insert.BindText(5, metadata::AlbumArtProfile(picture));
  if (insert.Step() != SQLITE_DONE) return 0;
  return sqlite3_last_insert_rowid(LibraryConnection());
}

std::int64_t StoreMediaDetails(const metadata::MediaDetails& details) {
  auto text = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  std::int64_t albumArt =
      details.picture.empty() ? FolderAlbumArt(details.path) : InsertAlbumArt(details.path, details.picture);
  const std::string bits = details.bitsPerSample > 0 ? std::to_string(details.bitsPerSample) : "NULL";
  std::int64_t id = LibraryInsert(
      "INSERT into DETAILS (PATH, SIZE, TIMESTAMP, DURATION, CHANNELS, BITRATE, SAMPLERATE, DATE,  TITLE, CREATOR, "
      "ARTIST, ALBUM, ALBUM_ARTIST, GENRE, COMMENT, DISC, TRACK, DLNA_PN, MIME, ALBUM_ART, BITS_PER_SAMPLE) VALUES "
      "(%Q, %lld, %d, '%q', %d, %d, %d, %Q,%Q, %Q, %Q, %Q, %Q, %Q, %Q, %d, %d, %Q, '%q', %lld, %s);",
      details.path.c_str(), static_cast<long long>(details.size), static_cast<int>(details.timestamp),
      details.duration.c_str(), details.channels, details.bitrate, details.sampleRate, text(details.date),
      details.title.c_str(), details.creator.c_str(), details.artist.c_str(), text(details.album),
      details.albumArtist.c_str(), text(details.genre), text(details.comment), details.disc, details.track,
      text(details.dlnaProfile), details.mime.c_str(), static_cast<long long>(albumArt), bits.c_str());
  if (id == 0) std::fprintf(stderr, "Error inserting details for '%s'!\n", details.path.c_str());
  return id;
}

std::int64_t InsertAudioDetails(const std::string& path, const std::string& name) {
  std::optional<metadata::MediaDetails> details = metadata::ReadMediaDetails(path, name);
  if (!details) return 0;
  return StoreMediaDetails(*details);
}

}  // namespace library
