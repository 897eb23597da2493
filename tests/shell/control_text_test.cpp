// The reading and cutting of control texts.
#include "shell/control_text.h"

#include <gtest/gtest.h>

#include <climits>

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

}  // namespace
}  // namespace shell
