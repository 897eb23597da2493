// Readers and writers of raw library rows, for tests that check what the
// library stored or need rows no library operation makes (photos, captions,
// odd album-art rows). The one place outside library/ that holds SQL text:
// everything else goes through the library's operations. The fixture is
// tests/support/library_fixture.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "library/database.h"
#include "tests/support/library_fixture.h"

namespace library_test {

// One column of every row of `sql`, NULLs as "(null)".
inline std::vector<std::string> Column(const std::string& sql) {
  library::QueryTable table;
  EXPECT_EQ(library::LibraryQueryTable(sql.c_str(), table), 0) << sql;
  std::vector<std::string> out;
  for (int row = 0; row < table.rows(); ++row) {
    const char* value = table.value(row, 0);
    out.emplace_back(value ? value : "(null)");
  }
  return out;
}

inline int Count(const std::string& sql) { return library::LibraryQueryInt("%s", sql.c_str()); }

// The OBJECT_IDs of the children of a container, in insertion order.
inline std::vector<std::string> Children(const std::string& parent) {
  return Column("SELECT OBJECT_ID from OBJECTS where PARENT_ID = '" + parent + "' order by ID");
}

// A value of an object's row: "OBJECTS.<column>" or "DETAILS.<column>".
inline std::optional<std::string> ObjectValue(const std::string& objectId, const std::string& column) {
  return library::LibraryQueryText(
      "SELECT %s from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) where o.OBJECT_ID = '%q'", column.c_str(),
      objectId.c_str());
}

// The number of rows of a table.
inline int RowCount(const std::string& table) { return Count("SELECT count(*) from " + table); }

// The number of DETAILS rows the objects other than the root use.
inline int DetailsBelowRoot() { return Count("SELECT count(distinct DETAIL_ID) from OBJECTS where OBJECT_ID != '0'"); }

// A value of a DETAILS row by its ID; nothing when missing or NULL.
inline std::optional<std::string> DetailsValue(std::int64_t id, const std::string& column) {
  return library::LibraryQueryText("SELECT %s from DETAILS where ID = %lld", column.c_str(),
                                   static_cast<long long>(id));
}

// A bare DETAILS row (no object refers to it) with what the media handlers
// read; empty texts are stored as NULL. Returns its ID.
inline std::int64_t AddDetailsRow(const std::string& path, const std::string& mime, const std::string& profile = "",
                                  const std::string& resolution = "", const std::string& rotation = "") {
  auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  std::int64_t id = library::LibraryInsert(
      "INSERT into DETAILS (PATH, MIME, DLNA_PN, RESOLUTION, ROTATION, SIZE) values (%Q, %Q, %Q, %Q, %Q, 0)",
      path.c_str(), mime.c_str(), profile.c_str(), text(resolution), text(rotation));
  EXPECT_GT(id, 0);
  return id;
}

// An ALBUM_ART row holding `bytes` with the BUFFERSIZE given (which need not
// match). Returns its ID.
inline std::int64_t AddAlbumArtRow(const std::string& bytes, long long bufferSize,
                                   const std::string& path = "/music/a.flac") {
  library::ConnectionLock lock;
  library::Statement insert = library::Statement::Prepare(
      library::LibraryConnection(), "INSERT into ALBUM_ART (PATH, BUFFERSIZE, BUFFER) VALUES (?, ?, ?)");
  EXPECT_TRUE(insert);
  insert.BindText(1, path);
  insert.BindInt64(2, bufferSize);
  insert.BindBlob(3, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(insert.Step(), SQLITE_DONE);
  return sqlite3_last_insert_rowid(library::LibraryConnection());
}

// Points the DETAILS row `detailId` at the ALBUM_ART row `artId`.
inline void SetAlbumArtOf(std::int64_t detailId, std::int64_t artId) {
  ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set ALBUM_ART = %lld where ID = %lld", static_cast<long long>(artId),
                                 static_cast<long long>(detailId)),
            0);
}

// A CAPTIONS row: the caption file `path` of the DETAILS row `id`.
inline void AddCaptionRow(std::int64_t id, const std::string& path) {
  ASSERT_EQ(library::LibraryExec("INSERT into CAPTIONS (ID, PATH) values (%lld, %Q)", static_cast<long long>(id),
                                 path.c_str()),
            0);
}

// Tracks and folder objects of the library at or below `folder`.
inline int LibraryRowsUnder(const std::string& folder) {
  return library::LibraryQueryInt(
      "SELECT count(*) from DETAILS where (PATH = '%q' or PATH like '%q/%%') and (MIME is not null or TITLE = '%q')",
      folder.c_str(), folder.c_str(), std::string(core::LastPathComponent(folder)).c_str());
}

// 1 when the library holds the track `file` (group containers made for it
// carry its path too, without a MIME type).
inline int LibraryTracks(const std::string& file) {
  return library::LibraryQueryInt("SELECT count(*) from DETAILS where PATH = '%q' and MIME is not null", file.c_str());
}

}  // namespace library_test
