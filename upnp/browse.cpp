// ContentDirectory Browse. See browse.h for the contracts.
//
// One Browse is at most three short statements besides the row query: the
// alias lookup (short-ID clients only), the child count, and the container's
// class when no SortCriteria was given. Request values reach SQL only as
// bound parameters or through %q; the ORDER BY text is built from a fixed
// table.
#include "upnp/browse.h"

#include <sqlite3.h>

#include <array>

#include "clients/client_profile.h"
#include "core/text.h"
#include "library/database.h"
#include "upnp/didl.h"

namespace upnp {
namespace {

struct SortKey {
  std::string_view property;
  std::string_view column;
};

constexpr std::array<SortKey, 5> kSortKeys = {{
    {"upnp:class", "o.CLASS"},
    {"dc:title", "d.TITLE"},
    {"dc:date", "d.DATE"},
    {"upnp:originalTrackNumber", "d.DISC, d.TRACK"},
    {"upnp:album", "d.ALBUM"},
}};

constexpr std::string_view kAlbumClass = "container.album.musicAlbum";
// Rows come back in the order they were inserted only when asked for: an
// index on the parent may otherwise decide the order.
constexpr std::string_view kInsertionOrder = "order by o.ID";

std::string SelectChildren(std::string_view orderClause) {
  std::string sql = "SELECT o.OBJECT_ID, o.PARENT_ID, ";
  sql.append(kResultColumnsAfterParent);
  sql.append(" from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) where PARENT_ID = ?1 ");
  sql.append(orderClause);
  sql.append(" limit ?2, ?3;");
  return sql;
}

std::string SelectMetadata(bool root) {
  std::string sql = "SELECT ";
  sql.append(root ? "0, -1, " : "o.OBJECT_ID, o.PARENT_ID, ");
  sql.append(kResultColumnsAfterParent);
  sql.append(" from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) where OBJECT_ID = ?1;");
  return sql;
}

// The first column of a one-value query with one bound text; -1 on failure.
long long QueryCount(const char* sql, std::string_view value) {
  library::ConnectionLock lock;
  sqlite3* db = library::LibraryConnection();
  if (db == nullptr) return -1;
  library::Statement statement = library::Statement::Prepare(db, sql);
  if (!statement) return -1;
  statement.BindText(1, value);
  int step = statement.Step();
  if (step == SQLITE_ROW) return statement.ColumnInt64(0);
  return step == SQLITE_DONE ? 0 : -1;
}

bool ObjectExists(std::string_view id) {
  return QueryCount("SELECT count(*) from OBJECTS where OBJECT_ID = ?1", id) > 0;
}

}  // namespace

std::optional<std::string> TranslateSortCriteria(std::optional<std::string_view> criteria, int& validity) {
  validity = 0;
  if (!criteria) return std::nullopt;
  std::string clause = "order by  ";
  bool accepted = false;
  bool byTitle = false;
  for (std::string_view piece : core::Tokenize(*criteria, ",")) {
    bool ascending = piece.front() == '+';
    const SortKey* key = nullptr;
    if (piece.front() == '+' || piece.front() == '-') {
      for (const SortKey& candidate : kSortKeys) {
        if (core::EqualsNoCase(piece.substr(1), candidate.property)) key = &candidate;
      }
    }
    if (key == nullptr) {
      validity = -1;
      continue;
    }
    if (accepted) clause.append(", ");
    clause.append(key->column);
    if (!ascending) clause.append(" DESC");
    accepted = true;
    if (key->property == "dc:title") byTitle = true;
  }
  if (!accepted) return std::nullopt;
  if (!byTitle) clause.append(", TITLE ASC");
  return clause;
}

std::optional<std::string> ResolveAlias(std::string_view id, clients::Quirks quirks) {
  if (!quirks.Has(clients::Quirk::MediaConnect) || id == "0" || id.find('$') != std::string_view::npos)
    return std::nullopt;
  std::string text(id);
  return library::LibraryQueryText("SELECT OBJECT_ID from OBJECTS where OBJECT_ID in ('1$%q', '2$%q', '3$%q')",
                                   text.c_str(), text.c_str(), text.c_str());
}

std::string DefaultChildOrder(std::string_view objectId) {
  std::string id(objectId);
  std::optional<std::string> objectClass =
      library::LibraryQueryText("SELECT CLASS from OBJECTS where OBJECT_ID = '%q'", id.c_str());
  if (objectClass && *objectClass == kAlbumClass) return "order by d.DISC, d.TRACK, d.TITLE";
  std::string_view first3 = objectId.substr(0, 3);
  if (first3 == "1$4" || first3 == "1$5" || first3 == "1$6" || first3 == "1$7") {
    return "order by d.TITLE, d.TRACK, d.DISC, o.CLASS";
  }
  if (objectId.substr(0, 4) == "1$14") return "order by o.CLASS, d.TRACK, d.DISC, d.TITLE";
  return std::string(kInsertionOrder);
}

ActionReply Browse(const ActionRequest& request) {
  SoapArgumentList args = ParseSoapArguments(request.body, false);
  std::optional<std::string_view> objectId = GetSoapArgument(args, "ObjectID");
  std::optional<std::string_view> filterText = GetSoapArgument(args, "Filter");
  std::optional<std::string_view> browseFlag = GetSoapArgument(args, "BrowseFlag");
  std::optional<std::string_view> sortCriteria = GetSoapArgument(args, "SortCriteria");
  std::optional<std::string_view> requestedText = GetSoapArgument(args, "RequestedCount");
  std::optional<std::string_view> startText = GetSoapArgument(args, "StartingIndex");

  int requested = -1;
  if (requestedText) {
    int value = LeadingDecimal(*requestedText).value_or(0);
    if (value < 0) return ActionReply::Fault(SoapFault::InvalidArgs);
    requested = value == 0 ? -1 : value;
  }
  int start = 0;
  if (startText) {
    start = LeadingDecimal(*startText).value_or(0);
    if (start < 0) return ActionReply::Fault(SoapFault::InvalidArgs);
  }
  if (!browseFlag || (*browseFlag != "BrowseDirectChildren" && *browseFlag != "BrowseMetadata")) {
    return ActionReply::Fault(SoapFault::InvalidArgs);
  }
  const bool metadata = *browseFlag == "BrowseMetadata";
  if (!objectId) objectId = GetSoapArgument(args, "ContainerID");
  if (!objectId) return ActionReply::Fault(SoapFault::InvalidArgs);

  const clients::ClientProfile& profile = clients::ClientProfileRow(request.clientRow);
  const clients::Quirks quirks = profile.quirks;
  const std::uint32_t filter = ParseFilter(filterText, quirks);

  ResultBuffer buffer;
  OpenDidlResult(buffer.text(), "Browse", filter, true);

  // Short-ID clients name the top containers by their last component. A
  // client with the root-redirect quirk still gets the normal root: "0" is
  // the only root the tree has.
  std::string id(*objectId);
  if (std::optional<std::string> alias = ResolveAlias(id, quirks)) id = std::move(*alias);
  const bool root = id == "0";

  BrowseContext context(buffer, metadata ? 1 : requested, request.interfaceAddress, request.port, filter, quirks,
                        static_cast<int>(profile.type));
  long long total = 0;
  int step = SQLITE_DONE;
  if (metadata) {
    library::ConnectionLock lock;
    sqlite3* db = library::LibraryConnection();
    library::Statement query = db ? library::Statement::Prepare(db, SelectMetadata(root)) : library::Statement();
    if (!query) return ActionReply::Fault(SoapFault::InvalidSortCriteria);
    query.BindText(1, id);
    step = WriteQueryRows(context, query);
    total = context.returned;
  } else {
    total = QueryCount("SELECT count(*) from OBJECTS where PARENT_ID = ?1", id);
    if (total < 0) total = 0;
    std::string order;
    if (sortCriteria) {
      int validity = 0;
      std::optional<std::string> clause = TranslateSortCriteria(sortCriteria, validity);
      if (validity == -1 && quirks.Has(clients::Quirk::DlnaStrict))
        return ActionReply::Fault(SoapFault::InvalidSortCriteria);
      order = clause ? std::move(*clause) : std::string(kInsertionOrder);
    } else {
      order = DefaultChildOrder(id);
    }
    library::ConnectionLock lock;
    sqlite3* db = library::LibraryConnection();
    library::Statement query = db ? library::Statement::Prepare(db, SelectChildren(order)) : library::Statement();
    if (!query) return ActionReply::Fault(SoapFault::InvalidSortCriteria);
    query.BindText(1, id);
    query.BindInt64(2, start);
    query.BindInt64(3, requested);
    step = WriteQueryRows(context, query);
  }
  // SQLITE_ROW: the buffer was full; the answer carries what was written.
  if (step != SQLITE_DONE && step != SQLITE_ROW) return ActionReply::Fault(SoapFault::InvalidSortCriteria);
  if ((metadata ? context.returned == 0 : total == 0) && !ObjectExists(id)) {
    return ActionReply::Fault(SoapFault::NoSuchObject);
  }
  CloseDidlResult(buffer.text(), "Browse", static_cast<unsigned>(context.returned), static_cast<unsigned>(total),
                  library::SystemUpdateID());
  return ActionReply::Ok(std::move(buffer.text()));
}

void HandleBrowse(http::HttpConnection& connection, std::string_view actionName) {
  SendActionReply(connection, Browse(RequestOf(connection, actionName)));
}

}  // namespace upnp
