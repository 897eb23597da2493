// What the protocol and media modules ask of the library, as a few concrete
// queries: a container's children page by page, one object's row, a search
// with a translated condition, the small per-row lookups of a result
// (children, bookmark, caption), bookmarks, the audio count, and the rows
// the media handlers read (the item to stream, album art, photos, captions).
//
// Callers never see SQL: rows come back through a visitor over the row's
// column texts, orders are named by their keys, and a search condition is
// put together through SearchCondition, which alone knows the columns and
// words. Every value of a request reaches SQLite as a bound parameter.
//
// Threads: every function may be called from any thread. The queries read
// through a read-only connection lent to the calling thread, so threads
// read side by side and a scan's writes never hold them up; they see what was
// committed when each query started. A caller that needs several calls to
// see one library (a count and the rows it counted) holds a ReadSnapshot
// around them. The writes here (bookmarks, rotation) go through the
// library's one writer. Nothing here opens or closes the library: with no
// connection open the queries fail as their contracts say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace library {

// The columns of every Browse and Search result row, in this order.
enum class Col : int {
  ObjectId,
  ParentId,
  RefId,
  DetailId,
  Class,
  Size,
  Title,
  Duration,
  Bitrate,
  SampleRate,
  Artist,
  Album,
  Genre,
  Comment,
  Channels,
  Track,
  Date,
  Resolution,
  Thumbnail,
  Creator,
  AlbumArtist,
  DlnaPn,
  Mime,
  AlbumArt,
  Disc,
  BitsPerSample,    // NULL when unknown; 1 for DSD
  AlbumArtProfile,  // the DLNA profile stored with the ALBUM_ART picture
};
inline constexpr int kResultColumnCount = 27;

// One row's values as text, NULL columns as nullptr; always
// kResultColumnCount entries. Valid only during the visitor's call.
using RowValues = std::span<const char* const>;

// Called once per row in order; returns false to stop the rows there.
using RowVisitor = std::function<bool(RowValues)>;

// How a run over result rows ended.
enum class RowsEnd {
  Done,     // every row was visited
  Stopped,  // the visitor returned false
  Failed,   // no connection, the query failed, or a step failed part way
};

// Within its life, the content queries of the calling thread read one state
// of the library: a count and the rows it counted agree, whatever is
// committed meanwhile. Keep it short (one request): while it lives the
// library file cannot be checkpointed past it. Nests; harmless while the
// library is closed.
class ReadSnapshot {
 public:
  ReadSnapshot();
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  struct Hold;
  std::unique_ptr<Hold> hold_;
};

// --- Orders ---------------------------------------------------------------

// What a client may sort by.
enum class SortKey { Class, Title, Date, TrackNumber, Album };

struct SortTerm {
  SortKey key;
  bool descending = false;
  friend bool operator==(const SortTerm&, const SortTerm&) = default;
};

// A client's order: its terms in order of importance. Titles end every
// order that does not name them (ascending).
using SortOrder = std::vector<SortTerm>;

// The orders a container's children get when the client gave none.
enum class ChildOrder {
  Insertion,            // the order the rows were stored in
  DiscTrackTitle,       // album tracks: disc, then track, then title
  TitleTrackDisc,       // the top lists: title, then track, disc, class
  ClassDiscTrackTitle,  // the folder view: containers first, then disc, track, title
};

// --- Objects and children -------------------------------------------------

// The number of children of `id`; -1 when the count fails.
std::int64_t CountChildren(std::string_view id);

// True when an object with this ID is stored (false when the lookup fails).
bool ObjectExists(std::string_view id);

// The CLASS of the object `id`; nothing when it is missing or NULL.
std::optional<std::string> ObjectClass(std::string_view id);

// Of "1$<id>", "2$<id>" and "3$<id>", the one that is stored; nothing when
// none is.
std::optional<std::string> FindTopLevelAlias(std::string_view id);

// Visits the row of the object `id` (at most one). The root "0" reads as
// ID "0" and parent "-1" whatever is stored.
RowsEnd VisitObject(std::string_view id, const RowVisitor& visit);

// Visits the children of `id` from position `start`, at most `count` of
// them (-1: all), in `order`, or in `fallback` when `order` is empty.
RowsEnd VisitChildren(std::string_view id, const SortOrder& order, ChildOrder fallback, std::int64_t start,
                      std::int64_t count, const RowVisitor& visit);

// --- Search ---------------------------------------------------------------

// A search condition, built piece by piece in the order of the criteria
// text it comes from: relations (a field, an operator and a value, or a
// field and an existence test) joined by And/Or and grouped by Open/Close.
// The builder checks nothing about the order of the pieces: the caller's
// grammar does. Values are kept apart from the condition's text and bound
// when the search runs, so no value can change the query's shape. An empty
// condition matches everything.
//
// How a relation compares depends on its field:
// - names (artist, album, genre, title, creator, albumArtist): =, != and
//   like ignore letter case in full Unicode case folding ("CÖCOON" finds
//   "Cöcoon", "STRASSE" finds "Straße"); <, <=, >, >= compare as stored;
// - numbers (track, disc): =, !=, <, <=, >, >= compare as integers, and the
//   value must be one;
// - date: <, <=, >, >= compare as dates at the precision both have ("2001"
//   <= "2001-05-01" and "2001-05-01" <= "2001" both hold), and the value
//   must be a date (YYYY, YYYY-MM or YYYY-MM-DD, a time after it ignored);
//   = and != compare the stored text;
// - class, refID and id compare their stored text.
class SearchCondition {
 public:
  enum class Field { Class, Artist, Album, Genre, Date, Title, Creator, RefId, ObjectId, Track, Disc, AlbumArtist };
  enum class Operator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, Like };
  // How a value after Like is matched: Exact as given (its wildcards
  // active), Prefix or Substring with its wildcards taken literally. Values
  // after other operators are always Exact.
  enum class Pattern { Exact, Prefix, Substring };

  void AddField(Field field);
  void AddOperator(Operator op);
  // False when the value cannot be compared as its relation needs (not an
  // integer for a number, not a date for a date range): the condition is
  // then unfinished and the caller drops it.
  [[nodiscard]] bool AddValue(std::string value, Pattern pattern);
  void AddExists(bool exists);
  void Open();
  void Close();
  void And();
  void Or();

  bool empty() const noexcept { return text_.empty(); }
  // The values in the order they are bound (patterns applied, numbers and
  // dates in their plain form).
  const std::vector<std::string>& values() const noexcept { return values_; }
  // The pieces in a neutral notation for logs and tests: field names
  // (class, artist, album, genre, date, title, creator, refID, id, track,
  // disc, albumArtist), the operators (= != < <= > >= like),
  // "exists"/"missing", "$N" for the N-th value, "and", "or", "(" and ")",
  // separated by single spaces; "*" when empty.
  const std::string& Describe() const noexcept { return description_; }

 private:
  friend struct SearchStatements;
  // Appends a piece: `text` to the condition, `detailText` to its weaker
  // form over the DETAILS row alone (see detailText_).
  void Emit(std::string_view text, std::string_view detailText, std::string_view description);
  void Note(std::string_view description);

  std::string text_;
  // The condition with every relation on an object's own columns (class,
  // refID, id) read as true: it holds for a DETAILS row whenever the whole
  // condition holds for any of its objects (the pieces are joined by and/or
  // only), so a search can drop most rows before it looks at their objects.
  std::string detailText_;
  std::string description_ = "*";
  std::vector<std::string> values_;
  // What the statements bind, in the order of their placeholders: the
  // values, with a title's index match text after its value.
  std::vector<std::string> parameters_;
  // The relation being built: its field and operator come before its value.
  std::optional<Field> field_;
  std::optional<Operator> operator_;
  // The placeholder number of the first title match text of the title
  // index (0: none), and whether an `or` joins any pieces: without one,
  // every relation must hold, so that title's index rows can list the rows.
  std::size_t titleSource_ = 0;
  bool anyOr_ = false;
};

// The number of objects in the scope of `containerId` (the container itself
// and every object below it; below "0" every object but the root) that
// meet `condition`, counting a DETAILS row once when `grouped`. -1 when the
// count fails.
std::int64_t CountSearch(std::string_view containerId, const SearchCondition& condition, bool grouped);

// Visits the matching rows of that scope from position `start`, at most
// `count` (-1: all), in `order` (none: as stored). With `grouped` an item
// listed in several containers comes once, as the one of its objects
// stored last.
RowsEnd VisitSearch(std::string_view containerId, const SearchCondition& condition, bool grouped,
                    const SortOrder& order, std::int64_t start, std::int64_t count, const RowVisitor& visit);

// --- Per-row lookups ------------------------------------------------------

// The small lookups made for every row of one result, with their statements
// prepared once. Belongs to one request on one thread, and holds a read
// connection from its first lookup until it ends. Failures and missing
// rows give 0 (false).
class RowLookups {
 public:
  RowLookups();
  ~RowLookups();
  RowLookups(const RowLookups&) = delete;
  RowLookups& operator=(const RowLookups&) = delete;

  // The number of children of the object `objectId` (null: 0).
  int ChildCount(const char* objectId);
  // The bookmark of the DETAILS row `detailId`, in seconds.
  int BookmarkSeconds(std::int64_t detailId);
  // True when a caption is stored for the DETAILS row `detailId`.
  bool HasCaption(std::int64_t detailId);

 private:
  struct Statements;
  std::unique_ptr<Statements> statements_;
};

// Stores `seconds` (as given) as the bookmark of the object's DETAILS row,
// replacing an earlier one: a track has at most one bookmark row. NoSuchObject
// when no object has the ID; Failed when the library is closed or the write
// fails (a full disk, a read-only file).
enum class BookmarkResult { Stored, NoSuchObject, Failed };
BookmarkResult SetBookmark(std::string_view objectId, std::string_view seconds);

// The number of stored audio files (DETAILS rows with an audio MIME type);
// -1 when the count fails.
int CountAudioFiles();

// --- Media rows -----------------------------------------------------------

enum class Lookup { Found, Missing, Failed };

// What streaming needs of a DETAILS row.
struct StreamItem {
  std::string path;
  std::string mime;
  std::string profile;  // the DLNA profile, empty when none
};

// The item `detailId`: Missing when there is no row, or its path or MIME
// type is empty; Failed when the lookup fails.
Lookup FindStreamItem(std::int64_t detailId, StreamItem& out);

// The ALBUM_ART row of the DETAILS row `detailId`; 0 when none.
std::int64_t ItemAlbumArt(std::int64_t detailId);

// The stored picture of the ALBUM_ART row `artId`, cut to its stored size;
// nothing when the row is missing, its size is not positive or it holds no
// bytes.
std::optional<std::string> AlbumArtPicture(std::int64_t artId);

// The PATH of the DETAILS row `detailId`; nothing when missing or NULL.
std::optional<std::string> DetailPath(std::int64_t detailId);

// What resizing a photo needs of its DETAILS row.
struct PhotoRow {
  std::optional<std::string> path;
  std::optional<std::string> resolution;  // "WIDTHxHEIGHT"
  std::int64_t rotation = 0;              // degrees
};

// The photo `detailId`: Missing when there is no row, Failed when the
// lookup fails.
Lookup FindPhoto(std::int64_t detailId, PhotoRow& out);

// Stores the rotation (degrees) of the DETAILS row `detailId`.
void SetPhotoRotation(std::int64_t detailId, int degrees);

// The caption file stored for the DETAILS row `detailId`; nothing when none.
std::optional<std::string> CaptionPath(std::int64_t detailId);

}  // namespace library
