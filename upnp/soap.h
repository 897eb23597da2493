// SOAP control: the action table of the three services, the small scanner
// that reads action arguments from a request body, the response envelope and
// the UPnP faults, and the simple actions (capabilities, update counter,
// connection manager, registrar, state-variable query, feature list and
// bookmarks).
//
// Players POST one action per connection to "/ctl/ContentDir",
// "/ctl/ConnectionMgr" or "/ctl/X_MS_MediaReceiverRegistrar". The action is
// chosen by its name alone (the text after "#" of the SOAPAction header),
// whatever the URL or the service type it names, because players mix them up.
//
// Every handler is split in two: a pure part that turns an ActionRequest into
// an ActionReply (the response text or a fault), and the sending, which wraps
// the reply in the envelope and closes the connection. Tests and benchmarks
// call the pure parts directly.
//
// Threads: actions run on HTTP worker threads, several at once. Nothing here
// keeps state between requests; library access goes through the library's
// access layer and its connection lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_connection.h"
#include "http/route_table.h"

namespace upnp {

// The UPnP error codes the services answer with. None is not a fault.
enum class SoapFault : int {
  None = 0,
  InvalidAction = 401,
  InvalidArgs = 402,
  InvalidVar = 404,
  ActionFailed = 501,
  NoSuchObject = 701,
  InvalidSearchCriteria = 708,
  InvalidSortCriteria = 709,
  NoSuchContainer = 710,
};

// The errorDescription text of a fault ("Invalid Action", ...); empty for None.
std::string_view FaultDescription(SoapFault fault) noexcept;

// Service types written into response elements.
inline constexpr std::string_view kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr std::string_view kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";
inline constexpr std::string_view kRegistrarType = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

// Longest element name and value kept by the argument scanner (longer ones
// are cut).
inline constexpr std::size_t kSoapNameLimit = 63;
inline constexpr std::size_t kSoapValueLimit = 1975;

struct SoapArgument {
  std::string name;
  std::string value;
};

// The arguments of one request in body order. The first start tag of the
// body is recorded as ("rootElement", its name).
using SoapArgumentList = std::vector<SoapArgument>;

// The most elements an action body may hold. A real request holds about a
// dozen; a larger body is refused (fault 402) before any argument is kept.
inline constexpr std::size_t kSoapMaxElements = 4096;

// The number of start tags in `body` ("<" not followed by "/" or "?"): at
// least the number of elements ParseSoapArguments would record. Allocates
// nothing.
std::size_t CountSoapElements(std::string_view body) noexcept;

// Scans `body` once from left to right and records the text of every
// element: namespace prefixes are dropped from names, attributes are
// ignored, leading white space of a text is skipped, entities are kept as
// they stand. Empty texts are recorded only with `keepEmpty`. Never reads
// outside `body`, never throws on any input.
SoapArgumentList ParseSoapArguments(std::string_view body, bool keepEmpty);
// The same scan keeping only the elements named in `wanted` (and the
// rootElement record), each once with the value GetSoapArgument would give
// (the last occurrence): what it allocates is bounded by the values kept,
// whatever else the body holds. What actions use.
SoapArgumentList ParseSoapArguments(std::string_view body, bool keepEmpty, std::span<const std::string_view> wanted);

// The value of the last record named exactly `name` (so the last occurrence
// in the body wins), or nothing. The view points into `list`.
std::optional<std::string_view> GetSoapArgument(const SoapArgumentList& list, std::string_view name) noexcept;

// The leading decimal number of `text` (optional sign, then digits, after
// optional spaces), clamped to the int range; nothing when no digit follows.
std::optional<int> LeadingDecimal(std::string_view text) noexcept;

// What an action handler needs of its request.
struct ActionRequest {
  std::string_view actionName;   // the table entry's name
  std::string_view body;         // the request body
  int clientRow = 0;             // row of the client profile table
  std::string interfaceAddress;  // address text of the interface the client reached
  int port = 0;                  // HTTP port, for URLs
};

// The outcome of an action: a response text for the SOAP body, or a fault.
struct ActionReply {
  SoapFault fault = SoapFault::None;
  std::string text;

  static ActionReply Fault(SoapFault code) { return ActionReply{code, {}}; }
  static ActionReply Ok(std::string body) { return ActionReply{SoapFault::None, std::move(body)}; }
};

using ActionHandler = ActionReply (*)(const ActionRequest& request);

struct SoapActionEntry {
  std::string_view name;
  ActionHandler handler;
};

// The thirteen actions in matching order (the order decides when names
// share a beginning).
std::span<const SoapActionEntry> SoapActionTable() noexcept;

// The entry whose name is a prefix of the text after the first "#" of
// `soapAction`, first match in table order; nullptr when there is no "#" or
// no entry matches.
const SoapActionEntry* FindSoapAction(std::string_view soapAction) noexcept;

// Runs the action named by `soapAction` on `request` (its actionName is set
// from the table) and returns the reply; 401 for an unknown action, 402 for
// a body of more than kSoapMaxElements elements.
ActionReply RunSoapAction(std::string_view soapAction, ActionRequest request);

// The ActionRequest of a connection: its body, client row, interface
// address and the server's HTTP port.
ActionRequest RequestOf(const http::HttpConnection& connection, std::string_view actionName);

// Answers 200 with `text` inside the SOAP envelope; nothing gives the 500
// error page instead. Sends in one call and closes the connection.
void SendSoapResponse(http::HttpConnection& connection, std::optional<std::string_view> text);

// Answers HTTP 500 with the UPnP fault `code` and `description` (the body is
// left out for HEAD). Sends and closes.
void SendSoapFault(http::HttpConnection& connection, int code, std::string_view description);
void SendSoapFault(http::HttpConnection& connection, SoapFault fault);

// Sends `reply` as a response or as a fault, and closes.
void SendActionReply(http::HttpConnection& connection, const ActionReply& reply);

// Chooses the action, runs it and answers; the connection is closed in
// every case.
void HandleSoapAction(http::HttpConnection& connection, std::string_view soapAction);

// Adds the POST routes "/ctl/ContentDir", "/ctl/ConnectionMgr" and
// "/ctl/X_MS_MediaReceiverRegistrar", each dispatching to HandleSoapAction.
void RegisterControlRoutes(http::RouteTable& routes);

// The simple actions (pure parts).
ActionReply GetSearchCapabilities(const ActionRequest& request);
ActionReply GetSortCapabilities(const ActionRequest& request);
ActionReply GetSystemUpdateId(const ActionRequest& request);
ActionReply GetProtocolInfo(const ActionRequest& request);
ActionReply GetCurrentConnectionIds(const ActionRequest& request);
ActionReply GetCurrentConnectionInfo(const ActionRequest& request);
ActionReply IsAuthorized(const ActionRequest& request);
ActionReply QueryStateVariable(const ActionRequest& request);
ActionReply XGetFeatureList(const ActionRequest& request);
ActionReply XSetBookmark(const ActionRequest& request);

}  // namespace upnp
