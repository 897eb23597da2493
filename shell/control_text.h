// How the shell reads and limits the texts of its controls.
//
// Texts shown in controls and paths read from them are held to the
// shell's 1024-byte buffers (1023 bytes and a terminator), so a longer
// text is cut rather than refused. Numbers typed into a box are read the
// way "%d" reads them, so "  42abc" is 42 and a box without digits is no
// number at all. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The longest text a control or a path buffer of the shell holds.
inline constexpr std::size_t kMaxText = 1023;

// `text` cut to its first `limit` bytes (unchanged when it is shorter).
std::string CutText(std::string text, std::size_t limit = kMaxText);

// The number at the start of `text` as "%d" reads it: optional white space
// (space, tab, line feed, carriage return), an optional sign and at least
// one digit; what follows the digits is ignored and values past the int
// range saturate. Nothing when no digit follows the white space and sign.
std::optional<int> ReadDecimal(std::string_view text);

}  // namespace shell
