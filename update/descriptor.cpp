// Descriptor parsing and version comparison (see descriptor.h).
#include "update/descriptor.h"

#include <climits>

namespace update {
namespace {

enum class Section { None, Version, Server };

// The descriptor's keys in matching order, with the field each fills.
struct Key {
  std::string_view name;
  std::optional<std::string> Descriptor::*field;
};
// A line is tested against these from the top and the first prefix match wins, so a key that
// begins with another key would have to stand before it; none of the present names does.
constexpr Key kKeys[] = {
    {"version", &Descriptor::version},
    {"type", &Descriptor::type},
    {"level", &Descriptor::level},
    {"language", &Descriptor::language},
    {"name", &Descriptor::name},
    {"firmware_size", &Descriptor::firmwareSize},
    {"url_name", &Descriptor::urlName},
    {"history", &Descriptor::history},
    {"update_name", &Descriptor::updateName},
};

// True when the version line carries 2 after its "=": spaces, an optional
// sign and digits read as a decimal, as "%d" would.
bool CarriesVersionTwo(std::string_view line) {
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view rest = line.substr(equals + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  long long value = 0;
  std::size_t digits = 0;
  // Stops early once the number cannot be 2 any more.
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && value <= 2; ++digits)
    value = value * 10 + (rest[digits] - '0');
  // At least one digit is needed, so "=" alone fails, while text after the number is not looked
  // at: "= +2 x" passes, and "=25" fails because the loop goes on to 25.
  return digits > 0 && value == 2;
}

}  // namespace

std::optional<std::string> DescriptorValue(std::string_view line) {
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(equals + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Descriptor ParseDescriptor(std::string_view text) {
  Descriptor out;
  Section section = Section::None;
  bool versionChecked = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Steps past the newline before the line is shortened below, so the tail of an overlong line
    // is never taken for a line of its own. A last line without a newline uses up the text and
    // ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() > kMaxDescriptorLine) line = line.substr(0, kMaxDescriptorLine);

    if (line.starts_with("[INI_VERSION]")) {
      section = Section::Version;
      versionChecked = false;
      continue;
    }
    if (line.starts_with("[SERVER]")) {
      section = Section::Server;
      continue;
    }
    if (section == Section::Version && !versionChecked) {
      // Returns a fresh Descriptor, so fields collected from an earlier [SERVER] section are
      // dropped too. An empty line directly after the header also fails here.
      if (!CarriesVersionTwo(line)) return Descriptor{};
      versionChecked = true;
      continue;
    }
    if (section != Section::Server) continue;
    for (const Key& key : kKeys) {
      if (!line.starts_with(key.name)) continue;
      // A matching line without a value leaves the field as it was: "level=" after "level=3" keeps
      // 3.
      if (std::optional<std::string> value = DescriptorValue(line)) out.*key.field = std::move(value);
      break;
    }
  }
  return out;
}

VersionNumbers ReadVersionNumbers(std::string_view text) {
  std::string compact;
  // Inner blanks go too, so "1. 2" reads as 1.2, and a carriage return that DescriptorValue left
  // in the value does not matter.
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  VersionNumbers out;
  std::string_view rest = compact;
  for (int i = 0; i < 4; ++i) {
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    std::size_t digits = 0;
    long long value = 0;
    // Digits past the limit are still stepped over, so the "." after an overlong number is found.
    // The largest value multiplied is INT_MAX - 1, and the result fits easily in a long long.
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits)
      if (value < INT_MAX) value = value * 10 + (rest[digits] - '0');
    if (digits == 0) break;
    out.field[i] = negative ? -value : value;
    rest.remove_prefix(digits);
    if (rest.empty() || rest.front() != '.') break;
    rest.remove_prefix(1);
  }
  return out;
}

int IsNewer(const std::optional<std::string>& installed, const std::optional<std::string>& offered) {
  if (!installed || !offered) return 0;
  return ReadVersionNumbers(*installed) < ReadVersionNumbers(*offered) ? 1 : 0;
}

std::string ShownVersion(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool IsPlainFileName(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and the loop lets no "/" through, so an
  // accepted name is a single path component.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-' || c == '+';
    if (!plain) return false;
  }
  return true;
}

}  // namespace update
