// The update descriptor and the version comparison.
//
// The descriptor is a small text file the update service publishes for
// each machine architecture ("firmware_x86_64.inf"):
//
//   [INI_VERSION]
//   =2
//   [SERVER]
//   version=0.4.8.0
//   url_name=ZanthMediaServer-0.4.8.0.zip
//
// Its content comes from the network and is parsed as untrusted text: any
// byte sequence yields a descriptor (possibly without fields), lines are cut
// at 1023 bytes, nothing is interpreted beyond the rules below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace update {

// Longest line kept; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxDescriptorLine = 1023;

// The fields of the [SERVER] section; a field without a line stays empty
// (nothing). Only version and url_name are used.
struct Descriptor {
  std::optional<std::string> version;
  std::optional<std::string> type;
  std::optional<std::string> level;
  std::optional<std::string> language;
  std::optional<std::string> name;
  std::optional<std::string> firmwareSize;
  std::optional<std::string> urlName;
  std::optional<std::string> history;
  std::optional<std::string> updateName;
};

// Parses a descriptor.
//   - "[INI_VERSION]" starts the version section: the next line that is not
//     a section line must hold "=" and, after spaces, the number 2; any other
//     line ends the parsing with no fields at all.
//   - "[SERVER]" starts the key section. A key line matches the first key,
//     in the order of Descriptor's fields, whose name it begins with
//     ("version", "type", "level", "language", "name", "firmware_size",
//     "url_name", "history", "update_name"). Its value is the text after the
//     first "=", leading spaces skipped, trailing spaces removed; a carriage
//     return stays part of the value. A line without "=" or without a value
//     gives nothing; a later line with the same key replaces the earlier one.
//   - Lines in no section, empty lines and unknown keys are ignored.
Descriptor ParseDescriptor(std::string_view text);

// The value of a key line as described above; nothing when the line has no
// "=" or nothing after it.
std::optional<std::string> DescriptorValue(std::string_view line);

// 1 when `offered` is a newer version than `installed`, else 0. Every space,
// tab, CR and LF is removed from both texts; each is read as up to four
// decimal numbers separated by "." (missing numbers are 0; reading stops at
// the first character that does not fit) and the numbers are compared field
// by field, first field first. Nothing on either side gives 0.
int IsNewer(const std::optional<std::string>& installed, const std::optional<std::string>& offered);

// A version text as shown to the user: spaces, tabs, CR and LF removed at
// both ends.
std::string ShownVersion(std::string_view text);

// The four numbers of a version text as IsNewer reads them.
struct VersionNumbers {
  long long field[4] = {0, 0, 0, 0};
  auto operator<=>(const VersionNumbers&) const = default;
};
VersionNumbers ReadVersionNumbers(std::string_view text);

// A package or history name from a descriptor that can safely name a file
// in the application folder and a path on the server: 1 to 255 bytes of
// letters, digits, '.', '_', '-' and '+', not starting with '.'.
bool IsPlainFileName(std::string_view name);

}  // namespace update
