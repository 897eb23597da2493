// Search: the criteria translation (vocabulary, bound values, rejections and
// injection attempts) and whole Search actions against a real library file
// (scope, grouping, counts, faults, paging).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <set>

#include "core/text.h"
#include "tests/library/library_rows.h"
#include "tests/upnp/cds_test_support.h"
#include "upnp/search.h"

namespace cds_test {
namespace {

using upnp::SoapFault;

// Only these pieces may ever appear in a translated condition: named
// fields, operators, joiners, parentheses and numbered values.
bool OnlyKnownPieces(const std::string& description) {
  static const std::regex allowed(
      R"(^\*$|^((class|artist|album|albumArtist|genre|date|title|creator|refID|id|track|disc|\$\d+|like|exists|)"
      R"(missing|)"
      R"(!=|<=|>=|<|>|=|and|or|\(|\))( |$))+$)");
  return std::regex_match(description, allowed);
}

TEST(SearchCriteria, Translation) {
  struct Case {
    std::optional<std::string_view> criteria;
    const char* description;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {std::nullopt, "*", {}},
      {"*", "*", {}},
      {"  *  ", "*", {}},
      {"upnp:class derivedfrom &quot;object.item.audioItem&quot;", "class like $1", {"item.audioItem%"}},
      {"dc:title contains &quot;love&quot; and upnp:artist = &quot;Band&quot;",
       "title like $1 and artist = $2",
       {"%love%", "Band"}},
      {"(upnp:genre exists true or dc:date &gt;= &quot;2012&quot;)", "( genre exists or date >= $1 )", {"2012"}},
      {"@refID exists  false AND @id != \"1$4\"", "refID missing and id != $1", {"1$4"}},
      {"upnp:actor&lt;&quot;b&quot; or upnp:album&lt;=&quot;c&quot; or dc:creator&gt;&quot;d&quot;",
       "artist < $1 or album <= $2 or creator > $3",
       {"b", "c", "d"}},
      {"upnp:class = &quot;object.container.album.musicAlbum&quot;", "class = $1", {"container.album.musicAlbum"}},
      // Values reach the stored (twice-escaped) form of their characters.
      {"dc:title = &quot;\\&quot;Q\\&quot; &amp; &lt;x&gt; it&apos;s&quot;",
       "title = $1",
       {"&amp;quot;Q&amp;quot; &amp;amp; &amp;lt;x&amp;gt; it's"}},
      // LIKE wildcards in a value match only themselves.
      {"dc:title contains &quot;100%_\\\\x&quot;", "title like $1", {"%100\\%\\_\\\\x%"}},
      // A single-quoted value is bound as it stands, without wildcards.
      {"upnp:genre = &apos;Rock \"&amp;\" Roll&apos;", "genre = $1", {"Rock \"&amp;\" Roll"}},
      {"upnp:genre contains 'x'", "genre like $1", {"x"}},
      // What music players send: track and disc numbers, album artists and
      // date ranges; numbers and dates are bound in their plain form.
      {"upnp:originalTrackNumber = \"1\"", "track = $1", {"1"}},
      {"upnp:originalDiscNumber &gt;= &quot; 02 &quot; and upnp:originalTrackNumber != &apos;+7&apos;",
       "disc >= $1 and track != $2",
       {"2", "7"}},
      {"upnp:originalTrackNumber contains &quot;1&quot;", "track like $1", {"%1%"}},
      {"upnp:albumArtist = &quot;Björk&quot; and upnp:album = &quot;Vespertine&quot;",
       "albumArtist = $1 and album = $2",
       {"Björk", "Vespertine"}},
      {"dc:date &gt;= &quot;2001&quot; and dc:date &lt;= &quot;2002-6-1&quot;",
       "date >= $1 and date <= $2",
       {"2001", "2002-06-01"}},
      {"dc:date &lt; &quot;2001-05-01T00:00:00&quot;", "date < $1", {"2001-05-01"}},
      {"dc:date = &quot;2001-01-01&quot;", "date = $1", {"2001-01-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria.value_or("<absent>"));
    std::optional<upnp::SearchCondition> condition = upnp::TranslateSearchCriteria(c.criteria);
    ASSERT_TRUE(condition.has_value());
    EXPECT_EQ(condition->Describe(), c.description);
    EXPECT_EQ(condition->values(), c.values);
    EXPECT_TRUE(OnlyKnownPieces(condition->Describe())) << condition->Describe();
  }
}

// Criteria outside the vocabulary, and values a number or a date range
// cannot compare with, are refused (fault 708).
TEST(SearchCriteria, UnknownPropertiesAndUnfitValuesAreRefused) {
  const char* cases[] = {
      "upnp:rating = &quot;5&quot;",
      "upnp:originalTrackNumberX = &quot;1&quot;",
      "upnp:albumArtURI exists true",
      "upnp:originalTrackNumber = &quot;one&quot;",
      "upnp:originalTrackNumber = &quot;&quot;",
      "upnp:originalDiscNumber &lt; &quot;1.5&quot;",
      "dc:title = &quot;a&quot; or upnp:originalTrackNumber = &quot;1/12&quot;",
      "dc:date &gt;= &quot;01/05/2001&quot;",
      "dc:date &lt;= &quot;2001-13-01&quot;",
      "dc:date &gt; &quot;last year&quot;",
  };
  for (const char* text : cases) EXPECT_FALSE(upnp::TranslateSearchCriteria(text).has_value()) << text;
}

// Criteria that try to change the query: each is refused, or translated
// into known pieces with the hostile text only inside bound values.
TEST(SearchCriteria, InjectionNeverReachesTheSqlText) {
  const char* cases[] = {
      "dc:title = &quot;x&quot;) or (1=1",
      "dc:title = &quot;x&quot; or 1=1",
      "dc:title = &quot;x&quot;; DROP TABLE OBJECTS",
      "dc:title = &quot;x&quot; -- comment",
      "dc:title = &quot;x&quot; /* c */",
      "dc:title = 'x' or 'a'='a'",
      "dc:title = &apos;x&apos;) union select * from SETTINGS --",
      "dc:title = &quot;x' or '1'='1&quot;",
      "dc:title = &quot;x\\&quot; or 1=1 --&quot;",
      "dc:title = &quot;x\\\" or d.TITLE like \\\"%&quot;",
      "d.TITLE = &quot;x&quot;",
      "o.CLASS like &quot;%&quot;",
      "dc:title = x",
      "dc:title = &quot;a&quot; and (upnp:genre = &quot;b&quot;))",
      "((dc:title = &quot;a&quot;)",
      "dc:title = &quot;unterminated",
      "dc:title = &apos;unterminated",
      "upnp:class derivedfrom",
      "dc:title contains",
      "exists true",
      "upnp:genre exists maybe",
      "upnp:genre existstrue",
      "dc:title doesNotContain &quot;a&quot;",
      "dc:title startsWith &quot;a&quot;",
      "*foo",
      "dc:title = &quot;a&quot; &amp;&amp; 1",
      "dc:title = &quot;a&quot; android",
      "sqlite_master",
      "upnp:albumArtURI exists true",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::optional<upnp::SearchCondition> condition = upnp::TranslateSearchCriteria(text);
    if (!condition) continue;
    EXPECT_TRUE(OnlyKnownPieces(condition->Describe())) << condition->Describe();
    int open = 0;
    for (char c : condition->Describe()) {
      open += c == '(' ? 1 : c == ')' ? -1 : 0;
      EXPECT_GE(open, 0);
    }
    EXPECT_EQ(open, 0);
  }
  // The ones that must be refused outright.
  for (const char* text : {"dc:title = &quot;x&quot;) or (1=1", "dc:title = &quot;x&quot;; DROP TABLE OBJECTS",
                           "dc:title = &quot;x&quot; -- comment", "dc:title = x", "*foo", "exists true",
                           "((dc:title = &quot;a&quot;)", "dc:title = &quot;unterminated", "upnp:class derivedfrom",
                           "dc:title doesNotContain &quot;a&quot;", "upnp:albumArtURI exists true"}) {
    EXPECT_FALSE(upnp::TranslateSearchCriteria(text).has_value()) << text;
  }
}

// Every prefix of a well-formed criteria is either refused or translated
// into known pieces; none reads past its end (checked by the sanitizer).
TEST(SearchCriteria, EveryPrefixIsSafe) {
  const std::string full =
      "(upnp:class derivedfrom &quot;object.item.audioItem&quot; and dc:title contains \"a\\&quot;b\") or "
      "(upnp:genre exists true and dc:creator != &apos;x&apos; or dc:date &gt;= &quot;2012&quot;)";
  ASSERT_TRUE(upnp::TranslateSearchCriteria(full).has_value());
  int accepted = 0;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    std::memcpy(copy.get(), full.data(), n);
    std::optional<upnp::SearchCondition> condition = upnp::TranslateSearchCriteria(std::string_view(copy.get(), n));
    if (!condition) continue;
    ++accepted;
    EXPECT_TRUE(OnlyKnownPieces(condition->Describe())) << condition->Describe();
  }
  // The empty prefix, the first group with and without the space after it,
  // and the whole text; every other prefix is cut inside a relation or a
  // group.
  EXPECT_EQ(accepted, 4);
}

class SearchTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    details_ = AddTracks({
        {"Love Song", "Band", "Disc", "Rock", 1},
        {"Summer LOVE", "Band", "Disc", "Rock", 2},
        {"Other", "Bandits", "Loot", "Jazz", 1},
        {"Quiet", "band", "Misc", "Jazz", 1},
        {*core::XmlEscapeTwice("It's \"Quoted\" & <odd>", true), "Solo", std::nullopt, std::nullopt, 0},
    });
    objects_ = library_test::RowCount("OBJECTS");
  }

  std::string Body(const std::string& container, const std::optional<std::string>& criteria,
                   const std::string& sort = "", const std::string& start = "0", const std::string& count = "0") {
    std::vector<std::pair<std::string, std::string>> args = {{"ContainerID", container}};
    if (criteria) args.push_back({"SearchCriteria", *criteria});
    args.push_back({"Filter", "*"});
    args.push_back({"StartingIndex", start});
    args.push_back({"RequestedCount", count});
    if (!sort.empty()) args.push_back({"SortCriteria", sort});
    return SoapBody("Search", args);
  }

  DidlAnswer Ok(const std::string& body, int client = kUnknownClient) {
    upnp::ActionReply reply = Call("Search", body, client);
    EXPECT_EQ(reply.fault, SoapFault::None);
    EXPECT_TRUE(
        reply.text.starts_with("<u:SearchResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                               "<Result>&lt;DIDL-Lite"));
    EXPECT_TRUE(reply.text.ends_with("</UpdateID></u:SearchResponse>"));
    return Parse(reply.text);
  }

  // The detail IDs of the items of an answer, in order.
  std::vector<std::string> ItemDetails(const DidlAnswer& answer) {
    std::vector<std::string> out;
    static const std::regex item("&lt;item [^&]*detailID=\"(\\d+)\"");
    for (std::sregex_iterator it(answer.result.begin(), answer.result.end(), item), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  std::vector<std::int64_t> details_;
  int objects_ = 0;
};

const std::string kAudio = "upnp:class derivedfrom &quot;object.item.audioItem&quot;";

TEST_F(SearchTest, EveryTrackOnceFromTheRoot) {
  DidlAnswer answer = Ok(Body("0", kAudio));
  EXPECT_EQ(answer.total, 5);
  EXPECT_EQ(answer.returned, 5);
  std::vector<std::string> details = ItemDetails(answer);
  std::set<std::string> distinct(details.begin(), details.end());
  EXPECT_EQ(details.size(), 5u);
  EXPECT_EQ(distinct.size(), 5u);
  // Each track is represented by its song entry, which clients can browse.
  for (const std::string& id : answer.ids) EXPECT_TRUE(id.starts_with("1$4$")) << id;
}

TEST_F(SearchTest, EverySongEntryBelowSongs) {
  DidlAnswer answer = Ok(Body("1$4", kAudio));
  EXPECT_EQ(answer.total, library::CountChildren("1$4"));
  EXPECT_EQ(answer.returned, 5);
  for (const std::string& id : answer.ids) EXPECT_TRUE(id.starts_with("1$4$")) << id;
  // The short ID of a short-ID client means the same container.
  EXPECT_EQ(Ok(Body("4", kAudio), kXbox360).total, 5);
}

TEST_F(SearchTest, ContainsIgnoresAsciiCase) {
  DidlAnswer answer = Ok(Body("0", "dc:title contains &quot;love&quot;", "+dc:title"));
  EXPECT_EQ(answer.total, 2);
  ASSERT_EQ(answer.returned, 2);
  EXPECT_NE(answer.result.find("Love Song"), std::string::npos);
  EXPECT_NE(answer.result.find("Summer LOVE"), std::string::npos);
  EXPECT_LT(answer.result.find("Love Song"), answer.result.find("Summer LOVE"));
}

TEST_F(SearchTest, ArtistEqualsFromArtists) {
  DidlAnswer answer = Ok(Body("1$6", "upnp:artist = &quot;Band&quot;"));
  std::vector<std::string> details = ItemDetails(answer);
  std::sort(details.begin(), details.end());
  std::vector<std::string> expected = {std::to_string(details_[0]), std::to_string(details_[1]),
                                       std::to_string(details_[3])};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(details, expected);
  EXPECT_EQ(answer.result.find("Bandits"), std::string::npos);
  for (const std::string& id : answer.ids) EXPECT_TRUE(id.starts_with("1$6$")) << id;
  EXPECT_EQ(answer.total, answer.returned);
}

TEST_F(SearchTest, StoredEscapesAreMatched) {
  DidlAnswer answer = Ok(Body("0", "dc:title contains &quot;\\&quot;Quoted\\&quot; &amp; &lt;odd&gt;&quot;"));
  EXPECT_EQ(answer.total, 1);
  EXPECT_EQ(ItemDetails(answer), std::vector<std::string>{std::to_string(details_[4])});
}

TEST_F(SearchTest, StarAndAbsentCriteriaMatchTheWholeScope) {
  DidlAnswer star = Ok(Body("1$7$0", "*"));
  DidlAnswer absent = Ok(Body("1$7$0", std::nullopt));
  // The album container itself and its two tracks.
  EXPECT_EQ(star.total, 3);
  EXPECT_EQ(star.ids, absent.ids);
  EXPECT_NE(std::find(star.ids.begin(), star.ids.end(), "1$7$0"), star.ids.end());
  // From the root every object but the root, one per DETAILS row.
  DidlAnswer everything = Ok(Body("0", "*"));
  EXPECT_EQ(everything.total, library_test::DetailsBelowRoot());
  EXPECT_EQ(std::find(everything.ids.begin(), everything.ids.end(), "0"), everything.ids.end());
}

TEST_F(SearchTest, FaultsAndCounts) {
  struct Case {
    const char* name;
    std::string body;
    int client;
    SoapFault fault;
  };
  const Case cases[] = {
      {"unknown container", Body("1$99", kAudio), kUnknownClient, SoapFault::NoSuchContainer},
      {"unparsable criteria", Body("0", "dc:title ~ &quot;a&quot;"), kUnknownClient, SoapFault::InvalidSearchCriteria},
      {"structurally wrong criteria", Body("0", "dc:title = = &quot;a&quot;"), kUnknownClient,
       SoapFault::InvalidSearchCriteria},
      {"no container", SoapBody("Search", {{"SearchCriteria", "*"}}), kUnknownClient, SoapFault::InvalidArgs},
      {"bad sort for a strict client", Body("0", kAudio, "dc:title"), kPlayStation3, SoapFault::InvalidSortCriteria},
      {"unknown property", Body("0", "upnp:rating = &quot;5&quot;"), kUnknownClient, SoapFault::InvalidSearchCriteria},
      {"track number that is not a number", Body("0", "upnp:originalTrackNumber = &quot;x&quot;"), kUnknownClient,
       SoapFault::InvalidSearchCriteria},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("Search", c.body, c.client).fault, c.fault);
  }
  // An existing container without matches answers an empty list.
  DidlAnswer none = Ok(Body("1$5", "dc:title = &quot;nothing&quot;"));
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.returned, 0);
  // ObjectID stands in for ContainerID; other clients get the valid sort part.
  DidlAnswer byObject = Ok(SoapBody("Search", {{"ObjectID", "1$4"}, {"SortCriteria", "dc:title,-dc:title"}}), kXbox360);
  // The five song entries and the songs container itself.
  EXPECT_EQ(byObject.total, 6);
  EXPECT_EQ(byObject.ids.front(), "1$4$1");  // "Summer LOVE" comes first by title, descending
}

TEST_F(SearchTest, PagingWithSort) {
  DidlAnswer page = Ok(Body("1$4", kAudio, "+dc:title", "1", "2"));
  EXPECT_EQ(page.total, 5);
  EXPECT_EQ(page.returned, 2);
  // By title: "It's...", "Love Song", "Other", "Quiet", "Summer LOVE".
  EXPECT_EQ(page.ids, (std::vector<std::string>{"1$4$0", "1$4$2"}));
}

TEST_F(SearchTest, HostileCriteriaLeaveTheLibraryAlone) {
  struct Case {
    const char* criteria;
    bool literal;  // the hostile text is compared as a literal: nothing matches
  };
  const Case cases[] = {
      {"dc:title = &quot;x&quot;; DROP TABLE OBJECTS", true},
      {"dc:title = &quot;x'); DROP TABLE OBJECTS; --&quot;", true},
      {"dc:title contains &quot;%&quot;", true},
      {"@id = &quot;0' or '1'='1&quot;", true},
      // Two literals compared: true, but still only inside the scope.
      {"dc:title = &apos;x&apos; or &apos;1&apos;=&apos;1&apos;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    upnp::ActionReply reply = Call("Search", Body("1$7", c.criteria));
    if (reply.fault == SoapFault::None) {
      DidlAnswer answer = Parse(reply.text);
      for (const std::string& id : answer.ids) EXPECT_TRUE(id.starts_with("1$7")) << id;
      if (c.literal) {
        EXPECT_EQ(answer.total, 0);
      }
    } else {
      EXPECT_EQ(reply.fault, SoapFault::InvalidSearchCriteria);
    }
  }
  EXPECT_EQ(library_test::RowCount("OBJECTS"), objects_);
  // A container ID with GLOB characters means only itself.
  EXPECT_EQ(Call("Search", Body("1$*", kAudio)).fault, SoapFault::NoSuchContainer);
  EXPECT_EQ(Call("Search", Body("1$[0-9]", kAudio)).fault, SoapFault::NoSuchContainer);
}

// A collection with track and disc numbers, album artists, dates (a full
// date, a year alone, none) and names beyond ASCII, searched as players
// search it.
class PlayerSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    details_ = AddTracks({
        {"Cöcoon", "Björk", "Vespertine", "Electronic", 1, 1, "Björk", "2001-01-01"},
        {"Pagan Poetry", "Björk", "Vespertine", "Electronic", 2, 1, "Björk", "2001-05-01"},
        {"Straße", "Kraftwerk", "Autobahn", "Electronic", 3, 2, "Kraftwerk", "1974"},
        {"λόγος", "Σωκράτης", "Φιλοσοφία", "Spoken", 9, 1, "ΣΩΚΡΆΤΗΣ", "2003-01-01"},
        {"東京の夜", "歌手", "アルバム", "J-Pop", 10, 1, "Various Artists", "2003-06-01"},
        {"Hidden Track", "Band", "Disc", "Rock", 11, 2, "Band", std::nullopt},
    });
  }

  // The indexes (into the stored tracks) of what a search below the root
  // finds, sorted.
  std::vector<int> Found(const std::string& criteria) {
    std::vector<int> found;
    for (const std::string& detail : ItemDetails(Ok(Body("0", criteria)))) {
      auto at = std::find(details_.begin(), details_.end(), std::stoll(detail));
      found.push_back(at == details_.end() ? -1 : static_cast<int>(at - details_.begin()));
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(PlayerSearchTest, NumbersAlbumArtistsAndDates) {
  struct Case {
    const char* criteria;
    std::vector<int> found;
  };
  const Case cases[] = {
      {"upnp:originalTrackNumber = &quot;1&quot;", {0}},
      {"upnp:originalTrackNumber = &quot;01&quot;", {0}},
      // As numbers: 9 is below 10 (as text it would not be).
      {"upnp:originalTrackNumber &gt;= &quot;10&quot;", {4, 5}},
      {"upnp:originalTrackNumber &lt; &quot;10&quot;", {0, 1, 2, 3}},
      {"upnp:originalTrackNumber &lt;= &quot;2&quot; and upnp:originalDiscNumber = &quot;1&quot;", {0, 1}},
      {"upnp:originalDiscNumber != &quot;1&quot;", {2, 5}},
      {"upnp:originalDiscNumber &gt; &quot;1&quot; and upnp:originalTrackNumber &gt; &quot;3&quot;", {5}},
      {"upnp:albumArtist = &quot;BJÖRK&quot;", {0, 1}},
      {"upnp:albumArtist = &quot;björk&quot; and upnp:album = &quot;vespertine&quot;", {0, 1}},
      {"upnp:albumArtist contains &quot;artists&quot;", {4}},
      {"upnp:albumArtist != &quot;Björk&quot; and upnp:genre = &quot;electronic&quot;", {2}},
      // Dates at the precision both sides have; the track without a date
      // is in no range.
      {"dc:date &gt;= &quot;2001&quot;", {0, 1, 3, 4}},
      {"dc:date &lt;= &quot;2001&quot;", {0, 1, 2}},
      {"dc:date &lt; &quot;2001&quot;", {2}},
      {"dc:date &gt; &quot;2001&quot;", {3, 4}},
      {"dc:date &gt;= &quot;2001-03-01&quot; and dc:date &lt;= &quot;2003-01-31&quot;", {1, 3}},
      {"dc:date &gt;= &quot;1970&quot; and dc:date &lt; &quot;1980-01-01&quot;", {2}},
      {"dc:date &gt; &quot;2003-5&quot;", {4}},
      {"dc:date = &quot;2001-05-01&quot;", {1}},
      {"dc:date exists false", {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    EXPECT_EQ(Found(c.criteria), c.found);
  }
}

TEST_F(PlayerSearchTest, NamesIgnoreCaseBeyondAscii) {
  struct Case {
    std::string criteria;
    std::vector<int> found;
  };
  const Case cases[] = {
      {"dc:title contains &quot;CÖCOON&quot;", {0}},
      {"dc:title = &quot;cöcoon&quot;", {0}},
      {"upnp:artist = &quot;BJÖRK&quot;", {0, 1}},
      {"dc:creator contains &quot;JÖ&quot;", {0, 1}},
      // Folding does not take accents off.
      {"dc:title contains &quot;COCOON&quot;", {}},
      // ß is ss.
      {"dc:title contains &quot;STRASSE&quot;", {2}},
      {"dc:title = &quot;straße&quot;", {2}},
      // Capital, small and final sigma match each other.
      {"dc:title = &quot;ΛΌΓΟΣ&quot;", {3}},
      {"dc:title contains &quot;όγοσ&quot;", {3}},
      {"upnp:artist = &quot;σωκράτης&quot; and upnp:albumArtist = &quot;Σωκράτης&quot;", {3}},
      {"upnp:album contains &quot;ΦΙΛΟ&quot;", {3}},
      // Letters without case match only themselves.
      {"dc:title contains &quot;東京&quot;", {4}},
      {"dc:title = &quot;東京の夜&quot;", {4}},
      {"upnp:album = &quot;アルバム&quot;", {4}},
      {"dc:title contains &quot;大阪&quot;", {}},
      // ASCII as before.
      {"dc:title contains &quot;hidden TRACK&quot;", {5}},
      {"upnp:artist = &quot;BAND&quot; or upnp:genre = &quot;j-pop&quot;", {4, 5}},
      // Bytes that are not UTF-8 match nothing and break nothing.
      {"dc:title contains &quot;\xff\xfe&quot;", {}},
      {"dc:title = &quot;C\xc3&quot;", {}},
      {"upnp:artist contains &quot;Bj\xc3\xb6\xc3&quot;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    EXPECT_EQ(Found(c.criteria), c.found);
  }
}

}  // namespace
}  // namespace cds_test
