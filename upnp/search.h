// ContentDirectory Search: all objects below a container that satisfy a
// search expression, as DIDL-Lite inside a SearchResponse.
//
// The SearchCriteria text is translated into an SQL condition by a strict
// scanner: outside quoted values only the known property names, operators,
// "and", "or", parentheses and white space are accepted, and every quoted
// value becomes a bound parameter. So no criteria text can change the shape
// of the query; anything else is refused with fault 708.
//
// An item listed in several containers of the scope is returned once
// (results are grouped by their DETAILS row), except below "1$4", which
// holds one entry per track anyway.
//
// Threads: a Search holds the library connection lock for its whole run, so
// its count and its rows see the same library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_connection.h"
#include "upnp/soap.h"

namespace upnp {

// A translated criteria: the condition text with placeholders ?1, ?2, ...
// and the values bound to them in that order.
struct SearchCondition {
  std::string sql;
  std::vector<std::string> values;
};

// Translates a SearchCriteria as it stands in the SOAP body (entities not
// decoded). Nothing, an empty text or "*" give the always-true condition.
// Property names map to columns (upnp:class o.CLASS, upnp:artist and
// upnp:actor d.ARTIST, upnp:album d.ALBUM, upnp:genre d.GENRE, dc:date
// d.DATE, dc:title d.TITLE, dc:creator d.CREATOR, @refID REF_ID, @id
// OBJECT_ID); "derivedfrom" and "contains" become LIKE with a prefix or
// substring pattern (wildcards in the value match only themselves);
// "exists true/false" becomes "is not NULL" / "is NULL". A value in double
// quotes ("&quot;" or '"') has entities resolved to the library's stored
// (twice-escaped) form and "object." removed; a value in single quotes
// ("&apos;" or "'") is bound as it stands. The criteria must be relations
// (property, operator, value; or property "exists" true/false) joined by
// "and"/"or" (any letter case) and grouped by parentheses. Nothing
// (rejection) for any other text, an unclosed value, a relation missing a
// part, or unbalanced parentheses.
std::optional<SearchCondition> TranslateSearchCriteria(std::optional<std::string_view> criteria);

// The Search action (pure part): 402 without ContainerID/ObjectID, 708 for a
// refused criteria, 709 for refused sort criteria (clients that expect it),
// 710 when nothing matches and the container does not exist.
ActionReply Search(const ActionRequest& request);

// Answers a Search on `connection` and closes it.
void HandleSearch(http::HttpConnection& connection, std::string_view actionName);

}  // namespace upnp
