// ContentDirectory Browse. See browse.h for the contracts.
//
// One Browse is at most three short lookups besides the row query: the
// alias lookup (short-ID clients only), the child count, and the container's
// class when no SortCriteria was given. Orders are named by their keys; the
// library turns them into its own terms.
#include "upnp/browse.h"

#include <array>

#include "clients/client_profile.h"
#include "core/text.h"
#include "library/library.h"
#include "upnp/didl.h"

namespace upnp {
namespace {

struct SortName {
  std::string_view property;
  library::SortKey key;
};

// Maps the property names a client may sort by to the library's keys. A name missing here is
// rejected by TranslateSortCriteria.
constexpr std::array<SortName, 5> kSortNames = {{
    {"upnp:class", library::SortKey::Class},
    {"dc:title", library::SortKey::Title},
    {"dc:date", library::SortKey::Date},
    {"upnp:originalTrackNumber", library::SortKey::TrackNumber},
    {"upnp:album", library::SortKey::Album},
}};

constexpr std::string_view kAlbumClass = "container.album.musicAlbum";

}  // namespace

// Rejected pieces do not stop the loop: "+dc:title,-foo" gives Title ascending together with
// validity -1, and the caller decides whether that is a fault. The keys keep the order in which
// the client named them.
std::optional<library::SortOrder> TranslateSortCriteria(std::optional<std::string_view> criteria, int& validity) {
  validity = 0;
  if (!criteria) return std::nullopt;
  library::SortOrder order;
  for (std::string_view piece : core::Tokenize(*criteria, ",")) {
    const SortName* name = nullptr;
    // front() needs a non-empty piece, which holds because the tokenizer skips empty ones. A piece
    // without a sign leaves `name` null and is rejected below.
    if (piece.front() == '+' || piece.front() == '-') {
      for (const SortName& candidate : kSortNames) {
        if (core::EqualsNoCase(piece.substr(1), candidate.property)) name = &candidate;
      }
    }
    if (name == nullptr) {
      validity = -1;
      continue;
    }
    order.push_back({name->key, piece.front() == '-'});
  }
  if (order.empty()) return std::nullopt;
  return order;
}

std::optional<std::string> ResolveAlias(std::string_view id, clients::Quirks quirks) {
  // An ID containing "$" is already a full one and "0" is the root, so neither costs a library
  // lookup.
  if (!quirks.Has(clients::Quirk::MediaConnect) || id == "0" || id.find('$') != std::string_view::npos)
    return std::nullopt;
  return library::FindTopLevelAlias(id);
}

library::ChildOrder DefaultChildOrder(std::string_view objectId) {
  std::optional<std::string> objectClass = library::ObjectClass(objectId);
  // The class is tested before the ID, so an album inside one of the title-ordered trees still
  // plays by disc and track.
  if (objectClass && *objectClass == kAlbumClass) return library::ChildOrder::DiscTrackTitle;
  // Comparing the prefix covers the containers beneath these trees as well. "1$14" shortens to
  // "1$1" here, matches none of the four and reaches the test below.
  std::string_view first3 = objectId.substr(0, 3);
  if (first3 == "1$4" || first3 == "1$5" || first3 == "1$6" || first3 == "1$7") {
    return library::ChildOrder::TitleTrackDisc;
  }
  if (objectId.substr(0, 4) == "1$14") return library::ChildOrder::ClassDiscTrackTitle;
  return library::ChildOrder::Insertion;
}

ActionReply Browse(const ActionRequest& request) {
  constexpr std::string_view kWanted[] = {"ObjectID",     "ContainerID",    "Filter",       "BrowseFlag",
                                          "SortCriteria", "RequestedCount", "StartingIndex"};
  SoapArgumentList args = ParseSoapArguments(request.body, false, kWanted);
  std::optional<std::string_view> objectId = GetSoapArgument(args, "ObjectID");
  std::optional<std::string_view> filterText = GetSoapArgument(args, "Filter");
  std::optional<std::string_view> browseFlag = GetSoapArgument(args, "BrowseFlag");
  std::optional<std::string_view> sortCriteria = GetSoapArgument(args, "SortCriteria");
  std::optional<std::string_view> requestedText = GetSoapArgument(args, "RequestedCount");
  std::optional<std::string_view> startText = GetSoapArgument(args, "StartingIndex");

  // -1 stands for no limit. A RequestedCount of 0 asks for all children, and text without a
  // leading number is read as 0, so both end up as -1.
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
  // ContainerID is accepted as a substitute when the request has no ObjectID.
  if (!objectId) objectId = GetSoapArgument(args, "ContainerID");
  if (!objectId) return ActionReply::Fault(SoapFault::InvalidArgs);

  const clients::ClientProfile& profile = clients::ClientProfileRow(request.clientRow);
  const clients::Quirks quirks = profile.quirks;
  const std::uint32_t filter = ParseFilter(filterText, quirks);

  ResultBuffer buffer;
  // The opening is written before the object is looked up; a fault returned later simply drops the
  // buffer.
  OpenDidlResult(buffer.text(), "Browse", filter, true);

  // Short-ID clients name the top containers by their last component. A
  // client with the root-redirect quirk still gets the normal root: "0" is
  // the only root the tree has.
  std::string id(*objectId);
  if (std::optional<std::string> alias = ResolveAlias(id, quirks)) id = std::move(*alias);

  // The count and the rows see one library.
  library::ReadSnapshot snapshot;
  // The row writer works through this context: it fills the buffer and counts the rows in
  // `returned`. Metadata is limited to one row.
  BrowseContext context(buffer, metadata ? 1 : requested, request.interfaceAddress, request.port, filter, quirks,
                        static_cast<int>(profile.type));
  long long total = 0;
  library::RowsEnd end = library::RowsEnd::Done;
  if (metadata) {
    end = library::VisitObject(id, DidlRowWriter(context));
    total = context.returned;
  } else {
    total = library::CountChildren(id);
    // A negative count is treated as zero, which leads to the existence check below.
    if (total < 0) total = 0;
    library::SortOrder order;
    library::ChildOrder fallback = library::ChildOrder::Insertion;
    if (sortCriteria) {
      int validity = 0;
      std::optional<library::SortOrder> translated = TranslateSortCriteria(sortCriteria, validity);
      // Only strict clients get the fault. For others the accepted criteria still sort; if none
      // was accepted, `order` stays empty and the fallback remains insertion order, since
      // DefaultChildOrder is used just for requests without SortCriteria.
      if (validity == -1 && quirks.Has(clients::Quirk::DlnaStrict))
        return ActionReply::Fault(SoapFault::InvalidSortCriteria);
      if (translated) order = std::move(*translated);
    } else {
      fallback = DefaultChildOrder(id);
    }
    end = library::VisitChildren(id, order, fallback, start, requested, DidlRowWriter(context));
  }
  // Stopped: the buffer was full; the answer carries what was written.
  if (end == library::RowsEnd::Failed) return ActionReply::Fault(SoapFault::InvalidSortCriteria);
  // An empty container also has a total of 0, so existence is checked before answering 701. A page
  // starting past the last child has a nonzero total and gets a normal answer with no rows.
  if ((metadata ? context.returned == 0 : total == 0) && !library::ObjectExists(id)) {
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
