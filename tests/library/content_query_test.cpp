// The content queries: search conditions and scopes, object lookups, the
// per-row lookups and bookmarks, and the rows the media handlers read, over
// a library filled through the real insert path (tags from a table instead
// of files).
#include "library/content_query.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "library/details_store.h"
#include "library/library.h"
#include "metadata/media_details.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

using library::Col;
using library::SearchCondition;
using Field = SearchCondition::Field;
using Op = SearchCondition::Operator;
using Pattern = SearchCondition::Pattern;

// A search's TotalMatches and rows ("ID title"), and whether a statement
// it compiled holds `mark`.
struct SearchAnswer {
  // The total and the rows share one list, so a single comparison of two answers checks the count,
  // the rows and their order. Callers that need the total read it back from the first entry.
  std::vector<std::string> lines;
  // Gathered with |= over the count and the row statements, so one of them holding the mark is
  // enough.
  bool sawMark = false;
};

SearchAnswer AnswerOf(std::string_view containerId, const SearchCondition& condition, bool grouped,
                      const library::SortOrder& order, std::int64_t start, std::int64_t count, std::string_view mark) {
  SearchAnswer answer;
  // The observer gets the SQL of the statements as they are compiled. It refers to the local
  // `answer`, so it has to be taken away again before the function returns. A count answered from
  // memory compiles no count statement and so cannot set the mark.
  library::SetPrepareObserver(
      [&](std::string_view sql) { answer.sawMark |= sql.find(mark) != std::string_view::npos; });
  // The count takes neither order nor page, so the first line is the full total even when start
  // and count cut the rows down to a few or none.
  answer.lines.push_back(std::to_string(library::CountSearch(containerId, condition, grouped)));
  const library::RowsEnd end =
      library::VisitSearch(containerId, condition, grouped, order, start, count, [&](library::RowValues row) {
        // Column values are C strings and null stands for SQL NULL, hence the test before the
        // title goes into a string.
        const char* title = row[static_cast<int>(Col::Title)];
        answer.lines.push_back(std::string(row[0]) + " " + (title ? title : ""));
        return true;
      });
  library::SetPrepareObserver(nullptr);
  EXPECT_EQ(end, library::RowsEnd::Done);
  return answer;
}

struct Song {
  std::string title;
  std::string artist;
  // Without a value the track is stored with no genre, which the "genre is missing" conditions of
  // several tests look for.
  std::optional<std::string> genre;
  std::vector<std::uint8_t> picture = {};
};

// StoreSong is installed as a plain function pointer and can capture nothing, so the songs reach
// it through this static map. It outlives a single test, which is why SetUp clears it.
std::map<std::string, Song>& SongsByPath() {
  static std::map<std::string, Song> songs;
  return songs;
}

// Takes the place of reading tags: the path is the key to the song, and the second argument is not
// needed. `at` throws for an unknown path, so a song must be in the map before its track is added.
std::int64_t StoreSong(const std::string& path, const std::string&) {
  const Song& song = SongsByPath().at(path);
  metadata::MediaDetails details;
  details.path = path;
  details.title = song.title;
  details.creator = details.artist = song.artist;
  // The album follows from the artist, so songs with the same artist share one album container:
  // two songs by X give a single "Album of X" with two tracks, which the container counts in the
  // tests rely on.
  details.album = "Album of " + song.artist;
  details.genre = song.genre;
  details.mime = "audio/x-flac";
  details.dlnaProfile = "FLAC";
  details.picture = song.picture;
  return library::StoreMediaDetails(details);
}

class ContentQueryTest : public testing_support::LibraryFixture {
 protected:
  void SetUp() override {
    testing_support::LibraryFixture::SetUp();
    SongsByPath().clear();
    // Must be in place before the first AddSongs, since the paths under /music are only names and
    // there are no files to read tags from.
    library::SetDetailsInserter(&StoreSong);
    FreshLibrary();
    // Makes the folder object 64$0, the parent of the tracks AddSongs stores. It also writes one
    // DETAILS row, which the title index test finds noted at its start.
    ASSERT_EQ(library::LibraryAddFolder("/music", "music", "64", "", 0), 0);
  }

  // Adds the songs in order as tracks of the folder 64$0.
  void AddSongs(const std::vector<Song>& songs) {
    for (const Song& song : songs) {
      std::string path = "/music/" + std::to_string(next_) + ".flac";
      // The map entry comes before LibraryAddTrack, because that call leads to StoreSong, which
      // looks the path up.
      SongsByPath()[path] = song;
      ASSERT_EQ(library::LibraryAddTrack(path, "$0", std::to_string(next_) + ".flac", next_, 0), 0);
      // Runs on across calls: after three songs the next one is /music/3.flac with track position
      // 3, so a second AddSongs adds to the library and does not collide with the first.
      ++next_;
    }
  }

  // The titles of the tracks a grouped search below the root gives,
  // sorted; `rows` counts every row, containers included.
  static std::vector<std::string> TrackTitles(const SearchCondition& condition, std::int64_t& rows) {
    std::vector<std::string> titles;
    rows = 0;
    // Grouped, with no order of its own, from row 0; the count of -1 sets no limit.
    library::RowsEnd end = library::VisitSearch("0", condition, true, {}, 0, -1, [&](library::RowValues row) {
      ++rows;
      const char* objectClass = row[static_cast<int>(Col::Class)];
      const char* title = row[static_cast<int>(Col::Title)];
      // Containers can match a condition too, as with a missing genre. They are counted in `rows`
      // but their titles are left out.
      if (objectClass && std::string_view(objectClass).starts_with("item")) titles.emplace_back(title ? title : "");
      return true;
    });
    EXPECT_EQ(end, library::RowsEnd::Done);
    // Plain byte order, capitals before small letters: expected lists put "Love Song" before
    // "a_b".
    std::sort(titles.begin(), titles.end());
    return titles;
  }

  int next_ = 0;
};

// Builds a condition of one relation. The calls must come as field, operator, value; a value that
// is refused fails the test at once rather than giving a condition that matches something else.
SearchCondition Relation(Field field, Op op, const std::string& value, Pattern pattern = Pattern::Exact) {
  SearchCondition condition;
  condition.AddField(field);
  condition.AddOperator(op);
  EXPECT_TRUE(condition.AddValue(value, pattern)) << value;
  return condition;
}

TEST_F(ContentQueryTest, SearchConditionsMatchWhatTheySay) {
  AddSongs({{"100% Pure", "X", "Rock"},
            {"1000 Nights", "X", "Rock"},
            {"a_b", "Y", std::nullopt},
            {"axb", "Y", "Jazz"},
            {"Love Song", "Z", "Jazz"}});
  // Reads as (title = "axb" or title = "a_b") and the genre exists. The group finds two tracks,
  // and a_b has no genre, so only axb is left.
  SearchCondition grouped;
  grouped.Open();
  grouped.AddField(Field::Title);
  grouped.AddOperator(Op::Equal);
  EXPECT_TRUE(grouped.AddValue("axb", Pattern::Exact));
  grouped.Or();
  grouped.AddField(Field::Title);
  grouped.AddOperator(Op::Equal);
  EXPECT_TRUE(grouped.AddValue("a_b", Pattern::Exact));
  grouped.Close();
  grouped.And();
  grouped.AddField(Field::Genre);
  grouped.AddExists(true);
  SearchCondition noGenre;
  noGenre.AddField(Field::Genre);
  noGenre.AddExists(false);

  struct Case {
    const char* name;
    SearchCondition condition;
    std::vector<std::string> titles;
  };
  // "100%" as a substring finds "100% Pure" but not "1000 Nights", since the percent sign is taken
  // literally; the exact pattern "a_b" lets the underscore stand for one character and finds axb
  // as well. For "at least axb", "Love Song" counts because case is ignored (l comes after a),
  // while "a_b" does not, as the underscore sorts before x.
  const Case cases[] = {
      {"empty matches every track", SearchCondition(), {"100% Pure", "1000 Nights", "Love Song", "a_b", "axb"}},
      {"substring wildcards are literal", Relation(Field::Title, Op::Like, "100%", Pattern::Substring), {"100% Pure"}},
      {"prefix wildcards are literal", Relation(Field::Title, Op::Like, "a_", Pattern::Prefix), {"a_b"}},
      {"exact like keeps wildcards", Relation(Field::Title, Op::Like, "a_b"), {"a_b", "axb"}},
      {"like ignores ASCII case", Relation(Field::Title, Op::Like, "LOVE", Pattern::Substring), {"Love Song"}},
      {"equal", Relation(Field::Artist, Op::Equal, "Y"), {"a_b", "axb"}},
      {"not equal", Relation(Field::Artist, Op::NotEqual, "X"), {"Love Song", "a_b", "axb"}},
      {"less than", Relation(Field::Title, Op::Less, "2"), {"100% Pure", "1000 Nights"}},
      {"greater or equal, case ignored", Relation(Field::Title, Op::GreaterOrEqual, "axb"), {"Love Song", "axb"}},
      {"class prefix",
       Relation(Field::Class, Op::Like, "item.audioItem", Pattern::Prefix),
       {"100% Pure", "1000 Nights", "Love Song", "a_b", "axb"}},
      {"missing field", noGenre, {"a_b"}},
      {"group and joiners", grouped, {"axb"}},
      {"a value that looks like SQL", Relation(Field::Title, Op::Equal, "x' or '1'='1"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t rows = 0;
    EXPECT_EQ(TrackTitles(c.condition, rows), c.titles);
    // The count agrees with the rows listed.
    EXPECT_EQ(library::CountSearch("0", c.condition, true), rows);
  }
}

// Numbers and date ranges take only values of their kind, in plain form;
// other relations bind the value as given.
TEST(SearchConditionValues, CheckedAndMadePlain) {
  struct Case {
    Field field;
    Op op;
    const char* value;
    // The text expected in the condition's values after the check, which can differ from the
    // input.
    std::optional<std::string> bound;  // nothing: refused
    Pattern pattern = Pattern::Exact;
  };
  // Numbers lose spaces, a plus sign and leading zeros (" 07 " gives "7"), dates are padded and
  // lose their time ("2001-5-1" gives "2001-05-01"). A number too large for 64 bits is refused,
  // not cut down. The checks depend on the operator: Date with Equal keeps "sometime", and Track
  // with Like gives the pattern "%1%".
  const Case cases[] = {
      {Field::Track, Op::Equal, "1", "1"},
      {Field::Track, Op::Equal, " 07 ", "7"},
      {Field::Track, Op::Less, "+3", "3"},
      {Field::Disc, Op::NotEqual, "-1", "-1"},
      {Field::Track, Op::Equal, "", std::nullopt},
      {Field::Track, Op::Equal, "1.5", std::nullopt},
      {Field::Track, Op::GreaterOrEqual, "one", std::nullopt},
      {Field::Disc, Op::Equal, "+-1", std::nullopt},
      {Field::Track, Op::Equal, "99999999999999999999", std::nullopt},
      {Field::Track, Op::Like, "1", "%1%", Pattern::Substring},
      {Field::Date, Op::GreaterOrEqual, "2001", "2001"},
      {Field::Date, Op::Less, "2001-5-1", "2001-05-01"},
      {Field::Date, Op::LessOrEqual, " 2001-05-01T12:00:00Z", "2001-05-01"},
      {Field::Date, Op::Greater, "2001-12", "2001-12"},
      {Field::Date, Op::Greater, "2001-13", std::nullopt},
      {Field::Date, Op::Greater, "2001-00-10", std::nullopt},
      {Field::Date, Op::Greater, "2001-05-32", std::nullopt},
      {Field::Date, Op::Less, "01/05/2001", std::nullopt},
      {Field::Date, Op::Less, "20011", std::nullopt},
      {Field::Date, Op::Less, "2001-05-01x", std::nullopt},
      {Field::Date, Op::Less, "2001-", std::nullopt},
      {Field::Date, Op::Equal, "sometime", "sometime"},
      {Field::Title, Op::Less, "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SearchCondition condition;
    condition.AddField(c.field);
    condition.AddOperator(c.op);
    const bool added = condition.AddValue(c.value, c.pattern);
    EXPECT_EQ(added, c.bound.has_value());
    // The list of values is read only after an accepted value; for a refused one the false result
    // is what counts.
    if (added) {
      EXPECT_EQ(condition.values(), std::vector<std::string>{*c.bound});
    }
  }
}

// Each track is stored under seven containers; grouping gives it once,
// "1$4" holds one entry per track, and a scope is its own subtree.
TEST_F(ContentQueryTest, SearchScopes) {
  AddSongs({{"One", "X", "Rock"}, {"Two", "X", "Rock"}, {"Three", "Y", "Jazz"}});
  const SearchCondition all;
  const SearchCondition tracks = Relation(Field::Class, Op::Like, "item", Pattern::Prefix);
  struct Case {
    std::string scope;
    bool grouped;
    // A reference, so the two conditions above must outlive the table.
    const SearchCondition& condition;
    std::int64_t count;
  };
  // Ungrouped below the root, each track counts once per object, 3 * 8 = 24. A scope includes its
  // own container: "1$4" holds 3 tracks plus itself, 4 rows, and "1$7$0" holds two tracks plus
  // itself, 3. "1$7$" and "1$7%" give 0, since a scope must be a whole ID and neither a prefix nor
  // a pattern.
  const Case cases[] = {
      {"0", true, tracks, 3},   {"0", false, tracks, 3 * 8}, {"1$4", false, tracks, 3}, {"1$4", false, all, 4},
      {"1$7", true, tracks, 3}, {"1$7$0", false, all, 3},    {"1$7$1", false, all, 2},  {"1$7$", false, all, 0},
      {"1$99", true, all, 0},   {"1$7%", false, all, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope + (c.grouped ? " grouped" : ""));
    EXPECT_EQ(library::CountSearch(c.scope, c.condition, c.grouped), c.count);
  }
  // Paging and order through the visitor, stopped early.
  std::vector<std::string> titles;
  // Descending by title the order is Two, Three, One. Starting at 1 skips Two, and the visitor
  // returns false after its first row, so only Three is seen although the page allows five, and
  // the result is Stopped rather than Done.
  library::RowsEnd end =
      library::VisitSearch("0", tracks, true, {{library::SortKey::Title, true}}, 1, 5, [&](library::RowValues row) {
        titles.emplace_back(row[static_cast<int>(Col::Title)]);
        return titles.size() < 1;
      });
  EXPECT_EQ(end, library::RowsEnd::Stopped);
  EXPECT_EQ(titles, std::vector<std::string>{"Three"});
}

// A grouped search below the root lists each DETAILS row once, as the
// object of its group stored last, in DETAILS order or the client's
// (rows with equal keys in DETAILS order), paged after counting.
TEST_F(ContentQueryTest, RootSearchRowsOrderAndPages) {
  AddSongs({{"Straße", "Ärzte", "Punk"},
            {"STRASSE 2", "Ärzte", "Punk"},
            {"Night", "Bob", "Jazz"},
            {"night two", "Bob", std::nullopt},
            {"Night", "Bob", "Jazz"}});
  using library::SortKey;
  const SearchCondition tracks = Relation(Field::Class, Op::Like, "item.audioItem", Pattern::Prefix);
  // An item without a reference ID is the object in the folder tree, so this condition must give
  // the 64$0 entries where the plain class relation gives those of 1$4.
  SearchCondition primary = Relation(Field::Class, Op::Like, "item", Pattern::Prefix);
  primary.And();
  primary.AddField(Field::RefId);
  primary.AddExists(false);
  // With an `or`, containers and tracks mix in one answer. "BOB" has to find the artist "Bob",
  // since equality ignores case.
  SearchCondition containersOrBob = Relation(Field::Class, Op::Like, "container.album", Pattern::Prefix);
  containersOrBob.Or();
  containersOrBob.AddField(Field::Artist);
  containersOrBob.AddOperator(Op::Equal);
  EXPECT_TRUE(containersOrBob.AddValue("BOB", Pattern::Exact));
  SearchCondition noGenre;
  noGenre.AddField(Field::Genre);
  noGenre.AddExists(false);
  struct Case {
    const char* name;
    SearchCondition condition;
    library::SortOrder order;
    std::int64_t start, count;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // By album, songs 2, 4 and 3 (Bob) come before 1 and 0 (Ärzte). Within an album the rows go by
  // title: 2 and 4 are both "Night" and keep their stored order, then comes "night two". `total`
  // is the count without the page, so it stays 5 even when the page starts past the end.
  const Case cases[] = {
      {"tracks as their songs entries", tracks, {}, 0, -1, {"1$4$0", "1$4$1", "1$4$2", "1$4$3", "1$4$4"}, 5},
      {"a page", tracks, {}, 1, 2, {"1$4$1", "1$4$2"}, 5},
      {"past the end", tracks, {}, 9, 5, {}, 5},
      // "ß" sorts after "s" (names are ordered ignoring ASCII case only).
      {"sorted by title, descending", tracks, {{SortKey::Title, true}}, 0, 3, {"1$4$0", "1$4$1", "1$4$3"}, 5},
      {"equal keys in stored order",
       tracks,
       {{SortKey::Album, false}},
       0,
       -1,
       {"1$4$2", "1$4$4", "1$4$3", "1$4$1", "1$4$0"},
       5},
      {"an object relation picks that object",
       primary,
       {},
       0,
       -1,
       {"64$0$0", "64$0$1", "64$0$2", "64$0$3", "64$0$4"},
       5},
      {"contains beyond ASCII",
       Relation(Field::Title, Op::Like, "strasse", Pattern::Substring),
       {},
       0,
       -1,
       {"1$4$0", "1$4$1"},
       2},
      // The artist's "- All Albums -" and its album (as listed under the
      // artist, the group's last object), then its tracks.
      {"equal beyond ASCII, containers too",
       Relation(Field::Artist, Op::Equal, "ÄRZTE"),
       {{SortKey::Class, false}},
       0,
       -1,
       {"1$6$0$0", "1$6$0$1", "1$4$1", "1$4$0"},
       4},
      {"containers or an artist",
       containersOrBob,
       {{SortKey::Title, false}},
       0,
       -1,
       {"1$6$0$0", "1$6$1$0", "1$6$1$1", "1$6$0$1", "1$4$2", "1$4$4", "1$4$3"},
       7},
      // The fixed containers, the folder and the genres store no genre.
      {"missing genre",
       noGenre,
       {},
       0,
       -1,
       {"1$4", "1$5", "1$6", "1$7", "1$14", "1$14$0", "1$5$0", "1$5$1", "1$4$3"},
       9},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    library::RowsEnd end =
        library::VisitSearch("0", c.condition, true, c.order, c.start, c.count, [&](library::RowValues row) {
          // IDs rather than titles are compared, because a track has several objects with one
          // title and the tests must tell which of them was picked.
          ids.emplace_back(row[static_cast<int>(Col::ObjectId)]);
          return true;
        });
    EXPECT_EQ(end, library::RowsEnd::Done);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(library::CountSearch("0", c.condition, true), c.total);
  }
}

// Adds "title contains `needle`". `scan`: as a LIKE pattern of its own, the
// same relation in the form that folds every title, which the title index
// does not serve; only for needles without LIKE's wildcards and escape,
// which such a pattern cannot take literally.
void AddTitleContains(SearchCondition& condition, const std::string& needle, bool scan) {
  condition.AddField(Field::Title);
  condition.AddOperator(Op::Like);
  if (scan) {
    // Here the percent signs are real wildcards, so "live" becomes the pattern "%live%"; an exact
    // pattern goes into LIKE as it stands.
    EXPECT_TRUE(condition.AddValue("%" + needle + "%", Pattern::Exact));
  } else {
    EXPECT_TRUE(condition.AddValue(needle, Pattern::Substring));
  }
}

// A search for part of a title reads the title index when the folded needle
// holds a trigram, and gives what folding every title gives: the same rows
// in the same order, the same counts, in every scope and with other
// relations around it.
TEST_F(ContentQueryTest, TitleIndexAnswersAsFoldingEveryTitle) {
  // The titles cover letters that fold to more than one (ß), Greek with accents and a final sigma,
  // Japanese without spaces, LIKE's own characters and the quotes and operators of the index's
  // query language. Six of the ten hold "live", two of them inside a longer word.
  AddSongs({{"Straße Live", "A", "Rock"},
            {"STRASSE LIVE", "A", "Rock"},
            {"Live at Ωμέγα Σοφίας", "B", "Jazz"},
            {"東京の夜 (Live)", "B", "Jazz"},
            {"100% Pure_Love", "C", "Pop"},
            {"a_b\\c", "C", "Pop"},
            {"Say \"Hi\" Now", "C", "Pop"},
            {"Deliverance", "D", "Rock"},
            {"Olive*Oil-OR", "D", "Rock"},
            {"Lo", "D", std::nullopt}});
  using Build = std::function<void(SearchCondition&, bool scan)>;
  // The needle is copied into the returned function, so the table entry does not depend on the
  // temporary it was built from.
  auto contains = [](std::string needle) -> Build {
    return [needle](SearchCondition& c, bool scan) { AddTitleContains(c, needle, scan); };
  };
  struct Case {
    std::string what;
    Build build;
    int tracks;    // tracks found below the root
    bool indexed;  // the statements read the title index
    // For a needle with LIKE's wildcards or escape, which only the form
    // under test takes literally: the titles it finds.
    std::optional<std::vector<std::string>> literal = std::nullopt;
  };
  // Two of the six "live" titles belong to artist A. The index narrows the titles and the artist
  // relation is tested on top.
  const Build byArtistA = [](SearchCondition& c, bool scan) {
    AddTitleContains(c, "live", scan);
    c.And();
    c.AddField(Field::Artist);
    c.AddOperator(Op::Equal);
    EXPECT_TRUE(c.AddValue("a", Pattern::Exact));
  };
  // An `or` of two title relations inside a group: "ΣΟΦ" finds one track and "ße l" two, so three
  // in all, with the index read for both.
  const Build audioOfTwo = [](SearchCondition& c, bool scan) {
    c.AddField(Field::Class);
    c.AddOperator(Op::Like);
    EXPECT_TRUE(c.AddValue("item.audioItem", Pattern::Prefix));
    c.And();
    c.Open();
    AddTitleContains(c, "ΣΟΦ", scan);
    c.Or();
    AddTitleContains(c, "ße l", scan);
    c.Close();
  };
  // "ß" alone folds to "ss", too short for a trigram, so here the index serves only the first
  // needle and the second is tested on what that finds.
  const Build twoNeedles = [](SearchCondition& c, bool scan) {
    AddTitleContains(c, "LIVE", scan);
    c.And();
    AddTitleContains(c, "ß", scan);
  };
  // Of the six tracks with "live", Deliverance and Olive*Oil-OR belong to D, which leaves four.
  const Build notArtistD = [](SearchCondition& c, bool scan) {
    AddTitleContains(c, "live", scan);
    c.And();
    c.AddField(Field::Artist);
    c.AddOperator(Op::NotEqual);
    EXPECT_TRUE(c.AddValue("D", Pattern::Exact));
  };
  // Whether the index is read depends on the needle's length after folding, in characters and not
  // bytes: it takes three. "li" is too short, "ß" becomes "ss" and is too short, "ße" becomes
  // "sse" and is long enough. "東京" has six bytes but two characters and does not use the index,
  // while "東京の" does.
  const Case cases[] = {
      {"live", contains("live"), 6, true},
      {"LIVE", contains("LIVE"), 6, true},
      {"Live", contains("Live"), 6, true},
      {"liv", contains("liv"), 6, true},
      {"li", contains("li"), 6, false},
      {"l", contains("l"), 8, false},
      {"lo", contains("lo"), 2, false},
      {"empty", contains(""), 10, false},
      {"xyz", contains("xyz"), 0, true},
      {"strasse", contains("strasse"), 2, true},
      {"capital sharp s", contains("STRAẞE"), 2, true},
      {"straße", contains("straße"), 2, true},
      {"ße l", contains("ße l"), 2, true},
      {"ß folds to two letters", contains("ß"), 2, false},
      {"ße folds to three", contains("ße"), 2, true},
      {"ΣΟΦΊΑΣ", contains("ΣΟΦΊΑΣ"), 1, true},
      {"final sigma", contains("σοφίας"), 1, true},
      {"ωμέγα", contains("ωμέγα"), 1, true},
      {"東京", contains("東京"), 1, false},
      {"東京の", contains("東京の"), 1, true},
      {"(live)", contains("(live)"), 1, true},
      {"100%", contains("100%"), 1, true, {{"100% Pure_Love"}}},
      {"0%", contains("0%"), 1, false, {{"100% Pure_Love"}}},
      {"%", contains("%"), 1, false, {{"100% Pure_Love"}}},
      {"e_l", contains("e_l"), 1, true, {{"100% Pure_Love"}}},
      {"_", contains("_"), 2, false, {{"100% Pure_Love", "a_b\\c"}}},
      {"b\\c", contains("b\\c"), 1, true, {{"a_b\\c"}}},
      {"\\", contains("\\"), 1, false, {{"a_b\\c"}}},
      {"quoted", contains("\"hi\""), 1, true},
      {"quote inside", contains("i\" n"), 1, true},
      {"quote", contains("\""), 1, false},
      {"query syntax", contains("*oil-or"), 1, true},
      {"star", contains("e*o"), 1, true},
      {"zero byte", contains(std::string("li\0ve", 5)), 0, false},
      {"not UTF-8", contains("liv\xff"), 0, true},
      {"live and artist = a", byArtistA, 2, true},
      {"class and (ΣΟΦ or ße l)", audioOfTwo, 3, true},
      {"LIVE and ß", twoNeedles, 2, true},
      {"live and artist != D", notArtistD, 4, true},
  };
  struct Scope {
    std::string id;
    bool grouped;
    library::SortOrder order;
    std::int64_t start;
    std::int64_t count;
  };
  // All tracks, a small page in descending title order, an ungrouped search, the songs container
  // and the folder tree: together they change every argument that could make the two forms part.
  const Scope scopes[] = {
      {"0", true, {}, 0, -1},  {"0", true, {{library::SortKey::Title, true}}, 1, 2},
      {"0", false, {}, 0, -1}, {"1$4", false, {{library::SortKey::Title, false}}, 0, -1},
      {"64", true, {}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchCondition indexed;
    c.build(indexed, false);
    std::int64_t rows = 0;
    bool readIndex = false;
    // Watches the search through TrackTitles only and is removed right after it, so the scanning
    // form further down cannot set `readIndex`.
    library::SetPrepareObserver(
        [&](std::string_view sql) { readIndex |= sql.find("TITLE_TRIGRAMS") != std::string_view::npos; });
    const std::vector<std::string> titles = TrackTitles(indexed, rows);
    library::SetPrepareObserver(nullptr);
    EXPECT_EQ(readIndex, c.indexed);
    EXPECT_EQ(titles.size(), static_cast<std::size_t>(c.tracks));
    // For these needles there is no scanning form to compare with, as "%" or "_" would act as a
    // wildcard there. The listed titles take its place and the scopes are skipped.
    if (c.literal) {
      EXPECT_EQ(titles, *c.literal);
      continue;
    }
    SearchCondition scan;
    c.build(scan, true);
    // This call overwrites `rows` with the scan's count; only the titles are compared here, and
    // the totals follow in the scope loop.
    EXPECT_EQ(titles, TrackTitles(scan, rows));
    for (const Scope& scope : scopes) {
      SCOPED_TRACE(scope.id + (scope.grouped ? " grouped" : "") + " from " + std::to_string(scope.start));
      auto answer = [&](const SearchCondition& condition, bool& readIndex) {
        // A change first: every count is counted, not remembered.
        EXPECT_EQ(library::LibraryExec("UPDATE SETTINGS set VALUE = VALUE where KEY = 'UPDATE_ID'"), SQLITE_OK);
        SearchAnswer got =
            AnswerOf(scope.id, condition, scope.grouped, scope.order, scope.start, scope.count, "TITLE_TRIGRAMS");
        readIndex = got.sawMark;
        return got.lines;
      };
      bool scanReadIndex = false;
      bool indexedReadIndex = false;
      // The two calls may run in either order within one statement, so each writes to a flag of
      // its own.
      EXPECT_EQ(answer(indexed, indexedReadIndex), answer(scan, scanReadIndex));
      EXPECT_FALSE(scanReadIndex);
      EXPECT_EQ(indexedReadIndex, c.indexed);
    }
  }
}

// A page of a search for part of a title below the root, in DETAILS order,
// reads the candidates from the title index in ID order and stops at the
// page when every row must hold the title; it gives the rows, order and
// count of folding every title, while rows are noted and not yet indexed
// and after. Under an `or` the rows come as before.
TEST_F(ContentQueryTest, TitlePagesFromTheIndexStopAtThePage) {
  // The kinds repeat every four songs: "Live 0", "Studio 1", "Delivered 2", "Livid Five 3". "live"
  // is in the first and third. "Livid Five" holds both of its trigrams, "liv" and "ive", but not
  // next to each other, so it must not be found; for the needle "ive" it is a true match.
  auto songs = [](int from, int to) {
    std::vector<Song> out;
    const char* kinds[] = {"Live ", "Studio ", "Delivered ", "Livid Five "};
    for (int i = from; i < to; ++i) out.push_back({kinds[i % 4] + std::to_string(i), i % 2 ? "X" : "Y", "Rock"});
    return out;
  };
  using Build = std::function<void(SearchCondition&, const std::string& needle, bool scan)>;
  const Build alone = [](SearchCondition& c, const std::string& needle, bool scan) {
    AddTitleContains(c, needle, scan);
  };
  // The class relation is joined by `and`, so every row must still hold the title and the rows can
  // come from the index, even with the title relation inside a group.
  const Build ofClass = [](SearchCondition& c, const std::string& needle, bool scan) {
    c.AddField(Field::Class);
    c.AddOperator(Op::Like);
    EXPECT_TRUE(c.AddValue("item.audioItem", Pattern::Prefix));
    c.And();
    c.Open();
    AddTitleContains(c, needle, scan);
    c.Close();
  };
  // With an `or`, a track by X matches whatever its title is. The index cannot supply all the rows
  // then, so `fromIndex` is false for this builder.
  const Build orArtist = [](SearchCondition& c, const std::string& needle, bool scan) {
    AddTitleContains(c, needle, scan);
    c.Or();
    c.AddField(Field::Artist);
    c.AddOperator(Op::Equal);
    EXPECT_TRUE(c.AddValue("x", Pattern::Exact));
  };
  struct Case {
    const char* what;
    // A pointer to one of the builders above, which must live as long as the table.
    const Build* build;
    std::string needle;
    bool fromIndex;  // the rows come from the index in ID order
  };
  const Case cases[] = {
      {"live", &alone, "live", true},           {"LIVE 1", &alone, "LIVE 1", true},
      {"no match", &alone, "nowhere", true},    {"class and live", &ofClass, "live", true},
      {"class and ive", &ofClass, "ive", true}, {"live or artist", &orArtist, "live", false},
      {"short needle", &alone, "li", false},
  };
  struct Page {
    std::int64_t start;
    std::int64_t count;
  };
  // The pages lie around the borders: the first, one shifted by a row, two at the edge of 50,
  // everything, and one past the end. With 130 songs "live" has 65 matches, so the page at 50 is
  // partly filled and the one at 500 is empty.
  const Page pages[] = {{0, 50}, {1, 50}, {49, 50}, {50, 50}, {0, -1}, {500, 50}};
  // Compared with the SQL letter by letter. If the wording of the statement changes, this text has
  // to change with it, or the checks for `fromIndex` fail although the search still works.
  const std::string sourceMark = "union SELECT ID from TITLES_UNINDEXED order by 1";
  // Called for three states of the library: all rows noted only, all rows indexed, and both mixed.
  // The answers must agree in each.
  auto check = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SearchCondition indexed;
      (*c.build)(indexed, c.needle, false);
      SearchCondition scan;
      (*c.build)(scan, c.needle, true);
      std::int64_t total = -1;
      for (const Page& page : pages) {
        SCOPED_TRACE(std::to_string(page.start) + " " + std::to_string(page.count));
        auto answer = [&](const SearchCondition& condition, bool& fromIndex) {
          SearchAnswer got = AnswerOf("0", condition, true, {}, page.start, page.count, sourceMark);
          fromIndex = got.sawMark;
          return got.lines;
        };
        bool indexedFromIndex = false;
        bool scanFromIndex = false;
        const std::vector<std::string> got = answer(indexed, indexedFromIndex);
        EXPECT_EQ(got, answer(scan, scanFromIndex));
        EXPECT_EQ(indexedFromIndex, c.fromIndex);
        EXPECT_FALSE(scanFromIndex);
        // Only the page without a limit sets the total, read from the first line of the answer,
        // which holds the count.
        if (page.count < 0) total = std::stoll(got[0]);
      }
      // The table's needles find some pages' worth, a few rows or none.
      if (c.needle == "live") {
        // Guards the test data: with 50 matches or fewer, a page of 50 would hold them all and
        // stopping early would show nothing.
        EXPECT_GT(total, 50);
      } else if (c.needle == "nowhere") {
        EXPECT_EQ(total, 0);
      }
    }
  };
  {
    // Rows noted and not yet indexed: a batch before it commits.
    library::LibraryBatch batch;
    AddSongs(songs(0, 130));
    // Makes sure the batch really holds noted rows; had they been indexed already, this round
    // would only repeat the one after the commit.
    EXPECT_GT(RowCount("TITLES_UNINDEXED"), 100);
    check();
    EXPECT_TRUE(batch.Commit());
  }
  // The commit moves the noted rows into the index, so the next round reads everything from there.
  EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 0);
  check();
  // Indexed rows and noted ones together, one of them indexed before.
  AddSongs(songs(130, 140));
  // This row was indexed as "Studio 1" and is now noted as well. It must be found by its new
  // title, since "alive" holds "live", and come once and at its place in ID order, although the
  // index still knows the old title.
  ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set TITLE = 'Alive again' where TITLE = 'Studio 1'"), SQLITE_OK);
  EXPECT_GT(RowCount("TITLES_UNINDEXED"), 5);
  check();
}

// The title index follows the titles: new tracks, changed titles and
// removed rows. A write outside a batch is noted and found by searches
// before the index takes it; once a batch commits, the index holds every
// DETAILS row once, as FOLD makes its title.
TEST_F(ContentQueryTest, TitleIndexFollowsTheTitles) {
  // Finds tracks by the indexed form of the search, so a title that is missed, or still found
  // after it went, shows up in the list.
  auto found = [](const std::string& needle) {
    SearchCondition condition;
    AddTitleContains(condition, needle, false);
    std::int64_t rows = 0;
    return TrackTitles(condition, rows);
  };
  // The batch writes nothing itself. Its commit is what takes the titles noted so far into the
  // index.
  auto commitBatch = [] {
    library::LibraryBatch batch;
    EXPECT_TRUE(batch.Commit());
  };
  auto inStep = [] {
    // Three things together mean "in step": nothing waits, index and DETAILS have the same number
    // of rows, and each row's text equals its folded title. The join compares with `is`, so that a
    // NULL title matches a NULL entry, where = would drop the row from the count.
    EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 0);
    EXPECT_EQ(RowCount("TITLE_TRIGRAMS"), RowCount("DETAILS"));
    EXPECT_EQ(Count("SELECT count(*) from DETAILS d join TITLE_TRIGRAMS t on (t.rowid = d.ID) "
                    "where t.TITLE is FOLD(d.TITLE)"),
              RowCount("DETAILS"));
    // FTS5's own command, written as an insert into the table's column of the same name. It
    // changes no data and gives an error when the index disagrees with its content.
    EXPECT_EQ(library::LibraryExec("INSERT into TITLE_TRIGRAMS (TITLE_TRIGRAMS) values ('integrity-check')"),
              SQLITE_OK);
  };
  // The folder the fixture added, written outside a batch.
  EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 1);
  commitBatch();
  inStep();
  AddSongs({{"Große Nacht", "A", "Rock"}, {"Kleine Nacht", "B", "Rock"}});
  // Searched before the commit, so the two tracks are found although their titles are only noted;
  // the same search after it must give the same list.
  EXPECT_EQ(found("NACHT"), (std::vector<std::string>{"Große Nacht", "Kleine Nacht"}));
  EXPECT_EQ(found("grosse"), std::vector<std::string>{"Große Nacht"});
  commitBatch();
  inStep();
  EXPECT_EQ(found("NACHT"), (std::vector<std::string>{"Große Nacht", "Kleine Nacht"}));

  ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set TITLE = 'Kleiner Tag' where TITLE = 'Kleine Nacht'"), SQLITE_OK);
  EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 1);
  // The index still holds "Kleine Nacht" for the changed row at this point. The search must go by
  // the current title and leave the row out.
  EXPECT_EQ(found("nacht"), std::vector<std::string>{"Große Nacht"});
  EXPECT_EQ(found("TAG"), std::vector<std::string>{"Kleiner Tag"});
  commitBatch();
  inStep();
  EXPECT_EQ(found("TAG"), std::vector<std::string>{"Kleiner Tag"});
  // A change to another column notes nothing.
  ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set ROTATION = 90"), SQLITE_OK);
  EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 0);
  // A title that goes and comes back, in one batch.
  {
    library::LibraryBatch batch;
    ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set TITLE = NULL where TITLE = 'Kleiner Tag'"), SQLITE_OK);
    EXPECT_EQ(found("tag"), std::vector<std::string>{});
    // The row has no title to name it by now, so it is picked as the one with a MIME type and no
    // title; containers have no MIME type and stay as they are.
    ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set TITLE = 'Großer Tag' where TITLE is NULL and MIME is not NULL"),
              SQLITE_OK);
    EXPECT_EQ(found("grosse"), (std::vector<std::string>{"Große Nacht", "Großer Tag"}));
    EXPECT_TRUE(batch.Commit());
  }
  inStep();
  EXPECT_EQ(found("grosse"), (std::vector<std::string>{"Große Nacht", "Großer Tag"}));

  // The objects go first, because the inner query finds them through the DETAILS row, which the
  // second statement removes.
  ASSERT_EQ(library::LibraryExec("DELETE from OBJECTS where DETAIL_ID in (SELECT ID from DETAILS where TITLE = "
                                 "'Große Nacht'); DELETE from DETAILS where TITLE = 'Große Nacht'"),
            SQLITE_OK);
  EXPECT_EQ(found("grosse"), std::vector<std::string>{"Großer Tag"});
  // The end of a scan takes what is noted too.
  library::LibraryMarkComplete();
  inStep();
  EXPECT_EQ(found("grosse"), std::vector<std::string>{"Großer Tag"});
  // Asks the index itself: a leftover entry would be hidden from a search, which no longer has a
  // DETAILS row to show for it.
  EXPECT_EQ(Count("SELECT count(*) from TITLE_TRIGRAMS where TITLE_TRIGRAMS match '\"nacht\"'"), 0);
}

// The plans of the statements Browse and Search make: none reads through
// all of OBJECTS (a search below the root reads DETAILS, one row per track,
// and looks objects up by index), a name compared whole is looked up in its
// index of folded names, and part of a title in the title index.
TEST_F(ContentQueryTest, BrowseAndSearchPlansUseIndexes) {
  AddSongs({{"One", "X", "Rock"}, {"Two", "Y", "Jazz"}});
  // Takes the noted titles into the index, so the plans below are made on a library at rest.
  library::LibraryMarkComplete();
  const SearchCondition all;
  const SearchCondition audio = Relation(Field::Class, Op::Like, "item.audioItem", Pattern::Prefix);
  SearchCondition audioByArtist = Relation(Field::Class, Op::Like, "item.audioItem", Pattern::Prefix);
  audioByArtist.And();
  audioByArtist.AddField(Field::Artist);
  audioByArtist.AddOperator(Op::Equal);
  EXPECT_TRUE(audioByArtist.AddValue("x", Pattern::Exact));
  // Read through the title index: the rows of a search below the root
  // come from it, not from reading every title.
  const SearchCondition partOfTitle = Relation(Field::Title, Op::Like, "One", Pattern::Substring);
  const library::SortOrder byTitle = {{library::SortKey::Title, false}};
  // Accepts each row and keeps nothing. The calls below are made for the statements they compile,
  // not for their answers.
  const auto none = [](library::RowValues) { return true; };
  struct Case {
    const char* name;
    std::function<void()> calls;
    const char* index;                     // an index the plan must use; null: any
    std::vector<const char*> absent = {};  // steps no plan may hold
  };
  // Each case lists calls as Browse and Search would make them. Where `index` is null, the general
  // rule is all that is tested: no step may scan OBJECTS.
  const Case cases[] = {
      {"browse children",
       [&] {
         library::CountChildren("1$4");
         for (auto order : {library::ChildOrder::Insertion, library::ChildOrder::DiscTrackTitle,
                            library::ChildOrder::TitleTrackDisc, library::ChildOrder::ClassDiscTrackTitle})
           library::VisitChildren("1$7$0", {}, order, 0, 50, none);
         library::VisitChildren("1$4", byTitle, library::ChildOrder::Insertion, 0, 50, none);
       },
       nullptr},
      {"browse one object",
       [&] {
         library::VisitObject("1$4$0", none);
         library::ObjectClass("1$4$0");
         library::ObjectExists("1$4$0");
         library::FindTopLevelAlias("4");
       },
       nullptr},
      {"row lookups",
       [&] {
         library::RowLookups lookups;
         lookups.ChildCount("1$7$0");
         lookups.BookmarkSeconds(1);
         lookups.HasCaption(1);
       },
       nullptr},
      {"search everything below the root",
       [&] {
         library::CountSearch("0", all, true);
         library::VisitSearch("0", all, true, {}, 0, 50, none);
       },
       nullptr},
      {"search a class below the root, sorted",
       [&] {
         library::CountSearch("0", audio, true);
         library::VisitSearch("0", audio, true, byTitle, 0, 50, none);
       },
       nullptr},
      {"search a title below the root",
       [&] {
         // "on" has two letters and no trigram, so reading every title is allowed here, unlike in
         // the next case with "One".
         const SearchCondition title = Relation(Field::Title, Op::Like, "on", Pattern::Substring);
         library::CountSearch("0", title, true);
         library::VisitSearch("0", title, true, {}, 0, -1, none);
       },
       nullptr},
      {"search part of a title below the root",
       [&] {
         library::CountSearch("0", partOfTitle, true);
         library::VisitSearch("0", partOfTitle, true, {}, 0, 50, none);
         library::VisitSearch("0", partOfTitle, true, byTitle, 0, -1, none);
       },
       "TITLE_TRIGRAMS VIRTUAL TABLE",
       {"SCAN d"}},
      {"a page of part of a title below the root, in DETAILS order",
       [&] {
         SearchCondition audioTitle = Relation(Field::Class, Op::Like, "item.audioItem", Pattern::Prefix);
         audioTitle.And();
         audioTitle.AddField(Field::Title);
         audioTitle.AddOperator(Op::Like);
         EXPECT_TRUE(audioTitle.AddValue("One", Pattern::Substring));
         // Both pages have a limit and no order. The statement should then walk the IDs in order
         // and stop early, which a temporary B-tree or a collected list would prevent; hence the
         // longer list of absent steps.
         library::VisitSearch("0", partOfTitle, true, {}, 0, 50, none);
         library::VisitSearch("0", audioTitle, true, {}, 50, 50, none);
       },
       // The index and the noted IDs merged in ID order, read first; nothing
       // collected or sorted before the first row.
       "MERGE (UNION)",
       {"SCAN d", "TEMP B-TREE", "LIST SUBQUERY"}},
      {"search part of a title below other containers",
       [&] {
         for (const char* scope : {"1$4", "1$7$0"}) {
           library::CountSearch(scope, partOfTitle, true);
           library::VisitSearch(scope, partOfTitle, true, {}, 0, 50, none);
         }
         library::CountSearch("1$4", partOfTitle, false);
         library::VisitSearch("1$4", partOfTitle, false, byTitle, 0, 50, none);
       },
       "TITLE_TRIGRAMS VIRTUAL TABLE"},
      {"search names compared whole",
       [&] {
         // The plans of the three fields are gathered into one text, so the check for the common
         // name prefix passes as soon as one of them uses such an index; the artist has a case of
         // its own below.
         for (Field field : {Field::Artist, Field::Album, Field::Genre}) {
           const SearchCondition name = Relation(field, Op::Equal, "x");
           library::CountSearch("0", name, true);
           library::VisitSearch("0", name, true, {}, 0, -1, none);
         }
       },
       "IDX_DETAILS_FOLD_"},
      {"search a class of an artist", [&] { library::CountSearch("0", audioByArtist, true); },
       "IDX_DETAILS_FOLD_ARTIST"},
      {"search the songs",
       [&] {
         library::CountSearch("1$4", audio, false);
         library::VisitSearch("1$4", audio, false, byTitle, 0, 50, none);
       },
       nullptr},
      {"search a container",
       [&] {
         library::CountSearch("1$7$0", audio, true);
         library::VisitSearch("1$7$0", audio, true, {}, 0, 50, none);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a changed library, so that no count comes from memory
    // and every statement is compiled.
    ASSERT_EQ(library::LibraryExec("UPDATE SETTINGS set VALUE = VALUE where KEY = 'UPDATE_ID'"), SQLITE_OK);
    std::vector<std::string> statements;
    library::SetPrepareObserver([&](std::string_view sql) { statements.emplace_back(sql); });
    c.calls();
    // Taken away before the loop, which compiles EXPLAIN statements itself. Recorded, they would
    // be added to the very vector the loop is walking.
    library::SetPrepareObserver(nullptr);
    // Without a statement there would be no plan to look at, and the case would pass without
    // having tested anything.
    ASSERT_FALSE(statements.empty());
    std::string plans;
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      // The mark of the library's state, which reads no table.
      if (sql == "PRAGMA data_version") continue;
      library::ConnectionLock lock;
      // EXPLAIN QUERY PLAN describes the plan without running the statement, so the parameters can
      // stay unbound. The lock is held as long as the plan is read from the shared connection.
      library::Statement plan = library::Statement::Prepare(library::LibraryConnection(), "EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(plan);
      int steps = 0;
      while (plan.Step() == SQLITE_ROW) {
        // The fourth column of a plan row holds the text of the step, such as "SCAN d" or "SEARCH
        // o USING INDEX ...".
        const std::string detail = plan.ColumnText(3).value_or("");
        // SEARCH steps on OBJECTS go through an index and are fine; a SCAN reads the whole table,
        // under its alias or under its full name.
        EXPECT_FALSE(detail.starts_with("SCAN o") || detail.starts_with("SCAN OBJECTS")) << detail;
        plans += detail + "\n";
        ++steps;
      }
      EXPECT_GT(steps, 0);
    }
    // The wanted index must appear somewhere in the plans of the case, while a step listed as
    // absent must appear in none of them.
    if (c.index) {
      EXPECT_NE(plans.find(c.index), std::string::npos) << plans;
    }
    for (const char* absent : c.absent) {
      EXPECT_EQ(plans.find(absent), std::string::npos) << absent << "\n" << plans;
    }
  }
}

TEST_F(ContentQueryTest, SearchCountsAreRememberedUntilTheLibraryChanges) {
  AddSongs({{"One", "X", "Rock"}, {"Two", "Y", "Jazz"}});
  const SearchCondition audio = Relation(Field::Class, Op::Like, "item.audioItem", Pattern::Prefix);
  const SearchCondition albums = Relation(Field::Class, Op::Like, "container.album", Pattern::Prefix);
  const SearchCondition byX = Relation(Field::Artist, Op::Equal, "x");
  int compiled = 0;
  library::SetPrepareObserver([&](std::string_view sql) {
    // Only count statements are tallied, so the statements that add songs or read the library's
    // state do not disturb the numbers.
    if (sql.starts_with("SELECT count")) ++compiled;
  });
  struct Step {
    const char* what;
    std::function<void()> before;
    const SearchCondition& condition;
    std::string_view scope;
    std::int64_t count;
    // 0 means that the answer came from memory, 1 that it was counted anew.
    int compiles;  // how many count statements the count compiles (-1: not checked)
  };
  // Held outside the table, so that one step can open a snapshot or a batch and a later one close
  // it. The functions refer to these variables, which must outlive the table.
  std::optional<library::ReadSnapshot> snapshot;
  std::optional<library::LibraryBatch> batch;
  const std::function<void()> nothing = [] {};
  // The steps build on each other and cannot be reordered. The count starts at 2 and is 3 after
  // "Three". Inside the snapshot it stays 3 with nothing compiled, although "Four" has been added,
  // and is 4 once the snapshot ends. In the open batch it is 5 and compiled each time, since an
  // uncommitted count is not kept; dropping the batch without a commit brings back 4.
  const Step steps[] = {
      {"first count", nothing, audio, "0", 2, 1},
      {"the same again", nothing, audio, "0", 2, 0},
      {"other values", nothing, albums, "0", 4, 1},
      {"another condition", nothing, byX, "0", 3, 1},
      {"another scope", nothing, audio, "1$4", 2, 1},
      {"after a commit",
       [&] {
         AddSongs({{"Three", "X", "Pop"}});
       },
       audio, "0", 3, 1},
      {"another count after it", nothing, byX, "0", 4, 1},
      {"inside a snapshot", [&] { snapshot.emplace(); }, audio, "0", 3, 0},
      {"a commit the snapshot does not see",
       [&] {
         AddSongs({{"Four", "Z", "Pop"}});
       },
       audio, "0", 3, 0},
      {"after the snapshot", [&] { snapshot.reset(); }, audio, "0", 4, 1},
      // The writing thread reads its own writes, which are never kept.
      {"inside a write",
       [&] {
         batch.emplace();
         AddSongs({{"Five", "Z", "Pop"}});
       },
       audio, "0", 5, 1},
      {"the write again", nothing, audio, "0", 5, 1},
      {"the write taken back", [&] { batch.reset(); }, audio, "0", 4, -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    // Set to zero after the step's preparation, so that only what the following CountSearch
    // compiles is measured.
    compiled = 0;
    EXPECT_EQ(library::CountSearch(step.scope, step.condition, step.scope != "1$4"), step.count);
    if (step.compiles >= 0) {
      EXPECT_EQ(compiled, step.compiles);
    }
  }
  library::SetPrepareObserver(nullptr);
}

TEST_F(ContentQueryTest, ObjectLookups) {
  AddSongs({{"One", "X", "Rock"}, {"Two", "Y", "Jazz"}});
  struct Case {
    std::string id;
    std::int64_t children;
    bool exists;
    std::optional<std::string> objectClass;
  };
  // A missing ID gives 0 children and no class, which is not an error. The ID with quotes in it
  // must behave like any other missing one: it is compared as a value and does not become part of
  // the SQL.
  const Case cases[] = {
      {"0", 5, true, "container.storageFolder"},       {"1$4", 2, true, "container.storageFolder"},
      {"1$7", 2, true, "container.storageFolder"},     {"1$7$0", 1, true, "container.album.musicAlbum"},
      {"1$4$1", 0, true, "item.audioItem.musicTrack"}, {"1$4$2", 0, false, std::nullopt},
      {"1$4' or '1'='1", 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(library::CountChildren(c.id), c.children);
    EXPECT_EQ(library::ObjectExists(c.id), c.exists);
    EXPECT_EQ(library::ObjectClass(c.id), c.objectClass);
  }
  // A short ID is looked up directly below "1", so "7" leads to "1$7". "9" has no such container,
  // and an empty ID gives nothing rather than the container itself.
  const std::pair<const char*, std::optional<std::string>> aliases[] = {
      {"7", "1$7"}, {"14", "1$14"}, {"4", "1$4"}, {"9", std::nullopt}, {"", std::nullopt}};
  for (const auto& [id, alias] : aliases) EXPECT_EQ(library::FindTopLevelAlias(id), alias) << id;
  // Counts tracks, not objects: two, although each is listed in several containers.
  EXPECT_EQ(library::CountAudioFiles(), 2);
}

TEST_F(ContentQueryTest, ObjectAndChildrenRows) {
  AddSongs({{"b", "X", "Rock"}, {"a", "X", "Rock"}, {"c", "X", "Rock"}});
  // Takes a function that is handed the visitor, so one helper serves VisitObject and
  // VisitChildren. Each row becomes "ID<parent", which checks both columns together.
  auto ids = [](auto visit) {
    std::vector<std::string> out;
    library::RowsEnd end = visit([&](library::RowValues row) {
      out.emplace_back(std::string(row[static_cast<int>(Col::ObjectId)]) + "<" + row[static_cast<int>(Col::ParentId)]);
      return true;
    });
    EXPECT_EQ(end, library::RowsEnd::Done);
    return out;
  };
  // The root reads as "0" under "-1".
  EXPECT_EQ(ids([](auto v) { return library::VisitObject("0", v); }), std::vector<std::string>{"0<-1"});
  EXPECT_EQ(ids([](auto v) { return library::VisitObject("1$4$2", v); }), std::vector<std::string>{"1$4$2<1$4"});
  // An object that does not exist is an empty answer that ends with Done; Failed is kept for a
  // query that could not run.
  EXPECT_EQ(ids([](auto v) { return library::VisitObject("1$4$9", v); }), std::vector<std::string>{});
  EXPECT_EQ(ids([](auto v) { return library::VisitChildren("1$4", {}, library::ChildOrder::Insertion, 1, -1, v); }),
            (std::vector<std::string>{"1$4$1<1$4", "1$4$2<1$4"}));
  // The songs were stored as b, a, c under the numbers 0, 1 and 2. By title a comes first, so a
  // page of two gives 1$4$1 and then 1$4$0.
  EXPECT_EQ(ids([](auto v) { return library::VisitChildren("1$4", {}, library::ChildOrder::TitleTrackDisc, 0, 2, v); }),
            (std::vector<std::string>{"1$4$1<1$4", "1$4$0<1$4"}));
  // A client's order wins over the fallback.
  EXPECT_EQ(ids([](auto v) {
              return library::VisitChildren("1$4", {{library::SortKey::Title, true}},
                                            library::ChildOrder::TitleTrackDisc, 0, -1, v);
            }),
            (std::vector<std::string>{"1$4$2<1$4", "1$4$0<1$4", "1$4$1<1$4"}));
}

TEST_F(ContentQueryTest, ChildPagesKeepTheOrderOfOneQueryOverAllChildren) {
  // Twenty songs, so that object IDs run past "$F" (string order is not
  // insertion order), with titles that tie when letter case is ignored.
  std::vector<Song> songs;
  const char* titles[] = {"same", "b", "Same", "a", "SAME"};
  // The remainders by 5, 3 and 4 spread titles, artists and genres differently, so the containers
  // hold mixed sets. The last song is number 19, which is $13 in the ID; compared as text,
  // "1$4$10" would come before "1$4$2".
  for (int i = 0; i < 20; ++i) songs.push_back({titles[i % 5], i % 3 ? "X" : "Y", i % 4 ? "Rock" : "Jazz"});
  AddSongs(songs);
  using library::ChildOrder;
  using library::SortKey;
  struct Case {
    const char* parent;
    library::SortOrder order;
    ChildOrder fallback;
    // Appended to a plain query over all children to get the expected list. An order by class goes
    // on by title, so the text names the title too.
    const char* orderBy;  // the same order as one query over every child
  };
  const Case cases[] = {
      {"1$4", {}, ChildOrder::TitleTrackDisc, "order by d.TITLE, d.TRACK, d.DISC, o.CLASS"},
      {"1$5$0$0", {}, ChildOrder::TitleTrackDisc, "order by d.TITLE, d.TRACK, d.DISC, o.CLASS"},
      {"1$7$0", {}, ChildOrder::DiscTrackTitle, "order by d.DISC, d.TRACK, d.TITLE"},
      {"64$0", {}, ChildOrder::ClassDiscTrackTitle, "order by o.CLASS, d.DISC, d.TRACK, d.TITLE"},
      {"1$4", {}, ChildOrder::Insertion, "order by o.ID"},
      {"1$4", {{SortKey::Class, false}}, ChildOrder::TitleTrackDisc, "order by o.CLASS, TITLE ASC"},
      {"1$4", {{SortKey::Title, true}}, ChildOrder::Insertion, "order by d.TITLE DESC"},
      {"0", {}, ChildOrder::TitleTrackDisc, "order by d.TITLE, d.TRACK, d.DISC, o.CLASS"},
  };
  auto visit = [](const Case& c, std::int64_t start, std::int64_t count) {
    std::vector<std::string> ids;
    const library::RowsEnd end =
        library::VisitChildren(c.parent, c.order, c.fallback, start, count, [&](library::RowValues row) {
          ids.emplace_back(row[static_cast<int>(Col::ObjectId)]);
          // Each row must also name the container that was asked for as its parent, whatever the
          // page.
          EXPECT_STREQ(row[static_cast<int>(Col::ParentId)], c.parent);
          return true;
        });
    EXPECT_EQ(end, library::RowsEnd::Done);
    return ids;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " " + c.orderBy);
    std::vector<std::string> expected;
    {
      // The block ends the statement and gives back the lock before the VisitChildren calls begin.
      library::ConnectionLock lock;
      library::Statement all = library::Statement::Prepare(
          library::LibraryConnection(),
          std::string("SELECT o.OBJECT_ID from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) "
                      "where PARENT_ID = ?1 ") +
              c.orderBy);
      ASSERT_TRUE(all);
      all.BindText(1, c.parent);
      while (all.Step() == SQLITE_ROW) expected.push_back(*all.ColumnText(0));
    }
    // The checks near the end start at size - 2, which needs at least two children; four also make
    // sure that the small pages split the list.
    ASSERT_GE(expected.size(), 4u);
    const auto size = static_cast<std::int64_t>(expected.size());
    EXPECT_EQ(visit(c, 0, -1), expected);
    // Pages of several sizes, inside a snapshot as a Browse reads them and
    // outside one, give the same list.
    for (std::int64_t page : {1, 3, 50}) {
      for (bool inSnapshot : {true, false}) {
        std::vector<std::string> paged;
        // With 20 children and pages of 3 there are seven reads, the last with two rows. "same",
        // "Same" and "SAME" tie, so equal rows must be put in the same order by every read;
        // otherwise a row would show up on two pages or on none.
        for (std::int64_t start = 0; start < size; start += page) {
          // A new snapshot for each page, as separate Browse requests would have; no state is
          // carried from one page to the next.
          std::optional<library::ReadSnapshot> snapshot;
          if (inSnapshot) snapshot.emplace();
          for (std::string& id : visit(c, start, page)) paged.push_back(std::move(id));
        }
        EXPECT_EQ(paged, expected) << "pages of " << page << (inSnapshot ? " in a snapshot" : "");
      }
    }
    // The first of three checks at the end: the last two rows without a limit, then a start
    // exactly at the end, then one beyond it. The latter two give no rows and still end with Done.
    EXPECT_EQ(visit(c, size - 2, -1), std::vector<std::string>(expected.end() - 2, expected.end()));
    EXPECT_TRUE(visit(c, size, 5).empty());
    EXPECT_TRUE(visit(c, size + 7, -1).empty());
  }
  // A container that does not exist has no children and is no failure. The `orderBy` of this case
  // is not read.
  EXPECT_TRUE(visit({"1$4$9999", {}, ChildOrder::Insertion, ""}, 0, -1).empty());
}

TEST_F(ContentQueryTest, BookmarksAndRowLookups) {
  AddSongs({{"One", "X", "Rock"}, {"Two", "X", "Rock"}});
  // Bookmarks are kept per DETAILS row, so the lookups take this ID, while SetBookmark takes an
  // object ID.
  const std::int64_t one = std::stoll(*ObjectValue("1$4$0", "o.DETAIL_ID"));
  const std::int64_t two = std::stoll(*ObjectValue("1$4$1", "o.DETAIL_ID"));
  library::RowLookups lookups;
  EXPECT_EQ(lookups.BookmarkSeconds(one), 0);
  // Any of a track's objects names its bookmark; a later one replaces it
  // in the same row. An ID that names nothing stores nothing, however often.
  using R = library::BookmarkResult;
  const struct {
    const char* objectId;
    const char* seconds;
    R result;
    int oneSeconds;
  } steps[] = {
      {"1$4$0", "42", R::Stored, 42},
      {"64$0$0", "7", R::Stored, 7},
      {"1$4$9", "5", R::NoSuchObject, 7},
      {"", "5", R::NoSuchObject, 7},
      {"x' or 1=1 --", "5", R::NoSuchObject, 7},
  };
  // 1$4$0 and 64$0$0 are two objects of the same track, so the second step turns 42 into 7 and
  // adds no row. The steps with unknown IDs leave the 7 as it is.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.objectId);
    // Repeated to show that storing again replaces the row instead of adding one; the table stays
    // at one row through all the steps.
    for (int call = 0; call < 3; ++call) EXPECT_EQ(library::SetBookmark(step.objectId, step.seconds), step.result);
    EXPECT_EQ(lookups.BookmarkSeconds(one), step.oneSeconds);
    EXPECT_EQ(RowCount("BOOKMARKS"), 1);
  }
  EXPECT_EQ(lookups.BookmarkSeconds(two), 0);
  EXPECT_EQ(lookups.ChildCount("1$4"), 2);
  EXPECT_EQ(lookups.ChildCount("1$7$0"), 2);
  // A null ID is allowed and counts as having no children.
  EXPECT_EQ(lookups.ChildCount(nullptr), 0);
  EXPECT_FALSE(lookups.HasCaption(one));
}

TEST_F(ContentQueryTest, MediaRows) {
  // The third byte is zero, so the picture comes back whole only if it is stored and read by its
  // length and not as a C string.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  AddSongs({{"With art", "X", "Rock", jpeg}, {"Plain", "X", "Rock"}});
  const std::int64_t withArt = std::stoll(*ObjectValue("1$4$0", "o.DETAIL_ID"));
  const std::int64_t plain = std::stoll(*ObjectValue("1$4$1", "o.DETAIL_ID"));

  library::StreamItem item;
  ASSERT_EQ(library::FindStreamItem(withArt, item), library::Lookup::Found);
  EXPECT_EQ(item.path, "/music/0.flac");
  EXPECT_EQ(item.mime, "audio/x-flac");
  EXPECT_EQ(item.profile, "FLAC");
  EXPECT_EQ(library::FindStreamItem(99999, item), library::Lookup::Missing);
  // A container's row has no MIME type: nothing to stream.
  const std::int64_t album = std::stoll(*ObjectValue("1$7$0", "o.DETAIL_ID"));
  EXPECT_EQ(library::FindStreamItem(album, item), library::Lookup::Missing);

  const std::int64_t art = library::ItemAlbumArt(withArt);
  ASSERT_GT(art, 0);
  EXPECT_EQ(library::AlbumArtPicture(art), std::string(jpeg.begin(), jpeg.end()));
  // 0 means that the track has no picture; real IDs start above it, as tested for the other track.
  EXPECT_EQ(library::ItemAlbumArt(plain), 0);
  // One picture is stored, so the next number names nothing and gives no value rather than an
  // empty string.
  EXPECT_EQ(library::AlbumArtPicture(art + 1), std::nullopt);

  EXPECT_EQ(library::DetailPath(plain), std::optional<std::string>("/music/1.flac"));
  EXPECT_EQ(library::DetailPath(99999), std::nullopt);

  library::PhotoRow photo;
  // The lookup goes by the DETAILS ID and takes an audio row as well: the resolution was not
  // stored and comes back empty, the rotation reads as 0 until one is set.
  ASSERT_EQ(library::FindPhoto(plain, photo), library::Lookup::Found);
  EXPECT_EQ(photo.path, std::optional<std::string>("/music/1.flac"));
  EXPECT_EQ(photo.resolution, std::nullopt);
  EXPECT_EQ(photo.rotation, 0);
  library::SetPhotoRotation(plain, 270);
  ASSERT_EQ(library::FindPhoto(plain, photo), library::Lookup::Found);
  EXPECT_EQ(photo.rotation, 270);
  EXPECT_EQ(library::FindPhoto(99999, photo), library::Lookup::Missing);
  EXPECT_EQ(library::CaptionPath(plain), std::nullopt);
}

// With the library closed every query fails as its contract says.
TEST_F(ContentQueryTest, ClosedLibraryFails) {
  library::LibraryClose();
  // Given to the row queries below: a call of it is a failure in itself, even if the result code
  // is right.
  const auto never = [](library::RowValues) {
    ADD_FAILURE() << "a row from a closed library";
    return true;
  };
  // -1 tells a failed count from an empty container, which gives 0.
  EXPECT_EQ(library::CountChildren("0"), -1);
  EXPECT_FALSE(library::ObjectExists("0"));
  EXPECT_EQ(library::ObjectClass("0"), std::nullopt);
  EXPECT_EQ(library::VisitObject("0", never), library::RowsEnd::Failed);
  EXPECT_EQ(library::VisitChildren("0", {}, library::ChildOrder::Insertion, 0, -1, never), library::RowsEnd::Failed);
  EXPECT_EQ(library::CountSearch("0", SearchCondition(), true), -1);
  EXPECT_EQ(library::VisitSearch("0", SearchCondition(), true, {}, 0, -1, never), library::RowsEnd::Failed);
  EXPECT_EQ(library::SetBookmark("1$4$0", "1"), library::BookmarkResult::Failed);
  EXPECT_EQ(library::CountAudioFiles(), -1);
  library::StreamItem item;
  EXPECT_EQ(library::FindStreamItem(1, item), library::Lookup::Failed);
  library::PhotoRow photo;
  EXPECT_EQ(library::FindPhoto(1, photo), library::Lookup::Failed);
  EXPECT_EQ(library::AlbumArtPicture(1), std::nullopt);
  library::RowLookups lookups;
  // Unlike CountChildren this gives 0 and not -1 when the library is closed, so a caller cannot
  // tell the failure from an empty container.
  EXPECT_EQ(lookups.ChildCount("0"), 0);
}

}  // namespace
}  // namespace library_test
