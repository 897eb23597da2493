// Control texts (see control_text.h).
#include "shell/control_text.h"

#include <algorithm>
#include <vector>

#include "shell/profile_file.h"

namespace shell {

std::string CutText(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// Checks only that a digit follows the blanks and an optional sign, so "", "-" and "abc" give
// nothing. The sign and whatever follows the digits are passed on to ParseDecimal.
std::optional<int> ReadDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  std::size_t digits = i;
  if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
  if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return std::nullopt;
  return ParseDecimal(text.substr(i));
}

std::string DoubleAmpersands(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

// Replaces the middle of a path with dots, estimating the cut from the average character width;
// the shortened text is not measured again. Backslashes become slashes even when the text already
// fits.
std::string ShortenToWidth(std::string_view text, int available, const std::function<int(std::string_view)>& measure) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  const long long width = measure(s);
  if (width <= available) return s;

  // Byte offset of each character: every byte that does not continue a
  // UTF-8 sequence starts one.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i == 0 || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  const long long length = static_cast<long long>(starts.size());
  if (length == 0) return s;
  // Turns a count of characters into a byte offset, so that a cut never splits a UTF-8 sequence.
  auto prefix = [&](long long chars) { return chars >= length ? s.size() : starts[static_cast<std::size_t>(chars)]; };

  long long average = (width + 3) / length;
  // The average is a divisor on the next line, so it must not be zero.
  if (average <= 0) average = 1;
  const long long drop = (width - available) / average;
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return s;
  long long slashChar = 0;
  while (starts[static_cast<std::size_t>(slashChar)] != slash) ++slashChar;
  const long long nameLength = length - slashChar - 1;

  // The part up to the last slash is too short to give up drop characters, so it is left out whole
  // and the name is cut at its end.
  if (length - nameLength - 3 < drop) {
    // The lower bound matters when drop exceeds length: a negative count would put the cut before
    // the slash.
    const long long keep = std::clamp(length - drop, 0LL, nameLength + 1);
    return "..." + s.substr(slash, prefix(slashChar + keep) - slash);
  }
  const long long keep = length - nameLength - drop - 3;
  return s.substr(0, prefix(keep)) + "..." + s.substr(slash);
}

}  // namespace shell
