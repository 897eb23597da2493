// How the shell reads and limits the texts of its controls.
//
// Texts shown in controls and paths read from them are held to the
// shell's 1024-byte buffers (1023 bytes and a terminator), so a longer
// text is cut rather than refused. Numbers typed into a box are read the
// way "%d" reads them, so "  42abc" is 42 and a box without digits is no
// number at all. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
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

// `text` for a control that reads "&" as the mark of a mnemonic (the
// painted texts, as native controls do): every "&" doubled, so that it
// shows as one.
std::string DoubleAmpersands(std::string_view text);

// The scan text as it fits `available` pixels, given `measure` that tells
// a text's width in the control's font. Backslashes become "/" first.
// A text that fits, or one without "/", stays whole. Otherwise about as
// many characters as overflow (counted with the text's average character
// width) are dropped: from the middle, so the beginning, "..." and the
// last "/" with the name after it remain; or, when the name alone is too
// long, everything before the last "/" and the end of the name, giving
// "..." and the name's beginning. Characters are UTF-8 code points; the
// result may still overflow by up to one character.
std::string ShortenToWidth(std::string_view text, int available, const std::function<int(std::string_view)>& measure);

}  // namespace shell
