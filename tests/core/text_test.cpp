#include "core/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// Names as they come from the file system, converted under a C, a UTF-8 and
// a Latin-1 locale. The Latin-1 locale is compiled into a temporary folder
// (localedef), since a machine need not have one installed.
class AnsiToUtf8Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zms_locale_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    localeDir_ = pattern;
    const std::string command = "localedef -i en_US -f ISO-8859-1 " + localeDir_ + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "localedef (Debian package locales) could not build a locale";
  }
  static void TearDownTestSuite() {
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(localeDir_);
  }
  void TearDown() override { setlocale(LC_ALL, "C"); }

  static void UseLocale(const std::string& name) {
    if (name == "latin1") {
      setenv("LOCPATH", localeDir_.c_str(), 1);
      ASSERT_NE(setlocale(LC_ALL, "en_US.ISO-8859-1"), nullptr);
    } else {
      unsetenv("LOCPATH");
      ASSERT_NE(setlocale(LC_ALL, name.c_str()), nullptr);
    }
  }

  static inline std::string localeDir_;
};

TEST_F(AnsiToUtf8Test, Utf8NamesStayWhateverTheLocale) {
  const char* names[] = {
      "plain",
      "Bj\xC3\xB6rk",                                                 // Björk
      "\xE5\x9D\x82\xE6\x9C\xAC\xE9\xBE\x8D\xE4\xB8\x80",             // 坂本龍一
      "Sigur R\xC3\xB3s - \xC3\x81g\xC3\xA6tis byrjun \xE2\x82\xAC",  // Latin with a euro sign
      "\xF0\x9F\x8E\xB5 mix",                                         // outside the basic plane
  };
  for (const char* locale : {"C", "C.UTF-8", "latin1"}) {
    UseLocale(locale);
    for (const char* name : names) EXPECT_EQ(core::AnsiToUtf8(name), name) << locale << ": " << name;
  }
}

TEST_F(AnsiToUtf8Test, InvalidUtf8IsReadInTheLegacyCodePage) {
  struct Case {
    const char* locale;
    const char* name;
    const char* utf8;
  };
  // 0x80 is the euro sign in Windows-1252 and the control U+0080 in
  // ISO-8859-1, which tells the two code pages apart.
  const Case cases[] = {
      {"C", "Bj\xF6rk", "Bj\xC3\xB6rk"},
      {"C", "\x80uro", "\xE2\x82\xACuro"},
      // Forms an XML parser refuses are not taken as UTF-8: overlong, a
      // surrogate.
      {"C", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"C", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"C.UTF-8", "Bj\xF6rk", "Bj\xC3\xB6rk"},
      {"C.UTF-8", "\x80uro", "\xE2\x82\xACuro"},
      {"latin1", "Bj\xF6rk", "Bj\xC3\xB6rk"},
      {"latin1", "\x80uro", "\xC2\x80uro"},
      {"latin1", "caf\xE9 \xE5\x9D", "caf\xC3\xA9 \xC3\xA5\xC2\x9D"},  // a cut CJK character is read as bytes
  };
  for (const Case& c : cases) {
    UseLocale(c.locale);
    EXPECT_EQ(core::AnsiToUtf8(c.name), c.utf8) << c.locale << ": " << c.name;
  }
}

TEST(HttpDate, EnglishNamesInUtc) {
  EXPECT_EQ(core::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(core::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(core::HttpDate(1798675200), "Thu, 31 Dec 2026 00:00:00 GMT");
  // The same second again, then the next: the text kept is that second's.
  EXPECT_EQ(core::HttpDate(1798675200), "Thu, 31 Dec 2026 00:00:00 GMT");
  EXPECT_EQ(core::HttpDate(1798675201), "Thu, 31 Dec 2026 00:00:01 GMT");
}

}  // namespace
