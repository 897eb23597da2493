// ContentDirectory Search. See search.h for the contracts.
//
// The criteria scanner copies nothing of the request into the SQL text: it
// emits only fixed column names, operators and keywords, and a numbered
// placeholder for every value. The scope is a range on OBJECT_ID (the IDs
// that begin with the container's ID and "$"), bound as parameters too, so
// an ID with GLOB or LIKE characters means only itself.
#include "upnp/search.h"

#include <sqlite3.h>

#include <array>

#include "clients/client_profile.h"
#include "core/text.h"
#include "library/database.h"
#include "upnp/browse.h"
#include "upnp/didl.h"

namespace upnp {
namespace {

struct Vocabulary {
  std::string_view text;
  std::string_view sql;
};

// Property names in matching order (longer names sharing a beginning first).
constexpr std::array<Vocabulary, 10> kProperties = {{
    {"upnp:class", "o.CLASS"},
    {"upnp:actor", "d.ARTIST"},
    {"upnp:artist", "d.ARTIST"},
    {"upnp:album", "d.ALBUM"},
    {"upnp:genre", "d.GENRE"},
    {"dc:date", "d.DATE"},
    {"dc:title", "d.TITLE"},
    {"dc:creator", "d.CREATOR"},
    {"@refID", "REF_ID"},
    {"@id", "OBJECT_ID"},
}};

enum class Pattern { Exact, Prefix, Substring };

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsWordChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '@';
}

bool At(std::string_view text, std::size_t i, std::string_view what) noexcept {
  return text.substr(i, what.size()) == what;
}

// Reads a double-quoted value starting after its opening quote; `i` ends
// after the closing quote. Entities become the library's stored form of the
// character (escaped twice), "\&quot;" and '\"' a stored double quote,
// "\\\\" one backslash; other backslashes and unknown entities' "&" are
// dropped. Nothing when the value is not closed.
std::optional<std::string> ReadDoubleQuoted(std::string_view text, std::size_t& i) {
  std::string value;
  while (i < text.size()) {
    if (At(text, i, "&quot;")) {
      i += 6;
      return value;
    }
    if (text[i] == '"') {
      ++i;
      return value;
    }
    if (At(text, i, "\\&quot;")) {
      value += "&amp;quot;";
      i += 7;
    } else if (At(text, i, "\\\"")) {
      value += "&amp;quot;";
      i += 2;
    } else if (At(text, i, "\\\\")) {
      value += '\\';
      i += 2;
    } else if (text[i] == '\\') {
      ++i;
    } else if (At(text, i, "&apos;")) {
      value += '\'';
      i += 6;
    } else if (At(text, i, "&amp;")) {
      value += "&amp;amp;";
      i += 5;
    } else if (At(text, i, "&lt;")) {
      value += "&amp;lt;";
      i += 4;
    } else if (At(text, i, "&gt;")) {
      value += "&amp;gt;";
      i += 4;
    } else if (text[i] == '&') {
      ++i;
    } else {
      value += text[i++];
    }
  }
  return std::nullopt;
}

// Reads a single-quoted value after its opening quote ("&apos;" or "'").
std::optional<std::string> ReadSingleQuoted(std::string_view text, std::size_t& i) {
  std::size_t start = i;
  for (; i < text.size(); ++i) {
    if (At(text, i, "&apos;")) {
      std::string value(text.substr(start, i - start));
      i += 6;
      return value;
    }
    if (text[i] == '\'') {
      std::string value(text.substr(start, i - start));
      ++i;
      return value;
    }
  }
  return std::nullopt;
}

// `value` as a LIKE pattern that matches only itself (escape character
// backslash).
std::string EscapeLike(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  for (char c : value) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Parameter numbers after the criteria values: the scope (low and high end
// of the ID range, the container itself), then offset and count.
enum ScopeParameter : int { kScopeLow = 1, kScopeHigh, kScopeContainer, kOffset, kCount };

// "?N". Built by appending: GCC 12 warns falsely (-Wrestrict) about
// "?" + std::to_string(n) at -O3.
std::string Placeholder(std::size_t n) {
  std::string p(1, '?');
  p += std::to_string(n);
  return p;
}

std::string Parameter(const SearchCondition& condition, ScopeParameter which) {
  return Placeholder(condition.values.size() + static_cast<std::size_t>(which));
}

// The scope condition: every object but the root for "0", else the
// container and every object whose ID begins with its ID and "$".
std::string ScopeCondition(const std::string& containerId, const SearchCondition& condition) {
  if (containerId == "0") return "instr(o.OBJECT_ID, '$') > 0";
  return "(o.OBJECT_ID >= " + Parameter(condition, kScopeLow) + " and o.OBJECT_ID < " +
         Parameter(condition, kScopeHigh) + " or o.OBJECT_ID = " + Parameter(condition, kScopeContainer) + ")";
}

// Binds the criteria values and the scope of a Search statement.
void BindSearch(library::Statement& statement, const SearchCondition& condition, const std::string& containerId) {
  const int base = static_cast<int>(condition.values.size());
  for (int n = 0; n < base; ++n) statement.BindText(n + 1, condition.values[static_cast<std::size_t>(n)]);
  if (containerId == "0") return;
  statement.BindText(base + kScopeLow, containerId + "$");
  // '%' is the character after '$': the range holds exactly the IDs that
  // begin with the container's ID and "$".
  statement.BindText(base + kScopeHigh, containerId + "%");
  statement.BindText(base + kScopeContainer, containerId);
}

}  // namespace

std::optional<SearchCondition> TranslateSearchCriteria(std::optional<std::string_view> criteria) {
  SearchCondition out;
  std::string_view text = criteria ? *criteria : std::string_view();
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty() || text == "*") {
    out.sql = "1";
    return out;
  }

  auto emit = [&out](std::string_view token) {
    if (!out.sql.empty()) out.sql += ' ';
    out.sql += token;
  };
  auto bindValue = [&out, &emit](std::string value, Pattern pattern) {
    if (pattern != Pattern::Exact) {
      std::string like(pattern == Pattern::Substring ? "%" : "");
      like += EscapeLike(value);
      like += '%';
      value = std::move(like);
    }
    out.values.push_back(std::move(value));
    emit(Placeholder(out.values.size()));
    if (pattern != Pattern::Exact) emit("escape '\\'");
  };

  // What may come next: the start of a relation (a property or "("), an
  // operator after a property, a value after an operator, or after a whole
  // relation "and", "or", ")" or the end.
  enum class Expect { Relation, Operator, Value, Joiner };
  Expect expect = Expect::Relation;
  Pattern pending = Pattern::Exact;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c == '(') {
      if (expect != Expect::Relation) return std::nullopt;
      ++depth;
      emit("(");
      ++i;
      continue;
    }
    if (c == ')') {
      if (expect != Expect::Joiner || --depth < 0) return std::nullopt;
      emit(")");
      ++i;
      continue;
    }
    if (At(text, i, "&quot;") || c == '"') {
      if (expect != Expect::Value) return std::nullopt;
      i += c == '"' ? 1 : 6;
      std::optional<std::string> value = ReadDoubleQuoted(text, i);
      if (!value) return std::nullopt;
      bindValue(core::ReplaceAll(*value, "object.", ""), pending);
      expect = Expect::Joiner;
      continue;
    }
    if (At(text, i, "&apos;") || c == '\'') {
      if (expect != Expect::Value) return std::nullopt;
      i += c == '\'' ? 1 : 6;
      std::optional<std::string> value = ReadSingleQuoted(text, i);
      if (!value) return std::nullopt;
      bindValue(std::move(*value), Pattern::Exact);
      expect = Expect::Joiner;
      continue;
    }
    if (expect == Expect::Operator) {
      bool lessThan = At(text, i, "&lt;") || c == '<';
      bool greaterThan = At(text, i, "&gt;") || c == '>';
      if (lessThan || greaterThan) {
        i += c == '&' ? 4 : 1;
        bool orEqual = i < text.size() && text[i] == '=';
        if (orEqual) ++i;
        emit(lessThan ? (orEqual ? "<=" : "<") : (orEqual ? ">=" : ">"));
        pending = Pattern::Exact;
        expect = Expect::Value;
        continue;
      }
      if (c == '=' || At(text, i, "!=")) {
        emit(c == '=' ? "=" : "!=");
        i += c == '=' ? 1 : 2;
        pending = Pattern::Exact;
        expect = Expect::Value;
        continue;
      }
      if (At(text, i, "derivedfrom") || At(text, i, "contains")) {
        bool prefix = c == 'd';
        emit("like");
        pending = prefix ? Pattern::Prefix : Pattern::Substring;
        i += prefix ? 11 : 8;
        expect = Expect::Value;
        continue;
      }
      if (At(text, i, "exists")) {
        i += 6;
        std::size_t before = i;
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i == before) return std::nullopt;
        if (At(text, i, "true")) {
          emit("is not NULL");
          i += 4;
        } else if (At(text, i, "false")) {
          emit("is NULL");
          i += 5;
        } else {
          return std::nullopt;
        }
        expect = Expect::Joiner;
        continue;
      }
      return std::nullopt;
    }
    if (expect == Expect::Relation) {
      const Vocabulary* property = nullptr;
      for (const Vocabulary& entry : kProperties) {
        if (At(text, i, entry.text)) {
          property = &entry;
          break;
        }
      }
      if (property == nullptr) return std::nullopt;
      emit(property->sql);
      i += property->text.size();
      expect = Expect::Operator;
      continue;
    }
    if (expect != Expect::Joiner) return std::nullopt;
    // The logical operators, as whole words.
    std::size_t end = i;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    if (!core::EqualsNoCase(word, "and") && !core::EqualsNoCase(word, "or")) return std::nullopt;
    emit(word.size() == 3 ? "and" : "or");
    i = end;
    expect = Expect::Relation;
  }
  if (depth != 0 || expect != Expect::Joiner) return std::nullopt;
  return out;
}

ActionReply Search(const ActionRequest& request) {
  // One lock for the whole action: the count and the rows see one library.
  library::ConnectionLock lock;
  SoapArgumentList args = ParseSoapArguments(request.body, false);
  std::optional<std::string_view> containerArg = GetSoapArgument(args, "ContainerID");
  if (!containerArg) containerArg = GetSoapArgument(args, "ObjectID");
  if (!containerArg) return ActionReply::Fault(SoapFault::InvalidArgs);
  std::optional<std::string_view> filterText = GetSoapArgument(args, "Filter");
  std::optional<std::string_view> criteria = GetSoapArgument(args, "SearchCriteria");
  std::optional<std::string_view> sortCriteria = GetSoapArgument(args, "SortCriteria");
  std::optional<std::string_view> requestedText = GetSoapArgument(args, "RequestedCount");
  std::optional<std::string_view> startText = GetSoapArgument(args, "StartingIndex");
  int requested = requestedText ? LeadingDecimal(*requestedText).value_or(0) : 0;
  if (requested == 0) requested = -1;
  int start = startText ? LeadingDecimal(*startText).value_or(0) : 0;

  const clients::ClientProfile& profile = clients::ClientProfileRow(request.clientRow);
  const clients::Quirks quirks = profile.quirks;
  const std::uint32_t filter = ParseFilter(filterText, quirks);
  ResultBuffer buffer;
  OpenDidlResult(buffer.text(), "Search", filter, false);

  std::string containerId(*containerArg);
  if (std::optional<std::string> alias = ResolveAlias(containerId, quirks)) containerId = std::move(*alias);
  const bool grouped = containerId != "1$4";

  std::optional<SearchCondition> condition = TranslateSearchCriteria(criteria);
  if (!condition) return ActionReply::Fault(SoapFault::InvalidSearchCriteria);

  sqlite3* db = library::LibraryConnection();
  if (db == nullptr) return ActionReply::Fault(SoapFault::InvalidSearchCriteria);
  const std::string where = " from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) where " +
                            ScopeCondition(containerId, *condition) + " and (" + condition->sql + ")";

  long long total = 0;
  {
    std::string sql = std::string(grouped ? "SELECT count(distinct o.DETAIL_ID)" : "SELECT count(*)") + where;
    library::Statement count = library::Statement::Prepare(db, sql);
    if (!count) return ActionReply::Fault(SoapFault::InvalidSearchCriteria);
    BindSearch(count, *condition, containerId);
    if (count.Step() != SQLITE_ROW) return ActionReply::Fault(SoapFault::InvalidSearchCriteria);
    total = count.ColumnInt64(0);
  }
  if (total == 0 &&
      library::LibraryQueryInt("SELECT count(*) from OBJECTS where OBJECT_ID = '%q'", containerId.c_str()) <= 0) {
    return ActionReply::Fault(SoapFault::NoSuchContainer);
  }

  std::string order;
  if (sortCriteria) {
    int validity = 0;
    std::optional<std::string> clause = TranslateSortCriteria(sortCriteria, validity);
    if (validity == -1 && quirks.Has(clients::Quirk::DlnaStrict))
      return ActionReply::Fault(SoapFault::InvalidSortCriteria);
    if (clause) order = std::move(*clause);
  }

  BrowseContext context(buffer, requested, request.interfaceAddress, request.port, filter, quirks,
                        static_cast<int>(profile.type));
  {
    // Of the objects that share a DETAILS row, the one inserted last
    // stands for the group (SQLite takes the other columns from the row
    // that gives the max): for a track that is its entry under "1$4", an
    // object the client can browse to.
    std::string sql = "SELECT o.OBJECT_ID, o.PARENT_ID, " + std::string(kResultColumnsAfterParent) +
                      (grouped ? ", max(o.ID)" : "") + where + (grouped ? " group by o.DETAIL_ID " : " ") + order +
                      " limit " + Parameter(*condition, kOffset) + ", " + Parameter(*condition, kCount);
    library::Statement select = library::Statement::Prepare(db, sql);
    if (select) {
      BindSearch(select, *condition, containerId);
      const int base = static_cast<int>(condition->values.size());
      select.BindInt64(base + kOffset, start);
      select.BindInt64(base + kCount, requested);
      // A failure part way leaves the rows written before it.
      WriteQueryRows(context, select);
    }
  }
  CloseDidlResult(buffer.text(), "Search", static_cast<unsigned>(context.returned), static_cast<unsigned>(total),
                  library::SystemUpdateID());
  return ActionReply::Ok(std::move(buffer.text()));
}

void HandleSearch(http::HttpConnection& connection, std::string_view actionName) {
  SendActionReply(connection, Search(RequestOf(connection, actionName)));
}

}  // namespace upnp
