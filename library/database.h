// The library database: one SQLite file, files.db, in the library folder,
// opened once and shared by every thread of the server (HTTP workers, the
// library job thread, the change watchers).
//
// This file holds the thin owners of SQLite's handles (Database, Statement,
// Transaction, QueryTable), the process-wide connection with its open,
// check, schema and recreate sequences, the update counter, and the small
// access layer every module runs its SQL through.
//
// Threads: the connection is opened with SQLite's full mutex, so a single
// statement is safe from any thread. The access functions hold the
// connection's own (recursive) mutex for the whole of their work, which also
// guards the shared statement buffer. Opening, closing and recreating the
// connection are control operations: the caller makes sure no other thread
// uses the library meanwhile (the network service is stopped and no library
// job runs).
//
// Statement texts are built with SQLite's own formatter: %q (text with
// quotes doubled), %Q (quoted text or NULL), %s, %d, %u, %lld, %llX, %X, %c.
// Outside values always go in through %q/%Q, never through %s.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace library {

// Owns one sqlite3 connection. Move-only; closes on destruction.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) noexcept : handle_(handle) {}
  ~Database() { Close(); }
  Database(Database&& other) noexcept : handle_(other.release()) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens `path` with `flags` (sqlite3_open_v2). Throws nothing; an empty
  // Database on failure.
  static Database Open(const std::string& path, int flags) noexcept;

  sqlite3* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  sqlite3* release() noexcept;
  void Close() noexcept;

 private:
  sqlite3* handle_ = nullptr;
};

// Owns one prepared statement. Move-only; finalizes on destruction. Text and
// blobs are bound with SQLITE_TRANSIENT (copied at bind time).
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Compiles `sql` on `db`; an empty Statement when it does not compile.
  static Statement Prepare(sqlite3* db, std::string_view sql) noexcept;

  sqlite3_stmt* get() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

  // Parameter indexes start at 1. Each returns SQLite's result code.
  int BindText(int index, std::string_view text) noexcept;
  int BindInt64(int index, std::int64_t value) noexcept;
  int BindBlob(int index, std::span<const std::uint8_t> bytes) noexcept;
  int BindNull(int index) noexcept;

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() noexcept;
  int Reset() noexcept;

  std::int64_t ColumnInt64(int column) const noexcept;
  // The column as text; nullopt when it is NULL.
  std::optional<std::string> ColumnText(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction; ROLLBACK on destruction unless Commit() succeeded.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) noexcept;
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_), open_(other.open_) { other.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool active() const noexcept { return open_; }
  // True when the COMMIT went through.
  bool Commit() noexcept;

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Holds the shared connection's mutex for a scope, so that several calls
// (an insert and its row ID, prepare/step/finalize) run as one unit. The
// mutex is recursive: the access functions may be called inside. Harmless
// when no connection is open.
class ConnectionLock {
 public:
  ConnectionLock() noexcept;
  ~ConnectionLock();
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_ = nullptr;
};

// The result of LibraryQueryTable: SQLite's get-table layout, owned.
// Move-only. Rows are counted without the header row of column names.
class QueryTable {
 public:
  QueryTable() = default;
  ~QueryTable() { sqlite3_free_table(table_); }
  QueryTable(QueryTable&& other) noexcept;
  QueryTable& operator=(QueryTable&& other) noexcept;
  QueryTable(const QueryTable&) = delete;
  QueryTable& operator=(const QueryTable&) = delete;

  int rows() const noexcept { return rows_; }
  int columns() const noexcept { return columns_; }
  // The value at (row, column), or nullptr for NULL or outside the table.
  const char* value(int row, int column) const noexcept;
  // The name of a column, or nullptr outside the table.
  const char* columnName(int column) const noexcept;

 private:
  friend int LibraryQueryTable(const char* sql, QueryTable& out);
  char** table_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
};

// The marker value of a usable library, and the schema version a finished
// full scan leaves behind. The version goes up with every change of the
// tables, so a file written by an older build fails LibraryCheck and is
// rebuilt once instead of being misread: 10 added DETAILS.BITS_PER_SAMPLE
// and the ALBUM_ART picture hash and DLNA profile.
inline constexpr std::uint32_t kLibraryMarker = 4102;
inline constexpr int kLibraryUserVersion = 10;

// The update counter reported to clients. Atomic: any thread may read it.
std::uint32_t SystemUpdateID() noexcept;
void SetSystemUpdateID(std::uint32_t value) noexcept;

// The shared connection, or nullptr when the library is closed. For modules
// that bind request values as parameters (hold a ConnectionLock around the
// prepare/step/finalize when the work spans several calls).
sqlite3* LibraryConnection() noexcept;

// The path files.db is opened under: "<folder>/files.db", or "files.db" when
// the library folder is empty.
std::string LibraryFilePath();

// --- Access layer ---------------------------------------------------------
// Each formats its statement with SQLite's formatter (never cut, whatever its
// length) and runs it under the connection's mutex. All of them fail while
// the server's shared query buffer is absent (before InitServer, after
// ShutdownServer).

// SQLite's result code of executing the statement(s) (0 on success); -1 when
// no connection is open or the shared buffer is absent.
int LibraryExec(const char* format, ...);

// The first column of the first row as a 32-bit integer; 0 when there is no
// row or the value is NULL; -1 when no connection or buffer, the statement
// does not compile, or stepping fails. BUSY/LOCKED answers are retried twice.
int LibraryQueryInt(const char* format, ...);

// A copy of the first column of the first row; nullopt when there is no row,
// the value is NULL, or anything fails.
std::optional<std::string> LibraryQueryText(const char* format, ...);

// Runs an already formatted statement with SQLite's get-table. Returns the
// SQLite result code (0 on success); -1 when no connection is open. `out` is
// replaced in every case (empty on failure).
int LibraryQueryTable(const char* sql, QueryTable& out);

// Executes an INSERT and returns the new row's ID, reading it under the same
// hold of the connection's mutex so no other thread's insert can slip in
// between; 0 when the statement fails or no connection is open.
std::int64_t LibraryInsert(const char* format, ...);

// `text` with "\\", "%" and "_" preceded by "\\", for a LIKE pattern written
// with escape '\\': the text then matches only itself (ASCII case ignored).
std::string EscapeLikePattern(std::string_view text);

// --- Open, check, schema --------------------------------------------------

// Opens (creating when missing) files.db. 1 when the file did not exist
// before the call, 0 when an existing file was opened, -1 when it cannot be
// opened. An already open connection is closed first. Sets the busy timeout
// and the pragmas (page size, WAL journal, synchronous NORMAL, cache size).
int LibraryOpen();

// Opens the library and tells whether it can be used: 1 when the file
// exists, reads as a sound database, holds the marker 4102 and user_version
// kLibraryUserVersion; 0 otherwise (missing, new, unreadable, corrupt,
// unmarked, unfinished or written by an older schema).
// Loads SystemUpdateID from the marker row of an existing file. The
// connection stays open in every case but a failed open.
int LibraryCheck();

// Creates the seven tables, the marker row, the six fixed containers and the
// nine indexes. 0 on success; 1 on failure, after writing
// "Error creating SQLite3 database!\n" to standard error.
int LibraryCreateSchema();

// Closes the connection, deletes files.db (with any journal files left
// beside it), opens a new one, creates the schema and writes the marker.
// True when all of it succeeded; leaves user_version 0.
bool LibraryRecreate();

// Creates the search index (its failure when it exists is ignored) and sets
// user_version to kLibraryUserVersion. Called when a full scan ends.
void LibraryMarkComplete();

// Stores SystemUpdateID in the marker row and closes the connection.
// Harmless when closed.
void LibraryClose();

}  // namespace library
