// The library database: owners of SQLite handles, the shared connection and
// its access layer, and the open / check / schema / recreate sequences.
//
// Workload: a scan writes a burst of small inserts from one thread while
// HTTP workers read; every statement is short. The connection runs in WAL
// mode with synchronous NORMAL so readers are never blocked by the writer and
// a crash cannot leave a damaged file; the check at start-up also runs
// SQLite's quick integrity check so an unreadable file is rebuilt.
#include "library/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/server.h"
#include "library/library_state.h"
#include "library/scan.h"
#include "library/unicode_fold.h"

namespace library {

namespace {

// How many WriteFailureGuard scopes the calling thread is in.
thread_local int tGuardDepth = 0;

// How many write transactions the calling thread has open on the shared
// connection: its reads then go through that connection (ReadConnection).
thread_local int tWriteDepth = 0;

// True when a write must not run: inside a guard, after a write failed.
bool WriteRefused() noexcept { return tGuardDepth > 0 && CurrentState().writeFailed.load(); }

// A write that failed for want of room or of the right to write, on the
// current library's connection, is remembered (and logged once).
void NoteResult(sqlite3* db, int rc) noexcept {
  const int primary = rc & 0xff;
  if (primary != SQLITE_FULL && primary != SQLITE_IOERR && primary != SQLITE_READONLY) return;
  Library::State& state = CurrentState();
  if (db == nullptr || db != state.handle.load()) return;
  if (!state.writeFailed.exchange(true))
    core::Log(core::Facility::Database, core::LogLevel::Error, "a write to the library failed: %s", sqlite3_errstr(rc));
}

// The title index takes the rows its triggers noted (see kCreateTitleIndex).
constexpr const char* kIndexPendingTitles =
    "DELETE from TITLE_TRIGRAMS where rowid in (SELECT ID from TITLES_UNINDEXED);"
    "INSERT into TITLE_TRIGRAMS (rowid, TITLE) SELECT d.ID, FOLD(d.TITLE) from TITLES_UNINDEXED u join DETAILS d "
    "on (d.ID = u.ID);"
    "DELETE from TITLES_UNINDEXED;";

std::atomic<std::int64_t> gTitleIndexUpkeep{0};

// Brings the title index up to date on the library's connection, inside the
// transaction about to commit; with nothing noted, one look at an empty
// table. A library without the index (before it is made) is left alone.
void IndexPendingTitles(sqlite3* db) noexcept {
  if (db == nullptr || db != CurrentState().handle.load()) return;
  if (Statement::Prepare(db, "SELECT 1 from TITLES_UNINDEXED limit 1").Step() != SQLITE_ROW) return;
  const std::int64_t before = sqlite3_total_changes64(db);
  if (int rc = sqlite3_exec(db, kIndexPendingTitles, nullptr, nullptr, nullptr); rc != SQLITE_OK) NoteResult(db, rc);
  gTitleIndexUpkeep += sqlite3_total_changes64(db) - before;
}

}  // namespace

// --- Database -------------------------------------------------------------

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.release();
  }
  return *this;
}

Database Database::Open(const std::string& path, int flags) noexcept {
  // Before SQLite's first use (refused, and harmless, after it): no memory
  // statistics, which would take one process-wide lock at every allocation
  // of every connection and so line the readers up behind each other.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on failure; it must still be closed.
    sqlite3_close_v2(handle);
    return Database();
  }
  // Searches fold case with FOLD: a connection without it could not run them.
  if (RegisterUnicodeFunctions(handle) != SQLITE_OK) {
    sqlite3_close_v2(handle);
    return Database();
  }
  return Database(handle);
}

sqlite3* Database::release() noexcept {
  sqlite3* handle = handle_;
  handle_ = nullptr;
  return handle;
}

void Database::Close() noexcept {
  if (handle_) sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

// --- Statement ------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

namespace {
thread_local PrepareObserver tPrepareObserver;
}  // namespace

void SetPrepareObserver(PrepareObserver observer) { tPrepareObserver = std::move(observer); }

Statement Statement::Prepare(sqlite3* db, std::string_view sql, unsigned flags) noexcept {
  Statement statement;
  if (!db) return statement;
  if (tPrepareObserver) tPrepareObserver(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return statement;
  }
  statement.stmt_ = stmt;
  return statement;
}

int Statement::BindText(int index, std::string_view text) noexcept {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::BindInt64(int index, std::int64_t value) noexcept { return sqlite3_bind_int64(stmt_, index, value); }

int Statement::BindBlob(int index, std::span<const std::uint8_t> bytes) noexcept {
  return sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

int Statement::BindNull(int index) noexcept { return sqlite3_bind_null(stmt_, index); }

int Statement::Step() noexcept {
  if (!stmt_) return SQLITE_MISUSE;
  if (WriteRefused() && !sqlite3_stmt_readonly(stmt_)) return SQLITE_ABORT;
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) NoteResult(sqlite3_db_handle(stmt_), rc);
  return rc;
}

int Statement::Reset() noexcept { return sqlite3_reset(stmt_); }

std::int64_t Statement::ColumnInt64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }

std::optional<std::string> Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// --- Transaction ----------------------------------------------------------

Transaction::Transaction(sqlite3* db) noexcept : db_(db) {
  open_ = db_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  counted_ = open_ && db_ == CurrentState().handle.load();
  if (counted_) ++tWriteDepth;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (counted_) --tWriteDepth;
}

bool Transaction::Commit() noexcept {
  if (!open_) return false;
  IndexPendingTitles(db_);
  if (int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    NoteResult(db_, rc);
    return false;
  }
  open_ = false;
  if (counted_) --tWriteDepth;
  counted_ = false;
  return true;
}

// --- Savepoint ------------------------------------------------------------

Savepoint::Savepoint(sqlite3* db) noexcept : db_(db) {
  outermost_ = db_ && sqlite3_get_autocommit(db_) != 0;
  open_ = db_ && sqlite3_exec(db_, "SAVEPOINT unit", nullptr, nullptr, nullptr) == SQLITE_OK;
  counted_ = open_ && db_ == CurrentState().handle.load();
  if (counted_) ++tWriteDepth;
}

Savepoint::~Savepoint() {
  if (counted_) --tWriteDepth;
  if (!open_) return;
  // After a failure SQLite may have ended the whole transaction already;
  // then there is nothing left to take back.
  if (sqlite3_get_autocommit(db_)) return;
  sqlite3_exec(db_, "ROLLBACK TO unit", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "RELEASE unit", nullptr, nullptr, nullptr);
}

bool Savepoint::Release() noexcept {
  if (!open_) return false;
  // Its release commits.
  if (outermost_) IndexPendingTitles(db_);
  if (int rc = sqlite3_exec(db_, "RELEASE unit", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    NoteResult(db_, rc);
    return false;
  }
  open_ = false;
  if (counted_) --tWriteDepth;
  counted_ = false;
  return true;
}

// --- QueryTable -----------------------------------------------------------

QueryTable::QueryTable(QueryTable&& other) noexcept
    : table_(other.table_), rows_(other.rows_), columns_(other.columns_) {
  other.table_ = nullptr;
  other.rows_ = other.columns_ = 0;
}

QueryTable& QueryTable::operator=(QueryTable&& other) noexcept {
  if (this != &other) {
    sqlite3_free_table(table_);
    table_ = other.table_;
    rows_ = other.rows_;
    columns_ = other.columns_;
    other.table_ = nullptr;
    other.rows_ = other.columns_ = 0;
  }
  return *this;
}

const char* QueryTable::value(int row, int column) const noexcept {
  if (!table_ || row < 0 || row >= rows_ || column < 0 || column >= columns_) return nullptr;
  return table_[(row + 1) * columns_ + column];
}

const char* QueryTable::columnName(int column) const noexcept {
  if (!table_ || column < 0 || column >= columns_) return nullptr;
  return table_[column];
}

// --- The shared connection ------------------------------------------------

namespace {

std::atomic<Library*> gCurrent{nullptr};

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = 5000;
// A statement answered BUSY or LOCKED is stepped at most this many times.
constexpr int kStepAttempts = 3;

// Readers open on the library file with a small page cache each, as the
// writer has: the operating system caches the file for all of them.
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr const char* kReaderPragmas = "pragma cache_size = -1024";
// How many counts a reader keeps for one state of the library.
constexpr std::size_t kRememberedCounts = 32;
// How long a thread waits for a reader to come back before it opens one
// more than the pool keeps. A reader is lent for one request, so the wait
// ends long before that unless the machine is swamped; the bound keeps a
// thread that holds a reader from waiting forever on one that waits for it.
constexpr auto kLendWait = std::chrono::seconds(1);

// How many readers the pool keeps: as many as the cores can run at once
// (at least two, so one slow answer does not hold up the others).
std::size_t PoolSize() {
  static const std::size_t size = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  return size;
}

// Closes every reader of `pool` (each once its thread is done with it) and
// lets no new one open until the pool gets a path again.
void CloseReaders(ReaderPool& pool) {
  std::vector<std::shared_ptr<Reader>> readers;
  {
    std::lock_guard lock(pool.mutex);
    readers.swap(pool.readers);
    pool.idle.clear();
    pool.path.clear();
  }
  pool.returned.notify_all();
  for (const std::shared_ptr<Reader>& reader : readers) {
    std::lock_guard use(reader->use);
    reader->db.Close();
  }
}

// The reader the calling thread has borrowed, and how many ReadConnections
// of the thread use it; it goes back to its pool when the last one ends.
struct Borrowed {
  std::shared_ptr<Reader> reader;
  int depth = 0;
};
thread_local Borrowed tBorrowed;

// Opens a reader on the file of `pool` and lists it there; null when the
// file cannot be opened. Called with the pool's mutex held.
std::shared_ptr<Reader> OpenReader(const std::shared_ptr<ReaderPool>& pool) {
  Database db = Database::Open(pool->path, kReaderFlags);
  if (!db) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_exec(db.get(), kReaderPragmas, nullptr, nullptr, nullptr);
  auto reader = std::make_shared<Reader>();
  reader->db = std::move(db);
  reader->pool = pool;
  static std::atomic<std::uint64_t> opened{0};
  reader->serial = ++opened;
  pool->readers.push_back(reader);
  return reader;
}

// A reader of `pool` lent to the calling thread: an idle one, else a new
// one while the pool has fewer than it keeps, else the first to come back.
// Null while the library is closed or when no reader can be opened.
std::shared_ptr<Reader> BorrowReader(const std::shared_ptr<ReaderPool>& pool) {
  std::unique_lock lock(pool->mutex);
  const auto deadline = std::chrono::steady_clock::now() + kLendWait;
  while (true) {
    if (pool->path.empty()) return nullptr;
    if (!pool->idle.empty()) {
      std::shared_ptr<Reader> reader = std::move(pool->idle.back());
      pool->idle.pop_back();
      return reader;
    }
    if (pool->readers.size() < PoolSize() || std::chrono::steady_clock::now() >= deadline) return OpenReader(pool);
    pool->returned.wait_until(lock, deadline);
  }
}

// Gives `reader` back to its pool; closes it instead when the pool no
// longer lists it (the library was closed) or keeps enough without it.
void ReturnReader(const std::shared_ptr<Reader>& reader) {
  if (std::shared_ptr<ReaderPool> pool = reader->pool.lock()) {
    std::unique_lock lock(pool->mutex);
    auto listed = std::find(pool->readers.begin(), pool->readers.end(), reader);
    if (listed != pool->readers.end()) {
      if (reader->db && pool->readers.size() <= PoolSize()) {
        pool->idle.push_back(reader);
        lock.unlock();
        pool->returned.notify_one();
        return;
      }
      pool->readers.erase(listed);
    }
    lock.unlock();
    pool->returned.notify_one();
  }
  std::lock_guard use(reader->use);
  reader->db.Close();
}

void SetConnection(Database database) {
  Library::State& state = CurrentState();
  state.kept.clear();
  {
    std::lock_guard lock(state.readers->mutex);
    const char* file = sqlite3_db_filename(database.get(), "main");
    state.readers->path = file ? file : "";
  }
  state.handle.store(database.get());
  state.database = std::move(database);
  state.writeFailed.store(false);
}

void CloseConnection() {
  Library::State& state = CurrentState();
  CloseReaders(*state.readers);
  state.handle.store(nullptr);
  state.kept.clear();
  state.database.Close();
}

// Prepares and steps a query, retrying BUSY and LOCKED. On SQLITE_ROW the
// statement is left on its first row.
int StepQuery(sqlite3* db, const char* sql, Statement& statement) {
  statement = Statement::Prepare(db, sql);
  if (!statement) return SQLITE_ERROR;
  int rc = statement.Step();
  for (int attempt = 1; attempt < kStepAttempts && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++attempt) {
    if (rc == SQLITE_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    statement.Reset();
    rc = statement.Step();
  }
  return rc;
}

int ExecV(const char* format, va_list args, std::int64_t* rowId) {
  sqlite3* db = CurrentState().handle.load();
  if (!db) return -1;
  ConnectionLock hold(db);
  if (!core::SharedQueryBuffer()) return -1;
  if (WriteRefused()) return SQLITE_ABORT;
  SqlText sql = FormatSqlV(format, args);
  if (!sql) return SQLITE_NOMEM;
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.get(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) NoteResult(db, rc);
  if (rc != SQLITE_OK && core::LogEnabled(core::Facility::Database, core::LogLevel::Debug)) {
    core::Log(core::Facility::Database, core::LogLevel::Debug, "statement failed (%d): %s", rc, error ? error : "");
  }
  sqlite3_free(error);
  if (rowId) *rowId = rc == SQLITE_OK ? sqlite3_last_insert_rowid(db) : 0;
  return rc;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

WriteFailureGuard::WriteFailureGuard() noexcept { ++tGuardDepth; }
WriteFailureGuard::~WriteFailureGuard() { --tGuardDepth; }

ConnectionLock::ConnectionLock() noexcept : ConnectionLock(CurrentState().handle.load()) {}

ConnectionLock::ConnectionLock(sqlite3* db) noexcept {
  if (db) {
    mutex_ = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex_);
  }
}

ConnectionLock::~ConnectionLock() {
  if (mutex_) sqlite3_mutex_leave(mutex_);
}

KeptStatement::KeptStatement(std::string_view sql) : db_(CurrentState().handle.load()), lock_(db_) {
  if (!db_ || !core::SharedQueryBuffer()) return;
  std::unordered_map<std::string, Statement>& kept = CurrentState().kept;
  auto at = kept.find(std::string(sql));
  if (at == kept.end()) {
    Statement compiled = Statement::Prepare(db_, sql, SQLITE_PREPARE_PERSISTENT);
    if (!compiled) return;
    at = kept.emplace(std::string(sql), std::move(compiled)).first;
  }
  statement_ = &at->second;
}

KeptStatement::~KeptStatement() {
  // Left as new for the next user: no step under way, no value bound (a
  // bound value may point into memory that goes now).
  if (!statement_) return;
  statement_->Reset();
  sqlite3_clear_bindings(statement_->get());
}

int KeptStatement::Step() noexcept {
  if (!statement_) return SQLITE_MISUSE;
  int rc = statement_->Step();
  for (int attempt = 1; attempt < kStepAttempts && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++attempt) {
    if (rc == SQLITE_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    statement_->Reset();
    rc = statement_->Step();
  }
  return rc;
}

LibraryBatch::LibraryBatch() noexcept {
  sqlite3* db = CurrentState().handle.load();
  open_ = db && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (open_) ++tWriteDepth;
}

LibraryBatch::~LibraryBatch() {
  if (!open_) return;
  sqlite3_exec(CurrentState().handle.load(), "ROLLBACK", nullptr, nullptr, nullptr);
  --tWriteDepth;
}

bool LibraryBatch::Commit() noexcept {
  if (!open_) return false;
  sqlite3* db = CurrentState().handle.load();
  IndexPendingTitles(db);
  if (int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    NoteResult(db, rc);
    return false;
  }
  open_ = false;
  --tWriteDepth;
  return true;
}

SqlText FormatSqlV(const char* format, va_list args) { return SqlText(sqlite3_vmprintf(format, args)); }

SqlText FormatSql(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SqlText text = FormatSqlV(format, args);
  va_end(args);
  return text;
}

std::uint32_t SystemUpdateID() noexcept { return CurrentState().systemUpdateId.load(); }
void SetSystemUpdateID(std::uint32_t value) noexcept { CurrentState().systemUpdateId.store(value); }

Library::Library() : state_(std::make_unique<State>()) {}

Library::~Library() {
  CloseReaders(*state_->readers);
  state_->handle.store(nullptr);
  state_->kept.clear();
  state_->database.Close();
}

ReadConnection::ReadConnection() noexcept {
  Library::State& state = CurrentState();
  sqlite3* writer = state.handle.load();
  if (writer == nullptr) return;
  if (tWriteDepth == 0) {
    if (tBorrowed.depth > 0) {
      // Nested: the reader the thread holds, while it still reads this
      // library; else the shared connection.
      std::shared_ptr<Reader> held = tBorrowed.reader;
      if (held->pool.lock() == state.readers) {
        use_ = std::unique_lock(held->use);
        if (held->db) {
          reader_ = std::move(held);
          ++tBorrowed.depth;
          db_ = reader_->db.get();
          return;
        }
        use_.unlock();
      }
    } else if (std::shared_ptr<Reader> lent = BorrowReader(state.readers)) {
      use_ = std::unique_lock(lent->use);
      if (lent->db) {
        tBorrowed = {lent, 1};
        reader_ = std::move(lent);
        db_ = reader_->db.get();
        return;
      }
      // Closed with the library since it was lent.
      use_.unlock();
      ReturnReader(lent);
    }
  }
  writer_.emplace(writer);
  db_ = writer;
}

int OpenReaderCount() {
  ReaderPool& pool = *CurrentState().readers;
  std::lock_guard lock(pool.mutex);
  return static_cast<int>(pool.readers.size());
}

ReadConnection::~ReadConnection() {
  if (!reader_) return;
  if (use_.owns_lock()) use_.unlock();
  if (--tBorrowed.depth > 0) return;
  tBorrowed.reader.reset();
  ReturnReader(reader_);
}

std::int64_t ReadConnection::RememberedCount(const std::string& key, const std::function<std::int64_t()>& count) {
  if (!reader_ || db_ == nullptr) return count();
  // The mark and the count come from one read transaction, so the count
  // belongs to the state the mark names.
  const bool began =
      sqlite3_get_autocommit(db_) != 0 && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  std::int64_t result = -1;
  Statement version = Statement::Prepare(db_, "PRAGMA data_version");
  if (!version || version.Step() != SQLITE_ROW) {
    result = count();
  } else {
    // Changes when another connection has committed since this one last read.
    const std::int64_t mark = version.ColumnInt64(0);
    if (mark != reader_->countsVersion) {
      reader_->counts.clear();
      reader_->countsVersion = mark;
    }
    if (auto at = reader_->counts.find(key); at != reader_->counts.end()) {
      result = at->second;
    } else {
      result = count();
      // A handful of searches is what a client pages through.
      if (reader_->counts.size() >= kRememberedCounts) reader_->counts.clear();
      if (result >= 0) reader_->counts.emplace(key, result);
    }
  }
  version = Statement();
  if (began) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return result;
}

std::shared_ptr<void>& ReadConnection::Kept() noexcept { return reader_->kept; }

std::uint64_t ReadConnection::serial() const noexcept {
  return reader_ && db_ == reader_->db.get() ? reader_->serial : 0;
}

Library& CurrentLibrary() noexcept {
  // The process's own library, made on first use, lives until exit.
  static Library process;
  Library* current = gCurrent.load();
  return current ? *current : process;
}

ScopedLibrary::ScopedLibrary(Library& library) noexcept : previous_(gCurrent.load()) { gCurrent.store(&library); }

ScopedLibrary::~ScopedLibrary() { gCurrent.store(previous_); }

sqlite3* LibraryConnection() noexcept { return CurrentState().handle.load(); }

std::string LibraryFilePath() {
  const std::string& folder = core::LibraryFolder();
  return folder.empty() ? std::string("files.db") : folder + "/files.db";
}

// --- Access layer ---------------------------------------------------------

std::int64_t TitleIndexUpkeepChanges() noexcept { return gTitleIndexUpkeep.load(); }

int LibraryExec(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = ExecV(format, args, nullptr);
  va_end(args);
  return rc;
}

std::int64_t LibraryInsert(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::int64_t rowId = 0;
  int rc = ExecV(format, args, &rowId);
  va_end(args);
  return rc == SQLITE_OK ? rowId : 0;
}

int LibraryQueryInt(const char* format, ...) {
  sqlite3* db = CurrentState().handle.load();
  if (!db) return -1;
  ConnectionLock hold(db);
  if (!core::SharedQueryBuffer()) return -1;
  va_list args;
  va_start(args, format);
  SqlText sql = FormatSqlV(format, args);
  va_end(args);
  if (!sql) return -1;
  Statement statement;
  int rc = StepQuery(db, sql.get(), statement);
  if (rc == SQLITE_ROW) return sqlite3_column_int(statement.get(), 0);
  return rc == SQLITE_DONE ? 0 : -1;
}

std::optional<std::string> LibraryQueryText(const char* format, ...) {
  sqlite3* db = CurrentState().handle.load();
  if (!db) return std::nullopt;
  ConnectionLock hold(db);
  if (!core::SharedQueryBuffer()) return std::nullopt;
  va_list args;
  va_start(args, format);
  SqlText sql = FormatSqlV(format, args);
  va_end(args);
  if (!sql) return std::nullopt;
  Statement statement;
  if (StepQuery(db, sql.get(), statement) != SQLITE_ROW) return std::nullopt;
  return statement.ColumnText(0);
}

int LibraryQueryTable(const char* sql, QueryTable& out) {
  out = QueryTable();
  sqlite3* db = CurrentState().handle.load();
  if (!db) return -1;
  if (!sql) return SQLITE_NOMEM;
  ConnectionLock hold(db);
  char* error = nullptr;
  int rc = sqlite3_get_table(db, sql, &out.table_, &out.rows_, &out.columns_, &error);
  if (rc != SQLITE_OK) {
    sqlite3_free(error);
    out = QueryTable();
  }
  return rc;
}

std::string EscapeLikePattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// --- Open, check, schema --------------------------------------------------

int LibraryOpen() {
  // Folders scanned into another file say nothing about this one.
  ForgetScannedFolders();
  CloseConnection();
  std::string path = LibraryFilePath();
  bool isNew = !FileExists(path);
  // Refused (and harmless) once SQLite has been initialised.
  sqlite3_config(SQLITE_CONFIG_SERIALIZED);
  Database database = Database::Open(path, kOpenFlags);
  if (!database) {
    core::Log(core::Facility::Database, core::LogLevel::Error, "cannot open %s", path.c_str());
    return -1;
  }
  sqlite3_busy_timeout(database.get(), kBusyTimeoutMs);
  SetConnection(std::move(database));
  LibraryExec("pragma page_size = 4096");
  LibraryExec("pragma journal_mode = WAL");
  LibraryExec("pragma synchronous = NORMAL;");
  // 1 MiB of page cache: the operating system keeps the file's pages in
  // memory anyway, and a cache the size of the library (8192 pages, 32 MiB)
  // made the file count twice in the program's resident memory.
  LibraryExec("pragma cache_size = -1024;");
  return isNew ? 1 : 0;
}

namespace {

// SETTINGS rows that hold bookmarks carried over from a replaced file until
// their tracks are stored again: the key is this prefix and the file path.
constexpr std::string_view kCarriedBookmarkKey = "BOOKMARK:";

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The first column of the first row of `sql` on `db` as text (nullopt for
// no row or NULL); SQLite's result code of the prepare or the step.
int QueryFirst(sqlite3* db, const char* sql, std::optional<std::string>& value) {
  value.reset();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  RawStatement stmt(raw);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt.get(), 0)) value = reinterpret_cast<const char*>(text);
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

LibraryFault FaultOfError(int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOTADB: return LibraryFault::NotDatabase;
    case SQLITE_CORRUPT: return LibraryFault::Damaged;
    default: return LibraryFault::Unreadable;
  }
}

struct Inspection {
  LibraryFault fault = LibraryFault::None;
  std::optional<std::uint32_t> counter;  // what SystemUpdateID resumes from
};

// Looks at the file through a read-only connection of its own: nothing is
// written to it, whatever it holds.
Inspection Inspect(const std::string& path) {
  Inspection out;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    out.fault = errno == ENOENT ? LibraryFault::Missing : LibraryFault::Unreadable;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.fault = LibraryFault::NotAFile;
    return out;
  }
  if (st.st_size == 0) {
    out.fault = LibraryFault::Empty;
    return out;
  }
  Database db = Database::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  if (!db) {
    out.fault = LibraryFault::Unreadable;
    return out;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  std::optional<std::string> value;
  if (int rc = QueryFirst(db.get(), "PRAGMA user_version", value); rc != SQLITE_OK) {
    out.fault = FaultOfError(rc);
    return out;
  }
  const long userVersion = value ? std::strtol(value->c_str(), nullptr, 10) : 0;
  std::optional<std::string> marker;
  int markerRc = QueryFirst(db.get(), "SELECT VALUE from SETTINGS where KEY = 'UPDATE_ID'", marker);
  if (marker) {
    out.counter = static_cast<std::uint32_t>(std::strtoul(marker->c_str(), nullptr, 10));
    // The live counter has its own row; a file written before it existed
    // starts from the marker.
    std::optional<std::string> live;
    if (*out.counter == kLibraryMarker &&
        QueryFirst(db.get(), "SELECT VALUE from SETTINGS where KEY = 'SYSTEM_UPDATE_ID'", live) == SQLITE_OK && live)
      out.counter = static_cast<std::uint32_t>(std::strtoul(live->c_str(), nullptr, 10));
  }
  if (userVersion > kLibraryUserVersion) {
    out.fault = LibraryFault::NewerSchema;
    return out;
  }
  if (markerRc != SQLITE_OK && (markerRc & 0xff) != SQLITE_ERROR) {
    out.fault = FaultOfError(markerRc);
    return out;
  }
  if (!marker || std::strtoul(marker->c_str(), nullptr, 10) != kLibraryMarker) {
    out.fault = LibraryFault::Foreign;
    return out;
  }
  // A file that holds the marks but cannot be read throughout is rebuilt.
  std::optional<std::string> integrity;
  int rc = QueryFirst(db.get(), "PRAGMA quick_check", integrity);
  if (rc != SQLITE_OK || !integrity || *integrity != "ok") {
    out.fault = rc != SQLITE_OK ? FaultOfError(rc) : LibraryFault::Damaged;
    return out;
  }
  if (userVersion == 0)
    out.fault = LibraryFault::Unfinished;
  else if (userVersion < kLibraryUserVersion)
    out.fault = LibraryFault::OlderSchema;
  return out;
}

// Creates the search indexes a file made before them lacks.
void CreateSearchIndexes();

int CountCarriedBookmarks() {
  return LibraryQueryInt("SELECT count(*) from SETTINGS where substr(KEY, 1, %d) = '%q'",
                         static_cast<int>(kCarriedBookmarkKey.size()), std::string(kCarriedBookmarkKey).c_str());
}

}  // namespace

LibraryFault LastLibraryFault() noexcept { return CurrentState().fault; }

const char* DescribeLibraryFault(LibraryFault fault) noexcept {
  switch (fault) {
    case LibraryFault::None: return "is sound";
    case LibraryFault::Missing: return "does not exist";
    case LibraryFault::Empty: return "is empty";
    case LibraryFault::NotAFile: return "is not a file";
    case LibraryFault::Unreadable: return "cannot be read";
    case LibraryFault::NotDatabase: return "is not a database";
    case LibraryFault::Damaged: return "fails its integrity check";
    case LibraryFault::Foreign: return "is not a library of this program";
    case LibraryFault::Unfinished: return "holds an unfinished scan";
    case LibraryFault::OlderSchema: return "was written by an older version";
    case LibraryFault::NewerSchema: return "was written by a newer version of the program";
  }
  return "";
}

int LibraryCheck() {
  ForgetScannedFolders();
  CloseConnection();
  Library::State& state = CurrentState();
  state.checkedPath = LibraryFilePath();
  Inspection inspection = Inspect(state.checkedPath);
  state.fault = inspection.fault;
  if (inspection.counter) SetSystemUpdateID(*inspection.counter);
  switch (inspection.fault) {
    case LibraryFault::None:
      if (LibraryOpen() < 0) {
        state.fault = LibraryFault::Unreadable;
        return 0;
      }
      state.carriedBookmarks.store(std::max(CountCarriedBookmarks(), 0));
      CreateSearchIndexes();
      return 1;
    case LibraryFault::Missing:
    case LibraryFault::Empty: LibraryOpen(); return 0;
    case LibraryFault::NewerSchema:
      core::Log(core::Facility::Database, core::LogLevel::Error, "%s %s: it is left as it is",
                state.checkedPath.c_str(), DescribeLibraryFault(inspection.fault));
      return 0;
    default: return 0;
  }
}

namespace {

using CarriedBookmarks = std::vector<std::pair<std::string, std::string>>;

// The bookmarks of the file at `path` by file path, with those it still
// carried from an earlier file: whatever can be read of them.
CarriedBookmarks ReadBookmarks(const std::string& path) {
  CarriedBookmarks out;
  Database db = Database::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  if (!db) return out;
  SqlText carried = FormatSql("SELECT substr(KEY, %d), VALUE from SETTINGS where substr(KEY, 1, %d) = '%q'",
                              static_cast<int>(kCarriedBookmarkKey.size()) + 1,
                              static_cast<int>(kCarriedBookmarkKey.size()), std::string(kCarriedBookmarkKey).c_str());
  const char* queries[] = {
      "SELECT d.PATH, b.SEC from BOOKMARKS b join DETAILS d on (d.ID = b.ID) where d.PATH is not null and b.SEC "
      "is not null",
      carried ? carried.get() : "",
  };
  for (const char* sql : queries) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      continue;
    }
    RawStatement stmt(raw);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      const unsigned char* file = sqlite3_column_text(stmt.get(), 0);
      const unsigned char* seconds = sqlite3_column_text(stmt.get(), 1);
      if (file && seconds)
        out.emplace_back(reinterpret_cast<const char*>(file), reinterpret_cast<const char*>(seconds));
    }
  }
  return out;
}

// Renames the refused file (and a journal beside it) to
// "<name>.broken-<UTC time>" and removes older backups of that name.
bool MoveAside(const std::string& path, LibraryFault fault) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string backup = path + ".broken-" + stamp;
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    const int error = errno;
    core::Log(core::Facility::Database, core::LogLevel::Error, "%s %s and cannot be moved aside (%s)", path.c_str(),
              DescribeLibraryFault(fault), std::strerror(error));
    return false;
  }
  for (const char* suffix : {"-wal", "-journal"}) {
    if (FileExists(path + suffix)) std::rename((path + suffix).c_str(), (backup + suffix).c_str());
  }
  unlink((path + "-shm").c_str());
  namespace fs = std::filesystem;
  const fs::path kept(backup);
  const std::string prefix = fs::path(path).filename().string() + ".broken-";
  std::error_code error;
  fs::path folder = kept.parent_path().empty() ? fs::path(".") : kept.parent_path();
  for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
    const std::string name = at->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.rfind(kept.filename().string(), 0) == 0) continue;
    std::error_code kind;
    if (at->is_regular_file(kind)) unlink(at->path().c_str());
  }
  core::Log(core::Facility::Database, core::LogLevel::Error, "%s %s: kept as %s, a new library is made", path.c_str(),
            DescribeLibraryFault(fault), backup.c_str());
  return true;
}

}  // namespace

void ApplyCarriedBookmark(const std::string& path, std::int64_t detailId) {
  Library::State& state = CurrentState();
  if (state.carriedBookmarks.load() <= 0) return;
  ConnectionLock lock;
  const std::string key = std::string(kCarriedBookmarkKey) + path;
  std::optional<std::string> seconds = LibraryQueryText("SELECT VALUE from SETTINGS where KEY = '%q'", key.c_str());
  if (!seconds) return;
  if (LibraryExec("INSERT OR REPLACE into BOOKMARKS values (%lld, '%q')", static_cast<long long>(detailId),
                  seconds->c_str()) != SQLITE_OK)
    return;
  if (LibraryExec("DELETE from SETTINGS where KEY = '%q'", key.c_str()) == SQLITE_OK) state.carriedBookmarks--;
}

namespace {

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS OBJECTS (ID INTEGER PRIMARY KEY AUTOINCREMENT, OBJECT_ID TEXT UNIQUE NOT NULL, "
    "PARENT_ID TEXT NOT NULL, REF_ID TEXT DEFAULT NULL, CLASS TEXT NOT NULL, DETAIL_ID INTEGER DEFAULT NULL, "
    "NAME TEXT DEFAULT NULL, ROOT INTEGER);",
    "CREATE TABLE IF NOT EXISTS DETAILS (ID INTEGER PRIMARY KEY AUTOINCREMENT, PATH TEXT DEFAULT NULL, "
    "SIZE INTEGER, TIMESTAMP INTEGER, TITLE TEXT COLLATE NOCASE, DURATION TEXT, BITRATE INTEGER, "
    "SAMPLERATE INTEGER, CREATOR TEXT COLLATE NOCASE, ARTIST TEXT COLLATE NOCASE, ALBUM TEXT COLLATE NOCASE, "
    "ALBUM_ARTIST TEXT COLLATE NOCASE, GENRE TEXT COLLATE NOCASE, COMMENT TEXT, CHANNELS INTEGER, DISC INTEGER, "
    "TRACK INTEGER, DATE DATE, RESOLUTION TEXT, THUMBNAIL BOOL DEFAULT 0, ALBUM_ART INTEGER DEFAULT 0, "
    "ROTATION INTEGER, DLNA_PN TEXT, MIME TEXT, BITS_PER_SAMPLE INTEGER);",
    "CREATE TABLE IF NOT EXISTS ALBUM_ART (ID INTEGER PRIMARY KEY AUTOINCREMENT, PATH TEXT NOT NULL,"
    "BUFFERSIZE INTEGER DEFAULT 0,BUFFER blob, HASH INTEGER, DLNA_PN TEXT);",
    "CREATE TABLE IF NOT EXISTS CAPTIONS (ID INTEGER PRIMARY KEY, PATH TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS BOOKMARKS (ID INTEGER PRIMARY KEY, SEC INTEGER);",
    "CREATE TABLE IF NOT EXISTS PLAYLISTS (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT NOT NULL, "
    "PATH TEXT NOT NULL, ITEMS INTEGER DEFAULT 0, FOUND INTEGER DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS SETTINGS (KEY TEXT NOT NULL, VALUE TEXT);",
    "INSERT OR IGNORE into SETTINGS values ('UPDATE_ID', '0')",
};

struct FixedContainer {
  const char* objectId;
  const char* parentId;
  const char* name;
};

constexpr FixedContainer kFixedContainers[] = {
    {"0", "-1", "root"},     {"1$4", "0", "SONGS"},  {"1$5", "0", "GENRES"},
    {"1$6", "0", "ARTISTS"}, {"1$7", "0", "ALBUMS"}, {"1$14", "0", "FOLDER"},
};

constexpr const char* kCreateIndexes[] = {
    "create INDEX IF NOT EXISTS IDX_OBJECTS_OBJECT_ID ON OBJECTS(OBJECT_ID);",
    "create INDEX IF NOT EXISTS IDX_OBJECTS_PARENT_ID ON OBJECTS(PARENT_ID);",
    "create INDEX IF NOT EXISTS IDX_OBJECTS_DETAIL_ID ON OBJECTS(DETAIL_ID);",
    "create INDEX IF NOT EXISTS IDX_OBJECTS_CLASS ON OBJECTS(CLASS);",
    "create INDEX IF NOT EXISTS IDX_DETAILS_PATH ON DETAILS(PATH);",
    "create INDEX IF NOT EXISTS IDX_DETAILS_ID ON DETAILS(ID);",
    "create INDEX IF NOT EXISTS IDX_ALBUM_ART ON ALBUM_ART(ID);",
    "create INDEX IF NOT EXISTS IDX_SCANNER_OPT ON OBJECTS(PARENT_ID, NAME, OBJECT_ID);",
    "create INDEX IF NOT EXISTS IDX_ALBUM_ART_HASH ON ALBUM_ART(HASH);",
};

// The indexes of the names searches compare whole (artist, album, genre:
// FOLD(column) = FOLD(value)), so that such a search looks up its rows.
// Made with the schema, and on opening a file made before them.
constexpr const char* kSearchIndexes[] = {
    "create INDEX IF NOT EXISTS IDX_DETAILS_FOLD_ARTIST ON DETAILS(FOLD(ARTIST));",
    "create INDEX IF NOT EXISTS IDX_DETAILS_FOLD_ALBUM ON DETAILS(FOLD(ALBUM));",
    "create INDEX IF NOT EXISTS IDX_DETAILS_FOLD_GENRE ON DETAILS(FOLD(GENRE));",
};

// The trigram index of the folded titles: a search for part of a title
// looks up the rows whose folded title holds the needle's trigrams instead
// of folding every title (content_query.cpp). Our own FOLD decides case, so
// the tokenizer keeps it. The table keeps its own copy of each folded title:
// a row leaves the index by its ID, whatever FOLD would make of its title
// today.
//
// Triggers on DETAILS note the IDs of the rows written (inserted, retitled,
// deleted) in TITLES_UNINDEXED, and the index takes them in one statement
// before a transaction commits (IndexPendingTitles): FTS5 writes out what it
// holds at every statement and savepoint that touches it, which per track
// made the first scan about 15 % slower. Searches take the IDs still noted as
// rows to look at, so they never miss a row whatever the index holds.
constexpr const char* kCreateTitleIndex =
    "CREATE VIRTUAL TABLE TITLE_TRIGRAMS using fts5(TITLE, tokenize = 'trigram case_sensitive 1');"
    "CREATE TABLE IF NOT EXISTS TITLES_UNINDEXED (ID INTEGER PRIMARY KEY);"
    "CREATE TRIGGER IF NOT EXISTS TITLE_TRIGRAMS_INSERT after insert on DETAILS begin "
    "INSERT OR IGNORE into TITLES_UNINDEXED values (new.ID); end;"
    "CREATE TRIGGER IF NOT EXISTS TITLE_TRIGRAMS_DELETE after delete on DETAILS begin "
    "INSERT OR IGNORE into TITLES_UNINDEXED values (old.ID); end;"
    "CREATE TRIGGER IF NOT EXISTS TITLE_TRIGRAMS_UPDATE after update of ID, TITLE on DETAILS begin "
    "INSERT OR IGNORE into TITLES_UNINDEXED values (old.ID); INSERT OR IGNORE into TITLES_UNINDEXED values (new.ID); "
    "end;"
    "INSERT into TITLE_TRIGRAMS (rowid, TITLE) SELECT ID, FOLD(TITLE) from DETAILS;";

// Makes the title index with its triggers and fills it from DETAILS, in one
// transaction, unless the file has it; else takes what it has noted.
void CreateTitleIndex() {
  if (LibraryQueryInt("SELECT count(*) from sqlite_master where name = 'TITLE_TRIGRAMS'") != 0) {
    LibraryBatch batch;
    batch.Commit();
    return;
  }
  LibraryBatch batch;
  if (LibraryExec("%s", kCreateTitleIndex) == SQLITE_OK) batch.Commit();
}

void CreateSearchIndexes() {
  for (const char* sql : kSearchIndexes) LibraryExec("%s", sql);
  CreateTitleIndex();
}

bool CreateTablesAndContainers() {
  for (const char* sql : kCreateTables) {
    if (LibraryExec("%s", sql) != SQLITE_OK) return false;
  }
  for (const FixedContainer& fixed : kFixedContainers) {
    std::int64_t detailId = LibraryInsert(
        "INSERT into DETAILS (TITLE, PATH, CREATOR, ARTIST, GENRE, ALBUM_ART) VALUES ('%q', %Q, %Q, %Q, %Q, %lld);",
        fixed.name, nullptr, nullptr, nullptr, nullptr, 0LL);
    if (LibraryExec("INSERT OR IGNORE into OBJECTS (OBJECT_ID, PARENT_ID, DETAIL_ID, CLASS, NAME) values "
                    "('%s', '%s', %lld, 'container.storageFolder', '%q') ",
                    fixed.objectId, fixed.parentId, static_cast<long long>(detailId), fixed.name) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

}  // namespace

int LibraryCreateSchema() {
  bool ok = CreateTablesAndContainers();
  for (const char* sql : kCreateIndexes) LibraryExec("%s", sql);
  CreateSearchIndexes();
  if (!ok) {
    std::fputs("Error creating SQLite3 database!\n", stderr);
    return 1;
  }
  return 0;
}

bool LibraryRecreate() {
  CloseConnection();
  Library::State& state = CurrentState();
  std::string path = LibraryFilePath();
  const LibraryFault fault = state.checkedPath == path ? state.fault : LibraryFault::None;
  // The check has said so; such a file is never replaced.
  if (fault == LibraryFault::NewerSchema) return false;
  // Something else under the name (a folder) was put there by hand: it stays.
  if (fault == LibraryFault::NotAFile) {
    core::Log(core::Facility::Database, core::LogLevel::Error, "%s %s: it is left as it is", path.c_str(),
              DescribeLibraryFault(fault));
    return false;
  }
  CarriedBookmarks bookmarks;
  if (fault != LibraryFault::Missing) bookmarks = ReadBookmarks(path);
  if (fault != LibraryFault::None && fault != LibraryFault::Missing && fault != LibraryFault::Empty) {
    if (!MoveAside(path, fault)) return false;
  } else {
    // A journal left beside the old file would be applied to the new one.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  }
  state.fault = LibraryFault::None;
  state.carriedBookmarks.store(0);
  if (LibraryOpen() < 0) return false;
  if (LibraryCreateSchema() != 0) return false;
  if (LibraryExec("UPDATE SETTINGS set VALUE = '%u' where KEY = 'UPDATE_ID'", kLibraryMarker) != SQLITE_OK) {
    return false;
  }
  if (!bookmarks.empty()) {
    LibraryBatch batch;
    for (const auto& [file, seconds] : bookmarks)
      LibraryExec("INSERT into SETTINGS values ('%q', '%q')", (std::string(kCarriedBookmarkKey) + file).c_str(),
                  seconds.c_str());
    batch.Commit();
    state.carriedBookmarks.store(std::max(CountCarriedBookmarks(), 0));
  }
  // Players compare the counter with what they saw: it never goes back, not
  // even over a rebuild.
  SetSystemUpdateID(std::max(SystemUpdateID(), kLibraryMarker));
  StoreSystemUpdateID();
  return true;
}

void LibraryMarkComplete() {
  // Part of the library may be missing: it must not pass for all of it.
  if (LibraryWriteFailed()) return;
  {
    ConnectionLock lock;
    IndexPendingTitles(LibraryConnection());
  }
  LibraryExec("create INDEX IDX_SEARCH_OPT ON OBJECTS(OBJECT_ID, CLASS, DETAIL_ID);");
  LibraryExec("pragma user_version = %d;", kLibraryUserVersion);
}

void StoreSystemUpdateID() {
  ConnectionLock lock;
  if (LibraryQueryInt("SELECT count(*) from SETTINGS where KEY = '%q'", kSystemUpdateIdKey) > 0)
    LibraryExec("UPDATE SETTINGS set VALUE = '%u' where KEY = '%q'", SystemUpdateID(), kSystemUpdateIdKey);
  else
    LibraryExec("INSERT into SETTINGS values ('%q', '%u')", kSystemUpdateIdKey, SystemUpdateID());
}

bool LibraryWriteFailed() noexcept { return CurrentState().writeFailed.load(); }
void ClearLibraryWriteFailure() noexcept { CurrentState().writeFailed.store(false); }

void LibraryClose() {
  if (!CurrentState().handle.load()) return;
  StoreSystemUpdateID();
  CloseConnection();
}

}  // namespace library
