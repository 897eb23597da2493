// The content queries; see content_query.h for the contracts.
//
// Every statement here binds its values; the only texts put together are
// fixed column names, operators and keywords chosen from the tables below.
// Browse and Search read the same 27 columns from objects joined to their
// details, so a row visitor never needs to know which query produced it.
#include "library/content_query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>

#include "library/database.h"
#include "library/library.h"
#include "library/unicode_fold.h"

namespace library {
namespace {

// The select list after the first two columns, shared by all result queries.
constexpr std::string_view kResultColumnsAfterParent =
    "o.REF_ID, o.DETAIL_ID, o.CLASS, d.SIZE, d.TITLE, d.DURATION, d.BITRATE, d.SAMPLERATE, d.ARTIST, "
    "d.ALBUM, d.GENRE, d.COMMENT, d.CHANNELS, d.TRACK, d.DATE, d.RESOLUTION, d.THUMBNAIL, d.CREATOR, "
    "d.ALBUM_ARTIST, d.DLNA_PN, d.MIME, d.ALBUM_ART, d.DISC, d.BITS_PER_SAMPLE, "
    "(SELECT a.DLNA_PN from ALBUM_ART a where a.ID = d.ALBUM_ART)";

constexpr std::string_view kFromObjects = " from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) ";

struct SortColumn {
  SortKey key;
  std::string_view columns;
};

constexpr std::array<SortColumn, 5> kSortColumns = {{
    {SortKey::Class, "o.CLASS"},
    {SortKey::Title, "d.TITLE"},
    {SortKey::Date, "d.DATE"},
    {SortKey::TrackNumber, "d.DISC, d.TRACK"},
    {SortKey::Album, "d.ALBUM"},
}};

std::string_view ColumnsOf(SortKey key) {
  for (const SortColumn& column : kSortColumns) {
    if (column.key == key) return column.columns;
  }
  return "d.TITLE";
}

// The ORDER BY clause of a client's order; empty for an empty order.
std::string OrderClause(const SortOrder& order) {
  if (order.empty()) return {};
  std::string clause = "order by  ";
  bool byTitle = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) clause.append(", ");
    clause.append(ColumnsOf(order[i].key));
    if (order[i].descending) clause.append(" DESC");
    if (order[i].key == SortKey::Title) byTitle = true;
  }
  if (!byTitle) clause.append(", TITLE ASC");
  return clause;
}

std::string_view OrderClause(ChildOrder order) {
  switch (order) {
    case ChildOrder::DiscTrackTitle: return "order by d.DISC, d.TRACK, d.TITLE";
    case ChildOrder::TitleTrackDisc: return "order by d.TITLE, d.TRACK, d.DISC, o.CLASS";
    case ChildOrder::ClassDiscTrackTitle: return "order by o.CLASS, d.DISC, d.TRACK, d.TITLE";
    case ChildOrder::Insertion: break;
  }
  // Rows come back in the order they were inserted only when asked for: an
  // index on the parent may otherwise decide the order.
  return "order by o.ID";
}

// Steps `query` and hands each row's texts to `visit`.
RowsEnd VisitRows(Statement& query, const RowVisitor& visit) {
  std::array<const char*, kResultColumnCount> values{};
  const int columns = std::min(sqlite3_column_count(query.get()), kResultColumnCount);
  int step;
  while ((step = query.Step()) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      values[static_cast<std::size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), i));
    }
    if (!visit(RowValues(values.data(), values.size()))) return RowsEnd::Stopped;
  }
  return step == SQLITE_DONE ? RowsEnd::Done : RowsEnd::Failed;
}

// The first column of a one-row query with one bound text; -1 on failure,
// 0 without a row.
std::int64_t QueryInt64(std::string_view sql, std::string_view value) {
  ReadConnection reader;
  Statement statement = Statement::Prepare(reader.get(), sql);
  if (!statement) return -1;
  statement.BindText(1, value);
  int step = statement.Step();
  if (step == SQLITE_ROW) return statement.ColumnInt64(0);
  return step == SQLITE_DONE ? 0 : -1;
}

// The first column of a one-row query with one bound integer, as text.
std::optional<std::string> QueryTextById(std::string_view sql, std::int64_t id) {
  ReadConnection reader;
  Statement statement = Statement::Prepare(reader.get(), sql);
  if (!statement) return std::nullopt;
  statement.BindInt64(1, id);
  if (statement.Step() != SQLITE_ROW) return std::nullopt;
  return statement.ColumnText(0);
}

}  // namespace

// --- Snapshots ------------------------------------------------------------

struct ReadSnapshot::Hold {
  ReadConnection reader;
  bool began = false;
};

ReadSnapshot::ReadSnapshot() : hold_(std::make_unique<Hold>()) {
  sqlite3* db = hold_->reader.get();
  // On the shared connection (the thread is writing) its lock holds the
  // library still; an outer snapshot has begun already.
  if (db == nullptr || db == LibraryConnection() || sqlite3_get_autocommit(db) == 0) return;
  hold_->began = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

ReadSnapshot::~ReadSnapshot() {
  if (hold_->began) sqlite3_exec(hold_->reader.get(), "COMMIT", nullptr, nullptr, nullptr);
}

// --- Objects and children -------------------------------------------------

std::int64_t CountChildren(std::string_view id) {
  return QueryInt64("SELECT count(*) from OBJECTS where PARENT_ID = ?1", id);
}

bool ObjectExists(std::string_view id) {
  return QueryInt64("SELECT count(*) from OBJECTS where OBJECT_ID = ?1", id) > 0;
}

std::optional<std::string> ObjectClass(std::string_view id) {
  ReadConnection reader;
  Statement statement = Statement::Prepare(reader.get(), "SELECT CLASS from OBJECTS where OBJECT_ID = ?1");
  if (!statement) return std::nullopt;
  statement.BindText(1, id);
  if (statement.Step() != SQLITE_ROW) return std::nullopt;
  return statement.ColumnText(0);
}

std::optional<std::string> FindTopLevelAlias(std::string_view id) {
  ReadConnection reader;
  Statement statement =
      Statement::Prepare(reader.get(), "SELECT OBJECT_ID from OBJECTS where OBJECT_ID in (?1, ?2, ?3)");
  if (!statement) return std::nullopt;
  for (int top = 1; top <= 3; ++top) {
    std::string candidate = std::to_string(top) + "$";
    candidate.append(id);
    statement.BindText(top, candidate);
  }
  if (statement.Step() != SQLITE_ROW) return std::nullopt;
  return statement.ColumnText(0);
}

RowsEnd VisitObject(std::string_view id, const RowVisitor& visit) {
  std::string sql = "SELECT ";
  sql.append(id == "0" ? "0, -1, " : "o.OBJECT_ID, o.PARENT_ID, ");
  sql.append(kResultColumnsAfterParent);
  sql.append(kFromObjects);
  sql.append("where OBJECT_ID = ?1;");
  ReadConnection reader;
  Statement query = Statement::Prepare(reader.get(), sql);
  if (!query) return RowsEnd::Failed;
  query.BindText(1, id);
  return VisitRows(query, visit);
}

namespace {

// A page of children is read in two steps: the IDs of the children in
// order (only the sort keys are read, not the 27 columns of every child),
// then the page's rows one by one by ID. A reader keeps the ID lists it
// sorted for as long as nothing is committed, so a client paging through a
// large container has the container sorted once, not once per page. A
// request for every child is one query.
//
// Children that tie on every key of the order come in the order of the
// parent index the row query used to walk (NAME, then OBJECT_ID); the
// order names both so that the two steps cannot differ from it.
constexpr std::string_view kChildTieBreak = ", o.NAME, o.OBJECT_ID";

// The ID lists one thread keeps, counted in IDs.
constexpr std::size_t kKeptChildIds = 16384;

struct ChildList {
  std::string parent;
  std::string order;
  std::vector<std::int64_t> ids;
};

// The lists sorted on one reader, for one state of the library: the
// reader's opening (its serial) and SQLite's data version, which changes
// whenever another connection has committed.
struct ChildLists {
  std::uint64_t serial = 0;
  std::optional<unsigned> version;
  std::vector<ChildList> lists;  // the one used last first
  std::size_t ids = 0;

  // Forgets every list unless they were sorted on this state.
  void Use(std::uint64_t readerSerial, std::optional<unsigned> dataVersion) {
    if (serial == readerSerial && version && version == dataVersion) return;
    serial = readerSerial;
    version = dataVersion;
    Forget();
  }

  const ChildList* Find(std::string_view parent, std::string_view order) {
    for (auto it = lists.begin(); it != lists.end(); ++it) {
      if (it->parent != parent || it->order != order) continue;
      std::rotate(lists.begin(), it, it + 1);
      return &lists.front();
    }
    return nullptr;
  }

  const ChildList& Keep(ChildList list) {
    ids += list.ids.size();
    lists.insert(lists.begin(), std::move(list));
    while (ids > kKeptChildIds) {
      ids -= lists.back().ids.size();
      lists.pop_back();
    }
    return lists.front();
  }

  void Forget() {
    lists.clear();
    ids = 0;
  }
};

constexpr std::string_view kCountChildren = "SELECT count(*) from OBJECTS where PARENT_ID = ?1";

std::string RowByIdSql() {
  std::string sql = "SELECT o.OBJECT_ID, o.PARENT_ID, ";
  sql.append(kResultColumnsAfterParent);
  sql.append(kFromObjects);
  sql.append("where o.ID = ?1;");
  return sql;
}

// The IDs of the children of `id` in `order` (with the ties broken), from
// `start`, at most `count` (-1: all); nothing when the query fails.
std::optional<std::vector<std::int64_t>> ChildIds(sqlite3* db, std::string_view id, std::string_view order,
                                                  std::int64_t start, std::int64_t count) {
  std::string sql = "SELECT o.ID";
  sql.append(kFromObjects);
  sql.append("where PARENT_ID = ?1 ").append(order).append(" limit ?2, ?3;");
  Statement query = Statement::Prepare(db, sql);
  if (!query) return std::nullopt;
  query.BindText(1, id);
  query.BindInt64(2, start);
  query.BindInt64(3, count);
  std::vector<std::int64_t> ids;
  int step;
  while ((step = query.Step()) == SQLITE_ROW) ids.push_back(query.ColumnInt64(0));
  if (step != SQLITE_DONE) return std::nullopt;
  return ids;
}

// Visits the rows of `ids` in their order through `row` (SELECT ... where
// o.ID = ?1). An ID whose row is gone is passed over.
RowsEnd VisitRowsById(Statement& row, std::span<const std::int64_t> ids, const RowVisitor& visit) {
  std::array<const char*, kResultColumnCount> values{};
  const int columns = std::min(sqlite3_column_count(row.get()), kResultColumnCount);
  for (std::int64_t rowId : ids) {
    row.Reset();
    row.BindInt64(1, rowId);
    const int step = row.Step();
    if (step == SQLITE_DONE) continue;
    if (step != SQLITE_ROW) return RowsEnd::Failed;
    for (int i = 0; i < columns; ++i) {
      values[static_cast<std::size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(row.get(), i));
    }
    if (!visit(RowValues(values.data(), values.size()))) return RowsEnd::Stopped;
  }
  return RowsEnd::Done;
}

// Visits every child of `id` in `order` (with the ties broken) with one
// query: for the whole list, cheaper than its IDs and then each row.
RowsEnd VisitAllChildren(sqlite3* db, std::string_view id, std::string_view order, const RowVisitor& visit) {
  std::string sql = "SELECT o.OBJECT_ID, o.PARENT_ID, ";
  sql.append(kResultColumnsAfterParent);
  sql.append(kFromObjects);
  sql.append("where PARENT_ID = ?1 ").append(order).append(";");
  Statement query = Statement::Prepare(db, sql);
  if (!query) return RowsEnd::Failed;
  query.BindText(1, id);
  return VisitRows(query, visit);
}

// The part of `ids` from `start`, at most `count` of them (-1: all).
std::span<const std::int64_t> Page(const std::vector<std::int64_t>& ids, std::int64_t start, std::int64_t count) {
  const std::size_t from = std::min(ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(start, 0)));
  std::size_t size = ids.size() - from;
  if (count >= 0) size = std::min(size, static_cast<std::size_t>(count));
  return std::span<const std::int64_t>(ids).subspan(from, size);
}

}  // namespace

RowsEnd VisitChildren(std::string_view id, const SortOrder& order, ChildOrder fallback, std::int64_t start,
                      std::int64_t count, const RowVisitor& visit) {
  std::string orderText = order.empty() ? std::string(OrderClause(fallback)) : OrderClause(order);
  orderText.append(kChildTieBreak);
  ReadConnection reader;
  sqlite3* db = reader.get();
  if (db == nullptr) return RowsEnd::Failed;
  if (start <= 0 && count < 0) return VisitAllChildren(db, id, orderText, visit);
  // The list, the state it belongs to and the rows are read in one snapshot.
  ReadSnapshot snapshot;
  // On the shared connection (the thread is writing: its uncommitted
  // writes do not change the data version) or outside a snapshot, nothing
  // is kept: only the page is sorted out.
  if (reader.serial() == 0 || sqlite3_get_autocommit(db) != 0) {
    std::optional<std::vector<std::int64_t>> ids = ChildIds(db, id, orderText, start, count);
    Statement row = Statement::Prepare(db, RowByIdSql());
    if (!ids || !row) return RowsEnd::Failed;
    return VisitRowsById(row, *ids, visit);
  }

  // The count is the snapshot's first read: the data version after it is
  // that of the state the snapshot reads.
  Statement countQuery = Statement::Prepare(db, kCountChildren);
  if (!countQuery) return RowsEnd::Failed;
  countQuery.BindText(1, id);
  if (countQuery.Step() != SQLITE_ROW) return RowsEnd::Failed;
  const std::int64_t children = countQuery.ColumnInt64(0);
  countQuery = Statement();
  if (start <= 0 && count >= children) return VisitAllChildren(db, id, orderText, visit);
  Statement row = Statement::Prepare(db, RowByIdSql());
  if (!row) return RowsEnd::Failed;
  unsigned version = 0;
  const bool versioned = sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
  // Kept with the reader, which goes from thread to thread.
  std::shared_ptr<void>& slot = reader.Kept();
  if (!slot) slot = std::make_shared<ChildLists>();
  ChildLists& kept = *static_cast<ChildLists*>(slot.get());
  kept.Use(reader.serial(), versioned ? std::optional<unsigned>(version) : std::nullopt);

  const ChildList* list = kept.Find(id, orderText);
  if (list != nullptr && list->ids.size() != static_cast<std::size_t>(children)) {
    // Cannot happen while the state holds; should it, nothing kept is trusted.
    kept.Forget();
    list = nullptr;
  }
  if (list == nullptr && versioned && static_cast<std::size_t>(children) <= kKeptChildIds) {
    std::optional<std::vector<std::int64_t>> ids = ChildIds(db, id, orderText, 0, -1);
    if (!ids) return RowsEnd::Failed;
    list = &kept.Keep({std::string(id), orderText, std::move(*ids)});
  }
  if (list != nullptr) return VisitRowsById(row, Page(list->ids, start, count), visit);
  // Too many children to keep: only the page's.
  std::optional<std::vector<std::int64_t>> ids = ChildIds(db, id, orderText, start, count);
  if (!ids) return RowsEnd::Failed;
  return VisitRowsById(row, *ids, visit);
}

// --- Search ---------------------------------------------------------------

namespace {

// How a field's values compare (see SearchCondition).
enum class Kind { Plain, Name, Number, Date };

struct FieldName {
  SearchCondition::Field field;
  std::string_view column;
  std::string_view name;
  Kind kind;
  bool ofObject = false;  // a column of OBJECTS, which differs between a track's objects
};

constexpr std::array<FieldName, 12> kFields = {{
    {SearchCondition::Field::Class, "o.CLASS", "class", Kind::Plain, true},
    {SearchCondition::Field::Artist, "d.ARTIST", "artist", Kind::Name},
    {SearchCondition::Field::Album, "d.ALBUM", "album", Kind::Name},
    {SearchCondition::Field::Genre, "d.GENRE", "genre", Kind::Name},
    {SearchCondition::Field::Date, "d.DATE", "date", Kind::Date},
    {SearchCondition::Field::Title, "d.TITLE", "title", Kind::Name},
    {SearchCondition::Field::Creator, "d.CREATOR", "creator", Kind::Name},
    {SearchCondition::Field::RefId, "REF_ID", "refID", Kind::Plain, true},
    {SearchCondition::Field::ObjectId, "OBJECT_ID", "id", Kind::Plain, true},
    {SearchCondition::Field::Track, "d.TRACK", "track", Kind::Number},
    {SearchCondition::Field::Disc, "d.DISC", "disc", Kind::Number},
    {SearchCondition::Field::AlbumArtist, "d.ALBUM_ARTIST", "albumArtist", Kind::Name},
}};

const FieldName* FindField(std::optional<SearchCondition::Field> field) {
  if (!field) return nullptr;
  for (const FieldName& entry : kFields) {
    if (entry.field == *field) return &entry;
  }
  return nullptr;
}

std::string_view OperatorText(SearchCondition::Operator op) {
  switch (op) {
    case SearchCondition::Operator::Equal: return "=";
    case SearchCondition::Operator::NotEqual: return "!=";
    case SearchCondition::Operator::Less: return "<";
    case SearchCondition::Operator::LessOrEqual: return "<=";
    case SearchCondition::Operator::Greater: return ">";
    case SearchCondition::Operator::GreaterOrEqual: return ">=";
    case SearchCondition::Operator::Like: return "like";
  }
  return "=";
}

bool IsRange(SearchCondition::Operator op) {
  return op == SearchCondition::Operator::Less || op == SearchCondition::Operator::LessOrEqual ||
         op == SearchCondition::Operator::Greater || op == SearchCondition::Operator::GreaterOrEqual;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The plain decimal form of an integer value (an optional sign, digits,
// spaces around them); nothing for anything else.
std::optional<std::string> PlainInteger(std::string_view value) {
  value = TrimSpaces(value);
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  }
  long long number = 0;
  const char* end = value.data() + value.size();
  auto [stop, error] = std::from_chars(value.data(), end, number);
  if (error != std::errc() || stop != end) return std::nullopt;
  return std::to_string(number);
}

// The zero-padded form of a date value: a four-digit year, then optionally
// "-month" and "-day" of one or two digits each; a time after a 'T' or a
// space is dropped. Nothing for anything else.
std::optional<std::string> PlainDate(std::string_view value) {
  value = TrimSpaces(value);
  value = value.substr(0, value.find_first_of("T "));
  auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (value.size() < 4 || !digits(value.substr(0, 4))) return std::nullopt;
  std::string date(value.substr(0, 4));
  value.remove_prefix(4);
  constexpr int kLimits[] = {12, 31};
  for (int limit : kLimits) {
    if (value.empty()) break;
    if (value.front() != '-') return std::nullopt;
    value.remove_prefix(1);
    std::size_t size = value.find('-');
    if (size == std::string_view::npos) size = value.size();
    std::string_view part = value.substr(0, size);
    if (part.empty() || part.size() > 2 || !digits(part)) return std::nullopt;
    int number = part.size() == 1 ? part[0] - '0' : (part[0] - '0') * 10 + (part[1] - '0');
    if (number < 1 || number > limit) return std::nullopt;
    date += '-';
    if (number < 10) date += '0';
    date += std::to_string(number);
    value.remove_prefix(size);
  }
  if (!value.empty()) return std::nullopt;
  return date;
}

// The SQL text of one relation: `column op value` compared as the field's
// kind needs (see SearchCondition).
std::string RelationText(const FieldName& field, SearchCondition::Operator op, std::string_view value) {
  using Op = SearchCondition::Operator;
  const std::string column(field.column);
  const std::string_view opText = OperatorText(op);
  std::string text;
  if (field.kind == Kind::Name && !IsRange(op)) {
    text.append(kFoldFunction).append("(").append(column).append(") ").append(opText);
    text.append(" ").append(kFoldFunction).append("(").append(value).append(")");
  } else if (field.kind == Kind::Number && op != Op::Like) {
    text.append(column).append(" ").append(opText).append(" cast(").append(value).append(" as integer)");
  } else if (field.kind == Kind::Date && IsRange(op)) {
    // Both sides cut to the shorter of the two: a year compares with the
    // year of a full date.
    text.append("(length(").append(column).append(") >= 4 and substr(").append(column).append(", 1, length(");
    text.append(value).append(")) ").append(opText).append(" substr(").append(value).append(", 1, length(");
    text.append(column).append(")))");
  } else {
    text.append(column).append(" ").append(opText).append(" ").append(value);
  }
  return text;
}

// "?N". Built by appending: GCC 12 warns falsely (-Wrestrict) about
// "?" + std::to_string(n) at -O3.
std::string Placeholder(std::size_t n) {
  std::string p(1, '?');
  p += std::to_string(n);
  return p;
}

// "$N", the neutral notation of a value.
std::string ValueMark(std::size_t n) {
  std::string p(1, '$');
  p += std::to_string(n);
  return p;
}

// Trigrams of the folded titles (see database.cpp): a title that holds a
// needle holds each of its trigrams in order, so the rows the index gives
// for the needle, with the rows written since it last took them
// (TITLES_UNINDEXED: a batch's rows are taken before it commits, single
// writes at the next commit), include every row whose title holds it. The index only narrows the rows; the LIKE
// beside it decides, as it does without it.
constexpr std::string_view kTitleIndexRows = "d.ID in (SELECT rowid from TITLE_TRIGRAMS where TITLE_TRIGRAMS match ";
constexpr std::string_view kTitleIndexRowsEnd = " union all SELECT ID from TITLES_UNINDEXED)";
constexpr std::size_t kTrigram = 3;

// The match text of a needle for the title index: the folded needle as one
// quoted string, so that none of its characters is read as query syntax;
// nothing when it is shorter than a trigram (the index has no rows for it)
// or holds a zero byte, which would end the query text early.
std::optional<std::string> TitleIndexMatch(std::string_view needle) {
  if (needle.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string folded = FoldCase(needle);
  const auto characters = std::count_if(folded.begin(), folded.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (static_cast<std::size_t>(characters) < kTrigram) return std::nullopt;
  std::string match(1, '"');
  for (char c : folded) {
    if (c == '"') match += '"';
    match += c;
  }
  match += '"';
  return match;
}

// Parameter numbers after the condition's values: the scope (low and high
// end of the ID range, the container itself), then offset and count.
enum ScopeParameter : int { kScopeLow = 1, kScopeHigh, kScopeContainer, kOffset, kCount };

}  // namespace

void SearchCondition::Emit(std::string_view text, std::string_view detailText, std::string_view description) {
  Note(description);
  if (!text_.empty()) {
    text_ += ' ';
    detailText_ += ' ';
  }
  text_ += text;
  detailText_ += detailText;
}

void SearchCondition::Note(std::string_view description) {
  if (text_.empty() && description_ == "*") {
    description_.clear();
  } else if (!description_.empty()) {
    description_ += ' ';
  }
  description_ += description;
}

// A relation's field and operator are noted as they come and written with
// its value (or existence test), which decides how the two sides compare.
void SearchCondition::AddField(Field field) {
  const FieldName* entry = FindField(field);
  if (entry == nullptr) return;
  field_ = field;
  operator_.reset();
  Note(entry->name);
}

void SearchCondition::AddOperator(Operator op) {
  operator_ = op;
  Note(OperatorText(op));
}

bool SearchCondition::AddValue(std::string value, Pattern pattern) {
  const FieldName* field = FindField(field_);
  if (field != nullptr && operator_) {
    if (field->kind == Kind::Number && *operator_ != Operator::Like) {
      std::optional<std::string> number = PlainInteger(value);
      if (!number) return false;
      value = std::move(*number);
    } else if (field->kind == Kind::Date && IsRange(*operator_)) {
      std::optional<std::string> date = PlainDate(value);
      if (!date) return false;
      value = std::move(*date);
    }
  }
  // A title searched for in part is narrowed through the title index.
  std::optional<std::string> indexMatch;
  if (pattern != Pattern::Exact && field != nullptr && field->field == Field::Title && operator_ == Operator::Like) {
    indexMatch = TitleIndexMatch(value);
  }
  if (pattern != Pattern::Exact) {
    // The value's own wildcards match only themselves.
    std::string like(pattern == Pattern::Substring ? "%" : "");
    like += EscapeLikePattern(value);
    like += '%';
    value = std::move(like);
  }
  values_.push_back(value);
  parameters_.push_back(std::move(value));
  const std::string placeholder = Placeholder(parameters_.size());
  std::string relation;
  if (field != nullptr && operator_) {
    relation = RelationText(*field, *operator_, placeholder);
  } else {
    // Out of order: whatever there is, so the statement does not compile.
    if (field != nullptr) relation.append(field->column).append(" ");
    if (operator_) relation.append(OperatorText(*operator_)).append(" ");
    relation.append(placeholder);
  }
  if (pattern != Pattern::Exact) relation += " escape '\\'";
  if (indexMatch) {
    parameters_.push_back(std::move(*indexMatch));
    if (titleSource_ == 0) titleSource_ = parameters_.size();
    std::string narrowed = "(";
    narrowed.append(kTitleIndexRows).append(Placeholder(parameters_.size())).append(kTitleIndexRowsEnd);
    narrowed.append(" and ");
    relation = narrowed.append(relation).append(")");
  }
  const bool ofObject = field != nullptr && operator_ && field->ofObject;
  field_.reset();
  operator_.reset();
  Emit(relation, ofObject ? "1" : relation, ValueMark(values_.size()));
  return true;
}

void SearchCondition::AddExists(bool exists) {
  std::string relation;
  const FieldName* field = FindField(field_);
  if (field != nullptr) relation.append(field->column).append(" ");
  relation.append(exists ? "is not NULL" : "is NULL");
  field_.reset();
  operator_.reset();
  Emit(relation, field != nullptr && field->ofObject ? "1" : relation, exists ? "exists" : "missing");
}

void SearchCondition::Open() { Emit("(", "(", "("); }
void SearchCondition::Close() { Emit(")", ")", ")"); }
void SearchCondition::And() { Emit("and", "and", "and"); }
void SearchCondition::Or() {
  anyOr_ = true;
  Emit("or", "or", "or");
}

// The statements of one search over a scope.
//
// A grouped search below the root lists each DETAILS row once, so it runs
// from DETAILS: the row's weaker condition (detailText_) drops most rows
// at the cost of one test each, and only the objects of the rows left are
// looked at, through the index on DETAIL_ID. Any other scope is a range of
// object IDs: its objects are found by that range and grouped.
struct SearchStatements {
  static bool FromDetails(std::string_view containerId, bool grouped) { return grouped && containerId == "0"; }

  static std::string_view Text(const SearchCondition& condition) {
    return condition.empty() ? std::string_view("1") : std::string_view(condition.text_);
  }
  static std::string_view DetailText(const SearchCondition& condition) {
    return condition.empty() ? std::string_view("1") : std::string_view(condition.detailText_);
  }

  // "from ... where ..." over the objects of the scope.
  static std::string Where(std::string_view containerId, const SearchCondition& condition) {
    std::string where(kFromObjects);
    where.append("where ");
    if (containerId == "0") {
      where.append("instr(o.OBJECT_ID, '$') > 0");
    } else {
      where.append("(o.OBJECT_ID >= ").append(Parameter(condition, kScopeLow));
      where.append(" and o.OBJECT_ID < ").append(Parameter(condition, kScopeHigh));
      where.append(" or o.OBJECT_ID = ").append(Parameter(condition, kScopeContainer)).append(")");
    }
    where.append(" and (").append(Text(condition)).append(")");
    return where;
  }

  // The objects of the DETAILS row `d` below the root that meet the
  // condition ("from OBJECTS o where ..."). The root has a DETAILS row of
  // its own, so leaving it out never empties another row's group.
  static std::string ObjectsOfDetail(const SearchCondition& condition) {
    std::string objects = "from OBJECTS o where o.DETAIL_ID = d.ID and instr(o.OBJECT_ID, '$') > 0 and (";
    objects.append(Text(condition)).append(")");
    return objects;
  }

  static std::string CountFromDetails(const SearchCondition& condition) {
    std::string sql = "SELECT count(*) from DETAILS d where (";
    sql.append(DetailText(condition)).append(") and exists (SELECT 1 ").append(ObjectsOfDetail(condition));
    sql.append(")");
    return sql;
  }

  // Each row's object is the one of its group inserted last (max ID): for a
  // track its entry under "1$4", an object the client can browse to. Rows
  // come in DETAILS order unless the client gave an order.
  static std::string RowsFromDetails(const SearchCondition& condition, const SortOrder& order) {
    std::string sql = "SELECT o.OBJECT_ID, o.PARENT_ID, ";
    sql.append(kResultColumnsAfterParent);
    if (order.empty() && condition.titleSource_ != 0 && !condition.anyOr_) {
      // Every row holds the title, so the title index lists the candidates,
      // in ID order: merged with the noted IDs, they are the first loop of
      // the statement and come out in DETAILS order, and a page stops once
      // it is full instead of collecting every candidate first. (The LIMIT
      // keeps the source's ORDER BY, which SQLite would drop otherwise; an
      // ORDER BY here would sort all the rows.) The LIKE still decides.
      const std::string source = TitleSource(condition);
      sql.append(" from (SELECT rowid as ID from TITLE_TRIGRAMS where TITLE_TRIGRAMS match ");
      sql.append(Placeholder(condition.titleSource_));
      sql.append(" union SELECT ID from TITLES_UNINDEXED order by 1 limit -1) c ");
      sql.append("cross join DETAILS d on (d.ID = c.ID) cross join OBJECTS o where (");
      sql.append(WithoutSource(DetailText(condition), source)).append(") and o.ID = (SELECT max(o.ID) ");
      sql.append(WithoutSource(ObjectsOfDetail(condition), source)).append(")");
      return sql;
    }
    sql.append(" from DETAILS d cross join OBJECTS o where (").append(DetailText(condition));
    sql.append(") and o.ID = (SELECT max(o.ID) ").append(ObjectsOfDetail(condition)).append(") ");
    // Rows with equal keys keep DETAILS order whichever way the rows were found.
    sql.append(order.empty() ? std::string("order by d.ID") : OrderClause(order) + ", d.ID");
    return sql;
  }

  // The narrowing of the title whose index rows list the rows, as the
  // condition holds it, and a text with it read as true.
  static std::string TitleSource(const SearchCondition& condition) {
    std::string source(kTitleIndexRows);
    return source.append(Placeholder(condition.titleSource_)).append(kTitleIndexRowsEnd);
  }
  static std::string WithoutSource(std::string_view text, const std::string& source) {
    std::string out(text);
    const std::size_t at = out.find(source);
    if (at != std::string::npos) out.replace(at, source.size(), "1");
    return out;
  }

  // The number of the condition's parameters, before the scope's.
  static int Base(const SearchCondition& condition) { return static_cast<int>(condition.parameters_.size()); }

  static std::string Parameter(const SearchCondition& condition, ScopeParameter which) {
    return Placeholder(condition.parameters_.size() + static_cast<std::size_t>(which));
  }

  // Binds the condition's values and the scope.
  static void Bind(Statement& statement, std::string_view containerId, const SearchCondition& condition) {
    const int base = Base(condition);
    for (int n = 0; n < base; ++n) statement.BindText(n + 1, condition.parameters_[static_cast<std::size_t>(n)]);
    if (containerId == "0") return;
    std::string id(containerId);
    statement.BindText(base + kScopeLow, id + "$");
    // '%' is the character after '$': the range holds exactly the IDs that
    // begin with the container's ID and "$".
    statement.BindText(base + kScopeHigh, id + "%");
    statement.BindText(base + kScopeContainer, id);
  }
};

std::int64_t CountSearch(std::string_view containerId, const SearchCondition& condition, bool grouped) {
  std::string sql;
  if (SearchStatements::FromDetails(containerId, grouped)) {
    sql = SearchStatements::CountFromDetails(condition);
  } else {
    sql = grouped ? "SELECT count(distinct o.DETAIL_ID)" : "SELECT count(*)";
    sql += SearchStatements::Where(containerId, condition);
  }
  // A client pages through one search with the same count each time: on an
  // unchanged library it is counted once (over every track for a search
  // below the root).
  std::string key = sql;
  for (std::string_view value : condition.values()) {
    key.append(1, '\0').append(std::to_string(value.size())).append(1, ':').append(value);
  }
  key.append(1, '\0').append(containerId);
  ReadConnection reader;
  return reader.RememberedCount(key, [&]() -> std::int64_t {
    Statement count = Statement::Prepare(reader.get(), sql);
    if (!count) return -1;
    SearchStatements::Bind(count, containerId, condition);
    if (count.Step() != SQLITE_ROW) return -1;
    return count.ColumnInt64(0);
  });
}

RowsEnd VisitSearch(std::string_view containerId, const SearchCondition& condition, bool grouped,
                    const SortOrder& order, std::int64_t start, std::int64_t count, const RowVisitor& visit) {
  std::string sql;
  if (SearchStatements::FromDetails(containerId, grouped)) {
    sql = SearchStatements::RowsFromDetails(condition, order);
  } else {
    // Of the objects that share a DETAILS row, the one inserted last stands
    // for the group (SQLite takes the other columns from the row that gives
    // the max).
    sql = "SELECT o.OBJECT_ID, o.PARENT_ID, ";
    sql.append(kResultColumnsAfterParent);
    if (grouped) sql.append(", max(o.ID)");
    sql.append(SearchStatements::Where(containerId, condition));
    sql.append(grouped ? " group by o.DETAIL_ID " : " ");
    sql.append(OrderClause(order));
  }
  sql.append(" limit ").append(SearchStatements::Parameter(condition, kOffset));
  sql.append(", ").append(SearchStatements::Parameter(condition, kCount));
  ReadConnection reader;
  Statement select = Statement::Prepare(reader.get(), sql);
  if (!select) return RowsEnd::Failed;
  SearchStatements::Bind(select, containerId, condition);
  const int base = SearchStatements::Base(condition);
  select.BindInt64(base + kOffset, start);
  select.BindInt64(base + kCount, count);
  return VisitRows(select, visit);
}

// --- Per-row lookups ------------------------------------------------------

struct RowLookups::Statements {
  // The connection the statements are compiled on, held from the first
  // lookup on: no other thread may use it while they live.
  std::optional<ReadConnection> reader;
  Statement childCount;
  Statement bookmark;
  Statement caption;
};

RowLookups::RowLookups() : statements_(std::make_unique<Statements>()) {}
RowLookups::~RowLookups() = default;

namespace {

// Steps `statement` (prepared from `sql` on first use, on `reader`) with
// one bound key and returns its first column; 0 on failure or without a row.
template <typename Key>
int LookupWith(std::optional<ReadConnection>& reader, Statement& statement, std::string_view sql, const Key& key) {
  if (!reader) reader.emplace();
  sqlite3* db = reader->get();
  if (db == nullptr) {
    // The library is closed: nothing is held, the next lookup tries again.
    reader.reset();
    return 0;
  }
  if (!statement || sqlite3_db_handle(statement.get()) != db) statement = Statement::Prepare(db, sql);
  if (!statement) return 0;
  statement.Reset();
  if constexpr (std::is_integral_v<Key>) {
    statement.BindInt64(1, key);
  } else {
    statement.BindText(1, key);
  }
  int result = statement.Step() == SQLITE_ROW ? static_cast<int>(statement.ColumnInt64(0)) : 0;
  statement.Reset();
  return result;
}

}  // namespace

int RowLookups::ChildCount(const char* objectId) {
  if (objectId == nullptr) return 0;
  return LookupWith(statements_->reader, statements_->childCount, "SELECT count(*) from OBJECTS where PARENT_ID = ?1",
                    std::string_view(objectId));
}

int RowLookups::BookmarkSeconds(std::int64_t detailId) {
  return LookupWith(statements_->reader, statements_->bookmark, "SELECT SEC from BOOKMARKS where ID = ?1", detailId);
}

bool RowLookups::HasCaption(std::int64_t detailId) {
  return LookupWith(statements_->reader, statements_->caption, "SELECT 1 from CAPTIONS where ID = ?1", detailId) == 1;
}

BookmarkResult SetBookmark(std::string_view objectId, std::string_view seconds) {
  ConnectionLock lock;
  // The row is keyed by the track's DETAILS row: an ID that names nothing
  // must not reach the insert, where a NULL key would make a new row each time.
  Statement find = Statement::Prepare(LibraryConnection(), "SELECT DETAIL_ID from OBJECTS where OBJECT_ID = ?1");
  if (!find) return BookmarkResult::Failed;
  find.BindText(1, objectId);
  int found = find.Step();
  if (found == SQLITE_DONE) return BookmarkResult::NoSuchObject;
  if (found != SQLITE_ROW) return BookmarkResult::Failed;
  if (sqlite3_column_type(find.get(), 0) == SQLITE_NULL) return BookmarkResult::NoSuchObject;
  const std::int64_t detailId = find.ColumnInt64(0);
  Statement insert = Statement::Prepare(LibraryConnection(), "INSERT OR REPLACE into BOOKMARKS values (?1, ?2)");
  if (!insert) return BookmarkResult::Failed;
  insert.BindInt64(1, detailId);
  insert.BindText(2, seconds);
  return insert.Step() == SQLITE_DONE ? BookmarkResult::Stored : BookmarkResult::Failed;
}

int CountAudioFiles() { return LibraryQueryInt("SELECT count(*) from DETAILS where MIME glob 'a*'"); }

LibraryStats ReadLibraryStats() {
  ConnectionLock lock;
  LibraryStats stats;
  stats.tracks = LibraryQueryInt("SELECT count(*) from OBJECTS where CLASS like 'item.%%' and REF_ID is NULL");
  stats.genres = LibraryQueryInt("SELECT count(*) from OBJECTS where PARENT_ID = '1$5'");
  stats.albumTitles = LibraryQueryInt(
      "SELECT count(distinct d.ALBUM) from OBJECTS o join DETAILS d on (d.ID = o.DETAIL_ID) "
      "where o.CLASS like 'item.%%' and o.REF_ID is NULL");
  stats.pictures = LibraryQueryInt("SELECT count(*) from ALBUM_ART");
  stats.detailsRows = LibraryQueryInt("SELECT count(*) from DETAILS");
  stats.lastDetailId = LibraryQueryInt("SELECT max(ID) from DETAILS");
  return stats;
}

// --- Media rows -----------------------------------------------------------

Lookup FindStreamItem(std::int64_t detailId, StreamItem& out) {
  ReadConnection reader;
  Statement query = Statement::Prepare(reader.get(), "SELECT PATH, MIME, DLNA_PN from DETAILS where ID = ?1");
  if (!query) return Lookup::Failed;
  query.BindInt64(1, detailId);
  int step = query.Step();
  if (step == SQLITE_DONE) return Lookup::Missing;
  if (step != SQLITE_ROW) return Lookup::Failed;
  std::optional<std::string> path = query.ColumnText(0);
  std::optional<std::string> mime = query.ColumnText(1);
  if (!path || path->empty() || !mime || mime->empty()) return Lookup::Missing;
  out.path = std::move(*path);
  out.mime = std::move(*mime);
  out.profile = query.ColumnText(2).value_or(std::string());
  return Lookup::Found;
}

std::int64_t ItemAlbumArt(std::int64_t detailId) {
  ReadConnection reader;
  Statement query = Statement::Prepare(reader.get(), "SELECT ALBUM_ART from DETAILS where ID = ?1");
  if (!query) return 0;
  query.BindInt64(1, detailId);
  return query.Step() == SQLITE_ROW ? query.ColumnInt64(0) : 0;
}

std::optional<std::string> AlbumArtPicture(std::int64_t artId) {
  ReadConnection reader;
  Statement query = Statement::Prepare(reader.get(), "SELECT BUFFERSIZE, BUFFER from ALBUM_ART where ID = ?1");
  if (!query) return std::nullopt;
  query.BindInt64(1, artId);
  if (query.Step() != SQLITE_ROW) return std::nullopt;
  const std::int64_t stored = query.ColumnInt64(0);
  if (stored <= 0) return std::nullopt;
  // The blob comes back whole, zero bytes included.
  std::optional<std::string> bytes = query.ColumnText(1);
  if (!bytes || bytes->empty()) return std::nullopt;
  // Never more than is stored, whatever BUFFERSIZE says.
  if (static_cast<std::uint64_t>(stored) < bytes->size()) bytes->resize(static_cast<std::size_t>(stored));
  return bytes;
}

std::optional<std::string> DetailPath(std::int64_t detailId) {
  return QueryTextById("SELECT PATH from DETAILS where ID = ?1", detailId);
}

Lookup FindPhoto(std::int64_t detailId, PhotoRow& out) {
  ReadConnection reader;
  Statement query = Statement::Prepare(reader.get(), "SELECT PATH, RESOLUTION, ROTATION from DETAILS where ID = ?1");
  if (!query) return Lookup::Failed;
  query.BindInt64(1, detailId);
  int step = query.Step();
  if (step == SQLITE_DONE) return Lookup::Missing;
  if (step != SQLITE_ROW) return Lookup::Failed;
  out.path = query.ColumnText(0);
  out.resolution = query.ColumnText(1);
  out.rotation = query.ColumnInt64(2);
  return Lookup::Found;
}

void SetPhotoRotation(std::int64_t detailId, int degrees) {
  LibraryExec("UPDATE DETAILS set ROTATION = %d where ID = %lld", degrees, static_cast<long long>(detailId));
}

std::optional<std::string> CaptionPath(std::int64_t detailId) {
  return QueryTextById("SELECT PATH from CAPTIONS where ID = ?1", detailId);
}

}  // namespace library
