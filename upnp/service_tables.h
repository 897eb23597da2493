// The actions and state variables of the three services the media server
// offers, kept as data in one place.
//
// The service descriptions are written from these tables, and the eventing
// code sends the evented variables' initial values from them, so a variable
// added here appears in both. The layout mirrors what a description needs:
// an action lists its arguments, each naming its related state variable by
// index; a state variable packs its sendEvents bit and data type into one
// flags byte and refers to shared value strings by index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace upnp {

enum class DataType : std::uint8_t {
  String = 0,
  Boolean = 1,
  Ui2 = 2,
  Ui4 = 3,
  I4 = 4,
  Uri = 5,
  Int = 6,
  BinBase64 = 7,
};

// The name a description writes: "string", "boolean", "ui2", "ui4", "i4",
// "uri", "int", "bin.base64".
std::string_view DataTypeName(DataType type) noexcept;

enum class ArgumentDirection : std::uint8_t { In = 1, Out = 2 };

struct ArgumentEntry {
  const char* name;
  ArgumentDirection direction;
  std::uint8_t relatedStateVariable;  // index into the service's variables
};

struct ActionEntry {
  const char* name;
  std::span<const ArgumentEntry> arguments;  // may be empty
};

// Flags byte of a state variable: bit 7 sendEvents, bits 0-3 the data type.
inline constexpr std::uint8_t kSendEvents = 0x80;
inline constexpr std::uint8_t kDataTypeMask = 0x0F;

// Value indexes: 0 means none (or empty content for an event value).
// An allowed-values index names the first of a run of value strings that
// ends at an empty string. The initial event value 255 stands for the
// current SystemUpdateID.
inline constexpr std::uint8_t kNoValue = 0;
inline constexpr std::uint8_t kEventSystemUpdateId = 255;

struct StateVariableEntry {
  const char* name;
  std::uint8_t flags;
  std::uint8_t defaultValue;   // value index, kNoValue when none
  std::uint8_t allowedValues;  // value index of the run's first entry, kNoValue when none
  std::uint8_t initialEvent;   // value index, kNoValue (empty) or kEventSystemUpdateId

  bool sendEvents() const noexcept { return (flags & kSendEvents) != 0; }
  DataType type() const noexcept { return static_cast<DataType>(flags & kDataTypeMask); }
};

struct ServiceTables {
  std::span<const ActionEntry> actions;
  std::span<const StateVariableEntry> variables;
};

enum class Service { ContentDirectory = 1, ConnectionManager = 2, MediaReceiverRegistrar = 3 };

// The tables of a service (static data, safe from any thread).
const ServiceTables& TablesFor(Service service) noexcept;

// The value string at `index`; empty for kNoValue and out-of-range indexes.
std::string_view ValueString(std::uint8_t index) noexcept;

// The allowed values of a variable, in order; empty when it has none.
std::vector<std::string_view> AllowedValues(const StateVariableEntry& variable);

// The content of a variable in the initial event: the value string, empty
// content, or `systemUpdateId` in decimal.
std::string InitialEventValue(const StateVariableEntry& variable, std::uint32_t systemUpdateId);

// The formats the server can send, as the ConnectionManager's
// SourceProtocolInfo: 20 entries joined by "," without spaces.
std::string_view SourceProtocolInfo() noexcept;

}  // namespace upnp
