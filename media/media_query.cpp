// The shared helpers of the media handlers; see media_query.h.
#include "media/media_query.h"

#include <limits>
#include <optional>

#include "platform/fs.h"

namespace media {

// Turns leading digits of URL and library text into numbers and checks paths. NumberOf strips one
// minus sign and leaves the digits to LeadingId, which stops at the first other character.
std::int64_t LeadingId(std::string_view text) noexcept {
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') break;
    int digit = ch - '0';
    // Tested before multiplying, so nothing overflows: 922337203685477580 still takes a 7, but an
    // 8 returns kMax.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t NumberOf(const char* value) noexcept {
  if (value == nullptr) return 0;
  std::string_view text(value);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::int64_t number = LeadingId(text);
  // LeadingId yields 0 to kMax, so negating cannot overflow.
  return negative ? -number : number;
}

bool IsRegularFile(const std::string& path) noexcept {
  if (path.empty()) return false;
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  return status && status->type == platform::FileType::Regular;
}

}  // namespace media
