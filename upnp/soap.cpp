// SOAP dispatch, argument scanning, envelopes, faults and the simple
// actions. See soap.h for the contracts.
//
// The argument scanner is deliberately small: players send flat action
// elements, and the values are used as text (entities stay encoded, which is
// the form the library and the criteria translator expect). It works on a
// string_view and only ever indexes below its size.
#include "upnp/soap.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>

#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "library/content_query.h"
#include "library/library.h"
#include "upnp/browse.h"
#include "upnp/search.h"
#include "upnp/service_tables.h"

namespace upnp {
namespace {

// Opens successful replies and faults alike, so a change here alters both.
constexpr std::string_view kEnvelopeStart =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
constexpr std::string_view kBodyStart = "<s:Body>";
constexpr std::string_view kResponseEnd = "</s:Body></s:Envelope>\r\n";
// These checks pin the exact byte counts of the wrapper, 172 before the action's text and 24 after
// it, so an accidental edit to a literal stops the build. A deliberate edit has to update the
// numbers.
static_assert(kXmlDeclaration.size() + kEnvelopeStart.size() + kBodyStart.size() == 172);
static_assert(kResponseEnd.size() == 24);

// '/' is included so that "<Filter/>" yields the name "Filter". ':' is not, because the parser
// reads on through a prefix to reach the local name.
bool IsNameEnd(char c) noexcept { return c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == '/' || c == '>'; }
bool IsTextSpace(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The position of the '>' that ends the tag whose attributes start at `at`,
// reading quoted attribute values over; npos when the body ends first.
std::size_t TagEnd(std::string_view body, std::size_t at) noexcept {
  // Holds the quote character that is open, or 0 outside quotes. Only the same character closes
  // it, so in a="it's > 1"> neither the apostrophe nor the first '>' counts, and the last '>' is
  // returned.
  char quote = 0;
  for (std::size_t i = at; i < body.size(); ++i) {
    char c = body[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// "<u:%sResponse xmlns:u=\"%s\">" + inner + "</u:%sResponse>".
std::string Wrap(std::string_view action, std::string_view serviceType, std::string_view inner) {
  std::string out;
  // The fixed pieces come to 36 characters, so 64 plus both copies of the action name covers the
  // whole text with a single allocation.
  out.reserve(64 + 2 * action.size() + serviceType.size() + inner.size());
  out.append("<u:").append(action).append("Response xmlns:u=\"").append(serviceType).append("\">");
  out.append(inner);
  out.append("</u:").append(action).append("Response>");
  return out;
}

// The feature list Samsung players ask for: the basic view with one
// container per media class.
constexpr std::string_view kFeatureList =
    "<u:X_GetFeatureListResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><FeatureList>"
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "&lt;Features xmlns=\"urn:schemas-upnp-org:av:avs\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs http://www.upnp.org/schemas/av/avs.xsd\"&gt;"
    "&lt;Feature name=\"samsung.com_BASICVIEW\" version=\"1\"&gt;"
    "&lt;container id=\"1\" type=\"object.item.audioItem\"/&gt;"
    "&lt;container id=\"2\" type=\"object.item.videoItem\"/&gt;"
    "&lt;container id=\"3\" type=\"object.item.imageItem\"/&gt;"
    "&lt;/Feature&gt;&lt;/Features&gt;"
    "</FeatureList></u:X_GetFeatureListResponse>";

// A fixed text that does not go through Wrap, so its action name and service type have to be kept
// right by hand.
constexpr std::string_view kSetBookmarkResponse =
    "<u:X_SetBookmarkResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
    "</u:X_SetBookmarkResponse>";
static_assert(kSetBookmarkResponse.size() == 109);

// The names are matched as prefixes, in this order. No name here is the start of another; if one
// is added that is, the longer name must come first or it would never be found. IsValidated can
// share the handler of IsAuthorized because the reply takes its element name from the request.
constexpr std::array<SoapActionEntry, 13> kActions = {{
    {"QueryStateVariable", &QueryStateVariable},
    {"Browse", &Browse},
    {"Search", &Search},
    {"GetSearchCapabilities", &GetSearchCapabilities},
    {"GetSortCapabilities", &GetSortCapabilities},
    {"GetSystemUpdateID", &GetSystemUpdateId},
    {"GetProtocolInfo", &GetProtocolInfo},
    {"GetCurrentConnectionIDs", &GetCurrentConnectionIds},
    {"GetCurrentConnectionInfo", &GetCurrentConnectionInfo},
    {"IsAuthorized", &IsAuthorized},
    {"IsValidated", &IsAuthorized},
    {"X_GetFeatureList", &XGetFeatureList},
    {"X_SetBookmark", &XSetBookmark},
}};

}  // namespace

// The switch has no default, so compilers can warn when a new fault lacks a text. None and values
// outside the enum give an empty description.
std::string_view FaultDescription(SoapFault fault) noexcept {
  switch (fault) {
    case SoapFault::None: return {};
    case SoapFault::InvalidAction: return "Invalid Action";
    case SoapFault::InvalidArgs: return "Invalid Args";
    case SoapFault::InvalidVar: return "Invalid Var";
    case SoapFault::ActionFailed: return "Action Failed";
    case SoapFault::NoSuchObject: return "No such object error";
    case SoapFault::InvalidSearchCriteria: return "Unsupported or invalid search criteria";
    case SoapFault::InvalidSortCriteria: return "Unsupported or invalid sort criteria";
    case SoapFault::NoSuchContainer: return "No such container";
  }
  return {};
}

// Counts each '<' that is not followed by '/' or '?' and is not the last character. It does no
// real parsing, so it may count too many, for example a '<' inside a quoted attribute, but never
// fewer than the elements ParseSoapArguments reads.
std::size_t CountSoapElements(std::string_view body) noexcept {
  std::size_t count = 0;
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
    if (at + 1 < body.size() && body[at + 1] != '/' && body[at + 1] != '?') ++count;
  }
  return count;
}

SoapArgumentList ParseSoapArguments(std::string_view body, bool keepEmpty) {
  return ParseSoapArguments(body, keepEmpty, {});
}

// Walks the body once from tag to tag without tracking nesting, so an argument is found at
// whatever depth it stands. The first record is "rootElement" with the name of the first element.
// An empty `wanted` list means every element is kept; otherwise only the listed names are,
// compared exactly and with letter case.
SoapArgumentList ParseSoapArguments(std::string_view body, bool keepEmpty, std::span<const std::string_view> wanted) {
  const bool everything = wanted.empty();
  auto isWanted = [wanted](std::string_view name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  SoapArgumentList list;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t open = body.find('<', i);
    if (open == std::string_view::npos) break;
    std::size_t p = open + 1;
    if (p >= body.size()) break;
    if (body[p] == '?' || body[p] == '/') {
      // Processing instruction or end tag: skipped with what follows it.
      std::size_t close = body.find('>', p);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    // A '<' before a space is not treated as a tag, and the scan goes on behind it.
    if (body[p] == ' ') {
      i = p;
      continue;
    }
    std::size_t nameStart = p;
    std::size_t q = p;
    while (q < body.size() && !IsNameEnd(body[q])) {
      // Each colon moves the start of the name, so the prefix is dropped: "s:Envelope" becomes
      // "Envelope", and an argument matches whatever prefix the player chose.
      if (body[q] == ':') nameStart = q + 1;
      ++q;
    }
    std::string_view name = body.substr(nameStart, q - nameStart);
    // No name, as in "<>" or "<u:>". q lies beyond the '<', so the scan still moves forward and
    // cannot loop.
    if (name.empty()) {
      i = q;
      continue;
    }
    // The name is cut before it is compared, so a wanted name longer than kSoapNameLimit could
    // never match.
    name = core::TruncateUtf8(name, kSoapNameLimit);
    // Added before the wanted test, so the list has this record whenever a name was read. The
    // search for an earlier record below relies on that when it starts at begin() + 1.
    if (list.empty()) list.push_back({"rootElement", std::string(name)});
    const bool keep = everything || isWanted(name);

    // The search starts at the end of the name, and a tag that never closes ends the parse with
    // what was collected so far.
    std::size_t close = TagEnd(body, q);
    if (close == std::string_view::npos) break;
    i = close + 1;
    if (body[close - 1] == '/') continue;  // "<name/>": no text

    std::size_t textStart = i;
    while (textStart < body.size() && IsTextSpace(body[textStart])) ++textStart;
    std::size_t textEnd = body.find('<', textStart);
    // Text that runs to the end of the body without an end tag is still accepted as a value.
    if (textEnd == std::string_view::npos) textEnd = body.size();
    // Leading white space has been skipped but trailing white space stays: "<A> x </A>" gives "x
    // ". An element that holds only white space or starts with a child has empty text, and is
    // recorded only with keepEmpty.
    std::string_view text = body.substr(textStart, textEnd - textStart);
    if (keep && (!text.empty() || keepEmpty)) {
      text = core::TruncateUtf8(text, kSoapValueLimit);
      if (everything) {
        list.push_back({std::string(name), std::string(text)});
      } else {
        // One record per name: a later occurrence replaces the earlier one.
        auto same =
            std::find_if(list.begin() + 1, list.end(), [name](const SoapArgument& a) { return a.name == name; });
        if (same == list.end()) {
          list.push_back({std::string(name), std::string(text)});
        } else {
          same->value.assign(text);
        }
      }
    }
    // Continues at the '<' that ended the text, which is either the element's own end tag or its
    // first child, so children are read as elements in turn.
    i = textEnd;
  }
  return list;
}

// Searches from the back, so the last occurrence wins when the list holds a name twice. That
// matches the replacing done for wanted names. The returned view points into the list, which must
// stay alive and unchanged while it is used; nothing means absent, as distinct from present but
// empty.
std::optional<std::string_view> GetSoapArgument(const SoapArgumentList& list, std::string_view name) noexcept {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->name == name) return std::string_view(it->value);
  }
  return std::nullopt;
}

// Reads an optional sign and the digits after it and ignores the rest, so "12abc" gives 12 and
// "+5" gives 5. Text without a digit there, such as "", "-" or "- 5", gives nothing.
std::optional<int> LeadingDecimal(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The sign is consumed whether it is '-' or '+', but only '-' sets the flag.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the value exceeds 2147483648, further digits are passed over, so the long long cannot
    // overflow. With "99999999999" it stops growing at 9999999999 and is then clamped to
    // 2147483647. The limit is INT_MAX + 1 so that the digits of INT_MIN are taken in full.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<int>(value);
}

std::span<const SoapActionEntry> SoapActionTable() noexcept { return kActions; }

// Looks only at what follows the first '#', and a header value without one is not found. Since the
// table name needs to match just the beginning, a closing quote after it does no harm: ...#Browse"
// finds Browse.
const SoapActionEntry* FindSoapAction(std::string_view soapAction) noexcept {
  std::size_t hash = soapAction.find('#');
  if (hash == std::string_view::npos) return nullptr;
  std::string_view name = soapAction.substr(hash + 1);
  for (const SoapActionEntry& entry : kActions) {
    if (name.substr(0, entry.name.size()) == entry.name) return &entry;
  }
  return nullptr;
}

// Runs an action without a connection and returns the reply instead of sending it. An unknown
// action is reported before the body is looked at. The request is taken by value because its
// action name is replaced by the one from the table.
ActionReply RunSoapAction(std::string_view soapAction, ActionRequest request) {
  const SoapActionEntry* entry = FindSoapAction(soapAction);
  if (entry == nullptr) return ActionReply::Fault(SoapFault::InvalidAction);
  // Counting before the handler runs means a refused body is never parsed into arguments.
  if (CountSoapElements(request.body) > kSoapMaxElements) {
    core::Log(core::Facility::Http, core::LogLevel::Info, "SOAP body refused: more than %zu elements",
              kSoapMaxElements);
    return ActionReply::Fault(SoapFault::InvalidArgs);
  }
  request.actionName = entry->name;
  return entry->handler(request);
}

// Gathers what handlers need from the connection, so they can work on plain data and leave the
// sending to SendActionReply.
ActionRequest RequestOf(const http::HttpConnection& connection, std::string_view actionName) {
  ActionRequest request;
  request.actionName = actionName;
  request.body = connection.Body();
  request.clientRow = connection.clientRow;
  request.interfaceAddress = connection.InterfaceAddress();
  request.port = core::HttpPort();
  return request;
}

void SendSoapResponse(http::HttpConnection& connection, std::optional<std::string_view> text) {
  // No text stands for an internal failure and gets the HTTP error page rather than a SOAP fault.
  if (!text) {
    http::SendError(connection, http::HttpError::InternalError);
    return;
  }
  std::size_t wrapper = kXmlDeclaration.size() + kEnvelopeStart.size() + kBodyStart.size() + kResponseEnd.size();
  // The length is announced before the body is appended, so it must equal the bytes added below.
  // The bookmark reply, for example, announces 109 + 172 + 24 = 305. For HEAD the same length is
  // sent without a body.
  http::WriteResponseHeader("OK", connection, 200, text->size() + wrapper);
  if (!connection.IsHead()) {
    connection.response.reserve(connection.response.size() + text->size() + wrapper);
    connection.response.append(kXmlDeclaration).append(kEnvelopeStart).append(kBodyStart);
    connection.response.append(*text).append(kResponseEnd);
  }
  http::SendResponse(connection);
  http::CloseConnection(connection);
}

void SendSoapFault(http::HttpConnection& connection, int code, std::string_view description) {
  std::string body;
  body.reserve(512);
  // Faults start directly with the envelope; the XML declaration is written only for successful
  // replies.
  body.append(kEnvelopeStart);
  body.append(
      "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>");
  body.append(std::to_string(code));
  body.append("</errorCode><errorDescription>");
  body.append(description);
  body.append("</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
  http::WriteResponseHeader("Internal Server Error", connection, 500, body.size());
  if (!connection.IsHead()) connection.response.append(body);
  http::SendResponse(connection);
  http::CloseConnection(connection);
}

void SendSoapFault(http::HttpConnection& connection, SoapFault fault) {
  // The enum's numeric value is the UPnP error code that goes on the wire, so renumbering
  // SoapFault changes what players see.
  SendSoapFault(connection, static_cast<int>(fault), FaultDescription(fault));
}

void SendActionReply(http::HttpConnection& connection, const ActionReply& reply) {
  if (reply.fault != SoapFault::None) {
    SendSoapFault(connection, reply.fault);
  } else {
    SendSoapResponse(connection, std::string_view(reply.text));
  }
}

void HandleSoapAction(http::HttpConnection& connection, std::string_view soapAction) {
  // The entry supplies the handler and also the action name for the reply, so the response element
  // never repeats text from the client's header.
  const SoapActionEntry* entry = FindSoapAction(soapAction);
  if (entry == nullptr) {
    core::Log(core::Facility::Http, core::LogLevel::Debug, "SOAP action not served");
    SendSoapFault(connection, SoapFault::InvalidAction);
    return;
  }
  // Declared outside the try block so that sending happens after it: an exception thrown while
  // sending is not caught here and cannot lead to a second response.
  ActionReply reply;
  try {
    reply = entry->handler(RequestOf(connection, entry->name));
  } catch (const std::exception& error) {
    // Only memory exhaustion can get here; the client gets the 500 page.
    core::Log(core::Facility::Http, core::LogLevel::Error, "SOAP action failed: %s", error.what());
    SendSoapResponse(connection, std::nullopt);
    return;
  }
  SendActionReply(connection, reply);
}

void RegisterControlRoutes(http::RouteTable& routes) {
  auto handler = [](http::HttpConnection& connection, std::string_view) {
    // A copy of its own keeps the text valid while the action runs and the connection is answered
    // and closed.
    std::string action = connection.soapAction;
    HandleSoapAction(connection, action);
  };
  // The three paths share one handler that ignores the path, so the action is chosen by the
  // SOAPAction text alone.
  for (const char* path : {"/ctl/ContentDir", "/ctl/ConnectionMgr", "/ctl/X_MS_MediaReceiverRegistrar"}) {
    routes.Add(http::RouteMethod::Post, http::PathMatch::Exact, path, handler);
  }
}

// --- Simple actions -------------------------------------------------------

ActionReply GetSearchCapabilities(const ActionRequest& request) {
  // Lists properties that TranslateSearchCriteria accepts; a property added there must be named
  // here too, or players will not know that they can search by it.
  return ActionReply::Ok(Wrap(request.actionName, kContentDirectoryType,
                              "<SearchCaps>dc:creator,dc:date,dc:title,upnp:album,upnp:actor,upnp:artist,"
                              "upnp:class,upnp:genre,upnp:albumArtist,upnp:originalTrackNumber,"
                              "upnp:originalDiscNumber,@refID</SearchCaps>"));
}

ActionReply GetSortCapabilities(const ActionRequest& request) {
  return ActionReply::Ok(Wrap(request.actionName, kContentDirectoryType,
                              "<SortCaps>dc:title,dc:date,upnp:class,upnp:album,upnp:originalTrackNumber</SortCaps>"));
}

ActionReply GetSystemUpdateId(const ActionRequest& request) {
  // Written as a signed number, as the update counter always has been.
  std::string inner = "<Id>" + std::to_string(static_cast<int>(library::SystemUpdateID())) + "</Id>";
  return ActionReply::Ok(Wrap(request.actionName, kContentDirectoryType, inner));
}

ActionReply GetProtocolInfo(const ActionRequest& request) {
  // Takes the text from the service tables, so this answer and the initial event of
  // SourceProtocolInfo always agree. Sink is empty because no receivable formats are listed.
  std::string inner = "<Source>" + std::string(SourceProtocolInfo()) + "</Source><Sink></Sink>";
  return ActionReply::Ok(Wrap(request.actionName, kConnectionManagerType, inner));
}

ActionReply GetCurrentConnectionIds(const ActionRequest& request) {
  return ActionReply::Ok(Wrap(request.actionName, kConnectionManagerType, "<ConnectionIDs>0</ConnectionIDs>"));
}

ActionReply GetCurrentConnectionInfo(const ActionRequest& request) {
  constexpr std::string_view kWanted[] = {"ConnectionID"};
  SoapArgumentList args = ParseSoapArguments(request.body, true, kWanted);
  std::optional<std::string_view> id = GetSoapArgument(args, "ConnectionID");
  // A missing element and text without a leading number both end up as no number and are answered
  // as invalid arguments. Connection 0 is the only one there is, so other numbers are refused as
  // unknown.
  std::optional<int> number = id ? LeadingDecimal(*id) : std::nullopt;
  if (!number) return ActionReply::Fault(SoapFault::InvalidArgs);
  if (*number != 0) return ActionReply::Fault(SoapFault::NoSuchObject);
  return ActionReply::Ok(Wrap(request.actionName, kConnectionManagerType,
                              "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
                              "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1"
                              "</PeerConnectionID><Direction>Output</Direction><Status>Unknown</Status>"));
}

// Any device is accepted: the DeviceID has to be present, but its value is not examined. Because
// keepEmpty is true, a start and end tag with nothing between them is enough.
ActionReply IsAuthorized(const ActionRequest& request) {
  constexpr std::string_view kWanted[] = {"DeviceID"};
  SoapArgumentList args = ParseSoapArguments(request.body, true, kWanted);
  if (!GetSoapArgument(args, "DeviceID")) return ActionReply::Fault(SoapFault::InvalidArgs);
  return ActionReply::Ok(Wrap(request.actionName, kRegistrarType, "<Result>1</Result>"));
}

ActionReply QueryStateVariable(const ActionRequest& request) {
  constexpr std::string_view kWanted[] = {"varName"};
  // With keepEmpty false an empty varName counts as missing, so it gives InvalidArgs, whereas an
  // unknown name gives InvalidVar.
  SoapArgumentList args = ParseSoapArguments(request.body, false, kWanted);
  std::optional<std::string_view> name = GetSoapArgument(args, "varName");
  if (!name) return ActionReply::Fault(SoapFault::InvalidArgs);
  if (*name != "ConnectionStatus") return ActionReply::Fault(SoapFault::InvalidVar);
  return ActionReply::Ok(Wrap(request.actionName, "urn:schemas-upnp-org:control-1-0", "<return>Connected</return>"));
}

ActionReply XGetFeatureList(const ActionRequest&) { return ActionReply::Ok(std::string(kFeatureList)); }

ActionReply XSetBookmark(const ActionRequest& request) {
  constexpr std::string_view kWanted[] = {"ObjectID", "PosSecond"};
  // `args` owns the text that both views below refer to, so it has to live until SetBookmark
  // returns. Empty values are not recorded and are therefore refused like missing ones.
  SoapArgumentList args = ParseSoapArguments(request.body, false, kWanted);
  std::optional<std::string_view> objectId = GetSoapArgument(args, "ObjectID");
  std::optional<std::string_view> seconds = GetSoapArgument(args, "PosSecond");
  if (!objectId || !seconds) return ActionReply::Fault(SoapFault::InvalidArgs);
  switch (library::SetBookmark(*objectId, *seconds)) {
    case library::BookmarkResult::Stored: return ActionReply::Ok(std::string(kSetBookmarkResponse));
    case library::BookmarkResult::NoSuchObject: return ActionReply::Fault(SoapFault::NoSuchObject);
    // Leaves the switch for the common ActionFailed return, which also covers a result not listed
    // here.
    case library::BookmarkResult::Failed: break;
  }
  return ActionReply::Fault(SoapFault::ActionFailed);
}

}  // namespace upnp
