// The helpers the media handlers share: the id at the start of a URL path
// and numbers read from library values.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "media/media_query.h"

namespace {

TEST(LeadingId, DigitsAtTheStart) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"123.flac", 123},
      {"0", 0},
      {"", 0},
      {"x12", 0},
      {"42?albumArt=true", 42},
      {"9223372036854775807", 9223372036854775807LL},
      {"99999999999999999999", 9223372036854775807LL},
  };
  for (auto [text, id] : cases) EXPECT_EQ(media::LeadingId(text), id) << text;
}

TEST(NumberOf, SignedDigitsAtTheStartOfALibraryValue) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"270", 270}, {"-90", -90}, {"12x7", 12}, {"", 0}, {"-", 0}, {"abc", 0}, {nullptr, 0},
  };
  for (auto [text, number] : cases) EXPECT_EQ(media::NumberOf(text), number) << (text ? text : "null");
}

}  // namespace
