// The reading, cutting and shortening of control texts.
#include "shell/control_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace shell {
namespace {

TEST(ReadDecimal, ReadsABoxAsPercentDDoes) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"5500", 5500},
      {" \t\r\n8200", 8200},  // leading white space is skipped
      {"+7", 7},
      {"-3", -3},
      {"1024x", 1024},  // what follows the digits is ignored
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"port", std::nullopt},
      {"-", std::nullopt},
      {"+ 5", std::nullopt},  // no white space between sign and digits
  };
  for (const Case& c : cases) EXPECT_EQ(ReadDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(CutText, KeepsAtMostTheLimit) {
  EXPECT_EQ(CutText("short"), "short");
  EXPECT_EQ(CutText(std::string(kMaxText, 'a')).size(), kMaxText);
  EXPECT_EQ(CutText(std::string(kMaxText + 5, 'a')).size(), kMaxText);
  EXPECT_EQ(CutText("ko_KR.UTF-8", 5), "ko_KR");
  EXPECT_EQ(CutText("", 0), "");
}

TEST(ShortenToWidth, KeepsTheBeginningAndTheLastNameOfAPathThatOverflows) {
  // Every character 10 pixels wide, as a fixed-width font would measure.
  auto measure = [](std::string_view text) {
    int chars = 0;
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return 10 * chars;
  };
  struct Case {
    const char* text;
    int available;
    const char* shown;
  };
  const Case cases[] = {
      {"/music/jazz/a.flac", 180, "/music/jazz/a.flac"},              // fits exactly
      {"C:\\music\\a.flac", 500, "C:/music/a.flac"},                  // fits; separators become "/"
      {"/music/jazz/a.flac", 120, "/mu.../a.flac"},                   // 6 characters go from the middle
      {"/music/jazz/a.flac", 150, "/music.../a.flac"},                // 3 go
      {"/x/verylongfilename.flac", 100, ".../verylongf"},             // the name alone is too long
      {"/x/verylongfilename.flac", 20, ".../v"},                      // only its first character
      {"abcdefghijklmnop", 50, "abcdefghijklmnop"},                   // no "/": left whole
      {"/musik/größe/übersicht.flac", 200, "/mu.../übersicht.flac"},  // characters, not bytes
      {"", -30, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenToWidth(c.text, c.available, measure), c.shown) << c.text;
}

}  // namespace
}  // namespace shell
