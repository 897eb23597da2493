// The details store: album art rows and the DETAILS row of an audio file.
//
// Pictures are kept as the file embeds them, one row per media file: a file
// stored again keeps the row (and the bytes) it got the first time, so a
// client's cached album-art URL stays valid across rescans.
#include "library/details_store.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "library/database.h"
#include "metadata/media_details.h"

namespace library {

std::int64_t InsertAlbumArt(const std::string& path, std::span<const std::uint8_t> picture) {
  std::unique_ptr<char, decltype(&sqlite3_free)> sql(
      sqlite3_mprintf("SELECT ID from ALBUM_ART where PATH = '%q'", path.c_str()), &sqlite3_free);
  if (sql) {
    QueryTable table;
    // A failed lookup counts as "no row": an insert is tried.
    if (LibraryQueryTable(sql.get(), table) == SQLITE_OK && table.rows() > 0 && table.value(0, 0))
      return std::strtoll(table.value(0, 0), nullptr, 10);
  }
  if (picture.empty()) return 0;

  ConnectionLock lock;  // the row ID must be this insert's
  Statement insert =
      Statement::Prepare(LibraryConnection(), "INSERT into ALBUM_ART (PATH, BUFFERSIZE, BUFFER) VALUES (?, ?, ?);");
  if (!insert) return 0;
  insert.BindText(1, path);
  insert.BindInt64(2, static_cast<std::int64_t>(picture.size()));
  insert.BindBlob(3, picture);
  if (insert.Step() != SQLITE_DONE) return 0;
  return sqlite3_last_insert_rowid(LibraryConnection());
}

std::int64_t StoreMediaDetails(const metadata::MediaDetails& details) {
  auto text = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  std::int64_t albumArt = details.picture.empty() ? 0 : InsertAlbumArt(details.path, details.picture);
  std::int64_t id = LibraryInsert(
      "INSERT into DETAILS (PATH, SIZE, TIMESTAMP, DURATION, CHANNELS, BITRATE, SAMPLERATE, DATE,  TITLE, CREATOR, "
      "ARTIST, ALBUM, ALBUM_ARTIST, GENRE, COMMENT, DISC, TRACK, DLNA_PN, MIME, ALBUM_ART) VALUES (%Q, %lld, %d, "
      "'%q', %d, %d, %d, %Q,%Q, %Q, %Q, %Q, %Q, %Q, %Q, %d, %d, %Q, '%q', %lld);",
      details.path.c_str(), static_cast<long long>(details.size), static_cast<int>(details.timestamp),
      details.duration.c_str(), details.channels, details.bitrate, details.sampleRate, text(details.date),
      details.title.c_str(), details.creator.c_str(), details.artist.c_str(), text(details.album),
      details.albumArtist.c_str(), text(details.genre), text(details.comment), details.disc, details.track,
      text(details.dlnaProfile), details.mime.c_str(), static_cast<long long>(albumArt));
  if (id == 0) std::fprintf(stderr, "Error inserting details for '%s'!\n", details.path.c_str());
  return id;
}

std::int64_t InsertAudioDetails(const std::string& path, const std::string& name) {
  std::optional<metadata::MediaDetails> details = metadata::ReadMediaDetails(path, name);
  if (!details) return 0;
  return StoreMediaDetails(*details);
}

}  // namespace library
