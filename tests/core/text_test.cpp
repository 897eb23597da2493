#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(XmlEscapeTwice, EscapesEveryEntityTwiceAmpersandFirst) {
  EXPECT_EQ(core::XmlEscapeTwice("Rock & Roll", false).value(), "Rock &amp;amp; Roll");
  EXPECT_EQ(core::XmlEscapeTwice("<a \"b\">", false).value(), "&amp;lt;a &amp;quot;b&amp;quot;&amp;gt;");
  EXPECT_EQ(core::XmlEscape("a&b<c>\"d\""), "a&amp;b&lt;c&gt;&quot;d&quot;");
}

TEST(XmlEscapeTwice, NothingToEscapeGivesNoneUnlessCopyAsked) {
  EXPECT_FALSE(core::XmlEscapeTwice("plain text", false).has_value());
  EXPECT_EQ(core::XmlEscapeTwice("plain text", true).value(), "plain text");
  EXPECT_EQ(core::XmlEscapeTwice("", true).value(), "");
}

TEST(FormatNew, GrowsUntilTheTextFits) {
  for (std::size_t len : {0u, 1u, 510u, 511u, 512u, 513u, 1023u, 1024u, 5000u}) {
    std::string payload(len, 'x');
    std::string out = core::FormatNew("<%s|%d>", payload.c_str(), 42);
    EXPECT_EQ(out, "<" + payload + "|42>") << "length " << len;
  }
}

TEST(TextFunctions, CaseInsensitiveComparisons) {
  EXPECT_TRUE(core::EqualsNoCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(core::EqualsNoCase("abc", "abcd"));
  EXPECT_TRUE(core::StartsWithNoCase("MAN: \"ssdp:discover\"", "man:"));
  EXPECT_FALSE(core::StartsWithNoCase("MA", "MAN:"));
  EXPECT_EQ(core::FindNoCase("GET / HTTP/1.1", "http/1.1"), 6u);
  EXPECT_EQ(core::FindNoCase("abc", "abcd"), std::string_view::npos);
}

TEST(TextFunctions, TokenizeSkipsEmptyTokens) {
  auto tokens = core::Tokenize(",a,,b c,", ", ");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "a");
  EXPECT_EQ(tokens[1], "b");
  EXPECT_EQ(tokens[2], "c");
  EXPECT_TRUE(core::Tokenize("", ",").empty());
}

TEST(TextFunctions, TrimAndReplace) {
  EXPECT_EQ(core::TrimSpaces(" \t x y \t"), "x y");
  EXPECT_EQ(core::TrimQuotes("  \"quoted\" "), "quoted");
  EXPECT_EQ(core::TrimQuotes("\"half"), "\"half");
  EXPECT_EQ(core::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(core::ReplaceAll("x", "", "y"), "x");
}

TEST(TextFunctions, PercentDecodeKeepsBrokenEscapes) {
  EXPECT_EQ(core::PercentDecode("a%20b%2Fc%2f"), "a b/c/");
  EXPECT_EQ(core::PercentDecode("100%"), "100%");
  EXPECT_EQ(core::PercentDecode("%4"), "%4");
  EXPECT_EQ(core::PercentDecode("%zz"), "%zz");
}

TEST(TextFunctions, LastPathComponent) {
  EXPECT_EQ(core::LastPathComponent("/music/Pop/song.flac"), "song.flac");
  EXPECT_EQ(core::LastPathComponent("song.flac"), "song.flac");
  EXPECT_EQ(core::LastPathComponent("/music/"), "");
}

TEST(TextFunctions, TruncateUtf8NeverSplitsACharacter) {
  // "é" is two bytes: cutting after its first byte drops it whole.
  EXPECT_EQ(core::TruncateUtf8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(core::TruncateUtf8("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(AnsiToUtf8, KeepsUtf8AndDecodesLegacyBytes) {
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(core::AnsiToUtf8("plain"), "plain");
  EXPECT_EQ(core::AnsiToUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // A Latin-1 byte is not UTF-8: it is read as the Western legacy code page.
  EXPECT_EQ(core::AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
  setlocale(LC_ALL, "C");
}

TEST(HttpDate, EnglishNamesInUtc) {
  EXPECT_EQ(core::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(core::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(core::HttpDate(1798675200), "Thu, 31 Dec 2026 00:00:00 GMT");
}

}  // namespace
