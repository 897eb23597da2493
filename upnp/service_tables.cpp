/*
 * Holds the constant tables for the three UPnP services and the small functions that read them.
 * Each service section is built the same way: an enum numbers state variables, the variable table
 * lists its rows in that order, argument arrays refer to rows by number, and an action table
 * gathers those arrays. Text shared between variables sits in kValues and is named by position. A
 * caller picks a service with TablesFor, then hands one of its variables to AllowedValues or
 * InitialEventValue, which turn the stored positions into text. The data is constexpr, so the
 * functions share no changing state and may be called in any order.
 */
#include "upnp/service_tables.h"

#include <array>

namespace upnp {
namespace {

// Adjacent literals: one constant text, no start-up work.
constexpr char kSourceProtocols[] =
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAFULL,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAPRO,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMALSL,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMALSL_MULT5,"
    "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320,"
    "http-get:*:audio/3gpp:DLNA.ORG_PN=AAC_ISO_320,"
    "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO,"
    "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_MULT5_ISO,"
    "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM,"
    "http-get:*:audio/mp4:*,"
    "http-get:*:audio/x-wav:*,"
    "http-get:*:audio/x-flac:*,"
    "http-get:*:audio/x-dsd:*,"
    "http-get:*:audio/x-dsf:*,"
    "http-get:*:audio/x-dff:*,"
    "http-get:*:audio/x-ape:*,"
    "http-get:*:audio/x-aiff:*,"
    "http-get:*:application/ogg:*";

// Shared value strings. Runs of allowed values end at an empty entry.
enum : std::uint8_t {
  // These are positions in kValues, so inserting a string there means renumbering the constants
  // behind it. kDirections = 10, for instance, starts at "Input", goes on to "Output" at 11 and
  // ends at the empty entry 12.
  kBrowseFlags = 1,
  kConnectionStatuses = 4,
  kDirections = 10,
  kSourceProtocolValue = 13,
  kZero = 14,
};
// Entry 0 has to stay empty, because kNoValue is 0 and must read as empty content. The empty
// entries 3, 9 and 12 close the runs before them: without entry 3, the allowed values of
// A_ARG_TYPE_BrowseFlag would run on into "OK".
constexpr std::array<std::string_view, 15> kValues = {
    "",
    "BrowseMetadata",
    "BrowseDirectChildren",
    "",
    "OK",
    "ContentFormatMismatch",
    "InsufficientBandwidth",
    "UnreliableChannel",
    "Unknown",
    "",
    "Input",
    "Output",
    "",
    kSourceProtocols,
    "0",
};

constexpr std::uint8_t Type(DataType t) { return static_cast<std::uint8_t>(t); }
// The OR is computed as int, hence the cast back to a byte. Evented(D::Ui4) gives 0x80 | 3 = 0x83,
// from which sendEvents() reads bit 7 and type() gets 3 back.
constexpr std::uint8_t Evented(DataType t) { return static_cast<std::uint8_t>(kSendEvents | Type(t)); }

using enum ArgumentDirection;
using D = DataType;

// ---- ContentDirectory
enum : std::uint8_t {
  kCdTransferIds,
  kCdObjectId,
  kCdResult,
  kCdSearchCriteria,
  kCdBrowseFlag,
  kCdFilter,
  kCdSortCriteria,
  kCdIndex,
  kCdCount,
  kCdUpdateId,
  kCdSearchCapabilities,
  kCdSortCapabilities,
  kCdSystemUpdateId,
};

// Rows must stand in the order of the enum above. The compiler does not compare the two, so a row
// inserted in only one of them makes later arguments name the wrong variable. SystemUpdateID
// carries a marker instead of a value index because its content is known only at run time.
constexpr StateVariableEntry kCdVariables[] = {
    {"TransferIDs", Evented(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_ObjectID", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_Result", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_SearchCriteria", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_BrowseFlag", Type(D::String), kNoValue, kBrowseFlags, kNoValue},
    {"A_ARG_TYPE_Filter", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_SortCriteria", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_Index", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_Count", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_UpdateID", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
    {"SearchCapabilities", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"SortCapabilities", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"SystemUpdateID", Evented(D::Ui4), kNoValue, kNoValue, kEventSystemUpdateId},
};

constexpr ArgumentEntry kGetSearchCapabilities[] = {{"SearchCaps", Out, kCdSearchCapabilities}};
constexpr ArgumentEntry kGetSortCapabilities[] = {{"SortCaps", Out, kCdSortCapabilities}};
constexpr ArgumentEntry kGetSystemUpdateId[] = {{"Id", Out, kCdSystemUpdateId}};
// UPnP wants input arguments listed before output arguments. Several arguments may share one
// variable: RequestedCount, NumberReturned and TotalMatches all relate to A_ARG_TYPE_Count.
constexpr ArgumentEntry kBrowse[] = {
    {"ObjectID", In, kCdObjectId},   {"BrowseFlag", In, kCdBrowseFlag}, {"Filter", In, kCdFilter},
    {"StartingIndex", In, kCdIndex}, {"RequestedCount", In, kCdCount},  {"SortCriteria", In, kCdSortCriteria},
    {"Result", Out, kCdResult},      {"NumberReturned", Out, kCdCount}, {"TotalMatches", Out, kCdCount},
    {"UpdateID", Out, kCdUpdateId},
};
// ContainerID relates to A_ARG_TYPE_ObjectID, the same variable as ObjectID in kBrowse, since
// there is no separate type for containers.
constexpr ArgumentEntry kSearch[] = {
    {"ContainerID", In, kCdObjectId}, {"SearchCriteria", In, kCdSearchCriteria}, {"Filter", In, kCdFilter},
    {"StartingIndex", In, kCdIndex},  {"RequestedCount", In, kCdCount},          {"SortCriteria", In, kCdSortCriteria},
    {"Result", Out, kCdResult},       {"NumberReturned", Out, kCdCount},         {"TotalMatches", Out, kCdCount},
    {"UpdateID", Out, kCdUpdateId},
};
// An entry here only describes an action. To be answered it also needs a row in kActions of
// upnp/soap.cpp, under the same name.
constexpr ActionEntry kCdActions[] = {
    {"GetSearchCapabilities", kGetSearchCapabilities},
    {"GetSortCapabilities", kGetSortCapabilities},
    {"GetSystemUpdateID", kGetSystemUpdateId},
    {"Browse", kBrowse},
    {"Search", kSearch},
};

// ---- ConnectionManager
enum : std::uint8_t {
  kCmSourceProtocolInfo,
  kCmSinkProtocolInfo,
  kCmCurrentConnectionIds,
  kCmConnectionStatus,
  kCmConnectionManager,
  kCmDirection,
  kCmProtocolInfo,
  kCmConnectionId,
  kCmAvTransportId,
  kCmRcsId,
};

// CurrentConnectionIDs starts out as "0", which is also what the GetCurrentConnectionIDs action
// answers, so the two have to change together.
constexpr StateVariableEntry kCmVariables[] = {
    {"SourceProtocolInfo", Evented(D::String), kNoValue, kNoValue, kSourceProtocolValue},
    {"SinkProtocolInfo", Evented(D::String), kNoValue, kNoValue, kNoValue},
    {"CurrentConnectionIDs", Evented(D::String), kNoValue, kNoValue, kZero},
    {"A_ARG_TYPE_ConnectionStatus", Type(D::String), kNoValue, kConnectionStatuses, kNoValue},
    {"A_ARG_TYPE_ConnectionManager", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_Direction", Type(D::String), kNoValue, kDirections, kNoValue},
    {"A_ARG_TYPE_ProtocolInfo", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_ConnectionID", Type(D::I4), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_AVTransportID", Type(D::I4), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_RcsID", Type(D::I4), kNoValue, kNoValue, kNoValue},
};

constexpr ArgumentEntry kGetProtocolInfo[] = {
    {"Source", Out, kCmSourceProtocolInfo},
    {"Sink", Out, kCmSinkProtocolInfo},
};
constexpr ArgumentEntry kGetCurrentConnectionIds[] = {{"ConnectionIDs", Out, kCmCurrentConnectionIds}};
// ConnectionID and PeerConnectionID are different arguments with the same related variable,
// A_ARG_TYPE_ConnectionID.
constexpr ArgumentEntry kGetCurrentConnectionInfo[] = {
    {"ConnectionID", In, kCmConnectionId},
    {"RcsID", Out, kCmRcsId},
    {"AVTransportID", Out, kCmAvTransportId},
    {"ProtocolInfo", Out, kCmProtocolInfo},
    {"PeerConnectionManager", Out, kCmConnectionManager},
    {"PeerConnectionID", Out, kCmConnectionId},
    {"Direction", Out, kCmDirection},
    {"Status", Out, kCmConnectionStatus},
};
constexpr ActionEntry kCmActions[] = {
    {"GetProtocolInfo", kGetProtocolInfo},
    {"GetCurrentConnectionIDs", kGetCurrentConnectionIds},
    {"GetCurrentConnectionInfo", kGetCurrentConnectionInfo},
};

// ---- X_MS_MediaReceiverRegistrar (RegisterDevice is answered by the
// control layer but not described).
enum : std::uint8_t {
  kRegDeviceId,
  kRegRegistrationReqMsg,
  kRegRegistrationRespMsg,
  kRegResult,
};

// The last four rows have no enum constant because no argument refers to them. Rows that arguments
// use come first, so that their positions match the constants 0 to 3.
constexpr StateVariableEntry kRegVariables[] = {
    {"A_ARG_TYPE_DeviceID", Type(D::String), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_RegistrationReqMsg", Type(D::BinBase64), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_RegistrationRespMsg", Type(D::BinBase64), kNoValue, kNoValue, kNoValue},
    {"A_ARG_TYPE_Result", Type(D::Int), kNoValue, kNoValue, kNoValue},
    {"AuthorizationDeniedUpdateID", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
    {"AuthorizationGrantedUpdateID", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
    {"ValidationRevokedUpdateID", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
    {"ValidationSucceededUpdateID", Type(D::Ui4), kNoValue, kNoValue, kNoValue},
};

// One array serves both registrar actions, so a change to it alters the description of each.
constexpr ArgumentEntry kRegistrarCheck[] = {
    {"DeviceID", In, kRegDeviceId},
    {"Result", Out, kRegResult},
};
constexpr ActionEntry kRegActions[] = {
    {"IsAuthorized", kRegistrarCheck},
    {"IsValidated", kRegistrarCheck},
};

constexpr ServiceTables kContentDirectory{kCdActions, kCdVariables};
constexpr ServiceTables kConnectionManager{kCmActions, kCmVariables};
constexpr ServiceTables kRegistrar{kRegActions, kRegVariables};

}  // namespace

std::string_view DataTypeName(DataType type) noexcept {
  switch (type) {
    case DataType::String: return "string";
    case DataType::Boolean: return "boolean";
    case DataType::Ui2: return "ui2";
    case DataType::Ui4: return "ui4";
    case DataType::I4: return "i4";
    case DataType::Uri: return "uri";
    case DataType::Int: return "int";
    case DataType::BinBase64: return "bin.base64";
  }
  // Reached for a value outside the enum, which type() can yield: its four-bit mask lets 8 to 15
  // through.
  return "string";
}

const ServiceTables& TablesFor(Service service) noexcept {
  switch (service) {
    case Service::ContentDirectory: return kContentDirectory;
    case Service::ConnectionManager: return kConnectionManager;
    case Service::MediaReceiverRegistrar: return kRegistrar;
  }
  return kContentDirectory;
}

std::string_view ValueString(std::uint8_t index) noexcept {
  // The bound check also turns the marker 255 into empty text instead of reading past the table.
  return index < kValues.size() ? kValues[index] : std::string_view{};
}

std::vector<std::string_view> AllowedValues(const StateVariableEntry& variable) {
  std::vector<std::string_view> out;
  if (variable.allowedValues == kNoValue) return out;
  // The size test ends a run that reaches the end of the table without an empty entry. For
  // kBrowseFlags the loop takes entries 1 and 2 and stops at 3. The views point at string
  // literals, so they outlive the returned vector.
  for (std::size_t i = variable.allowedValues; i < kValues.size() && !kValues[i].empty(); ++i)
    out.push_back(kValues[i]);
  return out;
}

std::string InitialEventValue(const StateVariableEntry& variable, std::uint32_t systemUpdateId) {
  // The marker must be tested before the lookup, since ValueString would give empty text for 255.
  if (variable.initialEvent == kEventSystemUpdateId) return std::to_string(systemUpdateId);
  return std::string(ValueString(variable.initialEvent));
}

// sizeof counts the closing zero byte of the literal, which must not become part of the text.
std::string_view SourceProtocolInfo() noexcept { return {kSourceProtocols, sizeof kSourceProtocols - 1}; }

}  // namespace upnp
