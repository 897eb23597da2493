// The library database: one SQLite file, files.db, in the library folder,
// opened once and shared by every thread of the server.
//
// This header is the library's own: the thin owners of SQLite's handles
// (Database, Statement, Transaction, QueryTable), the one formatter of
// statement texts (FormatSql), the shared connection and the small access
// layer the library's operations run their SQL through. Other modules use
// library/library.h and library/content_query.h instead.
//
// Threads: the connection is opened with SQLite's full mutex, so a single
// statement is safe from any thread. The access functions hold the
// connection's own (recursive) mutex for the whole of their work
// (ConnectionLock in library/library.h). That connection is the library's
// only writer. The content queries read through ReadConnection instead: a
// small pool of read-only connections, each lent to one thread at a time,
// so readers run side by side and never wait for the writer (WAL shows each
// of them the last commit).
//
// Statement texts are built with SQLite's own formatter: %q (text with
// quotes doubled), %Q (quoted text or NULL), %s, %d, %u, %lld, %llX, %X, %c.
// Outside values always go in through %q/%Q, never through %s.
#pragma once

#include <sqlite3.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "library/library.h"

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

  // Opens `path` with `flags` (sqlite3_open_v2) and registers the library's
  // SQL functions on it (FOLD, library/unicode_fold.h). Throws nothing; an
  // empty Database on failure.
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

  // Compiles `sql` on `db` (`flags` as sqlite3_prepare_v3 takes them); an
  // empty Statement when it does not compile.
  static Statement Prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) noexcept;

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

// While set, sees the text of every statement Statement::Prepare compiles on
// the calling thread (for tests that check the plans of the queries made).
using PrepareObserver = std::function<void(std::string_view sql)>;
void SetPrepareObserver(PrepareObserver observer);

// BEGIN on construction; ROLLBACK on destruction unless Commit() succeeded.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) noexcept;
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_), open_(other.open_), counted_(other.counted_) {
    other.open_ = other.counted_ = false;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool active() const noexcept { return open_; }
  // True when the COMMIT went through.
  bool Commit() noexcept;

 private:
  sqlite3* db_;
  bool open_ = false;
  bool counted_ = false;  // a write transaction on the shared connection (ReadConnection)
};

// A unit of writes that is stored whole or not at all: SAVEPOINT on
// construction, RELEASE on Release(), ROLLBACK TO (then RELEASE) on
// destruction otherwise. Inside a transaction it nests, so a failed unit
// takes back only its own writes; outside one it is a transaction of its own
// (its release commits). Inactive (and harmless) when `db` is null or the
// SAVEPOINT fails.
class Savepoint {
 public:
  explicit Savepoint(sqlite3* db) noexcept;
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  bool active() const noexcept { return open_; }
  // True when the RELEASE went through.
  bool Release() noexcept;

 private:
  sqlite3* db_;
  bool open_ = false;
  bool outermost_ = false;  // begun outside a transaction: its release commits
  bool counted_ = false;    // a write transaction on the shared connection (ReadConnection)
};

// A statement of the library's own hot paths (the scan's lookups and
// inserts), compiled once per connection and kept until the connection
// closes, instead of being formatted and compiled for each row. Holds the
// connection's mutex for its life and hands out the statement reset, with
// no bindings, and leaves it so. The text names the statement: the same
// text gets the same compiled statement, so one text must not be in use
// twice at once (one KeptStatement inside another's scope). False when no
// connection is open or the text does not compile.
class KeptStatement {
 public:
  explicit KeptStatement(std::string_view sql);
  ~KeptStatement();
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  explicit operator bool() const noexcept { return statement_ != nullptr; }
  Statement* operator->() const noexcept { return statement_; }

  // Steps once; retries BUSY/LOCKED as the access layer does. The result
  // of the last step.
  int Step() noexcept;

 private:
  sqlite3* db_;
  ConnectionLock lock_;
  Statement* statement_ = nullptr;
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

// A statement text made by SQLite's formatter, owned. Null only when memory
// runs out.
struct SqlTextFree {
  void operator()(char* text) const noexcept { sqlite3_free(text); }
};
using SqlText = std::unique_ptr<char, SqlTextFree>;

// The one formatter of statement texts (see the conversions above). The text
// is made on the heap, exactly: never cut, whatever its length.
SqlText FormatSql(const char* format, ...);
SqlText FormatSqlV(const char* format, va_list args);

// The SETTINGS row that holds SystemUpdateID between runs. The marker row
// keeps 4102, so the check is unaffected by the counter rising.
inline constexpr const char* kSystemUpdateIdKey = "SYSTEM_UPDATE_ID";
// Writes the counter into its SETTINGS row (made when missing).
void StoreSystemUpdateID();

// The shared connection, or nullptr when the library is closed. For modules
// that bind request values as parameters (hold a ConnectionLock around the
// prepare/step/finalize when the work spans several calls).
sqlite3* LibraryConnection() noexcept;

// The connection the calling thread reads through, for the life of the
// object: a read-only connection to the library file lent to the thread
// (an idle one of the pool; when all are lent, the first to come back, or
// after a second one more), given back when the thread's outermost
// ReadConnection ends.
// While the thread has a write transaction open on the shared connection
// (a LibraryBatch, a Transaction or Savepoint on it), or when no reader can
// be opened, it is the shared connection, held under its lock, so the
// thread sees its own uncommitted writes. Null while the library is
// closed. Nests on one thread (the inner ones use the same connection); a
// statement prepared on it must not outlive it: the connection goes to
// another thread next.
class ReadConnection {
 public:
  ReadConnection() noexcept;
  ~ReadConnection();
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;

  sqlite3* get() const noexcept { return db_; }

  // The count named `key` (a statement's text and its bound values) on the
  // state of the library this connection reads: made by `count` the first
  // time and taken from memory until the library changes (another
  // connection commits or the file is opened again). On the shared
  // connection, which sees its own uncommitted writes, and whenever the
  // state cannot be told, `count` runs every time. A negative count (a
  // failure) is not kept.
  std::int64_t RememberedCount(const std::string& key, const std::function<std::int64_t()>& count);

  // A number for the reader lent to the thread as it is open now, never given to
  // another opening: what is remembered about one reader's reads can be
  // told apart from a reader opened later, whatever address SQLite gives
  // it. 0 on the shared connection and while the library is closed.
  std::uint64_t serial() const noexcept;

  // What a query keeps about its reads on this reader, going with the
  // reader from thread to thread and dropped when it closes. Only while
  // serial() is not 0.
  std::shared_ptr<void>& Kept() noexcept;

 private:
  sqlite3* db_ = nullptr;
  std::optional<ConnectionLock> writer_;
  std::shared_ptr<struct Reader> reader_;
  std::unique_lock<std::recursive_mutex> use_;
};

// How many read-only connections the current library has open, lent or
// idle.
int OpenReaderCount();

// --- Access layer ---------------------------------------------------------
// Each formats its statement with FormatSql and runs it under the
// connection's mutex. All of them fail while the server is not initialised
// (its shared query buffer is absent: before InitServer, after
// ShutdownServer).

// SQLite's result code of executing the statement(s) (0 on success); -1 when
// no connection is open or the server is not initialised.
int LibraryExec(const char* format, ...);

// The rows the title index's upkeep has written (counted by SQLite's total
// changes, which count them too): no change of the library's content.
std::int64_t TitleIndexUpkeepChanges() noexcept;

// The first column of the first row as a 32-bit integer; 0 when there is no
// row or the value is NULL; -1 when no connection or not initialised, the statement
// does not compile, or stepping fails. BUSY/LOCKED answers are retried twice.
int LibraryQueryInt(const char* format, ...);

// A copy of the first column of the first row; nullopt when there is no row,
// the value is NULL, or anything fails.
std::optional<std::string> LibraryQueryText(const char* format, ...);

// Runs an already formatted statement with SQLite's get-table. Returns the
// SQLite result code (0 on success); -1 when no connection is open,
// SQLITE_NOMEM for a null `sql` (a text the formatter could not make). `out`
// is replaced in every case (empty on failure).
int LibraryQueryTable(const char* sql, QueryTable& out);

// Executes an INSERT and returns the new row's ID, reading it under the same
// hold of the connection's mutex so no other thread's insert can slip in
// between; 0 when the statement fails or no connection is open.
std::int64_t LibraryInsert(const char* format, ...);

// Within its scope on the calling thread, once a write has failed
// (LibraryWriteFailed), the access layer and Statement refuse every further
// write (SQLITE_ABORT): SQLite may have rolled the whole transaction back
// on a full disk, and what follows must not commit a part of the work in
// its own transactions. Reads go on.
class WriteFailureGuard {
 public:
  WriteFailureGuard() noexcept;
  ~WriteFailureGuard();
  WriteFailureGuard(const WriteFailureGuard&) = delete;
  WriteFailureGuard& operator=(const WriteFailureGuard&) = delete;
};

// Stores the bookmark carried over from a replaced file for `path` as the
// bookmark of the DETAILS row `detailId` (the track stored again), once.
void ApplyCarriedBookmark(const std::string& path, std::int64_t detailId);

// `text` with "\\", "%" and "_" preceded by "\\", for a LIKE pattern written
// with escape '\\': the text then matches only itself (ASCII case ignored).
std::string EscapeLikePattern(std::string_view text);

}  // namespace library
