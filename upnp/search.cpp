// ContentDirectory Search. See search.h for the contracts.
//
// The criteria scanner checks the grammar and hands the library's condition
// builder only named fields, operators and joiners, and every value as a
// value to bind: no text of the request can shape the query. The scope (the
// container and the IDs below it) is bound by the library too, so an ID with
// GLOB or LIKE characters means only itself.
#include "upnp/search.h"

#include <array>

#include "clients/client_profile.h"
#include "core/log.h"
#include "core/text.h"
#include "library/library.h"
#include "upnp/browse.h"
#include "upnp/didl.h"

namespace upnp {
namespace {

struct Vocabulary {
  std::string_view text;
  SearchCondition::Field field;
};

// Property names in matching order (longer names sharing a beginning first).
constexpr std::array<Vocabulary, 13> kProperties = {{
    {"upnp:class", SearchCondition::Field::Class},
    {"upnp:originalTrackNumber", SearchCondition::Field::Track},
    {"upnp:originalDiscNumber", SearchCondition::Field::Disc},
    {"upnp:albumArtist", SearchCondition::Field::AlbumArtist},
    {"upnp:actor", SearchCondition::Field::Artist},
    {"upnp:artist", SearchCondition::Field::Artist},
    {"upnp:album", SearchCondition::Field::Album},
    {"upnp:genre", SearchCondition::Field::Genre},
    {"dc:date", SearchCondition::Field::Date},
    {"dc:title", SearchCondition::Field::Title},
    {"dc:creator", SearchCondition::Field::Creator},
    {"@refID", SearchCondition::Field::RefId},
    {"@id", SearchCondition::Field::ObjectId},
}};

using Pattern = SearchCondition::Pattern;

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

}  // namespace

std::optional<SearchCondition> TranslateSearchCriteria(std::optional<std::string_view> criteria) {
  SearchCondition out;
  std::string_view text = criteria ? *criteria : std::string_view();
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty() || text == "*") return out;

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
      out.Open();
      ++i;
      continue;
    }
    if (c == ')') {
      if (expect != Expect::Joiner || --depth < 0) return std::nullopt;
      out.Close();
      ++i;
      continue;
    }
    if (At(text, i, "&quot;") || c == '"') {
      if (expect != Expect::Value) return std::nullopt;
      i += c == '"' ? 1 : 6;
      std::optional<std::string> value = ReadDoubleQuoted(text, i);
      if (!value) return std::nullopt;
      if (!out.AddValue(core::ReplaceAll(*value, "object.", ""), pending)) return std::nullopt;
      expect = Expect::Joiner;
      continue;
    }
    if (At(text, i, "&apos;") || c == '\'') {
      if (expect != Expect::Value) return std::nullopt;
      i += c == '\'' ? 1 : 6;
      std::optional<std::string> value = ReadSingleQuoted(text, i);
      if (!value) return std::nullopt;
      if (!out.AddValue(std::move(*value), Pattern::Exact)) return std::nullopt;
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
        using Op = SearchCondition::Operator;
        out.AddOperator(lessThan ? (orEqual ? Op::LessOrEqual : Op::Less)
                                 : (orEqual ? Op::GreaterOrEqual : Op::Greater));
        pending = Pattern::Exact;
        expect = Expect::Value;
        continue;
      }
      if (c == '=' || At(text, i, "!=")) {
        out.AddOperator(c == '=' ? SearchCondition::Operator::Equal : SearchCondition::Operator::NotEqual);
        i += c == '=' ? 1 : 2;
        pending = Pattern::Exact;
        expect = Expect::Value;
        continue;
      }
      if (At(text, i, "derivedfrom") || At(text, i, "contains")) {
        bool prefix = c == 'd';
        out.AddOperator(SearchCondition::Operator::Like);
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
          out.AddExists(true);
          i += 4;
        } else if (At(text, i, "false")) {
          out.AddExists(false);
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
      out.AddField(property->field);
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
    if (word.size() == 3) {
      out.And();
    } else {
      out.Or();
    }
    i = end;
    expect = Expect::Relation;
  }
  if (depth != 0 || expect != Expect::Joiner) return std::nullopt;
  return out;
}

ActionReply Search(const ActionRequest& request) {
  // The count and the rows see one library.
  library::ReadSnapshot snapshot;
  constexpr std::string_view kWanted[] = {"ContainerID",  "ObjectID",       "Filter",       "SearchCriteria",
                                          "SortCriteria", "RequestedCount", "StartingIndex"};
  SoapArgumentList args = ParseSoapArguments(request.body, false, kWanted);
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
  if (core::LogEnabled(core::Facility::Http, core::LogLevel::Debug)) {
    core::Log(core::Facility::Http, core::LogLevel::Debug, "search in %s: %s", containerId.c_str(),
              condition->Describe().c_str());
  }

  library::SortOrder order;
  bool sortRefused = false;
  if (sortCriteria) {
    int validity = 0;
    std::optional<library::SortOrder> translated = TranslateSortCriteria(sortCriteria, validity);
    sortRefused = validity == -1 && quirks.Has(clients::Quirk::DlnaStrict);
    if (translated) order = std::move(*translated);
  }

  BrowseContext context(buffer, requested, request.interfaceAddress, request.port, filter, quirks,
                        static_cast<int>(profile.type));
  // Asked for every match: the rows count themselves, unless the answer
  // fills up before the last. Otherwise they are counted first.
  std::int64_t total = -1;
  bool listed = false;
  if (start == 0 && requested < 0 && !sortRefused) {
    listed = true;
    if (library::VisitSearch(containerId, *condition, grouped, order, 0, -1, DidlRowWriter(context)) ==
        library::RowsEnd::Done)
      total = context.returned;
  }
  if (total < 0) total = library::CountSearch(containerId, *condition, grouped);
  if (total < 0) return ActionReply::Fault(SoapFault::InvalidSearchCriteria);
  if (total == 0 && !library::ObjectExists(containerId)) return ActionReply::Fault(SoapFault::NoSuchContainer);
  if (sortRefused) return ActionReply::Fault(SoapFault::InvalidSortCriteria);
  // A failure part way leaves the rows written before it.
  if (!listed) {
    library::VisitSearch(containerId, *condition, grouped, order, start, requested, DidlRowWriter(context));
  }
  CloseDidlResult(buffer.text(), "Search", static_cast<unsigned>(context.returned), static_cast<unsigned>(total),
                  library::SystemUpdateID());
  return ActionReply::Ok(std::move(buffer.text()));
}

void HandleSearch(http::HttpConnection& connection, std::string_view actionName) {
  SendActionReply(connection, Search(RequestOf(connection, actionName)));
}

}  // namespace upnp
