// ContentDirectory Browse: the metadata of one object, or one page of a
// container's children, as DIDL-Lite inside a BrowseResponse.
//
// Paging is done by the library query and every row goes through the
// DIDL-Lite row writer into one result buffer. When the buffer reaches its
// limit the answer carries the objects written so far, with NumberReturned
// telling how many and TotalMatches the full count, so the client pages on.
//
// Client quirks come from the connection's client profile row: short alias
// IDs ("7" for "1$7"), the 709 fault for sort criteria some players expect,
// and the protocolInfo and namespace details of the row writer.
//
// Threads: runs on the connection's worker thread; each library query holds
// the library connection lock while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/quirks.h"
#include "http/http_connection.h"
#include "library/content_query.h"
#include "upnp/soap.h"

namespace upnp {

// The order a SortCriteria asks for. Criteria are "+" or "-" followed by
// upnp:class, dc:title, dc:date, upnp:originalTrackNumber or upnp:album
// (letter case ignored), separated by ","; empty pieces are skipped. Each
// accepted criterion adds its key (ascending for "+"). `validity` becomes
// -1 when any piece was rejected, else 0. Nothing when no piece was accepted
// or there is no text.
std::optional<library::SortOrder> TranslateSortCriteria(std::optional<std::string_view> criteria, int& validity);

// The object ID a client with `quirks` means by `id`: for clients with the
// MediaConnect quirk (short IDs), an ID without "$" other than "0" is looked up
// as "1$ID", "2$ID" or "3$ID" and replaced by the one that exists. Nothing
// when no replacement applies.
std::optional<std::string> ResolveAlias(std::string_view id, clients::Quirks quirks);

// The order of a container's children when the client gave no SortCriteria:
// albums (class container.album.musicAlbum) by disc, track and title; the
// songs, genres, artists and albums trees by title; the folder view by
// class (folders first), then track; anything else in insertion order.
library::ChildOrder DefaultChildOrder(std::string_view objectId);

// The Browse action (pure part): reads the arguments from the request
// body, queries the library and returns the BrowseResponse text or a fault
// (402 bad arguments, 701 no such object, 709 sort criteria refused).
ActionReply Browse(const ActionRequest& request);

// Answers a Browse on `connection` and closes it.
void HandleBrowse(http::HttpConnection& connection, std::string_view actionName);

}  // namespace upnp
