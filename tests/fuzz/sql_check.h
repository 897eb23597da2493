// Checks that SQL built from request text is well formed, by preparing it
// against an empty in-memory library with the columns the translators name.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace fuzz {

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// The rows the query shapes read: objects joined to their details.
inline constexpr const char* kFuzzSchema =
    "create table OBJECTS (OBJECT_ID text, PARENT_ID text, CLASS text, REF_ID text, DETAIL_ID integer);"
    "create table DETAILS (ID integer primary key, ARTIST text, ALBUM text, GENRE text, DATE text, TITLE text,"
    " CREATOR text, DISC integer, TRACK integer);";

// The FROM part every Browse and Search query uses.
inline constexpr const char* kFuzzFrom =
    "SELECT o.OBJECT_ID from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) ";

// Prepares `sql`; returns the statement's parameter count, or -1 when SQLite
// refuses the text.
inline int PreparedParameterCount(const std::string& sql) {
  static const std::unique_ptr<sqlite3, SqliteClose> db = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    std::unique_ptr<sqlite3, SqliteClose> owned(raw);
    if (owned) sqlite3_exec(owned.get(), kFuzzSchema, nullptr, nullptr, nullptr);
    return owned;
  }();
  sqlite3_stmt* raw = nullptr;
  if (!db || sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return -1;
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> statement(raw);
  return sqlite3_bind_parameter_count(statement.get());
}

}  // namespace fuzz
