// Control texts (see control_text.h).
#include "shell/control_text.h"

#include "shell/profile_file.h"

namespace shell {

std::string CutText(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::optional<int> ReadDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  std::size_t digits = i;
  if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
  if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return std::nullopt;
  return ParseDecimal(text.substr(i));
}

}  // namespace shell
