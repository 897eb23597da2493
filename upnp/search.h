// ContentDirectory Search: all objects below a container that satisfy a
// search expression, as DIDL-Lite inside a SearchResponse.
//
// The SearchCriteria text is translated into a library search condition by
// a strict scanner: outside quoted values only the known property names,
// operators, "and", "or", parentheses and white space are accepted, and
// every quoted value becomes a bound value. So no criteria text can change the shape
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

#include "http/http_connection.h"
#include "library/content_query.h"
#include "upnp/soap.h"

namespace upnp {

// A translated criteria (library/content_query.h).
using library::SearchCondition;

// Translates a SearchCriteria as it stands in the SOAP body (entities not
// decoded). Nothing, an empty text or "*" give the empty condition, which
// matches everything. Property names map to fields (upnp:class class,
// upnp:artist and upnp:actor artist, upnp:album album, upnp:albumArtist
// albumArtist, upnp:genre genre, upnp:originalTrackNumber track,
// upnp:originalDiscNumber disc, dc:date date, dc:title title, dc:creator
// creator, @refID refID, @id id), which compare as SearchCondition says
// (names ignore letter case, numbers and date ranges compare as such);
// "derivedfrom" and "contains" become like with a prefix or substring
// pattern (wildcards in the value match only themselves);
// "exists true/false" becomes an existence test. A value in double
// quotes ("&quot;" or '"') has entities resolved to the library's stored
// (twice-escaped) form and "object." removed; a value in single quotes
// ("&apos;" or "'") is bound as it stands. The criteria must be relations
// (property, operator, value; or property "exists" true/false) joined by
// "and"/"or" (any letter case) and grouped by parentheses. Nothing
// (rejection) for any other text, an unclosed value, a relation missing a
// part, unbalanced parentheses, or a value that is not a number where a
// number is compared (not a date where a date range is).
std::optional<SearchCondition> TranslateSearchCriteria(std::optional<std::string_view> criteria);

// The Search action (pure part): 402 without ContainerID/ObjectID, 708 for a
// refused criteria, 709 for refused sort criteria (clients that expect it),
// 710 when nothing matches and the container does not exist.
ActionReply Search(const ActionRequest& request);

// Answers a Search on `connection` and closes it.
void HandleSearch(http::HttpConnection& connection, std::string_view actionName);

}  // namespace upnp
